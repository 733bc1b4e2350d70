/*
 * Tests the conversion of driver instances between JSON, DriverInstanceSchema and the
 * DriverInstance row. Full and sparse records show what each direction writes, leaves out or
 * keeps, and the failure cases check that the error names the field and that the record stays
 * untouched. The flags get a test of their own, because the record must tell "sent as false" from
 * "not sent" while the row from ToEntity does not.
 */
#include "internal/model/entity/driver_instance.h"

#include <gtest/gtest.h>

#include <cmath>

#include "errors/codes.h"
#include "internal/model/entity/entity_testing.h"

namespace internal::entity {
namespace {

using testing::Decode;
using testing::ExpectFailure;
using testing::JSONOf;
using testing::kEast8;
using testing::ScopedTZ;

// Takes the expected text from the encoder itself, so that the tests do not depend on which other
// members a user writes.
std::string UserJSON(const char* id) {
  service::entitys::UserSchema u;
  u.ID = id;
  return JSONOf(u);
}

// State, version, url and tables have no place in the row, and of the user only the id is kept.
// Objects become text with sorted keys, hence cronExpression before enable.
TEST(DriverInstanceSchema, ToEntityOfAFullRecord) {
  ScopedTZ tz(kEast8);
  auto s = Decode<DriverInstanceSchema>(
      R"({"id":"i1","name":"modbus-1","groupId":"g1","driverType":"modbus","debug":false,"runMode":"one",)"
      R"("state":"running","version":"v1","url":"http://x","user":{"id":"u1","name":"张三"},"disable":true,)"
      R"("isDriverTemplate":true,"device":{"settings":{"port":502}},"template":{},"createTime":"2024-05-01 08:30:00",)"
      R"("autoReload":{"enable":true,"cronExpression":"0 * * * * ?"},"distributed":"all","tables":[{"id":"t1"}]})");
  auto row = s.ToEntity();
  ASSERT_TRUE(row) << errors::Text(row.error());
  EXPECT_EQ(JSONOf(*row), R"({"id":"i1","name":"modbus-1","groupId":"g1","driverType":"modbus","debug":false,)"
                          R"("IsDriverTemplate":true,"runMode":"one","userId":"u1","disable":true,)"
                          R"("device":"{\"settings\":{\"port\":502}}","template":"{}","distributed":"all",)"
                          R"("autoReload":"{\"cronExpression\":\"0 * * * * ?\",\"enable\":true}",)"
                          R"("createTime":"2024-05-01T08:30:00+08:00"})");
}

TEST(DriverInstanceSchema, ToEntityOfASparseRecord) {
  // disable and isDriverTemplate are always written; an empty user still sets the (empty) user id;
  // no autoReload is the empty text; debug stays absent
  auto row = Decode<DriverInstanceSchema>(R"({"name":"n","user":{}})").ToEntity();
  ASSERT_TRUE(row) << errors::Text(row.error());
  EXPECT_EQ(row->Disable, false);
  EXPECT_EQ(row->IsDriverTemplate, false);
  EXPECT_EQ(row->UserId, "");
  EXPECT_EQ(row->AutoReload, "");
  EXPECT_FALSE(row->Debug);
  EXPECT_FALSE(row->Distributed);
  EXPECT_FALSE(row->Device);
  EXPECT_FALSE(row->CreateTime);

  // The user id is set though empty, so reading back yields a user with an empty id and not a
  // missing user.
  DriverInstanceSchema back;
  ASSERT_TRUE(back.FromEntity(&*row));
  ASSERT_TRUE(back.User);
  EXPECT_EQ(back.User->ID, "");
}

TEST(DriverInstanceSchema, RecordRemembersWhichFlagsWereSent) {
  // a partial update needs to know that the caller left "disable" out
  auto absent = Decode<DriverInstanceSchema>(R"({"name":"n"})");
  EXPECT_FALSE(absent.Disable.has_value());
  EXPECT_FALSE(absent.IsDriverTemplate.has_value());
  auto sent = Decode<DriverInstanceSchema>(R"({"disable":false,"isDriverTemplate":true})");
  EXPECT_EQ(sent.Disable, false);
  EXPECT_EQ(sent.IsDriverTemplate, true);
  DriverInstanceSchema s;
  // Only a JSON boolean is accepted for a flag; a string makes the whole decode fail.
  EXPECT_NE(json::Unmarshal(R"({"disable":"yes"})", s), nullptr);
}

TEST(DriverInstanceSchema, JSONShape) {
  struct Case {
    const char* in;
    std::string out;
  };
  const Case cases[] = {
      // tables always written; false plain booleans left out; a present optional debug written
      {"{}", R"({"tables":null})"},
      {R"({"disable":false,"isDriverTemplate":false,"debug":false})", R"({"debug":false,"tables":null})"},
      {R"({"disable":true,"debug":true,"device":{},"tables":[]})", R"({"debug":true,"disable":true,"tables":[]})"},
      {R"({"user":{"id":"u1"},"tables":[{"id":"t1"}]})",
       R"({"user":)" + UserJSON("u1") + R"(,"tables":[{"id":"t1","device":null,"devices":null}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(JSONOf(Decode<DriverInstanceSchema>(c.in)), c.out) << c.in;
}

// The template text "null" reads back as no template and so is missing from the expected JSON. The
// flag isDriverTemplate is missing too, because a false SentBool counts as empty.
TEST(DriverInstanceSchema, FromEntityOfAFullRow) {
  ScopedTZ tz(kEast8);
  DriverInstance row;
  row.ID = "i1";
  row.Name = "modbus-1";
  row.GroupId = "g1";
  row.DriverType = "modbus";
  row.RunMode = "cluster";
  row.Debug = true;
  row.Disable = true;
  row.IsDriverTemplate = false;
  row.UserId = "u1";
  row.Device = R"({"settings":{"port":502}})";
  row.Template = "null";
  row.Distributed = "lazy";
  row.AutoReload = R"({"enable":false})";
  // These seconds are 2024-05-01 00:30 UTC, which prints as 08:30 in the pinned +08:00 zone.
  row.CreateTime = timex::Time(ctx::Time(std::chrono::seconds(1714523400)));
  DriverInstanceSchema s;
  s.State = "running";  // filled before, kept
  auto r = s.FromEntity(&row);
  ASSERT_TRUE(r) << errors::Text(r.error());
  EXPECT_EQ(*r, &s);
  EXPECT_EQ(JSONOf(s),
            R"({"id":"i1","name":"modbus-1","groupId":"g1","driverType":"modbus","debug":true,"runMode":"cluster",)"
            R"("state":"running","user":)" +
                UserJSON("u1") +
                R"(,"disable":true,"device":{"settings":{"port":502}},"createTime":"2024-05-01T08:30:00+08:00",)"
                R"("autoReload":{"enable":false},"distributed":"lazy","tables":null})");
}

TEST(DriverInstanceSchema, ConversionFailuresNameTheField) {
  auto bad_time = Decode<DriverInstanceSchema>(R"({"createTime":"2024-13-01 00:00:00"})").ToEntity();
  ASSERT_FALSE(bad_time);
  ExpectFailure(bad_time.error(), {errors::code::kDriverInstanceField, "createTime", ""});

  DriverInstanceSchema unencodable;
  // NaN has no JSON form, so encoding the template fails. JSON text cannot carry it either, which
  // is why this record is built by hand and not decoded.
  unencodable.Template = service::entitys::JSONMap{{"x", json::Value(std::nan(""))}};
  auto bad_template = unencodable.ToEntity();
  ASSERT_FALSE(bad_template);
  ExpectFailure(bad_template.error(), {errors::code::kDriverInstanceField, "template", ""});

  struct Case {
    std::optional<std::string> device, templ;
    std::string auto_reload;
    const char* field;
  };
  // Each case spoils one column, so the field named in the error is unambiguous. "[1]" and "7" are
  // valid JSON but not objects, and that is enough to fail.
  const Case cases[] = {
      {"{", std::nullopt, "", "device"},
      {"", std::nullopt, "", "device"},  // a present empty text does not decode
      {"[1]", std::nullopt, "", "device"},
      {std::nullopt, "7", "", "template"},
      {std::nullopt, std::nullopt, "{\"enable\":", "autoReload"},
  };
  for (const auto& c : cases) {
    DriverInstance row;
    row.ID = "i1";
    row.Device = c.device;
    row.Template = c.templ;
    row.AutoReload = c.auto_reload;
    DriverInstanceSchema s;
    s.Name = "kept";
    auto r = s.FromEntity(&row);
    ASSERT_FALSE(r) << c.field;
    ExpectFailure(r.error(), {errors::code::kDriverInstanceField, c.field, ""});
    EXPECT_NE(errors::Text(r.error()), "");
    // The row has an empty name and the id "i1", so either check would notice a partly applied
    // row.
    EXPECT_EQ(s.Name, "kept");
    EXPECT_EQ(s.ID, "");
  }
}

TEST(DriverInstanceSchema, NullRowLeavesTheRecord) {
  DriverInstanceSchema s;
  s.ID = "i1";
  auto r = s.FromEntity(nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(s.ID, "i1");
}

}  // namespace
}  // namespace internal::entity
