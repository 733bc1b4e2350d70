// What the facade's tests share: replies, error access and a fixture with the fake platform.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <functional>
#include <memory>
#include <unistd.h>
#include <vector>
#include <stdexcept>
#include <string>

#include "api/api.pb.h"
#include "apiclient/core/client.h"
#include "apiclient/facade/facade.h"
#include "json/json.h"
#include "logger/logger_testing.h"
#include "testkit/core/fake.h"
#include "testkit/driversim/keep_queue.h"

namespace apiclient::facade::testing {

using Rep = ::api::Response;

inline Rep Ok(std::string result, int64_t count = 0) {
  Rep r;
  r.set_status(true);
  r.set_result(std::move(result));
  r.set_count(count);
  return r;
}

inline const ::errors::ResponseError& AsResponse(const Error& e) {
  auto* r = ::errors::UnWrapResponse(e);
  if (!r) throw std::runtime_error("not a ResponseError: " + ::errors::Text(e));
  return *r;
}

template <class T>
Error ErrOf(const Result<T>& r) {
  return r ? nullptr : r.error();
}

inline ctx::Context Bg() { return ctx::Context::Background(); }

// The process-wide logger sent to a file while the object lives; Lines() gives the messages logged at
// `level` that start with one of the prefixes (all of them without prefixes).
class Logs : public logger::testing::LogCapture {
 public:
  std::vector<std::string> Lines(const std::string& level, std::initializer_list<std::string> prefixes = {}) const {
    std::vector<std::string> out;
    for (const auto& rec : Records()) {
      if (rec.is_discarded() || rec.value("level", "") != level) continue;
      std::string msg = rec.value("msg", "");
      if (prefixes.size() == 0) out.push_back(msg);
      for (const auto& p : prefixes) {
        if (msg.starts_with(p)) out.push_back(msg);
      }
    }
    return out;
  }
  std::string All() const {
    std::ifstream in(Path());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// A record for result documents.
struct Item {
  std::string Name;
};
JSON_FIELDS(Item, JF(Name, "name"))

// One operation that should succeed: its rpc (after `prefix`), the request in protobuf's short text form,
// and the "authorization" it should carry.
struct RpcCase {
  std::string method;
  std::string request;
  std::function<Error(const Client&, json::Value*)> call;
  std::string authorization = "Bearer svc";
};
// Runs each case against a fake answering {"name":"n"}: one rpc per call, with the project "p1".
inline void ExpectRpcs(const Client& f, const testkit::core::FakeGrpc& fake, const std::vector<RpcCase>& cases,
                       const std::string& prefix = "",
                       const std::function<void(const testkit::core::Seen&)>& also = {}) {
  size_t before = fake.Calls().size();
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string method = prefix + cases[i].method;
    SCOPED_TRACE(method + " " + cases[i].request);
    json::Value out;
    ASSERT_EQ(cases[i].call(f, &out), nullptr);
    EXPECT_EQ(out, (json::Value{{"name", "n"}}));
    auto calls = fake.Calls();
    ASSERT_EQ(calls.size(), before + i + 1);
    const auto& seen = calls.back();
    EXPECT_EQ(seen.method, method);
    EXPECT_EQ(seen.Text(), cases[i].request);
    EXPECT_EQ(seen.Meta("x-request-project"), "p1");
    EXPECT_EQ(seen.metadata.count("authorization"), 1u);
    EXPECT_EQ(seen.Meta("authorization"), cases[i].authorization);
    if (also) also(seen);
  }
}

// One operation that should fail locally.
struct LocalCase {
  const char* name;
  std::function<Error(const Client&)> call;
  std::string text;
};
// Each call fails locally: its text as the message, no cause, no codes.
inline void ExpectLocal(const Client& f, const std::vector<LocalCase>& cases) {
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto e = tc.call(f);
    ASSERT_NE(e, nullptr);
    const auto& r = AsResponse(e);
    EXPECT_EQ(r.Message, tc.text);
    EXPECT_EQ(r.ERR, nullptr);
    EXPECT_EQ(r.Code, 0);
    EXPECT_EQ(r.StatusCode, 0);
  }
}

// A facade on a platform client whose core and algorithm holders reach fake_.
class FacadeTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(nullptr); }
  void Start(conn::RestMiddleware rest) {
    harness_ = std::make_unique<testkit::core::Harness>(fake_, std::move(rest));
    client_ = std::make_unique<Client>(harness_->Platform());
  }
  const Client& F() { return *client_; }
  int Connects() { return harness_->Platform()->CoreClient->Connects(); }

  testkit::core::FakeGrpc fake_;
  std::unique_ptr<testkit::core::Harness> harness_;
  std::unique_ptr<Client> client_;
};

}  // namespace apiclient::facade::testing
