/*
 * Drives the object-name client through a real facade into a fake gRPC service and checks what
 * goes over the wire and what comes back. The fixture builds a fresh chain of fake, harness,
 * facade and client for each test. A table of cases, one per known name or direct operation, is
 * run twice: once with a successful reply and once with a failed one. The remaining tests cover
 * failures that must send nothing, a cancelled context, calls without a destination, typed
 * decoding and the proxy. Results of different shapes are first folded into one struct, so that a
 * single loop can check them all.
 */
#include "apiclient/dataaccess/dataaccess.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/api.pb.h"
#include "core/core.pb.h"
#include "dataService/ds.pb.h"
#include "json/json.h"
#include "service/entitys/dept.h"
#include "service/entitys/user.h"
#include "service/ormdb/query.h"
#include "testkit/core/fake.h"

namespace apiclient::dataaccess {
namespace {

using testkit::core::Answer;
using Rep = ::api::Response;

// Successful reply envelope. The result is JSON text carried as a string, so a test can also pass
// text that is empty or does not fit the destination. The count travels beside it and is not
// derived from it.
Rep Ok(std::string result, int64_t count = 0) {
  Rep r;
  r.set_status(true);
  r.set_result(std::move(result));
  r.set_count(count);
  return r;
}

// Unsuccessful reply envelope. Code, info and detail are given different values by the tests so
// that an error text shows which of them it was built from.
Rep Bad(int code, std::string info, std::string detail) {
  Rep r;
  r.set_status(false);
  r.set_code(code);
  r.set_info(std::move(info));
  r.set_detail(std::move(detail));
  return r;
}

ctx::Context Bg() { return ctx::Context::Background(); }

// Drops the proxy answer and keeps the error, so that a proxy call fits the same function type as
// the operations that return a plain error.
Error ErrOrNull(const Result<ProxyResult>& r) { return r ? nullptr : r.error(); }

// What an operation gave back, whatever its shape.
struct Out {
  // Null means success.
  Error err;
  int64_t count = 0;
  // Stays unset for operations that return no bytes and for failed ones, which keeps both apart
  // from a success with empty bytes.
  std::optional<Bytes> bytes;
};
// The overloads are chosen by the operation's return type, so the case tables can wrap any call in
// O(). On failure only the error is filled: the count stays 0 and the bytes stay unset.
Out O(Error e) { return {std::move(e)}; }
Out O(const Result<int64_t>& r) { return r ? Out{nullptr, *r} : Out{r.error()}; }
Out O(const Result<Bytes>& r) { return r ? Out{nullptr, 0, *r} : Out{r.error()}; }

// The error is this client's own: a plain text, no business code, no status, no cause.
void ExpectPlain(const Error& e, const std::string& text) {
  // A fatal assertion leaves only this helper, not the calling test, but it does stop the
  // dereference of a null error below.
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(::errors::Text(e), text);
  EXPECT_EQ(::errors::UnWrapResponse(e), nullptr);
  // No cause is chained, so the facade's error survives only as text inside this one.
  EXPECT_EQ(e->Unwrap(), nullptr);
}

class DataAccessTest : public ::testing::Test {
 protected:
  // The order matters: the harness is set up over the fake, the facade takes its platform from the
  // harness, and the client is given the facade. Each step uses the one before it.
  void SetUp() override {
    harness_ = std::make_unique<testkit::core::Harness>(fake_);
    facade_ = std::make_shared<const facade::Client>(harness_->Platform());
    client_ = NewDataAquisitionClient(facade_);
  }
  const DataAquisitionClient& D() { return *client_; }

  // Members are destroyed in reverse order of declaration, so the client and the facade go before
  // the harness and the fake they were built on. Keep this order when adding members.
  testkit::core::FakeGrpc fake_;
  std::unique_ptr<testkit::core::Harness> harness_;
  std::shared_ptr<const facade::Client> facade_;
  std::shared_ptr<DataAquisitionClient> client_;
};

// The nested braces build a JSON object, here {"a":1}, not an array. Query and data differ so that
// a swapped argument shows up in the recorded request.
const json::Value kQuery = {{"a", 1}};
const json::Value kData = {{"b", "x"}};
// Protobuf text form of a request field. The JSON travels as a string field, so its quotes appear
// escaped, and the raw literal keeps those backslashes as they are.
const std::string kQ = R"(query: "{\"a\":1}")";
const std::string kD = R"(data: "{\"b\":\"x\"}")";
const std::string kId = R"(id: "i1")";
// Must stay below the two strings it joins, because constants at namespace scope in one source
// file are initialised in order of definition. The single space matches the separator in the
// recorded text.
const std::string kIdData = kId + " " + kD;
const std::string kTable = R"(table: "t1")";

using C = const DataAquisitionClient&;
using V = json::Value*;

// One operation: its rpc and request, the text its errors start with, and what it returns when the
// fake answers {"name":"n"} with count 7.
struct Case {
  std::string label;
  // Full gRPC path, package and service first, as the fake records it.
  std::string method;
  // Expected request in protobuf text form. It is empty where the request sets no field, as for
  // the permission filters.
  std::string request;
  // Prefix of the error text. The failure test appends the facade's own text to it, so the comma
  // at the end belongs to the prefix.
  std::string wrap;
  std::function<Out(C, V)> call;
  // What the operation must return, which is 0 where the service's 7 is not passed on.
  int64_t count = 0;
  // True where the operation also hands back the raw result.
  bool bytes = false;
  std::vector<std::string> authorization = {"Bearer svc"};  // every "authorization" entry, in order
};

// Collects repeated entries instead of looking up one value, since a call may carry the header
// twice and a single lookup would hide the second.
std::vector<std::string> Authorizations(const testkit::core::Seen& s) {
  std::vector<std::string> out;
  auto [from, to] = s.metadata.equal_range("authorization");
  for (auto it = from; it != to; ++it) out.push_back(it->second);
  return out;
}

// Builds the cases afresh for each test that wants them. The small builders fix project "p1" and
// id "i1", which the expected requests and the project header check rely on.
std::vector<Case> AllCases() {
  std::vector<Case> cases;
  // The name is captured by copy because the stored call runs after the builder's arguments are
  // gone. The closing 0 and true are the expected count and the flag for raw bytes.
  auto get = [&](std::string name, std::string method, std::string wrap) {
    cases.push_back(
        {"Get " + name, method, kId, wrap, [name](C d, V o) { return O(d.Get(Bg(), name, "p1", "i1", o)); }, 0, true});
  };
  get("role", "/core.RoleService/Get", "调用角色详情grpc错误,");
  get("user", "/core.UserService/Get", "调用用户详情grpc错误,");
  get("dept", "/core.DeptService/Get", "调用部门详情grpc错误,");
  get("flow", "/flow.FlowService/Get", "调用流程详情grpc错误,");
  get("table", "/core.TableSchemaService/Get", "调用表详情grpc错误,");
  get("report", "/report.ReportService/Get", "调用报表详情grpc错误,");
  get("warning", "/warning.WarnService/Get", "调用报警详情grpc错误,");  // no archive
  get("flowTask", "/flow.FlowTaskService/Get", "调用流程任务存储grpc错误,");
  get("taskManager", "/core.TaskManagerService/Get", "调用任务管理详情grpc错误,");
  get("systemVariable", "/core.SystemVariableService/Get", "调用系统变量详情grpc错误,");

  // The id argument "tok" does not appear in the request; it becomes the authorization entry and
  // replaces the default "Bearer svc". That is why the request is empty and the expected entries
  // are spelled out.
  auto perm = [&](std::string name, std::string method, std::string wrap) {
    cases.push_back({"GetPermissionFilter " + name,
                     method,
                     "",
                     wrap,
                     [name](C d, V o) { return O(d.GetPermissionFilter(Bg(), name, "p1", "tok", o)); },
                     0,
                     false,
                     {"tok"}});
  };
  perm("warningFilter", "/core.TableDataService/GetWarningFilterIDs", "调用查询当前登录用户报警权限数据详情grpc错误,");
  perm("adminRoleCheck", "/core.RoleService/AdminRoleCheck", "调用超管权限检测grpc错误,");

  // Only the data is sent, so the same request text fits every name, including the batch ones.
  auto post = [&](std::string name, std::string method, std::string wrap) {
    cases.push_back(
        {"Post " + name, method, kD, wrap, [name](C d, V o) { return O(d.Post(Bg(), name, "p1", kData, o)); }});
  };
  post("table", "/core.TableSchemaService/Create", "调用表存储grpc错误,");
  post("report", "/report.ReportService/Create", "调用报表存储grpc错误,");
  post("message", "/core.MessageService/Create", "调用站内信存储grpc错误,");
  post("warning", "/warning.WarnService/Create", "调用报警存储grpc错误,");
  post("flowTask", "/flow.FlowTaskService/Create", "调用流程任务存储grpc错误,");
  // Batch names reach BatchCreate on the service that also handles the single object, so the
  // method path is what tells the two apart.
  post("flowBatch", "/flow.FlowService/BatchCreate", "调用流程批量存储grpc错误,");
  post("ruleBatch", "/warning.RuleService/BatchCreate", "调用报警规则批量grpc错误,");
  post("dashboard", "/core.DashboardService/Create", "调用画面存储grpc错误,");
  // These two names do not create anything by their path: they post a query body to the history
  // and latest-value calls of one service.
  post("dataQuery", "/core.DataQueryService/PostQuery", "调用历史数据查询grpc错误,");
  post("dataLatest", "/core.DataQueryService/PostLatest", "调用最新数据查询grpc错误,");
  post("reportBatch", "/report.ReportService/BatchCreate", "调用报表批量存储grpc错误,");
  post("taskManager", "/core.TaskManagerService/Create", "调用任务管理存储grpc错误,");
  post("warningBatch", "/warning.WarnService/BatchCreate", "调用报警批量grpc错误,");
  post("flowTaskBatch", "/flow.FlowTaskService/BatchCreate", "调用流程任务批量grpc错误,");
  post("systemVariable", "/core.SystemVariableService/Create", "调用系统变量存储grpc错误,");
  post("reportCopyBatch", "/report.ReportCopyService/BatchCreate", "调用报表副本存储grpc错误,");
  post("flowTriggerRecord", "/flow.FlowTriggerRecordService/Create", "调用流程触发记录存储grpc错误,");

  auto update = [&](std::string name, std::string method, std::string wrap) {
    cases.push_back({"Update " + name, method, kIdData, wrap,
                     [name](C d, V o) { return O(d.Update(Bg(), name, "p1", "i1", kData, o)); }});
  };
  update("taskManager", "/core.TaskManagerService/Update", "调用任务管理修改grpc错误,");
  update("systemVariable", "/core.SystemVariableService/Update", "调用系统变量修改grpc错误,");
  update("flow", "/flow.FlowService/Update", "调用流程修改grpc错误,");
  // Delete knows a different set of names from Update: "table" is here but not there, and "flow"
  // the other way round. The unknown-name test relies on both gaps.
  auto del = [&](std::string name, std::string method, std::string wrap) {
    cases.push_back(
        {"Delete " + name, method, kId, wrap, [name](C d, V o) { return O(d.Delete(Bg(), name, "p1", "i1", o)); }});
  };
  del("taskManager", "/core.TaskManagerService/Delete", "调用任务管理删除grpc错误,");
  del("systemVariable", "/core.SystemVariableService/Delete", "调用系统变量删除grpc错误,");
  del("table", "/core.TableSchemaService/Delete", "调用表删除grpc错误,");
  // The one name Replace is tested with, so it has no builder.
  cases.push_back({"Replace taskManager", "/core.TaskManagerService/Replace", kIdData, "调用任务管理替换grpc错误,",
                   [](C d, V o) { return O(d.Replace(Bg(), "taskManager", "p1", "i1", kData, o)); }});

  // The fake reports a count of 7 for every call. An expected 7 therefore means the service's
  // count is passed on, and 0 means it is dropped.
  auto query = [&](std::string name, std::string method, int64_t count, std::string wrap) {
    cases.push_back({"Query " + name, method, kQ, wrap,
                     [name](C d, V o) { return O(d.Query(Bg(), name, "p1", kQuery, o)); }, count});
  };
  query("log", "/core.LogService/Query", 7, "调用日志grpc错误,");
  query("flow", "/flow.FlowService/Query", 7, "调用流程grpc错误,");
  query("rule", "/warning.RuleService/Query", 7, "调用报警规则grpc错误,");
  query("user", "/core.UserService/Query", 0, "调用用户grpc错误,");
  query("table", "/core.TableSchemaService/Query", 0, "调用表grpc错误,");
  query("report", "/report.ReportService/Query", 7, "调用报表grpc错误,");
  query("message", "/core.MessageService/Query", 7, "调用站内信grpc错误,");
  query("setting", "/core.SettingService/Query", 0, "调用系统配置grpc错误,");
  // An empty caller token (so the platform's own goes out too), no archive, and the service's count is
  // not passed on.
  query("warning", "/warning.WarnService/Query", 0, "调用报警 grpc错误,");
  // Patches the case added just before, so it must directly follow that line. The two entries are
  // expected in this order, the empty caller token first.
  cases.back().authorization = {"", "Bearer svc"};
  query("flowTask", "/flow.FlowTaskService/Query", 7, "调用流程任务 grpc错误,");
  query("dashboard", "/core.DashboardService/Query", 0, "调用画面grpc错误,");
  query("reportCopy", "/report.ReportCopyService/Query", 7, "调用报表副本grpc错误,");
  // Shares a service with "table" but calls its own method, so the path alone separates them.
  query("statsQuery", "/core.TableSchemaService/StatsQuery", 0, "调用在线设备统计grpc错误,");
  query("taskManager", "/core.TaskManagerService/Query", 0, "调用任务管理grpc错误,");
  query("systemVariable", "/core.SystemVariableService/Query", 0, "调用系统变量grpc错误,");

  // The operations passed straight on.
  const std::vector<Case> direct = {
      {"BatchCommand", "/driver.DriverService/BatchCommand", kD, "调用BatchCommand grpc错误,",
       [](C d, V o) { return O(d.BatchCommand(Bg(), "p1", kData, o)); }},
      {"ChangeCommand", "/driver.DriverService/ChangeCommand", kIdData, "调用ChangeCommand grpc错误,",
       [](C d, V o) { return O(d.ChangeCommand(Bg(), "p1", "i1", kData, o)); }},
      {"DeleteData", "/core.TableDataService/Delete", kTable + " " + kId, "调用表记录删除grpc错误,",
       [](C d, V o) { return O(d.DeleteData(Bg(), "p1", "t1", "i1", o)); }},
      {"DeleteManyData", "/core.TableDataService/DeleteMany", kTable + " " + kQ, "调用表记录批量删除 grpc错误,",
       [](C d, V o) { return O(d.DeleteManyData(Bg(), "p1", "t1", kQuery, o)); }},
      {"GetData", "/core.TableDataService/Get", kTable + " " + kId, "调用表记录详情grpc错误,",
       [](C d, V o) { return O(d.GetData(Bg(), "p1", "t1", "i1", o)); }, 0, true},
      {"GetWarn", "/warning.WarnService/Get", kId + R"( archive: "a1")", "调用报警详情grpc错误,",
       [](C d, V o) { return O(d.GetWarn(Bg(), "p1", "a1", "i1", o)); }, 0, true},
      {"PostData", "/core.TableDataService/Create", kTable + " " + kD, "调用表记录存储grpc错误,",
       [](C d, V o) { return O(d.PostData(Bg(), "p1", "t1", kData, o)); }},
      // The facade's count is dropped.
      {"QueryData", "/core.TableDataService/Query", kTable + " " + kQ, "调用表记录grpc错误,",
       [](C d, V o) { return O(d.QueryData(Bg(), "p1", "t1", kQuery, o)); }},
      {"QueryWarn",
       "/warning.WarnService/Query",
       kQ + R"( archive: "a1")",
       "调用报警grpc错误,",
       [](C d, V o) { return O(d.QueryWarn(Bg(), "p1", "tok", "a1", kQuery, o)); },
       7,
       false,
       {"tok"}},
      {"ReplaceData", "/core.TableDataService/Replace", kTable + " " + kIdData, "调用表记录替换grpc错误,",
       [](C d, V o) { return O(d.ReplaceData(Bg(), "p1", "t1", "i1", kData, o)); }},
      // The records to create travel as the data.
      {"SaveManyData", "/core.TableDataService/CreateMany", kTable + R"( data: "{\"a\":1}")",
       "调用表记录批量增加 grpc错误,", [](C d, V o) { return O(d.SaveManyData(Bg(), "p1", "t1", kQuery, o)); }},
      {"UpdateData", "/core.TableDataService/Update", kTable + " " + kIdData, "调用表记录修改grpc错误,",
       [](C d, V o) { return O(d.UpdateData(Bg(), "p1", "t1", "i1", kData, o)); }},
      {"UpdateManyData", "/core.TableDataService/UpdateMany", kTable + " " + kQ + " " + kD,
       "调用表记录批量修改 grpc错误,",
       [](C d, V o) { return O(d.UpdateManyData(Bg(), "p1", "t1", kQuery, kData, o)); }},
  };
  // Appended last; their order has no meaning for the tests, which check each case on its own.
  cases.insert(cases.end(), direct.begin(), direct.end());
  return cases;
}

// The happy path: each case must send one request to the right method with the right content and
// headers, then decode the reply.
TEST_F(DataAccessTest, EachNameAndOperationReachesItsRpc) {
  fake_.Reply(Ok(R"({"name":"n"})", 7));
  auto cases = AllCases();
  // Sizes by group: 10 Get, 2 permission filters, 17 Post, 7 for Update, Delete and Replace
  // together (3 + 3 + 1), 15 Query and 13 direct operations, 64 in all. A new case needs its
  // group's number raised.
  ASSERT_EQ(cases.size(), 10u + 2 + 17 + 7 + 15 + 13);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& tc = cases[i];
    SCOPED_TRACE(tc.label);
    json::Value out;
    auto got = tc.call(D(), &out);
    ASSERT_EQ(got.err, nullptr) << ::errors::Text(got.err);
    EXPECT_EQ(out, (json::Value{{"name", "n"}}));
    EXPECT_EQ(got.count, tc.count);
    // An operation that returns bytes must give the reply's JSON unchanged, even though it was
    // also decoded into the destination.
    EXPECT_EQ(got.bytes, tc.bytes ? std::optional<Bytes>(R"({"name":"n"})") : std::nullopt);
    auto calls = fake_.Calls();
    // The fake keeps its calls across the loop, so after case i there must be i + 1 of them: an
    // operation that sent two requests, or none, fails here. It is fatal because the lines below
    // read the last call.
    ASSERT_EQ(calls.size(), i + 1);
    EXPECT_EQ(calls.back().method, tc.method);
    EXPECT_EQ(calls.back().Text(), tc.request);
    EXPECT_EQ(calls.back().Meta("x-request-project"), "p1");
    EXPECT_EQ(Authorizations(calls.back()), tc.authorization);
  }
}

// Runs the same table against a failed reply, so that a new case gets its error text checked too.
TEST_F(DataAccessTest, EveryFacadeErrorComesBackAsTheOperationsOwnText) {
  // Unsuccessful in every form the facade has (nested or coded): the text is "响应不成功, " + detail.
  fake_.Reply(Bad(100200, "info", "abc"));
  for (const auto& tc : AllCases()) {
    SCOPED_TRACE(tc.label);
    json::Value out;
    auto got = tc.call(D(), &out);
    // For "Get user" this expects "调用用户详情grpc错误,响应不成功, abc". The reply's code and info must not
    // show up in the text.
    ExpectPlain(got.err, tc.wrap + "响应不成功, abc");
    EXPECT_EQ(got.bytes, std::nullopt);
    // Still the null it was created with: a failed reply must not touch the caller's destination.
    EXPECT_EQ(out, nullptr);
  }
}

// Missing ids, tables, tokens, data or keys are caught before the network. The text is still
// prefixed with the operation's name, just as for remote errors.
TEST_F(DataAccessTest, LocalFailuresAreWrappedAndSendNothing) {
  json::Value out;
  struct LocalCase {
    const char* label;
    std::function<Error()> call;
    std::string text;
  };
  // The calls capture by reference and run inside this test, so the shared destination outlives
  // them.
  const std::vector<LocalCase> cases = {
      {"GetData without record id", [&] { return O(D().GetData(Bg(), "p1", "t1", "", &out)).err; },
       "调用表记录详情grpc错误,id为空"},
      {"GetData without table", [&] { return O(D().GetData(Bg(), "p1", "", "i1", nullptr)).err; },
       "调用表记录详情grpc错误,表为空"},
      {"warningFilter without token", [&] { return D().GetPermissionFilter(Bg(), "warningFilter", "p1", "", &out); },
       "调用查询当前登录用户报警权限数据详情grpc错误,无Token认证信息"},
      {"adminRoleCheck without token", [&] { return D().GetPermissionFilter(Bg(), "adminRoleCheck", "p1", "", &out); },
       "调用超管权限检测grpc错误,无Token认证信息"},
      {"Get user without id", [&] { return O(D().Get(Bg(), "user", "p1", "", &out)).err; },
       "调用用户详情grpc错误,id为空"},
      {"Update flow without data", [&] { return D().Update(Bg(), "flow", "p1", "f1", nullptr, &out); },
       "调用流程修改grpc错误,更新数据为空"},
      {"Post table without data", [&] { return D().Post(Bg(), "table", "p1", nullptr, &out); },
       "调用表存储grpc错误,插入数据为空"},
      {"DataSourceProxy without key", [&] { return ErrOrNull(D().DataSourceProxy(Bg(), "p1", "", nullptr)); },
       "调用数据接口grpc错误,key为空"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    ExpectPlain(tc.call(), tc.text);
  }
  // Checked once after the loop, as a single request from any row would leave a call behind.
  EXPECT_TRUE(fake_.Calls().empty());
}

TEST_F(DataAccessTest, TheCallersContextGoesThrough) {
  // A good reply is in place, so the failure below can only come from the cancelled context.
  fake_.Reply(Ok(R"({"name":"n"})"));
  auto [c, cancel] = ctx::WithCancel(Bg());
  // Cancelled before the call, so the outcome does not depend on timing.
  cancel();
  json::Value out;
  auto r = D().Get(c, "user", "p1", "i1", &out);
  ASSERT_FALSE(r);
  // Only the start is compared, because the rest is the transport's own wording.
  EXPECT_TRUE(::errors::Text(r.error()).starts_with("调用用户详情grpc错误,请求错误, ")) << ::errors::Text(r.error());
  EXPECT_EQ(::errors::UnWrapResponse(r.error()), nullptr);
}

// A name outside an operation's table fails at once, with nothing sent.
TEST_F(DataAccessTest, UnknownNamesFailWithoutAnyCall) {
  // With a good reply waiting, a name that slipped through would succeed and be noticed.
  fake_.Reply(Ok(R"({"name":"n"})", 7));
  json::Value out;
  struct Unknown {
    std::function<Out()> call;
    std::string text;
  };
  // Covers wrong case ("Flow"), a plural, an empty name, and names that other operations do know:
  // "dept" works for Get but not for Query, "systemVariable" for Update but not for Replace.
  const std::vector<Unknown> cases = {
      {[&] { return O(D().Get(Bg(), "Flow", "p1", "i1", &out)); }, "调用Get错误,未知的对象名称: Flow"},
      {[&] { return O(D().Get(Bg(), "roles", "p1", "i1", nullptr)); }, "调用Get错误,未知的对象名称: roles"},
      {[&] { return O(D().Get(Bg(), "", "p1", "i1", nullptr)); }, "调用Get错误,未知的对象名称: "},
      {[&] { return O(D().Query(Bg(), "flows", "p1", kQuery, &out)); }, "调用Query错误,未知的对象名称: flows"},
      {[&] { return O(D().Query(Bg(), "dept", "p1", kQuery, &out)); }, "调用Query错误,未知的对象名称: dept"},
      {[&] { return O(D().Post(Bg(), "user", "p1", kData, &out)); }, "调用Post错误,未知的对象名称: user"},
      {[&] { return O(D().Update(Bg(), "table", "p1", "i1", kData, &out)); }, "调用Update错误,未知的对象名称: table"},
      {[&] { return O(D().Delete(Bg(), "flow", "p1", "i1", &out)); }, "调用Delete错误,未知的对象名称: flow"},
      {[&] { return O(D().Replace(Bg(), "systemVariable", "p1", "i1", kData, &out)); },
       "调用Replace错误,未知的对象名称: systemVariable"},
      {[&] { return O(D().GetPermissionFilter(Bg(), "WarningFilter", "p1", "tok", &out)); },
       "调用GetPermissionFilter错误,未知的对象名称: WarningFilter"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto got = tc.call();
    ExpectPlain(got.err, tc.text);
    EXPECT_EQ(got.bytes, std::nullopt);
  }
  EXPECT_TRUE(fake_.Calls().empty());
  // Shared by most rows, so one check covers them: none may write to it.
  EXPECT_EQ(out, nullptr);
}

// Goes through a null destination first and then a destination of the wrong type, changing the
// fake's reply between the steps.
TEST_F(DataAccessTest, WithoutADestination) {
  // Get and GetData hand no destination on: nothing is decoded, the raw JSON comes back.
  fake_.Reply(Ok(R"({"id":"t1","name":"表"})", 3));
  auto table = D().Get(Bg(), "table", "p1", "t1", nullptr);
  ASSERT_TRUE(table) << ::errors::Text(table.error());
  // The raw text comes back byte for byte, including the characters outside ASCII.
  EXPECT_EQ(*table, R"({"id":"t1","name":"表"})");
  auto record = D().GetData(Bg(), "p1", "t1", "r1", nullptr);
  ASSERT_TRUE(record) << ::errors::Text(record.error());
  EXPECT_EQ(*record, R"({"id":"t1","name":"表"})");

  // The other operations decode into a holder that drops the document.
  fake_.Reply(Ok(R"([{"id":"f1"}])", 3));
  auto flows = D().Query(Bg(), "flow", "p1", kQuery, nullptr);
  ASSERT_TRUE(flows) << ::errors::Text(flows.error());
  // The count is still passed on when the document is thrown away.
  EXPECT_EQ(*flows, 3);
  EXPECT_EQ(D().Post(Bg(), "warning", "p1", kData, nullptr), nullptr);
  EXPECT_EQ(D().QueryData(Bg(), "p1", "t1", kQuery, nullptr), nullptr);
  EXPECT_EQ(D().GetPermissionFilter(Bg(), "warningFilter", "p1", "tok", nullptr), nullptr);

  // A reply without result bytes still does not decode for a query.
  fake_.Reply(Ok("", 3));
  // The reply is successful and has a count of 3, yet the call fails: a null destination does not
  // skip the decoding, and empty text is not JSON.
  auto empty = D().Query(Bg(), "flow", "p1", kQuery, nullptr);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(::errors::Text(empty.error()).starts_with("调用流程grpc错误,解析请求结果错误, "))
      << ::errors::Text(empty.error());

  // A document that does not fit the caller's destination fails, with no bytes.
  fake_.Reply(Ok(R"("text")"));
  // The reply is a JSON string, which cannot be decoded into a list of integers.
  std::vector<int> wrong;
  auto bad = D().Get(Bg(), "flow", "p1", "f1", &wrong);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(::errors::Text(bad.error()).starts_with("调用流程详情grpc错误,解析请求结果错误, "))
      << ::errors::Text(bad.error());
}

struct FlowItem {
  std::string ID;
  std::string Name;
  std::string Type;
};
// Ties members to JSON keys, since their spelling differs: ID is read from "id". A member without
// an entry here would not be filled.
JSON_FIELDS(FlowItem, JF(ID, "id"), JF(Name, "name"), JF(Type, "type"))

struct Variable {
  std::string ID;
  std::string Name;
  // Kept as a JSON value because a variable may hold any type; the test uses the number 5.
  json::Value Value;
};
JSON_FIELDS(Variable, JF(ID, "id"), JF(Name, "name"), JF(Value, "value"))

json::Value QueryOf(const testkit::core::Seen& s) {
  // Parses the sent query back, so that the comparison is between JSON values and not between
  // texts.
  auto q = json::Parse(s.Request<::core::QueryDataRequest>().query());
  // Text that does not parse becomes a marker string, which fails the comparison with a readable
  // value instead of dereferencing an empty result.
  return q ? *q : json::Value("<bad>");
}

// The way the platform caches and the flow triggers use the client.
TEST_F(DataAccessTest, CacheAndFlowTriggerUses) {
  // Answers are set per method path, so one test can mix services. Each holds the serialized
  // reply.
  fake_.Set("/core.UserService/Get", Answer{{Ok(R"({"id":"u1","name":"张三"})").SerializeAsString()}});
  fake_.Set("/core.DeptService/Get", Answer{{Ok(R"({"id":"d1","name":"研发"})").SerializeAsString()}});
  fake_.Set("/core.SystemVariableService/Get",
            Answer{{Ok(R"({"id":"v1","name":"limit","value":5})").SerializeAsString()}});
  fake_.Set(
      "/flow.FlowService/Query",
      Answer{
          {Ok(R"([{"id":"f1","name":"a","type":"cmd"},{"id":"f2","name":"b","type":"cmd"}])", 2).SerializeAsString()}});
  fake_.Set("/core.TableDataService/Query",
            Answer{{Ok(R"([{"id":"r1","v":1},{"id":"r2","v":2}])", 9).SerializeAsString()}});
  fake_.Set("/flow.FlowService/Update", Answer{{Ok(R"({"id":"f1"})").SerializeAsString()}});

  service::entitys::UserSchema user;
  ASSERT_TRUE(D().Get(Bg(), "user", "p1", "u1", &user));
  EXPECT_EQ(user.ID, "u1");
  EXPECT_EQ(user.Name, "张三");
  service::entitys::DeptSchema dept;
  ASSERT_TRUE(D().Get(Bg(), "dept", "", "d1", &dept));
  EXPECT_EQ(dept.Name, "研发");
  // The department was read with an empty project, which goes out as "default".
  EXPECT_EQ(fake_.Calls().back().Meta("x-request-project"), "default");
  Variable var;
  ASSERT_TRUE(D().Get(Bg(), "systemVariable", "p1", "v1", &var));
  EXPECT_EQ(var.Value, 5);

  // The flow list by type: a query option with filter and projection, decoded into the list.
  service::ormdb::QueryOption opt;
  opt.Filter = {{"type", "cmd"}};
  opt.Project = {{"id", 1}, {"name", 1}, {"type", 1}};
  std::vector<FlowItem> flows;
  auto n = D().Query(Bg(), "flow", "p1", opt, &flows);
  ASSERT_TRUE(n) << ::errors::Text(n.error());
  // Comes from the reply's count field, not from the length of the list; the two just agree here.
  EXPECT_EQ(*n, 2);
  ASSERT_EQ(flows.size(), 2u);
  EXPECT_EQ(flows[1].ID, "f2");
  EXPECT_EQ(fake_.Calls().back().method, "/flow.FlowService/Query");
  auto sent = json::Parse(fake_.Calls().back().Request<::api::QueryRequest>().query());
  ASSERT_TRUE(sent);
  // Only the options that were set are sent, under the keys "filter" and "project".
  EXPECT_EQ(*sent, (json::Value{{"filter", {{"type", "cmd"}}}, {"project", {{"id", 1}, {"name", 1}, {"type", 1}}}}));

  // The command trigger's records of a table.
  std::map<std::string, json::Value> filter{{"deviceId", "dev1"}};
  std::vector<std::map<std::string, json::Value>> records;
  // The reply's count of 9 cannot be seen by the caller, as this operation returns only an error.
  ASSERT_EQ(D().QueryData(Bg(), "p1", "tab1", filter, &records), nullptr);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["id"], "r1");
  EXPECT_EQ(fake_.Calls().back().Request<::core::QueryDataRequest>().table(), "tab1");
  // A plain map is sent as the query itself, without the "filter" wrapper that a query option
  // produces.
  EXPECT_EQ(QueryOf(fake_.Calls().back()), (json::Value{{"deviceId", "dev1"}}));

  // The flow check marks a flow invalid and looks at the error only.
  std::map<std::string, json::Value> answer;
  ASSERT_EQ(D().Update(Bg(), "flow", "p1", "f1", json::Value{{"invalid", true}}, &answer), nullptr);
  EXPECT_EQ(fake_.Calls().back().method, "/flow.FlowService/Update");
  EXPECT_EQ(fake_.Calls().back().Text(), R"(id: "f1" data: "{\"invalid\":true}")");
  EXPECT_EQ(answer["id"], "f1");
}

// Separates the platform's own outcome from that of the proxied HTTP call.
TEST_F(DataAccessTest, DataSourceProxy) {
  ::dataService::ProxyResponse rep;
  rep.set_status(true);
  // The platform call succeeds while the proxied one answers 500, so the result must be a success
  // that carries code 500.
  rep.set_http_code(500);
  rep.set_result(R"({"err":"x"})");
  rep.set_headers(R"({"A":["b"]})");
  fake_.Set("/dataService.DataService/Proxy", Answer{{rep.SerializeAsString()}});
  Variables data{{"k", 1}};
  auto r = D().DataSourceProxy(Bg(), "p1", "op1", &data);
  ASSERT_TRUE(r) << ::errors::Text(r.error());
  EXPECT_EQ(r->Code, 500);
  EXPECT_EQ(std::string(r->Body.begin(), r->Body.end()), R"({"err":"x"})");
  auto seen = fake_.Calls().back();
  EXPECT_EQ(seen.method, "/dataService.DataService/Proxy");
  EXPECT_EQ(seen.Text(), R"(key: "op1" data: "{\"k\":1}")");
  EXPECT_EQ(seen.Meta("x-request-project"), "p1");

  ::dataService::ProxyResponse bad;
  bad.set_status(false);
  bad.set_code(100300);
  bad.set_info("i");
  bad.set_detail("d");
  // Replaces the earlier answer for the same method and stays in place for both calls below.
  fake_.Set("/dataService.DataService/Proxy", Answer{{bad.SerializeAsString()}});
  auto failed = D().DataSourceProxy(Bg(), "p1", "op1", &data);
  ASSERT_FALSE(failed);
  // Makes the same call directly on the facade to get the expected text, so the check pins the
  // added prefix and not the facade's wording.
  auto direct = facade_->DataInterfaceProxy(Bg(), "p1", "op1", &data);
  ASSERT_FALSE(direct);
  ExpectPlain(failed.error(), "调用数据接口grpc错误," + ::errors::Text(direct.error()));
}

}  // namespace
}  // namespace apiclient::dataaccess
