/*
 * Tests how instruction records and their status logs turn from the form sent as JSON into the
 * stored row and back, and which table and column names the rows use. Most cases decode a JSON
 * text or build a value, call ToEntity, then feed the row to FromEntity on a fresh object and
 * compare what survived. Cases that depend on the local zone hold a ScopedTZ for their whole body,
 * so that the expected clock readings do not vary with the machine. Refusals go through
 * ExpectFailure, which compares the business code, field and message.
 */
#include "internal/model/entity/driver_instruct.h"

#include <gtest/gtest.h>

#include "errors/codes.h"
#include "internal/model/entity/driver_event.h"
#include "internal/model/entity/driver_instance.h"
#include "internal/model/entity/entity_testing.h"

namespace internal::entity {
namespace {

using testing::Decode;
using testing::ExpectFailure;
using testing::JSONOf;
using testing::kEast8;
using testing::ScopedTZ;

// The input carries more than the row can hold, so the second half shows what is lost: names and
// titles are dropped because the row keeps ids only, and the logs have no column.
TEST(DriverInstructSchema, RoundTripThroughTheRow) {
  ScopedTZ tz(kEast8);
  auto s = Decode<DriverInstructSchema>(
      R"({"id":"s1","user":{"id":"u1","name":"张三"},"table":{"id":"t1","title":"泵"},)"
      R"("tableData":[{"id":"d1","name":"泵1"},{"id":"d2"}],"command":{"name":"start","retry":1},)"
      R"("tag":{"id":"speed","params":3},"logs":[{"id":"l1"}],"time":"2024-05-01T08:30:00+08:00"})");
  auto row = s.ToEntity();
  ASSERT_TRUE(row) << errors::Text(row.error());
  EXPECT_EQ(row->User, "u1");
  EXPECT_EQ(row->Table, "t1");
  // Each record shrinks to its id, so the name of d1 does not reach the row.
  EXPECT_EQ(row->TableData, R"(["d1","d2"])");
  // the stored command holds every key
  EXPECT_EQ(row->Command,
            R"({"table":"","tableData":"","name":"start","tableId":"","tableDataId":"","type":"","retry":1,)"
            R"("params":null,"paramsScript":"","signatures":null,"authorizers":null})");
  EXPECT_EQ(row->Tag, R"({"table":"","tableData":"","id":"speed","params":3})");

  // Starting from a fresh object means that every value checked below must have come from the row.
  DriverInstructSchema back;
  ASSERT_TRUE(back.FromEntity(&*row));
  ASSERT_TRUE(back.User);
  EXPECT_EQ(back.User->ID, "u1");
  ASSERT_TRUE(back.Table);
  EXPECT_EQ(back.Table->ID, "t1");
  EXPECT_EQ(back.Table->Title, "");  // only the id is known
  EXPECT_EQ(JSONOf(back.TableData), R"([{"id":"d1"},{"id":"d2"}])");
  EXPECT_EQ(back.Command->Name, "start");
  EXPECT_EQ(back.Tag->Params, 3);
  EXPECT_TRUE(back.Logs.empty());
  EXPECT_EQ(back.Time, "2024-05-01T08:30:00+08:00");
}

// A list that is present but empty and a list that is absent differ in the row ("[]" against no
// value), yet both disappear from the JSON because the field is omitted when empty.
TEST(DriverInstructSchema, TableIsAlwaysWrittenAndEmptyRecordListsVanish) {
  auto row = Decode<DriverInstructSchema>(R"({"tableData":[]})").ToEntity();
  ASSERT_TRUE(row) << errors::Text(row.error());
  EXPECT_EQ(row->TableData, "[]");
  EXPECT_FALSE(row->Command);
  EXPECT_FALSE(row->Time);

  DriverInstructSchema back;
  ASSERT_TRUE(back.FromEntity(&*row));
  // The table is the one field declared without kOmitEmpty, so it shows up as null while the user,
  // the empty list and the time are left out.
  EXPECT_EQ(JSONOf(back), R"({"table":null})");

  // no list at all stores nothing
  auto none = DriverInstructSchema{}.ToEntity();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->TableData);
}

TEST(DriverInstructSchema, TimeTexts) {
  ScopedTZ tz(kEast8);
  struct Case {
    const char* time;
    const char* stored;  // nullptr: refused
  };
  // Texts without an offset are read in the pinned zone, and texts with one are moved into it:
  // 02:30 at +02:00 is 00:30 UTC, which is 08:30 at +08:00. A bare date becomes midnight.
  const Case cases[] = {
      {"2024-05-01 08:30:00", "2024-05-01T08:30:00+08:00"},
      {"2024-05-01T08:30:00+08:00", "2024-05-01T08:30:00+08:00"},
      {"2024-05-01T02:30:00+02:00", "2024-05-01T08:30:00+08:00"},
      {"2024-05-01T00:30:00Z", "2024-05-01T08:30:00+08:00"},
      {"2024-05-01", "2024-05-01T00:00:00+08:00"},
      {"2024/05/01 08:30:00", nullptr},
      {"yesterday", nullptr},
  };
  for (const auto& c : cases) {
    DriverInstructSchema s;
    s.Time = c.time;
    auto row = s.ToEntity();
    if (!c.stored) {
      ASSERT_FALSE(row) << c.time;
      ExpectFailure(row.error(), {errors::code::kDriverInstructField, "time", ""});
      // Only the presence of a text is checked here, not its wording.
      EXPECT_NE(errors::Text(row.error()), "");
      continue;
    }
    ASSERT_TRUE(row) << c.time << ": " << errors::Text(row.error());
    DriverInstructSchema back;
    ASSERT_TRUE(back.FromEntity(&*row));
    EXPECT_EQ(back.Time, c.stored) << c.time;
  }
}

// One bad record refuses the whole list: in the first text d1 is fine, but the record after it has
// no id. A number does not count as an id, so 7 is refused rather than turned into text.
TEST(DriverInstructSchema, RecordsNeedTextIds) {
  for (const char* list : {R"([{"id":"d1"},{"name":"泵2"}])", R"([{"id":7}])", R"([{}])"}) {
    auto r = Decode<DriverInstructSchema>(std::string(R"({"tableData":)") + list + "}").ToEntity();
    ASSERT_FALSE(r) << list;
    ExpectFailure(r.error(), {errors::code::kDriverInstructRecordID, "tableData", "字段不存在或非字符串格式"},
                  "字段不存在或非字符串格式");
  }
}

TEST(DriverInstructSchema, StoredTextsThatDoNotDecode) {
  struct Case {
    DriverInstruct row;
    const char* field;
  };
  // Takes a pointer to member, so one helper can put the bad text into any of the optional text
  // columns while the rest of the row stays valid.
  auto with = [](auto member, const char* text) {
    DriverInstruct r;
    r.ID = "s1";
    r.*member = text;
    return r;
  };
  const Case cases[] = {
      {with(&DriverInstruct::Command, "{"), "command"},
      {with(&DriverInstruct::Command, R"({"retry":"x"})"), "command"},
      {with(&DriverInstruct::Tag, "[]"), "tag"},
      {with(&DriverInstruct::TableData, "[1]"), "tableData"},
      {with(&DriverInstruct::TableData, ""), "tableData"},
  };
  for (const auto& c : cases) {
    DriverInstructSchema s;
    auto r = s.FromEntity(&c.row);
    ASSERT_FALSE(r) << c.field;
    ExpectFailure(r.error(), {errors::code::kDriverInstructField, c.field, ""});
    // The row has the id s1, so an id still empty here shows that a failed conversion did not copy
    // even the fields that need no decoding.
    EXPECT_EQ(s.ID, "");  // nothing written on failure
  }

  // A null row is an error for an instruction, whereas the log record accepts one and stays
  // unchanged.
  DriverInstructSchema s;
  auto r = s.FromEntity(nullptr);
  ASSERT_FALSE(r);
  ExpectFailure(r.error(), {errors::code::kDriverInstructNil, "", "数据为空"}, "数据为空");
}

TEST(DriverInstructLogSchema, ConversionsNeverFail) {
  ScopedTZ tz(kEast8);
  auto s = Decode<DriverInstructLogSchema>(
      R"({"id":"l1","type":"驱动","serialNo":"sn1","status":"成功","desc":"ok","time":"2024-05-01 08:30:00"})");
  auto row = s.ToEntity();
  ASSERT_TRUE(row.Time);
  DriverInstructLogSchema back;
  back.FromEntity(&row);
  // The braces fill the members in declaration order, so reordering the struct's fields would
  // silently change what this compares.
  EXPECT_EQ(back, (DriverInstructLogSchema{"l1", "驱动", "sn1", "成功", "ok", "2024-05-01T08:30:00+08:00"}));

  s.Time = "not a time";
  auto untimed = s.ToEntity();
  EXPECT_FALSE(untimed.Time);
  EXPECT_EQ(untimed.SerialNo, "sn1");

  DriverInstructLogSchema kept;
  kept.ID = "kept";
  EXPECT_EQ(kept.FromEntity(nullptr), &kept);
  EXPECT_EQ(kept.ID, "kept");
  EXPECT_EQ(JSONOf(DriverInstructLogSchema{}), "{}");
}

// The tables and columns are what the stored data already uses.
TEST(DriverRows, TablesAndColumns) {
  // Joins the column names with commas and marks a primary key with "*", so the expected texts pin
  // the order of the columns as well as their names.
  auto columns = [](const service::ormdb::Schema& s) {
    std::string out;
    for (const auto& c : s.columns) out += (out.empty() ? "" : ",") + c.name + (c.primary() ? "*" : "");
    return out;
  };
  EXPECT_EQ(DriverInstance{}.TableName(), "driver_instance");
  EXPECT_EQ(columns(service::ormdb::SchemaOf<DriverInstance>()),
            "id*,name,groupId,driverType,debug,IsDriverTemplate,runMode,userId,disable,device,template,"
            "distributed,autoReload,createTime");
  EXPECT_EQ(DriverInstruct{}.TableName(), "driver_instruct");
  EXPECT_EQ(columns(service::ormdb::SchemaOf<DriverInstruct>()), "id*,user,table,tableData,command,tag,time");
  EXPECT_EQ(DriverInstructRelation{}.TableName(), "driver_instruct_relations");
  EXPECT_EQ(columns(service::ormdb::SchemaOf<DriverInstructRelation>()), "id*,instructid,serialNo");
  EXPECT_EQ(DriverInstructLog{}.TableName(), "driver_instruct_log");
  EXPECT_EQ(columns(service::ormdb::SchemaOf<DriverInstructLog>()), "id*,type,serialNo,status,desc,time");
  EXPECT_EQ(DriverEvent{}.TableName(), "driver_event");
  EXPECT_EQ(columns(service::ormdb::SchemaOf<DriverEvent>()), "id*,event,table,tableData,data,dataType,time");
}

}  // namespace
}  // namespace internal::entity
