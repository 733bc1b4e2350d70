/*
 * Exercises the rotating log writer against real files. Each test gets a fresh temporary
 * directory, writes through a writer bound to sub/app.log, and then compares the live file and the
 * unpacked rotated files with what was written. A fake clock owned by the fixture supplies the
 * time, so rotated names and ages are exact. Rotated files are finished in the background, so
 * tests that inspect them call WaitBackground first.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "logger/handler.h"
#include "logger/logger.h"

namespace logger {
namespace {

namespace fs = std::filesystem;
using detail::RotateOptions;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// gzread also passes plain files through unchanged, so this checks content, not that the file is
// compressed; the tests that compare names cover that.
std::string Gunzip(const fs::path& p) {
  gzFile gz = gzopen(p.c_str(), "rb");
  EXPECT_NE(gz, nullptr) << p;
  if (!gz) return {};
  std::string out;
  char buf[4096];
  // Declared outside the loop because its last value matters: 0 is a normal end, while -1 is a
  // read error that would otherwise look like a short file.
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(n, 0);
  gzclose(gz);
  return out;
}

class RotateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "logrot-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so dir_ may be set only after it succeeds.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Background work on rotated files must end before their directory is deleted.
    detail::WaitBackground();
    fs::remove_all(dir_);
  }

  // Rotated files, oldest first (their names sort by time).
  std::vector<fs::path> Rotated() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_ / "sub")) {
      // Whatever is not the live file counts as rotated, so a stray leftover shows up in the size
      // checks.
      if (e.path().filename() != "app.log") out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  RotateOptions Options(int64_t max_bytes) {
    RotateOptions o;
    o.path = (dir_ / "sub" / "app.log").string();
    o.max_bytes = max_bytes;
    // The writer keeps using the fixture's clock, which outlives it because writers are locals of
    // the test body.
    o.clock = &clock_;
    return o;
  }

  // Exactly 100 bytes, newline included, so limits translate directly into records per file. The
  // same index gives the same text, which lets tests rebuild the expected content.
  static std::string Record(int i) {
    std::string r = "record " + std::to_string(i) + " ";
    r.resize(99, 'x');
    return r + "\n";
  }

  fs::path dir_;
  ctx::FakeClock clock_{ctx::Time(std::chrono::seconds(1700000000)) + std::chrono::milliseconds(123)};
};

TEST_F(RotateTest, RotatedNameCarriesUtcMillis) {
  EXPECT_EQ(detail::RotatedName("/var/log/app.log", clock_.Now()), "/var/log/app-2023-11-14T22-13-20.123.log");
  EXPECT_EQ(detail::RotatedName("app", clock_.Now()), "app-2023-11-14T22-13-20.123");
}

// SetUp does not create "sub", so the first writer has to. The inner scope closes it, and the
// second must append rather than truncate.
TEST_F(RotateTest, CreatesDirectoryAndAppendsToExistingFile) {
  {
    auto w = detail::NewRotatingWriter(Options(4096));
    w->Write("first\n");
  }
  auto w = detail::NewRotatingWriter(Options(4096));
  w->Write("second\n");
  EXPECT_EQ(ReadFile(dir_ / "sub" / "app.log"), "first\nsecond\n");
  EXPECT_TRUE(Rotated().empty());
}

TEST_F(RotateTest, RotatesAndCompressesEarlierRecords) {
  auto w = detail::NewRotatingWriter(Options(1000));  // ten records a file
  std::string all;
  for (int i = 0; i < 25; ++i) {
    w->Write(Record(i));
    all += Record(i);
    clock_.Advance(std::chrono::seconds(1));
  }
  detail::WaitBackground();
  auto rotated = Rotated();
  ASSERT_EQ(rotated.size(), 2u);
  // rotated when records 10 and 20 came, ten and twenty seconds on
  EXPECT_EQ(rotated[0].filename(), "app-2023-11-14T22-13-30.123.log.gz");
  EXPECT_EQ(rotated[1].filename(), "app-2023-11-14T22-13-40.123.log.gz");
  std::string joined;
  for (const auto& p : rotated) {
    std::string part = Gunzip(p);
    EXPECT_EQ(part.size(), 1000u);
    joined += part;
  }
  std::string current = ReadFile(dir_ / "sub" / "app.log");
  // 25 records less two full files of ten leaves five, or 500 bytes.
  EXPECT_EQ(current.size(), 500u);
  // Joining oldest to newest and then the live file reveals a lost, repeated or reordered record.
  EXPECT_EQ(joined + current, all);
}

TEST_F(RotateTest, RotationsWithinOneMillisecondKeepEveryRecord) {
  auto w = detail::NewRotatingWriter(Options(200));  // two records a file, the clock stands still
  std::string all;
  for (int i = 0; i < 10; ++i) {
    w->Write(Record(i));
    all += Record(i);
  }
  detail::WaitBackground();
  std::string joined;
  for (const auto& p : Rotated()) joined += Gunzip(p);
  // Ten records at two a file make five files: four rotated and the live one. Their names must
  // differ and still sort in rotation order, or the comparison below fails.
  EXPECT_EQ(Rotated().size(), 4u);
  EXPECT_EQ(joined + ReadFile(dir_ / "sub" / "app.log"), all);
}

TEST_F(RotateTest, RecordLargerThanTheLimitIsDropped) {
  auto w = detail::NewRotatingWriter(Options(150));
  w->Write(Record(1));
  // One byte over the limit, so it could not fit even in an empty file. Record 2 then rotates
  // record 1 out, since 100 + 100 exceeds 150.
  w->Write(std::string(151, 'y'));
  w->Write(Record(2));
  detail::WaitBackground();
  EXPECT_EQ(ReadFile(dir_ / "sub" / "app.log"), Record(2));
  ASSERT_EQ(Rotated().size(), 1u);
  EXPECT_EQ(Gunzip(Rotated()[0]), Record(1));
}

TEST_F(RotateTest, KeepsAtMostCountNewest) {
  RotateOptions o = Options(100);  // one record a file
  o.max_backups = 2;
  auto w = detail::NewRotatingWriter(o);
  for (int i = 0; i < 6; ++i) {
    w->Write(Record(i));
    clock_.Advance(std::chrono::seconds(1));
  }
  detail::WaitBackground();
  auto rotated = Rotated();
  ASSERT_EQ(rotated.size(), 2u);
  // Records 0 to 4 were rotated out and 5 is live. The live file does not count towards the two
  // kept, so 3 and 4 remain.
  EXPECT_EQ(Gunzip(rotated[0]), Record(3));
  EXPECT_EQ(Gunzip(rotated[1]), Record(4));
  EXPECT_EQ(ReadFile(dir_ / "sub" / "app.log"), Record(5));
}

TEST_F(RotateTest, RemovesFilesOlderThanMaxAge) {
  fs::create_directories(dir_ / "sub");
  auto touch = [&](const std::string& name) { std::ofstream(dir_ / "sub" / name) << "old\n"; };
  // Age has to come from the time in the name: touch creates both files now, yet only the one
  // named eight days back exceeds the seven-day limit.
  std::string old_name = fs::path(detail::RotatedName("app.log", clock_.Now() - std::chrono::hours(24 * 8))).string();
  std::string young_name = fs::path(detail::RotatedName("app.log", clock_.Now() - std::chrono::hours(24 * 6))).string();
  touch(old_name + ".gz");
  touch(young_name);
  // Has the prefix and extension of a rotated file but no readable time, so it must be left alone.
  touch("app-not-a-time.log");
  touch("other.txt");
  RotateOptions o = Options(100);
  o.max_age_days = 7;
  auto w = detail::NewRotatingWriter(o);
  w->Write(Record(0));
  // The second record exceeds 100 bytes, and the rotation it causes starts the cleanup.
  w->Write(Record(1));
  detail::WaitBackground();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_ / "sub")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ::testing::ElementsAre(young_name, "app-2023-11-14T22-13-20.123.log.gz", "app-not-a-time.log",
                                            "app.log", "other.txt"));
}

TEST_F(RotateTest, ConcurrentWritersLoseNothing) {
  auto w = detail::NewRotatingWriter(Options(2000));
  Logger log = detail::NewLogger(w, detail::Form::kJson, 4, {}, &clock_);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&log, t] {
      for (int i = 0; i < 100; ++i) log.WithField("t", t, "i", i).Infof("concurrent");
    });
  }
  for (auto& t : ts) t.join();
  detail::WaitBackground();
  std::string all;
  for (const auto& p : Rotated()) all += Gunzip(p);
  all += ReadFile(dir_ / "sub" / "app.log");
  std::istringstream in(all);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    // parse throws on a line torn or mixed by two threads, so the test checks whole records as
    // well as their number, 4 x 100.
    auto rec = nlohmann::json::parse(line);
    EXPECT_EQ(rec["msg"], "concurrent");
    ++n;
  }
  EXPECT_EQ(n, 400);
}

TEST_F(RotateTest, InitLoggerWritesJsonToTheFile) {
  Config c;
  c.Output = "file";
  c.OutputFile = (dir_ / "sub" / "app.log").string();
  c.Format = "json";
  c.Level = 3;
  InitLogger(c);
  Infof("not written");
  Warnf("written {}", 1);
  // Moves the process-wide logger off the file before TearDown deletes its directory.
  c = Config{};
  c.Output = "stderr";
  InitLogger(c);
  std::string text = ReadFile(dir_ / "sub" / "app.log");
  // parse rejects trailing text, so success also shows that the info record was left out at level
  // 3.
  auto rec = nlohmann::json::parse(text);
  EXPECT_EQ(rec["msg"], "written 1");
  EXPECT_EQ(rec["level"], "WARN");
}

}  // namespace
}  // namespace logger
