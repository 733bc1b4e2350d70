/*
 * Checks how the four identity keys are read from a stream's incoming metadata. Full() builds a
 * complete set of keys with Hex(), a test changes one part of it, puts it into a context with
 * WithIncoming and looks at what GetMetaData makes of it. The refusal cases compare the status
 * code and the start of the error text, so both belong to what callers see.
 */
#include "internal/grpc/metadata/metadata.h"

#include <gtest/gtest.h>

#include "apiclient/driver/status.h"
#include "apiclient/metadata/metadata.h"

namespace internal::grpc::metadata {
namespace {

using apiclient::driver::Code;
using apiclient::metadata::MD;

// Two lower-case digits for each byte: "p1" gives "7031". The loop variable is unsigned because a
// plain char may be negative for the UTF-8 bytes of the Chinese names, and the shift would then
// index outside the table.
std::string Hex(const std::string& s) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  for (unsigned char ch : s) out += {d[ch >> 4], d[ch & 15]};
  return out;
}

MD Full() {
  return {{"projectid", {Hex("p1")}},
          {"driverid", {Hex("modbus")}},
          {"drivername", {Hex("驱动一")}},
          {"serviceid", {Hex("svc-1")}}};
}

TEST(StreamIdentity, DecodesTheFourKeysWhateverTheirCase) {
  // 7031 is p1 and 7032 would be p2, so the expected project shows that the first value is taken.
  MD md = {{"ProjectId", {"7031", "7032"}},
           {"DRIVERID", {Hex("modbus")}},
           {"driverName", {Hex("驱动一")}},
           {"serviceid", {"5356432D31"}}};  // upper-case digits
  auto m = GetMetaData(apiclient::metadata::WithIncoming(ctx::Context::Background(), md));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(*m, (MetaData{"p1", "modbus", "驱动一", "SVC-1"}));
  EXPECT_EQ(fmt::format("{}", *m), "{ProjectId:p1 DriverId:modbus DriverName:驱动一 ServiceId:SVC-1}");
  EXPECT_EQ(*json::Marshal(*m), R"({"projectId":"p1","driverId":"modbus","driverName":"驱动一","serviceId":"SVC-1"})");
}

TEST(StreamIdentity, EmptyValuesAreAccepted) {
  MD md = Full();
  // One value of no digits, which decodes to empty text. A key with an empty value list is refused
  // instead.
  md["drivername"] = {""};
  auto m = GetMetaData(apiclient::metadata::WithIncoming(ctx::Context::Background(), md));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->DriverName, "");
}

TEST(StreamIdentity, RefusalsCarryTheirStatus) {
  struct Case {
    const char* name;
    std::function<void(MD&)> change;
    Code code;
    std::string text;  // prefix
  };
  const std::vector<Case> cases = {
      {"no project", [](MD& m) { m.erase("projectid"); }, Code::NotFound, "项目id为空"},
      {"no driver", [](MD& m) { m.erase("driverid"); }, Code::NotFound, "驱动id为空"},
      {"no service", [](MD& m) { m.erase("serviceid"); }, Code::NotFound, "服务id为空"},
      {"key without value", [](MD& m) { m["serviceid"].clear(); }, Code::NotFound, "服务id为空"},
      {"no driver name", [](MD& m) { m.erase("drivername"); }, Code::NotFound, "驱动name"},
      {"odd project", [](MD& m) { m["projectid"] = {"7"}; }, Code::Unavailable, "项目id,odd length"},
      {"bad project", [](MD& m) { m["projectid"] = {"7g"}; }, Code::Unavailable, "项目id,invalid hex byte U+0067 'g'"},
      {"bad service", [](MD& m) { m["serviceid"] = {"zz"}; }, Code::Unavailable, "服务id,"},
      {"bad driver", [](MD& m) { m["driverid"] = {"x"}; }, Code::Unavailable, "驱动id,"},
      {"bad driver name", [](MD& m) { m["drivername"] = {"0"}; }, Code::Unavailable, "驱动name,"},
      // the missing key wins over a bad value of an earlier one
      {"bad project, no service",
       [](MD& m) {
         m["projectid"] = {"q"};
         m.erase("serviceid");
       },
       Code::NotFound, "服务id为空"},
  };
  for (const auto& tc : cases) {
    MD md = Full();
    tc.change(md);
    auto m = GetMetaData(apiclient::metadata::WithIncoming(ctx::Context::Background(), md));
    ASSERT_FALSE(m) << tc.name;
    EXPECT_EQ(apiclient::driver::CodeOf(m.error()), tc.code) << tc.name;
    EXPECT_TRUE(errors::Text(m.error()).starts_with(tc.text)) << tc.name << ": " << m.error();
  }
  // A context that never went through WithIncoming has no metadata to search, which has a code of
  // its own, apart from that of a missing key.
  auto none = GetMetaData(ctx::Context::Background());
  ASSERT_FALSE(none);
  EXPECT_EQ(apiclient::driver::CodeOf(none.error()), Code::DataLoss);
  EXPECT_EQ(errors::Text(none.error()), "无法获取元数据");
}

}  // namespace
}  // namespace internal::grpc::metadata
