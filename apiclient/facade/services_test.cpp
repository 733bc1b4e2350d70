// The operations on the flow, report, project (spm) and warning services, against one fake platform.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <grpcpp/grpcpp.h>

#include "apiclient/conn/stub.h"
#include "apiclient/facade/facade.h"
#include "apiclient/facade/facade_testing.h"
#include "apiclient/flow/client.h"
#include "apiclient/metadata/metadata.h"
#include "apiclient/report/client.h"
#include "apiclient/spm/client.h"
#include "apiclient/warning/client.h"
#include "warning/warning.pb.h"

namespace apiclient::facade {
namespace {

using namespace testing;
using testkit::core::Seen;

// The platform client of the harness, on the fake, and one whose holders have no registry at all, so
// that every connect fails.
class Services : public FacadeTest {
 protected:
  void SetUp() override {
    // Stands in for the REST token middleware and the network.
    conn::RestMiddleware rest = [this](conn::RestHandler) -> conn::RestHandler {
      // The next handler is dropped, so the chain ends here and nothing reaches a network. Each
      // request is copied before the reply is built, and restBody_ is read at call time, so a test
      // can change the body after SetUp.
      return [this](const ctx::Context&, conn::RestRequest& r) -> ::errors::Result<conn::RestReply> {
        restSeen_.push_back(r);
        return conn::RestReply{.status = 200, .headers = {}, .body = restBody_};
      };
    };
    Start(rest);
    config::Config cfg;
    auto p = std::make_shared<api::Client>();
    // NewClient returns the holder together with its cleanup; the cleanup is stored for TearDown
    // and just the holder is passed on.
    auto keep = [this](auto pair) {
      cleanups_.push_back(pair.second);
      return pair.first;
    };
    p->FlowClient = keep(flow::Client::NewClient(cfg, nullptr, nullptr, nullptr));
    p->ReportClient = keep(report::Client::NewClient(cfg, nullptr, nullptr, nullptr));
    // Only this holder takes the REST middleware, because the project service is the one with a
    // REST operation here.
    p->SpmClient = keep(spm::Client::NewClient(cfg, nullptr, nullptr, rest));
    p->WarningClient = keep(warning::Client::NewClient(cfg, nullptr, nullptr, nullptr));
    unreachable_ = std::make_unique<Client>(p);
  }
  void TearDown() override {
    // Cleanups run in the reverse order of creation, last holder first.
    for (auto it = cleanups_.rbegin(); it != cleanups_.rend(); ++it) (*it)();
  }

  const Client& Unreachable() { return *unreachable_; }
  // Adds up the connects of the four holders behind the reachable client. The holders of the
  // unreachable client are not counted, so a zero says something about F() only.
  int Connects() {
    const auto& p = *harness_->Platform();
    return p.FlowClient->Connects() + p.ReportClient->Connects() + p.SpmClient->Connects() +
           p.WarningClient->Connects();
  }

  // Filled by SetUp in creation order, one entry for each holder of the unreachable client.
  std::vector<std::function<void()>> cleanups_;
  std::unique_ptr<Client> unreachable_;
  // REST requests in the order they were sent; the gRPC calls are recorded separately, by fake_.
  std::vector<conn::RestRequest> restSeen_;
  // The default is an empty JSON array, sent with status 200 until a test assigns another body.
  std::string restBody_ = "[]";
};

// How a reply with a false status becomes an error. Coded puts the platform's code and the detail
// text into the outer response; nested puts the platform's info there and hangs the detail text
// below it in ERR.
enum class Form { kCoded, kNested };

// Every gRPC operation once: its rpc, its request in protobuf's short text form, the form of an
// unsuccessful reply, whether it sends a project of its own, and whether it decodes the result.
struct Op {
  // Full rpc path as the fake records it, compared literally; it also names the operation in
  // failure traces.
  std::string method;
  std::string request;
  // Takes the client as an argument, so the table holds no fixture state. The lambdas fix the id
  // as "i1" and use kQuery and kData, which the request text has to match.
  std::function<Error(const Client&, const ctx::Context&, const std::string& projectId, json::Value* out)> call;
  Form form;
  // False for the spm operations, whose lambdas ignore the project they are given.
  bool project = true;
  // False where the operation takes no destination, so the value passed as out stays untouched.
  bool decodes = true;
  // The token expected on the wire. The default is the one the platform adds itself; the warning
  // query overrides it, as its caller supplies the token.
  std::string authorization = "Bearer svc";
};

// The nested braces build an object with one pair, so this marshals to {"a":1}, the text inside
// kQueryText. Change the two together.
const json::Value kQuery = {{"a", 1}};
const json::Value kData = {{"b", "x"}};
// The query travels as a string field holding JSON, and the text form escapes its quotes: {"a":1}
// prints as "{\"a\":1}". The raw literal keeps those backslashes as they stand.
const char* kQueryText = R"(query: "{\"a\":1}")";
const char* kDataText = R"(data: "{\"b\":\"x\"}")";

// Drops the value of a result, a count or raw bytes, and keeps its error, so operations of both
// return types fit the one signature in the table.
template <class T>
Error E(const Result<T>& r) {
  return r ? nullptr : r.error();
}

std::vector<Op> Ops() {
  using C = const Client&;
  using X = const ctx::Context&;
  using P = const std::string&;
  using O = json::Value*;
  // Shared by updates and replaces. The blank at the end of the raw literal separates the two
  // fields, giving id: "i1" data: "...", as the text form prints them on one line.
  const std::string upd = std::string(R"(id: "i1" )") + kDataText;
  // Entries give method, request, call and form, then project, decodes and authorization where
  // they differ from the defaults. The form cannot be derived from the verb: updating a flow is
  // coded while updating a flow task is nested, and the deletes are nested except for projects.
  // Set it by the operation's actual route when adding a row.
  return {
      // Flow tasks.
      {"/flow.FlowTaskService/Query", kQueryText,
       [](C f, X c, P p, O o) { return E(f.QueryFlowTask(c, p, kQuery, o)); }, Form::kCoded},
      {"/flow.FlowTaskService/Get", R"(id: "i1")", [](C f, X c, P p, O o) { return E(f.GetFlowTask(c, p, "i1", o)); },
       Form::kCoded},
      {"/flow.FlowTaskService/Create", kDataText, [](C f, X c, P p, O o) { return f.CreateFlowTask(c, p, kData, o); },
       Form::kCoded},
      {"/flow.FlowTaskService/BatchCreate", kDataText,
       [](C f, X c, P p, O o) { return f.BatchCreateFlowTask(c, p, kData, o); }, Form::kCoded},
      {"/flow.FlowTaskService/Update", upd, [](C f, X c, P p, O o) { return f.UpdateFlowTask(c, p, "i1", kData, o); },
       Form::kNested},
      {"/flow.FlowTaskService/UpdateFilter", std::string(kQueryText) + " " + kDataText,
       [](C f, X c, P p, O) { return f.UpdateFlowTaskFilter(c, p, kQuery, kData); }, Form::kNested, true, false},
      {"/flow.FlowTaskService/Replace", upd, [](C f, X c, P p, O o) { return f.ReplaceFlowTask(c, p, "i1", kData, o); },
       Form::kNested},
      {"/flow.FlowTaskService/Delete", R"(id: "i1")",
       [](C f, X c, P p, O o) { return f.DeleteFlowTask(c, p, "i1", o); }, Form::kNested},
      // Flows and trigger records.
      {"/flow.FlowService/Query", kQueryText, [](C f, X c, P p, O o) { return E(f.QueryFlow(c, p, kQuery, o)); },
       Form::kCoded},
      {"/flow.FlowService/Get", R"(id: "i1")", [](C f, X c, P p, O o) { return E(f.GetFlow(c, p, "i1", o)); },
       Form::kCoded},
      {"/flow.FlowService/BatchCreate", kDataText, [](C f, X c, P p, O o) { return f.BatchCreateFlow(c, p, kData, o); },
       Form::kCoded},
      {"/flow.FlowService/Update", upd, [](C f, X c, P p, O o) { return f.UpdateFlow(c, p, "i1", kData, o); },
       Form::kCoded},
      {"/flow.FlowService/Replace", upd, [](C f, X c, P p, O o) { return f.ReplaceFlow(c, p, "i1", kData, o); },
       Form::kNested},
      {"/flow.FlowService/Delete", R"(id: "i1")", [](C f, X c, P p, O o) { return f.DeleteFlow(c, p, "i1", o); },
       Form::kNested},
      {"/flow.FlowTriggerRecordService/Create", kDataText,
       [](C f, X c, P p, O o) { return f.CreateFlowTriggerRecord(c, p, kData, o); }, Form::kCoded},
      // Reports and report copies.
      {"/report.ReportService/Query", kQueryText, [](C f, X c, P p, O o) { return E(f.QueryReport(c, p, kQuery, o)); },
       Form::kCoded},
      {"/report.ReportService/Get", R"(id: "i1")", [](C f, X c, P p, O o) { return E(f.GetReport(c, p, "i1", o)); },
       Form::kCoded},
      {"/report.ReportService/Create", kDataText, [](C f, X c, P p, O o) { return f.CreateReport(c, p, kData, o); },
       Form::kCoded},
      {"/report.ReportService/BatchCreate", kDataText,
       [](C f, X c, P p, O o) { return f.BatchCreateReport(c, p, kData, o); }, Form::kCoded},
      {"/report.ReportService/Update", upd, [](C f, X c, P p, O o) { return f.UpdateReport(c, p, "i1", kData, o); },
       Form::kNested},
      {"/report.ReportService/Replace", upd, [](C f, X c, P p, O o) { return f.ReplaceReport(c, p, "i1", kData, o); },
       Form::kNested},
      {"/report.ReportService/Delete", R"(id: "i1")", [](C f, X c, P p, O o) { return f.DeleteReport(c, p, "i1", o); },
       Form::kNested},
      {"/report.ReportCopyService/Query", kQueryText,
       [](C f, X c, P p, O o) { return E(f.QueryReportCopy(c, p, kQuery, o)); }, Form::kCoded},
      {"/report.ReportCopyService/BatchCreate", kDataText,
       [](C f, X c, P p, O o) { return f.BatchCreateReportCopy(c, p, kData, o); }, Form::kCoded},
      {"/report.ReportCopyService/Update", upd,
       [](C f, X c, P p, O o) { return f.UpdateReportCopy(c, p, "i1", kData, o); }, Form::kNested},
      {"/report.ReportCopyService/Replace", upd,
       [](C f, X c, P p, O o) { return f.ReplaceReportCopy(c, p, "i1", kData, o); }, Form::kNested},
      {"/report.ReportCopyService/Delete", R"(id: "i1")",
       [](C f, X c, P p, O o) { return f.DeleteReportCopy(c, p, "i1", o); }, Form::kNested},
      // Projects and project settings: no project of their own.
      {"/spm.ProjectService/Query", kQueryText, [](C f, X c, P, O o) { return f.QueryProject(c, kQuery, o); },
       Form::kCoded, false},
      {"/spm.ProjectService/Get", R"(id: "i1")", [](C f, X c, P, O o) { return E(f.GetProject(c, "i1", o)); },
       Form::kCoded, false},
      {"/spm.ProjectService/Delete", R"(id: "i1")", [](C f, X c, P, O o) { return f.DeleteProject(c, "i1", o); },
       Form::kCoded, false},
      {"/spm.ProjectService/Update", upd, [](C f, X c, P, O o) { return f.UpdateProject(c, "i1", kData, o); },
       Form::kCoded, false},
      {"/spm.ProjectService/Replace", upd, [](C f, X c, P, O o) { return f.ReplaceProject(c, "i1", kData, o); },
       Form::kCoded, false},
      {"/spm.ProjectService/Create", kDataText, [](C f, X c, P, O o) { return f.CreateProject(c, kData, o); },
       Form::kCoded, false},
      {"/spm.SettingService/Query", kQueryText, [](C f, X c, P, O o) { return f.QueryPmSetting(c, kQuery, o); },
       Form::kCoded, false},
      // Warnings and rules.
      {"/warning.WarnService/Query", std::string(kQueryText) + R"( archive: "a1")",
       [](C f, X c, P p, O o) { return E(f.QueryWarn(c, p, "Bearer user", "a1", kQuery, o)); }, Form::kCoded, true,
       true, "Bearer user"},
      {"/warning.WarnService/Get", R"(id: "i1" archive: "a1")",
       [](C f, X c, P p, O o) { return E(f.GetWarn(c, p, "a1", "i1", o)); }, Form::kCoded},
      {"/warning.WarnService/BatchCreate", kDataText,
       [](C f, X c, P p, O o) { return f.BatchCreateWarn(c, p, kData, o); }, Form::kCoded},
      {"/warning.WarnService/Create", kDataText, [](C f, X c, P p, O o) { return f.CreateWarn(c, p, kData, o); },
       Form::kCoded},
      {"/warning.RuleService/Query", kQueryText, [](C f, X c, P p, O o) { return E(f.QueryRule(c, p, kQuery, o)); },
       Form::kCoded},
      {"/warning.RuleService/BatchCreate", kDataText,
       [](C f, X c, P p, O o) { return f.BatchCreateRule(c, p, kData, o); }, Form::kCoded},
      {"/warning.RuleService/Delete", R"(id: "i1")", [](C f, X c, P p, O o) { return f.DeleteRule(c, p, "i1", o); },
       Form::kNested},
      {"/warning.RuleService/Update", upd, [](C f, X c, P p, O o) { return f.UpdateRule(c, p, "i1", kData, o); },
       Form::kNested},
      {"/warning.RuleService/Replace", upd, [](C f, X c, P p, O o) { return f.ReplaceRule(c, p, "i1", kData, o); },
       Form::kNested},
  };
}

// Collects the values sent under a key, in the order the map holds them, or an empty list if there
// are none. Comparing the whole list also catches a header that was sent twice, which a look at
// one value could miss.
std::vector<std::string> Values(const Seen& s, const std::string& key) {
  std::vector<std::string> out;
  auto [b, e] = s.metadata.equal_range(key);
  for (auto it = b; it != e; ++it) out.push_back(it->second);
  return out;
}

TEST_F(Services, EachOperationCallsItsRpcWithItsRequestAndMetadata) {
  // One reply serves the whole loop; the fake keeps answering with it until another is set.
  fake_.Reply(Ok(R"({"name":"n"})"));
  const auto ops = Ops();
  for (size_t i = 0; i < ops.size(); ++i) {
    const auto& op = ops[i];
    SCOPED_TRACE(op.method);
    json::Value out;
    ASSERT_EQ(op.call(F(), Bg(), "p1", &out), nullptr);
    // The task filter update leaves out null, so comparing it with the document would fail.
    if (op.decodes) {
      EXPECT_EQ(out, (json::Value{{"name", "n"}}));
    }
    auto calls = fake_.Calls();
    // The record is not cleared between operations, so it must grow by exactly one each time:
    // after the third operation (i = 2) it holds 3 calls. An operation that sent two requests or
    // none fails here.
    ASSERT_EQ(calls.size(), i + 1);
    const auto& seen = calls.back();
    EXPECT_EQ(seen.method, op.method);
    EXPECT_EQ(seen.Text(), op.request);
    // The project operations were handed "p1" too, but must send no project header at all.
    EXPECT_EQ(seen.Meta("x-request-project"), op.project ? "p1" : "<none>");
    // Compared as a list of one, so a second token beside the expected one is an error as well.
    EXPECT_EQ(Values(seen, "authorization"), std::vector<std::string>{op.authorization});
  }
}

TEST_F(Services, EmptyProjectSendsDefaultAndProjectOperationsKeepTheCallersMetadata) {
  fake_.Reply(Ok(R"({"name":"n"})"));
  // Metadata a caller might already have on its context: a token that competes with the
  // platform's, and an unrelated key that shows whether the rest is carried over.
  auto callers = metadata::WithOutgoing(Bg(), {{"authorization", {"Bearer caller"}}, {"x-other", {"v"}}});
  for (const auto& op : Ops()) {
    SCOPED_TRACE(op.method);
    json::Value out;
    // Clear forgets the recorded calls but not the reply, so index 0 below is this operation's own
    // request and the call still succeeds.
    fake_.Clear();
    ASSERT_EQ(op.call(F(), Bg(), "", &out), nullptr);
    ASSERT_EQ(fake_.Calls().size(), 1u);
    // An empty project is not sent as empty text; it goes out as "default".
    EXPECT_EQ(fake_.Calls()[0].Meta("x-request-project"), op.project ? "default" : "<none>");

    fake_.Clear();
    // The same operation again, now on the context with the caller's metadata and with a real
    // project name.
    ASSERT_EQ(op.call(F(), callers, "p", &out), nullptr);
    const auto seen = fake_.Calls().at(0);
    if (op.project) {
      // Replaced: the project alone, the platform's (or the operation's own) token.
      EXPECT_EQ(seen.Meta("x-other"), "<none>");
      EXPECT_EQ(Values(seen, "authorization"), std::vector<std::string>{op.authorization});
    } else {
      // Passed on as the caller set it.
      EXPECT_EQ(seen.Meta("x-other"), "v");
      EXPECT_EQ(seen.Meta("x-request-project"), "<none>");
      // Just the caller's token: the platform does not add its own when a token that is not empty
      // is already there.
      EXPECT_EQ(Values(seen, "authorization"), std::vector<std::string>{"Bearer caller"});
    }
  }
}

TEST_F(Services, WarningQuerySendsTheTokenUnchangedEvenWhenEmpty) {
  // The count of 3 beside an empty list shows that the number returned comes from the reply's own
  // count and not from the length of the document.
  fake_.Reply(Ok("[]", 3));
  json::Value out;
  // Token and archive are both empty and the query is null; none of the three is rejected locally,
  // unlike an empty id.
  auto n = F().QueryWarn(Bg(), "p", "", "", nullptr, &out);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 3);
  auto seen = fake_.Calls().at(0);
  auto auth = Values(seen, "authorization");
  // the empty token first, then the platform's own, as the credentials add it for an empty one
  EXPECT_EQ(auth, (std::vector<std::string>{"", "Bearer svc"}));
  // An absent query goes out as null, an empty archive as the empty text.
  auto req = seen.Request<::warning::QueryWarningRequest>();
  EXPECT_EQ(req.query(), "null");
  EXPECT_EQ(req.archive(), "");

  fake_.Clear();
  // GetWarn takes no token, so the platform's token is the single one sent. Only its id is
  // checked, and the empty archive passes.
  ASSERT_TRUE(F().GetWarn(Bg(), "p", "", "w", nullptr));
  auto get = fake_.Calls().at(0).Request<::warning::GetOrDeleteWarningRequest>();
  EXPECT_EQ(get.id(), "w");
  EXPECT_EQ(get.archive(), "");
  EXPECT_EQ(Values(fake_.Calls().at(0), "authorization"), std::vector<std::string>{"Bearer svc"});
}

TEST_F(Services, ChecksAndQueryEncodingFailBeforeAnyConnection) {
  // JSON has no form for NaN, so it serves as a value that is present yet cannot be encoded, which
  // separates the encoding failure from the check for null.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto enc = json::Marshal(nan);
  ASSERT_FALSE(enc);
  // The encoder's own error is appended to the fixed text, so the expectation is built from a real
  // failure and does not depend on the encoder's wording.
  const std::string queryText = "序列化查询参数为空, " + ::errors::Text(enc.error());
  // Calls that must fail on their arguments alone. Where the order of checks matters, both
  // arguments are bad and the expected text tells which one was looked at first: an empty id with
  // null data has to report the id, and a NaN query with null data has to report the query.
  const std::vector<LocalCase> cases = {
      {"get flow", [](const Client& f) { return E(f.GetFlow(Bg(), "p", "", nullptr)); }, "id为空"},
      {"get flow task", [](const Client& f) { return E(f.GetFlowTask(Bg(), "p", "", nullptr)); }, "id为空"},
      {"trigger record", [](const Client& f) { return f.CreateFlowTriggerRecord(Bg(), "p", nullptr, nullptr); },
       "插入数据为空"},
      {"update task: id before data", [](const Client& f) { return f.UpdateFlowTask(Bg(), "p", "", nullptr, nullptr); },
       "id为空"},
      {"update task: data", [](const Client& f) { return f.UpdateFlowTask(Bg(), "p", "t", nullptr, nullptr); },
       "更新数据为空"},
      {"task filter: query before data",
       [&](const Client& f) { return f.UpdateFlowTaskFilter(Bg(), "p", nan, nullptr); }, queryText},
      {"task filter: data", [](const Client& f) { return f.UpdateFlowTaskFilter(Bg(), "p", kQuery, nullptr); },
       "更新数据为空"},
      {"query flow task", [&](const Client& f) { return E(f.QueryFlowTask(Bg(), "p", nan, nullptr)); }, queryText},
      {"delete flow", [](const Client& f) { return f.DeleteFlow(Bg(), "p", "", nullptr); }, "id为空"},
      {"get report", [](const Client& f) { return E(f.GetReport(Bg(), "p", "", nullptr)); }, "id为空"},
      {"batch report copies", [](const Client& f) { return f.BatchCreateReportCopy(Bg(), "p", nullptr, nullptr); },
       "插入数据为空"},
      {"replace report: id before data",
       [](const Client& f) { return f.ReplaceReport(Bg(), "p", "", nullptr, nullptr); }, "id为空"},
      {"replace report copy: data",
       [](const Client& f) { return f.ReplaceReportCopy(Bg(), "p", "r", nullptr, nullptr); }, "更新数据为空"},
      {"query report", [&](const Client& f) { return E(f.QueryReport(Bg(), "p", nan, nullptr)); }, queryText},
      {"get project", [](const Client& f) { return E(f.GetProject(Bg(), "", nullptr)); }, "id为空"},
      {"update project: id before data", [](const Client& f) { return f.UpdateProject(Bg(), "", nullptr, nullptr); },
       "id为空"},
      {"update project: data", [](const Client& f) { return f.UpdateProject(Bg(), "x", nullptr, nullptr); },
       "更新数据为空"},
      {"create project", [](const Client& f) { return f.CreateProject(Bg(), nullptr, nullptr); }, "插入数据为空"},
      {"delete project", [](const Client& f) { return f.DeleteProject(Bg(), "", nullptr); }, "id为空"},
      {"rest projects", [&](const Client& f) { return f.RestQueryProject(Bg(), nan, nullptr); }, queryText},
      {"query warnings", [&](const Client& f) { return E(f.QueryWarn(Bg(), "p", "t", "a", nan, nullptr)); }, queryText},
      {"get warning", [](const Client& f) { return E(f.GetWarn(Bg(), "p", "a", "", nullptr)); }, "id为空"},
      {"create warning", [](const Client& f) { return f.CreateWarn(Bg(), "p", nullptr, nullptr); }, "插入数据为空"},
      {"delete rule", [](const Client& f) { return f.DeleteRule(Bg(), "p", "", nullptr); }, "id为空"},
      {"update rule: data", [](const Client& f) { return f.UpdateRule(Bg(), "p", "r", nullptr, nullptr); },
       "更新数据为空"},
  };
  // Runs on the reachable client on purpose: there a connect would succeed and be counted, so the
  // zero below proves that the checks come first.
  ExpectLocal(F(), cases);
  EXPECT_EQ(Connects(), 0);
  EXPECT_TRUE(fake_.Calls().empty());
  // Covers the REST case in the list, whose query has to be encoded before a request is built.
  EXPECT_TRUE(restSeen_.empty());
}

// Data that is null is refused before a connection, but data that cannot be encoded is found
// later, once the stub is there. The text then depends on the operation, and the encoder's error
// is not appended.
TEST_F(Services, DataEncodingFailsAfterTheStubWithTheOperationsText) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Two wordings are in use and callers see them: flow and project updates start with 序列化, while
  // flow replaces, task filters, report copy updates and rule updates start with "marshal". The
  // filter case has a valid query, so that the failure comes from its data.
  const std::vector<LocalCase> cases = {
      {"update flow", [&](const Client& f) { return f.UpdateFlow(Bg(), "p", "i", nan, nullptr); },
       "序列化更新数据为空"},
      {"replace flow", [&](const Client& f) { return f.ReplaceFlow(Bg(), "p", "i", nan, nullptr); },
       "marshal 更新数据为空"},
      {"create flow task", [&](const Client& f) { return f.CreateFlowTask(Bg(), "p", nan, nullptr); },
       "序列化插入数据为空"},
      {"task filter", [&](const Client& f) { return f.UpdateFlowTaskFilter(Bg(), "p", kQuery, nan); },
       "marshal 更新数据为空"},
      {"update report copy", [&](const Client& f) { return f.UpdateReportCopy(Bg(), "p", "i", nan, nullptr); },
       "marshal 更新数据为空"},
      {"batch reports", [&](const Client& f) { return f.BatchCreateReport(Bg(), "p", nan, nullptr); },
       "序列化插入数据为空"},
      {"update project", [&](const Client& f) { return f.UpdateProject(Bg(), "i", nan, nullptr); },
       "序列化更新数据为空"},
      {"create project", [&](const Client& f) { return f.CreateProject(Bg(), nan, nullptr); }, "序列化插入数据为空"},
      {"batch warnings", [&](const Client& f) { return f.BatchCreateWarn(Bg(), "p", nan, nullptr); },
       "序列化插入数据为空"},
      {"update rule", [&](const Client& f) { return f.UpdateRule(Bg(), "p", "i", nan, nullptr); },
       "marshal 更新数据为空"},
  };
  ExpectLocal(F(), cases);
  EXPECT_TRUE(fake_.Calls().empty());
  // The project queries get the stub before they encode.
  auto enc = json::Marshal(nan);
  // In contrast to the writes above, a failing project query does carry the encoder's error after
  // the fixed text.
  ExpectLocal(F(), {{"query projects", [&](const Client& f) { return f.QueryProject(Bg(), nan, nullptr); },
                     "序列化查询参数为空, " + ::errors::Text(enc.error())}});
  // Three project operations have run by now, two writes in the list and this query, and together
  // they connected once: the holder reuses its connection.
  EXPECT_EQ(harness_->Platform()->SpmClient->Connects(), 1);
  EXPECT_TRUE(fake_.Calls().empty());
}

// With no registry every connect fails, which shows the text each kind of operation puts before
// the connection error, and whether the stub is fetched before the arguments are encoded.
TEST_F(Services, UnreachableServiceFailsWithTheGettersText) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The tail shared by the gRPC cases; the REST case has its own prefix and only the last part in
  // common.
  const std::string dial = "grpc.Dial error: discovery: no registry";
  // The two prefixes differ by a single blank after the comma: the project and settings queries
  // have it, the other gRPC operations do not. The first case also passes NaN, so getting the
  // connection error and not the encoding error proves that the stub comes first there.
  const std::vector<LocalCase> cases = {
      {"query projects: stub before query, with a blank",
       [&](const Client& f) { return f.QueryProject(Bg(), nan, nullptr); }, "获取客户端错误, " + dial},
      {"project settings", [](const Client& f) { return f.QueryPmSetting(Bg(), kQuery, nullptr); },
       "获取客户端错误, " + dial},
      {"get project", [](const Client& f) { return E(f.GetProject(Bg(), "i", nullptr)); }, "获取客户端错误," + dial},
      {"query flows", [](const Client& f) { return E(f.QueryFlow(Bg(), "p", kQuery, nullptr)); },
       "获取客户端错误," + dial},
      {"trigger record", [](const Client& f) { return f.CreateFlowTriggerRecord(Bg(), "p", kData, nullptr); },
       "获取客户端错误," + dial},
      {"delete report copy", [](const Client& f) { return f.DeleteReportCopy(Bg(), "p", "i", nullptr); },
       "获取客户端错误," + dial},
      {"query rules", [](const Client& f) { return E(f.QueryRule(Bg(), "p", kQuery, nullptr)); },
       "获取客户端错误," + dial},
      {"rest projects", [](const Client& f) { return f.RestQueryProject(Bg(), kQuery, nullptr); },
       "rest error: discovery: no registry"},
  };
  // Valid arguments would reach the fake on the other client; here even those end at the connect,
  // so both records below stay empty.
  ExpectLocal(Unreachable(), cases);
  EXPECT_TRUE(fake_.Calls().empty());
  EXPECT_TRUE(restSeen_.empty());
}

TEST_F(Services, FailedRpcReadsRequestErrorExceptTheProjectQuery) {
  fake_.Fail(grpc::StatusCode::INTERNAL, "boom");
  // Converted by the same function as in the connection layer, so the test fixes only what the
  // facade puts in front of it.
  const std::string rpcText = ::errors::Text(conn::StatusToError(grpc::Status(grpc::StatusCode::INTERNAL, "boom")));
  for (const auto& op : Ops()) {
    SCOPED_TRACE(op.method);
    json::Value out;
    auto e = op.call(F(), Bg(), "p", &out);
    ASSERT_NE(e, nullptr);
    // The project query has no words before the separator, so its message begins with the bare
    // comma and blank; the others begin with 请求错误.
    EXPECT_EQ(AsResponse(e).Message, (op.method == "/spm.ProjectService/Query" ? ", " : "请求错误, ") + rpcText);
    // The form of an operation plays no part here: when the rpc itself fails, coded and nested
    // ones alike give a flat error with no inner one and code 0.
    EXPECT_EQ(AsResponse(e).ERR, nullptr);
    EXPECT_EQ(AsResponse(e).Code, 0);
  }
}

// The rpc succeeds but the reply says the work was not done, and this is the case in which Form
// decides the shape of the error.
TEST_F(Services, UnsuccessfulReplyTakesTheOperationsForm) {
  Rep bad;
  bad.set_status(false);
  bad.set_code(130);
  // Contains a format specifier to show that the platform's info is passed on as plain text: the
  // nested message must come back with %d intact.
  bad.set_info("50%d 失败");
  bad.set_detail("D");
  // A document that would decode well, so the null check at the end means it was ignored and not
  // that it was missing.
  bad.set_result(R"({"name":"n"})");
  fake_.Reply(bad);
  for (const auto& op : Ops()) {
    SCOPED_TRACE(op.method);
    json::Value out;
    auto e = op.call(F(), Bg(), "p", &out);
    ASSERT_NE(e, nullptr);
    // The text is the same for both forms. For a nested error the outer message is the info, so
    // the text has to come from the inner error.
    EXPECT_EQ(::errors::Text(e), "响应不成功, D");
    const auto& r = AsResponse(e);
    if (op.form == Form::kCoded) {
      // The platform's 130 is kept as the code, next to a status code of 400; the info does not
      // appear in the message.
      EXPECT_EQ(r.Code, 130);
      EXPECT_EQ(r.StatusCode, 400);
      EXPECT_EQ(r.Message, "响应不成功, D");
      EXPECT_EQ(r.ERR, nullptr);
    } else {
      // Code and status stay 0 in the nested form, so a caller cannot read the 130 from the outer
      // response.
      EXPECT_EQ(r.Code, 0);
      EXPECT_EQ(r.StatusCode, 0);
      EXPECT_EQ(r.Message, "50%d 失败");
      ASSERT_NE(r.ERR, nullptr);
      EXPECT_EQ(AsResponse(r.ERR).Message, "响应不成功, D");
    }
    EXPECT_TRUE(out.is_null());
  }
}

TEST_F(Services, QueriesDecodeEveryReplyAndReturnTheCountOnlyOnSuccess) {
  // Two elements with a count of 12: the count may exceed the list, so it must be taken from the
  // reply.
  fake_.Reply(Ok("[1,2]", 12));
  std::vector<int> list;
  auto n = F().QueryFlowTask(Bg(), "p", nullptr, &list);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 12);
  EXPECT_EQ(list, (std::vector<int>{1, 2}));
  // A null query is valid and is sent as the JSON text null, where null data for a write would be
  // refused.
  EXPECT_EQ(fake_.Calls().at(0).Request<::api::QueryRequest>().query(), "null");

  // An array such as [1,2] does not fit an Item, so each decode below has to fail.
  Item wrong;
  struct Case {
    const char* name;
    std::function<Error(const Client&, Item*)> call;
  };
  // The reply is still the successful one with count 12, but a decoding failure wins and the count
  // is not returned. In the last case a query without a destination fails in the same way, while a
  // get or a write accepts that.
  const std::vector<Case> cases = {
      {"flow tasks", [](const Client& f, Item* o) { return E(f.QueryFlowTask(Bg(), "p", kQuery, o)); }},
      {"reports", [](const Client& f, Item* o) { return E(f.QueryReport(Bg(), "p", kQuery, o)); }},
      {"rules", [](const Client& f, Item* o) { return E(f.QueryRule(Bg(), "p", kQuery, o)); }},
      {"projects", [](const Client& f, Item* o) { return f.QueryProject(Bg(), kQuery, o); }},
      {"no destination", [](const Client& f, Item*) { return E(f.QueryFlow(Bg(), "p", kQuery, nullptr)); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto e = tc.call(F(), &wrong);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(AsResponse(e).Message.starts_with("解析请求结果错误, ")) << AsResponse(e).Message;
    EXPECT_EQ(AsResponse(e).ERR, nullptr);
  }
}

TEST_F(Services, GetsReturnTheRawBytesAndWritesSucceedWithoutADocument) {
  fake_.Reply(Ok("not json"));
  // Without a destination the gets skip decoding, so even bytes that are not JSON come back
  // unchanged.
  for (auto get : {F().GetFlowTask(Bg(), "p", "i", nullptr), F().GetReport(Bg(), "p", "i", nullptr),
                   F().GetProject(Bg(), "i", nullptr), F().GetWarn(Bg(), "p", "a", "i", nullptr)}) {
    ASSERT_TRUE(get) << get.error();
    EXPECT_EQ(*get, "not json");
  }
  Item item;
  // The same reply with a destination: now it is decoded, and the failure replaces the raw bytes.
  auto g = F().GetFlow(Bg(), "p", "i", &item);
  ASSERT_FALSE(g);
  EXPECT_TRUE(AsResponse(g.error()).Message.starts_with("解析请求结果错误, "));
  // A task filter update reads nothing of its reply.
  EXPECT_EQ(F().UpdateFlowTaskFilter(Bg(), "p", kQuery, kData), nullptr);

  // Writes the platform carried out are successes without a destination or a document...
  fake_.Reply(Ok(""));
  // Two ways to have nothing to decode: some calls pass no destination, others pass one but get an
  // empty document. Both count as success, since the write has already been carried out.
  EXPECT_EQ(F().DeleteReportCopy(Bg(), "p", "i", nullptr), nullptr);
  EXPECT_EQ(F().CreateFlowTriggerRecord(Bg(), "p", kData, &item), nullptr);
  EXPECT_EQ(F().UpdateRule(Bg(), "p", "i", kData, &item), nullptr);
  EXPECT_EQ(F().ReplaceProject(Bg(), "i", kData, nullptr), nullptr);
  EXPECT_EQ(F().BatchCreateWarn(Bg(), "p", kData, &item), nullptr);
  // ... but a document that does not fit the destination fails.
  fake_.Reply(Ok("[1]"));
  // With no destination the unsuitable document is never decoded, so the delete succeeds.
  EXPECT_EQ(F().DeleteFlow(Bg(), "p", "i", nullptr), nullptr);
  // An error here does not mean that the write was refused: the reply's status was a success and
  // only the decoding failed.
  for (auto e : {F().UpdateFlow(Bg(), "p", "i", kData, &item), F().CreateReport(Bg(), "p", kData, &item),
                 F().DeleteProject(Bg(), "i", &item)}) {
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(AsResponse(e).Message.starts_with("解析请求结果错误, ")) << AsResponse(e).Message;
  }
}

TEST_F(Services, RestProjectQuerySendsTheQueryFormEncoded) {
  // Set before the call, because the middleware copies the body for each reply.
  restBody_ = R"([{"id":"p"}])";
  json::Value out;
  // A null query leaves the query parameter out of the path altogether, where the gRPC queries
  // send the text null.
  ASSERT_EQ(F().RestQueryProject(Bg(), nullptr, &out), nullptr);
  ASSERT_EQ(restSeen_.size(), 1u);
  EXPECT_EQ(restSeen_[0].method, "GET");
  EXPECT_EQ(restSeen_[0].path, "/spm/project");
  EXPECT_EQ(restSeen_[0].body, "{}");
  EXPECT_EQ(restSeen_[0].headers.count("x-request-project"), 0u);
  EXPECT_EQ(out, json::Value::parse(R"([{"id":"p"}])"));

  ASSERT_EQ(F().RestQueryProject(Bg(), json::Value{{"a b", "x+y&"}}, &out), nullptr);
  EXPECT_EQ(restSeen_.back().path, "/spm/project?query=%7B%22a+b%22%3A%22x%2By%5Cu0026%22%7D");
  // The body decodes into the destination; a failure is the decoder's.
  Item wrong;
  // The body is still an array, which an Item cannot take.
  EXPECT_NE(F().RestQueryProject(Bg(), nullptr, &wrong), nullptr);
  // No destination means the body is not decoded, so the same reply succeeds.
  EXPECT_EQ(F().RestQueryProject(Bg(), nullptr, nullptr), nullptr);
  EXPECT_TRUE(fake_.Calls().empty());
}

}  // namespace
}  // namespace apiclient::facade
