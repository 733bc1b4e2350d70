/*
 * Tests the facade's operations on the data service, the driver service, the flow engine and live
 * streams against the fake platform of FacadeTest. A test first sets the fake's reply, then calls
 * the facade and looks at the recorded rpc, the returned value or the error. Tables of closures
 * let many operations share one check, and they run after the table is built, so what they capture
 * must still be alive then. The holders' connect counts tell failures found before a stub is
 * fetched from those found after it, which makes the order of the checks within such a test
 * matter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <google/protobuf/empty.pb.h>
#include <grpcpp/grpcpp.h>

#include "apiclient/dataservice/client.h"
#include "apiclient/driver/holder.h"
#include "apiclient/engine/client.h"
#include "apiclient/facade/facade.h"
#include "apiclient/facade/facade_testing.h"
#include "apiclient/live/client.h"
#include "apiclient/metadata/metadata.h"
#include "engine/engine.pb.h"
#include "live/live.pb.h"
#include "dataService/ds.pb.h"

namespace apiclient::facade {
namespace {

using namespace testing;
using testkit::core::Answer;
using testkit::core::Seen;

// NaN has no JSON form, so it stands in the tables for data that is present but cannot be encoded.
// That keeps the encoding failures apart from the "no data" failures, which use nullptr.
const std::string kNaNText = "json: unsupported value: NaN";

// Opens the platform client to the tests, which read the connect counts of the data service,
// driver, live and flow engine holders; the base fixture's Connects() reads the core holder alone.
// The aliases below give this one fixture two suite names.
class OtherHolders : public FacadeTest {
 protected:
  const api::Client& P() { return *harness_->Platform(); }
};

// Leaves result and count at their defaults, so a test that uses it sees the failure come from the
// status and the texts.
Rep Bad(int code, std::string info, std::string detail) {
  Rep r;
  r.set_status(false);
  r.set_code(code);
  r.set_info(std::move(info));
  r.set_detail(std::move(detail));
  return r;
}

// One operation that should reach its rpc.
struct Sent {
  // Full rpc path with its leading slash, such as "/dataService.DataGroupService/Query".
  std::string method;
  // Protobuf's short text form, which leaves out fields at their default. A delete with an empty
  // id is therefore expected as an empty string.
  std::string request;
  // Returns nullptr on success; closures for operations that return a Result turn it into an Error
  // first.
  std::function<Error(const Client&)> call;
};
// Runs each case, one rpc per call, and checks the rpc, the request and the metadata of project "p1".
void ExpectSent(const Client& f, const testkit::core::FakeGrpc& fake, const std::vector<Sent>& cases) {
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.request);
    // Read again for each case, so the helper also works after earlier calls on the same fake, as
    // in the flow engine test.
    size_t before = fake.Calls().size();
    EXPECT_EQ(tc.call(f), nullptr);
    auto calls = fake.Calls();
    // Stops the table here, because calls.back() below would belong to another case, or to none,
    // if this call had sent nothing.
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().method, tc.method);
    EXPECT_EQ(calls.back().Text(), tc.request);
    EXPECT_EQ(calls.back().Meta("x-request-project"), "p1");
    EXPECT_EQ(calls.back().metadata.count("authorization"), 1u);
    EXPECT_EQ(calls.back().Meta("authorization"), "Bearer svc");
  }
}

// A failure in the coded form: the reply's code, HTTP status 400, the detail in the message, no cause.
void ExpectCoded(const Error& e, int code, const std::string& detail) {
  ASSERT_NE(e, nullptr);
  const auto& r = AsResponse(e);
  EXPECT_EQ(r.Code, code);
  EXPECT_EQ(r.StatusCode, 400);
  // The message carries the detail but not the info: Bad(7, "i%s", "abc%d") gives code 7 and a
  // message that ends in "abc%d".
  EXPECT_EQ(r.Message, "响应不成功, " + detail);
  EXPECT_EQ(r.ERR, nullptr);
  // With no cause to add, the full text equals the message.
  EXPECT_EQ(::errors::Text(e), "响应不成功, " + detail);
}

// --- The data service.

using DataService = OtherHolders;

// Builds nine cases for each of the two services, eighteen in all, and runs them together once the
// reply is set. The two services differ in name alone here, so one table body serves both.
TEST_F(DataService, EachOperationCallsItsRpcWithItsRequest) {
  const json::Value q = {{"a", 1}};
  const json::Value d = {{"b", "x"}};
  const json::Value list = json::Value::array({d});
  Item row;
  // Counted operations hand back the reply's count.
  auto counted = [](Result<int64_t> r) -> Error {
    // Turns the counted result into the plain Error that Sent wants. The 7 is the count put into
    // the reply further down, so a count that got lost on the way shows up here.
    if (!r) return r.error();
    EXPECT_EQ(*r, 7);
    return nullptr;
  };
  std::vector<Sent> cases;
  for (std::string svc : {"DataGroupService", "DataInterfaceService"}) {
    // The closures copy g because they run after this loop has ended. What they take by reference,
    // such as q, d, list and row, lives until the end of the test.
    bool g = svc == "DataGroupService";
    const std::string m = "/dataService." + svc + "/";
    cases.insert(
        cases.end(),
        {
            {m + "Query", R"(query: "{\"a\":1}")",
             [&, g](const Client& f) {
               // A fresh destination, so the comparison below can hold only if this call filled
               // it.
               json::Value out;
               auto r = counted(g ? f.QueryDataGroup(Bg(), "p1", q, &out) : f.QueryDataInterface(Bg(), "p1", q, &out));
               EXPECT_EQ(out, (json::Value{{"name", "n"}}));
               return r;
             }},
            {m + "Query", R"(query: "null")",
             [&, g](const Client& f) {
               // An absent query is no error: it goes out as the JSON text "null", whereas absent
               // data makes a create fail.
               return counted(g ? f.QueryDataGroup(Bg(), "p1", nullptr, &row)
                                : f.QueryDataInterface(Bg(), "p1", nullptr, &row));
             }},
            // The destination of the create is not read.
            {m + "CreateMany", R"(data: "[{\"b\":\"x\"}]")",
             [&, g](const Client& f) {
               // A list of integers cannot take the reply's {"name":"n"}. A decode would fail or
               // change the list, so success with {1} still in place shows that none happened.
               std::vector<int> untouched{1};
               auto r = counted(g ? f.CreateDataGroups(Bg(), "p1", list, &untouched)
                                  : f.CreateDataInterfaces(Bg(), "p1", list, &untouched));
               EXPECT_EQ(untouched, std::vector<int>{1});
               return r;
             }},
            {m + "Replace", R"(id: "i1" data: "{\"b\":\"x\"}")",
             [&, g](const Client& f) {
               return g ? f.ReplaceDataGroup(Bg(), "p1", "i1", d) : f.ReplaceDataInterface(Bg(), "p1", "i1", d);
             }},
            // The id is the data service's to check.
            {m + "Update", R"(data: "{\"b\":\"x\"}")",
             [&, g](const Client& f) {
               return g ? f.UpdateDataGroup(Bg(), "p1", "", d) : f.UpdateDataInterface(Bg(), "p1", "", d);
             }},
            {m + "Delete", "",
             [&, g](const Client& f) {
               return g ? f.DeleteDataGroup(Bg(), "p1", "") : f.DeleteDataInterface(Bg(), "p1", "");
             }},
            {m + "Delete", R"(id: "i2")",
             [&, g](const Client& f) {
               return g ? f.DeleteDataGroup(Bg(), "p1", "i2") : f.DeleteDataInterface(Bg(), "p1", "i2");
             }},
            {m + "DeleteMany", R"(query: "{\"a\":1}")",
             [&, g](const Client& f) {
               return counted(g ? f.DeleteManyDataGroups(Bg(), "p1", q) : f.DeleteManyDataInterfaces(Bg(), "p1", q));
             }},
            {m + "DeleteMany", R"(query: "null")",
             [&, g](const Client& f) {
               return counted(g ? f.DeleteManyDataGroups(Bg(), "p1", nullptr)
                                : f.DeleteManyDataInterfaces(Bg(), "p1", nullptr));
             }},
        });
  }
  // Must be set before the cases run; the object satisfies the queries that decode it, and the
  // count feeds the check in counted.
  fake_.Reply(Ok(R"({"name":"n"})", 7));
  ExpectSent(F(), fake_, cases);

  // An empty project goes out as "default", and the caller's own outgoing metadata is not passed on.
  auto withOwn = metadata::GetGrpcContext(Bg(), {{"authorization", "Bearer caller"}, {"x-other", "1"}});
  // The context carries a foreign authorization and an extra key. The checks below want the
  // service's own token and no trace of "x-other".
  ASSERT_EQ(F().DeleteDataGroup(withOwn, "", "i"), nullptr);
  const auto seen = fake_.Calls().back();
  EXPECT_EQ(seen.Meta("x-request-project"), "default");
  EXPECT_EQ(seen.Meta("authorization"), "Bearer svc");
  EXPECT_EQ(seen.Meta("x-other"), "<none>");
}

// Splits the local failures by whether the holder has connected yet. The two tables must stay in
// this order, because the connect count is never reset: once the second has run, a count of 0 can
// no longer be seen.
TEST_F(DataService, ChecksAndEncodingsFailInTheirOrder) {
  const double nan = std::nan("");
  const std::string badQuery = "序列化查询参数为空, " + kNaNText;
  // The proxy takes its data by pointer, so there are three inputs to tell apart: null for no
  // data, this empty map as valid data, and badMap as data that cannot be encoded.
  const Client::Variables empty;
  const Client::Variables badMap = {{"v", nan}};
  // Drops the proxy's answer and keeps its Error, so it fits the same table as the other
  // operations.
  auto proxy = [](const Client& f, const std::string& key, const Client::Variables* data) {
    return ErrOf(f.DataInterfaceProxy(Bg(), "p", key, data));
  };
  // Before the stub: nothing connects.
  ExpectLocal(
      F(),
      {
          {"query", [&](const Client& f) { return ErrOf(f.QueryDataGroup(Bg(), "p", nan, nullptr)); }, badQuery},
          {"interface query", [&](const Client& f) { return ErrOf(f.QueryDataInterface(Bg(), "p", nan, nullptr)); },
           badQuery},
          {"create: data present",
           [&](const Client& f) { return ErrOf(f.CreateDataGroups(Bg(), "p", nullptr, nullptr)); }, "插入数据为空"},
          {"interface create",
           [&](const Client& f) { return ErrOf(f.CreateDataInterfaces(Bg(), "p", nullptr, nullptr)); }, "插入数据为空"},
          {"replace: data present", [&](const Client& f) { return f.ReplaceDataGroup(Bg(), "p", "", nullptr); },
           "更新数据为空"},
          {"update: data present", [&](const Client& f) { return f.UpdateDataInterface(Bg(), "p", "i", nullptr); },
           "更新数据为空"},
          {"delete many", [&](const Client& f) { return ErrOf(f.DeleteManyDataGroups(Bg(), "p", nan)); }, badQuery},
          {"interface delete many", [&](const Client& f) { return ErrOf(f.DeleteManyDataInterfaces(Bg(), "p", nan)); },
           badQuery},
          {"proxy: key before data", [&](const Client& f) { return proxy(f, "", nullptr); }, "key为空"},
          {"proxy: data present", [&](const Client& f) { return proxy(f, "k", nullptr); }, "请求数据为空"},
      });
  // Zero shows that none of the calls above fetched a stub, neither for groups, for interfaces nor
  // for the proxy.
  EXPECT_EQ(P().DataServiceClient->Connects(), 0);
  // After the stub: connected, nothing sent.
  ExpectLocal(F(),
              {
                  {"create", [&](const Client& f) { return ErrOf(f.CreateDataGroups(Bg(), "p", nan, nullptr)); },
                   "marshal 插入数据为空"},
                  {"replace", [&](const Client& f) { return f.ReplaceDataGroup(Bg(), "p", "i", nan); },
                   "marshal 更新数据错误," + kNaNText},
                  {"update", [&](const Client& f) { return f.UpdateDataGroup(Bg(), "p", "i", nan); },
                   "marshal 更新数据错误," + kNaNText},
                  {"interface replace", [&](const Client& f) { return f.ReplaceDataInterface(Bg(), "p", "i", nan); },
                   "marshal 更新数据错误," + kNaNText},
                  {"proxy", [&](const Client& f) { return proxy(f, "k", &badMap); }, "序列化请求数据错误," + kNaNText},
              });
  // Five failing calls on groups, interfaces and the proxy add up to one connect, so the holder
  // connects once and is then reused.
  EXPECT_EQ(P().DataServiceClient->Connects(), 1);
  EXPECT_TRUE(fake_.Calls().empty());
  // An empty map is data: sent as an object.
  ::dataService::ProxyResponse ok;
  // The status has to be set: a protobuf bool is false by default, and the proxy would report such
  // a reply as unsuccessful.
  ok.set_status(true);
  fake_.Reply(ok);
  ASSERT_TRUE(F().DataInterfaceProxy(Bg(), "p", "k", &empty));
  EXPECT_EQ(fake_.Calls().back().Text(), R"(key: "k" data: "{}")");
}

TEST_F(DataService, UnsuccessfulRepliesTakeTheCodedForm) {
  // A percent sign in the texts stays as it is.
  fake_.Reply(Bad(7, "i%s", "abc%d"));
  // An empty object counts as data and encodes well, so the calls pass their local checks and
  // reach the reply.
  const json::Value d = json::Value::object();
  Item row;
  // Mixes group and interface operations so that query, create, replace, update, delete and delete
  // many each appear once.
  const std::vector<std::pair<const char*, std::function<Error()>>> ops = {
      {"query", [&] { return ErrOf(F().QueryDataGroup(Bg(), "p", nullptr, &row)); }},
      {"create", [&] { return ErrOf(F().CreateDataInterfaces(Bg(), "p", d, &row)); }},
      {"replace", [&] { return F().ReplaceDataGroup(Bg(), "p", "i", d); }},
      {"update", [&] { return F().UpdateDataInterface(Bg(), "p", "i", d); }},
      {"delete", [&] { return F().DeleteDataGroup(Bg(), "p", "i"); }},
      {"delete many", [&] { return ErrOf(F().DeleteManyDataInterfaces(Bg(), "p", d)); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    ExpectCoded(op(), 7, "abc%d");
  }
  // A failed rpc.
  fake_.Fail(grpc::StatusCode::UNAVAILABLE, "down");
  // From here the rpc itself fails, so there is no reply to take a code or detail from. The
  // message has its own prefix and contains the status text "down"; the wording in between is left
  // open.
  auto e = F().DeleteDataGroup(Bg(), "p", "i");
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(AsResponse(e).Message.starts_with("请求错误, ")) << AsResponse(e).Message;
  EXPECT_NE(AsResponse(e).Message.find("down"), std::string::npos);
  EXPECT_EQ(AsResponse(e).ERR, nullptr);
}

// The three replies carry the same count of 4, so the outcome depends on the result text alone. An
// empty result is a decode failure too, because an empty text is not JSON.
TEST_F(DataService, QueriesDecodeEveryReplyAndCountOnlyOnSuccess) {
  struct Case {
    const char* name;
    Rep reply;
    bool decodeFailure;
  };
  const std::vector<Case> cases = {
      {"empty result", Ok("", 4), true},
      {"result that does not fit", Ok("[1]", 4), true},
      {"result that fits", Ok(R"({"name":"a"})", 4), false},
  };
  using Query = Result<int64_t> (Client::*)(const ctx::Context&, const std::string&, Arg, Dest) const;
  // Both queries have the same signature, so a member pointer runs the three replies through each
  // of them, six calls in all.
  for (Query op : {&Client::QueryDataGroup, &Client::QueryDataInterface}) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.name);
      fake_.Reply(tc.reply);
      // Created anew for each case, so a name decoded earlier cannot pass for the present one.
      Item row;
      auto r = (F().*op)(Bg(), "p", nullptr, &row);
      if (tc.decodeFailure) {
        // A failed decode takes the place of the count: the caller gets the error and not the 4
        // from the reply.
        ASSERT_FALSE(r);
        EXPECT_TRUE(AsResponse(r.error()).Message.starts_with("解析请求结果错误, ")) << AsResponse(r.error()).Message;
      } else {
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, 4);
        EXPECT_EQ(row.Name, "a");
      }
    }
  }
  // The creates and the writes without a destination decode nothing.
  fake_.Reply(Ok("not json", 3));
  // The reply's result is no JSON, so a decode would fail. The create still returns the count 3,
  // and the empty array shows that a list without elements counts as data.
  auto n = F().CreateDataGroups(Bg(), "p", json::Value::array(), nullptr);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(F().UpdateDataGroup(Bg(), "p", "i", json::Value::object()), nullptr);
  EXPECT_EQ(F().DeleteDataInterface(Bg(), "p", "i"), nullptr);
}

// The reply has three signs of success or failure: status, code and http_code. The first half sets
// status to true with code 3 and HTTP 500 and expects success; the second sets it to false with
// HTTP 200 and expects an error. Status alone decides.
TEST_F(DataService, ProxyHandsBackTheProxiedAnswerAndFailsOnlyOnAnUnsuccessfulReply) {
  const Client::Variables data = {{"a", 1}, {"b", "x"}};
  ::dataService::ProxyResponse ok;
  ok.set_status(true);
  ok.set_code(3);
  ok.set_http_code(500);
  ok.set_headers(R"({"X":["1"]})");
  ok.set_result("boom");
  fake_.Reply(ok);
  auto r = F().DataInterfaceProxy(Bg(), "", "k1", &data);
  ASSERT_TRUE(r) << r.error();
  // Code comes from http_code, 500, and not from the reply's own code, 3.
  EXPECT_EQ(r->Code, 500);
  // The headers come back as the bytes of their JSON text, not parsed, so they are compared as a
  // string.
  EXPECT_EQ(std::string(r->Headers.begin(), r->Headers.end()), R"({"X":["1"]})");
  EXPECT_EQ(std::string(r->Body.begin(), r->Body.end()), "boom");
  const auto seen = fake_.Calls().back();
  EXPECT_EQ(seen.method, "/dataService.DataService/Proxy");
  EXPECT_EQ(seen.Text(), R"(key: "k1" data: "{\"a\":1,\"b\":\"x\"}")");
  EXPECT_EQ(seen.Meta("x-request-project"), "default");
  EXPECT_EQ(seen.Meta("authorization"), "Bearer svc");
  // Its JSON form: bytes as Base64.
  EXPECT_EQ(*json::Marshal(*r), R"({"code":500,"headers":"eyJYIjpbIjEiXX0=","body":"Ym9vbQ=="})");

  ::dataService::ProxyResponse bad;
  bad.set_status(false);
  bad.set_code(9);
  bad.set_info("i%s");
  bad.set_detail("d");
  bad.set_http_code(200);
  fake_.Reply(bad);
  r = F().DataInterfaceProxy(Bg(), "p", "k1", &data);
  ASSERT_FALSE(r);
  const auto& e = AsResponse(r.error());
  // The error's status is 400 even though the reply said 200.
  EXPECT_EQ(e.StatusCode, 400);
  EXPECT_EQ(e.Code, 9);
  // Here the message joins info and detail, and a cause is present, so ExpectCoded does not fit
  // and the fields are checked one by one.
  EXPECT_EQ(e.Message, "响应不成功, i%s, d");
  // Data is an empty object, which differs from a null value.
  EXPECT_EQ(e.Data, json::Value::object());
  ASSERT_NE(e.ERR, nullptr);
  EXPECT_EQ(::errors::Text(e.ERR), "响应不成功, i%s, d");
  // The cause repeats the text but is a plain error: no ResponseError can be unwrapped from it.
  EXPECT_EQ(::errors::UnWrapResponse(e.ERR), nullptr);
}

// --- The driver service, the flow engine and live streams.

using DriverOps = OtherHolders;

// Covers the commands, the HTTP proxy, the driver instances and the live stream in one table. The
// closures share a single destination, which got checks and clears.
TEST_F(DriverOps, EachOperationCallsItsRpcWithItsRequest) {
  const json::Value q = {{"a", 1}};
  const json::Value d = {{"b", "x"}};
  const json::Value h = {{"H", json::Value::array({"1"})}};
  json::Value out;
  const std::string ds = "/driver.DriverService/", is = "/driver.DriverInstanceService/";
  // The call is its argument, so out has been filled by the time the body runs. Setting it back to
  // null keeps a later operation that writes nothing from passing on an old value, and the error
  // is handed on for ExpectSent to judge.
  auto got = [&](Error e) {
    EXPECT_EQ(out, (json::Value{{"name", "n"}}));
    out = nullptr;
    return e;
  };
  const std::vector<Sent> cases = {
      {ds + "BatchCommand", R"(data: "{\"b\":\"x\"}")",
       [&](const Client& f) { return got(f.BatchCommand(Bg(), "p1", d, &out)); }},
      // The id is the driver service's to check.
      {ds + "ChangeCommand", R"(data: "{\"b\":\"x\"}")",
       [&](const Client& f) { return got(f.ChangeCommand(Bg(), "p1", "", d, &out)); }},
      {ds + "ChangeCommand", R"(id: "c1" data: "{\"b\":\"x\"}")",
       [&](const Client& f) { return got(f.ChangeCommand(Bg(), "p1", "c1", d, &out)); }},
      {ds + "HttpProxy", R"(projectId: "p1" type: "t1" groupId: "g1" headers: "{\"H\":[\"1\"]}" data: "{\"b\":\"x\"}")",
       [&](const Client& f) { return got(f.HttpProxy(Bg(), "p1", "t1", "g1", h, d, &out)); }},
      // Absent headers leave the field empty.
      {ds + "HttpProxy", R"(projectId: "p1" type: "t1" groupId: "g1" data: "{\"b\":\"x\"}")",
       [&](const Client& f) { return got(f.HttpProxy(Bg(), "p1", "t1", "g1", nullptr, d, &out)); }},
      {is + "Query", R"(query: "{\"a\":1}")",
       [&](const Client& f) { return got(f.QueryDriverInstance(Bg(), "p1", q, &out)); }},
      {is + "Query", R"(query: "null")",
       [&](const Client& f) { return got(f.QueryDriverInstance(Bg(), "p1", nullptr, &out)); }},
      {is + "Get", R"(id: "i1")",
       [&](const Client& f) {
         // Get delivers the result twice, as raw bytes in the return value and decoded into out.
         auto r = f.GetDriverInstance(Bg(), "p1", "i1", &out);
         if (r) {
           EXPECT_EQ(*r, R"({"name":"n"})");
         }
         return got(ErrOf(r));
       }},
      {is + "Delete", R"(id: "i1")",
       [&](const Client& f) { return got(f.DeleteDriverInstance(Bg(), "p1", "i1", &out)); }},
      {is + "Update", R"(id: "i1" data: "{\"b\":\"x\"}")",
       [&](const Client& f) { return got(f.UpdateDriverInstance(Bg(), "p1", "i1", d, &out)); }},
      {is + "Replace", R"(id: "i1" data: "{\"b\":\"x\"}")",
       [&](const Client& f) { return got(f.ReplaceDriverInstance(Bg(), "p1", "i1", d, &out)); }},
      {"/live.LiveService/Create", R"(data: "{\"b\":\"x\"}")",
       [&](const Client& f) {
         // RtspPull has no destination and returns the result text itself. It must not go through
         // got, which would find out still null and fail.
         auto r = f.RtspPull(Bg(), "p1", d);
         if (r) {
           EXPECT_EQ(*r, R"({"name":"n"})");
         }
         return ErrOf(r);
       }},
  };
  fake_.Reply(Ok(R"({"name":"n"})"));
  ExpectSent(F(), fake_, cases);

  // An empty project is "default" in the metadata and, for the HTTP proxy, in the request too.
  ASSERT_EQ(F().HttpProxy(Bg(), "", "t", "g", nullptr, d, &out), nullptr);
  EXPECT_EQ(fake_.Calls().back().Meta("x-request-project"), "default");
  EXPECT_EQ(fake_.Calls().back().Text(), R"(projectId: "default" type: "t" groupId: "g" data: "{\"b\":\"x\"}")");
  ASSERT_EQ(F().BatchCommand(Bg(), "", d, &out), nullptr);
  EXPECT_EQ(fake_.Calls().back().Meta("x-request-project"), "default");
}

// As in the data service test, the calls that fail before a stub is fetched must run first. The
// texts also show the order of checks: a case with two bad inputs expects the message of the one
// checked first, such as the empty id when the data is missing too.
TEST_F(DriverOps, ChecksAndEncodingsFailInTheirOrder) {
  const double nan = std::nan("");
  // Good data lets the proxy get past its data check to the headers that cannot be encoded. With
  // NaN headers and no data the same call reports the data instead, so presence of data comes
  // first.
  const json::Value d = {{"b", 1}};
  const Client::Variables badVars = {{"v", nan}};
  const std::string badVarsText = "序列化变量错误," + kNaNText;
  // Before any stub: no holder connects.
  ExpectLocal(
      F(),
      {
          {"batch: data present", [&](const Client& f) { return f.BatchCommand(Bg(), "p", nullptr, nullptr); },
           "插入数据为空"},
          {"rtsp: data present", [&](const Client& f) { return ErrOf(f.RtspPull(Bg(), "p", nullptr)); },
           "插入数据为空"},
          {"instance query", [&](const Client& f) { return f.QueryDriverInstance(Bg(), "p", nan, nullptr); },
           "序列化查询参数为空, " + kNaNText},
          {"instance get", [&](const Client& f) { return ErrOf(f.GetDriverInstance(Bg(), "p", "", nullptr)); },
           "id为空"},
          {"instance delete", [&](const Client& f) { return f.DeleteDriverInstance(Bg(), "p", "", nullptr); },
           "id为空"},
          {"instance update: id before data",
           [&](const Client& f) { return f.UpdateDriverInstance(Bg(), "p", "", nullptr, nullptr); }, "id为空"},
          {"instance replace: data",
           [&](const Client& f) { return f.ReplaceDriverInstance(Bg(), "p", "i", nullptr, nullptr); }, "更新数据为空"},
          {"run: variables", [&](const Client& f) { return ErrOf(f.Run(Bg(), "p", "{}", "", &badVars)); }, badVarsText},
          {"resume: variables", [&](const Client& f) { return f.Resume(Bg(), "p", "j", "e", &badVars); }, badVarsText},
      });
  // Commands and instances share the driver holder, while live streams and the flow engine have
  // their own, hence three counts.
  EXPECT_EQ(P().DriverClient->Connects(), 0);
  EXPECT_EQ(P().LiveClient->Connects(), 0);
  EXPECT_EQ(P().FlowEngineClient->Connects(), 0);
  // After the stub: connected, nothing sent.
  ExpectLocal(
      F(),
      {
          {"change: data present, checked after the stub",
           [&](const Client& f) { return f.ChangeCommand(Bg(), "p", "", nullptr, nullptr); }, "更新数据为空"},
          {"change: encoding", [&](const Client& f) { return f.ChangeCommand(Bg(), "p", "c", nan, nullptr); },
           "marshal 更新数据为空"},
          {"batch: encoding", [&](const Client& f) { return f.BatchCommand(Bg(), "p", nan, nullptr); },
           "marshal 插入数据为空"},
          {"proxy: data before headers",
           [&](const Client& f) { return f.HttpProxy(Bg(), "p", "t", "g", nan, nullptr, nullptr); }, "数据为空"},
          {"proxy: headers", [&](const Client& f) { return f.HttpProxy(Bg(), "p", "t", "g", nan, d, nullptr); },
           "headers序列化失败"},
          {"proxy: data encoding",
           [&](const Client& f) { return f.HttpProxy(Bg(), "p", "t", "g", nullptr, nan, nullptr); }, "数据为空"},
          {"instance update", [&](const Client& f) { return f.UpdateDriverInstance(Bg(), "p", "i", nan, nullptr); },
           "marshal 更新数据为空"},
          {"instance replace", [&](const Client& f) { return f.ReplaceDriverInstance(Bg(), "p", "i", nan, nullptr); },
           "marshal 更新数据为空"},
          {"rtsp: encoding", [&](const Client& f) { return ErrOf(f.RtspPull(Bg(), "p", nan)); }, "序列化插入数据为空"},
      });
  // One connect for the commands, the proxy and the driver instances together: two driver
  // services, one holder.
  EXPECT_EQ(P().DriverClient->Connects(), 1);
  EXPECT_EQ(P().LiveClient->Connects(), 1);
  EXPECT_TRUE(fake_.Calls().empty());
}

// One reply, two error forms. The info holds an unfilled "%s" and the detail holds "abc", so the
// message shows which of the two texts a service puts there.
TEST_F(DriverOps, UnsuccessfulRepliesTakeTheFormOfTheirService) {
  fake_.Reply(Bad(7, "写入%s失败", "abc"));
  const json::Value d = json::Value::object();
  Item row;
  // Commands, the HTTP proxy and live streams: coded.
  const std::vector<std::pair<const char*, std::function<Error()>>> coded = {
      {"batch", [&] { return F().BatchCommand(Bg(), "p", d, &row); }},
      {"change", [&] { return F().ChangeCommand(Bg(), "p", "c", d, &row); }},
      {"proxy", [&] { return F().HttpProxy(Bg(), "p", "t", "g", nullptr, d, &row); }},
      {"rtsp", [&] { return ErrOf(F().RtspPull(Bg(), "p", d)); }},
  };
  for (const auto& [name, op] : coded) {
    SCOPED_TRACE(name);
    ExpectCoded(op(), 7, "abc");
  }
  // Driver instances: nested.
  const std::vector<std::pair<const char*, std::function<Error()>>> nested = {
      {"query", [&] { return F().QueryDriverInstance(Bg(), "p", nullptr, &row); }},
      {"get", [&] { return ErrOf(F().GetDriverInstance(Bg(), "p", "i", nullptr)); }},
      {"delete", [&] { return F().DeleteDriverInstance(Bg(), "p", "i", &row); }},
      {"update", [&] { return F().UpdateDriverInstance(Bg(), "p", "i", d, &row); }},
      {"replace", [&] { return F().ReplaceDriverInstance(Bg(), "p", "i", d, &row); }},
  };
  for (const auto& [name, op] : nested) {
    SCOPED_TRACE(name);
    auto e = op();
    ASSERT_NE(e, nullptr);
    const auto& r = AsResponse(e);
    // The nested form shows the info as it came, with "%s" not filled in.
    EXPECT_EQ(r.Message, "写入%s失败");
    // The reply's code 7 is not copied to the outer error, and no HTTP status is set, so callers
    // cannot branch on these two fields here.
    EXPECT_EQ(r.Code, 0);
    EXPECT_EQ(r.StatusCode, 0);
    ASSERT_NE(r.ERR, nullptr);
    // The full text is that of the cause, which holds the detail; the outer message does not
    // appear in it.
    EXPECT_EQ(::errors::Text(e), "响应不成功, abc");
  }
}

// Walks through four kinds of result: empty, a JSON object, a text that is no JSON, and a JSON
// string. Each reply stays in force until the next one is set, so the calls have to follow their
// own reply.
TEST_F(DriverOps, SuccessfulRepliesDecodeByKind) {
  Item row;
  const json::Value d = json::Value::object();
  // No result: writes the driver service carried out succeed, the forwarded HTTP request included;
  // reads fail to decode.
  fake_.Reply(Ok(""));
  // The whole list is evaluated before the loop body starts, so the five calls have already been
  // made when the first error is checked.
  for (auto e : {F().BatchCommand(Bg(), "p", d, &row), F().ChangeCommand(Bg(), "p", "c", d, nullptr),
                 F().HttpProxy(Bg(), "p", "t", "g", nullptr, d, &row), F().DeleteDriverInstance(Bg(), "p", "i", &row),
                 F().UpdateDriverInstance(Bg(), "p", "i", d, nullptr)}) {
    EXPECT_EQ(e, nullptr) << e;
  }
  for (auto e : {F().QueryDriverInstance(Bg(), "p", nullptr, &row)}) {
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(AsResponse(e).Message.starts_with("解析请求结果错误, ")) << AsResponse(e).Message;
  }
  // The live stream returns the text undecoded, so an empty result is a success with an empty
  // string, where the query above fails.
  auto pull = F().RtspPull(Bg(), "p", d);
  ASSERT_TRUE(pull) << pull.error();
  EXPECT_EQ(*pull, "");
  // A result and no destination: the same three succeed.
  fake_.Reply(Ok(R"({"name":"n"})"));
  for (auto e : {F().BatchCommand(Bg(), "p", d, nullptr), F().ChangeCommand(Bg(), "p", "c", d, nullptr),
                 F().HttpProxy(Bg(), "p", "t", "g", nullptr, d, nullptr)}) {
    EXPECT_EQ(e, nullptr) << e;
  }
  // A result that is no JSON: raw for Get without a destination and for live streams, a failure where decoded.
  fake_.Reply(Ok("rtsp://x"));
  auto g = F().GetDriverInstance(Bg(), "p", "i", nullptr);
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(*g, "rtsp://x");
  EXPECT_FALSE(F().GetDriverInstance(Bg(), "p", "i", &row));
  pull = F().RtspPull(Bg(), "p", d);
  ASSERT_TRUE(pull) << pull.error();
  EXPECT_EQ(*pull, "rtsp://x");
  // a present result that does not decode fails, for the proxy as for the commands
  for (auto e : {F().ChangeCommand(Bg(), "p", "c", d, &row), F().HttpProxy(Bg(), "p", "t", "g", nullptr, d, &row)}) {
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(AsResponse(e).Message.starts_with("解析请求结果错误, ")) << AsResponse(e).Message;
  }
  // A batch id as a JSON text.
  fake_.Reply(Ok(R"("b-1")"));
  // The reply's text includes the quotes; decoding into a string removes them, which leaves b-1.
  std::string batch;
  ASSERT_EQ(F().BatchCommand(Bg(), "p", d, &batch), nullptr);
  EXPECT_EQ(batch, "b-1");
}

// The engine's replies have no status field to inspect, so success depends on the rpc's outcome
// alone. Answers are set per method, as Run returns a message with a job while Resume and Fail
// return an empty one.
TEST_F(DriverOps, FlowEngineSendsTheProjectAsGivenAndReadsNoStatus) {
  ::engine::RunResponse job;
  job.set_job("job-1");
  fake_.Set("/engine.EngineService/Run", Answer{{job.SerializeAsString()}});
  fake_.Set("/engine.EngineService/Resume", Answer{{google::protobuf::Empty().SerializeAsString()}});
  fake_.Set("/engine.EngineService/Fail", Answer{{google::protobuf::Empty().SerializeAsString()}});
  const Client::Variables vars = {{"x", 1}};

  auto run = F().Run(Bg(), "", R"({"f":1})", R"({"id":"e0"})", nullptr);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->Job, "job-1");
  auto seen = fake_.Calls().back();
  EXPECT_EQ(seen.method, "/engine.EngineService/Run");
  // The projectId field is missing from the text because it is empty. Null variables still go out,
  // as the JSON text "null".
  EXPECT_EQ(seen.Text(), R"(config: "{\"f\":1}" element: "{\"id\":\"e0\"}" variables: "null")");
  // Unlike the data and driver services, an empty project is not replaced by "default" here.
  EXPECT_EQ(seen.Meta("x-request-project"), "");
  EXPECT_EQ(seen.Meta("authorization"), "Bearer svc");

  const std::vector<Sent> cases = {
      {"/engine.EngineService/Run", R"(projectId: "p1" config: "c" variables: "{\"x\":1}")",
       [&](const Client& f) { return ErrOf(f.Run(Bg(), "p1", "c", "", &vars)); }},
      {"/engine.EngineService/Resume", R"(projectId: "p1" jobId: "j" elementId: "e" variables: "{\"x\":1}")",
       [&](const Client& f) { return f.Resume(Bg(), "p1", "j", "e", &vars); }},
      {"/engine.EngineService/Resume", R"(projectId: "p1" jobId: "j" elementId: "e" variables: "null")",
       [&](const Client& f) { return f.Resume(Bg(), "p1", "j", "e", nullptr); }},
      {"/engine.EngineService/Fail", R"(projectId: "p1" jobId: "j" elementId: "e" errorMessage: "bad")",
       [&](const Client& f) { return f.Fail(Bg(), "p1", "j", "e", "bad"); }},
  };
  // The first Run call above does not disturb the table, since the helper counts calls anew for
  // each case.
  ExpectSent(F(), fake_, cases);
  // Whatever the engine answers counts as success; its refusal is the only failure.
  fake_.Set("/engine.EngineService/Resume", Answer{{Bad(1, "i", "d").SerializeAsString()}});
  // The bytes of an unsuccessful reply still parse as an empty message, since protobuf accepts
  // unknown fields, so the status inside them goes unseen.
  EXPECT_EQ(F().Resume(Bg(), "p", "j", "e", nullptr), nullptr);
  for (const char* m : {"/engine.EngineService/Run", "/engine.EngineService/Resume", "/engine.EngineService/Fail"}) {
    fake_.Set(m, Answer{{}, grpc::StatusCode::FAILED_PRECONDITION, "no such flow"});
  }
  run = F().Run(Bg(), "p", "c", "", &vars);
  // Has to hold before the list below reads run.error(), which has a meaning only for a failed
  // result.
  ASSERT_FALSE(run);
  for (auto e : {run.error(), F().Resume(Bg(), "p", "j", "e", &vars), F().Fail(Bg(), "p", "j", "e", "m")}) {
    ASSERT_NE(e, nullptr);
    const auto& r = AsResponse(e);
    // The three operations share one prefix. The engine's own words follow somewhere after it, and
    // no cause is attached.
    EXPECT_TRUE(r.Message.starts_with("流程执行错误,")) << r.Message;
    EXPECT_NE(r.Message.find("no such flow"), std::string::npos) << r.Message;
    EXPECT_EQ(r.ERR, nullptr);
  }
}

}  // namespace
}  // namespace apiclient::facade
