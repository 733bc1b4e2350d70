// The numeric conversion of command parameters, as a table of settings, inputs and outcomes.
#include <gtest/gtest.h>

#include "internal/bll/convert.h"

namespace internal::bll {
namespace {

// Yields the response code carried by the error, or 0 when there is none, which is what a table
// row expects if it names no code.
int64_t CodeOf(const errors::Error& e) {
  const auto* r = errors::UnWrapResponse(e);
  return r ? r->Code : 0;
}

// A value span of 100 lies over a raw span of 4095: 50 becomes 50 / 100 * 4095 = 2047.5, which a
// double holds exactly, while 33 becomes 1351.35, which it does not, so 33 comes back.
const char* kRange = R"({"tagValue": {"minValue": 0, "maxValue": 100, "minRaw": 0, "maxRaw": 4095}})";

// Each row runs one conversion from JSON texts, so integers, unsigned integers and floats reach
// convertValue in the kind they are written in.
TEST(ConvertValue, Table) {
  struct Case {
    const char* name;
    const char* settings;
    const char* value;
    const char* want;  // the JSON of the result
    int64_t code = 0;
  };
  // Rows whose `want` equals the input show the fallback: 12.345 with "fixed" 2 rounds to 12.35,
  // which no double holds, so 12.345 returns. With "fixed" 0 and "mod" 0.25, 2.4 is first rounded
  // to 2 and then multiplied to 0.5; the other order would give 0.6, rounded to 1.
  const std::vector<Case> cases = {
      {"mapped exactly", kRange, "50", "2047.5"},
      {"mapped inexactly keeps the input", kRange, "33", "33"},
      {"limited above", R"({"tagValue": {"minValue": 0, "maxValue": 100}})", "150", "100.0"},
      {"mapped from the unlimited input", kRange, "150", "6142.5"},
      {"limited below", R"({"tagValue": {"minValue": 0}})", "-5", "0.0"},
      {"equal bounds: no mapping", R"({"tagValue": {"minValue": 10, "maxValue": 10, "minRaw": 0, "maxRaw": 5}})", "50",
       "10.0"},
      {"bounds as texts", R"({"tagValue": {"minValue": "0", "maxValue": "100", "minRaw": "0", "maxRaw": "4095"}})",
       "50", "2047.5"},
      {"a bound text that does not read is absent",
       R"({"tagValue": {"minValue": "abc", "maxValue": "100", "minRaw": "0", "maxRaw": "4095"}})", "-5", "-5.0"},
      {"NaN and infinite bound texts are absent", R"({"tagValue": {"minValue": "NaN", "maxValue": "Inf"}})", "-5",
       "-5.0"},
      {"tagValue of another kind is absent", R"({"tagValue": [1, 2]})", "7", "7.0"},
      {"division kept to 16 places", R"({"tagValue": {"minValue": 0, "maxValue": 3, "minRaw": 0, "maxRaw": 3}})", "1",
       "1"},  // 0.3333333333333333 * 3 = 0.9999999999999999 has no exact float
      {"fixed 2 inexact", R"({"fixed": 2})", "12.345", "12.345"},
      {"fixed 0", R"({"fixed": 0})", "12.345", "12.0"},
      {"fixed cut toward zero", R"({"fixed": 0.9})", "12.5", "13.0"},
      {"fixed negative rounds to tens", R"({"fixed": -1})", "15", "20.0"},
      {"fixed half away from zero", R"({"fixed": 0})", "-2.5", "-3.0"},
      {"fixed as text", R"({"fixed": "1"})", "12.345", "12.345"},
      {"fixed as text exact", R"({"fixed": "0"})", "12.5", "13.0"},
      {"fixed text that is no integer", R"({"fixed": "x"})", "12.345", "null", 130010023},
      {"fixed beyond 20 places", R"({"fixed": 21})", "1", "null", 130010023},
      {"fixed of another kind is ignored", R"({"fixed": true})", "12.345", "12.345"},
      {"mod", R"({"mod": 0.5})", "3", "1.5"},
      {"mod as text inexact", R"({"mod": "0.1"})", "3", "3"},
      {"mod text that does not read", R"({"mod": "abc"})", "3", "3.0"},
      {"mod after fixed", R"({"fixed": 1, "mod": 0.5})", "2.25", "2.25"},  // 2.3 * 0.5: no exact float
      {"mod after fixed exact", R"({"fixed": 0, "mod": 0.25})", "2.4", "0.5"},
      {"integer without settings", "{}", "7", "7.0"},
      {"no settings at all", "null", "7", "7.0"},
      {"unsigned integer", "{}", "4294967296", "4294967296.0"},
      // the float nearest 2^64-1 reads as 18446744073709552000, which is not 2^64
      {"beyond a float's integers", "{}", "18446744073709551615", "18446744073709551615"},
      {"text is no number", "{}", R"("12")", R"("12")", 130010022},
      {"boolean is no number", "{}", "true", "true", 130010022},
      {"null value", kRange, "null", "null", 130010020},
      {"settings that are no object", "[1]", "5", "5", 130010021},
  };
  for (const auto& tc : cases) {
    auto out = convertValue(json::Value::parse(tc.settings), json::Value::parse(tc.value));
    EXPECT_EQ(CodeOf(out.err), tc.code) << tc.name << ": " << errors::Text(out.err);
    // The dumped texts tell 7 from 7.0, so a result of the right size but the wrong JSON kind
    // still fails. `want` is parsed and dumped too, which keeps its formatting out of the
    // comparison.
    EXPECT_EQ(out.value.dump(), json::Value::parse(tc.want).dump()) << tc.name;
    // Rows that keep an integer input, such as 33, and rows with an error code are left out, since
    // their result need not be a float.
    if (tc.code == 0 && json::Value::parse(tc.want).is_number_float()) {
      EXPECT_TRUE(out.value.is_number_float()) << tc.name;
    }
  }
}

TEST(ConvertValue, AnExactResultIsTheFloatAndAnInexactOneTheInputItself) {
  // the input kept unchanged keeps its JSON kind
  auto kept = convertValue(json::Value::parse(kRange), json::Value(33));
  // 33 maps to the inexact 1351.35, so the integer comes back rather than a float 33.0.
  EXPECT_TRUE(kept.value.is_number_integer());
  auto mapped = convertValue(json::Value::parse(kRange), json::Value(50));
  // The integer input 50 changes kind here, because its mapped result has an exact float.
  EXPECT_TRUE(mapped.value.is_number_float());
  EXPECT_EQ(mapped.value.get<double>(), 2047.5);
  // 0.1 is read as exactly 0.1: 0.1 * 10 is 1
  auto tenth = convertValue(json::Value::parse(R"({"mod": 10})"), json::Value(0.1));
  // The binary value stored for 0.1 lies slightly above one tenth. Multiplied by 10 as such, it
  // would have no exact float and the input 0.1 would come back instead of 1.0.
  EXPECT_EQ(tenth.value.get<double>(), 1.0);
}

TEST(ConvertKeyValue, StoresUsableBoundsOnly) {
  std::map<std::string, double> m;
  auto tv = json::Value::parse(R"({"minValue": 1, "maxValue": "2.5", "minRaw": null, "maxRaw": "x", "other": 3})");
  // The calls fill one map, one key at a time. A null, an unreadable text and a missing key add no
  // entry, so an absent bound stays distinct from a bound of 0; "other" is never asked for and
  // stays out.
  for (const char* k : {"minValue", "maxValue", "minRaw", "maxRaw", "missing"}) convertKeyValue(m, k, tv);
  EXPECT_EQ(m, (std::map<std::string, double>{{"minValue", 1.0}, {"maxValue", 2.5}}));
}

}  // namespace
}  // namespace internal::bll
