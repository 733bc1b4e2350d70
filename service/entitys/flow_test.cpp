/*
 * Checks how flows, events, handlers and warnings convert between stored rows and decoded schemas,
 * and how a driver event travels as JSON. The round-trip tests decode a schema from JSON, turn it
 * into a row with ToEntity, read that row into a fresh schema with FromEntity and compare the
 * encoded results, which exercises the JSON field lists as well. The failure tests break members
 * on purpose and compare the start of the error text, which pins the order of treatment. Tests
 * that compare local times fix the zone first, and the expiry test brings its own clock.
 */
#include "service/entitys/flow.h"

#include <gtest/gtest.h>

#include <cmath>

#include "service/entitys/entitys_testing.h"
#include "service/util/timex/timex.h"

namespace service::entitys {
namespace {

using testing::At;
using testing::Decode;
using testing::ExpectFails;
using testing::JSONOf;
using testing::kEast8;
using testing::ScopedTZ;

// A time text that does not parse (a named text: assigning the literal inside the case lambdas trips
// GCC 12's -Wrestrict on the library's own copy).
const std::string kBadTime = "x";

// An object that cannot be encoded.
JSONMap Unencodable() { return JSONMap{{"x", json::Value(std::nan(""))}}; }

// The names are part of the stored data: a changed constant would point the code at another table.
TEST(FlowEntities, TableNames) {
  EXPECT_EQ(Flow{}.TableName(), "flow");
  EXPECT_EQ(Event{}.TableName(), "event");
  EXPECT_EQ(EventHandler{}.TableName(), "event_handler");
  EXPECT_EQ(Warning{}.TableName(), "warning");
}

// Each case gives the input, the row as JSON and the schema read back. The last two differ on
// purpose, since the row holds JSON texts and empty objects vanish on the way back. The input key
// "ID" also shows that decoding accepts a key in another letter case.
TEST(FlowSchema, RoundTripsThroughTheRow) {
  // Without a fixed zone the expected offsets would depend on the machine: "2024-05-01T08:30:00Z"
  // appears as 16:30 only at +08:00.
  ScopedTZ tz(kEast8);
  struct Case {
    const char* in;
    const char* row;
    const char* back;
  } cases[] = {
      {"{}", "{}", "{}"},
      // settings are stored only with members; flow, extra and an empty publish list are stored as they are
      {R"({"ID":"f1","name":"巡检","flow":{},"settings":{},"extra":{},"publishFlow":[],"type":"",)"
       R"("disable":false,"hasNoPublish":true,"status":"draft","i18nProp":{"en":"Patrol"}})",
       R"({"id":"f1","name":"巡检","flow":"{}","disable":false,"extra":"{}","publishFlow":"[]","status":"draft",)"
       R"("hasNoPublish":true,"i18nProp":"{\"en\":\"Patrol\"}"})",
       R"({"id":"f1","name":"巡检","disable":false,"status":"draft","hasNoPublish":true,)"
       R"("i18nProp":{"en":"Patrol"}})"},
      {R"({"settings":{"triggerType":"command"},"createTime":"2024-05-01","startTime":"2024-05-01 08:30:00",)"
       R"("modifyTime":"2024-05-01T08:30:00Z","endTime":"2200-01-01T00:00:00"})",
       R"({"settings":"{\"triggerType\":\"command\"}","createTime":"2024-05-01T00:00:00+08:00",)"
       R"("modifyTime":"2024-05-01T16:30:00+08:00","startTime":"2024-05-01T08:30:00+08:00",)"
       R"("endTime":"2200-01-01T00:00:00+08:00"})",
       R"({"settings":{"triggerType":"command"},"createTime":"2024-05-01T00:00:00+08:00",)"
       R"("modifyTime":"2024-05-01T16:30:00+08:00","startTime":"2024-05-01T08:30:00+08:00",)"
       R"("endTime":"2200-01-01T00:00:00+08:00"})"},
  };
  // a text with "Z" is read in UTC, one without a zone as a local clock reading
  for (const auto& c : cases) {
    auto row = Decode<FlowSchema>(c.in).ToEntity();
    ASSERT_TRUE(row) << errors::Text(row.error());
    EXPECT_EQ(JSONOf(*row), c.row) << c.in;
    FlowSchema back;
    // Runs on the system clock, so the end time in the cases lies in 2200; once it had passed, the
    // result would gain an "invalid" key and the comparison would fail.
    ASSERT_TRUE(back.FromEntity(&*row));
    EXPECT_EQ(JSONOf(back), c.back) << c.in;
  }
}

// Nearly every case breaks two members, the one expected in the error and one treated later.
// Moving a step in ToEntity then changes the reported name and fails the test.
TEST(FlowSchema, ToEntityStopsAtTheFirstBadMemberInOrder) {
  struct Case {
    // The lambdas capture nothing, so they convert to plain function pointers; kBadTime is usable
    // in them because it lives at namespace scope.
    void (*set)(FlowSchema&);
    const char* want_prefix;
  } cases[] = {
      {[](FlowSchema& s) {
         s.Flow = Unencodable();
         s.CreateTime = kBadTime;
       },
       "flowSchema field flow err, json: "},
      {[](FlowSchema& s) {
         s.Settings = Unencodable();
         s.CreateTime = kBadTime;
       },
       "flowSchema field settings err, "},
      {[](FlowSchema& s) {
         // Has the form of a date, but month 13 must be refused and not carried over into the next
         // year.
         s.CreateTime = "2024-13-01";
         s.EndTime = kBadTime;
       },
       "flowSchema field createTime err, "},
      {[](FlowSchema& s) {
         s.ModifyTime = kBadTime;
         s.StartTime = kBadTime;
       },
       "flowSchema field modifyTime err, "},
      {[](FlowSchema& s) {
         s.StartTime = kBadTime;
         s.Extra = Unencodable();
       },
       "flowSchema field startTime err, "},
      {[](FlowSchema& s) {
         s.EndTime = kBadTime;
         s.Extra = Unencodable();
       },
       "flowSchema field endTime err, "},
      {[](FlowSchema& s) {
         s.Extra = Unencodable();
         s.PublishFlow = std::vector<JSONMap>{Unencodable()};
       },
       "flowSchema field extra err, "},
      {[](FlowSchema& s) {
         s.PublishFlow = std::vector<JSONMap>{Unencodable()};
         s.I18nProp = Unencodable();
       },
       "flowSchema field publishFlow err, "},
      {[](FlowSchema& s) { s.I18nProp = Unencodable(); }, "flowSchema field I18nProp err, "},
  };
  for (const auto& c : cases) {
    FlowSchema s;
    c.set(s);
    ExpectFails(s.ToEntity(), c.want_prefix);
  }
}

// Counterpart for reading a row. Several bad values are valid JSON of the wrong kind, so the
// checks cover the kind as well as the syntax.
TEST(FlowSchema, FromEntityStopsAtTheFirstBadMemberInOrder) {
  ExpectFails(FlowSchema{}.FromEntity(nullptr), "flow is nil");
  // ExpectFails compares only the beginning, so the full text is checked here as well.
  EXPECT_EQ(errors::Text(FlowSchema{}.FromEntity(nullptr).error()), "flow is nil");
  struct Case {
    void (*set)(Flow&);
    const char* want_prefix;
  } cases[] = {
      {[](Flow& f) {
         // Valid JSON, but a list where an object is required.
         f.Flow = "[]";
         f.Settings = "x";
       },
       "flow field flow err, "},
      {[](Flow& f) {
         // A present but empty text is not taken as "no settings"; it fails because it is not
         // JSON.
         f.Settings = "";
         f.Extra = "x";
       },
       "flow field settings err, "},
      {[](Flow& f) {
         f.Extra = "1";
         f.PublishFlow = "{}";
       },
       "flow field extra err, "},
      {[](Flow& f) {
         // An object where a list is required, the reverse of the flow case.
         f.PublishFlow = "{}";
         f.I18nProp = "x";
       },
       "flow field publishFlow err, "},
      {[](Flow& f) { f.I18nProp = "x"; }, "flow field I18nProp err, "},
  };
  for (const auto& c : cases) {
    Flow row;
    c.set(row);
    ExpectFails(FlowSchema{}.FromEntity(&row), c.want_prefix);
  }
}

// An end time counts as past only when its whole second lies before the clock's. Expiry can turn
// the flag to true but never clears it: a flow marked invalid stays so with a future end.
TEST(FlowSchema, FlowPastItsEndIsInvalid) {
  // The half second matters: an end at 00:30:00 is earlier than this moment, yet falls in the same
  // second and must leave the flag alone.
  ctx::FakeClock clock(At("2024-05-01T00:30:00.5Z").Point());
  struct Case {
    const char* end;  // empty: no end time
    std::optional<bool> flag;
    std::optional<bool> want;
  } cases[] = {
      {"2024-05-01T00:29:59.999Z", false, true},  // an earlier second
      {"2024-04-01T00:00:00Z", std::nullopt, true},
      {"2024-05-01T00:30:00Z", false, false},  // the current second is not past
      {"2024-05-01T00:30:00.9Z", std::nullopt, std::nullopt},
      {"2024-06-01T00:00:00Z", true, true},
      {"", std::nullopt, std::nullopt},
      {"", false, false},
  };
  for (const auto& c : cases) {
    Flow row;
    // Tests the first character, so the empty text leaves EndTime absent.
    if (*c.end) row.EndTime = At(c.end);
    row.Invalid = c.flag;
    FlowSchema s;
    ASSERT_TRUE(s.FromEntity(&row, clock));
    EXPECT_EQ(s.Invalid, c.want) << c.end;
  }
}

TEST(EventSchema, SettingsAreStoredEvenWhenEmptyAndHandlersOnlyComeFromTheRow) {
  auto row = Decode<EventSchema>(R"({"id":"e1","name":"超温","settings":{},"handlers":[{"id":"h1"}],)"
                                 R"("handlersIds":["h1"]})")
                 .ToEntity();
  ASSERT_TRUE(row);
  // The empty object is kept, where a flow would leave its settings absent.
  EXPECT_EQ(row->Settings, "{}");
  // The input names handler h1 in both lists, and neither may reach the row.
  EXPECT_TRUE(row->Handlers.empty());
  EXPECT_TRUE(row->HandlersIds.empty());
  EventSchema s;
  s.Settings = Unencodable();
  ExpectFails(s.ToEntity(), "eventSchema field settings err, ");
}

TEST(EventSchema, HandlerIdsTravelOnlyWithLoadedHandlers) {
  Event row;
  row.ID = "e1";
  // Ids without loaded handlers: the schema below must come out with the event's id alone.
  row.HandlersIds = {"h1", "h2"};
  EventSchema bare;
  ASSERT_TRUE(bare.FromEntity(&row));
  EXPECT_EQ(JSONOf(bare), R"({"id":"e1"})");

  row.Handlers.resize(2);
  row.Handlers[0].ID = "h1";
  // The handler's schema has no member for the event id, so the expected JSON shows only "id" for
  // this handler.
  row.Handlers[0].EventID = "e1";  // not written back
  row.Handlers[1].Name = "通知";
  EventSchema loaded;
  ASSERT_TRUE(loaded.FromEntity(&row));
  EXPECT_EQ(JSONOf(loaded), R"({"id":"e1","handlers":[{"id":"h1"},{"handlername":"通知"}],"handlersIds":["h1","h2"]})");

  // Adds a third handler at index 2 with broken settings. The first two convert, so the error must
  // name [2] and then carry the handler's own message.
  row.Handlers.resize(3);
  row.Handlers[2].Settings = "[";
  // Valid settings, so that the failure can only come from the handlers.
  row.Settings = "{}";
  ExpectFails(EventSchema{}.FromEntity(&row), "event field handlers index [2] err, eventHandler field settings err, ");
  // The broken handler is still in place, so both parts are now bad and the settings must win.
  row.Settings = "x";  // settings come before the handlers
  ExpectFails(EventSchema{}.FromEntity(&row), "event field settings err, ");
  EXPECT_EQ(errors::Text(EventSchema{}.FromEntity(nullptr).error()), "event is nil");
}

TEST(EventHandlerSchema, ConvertsBothWays) {
  auto row =
      Decode<EventHandlerSchema>(R"({"id":"h1","handlername":"通知","settings":{},"event":{"name":"n"}})").ToEntity();
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->Settings);  // stored only with members
  EXPECT_EQ(row->EventID, "");  // the event is present: its empty id is taken
  EXPECT_FALSE(row->Event);
  // The second input has settings with a member and an event with an id, so both must now reach
  // the row.
  row = Decode<EventHandlerSchema>(R"({"settings":{"a":1},"event":{"id":"e1"}})").ToEntity();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Settings, R"({"a":1})");
  EXPECT_EQ(row->EventID, "e1");

  EventHandlerSchema back;
  ASSERT_TRUE(back.FromEntity(&*row));
  EXPECT_EQ(JSONOf(back), R"({"settings":{"a":1}})");  // the event id alone is not written back
  // Simulates a loaded event; with it present, the "event" key appears in the output.
  row->Event = Event{};
  row->Event->ID = "e1";
  EventHandlerSchema with_event;
  ASSERT_TRUE(with_event.FromEntity(&*row));
  EXPECT_EQ(JSONOf(with_event), R"({"settings":{"a":1},"event":{"id":"e1"}})");

  // An error two levels down keeps the whole path: handler, event, then settings.
  row->Event->Settings = "x";
  ExpectFails(EventHandlerSchema{}.FromEntity(&*row), "eventHandler field event err, event field settings err, ");
  EventHandlerSchema bad;
  bad.Settings = Unencodable();
  // This message spells the member "Settings" with a capital, unlike the event's "settings"; the
  // text is compared exactly.
  ExpectFails(bad.ToEntity(), "eventHandlerSchema field Settings err, ");
  EXPECT_EQ(errors::Text(EventHandlerSchema{}.FromEntity(nullptr).error()), "eventHandler is nil");
}

// Covers the three forms a type can take in the row: plain text, list text and none. The object
// case does not return to its first form, because only lists are decoded again.
TEST(WarningSchema, TypeIsATextOrAListOfTexts) {
  struct Case {
    const char* in;                  // the shape's JSON
    std::optional<std::string> row;  // the stored type
    const char* back;                // the shape's JSON from that row
  } cases[] = {
      {R"({"type":"alarm"})", "alarm", R"({"type":"alarm"})"},
      {R"({"type":["高温","低压"]})", R"(["高温","低压"])", R"({"type":["高温","低压"]})"},
      {R"({"type":""})", "", R"({"type":""})"},  // a present type is written, empty too
      {R"({"type":null})", std::nullopt, "{}"},
      {R"({"type":{"k":1}})", R"({"k":1})", R"({"type":"{\"k\":1}"})"},
  };
  for (const auto& c : cases) {
    auto row = Decode<WarningSchema>(c.in).ToEntity();
    ASSERT_TRUE(row) << c.in;
    // Compares optionals, so an absent type and an empty text count as different results.
    EXPECT_EQ(row->Type, c.row) << c.in;
    WarningSchema back;
    ASSERT_TRUE(back.FromEntity(&*row));
    EXPECT_EQ(JSONOf(back), c.back) << c.in;
  }
  Warning empty_list;
  // An empty list must come back as an empty array, not as the text "[]" and not as null.
  empty_list.Type = "[]";
  WarningSchema s;
  ASSERT_TRUE(s.FromEntity(&empty_list));
  EXPECT_EQ(s.Type, json::Value::array());

  Warning bad;
  bad.Type = "[1,2";
  // A second bad member, treated later; the error must still be about the type.
  bad.Other = "x";
  auto r = WarningSchema{}.FromEntity(&bad);
  ExpectFails(r, "解序列化报警类型失败:");
  // A longer text than the prefix proves that the decoder's reason was appended.
  EXPECT_GT(errors::Text(r.error()).size(), std::string("解序列化报警类型失败:").size());  // the decoder's text
  WarningSchema unencodable;
  // NaN has no JSON form, so the list cannot be turned into text.
  unencodable.Type = json::Value::array({std::nan("")});
  ExpectFails(unencodable.ToEntity(), "序列化报警类型失败:json: unsupported value: NaN");
}

// First checks what the row keeps, then reads it back twice: once with only the record loaded,
// once with a user and the worksheet too.
TEST(WarningSchema, ConvertsBothWays) {
  ScopedTZ tz(kEast8);
  auto in = Decode<WarningSchema>(
      R"({"id":"w1","level":"high","uid":"D-1","status":"","interval":0,"handle":false,"alert":true,)"
      R"("table":{"id":"t1","title":"设备"},"tableData":{"id":7,"name":"泵"},"fields":[],"recoveryFields":[{"v":1}],)"
      R"("time":"2024-05-01","recoveryTime":"2024-05-01 08:30:00","other":{},"warnTag":{"tag":"T1"},)"
      R"("timesOfPlay":3,"handleUser":{"id":"u1"},"confirmUser":{"id":"u2","name":"李四"},"warnMode":"sms"})");
  auto row = in.ToEntity();
  ASSERT_TRUE(row) << errors::Text(row.error());
  // The input did have a time, "2024-05-01"; it is dropped without an error.
  EXPECT_FALSE(row->Time);  // stamped by the store on insert
  // The empty status becomes absent, unlike an empty type, which is stored.
  EXPECT_FALSE(row->Status);
  EXPECT_EQ(row->TableID, "t1");
  // The record id was the number 7 and is turned into text.
  EXPECT_EQ(row->TableDataID, "7");
  EXPECT_FALSE(row->TableData);
  EXPECT_EQ(row->Fields, "[]");  // stored also when empty
  EXPECT_EQ(row->Other, "{}");
  EXPECT_EQ(row->HandleUserID, "u1");
  EXPECT_EQ(row->ConfirmUserID, "u2");
  // Only the id of the user is taken over; the nested user itself stays out of the row.
  EXPECT_FALSE(row->HandleUser);

  // Plays the part of the store's stamp, so that the time shows up in the output: 00:30 UTC is
  // 08:30 at +08:00.
  row->Time = At("2024-05-01T00:30:00Z");
  row->TableData = R"({"id":"r1"})";
  WarningSchema back;
  // The interval 0 and handle false survive because they are present values, while the empty
  // fields and other disappear.
  ASSERT_TRUE(back.FromEntity(&*row));
  // the worksheet, record and user ids are not written back; only loaded rows and the record text are
  EXPECT_EQ(JSONOf(back), R"({"id":"w1","level":"high","uid":"D-1","interval":0,"tableData":{"id":"r1"},)"
                          R"("recoveryFields":[{"v":1}],"time":"2024-05-01T08:30:00+08:00",)"
                          R"("recoveryTime":"2024-05-01T08:30:00+08:00","warnTag":{"tag":"T1"},"timesOfPlay":3,)"
                          R"("handle":false,"alert":true,"warnMode":"sms"})");

  // Loads the confirming user but not the handling one, although the row has both ids.
  row->ConfirmUser = User{};
  row->ConfirmUser->ID = "u2";
  row->Table = Table{};
  row->Table->ID = "t1";
  WarningSchema loaded;
  ASSERT_TRUE(loaded.FromEntity(&*row));
  ASSERT_TRUE(loaded.ConfirmUser);
  EXPECT_EQ(loaded.ConfirmUser->ID, "u2");
  ASSERT_TRUE(loaded.Table);
  EXPECT_EQ(loaded.Table->ID, "t1");
  // HandleUserID is still "u1", which shows that an id alone never produces a user.
  EXPECT_FALSE(loaded.HandleUser);
  EXPECT_EQ(errors::Text(WarningSchema{}.FromEntity(nullptr).error()), "warning is nil");
}

// The same method as for flows: a case that breaks two members expects the one treated first.
// Reordering steps in either direction changes which message callers receive.
TEST(WarningSchema, FailuresFollowTheOrderOfTreatment) {
  struct ToCase {
    void (*set)(WarningSchema&);
    const char* want_prefix;
  } to_cases[] = {
      {[](WarningSchema& s) {
         s.RecoveryTime = kBadTime;
         s.ConfirmTime = kBadTime;
       },
       "warningSchema field recoveryTime err, "},
      {[](WarningSchema& s) {
         s.ConfirmTime = kBadTime;
         s.HandleTime = kBadTime;
       },
       "warningSchema field confirmTime err, "},
      {[](WarningSchema& s) {
         s.HandleTime = kBadTime;
         s.Other = Unencodable();
       },
       "warningSchema field handleTime err, "},
      {[](WarningSchema& s) {
         s.Other = Unencodable();
         s.WarnTag = Unencodable();
       },
       "warningSchema field other err, "},
      {[](WarningSchema& s) {
         s.WarnTag = Unencodable();
         s.Fields = std::vector<JSONMap>{Unencodable()};
       },
       "warningSchema field warnTag err, "},
      {[](WarningSchema& s) {
         s.Fields = std::vector<JSONMap>{Unencodable()};
         s.RecoveryFields = std::vector<JSONMap>{Unencodable()};
       },
       "warningSchema field fields err, "},
      {[](WarningSchema& s) { s.RecoveryFields = std::vector<JSONMap>{Unencodable()}; },
       "warningSchema field recoveryFields err, "},
      {[](WarningSchema& s) {
         // Type is treated before the times, so its error hides the bad recovery time.
         s.Type = json::Value::array({std::nan("")});
         s.RecoveryTime = kBadTime;
       },
       "序列化报警类型失败:"},
  };
  for (const auto& c : to_cases) {
    WarningSchema s;
    c.set(s);
    ExpectFails(s.ToEntity(), c.want_prefix);
  }
  struct FromCase {
    void (*set)(Warning&);
    const char* want_prefix;
  } from_cases[] = {
      {[](Warning& w) {
         w.Type = "[x";
         w.Other = "x";
       },
       "解序列化报警类型失败:"},
      {[](Warning& w) {
         w.Other = "x";
         w.WarnTag = "x";
       },
       "warning field other err, "},
      {[](Warning& w) {
         w.WarnTag = "x";
         w.Fields = "x";
       },
       "warning field warnTag err, "},
      {[](Warning& w) {
         w.Fields = "{}";
         w.RecoveryFields = "x";
       },
       "warning field fields err, "},
      {[](Warning& w) {
         w.RecoveryFields = "{}";
         w.TableData = "x";
       },
       "warning field recoveryFields err, "},
      {[](Warning& w) {
         w.Table = Table{};
         // The nested worksheet fails on its own schema text before the record text is looked at.
         w.Table->Schema = "x";
         w.TableData = "x";
       },
       "warning field table err, "},
      {[](Warning& w) {
         // A list where the record must be an object; the bad user behind it is not reached.
         w.TableData = "[]";
         w.ConfirmUser = User{};
         w.ConfirmUser->Permission = "x";
       },
       "warning field tableData err, "},
      {[](Warning& w) {
         // Both users are broken. The confirming one is converted first, and the message also
         // names the user's own field.
         w.ConfirmUser = User{};
         w.ConfirmUser->Permission = "x";
         w.HandleUser = User{};
         w.HandleUser->Extra = "x";
       },
       "warning field confirmUser err, user field permission err, "},
      {[](Warning& w) {
         w.HandleUser = User{};
         w.HandleUser->Extra = "x";
       },
       "warning field handleUser err, "},
  };
  for (const auto& c : from_cases) {
    Warning row;
    c.set(row);
    ExpectFails(WarningSchema{}.FromEntity(&row), c.want_prefix);
  }
}

// The field list of DriverEvent has no kOmit, so a missing value is written as null and a receiver
// finds all five keys in each document.
TEST(DriverEvent, TravelsWithEveryKey) {
  auto ev =
      Decode<DriverEvent>(R"({"table":"t1","id":"d1","eventId":"overheat","time":1714523400123,"data":{"v":98.5}})");
  // A millisecond value this large would be damaged by a 32-bit integer.
  EXPECT_EQ(ev.UnixTime, 1714523400123);
  EXPECT_EQ(ev.Data, json::Value::object({{"v", 98.5}}));
  // Leaves out both time and data. Decoding accepts that, and the time stays absent; it does not
  // become 0.
  auto no_time = Decode<DriverEvent>(R"({"table":"t1","id":"d1","eventId":"e"})");
  EXPECT_FALSE(no_time.UnixTime);
  EXPECT_EQ(JSONOf(no_time), R"({"table":"t1","id":"d1","eventId":"e","time":null,"data":null})");
  // With nothing missing, encoding gives back the input text exactly, key order included.
  EXPECT_EQ(JSONOf(ev), R"({"table":"t1","id":"d1","eventId":"overheat","time":1714523400123,"data":{"v":98.5}})");
}

}  // namespace
}  // namespace service::entitys
