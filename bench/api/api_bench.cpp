// Commands over HTTP, measured with wrk on loopback: 64 connections POST /driver/driver/command through
// the service's chain (trace, recovery, localization, token) to a simulated driver, with the instruction
// record, relation and status log on PostgreSQL; against the same commands called on the driver control
// object by 64 threads in the same run (no HTTP), and against the three rows of each command sent as bare
// INSERTs by 64 callers (the database's floor). Goal: HTTP p99 < 10 ms.
// Usage: bench_api [seconds, default 5]. Needs DRIVER_TEST_PG. Rows go into a project of their own,
// dropped at the end.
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
#include "bench/common/wrk.h"
#include "internal/api/driver.h"
#include "internal/bll/instruct.h"
#include "internal/grpc/provider/driver_provider.h"
#include "internal/grpc/provider/provider_testing.h"
#include "internal/router/router.h"
#include "jsvm/jsvm.h"
#include "logger/logger.h"
#include "service/httpx/adapters.h"
#include "service/middleware/middleware.h"
#include "service/middleware/server.h"
#include "service/ormdb/ormdb.h"
#include "service/ormdb/ormdb_testing.h"
#include "service/pkg/auth/auth_testing.h"
#include "testkit/command/command.h"
#include "testkit/driversim/driversim.h"
#include "testkit/records/records.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace internal;
using namespace std::chrono_literals;
namespace sim = testkit::driversim;

// Used for wrk's connections, the direct threads, the bare INSERT callers and the database pool
// alike, so that the three measurements run at the same concurrency.
constexpr int kConns = 64;
constexpr int kDevices = 256;
constexpr double kGoalP99Ms = 10;

// Being noreturn, it lets the code after a failed check use the result without an else branch.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_api: %s\n", what.c_str());
  std::exit(2);
}

// Sorts its own copy, so the caller's samples keep their order. The index is p times the count,
// rounded down: of 1280 samples p50 is index 640 and p99 is index 1267 (from 1267.2). The cap
// keeps p = 1 on the last sample, and an empty list gives 0.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  // An argument that is not a number is read by atoi as 0 and so runs for one second.
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // Log lines go to /dev/null, so that writing them to a terminal or disk does not count in the
  // latencies.
  logger::Config quiet;
  quiet.Output = "file";
  quiet.OutputFile = "/dev/null";
  logger::InitLogger(quiet);
  if (!std::getenv("DRIVER_TEST_PG")) Die("DRIVER_TEST_PG is not set: run `eval \"$(scripts/services.sh env)\"`");
  auto settings = service::ormdb::testing::TestSettings("postgres");
  settings.LogLevel = 0;
  // One connection per caller, so commands do not queue for the pool; as many may stay idle, so
  // they are not closed and reopened between commands.
  settings.MaxOpenConns = kConns;
  settings.MaxIdleConns = kConns;
  auto opened = service::ormdb::NewDB(settings);
  if (!opened) Die(errors::Text(opened.error()));
  auto [db, close] = *opened;
  // A borrowed view of the concrete store, needed for the bare INSERTs and DropDB; db stays the
  // owner.
  auto* store = static_cast<service::ormdb::ormdb*>(db.get());
  const std::string project = fmt::format("bench_api_{}", getpid());
  const auto bg = ctx::Context::Background();

  // the command road: definitions and operation logs in memory, records on PostgreSQL
  auto records = std::make_shared<testkit::records::FakePlatform>();
  auto logModel = std::make_shared<model::DriverInstructLog>(db);
  auto platform = std::make_shared<testkit::command::FakePlatform>();
  platform->keepLogs = false;
  bll::DriverParts parts;
  parts.Instructs =
      std::make_shared<bll::DriverInstruct>(std::make_shared<model::DriverInstruct>(db, records), logModel);
  parts.InstructLogs = std::make_shared<bll::DriverInstructLog>(logModel, [] { return false; });
  parts.Triggers = std::make_shared<testkit::records::RecordingTriggers>();
  parts.Platform = platform;
  parts.Scripts = std::make_shared<jsvm::Cache>();
  parts.Settings = [] { return bll::CommandSettings{}; };
  auto driver = bll::NewDriver(parts);

  internal::grpc::provider::DriverProvider::Options po;
  // Counts links coming up, and the set-up waits for seven so that the first command finds the
  // driver connected. It is atomic because the callback may run on another thread, and declared
  // before the provider so that it outlives the callback that refers to it.
  std::atomic<int> links{0};
  po.OnLinkForTest = [&](const model::MetaData&, model::StreamKind, bool up) {
    if (up) ++links;
  };
  auto provider = std::make_shared<internal::grpc::provider::DriverProvider>(
      internal::grpc::provider::DriverProvider::Parts{.Driver = driver}, po);
  internal::grpc::provider::testing::LoopbackDriverService served(provider);
  // The project must be the one the commands name, and svc-1 the one that the devices are placed
  // on below.
  sim::Driver drv(served.Target(), sim::Identity{project, "modbus", "bench", "svc-1"}, sim::Links::Own);
  // The single trial command further down compares its answer with exactly this text.
  drv.SetScript(sim::StreamKind::Run, [](auto&) { return sim::Reply::Result(R"({"ok":true})"); });
  drv.OpenAllScripted();
  while (links.load() < 7) std::this_thread::sleep_for(1ms);
  // Each device needs both a definition and a placement before its first command. The load later
  // uses d0 to d255 only, through a remainder by kDevices.
  for (int i = 0; i < kDevices; ++i) {
    std::string d = fmt::format("d{}", i);
    // The command carries a script, so that running JavaScript is part of the measured work.
    platform->definitions["t1/" + d] = {
        json::Value::parse(R"({"name":"open","params":{"a":0},"paramsScript":"function handler(v){return v*2}"})")};
    (void)driver->Placement().Get(project)->Get("t1")->Set(d, "svc-1");
  }

  // the HTTP side as the service builds it
  auto auth = service::auth::testing::NewTestAuth("bench");
  auto token = auth->GenerateToken(bg, {"project"}, project, "u1");
  if (!token) Die(errors::Text(token.error()));
  auto router = std::make_shared<internal::router::Router>();
  router->DriverAPI = std::make_shared<internal::api::Driver>(auth, driver, nullptr, 60s);
  service::middleware::HttpOptions ho;
  ho.Host = "127.0.0.1";
  ho.LocaleDir = DRIVER_LOCALE_DIR;
  service::middleware::Http http{router,
                                 {service::middleware::TokenMiddleware(service::httpx::FromAuther(auth), "root", {},
                                                                       {{"/driver"}, {"/driver/swagger"}})}};
  auto hs = service::middleware::InitHttpServer(ho, http, nullptr);
  if (!hs) Die(errors::Text(hs.error()));
  auto& httpServer = *hs;
  if (auto e = httpServer->Start()) Die(errors::Text(e));

  // wrk sends one command per request, the device rotating over the connections' requests
  const std::string script = fmt::format("/tmp/bench_api_{}.lua", getpid());
  {
    // The enclosing block closes the file, and so flushes it, before wrk loads it.
    std::ofstream lua(script);
    // Each wrk thread has its own Lua state and so its own n. With 256 devices n = 1 goes to d1, n
    // = 256 to d0 and n = 257 to d1 again, while the parameter a keeps growing. Answers other than
    // 200 are written out with their body.
    lua << "local n = 0\n"
           "request = function()\n"
           "  n = n + 1\n"
           "  local body = "
           "string.format('{\"table\":\"t1\",\"tableData\":\"d%d\",\"name\":\"open\",\"params\":{\"a\":%d}}', "
        << "n % " << kDevices
        << ", n)\n"
           "  return wrk.format('POST', nil, nil, body)\n"
           "end\n"
           "response = function(status, headers, body)\n"
           "  if status ~= 200 then io.write('answer ', status, ': ', body, '\\n') end\n"
           "end\n";
  }
  // Shared by the warm-up and the measured run, which differ only in seconds; the trial command
  // takes its URL and headers too.
  bench::WrkRun run;
  run.url = fmt::format("http://127.0.0.1:{}/driver/driver/command", httpServer->Port());
  run.conns = kConns;
  run.threads = 2;
  run.headers = {"Authorization: Bearer " + (*token)->GetAccessToken(), "x-request-project: " + project,
                 "Content-Type: application/json"};
  run.script = script;
  {  // one command first, so that a broken set-up says why
    // Doubled braces are fmt's escape for the single ones of the JSON body. The time limit keeps a
    // hanging set-up from blocking the benchmark.
    std::string cmd =
        fmt::format("curl -s -m 10 -X POST -d '{{\"table\":\"t1\",\"tableData\":\"d1\",\"name\":\"open\"}}'");
    for (const auto& h : run.headers) cmd += " -H '" + h + "'";
    cmd += " " + run.url + " 2>&1";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[512];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    if (p) pclose(p);
    if (out != R"({"ok":true})") Die("a single command answered: " + out);
  }
  run.seconds = 1;
  auto warm = bench::Wrk(run);  // tables, script VMs and connections
  // An error in the warm-up ends the benchmark, while errors in the measured run are printed and
  // make the goal count as not met.
  if (warm.requests == 0 || warm.errors != 0) Die("warm-up failed:\n" + warm.raw);
  run.seconds = seconds;
  auto w = bench::Wrk(run);
  // Removed only now because wrk loads the script anew for each of the two runs.
  std::remove(script.c_str());
  if (w.requests == 0) Die("no requests:\n" + w.raw);
  if (w.errors != 0) std::printf("wrk saw errors:\n%s\n", w.raw.c_str());

  // the same commands on the driver control object, 64 threads, for as many commands as HTTP served
  const long per = std::max<long>(20, w.requests / kConns);
  // One list per thread, so that recording a time needs no lock; they are merged after the joins.
  std::vector<std::vector<double>> lat(kConns);
  auto start = Clock::now();
  std::vector<std::thread> ts;
  std::atomic<long> failed{0};
  for (int t = 0; t < kConns; ++t) {
    ts.emplace_back([&, t] {
      for (long i = 0; i < per; ++i) {
        entity::Command c;
        c.Table = "t1";
        // The threads take consecutive ranges of command numbers: with per = 1000, thread 1 starts
        // at 1000 and so at d232.
        c.TableData = fmt::format("d{}", (t * per + i) % kDevices);
        c.Name = "open";
        c.Params = std::map<std::string, json::Value>{{"a", i}};
        // The clock starts after the command is built, so only Run is timed. A failed call is
        // counted and its time is kept as well.
        auto s = Clock::now();
        if (!driver->Run(bg, bll::Caller{.type = "user", .user = "u1", .ip = "127.0.0.1"}, project, c)) ++failed;
        lat[t].push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
      }
    });
  }
  for (auto& th : ts) th.join();
  const double direct_secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());

  // the database's floor: the three rows of each command as bare INSERTs from as many callers
  auto [bare, bare_secs] =
      bench::BareRecordInserts(std::getenv("DRIVER_TEST_PG"), *store, project, kConns, static_cast<int>(per));

  std::printf("commands over HTTP, %d connections, %d s, records on PostgreSQL:\n", kConns, seconds);
  std::printf("  HTTP:    p50 %7.2f ms  p99 %7.2f ms  %8.0f commands/s  (%ld requests, %ld errors)\n", w.p50_ms,
              w.p99_ms, w.rps, w.requests, w.errors);
  std::printf("  direct:  p50 %7.2f ms  p99 %7.2f ms  %8.0f commands/s  (%zu calls, %ld failed)\n",
              Percentile(all, 0.5), Percentile(all, 0.99), static_cast<double>(all.size()) / direct_secs, all.size(),
              failed.load());
  std::printf("  bare 3 INSERTs: p50 %7.2f ms  p99 %7.2f ms  %8.0f rounds/s  (the database's floor)\n",
              Percentile(bare, 0.5), Percentile(bare, 0.99), static_cast<double>(bare.size()) / bare_secs);
  // The lower bound avoids a division by zero, as Percentile gives 0 for an empty list.
  std::printf("  HTTP p99 / direct p99: %.2f   HTTP p99 / bare p99: %.2f\n",
              w.p99_ms / std::max(1e-9, Percentile(all, 0.99)), w.p99_ms / std::max(1e-9, Percentile(bare, 0.99)));
  // Errors rule out the goal even when p99 is low, because a refused request can be answered
  // quickly. The verdict is only printed; the exit status stays 0.
  std::printf("  goal: HTTP p99 < %.0f ms: %s\n", kGoalP99Ms,
              w.p99_ms < kGoalP99Ms && w.errors == 0 ? "met" : "NOT met");

  // The order matters: first no new commands come in, then the driver's batches are waited for
  // while the simulated driver is still served. Only then is the project dropped, which needs the
  // pool that close() ends.
  httpServer->Stop();
  driver->WaitBatchesForTest();
  served.Stop();
  (void)store->DropDB(project);
  close();
  return 0;
}
