/*
 * Checks the facade's user and role calls against a fake core service: the RPC path, request and
 * metadata that reach it, and the data or error handed back. Tests that need a reply set it on
 * fake_ first, and that reply serves the calls that follow until another replaces it. Recorded
 * calls and the connection count show how far a failing call got, so the order of steps inside a
 * call is tested along with its message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "apiclient/core/stubs.h"
#include "apiclient/facade/facade.h"
#include "apiclient/metadata/metadata.h"
#include "apiclient/facade/facade_testing.h"

namespace apiclient::facade {
namespace {

using namespace testing;

class UsersRoles : public FacadeTest {};

TEST_F(UsersRoles, EachOperationCallsItsRpcWithItsRequestAndTheTokenItWasGiven) {
  const json::Value q = {{"a", 1}};
  const json::Value d = {{"b", "x"}};
  // The expected request is in protobuf text form with the JSON payload as an escaped string, so
  // {"a":1} becomes query: "{\"a\":1}". An empty string means that no field is set.
  struct Case {
    const char* method;
    std::string request;
    std::string authorization;
    std::function<Error(const Client&, json::Value*)> call;
  };
  // Calls that take no token must carry this service credential; the two that take one must carry
  // theirs instead.
  const std::string svc = "Bearer svc";
  const std::vector<Case> cases = {
      // The token travels in the metadata only, exactly as given; the request stays empty.
      {"/core.UserService/GetCurrentUserInfo", "", "user-token.1",
       [&](const Client& f, json::Value* out) { return f.GetCurrentUserInfo(Bg(), "p1", "user-token.1", out); }},
      {"/core.RoleService/AdminRoleCheck", "", "Bearer abc",
       [&](const Client& f, json::Value* out) { return f.AdminRoleCheck(Bg(), "p1", "Bearer abc", out); }},
      {"/core.UserService/Query", R"(query: "{\"a\":1}")", svc,
       [&](const Client& f, json::Value* out) { return f.QueryUser(Bg(), "p1", q, out); }},
      {"/core.UserService/Get", R"(id: "u1")", svc,
       [&](const Client& f, json::Value* out) { return ErrOf(f.GetUser(Bg(), "p1", "u1", out)); }},
      {"/core.UserService/Delete", R"(id: "u1")", svc,
       [&](const Client& f, json::Value* out) { return f.DeleteUser(Bg(), "p1", "u1", out); }},
      {"/core.UserService/Update", R"(id: "u1" data: "{\"b\":\"x\"}")", svc,
       [&](const Client& f, json::Value* out) { return f.UpdateUser(Bg(), "p1", "u1", d, out); }},
      {"/core.UserService/Replace", R"(id: "u1" data: "{\"b\":\"x\"}")", svc,
       [&](const Client& f, json::Value* out) { return f.ReplaceUser(Bg(), "p1", "u1", d, out); }},
      {"/core.UserService/Create", R"(data: "{\"b\":\"x\"}")", svc,
       [&](const Client& f, json::Value* out) { return f.CreateUser(Bg(), "p1", d, out); }},
      {"/core.RoleService/Query", R"(query: "null")", svc,
       [&](const Client& f, json::Value* out) { return f.QueryRole(Bg(), "p1", nullptr, out); }},
      {"/core.RoleService/Get", R"(id: "r1")", svc,
       [&](const Client& f, json::Value* out) { return ErrOf(f.GetRole(Bg(), "p1", "r1", out)); }},
  };
  // One reply serves the whole table. It has to be valid JSON because the reads decode it into the
  // json::Value they are given.
  fake_.Reply(Ok(R"({"name":"n"})"));
  std::vector<RpcCase> rpcs;
  // RpcCase is filled by position and takes the call before the authorization, the reverse of
  // their order in Case.
  for (const auto& c : cases) rpcs.push_back({c.method, c.request, c.call, c.authorization});
  ExpectRpcs(F(), fake_, rpcs);
  // Relies on GetCurrentUserInfo being the first row of the table. Its request type has a token
  // field, which must stay empty although the token was sent as metadata.
  EXPECT_EQ(fake_.Calls()[0].Request<::core::LoginUserRequest>().token(), "");
}

TEST_F(UsersRoles, CallerMetadataIsReplacedAndAnEmptyProjectSendsDefault) {
  fake_.Reply(Ok("[]"));
  // The context already holds outgoing metadata. Both its credential and its unrelated key must be
  // gone from the calls, which shows that the facade replaces this metadata and does not merge
  // into it.
  auto c = metadata::WithOutgoing(Bg(), {{"authorization", {"Bearer other"}}, {"x-other", {"v"}}});
  json::Value out;
  ASSERT_EQ(F().QueryUser(c, "", nullptr, &out), nullptr);
  ASSERT_EQ(F().AdminRoleCheck(c, "", "tok", &out), nullptr);
  auto calls = fake_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& seen : calls) {
    EXPECT_EQ(seen.Meta("x-request-project"), "default");
    EXPECT_EQ(seen.Meta("x-other"), "<none>");
    EXPECT_EQ(seen.metadata.count("authorization"), 1u);
  }
  // The calls are recorded in the order made: the query first, with the service credential, then
  // the role check with the token it was given.
  EXPECT_EQ(calls[0].Meta("authorization"), "Bearer svc");
  EXPECT_EQ(calls[1].Meta("authorization"), "tok");
}

TEST_F(UsersRoles, EarlyFailuresRunInOrderAndOpenNoConnection) {
  // JSON has no NaN, so this value gets past the null checks and fails in the encoding step. That
  // shows whether encoding comes before or after the stub is asked for.
  const double nan = std::nan("");
  using Case = LocalCase;
  // The row with both an empty id and null data fixes the order of those checks, as only the id
  // message may come back.
  const std::vector<Case> cases = {
      {"current user: empty token", [&](const Client& f) { return f.GetCurrentUserInfo(Bg(), "p", "", nullptr); },
       "token is empty"},
      {"admin check: empty token", [&](const Client& f) { return f.AdminRoleCheck(Bg(), "p", "", nullptr); },
       "无Token认证信息"},
      {"get user", [&](const Client& f) { return ErrOf(f.GetUser(Bg(), "p", "", nullptr)); }, "id为空"},
      {"get role", [&](const Client& f) { return ErrOf(f.GetRole(Bg(), "p", "", nullptr)); }, "id为空"},
      {"delete user", [&](const Client& f) { return f.DeleteUser(Bg(), "p", "", nullptr); }, "id为空"},
      {"update: id before data", [&](const Client& f) { return f.UpdateUser(Bg(), "p", "", nullptr, nullptr); },
       "id为空"},
      {"update: data", [&](const Client& f) { return f.UpdateUser(Bg(), "p", "u", nullptr, nullptr); }, "更新数据为空"},
      {"replace: data", [&](const Client& f) { return f.ReplaceUser(Bg(), "p", "u", nullptr, nullptr); },
       "更新数据为空"},
      {"create", [&](const Client& f) { return f.CreateUser(Bg(), "p", nullptr, nullptr); }, "插入数据为空"},
      {"query role: encoding before the stub", [&](const Client& f) { return f.QueryRole(Bg(), "p", nan, nullptr); },
       "序列化查询参数为空, json: unsupported value: NaN"},
      {"query user: encoding", [&](const Client& f) { return f.QueryUser(Bg(), "p", nan, nullptr); },
       "序列化查询参数为空, json: unsupported value: NaN"},
  };
  ExpectLocal(F(), cases);
  EXPECT_TRUE(fake_.Calls().empty());
  // Zero connections, and not just zero RPCs, shows that the rows above fail before a stub is
  // asked for. This must be checked before the two writes below, which do connect.
  EXPECT_EQ(Connects(), 0);
  // Data encodings come after the stub.
  EXPECT_EQ(AsResponse(F().UpdateUser(Bg(), "p", "u", nan, nullptr)).Message, "marshal 更新数据为空");
  EXPECT_EQ(AsResponse(F().CreateUser(Bg(), "p", nan, nullptr)).Message, "marshal 插入数据为空");
  EXPECT_TRUE(fake_.Calls().empty());
  // The first of the two failed writes opens the connection and the second reuses it, so the count
  // is 1 while still no RPC has been sent.
  EXPECT_EQ(Connects(), 1);
}

TEST_F(UsersRoles, ReadsNeedAResultAndWritesThatSucceededNeedNone) {
  fake_.Reply(Ok(""));
  json::Value out;
  // The reply's data is empty, which is not valid JSON, so these reads fail both with a
  // destination and without one.
  for (auto e : {F().QueryUser(Bg(), "p", nullptr, &out), F().QueryRole(Bg(), "p", nullptr, nullptr),
                 F().GetCurrentUserInfo(Bg(), "p", "t", nullptr), F().AdminRoleCheck(Bg(), "p", "t", &out)}) {
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(AsResponse(e).Message.starts_with("解析请求结果错误, ")) << AsResponse(e).Message;
  }
  // The same empty reply counts as success for writes, even where &out is given: having nothing to
  // decode is no error for them.
  for (auto e : {F().DeleteUser(Bg(), "p", "u", nullptr), F().UpdateUser(Bg(), "p", "u", json::Value::object(), &out),
                 F().ReplaceUser(Bg(), "p", "u", json::Value::object(), nullptr),
                 F().CreateUser(Bg(), "p", json::Value::object(), &out)}) {
    EXPECT_EQ(e, nullptr) << e;
  }
  // Get: raw bytes, decoded only into a destination that is given.
  fake_.Reply(Ok(R"({"name":"n"})"));
  auto g = F().GetUser(Bg(), "p", "u", nullptr);
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(*g, R"({"name":"n"})");
  // A JSON object cannot be decoded into a vector of ints, so GetRole must return the decoding
  // error and not the bytes it received.
  std::vector<int> wrong;
  g = F().GetRole(Bg(), "p", "r", &wrong);
  ASSERT_FALSE(g);
  EXPECT_TRUE(AsResponse(g.error()).Message.starts_with("解析请求结果错误, "));
}

TEST_F(UsersRoles, UnsuccessfulReplyKeepsInfoAsMessageAndDetailInTheCause) {
  Rep bad;
  bad.set_status(false);
  // The "%v" would come out changed if info were ever used as a format string; the message must
  // hold it as it is.
  bad.set_info("无权限%v");
  bad.set_detail("D");
  fake_.Reply(bad);
  json::Value out;
  // One query and one token call are tried because they reach the reply check by different routes,
  // the record form and ByToken.
  for (auto e : {F().QueryUser(Bg(), "p", nullptr, &out), F().AdminRoleCheck(Bg(), "p", "t", &out)}) {
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(AsResponse(e).Message, "无权限%v");
    ASSERT_NE(AsResponse(e).ERR, nullptr);
    // The detail "D" shows up only in the cause's text, while Message stays exactly the info.
    EXPECT_EQ(::errors::Text(e), "响应不成功, D");
  }
}

}  // namespace
}  // namespace apiclient::facade
