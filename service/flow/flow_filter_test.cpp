/*
 * Runs the filter rewrite on JSON documents and compares the whole result with the expected
 * document. Filter builds both sides from text with short placeholders for the ranges, and the
 * fixture fixes the local zone and the time, 2024-05-15 10:20:30, on which those ranges depend.
 * Further tests cover filters that are not maps, the number of clock readings and what gets
 * logged.
 */
#include "service/flow/flow_filter.h"

#include <gtest/gtest.h>

#include <string>

#include "service/flow/flow_testing.h"
#include "service/util/timex/timex.h"

namespace service::flow {
namespace {

namespace timex = service::timex;
using Columns = std::map<std::string, ExcelColNameTypeExt>;
using testing::LogCapture;
using testing::ZoneGuard;

// Texts written as {TODAY}, {YESTERDAY} and {LAST3} stand for the range maps of "今天", "昨天" and "前3天".
json::Value Filter(std::string text) {
  // The replacements are JSON maps put in before parsing, so a placeholder stands without quotes
  // in the test documents. {LAST3} starts three days before today's midnight and ends at it, so
  // today itself is not in the range.
  const std::pair<const char*, const char*> subs[] = {
      {"{TODAY}", R"({"$gte":"2024-05-15 00:00:00","$lt":"2024-05-16 00:00:00"})"},
      {"{YESTERDAY}", R"({"$gte":"2024-05-14 00:00:00","$lt":"2024-05-15 00:00:00"})"},
      {"{LAST3}", R"({"$gte":"2024-05-12 00:00:00","$lt":"2024-05-15 00:00:00"})"},
  };
  for (const auto& [from, to] : subs) {
    // The search resumes at the start of the inserted text. This ends because no replacement
    // contains its own placeholder.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
      text.replace(at, std::string_view(from).size(), to);
    }
  }
  return json::Value::parse(text);
}

// Sets nothing but Format, the one field of a column that decides whether its key is a time key.
// An empty format still creates the column, which is how a built-in name gets switched off.
Columns Cols(std::initializer_list<std::pair<const char*, const char*>> formats) {
  Columns cols;
  for (const auto& [key, format] : formats) cols[key].Format = format;
  return cols;
}

class WalkTest : public ::testing::Test {
 protected:
  // Takes the filter by value, so the rewrite in place works on a copy and the caller compares the
  // returned one.
  json::Value Walk(json::Value filter, const Columns& cols = {}) {
    FormatTableDataFilterInMap(ctx::Context::Background(), filter, cols, "flow-1", clock_);
    return filter;
  }

  // Must stay above clock_: members are initialised in the order of declaration, and FromLocal
  // needs the zone to be set already.
  ZoneGuard zone_{"Asia/Shanghai"};
  ctx::FakeClock clock_{timex::FromLocal(2024, 5, 15, 10, 20, 30)};
};

TEST_F(WalkTest, ConvertsAtTheFivePositionsOnly) {
  // The positions lettered in the case names are: a the top level, b the maps of "$or", c the maps
  // of "$and" inside b, d the maps of "$and", e the maps of "$or" inside d. Lists nested deeper,
  // or under the same operator, keep their texts.
  struct Case {
    const char* name;
    Columns cols;
    const char* in;
    const char* want;
  } cases[] = {
      {"built-in names at the top",
       {},
       R"({"time":"今天","createTime":"今天","modifyTime":"今天","createTime_default":"今天",
           "updateTime":"今天","name":"今天"})",
       R"({"time":{TODAY},"createTime":{TODAY},"modifyTime":{TODAY},"createTime_default":{TODAY},
           "updateTime":"今天","name":"今天"})"},
      {"a described column with a format", Cols({{"updateTime", "date"}}), R"({"updateTime":"今天"})",
       R"({"updateTime":{TODAY}})"},
      {"a described column without a format", Cols({{"time", ""}}), R"({"time":"今天","createTime":"今天"})",
       R"({"time":"今天","createTime":{TODAY}})"},
      {"$or elements and the $and inside them",
       {},
       R"({"$or":[{"time":"今天","name":"x"},{"$and":[{"createTime":"昨天"},"s",7]},"s",3,null]})",
       R"({"$or":[{"time":{TODAY},"name":"x"},{"$and":[{"createTime":{YESTERDAY}},"s",7]},"s",3,null]})"},
      {"$and elements and the $or inside them",
       {},
       R"({"$and":[{"time":"今天","$or":[{"createTime":"昨天","name":"今天"}]}]})",
       R"({"$and":[{"time":{TODAY},"$or":[{"createTime":{YESTERDAY},"name":"今天"}]}]})"},
      {"described columns at every position", Cols({{"due", "datetime"}}),
       R"({"due":"今天","$or":[{"due":"今天","$and":[{"due":"昨天"}]}],"$and":[{"$or":[{"due":"昨天"}]}]})",
       R"({"due":{TODAY},"$or":[{"due":{TODAY},"$and":[{"due":{YESTERDAY}}]}],
           "$and":[{"$or":[{"due":{YESTERDAY}}]}]})"},
      {"$or inside $or", {}, R"({"$or":[{"$or":[{"time":"今天"}]}]})", R"({"$or":[{"$or":[{"time":"今天"}]}]})"},
      {"$and inside $and", {}, R"({"$and":[{"$and":[{"time":"今天"}]}]})", R"({"$and":[{"$and":[{"time":"今天"}]}]})"},
      {"lists below position c and e",
       {},
       R"({"$or":[{"$and":[{"$or":[{"time":"今天"}]}]}],"$and":[{"$or":[{"$and":[{"time":"今天"}]}]}]})",
       R"({"$or":[{"$and":[{"$or":[{"time":"今天"}]}]}],"$and":[{"$or":[{"$and":[{"time":"今天"}]}]}]})"},
      {"$or and $and that are not lists",
       {},
       R"({"$or":{"time":"今天"},"$and":"今天","x":[{"time":"今天"}]})",
       R"({"$or":{"time":"今天"},"$and":"今天","x":[{"time":"今天"}]})"},
      {"a position-b $and that is not a list",
       {},
       R"({"$or":[{"$and":{"time":"今天"},"time":"今天"}]})",
       R"({"$or":[{"$and":{"time":"今天"},"time":{TODAY}}]})"},
      {"maps under other keys", {}, R"({"name":{"time":"今天"}})", R"({"name":{"time":"今天"}})"},
      {"operator maps keep their other operands",
       {},
       R"({"time":{"$gte":"前3天","$lt":5,"$in":["今天"]}})",
       R"({"time":{"$gte":{LAST3},"$lt":5,"$in":["今天"]}})"},
      {"operator maps at position c",
       {},
       R"({"$or":[{"$and":[{"createTime":{"$lt":"今天"}}]}]})",
       R"({"$or":[{"$and":[{"createTime":{"$lt":{TODAY}}}]}]})"},
      {"values that are not texts or maps",
       {},
       R"({"time":["今天","昨天"],"createTime":5,"modifyTime":null,"createTime_default":true})",
       R"({"time":["今天","昨天"],"createTime":5,"modifyTime":null,"createTime_default":true})"},
      {"single-text and empty outcomes",
       {},
       R"({"time":"nowinstant d","createTime":"","modifyTime":"now -1d","createTime_default":"2024-03-05"})",
       R"({"time":"2024-05-15 00:00:00","createTime":"","modifyTime":{"$gte":"","$lt":""},
           "createTime_default":"2024-03-05 00:00:00"})"},
      {"texts that do not resolve stay",
       {},
       R"({"time":"前天","createTime":"abc","modifyTime":"今天"})",
       R"({"time":"前天","createTime":"abc","modifyTime":{TODAY}})"},
      {"an empty filter", {}, "{}", "{}"},
  };
  // Some outcomes are easy to misread. "now -1d" is two words and "-1d" is no unit letter, so it
  // becomes a range with two empty ends, while "now - 1d" would be three words and a real range.
  // "nowinstant d" gives the start of the day as one text. "前天" holds no number, so it stays as
  // written.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Walk(Filter(c.in), c.cols), Filter(c.want));
  }
}

TEST_F(WalkTest, FilterThatIsNoMapIsLeftAlone) {
  // The null, the list and the bare text must come back unchanged, even where the text is one that
  // would resolve under a time key.
  for (const char* in : {"null", R"(["今天"])", R"("今天")"}) {
    EXPECT_EQ(Walk(json::Value::parse(in)), json::Value::parse(in)) << in;
  }
}

// A clock that moves a day on every reading.
class RunawayClock final : public ctx::Clock {
 public:
  explicit RunawayClock(ctx::Time t) : now_(t) {}
  // Hands out the current value and then moves on 24 hours, so a second reading would show
  // 2024-05-16. now_ is mutable because Now is const.
  ctx::Time Now() const override {
    auto t = now_;
    now_ += std::chrono::hours(24);
    return t;
  }
  bool WaitUntil(std::unique_lock<std::mutex>&, std::condition_variable&, ctx::Time,
                 const std::function<bool()>& done) override {
    // Does not wait; it reports the state of the condition at once.
    return done();
  }

 private:
  mutable ctx::Time now_;
};

TEST_F(WalkTest, OneWalkReadsTheClockOnce) {
  RunawayClock clock(timex::FromLocal(2024, 5, 15, 10, 20, 30));
  // Four time values spread over the top level, a "$or" list and a "$and" list. With a reading for
  // each value, the later ones would resolve "今天" to a later day and the comparison would fail.
  auto f = Filter(R"({"time":"今天","createTime":"今天","$or":[{"modifyTime":"今天"}],"$and":[{"time":"今天"}]})");
  FormatTableDataFilterInMap(ctx::Context::Background(), f, {}, "flow-1", clock);
  EXPECT_EQ(f, Filter(R"({"time":{TODAY},"createTime":{TODAY},"$or":[{"modifyTime":{TODAY}}],
                          "$and":[{"time":{TODAY}}]})"));
}

TEST_F(WalkTest, LogsOnlyCountsThatDoNotConvert) {
  {
    // The inner block ends this capture before the loop below starts its own.
    LogCapture cap;
    auto out = Walk(Filter(R"({"time":"前天","createTime":"今天"})"));
    EXPECT_EQ(out, Filter(R"({"time":"前天","createTime":{TODAY}})"));
    auto recs = cap.Records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["level"], "ERROR");
    // "前天" begins with "前" and so is read as a count of units, but it has no digits. That failure
    // is the kind that is logged, and the value stays.
    EXPECT_EQ(recs[0]["msg"], "FormatTableDataFilterInMap: 流程=flow-1,时间=前天. 时间转数字失败");
  }
  // Nothing is logged here: "name" and "updateTime" are no time keys, so their texts are not
  // looked at, and "abc" under "time" fails as an absolute time, which is silent.
  for (const char* in : {"{}", R"({"name":"前天","updateTime":"abc","time":"abc"})"}) {
    LogCapture cap;
    auto out = Walk(json::Value::parse(in));
    EXPECT_EQ(out, json::Value::parse(in));
    EXPECT_TRUE(cap.Records().empty()) << in;
  }
}

}  // namespace
}  // namespace service::flow
