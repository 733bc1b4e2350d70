// Clean and archive plans on instruction records: a periodic clean that fires at its time of day, and
// the archive cycle of a one-time archive, the archived list, restore and delete.
#include "tests/harness.h"

#include <ctime>

#include <fmt/format.h>

#include "testkit/wait.h"

namespace tests {
namespace {

using namespace std::chrono_literals;

class Plans : public E2E {
 protected:
  // UTC, the program's zone, in the two layouts the routes take.
  static std::string Rfc3339(std::chrono::system_clock::time_point t) {
    std::time_t s = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&s, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
  }
  static std::string Local(std::chrono::system_clock::time_point t) {
    std::string r = Rfc3339(t);
    return r.substr(0, 10) + " " + r.substr(11, 8);
  }

  // An instruction record of `days` days ago; its id.
  std::string Record(double days, const std::string& name) {
    auto at = std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::seconds>(days * 24h);
    json::Value body = {{"table", {{"id", "tbl-" + project}}},
                        {"tableData", {{{"id", "dev-" + project}}}},
                        {"command", {{"table", "tbl-" + project}, {"tableData", "dev-" + project}, {"name", name}}},
                        {"time", Rfc3339(at)}};
    auto r = S().Http("POST", "/driver/instruct", project, body.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return Service::Json(r).value("InsertedID", "");
  }
  // The command names of the live (or archived) records, sorted.
  std::vector<std::string> Names(const std::string& route = "/driver/instruct") {
    auto r = S().Http("GET", route + Service::Query({{"project", {{"command", 1}}}}), project);
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    for (const auto& rec : Service::Json(r)) out.push_back(rec["command"].value("name", ""));
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(Plans, CleanPlanFiresAtItsTimeOfDayAndKeepsRecentRecords) {
  for (auto name : {"old-1", "old-2", "old-3"}) Record(10, name);
  for (auto name : {"new-1", "new-2"}) Record(1, name);
  ASSERT_EQ(Names().size(), 5u);

  auto now = std::chrono::system_clock::now();
  auto at = now + 3s;
  if (Local(at).substr(0, 10) != Local(now).substr(0, 10)) GTEST_SKIP() << "too close to midnight for a daily plan";
  json::Value plan = {{"name", "nightly"},
                      {"cycle", 1},
                      {"cycle_type", "day"},
                      {"time_config", {{"hms", Local(at).substr(11)}}},
                      {"duration", 5}};
  auto r = S().Http("POST", "/driver/cleancycle", project, plan.dump(), {"X-Forwarded-For: 10.0.0.5, 10.0.0.1"});
  ASSERT_EQ(r.status, 200) << r.body;
  auto stored = Service::Json(r);
  EXPECT_EQ(stored["task_type"], "clean");
  EXPECT_EQ(stored["disabled"], false);
  EXPECT_EQ(stored["user"], json::Value({{"user", "e2e-user"}, {"remoteAddr", "10.0.0.5"}}));
  EXPECT_EQ(stored["id"].get<std::string>().size(), 24u);

  // the same name again is refused
  r = S().Http("POST", "/driver/cleancycle", project, plan.dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Service::Json(r).value("code", 0), 130060009) << r.body;

  // it fires once its time has come: records older than five days go, the recent ones stay
  ASSERT_TRUE(testkit::Eventually([&] { return Names().size() == 2; }, 20s)) << S().Output();
  EXPECT_EQ(Names(), (std::vector<std::string>{"new-1", "new-2"}));
  json::Value entry;
  ASSERT_TRUE(testkit::Eventually(
      [&] {
        for (const auto& l : P().commands.Logs(project)) {
          if (l.value("type", "") == "定时清除指令状态") entry = l;
        }
        return entry.is_object();
      },
      10s));
  EXPECT_EQ(entry["diff"], "定时清除指令状态计划nightly执行,清除指令状态3条") << entry.dump();
  EXPECT_EQ(entry["remoteAddr"], "10.0.0.5");

  // listed with its total when asked for
  r = S().Http("GET", "/driver/cleancycle" + Service::Query({{"withCount", true}}), project);
  EXPECT_EQ(r.Header("count"), "1");
  EXPECT_EQ(Service::Json(r)[0]["name"], "nightly");
}

TEST_F(Plans, ArchiveOnceThenRestoreAndDelete) {
  std::map<std::string, std::string> ids;
  for (auto name : {"a-1", "a-2", "a-3"}) ids[name] = Record(20, name);
  Record(0.5, "keep");

  auto now = std::chrono::system_clock::now();
  json::Value once = {{"time", {{"$gte", Local(now - 30 * 24h)}, {"$lt", Local(now - 7 * 24h)}}}};
  auto r = S().Http("POST", "/driver/archivecycle/archiveonce", project, once.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Service::Json(r), "一次性归档指令状态条数:3");

  // the move goes on in the background
  ASSERT_TRUE(testkit::Eventually([&] { return Names("/driver/archivedlog").size() == 3; }, 15s)) << S().Output();
  EXPECT_EQ(Names(), (std::vector<std::string>{"keep"}));
  r = S().Http("GET", "/driver/archivedlog" + Service::Query({{"withCount", true}}), project);
  EXPECT_EQ(r.Header("count"), "3");
  auto one = S().Http("GET", "/driver/archivedlog/" + ids["a-2"], project);
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(Service::Json(one)["id"], ids["a-2"]);

  // restore one: back in the live list
  r = S().Http("POST", "/driver/archivedlog/restore/" + ids["a-1"], project);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Service::Json(r), json::Value({{"status", "OK"}}));
  EXPECT_EQ(Names(), (std::vector<std::string>{"a-1", "keep"}));
  EXPECT_EQ(Names("/driver/archivedlog"), (std::vector<std::string>{"a-2", "a-3"}));

  // delete the archived ones: one by its id, the other in a list
  r = S().Http("DELETE", "/driver/archivedlog/" + ids["a-2"], project);
  ASSERT_EQ(r.status, 200) << r.body;
  r = S().Http("DELETE", "/driver/archivedlog", project, json::Value::array({ids["a-3"]}).dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(Names("/driver/archivedlog").empty());
  EXPECT_EQ(Names(), (std::vector<std::string>{"a-1", "keep"}));

  // writes need a token
  r = S().Http("POST", "/driver/archivedlog/restore/" + ids["a-3"], project, "", {}, "");
  EXPECT_EQ(r.status, 401) << r.body;
  EXPECT_EQ(Service::Json(r).value("code", 0), 100010002) << r.body;
}

}  // namespace
}  // namespace tests
