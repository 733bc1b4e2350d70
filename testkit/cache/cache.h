// Test scaffolding of the caches: the shared test Redis behind a client that counts (and can break)
// commands, a fake platform behind the data client, and a clock the test moves.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "api/api.pb.h"
#include "apiclient/dataaccess/dataaccess.h"
#include "ctx/clock.h"
#include "ctx/context.h"
#include "errors/errors.h"
#include "service/redisdb/redisdb.h"
#include "testkit/core/fake.h"
#include "testkit/redis/redis.h"

namespace testkit::cache {

namespace redisdb = service::redisdb;

inline ctx::Context Bg() { return ctx::Context::Background(); }

// Every command goes to the real client unless `hook` answers it first; commands are counted by name.
class SpyClient final : public redisdb::Client {
 public:
  using Hook = std::function<std::optional<errors::Result<redisdb::Reply>>(const redisdb::Args&)>;
  explicit SpyClient(std::shared_ptr<redisdb::Client> inner) : inner_(std::move(inner)) {}

  // The lock covers the counting and the hook but is let go before the real client runs, so a slow
  // command does not stall the counters or other callers. As the hook runs under the lock, it must
  // not call Count, Total, Reset, SetHook or Do on this client: the mutex is not recursive. A
  // command the hook answers is counted all the same.
  errors::Result<redisdb::Reply> Do(const ctx::Context& c, redisdb::Args a) override {
    {
      std::lock_guard lk(mu_);
      ++counts_[a.empty() ? "" : a[0]];
      ++total_;
      if (hook_) {
        if (auto r = hook_(a)) return *r;
      }
    }
    return inner_->Do(c, std::move(a));
  }
  // Both kinds of pipeline come straight from the inner client, so what is sent through them
  // reaches neither the hook nor the counts.
  redisdb::Pipeliner Pipeline() override { return inner_->Pipeline(); }
  redisdb::Pipeliner TxPipeline() override { return inner_->TxPipeline(); }
  // Leaves the inner client open, so a test can go on using it after the code under test has
  // closed its own client.
  errors::Error Close() override { return nullptr; }

  void SetHook(Hook h) {
    std::lock_guard lk(mu_);
    hook_ = std::move(h);
  }
  int Count(const std::string& cmd) const {
    std::lock_guard lk(mu_);
    auto it = counts_.find(cmd);
    return it == counts_.end() ? 0 : it->second;
  }
  int Total() const {
    std::lock_guard lk(mu_);
    return total_;
  }
  // Only the numbers start again; a hook that was set stays in place.
  void Reset() {
    std::lock_guard lk(mu_);
    counts_.clear();
    total_ = 0;
  }

 private:
  std::shared_ptr<redisdb::Client> inner_;
  mutable std::mutex mu_;
  std::map<std::string, int> counts_;
  int total_ = 0;
  Hook hook_;
};

// A hook that fails every command named `cmd` with the text `text`.
inline SpyClient::Hook FailCommand(std::string cmd, std::string text) {
  // Both texts are captured by value, so the hook can outlive the call that made it. The name is
  // compared exactly: with cmd "GET", a command "GET" fails while "SET" and "get" get nullopt and
  // go on to the real client.
  return [cmd, text](const redisdb::Args& a) -> std::optional<errors::Result<redisdb::Reply>> {
    if (!a.empty() && a[0] == cmd) return errors::Result<redisdb::Reply>(errors::Fail(errors::Plain(text)));
    return std::nullopt;
  };
}

inline ::api::Response Ok(std::string result) {
  ::api::Response r;
  r.set_status(true);
  r.set_result(std::move(result));
  return r;
}

class CacheFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = ::testkit::redis::EnvAddr();
    ASSERT_TRUE(a) << errors::Text(a.error());
    addr_ = *a;
    auto r = redisdb::NewRedisDB(redisdb::Redis{"", {addr_}, "", 4});
    ASSERT_TRUE(r) << errors::Text(r.error()) << " (start the servers: scripts/services.sh start, then "
                   << "eval \"$(scripts/services.sh env)\")";
    std::tie(real_, cleanup_) = std::move(*r);
    spy_ = std::make_shared<SpyClient>(real_);
    harness_ = std::make_unique<::testkit::core::Harness>(fake_);
    facade_ = std::make_shared<const apiclient::facade::Client>(harness_->Platform());
    dc_ = apiclient::dataaccess::NewDataAquisitionClient(facade_);
    // Seeded once per process and then drawn from for each test, so tests that share the Redis
    // server get project names of their own and their keys stay apart.
    static std::mt19937_64 rng(std::random_device{}());
    project_ = fmt::format("test-cache-{:x}", rng());
  }
  // GoogleTest calls this even when an ASSERT in SetUp ended it early, and then cleanup_ may still
  // be empty.
  void TearDown() override {
    if (cleanup_) cleanup_();
  }

  // The fake platform answers `method` with this result document.
  void Answer(const std::string& method, const std::string& result) {
    fake_.Set(method, ::testkit::core::Answer{{Ok(result).SerializeAsString()}, 0, {}});
  }
  void AnswerStatus(const std::string& method, int code, const std::string& message) {
    // A call that fails as a gRPC call: it ends with this status code and carries no response
    // document, where Answer sends a successful one.
    fake_.Set(method, ::testkit::core::Answer{{}, code, message});
  }
  size_t PlatformCalls() const { return fake_.Calls().size(); }

  // A command through plain hiredis, outside the client under test.
  std::string Redis(const std::vector<std::string>& args) {
    auto r = ::testkit::redis::Command(addr_, args);
    // A failed command marks the test as failed but does not stop it; the caller then gets an
    // empty text.
    EXPECT_TRUE(r) << errors::Text(r.error());
    return r.value_or("");
  }

  std::string addr_;
  std::shared_ptr<redisdb::Client> real_;
  redisdb::CleanupFunc cleanup_;
  std::shared_ptr<SpyClient> spy_;
  ::testkit::core::FakeGrpc fake_;
  // Declared after fake_ and so destroyed before it: the clients' cleanups run while the server
  // they talk to is still up.
  std::unique_ptr<::testkit::core::Harness> harness_;
  std::shared_ptr<const apiclient::facade::Client> facade_;
  std::shared_ptr<apiclient::dataaccess::DataAquisitionClient> dc_;
  std::string project_;
  ctx::FakeClock clock_;
};

}  // namespace testkit::cache
