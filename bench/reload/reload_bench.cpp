// Reloads at scale: one driver group of 1,000 tables with 100 devices each (100,000 devices), served
// by the platform's table service stand-in in this process (real gRPC, the platform client's decode),
// shared out over 10 and over 100 simulated instances connected on their start streams.
//
// Reload: from the reload's start to its return, which is when the last start configuration was
// received and answered. Baseline, in the same run: the same start configurations sent bare (already
// encoded, straight to the start streams, all in parallel), and the table query alone.
//   goal: reload of 100 instances < 1 s
// Placement memory: the heap the placement cache holds for 100,000 devices placed on one instance each.
//   goal: <= 20 MB per 100,000 devices
//
//   bench_reload [--rounds=5]   (needs etcd: DRIVER_TEST_ETCD, as the tests)
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/service_type.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apiclient/driver/server.h"
#include "apiclient/facade/facade.h"
#include "errors/codes.h"
#include "internal/bll/driver.h"
#include "internal/bll/reload.h"
#include "internal/grpc/provider/driver_provider.h"
#include "json/json.h"
#include "logger/logger.h"
#include "testkit/core/fake.h"
#include "testkit/core/tables.h"
#include "testkit/driversim/driversim.h"

namespace {

using namespace std::chrono_literals;
namespace sim = testkit::driversim;
using namespace internal;
using Clock = std::chrono::steady_clock;

constexpr size_t kTables = 1000;
constexpr size_t kDevicesPerTable = 100;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Serves the instance list from memory, so that reload times hold no database work. There is no
// lock around group: main fills it between measurements, and it must not change while a reload
// reads it.
class Instances final : public bll::InstanceReader {
 public:
  std::vector<entity::DriverInstanceSchema> group;
  // Accepts whatever id it is asked for and puts it in group "g", without looking at the list.
  errors::Result<entity::DriverInstance> GetRow(const ctx::Context&, const std::string&,
                                                const std::string& id) const override {
    entity::DriverInstance r;
    r.ID = id;
    r.GroupId = "g";
    return r;
  }
  errors::Result<entity::DriverInstanceSchema> Get(const ctx::Context&, const std::string&,
                                                   const std::string& id) const override {
    for (const auto& i : group) {
      if (i.ID == id) return i;
    }
    // An unknown id is not an error here: the caller gets a schema with an empty ID.
    return entity::DriverInstanceSchema{};
  }
  errors::Result<std::vector<entity::DriverInstanceSchema>> QueryInstance(const ctx::Context&, const std::string&,
                                                                          const std::string&) const override {
    return group;
  }
  errors::Result<std::vector<entity::DriverInstanceSchema>> QueryOneOrClusterInstance(
      const ctx::Context& c, const std::string& p, const std::string& g) const override {
    return QueryInstance(c, p, g);
  }
};

// Works on its own copy, so the caller's order is kept. An even count yields the upper middle
// value: {4, 1, 3, 2} gives 3. The input must not be empty, which main ensures with at least one
// round.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Counts bytes in allocated blocks rather than resident memory, so freed space that malloc still
// keeps does not blur the difference of two readings.
size_t HeapInUse() {
  malloc_trim(0);
  return mallinfo2().uordblks;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    // 9 is the length of "--rounds=". Zero, a negative number or text that is no number ends up as
    // 1, so the medians have a value to work on.
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(1, std::atoi(argv[i] + 9));
  }
  logger::Config lc;
  lc.Level = 2;  // errors only
  logger::InitLogger(lc);

  testkit::core::FakeGrpc fake;
  testkit::core::Harness harness(fake);
  testkit::core::DeviceTables tables(fake);
  tables.Set("modbus", "g", testkit::core::DeviceTables::Make(kTables, kDevicesPerTable));
  // The same object answers the bare table query below and the driver's own queries, so the two
  // figures share one path.
  auto platform = bll::NewDevicePlatform(std::make_shared<const apiclient::facade::Client>(harness.Platform()));

  auto instances = std::make_shared<Instances>();
  bll::DriverParts parts;
  parts.DriverInstanceBaseBll = instances;
  parts.Devices = platform;
  auto driver = bll::NewDriver(std::move(parts));
  internal::grpc::provider::DriverProvider::Options o;
  // connects of the simulated instances start no reloads of their own here
  auto provider = std::make_shared<internal::grpc::provider::DriverProvider>(
      internal::grpc::provider::DriverProvider::Parts{.Driver = driver}, o);
  ::grpc::ServerBuilder b;
  // Port 0 lets the system pick a free one. The number is known once BuildAndStart has returned,
  // so target is built after it.
  int port = 0;
  b.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
  // -1 lifts the size limit on sent messages: shared evenly over 10 instances, one configuration
  // describes about 10,000 devices.
  b.SetMaxSendMessageSize(-1);
  // Declared before server, hence destroyed after it: gRPC needs a registered service to outlive
  // its server.
  auto service = apiclient::driver::RegisterDriverServiceServer(b, provider);
  auto server = b.BuildAndStart();
  const std::string target = "127.0.0.1:" + std::to_string(port);

  std::printf("bench_reload: %zu tables x %zu devices = %zu devices, mode \"average\", %d rounds each\n", kTables,
              kDevicesPerTable, kTables * kDevicesPerTable, rounds);

  // the table query alone
  {
    std::vector<double> q;
    for (int r = 0; r < rounds; ++r) {
      auto t0 = Clock::now();
      auto t = platform->QueryTableSchemaDeviceByDriverAndGroup(ctx::Context::Background(), "p1", "modbus", "g");
      // The clock is read before the result is checked. The check counts tables, not devices.
      q.push_back(Ms(Clock::now() - t0));
      if (!t || t->size() != kTables) {
        std::printf("table query failed: %s\n", t ? "wrong count" : errors::Text(t.error()).c_str());
        return 1;
      }
    }
    std::printf("  table query (platform stand-in, 100,000 devices): median %.1f ms\n", Median(q));
  }

  double reload100 = 0;
  for (size_t n : {size_t(10), size_t(100)}) {
    std::vector<std::unique_ptr<sim::Driver>> drivers;
    // Without this the second pass would have 110 entries, ten of them duplicates.
    instances->group.clear();
    for (size_t i = 0; i < n; ++i) {
      std::string id = "svc-" + std::to_string(i);
      entity::DriverInstanceSchema inst;
      inst.ID = id;
      inst.Name = id;
      inst.GroupId = "g";
      inst.DriverType = "modbus";
      inst.RunMode = "one";
      inst.Distributed = "average";
      instances->group.push_back(inst);
      drivers.push_back(std::make_unique<sim::Driver>(target, sim::Identity{"p1", "modbus", "drv", id}));
      drivers.back()->OpenScripted(sim::StreamKind::Start);
    }
    while (driver->Service.Lookup("p1")->ServiceMap().size() < n) std::this_thread::sleep_for(1ms);

    std::vector<double> full, bare;
    size_t bytes = 0;
    for (int r = 0; r < rounds; ++r) {
      auto [c, cancel] = ctx::WithTimeout(ctx::Context::Background(), 60s);
      auto t0 = Clock::now();
      errors::Error e = driver->Reload(c, "", "p1", "g");
      full.push_back(Ms(Clock::now() - t0));
      cancel();
      if (e) {
        std::printf("reload failed: %s\n", errors::Text(e).c_str());
        return 1;
      }
      // the same configurations, sent bare
      std::vector<std::pair<std::string, std::string>> configs;
      // Reset each round, so the size printed below is that of one set of configurations, the
      // last.
      bytes = 0;
      for (auto& d : drivers) {
        // The list also holds messages of earlier rounds, the bare resends included. The last one
        // is what the reload just finished has sent.
        auto got = d->Received(sim::StreamKind::Start);
        configs.emplace_back(d->Id().serviceId, static_cast<const ::driver::StartRequest&>(*got.back()).config());
        bytes += configs.back().second.size();
      }
      std::mutex mu;
      std::condition_variable cv;
      // Set to the full count before the first send, because a callback may run on another thread
      // while the loop is still sending.
      size_t left = configs.size();
      auto t1 = Clock::now();
      for (const auto& [id, cfg] : configs) {
        // The callback refers to mu, cv and left on this stack, so the wait below must see all of
        // them finish before the scope ends. Notifying under the lock keeps the waiter from
        // leaving and destroying cv too early.
        driver->GrpcStart(ctx::Context::Background(), "p1", id, cfg, [&](errors::Error) {
          std::lock_guard lk(mu);
          if (--left == 0) cv.notify_all();
        });
      }
      {
        std::unique_lock lk(mu);
        // The predicate covers the case where the last callback ran before the wait began.
        cv.wait(lk, [&] { return left == 0; });
      }
      bare.push_back(Ms(Clock::now() - t1));
    }
    double f = Median(full), s = Median(bare);
    std::printf(
        "  %3zu instances: reload median %.1f ms (bare sends %.1f ms, %.1f MB of configurations), "
        "reload/bare %.2f\n",
        n, f, s, bytes / 1048576.0, f / s);
    // The goal is stated for 100 instances, so the run with 10 is printed but not judged.
    if (n == 100) reload100 = f;
  }
  std::printf("  goal: reload of 100 instances < 1000 ms: %.1f ms, ratio to goal %.2f (%s)\n", reload100,
              reload100 / 1000.0, reload100 < 1000.0 ? "met" : "NOT met");

  // placement memory
  {
    size_t before = HeapInUse();
    auto cache = std::make_unique<model::DriverCache>();
    auto project = cache->Get("p1");
    for (size_t t = 0; t < kTables; ++t) {
      std::string table = "t" + std::to_string(t);
      model::DevicePlacement lists;
      for (size_t d = 0; d < kDevicesPerTable; ++d) {
        // One instance per device. Tables 0, 100, ... 900 go to svc-0, which makes 10 tables and
        // 1,000 devices for each of the 100 names.
        lists[table + "-d" + std::to_string(d)] = {"svc-" + std::to_string(t % 100)};
      }
      // The lists are moved in, and what remains of the temporary is gone at the end of each pass,
      // so the reading below does not count them twice.
      project->Get(table)->Assign(std::move(lists));
    }
    // Has to be read while cache is still alive. A growth of 12,582,912 bytes would print as 12.00
    // MB, ratio 0.60.
    size_t after = HeapInUse();
    double mb = (after - before) / 1048576.0;
    std::printf("  placement cache: %.2f MB for %zu devices (goal <= 20 MB: ratio %.2f, %s)\n", mb,
                kTables * kDevicesPerTable, mb / 20.0, mb <= 20.0 ? "met" : "NOT met");
  }

  // Calls still open after 2 s are cancelled, so shutdown cannot wait on them forever.
  server->Shutdown(std::chrono::system_clock::now() + 2s);
  // A missed goal is printed but still exits with 0; status 1 is kept for a query or reload that
  // failed.
  return 0;
}
