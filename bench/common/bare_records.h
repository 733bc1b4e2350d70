// The three rows one recorded command writes (instruction, relation, status log), sent as bare INSERT
// statements through libpq: the database's own floor for the command benchmarks. Each caller has a
// connection of its own; the tables are those of `project`, which must exist.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/model/model/record_ids.h"
#include "service/ormdb/ormdb.h"

namespace bench {

// Latencies in ms of `per` rounds of the three inserts on each of `callers` threads, and the seconds
// the whole load took.
inline std::pair<std::vector<double>, double> BareRecordInserts(const std::string& dsn, service::ormdb::ormdb& store,
                                                                const std::string& project, int callers, int per) {
  auto table = [&](const char* t) { return store.GetTableName(project, t); };
  const std::string ins_instruct = "INSERT INTO " + table("driver_instruct") +
                                   " (\"id\",\"user\",\"table\",\"tableData\",\"command\",\"tag\",\"time\") VALUES "
                                   "($1,$2,$3,$4,$5,$6,now())";
  const std::string ins_relation =
      "INSERT INTO " + table("driver_instruct_relations") + " (\"id\",\"instructid\",\"serialNo\") VALUES ($1,$2,$3)";
  const std::string ins_log =
      "INSERT INTO " + table("driver_instruct_log") +
      " (\"id\",\"type\",\"serialNo\",\"status\",\"desc\",\"time\") VALUES ($1,$2,$3,$4,$5,now())";
  std::vector<PGconn*> conns;
  for (int i = 0; i < callers; ++i) {
    conns.push_back(PQconnectdb(dsn.c_str()));
    if (PQstatus(conns.back()) != CONNECTION_OK) {
      std::fprintf(stderr, "bare inserts: %s\n", PQerrorMessage(conns.back()));
      std::exit(2);
    }
  }
  auto exec = [](PGconn* c, const std::string& sql, const std::vector<std::string>& params) {
    std::vector<const char*> v;
    for (const auto& p : params) v.push_back(p.c_str());
    PGresult* r = PQexecParams(c, sql.c_str(), static_cast<int>(v.size()), nullptr, v.data(), nullptr, nullptr, 0);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) {
      std::fprintf(stderr, "bare inserts: %s\n", PQerrorMessage(c));
      std::exit(2);
    }
    PQclear(r);
  };
  const std::string cmd = R"({"name":"open","params":{"a":2},"table":"t1","tableData":"d1"})";
  std::vector<std::vector<double>> per_caller(callers);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < callers; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < per; ++i) {
        const auto s = std::chrono::steady_clock::now();
        std::string id = internal::model::NewObjectID(), serial = internal::model::NewObjectID();
        exec(conns[t], ins_instruct, {id, "u1", "t1", R"([{"id":"d1"}])", cmd, ""});
        exec(conns[t], ins_relation, {internal::model::NewObjectID(), id, serial});
        exec(conns[t], ins_log, {internal::model::NewObjectID(), "驱动管理", serial, "成功", "指令执行成功"});
        per_caller[t].push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s).count());
      }
    });
  }
  for (auto& th : ts) th.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (auto* c : conns) PQfinish(c);
  std::vector<double> all;
  for (auto& v : per_caller) all.insert(all.end(), v.begin(), v.end());
  return {all, secs};
}

}  // namespace bench
