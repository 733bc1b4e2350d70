/*
 * Drives the record operations of the facade against a fake peer and checks what they send, what
 * they return and which step fails first. Tables hold a label or RPC path, a lambda that calls one
 * method, and often the expected text, so a new operation is covered by adding a row. The fake's
 * reply stays in force until the next Reply or Fail, which makes the order of statements inside a
 * test matter. Calls() shows what was sent and Connects() whether the holder connected, and
 * together they separate local failures from remote ones. One test uses a client without a core
 * holder to expose the order of the steps.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "apiclient/conn/stub.h"
#include "apiclient/core/stubs.h"
#include "apiclient/facade/facade.h"
#include "apiclient/metadata/metadata.h"
#include "apiclient/facade/facade_testing.h"

namespace apiclient::facade {
namespace {

using namespace testing;

using Call = std::function<Error(const Client&, json::Value*)>;

class Records : public FacadeTest {};

// Update and Replace send identical requests, so the RPC path is what reveals a wrong stub
// pointer. The request text reveals a value put into the wrong field.
TEST_F(Records, EachOperationCallsItsRpcWithItsRequest) {
  const json::Value q = {{"a", 1}};
  const json::Value d = {{"b", "x"}};
  // The JSON travels inside a string field, so its quotes appear escaped in the protobuf text:
  // {"a":1} is shown as "{\"a\":1}".
  const std::string qText = R"(query: "{\"a\":1}")";
  const std::string dText = R"(data: "{\"b\":\"x\"}")";
  const std::string idText = R"(id: "i1")";
  const std::string upText = R"(id: "i1" data: "{\"b\":\"x\"}")";
  using Case = RpcCase;
  // Methods that return a Result go through ErrOf, which lets all rows share one signature. The
  // lambdas capture q and d by reference, so the table must not outlive this test body.
  const std::vector<Case> cases = {
      {"/core.LogService/Create", dText,
       [&](const Client& f, json::Value* o) { return f.CreateLog(Bg(), "p1", d, o); }},
      {"/core.LogService/Get", idText,
       [&](const Client& f, json::Value* o) { return ErrOf(f.GetLog(Bg(), "p1", "i1", o)); }},
      {"/core.LogService/Query", qText,
       [&](const Client& f, json::Value* o) { return ErrOf(f.QueryLog(Bg(), "p1", q, o)); }},
      {"/core.MessageService/Create", dText,
       [&](const Client& f, json::Value* o) { return f.CreateMessage(Bg(), "p1", d, o); }},
      {"/core.MessageService/Query", qText,
       [&](const Client& f, json::Value* o) { return ErrOf(f.QueryMessage(Bg(), "p1", q, o)); }},
      {"/core.TableSchemaService/StatsQuery", qText,
       [&](const Client& f, json::Value* o) { return f.StatsQuery(Bg(), "p1", q, o); }},
      {"/core.DataQueryService/PostLatest", dText,
       [&](const Client& f, json::Value* o) { return f.PostLatest(Bg(), "p1", d, o); }},
      {"/core.DataQueryService/GetQuery", qText,
       [&](const Client& f, json::Value* o) { return f.GetQuery(Bg(), "p1", q, o); }},
      {"/core.DataQueryService/PostQuery", dText,
       [&](const Client& f, json::Value* o) { return f.PostQuery(Bg(), "p1", d, o); }},
      {"/core.CatalogService/Query", qText,
       [&](const Client& f, json::Value* o) { return f.QueryCatalog(Bg(), "p1", q, o); }},
      {"/core.CatalogService/Get", idText,
       [&](const Client& f, json::Value* o) { return ErrOf(f.GetCatalog(Bg(), "p1", "i1", o)); }},
      {"/core.DeptService/Query", qText,
       [&](const Client& f, json::Value* o) { return f.QueryDept(Bg(), "p1", q, o); }},
      {"/core.DeptService/Get", idText,
       [&](const Client& f, json::Value* o) { return ErrOf(f.GetDept(Bg(), "p1", "i1", o)); }},
      {"/core.SettingService/Query", qText,
       [&](const Client& f, json::Value* o) { return f.QuerySetting(Bg(), "p1", q, o); }},
      {"/core.AppService/Query", qText, [&](const Client& f, json::Value* o) { return f.QueryApp(Bg(), "p1", q, o); }},
      {"/core.AppService/Get", idText,
       [&](const Client& f, json::Value* o) { return ErrOf(f.GetApp(Bg(), "p1", "i1", o)); }},
      {"/core.SystemVariableService/Query", qText,
       [&](const Client& f, json::Value* o) { return f.QuerySystemVariable(Bg(), "p1", q, o); }},
      {"/core.SystemVariableService/Get", idText,
       [&](const Client& f, json::Value* o) { return ErrOf(f.GetSystemVariable(Bg(), "p1", "i1", o)); }},
      {"/core.SystemVariableService/Delete", idText,
       [&](const Client& f, json::Value* o) { return f.DeleteSystemVariable(Bg(), "p1", "i1", o); }},
      {"/core.SystemVariableService/Update", upText,
       [&](const Client& f, json::Value* o) { return f.UpdateSystemVariable(Bg(), "p1", "i1", d, o); }},
      {"/core.SystemVariableService/Replace", upText,
       [&](const Client& f, json::Value* o) { return f.ReplaceSystemVariable(Bg(), "p1", "i1", d, o); }},
      {"/core.SystemVariableService/Create", dText,
       [&](const Client& f, json::Value* o) { return f.CreateSystemVariable(Bg(), "p1", d, o); }},
      {"/core.TaskManagerService/Query", qText,
       [&](const Client& f, json::Value* o) { return f.QueryTaskManager(Bg(), "p1", q, o); }},
      {"/core.TaskManagerService/Get", idText,
       [&](const Client& f, json::Value* o) { return ErrOf(f.GetTaskManager(Bg(), "p1", "i1", o)); }},
      {"/core.TaskManagerService/Delete", idText,
       [&](const Client& f, json::Value* o) { return f.DeleteTaskManager(Bg(), "p1", "i1", o); }},
      {"/core.TaskManagerService/Update", upText,
       [&](const Client& f, json::Value* o) { return f.UpdateTaskManager(Bg(), "p1", "i1", d, o); }},
      {"/core.TaskManagerService/Replace", upText,
       [&](const Client& f, json::Value* o) { return f.ReplaceTaskManager(Bg(), "p1", "i1", d, o); }},
      {"/core.TaskManagerService/Create", dText,
       [&](const Client& f, json::Value* o) { return f.CreateTaskManager(Bg(), "p1", d, o); }},
      {"/core.DashboardService/Create", dText,
       [&](const Client& f, json::Value* o) { return f.CreateDashboard(Bg(), "p1", d, o); }},
      {"/core.DashboardService/Query", qText,
       [&](const Client& f, json::Value* o) { return ErrOf(f.QueryDashboard(Bg(), "p1", q, o)); }},
  };
  // One reply serves all rows: reads need a document to decode, and a json::Value destination
  // accepts an object even where a list would be usual.
  fake_.Reply(Ok(R"({"name":"n"})"));
  ExpectRpcs(F(), fake_, cases);
}

// Covers the two defaults at once: a null query is sent as the JSON text null instead of being
// left out, and an empty project id becomes default in the metadata.
TEST_F(Records, AnAbsentQuerySendsNullAndAnEmptyProjectSendsDefault) {
  fake_.Reply(Ok("[]"));
  json::Value out;
  ASSERT_EQ(ErrOf(F().QueryLog(Bg(), "", nullptr, &out)), nullptr);
  ASSERT_EQ(F().QuerySetting(Bg(), "", nullptr, &out), nullptr);
  // An empty object is present data, so it passes the check that would stop a null and arrives as
  // {}.
  ASSERT_EQ(F().CreateLog(Bg(), "", json::Value::object(), &out), nullptr);
  auto calls = fake_.Calls();
  // Has to be a fatal assertion, because the lines below index three calls.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].Text(), R"(query: "null")");
  EXPECT_EQ(calls[1].Text(), R"(query: "null")");
  EXPECT_EQ(calls[2].Text(), R"(data: "{}")");
  for (const auto& s : calls) {
    EXPECT_EQ(s.Meta("x-request-project"), "default");
    // With no token given, the authorization entry comes from the client's own service
    // credentials.
    EXPECT_EQ(s.Meta("authorization"), "Bearer svc");
    EXPECT_EQ(s.metadata.count("authorization"), 1u);
  }
}

TEST_F(Records, ChecksRunInOrderWithTheirTextsAndOpenNoConnection) {
  // NaN has no JSON representation, which makes it a handy value that is present but cannot be
  // encoded.
  double nan = std::nan("");
  // Marshals the value directly to obtain the encoder's own message, so the expected text follows
  // the encoder instead of repeating its wording.
  auto enc = json::Marshal(nan);
  ASSERT_FALSE(enc);
  const std::string encText = "序列化查询参数为空, " + ::errors::Text(enc.error());
  using Case = LocalCase;
  // Null data stands for absent data and an empty string for a missing id. Rows labelled "id
  // before data" leave out both, so the text shows which check runs first. Query rows use NaN,
  // since a null query would be accepted.
  const std::vector<Case> cases = {
      {"create log", [](const Client& f) { return f.CreateLog(Bg(), "p", nullptr, nullptr); }, "插入数据为空"},
      {"create message", [](const Client& f) { return f.CreateMessage(Bg(), "p", nullptr, nullptr); }, "插入数据为空"},
      {"post latest", [](const Client& f) { return f.PostLatest(Bg(), "p", nullptr, nullptr); }, "插入数据为空"},
      {"post query", [](const Client& f) { return f.PostQuery(Bg(), "p", nullptr, nullptr); }, "插入数据为空"},
      {"create variable", [](const Client& f) { return f.CreateSystemVariable(Bg(), "p", nullptr, nullptr); },
       "插入数据为空"},
      {"create task", [](const Client& f) { return f.CreateTaskManager(Bg(), "p", nullptr, nullptr); }, "插入数据为空"},
      {"create dashboard", [](const Client& f) { return f.CreateDashboard(Bg(), "p", nullptr, nullptr); },
       "插入数据为空"},
      {"get log", [](const Client& f) { return ErrOf(f.GetLog(Bg(), "p", "", nullptr)); }, "id为空"},
      {"get catalog", [](const Client& f) { return ErrOf(f.GetCatalog(Bg(), "p", "", nullptr)); }, "id为空"},
      {"get dept", [](const Client& f) { return ErrOf(f.GetDept(Bg(), "p", "", nullptr)); }, "id为空"},
      {"get app", [](const Client& f) { return ErrOf(f.GetApp(Bg(), "p", "", nullptr)); }, "id为空"},
      {"get variable", [](const Client& f) { return ErrOf(f.GetSystemVariable(Bg(), "p", "", nullptr)); }, "id为空"},
      {"get task", [](const Client& f) { return ErrOf(f.GetTaskManager(Bg(), "p", "", nullptr)); }, "id为空"},
      {"delete variable", [](const Client& f) { return f.DeleteSystemVariable(Bg(), "p", "", nullptr); }, "id为空"},
      {"delete task", [](const Client& f) { return f.DeleteTaskManager(Bg(), "p", "", nullptr); }, "id为空"},
      {"update variable: id before data",
       [](const Client& f) { return f.UpdateSystemVariable(Bg(), "p", "", nullptr, nullptr); }, "id为空"},
      {"update variable: data",
       [](const Client& f) { return f.UpdateSystemVariable(Bg(), "p", "i", nullptr, nullptr); }, "更新数据为空"},
      {"replace variable: id before data",
       [](const Client& f) { return f.ReplaceSystemVariable(Bg(), "p", "", nullptr, nullptr); }, "id为空"},
      {"update task: data", [](const Client& f) { return f.UpdateTaskManager(Bg(), "p", "i", nullptr, nullptr); },
       "更新数据为空"},
      {"replace task: data", [](const Client& f) { return f.ReplaceTaskManager(Bg(), "p", "i", nullptr, nullptr); },
       "更新数据为空"},
      {"query log", [&](const Client& f) { return ErrOf(f.QueryLog(Bg(), "p", nan, nullptr)); }, encText},
      {"query message", [&](const Client& f) { return ErrOf(f.QueryMessage(Bg(), "p", nan, nullptr)); }, encText},
      {"query dashboard", [&](const Client& f) { return ErrOf(f.QueryDashboard(Bg(), "p", nan, nullptr)); }, encText},
      {"stats", [&](const Client& f) { return f.StatsQuery(Bg(), "p", nan, nullptr); }, encText},
      {"get query", [&](const Client& f) { return f.GetQuery(Bg(), "p", nan, nullptr); }, encText},
      {"catalog", [&](const Client& f) { return f.QueryCatalog(Bg(), "p", nan, nullptr); }, encText},
      {"dept", [&](const Client& f) { return f.QueryDept(Bg(), "p", nan, nullptr); }, encText},
      {"setting", [&](const Client& f) { return f.QuerySetting(Bg(), "p", nan, nullptr); }, encText},
      {"app", [&](const Client& f) { return f.QueryApp(Bg(), "p", nan, nullptr); }, encText},
      {"variable", [&](const Client& f) { return f.QuerySystemVariable(Bg(), "p", nan, nullptr); }, encText},
      {"task", [&](const Client& f) { return f.QueryTaskManager(Bg(), "p", nan, nullptr); }, encText},
  };
  ExpectLocal(F(), cases);
  // Zero connections after the whole table proves that these checks run before the stub is taken;
  // an empty call list alone would not show that.
  EXPECT_EQ(Connects(), 0);
  EXPECT_TRUE(fake_.Calls().empty());
  // Data is absent only when no value is given: an empty list is sent.
  fake_.Reply(Ok("{}"));
  EXPECT_EQ(F().CreateLog(Bg(), "p", json::Value::array(), nullptr), nullptr);
  // A count of one also confirms that none of the table's rows reached the peer.
  ASSERT_EQ(fake_.Calls().size(), 1u);
  EXPECT_EQ(fake_.Calls()[0].Text(), R"(data: "[]")");
}

// Which step fails first, seen on a platform client without a core holder (its stub always fails).
TEST(RecordsOrder, QueriesEncodeBeforeTheStubAndTheTokenIsCheckedAfterIt) {
  // A default platform client has no core holder, so taking a stub fails. Whichever message comes
  // back then tells whether a step runs before or after the stub.
  Client f(std::make_shared<api::Client>());
  double nan = std::nan("");
  const std::string stubText = "获取客户端错误,客户端是空";
  // Gives a placeholder when there is no error, so an unexpected success fails the comparison
  // instead of dereferencing null.
  auto text = [](const Error& e) { return e ? AsResponse(e).Message : std::string("<none>"); };

  // Encoding is reported although the stub would fail too, so encoding comes first. Only the
  // prefix is compared, because the rest is the encoder's message.
  EXPECT_TRUE(text(ErrOf(f.QueryMessage(Bg(), "p", nan, nullptr))).starts_with("序列化查询参数为空, "));
  EXPECT_TRUE(text(f.QueryTaskManager(Bg(), "p", nan, nullptr)).starts_with("序列化查询参数为空, "));
  // A null query can be encoded, so the call gets past that step and meets the stub failure.
  EXPECT_EQ(text(f.QueryTaskManager(Bg(), "p", nullptr, nullptr)), stubText);
  // The empty token is wrong as well, yet the stub's error is the one returned; the next line gets
  // the same answer with a token present.
  EXPECT_EQ(text(f.GetWarningFilterIDs(Bg(), "p", "", nullptr)), stubText);
  EXPECT_EQ(text(f.GetWarningFilterIDs(Bg(), "p", "t", nullptr)), stubText);
  // Data is encoded after the stub: a value that cannot be encoded meets the stub's failure first.
  EXPECT_EQ(text(f.CreateLog(Bg(), "p", nan, nullptr)), stubText);
}

// Data differs from queries in two ways: it is encoded after the stub is taken, and its failure
// has a fixed text that leaves out the encoder's reason.
TEST_F(Records, DataThatCannotBeEncodedFailsWithTheFixedTextAfterTheStub) {
  double nan = std::nan("");
  using Case = LocalCase;
  // The ids are filled and the data is present, so the earlier checks pass and encoding is the
  // step that fails.
  const std::vector<Case> cases = {
      {"create log", [&](const Client& f) { return f.CreateLog(Bg(), "p", nan, nullptr); }, "marshal 插入数据为空"},
      {"post query", [&](const Client& f) { return f.PostQuery(Bg(), "p", nan, nullptr); }, "marshal 插入数据为空"},
      {"update task", [&](const Client& f) { return f.UpdateTaskManager(Bg(), "p", "i", nan, nullptr); },
       "marshal 更新数据为空"},
      {"replace variable", [&](const Client& f) { return f.ReplaceSystemVariable(Bg(), "p", "i", nan, nullptr); },
       "marshal 更新数据为空"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto e = tc.call(F());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(AsResponse(e).Message, tc.text);
    EXPECT_EQ(AsResponse(e).ERR, nullptr);
  }
  // Four failing operations leave a single connection: the first one connects the holder and the
  // later ones reuse it.
  EXPECT_EQ(Connects(), 1);
  EXPECT_TRUE(fake_.Calls().empty());
}

TEST_F(Records, WarningFilterIdsSendTheCallersTokenAsTheOnlyAuthorization) {
  // An empty token fails after the stub was taken: the holder connected, nothing was sent.
  auto e = F().GetWarningFilterIDs(Bg(), "p1", "", nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(AsResponse(e).Message, "无Token认证信息");
  EXPECT_EQ(AsResponse(e).ERR, nullptr);
  // One connection with an empty call list places the token check between taking the stub and
  // sending the request.
  EXPECT_EQ(Connects(), 1);
  EXPECT_TRUE(fake_.Calls().empty());

  fake_.Reply(Ok(R"(["w1","w2"])"));
  // The surrounding spaces and the lower-case scheme would change if the token were trimmed,
  // normalised or given a prefix.
  const std::string token = " bearer ABC.def ";  // sent byte for byte
  // The context already carries its own authorization and another entry. Neither may reach the
  // peer, since the outgoing metadata is built anew for this call.
  auto c = metadata::WithOutgoing(Bg(), {{"authorization", {"Bearer other"}}, {"x-other", {"v"}}});
  std::vector<std::string> ids;
  ASSERT_EQ(F().GetWarningFilterIDs(c, "", token, &ids), nullptr);
  EXPECT_EQ(ids, (std::vector<std::string>{"w1", "w2"}));
  auto calls = fake_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "/core.TableDataService/GetWarningFilterIDs");
  // The request itself is empty, because the token and the project travel in the metadata.
  EXPECT_EQ(calls[0].Text(), "");
  EXPECT_EQ(calls[0].metadata.count("authorization"), 1u);
  EXPECT_EQ(calls[0].Meta("authorization"), token);
  EXPECT_EQ(calls[0].Meta("x-request-project"), "default");
  EXPECT_EQ(calls[0].Meta("x-other"), "<none>");
}

// The count is meaningful only together with the decoded list, so whatever prevents decoding must
// also withhold the count.
TEST_F(Records, CountedQueriesReturnTheCountOnlyWithADecodedResult) {
  using Counted = std::function<Result<int64_t>(const Client&, const Dest&)>;
  // The destination is a parameter of the lambda, so one operation can be run with a fitting type,
  // a wrong type and none at all.
  const std::vector<std::pair<const char*, Counted>> ops = {
      {"log", [](const Client& f, const Dest& d) { return f.QueryLog(Bg(), "p", nullptr, d); }},
      {"message", [](const Client& f, const Dest& d) { return f.QueryMessage(Bg(), "p", nullptr, d); }},
      {"dashboard", [](const Client& f, const Dest& d) { return f.QueryDashboard(Bg(), "p", nullptr, d); }},
  };
  Rep bad;
  // Unsuccessful but with a count of 42, so a count returned without looking at the status would
  // be noticed.
  bad.set_status(false);
  bad.set_count(42);
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    // Set inside the loop because the previous round ends with the unsuccessful reply still in
    // force.
    fake_.Reply(Ok("[1,2]", 42));
    std::vector<int> out;
    auto n = op(F(), &out);
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, 42);
    EXPECT_EQ(out, (std::vector<int>{1, 2}));
    // A result that does not fit, no result, no destination, an unsuccessful reply: no count.
    std::string wrong;
    // The reply is still [1,2], and a JSON list cannot be decoded into a string.
    n = op(F(), &wrong);
    ASSERT_FALSE(n);
    EXPECT_TRUE(AsResponse(n.error()).Message.starts_with("解析请求结果错误, "));
    EXPECT_FALSE(op(F(), nullptr));
    // The count is still 42 but the result is empty, so there is nothing to decode and the call
    // fails.
    fake_.Reply(Ok("", 42));
    EXPECT_FALSE(op(F(), &out));
    fake_.Reply(bad);
    EXPECT_FALSE(op(F(), &out));
  }
}

// Sets the two reply rules side by side: with the same empty result, reads fail and writes
// succeed.
TEST_F(Records, ReadsDecodeEveryReplyAndWritesSucceedWithoutAResult) {
  // This empty result stays in force for the reads, the gets and the writes, until a document is
  // set further down.
  fake_.Reply(Ok(""));
  json::Value out;
  const std::vector<std::pair<const char*, Call>> reads = {
      {"query", [](const Client& f, json::Value* o) { return f.QueryDept(Bg(), "p", nullptr, o); }},
      {"stats", [](const Client& f, json::Value* o) { return f.StatsQuery(Bg(), "p", nullptr, o); }},
      {"post latest",
       [](const Client& f, json::Value* o) { return f.PostLatest(Bg(), "p", json::Value::object(), o); }},
      {"post query", [](const Client& f, json::Value* o) { return f.PostQuery(Bg(), "p", json::Value::object(), o); }},
      {"warning filter", [](const Client& f, json::Value* o) { return f.GetWarningFilterIDs(Bg(), "p", "t", o); }},
  };
  for (const auto& [name, call] : reads) {
    SCOPED_TRACE(name);
    auto e = call(F(), &out);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(AsResponse(e).Message.starts_with("解析请求结果错误, ")) << AsResponse(e).Message;
    // A read without a destination is an error too, so a caller cannot use one merely to see
    // whether the service answers.
    EXPECT_NE(call(F(), nullptr), nullptr);
  }
  // Get: a decoding failure with a destination, the empty raw bytes without one.
  auto got = F().GetDept(Bg(), "p", "d", &out);
  // Get sits between the two groups: it decodes only when given a destination, and otherwise hands
  // back whatever bytes arrived.
  ASSERT_FALSE(got);
  EXPECT_TRUE(AsResponse(got.error()).Message.starts_with("解析请求结果错误, "));
  got = F().GetDept(Bg(), "p", "d", nullptr);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "");
  // Writes the platform carried out are successes, with or without a destination.
  const std::vector<std::pair<const char*, Call>> writes = {
      {"create log", [](const Client& f, json::Value* o) { return f.CreateLog(Bg(), "p", json::Value::object(), o); }},
      {"create dashboard", [](const Client& f, json::Value* o) { return f.CreateDashboard(Bg(), "p", 1, o); }},
      {"delete task", [](const Client& f, json::Value* o) { return f.DeleteTaskManager(Bg(), "p", "t", o); }},
      {"update variable", [](const Client& f, json::Value* o) { return f.UpdateSystemVariable(Bg(), "p", "v", 1, o); }},
  };
  // Some rows pass the plain number 1 as data, since any value that can be encoded is accepted.
  for (const auto& [name, call] : writes) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(F(), &out), nullptr);
    EXPECT_EQ(call(F(), nullptr), nullptr);
  }
  // Get without a destination: the raw bytes, nothing decoded.
  fake_.Reply(Ok(R"({"name":"d"})"));
  auto g = F().GetDept(Bg(), "p", "d", nullptr);
  ASSERT_TRUE(g) << g.error();
  // The text matches the reply exactly, so the bytes were passed on without being parsed and
  // written again.
  EXPECT_EQ(*g, R"({"name":"d"})");
  // A document that came back but does not fit fails, reads and writes alike; a get then returns no bytes.
  std::vector<int> wrong;
  // The reply is a JSON object and the destination a list of int. Writes tolerate a missing
  // result, but not one that is present and does not fit.
  EXPECT_NE(F().DeleteSystemVariable(Bg(), "p", "v", &wrong), nullptr);
  EXPECT_NE(F().CreateLog(Bg(), "p", 1, &wrong), nullptr);
  EXPECT_FALSE(F().GetTaskManager(Bg(), "p", "t", &wrong));
}

TEST_F(Records, FailuresOfTheRpcAndOfTheReplyTakeTheCommonShapes) {
  // The rows take one operation from each of four forms: a create, a counted query, a get and the
  // token call. Null destinations are fine here because the failures come before decoding.
  const std::vector<std::pair<const char*, std::function<Error(const Client&)>>> ops = {
      {"create log", [](const Client& f) { return f.CreateLog(Bg(), "p", 1, nullptr); }},
      {"query message", [](const Client& f) { return ErrOf(f.QueryMessage(Bg(), "p", nullptr, nullptr)); }},
      {"get app", [](const Client& f) { return ErrOf(f.GetApp(Bg(), "p", "a", nullptr)); }},
      {"warning filter", [](const Client& f) { return f.GetWarningFilterIDs(Bg(), "p", "t", nullptr); }},
  };
  // Applies to all rows of the first loop and lasts until Reply replaces it.
  fake_.Fail(grpc::StatusCode::UNAVAILABLE, "down");
  // Builds the expected text with the same status conversion the client uses, so the test fixes
  // the prefix and not the wording of the status.
  const std::string rpcText = ::errors::Text(conn::StatusToError(grpc::Status(grpc::StatusCode::UNAVAILABLE, "down")));
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    auto e = op(F());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(AsResponse(e).Message, "请求错误, " + rpcText);
    EXPECT_EQ(AsResponse(e).ERR, nullptr);
  }
  Rep bad;
  bad.set_status(false);
  // The %s must come back unchanged, which shows that the peer's text is never treated as a format
  // string.
  bad.set_info("100%s 无权限");
  bad.set_detail("D");
  // A result is present, so the failure must come from the status and not from a missing document.
  bad.set_result("{}");
  fake_.Reply(bad);
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    auto e = op(F());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(AsResponse(e).Message, "100%s 无权限");
    // Unlike the RPC failure above, an unsuccessful reply has an inner error: the info becomes the
    // message, and the detail D ends up in the error text after a fixed prefix.
    ASSERT_NE(AsResponse(e).ERR, nullptr);
    EXPECT_EQ(::errors::Text(e), "响应不成功, D");
  }
}

}  // namespace
}  // namespace apiclient::facade
