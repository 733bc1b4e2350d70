// Load figures of the HTTP server, measured with wrk on loopback in one run:
//   1. a small JSON route through the whole middleware chain, against the same route on a bare RESTinio
//      server (ratio of throughput, p99 latency), 64 connections;
//   2. a route whose handler waits 50 ms without holding a thread (goal: >= 90 % of connections / 0.05 s);
//   3. what 16 connections cost that each send a head of about 1 MB and then hold it while their body
//      arrives slowly: the RSS and the allocated memory they add and the server's CPU time, for heads of
//      small fields against a head of one large field (goal: within 2x of it).
// Usage: bench_http [seconds per run, default 5] [rounds, default 3]. The JSON loads (bare, on the
// worker pool, on the I/O threads) take turns for the given rounds; the ratios are the medians of the
// rounds' own ratios and the other figures medians of the rounds, so that a noisy neighbour on a
// shared machine moves them less. Set DRIVER_TEST_REDIS to include the Redis rate limiter,
// BENCH_WORKERS to size the worker pool (default 16), BENCH_ONLY=bare,full,io,wait,heads (any of
// them) to run only those parts (for a profiler).
// The servers run on CPUs 0-1 and wrk on CPUs 2-3 when the machine has four.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <queue>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <restinio/all.hpp>

#include "bench/common/wrk.h"
#include "service/httpx/adapters.h"
#include "service/httpx/httpx.h"
#include "service/middleware/http1.h"
#include "service/middleware/server.h"
#include "service/redisdb/redisdb.h"
#include "service/util/memtrim/memtrim.h"

namespace {

using service::middleware::Request;

class BenchAuth final : public service::httpx::TokenAuthority {
 public:
  errors::Result<service::httpx::TokenClaims> ParseUserID(const ctx::Context&, const std::string& token) override {
    if (token == "bench-token") return service::httpx::TokenClaims{"project", "bench", "u1"};
    return errors::Fail(errors::NewResponse(401, 100010001, nullptr, "bad token"));
  }
  errors::Result<service::httpx::IssuedToken> GenerateToken(const ctx::Context&, const std::string&,
                                                            const std::string& p, const std::string&) override {
    return service::httpx::IssuedToken{"t-" + p, "Bearer"};
  }
};

// Completes detached answers when their time comes, on one thread.
class Timers {
 public:
  Timers() : t_([this] { Loop(); }) {}
  ~Timers() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    t_.join();
  }
  void After(std::chrono::milliseconds d, std::shared_ptr<Request::Responder> r) {
    {
      std::lock_guard lk(mu_);
      q_.push({std::chrono::steady_clock::now() + d, std::move(r)});
    }
    cv_.notify_one();
  }

 private:
  struct Item {
    std::chrono::steady_clock::time_point at;
    std::shared_ptr<Request::Responder> r;
    bool operator<(const Item& o) const { return at > o.at; }
  };
  void Loop() {
    std::unique_lock lk(mu_);
    while (!stop_) {
      if (q_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto at = q_.top().at;
      if (std::chrono::steady_clock::now() < at) {
        cv_.wait_until(lk, at);
        continue;
      }
      auto r = q_.top().r;
      q_.pop();
      lk.unlock();
      service::httpx::ResSuccess(r->Req(), nlohmann::json{{"waited", 50}});
      r->Done();
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Item> q_;
  bool stop_ = false;
  std::thread t_;
};

Timers* g_timers = nullptr;

class Routes final : public service::middleware::IRouter {
 public:
  std::string Prefixes() const override { return "/driver"; }
  errors::Error Register(service::middleware::Engine& e) override {
    auto g = e.Group("/driver");
    g.GET("/items/:id", [](Request& r) {
      service::httpx::ResSuccess(r, nlohmann::json{{"id", r.Param("id")}, {"name", "device"}, {"status", "online"}});
    });
    g.OnIO().GET("/io/items/:id", [](Request& r) {
      service::httpx::ResSuccess(r, nlohmann::json{{"id", r.Param("id")}, {"name", "device"}, {"status", "online"}});
    });
    g.GET("/wait", [](Request& r) { g_timers->After(std::chrono::milliseconds(50), r.Detach()); });
    return nullptr;
  }
};

struct Figures {
  double rps = 0;
  double p99_ms = 0;
  double cpu_us = 0;  // the servers' process CPU time per request: less moved by neighbours than rates
  std::string raw;
};

double ProcessCpuUs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
  return us(u.ru_utime) + us(u.ru_stime);
}

Figures Wrk(const std::string& url, int conns, int seconds, bool pin) {
  bench::WrkRun run;
  run.url = url;
  run.conns = conns;
  run.seconds = seconds;
  run.headers = {"Authorization: Bearer bench-token", "x-request-project: bench"};
  if (pin) run.cpus = "2,3";
  double cpu = ProcessCpuUs();
  auto w = bench::Wrk(run);
  cpu = ProcessCpuUs() - cpu;
  return {w.rps, w.p99_ms, w.requests > 0 ? cpu / static_cast<double>(w.requests) : 0, w.raw};
}

double RssMb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::atof(line.c_str() + 6) / 1024;
  }
  return 0;
}

double HeapMb() {
  struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd) / (1 << 20);
}

double ThreadCpuUs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

struct HeadFigures {
  double rss_mb = 0;                   // what the held connections added
  double heap_mb = 0;                  // the same in allocated bytes, whatever the allocator keeps resident
  double cpu_ms = 0;                   // the server's CPU time for all of them
  std::map<std::string, int> answers;  // status lines the server gave, "held" for none
};

// Opens `conns` connections that each send `head` and a first byte of its body, waits until the
// server's memory settles and measures it; then closes them. The CPU time is the server's from the
// first connection to the last one closed (what this thread spent as the client is left out).
HeadFigures HoldHeads(int port, const std::string& head, int conns) {
  malloc_trim(0);
  HeadFigures f;
  double rss0 = RssMb(), heap0 = HeapMb();
  double cpu0 = ProcessCpuUs(), mine0 = ThreadCpuUs();
  std::vector<int> fds;
  for (int i = 0; i < conns; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      continue;
    }
    std::string_view out = head;
    while (!out.empty()) {
      ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      if (n <= 0) break;  // refused and closed before the head ended
      out.remove_prefix(static_cast<size_t>(n));
    }
    if (out.empty()) ::send(fd, "{", 1, MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  // settled: the RSS unchanged over three samples 100 ms apart
  double last = 0;
  for (int same = 0, i = 0; same < 3 && i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    double now = RssMb();
    same = std::abs(now - last) < 0.05 ? same + 1 : 0;
    last = now;
  }
  f.rss_mb = last - rss0;
  f.heap_mb = HeapMb() - heap0;
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    char buf[256];
    ssize_t n = ::poll(&p, 1, 0) > 0 ? ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) : 0;
    std::string got(buf, n > 0 ? static_cast<size_t>(n) : 0);
    ++f.answers[n > 0 ? got.substr(0, got.find('\r')) : "held"];
    ::close(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the server closes its side
  f.cpu_ms = ((ProcessCpuUs() - cpu0) - (ThreadCpuUs() - mine0)) / 1e3;
  return f;
}

// The median of one figure over the rounds (0 for none).
template <class T>
double MedianOf(const std::vector<T>& rounds, double T::*figure) {
  std::vector<double> v;
  for (const T& r : rounds) v.push_back(r.*figure);
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  service::util::memtrim::LimitArenas();  // as the service does
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  bool pin = std::thread::hardware_concurrency() >= 4;
  if (pin) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(0, &set);
    CPU_SET(1, &set);
    sched_setaffinity(0, sizeof set, &set);
  }
  auto timers = std::make_unique<Timers>();
  g_timers = timers.get();

  // the full chain: trace, recovery, localization, CORS, token, limiter (with Redis), gzip
  service::middleware::HttpOptions o;
  o.Host = "127.0.0.1";
  o.LocaleDir = DRIVER_LOCALE_DIR;
  o.CORS = {true, {"*"}, {"GET", "POST"}, {"Content-Type"}, false, 600};
  o.GZIP = {true, {".png"}, {}};
  o.IOThreads = 2;
  if (const char* w = std::getenv("BENCH_WORKERS")) o.Workers = std::atoi(w);
  std::shared_ptr<service::httpx::RateLimiter> limiter;
  std::function<void()> ring_cleanup;
  if (const char* redis = std::getenv("DRIVER_TEST_REDIS")) {
    auto ring = service::redisdb::NewRing({true, 1000000000, 0}, service::redisdb::Redis{"", {redis}, "", 0});
    if (ring) {
      limiter = service::httpx::NewRingLimiter(std::get<0>(*ring));
      ring_cleanup = std::get<1>(*ring);
      o.RateLimiter = {true, 1000000000};
    }
  }
  auto full = service::middleware::InitHttpServer(
      o,
      service::middleware::Http{
          std::make_shared<Routes>(),
          {service::middleware::TokenMiddleware(std::make_shared<BenchAuth>(), "root", {}, {{"/driver"}, {}})}},
      limiter);
  if (!full || (*full)->Start()) {
    fmt::print(stderr, "full server did not start\n");
    return 1;
  }

  // the bare server: the same JSON on RESTinio's own loop
  asio::io_context io;
  uint16_t bare_port = 0;
  auto bare = std::make_unique<restinio::http_server_t<restinio::default_traits_t>>(
      restinio::external_io_context(io),
      restinio::server_settings_t<restinio::default_traits_t>()
          .address("127.0.0.1")
          .port(0)
          .acceptor_post_bind_hook([&](asio::ip::tcp::acceptor& a) { bare_port = a.local_endpoint().port(); })
          .request_handler([](const restinio::request_handle_t& req) {
            std::string path(req->header().path());
            std::string id = path.substr(path.rfind('/') + 1);
            return req->create_response()
                .append_header(restinio::http_field::content_type, "application/json; charset=utf-8")
                .set_body(nlohmann::json{{"id", id}, {"name", "device"}, {"status", "online"}}.dump())
                .done();
          }));
  std::promise<void> opened;
  bare->open_async([&] { opened.set_value(); }, [&](std::exception_ptr) { opened.set_value(); });
  std::vector<std::thread> io_threads;
  for (int i = 0; i < 2; ++i)
    io_threads.emplace_back([&] {
      auto guard = asio::make_work_guard(io);
      io.run();
    });
  opened.get_future().wait();

  std::string full_base = fmt::format("http://127.0.0.1:{}", (*full)->Port());
  std::string bare_base = fmt::format("http://127.0.0.1:{}", bare_port);
  std::string only = std::getenv("BENCH_ONLY") ? std::getenv("BENCH_ONLY") : "";
  auto selected = [&](const std::string& name) {
    return only.empty() || fmt::format(",{},", only).find(fmt::format(",{},", name)) != std::string::npos;
  };
  auto run = [&](const std::string& name, const std::string& url) {
    return selected(name) ? Wrk(url, 64, seconds, pin) : Figures{};
  };
  auto median = [](const std::vector<Figures>& v) {
    return Figures{MedianOf(v, &Figures::rps), MedianOf(v, &Figures::p99_ms), MedianOf(v, &Figures::cpu_us),
                   v.back().raw};
  };
  Wrk(full_base + "/driver/items/1", 64, 1, pin);  // warm-up
  std::vector<Figures> bs, fs, fios;
  for (int i = 0; i < rounds; ++i) {
    bs.push_back(run("bare", bare_base + "/driver/items/1"));
    fs.push_back(run("full", full_base + "/driver/items/1"));
    fios.push_back(run("io", full_base + "/driver/io/items/1"));
  }
  Figures b = median(bs), f = median(fs), fio = median(fios);
  // Each round's full and bare loads run back to back, so their ratio is what a neighbour moves least:
  // the figure is the median of the rounds' ratios.
  struct Ratios {
    double full = 0, io = 0;
  };
  std::vector<Ratios> ratios;
  for (int i = 0; i < rounds; ++i) {
    if (bs[i].rps > 0) ratios.push_back({fs[i].rps / bs[i].rps, fios[i].rps / bs[i].rps});
  }
  std::string each;
  for (const Ratios& r : ratios) each += fmt::format(" {:.2f}", r.full);
  Figures w = run("wait", full_base + "/driver/wait");

  fmt::print("rate limiter: {}; {} rounds of {} s, medians\n", limiter ? "Redis" : "off (set DRIVER_TEST_REDIS)",
             rounds, seconds);
  fmt::print("bare RESTinio JSON route     : {:>10.0f} req/s  p99 {:.2f} ms\n", b.rps, b.p99_ms);
  fmt::print("full chain JSON route        : {:>10.0f} req/s  p99 {:.2f} ms\n", f.rps, f.p99_ms);
  fmt::print("ratio full / bare            : {:.2f} (goal >= 0.75; p99 goal < 2 ms); by round:{}\n",
             MedianOf(ratios, &Ratios::full), each);
  fmt::print("full chain on the I/O threads : {:>10.0f} req/s  p99 {:.2f} ms (ratio {:.2f})\n", fio.rps, fio.p99_ms,
             MedianOf(ratios, &Ratios::io));
  fmt::print("CPU per request (server side)  : bare {:.1f} us, full chain {:.1f} us, on the I/O threads {:.1f} us\n",
             b.cpu_us, f.cpu_us, fio.cpu_us);
  fmt::print("50 ms asynchronous wait route: {:>10.0f} req/s  p99 {:.2f} ms\n", w.rps, w.p99_ms);
  fmt::print("ratio to 64 / 0.05 s        : {:.2f} (goal >= 0.9)\n", w.rps / (64 / 0.05));
  if (only.empty() && (f.rps == 0 || b.rps == 0)) fmt::print("wrk output:\n{}\n{}\n", b.raw, f.raw);

  if (selected("heads")) {
    // heads of about 1 MB: many small fields (as many as a head may have, and far more), and one field
    const size_t fields = service::middleware::ReadLimits{}.Fields;
    const std::string start = "POST /driver/items HTTP/1.1\r\nHost: x\r\nContent-Length: 60000000\r\n";
    std::string bound = start;
    for (size_t i = 2; i < fields; ++i) {
      bound += fmt::format("X-F{}: {}\r\n", i, std::string(1000000 / (fields - 2), 'v'));
    }
    std::string tiny = start;
    for (int i = 0; i < 250000; ++i) tiny += "a:\r\n";
    const std::string one = start + "X-Big: " + std::string(1000000, 'v') + "\r\n";
    int port = (*full)->Port();
    struct Part {
      std::string name;
      const std::string* head;
    } parts[] = {
        {"one field of 1 MB", &one}, {fmt::format("{} fields, 1 MB", fields), &bound}, {"250,000 empty fields", &tiny}};
    // the first round warms up the allocator; the figures are the medians of the others
    std::map<std::string, std::vector<HeadFigures>> rounds;
    for (int round = 0; round <= 5; ++round) {
      for (const auto& p : parts) {
        HeadFigures h = HoldHeads(port, *p.head + "\r\n", 16);
        if (round > 0) rounds[p.name].push_back(h);
      }
    }
    std::map<std::string, HeadFigures> got;
    for (auto& [name, v] : rounds) {
      HeadFigures& m = got[name];
      m.rss_mb = MedianOf(v, &HeadFigures::rss_mb);
      m.heap_mb = MedianOf(v, &HeadFigures::heap_mb);
      m.cpu_ms = MedianOf(v, &HeadFigures::cpu_ms);
      m.answers = v.back().answers;
    }
    fmt::print("16 connections holding a head of about 1 MB, medians of 5 rounds (RSS base {:.0f} MB):\n", RssMb());
    const HeadFigures& base = got[parts[0].name];
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
    for (const auto& p : parts) {
      const HeadFigures& h = got[p.name];
      std::string answers;
      for (const auto& [a, n] : h.answers) answers += fmt::format(" {} x{}", a, n);
      fmt::print(
          "  {:<21}: RSS +{:>6.1f} MB ({:.2f}x), heap +{:>6.1f} MB ({:.2f}x), server CPU {:>6.1f} ms ({:.2f}x);{}\n",
          p.name, h.rss_mb, ratio(h.rss_mb, base.rss_mb), h.heap_mb, ratio(h.heap_mb, base.heap_mb), h.cpu_ms,
          ratio(h.cpu_ms, base.cpu_ms), answers);
    }
    fmt::print("  (goal: small fields within 2x of one field)\n");
  }

  timers.reset();  // answers still waiting are given while the server runs
  (*full)->Stop();
  std::promise<void> closed;
  bare->close_async([&] { closed.set_value(); }, [&](std::exception_ptr) { closed.set_value(); });
  closed.get_future().wait();
  io.stop();
  for (auto& t : io_threads) t.join();
  if (ring_cleanup) ring_cleanup();
  return 0;
}
