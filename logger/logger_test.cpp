/*
 * Checks the logger from its level rules to the exact bytes of its records. Most tests build a
 * Captured, a logger that writes into an in-memory Sink, then parse the JSON records back or match
 * the line against a pattern. Fake clocks fix the time where its digits matter. Tests that call
 * InitLogger change state shared by the whole process, so they hold a DefaultGuard, which installs
 * a plain stderr logger when they end.
 */
#include "logger/logger.h"

#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logger/handler.h"

namespace logger {
namespace {

using detail::Form;
using ::testing::ElementsAre;

// Keeps records in memory. The mutex is needed because one test writes from four threads at once.
class Sink final : public detail::Writer {
 public:
  void Write(std::string_view rec) override {
    std::lock_guard lk(mu);
    records.emplace_back(rec);
  }
  // Returns a copy, so a test can go through the records without holding the lock.
  std::vector<std::string> Records() {
    std::lock_guard lk(mu);
    return records;
  }
  // Expects exactly one record. A wrong count marks the test as failed but does not stop it, so
  // the empty case is handled before back() is called.
  std::string Only() {
    auto r = Records();
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? std::string() : r.back();
  }
  std::mutex mu;
  // Public so that a test can clear it between two cases that use the same logger.
  std::vector<std::string> records;
};

// Parses one JSON record keeping its member order.
nlohmann::ordered_json ParseRecord(const std::string& line) {
  // The parser accepts trailing white space, so the line break that ends a record has to be
  // checked separately.
  EXPECT_TRUE(line.ends_with("\n")) << line;
  return nlohmann::ordered_json::parse(line);
}

// Needs ordered_json: the plain json type sorts its keys and would hide a wrong field order.
std::vector<std::string> Keys(const nlohmann::ordered_json& rec) {
  std::vector<std::string> keys;
  for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The keys after time, level and msg.
std::vector<std::string> FieldKeys(const std::string& line) {
  auto keys = Keys(ParseRecord(line));
  EXPECT_GE(keys.size(), 3u);
  return std::vector<std::string>(keys.begin() + 3, keys.end());
}

struct Captured {
  // Must stay declared before log, whose initializer passes it on.
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  Logger log;
  // Level 5 lets debug records through, so by default nothing is filtered. The Syslog is left
  // empty.
  explicit Captured(Form f = Form::kJson, LogLevel level = 5, const ctx::Clock* clock = &ctx::SystemClock())
      : log(detail::NewLogger(sink, f, level, {}, clock)) {}
};

// Restores a plain process-wide logger after tests that replace it.
class DefaultGuard {
 public:
  // Gives info level on stderr in the text form, since Format stays empty. This is not the kStd
  // form that the process starts with.
  ~DefaultGuard() {
    Config c;
    c.Output = "stderr";
    c.Level = 4;
    InitLogger(c);
  }
};

TEST(LevelTest, MapsSettingsNumbers) {
  struct Case {
    LogLevel in;
    Level want;
  } cases[] = {{0, Level::kError}, {1, Level::kError}, {2, Level::kError}, {3, Level::kWarn},
               {4, Level::kInfo},  {5, Level::kDebug}, {6, Level::kInfo},  {4294967295u, Level::kInfo}};
  // Prints the input number on a failure, to show which row was wrong.
  for (const auto& c : cases) EXPECT_EQ(MapLevel(c.in), c.want) << c.in;
}

// Four records are attempted and two arrive: one debug record after the level is opened up, and
// the error after it is closed down again.
TEST(LevelTest, ThresholdFiltersAndIsSharedByDerivedLoggers) {
  Captured c(Form::kJson, 4);
  // Derived before the level changes, so the later checks prove that the threshold is shared and
  // not copied.
  Logger derived = c.log.WithField("k", "v");
  EXPECT_FALSE(derived.IsLevelEnabled(5));
  EXPECT_TRUE(derived.IsLevelEnabled(4));
  derived.Debugf("hidden");
  c.log.SetLevel(5);  // the parent's change reaches the copy
  EXPECT_TRUE(derived.IsLevelEnabled(5));
  derived.Debugf("shown");
  // Number 0 sets the threshold to error (3), so the warning (2) is dropped and the error still
  // passes.
  c.log.SetLevel(0);
  derived.Warnf("hidden");
  derived.Errorf("err");
  auto recs = c.sink->Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(ParseRecord(recs[0])["msg"], "shown");
  EXPECT_EQ(ParseRecord(recs[0])["level"], "DEBUG");
  EXPECT_EQ(ParseRecord(recs[1])["level"], "ERROR");
}

// Covers the fallbacks as well as the plain cases: a file output without a path, names in
// capitals, and a path given without the file output.
TEST(InitTest, ChoosesOutputAndFormExactly) {
  struct Case {
    std::string output, file;
    detail::Output want;
  } outputs[] = {{"file", "/tmp/x.log", detail::Output::kFile}, {"file", "", detail::Output::kStdout},
                 {"stderr", "", detail::Output::kStderr},       {"STDERR", "", detail::Output::kStdout},
                 {"stdout", "", detail::Output::kStdout},       {"", "/tmp/x.log", detail::Output::kStdout}};
  for (const auto& c : outputs) {
    Config cfg;
    cfg.Output = c.output;
    cfg.OutputFile = c.file;
    EXPECT_EQ(detail::ChooseOutput(cfg), c.want) << c.output << " " << c.file;
  }
  struct FormCase {
    std::string format;
    Form want;
  } forms[] = {{"json", Form::kJson}, {"JSON", Form::kText}, {"text", Form::kText}, {"", Form::kText}};
  for (const auto& c : forms) {
    Config cfg;
    cfg.Format = c.format;
    EXPECT_EQ(detail::ChooseForm(cfg), c.want) << c.format;
  }
}

TEST(RecordTest, JsonLayout) {
  // Nine different digits after the second show that JSON times keep full nanoseconds.
  ctx::FakeClock clock(ctx::Time(std::chrono::seconds(1700000000)) + std::chrono::nanoseconds(123456789));
  Captured c(Form::kJson, 4, &clock);
  // Adds b before a, so sorted keys would fail the order check. The map shows that a structured
  // value stays an object and is not turned into text.
  c.log.WithField("b", "x y", "a", 5, "obj", std::map<std::string, int>{{"k", 1}}).Infof("hello {}", "<w>");
  std::string line = c.sink->Only();
  auto rec = ParseRecord(line);
  EXPECT_THAT(Keys(rec), ElementsAre("time", "level", "msg", "b", "a", "obj"));
  EXPECT_EQ(rec["level"], "INFO");
  EXPECT_EQ(rec["msg"], "hello <w>");
  EXPECT_EQ(rec["b"], "x y");
  EXPECT_EQ(rec["a"], 5);
  EXPECT_EQ(rec["obj"]["k"], 1);
  std::string t = rec["time"];
  // Accepts Z or an offset, and any date and hour, so the result does not depend on the machine's
  // time zone.
  EXPECT_TRUE(std::regex_match(t, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.123456789(Z|[+-]\d\d:\d\d))"))) << t;
  // The only line break is the one at the end, so one record takes exactly one line.
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
}

TEST(RecordTest, JsonTimeDropsTrailingZeros) {
  // 120 milliseconds must print as .12, not .120 or .120000000.
  ctx::FakeClock clock(ctx::Time(std::chrono::seconds(1700000000)) + std::chrono::milliseconds(120));
  Captured c(Form::kJson, 4, &clock);
  c.log.Infof("m");
  std::string t = ParseRecord(c.sink->Only())["time"];
  EXPECT_TRUE(std::regex_match(t, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.12(Z|[+-]\d\d:\d\d))"))) << t;
}

TEST(RecordTest, TextLayoutAndQuoting) {
  // 45678901 nanoseconds are 45.68 milliseconds. The expected .045 shows that the text form cuts
  // the rest off and does not round up to .046.
  ctx::FakeClock clock(ctx::Time(std::chrono::seconds(1700000000)) + std::chrono::nanoseconds(45678901));
  Captured c(Form::kText, 4, &clock);
  c.log
      .WithField("plain", "abc", "space", "a b", "eq", "a=b", "quote", "say \"hi\"", "empty", "", "num", 7, "nl",
                 "x\ny", "cn", "中文")
      .Warnf("two words");
  std::string line = c.sink->Only();
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(line, m, std::regex(R"(time=(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.045(?:Z|[+-]\d\d:\d\d)) (.*)\n)")))
      << line;
  // Values with a space, an equals sign, a quote or a line break are quoted, and so is the empty
  // one. Plain words, numbers and Chinese characters stay bare.
  EXPECT_EQ(m[2].str(),
            "level=WARN msg=\"two words\" plain=abc space=\"a b\" eq=\"a=b\" quote=\"say \\\"hi\\\"\" empty=\"\" "
            "num=7 nl=\"x\\ny\" cn=中文");
}

TEST(RecordTest, StandardLayoutOfTheInitialLogger) {
  Captured c(Form::kStd, 4);
  c.log.WithField("k", "v", "s", "a b").Infof("hello world");
  std::string line = c.sink->Only();
  // Unlike the text form, this one leaves the message unquoted and without a key, while field
  // values are still quoted when they contain a space.
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d INFO hello world k=v s="a b"\n)")))
      << line;
}

TEST(RecordTest, LineMethodsJoinWithSpaces) {
  Captured c;
  c.log.Errorln("a", 5);
  // The empty first value still gets its separator, so the message starts with a space.
  c.log.Println("", "x", 1.5);
  // A call without values still writes a record, with an empty message.
  c.log.Debugln();
  auto recs = c.sink->Records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(ParseRecord(recs[0])["msg"], "a 5");
  EXPECT_EQ(ParseRecord(recs[0])["level"], "ERROR");
  EXPECT_EQ(ParseRecord(recs[1])["msg"], " x 1.5");
  EXPECT_EQ(ParseRecord(recs[1])["level"], "INFO");
  EXPECT_EQ(ParseRecord(recs[2])["msg"], "");
}

// Covers the branches of ToFieldValue: an error, a ready JSON value, a text, and types that go
// through json::ToValue.
TEST(RecordTest, FieldValues) {
  Captured c;
  errors::Error err = errors::Plain("broken");
  c.log.WithField("err", err, "v", json::Value(5), "s", std::string("t"), "b", true)
      .NewData(std::vector<int>{1, 2})
      .Infof("m");
  auto rec = ParseRecord(c.sink->Only());
  EXPECT_THAT(Keys(rec), ElementsAre("time", "level", "msg", "err", "v", "s", "b", "data"));
  EXPECT_EQ(rec["v"], 5);
  EXPECT_EQ(rec["s"], "t");
  EXPECT_EQ(rec["b"], true);
  // errors::Plain carries no call stack, so its detail is just its text.
  EXPECT_EQ(rec["err"], "broken");
  EXPECT_EQ(rec["data"], nlohmann::json::array({1, 2}));
}

// Four threads write 200 records each, 800 in total. A torn or mixed record would fail to parse or
// show the wrong keys.
TEST(RecordTest, ConcurrentRecordsStayWhole) {
  Captured c;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      // Each thread derives its own logger, but all of them share one handler and one sink.
      Logger l = c.log.WithField("t", t);
      for (int i = 0; i < 200; ++i) l.Infof("record {}", i);
    });
  }
  for (auto& t : ts) t.join();
  auto recs = c.sink->Records();
  ASSERT_EQ(recs.size(), 800u);
  for (const auto& r : recs) EXPECT_EQ(FieldKeys(r), std::vector<std::string>{"t"});
}

// The two contexts hold the same values, set in opposite order, and must give the same record.
TEST(ContextTest, FieldsComeInFixedOrder) {
  Captured c;
  ctx::Context base = NewServiceContext(ctx::Context::Background(), "svc");
  ctx::Context a = NewTDContext(NewPMContext(base, "p1", "m1"), "t1", "d1");
  ctx::Context b = NewPMContext(NewTDContext(base, "t1", "d1"), "p1", "m1");
  for (const auto& cx : {a, b}) {
    // Only expects a single record, so the one from the previous round has to go.
    c.sink->records.clear();
    c.log.WithContext(cx).Infof("m");
    auto rec = ParseRecord(c.sink->Only());
    EXPECT_THAT(FieldKeys(c.sink->Only()),
                ElementsAre("logType", "service", "module", "projectId", "table", "tableData"));
    EXPECT_EQ(rec["logType"], "__syslog__");
    EXPECT_EQ(rec["service"], "svc");
    EXPECT_EQ(rec["module"], "m1");
    EXPECT_EQ(rec["projectId"], "p1");
    EXPECT_EQ(rec["table"], "t1");
    EXPECT_EQ(rec["tableData"], "d1");
  }
}

TEST(ContextTest, AllFieldsInOrder) {
  Captured c;
  auto le = std::make_shared<LogError>();
  le->Suggest = "retry";
  le->Focus = 2;
  le->ERR = errors::Plain("inner");
  ctx::Context cx = ctx::Context::Background();
  // Wraps the LogError once more: its hints must still be found through the wrapper, while detail
  // shows the outer text.
  cx = NewErrorContext(cx, errors::WrapText(le, "outer"));
  cx = NewFlowContext(cx, "f");
  cx = NewGroupContext(cx, "g");
  cx = NewTableContext(cx, "t");
  cx = NewModuleContext(cx, "m");
  cx = NewProjectContext(cx, "p");
  cx = NewServiceContext(cx, "s");
  cx = NewStackContext(cx, errors::Plain("st"));
  cx = NewTagContext(cx, "tag1");
  cx = NewUserIDContext(cx, "u");
  cx = NewTraceIDContext(cx, "tr");
  // Ids print as lower-case hex with leading zeros kept: bytes 0xAB and 1 give "ab01" followed by
  // 28 zeros, and a last byte of 0x0F gives "0f" at the end.
  cx = ctx::WithValue(cx, kSpanKey, SpanIDs{{0xAB, 1}, {0, 0, 0, 0, 0, 0, 0, 0x0F}});
  // A value under a key that the logger does not know must not reach the record.
  cx = ctx::WithValue(cx, ctx::Key<std::string>("other"), std::string("ignored"));
  // The logger's own field comes before those taken from the context.
  c.log.WithField("before", 1).InfoContext(cx, "m");
  std::string line = c.sink->Only();
  EXPECT_THAT(FieldKeys(line),
              ElementsAre("before", "trace_id", "user_id", "tag", "stack", "traceId", "spanId", "logType", "service",
                          "module", "projectId", "table", "group", "suggest", "focus", "flow", "detail"));
  auto rec = ParseRecord(line);
  EXPECT_EQ(rec["traceId"], "ab010000000000000000000000000000");
  EXPECT_EQ(rec["spanId"], "000000000000000f");
  EXPECT_EQ(rec["focus"], 2);
  EXPECT_EQ(rec["suggest"], "retry");
  EXPECT_EQ(rec["detail"], "outer");
  EXPECT_EQ(rec["stack"], "st");
}

TEST(ContextTest, StackCarriesTheFullDetail) {
  errors::Error e = errors::New("boom");
  // If both texts were equal, the check below could not tell which of them was logged.
  ASSERT_NE(errors::Detail(e), errors::Text(e));  // New captures a call stack
  Captured c;
  c.log.WithContext(NewStackContext(ctx::Context::Background(), e)).Infof("m");
  EXPECT_EQ(ParseRecord(c.sink->Only())["stack"], errors::Detail(e));
}

TEST(ContextTest, SpanIdsOnlyWhenNotZero) {
  struct Case {
    bool trace, span;
    std::vector<std::string> want;
  } cases[] = {
      {false, false, {}}, {false, true, {"spanId"}}, {true, false, {"traceId"}}, {true, true, {"traceId", "spanId"}}};
  for (const auto& k : cases) {
    Captured c;
    SpanIDs ids;
    // A single byte that is not zero is enough, wherever it stands: here the last of the trace id
    // and the first of the span id.
    if (k.trace) ids.trace[15] = 1;
    if (k.span) ids.span[0] = 0xff;
    c.log.WithContext(ctx::WithValue(ctx::Context::Background(), kSpanKey, ids)).Infof("m");
    EXPECT_EQ(FieldKeys(c.sink->Only()), k.want) << k.trace << k.span;
  }
}

TEST(ContextTest, ErrorContext) {
  ctx::Context bg = ctx::Context::Background();
  // A null error is accepted and adds nothing to the context.
  ctx::Context same = NewErrorContext(bg, nullptr);
  EXPECT_EQ(FromDetailContext(same), "");
  Captured c;
  c.log.WithContext(same).Infof("m");
  EXPECT_TRUE(FieldKeys(c.sink->Only()).empty());

  ctx::Context plain = NewErrorContext(bg, errors::Plain("bad thing"));
  EXPECT_EQ(FromDetailContext(plain), "bad thing");
  EXPECT_EQ(FromSuggestContext(plain), "");
  EXPECT_EQ(FromFocusContext(plain), 0);

  // Focus is left at 0 here, so the record must show suggest and detail only.
  auto le = std::make_shared<LogError>();
  le->Suggest = "check";
  le->ERR = errors::Plain("cause");
  ctx::Context hinted = NewErrorContext(bg, le);
  EXPECT_EQ(FromDetailContext(hinted), "cause");
  EXPECT_EQ(FromSuggestContext(hinted), "check");
  c.sink->records.clear();
  c.log.WithContext(hinted).Infof("m");  // focus 0 is left out
  EXPECT_THAT(FieldKeys(c.sink->Only()), ElementsAre("suggest", "detail"));
}

// A reader whose value was never set gives an empty text, 0 or null, even when other keys are
// present.
TEST(ContextTest, ReadersGiveZeroValuesAndKeysDoNotCollide) {
  ctx::Context bg = ctx::Context::Background();
  ctx::Context t = NewTableContext(bg, "tbl");
  EXPECT_EQ(FromTableContext(t), "tbl");
  EXPECT_EQ(FromFlowContext(t), "");
  EXPECT_EQ(FromTableDataContext(t), "");
  EXPECT_EQ(FromStackContext(t), nullptr);
  EXPECT_EQ(FromFocusContext(t), 0);
  // Adds two more values on top of the table, to show that no helper overwrites what another one
  // stored.
  ctx::Context g = NewGroupContext(NewTagContext(t, "tg"), "grp");
  EXPECT_EQ(FromGroupContext(g), "grp");
  EXPECT_EQ(FromTagContext(g), "tg");
  EXPECT_EQ(FromTableContext(g), "tbl");
  EXPECT_EQ(FromTableContext(bg), "");  // the given context is unchanged
}

TEST(ContextTest, ServiceAndProjectFallBackToTheProcessSyslog) {
  // Declared first, so the plain logger comes back when the test ends, even if it ends early.
  DefaultGuard restore;
  ctx::Context bg = ctx::Context::Background();
  Config cfg;
  cfg.Output = "stderr";
  cfg.Syslog = {"driver", "proj0"};
  InitLogger(cfg);
  EXPECT_EQ(FromServiceContext(bg), "driver");
  EXPECT_EQ(FromProjectContext(bg), "proj0");
  // A project set in the context wins over the process-wide one.
  EXPECT_EQ(FromProjectContext(NewProjectContext(bg, "p9")), "p9");
  // This logger's own Syslog is empty, so the "driver" and "proj0" in the record can only come
  // from the process-wide logger.
  Captured c;
  c.log.WithContext(NewModuleContext(bg, "mod")).Infof("m");
  auto rec = ParseRecord(c.sink->Only());
  EXPECT_THAT(Keys(rec), ElementsAre("time", "level", "msg", "logType", "service", "module", "projectId"));
  EXPECT_EQ(rec["service"], "driver");
  EXPECT_EQ(rec["projectId"], "proj0");
}

TEST(ContextTest, EmptyContextAddsNothing) {
  DefaultGuard restore;
  // Installs a logger with an empty Syslog, so that no fallback service or project from elsewhere
  // can add fields.
  InitLogger(Config{.Output = "stderr"});
  Captured c;
  c.log.WithContext(ctx::Context::Background()).Infof("m");
  EXPECT_TRUE(FieldKeys(c.sink->Only()).empty());
}

TEST(FatalTest, WritesThenExitsWithOne) {
  // This style runs the test program anew for each child process instead of going on from a plain
  // fork, which matters once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Logger l = detail::NewLogger(detail::FdWriter(2), Form::kText, 4);
  // The child's stderr is matched against the pattern, so the logger writes to descriptor 2.
  // Fatalf must both write its record and end with status 1.
  EXPECT_EXIT(l.Fatalf("fatal {}", 1), ::testing::ExitedWithCode(1), "level=ERROR msg=\"fatal 1\"");
  EXPECT_EXIT(l.Fatalln("gone", 2), ::testing::ExitedWithCode(1), "level=ERROR msg=\"gone 2\"");
}

}  // namespace
}  // namespace logger
