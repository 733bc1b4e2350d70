/*
 * Runs the table data calls of the client against a fake service and checks what is sent, what
 * comes back and which failure wins. Each test first sets the reply in `fake_`, which then answers
 * the calls that follow until it is replaced, and then calls the client through F(). Tables of
 * cases pair a call with its expected request or error text. The recorded calls and the number of
 * connections show how far a failing call got: stopped before the stub, stopped after it, or sent.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "apiclient/conn/stub.h"
#include "apiclient/core/stubs.h"
#include "apiclient/facade/facade.h"
#include "apiclient/facade/facade_testing.h"

namespace apiclient::facade {
namespace {

using namespace testing;

// The typed destination for decoding: a JSON object with a "name" fits it, a list such as [1,2]
// does not.
struct Row {
  std::string Name;
};
JSON_FIELDS(Row, JF(Name, "name"))

const std::string kNaNText = "json: unsupported value: NaN";

// Adds nothing to FacadeTest; it gives these tests their own suite name.
class TableData : public FacadeTest {};

// Covers the path from arguments to request, one case or more per rpc. It is also what catches a
// method wired to the wrong stub function, since the twins differ in little else.
TEST_F(TableData, EachOperationCallsItsRpcWithItsRequest) {
  const json::Value q = {{"a", 1}};
  const json::Value d = {{"b", "x"}};
  // An empty list is a present value, to be told apart from nullptr, which stands for absent data.
  const json::Value none = json::Value::array();
  // A plain C++ map shows that an argument need not be a json::Value; it is encoded as an object,
  // {"d1":1}.
  const std::map<std::string, int> ids = {{"d1", 1}};
  // The counted queries also hand back the reply's count.
  auto counted = [](Client::Counted r) {
    // Seven is the count set in the reply below, so the two have to change together.
    EXPECT_EQ(r.count, 7);
    return r.error;
  };
  using Case = RpcCase;
  // Each case holds the rpc name, the expected request in protobuf text form, and the call to
  // make. The lambdas capture the locals above by reference, so the cases must be run inside this
  // test.
  const std::vector<Case> cases = {
      {"Query", R"(table: "t1" query: "{\"a\":1}")",
       [&](const Client& f, json::Value* out) { return counted(f.QueryTableData(Bg(), "p1", "t1", q, out)); }},
      {"QueryByDB", R"(table: "t1" query: "null")",
       [&](const Client& f, json::Value* out) {
         // A nullptr query is let through and arrives as the four letters "null", not as an unset
         // field.
         return counted(f.QueryTableDataByDB(Bg(), "p1", "t1", nullptr, out));
       }},
      {"QueryByTableId", R"(table: "tid" query: "{\"a\":1}")",
       [&](const Client& f, json::Value* out) { return f.QueryTableDataByTableId(Bg(), "p1", "tid", q, out); }},
      {"Get", R"(table: "t1" id: "r1")",
       [&](const Client& f, json::Value* out) { return ErrOf(f.GetTableData(Bg(), "p1", "t1", "r1", out)); }},
      {"GetByDB", R"(table: "t1" id: "r1")",
       [&](const Client& f, json::Value* out) { return ErrOf(f.GetTableDataByDB(Bg(), "p1", "t1", "r1", out)); }},
      {"Delete", R"(table: "t1" id: "r1")",
       [&](const Client& f, json::Value* out) { return f.DeleteTableData(Bg(), "p1", "t1", "r1", out); }},
      {"DeleteByDB", R"(table: "t1" id: "r1")",
       [&](const Client& f, json::Value* out) { return f.DeleteTableDataByDB(Bg(), "p1", "t1", "r1", out); }},
      {"DeleteMany", R"(table: "t1" query: "{\"a\":1}")",
       [&](const Client& f, json::Value* out) { return f.DeleteManyTableData(Bg(), "p1", "t1", q, out); }},
      {"DeleteManyByDB", R"(table: "t1" query: "null")",
       [&](const Client& f, json::Value* out) { return f.DeleteManyTableDataByDB(Bg(), "p1", "t1", nullptr, out); }},
      {"Update", R"(table: "t1" id: "r1" data: "{\"b\":\"x\"}")",
       [&](const Client& f, json::Value* out) { return f.UpdateTableData(Bg(), "p1", "t1", "r1", d, out); }},
      {"UpdateByDB", R"(table: "t1" id: "r1" data: "{\"b\":\"x\"}")",
       [&](const Client& f, json::Value* out) { return f.UpdateTableDataByDB(Bg(), "p1", "t1", "r1", d, out); }},
      {"Replace", R"(table: "t1" id: "r1" data: "{\"b\":\"x\"}")",
       [&](const Client& f, json::Value* out) { return f.ReplaceTableData(Bg(), "p1", "t1", "r1", d, out); }},
      {"ReplaceByDB", R"(table: "t1" id: "r1" data: "{\"b\":\"x\"}")",
       [&](const Client& f, json::Value* out) { return f.ReplaceTableDataByDB(Bg(), "p1", "t1", "r1", d, out); }},
      {"Create", R"(table: "t1" data: "{\"b\":\"x\"}")",
       [&](const Client& f, json::Value* out) { return f.CreateTableData(Bg(), "p1", "t1", d, out); }},
      // An empty list is data, not refused.
      {"CreateMany", R"(table: "t1" data: "[]")",
       [&](const Client& f, json::Value* out) { return f.CreateManyTableData(Bg(), "p1", "t1", none, out); }},
      {"CreateByDB", R"(table: "t1" data: "{\"b\":\"x\"}")",
       [&](const Client& f, json::Value* out) { return f.CreateTableDataByDB(Bg(), "p1", "t1", d, out); }},
      {"CreateManyByDB", R"(table: "t1" data: "[]")",
       [&](const Client& f, json::Value* out) { return f.CreateManyTableDataByDB(Bg(), "p1", "t1", none, out); }},
      // Update many takes absent data unchecked, as null.
      {"UpdateMany", R"(table: "t1" query: "{\"a\":1}" data: "null")",
       [&](const Client& f, json::Value* out) { return f.UpdateManyTableData(Bg(), "p1", "t1", q, nullptr, out); }},
      {"UpdateMany", R"(table: "t1" query: "null" data: "{\"b\":\"x\"}")",
       [&](const Client& f, json::Value* out) { return f.UpdateManyTableData(Bg(), "p1", "t1", nullptr, d, out); }},
      // No query at all: the field stays empty.
      {"UpdateManyByDB", R"(table: "t1" data: "[]")",
       [&](const Client& f, json::Value* out) { return f.UpdateManyTableDataByDB(Bg(), "p1", "t1", none, out); }},
      {"FindTableDataDeptByDeptIDs", R"(data: "{\"d1\":1}")",
       [&](const Client& f, json::Value* out) { return f.FindTableDataDeptByDeptIDs(Bg(), "p1", ids, out); }},
      {"FindTableDataDeptByDeptIDs", R"(data: "null")",
       [&](const Client& f, json::Value* out) { return f.FindTableDataDeptByDeptIDs(Bg(), "p1", nullptr, out); }},
  };
  // One reply serves the whole table: an object decodes into the json::Value destination, and the
  // count matters only to the two counted queries.
  fake_.Reply(Ok(R"({"name":"n"})", 7));
  ExpectRpcs(F(), fake_, cases, "/core.TableDataService/");
  // An empty project is sent as "default".
  ASSERT_EQ(F().DeleteTableData(Bg(), "", "t1", "r1", nullptr), nullptr);
  // The last recorded call is the delete just made, whose project was the empty string.
  EXPECT_EQ(fake_.Calls().back().Meta("x-request-project"), "default");
}

// Failures before the stub: checks in their order, and the query encodings that come first.
TEST_F(TableData, EarlyFailuresRunInOrderAndOpenNoConnection) {
  // NaN has no JSON form, so encoding it must fail. That makes it a probe for order: if a case
  // with a NaN query reports the table, the check ran before the encoding.
  const double nan = std::nan("");
  // Present, encodable data, used where a case has to get past the data check to reach the table
  // or id check.
  const json::Value d = {{"b", 1}};
  // The facade's own prefix followed by the encoder's reason, so both halves are pinned.
  const std::string badQuery = "序列化查询参数为空, " + kNaNText;
  // Many cases break two or three rules at once, and the expected text names the one that must
  // win. For example, update with no table, id or data gives "表为空", while replace with the same
  // arguments gives "更新数据为空".
  const std::vector<LocalCase> cases = {
      {"query: table before the query's encoding",
       [&](const Client& f) { return f.QueryTableData(Bg(), "p", "", nan, nullptr).error; }, "表为空"},
      {"query by db: table", [&](const Client& f) { return f.QueryTableDataByDB(Bg(), "p", "", nan, nullptr).error; },
       "表为空"},
      {"query by table id", [&](const Client& f) { return f.QueryTableDataByTableId(Bg(), "p", "", nan, nullptr); },
       "记录id为空"},
      {"get: table before id", [&](const Client& f) { return ErrOf(f.GetTableData(Bg(), "p", "", "", nullptr)); },
       "表为空"},
      {"get by db: id", [&](const Client& f) { return ErrOf(f.GetTableDataByDB(Bg(), "p", "t", "", nullptr)); },
       "id为空"},
      {"delete: table before id", [&](const Client& f) { return f.DeleteTableData(Bg(), "p", "", "", nullptr); },
       "表为空"},
      {"delete by db: id", [&](const Client& f) { return f.DeleteTableDataByDB(Bg(), "p", "t", "", nullptr); },
       "id为空"},
      {"delete many: query before table",
       [&](const Client& f) { return f.DeleteManyTableData(Bg(), "p", "", nan, nullptr); }, badQuery},
      {"delete many by db: query before table",
       [&](const Client& f) { return f.DeleteManyTableDataByDB(Bg(), "p", "", nan, nullptr); }, badQuery},
      {"delete many: table", [&](const Client& f) { return f.DeleteManyTableData(Bg(), "p", "", nullptr, nullptr); },
       "表为空"},
      {"update: table first", [&](const Client& f) { return f.UpdateTableData(Bg(), "p", "", "", nullptr, nullptr); },
       "表为空"},
      {"update: data before id",
       [&](const Client& f) { return f.UpdateTableData(Bg(), "p", "t", "", nullptr, nullptr); }, "更新数据为空"},
      {"update: id", [&](const Client& f) { return f.UpdateTableData(Bg(), "p", "t", "", d, nullptr); }, "id为空"},
      {"update by db: table first",
       [&](const Client& f) { return f.UpdateTableDataByDB(Bg(), "p", "", "", nullptr, nullptr); }, "表为空"},
      {"replace: data first", [&](const Client& f) { return f.ReplaceTableData(Bg(), "p", "", "", nullptr, nullptr); },
       "更新数据为空"},
      {"replace: table before id", [&](const Client& f) { return f.ReplaceTableData(Bg(), "p", "", "", d, nullptr); },
       "表为空"},
      {"replace: id", [&](const Client& f) { return f.ReplaceTableData(Bg(), "p", "t", "", d, nullptr); }, "id为空"},
      {"replace by db: data first",
       [&](const Client& f) { return f.ReplaceTableDataByDB(Bg(), "p", "", "", nullptr, nullptr); }, "更新数据为空"},
      {"create: table before data", [&](const Client& f) { return f.CreateTableData(Bg(), "p", "", nullptr, nullptr); },
       "表为空"},
      {"create: data", [&](const Client& f) { return f.CreateTableData(Bg(), "p", "t", nullptr, nullptr); },
       "插入数据为空"},
      {"create many: data", [&](const Client& f) { return f.CreateManyTableData(Bg(), "p", "t", nullptr, nullptr); },
       "插入数据为空"},
      {"create by db: table", [&](const Client& f) { return f.CreateTableDataByDB(Bg(), "p", "", d, nullptr); },
       "表为空"},
      {"create many by db: data",
       [&](const Client& f) { return f.CreateManyTableDataByDB(Bg(), "p", "t", nullptr, nullptr); }, "插入数据为空"},
      {"update many: query before table",
       [&](const Client& f) { return f.UpdateManyTableData(Bg(), "p", "", nan, d, nullptr); }, badQuery},
      {"update many: table", [&](const Client& f) { return f.UpdateManyTableData(Bg(), "p", "", nullptr, d, nullptr); },
       "表为空"},
      {"update many by db: table",
       [&](const Client& f) { return f.UpdateManyTableDataByDB(Bg(), "p", "", nan, nullptr); }, "表为空"},
  };
  // The two checks after this cover the whole table: a single case that got as far as the stub
  // would raise the connection count above zero.
  ExpectLocal(F(), cases);
  EXPECT_TRUE(fake_.Calls().empty());
  EXPECT_EQ(Connects(), 0);
}

// Failures after the stub: the late encodings open the connection but send nothing.
TEST_F(TableData, LateEncodingsFailAfterTheStub) {
  // The same probe as in the previous test, but the table and id are now filled in, so the checks
  // pass and the encoding itself is what fails.
  const double nan = std::nan("");
  const std::string badQuery = "序列化查询参数为空, " + kNaNText;
  // Query encodings and data encodings fail with different prefixes. The dept ids expect the query
  // text although they travel in the data field.
  const std::vector<LocalCase> cases = {
      {"query", [&](const Client& f) { return f.QueryTableData(Bg(), "p", "t", nan, nullptr).error; }, badQuery},
      {"query by table id", [&](const Client& f) { return f.QueryTableDataByTableId(Bg(), "p", "t", nan, nullptr); },
       badQuery},
      {"dept ids", [&](const Client& f) { return f.FindTableDataDeptByDeptIDs(Bg(), "p", nan, nullptr); }, badQuery},
      {"update", [&](const Client& f) { return f.UpdateTableData(Bg(), "p", "t", "r", nan, nullptr); },
       "marshal 更新数据为空"},
      {"replace by db", [&](const Client& f) { return f.ReplaceTableDataByDB(Bg(), "p", "t", "r", nan, nullptr); },
       "marshal 更新数据为空"},
      {"update many", [&](const Client& f) { return f.UpdateManyTableData(Bg(), "p", "t", nullptr, nan, nullptr); },
       "marshal 更新数据为空"},
      {"update many by db", [&](const Client& f) { return f.UpdateManyTableDataByDB(Bg(), "p", "t", nan, nullptr); },
       "marshal 更新数据为空"},
      {"create many", [&](const Client& f) { return f.CreateManyTableData(Bg(), "p", "t", nan, nullptr); },
       "marshal 插入数据为空"},
  };
  ExpectLocal(F(), cases);
  EXPECT_TRUE(fake_.Calls().empty());
  // One connection for all eight cases, not one each: the first case opens it and the later ones
  // go on using it.
  EXPECT_EQ(Connects(), 1);
}

// Walks the three ways out of a counted query: call failed, result empty, result decoded. Both
// twins must behave alike.
TEST_F(TableData, CountedQueriesDecodeOnlyAResultAndKeepTheCountWithADecodingFailure) {
  // `count` and `fails` are what the call must return when the service answers with `reply`.
  struct Case {
    const char* name;
    Rep reply;
    int64_t count;
    bool fails;
  };
  // The count of 9 is there on purpose: the case expects 0, which shows that the count of an
  // unsuccessful reply is dropped rather than merely missing.
  Rep bad;
  bad.set_status(false);
  bad.set_info("i");
  bad.set_detail("D");
  bad.set_count(9);
  const std::vector<Case> cases = {
      {"no result: count, destination untouched", Ok("", 5), 5, false},
      {"result that does not fit: count and the failure", Ok("[1,2]", 12), 12, true},
      {"unsuccessful reply: no count", bad, 0, true},
  };
  using Query =
      Client::Counted (Client::*)(const ctx::Context&, const std::string&, const std::string&, Arg, Dest) const;
  // A pointer to member runs the same cases through both twins, which works because their
  // signatures are identical.
  for (Query op : {&Client::QueryTableData, &Client::QueryTableDataByDB}) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.name);
      fake_.Reply(tc.reply);
      // A fresh row for each case, filled in beforehand, so that a destination left alone can be
      // told from one that was written.
      Row row{"kept"};
      auto r = (F().*op)(Bg(), "p", "t", nullptr, &row);
      EXPECT_EQ(r.count, tc.count);
      EXPECT_EQ(r.error != nullptr, tc.fails);
      // Count 12 picks out the decoding failure. The other failing case is an unsuccessful reply,
      // which has a different message.
      if (tc.count == 12) {
        EXPECT_TRUE(AsResponse(r.error).Message.starts_with("解析请求结果错误, "));
      }
      // Only the case without a failure checks the row; what a failed decoding leaves in the
      // destination is not pinned here.
      if (!tc.fails) {
        EXPECT_EQ(row.Name, "kept");
      }
    }
  }
  // A result that fits.
  fake_.Reply(Ok(R"([{"name":"a"},{"name":"b"}])", 2));
  // The destination may be a container: the list of two objects becomes two rows, matching the
  // count of 2.
  std::vector<Row> rows;
  auto r = F().QueryTableData(Bg(), "p", "t", nullptr, &rows);
  ASSERT_EQ(r.error, nullptr);
  EXPECT_EQ(r.count, 2);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].Name, "b");
  // A failed rpc gives no count.
  fake_.Fail(grpc::StatusCode::UNAVAILABLE, "down");
  // `rows` still holds the two rows from the call before, so only the count and the error are
  // looked at.
  r = F().QueryTableData(Bg(), "p", "t", nullptr, &rows);
  EXPECT_EQ(r.count, 0);
  ASSERT_NE(r.error, nullptr);
  EXPECT_TRUE(AsResponse(r.error).Message.starts_with("请求错误, ")) << AsResponse(r.error).Message;
}

// Sets the three ways of finishing a reply side by side: reads that must decode, gets that return
// bytes, and writes that accept an empty result.
TEST_F(TableData, ReadsNeedAResultAndWritesThatSucceededNeedNone) {
  // Successful but without a result. This reply answers each call until it is replaced further
  // down.
  fake_.Reply(Ok("", 5));
  Row row;
  // Reads: a reply without a result fails with the decoding text.
  for (auto e : {F().QueryTableDataByTableId(Bg(), "p", "t", nullptr, &row),
                 F().FindTableDataDeptByDeptIDs(Bg(), "p", nullptr, &row)}) {
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(AsResponse(e).Message.starts_with("解析请求结果错误, ")) << AsResponse(e).Message;
  }
  // Get: raw bytes without a destination; no bytes with a decoding failure.
  auto g = F().GetTableData(Bg(), "p", "t", "r", nullptr);
  // Stops the test on an error, because the next line reads the value and that needs a result that
  // holds one.
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(*g, "");
  // The same empty reply fails once a destination is given, since there is nothing to decode into
  // it.
  EXPECT_FALSE(F().GetTableDataByDB(Bg(), "p", "t", "r", &row));
  // Writes the platform carried out succeed with or without a destination.
  const json::Value d = json::Value::object();
  // The braces build the whole list first, so all seven calls are made before the first result is
  // checked. The mix of `&row` and nullptr shows that the destination makes no difference when the
  // result is empty.
  for (auto e :
       {F().UpdateTableData(Bg(), "p", "t", "r", d, &row), F().ReplaceTableData(Bg(), "p", "t", "r", d, nullptr),
        F().DeleteTableData(Bg(), "p", "t", "r", &row), F().DeleteManyTableData(Bg(), "p", "t", d, nullptr),
        F().CreateManyTableData(Bg(), "p", "t", d, &row), F().UpdateManyTableData(Bg(), "p", "t", d, d, nullptr),
        F().UpdateManyTableDataByDB(Bg(), "p", "t", d, &row)}) {
    EXPECT_EQ(e, nullptr) << e;
  }
  // ... but a result that does not fit the destination is a failure.
  fake_.Reply(Ok(R"({"name":"n"})"));
  // A list of numbers cannot take the object in the reply, so decoding has to fail although the
  // service reported success.
  std::vector<int> wrong;
  auto e = F().UpdateTableData(Bg(), "p", "t", "r", d, &wrong);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(AsResponse(e).Message.starts_with("解析请求结果错误, "));
  EXPECT_FALSE(F().GetTableData(Bg(), "p", "t", "r", &wrong));
  // With a destination that fits, a get gives both: the row is filled and the raw bytes come back
  // unchanged.
  g = F().GetTableData(Bg(), "p", "t", "r", &row);
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(*g, R"({"name":"n"})");
  EXPECT_EQ(row.Name, "n");
}

// An unsuccessful reply splits in two: its info becomes the message for the caller, and its detail
// goes into the underlying cause.
TEST_F(TableData, UnsuccessfulReplyKeepsInfoAsMessageAndDetailInTheCause) {
  Rep bad;
  bad.set_status(false);
  // The %s must arrive as it stands. Were the info ever used as a format string, this message
  // would come out changed.
  bad.set_info("写入%s失败");
  bad.set_detail("D");
  fake_.Reply(bad);
  // One call for each way of finishing a reply: a write, a read that decodes, and a get that
  // returns bytes.
  for (auto e : {F().UpdateTableData(Bg(), "p", "t", "r", json::Value::object(), nullptr),
                 F().QueryTableDataByTableId(Bg(), "p", "t", nullptr, nullptr),
                 ErrOf(F().GetTableData(Bg(), "p", "t", "r", nullptr))}) {
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(AsResponse(e).Message, "写入%s失败");
    // The cause must be there, or the detail "D" would be lost to whoever logs the error.
    ASSERT_NE(AsResponse(e).ERR, nullptr);
    // The text of the error comes from the cause, not from the message: a fixed prefix and then
    // the detail.
    EXPECT_EQ(::errors::Text(e), "响应不成功, D");
  }
}

}  // namespace
}  // namespace apiclient::facade
