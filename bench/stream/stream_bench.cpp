// Driver stream glue: request/reply round trip against a plain gRPC echo reactor, and the cost of
// many connected drivers (threads and RSS of the serving process).
//
//   bench_stream [--scale-only | --no-scale] [--clients=1000] [--procs=1] [--scale-raw] [benchmark flags]
//
// --scale-raw holds the streams with bare gRPC reactors instead of the glue, to tell the two apart;
// --minimal-stack gives the scale run's server gRPC's minimal channel stack.
//
// The drivers of the scale run live in child processes (this binary with --child), so the server's
// figures are its own.

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_callback.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apiclient/driver/server.h"
#include "bench/common/process.h"
#include "driver/driver.grpc.pb.h"
#include "testkit/driversim/driversim.h"

namespace {

using namespace std::chrono_literals;
namespace drv = apiclient::driver;
namespace sim = testkit::driversim;

// A reply body of the size a small command result has.
const std::string kBody = R"({"code":0,"msg":"ok","data":{"tag":"temperature","value":21.5,"quality":"good"}})";

// --- servers ---------------------------------------------------------------------------------------

// The glue's RunStream: each result comes back as a request with the same id.
class GlueEcho : public drv::UnimplementedDriverServiceServer {
 public:
  errors::Error RunStream(std::shared_ptr<drv::DriverService_RunStreamServer> s) override {
    drv::DriverService_RunStreamServer* raw = s.get();
    s->OnRecv([raw](::driver::RunResult&& r) {
      ::driver::RunRequest q;
      q.set_request(std::move(*r.mutable_request()));
      q.set_command(std::move(*r.mutable_message()));
      (void)raw->Send(q);  // a full queue drops the echo: the bench counts what comes back
    });
    std::lock_guard lk(mu_);
    held_.push_back(std::move(s));
    return nullptr;
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<void>> held_;
};

// The same echo written straight on the callback API: one read, then one write, in turn.
class RawEchoReactor final : public grpc::ServerBidiReactor<::driver::RunResult, ::driver::RunRequest> {
 public:
  RawEchoReactor() { StartRead(&in_); }

 private:
  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status::OK);
      return;
    }
    out_.set_request(std::move(*in_.mutable_request()));
    out_.set_command(std::move(*in_.mutable_message()));
    StartWrite(&out_);
  }
  void OnWriteDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status::CANCELLED);
      return;
    }
    StartRead(&in_);
  }
  void OnDone() override { delete this; }
  void OnCancel() override {}

  ::driver::RunResult in_;
  ::driver::RunRequest out_;
};

class RawEcho final : public ::driver::DriverService::CallbackService {
  grpc::ServerBidiReactor<::driver::RunResult, ::driver::RunRequest>* RunStream(grpc::CallbackServerContext*) override {
    return new RawEchoReactor();
  }
};

// Counts the streams the glue opened and ended, and keeps them open meanwhile.
class Holder : public drv::UnimplementedDriverServiceServer {
 public:
  std::atomic<int> opened{0}, ended{0};

  template <class S>
  errors::Error Keep(std::shared_ptr<S> s) {
    s->OnRecv([](typename S::RecvType&&) {});
    std::weak_ptr<S> w = s;
    s->OnEnd([this, w](const drv::StreamEndInfo&) {
      if (auto k = w.lock()) {
        std::lock_guard lk(mu_);
        held_.erase(k.get());
      }
      ended.fetch_add(1);
    });
    {
      std::lock_guard lk(mu_);
      held_.emplace(s.get(), s);
    }
    opened.fetch_add(1);
    return nullptr;
  }
  errors::Error SchemaStream(std::shared_ptr<drv::DriverService_SchemaStreamServer> s) override { return Keep(s); }
  errors::Error StartStream(std::shared_ptr<drv::DriverService_StartStreamServer> s) override { return Keep(s); }
  errors::Error RunStream(std::shared_ptr<drv::DriverService_RunStreamServer> s) override { return Keep(s); }
  errors::Error WriteTagStream(std::shared_ptr<drv::DriverService_WriteTagStreamServer> s) override { return Keep(s); }
  errors::Error BatchRunStream(std::shared_ptr<drv::DriverService_BatchRunStreamServer> s) override { return Keep(s); }
  errors::Error DebugStream(std::shared_ptr<drv::DriverService_DebugStreamServer> s) override { return Keep(s); }
  errors::Error HttpProxyStream(std::shared_ptr<drv::DriverService_HttpProxyStreamServer> s) override {
    return Keep(s);
  }

 private:
  std::mutex mu_;
  std::map<const void*, std::shared_ptr<void>> held_;
};

// For comparison: the seven streams held open by bare reactors that only read.
class RawHoldReactor final : public grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  RawHoldReactor(std::atomic<int>& opened, std::atomic<int>& ended) : ended_(ended) {
    opened.fetch_add(1);
    StartRead(&in_);
  }

 private:
  void OnReadDone(bool ok) override {
    if (ok)
      StartRead(&in_);
    else
      Finish(grpc::Status::OK);
  }
  void OnDone() override {
    ended_.fetch_add(1);
    delete this;
  }
  std::atomic<int>& ended_;
  grpc::ByteBuffer in_;
};

class RawHold final : public grpc::CallbackGenericService {
 public:
  std::atomic<int> opened{0}, ended{0};
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    return new RawHoldReactor(opened, ended);
  }
};

struct Server {
  std::unique_ptr<grpc::Service> service;
  std::unique_ptr<grpc::Server> server;
  int port = 0;

  ~Server() {
    if (server) server->Shutdown(std::chrono::system_clock::now() + 5s);
  }
};

// Scale run only: the server's channel stack without the optional filters.
bool g_minimal_stack = false;

void Configure(grpc::ServerBuilder& b) {
  if (g_minimal_stack) b.AddChannelArgument(GRPC_ARG_MINIMAL_STACK, 1);
}

std::unique_ptr<Server> StartGlue(std::shared_ptr<drv::DriverServiceServer> impl) {
  auto s = std::make_unique<Server>();
  grpc::ServerBuilder b;
  Configure(b);
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &s->port);
  s->service = drv::RegisterDriverServiceServer(b, std::move(impl));
  s->server = b.BuildAndStart();
  return s;
}

std::unique_ptr<Server> StartRaw() {
  auto s = std::make_unique<Server>();
  grpc::ServerBuilder b;
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &s->port);
  s->service = std::make_unique<RawEcho>();
  b.RegisterService(s->service.get());
  s->server = b.BuildAndStart();
  return s;
}

std::string Target(int port) { return "127.0.0.1:" + std::to_string(port); }

// --- round trip ------------------------------------------------------------------------------------

// One driver with an open RunStream; replies bump a counter the sender waits on.
struct Pinger {
  sim::Driver driver;
  sim::ClientStream* stream = nullptr;
  std::atomic<uint64_t> replies{0};

  explicit Pinger(int port) : driver(Target(port), sim::Identity{"p1", "d1", "bench", "s1"}) {
    stream = &driver.Open(sim::StreamKind::Run, [this](sim::ClientStream& s) {
      s.OnRecv([this](google::protobuf::Message&) {
        replies.fetch_add(1, std::memory_order_release);
        replies.notify_one();
      });
    });
  }

  // Sends `burst` messages at once and waits for all replies; false when they did not come within
  // the limit.
  bool RoundTrip(::driver::RunResult& m, int burst = 1) {
    uint64_t want = replies.load(std::memory_order_acquire) + burst;
    for (int i = 0; i < burst; ++i) {
      if (stream->Send(m)) return false;
    }
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      // Spin briefly, then sleep in the futex: a reply on loopback takes tens of microseconds.
      uint64_t got = 0;
      for (int i = 0; i < 2000; ++i) {
        if ((got = replies.load(std::memory_order_acquire)) >= want) return true;
      }
      replies.wait(got, std::memory_order_acquire);
      if (replies.load(std::memory_order_acquire) >= want) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
    }
  }
};

struct RoundTripFixture {
  std::unique_ptr<Server> server;
  std::unique_ptr<Pinger> pinger;
};

RoundTripFixture& Fixture(const std::string& kind) {
  static std::map<std::string, RoundTripFixture> all;
  auto& f = all[kind];
  if (!f.server) {
    f.server = kind == "glue" ? StartGlue(std::make_shared<GlueEcho>()) : StartRaw();
    f.pinger = std::make_unique<Pinger>(f.server->port);
    ::driver::RunResult warm;
    warm.set_request("warm");
    for (int i = 0; i < 1000; ++i) f.pinger->RoundTrip(warm);
  }
  return f;
}

// Round trips per second of each finished run, by "kind/burst" (the probing runs the library makes
// before it settles on an iteration count are not reported, hence not counted).
std::map<std::string, std::vector<double>> g_rate;

class Capture : public benchmark::ConsoleReporter {
 public:
  Capture() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // "roundtrip/<kind>/run:<n>/<burst>/..."
      std::string name = r.benchmark_name();
      auto k0 = name.find('/') + 1, k1 = name.find('/', k0);
      auto b0 = name.find('/', k1 + 1) + 1, b1 = name.find('/', b0);
      auto it = r.counters.find("items_per_second");
      if (r.error_occurred || it == r.counters.end()) continue;
      g_rate[name.substr(k0, k1 - k0) + "/" + name.substr(b0, b1 - b0)].push_back(it->second.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// One request in flight at a time; state.range(0) > 1: that many sent back to back, then awaited.
void BM_RoundTrip(benchmark::State& state, std::string kind) {
  const int burst = static_cast<int>(state.range(0));
  auto& f = Fixture(kind);
  ::driver::RunResult m;
  m.set_message(kBody);
  uint64_t n = 0;
  for (auto _ : state) {
    m.set_request("r-" + std::to_string(++n));
    if (!f.pinger->RoundTrip(m, burst)) {
      state.SkipWithError("no reply within 10 s");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * burst);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// --- scale -----------------------------------------------------------------------------------------

using bench::ProcStatus;
using bench::ReadStatus;

// Established TCP connections whose local port is `port` (the server's ends).
int ServerConnections(int port) {
  int n = 0;
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      std::string sl, local, remote, state;
      ls >> sl >> local >> remote >> state;
      auto colon = local.find(':');
      if (colon == std::string::npos) continue;
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port && state == "01") ++n;
    }
  }
  return n;
}

bool WaitUntil(const std::function<bool()>& f, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bench::Child SpawnChild(int port) {
  return bench::SpawnWithInput("/proc/self/exe", {"/proc/self/exe", "--child", std::to_string(port)});
}

// The child: reads totals from stdin and opens drivers (seven streams each) up to each total; exits
// at end of input, which breaks the connections.
int ChildMain(int port) {
  std::vector<std::unique_ptr<sim::Driver>> drivers;
  std::string line;
  while (std::getline(std::cin, line)) {
    size_t total = std::stoul(line);
    while (drivers.size() < total) {
      std::string n = std::to_string(drivers.size());
      drivers.push_back(std::make_unique<sim::Driver>(Target(port), sim::Identity{"p", "d" + n, "bench", "s" + n}));
      drivers.back()->OpenAllAnswering();
    }
  }
  std::fflush(stdout);
  _exit(0);  // without cancelling 7 streams per driver one by one: the server sees the connections drop
}

void ScaleRun(int clients, int procs, bool raw) {
  auto glue = std::make_shared<Holder>();
  RawHold rawsvc;
  std::unique_ptr<Server> srv;
  if (raw) {
    srv = std::make_unique<Server>();
    grpc::ServerBuilder b;
    Configure(b);
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &srv->port);
    b.RegisterCallbackGenericService(&rawsvc);
    srv->server = b.BuildAndStart();
  } else {
    srv = StartGlue(glue);
  }
  std::atomic<int>& opened = raw ? rawsvc.opened : glue->opened;
  std::atomic<int>& ended = raw ? rawsvc.ended : glue->ended;
  std::this_thread::sleep_for(300ms);
  ProcStatus base = ReadStatus();
  std::printf("\nscale (%s server%s): %d drivers x 7 streams in %d child process(es); server process figures\n",
              raw ? "bare gRPC reactors" : "glue", g_minimal_stack ? ", minimal stack" : "", clients, procs);
  std::printf("%8s %8s %8s %10s %12s %14s\n", "drivers", "streams", "conns", "threads", "RSS KiB", "RSS/driver KiB");
  std::printf("%8d %8d %8d %10ld %12ld %14s\n", 0, 0, 0, base.threads, base.rss_kb, "-");

  std::vector<bench::Child> kids;
  for (int i = 0; i < procs; ++i) kids.push_back(SpawnChild(srv->port));
  std::vector<int> steps = {1, 10, 100, 250, 500, clients};
  steps.erase(std::remove_if(steps.begin(), steps.end(), [&](int s) { return s > clients || s < procs; }), steps.end());
  steps.push_back(clients);
  steps.erase(std::unique(steps.begin(), steps.end()), steps.end());
  ProcStatus last = base;
  bool ok = true;
  auto t0 = std::chrono::steady_clock::now();
  for (int total : steps) {
    for (int i = 0; i < procs; ++i) {
      // spread the total over the children
      int share = total / procs + (i < total % procs ? 1 : 0);
      std::string msg = std::to_string(share) + "\n";
      if (write(kids[i].in, msg.data(), msg.size()) < 0) std::abort();
    }
    if (!WaitUntil([&] { return opened.load() >= 7 * total; }, 120s)) {
      std::printf("only %d of %d streams opened within 120 s\n", opened.load(), 7 * total);
      ok = false;
      break;
    }
    std::this_thread::sleep_for(500ms);  // let the last reads be posted
    last = ReadStatus();
    std::printf("%8d %8d %8d %10ld %12ld %14.1f\n", total, opened.load(), ServerConnections(srv->port), last.threads,
                last.rss_kb, double(last.rss_kb - base.rss_kb) / total);
    std::fflush(stdout);
  }
  double open_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (auto& k : kids) close(k.in);
  for (auto& k : kids) waitpid(k.pid, nullptr, 0);
  bool all_ended = WaitUntil([&] { return ended.load() == opened.load(); }, 60s);
  ProcStatus after = ReadStatus();
  std::printf("opened in %.1f s; after the drivers left: %d of %d streams ended%s, threads %ld, RSS %ld KiB\n",
              open_secs, ended.load(), opened.load(), all_ended ? "" : " (NOT ALL)", after.threads, after.rss_kb);
  if (ok) {
    double per = double(last.rss_kb - base.rss_kb) / clients;
    std::printf("goal RSS/driver <= 100 KiB: %.1f KiB -> %s; threads %ld -> %ld\n", per, per <= 100 ? "met" : "MISSED",
                base.threads, last.threads);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--child") == 0) return ChildMain(std::atoi(argv[2]));

  bool scale = true, bench = true;
  int clients = 1000, procs = 1;
  bool raw_scale = false;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--scale-only")
      bench = false;
    else if (a == "--no-scale")
      scale = false;
    else if (a == "--scale-raw")
      raw_scale = true;
    else if (a == "--minimal-stack")
      g_minimal_stack = true;
    else if (a.rfind("--clients=", 0) == 0)
      clients = std::atoi(a.c_str() + 10);
    else if (a.rfind("--procs=", 0) == 0)
      procs = std::max(1, std::atoi(a.c_str() + 8));
    else
      rest.push_back(argv[i]);
  }

  // First, while the process holds nothing else.
  if (scale) ScaleRun(clients, procs, raw_scale);
  g_minimal_stack = false;
  if (!bench) return 0;

  int rargc = static_cast<int>(rest.size());
  benchmark::Initialize(&rargc, rest.data());
  // Alternated, so that drift of the machine's load falls on both alike.
  const int bursts[] = {1, 32};
  for (int burst : bursts) {
    for (int rep = 0; rep < 5; ++rep) {
      for (std::string kind : {"raw", "glue"}) {
        benchmark::RegisterBenchmark(("roundtrip/" + kind + "/run:" + std::to_string(rep)).c_str(), BM_RoundTrip, kind)
            ->Arg(burst)
            ->UseRealTime()
            ->MinTime(1.0);
      }
    }
  }
  Capture reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\n");
  for (int burst : bursts) {
    double raw = Median(g_rate["raw/" + std::to_string(burst)]), glue = Median(g_rate["glue/" + std::to_string(burst)]);
    if (raw <= 0 || glue <= 0) continue;
    // runs alternate raw, glue: the ratio within each pair shares the machine's state of the moment
    std::vector<double> pair;
    const auto& rv = g_rate["raw/" + std::to_string(burst)];
    const auto& gv = g_rate["glue/" + std::to_string(burst)];
    for (size_t i = 0; i < std::min(rv.size(), gv.size()); ++i) pair.push_back(gv[i] / rv[i]);
    double ratio = Median(pair);
    std::printf("%2d in flight: glue %.0f/s, raw gRPC echo %.0f/s (medians); glue/raw %.3f (median of pairs)%s\n",
                burst, glue, raw, ratio,
                burst == 1 ? (ratio >= 0.8 ? ", goal >= 0.8 met" : ", goal >= 0.8 MISSED") : "");
  }
  return 0;
}
