#include "apiclient/facade/facade.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <unistd.h>

#include <grpcpp/grpcpp.h>

#include "apiclient/conn/registry.h"
#include "apiclient/conn/rest.h"
#include "apiclient/conn/transport.h"
#include "apiclient/core/stubs.h"
#include "apiclient/metadata/metadata.h"
#include "apiclient/facade/facade_testing.h"

namespace apiclient::facade {
namespace {

using namespace testing;
using testkit::core::Seen;

// Fixture that adds a REST side to FacadeTest. The middleware installed in SetUp fills restSeen_
// and restHeaders_, and restBody_ is what it answers with.
class Facade : public FacadeTest {
 protected:
  // The middleware must exist before Start, which takes it as its argument. It ignores the next
  // handler it is given, so a REST request ends here and goes no further.
  void SetUp() override {
    // Stands in for the REST token middleware and the network: records the request and the
    // headers the call's context carries, and answers with restBody_.
    conn::RestMiddleware rest = [this](conn::RestHandler) -> conn::RestHandler {
      // Captures this rather than a copy of the body, so a test may change restBody_ after SetUp
      // and the next call answers with the new text.
      return [this](const ctx::Context& c, conn::RestRequest& r) -> ::errors::Result<conn::RestReply> {
        restSeen_.push_back(r);
        // The headers are read from the call's context, not from the request. Without a client
        // transport in the context, restHeaders_ keeps the values of the previous call.
        if (auto t = apitransport::FromClientContext(c)) restHeaders_ = t->ReqHeader;
        // The status is fixed at 200, so a REST failure in these tests can come from decoding but
        // not from the HTTP status.
        return conn::RestReply{.status = 200, .headers = {}, .body = restBody_};
      };
    };
    Start(rest);
  }

  // Requests in call order, stored as copies; back() is the latest.
  std::vector<conn::RestRequest> restSeen_;
  // Headers of the latest call, replaced as a whole and not merged with earlier ones.
  std::map<std::string, std::string> restHeaders_;
  std::string restBody_ = "[]";
};

TEST_F(Facade, EachOperationCallsItsRpcWithItsRequest) {
  json::Value q = {{"a", 1}};
  json::Value d = {{"b", "x"}};
  using Case = RpcCase;
  // A row holds the full RPC method name, the expected request fields in protobuf text form, and
  // the call. Operations that return a Result go through ErrOf so that all rows yield a plain
  // Error. The second row shows that an absent query travels as the four-letter JSON text null,
  // not as an empty field.
  const std::vector<Case> cases = {
      {"/core.TableSchemaService/Query", R"(query: "{\"a\":1}")",
       [&](const Client& f, json::Value* out) { return f.QueryTableSchema(Bg(), "p1", q, out); }},
      {"/core.TableSchemaService/Query", R"(query: "null")",
       [&](const Client& f, json::Value* out) { return f.QueryTableSchema(Bg(), "p1", nullptr, out); }},
      {"/core.TableSchemaService/QueryDeviceByDriverAndGroup", R"(driver: "drv" group: "g")",
       [&](const Client& f, json::Value* out) {
         return f.QueryTableSchemaDeviceByDriverAndGroup(Bg(), "p1", "drv", "g", out);
       }},
      {"/core.TableSchemaService/QueryTableDeviceByDriverAndGroup", R"(group: "g")",
       [&](const Client& f, json::Value* out) {
         // An empty driver is accepted, unlike an empty group. It equals the field's default, so
         // the expected text names the group alone.
         return f.QueryOnlyTableSchemaDeviceByDriverAndGroup(Bg(), "p1", "", "g", out);
       }},
      {"/core.TableSchemaService/FindDevice", R"(group: "g" id: "dev")",
       [&](const Client& f, json::Value* out) { return f.FindDevice(Bg(), "p1", "", "g", "", "dev", out); }},
      {"/core.TableSchemaService/QueryEmulator", "",
       [&](const Client& f, json::Value* out) { return f.QueryEmulator(Bg(), "p1", out); }},
      {"/core.TableSchemaService/Get", R"(id: "s1")",
       [&](const Client& f, json::Value* out) { return ErrOf(f.GetTableSchema(Bg(), "p1", "s1", out)); }},
      {"/core.TableSchemaService/Delete", R"(id: "s1")",
       [&](const Client& f, json::Value* out) { return f.DeleteTableSchema(Bg(), "p1", "s1", out); }},
      {"/core.TableSchemaService/Update", R"(id: "s1" data: "{\"b\":\"x\"}")",
       [&](const Client& f, json::Value* out) { return f.UpdateTableSchema(Bg(), "p1", "s1", d, out); }},
      {"/core.TableSchemaService/Replace", R"(id: "s1" data: "{\"b\":\"x\"}")",
       [&](const Client& f, json::Value* out) { return f.ReplaceTableSchema(Bg(), "p1", "s1", d, out); }},
      {"/core.TableSchemaService/Create", R"(data: "{\"b\":\"x\"}")",
       [&](const Client& f, json::Value* out) { return f.CreateTableSchema(Bg(), "p1", d, out); }},
      {"/core.TableSchemaService/FindCommandByID", R"(id: "s1")",
       [&](const Client& f, json::Value* out) { return f.FindTableCommandById(Bg(), "p1", "s1", out); }},
      {"/core.TableRecordService/Query", R"(query: "{\"a\":1}")",
       [&](const Client& f, json::Value* out) { return ErrOf(f.QueryTableRecord(Bg(), "p1", q, out)); }},
      {"/core.TableRecordService/Get", R"(id: "r1")",
       [&](const Client& f, json::Value* out) { return ErrOf(f.GetTableRecord(Bg(), "p1", "r1", out)); }},
      {"/core.TableRecordService/Delete", R"(id: "r1")",
       [&](const Client& f, json::Value* out) { return f.DeleteTableRecord(Bg(), "p1", "r1", out); }},
      {"/core.TableRecordService/Update", R"(id: "r1" data: "{\"b\":\"x\"}")",
       [&](const Client& f, json::Value* out) { return f.UpdateTableRecord(Bg(), "p1", "r1", d, out); }},
      {"/core.TableRecordService/Replace", R"(id: "r1" data: "{\"b\":\"x\"}")",
       [&](const Client& f, json::Value* out) { return f.ReplaceTableRecord(Bg(), "p1", "r1", d, out); }},
      {"/core.TableRecordService/Create", R"(data: "{\"b\":\"x\"}")",
       [&](const Client& f, json::Value* out) { return f.CreateTableRecord(Bg(), "p1", d, out); }},
      {"/core.TableDataService/FindTagByID", R"(table: "t1" id: "dev")",
       [&](const Client& f, json::Value* out) { return ErrOf(f.FindTagByID(Bg(), "p1", "t1", "dev", out)); }},
      {"/core.TableDataService/FindCommandByID", R"(table: "t1" id: "dev")",
       [&](const Client& f, json::Value* out) { return f.FindTableDataCommandById(Bg(), "p1", "t1", "dev", out); }},
  };
  // One reply serves the whole table, so it has to carry a document: the reads among these
  // operations fail on an empty result when they have a destination.
  fake_.Reply(Ok(R"({"name":"n"})"));
  ExpectRpcs(F(), fake_, cases);
}

TEST_F(Facade, OutgoingMetadataIsReplacedAndAnEmptyProjectSendsDefault) {
  fake_.Reply(Ok("[]"));
  // The caller's context already holds outgoing metadata, including an authorization of its own.
  // None of it may reach the service.
  auto c = metadata::WithOutgoing(Bg(), {{"authorization", {"Bearer user"}}, {"x-other", {"v"}}});
  json::Value out;
  ASSERT_EQ(F().QueryTableSchema(c, "", nullptr, &out), nullptr);
  auto calls = fake_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Meta("x-request-project"), "default");
  // This value is the platform client's own token, not the caller's "Bearer user".
  EXPECT_EQ(calls[0].Meta("authorization"), "Bearer svc");
  // Rules out a second authorization entry sent beside the service's.
  EXPECT_EQ(calls[0].metadata.count("authorization"), 1u);
  EXPECT_EQ(calls[0].Meta("x-other"), "<none>");
}

TEST_F(Facade, ChecksRunInOrderWithTheirTextsAndSendNothing) {
  Item item{"i"};
  using Case = LocalCase;
  // Rows with two bad arguments fix the order of the checks: with group and device both empty,
  // FindDevice must report the group. The command lookup has one text for table and record
  // together, so its three rows expect the same message.
  const std::vector<Case> cases = {
      {"find device: group before device",
       [&](const Client& f) { return f.FindDevice(Bg(), "p", "d", "", "t", "", nullptr); }, "实例组ID为空"},
      {"find device: device", [&](const Client& f) { return f.FindDevice(Bg(), "p", "d", "g", "t", "", nullptr); },
       "设备ID为空"},
      {"device by group",
       [&](const Client& f) { return f.QueryTableSchemaDeviceByDriverAndGroup(Bg(), "p", "d", "", nullptr); },
       "实例组ID为空"},
      {"only device by group",
       [&](const Client& f) { return f.QueryOnlyTableSchemaDeviceByDriverAndGroup(Bg(), "p", "d", "", nullptr); },
       "实例组ID为空"},
      {"get schema", [&](const Client& f) { return ErrOf(f.GetTableSchema(Bg(), "p", "", nullptr)); }, "id为空"},
      {"delete record", [&](const Client& f) { return f.DeleteTableRecord(Bg(), "p", "", nullptr); }, "id为空"},
      {"update: id before data", [&](const Client& f) { return f.UpdateTableSchema(Bg(), "p", "", nullptr, nullptr); },
       "id为空"},
      {"update: data", [&](const Client& f) { return f.UpdateTableSchema(Bg(), "p", "s", nullptr, nullptr); },
       "更新数据为空"},
      {"replace record: data", [&](const Client& f) { return f.ReplaceTableRecord(Bg(), "p", "s", nullptr, nullptr); },
       "更新数据为空"},
      {"create", [&](const Client& f) { return f.CreateTableRecord(Bg(), "p", nullptr, nullptr); }, "插入数据为空"},
      {"tag: table before id", [&](const Client& f) { return ErrOf(f.FindTagByID(Bg(), "p", "", "", nullptr)); },
       "表为空"},
      {"tag: id", [&](const Client& f) { return ErrOf(f.FindTagByID(Bg(), "p", "t", "", nullptr)); }, "设备id为空"},
      {"command: both", [&](const Client& f) { return f.FindTableDataCommandById(Bg(), "p", "", "", nullptr); },
       "表或记录id为空"},
      {"command: table", [&](const Client& f) { return f.FindTableDataCommandById(Bg(), "p", "", "x", nullptr); },
       "表或记录id为空"},
      {"command: record", [&](const Client& f) { return f.FindTableDataCommandById(Bg(), "p", "t", "", nullptr); },
       "表或记录id为空"},
  };
  ExpectLocal(F(), cases);
  // Has to come before the successful calls below, which do reach the service and are counted.
  EXPECT_TRUE(fake_.Calls().empty());
  // An empty map is data that is present.
  fake_.Reply(Ok(""));
  EXPECT_EQ(F().UpdateTableSchema(Bg(), "p", "s", json::Value::object(), nullptr), nullptr);
  // A plain struct works as data too: Arg takes any non-pointer value the JSON encoder accepts and
  // treats it as present, whatever its contents.
  EXPECT_EQ(F().CreateTableSchema(Bg(), "p", item, nullptr), nullptr);
  // Two calls in total, both from the lines just above; the rejected ones added none.
  EXPECT_EQ(fake_.Calls().size(), 2u);
}

// A transport failure takes one of two shapes. The get form puts a prefix and the RPC text into
// Message and has no cause; the device lookups leave Message empty and keep the RPC error as the
// cause, with a stack.
TEST_F(Facade, FailedRpcTakesTheShapeOfItsOperation) {
  fake_.Fail(grpc::StatusCode::INTERNAL, "boom");
  // Built with the same conversion the connection layer offers, so the test does not depend on how
  // a gRPC status is worded.
  const std::string rpcText = ::errors::Text(conn::StatusToError(grpc::Status(grpc::StatusCode::INTERNAL, "boom")));
  json::Value out;

  auto g = F().GetTableSchema(Bg(), "p", "s1", &out);
  ASSERT_FALSE(g);
  EXPECT_EQ(AsResponse(g.error()).Message, "请求错误, " + rpcText);
  EXPECT_EQ(AsResponse(g.error()).ERR, nullptr);

  for (auto e : {F().FindDevice(Bg(), "p", "", "g", "", "d", &out),
                 F().QueryTableSchemaDeviceByDriverAndGroup(Bg(), "p", "", "g", &out)}) {
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(AsResponse(e).Message, "");
    ASSERT_NE(AsResponse(e).ERR, nullptr);
    // With Message empty, the text of the whole error is that of its cause.
    EXPECT_EQ(::errors::Text(e), rpcText);
    EXPECT_FALSE(AsResponse(e).ERR->Stack().empty());
  }
}

TEST_F(Facade, UnsuccessfulReplyKeepsInfoAsMessageAndDetailInTheCause) {
  Rep bad;
  // The status flag alone decides. The reply also has code 200 and a well-formed result, so the
  // failure cannot be put down to either of them.
  bad.set_status(false);
  bad.set_code(200);  // not looked at
  // The %d must come through literally, which would break if the info were ever used as a format
  // string.
  bad.set_info("50%d 失败");
  bad.set_detail("D");
  bad.set_result(R"({"name":"n"})");
  fake_.Reply(bad);
  struct Case {
    const char* name;
    std::function<Error(const Client&)> call;
    // The expected cause is a fixed prefix followed by the reply's detail "D". The device-by-group
    // query has no blank after the comma, and the others here do.
    const char* cause;
  };
  const std::vector<Case> cases = {
      {"query", [](const Client& f) { return f.QueryTableSchema(ctx::Context::Background(), "p", nullptr, nullptr); },
       "响应不成功, D"},
      {"device by group, no blank",
       [](const Client& f) {
         return f.QueryTableSchemaDeviceByDriverAndGroup(ctx::Context::Background(), "p", "", "g", nullptr);
       },
       "响应不成功,D"},
      {"only device by group",
       [](const Client& f) {
         return f.QueryOnlyTableSchemaDeviceByDriverAndGroup(ctx::Context::Background(), "p", "", "g", nullptr);
       },
       "响应不成功, D"},
      {"find device",
       [](const Client& f) { return f.FindDevice(ctx::Context::Background(), "p", "", "g", "", "d", nullptr); },
       "响应不成功, D"},
      {"update",
       [](const Client& f) {
         return f.UpdateTableRecord(ctx::Context::Background(), "p", "r", json::Value::object(), nullptr);
       },
       "响应不成功, D"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto e = tc.call(F());
    ASSERT_NE(e, nullptr);
    const auto& r = AsResponse(e);
    EXPECT_EQ(r.Message, "50%d 失败");
    ASSERT_NE(r.ERR, nullptr);
    // The cause is itself a ResponseError, so its Message can be compared apart from the outer
    // one.
    const auto* cause = dynamic_cast<const ::errors::ResponseError*>(r.ERR.get());
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->Message, tc.cause);
    // The text comes from the cause even though the outer Message is set; the service's info is
    // found by reading Message.
    EXPECT_EQ(::errors::Text(e), tc.cause);
  }
}

TEST_F(Facade, ReadsDecodeEveryReplyAndWritesSucceedWithoutAResult) {
  // A successful reply with an empty result: an error for a read that must decode it, a success
  // for a write.
  fake_.Reply(Ok(""));
  json::Value out;
  // Reads need a document.
  auto e = F().QueryTableSchema(Bg(), "p", nullptr, &out);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(AsResponse(e).Message.starts_with("解析请求结果错误, ")) << AsResponse(e).Message;
  e = F().FindDevice(Bg(), "p", "", "g", "", "d", &out);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(AsResponse(e).Message.starts_with("解析请求结果错误,")) << AsResponse(e).Message;
  // Together with the check above, this pins FindDevice's prefix to a comma with no blank after
  // it, unlike the schema query's.
  EXPECT_FALSE(AsResponse(e).Message.starts_with("解析请求结果错误, "));
  e = F().FindTableCommandById(Bg(), "p", "c", &out);
  EXPECT_NE(e, nullptr);
  // Get form: raw bytes without a destination, a decoding failure with one.
  auto g = F().GetTableSchema(Bg(), "p", "s", nullptr);
  // Without a destination nothing is decoded, so even an empty result is returned as it is.
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(*g, "");
  g = F().GetTableSchema(Bg(), "p", "s", &out);
  ASSERT_FALSE(g);
  EXPECT_TRUE(AsResponse(g.error()).Message.starts_with("解析请求结果错误, "));
  // Writes that the platform carried out are successes.
  EXPECT_EQ(F().UpdateTableSchema(Bg(), "p", "s", json::Value::object(), &out), nullptr);
  EXPECT_EQ(F().ReplaceTableRecord(Bg(), "p", "s", json::Value::object(), nullptr), nullptr);
  EXPECT_EQ(F().CreateTableRecord(Bg(), "p", json::Value::object(), &out), nullptr);
  EXPECT_EQ(F().DeleteTableSchema(Bg(), "p", "s", &out), nullptr);
  // ... with or without a destination when a document came back, but a document that does not fit fails.
  fake_.Reply(Ok(R"({"name":"n"})"));
  EXPECT_EQ(F().DeleteTableRecord(Bg(), "p", "s", nullptr), nullptr);
  std::vector<int> wrong;
  // A JSON object does not fit a vector of ints. The service has already answered with success by
  // then, so an error from a write does not prove that nothing was changed.
  e = F().UpdateTableRecord(Bg(), "p", "s", json::Value::object(), &wrong);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(AsResponse(e).Message.starts_with("解析请求结果错误, "));
  Item item;
  // With a destination, the get form does both: it fills the value and returns the undecoded
  // bytes.
  g = F().GetTableRecord(Bg(), "p", "s", &item);
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(*g, R"({"name":"n"})");
  EXPECT_EQ(item.Name, "n");
}

TEST_F(Facade, RecordQueryReturnsTheCountOnlyOnSuccess) {
  // The count of 12 differs from the two elements on purpose, showing that it comes from the reply
  // and not from the size of the result.
  fake_.Reply(Ok("[1,2]", 12));
  std::vector<int> out;
  auto n = F().QueryTableRecord(Bg(), "p", json::Value::object(), &out);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 12);
  EXPECT_EQ(out, (std::vector<int>{1, 2}));
  Item wrong;
  // An array does not fit Item, and the count is lost with the error. The Counted results of the
  // table data queries behave differently and keep it.
  n = F().QueryTableRecord(Bg(), "p", json::Value::object(), &wrong);
  EXPECT_FALSE(n);
}

TEST_F(Facade, RestSchemaQuerySendsTheQueryUrlEncoded) {
  restBody_ = R"([{"id":"t"}])";
  json::Value out;
  // An absent query leaves the parameter out of the path altogether, while the RPC form sends
  // null. The empty project becomes "default" here as well.
  ASSERT_EQ(F().RestQueryTableSchema(Bg(), "", nullptr, &out), nullptr);
  ASSERT_EQ(restSeen_.size(), 1u);
  EXPECT_EQ(restSeen_[0].method, "GET");
  EXPECT_EQ(restSeen_[0].path, "/core/t/schema");
  EXPECT_EQ(restSeen_[0].body, "{}");
  EXPECT_EQ(restSeen_[0].headers["content-type"], "application/json");
  // Compares the whole map, so an extra header in the context would fail the test.
  EXPECT_EQ(restHeaders_, (std::map<std::string, std::string>{{"x-request-project", "default"}}));
  EXPECT_EQ(out, json::Value::parse(R"([{"id":"t"}])"));

  ASSERT_EQ(F().RestQueryTableSchema(Bg(), "p1", json::Value{{"a", 1}}, &out), nullptr);
  // The query is {"a":1}: the braces become %7B and %7D, the quotes %22 and the colon %3A.
  EXPECT_EQ(restSeen_.back().path, "/core/t/schema?query=%7B%22a%22%3A1%7D");
  EXPECT_EQ(restHeaders_["x-request-project"], "p1");
  ASSERT_EQ(F().RestQueryTableSchema(Bg(), "p1", json::Value{{"a b", "x+y"}}, &out), nullptr);
  // Form encoding turns a blank into a plus sign, so a literal plus must become %2B: "a b" gives
  // a+b and "x+y" gives x%2By.
  EXPECT_EQ(restSeen_.back().path, "/core/t/schema?query=%7B%22a+b%22%3A%22x%2By%22%7D");
  // The body decodes into the destination; a failure is the decoder's, unchanged.
  Item wrong;
  // restBody_ still holds an array, which cannot fill an Item.
  EXPECT_NE(F().RestQueryTableSchema(Bg(), "p1", nullptr, &wrong), nullptr);
  // The REST variant makes no RPC at all.
  EXPECT_TRUE(fake_.Calls().empty());
}

}  // namespace
}  // namespace apiclient::facade
