// The driver link under load.
//
// Round trip: callers in the service process send a run request through the registry and the request
// table to a simulated driver and wait for its reply (Driver::GrpcRun), against a bare bidirectional echo
// on gRPC with the same shape: one stream, the same callers, a reply matched to its caller. Runs of
// both alternate, so that drift of the shared machine falls on both alike.
//   goals: link throughput >= 0.7 of the echo's, link p99 <= 2x the echo's p99
//
// Scale: simulated services connect to the service's gRPC server (the provider registered the way the
// service registers it), each on a connection of its own with its seven streams, from load-driver
// processes (bench_link_drivers); the figures are the serving process's own.
//   goals: threads do not grow with services; RSS per connected service <= 158 KB
//
// Churn: rounds of simulated services of one driver group (on connections of their own, from load-driver
// processes, each sending a health check every second) that connect their seven streams and then leave as
// their processes end; the same service ids each round. Every start stream's connect and end reloads the
// group, as in the service.
// The process's RSS, threads and descriptors after each round's departures, against the first round's.
//   goals: RSS after the last round of 60 (--rounds=60) <= 70 MiB; threads and descriptors within 10 % of
//   their figure after the first round
//
//   bench_link [--roundtrip-only | --scale-only | --churn-only] [--callers=64] [--seconds=3] [--pairs=3]
//              [--services=10000] [--procs=8] [--server=service|plain|raw|raw-identified] [--arg=NAME=INT ...]
//              [--rounds=10] [--churn-services=200]
//
// --server=plain serves the scale run from a bare builder (message limits and keepalive only, plus each
// --arg) instead of the service's server, to try channel settings; --server=raw holds the streams there
// with bare reactors that only read: gRPC's own floor, for the churn too (the health checks end with no
// answer there, and the RSS is trimmed after each round's departures as the provider does).
// --server=raw-identified has the scale run's reactors also read each stream's metadata (gRPC copies it
// into the call's context when it is first read): the floor of any server that must know whose stream it
// holds.

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/support/server_callback.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "apiclient/driver/server.h"
#include "bench/common/process.h"
#include "internal/bll/driver.h"
#include "internal/grpc/provider/driver_provider.h"
#include "internal/grpc/provider/register.h"
#include "service/grpcx/server.h"
#include "testkit/driversim/driversim.h"
#include "service/util/memtrim/memtrim.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace sim = testkit::driversim;
namespace provider = internal::grpc::provider;
namespace bll = internal::bll;

// A command and a reply of the size small commands have.
const std::string kCommand = R"({"name":"setpoint","params":{"tag":"temperature","value":21.5,"unit":"C"}})";
const std::string kReply = R"({"code":200,"error":"","result":{"tag":"temperature","value":21.5,"ok":true}})";

struct Run {
  double per_sec = 0;
  double p50_us = 0, p99_us = 0;
};

using bench::Percentile;

// One figure line: the figure, its baseline, their ratio and the goal (a bound on the ratio, from below
// with `at_least`).
void Figure(const char* what, double figure, const char* unit, const char* baseline_name, double baseline,
            double goal_ratio, bool at_least = false) {
  double ratio = baseline > 0 ? figure / baseline : 0;
  bool met = at_least ? ratio >= goal_ratio : ratio <= goal_ratio;
  std::printf("%s: %.1f %s, baseline (%s) %.1f %s, ratio %.3f, goal %s %.2f: %s\n", what, figure, unit, baseline_name,
              baseline, unit, ratio, at_least ? ">=" : "<=", goal_ratio, met ? "met" : "MISSED");
}

// `callers` threads call `one` in a loop for `seconds`; each call's latency is kept.
Run Measure(int callers, double seconds, const std::function<bool(int caller, uint64_t seq)>& one) {
  std::vector<std::vector<double>> lat(callers);
  std::atomic<bool> stop{false};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  auto t0 = Clock::now();
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&, i] {
      lat[i].reserve(1 << 16);
      for (uint64_t seq = 0; !stop.load(std::memory_order_relaxed); ++seq) {
        auto a = Clock::now();
        if (!one(i, seq)) failed.fetch_add(1);
        lat[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  if (failed.load() > 0) std::printf("  (%d calls failed)\n", failed.load());
  Run r;
  r.per_sec = all.size() / secs;
  r.p50_us = Percentile(all, 0.50);
  r.p99_us = Percentile(all, 0.99);
  return r;
}

// --- bare echo -------------------------------------------------------------------------------------

// Echoes every message on the stream, one write in flight.
class EchoReactor final : public grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  EchoReactor() { StartRead(&in_); }

 private:
  void OnReadDone(bool ok) override {
    if (!ok) {
      std::lock_guard lk(mu_);
      reading_done_ = true;
      if (!writing_) Finish(grpc::Status::OK);
      return;
    }
    bool start = false;
    {
      std::lock_guard lk(mu_);
      queue_.push_back(std::move(in_));
      if (!writing_) start = writing_ = true;
    }
    if (start) StartWrite(&queue_.front());
    StartRead(&in_);
  }
  void OnWriteDone(bool ok) override {
    bool next = false, finish = false;
    {
      std::lock_guard lk(mu_);
      queue_.pop_front();
      if (ok && !queue_.empty()) {
        next = true;
      } else {
        writing_ = false;
        finish = reading_done_ || !ok;
      }
    }
    if (next) StartWrite(&queue_.front());
    if (finish) Finish(ok ? grpc::Status::OK : grpc::Status::CANCELLED);
  }
  void OnDone() override { delete this; }

  grpc::ByteBuffer in_;
  std::mutex mu_;
  std::deque<grpc::ByteBuffer> queue_;
  bool writing_ = false, reading_done_ = false;
};

class EchoService final : public grpc::CallbackGenericService {
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    return new EchoReactor();
  }
};

// One reply slot per caller: the echo's correlation, as small as it gets.
struct Slots {
  explicit Slots(int n) : got(n) {}
  std::vector<std::atomic<uint64_t>> got;
};

Run BareRun(const std::string& target, int callers, double seconds) {
  Slots slots(callers);
  sim::Driver client(target, sim::Identity{"p1", "d", "bench", "s1"});
  auto& stream = client.Open(sim::StreamKind::Run, [&](sim::ClientStream& s) {
    s.OnRecv([&](google::protobuf::Message& m) {
      const std::string id = sim::RequestId(m);  // "<caller>:<seq>"
      auto colon = id.find(':');
      int caller = std::stoi(id.substr(0, colon));
      slots.got[caller].store(std::stoull(id.substr(colon + 1)) + 1, std::memory_order_release);
      slots.got[caller].notify_one();
    });
  });
  return Measure(callers, seconds, [&](int caller, uint64_t seq) {
    ::driver::RunResult m;
    m.set_request(std::to_string(caller) + ":" + std::to_string(seq));
    m.set_message(kCommand);
    if (stream.Send(m)) return false;
    for (uint64_t v; (v = slots.got[caller].load(std::memory_order_acquire)) != seq + 1;) {
      slots.got[caller].wait(v, std::memory_order_acquire);
    }
    return true;
  });
}

// --- link ------------------------------------------------------------------------------------------

struct LinkFixture {
  std::shared_ptr<bll::Driver> driver = bll::NewDriver({});
  std::shared_ptr<provider::DriverProvider> prov;
  std::unique_ptr<grpc::Service> service;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<sim::Driver> sim_driver;
  std::mutex mu;
  std::condition_variable cv;
  int linked = 0;
};

Run LinkRun(LinkFixture& f, int callers, double seconds) {
  return Measure(callers, seconds, [&](int, uint64_t) {
    auto r = f.driver->GrpcRun(ctx::Context::Background(), "p1", "s1", "t1", "d1", "sn", kCommand);
    return r.has_value();
  });
}

void RoundTrip(int callers, double seconds, int pairs) {
  // Both servers in this process, built alike.
  EchoService echo;
  grpc::ServerBuilder eb;
  int echo_port = 0;
  eb.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &echo_port);
  eb.RegisterCallbackGenericService(&echo);
  auto echo_server = eb.BuildAndStart();

  LinkFixture f;
  provider::DriverProvider::Options o;
  o.OnLinkForTest = [&f](const internal::model::MetaData&, internal::model::StreamKind, bool up) {
    std::lock_guard lk(f.mu);
    f.linked += up ? 1 : 0;
    f.cv.notify_all();
  };
  f.prov = std::make_shared<provider::DriverProvider>(provider::DriverProvider::Parts{.Driver = f.driver}, o);
  grpc::ServerBuilder lb;
  int link_port = 0;
  lb.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &link_port);
  f.service = apiclient::driver::RegisterDriverServiceServer(lb, f.prov);
  f.server = lb.BuildAndStart();
  f.sim_driver =
      std::make_unique<sim::Driver>("127.0.0.1:" + std::to_string(link_port), sim::Identity{"p1", "d", "bench", "s1"});
  f.sim_driver->Open(sim::StreamKind::Run, [](sim::ClientStream& s) {
    s.OnRecv([&s](google::protobuf::Message& req) { (void)s.Send(*sim::Answer(sim::StreamKind::Run, req, kReply)); });
  });
  {
    std::unique_lock lk(f.mu);
    f.cv.wait(lk, [&] { return f.linked >= 1; });
  }

  const std::string echo_target = "127.0.0.1:" + std::to_string(echo_port);
  BareRun(echo_target, callers, 0.5);  // warm both
  LinkRun(f, callers, 0.5);
  std::printf("round trip, %d callers on one stream, %.1f s per run\n", callers, seconds);
  std::printf("%6s %12s %10s %10s %12s %10s %10s\n", "pair", "echo/s", "echo p50", "echo p99", "link/s", "link p50",
              "link p99");
  std::vector<double> tput_ratio, p99_ratio, echo_tput, link_tput, echo_p99, link_p99;
  for (int i = 0; i < pairs; ++i) {
    Run bare = BareRun(echo_target, callers, seconds);
    Run link = LinkRun(f, callers, seconds);
    std::printf("%6d %12.0f %8.0fus %8.0fus %12.0f %8.0fus %8.0fus\n", i + 1, bare.per_sec, bare.p50_us, bare.p99_us,
                link.per_sec, link.p50_us, link.p99_us);
    tput_ratio.push_back(link.per_sec / bare.per_sec);
    p99_ratio.push_back(link.p99_us / bare.p99_us);
    echo_tput.push_back(bare.per_sec);
    link_tput.push_back(link.per_sec);
    echo_p99.push_back(bare.p99_us);
    link_p99.push_back(link.p99_us);
    std::fflush(stdout);
  }
  double t = Percentile(tput_ratio, 0.5), p = Percentile(p99_ratio, 0.5);
  Figure("link throughput (medians of the pairs)", Percentile(link_tput, 0.5), "calls/s", "bare echo",
         Percentile(echo_tput, 0.5), 0.7, true);
  std::printf("  median of the pairs' ratios %.3f\n", t);
  Figure("link p99 (medians of the pairs)", Percentile(link_p99, 0.5), "us", "bare echo", Percentile(echo_p99, 0.5),
         2.0);
  std::printf("  median of the pairs' ratios %.3f\n\n", p);
  std::fflush(stdout);
  f.server->Shutdown(std::chrono::system_clock::now() + 2s);
  echo_server->Shutdown(std::chrono::system_clock::now() + 2s);
}

// --- scale -----------------------------------------------------------------------------------------

using bench::ProcStatus;
using bench::ReadStatus;

// Threads by name ("default-executo" and so on; the provider's pool carries the process's name).
using bench::ThreadNames;

std::string SelfDir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  std::string p(buf, n > 0 ? n : 0);
  return p.substr(0, p.rfind('/'));
}

// `health`: seconds between the health checks of each service (0: none).
bench::Child SpawnDrivers(const std::string& target, const std::string& prefix, int health = 0) {
  std::string exe = SelfDir() + "/bench_link_drivers";
  return bench::SpawnWithInput(exe, {exe, target, prefix, std::to_string(health)}, true);
}

// For gRPC's floor: streams held open by bare reactors that only read. `up` and `down` count the
// streams (not the health checks, which end with OK and no answer).
class HoldReactor final : public grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  HoldReactor(std::atomic<long>* up, std::atomic<long>* down, std::mutex& mu, std::condition_variable& cv)
      : down_(down), mu_(mu), cv_(cv) {
    if (up) {
      {
        std::lock_guard lk(mu_);
        up->fetch_add(1);
      }
      cv.notify_all();
    }
    StartRead(&in_);
  }

 private:
  void OnReadDone(bool ok) override {
    if (ok) {
      StartRead(&in_);
    } else {
      Finish(grpc::Status::OK);
    }
  }
  void OnDone() override {
    if (down_) {
      {
        std::lock_guard lk(mu_);
        down_->fetch_add(1);
      }
      cv_.notify_all();
    }
    delete this;
  }
  std::atomic<long>* down_;
  std::mutex& mu_;
  std::condition_variable& cv_;
  grpc::ByteBuffer in_;
};

class HoldService final : public grpc::CallbackGenericService {
 public:
  std::atomic<long> up{0}, down{0};
  std::mutex* mu = nullptr;
  std::condition_variable* cv = nullptr;
  bool read_metadata = false;
  std::atomic<long> identified{0};  // streams that came with metadata
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* call) override {
    if (read_metadata) identified.fetch_add(call->client_metadata().empty() ? 0 : 1, std::memory_order_relaxed);
    bool stream = call->method().ends_with("Stream");
    return new HoldReactor(stream ? &up : nullptr, stream ? &down : nullptr, *mu, *cv);
  }
};

// The registrations (up) and exit actions (down) the provider reports.
struct LinkCounts {
  std::mutex mu;
  std::condition_variable cv;
  long up = 0, down = 0;

  provider::DriverProvider::Options Options() {
    provider::DriverProvider::Options o;
    o.OnLinkForTest = [this](const internal::model::MetaData&, internal::model::StreamKind, bool is_up) {
      std::lock_guard lk(mu);
      (is_up ? up : down) += 1;
      cv.notify_all();
    };
    return o;
  }
};

// A bare builder with the service's message limits and keepalive.
void PlainBuilder(grpc::ServerBuilder& b, int* port, const std::vector<std::pair<std::string, int>>& args) {
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), port);
  b.SetMaxReceiveMessageSize(100 << 20);
  b.SetMaxSendMessageSize(100 << 20);
  b.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, 30000);
  b.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 20000);
  b.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  for (const auto& [k, v] : args) b.AddChannelArgument(k, v);
}

// The provider on the service's own gRPC server, registered as the service registers it.
struct ServiceServer {
  std::unique_ptr<service::grpcx::Server> server;
  std::unique_ptr<grpc::Service> svc;
  std::string target;

  bool Start(const std::shared_ptr<provider::DriverProvider>& prov) {
    service::grpcx::GrpcOptions go;
    go.Host = "127.0.0.1";
    auto chain = std::make_shared<const service::grpcx::UnaryChain>(std::vector<service::grpcx::UnaryMiddleware>{},
                                                                    std::chrono::milliseconds(0));
    server = std::make_unique<service::grpcx::Server>(go, chain);
    svc = provider::RegisterDriverService(*server, prov);
    if (auto e = server->Start()) {
      std::printf("server: %s\n", errors::Text(e).c_str());
      return false;
    }
    target = "127.0.0.1:" + std::to_string(server->Port());
    return true;
  }
  void Stop() {
    if (server) server->Stop();
  }
};

// The churn's driver group: every service id of the load drivers is an instance of group "g", whose one
// table of 20 devices the reloads share out.
class ChurnInstances final : public bll::InstanceReader {
 public:
  explicit ChurnInstances(std::vector<std::string> ids) {
    for (const auto& id : ids) {
      internal::entity::DriverInstanceSchema i;
      i.ID = id;
      i.Name = id;
      i.GroupId = "g";
      i.DriverType = "load";
      i.RunMode = "one";
      i.Distributed = "average";
      group_.push_back(std::move(i));
    }
  }
  errors::Result<internal::entity::DriverInstance> GetRow(const ctx::Context&, const std::string&,
                                                          const std::string& id) const override {
    internal::entity::DriverInstance row;
    row.ID = id;
    row.GroupId = "g";
    return row;
  }
  errors::Result<internal::entity::DriverInstanceSchema> Get(const ctx::Context&, const std::string&,
                                                             const std::string&) const override {
    return internal::entity::DriverInstanceSchema{};
  }
  errors::Result<std::vector<internal::entity::DriverInstanceSchema>> QueryInstance(const ctx::Context&,
                                                                                    const std::string&,
                                                                                    const std::string&) const override {
    return group_;
  }
  errors::Result<std::vector<internal::entity::DriverInstanceSchema>> QueryOneOrClusterInstance(
      const ctx::Context& c, const std::string& p, const std::string& g) const override {
    return QueryInstance(c, p, g);
  }

 private:
  std::vector<internal::entity::DriverInstanceSchema> group_;
};

class ChurnTables final : public bll::DevicePlatform {
 public:
  ChurnTables() {
    internal::entity::TableSchema t;
    t.ID = "t0";
    t.Devices = std::vector<internal::entity::TableDataSchemaConfig>(20);
    for (size_t i = 0; i < t.Devices->size(); ++i) (*t.Devices)[i].ID = "d" + std::to_string(i);
    tables_.push_back(std::move(t));
  }
  errors::Result<std::vector<internal::entity::TableSchema>> QueryTableSchemaDeviceByDriverAndGroup(
      const ctx::Context&, const std::string&, const std::string&, const std::string&) const override {
    return tables_;
  }
  errors::Result<std::vector<internal::entity::TableSchema>> QueryOnlyTableSchemaDeviceByDriverAndGroup(
      const ctx::Context&, const std::string&, const std::string&, const std::string&) const override {
    return tables_;
  }
  errors::Result<internal::entity::TableDataSchemaConfig> FindDevice(const ctx::Context&, const std::string&,
                                                                     const std::string&, const std::string&,
                                                                     const std::string&,
                                                                     const std::string&) const override {
    return internal::entity::TableDataSchemaConfig{};
  }

 private:
  std::vector<internal::entity::TableSchema> tables_;
};

struct ChurnOptions {
  int rounds = 10;
  int services = 200;
  int procs = 2;
  bool raw = false;  // bare reactors on a plain server instead of the service's
};

void Churn(const ChurnOptions& co) {
  std::vector<std::string> ids;
  for (int i = 0; i < co.procs; ++i) {
    int share = co.services / co.procs + (i < co.services % co.procs ? 1 : 0);
    for (int n = 0; n < share; ++n) ids.push_back("c" + std::to_string(i) + "-" + std::to_string(n));
  }
  auto instances = std::make_shared<ChurnInstances>(ids);
  bll::DriverParts parts;
  parts.DriverInstanceBaseBll = instances;
  parts.Devices = std::make_shared<ChurnTables>();
  auto driver = bll::NewDriver(std::move(parts));
  LinkCounts links;
  auto& [mu, cv, up, down] = links;
  // Start streams read their instance and reload the group when they connect and when they leave, as in
  // the service; a reload that fails queues Start errors for the group's services.
  auto prov = std::make_shared<provider::DriverProvider>(
      provider::DriverProvider::Parts{.Driver = driver, .Instances = instances, .Reloader = driver->Reloads},
      links.Options());
  ServiceServer served;
  HoldService hold;
  hold.mu = &mu;
  hold.cv = &cv;
  std::unique_ptr<grpc::Server> raw_server;
  std::string target;
  if (co.raw) {
    grpc::ServerBuilder b;
    int port = 0;
    PlainBuilder(b, &port, {});
    b.RegisterCallbackGenericService(&hold);
    raw_server = b.BuildAndStart();
    target = "127.0.0.1:" + std::to_string(port);
  } else {
    if (!served.Start(prov)) return;
    target = served.target;
  }
  std::this_thread::sleep_for(300ms);
  ProcStatus base = ReadStatus();
  std::printf(
      "churn%s: %d rounds of %d services x 7 streams of one driver group connecting and leaving, from %d "
      "load-driver processes%s\n",
      co.raw ? " (bare reactors on a plain server)" : "", co.rounds, co.services, co.procs,
      co.raw ? "" : "; each start stream's connect and end reloads the group");
  std::printf("%6s %10s %9s %9s %12s %14s %12s\n", "round", "registered", "threads", "fds", "RSS KiB", "of it anon KiB",
              "heap KiB");
  std::printf("%6s %10s %9ld %9ld %12ld %14ld %12ld\n", "start", "-", base.threads, base.fds, base.rss_kb,
              base.rss_anon_kb, base.heap_kb);
  ProcStatus first, last;
  std::string first_names;
  for (int round = 1; round <= co.rounds; ++round) {
    std::vector<bench::Child> kids;
    for (int i = 0; i < co.procs; ++i) {
      kids.push_back(SpawnDrivers(target, "c" + std::to_string(i) + "-", 1));
      std::string msg = std::to_string(co.services / co.procs + (i < co.services % co.procs ? 1 : 0)) + "\n";
      if (write(kids.back().in, msg.data(), msg.size()) < 0) std::abort();
    }
    long want = 7L * co.services * round;
    size_t registered = 0;
    {
      std::unique_lock lk(mu);
      if (!cv.wait_for(lk, 300s, [&] { return up + hold.up.load() >= want; })) {
        std::printf("round %d: only %ld of %ld streams registered within 300 s\n", round, up + hold.up.load(), want);
        return;
      }
    }
    registered =
        co.raw ? (hold.up.load() - hold.down.load()) / 7 : driver->Service.Lookup("bench")->ServiceMap().size();
    for (auto& k : kids) close(k.in);
    for (auto& k : kids) waitpid(k.pid, nullptr, 0);
    {
      std::unique_lock lk(mu);
      cv.wait_for(lk, 120s, [&] { return down >= up && hold.down.load() >= hold.up.load(); });
    }
    prov->WaitIdleForTest();
    if (co.raw) malloc_trim(0);       // as the provider does after departures
    std::this_thread::sleep_for(2s);  // let the connections' last work and the provider's memory trim finish
    last = ReadStatus();
    if (round == 1) {
      first = last;
      first_names = ThreadNames();
    }
    std::printf("%6d %10zu %9ld %9ld %12ld %14ld %12ld\n", round, registered, last.threads, last.fds, last.rss_kb,
                last.rss_anon_kb, last.heap_kb);
    std::fflush(stdout);
  }
  // which pools grew, and how far (each grows up to its bound as work finds no thread free)
  std::printf("churn threads by name after round 1:        %s\n", first_names.c_str());
  std::printf("churn threads by name after the last round: %s\n", ThreadNames().c_str());
  std::printf("after the last round: %zu services registered, %zu projects, %zu services with Start errors queued\n",
              driver->Service.Lookup("bench")->ServiceMap().size(), driver->Service.Size(),
              driver->Error.Get("bench")->Size());
  Figure("churn RSS after the last round", last.rss_kb / 1024.0, "MiB", "the budget", 70, 1.0);
  // how the memory grew, beside the budget (no goal of its own)
  std::printf("churn RSS after the last round against round 1's: %.1f / %.1f MiB (x%.3f); heap in use %.1f / %.1f MiB\n",
              last.rss_kb / 1024.0, first.rss_kb / 1024.0, static_cast<double>(last.rss_kb) / first.rss_kb,
              last.heap_kb / 1024.0, first.heap_kb / 1024.0);
  Figure("churn threads after the last round", last.threads, "", "after round 1", first.threads, 1.10);
  Figure("churn descriptors after the last round", last.fds, "", "after round 1", first.fds, 1.10);
  // What the allocator keeps of what was freed: RSS once it has handed back all it can. The trim holds
  // each arena's lock while it walks it, so every allocation on that arena waits that long.
  auto trim_began = Clock::now();
  malloc_trim(0);
  auto trim_took = std::chrono::duration<double, std::milli>(Clock::now() - trim_began).count();
  ProcStatus trimmed = ReadStatus();
  std::printf("after malloc_trim(0): RSS %.1f MiB, heap in use %.1f MiB; the trim took %.1f ms\n",
              trimmed.rss_kb / 1024.0, trimmed.heap_kb / 1024.0, trim_took);
  std::fflush(stdout);
  if (raw_server) raw_server->Shutdown(std::chrono::system_clock::now() + 5s);
  served.Stop();
}

struct ScaleOptions {
  int services = 10000;
  int procs = 8;
  bool plain = false;
  bool raw = false;
  bool identified = false;  // raw, reading each stream's metadata
  std::vector<std::pair<std::string, int>> args;
};

void Scale(const ScaleOptions& so) {
  auto driver = bll::NewDriver({});
  LinkCounts links;
  auto& [mu, cv, up, down] = links;
  auto prov =
      std::make_shared<provider::DriverProvider>(provider::DriverProvider::Parts{.Driver = driver}, links.Options());

  ServiceServer served;
  std::unique_ptr<grpc::Service> svc;
  std::unique_ptr<grpc::Server> plain_server;
  int port = 0;
  HoldService hold;
  hold.mu = &mu;
  hold.cv = &cv;
  hold.read_metadata = so.identified;
  if (so.plain || so.raw) {
    grpc::ServerBuilder b;
    PlainBuilder(b, &port, so.args);
    if (so.raw) {
      b.RegisterCallbackGenericService(&hold);
    } else {
      svc = apiclient::driver::RegisterDriverServiceServer(b, prov);
    }
    plain_server = b.BuildAndStart();
  } else if (!served.Start(prov)) {
    return;
  }
  const std::string target = so.plain || so.raw ? "127.0.0.1:" + std::to_string(port) : served.target;
  std::this_thread::sleep_for(300ms);
  ProcStatus base = ReadStatus();
  std::printf("scale (%s server", so.identified ? "bare reactors that read the metadata, on a plain"
                                  : so.raw      ? "bare reactors on a plain"
                                  : so.plain    ? "plain"
                                                : "the service's");
  for (const auto& [k, v] : so.args) std::printf(", %s=%d", k.c_str(), v);
  std::printf("): %d services x 7 streams, each on its own connection, from %d load-driver processes\n", so.services,
              so.procs);
  std::printf("%9s %9s %9s %12s %18s\n", "services", "streams", "threads", "RSS KiB", "RSS/service KB");
  std::printf("%9d %9d %9ld %12ld %18s\n", 0, 0, base.threads, base.rss_kb, "-");
  std::string base_names = ThreadNames();

  std::vector<bench::Child> kids;
  for (int i = 0; i < so.procs; ++i) kids.push_back(SpawnDrivers(target, "c" + std::to_string(i) + "-"));
  std::vector<int> steps;
  for (int s : {10, 100, 1000, 2500, 5000, 7500, 10000, 15000, 20000}) {
    if (s < so.services && s >= so.procs) steps.push_back(s);
  }
  steps.push_back(so.services);
  ProcStatus last = base;
  std::string last_names = base_names;
  int reached = 0;
  auto t0 = Clock::now();
  for (int total : steps) {
    for (int i = 0; i < so.procs; ++i) {
      std::string msg = std::to_string(total / so.procs + (i < total % so.procs ? 1 : 0)) + "\n";
      if (write(kids[i].in, msg.data(), msg.size()) < 0) std::abort();
    }
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, 600s, [&] { return up + hold.up.load() >= 7L * total; })) {
      std::printf("only %ld of %d streams registered within 600 s\n", up + hold.up.load(), 7 * total);
      break;
    }
    lk.unlock();
    std::this_thread::sleep_for(1s);  // let the last reads be posted
    last = ReadStatus();
    last_names = ThreadNames();
    reached = total;
    std::printf("%9d %9ld %9ld %12ld %18.1f\n", total, up + hold.up.load(), last.threads, last.rss_kb,
                (last.rss_kb - base.rss_kb) * 1.024 / total);
    std::fflush(stdout);
  }
  double open_secs = std::chrono::duration<double>(Clock::now() - t0).count();

  // The services answer: run requests to a sample of them.
  int answered = 0, asked = 0;
  if (reached > 0 && !so.raw) {
    std::mt19937 rng(7);
    for (int i = 0; i < 200; ++i) {
      int proc = static_cast<int>(rng() % so.procs);
      int share = reached / so.procs + (proc < reached % so.procs ? 1 : 0);
      if (share == 0) continue;
      std::string id = "c" + std::to_string(proc) + "-" + std::to_string(rng() % share);
      auto [c, cancel] = ctx::WithTimeout(ctx::Context::Background(), 5s);
      ++asked;
      if (driver->GrpcRun(c, "bench", id, "t", "d", "sn", kCommand)) ++answered;
      cancel();
    }
  }
  size_t registered = driver->Service.Lookup("bench")->ServiceMap().size();

  for (auto& k : kids) close(k.in);
  for (auto& k : kids) waitpid(k.pid, nullptr, 0);
  {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 120s, [&] { return down >= up && hold.down.load() >= hold.up.load(); });
  }
  prov->WaitIdleForTest();
  std::this_thread::sleep_for(2s);  // the provider's memory trim after the departures
  ProcStatus after = ReadStatus();
  std::printf("connected in %.1f s; %zu services registered; %d of %d sampled services answered a run request\n",
              open_secs, registered, answered, asked);
  if (so.identified)
    std::printf("streams that came with metadata: %ld of %ld\n", hold.identified.load(), hold.up.load());
  std::printf(
      "after the drivers left: %ld exit actions of %ld streams, %zu services registered, threads %ld, "
      "RSS %ld KiB, heap in use %ld KiB (with %d services: %ld KiB)\n",
      down, up, driver->Service.Lookup("bench")->ServiceMap().size(), after.threads, after.rss_kb, after.heap_kb,
      reached, last.heap_kb);
  if (reached > 0) {
    double per = (last.rss_kb - base.rss_kb) * 1.024 / reached;
    Figure("RSS per connected service", per, "KB", "the budget", 158, 1.0);
    malloc_trim(0);
    ProcStatus trimmed = ReadStatus();
    std::printf("after the drivers left and malloc_trim(0): RSS %ld KiB, heap in use %ld KiB\n", trimmed.rss_kb,
                trimmed.heap_kb);
    std::printf("threads %ld with no service, %ld with %d services (%ld streams)\n", base.threads, last.threads,
                reached, 7L * reached);
    std::printf("threads by name with no service:     %s\n", base_names.c_str());
    std::printf("threads by name with %d services: %s\n", reached, last_names.c_str());
  }
  std::fflush(stdout);
  if (plain_server) plain_server->Shutdown(std::chrono::system_clock::now() + 5s);
  served.Stop();
}

}  // namespace

int main(int argc, char** argv) {
  service::util::memtrim::LimitArenas();  // as the service does
  bool roundtrip = true, scale = true, churn = true;
  ChurnOptions co;
  int callers = 64, pairs = 3;
  double seconds = 3;
  ScaleOptions so;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto val = [&](const char* p) { return a.substr(std::strlen(p)); };
    if (a == "--roundtrip-only")
      scale = churn = false;
    else if (a == "--scale-only")
      roundtrip = churn = false;
    else if (a == "--churn-only")
      roundtrip = scale = false;
    else if (a.rfind("--rounds=", 0) == 0)
      co.rounds = std::max(1, std::stoi(val("--rounds=")));
    else if (a.rfind("--churn-services=", 0) == 0)
      co.services = std::max(1, std::stoi(val("--churn-services=")));
    else if (a.rfind("--callers=", 0) == 0)
      callers = std::stoi(val("--callers="));
    else if (a.rfind("--seconds=", 0) == 0)
      seconds = std::stod(val("--seconds="));
    else if (a.rfind("--pairs=", 0) == 0)
      pairs = std::stoi(val("--pairs="));
    else if (a.rfind("--services=", 0) == 0)
      so.services = std::stoi(val("--services="));
    else if (a.rfind("--procs=", 0) == 0)
      so.procs = std::max(1, std::stoi(val("--procs=")));
    else if (a == "--server=plain")
      so.plain = true;
    else if (a == "--server=service")
      so.plain = false;
    else if (a == "--server=raw")
      so.raw = co.raw = true;
    else if (a == "--server=raw-identified")
      so.raw = so.identified = true;
    else if (a.rfind("--arg=", 0) == 0) {
      std::string kv = val("--arg=");
      auto eq = kv.find('=');
      so.args.emplace_back(kv.substr(0, eq), std::stoi(kv.substr(eq + 1)));
    } else {
      std::fprintf(stderr, "unknown flag %s\n", a.c_str());
      return 2;
    }
  }
  // The scale run first, while the process holds nothing else.
  if (scale) Scale(so);
  if (churn) Churn(co);
  if (roundtrip) RoundTrip(callers, seconds, pairs);
  return 0;
}
