// The fixture of the record logic tests: a fresh project on each database server, the platform and
// the flow triggers in memory, the operations service stand-in, and background work that runs only
// when the test says so.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "internal/bll/event.h"
#include "internal/bll/instance.h"
#include "internal/bll/install.h"
#include "internal/bll/instruct.h"
#include "service/ormdb/store_fixture_test.h"
#include "service/util/timex/testing.h"
#include "testkit/ops/ops.h"
#include "testkit/records/records.h"

namespace internal::bll::testing {

using service::ormdb::testing::CodeOf;

// Text that does not parse fails the test with the text shown, but the test runs on with a default
// time.
inline ctx::Time Local(const char* text) {
  auto t = service::timex::ConvertStringToTime("YYYY-MM-DD hh:mm:ss", text);
  EXPECT_TRUE(t) << text;
  return t ? *t : ctx::Time{};
}

// A decode error is reported with the text and does not stop the test, which then gets the option
// as far as it was filled.
inline QueryOption Parse(const char* text) {
  QueryOption q;
  EXPECT_EQ(json::Unmarshal(text, q), nullptr) << text;
  return q;
}

class RecordsTest : public service::ormdb::testing::StoreTest {
 protected:
  void SetUp() override {
    // The base goes first, because the stores built below take its client.
    StoreTest::SetUp();
    platform_ = std::make_shared<testkit::records::FakePlatform>();
    triggers_ = std::make_shared<testkit::records::RecordingTriggers>();
    ops_client_ = std::make_shared<const operation::Client>(operation::Settings{ops_.Address(), ops_.PrivateKeyPEM()});
    auto instance_store = std::make_shared<model::DriverInstance>(client_, platform_, clock_);
    // One log store serves both instructs_ and logs_, so a test sees the same store through
    // either.
    auto logs = std::make_shared<model::DriverInstructLog>(client_, clock_);
    events_ = std::make_unique<DriverEvent>(std::make_shared<model::DriverEvent>(client_, platform_, clock_), triggers_,
                                            [this](std::function<void()> f) { pending_.push_back(std::move(f)); },
                                            clock_);
    instructs_ = std::make_unique<DriverInstruct>(std::make_shared<model::DriverInstruct>(client_, platform_, clock_),
                                                  logs);
    // The flag is read at each call, so a test can turn closed_ on after SetUp.
    logs_ = std::make_unique<DriverInstructLog>(logs, [this] { return closed_; }, clock_);
    instances_ = std::make_shared<DriverInstanceBase>(instance_store, ops_client_, clock_);
    packages_ = std::make_unique<DriverPackages>(instances_, ops_client_);
  }

  // Runs the background work handed out so far.
  size_t RunBackground() {
    // The list is taken out before it runs, so a job that hands out another does not disturb the
    // loop. With two jobs, one of them queueing a third, this returns 2 and the third waits for
    // the next call.
    auto work = std::move(pending_);
    pending_.clear();
    for (auto& f : work) f();
    return work.size();
  }

  const ctx::Context bg = ctx::Context::Background();
  // Declared before the logic objects built with it, so it is destroyed after them.
  ctx::FakeClock clock_{ctx::Time(std::chrono::seconds(1714521600))};  // 2024-05-01 00:00:00 UTC
  bool closed_ = false;
  std::vector<std::function<void()>> pending_;
  testkit::ops::FakeOps ops_;
  std::shared_ptr<testkit::records::FakePlatform> platform_;
  std::shared_ptr<testkit::records::RecordingTriggers> triggers_;
  std::shared_ptr<const operation::Client> ops_client_;
  std::unique_ptr<DriverEvent> events_;
  std::unique_ptr<DriverInstruct> instructs_;
  std::unique_ptr<DriverInstructLog> logs_;
  std::shared_ptr<DriverInstanceBase> instances_;
  std::unique_ptr<DriverPackages> packages_;
};

}  // namespace internal::bll::testing
