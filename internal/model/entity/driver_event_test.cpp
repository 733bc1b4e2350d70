/*
 * Tests the conversion between DriverEventSchema, the record as JSON carries it, and DriverEvent,
 * its stored row. Table-driven cases either decode a record and compare the row that ToEntity
 * gives, or build a row with StoredData and compare the value or error that FromEntity gives.
 * Other tests chain both directions to see what survives a trip through the row. Tests that print
 * a time first pin the zone with ScopedTZ, because the expected text contains the offset.
 */
#include "internal/model/entity/driver_event.h"

#include <gtest/gtest.h>

#include "errors/codes.h"
#include "internal/model/entity/entity_testing.h"

namespace internal::entity {
namespace {

using testing::Decode;
using testing::ExpectFailure;
using testing::JSONOf;
using testing::kEast8;
using testing::ScopedTZ;

// Sets only the id and the data pair, so that the outcome of FromEntity hangs on that pair. Either
// half may be left out by passing nullopt.
DriverEvent StoredData(std::optional<std::string> text, std::optional<std::string> kind) {
  DriverEvent row;
  row.ID = "e1";
  row.Data = std::move(text);
  row.DataType = std::move(kind);
  return row;
}

// The kind follows from the JSON value itself: 3 is stored as int, 12.5 as float64. Objects come
// out with sorted keys and "<" escaped, so the stored text can differ from the text sent. An empty
// string counts as no data, just like null or a missing member: neither text nor kind is stored.
TEST(DriverEventSchema, DataIsStoredAsTextWithItsKind) {
  struct Case {
    const char* data;  // JSON of "data"; nullptr: left out
    std::optional<std::string> text, kind;
  };
  const Case cases[] = {
      {"12.5", "12.500000", "float64"},
      {"0.0000001", "1e-07", "float64"},  // six decimals would read back 0
      {"-0.25", "-0.250000", "float64"},
      {"3", "3", "int"},  // integers keep every digit
      {"-2", "-2", "int"},
      {"9007199254740993", "9007199254740993", "int"},
      {"18446744073709551615", "18446744073709551615", "int"},  // beyond 64 signed bits, still every digit
      {"9223372036854775808", "9223372036854775808", "int"},
      {"true", "true", "bool"},
      {"false", "false", "bool"},
      {R"("running")", "running", "string"},
      {R"([1,"a<b"])", R"([1,"a\u003cb"])", "array"},
      {R"({"b":1,"a":{"c":null}})", R"({"a":{"c":null},"b":1})", "object"},
      {"[]", "[]", "array"},
      {R"("")", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
      {nullptr, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string text = R"({"event":"alarm","tableData":{"id":"d1"})";
    // A null pointer leaves the member out altogether, which is a different input from "data":null
    // although both must give an empty pair.
    if (c.data) text += std::string(R"(,"data":)") + c.data;
    text += "}";
    auto row = Decode<DriverEventSchema>(text).ToEntity();
    // Has to stop the test on failure, since the next lines dereference the row.
    ASSERT_TRUE(row) << text << ": " << errors::Text(row.error());
    EXPECT_EQ(row->Data, c.text) << text;
    EXPECT_EQ(row->DataType, c.kind) << text;
  }
}

// Reading accepts more spellings than the test above sees written: "+7" is an int, and "T",
// "False" and "0" are booleans. A string is taken as it stands, without parsing.
TEST(DriverEventSchema, StoredDataReadsBackByItsKind) {
  struct Case {
    const char* text;
    const char* kind;
    json::Value want;
  };
  // The float32 case expects 1.1f widened to double, because the text is rounded to 32 bits first.
  // The largest unsigned integer is wrapped explicitly, as it does not fit a signed 64-bit number.
  const Case cases[] = {
      {"12.500000", "float64", 12.5},
      {"0.000000", "float64", 0.0},
      {"1.1", "float32", static_cast<double>(1.1f)},
      {"-42", "int", -42},
      {"+7", "int", 7},
      {"123456789012345678", "int", 123456789012345678},
      {"18446744073709551615", "int", json::Value(18446744073709551615u)},
      {"1e-07", "float64", 1e-7},
      {"T", "bool", true},
      {"False", "bool", false},
      {"0", "bool", false},
      {"[1,\"a\"]", "array", json::Value::array({1, "a"})},
      {"{\"a\":1}", "object", json::Value::object({{"a", 1}})},
      {"anything at all", "string", "anything at all"},
  };
  for (const auto& c : cases) {
    DriverEventSchema s;
    auto row = StoredData(c.text, c.kind);
    auto r = s.FromEntity(&row);
    ASSERT_TRUE(r) << c.kind << " " << c.text << ": " << errors::Text(r.error());
    EXPECT_EQ(s.Data, c.want) << c.kind << " " << c.text;
    if (c.want.is_number_float()) {
      EXPECT_EQ(s.Data.get<double>(), c.want.get<double>());
    }
  }
  // 1.1 read at 32 bits is not 1.1
  DriverEventSchema s;
  auto row = StoredData("1.1", "float32");
  ASSERT_TRUE(s.FromEntity(&row));
  // The value read is about 1.1000000238, so it differs from the double 1.1 from the eighth
  // decimal on.
  EXPECT_NE(s.Data.get<double>(), 1.1);
}

// Text that does not fit its kind and a kind that is not known fail with different codes. The
// whole text has to parse: one sign at most, digits after it, no leading space. Range counts too:
// 99999999999999999999 exceeds 64 unsigned bits, 1e400 exceeds a double, and 1e39 exceeds a float
// although a double could hold it.
TEST(DriverEventSchema, StoredDataThatDoesNotReadBackFails) {
  struct Case {
    const char* text;
    const char* kind;
    int64_t code;
  };
  const Case cases[] = {
      {"1.5", "int", errors::code::kDriverEventField},
      {"+-5", "int", errors::code::kDriverEventField},
      {"-+5", "int", errors::code::kDriverEventField},
      {"+", "int", errors::code::kDriverEventField},
      {"", "int", errors::code::kDriverEventField},
      {"99999999999999999999", "int", errors::code::kDriverEventField},
      {"yes", "bool", errors::code::kDriverEventField},
      {"{\"a\":1}", "array", errors::code::kDriverEventField},
      {"[1]", "object", errors::code::kDriverEventField},
      {"[1,", "array", errors::code::kDriverEventField},
      {"abc", "float64", errors::code::kDriverEventField},
      {" 1", "float64", errors::code::kDriverEventField},
      {"1e400", "float64", errors::code::kDriverEventField},
      {"1e39", "float32", errors::code::kDriverEventField},
      {"12", "number", errors::code::kDriverEventDataType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " '" + c.text + "'");
    DriverEventSchema s;
    // The row's id is "e1", so a conversion that wrote to the record before failing would replace
    // this value.
    s.ID = "kept";
    auto row = StoredData(c.text, c.kind);
    auto r = s.FromEntity(&row);
    ASSERT_FALSE(r);
    ExpectFailure(r.error(), {c.code, "tableData", ""});
    // An unknown kind is reported by its code alone, with no text.
    if (c.code == errors::code::kDriverEventDataType) {
      EXPECT_EQ(errors::Text(r.error()), "");
    } else {
      EXPECT_NE(errors::Text(r.error()), "");  // the parse error's text
    }
    EXPECT_EQ(s.ID, "kept");  // a failed conversion leaves the record alone
  }
}

// Half a pair reads as no data and is not an error. The JSON also shows that the row's empty
// table, record id and time add no members.
TEST(DriverEventSchema, DataNeedsBothTextAndKind) {
  for (auto row : {StoredData("1", std::nullopt), StoredData(std::nullopt, "int")}) {
    DriverEventSchema s;
    ASSERT_TRUE(s.FromEntity(&row));
    EXPECT_TRUE(s.Data.is_null());
    EXPECT_EQ(JSONOf(s), R"({"id":"e1"})");
  }
}

// The first two cases have a record whose id is a number or missing. The third has a valid id, so
// that only the time, written with slashes, can fail. Leaving the record out altogether is
// accepted, see EmptyPartsStayEmpty.
TEST(DriverEventSchema, ToEntityFailures) {
  struct Case {
    const char* text;
    testing::Failure want;
  };
  const Case cases[] = {
      {R"({"tableData":{"id":12}})", {errors::code::kDriverEventRecordID, "tableData", "参数中id不存在或非字符串格式"}},
      {R"({"tableData":{}})", {errors::code::kDriverEventRecordID, "tableData", "参数中id不存在或非字符串格式"}},
      {R"({"tableData":{"id":"d1"},"time":"2024/05/01 08:30:00"})", {errors::code::kDriverEventField, "time", ""}},
  };
  for (const auto& c : cases) {
    auto r = Decode<DriverEventSchema>(c.text).ToEntity();
    ASSERT_FALSE(r) << c.text;
    ExpectFailure(r.error(), c.want);
    EXPECT_NE(errors::Text(r.error()), "");
  }
}

TEST(DriverEventSchema, RoundTripThroughTheRow) {
  // The time sent below has no offset and is read in the local zone, so the zone must be set
  // before ToEntity runs.
  ScopedTZ tz(kEast8);
  auto s = Decode<DriverEventSchema>(
      R"({"id":"e1","event":"alarm","table":{"id":"t1","title":"泵"},"tableData":{"id":"d1","name":"泵1"},)"
      R"("data":{"level":2},"time":"2024-05-01 08:30:00"})");
  auto row = s.ToEntity();
  ASSERT_TRUE(row) << errors::Text(row.error());
  EXPECT_EQ(row->ID, "e1");
  EXPECT_EQ(row->Table, "t1");
  EXPECT_EQ(row->TableData, "d1");
  ASSERT_TRUE(row->Time);
  EXPECT_EQ(JSONOf(*row), R"({"id":"e1","event":"alarm","table":"t1","tableData":"d1","data":"{\"level\":2}",)"
                          R"("dataType":"object","time":"2024-05-01T08:30:00+08:00"})");

  DriverEventSchema back;
  ASSERT_TRUE(back.FromEntity(&*row));
  // table and record come back holding only their ids
  EXPECT_EQ(JSONOf(back), R"({"id":"e1","event":"alarm","table":{"id":"t1"},"tableData":{"id":"d1"},)"
                          R"("data":{"level":2},"time":"2024-05-01T08:30:00+08:00"})");
}

// Covers numbers that a detour through double or six decimals would change. 9007199254740993 is
// 2^53 + 1, which a double rounds to 9007199254740992; 9223372036854775808 is one more than a
// signed 64-bit integer holds; -3.0000000001 would come back as -3 with six decimals.
TEST(DriverEventSchema, NumbersReadBackAsTheyCame) {
  for (const char* data : {"9007199254740993", "123456789012345678", "-9223372036854775808", "9223372036854775808",
                           "18446744073709551615", "0.0000001", "12.5", "1e300", "-3.0000000001"}) {
    auto s = Decode<DriverEventSchema>(std::string(R"({"event":"x","data":)") + data + "}");
    auto row = s.ToEntity();
    ASSERT_TRUE(row) << data;
    DriverEventSchema back;
    ASSERT_TRUE(back.FromEntity(&*row)) << data;
    // as texts: a float that rounds an integer still compares equal to it
    EXPECT_EQ(back.Data.dump(), s.Data.dump()) << data << " stored as " << row->Data.value_or("<none>");
  }
}

TEST(DriverEventSchema, EmptyPartsStayEmpty) {
  ScopedTZ tz(kEast8);
  // no record: an empty record id; a table without id: no table; a time with an offset is read in it
  auto row =
      Decode<DriverEventSchema>(R"({"event":"x","table":{"id":""},"time":"2024-05-01T08:30:00+02:00"})").ToEntity();
  ASSERT_TRUE(row) << errors::Text(row.error());
  EXPECT_EQ(row->TableData, "");
  EXPECT_EQ(row->Table, "");
  EXPECT_FALSE(row->Data);

  DriverEventSchema back;
  ASSERT_TRUE(back.FromEntity(&*row));
  // The row keeps the instant, not the offset it was sent with: 08:30 at +02:00 is 06:30 UTC,
  // printed as 14:30 at +08:00. The empty table and record ids produce no members.
  EXPECT_EQ(JSONOf(back), R"({"event":"x","time":"2024-05-01T14:30:00+08:00"})");

  // A record without a time converts without error and leaves the row's time unset; the current
  // time is not filled in.
  auto no_time = Decode<DriverEventSchema>(R"({"event":"x"})").ToEntity();
  ASSERT_TRUE(no_time);
  EXPECT_FALSE(no_time->Time);
}

// A null row is an error for events, whereas DriverInstanceSchema::FromEntity accepts one and
// leaves its record unchanged.
TEST(DriverEventSchema, AbsentRow) {
  DriverEventSchema s;
  auto r = s.FromEntity(nullptr);
  ASSERT_FALSE(r);
  ExpectFailure(r.error(), {errors::code::kDriverEventNil, "", "数据为空"}, "数据为空");
}

}  // namespace
}  // namespace internal::entity
