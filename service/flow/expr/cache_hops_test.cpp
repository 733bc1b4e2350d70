// Hops of the variable expressions into platform records, through real Redis and the fake data client.
#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "service/flow/expr/expr.h"
#include "service/redisdb/redisdb.h"
#include "testkit/dataclient/fake.h"
#include "testkit/redis/redis.h"

namespace service::flow::expr {
namespace {

// Gives each test a Redis client, a fake data client and a project id of its own. Eval runs a
// template through the real parser and evaluator with these, and HGet reads Redis directly, past
// the code under test, to show what the caches stored.
class HopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = testkit::redis::EnvAddr();
    ASSERT_TRUE(a) << errors::Text(a.error());
    addr_ = *a;
    auto r = service::redisdb::NewRedisDB(service::redisdb::Redis{"", {addr_}, "", 4});
    ASSERT_TRUE(r) << errors::Text(r.error());
    std::tie(redis_, cleanup_) = std::move(*r);
    // One generator serves all tests of the process. The random project id prefixes the Redis
    // keys, so a test starts with empty caches even when earlier runs left entries behind.
    static std::mt19937_64 rng(std::random_device{}());
    project_ = fmt::format("test-expr-{:x}", rng());
    dc_ = std::make_shared<testkit::dataclient::FakeDataClient>();
  }
  void TearDown() override {
    // Empty when SetUp stopped at a failed assertion; gtest still calls TearDown then.
    if (cleanup_) cleanup_();
  }
  errors::Result<json::Value> Eval(const std::string& tmpl, json::Value vars) {
    // vars is a copy, so the caller's variables stay without the project. The hops need it to find
    // the project's caches.
    vars["#project"] = project_;
    auto ec = std::make_shared<Context>();
    ec->Variables = vars.dump();
    ec->RedisClient = redis_;
    ec->DataClient = dc_;
    auto exprs = Parse(tmpl);
    if (!exprs) return errors::Fail(exprs.error());
    return Evaluate(WithContext(ctx::Context::Background(), ec), *exprs);
  }
  // A command without a value gives "", so a test that looks for absent text must first show that
  // the entry exists.
  std::string HGet(const std::string& hash, const std::string& field) {
    return testkit::redis::Command(addr_, {"HGET", project_ + ":" + hash, field}).value_or("");
  }
  static json::Value Ref(const std::string& id, const std::string& table) {
    return json::Value{{"id", id}, {"_tableName", table}};
  }

  std::string addr_;
  std::shared_ptr<service::redisdb::Client> redis_;
  service::redisdb::CleanupFunc cleanup_;
  std::shared_ptr<testkit::dataclient::FakeDataClient> dc_;
  std::string project_;
};

TEST_F(HopTest, ReferencesAreReadThroughTheirKindsCache) {
  dc_->Set("Get", "user", "u1", R"({"id":"u1","name":"张三","password":"secret"})");
  dc_->Set("Get", "table", "t1", R"({"id":"t1","title":"泵房","schema":{"properties":{}}})");
  dc_->Set("Get", "dept", "dp1", R"({"id":"dp1","name":"研发"})");
  dc_->Set("GetData", "t1", "d1", R"({"id":"d1","temp":21.5,"o":{"k":[1]}})");
  const json::Value vars{{"#$user", Ref("u1", "user")},
                         {"#$table", Ref("t1", "table")},
                         {"#$department", Ref("dp1", "department")},
                         {"node", {{"#$dept", Ref("dp1", "dept")}}},
                         {"#$tableData", Ref("d1", "t1")}};
  struct Case {
    std::string tmpl;
    json::Value want;
  } cases[] = {
      {"{{#$user.name}}", "张三"},          {"{{#$user.password}}", nullptr},  // never cached
      {"{{#$table.title}}", "泵房"},        {"{{#$department.name}}", "研发"},
      {"{{node.#$dept.name}}", "研发"},  // the command trigger's department references
      {"{{#$tableData.temp}}", 21.5},       {"{{#$tableData.o.k}}", json::Value::parse("[1]")},
      {"{{#$tableData.missing}}", nullptr}, {"温度 {{#$tableData.temp}}℃", "温度 21.5℃"},
  };
  // The cases share one project, so later ones find what earlier ones cached. A template that is a
  // single expression keeps the value's type (21.5 as a number), while surrounding text turns the
  // result into a string.
  for (const auto& c : cases) {
    auto v = Eval(c.tmpl, vars);
    ASSERT_TRUE(v) << c.tmpl << ": " << v.error();
    EXPECT_EQ(*v, c.want) << c.tmpl;
  }
  EXPECT_NE(HGet("user", "u1").find("张三"), std::string::npos);
  // Means something only together with the line above, which proves that the user's entry was
  // written: the password is removed before the record reaches Redis.
  EXPECT_EQ(HGet("user", "u1").find("secret"), std::string::npos);
  EXPECT_EQ(HGet("table", "t1"), R"({"id":"t1","title":"泵房","schema":{"properties":{}}})");
  EXPECT_EQ(HGet("dept", "dp1"), R"({"id":"dp1","name":"研发"})");
  EXPECT_EQ(HGet("t1", "d1"), R"({"id":"d1","temp":21.5,"o":{"k":[1]}})");
  // The three are user, table and department. The "department" and "dept" references name the same
  // record and share one entry, so dp1 is not fetched twice.
  EXPECT_EQ(dc_->Count("Get"), 3u);  // every record read once, the rest from the caches
  // Four templates read d1, including one for a field it does not have; a missing field causes no
  // second read.
  EXPECT_EQ(dc_->Count("GetData"), 1u);
}

// Each kind puts its own text before the same cause. The kind's name is case-sensitive: "User" is
// not the user kind but a table of that name, so its failure comes from GetData and names table
// and id.
TEST_F(HopTest, CacheFailuresNameTheKindAndKeepTheirCause) {
  dc_->Fail("Get", "user", "*", "调用用户详情grpc错误,down");
  dc_->Fail("Get", "table", "*", "调用表详情grpc错误,down");
  dc_->Fail("Get", "dept", "*", "调用部门详情grpc错误,down");
  dc_->Fail("GetData", "*", "*", "调用表记录详情grpc错误,down");
  struct Case {
    std::string tmpl;
    json::Value vars;
    std::string want;
  } cases[] = {
      {"{{#$u.name}}", {{"#$u", Ref("x1", "user")}}, "查询用户错误:查询接口错误,调用用户详情grpc错误,down"},
      {"{{#$t.title}}", {{"#$t", Ref("x2", "table")}}, "查询工作表错误:查询接口错误,调用表详情grpc错误,down"},
      {"{{#$d.name}}", {{"#$d", Ref("x3", "department")}}, "查询部门错误:查询接口错误,调用部门详情grpc错误,down"},
      {"{{#$r.v}}",
       {{"#$r", Ref("x4", "User")}},
       "查询表失败,表:User,id:x4,错误:查询接口错误,调用表记录详情grpc错误,down"},
  };
  for (const auto& c : cases) {
    auto v = Eval(c.tmpl, c.vars);
    ASSERT_FALSE(v) << c.tmpl;
    EXPECT_EQ(errors::Text(v.error()), c.want);
    // The text alone could have been copied from the cause; this checks that the cause itself is
    // still reachable behind the error.
    EXPECT_NE(v.error()->Unwrap(), nullptr);
  }
}

// With no such entry in the run's variables, everything after "#$systemVariable." is the id, dots
// included: "limits.max" is one record, not a field max of limits. The expression gives the
// record's value field, 42, while the cache keeps the whole record.
TEST_F(HopTest, SystemVariablesMissingFromTheFlowComeFromTheCache) {
  dc_->Set("Get", "systemVariable", "limits.max", R"({"id":"limits.max","value":42})");
  auto v = Eval("{{#$systemVariable.limits.max}}", json::Value::object());
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(*v, 42);
  EXPECT_EQ(HGet("system_variable", "limits.max"), R"({"id":"limits.max","value":42})");

  // A failed lookup must surface as an error that names the variable, unlike a missing field of a
  // record, which evaluates to null.
  dc_->Fail("Get", "systemVariable", "gone", "调用系统变量详情grpc错误,none");
  auto bad = Eval("{{#$systemVariable.gone}}", json::Value::object());
  ASSERT_FALSE(bad);
  EXPECT_EQ(errors::Text(bad.error()), "查询系统变量失败,变量:gone,错误:查询接口错误,调用系统变量详情grpc错误,none");
}

}  // namespace
}  // namespace service::flow::expr
