// One command through the whole road, in one run against its parts run bare:
//  1. the road: definition lookup and operation log on an in-process platform stand-in, the parameter
//     script, the instruction record, relation and status log on PostgreSQL, and the round trip to a
//     simulated driver over loopback gRPC; p50/p99 and commands per second with 32 callers;
//  2. the bare parts with the same 32 callers: the three INSERT statements through libpq plus one bare
//     request/reply on the driver's run stream (goals: road p50 <= 1.5 x the bare sum at p50, road p99
//     <= 2 x the bare inserts' p99);
//  3. an "async" batch of 1,000 records: time to finish and the process's peak thread count.
// Needs DRIVER_TEST_PG. Rows go into projects of their own, dropped at the end.
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/common/bare_records.h"
#include "internal/bll/command.h"
#include "internal/bll/instruct.h"
#include "internal/grpc/provider/driver_provider.h"
#include "internal/grpc/provider/provider_testing.h"
#include "internal/model/model/record_ids.h"
#include "jsvm/jsvm.h"
#include "logger/logger.h"
#include "service/ormdb/ormdb.h"
#include "service/ormdb/ormdb_testing.h"
#include "testkit/command/command.h"
#include "testkit/driversim/driversim.h"
#include "testkit/records/records.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace internal;
using namespace std::chrono_literals;
namespace sim = testkit::driversim;

constexpr int kCallers = 32;
constexpr int kPerCaller = 60;
constexpr int kBatch = 1000;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_command: %s\n", what.c_str());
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
  c.MaxOpenConns = kCallers;
  c.MaxIdleConns = kCallers;
  return c;
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

int Threads() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return 0;
}

// Runs `one` `rounds` times on each of kCallers threads; the latencies in ms and the total seconds.
template <class F>
std::pair<std::vector<double>, double> Load(F one, int rounds = kPerCaller) {
  std::vector<std::vector<double>> per(kCallers);
  auto start = Clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < kCallers; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < rounds; ++i) {
        auto s = Clock::now();
        one(t, i);
        per[t].push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
      }
    });
  }
  for (auto& th : ts) th.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  return {all, secs};
}

}  // namespace

int main() {
  logger::Config quiet;
  quiet.Output = "file";
  quiet.OutputFile = "/dev/null";
  logger::InitLogger(quiet);
  const std::string dsn = Env("DRIVER_TEST_PG");
  auto opened = service::ormdb::NewDB(Settings());
  if (!opened) Die(errors::Text(opened.error()));
  auto [db, close] = *opened;
  auto* store = static_cast<service::ormdb::ormdb*>(db.get());
  const std::string project = fmt::format("bench_command_{}", getpid());
  const std::string bare_project = fmt::format("bench_command_{}_bare", getpid());
  const auto bg = ctx::Context::Background();

  auto records = std::make_shared<testkit::records::FakePlatform>();
  auto logModel = std::make_shared<model::DriverInstructLog>(db);
  auto instructModel = std::make_shared<model::DriverInstruct>(db, records);
  auto platform = std::make_shared<testkit::command::FakePlatform>();
  platform->keepLogs = false;
  bll::DriverParts parts;
  parts.Instructs = std::make_shared<bll::DriverInstruct>(instructModel, logModel);
  parts.InstructLogs = std::make_shared<bll::DriverInstructLog>(logModel, [] { return false; });
  parts.Triggers = std::make_shared<testkit::records::RecordingTriggers>();
  parts.Platform = platform;
  parts.Scripts = std::make_shared<jsvm::Cache>();
  parts.Settings = [] { return bll::CommandSettings{}; };
  auto driver = bll::NewDriver(parts);

  internal::grpc::provider::DriverProvider::Options o;
  std::atomic<int> links{0};
  o.OnLinkForTest = [&](const model::MetaData&, model::StreamKind, bool up) {
    if (up) ++links;
  };
  auto provider = std::make_shared<internal::grpc::provider::DriverProvider>(
      internal::grpc::provider::DriverProvider::Parts{.Driver = driver}, o);
  internal::grpc::provider::testing::LoopbackDriverService served(provider);
  sim::Driver drv(served.Target(), sim::Identity{project, "modbus", "bench", "svc-1"}, sim::Links::Own);
  drv.SetScript(sim::StreamKind::Run, [](auto&) { return sim::Reply::Result(R"({"ok":true})"); });
  drv.OpenAllScripted();
  while (links.load() < 7) std::this_thread::sleep_for(1ms);

  std::vector<std::string> devices;
  for (int i = 0; i < kBatch; ++i) devices.push_back(fmt::format("d{}", i));
  for (const auto& d : devices) {
    platform->definitions["t1/" + d] = {
        json::Value::parse(R"({"name":"open","params":{"a":0},"paramsScript":"function handler(v){return v*2}"})")};
    (void)driver->Placement().Get(project)->Get("t1")->Set(d, "svc-1");
  }
  auto command = [&](int t, int i) {
    entity::Command c;
    c.Table = "t1";
    c.TableData = devices[(t * kPerCaller + i) % kBatch];
    c.Name = "open";
    c.Params = std::map<std::string, json::Value>{{"a", i}};
    auto r = driver->Run(bg, bll::Caller{.type = "user", .user = "u1"}, project, c);
    if (!r) Die(errors::Text(r.error()));
  };
  // Tables, then the connections and script VMs of all callers at once, warm before anything is timed:
  // one caller at a time would open one connection, and the timed callers would wait for the others.
  command(0, 0);
  (void)Load(command, 10);
  {
    auto r = std::make_shared<model::DriverInstructLog>(db);
    entity::DriverInstruct in;
    in.User = "u";
    in.Table = "t";
    in.Time = service::timex::Time(ctx::SystemClock().Now());
    entity::DriverInstructRelation rel{"", "x", "x"};
    entity::DriverInstructLog l;
    l.Type = "x";
    l.SerialNo = "x";
    l.Status = "x";
    if (auto e = instructModel->Create(bg, bare_project, &in)) Die(errors::Text(e));
    if (auto e = logModel->CreateInstructLogRelation(bg, bare_project, &rel)) Die(errors::Text(e));
    if (auto e = logModel->Create(bg, bare_project, &l)) Die(errors::Text(e));
  }

  auto [road, road_secs] = Load(command);

  // the bare parts: three INSERTs on a libpq connection per caller, then one bare run-stream exchange
  auto [inserts, ins_secs] = bench::BareRecordInserts(dsn, *store, bare_project, kCallers, kPerCaller);
  const std::string cmdText = R"({"name":"open","params":{"a":2},"table":"t1","tableData":"d1"})";
  auto [echo, echo_secs] = Load([&](int, int) {
    auto r = driver->GrpcRun(bg, project, "svc-1", "t1", "d1", "sn", cmdText);
    if (!r) Die(errors::Text(r.error()));
  });

  const double n = static_cast<double>(road.size());
  const double bare_p50 = Percentile(inserts, 0.5) + Percentile(echo, 0.5);
  std::printf("one command through the road, %d callers, %d commands:\n", kCallers, kCallers * kPerCaller);
  std::printf("  road:          p50 %7.2f ms  p99 %7.2f ms  %8.0f commands/s\n", Percentile(road, 0.5),
              Percentile(road, 0.99), n / road_secs);
  std::printf("  bare inserts:  p50 %7.2f ms  p99 %7.2f ms\n", Percentile(inserts, 0.5), Percentile(inserts, 0.99));
  std::printf("  bare echo:     p50 %7.2f ms  p99 %7.2f ms\n", Percentile(echo, 0.5), Percentile(echo, 0.99));
  const double ratio = Percentile(road, 0.5) / bare_p50;
  std::printf("  road p50 / bare sum p50: %.2f  (goal <= 1.50: %s)\n", ratio, ratio <= 1.5 ? "met" : "NOT met");
  const double tail = Percentile(road, 0.99) / Percentile(inserts, 0.99);
  std::printf("  road p99 / bare inserts p99: %.2f  (goal <= 2.00: %s)\n", tail, tail <= 2.0 ? "met" : "NOT met");

  // 3. an async batch of 1,000 records
  entity::BatchRunConfig cfg;
  cfg.TableId = "t1";
  cfg.TableDataIds = devices;
  cfg.Type = "async";
  cfg.Command.Name = "open";
  cfg.Command.Params = std::map<std::string, json::Value>{{"a", 1}};
  const int before = Threads();
  std::atomic<bool> done{false};
  std::atomic<int> peak{before};
  std::thread watch([&] {
    while (!done) {
      peak = std::max(peak.load(), Threads());
      std::this_thread::sleep_for(1ms);
    }
  });
  auto start = Clock::now();
  auto id = driver->BatchRun(bg, bll::Caller{.type = "user", .user = "u1"}, project, cfg);
  if (!id) Die(errors::Text(id.error()));
  driver->WaitBatchesForTest();
  const double batch_secs = std::chrono::duration<double>(Clock::now() - start).count();
  done = true;
  watch.join();
  size_t ok = 0;
  for (const auto& [k, v] : driver->GetBatchRunLog(bg, *id)) ok += v == "指令执行成功！";
  std::printf("async batch of %d records: %.2f s to finish, %zu succeeded, threads %d before, peak %d (+%d)\n", kBatch,
              batch_secs, ok, before, peak.load(), peak.load() - before);

  served.Stop();
  for (const auto& p : {project, bare_project}) (void)store->DropDB(p);
  close();
  return 0;
}
