// The record, plan and archive handlers through the service's own HTTP chain (token check included)
// against the database servers.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <regex>

#include "errors/codes.h"
#include "internal/api/plan.h"
#include "internal/api/record.h"
#include "internal/bll/plan.h"
#include "internal/model/model/model_testing.h"
#include "internal/router/router.h"
#include "logger/logger_testing.h"
#include "service/httpx/adapters.h"
#include "service/middleware/middleware.h"
#include "service/middleware/server.h"
#include "service/middleware/middleware_testing.h"
#include "service/ormdb/conn.h"
#include "service/pkg/auth/auth_testing.h"
#include "service/util/timex/timex.h"
#include "testkit/ops/ops.h"
#include "testkit/records/records.h"

namespace internal::api {
namespace {

using namespace model::testing;
using nlohmann::json;
using service::middleware::testing::Reply;
namespace code = errors::code;

// Percent-encodes a JSON query so that its braces, quotes and spaces survive in a URL. libcurl
// allocates the result, so it is copied and then released with curl_free.
std::string Escape(const std::string& s) {
  char* e = curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size()));
  std::string out(e);
  curl_free(e);
  return out;
}

json Body(const Reply& r) {
  // Parsing without exceptions turns a body that is not JSON into a discarded value, so the test
  // fails with the body's text instead of throwing.
  auto j = json::parse(r.body, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r.body;
  return j;
}

// Runs a real HTTP server over handlers, business layer and models, and reaches it as a client
// does. The platform and the ops service are fakes, and the database server is the test's
// parameter. The tests also hold plans_, model_ and db_, so they can compare what a handler
// answered with what was stored or scheduled.
class HandlersTest : public PlanDBTest {
 protected:
  void SetUp() override {
    PlanDBTest::SetUp();
    // A fatal failure in the base's SetUp returns from that function alone, so it must be looked
    // for before the database is used here.
    if (HasFatalFailure()) return;
    auth_ = service::auth::testing::NewTestAuth("test-key");
    token_ = Token(project_, "u1");

    // Scheduler and plans share the fixture's clock, so the tests can place records and plans
    // relative to clock_.Now().
    scheduler_ = std::make_shared<service::cron::interval::Scheduler>(clock_);
    scheduler_->StartAsync();
    plans_ = bll::NewInstructCycle(model_, scheduler_, clock_);

    platform_ = std::make_shared<testkit::records::FakePlatform>();
    // The table "t1" that the event bodies refer to.
    platform_->AddTable("t1", "泵");
    ops_client_ = std::make_shared<const operation::Client>(operation::Settings{ops_.Address(), ops_.PrivateKeyPEM()});
    pool_ = std::make_shared<service::executor::Bounded>(service::executor::Bounded::Options{"api-test", 1, 64});
    auto instances = std::make_shared<bll::DriverInstance>();
    instances->DriverInstanceBase =
        std::make_shared<bll::DriverInstanceBase>(std::make_shared<model::DriverInstance>(db_, platform_), ops_client_);
    // One log model serves both the instruction handlers and the log handlers.
    auto logs = std::make_shared<model::DriverInstructLog>(db_);

    auto router = std::make_shared<router::Router>();
    router->DriverInstanceAPI = std::make_shared<DriverInstance>(auth_, instances);
    router->DriverInstructAPI = std::make_shared<DriverInstruct>(
        std::make_shared<bll::DriverInstruct>(std::make_shared<model::DriverInstruct>(db_, platform_), logs));
    router->DriverInstructLogAPI =
        std::make_shared<DriverInstructLog>(std::make_shared<bll::DriverInstructLog>(logs, [] { return false; }));
    router->DriveEventAPI = std::make_shared<DriverEvent>(
        std::make_shared<bll::DriverEvent>(std::make_shared<model::DriverEvent>(db_, platform_), nullptr, pool_));
    // The router gets the same plans_ object the fixture keeps, which is why FindJob sees the jobs
    // that requests create.
    router->InstructCycleApi = std::make_shared<InstructCycleApi>(auth_, plans_);

    // the chain as the service builds it: every route under "/driver" needs a token
    service::middleware::HttpOptions opts;
    opts.Host = "127.0.0.1";
    // Read once, while the server is built: a derived fixture must set timeout_ before SetUp runs.
    opts.Timeout = timeout_;
    service::middleware::Http http{router,
                                   {service::middleware::TokenMiddleware(service::httpx::FromAuther(auth_), "root", {},
                                                                         {{"/driver"}, {"/driver/swagger"}})}};
    auto s = service::middleware::InitHttpServer(opts, http, nullptr);
    ASSERT_TRUE(s) << errors::Text(s.error());
    server_ = std::move(*s);
    ASSERT_EQ(server_->Start(), nullptr);
    // The options set no port, so the address is built from the port the server reports after
    // Start.
    base_ = "http://127.0.0.1:" + std::to_string(server_->Port());
  }
  void TearDown() override {
    // The server stops first, so that requests no longer arrive while the plans, scheduler and
    // pool go down. The null checks cover a SetUp that ended early.
    if (server_) server_->Stop();
    plans_.reset();
    if (scheduler_) scheduler_->Stop();
    if (pool_) pool_->Shutdown();
    PlanDBTest::TearDown();
  }

  // Gives a token for the project and user, or an empty string after recording the failure.
  std::string Token(const std::string& project, const std::string& user) {
    auto t = auth_->GenerateToken(bg_, {"project"}, project, user);
    EXPECT_TRUE(t) << errors::Text(t.error());
    return t ? (*t)->GetAccessToken() : std::string();
  }

  // A request of the test's project, with the test's token unless `token` says otherwise.
  Reply Call(const std::string& method, const std::string& path, const std::string& body = "",
             std::vector<std::string> headers = {}, const std::string* token = nullptr) {
    // The header names the test's project whatever the token says, which lets a test pair it with
    // a token made for another project.
    headers.push_back("x-request-project: " + project_);
    const std::string& t = token ? *token : token_;
    // An empty token sends no Authorization header at all.
    if (!t.empty()) headers.push_back("Authorization: Bearer " + t);
    if (!body.empty()) headers.push_back("Content-Type: application/json");
    return service::middleware::testing::Do(method, base_ + path, headers, body);
  }
  Reply Anonymous(const std::string& method, const std::string& path, const std::string& body = "") {
    // An empty string, not a null pointer: null would make Call fall back to the test's own token.
    static const std::string none;
    return Call(method, path, body, {}, &none);
  }

  // Checks the HTTP status and the body's "code" separately, since many errors share the status
  // 400. A body without a code counts as 0 and fails. The body must be a JSON object.
  static void ExpectError(const Reply& r, long status, int64_t code, const std::string& what) {
    EXPECT_EQ(r.status, status) << what << ": " << r.body;
    EXPECT_EQ(Body(r).value("code", int64_t{0}), code) << what << ": " << r.body;
  }

  std::chrono::milliseconds timeout_{0};  // of every request; 0: none
  std::shared_ptr<service::auth::jwtauth::JWTAuth> auth_;
  std::string token_;
  std::shared_ptr<service::cron::interval::Scheduler> scheduler_;
  std::shared_ptr<bll::InstructCycle> plans_;
  std::shared_ptr<testkit::records::FakePlatform> platform_;
  testkit::ops::FakeOps ops_;
  std::shared_ptr<const operation::Client> ops_client_;
  std::shared_ptr<service::executor::Bounded> pool_;
  std::unique_ptr<service::middleware::HttpServer> server_;
  std::string base_;
};

// An object id is 24 lowercase hex digits; regex_match demands that the whole text has this form.
const std::regex kObjectID("[0-9a-f]{24}");

TEST_P(HandlersTest, RecordsCreatedListedWithCountAndChanged) {
  // a create without id is stored under a new object id, one with an id under that id
  Reply made = Call("POST", "/driver/event",
                    R"({"event":"alarm","table":{"id":"t1"},"tableData":{"id":"r1"},"time":"2024-01-02T08:00:00Z"})");
  ASSERT_EQ(made.status, 200) << made.body;
  std::string id = Body(made)["InsertedID"];
  EXPECT_TRUE(std::regex_match(id, kObjectID)) << id;
  Reply named =
      Call("POST", "/driver/event", R"({"id":"e2","event":"it's","table":{"id":"t1"},"time":"2024-01-02T09:00:00Z"})");
  ASSERT_EQ(named.status, 200) << named.body;
  EXPECT_EQ(Body(named)["InsertedID"], "e2");

  // "Count" on every list, whatever withCount says: the total the store counted, 0 when not asked to
  for (auto [query, count] :
       {std::pair{std::string(), "0"}, std::pair{"?query=" + Escape(R"({"withCount":false,"sort":{"id":1}})"), "0"},
        std::pair{"?query=" + Escape(R"({"withCount":true})"), "2"}}) {
    // Both events created above are listed whatever the query asks; the header alone changes, from
    // "0" to "2".
    Reply list = Call("GET", "/driver/event" + query);
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(list.Header("count"), count) << query;
    EXPECT_EQ(Body(list).size(), 2u) << query;
  }
  // the apostrophe is stored rewritten and read back as typed
  Reply one = Call("GET", "/driver/event/e2");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(Body(one)["event"], "it's");

  // status logs: update and replace answer "OK"; a replace cannot move the row to another id
  ASSERT_EQ(Call("POST", "/driver/instructLog", R"({"id":"l1","serialNo":"s1","status":"成功"})").status, 200);
  Reply patched = Call("PATCH", "/driver/instructLog/l1", R"({"status":"失败"})");
  EXPECT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(Body(patched), json({{"status", "OK"}}));
  Reply replaced = Call("PUT", "/driver/instructLog/l1", R"({"id":"other","serialNo":"s2","status":"成功"})");
  EXPECT_EQ(replaced.status, 200) << replaced.body;
  // Counting shows that the replace added no second row: one log remains, still "l1", now with the
  // serial number "s2" from the body that named "other".
  const std::string counted = "?query=" + Escape(R"({"withCount":true})");
  Reply logs = Call("GET", "/driver/instructLog" + counted);
  EXPECT_EQ(logs.Header("count"), "1") << logs.body;
  ASSERT_EQ(Body(logs).size(), 1u);
  EXPECT_EQ(Body(logs)[0]["id"], "l1");
  Reply log = Call("GET", "/driver/instructLog/l1");
  EXPECT_EQ(Body(log)["serialNo"], "s2") << log.body;
  EXPECT_EQ(Call("DELETE", "/driver/instructLog/l1").status, 200);
  EXPECT_EQ(Call("GET", "/driver/instructLog" + counted).Header("count"), "0");

  // an instance is created by the token's user
  Reply inst = Call("POST", "/driver/driverInstance",
                    R"({"name":"pump","driverType":"modbus","runMode":"one","distributed":"all"})");
  ASSERT_EQ(inst.status, 200) << inst.body;
  std::string instance = Body(inst)["InsertedID"];
  EXPECT_TRUE(std::regex_match(instance, kObjectID)) << instance;
  // Read through the model to see the stored user. The request body names none, so "u1" can come
  // from the token alone.
  auto row = model::DriverInstance(db_, platform_).Get(bg_, project_, instance);
  ASSERT_TRUE(row) << errors::Text(row.error());
  EXPECT_EQ(row->UserId.value_or(""), "u1");
  EXPECT_EQ(Call("GET", "/driver/driverInstance" + counted).Header("count"), "1");
}

TEST_P(HandlersTest, RecordErrors) {
  // a "query" that does not read: each family's own code
  for (auto [path, want] : {std::pair{"/driver/driverInstance", code::kInstanceQueryOption},
                            std::pair{"/driver/instruct", code::kInstructQueryOption},
                            std::pair{"/driver/instructLog", code::kInstructLogQueryOption},
                            std::pair{"/driver/event", code::kDriverEventQueryOption}}) {
    // The status is 400 for each path, so the code is what tells the families apart.
    ExpectError(Call("GET", std::string(path) + "?query=notjson"), 400, want, path);
  }
  // paging that does not read names what the caller sent, not a type of ours
  for (const char* path : {"/driver/event", "/driver/instruct", "/driver/cleancycle", "/driver/archivedlog"}) {
    Reply r = Call("GET", std::string(path) + "?query=" + Escape(R"({"limit":"ten"})"));
    EXPECT_EQ(r.status, 400) << path;
    // The caller must find the path of the bad value in the answer, and no type name containing
    // "Wire".
    EXPECT_NE(r.body.find("query.limit"), std::string::npos) << path << ": " << r.body;
    EXPECT_EQ(r.body.find("Wire"), std::string::npos) << path << ": " << r.body;
  }
  // a record without its time is refused naming the field, not with the database's text
  for (auto [path, body, want] :
       {std::tuple{"/driver/event", R"({"event":"alarm","tableData":{"id":"r1"}})", code::kDriverEventField},
        std::tuple{"/driver/instruct", R"({"user":{"id":"u1"},"tableData":[{"id":"r1"}]})",
                   code::kDriverInstructField}}) {
    Reply r = Call("POST", path, body);
    ExpectError(r, 400, want, path);
    // An error that concerns a field uses the field's name as a key of its body, so the presence
    // of "time" shows which field was refused.
    EXPECT_TRUE(Body(r).contains("time")) << path << ": " << r.body;
    // Words that a database's own refusal of a missing column value would contain.
    for (const char* raw : {"null", "NULL", "constraint", "Column", "default"}) {
      EXPECT_EQ(r.body.find(raw), std::string::npos) << path << ": " << r.body;
    }
    // No record "x1" was created here, yet the answer is about the missing time and not about the
    // record.
    Reply replaced = Call("PUT", std::string(path) + "/x1", body);
    ExpectError(replaced, 400, want, std::string("replace ") + path);
  }
  // bodies that do not bind
  for (auto [method, path] :
       {std::pair{"POST", "/driver/event"}, std::pair{"PATCH", "/driver/instruct/x"},
        std::pair{"PUT", "/driver/driverInstance/x"}, std::pair{"POST", "/driver/driverInstance"}}) {
    ExpectError(Call(method, path, "{not json"), 400, code::kBadRequestBody, path);
  }
  // no token, a token that does not verify, a token of another project: nothing is stored
  ExpectError(Anonymous("POST", "/driver/driverInstance", R"({"name":"a","driverType":"m","runMode":"node"})"), 401,
              code::kTokenRevoked, "instance create without token");
  ExpectError(Anonymous("GET", "/driver/event"), 401, code::kTokenRevoked, "list without token");
  // Both tokens below are refused with 401: the first is no token at all, and the second is
  // properly issued but belongs to another project than the request's header.
  std::string bad = "not-a-token";
  EXPECT_EQ(Call("POST", "/driver/event", R"({"event":"x"})", {}, &bad).status, 401);
  std::string other = Token(project_ + "_other", "u1");
  EXPECT_EQ(Call("POST", "/driver/event", R"({"event":"x"})", {}, &other).status, 401);
  const std::string counted = "?query=" + Escape(R"({"withCount":true})");
  // Zero after all the refused requests above, the records without a time and the unreadable
  // bodies included, so none of them stored anything.
  EXPECT_EQ(Call("GET", "/driver/event" + counted).Header("count"), "0");
  EXPECT_EQ(Call("GET", "/driver/driverInstance" + counted).Header("count"), "0");
}

// Names no task type, so the same body can be posted to the clean and the archive routes, and the
// route decides which kind of plan it becomes.
constexpr const char* kWeekly =
    R"({"name":"weekly","cycle":1,"cycle_type":"day","duration":7,"time_config":{"hms":"10:00:00"}})";

TEST_P(HandlersTest, PlansCreatedListedChangedAndDeleted) {
  Reply made = Call("POST", "/driver/cleancycle", kWeekly, {"X-Forwarded-For: 10.0.0.5, 10.0.0.1"});
  ASSERT_EQ(made.status, 200) << made.body;
  json plan = Body(made);
  EXPECT_TRUE(std::regex_match(plan.value("id", ""), kObjectID)) << made.body;
  EXPECT_EQ(plan["task_type"], "clean");
  EXPECT_EQ(plan["disabled"], false);
  EXPECT_EQ(plan["user"], json({{"user", "u1"}, {"remoteAddr", "10.0.0.5"}}));
  EXPECT_TRUE(plan.contains("createTime") || plan.contains("create_time")) << made.body;
  // Creating a plan must also schedule it: the job is looked up by project, task type and name.
  ASSERT_TRUE(plans_->FindJob(project_, "clean", "weekly"));

  // the same name again is refused; an archive plan of that name is a plan of its own
  ExpectError(Call("POST", "/driver/cleancycle", kWeekly), 400, code::kPlanNameExists, "duplicate");
  // Without X-Forwarded-For the address is taken from X-Real-Ip.
  Reply archive = Call("POST", "/driver/archivecycle", kWeekly, {"X-Real-Ip: 10.0.0.9"});
  ASSERT_EQ(archive.status, 200) << archive.body;
  EXPECT_EQ(Body(archive)["task_type"], "archive");
  EXPECT_EQ(Body(archive)["user"]["remoteAddr"], "10.0.0.9");
  Reply peer = Call("POST", "/driver/archivecycle",
                    R"({"name":"monthly","cycle":1,"cycle_type":"month","time_config":{"day":1,"hms":"01:00:00"}})",
                    {"X-Forwarded-For: , 10.0.0.1"});
  ASSERT_EQ(peer.status, 200) << peer.body;
  EXPECT_EQ(Body(peer)["user"]["remoteAddr"], "127.0.0.1");  // an empty first item: the peer

  // "Count" only when the query asks for it
  Reply counted = Call("GET", "/driver/archivecycle?query=" + Escape(R"({"withCount":true})"));
  ASSERT_EQ(counted.status, 200) << counted.body;
  // The archive plans "weekly" and "monthly"; the clean plan also named "weekly" is not counted.
  EXPECT_EQ(counted.Header("count"), "2");
  EXPECT_EQ(Body(counted).size(), 2u);
  Reply uncounted = Call("GET", "/driver/cleancycle");
  EXPECT_FALSE(uncounted.Has("count"));
  EXPECT_EQ(Body(uncounted).size(), 1u);
  // A plan that does not exist is answered with 200 and the JSON text null, not with 404. The
  // checks after the deletions below rely on this.
  Reply none = Call("GET", "/driver/cleancycle/nothing");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "null");

  Reply changed =
      Call("PATCH", "/driver/cleancycle/weekly",
           R"({"name":"weekly","cycle":2,"cycle_type":"day","duration":30,"time_config":{"hms":"11:00:00"}})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(Body(changed)["cycle"], 2);  // the submitted plan, not the merged one
  EXPECT_EQ(Body(changed)["task_type"], "clean");
  // The PATCH answer echoes what was sent, so the change is confirmed by reading the plan again.
  json stored = Body(Call("GET", "/driver/cleancycle/weekly"));
  EXPECT_EQ(stored["cycle"], 2);
  EXPECT_EQ(stored["time_config"]["hms"], "11:00:00");

  // deleting by list takes the clean plans of the names only
  Reply gone = Call("DELETE", "/driver/cleancycle", R"(["weekly","monthly"])");
  EXPECT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(Call("GET", "/driver/cleancycle/weekly").body, "null");
  // Deleting the plan must take its scheduled job away too, while the archive plan of the same
  // name stays.
  EXPECT_FALSE(plans_->FindJob(project_, "clean", "weekly"));
  EXPECT_NE(Call("GET", "/driver/archivecycle/weekly").body, "null");
  // An empty list is a readable body and answers 200; a missing body is refused, as PlanErrors
  // shows.
  EXPECT_EQ(Call("DELETE", "/driver/archivecycle", "[]").status, 200);

  // plan bodies keep their apostrophes; the names of a DELETE list are rewritten and so match nothing
  ASSERT_EQ(Call("POST", "/driver/cleancycle",
                 R"({"name":"it's","cycle":1,"cycle_type":"day","time_config":{"hms":"10:00:00"}})")
                .status,
            200);
  // Answers 200 although no name matched, so the GET that follows is what shows the plan is still
  // there.
  EXPECT_EQ(Call("DELETE", "/driver/cleancycle", R"(["it's"])").status, 200);
  EXPECT_EQ(Body(Call("GET", "/driver/cleancycle/it%27s"))["name"], "it's");
  // %27 is the apostrophe. A name given in the path does match, and so this form deletes the plan.
  EXPECT_EQ(Call("DELETE", "/driver/cleancycle/it%27s").status, 200);
  EXPECT_EQ(Call("GET", "/driver/cleancycle/it%27s").body, "null");
  EXPECT_EQ(Call("DELETE", "/driver/archivecycle/monthly").status, 200);
  EXPECT_EQ(Call("GET", "/driver/archivecycle/monthly").body, "null");
}

// A plan list's filter selects the same plans on both stores: a fraction against the smallint "duration"
// compares as a number, and a time text under "lastEdit" (no built-in time name) is read in its zone.
TEST_P(HandlersTest, PlanListFiltersReadOperandsAsTheirColumnsKinds) {
  // "weekly" has the duration 7 and "daily" the duration 1; the filters below must tell them
  // apart.
  ASSERT_EQ(Call("POST", "/driver/cleancycle", kWeekly).status, 200);
  ASSERT_EQ(Call("POST", "/driver/cleancycle",
                 R"({"name":"daily","cycle":1,"cycle_type":"day","duration":1,"time_config":{"hms":"10:00:00"}})")
                .status,
            200);
  // Gives the names a filter selects, sorted so that the store's order does not matter. An answer
  // that is not a list also gives no names, but then the status check has already failed the test.
  auto names = [&](const std::string& filter) {
    Reply r = Call("GET", "/driver/cleancycle?query=" + Escape(R"({"filter":)" + filter + "}"));
    EXPECT_EQ(r.status, 200) << filter << ": " << r.body;
    std::vector<std::string> out;
    json plans = Body(r);
    if (!plans.is_array()) return out;
    for (const auto& p : plans) out.push_back(p.value("name", ""));
    std::sort(out.begin(), out.end());
    return out;
  };
  using V = std::vector<std::string>;
  // 7 is above 1.5 and 1 is not. In the next filter 1 matches "daily", while 2.5 must match
  // nothing and raise no error.
  EXPECT_EQ(names(R"({"duration":{"$gt":1.5}})"), V{"weekly"});
  EXPECT_EQ(names(R"({"duration":{"$in":[1,2.5]}})"), V{"daily"});
  // an hour after the plans were stored, written at -12:00: a zone dropped would put it in the past
  const std::string later =
      service::timex::FormatRFC3339(clock_.Now() + std::chrono::hours(1), service::timex::Zone::Fixed(-12 * 3600));
  EXPECT_EQ(names(R"({"lastEdit":{"$gte":")" + later + R"("}})"), V{});
  EXPECT_EQ(names(R"({"lastEdit":{"$lt":")" + later + R"("}})"), (V{"daily", "weekly"}));
  // to the minute, as date pickers send it
  const std::string minute = later.substr(0, 16) + later.substr(19);
  EXPECT_EQ(names(R"({"lastEdit":{"$gte":")" + minute + R"("}})"), V{});
  EXPECT_EQ(names(R"({"lastEdit":{"$lt":")" + minute + R"("}})"), (V{"daily", "weekly"}));
  // Must be an error on both stores. MySQL left to itself converts such a text to 0 and compares
  // on.
  ExpectError(Call("GET", "/driver/cleancycle?query=" + Escape(R"({"filter":{"duration":"abc"}})")), 400,
              code::kStoreStatement, "a text for a number");
  // no PostgreSQL text holds a NUL: refused alike on both stores
  ExpectError(Call("GET", "/driver/cleancycle?query=" + Escape(R"({"filter":{"name":"weekly\u0000x"}})")), 400,
              code::kStoreStatement, "a NUL in a text");
}

TEST_P(HandlersTest, PlanErrors) {
  ExpectError(Call("GET", "/driver/cleancycle?query=notjson"), 400, code::kPlanQuery, "plan list query");
  ExpectError(Call("GET", "/driver/archivedlog?query=notjson"), 400, code::kPlanQuery, "archived list query");
  // A missing plan body gets the same code as an unreadable list query, while the one-time routes
  // and the DELETE list have codes of their own.
  ExpectError(Call("POST", "/driver/cleancycle", ""), 400, code::kPlanQuery, "empty plan body");
  ExpectError(Call("PATCH", "/driver/archivecycle/p", "{"), 400, code::kPlanQuery, "bad update body");
  ExpectError(Call("POST", "/driver/cleancycle/cleanonce", ""), 400, code::kPlanOnetimeBody, "empty one-time body");
  ExpectError(Call("DELETE", "/driver/cleancycle", ""), 400, code::kBadRequestBody, "empty delete body");
  EXPECT_EQ(Call("POST", "/driver/cleancycle",
                 R"({"name":"bad","cycle":1,"cycle_type":"day","time_config":{"hms":"25:00:00"}})")
                .status,
            400);
  // The hour 25 was refused before anything was stored.
  EXPECT_EQ(Call("GET", "/driver/cleancycle/bad").body, "null");

  // the token is checked before the body is read
  for (auto [method, path] : {std::pair{"POST", "/driver/cleancycle"}, std::pair{"DELETE", "/driver/archivedlog/a"},
                              std::pair{"POST", "/driver/archivedlog/restore/a"}}) {
    ExpectError(Anonymous(method, path, "{"), 401, code::kTokenRevoked, path);
  }
  // the archive-once route answers its own failures as a JSON text
  Reply bad = Call("POST", "/driver/archivecycle/archiveonce", "not json");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Header("content-type"), "application/json; charset=utf-8");
  auto text = Body(bad);
  ASSERT_TRUE(text.is_string()) << bad.body;
  // Compares just the beginning, as the rest describes the particular failure.
  EXPECT_TRUE(text.get<std::string>().starts_with("解析请求数据出错:")) << bad.body;
  // This body is valid JSON, but "yesterday" is not a time. It therefore passes the parsing step
  // and fails in the run, which has another prefix.
  Reply failed = Call("POST", "/driver/archivecycle/archiveonce", R"({"time":{"$gte":"yesterday"}})");
  EXPECT_EQ(failed.status, 400);
  ASSERT_TRUE(Body(failed).is_string()) << failed.body;
  EXPECT_TRUE(Body(failed).get<std::string>().starts_with("执行一次性归档指令状态出错:")) << failed.body;
}

TEST_P(HandlersTest, ArchiveOnceListedRestoredAndDeleted) {
  // Canned answers of the platform's services. The name "User One" shows up again in the archived
  // list below.
  Answer("/core.UserService/Query", R"([{"id":"u1","name":"User One"}])");
  Answer("/core.TableSchemaService/Get", R"({"id":"t1","title":"Pumps"})");
  Answer("/core.TableDataService/Query", R"([{"id":"r1","name":"Pump 1"}])", 1);
  // With 2 relations and 2 logs for each, "a1" has 4 logs; the other two have one relation and one
  // log each.
  Seed({{.id = "a1", .time = L(2024, 1, 2), .relations = 2, .logs = 2},
        {.id = "a2", .time = L(2024, 1, 3)},
        {.id = "keep", .time = L(2024, 1, 9)}});
  // Covers "a1" and "a2", from the 2nd and 3rd, and leaves out "keep" from the 9th.
  constexpr const char* kRange =
      R"({"actionType":"between","time":{"$gte":"2024-01-01 00:00:00","$lte":"2024-01-05 00:00:00"}})";

  Reply once = Call("POST", "/driver/archivecycle/archiveonce", kRange);
  ASSERT_EQ(once.status, 200) << once.body;
  EXPECT_EQ(once.Header("content-type"), "application/json; charset=utf-8");
  // Counts records, not their relations or logs.
  EXPECT_EQ(Body(once), "一次性归档指令状态条数:2");
  // The answer comes before the work is finished, so the tables are compared after the model is
  // idle.
  model_->WaitIdle();
  // Records, relations and logs, first the live ones and then the archived ones. "keep" stays live
  // with 1, 1, 1; "a1" and "a2" together give 2 records, 2+1 relations and 4+1 logs in the
  // archive.
  EXPECT_EQ(Counts(), (std::vector<int64_t>{1, 1, 1, 2, 3, 5}));
  EXPECT_EQ(OpLogs().back().User.Id, "u1");

  Reply list = Call("GET", "/driver/archivedlog?query=" + Escape(R"({"withCount":true,"sort":{"time":1}})"));
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.Header("count"), "2");
  ASSERT_EQ(Body(list).size(), 2u);
  // Sorted by time, so "a1" from the 2nd comes before "a2" from the 3rd.
  EXPECT_EQ(Body(list)[0]["id"], "a1");
  EXPECT_EQ(Body(list)[0]["user"]["name"], "User One");
  EXPECT_FALSE(Call("GET", "/driver/archivedlog").Has("count"));
  Reply one = Call("GET", "/driver/archivedlog/a1");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(Body(one)["id"], "a1");

  Reply restored = Call("POST", "/driver/archivedlog/restore/a1");
  EXPECT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(Body(restored), json({{"status", "OK"}}));
  // "a1" is back beside "keep" with all its relations and logs: 1+1, 2+1 and 4+1. "a2" alone is
  // left in the archive.
  EXPECT_EQ(Counts(), (std::vector<int64_t>{2, 3, 5, 1, 1, 1}));
  EXPECT_EQ(Call("DELETE", "/driver/archivedlog/a2").status, 200);
  EXPECT_EQ(Counts(), (std::vector<int64_t>{2, 3, 5, 0, 0, 0}));
  // Neither id is archived now: "a1" has been restored and "nothing" never existed. Ids that match
  // nothing are no error.
  EXPECT_EQ(Call("DELETE", "/driver/archivedlog", R"(["a1","nothing"])").status, 200);

  // a one-time clean answers its counts at once; the work follows
  Reply clean = Call("POST", "/driver/cleancycle/cleanonce", kRange);
  ASSERT_EQ(clean.status, 200) << clean.body;
  // The restored "a1" is the one record left in the range, since "a2" was deleted from the
  // archive.
  EXPECT_EQ(Body(clean), "清除指令状态条数:1");
  model_->WaitIdle();
  EXPECT_EQ(Counts(), (std::vector<int64_t>{1, 1, 1, 0, 0, 0}));
}

// A one-time run leaves the records of commands still under way (young, without their final status
// log) and answers what it moves, in the answer's usual form.
TEST_P(HandlersTest, OneTimeRunsAnswerWhatTheyMoveNotWhatTheyLeave) {
  const ctx::Time now = clock_.Now();
  // Four records without logs that each run below must leave alone; they are the 4, 4, 0 at the
  // start of every expected count.
  Seed({{.id = "busy-1", .time = now - 1min, .logs = 0},
        {.id = "busy-2", .time = now - 2min, .logs = 0},
        {.id = "busy-3", .time = now - 3min, .logs = 0},
        {.id = "busy-4", .time = now - 4min, .logs = 0}});
  constexpr const char* kToday = R"({"actionType":"between","time":{"$gte":"2024-01-10 00:00:00"}})";
  // The cases run in this order on the same tables. The first archives a record, the second cleans
  // a live one and leaves the archive at 1, 1, 1, and the third, with "clean_archive", also
  // removes what the first archived.
  struct Case {
    const char* route;
    std::string body;
    std::string answer;
    std::string diff;  // of the operation-log entry
    std::vector<int64_t> counts;
  } cases[] = {
      {"/driver/archivecycle/archiveonce",
       kToday,
       "一次性归档指令状态条数:1",
       "执行一次性归档指令状态,归档1条",
       {4, 4, 0, 1, 1, 1}},
      {"/driver/cleancycle/cleanonce",
       kToday,
       "清除指令状态条数:1",
       "执行一次性清除指令状态,清除1条",
       {4, 4, 0, 1, 1, 1}},
      {"/driver/cleancycle/cleanonce",
       R"({"actionType":"between","clean_archive":true,"time":{"$gte":"2024-01-10 00:00:00"}})",
       "清除指令状态条数:1, 归档信息1条",
       "执行一次性清除指令状态,清除1条,清除同范围归档指令记录1条",
       {4, 4, 0, 0, 0, 0}},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // Capturing starts before the request, so that the lines written by the background work are
    // caught as well.
    logger::testing::LogCapture log;
    // Each case gets one finished record. It has the default log, which the busy ones lack, and a
    // fresh id, because the first case's record is still in the archive when the second one
    // starts.
    Seed({{.id = "done-" + std::to_string(i++), .time = now - 30s}});  // its command has ended
    Reply r = Call("POST", c.route, c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    // The range also holds the four busy records, so an answer of 5 would mean that they were
    // counted.
    EXPECT_EQ(Body(r), c.answer);
    EXPECT_EQ(OpLogs().back().Diff, c.diff);
    // Needed for the counts and for the log check below, as the closing line belongs to the work
    // that follows the answer.
    model_->WaitIdle();
    EXPECT_EQ(Counts(), c.counts);
    // the run's closing line counts what it moved as well
    std::string closing;
    for (const auto& rec : log.Records()) {
      // The archive run ends with the same wording as the clean runs; if several lines match, the
      // last one is compared.
      if (rec.value("msg", "").starts_with("指令状态清除成功")) closing = rec.value("msg", "");
    }
    EXPECT_EQ(closing, "指令状态清除成功, 数量: 1");
  }
}

// Runs each test once per server; the name reaches the fixture through GetParam().
INSTANTIATE_TEST_SUITE_P(Servers, HandlersTest, ::testing::Values("postgres", "mysql"));

// Requests with a deadline, and another client holding the instruction records' table.
class HandlersOnALockTest : public HandlersTest {
 protected:
  // Set in the constructor because SetUp copies timeout_ into the server's options.
  HandlersOnALockTest() { timeout_ = 500ms; }
  // Opens a connection of its own, apart from the service's, and takes a lock that makes even
  // readers of the table wait. The connection is kept in holder_, since the lock lasts no longer
  // than its session.
  void Lock() {
    const bool pg = GetParam() == "postgres";
    auto settings = service::ormdb::testing::TestSettings(GetParam());
    const auto& d = pg ? service::ormdb::PostgresDialect() : service::ormdb::MySQLDialect();
    auto conn = pg ? service::ormdb::OpenPostgres(bg_, service::ormdb::DSN(settings.Postgres), d.SessionSetup())
                   : service::ormdb::OpenMySQL(bg_, service::ormdb::DSN(settings.MySQL), d.SessionSetup());
    ASSERT_TRUE(conn) << errors::Text(conn.error());
    holder_ = std::move(*conn);
    // The real table name depends on the project, so it is asked of the database layer.
    const std::string table = static_cast<service::ormdb::ormdb*>(db_.get())->GetTableName(project_, "driver_instruct");
    // PostgreSQL accepts LOCK TABLE inside a transaction, hence the BEGIN, and keeps the lock
    // until that transaction ends. MySQL ties LOCK TABLES to the session.
    for (const std::string& sql :
         pg ? std::vector<std::string>{"BEGIN", "LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE"}
            : std::vector<std::string>{"LOCK TABLES " + table + " WRITE"}) {
      auto r = holder_->Run(bg_, sql, {});
      ASSERT_TRUE(r) << sql << ": " << errors::Text(r.error());
    }
  }
  // May be called twice: the test calls it before counting and TearDown calls it again, when
  // holder_ is already empty.
  void Unlock() {
    if (holder_) {
      EXPECT_TRUE(holder_->Run(bg_, GetParam() == "postgres" ? "ROLLBACK" : "UNLOCK TABLES", {}));
    }
    holder_.reset();
  }
  void TearDown() override {
    // Released before the base's teardown, so that nothing there has to wait for the lock, even
    // when the test stopped halfway.
    Unlock();
    HandlersTest::TearDown();
  }
  std::unique_ptr<service::ormdb::Conn> holder_;
};

// A one-time run whose request's deadline ends while the store waits is answered as timed out: the
// service did nothing, and the client may send it again.
TEST_P(HandlersOnALockTest, OneTimeRunsWhoseDeadlineEndsAnswerTimedOut) {
  Seed({{.id = "a1", .time = clock_.Now() - 2h}});
  // An ASSERT inside Lock leaves that function alone; this wrapper ends the test too, which would
  // mean nothing without the lock.
  ASSERT_NO_FATAL_FAILURE(Lock());
  constexpr const char* kToday = R"({"actionType":"between","time":{"$gte":"2024-01-10 00:00:00"}})";
  for (const char* route : {"/driver/archivecycle/archiveonce", "/driver/cleancycle/cleanonce"}) {
    SCOPED_TRACE(route);
    Reply r = Call("POST", route, kToday);
    // The 500 ms deadline ends while the table is locked, and the answer carries the text of
    // ErrTimedOut.
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_NE(r.body.find("处理超时未应答"), std::string::npos) << r.body;
  }
  // Counts reads the locked table, so the lock must go first. Waiting for idle then gives any
  // leftover work the chance to show up as a changed count.
  Unlock();
  model_->WaitIdle();
  // The record, its relation and its log are still live and the archive is empty, so neither run
  // took effect later.
  EXPECT_EQ(Counts(), (std::vector<int64_t>{1, 1, 1, 0, 0, 0}));
}

// The derived fixture is a suite of its own and needs its own list of servers; the tests of
// HandlersTest are not repeated under the deadline.
INSTANTIATE_TEST_SUITE_P(Servers, HandlersOnALockTest, ::testing::Values("postgres", "mysql"));

}  // namespace
}  // namespace internal::api
