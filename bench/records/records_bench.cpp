// The driver records on PostgreSQL, in one run:
//  1. an instruction, its relation and a status log written through the stores, as the command road
//     writes them, against the same three INSERT statements sent bare through libpq (goal: >= 0.7 of bare);
//  2. a page of 100 instruction records with their users, devices, relations and status logs read
//     through the instruction logic at 100,000 stored instructions (goal: p99 <= 20 ms), newest first,
//     among the first ten pages and among all pages, with the tables and indexes the store makes, against
//     the page's three plain statements (page, its relations, their logs) sent bare through libpq.
// Needs DRIVER_TEST_PG. Rows go into three projects of their own, dropped at the end.
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/bll/instruct.h"
#include "internal/model/model/driver_instruct_log_store.h"
#include "internal/model/model/driver_instruct_store.h"
#include "internal/model/model/record_ids.h"
#include "logger/logger.h"
#include "service/ormdb/ormdb.h"
#include "service/ormdb/ormdb_testing.h"
#include "testkit/records/records.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace internal;

constexpr int kRounds = 20;
constexpr int kPerRound = 250;   // instructions per round and side
constexpr int kStored = 100000;  // instructions for the page reads
constexpr int kPageReads = 300;
constexpr int kDevices = 50;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_records: %s\n", what.c_str());
  std::exit(2);
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) Die(std::string(name) + " is not set: run `eval \"$(scripts/services.sh env)\"`");
  return v;
}

// The test server's settings with the pool this benchmark wants and the store's default logging.
service::config::DBConfig Settings() {
  auto c = service::ormdb::testing::TestSettings("postgres");
  c.LogLevel = 0;
  c.MaxOpenConns = 4;
  c.MaxIdleConns = 4;
  return c;
}

entity::DriverInstruct Instruct(ctx::Time t, int device) {
  entity::DriverInstruct r;
  r.User = "u" + std::to_string(device % 5);
  r.Table = "t1";
  r.TableData = fmt::format(R"(["d{}"])", device);
  r.Command = R"({"authorizers":null,"name":"start","params":{"speed":12},"paramsScript":"","retry":0,)"
              R"("signatures":null,"table":"t1","tableData":"d1","tableDataId":"","tableId":"","type":""})";
  r.Time = service::timex::Time(t);
  return r;
}

entity::DriverInstructLog Log(const std::string& serial, const char* status, ctx::Time t) {
  entity::DriverInstructLog l;
  l.Type = "驱动管理";
  l.SerialNo = serial;
  l.Status = status;
  l.Desc = "ok";
  l.Time = service::timex::Time(t);
  return l;
}

class Bare {
 public:
  explicit Bare(const std::string& dsn) : c_(PQconnectdb(dsn.c_str())) {
    if (PQstatus(c_) != CONNECTION_OK) Die(std::string("libpq: ") + PQerrorMessage(c_));
    Exec("SET TIME ZONE 'UTC'", {});
  }
  ~Bare() { PQfinish(c_); }
  void Exec(const std::string& sql, const std::vector<std::string>& params) { (void)Query(sql, params); }
  // The rows as texts, every column of every row.
  std::vector<std::vector<std::string>> Query(const std::string& sql, const std::vector<std::string>& params) {
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p.c_str());
    PGresult* r =
        PQexecParams(c_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0);
    auto st = PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) Die(std::string("libpq: ") + PQerrorMessage(c_));
    std::vector<std::vector<std::string>> rows(PQntuples(r));
    for (int i = 0; i < PQntuples(r); ++i) {
      for (int j = 0; j < PQnfields(r); ++j) rows[i].emplace_back(PQgetvalue(r, i, j), PQgetlength(r, i, j));
    }
    PQclear(r);
    return rows;
  }
  // A statement outside any transaction (VACUUM).
  void Plain(const std::string& sql) {
    PGresult* r = PQexec(c_, sql.c_str());
    if (PQresultStatus(r) != PGRES_COMMAND_OK) Die(std::string("libpq: ") + PQerrorMessage(c_));
    PQclear(r);
  }

 private:
  PGconn* c_;
};

std::string DBTime(ctx::Time t) { return service::ormdb::FormatDBTime(t); }

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// "$1,$2,...,$n"
std::string Placeholders(size_t n) {
  std::string out;
  for (size_t i = 1; i <= n; ++i) out += (i > 1 ? ",$" : "$") + std::to_string(i);
  return out;
}

}  // namespace

int main() {
  logger::Config quiet;  // the stores' repairs log the statements they repair
  quiet.Output = "file";
  quiet.OutputFile = "/dev/null";
  logger::InitLogger(quiet);
  const std::string dsn = Env("DRIVER_TEST_PG");
  auto opened = service::ormdb::NewDB(Settings());
  if (!opened) Die(errors::Text(opened.error()));
  auto [db, close] = *opened;
  auto* store = static_cast<service::ormdb::ormdb*>(db.get());
  const std::string ours = fmt::format("bench_records_{}_store", getpid());
  const std::string bare_project = fmt::format("bench_records_{}_bare", getpid());
  const auto bg = ctx::Context::Background();

  auto platform = std::make_shared<testkit::records::FakePlatform>();
  platform->AddTable("t1", "泵");
  for (int d = 0; d < kDevices; ++d) platform->AddRecord("t1", {{"id", fmt::format("d{}", d)}, {"name", "泵"}});
  for (int u = 0; u < 5; ++u) platform->AddUser("u" + std::to_string(u), "用户");
  auto instructs = std::make_shared<model::DriverInstruct>(db, platform);
  auto logs = std::make_shared<model::DriverInstructLog>(db);

  // both projects get their tables from the stores before anything is timed
  for (const auto& p : {ours, bare_project}) {
    auto r = Instruct(ctx::SystemClock().Now(), 0);
    entity::DriverInstructRelation rel{"", "x", "x"};
    auto l = Log("x", "成功", ctx::SystemClock().Now());
    if (auto e = instructs->Create(bg, p, &r)) Die(errors::Text(e));
    if (auto e = logs->CreateInstructLogRelation(bg, p, &rel)) Die(errors::Text(e));
    if (auto e = logs->Create(bg, p, &l)) Die(errors::Text(e));
  }

  // 1. writes, the two sides taking turns so that drift on the shared machine falls on both alike
  Bare bare(dsn);
  auto table = [&](const char* t) { return store->GetTableName(bare_project, t); };
  const std::string ins_instruct = "INSERT INTO " + table("driver_instruct") +
                                   " (\"id\",\"user\",\"table\",\"tableData\",\"command\",\"tag\",\"time\") VALUES "
                                   "($1,$2,$3,$4,$5,$6,$7)";
  const std::string ins_relation =
      "INSERT INTO " + table("driver_instruct_relations") + " (\"id\",\"instructid\",\"serialNo\") VALUES ($1,$2,$3)";
  const std::string ins_log = "INSERT INTO " + table("driver_instruct_log") +
                              " (\"id\",\"type\",\"serialNo\",\"status\",\"desc\",\"time\") VALUES ($1,$2,$3,$4,$5,$6)";
  Clock::duration t_ours{}, t_bare{};
  std::vector<double> round_ratios;
  for (int round = 0; round < kRounds; ++round) {
    const auto ours_before = t_ours, bare_before = t_bare;
    auto start = Clock::now();
    for (int i = 0; i < kPerRound; ++i) {
      auto now = ctx::SystemClock().Now();
      auto r = Instruct(now, i % kDevices);
      if (auto e = instructs->Create(bg, ours, &r)) Die(errors::Text(e));
      entity::DriverInstructRelation rel{"", r.ID, model::NewObjectID()};
      if (auto e = logs->CreateInstructLogRelation(bg, ours, &rel)) Die(errors::Text(e));
      auto l = Log(rel.SerialNo, "成功", now);
      if (auto e = logs->Create(bg, ours, &l)) Die(errors::Text(e));
    }
    t_ours += Clock::now() - start;
    start = Clock::now();
    for (int i = 0; i < kPerRound; ++i) {
      auto now = ctx::SystemClock().Now();
      auto r = Instruct(now, i % kDevices);
      std::string id = model::NewObjectID(), serial = model::NewObjectID();
      bare.Exec(ins_instruct, {id, r.User, r.Table, *r.TableData, *r.Command, "", DBTime(now)});
      bare.Exec(ins_relation, {model::NewObjectID(), id, serial});
      bare.Exec(ins_log, {model::NewObjectID(), "驱动管理", serial, "成功", "ok", DBTime(now)});
    }
    t_bare += Clock::now() - start;
    round_ratios.push_back(std::chrono::duration<double>(t_bare - bare_before).count() /
                           std::chrono::duration<double>(t_ours - ours_before).count());
  }
  const double n = kRounds * kPerRound;
  const double rate_ours = n / std::chrono::duration<double>(t_ours).count();
  const double rate_bare = n / std::chrono::duration<double>(t_bare).count();
  std::printf("writes (instruction + relation + status log), PostgreSQL, %d each:\n", kRounds * kPerRound);
  std::printf("  through the stores: %8.0f /s\n  bare libpq:         %8.0f /s\n", rate_ours, rate_bare);
  // the median of the rounds' ratios: a burst of load on the shared machine moves one round only
  const double ratio = Percentile(round_ratios, 0.5);
  std::printf("  ratio stores/bare:  %8.2f   (median of %d rounds; goal >= 0.70: %s)\n", ratio, kRounds,
              ratio >= 0.7 ? "met" : "NOT met");

  // 2. page reads at 100,000 instructions, each with a relation and two status logs
  const std::string reads = fmt::format("bench_records_{}_reads", getpid());
  {
    const auto base = ctx::SystemClock().Now() - std::chrono::hours(24 * 30);
    std::vector<entity::DriverInstruct> batch;
    std::vector<entity::DriverInstructRelation> rels;
    std::vector<entity::DriverInstructLog> lbatch;
    for (int i = 0; i < kStored; ++i) {
      auto t = base + std::chrono::seconds(i * 20);
      auto r = Instruct(t, i % kDevices);
      r.ID = model::NewObjectID();
      std::string serial = model::NewObjectID();
      rels.push_back({model::NewObjectID(), r.ID, serial});
      auto l1 = Log(serial, "发送", t);
      auto l2 = Log(serial, "成功", t + std::chrono::milliseconds(200));
      l1.ID = model::NewObjectID();
      l2.ID = model::NewObjectID();
      lbatch.push_back(l1);
      lbatch.push_back(l2);
      batch.push_back(std::move(r));
      if (batch.size() == 1000) {
        for (auto [table, rec] : {std::pair<const char*, service::ormdb::Record>{"driver_instruct", &batch},
                                  {"driver_instruct_relations", &rels},
                                  {"driver_instruct_log", &lbatch}}) {
          if (auto w = db->Save(bg, reads, table, rec); !w) Die(errors::Text(w.error()));
        }
        batch.clear();
        rels.clear();
        lbatch.clear();
      }
    }
  }
  bll::DriverInstruct logic(instructs, logs);
  const std::string page_sql = "SELECT \"id\",\"user\",\"table\",\"tableData\",\"command\",\"time\" FROM " +
                               store->GetTableName(reads, "driver_instruct") +
                               " ORDER BY \"time\" DESC LIMIT 100 OFFSET $1";
  const std::string relations_sql = "SELECT \"id\",\"instructid\",\"serialNo\" FROM " +
                                    store->GetTableName(reads, "driver_instruct_relations") +
                                    " WHERE \"instructid\" IN (" + Placeholders(100) + ")";
  // the page's logs: one serial number per instruction here
  const std::string logs_sql = "SELECT \"id\",\"type\",\"serialNo\",\"status\",\"desc\",\"time\" FROM " +
                               store->GetTableName(reads, "driver_instruct_log") + " WHERE \"serialNo\" IN (" +
                               Placeholders(100) + ") ORDER BY \"time\"";
  auto bare_page = [&](int64_t skip) {
    auto rows = bare.Query(page_sql, {std::to_string(skip)});
    std::vector<std::string> ids;
    for (const auto& r : rows) ids.push_back(r[0]);
    auto rels = bare.Query(relations_sql, ids);
    std::vector<std::string> serials;
    for (const auto& r : rels) serials.push_back(r[2]);
    auto found = bare.Query(logs_sql, serials);
    if (rows.size() != 100 || found.size() != 200) Die("a bare page without its rows or logs");
  };
  // the two sides take turns on the same pages, so that drift on the shared machine falls on both alike
  auto page_reads = [&](const char* label, int pages, int n = kPageReads) {
    std::mt19937 rng(7);
    std::vector<double> ms, bare_ms;
    for (int i = 0; i < n + 10; ++i) {
      service::ormdb::QueryOption q;
      q.Limit = 100;
      q.Skip = static_cast<int64_t>(rng() % pages) * 100;
      q.Sort["time"] = -1;
      q.Project = {{"user", 1}, {"table", 1}, {"tableData", 1}, {"command", 1}, {"time", 1}};
      auto start = Clock::now();
      auto page = logic.Query(bg, reads, q);
      auto took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (!page) Die(errors::Text(page.error()));
      if (page->Rows.size() != 100 || page->Rows[0].Logs.size() != 2) Die("a page without its rows or logs");
      start = Clock::now();
      bare_page(*q.Skip);
      auto bare_took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (i >= 10) {  // the first reads warm the caches
        ms.push_back(took);
        bare_ms.push_back(bare_took);
      }
    }
    const double p50 = Percentile(ms, 0.5), p99 = Percentile(ms, 0.99);
    const double bare50 = Percentile(bare_ms, 0.5), bare99 = Percentile(bare_ms, 0.99);
    std::printf("  %s\n    through the logic: p50 %6.2f ms  p99 %6.2f ms  (goal p99 <= 20 ms: %s)\n", label, p50, p99,
                p99 <= 20 ? "met" : "NOT met");
    std::printf("    bare libpq:        p50 %6.2f ms  p99 %6.2f ms  (logic/bare: p50 %.2f, p99 %.2f)\n", bare50, bare99,
                p50 / bare50, p99 / bare99);
  };
  std::printf("instruction page of 100 with users, devices, relations and logs, %d stored:\n", kStored);
  // as a table that has lived a while: its statistics and visibility map made, so that the server's own
  // clean-up of the freshly written rows does not run under the timed reads
  for (const char* t : {"driver_instruct", "driver_instruct_relations", "driver_instruct_log"})
    bare.Plain("VACUUM ANALYZE " + store->GetTableName(reads, t));
  page_reads("newest first, among the first 10 pages:", 10);
  page_reads("newest first, any page (up to 99,900 rows skipped):", kStored / 100);

  for (const auto& p : {ours, bare_project, reads}) (void)store->DropDB(p);
  close();
  return 0;
}
