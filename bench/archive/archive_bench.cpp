// The archive of 100,000 instruction records with 2 relations and 3 status logs each, through the plan
// store, next to the same rounds of 1,000 written as bare INSERT ... SELECT and DELETE statements in one
// transaction each, on PostgreSQL and on MariaDB, in one run. Prints both times and the ratio ours/bare
// against the goal. Then deletes by a list, each list in one call: of 10,000 to 100,000 archived record
// ids (each with a relation and a status log) and of as many plan names; prints the best of 3 runs per
// size and the ratio of the largest list's time to the smallest one's, which is about their sizes' ratio
// (10) when the time grows linearly. Then the answer of an archive over records of the last hour, of
// which a round leaves one in ten as under way (400,000, a relation and two status logs each), the
// tables analysed once filled: the time until it answers and the process's memory above its level
// before (at the answer, at its peak until the run has ended), against the goal of 5 s and 100 MiB.
// Then the same over tables that were analysed empty and filled without an analysis since (the
// server's statistics say they hold nothing), against 5 s on PostgreSQL and 10 s on MariaDB, with the
// ratio of its time to the analysed tables' one. Needs DRIVER_TEST_PG and DRIVER_TEST_MYSQL;
// DRIVER_BENCH_ARCHIVE_RECORDS changes the number of records of the archive, DRIVER_BENCH_ANSWER_RECORDS
// that of the answer, DRIVER_BENCH_PART ("archive", "lists", "answer" or "answer-unanalyzed", which
// runs the analysed answer too) runs one part only, DRIVER_BENCH_STORE ("postgres" or "mysql") on one
// store only.
#include <fmt/format.h>
#include <unistd.h>

#include <fstream>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ctx/context.h"
#include "internal/model/entity/driver_instruct.h"
#include "internal/model/model/plan_store.h"
#include "logger/logger.h"
#include "service/ormdb/ormdb.h"
#include "service/ormdb/ormdb_testing.h"
#include "service/util/timex/timex.h"

namespace {

using namespace internal;
using service::ormdb::Value;
using Clock = std::chrono::steady_clock;

constexpr double kGoal = 2.0;
constexpr int kListRuns = 3;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) {
    std::fprintf(stderr, "%s is not set: run `scripts/services.sh start` then `eval \"$(scripts/services.sh env)\"`\n",
                 name);
    std::exit(2);
  }
  return v;
}

// The test servers' settings, once their variables are known to be set.
service::ormdb::DBConfig Settings(const std::string& type) {
  Env(type == "postgres" ? "DRIVER_TEST_PG" : "DRIVER_TEST_MYSQL");
  return service::ormdb::testing::TestSettings(type);
}

void Check(const errors::Error& err, const char* what) {
  if (!err) return;
  std::fprintf(stderr, "%s: %s\n", what, errors::Text(err).c_str());
  std::exit(1);
}

template <class T>
T Check(errors::Result<T> r, const char* what) {
  if (!r) Check(r.error(), what);
  return std::move(*r);
}

// n records, 2 relations each, 3 status logs each (2 under the first serial number, 1 under the second).
void Seed(service::ormdb::Client& db, const std::string& project, int n, ctx::Time t0) {
  ctx::Context bg;
  for (int start = 0; start < n; start += 1000) {
    std::vector<entity::DriverInstruct> ins;
    std::vector<entity::DriverInstructRelation> rels;
    std::vector<entity::DriverInstructLog> logs;
    for (int i = start; i < std::min(n, start + 1000); ++i) {
      std::string id = "i" + std::to_string(i);
      auto t = service::timex::Time(t0 + std::chrono::seconds(i));
      ins.push_back({id, "u1", "t1", R"(["r1"])", R"({"name":"open","params":{"v":1}})", std::nullopt, t});
      for (int r = 0; r < 2; ++r) {
        std::string serial = id + "-s" + std::to_string(r);
        rels.push_back({id + "-r" + std::to_string(r), id, serial});
        for (int l = 0; l < (r == 0 ? 2 : 1); ++l) {
          logs.push_back({serial + "-l" + std::to_string(l), "驱动管理", serial, "成功", "指令执行成功", t});
        }
      }
    }
    Check(db.Save(bg, project, model::kDriverInstructTable, ins), "seed instructions");
    Check(db.Save(bg, project, model::kDriverInstructRelationTable, rels), "seed relations");
    Check(db.Save(bg, project, model::kDriverInstructLogTable, logs), "seed logs");
  }
  using service::ormdb::Record;
  using service::ormdb::SchemaOf;
  Check(db.CreateTable(bg, project, model::kDriverInstructArchiveTable,
                       Record::OfSchema(&SchemaOf<entity::DriverInstruct>())),
        "archive table");
  Check(db.CreateTable(bg, project, model::kDriverInstructRelationArchiveTable,
                       Record::OfSchema(&SchemaOf<entity::DriverInstructRelation>())),
        "archive table");
  Check(db.CreateTable(bg, project, model::kDriverInstructLogArchiveTable,
                       Record::OfSchema(&SchemaOf<entity::DriverInstructLog>())),
        "archive table");
}

// The same rounds as bare statements: the page's ids and serial numbers, then every copy and delete on
// the server.
double Bare(service::ormdb::ormdb& store, const std::string& project, ctx::Time cutoff) {
  auto& db = *store.DB();
  const auto& d = db.dialect();
  auto T = [&](const char* table) { return store.GetTableName(project, table); };
  auto Q = [&](const char* name) { return d.Quote(name); };
  std::string cutoffText = service::ormdb::FormatDBTime(cutoff);
  auto start = Clock::now();
  for (;;) {
    size_t taken = 0;
    Check(
        db.Transaction(
            ctx::Context::Background(),
            [&](service::ormdb::DB& tx) -> errors::Error {
              auto page = tx.Run({},
                                 "SELECT " + Q("id") + " FROM " + T(model::kDriverInstructTable) + " WHERE " +
                                     Q("time") + " <= " + d.Placeholder(1) + " ORDER BY " + Q("time") + " LIMIT 1000",
                                 {cutoffText});
              if (!page) return page.error();
              if (page->rows.empty()) return nullptr;
              std::vector<Value> ids;
              std::string in;
              for (const auto& row : page->rows) {
                ids.emplace_back(*row[0]);
                in += (in.empty() ? "" : ",") + d.Placeholder(static_cast<int>(ids.size()));
              }
              const std::string rel = T(model::kDriverInstructRelationTable);
              auto found = tx.Run(
                  {}, "SELECT " + Q("serialNo") + " FROM " + rel + " WHERE " + Q("instructid") + " IN (" + in + ")",
                  ids);
              if (!found) return found.error();
              std::vector<Value> serials;
              std::string sin;
              for (const auto& row : found->rows) {
                serials.emplace_back(*row[0]);
                sin += (sin.empty() ? "" : ",") + d.Placeholder(static_cast<int>(serials.size()));
              }
              struct Statement {
                std::string sql;
                const std::vector<Value>* args;
              };
              const std::vector<Statement> statements{
                  {"INSERT INTO " + T(model::kDriverInstructArchiveTable) + " SELECT * FROM " +
                       T(model::kDriverInstructTable) + " WHERE " + Q("id") + " IN (" + in + ")",
                   &ids},
                  {"INSERT INTO " + T(model::kDriverInstructRelationArchiveTable) + " SELECT * FROM " + rel +
                       " WHERE " + Q("instructid") + " IN (" + in + ")",
                   &ids},
                  {"INSERT INTO " + T(model::kDriverInstructLogArchiveTable) + " SELECT * FROM " +
                       T(model::kDriverInstructLogTable) + " WHERE " + Q("serialNo") + " IN (" + sin + ")",
                   &serials},
                  {"DELETE FROM " + T(model::kDriverInstructLogTable) + " WHERE " + Q("serialNo") + " IN (" + sin + ")",
                   &serials},
                  {"DELETE FROM " + rel + " WHERE " + Q("instructid") + " IN (" + in + ")", &ids},
                  {"DELETE FROM " + T(model::kDriverInstructTable) + " WHERE " + Q("id") + " IN (" + in + ")", &ids},
              };
              for (const auto& st : statements) {
                if (st.args->empty()) continue;
                if (auto r = tx.Run({}, st.sql, *st.args); !r) return r.error();
              }
              taken = ids.size();
              return nullptr;
            }),
        "bare round");
    if (taken == 0) break;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double Ours(const std::shared_ptr<service::ormdb::Client>& db, const std::string& project, ctx::Time cutoff, int want) {
  model::InstructCycle store(nullptr, db);
  auto start = Clock::now();
  auto n = Check(store.TransferArcLogs({}, project, entity::kTaskArchive, service::timex::Time(cutoff),
                                       service::timex::Time(), {}),
                 "archive");
  store.WaitIdle();
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  if (n != want) {
    std::fprintf(stderr, "archive took %lld records, want %d\n", static_cast<long long>(n), want);
    std::exit(1);
  }
  return took;
}

int64_t Count(service::ormdb::Client& db, const std::string& project, const char* table) {
  return Check(db.FindCount({}, project, table, {}), "count");
}

// The platform of a store that only writes operation-log entries, and drops them.
class LogSink final : public model::RecordPlatform {
 public:
  template <class T>
  static errors::Result<T> None() {
    return errors::Fail(errors::New("not in the benchmark"));
  }
  errors::Result<service::entitys::TableSchema> GetTableSchema(const ctx::Context&, const std::string&,
                                                               const std::string&) const override {
    return None<service::entitys::TableSchema>();
  }
  errors::Result<model::JSONMap> GetTableData(const ctx::Context&, const std::string&, const std::string&,
                                              const std::string&) const override {
    return None<model::JSONMap>();
  }
  errors::Result<std::vector<model::JSONMap>> QueryTableData(const ctx::Context&, const std::string&,
                                                             const std::string&, const json::Value&) const override {
    return None<std::vector<model::JSONMap>>();
  }
  errors::Result<std::vector<model::JSONMap>> QueryTableDataByTableId(const ctx::Context&, const std::string&,
                                                                      const std::string&,
                                                                      const json::Value&) const override {
    return None<std::vector<model::JSONMap>>();
  }
  errors::Result<std::vector<service::entitys::UserSchema>> QueryUser(const ctx::Context&, const std::string&,
                                                                      const json::Value&) const override {
    return None<std::vector<service::entitys::UserSchema>>();
  }
  errors::Result<service::entitys::UserSchema> GetUser(const ctx::Context&, const std::string&,
                                                       const std::string&) const override {
    return None<service::entitys::UserSchema>();
  }
  errors::Error CreateLog(const ctx::Context&, const std::string&, const json::Raw&) const override { return nullptr; }
  errors::Result<std::vector<service::entitys::ProjectSchema>> QueryProjects(const ctx::Context&) const override {
    return None<std::vector<service::entitys::ProjectSchema>>();
  }
};

// n archived records with one relation and one status log each; their ids.
std::vector<std::string> SeedArchived(service::ormdb::Client& db, const std::string& project, int n, ctx::Time t0) {
  ctx::Context bg;
  std::vector<std::string> ids;
  for (int start = 0; start < n; start += 1000) {
    std::vector<entity::DriverInstruct> ins;
    std::vector<entity::DriverInstructRelation> rels;
    std::vector<entity::DriverInstructLog> logs;
    for (int i = start; i < std::min(n, start + 1000); ++i) {
      std::string id = fmt::format("a{}", i);
      auto t = service::timex::Time(t0 + std::chrono::seconds(i));
      ins.push_back({id, "u1", "t1", R"(["r1"])", R"({"name":"open"})", std::nullopt, t});
      rels.push_back({id + "-r", id, id + "-s"});
      logs.push_back({id + "-l", "驱动管理", id + "-s", "成功", "", t});
      ids.push_back(id);
    }
    Check(db.Save(bg, project, model::kDriverInstructArchiveTable, ins), "seed archived instructions");
    Check(db.Save(bg, project, model::kDriverInstructRelationArchiveTable, rels), "seed archived relations");
    Check(db.Save(bg, project, model::kDriverInstructLogArchiveTable, logs), "seed archived logs");
  }
  return ids;
}

// n clean plans; their names.
std::vector<std::string> SeedPlans(service::ormdb::Client& db, const std::string& project, int n, ctx::Time t0) {
  ctx::Context bg;
  std::vector<std::string> names;
  for (int start = 0; start < n; start += 1000) {
    std::vector<entity::CycleEntity> rows;
    for (int i = start; i < std::min(n, start + 1000); ++i) {
      entity::CycleEntity e;
      e.ID = fmt::format("p{}", i);
      e.PlanName = fmt::format("plan-{}", i);
      e.Cycle = 1;
      e.CycleType = "day";
      e.TaskType = entity::kTaskClean;
      e.CreateTime = e.LastEdit = service::timex::Time(t0);
      names.push_back(e.PlanName);
      rows.push_back(std::move(e));
    }
    Check(db.Save(bg, project, model::kDriverInstructCronTable, rows), "seed plans");
  }
  return names;
}

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Deletes by lists of growing size, each list in one call on a project of its own; prints the times
// and the ratio of the largest list's time to the smallest one's, per kind.
void Lists(const std::string& type, const std::shared_ptr<service::ormdb::Client>& db, ctx::Time t0) {
  auto* store = static_cast<service::ormdb::ormdb*>(db.get());
  model::InstructCycle plans(std::make_shared<LogSink>(), db);
  const std::vector<int> sizes{10000, 20000, 50000, 100000};
  for (const char* kind : {"archived ids", "plan names"}) {
    std::vector<double> took;
    for (int n : sizes) {
      // the best of a few runs: the servers are shared, and a short run is easily disturbed
      double best = 0;
      for (int run = 0; run < kListRuns; ++run) {
        const std::string project = fmt::format("b_lists_{}_{}_{}", ::getpid(), n, run);
        const bool ids = std::string(kind) == "archived ids";
        auto list = ids ? SeedArchived(*db, project, n, t0) : SeedPlans(*db, project, n, t0);
        auto start = Clock::now();
        auto deleted = ids ? plans.DeleteArcLogs({}, project, list)
                           : plans.DeleteCycleConfigByNames({}, project, list, entity::kTaskClean, {"bench", ""});
        const double t = Seconds(start);
        best = run == 0 ? t : std::min(best, t);
        if (Check(std::move(deleted), "delete by list") != n) {
          std::fprintf(stderr, "%s: the delete by %d %s took fewer rows\n", type.c_str(), n, kind);
          std::exit(1);
        }
        if (ids && (Count(*db, project, model::kDriverInstructArchiveTable) != 0 ||
                    Count(*db, project, model::kDriverInstructLogArchiveTable) != 0)) {
          std::fprintf(stderr, "%s: archived rows were left\n", type.c_str());
          std::exit(1);
        }
        Check(store->DropDB(project), "drop the project");
      }
      took.push_back(best);
    }
    std::printf("%-8s  delete by %-12s", type.c_str(), kind);
    for (size_t i = 0; i < sizes.size(); ++i) std::printf("  %6dk %6.2f s", sizes[i] / 1000, took[i]);
    std::printf("   ratio 100k/10k %.1f (linear: 10)\n", took.back() / took.front());
  }
}

// A line of /proc/self/status ("VmRSS", "VmHWM") in MiB.
double StatusMiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) return std::atof(line.c_str() + key.size() + 1) / 1024.0;
  }
  return 0;
}

// The peak of the resident set starts again from what it is now.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// n records of the last hour before `now`, each with a relation, a driver's report and, but for one in
// ten whose commands are still under way, the final status log.
void SeedLastHour(service::ormdb::Client& db, const std::string& project, int n, ctx::Time now) {
  ctx::Context bg;
  const auto step = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::minutes(59)) / n;
  for (int start = 0; start < n; start += 1000) {
    std::vector<entity::DriverInstruct> ins;
    std::vector<entity::DriverInstructRelation> rels;
    std::vector<entity::DriverInstructLog> logs;
    for (int i = start; i < std::min(n, start + 1000); ++i) {
      const std::string id = fmt::format("h{}", i), serial = id + "-s";
      auto t = service::timex::Time(now - std::chrono::minutes(59) + step * i);
      ins.push_back({id, "u1", "t1", R"(["r1"])", R"({"name":"open","params":{"v":1}})", std::nullopt, t});
      rels.push_back({id + "-r", id, serial});
      logs.push_back({id + "-l0", "驱动", serial, "执行中", "", t});
      if (i % 10 != 0) logs.push_back({id + "-l1", entity::kFinalLogType, serial, "成功", "指令执行成功", t});
    }
    Check(db.Save(bg, project, model::kDriverInstructTable, ins), "seed instructions");
    Check(db.Save(bg, project, model::kDriverInstructRelationTable, rels), "seed relations");
    Check(db.Save(bg, project, model::kDriverInstructLogTable, logs), "seed logs");
  }
}

constexpr double kAnswerGoal = 5.0;    // s
constexpr double kMemoryGoal = 100.0;  // MiB
// over tables the server has not analysed since they were filled
constexpr double kUnanalyzedGoal = 5.0;        // s, PostgreSQL
constexpr double kUnanalyzedGoalMySQL = 10.0;  // s, MariaDB with the test servers' 64 MiB buffer pool

// Has the server take the statistics of the project's live tables as they are; `freeze` keeps them
// so while the tables fill (no analysis by the server's own schedule).
void Analyze(service::ormdb::ormdb& store, const std::string& project, bool freeze) {
  const bool pg = store.DB()->Name() == "postgres";
  for (const char* table :
       {model::kDriverInstructTable, model::kDriverInstructRelationTable, model::kDriverInstructLogTable}) {
    const std::string name = store.GetTableName(project, table);
    std::vector<std::string> statements;
    if (freeze) {
      statements.push_back(pg ? "ALTER TABLE " + name + " SET (autovacuum_enabled = false)"
                              : "ALTER TABLE " + name + " STATS_AUTO_RECALC = 0");
    }
    statements.push_back(pg ? "ANALYZE " + name : "ANALYZE TABLE " + name);
    for (const auto& sql : statements) (void)Check(store.DB()->Run({}, sql, {}), "analyze");
  }
}

struct Answered {
  bool met = false;
  double seconds = 0;
};

// The answer of an archive from a day ago to now over n records of the last hour, the tables analysed
// once filled or, with `unanalyzed`, analysed empty and filled since; whether it met the goals. The
// analysed answer's time, where known, gives the ratio.
Answered Answer(const std::string& type, const std::shared_ptr<service::ormdb::Client>& db, int n,
                bool unanalyzed = false, double analyzed = 0) {
  auto* store = static_cast<service::ormdb::ormdb*>(db.get());
  const std::string project = fmt::format("b_answer_{}{}", ::getpid(), unanalyzed ? "_u" : "");
  const ctx::Time now = std::chrono::system_clock::now();
  if (unanalyzed) {
    using service::ormdb::Record;
    using service::ormdb::SchemaOf;
    Check(db->CreateTable({}, project, model::kDriverInstructTable,
                          Record::OfSchema(&SchemaOf<entity::DriverInstruct>())),
          "live table");
    Check(db->CreateTable({}, project, model::kDriverInstructRelationTable,
                          Record::OfSchema(&SchemaOf<entity::DriverInstructRelation>())),
          "live table");
    Check(db->CreateTable({}, project, model::kDriverInstructLogTable,
                          Record::OfSchema(&SchemaOf<entity::DriverInstructLog>())),
          "live table");
    Analyze(*store, project, true);
  }
  SeedLastHour(*db, project, n, now);
  if (!unanalyzed) Analyze(*store, project, false);
  const double goal = !unanalyzed ? kAnswerGoal : type == "postgres" ? kUnanalyzedGoal : kUnanalyzedGoalMySQL;
  Answered out;
  {
    model::InstructCycle cycle(std::make_shared<LogSink>(), db);
    const double before = StatusMiB("VmRSS");
    ResetPeak();
    auto start = Clock::now();
    auto moved = Check(cycle.TransferArcLogs({}, project, entity::kTaskArchive, service::timex::Time(now),
                                             service::timex::Time(now - std::chrono::hours(24)), {}),
                       "archive");
    const double answered = Seconds(start);
    const double atAnswer = std::max(0.0, StatusMiB("VmHWM") - before);
    cycle.WaitIdle();
    const double run = Seconds(start);
    const double peak = std::max(0.0, StatusMiB("VmHWM") - before);
    const int64_t want = n - (n + 9) / 10;
    if (moved != want) {
      std::fprintf(stderr, "%s: the archive answered %lld, want %lld\n", type.c_str(), static_cast<long long>(moved),
                   static_cast<long long>(want));
      std::exit(1);
    }
    const int64_t ran = n - Count(*db, project, model::kDriverInstructTable);
    out.seconds = answered;
    out.met = answered <= goal && atAnswer <= kMemoryGoal && peak <= kMemoryGoal && ran == want;
    const std::string ratio =
        analyzed > 0 ? fmt::format(", {:.2f}x the analysed tables' time", answered / analyzed) : "";
    std::printf(
        "%-8s  answer of %d records of the last hour, %s %6.2f s (goal <= %.0f s%s), memory +%.0f MiB at the "
        "answer, +%.0f MiB at the peak of the run (goal <= %.0f MiB), run %.1f s moving %lld of %lld  %s\n",
        type.c_str(), n, unanalyzed ? "tables not analysed since filled" : "tables analysed", answered, goal,
        ratio.c_str(), atAnswer, peak, kMemoryGoal, run, static_cast<long long>(ran), static_cast<long long>(want),
        out.met ? "met" : "MISSED");
  }
  Check(store->DropDB(project), "drop the project");
  return out;
}

}  // namespace

int main() {
  // each figure as it comes, also from a run that is stopped before its end
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  logger::Config lc;
  lc.Output = "stderr";
  lc.Level = 3;  // warnings and errors only: the rounds' info lines would be timed too
  logger::InitLogger(lc);
  int records = 100000;
  if (const char* v = std::getenv("DRIVER_BENCH_ARCHIVE_RECORDS"); v && *v) records = std::atoi(v);
  const ctx::Time t0 = service::timex::FromLocal(2024, 1, 1, 0, 0, 0);
  const ctx::Time cutoff = t0 + std::chrono::hours(24 * 365);

  std::string part;
  if (const char* v = std::getenv("DRIVER_BENCH_PART"); v) part = v;
  int answerRecords = 400000;
  if (const char* v = std::getenv("DRIVER_BENCH_ANSWER_RECORDS"); v && *v) answerRecords = std::atoi(v);
  bool met = true;
  const bool answers = part == "answer" || part == "answer-unanalyzed";
  if (part != "lists" && !answers) {
    std::printf("archive of %d records, 2 relations and 3 status logs each, rounds of %lld\n", records,
                static_cast<long long>(model::kArchiveBatch));
  }
  std::string only;
  if (const char* v = std::getenv("DRIVER_BENCH_STORE"); v) only = v;
  for (const std::string type : {"postgres", "mysql"}) {
    if (!only.empty() && only != type) continue;
    auto [db, close] = Check(service::ormdb::NewDB(Settings(type)), "open");
    if (part == "lists") {
      Lists(type, db, t0);
      close();
      continue;
    }
    if (answers) {
      const Answered analyzed = Answer(type, db, answerRecords);
      met = analyzed.met && met;
      if (part == "answer-unanalyzed") met = Answer(type, db, answerRecords, true, analyzed.seconds).met && met;
      close();
      continue;
    }
    auto* store = static_cast<service::ormdb::ormdb*>(db.get());
    const std::string ours = "b_archive_" + std::to_string(::getpid()) + "_ours";
    const std::string bare = "b_archive_" + std::to_string(::getpid()) + "_bare";
    Seed(*db, ours, records, t0);
    Seed(*db, bare, records, t0);

    double tOurs = Ours(db, ours, cutoff, records);
    double tBare = Bare(*store, bare, cutoff);
    for (const auto& p : {ours, bare}) {
      if (Count(*db, p, model::kDriverInstructTable) != 0 ||
          Count(*db, p, model::kDriverInstructLogArchiveTable) != 3LL * records) {
        std::fprintf(stderr, "%s: %s did not archive everything\n", type.c_str(), p.c_str());
        std::exit(1);
      }
    }
    double ratio = tOurs / tBare;
    met = met && ratio <= kGoal;
    std::printf(
        "%-8s  plan store %8.2f s (%7.0f records/s)   bare SQL %8.2f s (%7.0f records/s)   ratio %.2fx  "
        "(goal <= %.1fx) %s\n",
        type.c_str(), tOurs, records / tOurs, tBare, records / tBare, ratio, kGoal, ratio <= kGoal ? "met" : "MISSED");
    Check(store->DropDB(ours), "drop the project");
    Check(store->DropDB(bare), "drop the project");
    if (part != "archive") {
      Lists(type, db, t0);
      const Answered analyzed = Answer(type, db, answerRecords);
      met = analyzed.met && met;
      met = Answer(type, db, answerRecords, true, analyzed.seconds).met && met;
    }
    close();
  }
  return met ? 0 : 1;
}
