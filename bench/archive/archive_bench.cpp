// The archive of 100,000 instruction records with 2 relations and 3 status logs each, through the plan
// store, next to the same rounds of 1,000 written as bare INSERT ... SELECT and DELETE statements in one
// transaction each, on PostgreSQL and on MariaDB, in one run. Prints both times and the ratio ours/bare
// against the goal. Needs DRIVER_TEST_PG and DRIVER_TEST_MYSQL; DRIVER_BENCH_ARCHIVE_RECORDS changes the
// number of records.
#include <unistd.h>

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

}  // namespace

int main() {
  logger::Config lc;
  lc.Output = "stderr";
  lc.Level = 3;  // warnings and errors only: the rounds' info lines would be timed too
  logger::InitLogger(lc);
  int records = 100000;
  if (const char* v = std::getenv("DRIVER_BENCH_ARCHIVE_RECORDS"); v && *v) records = std::atoi(v);
  const ctx::Time t0 = service::timex::FromLocal(2024, 1, 1, 0, 0, 0);
  const ctx::Time cutoff = t0 + std::chrono::hours(24 * 365);

  std::printf("archive of %d records, 2 relations and 3 status logs each, rounds of %lld\n", records,
              static_cast<long long>(model::kArchiveBatch));
  bool met = true;
  for (const std::string type : {"postgres", "mysql"}) {
    auto [db, close] = Check(service::ormdb::NewDB(Settings(type)), "open");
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
    store->DropDB(ours);
    store->DropDB(bare);
    close();
  }
  return met ? 0 : 1;
}
