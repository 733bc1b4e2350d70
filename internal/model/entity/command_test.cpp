/*
 * Pins the JSON form of the table, device, reload, command, tag-write and batch types. The tests
 * decode a text or fill a struct and mostly compare the encoded result with a literal, so a
 * renamed key, a changed field order or a dropped null fails here. The round trips start from
 * texts already in the encoder's own form: compact, with every key present in the order of the
 * JSON_FIELDS lists. Others leave keys out, add unknown ones or give a wrong type.
 */
#include "internal/model/entity/command.h"

#include <gtest/gtest.h>

#include "internal/model/entity/device.h"
#include "internal/model/entity/entity_testing.h"

namespace internal::entity {
namespace {

using testing::Decode;
using testing::JSONOf;

TEST(DeviceTypes, EveryMemberIsWrittenAbsentOnesAsNull) {
  TableSchema table;
  table.ID = "t1";
  EXPECT_EQ(JSONOf(table), R"({"id":"t1","device":null,"devices":null})");

  // The inner braces add one default device; a single empty pair would leave the list empty. The
  // device's own settings are a plain member and come out as an object of empty texts and nulls,
  // while the table's optional Device comes out as null.
  table.Devices = std::vector<TableDataSchemaConfig>{{}};
  table.Devices->front().ID = "d1";
  EXPECT_EQ(JSONOf(table),
            R"({"id":"t1","device":null,"devices":[{"id":"d1","name":"","device":{"driver":"","groupId":"",)"
            R"("settings":null,"tags":null,"commands":null,"events":null},"disable":false,"off":false}]})");
}

// The table's events are [] and the device's are null, so the exact comparison at the end also
// proves that an empty list and an absent one stay apart.
TEST(DeviceTypes, RoundTripKeepsSettingsTagsAndFlags) {
  const std::string text =
      R"({"id":"t1","device":{"driver":"modbus","groupId":"g1","settings":{"host":"10.0.0.2","port":502},)"
      R"("tags":[{"id":"temp","type":"float"}],"commands":[{"name":"start"}],"events":[]},)"
      R"("devices":[{"id":"d1","name":"泵1","device":{"driver":"modbus","groupId":"g1","settings":{"slave":1},)"
      R"("tags":null,"commands":null,"events":null},"disable":true,"off":true}]})";
  auto table = Decode<TableSchema>(text);
  ASSERT_TRUE(table.Device);
  EXPECT_EQ(table.Device->Tags->front().at("id"), "temp");
  EXPECT_TRUE(table.Devices->front().Disable);
  EXPECT_TRUE(table.Devices->front().Off);
  EXPECT_EQ(JSONOf(table), text);
}

TEST(DriverInstanceAutoReload, MethodIsNeverWrittenNorRead) {
  auto a =
      Decode<DriverInstanceAutoReload>(R"({"enable":true,"cronExpression":"0 */5 * * * ?","Method":"x","method":"y"})");
  EXPECT_TRUE(a.Enable);
  EXPECT_EQ(a.CronExpression, "0 */5 * * * ?");
  EXPECT_EQ(a.Method, "");
  // A non-empty value shows that the writer skips the member itself, not just an empty text.
  a.Method = "changed";
  EXPECT_EQ(JSONOf(a), R"({"enable":true,"cronExpression":"0 */5 * * * ?"})");
  // also when decoded from an untyped map, as the timed reload does
  DriverInstanceAutoReload b;
  // The capitalised Enable still fills its member, so Method stays empty because the field list
  // lacks it, not because of its spelling.
  ASSERT_EQ(json::FromValue(json::Value::object({{"Enable", true}, {"Method", "m"}}), b), nullptr);
  EXPECT_TRUE(b.Enable);
  EXPECT_EQ(b.Method, "");
}

TEST(Command, EveryKeyIsWrittenAndRetryDefaultsToZero) {
  auto c = Decode<Command>(R"({"table":"t1","tableData":"d1","name":"start"})");
  EXPECT_EQ(c.Retry, 0);
  EXPECT_EQ(JSONOf(c), R"({"table":"t1","tableData":"d1","name":"start","tableId":"","tableDataId":"","type":"",)"
                       R"("retry":0,"params":null,"paramsScript":"","signatures":null,"authorizers":null})");
}

TEST(Command, RoundTripOfAFullBody) {
  const std::string text =
      R"({"table":"t1","tableData":"d1","name":"setSpeed","tableId":"t9","tableDataId":"r9","type":"control",)"
      R"("retry":2,"params":{"a":"it's","speed":3.5},"paramsScript":"function handler(p){return p}",)"
      R"("signatures":[{"username":"张三","authorizer":["u2"],"causeDescription":"维护"}],"authorizers":["u2","u3"]})";
  auto c = Decode<Command>(text);
  EXPECT_EQ(c.Retry, 2);
  EXPECT_EQ(c.Signatures->front().Username, "张三");
  EXPECT_EQ(JSONOf(c), text);
}

// A fraction and a quoted number are both refused, not cut or converted to 1.
TEST(Command, RetryMustBeAnInteger) {
  Command c;
  EXPECT_NE(json::Unmarshal(R"({"retry":1.5})", c), nullptr);
  EXPECT_NE(json::Unmarshal(R"({"retry":"1"})", c), nullptr);
}

TEST(WriteTag, ParamsKeepTheirValue) {
  // Each text is spliced in as raw JSON and must be compact, since the output is compared exactly:
  // 7 may not come back as 7.0, nor "on" without its quotes.
  for (const char* params : {"12.5", "7", R"("on")", R"({"a":[1,2],"b":null})", "true", "null"}) {
    std::string text = std::string(R"({"table":"t1","tableData":"d1","id":"speed","params":)") + params + "}";
    auto w = Decode<WriteTag>(text);
    EXPECT_EQ(w.Params, *json::Parse(params)) << params;
    EXPECT_EQ(JSONOf(w), text);
  }
}

// The query is JSON inside a string, so its escaped quotes must survive undecoded. The batch's
// signatures are filled while the command's are null, which shows that the two lists do not mix.
TEST(BatchRunConfig, RoundTripAndDefaults) {
  const std::string text =
      R"({"tableId":"t1","tableDataIds":["d1","d2"],"query":"{\"filter\":{\"a\":1}}","type":"sync",)"
      R"("delayTime":500,"command":{"table":"","tableData":"","name":"start","tableId":"","tableDataId":"",)"
      R"("type":"","retry":1,"params":{"x":1},"paramsScript":"","signatures":null,"authorizers":null},)"
      R"("signatures":[{"username":"u","authorizer":null,"causeDescription":""}],"authorizers":["u9"]})";
  auto b = Decode<BatchRunConfig>(text);
  EXPECT_EQ(b.DelayTime, 500);
  EXPECT_EQ(b.Command.Name, "start");
  EXPECT_EQ(JSONOf(b), text);

  EXPECT_EQ(JSONOf(BatchRunConfig{}),
            R"({"tableId":"","tableDataIds":null,"query":"","type":"","delayTime":0,"command":{"table":"",)"
            R"("tableData":"","name":"","tableId":"","tableDataId":"","type":"","retry":0,"params":null,)"
            R"("paramsScript":"","signatures":null,"authorizers":null},"signatures":null,"authorizers":null})");
}

}  // namespace
}  // namespace internal::entity
