/*
 * Tests instruction records and their status logs through the record logic and a stored database,
 * once for each SQL dialect. The fixture adds one table with two devices and one user to the fake
 * platform; Add writes an instruction with its relations and logs, and List reads them back
 * through the joined query. The tests cover what a list and a single read join, how device and
 * time filters match, which platform failures are tolerated, and how status reports and repeated
 * writes are stored.
 */
#include <gtest/gtest.h>

#include "errors/codes.h"
#include "internal/bll/bll_testing.h"
#include "internal/bll/record_writes.h"
#include "internal/model/model/record_ids.h"
#include "logger/logger_testing.h"

namespace internal::bll::testing {
namespace {

namespace code = errors::code;
using service::timex::testing::ScopedTZ;

class Instructions : public RecordsTest {
 protected:
  void SetUp() override {
    RecordsTest::SetUp();
    platform_->AddTable("t1", "泵");
    // The id 12 is a prefix of 123, which lets the filter test tell a whole id from a part of one.
    // The member "extra" shows the difference between a list, which drops it, and a single read,
    // which keeps it.
    platform_->AddRecord("t1", {{"id", "12"}, {"name", "泵12"}, {"extra", 1}});
    platform_->AddRecord("t1", {{"id", "123"}, {"name", "泵123"}});
    platform_->AddUser("u1", "张三");
  }

  // An instruction on the devices of t1, with status logs under each serial number: (status, time).
  std::string Add(const char* id, std::vector<const char*> devices, const char* time,
                  std::vector<std::pair<const char*, std::vector<std::pair<const char*, const char*>>>> serials = {},
                  const char* table = "t1") {
    entity::DriverInstructSchema r;
    r.ID = id;
    r.User = service::entitys::UserSchema{};
    // Only the ids of the user and the table are written, so a name or title seen in a result must
    // have come from the platform.
    r.User->ID = "u1";
    r.Table = service::entitys::TableSchema{};
    r.Table->ID = table;
    std::vector<entity::JSONMap> list;
    for (const char* d : devices) list.push_back({{"id", d}});
    r.TableData = list;
    r.Time = time;
    // EXPECT is used because the fatal ASSERT macros of GoogleTest need a function that returns
    // void.
    EXPECT_EQ(instructs_->Create(bg, project_, r), nullptr);
    // Relations are written in the order given, and the list test counts on this when it expects
    // the logs of the first serial ahead of the second's.
    for (const auto& [serial, logs] : serials) {
      entity::DriverInstructRelation rel{"", id, serial};
      EXPECT_EQ(instructs_->DriverInstructLogModel->CreateInstructLogRelation(bg, project_, &rel), nullptr);
      for (const auto& [status, at] : logs) {
        EXPECT_EQ(logs_->Create(bg, project_, {"", "驱动管理", serial, status, "", at}), nullptr);
      }
    }
    return id;
  }

  // The query with the members a list shows (without a projection it reads ids alone).
  std::vector<entity::DriverInstructSchema> List(const char* query) {
    auto q = Parse(query);
    q.Project = {{"user", 1}, {"table", 1}, {"tableData", 1}, {"time", 1}};
    auto page = instructs_->Query(bg, project_, q);
    EXPECT_TRUE(page) << errors::Text(page.error());
    // A failed query yields an empty list, so callers check the size with ASSERT before they index
    // into it.
    return page ? page->Rows : std::vector<entity::DriverInstructSchema>{};
  }
};

TEST_P(Instructions, AListJoinsUsersRecordsAndLogsInTimeOrder) {
  // In POSIX notation the sign is reversed: "XST-8" lies eight hours ahead of UTC, so times
  // without an offset come back with +08:00.
  ScopedTZ tz("XST-8");
  // The logs of s1 are stored latest first, and the one of s2 is earlier than both. The expected
  // order therefore needs sorting by time within a serial, but not across serials.
  Add("i1", {"12", "gone"}, "2024-05-01 08:00:00",
      {{"s1", {{"失败", "2024-05-01 08:00:05"}, {"发送", "2024-05-01 08:00:01"}}},
       {"s2", {{"成功", "2024-05-01 07:00:00"}}}});
  Add("i2", {"123"}, "2024-05-01 09:00:00");
  auto rows = List(R"({"sort":{"time":1}})");
  ASSERT_EQ(rows.size(), 2u);
  const auto& i1 = rows[0];
  EXPECT_EQ(i1.ID, "i1");
  ASSERT_TRUE(i1.User);
  EXPECT_EQ(i1.User->Name, "张三");
  EXPECT_EQ(i1.Table->Title, "泵");
  // devices: id and name, a device the platform no longer has left out
  EXPECT_EQ(json::Marshal(i1.TableData).value(), R"([{"id":"12","name":"泵12"}])");
  // the logs of s1 (its relation was read first) in time order, then those of s2
  std::vector<std::string> statuses;
  for (const auto& l : i1.Logs) statuses.push_back(l.SerialNo + ":" + l.Status);
  EXPECT_EQ(statuses, (std::vector<std::string>{"s1:发送", "s1:失败", "s2:成功"}));
  EXPECT_EQ(i1.Logs[0].Time, "2024-05-01T08:00:01+08:00");
  EXPECT_EQ(i1.Logs[0].Type, "驱动管理");
  EXPECT_TRUE(rows[1].Logs.empty());
  EXPECT_EQ(json::Marshal(rows[1].TableData).value(), R"([{"id":"123","name":"泵123"}])");

  // one user query and one record query per table
  EXPECT_EQ(platform_->Count("QueryUser"), 1u);
  EXPECT_EQ(platform_->Count("QueryTableData"), 1u);
}

// The ids are picked to catch a filter that matches by pattern or by part: "2" occurs inside 12
// and 123 but must find nothing, and "a_b" used as a LIKE pattern would also match "axb".
TEST_P(Instructions, ADeviceMatchesOnlyAsAWholeID) {
  ScopedTZ tz("XST-8");
  Add("i1", {"12"}, "2024-05-01 08:00:00");
  Add("i2", {"123"}, "2024-05-01 08:00:01");
  Add("i3", {"a_b", "x"}, "2024-05-01 08:00:02");
  Add("i4", {"axb"}, "2024-05-01 08:00:03");
  Add("i5", {"%"}, "2024-05-01 08:00:04");
  // This is a single backslash, as is the "\\" in the raw JSON query below, where JSON does the
  // escaping.
  Add("i6", {"\\"}, "2024-05-01 08:00:05");
  Add("i7", {"a!b"}, "2024-05-01 08:00:06");
  struct Case {
    const char* query;
    std::vector<std::string> ids;
  };
  // The filter names "tableDataId" and "tableData" are both accepted and must find the same
  // instruction for the same id.
  const Case cases[] = {
      {R"({"filter":{"tableDataId":"12"},"sort":{"time":1}})", {"i1"}},
      {R"({"filter":{"tableData":"12"},"sort":{"time":1}})", {"i1"}},
      {R"({"filter":{"tableDataId":"123"},"sort":{"time":1}})", {"i2"}},
      {R"({"filter":{"tableDataId":"a_b"},"sort":{"time":1}})", {"i3"}},  // "_" is no wildcard
      {R"({"filter":{"tableDataId":"x"},"sort":{"time":1}})", {"i3"}},
      {R"({"filter":{"tableDataId":"2"},"sort":{"time":1}})", {}},
      // neither "%" nor "\\" nor the match's own escape character stands for anything but itself
      {R"({"filter":{"tableDataId":"%"},"sort":{"time":1}})", {"i5"}},
      {R"({"filter":{"tableDataId":"\\"},"sort":{"time":1}})", {"i6"}},
      {R"({"filter":{"tableDataId":"a!b"},"sort":{"time":1}})", {"i7"}},
      {R"({"filter":{"tableData":"_"},"sort":{"time":1}})", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> ids;
    for (const auto& r : List(c.query)) ids.push_back(r.ID);
    EXPECT_EQ(ids, c.ids) << c.query;
  }
}

TEST_P(Instructions, ListFailuresAndTablesThatCannotBeRead) {
  ScopedTZ tz("XST-8");
  Add("i1", {"12"}, "2024-05-01 08:00:00");
  // The table "lost" was never added to the platform, so the join can learn neither its title nor
  // its records.
  Add("i2", {"x1"}, "2024-05-01 08:00:01", {}, "lost");

  // a time of day is needed
  auto q = Parse(R"({"filter":{"time":{"$gte":"2024-05-01"}}})");
  EXPECT_EQ(CodeOf(instructs_->Query(bg, project_, q).error()), code::kDriverInstructTime);
  // The bound is inclusive: i2 is stamped exactly 08:00:01 and is found, while i1, one second
  // earlier, is not. The projection leaves out the id, which must be filled in all the same.
  q = Parse(R"({"filter":{"time":{"$gte":"2024-05-01 08:00:01"}},"project":{"table":1,"tableData":1}})");
  auto later = instructs_->Query(bg, project_, q);
  ASSERT_TRUE(later);
  ASSERT_EQ(later->Rows.size(), 1u);
  EXPECT_EQ(later->Rows[0].ID, "i2");
  // a table the platform does not know keeps its ids alone
  EXPECT_EQ(json::Marshal(later->Rows[0].Table).value(), R"({"id":"lost"})");
  EXPECT_EQ(json::Marshal(later->Rows[0].TableData).value(), R"([{"id":"x1"}])");

  {
    logger::testing::LogCapture logs;
    // A failed record read does not fail the list. The rows keep their table title and bare device
    // ids, and the failure shows only in the log.
    platform_->failures = {{"QueryTableData", errors::New("down")}};
    auto rows = List(R"({"sort":{"time":1}})");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].Table->Title, "泵");
    EXPECT_EQ(json::Marshal(rows[0].TableData).value(), R"([{"id":"12"}])");
    bool logged = false;
    // Searches all captured records for this one message, so other log lines do not disturb the
    // check.
    for (const auto& rec : logs.Records()) logged |= rec.value("msg", "") == "查询指令状态: 表=t1. 查询表设备数据错误";
    EXPECT_TRUE(logged);
  }
  // The assignment replaces the earlier failure, leaving only the user query broken. Unlike lost
  // device records, unreadable users fail the whole list.
  platform_->failures = {{"QueryUser", errors::New("down")}};
  auto all = Parse(R"({"project":{"user":1}})");
  EXPECT_EQ(CodeOf(instructs_->Query(bg, project_, all).error()), code::kDriverInstructUser);
}

// A single read fetches the full record of the first device only; the second keeps just its id,
// even though the platform has a record for 123.
TEST_P(Instructions, OneRecordJoinsItsFirstDeviceTableAndUser) {
  ScopedTZ tz("XST-8");
  Add("i1", {"12", "123"}, "2024-05-01 08:00:00");
  auto got = instructs_->Get(bg, project_, "i1");
  ASSERT_TRUE(got) << errors::Text(got.error());
  EXPECT_EQ(json::Marshal(got->TableData).value(), R"([{"extra":1,"id":"12","name":"泵12"},{"id":"123"}])");
  EXPECT_EQ(got->Table->Title, "泵");
  EXPECT_EQ(got->User->Name, "张三");

  // One call fails at a time, because each pass replaces the failures, and each has its own error
  // code. A list tolerates a failed record read, but a single read does not.
  for (auto [fail, want] : {std::pair{"GetTableSchema", code::kInstructTable},
                            {"GetTableData", code::kInstructRecord},
                            {"GetUser", code::kDriverInstructUser}}) {
    platform_->failures = {{fail, errors::New("down")}};
    EXPECT_EQ(CodeOf(instructs_->Get(bg, project_, "i1").error()), want) << fail;
  }
  platform_->failures.clear();

  // devices without a table
  entity::DriverInstructSchema r;
  // Built from JSON to leave the table out altogether. Create accepts such an instruction, and it
  // is the later Get that refuses it.
  ASSERT_EQ(
      json::Unmarshal(R"({"id":"i9","user":{"id":"u1"},"tableData":[{"id":"12"}],"time":"2024-05-01 08:00:00"})", r),
      nullptr);
  ASSERT_EQ(instructs_->Create(bg, project_, r), nullptr);
  auto err = instructs_->Get(bg, project_, "i9").error();
  EXPECT_EQ(CodeOf(err), code::kInstructNoTable);
  EXPECT_EQ(errors::Text(err), "查询驱动日志所属表记录的表为空");
}

TEST_P(Instructions, StatusReports) {
  ScopedTZ tz("XST-8");
  // While closed_ is set, the handler reports success but stores nothing, so s1 must be missing
  // from the page below.
  closed_ = true;
  ASSERT_EQ(logs_->Handler(bg, project_, {"s1", "成功", std::nullopt, ""}), nullptr);
  closed_ = false;
  // A time of 0 counts as no time given, and the log takes the clock's current time instead.
  ASSERT_EQ(logs_->Handler(bg, project_, {"s2", "成功", 0, "d"}), nullptr);
  // The report time is in milliseconds: 1714523400987 is 00:30:00.987 UTC, which reads back as
  // 08:30:00+08:00 with the fraction dropped.
  ASSERT_EQ(logs_->Handler(bg, project_, {"s3", "失败", 1714523400987, ""}), nullptr);
  auto q = Parse(R"({"project":{"serialNo":1,"type":1,"time":1},"sort":{"serialNo":1}})");
  auto page = logs_->Query(bg, project_, q);
  ASSERT_TRUE(page) << errors::Text(page.error());
  ASSERT_EQ(page->Rows.size(), 2u);  // nothing while reports are closed
  EXPECT_EQ(page->Rows[0].SerialNo, "s2");
  EXPECT_EQ(page->Rows[0].Type, "驱动");
  EXPECT_EQ(page->Rows[0].Time, service::timex::FormatRFC3339(clock_.Now()));
  EXPECT_EQ(page->Rows[1].Time, "2024-05-01T08:30:00+08:00");
}

TEST_P(Instructions, PlainOperations) {
  ScopedTZ tz("XST-8");
  Add("i1", {"12"}, "2024-05-01 08:00:00");
  entity::DriverInstructSchema change;
  ASSERT_EQ(json::Unmarshal(R"({"command":{"name":"stop"}})", change), nullptr);
  ASSERT_EQ(instructs_->Update(bg, project_, "i1", change), nullptr);
  auto got = instructs_->Get(bg, project_, "i1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Command->Name, "stop");
  EXPECT_EQ(got->User->ID, "u1");  // left as it was
  ASSERT_EQ(instructs_->Delete(bg, project_, "i1"), nullptr);
  // Reading a deleted id is not an error; it gives a record whose ID is empty.
  EXPECT_EQ(instructs_->Get(bg, project_, "i1")->ID, "");

  ASSERT_EQ(logs_->Create(bg, project_, {"l1", "驱动", "s1", "成功", "", "2024-05-01 08:00:00"}), nullptr);
  ASSERT_EQ(logs_->Update(bg, project_, "l1", {"", "", "", "失败", "", ""}), nullptr);
  EXPECT_EQ(logs_->Get(bg, project_, "l1")->Status, "失败");
  // The body carries no id, so the row stays under the "l1" passed as the argument.
  ASSERT_EQ(logs_->Replace(bg, project_, "l1", {"", "驱动", "s1", "成功", "x", "2024-05-01 09:00:00"}), nullptr);
  EXPECT_EQ(logs_->Get(bg, project_, "l1")->Time, "2024-05-01T09:00:00+08:00");
  ASSERT_EQ(logs_->Delete(bg, project_, "l1"), nullptr);
  EXPECT_EQ(logs_->Get(bg, project_, "l1")->ID, "");
}

// A status log written again under the id of its first try (a write whose answer was lost) stays one
// row: the command road's write meets its own row and counts it as stored. Written through the record
// logic, a taken id is still refused.
TEST_P(Instructions, AStatusLogWrittenAgainUnderItsIdStaysOneRow) {
  // The fixture keeps ownership of both objects, hence the deleters that do nothing; default ones
  // would free them a second time.
  auto writes = NewRecordWrites(std::shared_ptr<DriverInstruct>(instructs_.get(), [](DriverInstruct*) {}),
                                std::shared_ptr<DriverInstructLog>(logs_.get(), [](DriverInstructLog*) {}));
  const entity::DriverInstructLogSchema log{
      model::NewObjectID(clock_), entity::kFinalLogType, "s1", "成功", "指令执行成功", "2024-05-01T08:00:00Z"};
  ASSERT_EQ(writes->CreateStatusLog(bg, project_, log), nullptr);
  EXPECT_EQ(writes->CreateStatusLog(bg, project_, log), nullptr);
  EXPECT_NE(logs_->Create(bg, project_, log), nullptr);
  auto q = Parse(R"({"filter":{"serialNo":"s1"},"withCount":true})");
  auto page = logs_->Query(bg, project_, q);
  ASSERT_TRUE(page) << errors::Text(page.error());
  EXPECT_EQ(page->Count, 1);
  ASSERT_EQ(page->Rows.size(), 1u);
  EXPECT_EQ(page->Rows[0].ID, log.ID);
}

// The parameter doubles as the suffix of the test name, so a failure shows which dialect it came
// from.
INSTANTIATE_TEST_SUITE_P(Dialects, Instructions, ::testing::Values("postgres", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace internal::bll::testing
