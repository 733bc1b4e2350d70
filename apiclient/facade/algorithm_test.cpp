/*
 * Drives AlgorithmRunById against a fake service and checks both ends: the request and metadata
 * that arrive, and the bytes or error that come back. Each test first scripts the fake with Reply
 * or Fail where an answer matters, then makes the call through F(). Logs objects capture what is
 * logged meanwhile, since a refused reply must leave an error line and the other failures must
 * not.
 */
#include "apiclient/facade/facade.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <unistd.h>

#include <grpcpp/grpcpp.h>

#include "api/api.pb.h"
#include "apiclient/conn/stub.h"
#include "logger/logger.h"
#include "apiclient/facade/facade_testing.h"

namespace apiclient::facade {
namespace {

using namespace testing;

class Algorithm : public FacadeTest {};

Rep Reply(bool status, int code, std::string result, std::string detail = {}) {
  Rep r;
  r.set_status(status);
  r.set_code(code);
  r.set_result(std::move(result));
  r.set_detail(std::move(detail));
  return r;
}

// Covers the request side: the data travels as JSON text inside a string field, and the project
// travels as metadata, not in the message.
TEST_F(Algorithm, RunSendsTheIdAndTheDataAsJson) {
  fake_.Reply(Reply(true, 200, R"({"y":2})"));
  auto out = F().AlgorithmRunById(Bg(), "", "a1", json::Value{{"x", 1}});
  ASSERT_TRUE(out) << ::errors::Text(out.error());
  EXPECT_EQ(*out, R"({"y":2})");
  // an empty id is sent all the same
  ASSERT_TRUE(F().AlgorithmRunById(Bg(), "p1", "", json::Value::array()));
  auto calls = fake_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "/algorithm.AlgorithmService/Run");
  EXPECT_EQ(calls[0].Text(), R"(id: "a1" data: "{\"x\":1}")");
  // The first call passed an empty project, which is sent as "default"; the second passed "p1",
  // which goes out unchanged.
  EXPECT_EQ(calls[0].Meta("x-request-project"), "default");
  EXPECT_EQ(calls[0].Meta("authorization"), "Bearer svc");
  // The empty id does not show in the text form because an unset or empty proto3 string is not
  // printed.
  EXPECT_EQ(calls[1].Text(), R"(data: "[]")");
  EXPECT_EQ(calls[1].Meta("x-request-project"), "p1");
}

TEST_F(Algorithm, OnlyCode200IsSuccessAndOtherCodesAreLoggedWithTheReply) {
  struct Case {
    const char* name;
    Rep reply;
    bool ok;
    std::string bytes;    // on success
    std::string message;  // on failure
  };
  // Status and code disagree on purpose in two rows: false with 200 succeeds and true with 0
  // fails, so status has no say. An empty result under code 200 is still a success.
  const std::vector<Case> cases = {
      {"status false, code 200", Reply(false, 200, "[1]", "ignored"), true, "[1]", ""},
      {"code 200 without a result", Reply(true, 200, ""), true, "", ""},
      {"status true, code 0", Reply(true, 0, "[1]"), false, "", "算法服务调用失败, "},
      {"code 500 with detail", Reply(false, 500, "", "bad input"), false, "", "算法服务调用失败, bad input"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake_.Reply(tc.reply);
    // Made anew for each case, so the exact comparison below sees only the lines of this call.
    Logs logs;
    auto out = F().AlgorithmRunById(Bg(), "p", "a1", json::Value::object());
    if (tc.ok) {
      ASSERT_TRUE(out) << ::errors::Text(out.error());
      EXPECT_EQ(*out, tc.bytes);
      EXPECT_TRUE(logs.Lines("ERROR").empty());
      continue;
    }
    ASSERT_FALSE(out);
    const auto& r = AsResponse(out.error());
    EXPECT_EQ(r.Code, tc.reply.code());
    EXPECT_EQ(r.StatusCode, 400);
    EXPECT_EQ(r.Message, tc.message);
    EXPECT_EQ(r.ERR, nullptr);
    EXPECT_EQ(r.Field, "");
    EXPECT_TRUE(r.Data.is_null());
    EXPECT_EQ(::errors::Text(out.error()), tc.message);
    // Comparing the whole list also proves that the reply is logged just once.
    EXPECT_EQ(logs.Lines("ERROR"), (std::vector<std::string>{"算法服务grpc响应错误: " + tc.reply.ShortDebugString()}));
  }
}

// The first row fails in two ways at once, with no stub and no data, and the expected message
// shows which check runs first.
TEST_F(Algorithm, DataIsCheckedAfterTheStubAndLocalFailuresSendNothing) {
  struct Case {
    const char* name;
    const Client* client;
    Arg data;
    std::string message;
  };
  // JSON has no form for NaN, so this argument is present but fails to encode.
  const double nan = std::nan("");
  // An api::Client with nothing set in it, so the stub lookup fails before the data is looked at.
  Client none(std::make_shared<api::Client>());
  const std::vector<Case> cases = {
      {"no stub, no data: the stub comes first", &none, nullptr, "获取客户端错误,客户端是空"},
      {"absent data", &F(), nullptr, "数据为空"},
      {"data that does not encode", &F(), nan, "数据为空"},
  };
  Logs logs;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto out = tc.client->AlgorithmRunById(Bg(), "p", "a1", tc.data);
    ASSERT_FALSE(out);
    const auto& r = AsResponse(out.error());
    EXPECT_EQ(r.Message, tc.message);
    EXPECT_EQ(r.ERR, nullptr);
    EXPECT_EQ(r.Code, 0);
    EXPECT_EQ(r.StatusCode, 0);
  }
  // Checked after the loop, so it holds for all the cases together.
  EXPECT_TRUE(fake_.Calls().empty());
  EXPECT_TRUE(logs.Lines("ERROR").empty());
}

TEST_F(Algorithm, FailedRpcIsARequestErrorAndNotLogged) {
  fake_.Fail(grpc::StatusCode::UNAVAILABLE, "down");
  Logs logs;
  auto out = F().AlgorithmRunById(Bg(), "p", "a1", json::Value::object());
  ASSERT_FALSE(out);
  const auto& r = AsResponse(out.error());
  // Built through the same conversion as the real failure, so the test does not depend on how a
  // gRPC status is worded.
  const std::string rpcText = ::errors::Text(conn::StatusToError(grpc::Status(grpc::StatusCode::UNAVAILABLE, "down")));
  EXPECT_EQ(r.Message, "请求错误, " + rpcText);
  // Code and StatusCode stay 0 because no reply came to supply a code, unlike a refused reply,
  // which carries its own code and 400.
  EXPECT_EQ(r.Code, 0);
  EXPECT_EQ(r.StatusCode, 0);
  EXPECT_TRUE(logs.Lines("ERROR").empty());
}

}  // namespace
}  // namespace apiclient::facade
