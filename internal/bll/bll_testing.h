// The fixture of the record logic tests: a fresh project on each database server, the platform and
// the flow triggers in memory, the operations service stand-in, and a background pool whose one worker
// is held until the test lets it run.
#pragma once

#include <chrono>
#include <future>
#include <memory>

#include "internal/bll/event.h"
#include "internal/bll/instance.h"
#include "internal/bll/install.h"
#include "internal/bll/instruct.h"
#include "service/ormdb/ormdb_testing.h"
#include "service/util/timex/timex_testing.h"
#include "testkit/ops/ops.h"
#include "testkit/records/records.h"

namespace internal::bll::testing {

using service::ormdb::testing::CodeOf;

inline ctx::Time Local(const char* text) {
  auto t = service::timex::ConvertStringToTime("YYYY-MM-DD hh:mm:ss", text);
  EXPECT_TRUE(t) << text;
  return t ? *t : ctx::Time{};
}

inline QueryOption Parse(const char* text) {
  QueryOption q;
  EXPECT_EQ(json::Unmarshal(text, q), nullptr) << text;
  return q;
}

class RecordsTest : public service::ormdb::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    platform_ = std::make_shared<testkit::records::FakePlatform>();
    triggers_ = std::make_shared<testkit::records::RecordingTriggers>();
    ops_client_ = std::make_shared<const operation::Client>(operation::Settings{ops_.Address(), ops_.PrivateKeyPEM()});
    auto instance_store = std::make_shared<model::DriverInstance>(client_, platform_, clock_);
    auto logs = std::make_shared<model::DriverInstructLog>(client_, clock_);
    pool_ = std::make_shared<service::executor::Bounded>(service::executor::Bounded::Options{"records-test", 1, 64});
    Hold();
    events_ = std::make_unique<DriverEvent>(std::make_shared<model::DriverEvent>(client_, platform_, clock_), triggers_,
                                            pool_, clock_);
    instructs_ =
        std::make_unique<DriverInstruct>(std::make_shared<model::DriverInstruct>(client_, platform_, clock_), logs);
    logs_ = std::make_unique<DriverInstructLog>(
        logs, [this] { return closed_; }, clock_);
    instances_ = std::make_shared<DriverInstanceBase>(instance_store, ops_client_, clock_);
    packages_ = std::make_unique<DriverPackages>(instances_, ops_client_);
  }

  void TearDown() override {
    if (pool_) {
      gate_.set_value();
      pool_->Shutdown();
    }
    StoreTest::TearDown();
  }

  // Lets the background work handed out so far run, waits for it and holds the worker again; the number
  // of jobs that ran.
  size_t RunBackground() {
    gate_.set_value();
    EXPECT_TRUE(pool_->WaitIdle(std::chrono::seconds(10)));
    size_t ran = pool_->Done() - done_before_ - 1;  // less the gate
    Hold();
    return ran;
  }

  const ctx::Context bg = ctx::Context::Background();
  ctx::FakeClock clock_{ctx::Time(std::chrono::seconds(1714521600))};  // 2024-05-01 00:00:00 UTC
  bool closed_ = false;
  testkit::ops::FakeOps ops_;
  std::shared_ptr<testkit::records::FakePlatform> platform_;
  std::shared_ptr<testkit::records::RecordingTriggers> triggers_;
  std::shared_ptr<const operation::Client> ops_client_;
  std::shared_ptr<service::executor::Bounded> pool_;
  std::unique_ptr<DriverEvent> events_;
  std::unique_ptr<DriverInstruct> instructs_;
  std::unique_ptr<DriverInstructLog> logs_;
  std::shared_ptr<DriverInstanceBase> instances_;
  std::unique_ptr<DriverPackages> packages_;

 private:
  // Occupies the one worker until the gate opens.
  void Hold() {
    gate_ = std::promise<void>();
    done_before_ = pool_->Done();
    ASSERT_TRUE(pool_->TrySubmit(bg, [held = gate_.get_future().share()] { held.wait(); }));
  }

  std::promise<void> gate_;
  uint64_t done_before_ = 0;
};

}  // namespace internal::bll::testing
