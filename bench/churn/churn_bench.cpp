// Driver churn with commands beside it, against the service's program as the end-to-end tests start it:
// `--groups` driver groups with `--drivers` instances in all, simulated drivers (each on a connection of
// its own, a health check every 10 s) connecting and leaving for `--minutes`, every 45 s a fifth of them
// at once, back together 2 s later (a host of drivers restarting; `--connectors` connect at a time), and
// one driver of a group of its own answering commands sent over HTTP at `--rate` a second, open loop (a
// command's time counts from when it was due). First a quiet minute's worth of commands with no churn:
// the baseline.
// Per 10 s: commands answered, the slowest, the service's threads and the drivers connected; a command in
// flight for over `--stall-ms`, or the threads growing by 20 in one second, is printed with the service's
// threads by name (and, with --stacks=FILE, every thread's stack once, by gdb).
//   goals: the slowest command during the churn <= 1 s (the quiet run's slowest beside it); no reload
//   dropped; no command failed
// Needs the local servers (scripts/services.sh env); the store is PostgreSQL, MariaDB with --db=mysql.
//   bench_churn [--minutes=10] [--drivers=500] [--groups=50] [--rate=50] [--db=postgres|mysql]
//               [--quiet-seconds=60] [--start-reply-ms=0] [--lookup] [--connectors=16] [--stall-ms=2000]
//               [--pause-at=SECONDS] [--pause-ms=4000] [--stacks=FILE]
// --start-reply-ms has the churning drivers answer each Start that much later, as drivers that load
// their tables first: reloads then last as long, and pile up behind the reload workers. With --lookup
// each driver first finds its instance over HTTP by its name, as driver-sim does. --pause-at stops the
// program with SIGSTOP that far into the churn for --pause-ms: how a pause of the whole process shows.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/common/process.h"
#include "tests/harness.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace sim = testkit::driversim;

struct Options {
  double minutes = 10;
  int drivers = 500;
  int groups = 50;
  int rate = 50;
  int quiet_seconds = 60;
  int start_reply_ms = 0;  // the churning drivers answer a Start that much later
  bool lookup = false;     // each connect first finds its instance over HTTP
  int stall_ms = 2000;     // a command in flight longer is printed with the threads (and the stacks)
  int connectors = 16;     // drivers connecting at once
  double pause_at = 0;     // seconds into the churn: the program is stopped (SIGSTOP) for pause_ms
  int pause_ms = 4000;
  std::string db = "postgres";
  std::string stacks;
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Commands at a steady rate to one driver, each on a thread of a pool large enough that a stall shows
// as commands in flight rather than as commands not sent.
class Commands {
 public:
  Commands(tests::Service& s, std::string project, std::string table, std::string device, int rate)
      : s_(s), project_(std::move(project)), table_(std::move(table)), device_(std::move(device)), rate_(rate) {}

  struct Done {
    Clock::time_point due, end;
    int status;
    std::string body;
  };

  void Start() {
    for (int i = 0; i < 256; ++i) senders_.emplace_back([this] { Send(); });
    ticker_ = std::thread([this] {
      auto next = Clock::now();
      while (!stop_) {
        next += std::chrono::microseconds(1000000 / rate_);
        std::this_thread::sleep_until(next);
        std::lock_guard lk(mu_);
        due_.push_back(next);
        cv_.notify_one();
      }
    });
  }
  void Stop() {
    stop_ = true;
    ticker_.join();
    cv_.notify_all();
    for (auto& t : senders_) t.join();
  }
  // What finished since the last call, and the oldest command still in flight (its due time).
  std::vector<Done> Take(std::optional<Clock::time_point>* oldest) {
    std::lock_guard lk(mu_);
    std::vector<Done> out;
    out.swap(done_);
    *oldest = std::nullopt;
    for (auto t : in_flight_) {
      if (!*oldest || t < **oldest) *oldest = t;
    }
    if (!due_.empty() && (!*oldest || due_.front() < **oldest)) *oldest = due_.front();
    return out;
  }

 private:
  void Send() {
    const std::string body =
        json::Value{{"table", table_}, {"tableData", device_}, {"name", "setSpeed"}, {"params", {{"speed", 21}}}}
            .dump();
    for (;;) {
      Clock::time_point due;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stop_ || !due_.empty(); });
        if (due_.empty()) return;
        due = due_.front();
        due_.pop_front();
        in_flight_.insert(due);
      }
      auto r = s_.Http("POST", "/driver/driver/command", project_, body);
      Done d{due, Clock::now(), r.status, r.status == 200 ? std::string() : r.body + r.error};
      std::lock_guard lk(mu_);
      in_flight_.erase(in_flight_.find(due));
      done_.push_back(std::move(d));
    }
  }

  tests::Service& s_;
  const std::string project_, table_, device_;
  const int rate_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Clock::time_point> due_;
  std::multiset<Clock::time_point> in_flight_;
  std::vector<Done> done_;
  std::vector<std::thread> senders_;
  std::thread ticker_;
};

// The churning drivers: each slot connects as its instance or leaves, one slot at a time at random;
// drivers that leave are ended on threads of their own (an end waits for the streams' end).
class Churn {
 public:
  Churn(tests::Service& s, std::vector<sim::Identity> ids, int start_reply_ms, bool lookup, int connectors)
      : s_(s),
        ids_(std::move(ids)),
        start_delay_(start_reply_ms),
        lookup_(lookup),
        connectors_wanted_(connectors),
        slots_(ids_.size()),
        pending_(ids_.size()) {}

  void Start(int events_per_second) {
    if (start_delay_.count() > 0) delayer_ = std::thread([this] { Delayed(); });
    for (int i = 0; i < 8; ++i) reapers_.emplace_back([this] { Reap(); });
    for (int i = 0; i < connectors_wanted_; ++i) connectors_.emplace_back([this] { Connect(); });
    health_ = std::thread([this] { Health(); });
    churner_ = std::thread([this, events_per_second] {
      std::mt19937 rng(11);
      auto next = Clock::now();
      auto next_burst = Clock::now() + 45s;
      std::optional<std::pair<Clock::time_point, std::vector<size_t>>> comeback;
      while (!stop_) {
        next += std::chrono::microseconds(1000000 / events_per_second);
        std::this_thread::sleep_until(next);
        if (comeback && Clock::now() >= comeback->first) {
          // the host's drivers come back together
          Ask(std::move(comeback->second));
          comeback.reset();
        }
        if (Clock::now() >= next_burst) {
          next_burst += 45s;
          // a fifth of the drivers leave at once, and come back 2 s later
          std::vector<std::shared_ptr<sim::Driver>> gone;
          std::vector<size_t> slots;
          {
            std::lock_guard lk(mu_);
            for (size_t i = 0; i < slots_.size(); ++i) {
              if (slots_[i] && rng() % 5 == 0) {
                gone.push_back(std::move(slots_[i]));
                slots.push_back(i);
              }
            }
          }
          bursts_left_ += gone.size();
          Leave(std::move(gone));
          comeback.emplace(Clock::now() + 2s, std::move(slots));
          continue;
        }
        size_t i = rng() % slots_.size();
        std::shared_ptr<sim::Driver> leaving;
        {
          std::lock_guard lk(mu_);
          if (slots_[i]) leaving = std::move(slots_[i]);
        }
        if (leaving) {
          Leave({std::move(leaving)});
          ++departures_;
        } else {
          Ask({i});
        }
      }
    });
  }
  void Stop() {
    stop_ = true;
    churner_.join();
    health_.join();
    {
      std::lock_guard lk(mu_);
      connecting_done_ = true;
    }
    connect_cv_.notify_all();
    for (auto& t : connectors_) t.join();
    {
      std::lock_guard lk(delay_mu_);
      delay_stop_ = true;
    }
    delay_cv_.notify_all();
    if (delayer_.joinable()) delayer_.join();
    std::vector<std::shared_ptr<sim::Driver>> all;
    {
      std::lock_guard lk(mu_);
      for (auto& d : slots_) {
        if (d) all.push_back(std::move(d));
      }
    }
    Leave(std::move(all));
    {
      std::lock_guard lk(mu_);
      reaping_done_ = true;
    }
    cv_.notify_all();
    for (auto& t : reapers_) t.join();
  }
  size_t Connected() {
    std::lock_guard lk(mu_);
    return std::count_if(slots_.begin(), slots_.end(), [](const auto& d) { return d != nullptr; });
  }
  long connects() const { return connects_; }
  long departures() const { return departures_ + bursts_left_; }

 private:
  // Slots to connect, on the connector threads; one already connected or on its way is left alone.
  void Ask(std::vector<size_t> slots) {
    {
      std::lock_guard lk(mu_);
      for (size_t i : slots) {
        if (slots_[i] || pending_[i]) continue;
        pending_[i] = true;
        to_connect_.push_back(i);
      }
    }
    connect_cv_.notify_all();
  }
  void Connect() {
    for (;;) {
      size_t i;
      {
        std::unique_lock lk(mu_);
        connect_cv_.wait(lk, [&] { return connecting_done_ || !to_connect_.empty(); });
        if (connecting_done_) return;
        i = to_connect_.front();
        to_connect_.pop_front();
      }
      if (lookup_) {
        // as driver-sim finds its instance before it connects
        json::Value query = {{"filter", {{"name", ids_[i].driverName}}}};
        (void)s_.Http("GET", "/driver/driverInstance" + tests::Service::Query(query), ids_[i].projectId);
      }
      auto d = std::make_shared<sim::Driver>(s_.GrpcTarget(), ids_[i], sim::Links::Own);
      Open(d);
      std::lock_guard lk(mu_);
      pending_[i] = false;
      slots_[i] = std::move(d);
      ++connects_;
    }
  }

  // Every stream answers at once, the start stream after the delay (on a thread of the churn's: a
  // stream's callbacks must not wait).
  void Open(const std::shared_ptr<sim::Driver>& d) {
    std::weak_ptr<sim::Driver> weak = d;
    for (sim::StreamKind k : sim::kAllStreams) {
      d->Open(k, [this, k, weak](sim::ClientStream& s) {
        s.OnRecv([this, k, weak, &s](google::protobuf::Message& req) {
          const std::string ok = sim::Reply::Result("null").body;
          if (k != sim::StreamKind::Start || start_delay_.count() == 0) {
            (void)s.Send(*sim::Answer(k, req, ok));
            return;
          }
          std::shared_ptr<google::protobuf::Message> answer = sim::Answer(k, req, ok);
          std::lock_guard lk(delay_mu_);
          delayed_.push_back({Clock::now() + start_delay_, weak, std::move(answer)});
          delay_cv_.notify_one();
        });
      });
    }
  }
  void Delayed() {
    std::unique_lock lk(delay_mu_);
    for (;;) {
      delay_cv_.wait(lk, [&] { return delay_stop_ || !delayed_.empty(); });
      if (delay_stop_) return;
      auto due = delayed_.front().due;
      if (delay_cv_.wait_until(lk, due, [&] { return delay_stop_; })) return;
      auto next = std::move(delayed_.front());
      delayed_.pop_front();
      lk.unlock();
      if (auto d = next.driver.lock()) {
        if (auto* s = d->Stream(sim::StreamKind::Start)) (void)s->Send(*next.answer);
      }
      lk.lock();
    }
  }

  void Leave(std::vector<std::shared_ptr<sim::Driver>> ds) {
    {
      std::lock_guard lk(mu_);
      for (auto& d : ds) leaving_.push_back(std::move(d));
    }
    cv_.notify_all();
  }
  void Reap() {
    for (;;) {
      std::shared_ptr<sim::Driver> d;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return reaping_done_ || !leaving_.empty(); });
        if (leaving_.empty()) return;
        d = std::move(leaving_.front());
        leaving_.pop_front();
      }
      d.reset();  // the health thread may still hold it for a moment
    }
  }
  void Health() {
    while (!stop_) {
      std::vector<std::shared_ptr<sim::Driver>> now;
      {
        std::lock_guard lk(mu_);
        for (auto& d : slots_) {
          if (d) now.push_back(d);
        }
      }
      auto began = Clock::now();
      for (auto& d : now) {
        if (stop_) break;
        driver::HealthCheckRequest req;
        req.set_service(d->Id().serviceId);
        req.set_projectid(d->Id().projectId);
        driver::HealthCheckResponse rep;
        (void)d->HealthCheck(req, &rep);
      }
      now.clear();
      while (!stop_ && Clock::now() < began + 10s) std::this_thread::sleep_for(100ms);
    }
  }

  tests::Service& s_;
  const std::vector<sim::Identity> ids_;
  const std::chrono::milliseconds start_delay_;
  const bool lookup_;
  const int connectors_wanted_;
  struct Later {
    Clock::time_point due;
    std::weak_ptr<sim::Driver> driver;
    std::shared_ptr<google::protobuf::Message> answer;
  };
  std::mutex delay_mu_;
  std::condition_variable delay_cv_;
  std::deque<Later> delayed_;  // in due order: one delay for all
  bool delay_stop_ = false;
  std::thread delayer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<sim::Driver>> slots_;
  std::vector<char> pending_;  // on its way to connect
  std::deque<size_t> to_connect_;
  std::condition_variable connect_cv_;
  bool connecting_done_ = false;
  std::vector<std::thread> connectors_;
  std::deque<std::shared_ptr<sim::Driver>> leaving_;
  bool reaping_done_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<long> connects_{0}, departures_{0}, bursts_left_{0};
  std::thread churner_, health_;
  std::vector<std::thread> reapers_;
};

struct Tally {
  long answered = 0, failed = 0;
  double slowest_ms = 0;
  std::vector<double> all_ms;
  std::map<std::string, long> failures;  // by status and body
  void Add(const Commands::Done& d) {
    double ms = std::chrono::duration<double, std::milli>(d.end - d.due).count();
    all_ms.push_back(ms);
    slowest_ms = std::max(slowest_ms, ms);
    if (d.status == 200) {
      ++answered;
    } else {
      ++failed;
      ++failures[std::to_string(d.status) + " " + d.body.substr(0, 120)];
    }
  }
  double Percentile(double p) { return bench::Percentile(all_ms, p); }
};

int Run(const Options& o) {
  tests::Options so;
  so.DBType = o.db;
  so.HttpTimeout = 60;  // as shipped: a stall shows as its length, not as the end of a short wait
  so.GrpcTimeout = 60;
  so.ServiceTimeout = 60;
  tests::Service s(so);
  if (!s.Started()) {
    std::printf("the service did not start:\n%s\n", s.Output().c_str());
    return 1;
  }
  const pid_t pid = s.Pid();
  const std::string proc = std::to_string(pid);
  const std::string project = s.NewProject();
  auto& platform = s.platform();

  // the churning groups: two tables of five devices each
  std::vector<sim::Identity> ids;
  for (int g = 0; g < o.groups; ++g) {
    const std::string type = "load", group = fmt::format("grp-{}", g);
    json::Value tables = json::Value::array();
    for (int t = 0; t < 2; ++t) {
      std::string tid = fmt::format("{}-t{}", group, t);
      json::Value table = {{"id", tid}, {"devices", json::Value::array()}};
      for (int d = 0; d < 5; ++d) table["devices"].push_back({{"id", fmt::format("{}-d{}", tid, d)}});
      tables.push_back(std::move(table));
    }
    platform.tables.Set(type, group, tables);
  }
  auto create = [&](const std::string& type, const std::string& group, const std::string& name) {
    json::Value body = {{"name", name},     {"groupId", group},         {"driverType", type},
                        {"runMode", "one"}, {"distributed", "average"}, {"device", {{"settings", {{"port", 502}}}}}};
    auto r = s.Http("POST", "/driver/driverInstance", project, body.dump());
    return r.status == 200 ? tests::Service::Json(r).value("InsertedID", "") : std::string();
  };
  for (int i = 0; i < o.drivers; ++i) {
    std::string group = fmt::format("grp-{}", i % o.groups), name = fmt::format("load-{}", i);
    std::string id = create("load", group, name);
    if (id.empty()) {
      std::printf("could not create instance %s\n", name.c_str());
      return 1;
    }
    ids.push_back(sim::Identity{project, "load", name, id});
  }

  // the commands' driver, in a group of its own
  const std::string table = "probe-t0", device = "probe-t0-d0";
  platform.tables.Set("probe", "grp-probe", json::Value::array({{{"id", table}, {"devices", {{{"id", device}}}}}}));
  platform.commands.SetCommands(table, device, {{{"name", "setSpeed"}}});
  platform.commands.SetSchema(table, {{"id", table}, {"device", {{"tags", {{{"id", "speed"}, {"type", "int"}}}}}}});
  platform.commands.SetRecords(table, {{{"id", device}, {"name", device}}});
  std::string probe_id = create("probe", "grp-probe", "probe");
  tests::Driver probe(s, sim::Identity{project, "probe", "probe", probe_id});
  if (!probe.WaitStarts(1)) {
    std::printf("the commands' driver got no start configuration\n");
    return 1;
  }
  probe.Sim().SetScript(sim::StreamKind::Run, [](const google::protobuf::Message&) {
    return sim::Reply::Result(R"({"written":true})");
  });

  std::printf(
      "churn with commands: %d drivers of %d groups connecting and leaving for %.1f min (a fifth at once every "
      "45 s), Start answered after %d ms%s, commands at %d/s to a driver of its own; store %s\n",
      o.drivers, o.groups, o.minutes, o.start_reply_ms, o.lookup ? ", each connect after an HTTP lookup" : "",
      o.rate, o.db.c_str());
  std::fflush(stdout);

  Commands commands(s, project, table, device, o.rate);
  commands.Start();
  Tally quiet, churned;
  std::optional<Clock::time_point> oldest;
  auto quiet_end = Clock::now() + std::chrono::seconds(o.quiet_seconds);
  while (Clock::now() < quiet_end) {
    std::this_thread::sleep_for(1s);
    for (auto& d : commands.Take(&oldest)) quiet.Add(d);
  }
  long quiet_threads = bench::ThreadCount(proc);
  std::printf("quiet: %ld commands, p50 %.1f ms, p99 %.1f ms, slowest %.1f ms; service threads %ld: %s\n",
              quiet.answered + quiet.failed, quiet.Percentile(0.5), quiet.Percentile(0.99), quiet.slowest_ms,
              quiet_threads, bench::ThreadNames(proc).c_str());
  std::fflush(stdout);

  Churn churn(s, ids, o.start_reply_ms, o.lookup, o.connectors);
  churn.Start(std::max(1, o.drivers / 10));
  auto began = Clock::now();
  auto end = began + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.minutes * 60));
  long threads = bench::ThreadCount(proc), max_threads = threads;
  double window_slowest = 0;
  long window_n = 0;
  bool stacked = false, was_stalled = false;
  Clock::time_point last_answer = Clock::now();
  double longest_gap_s = 0;
  std::printf("%8s %9s %12s %9s %10s\n", "seconds", "commands", "slowest ms", "threads", "connected");
  // every 100 ms: a command in flight too long (and the stacks, once); every second: the threads
  for (int tick = 1; Clock::now() < end; ++tick) {
    std::this_thread::sleep_for(100ms);
    auto now = Clock::now();
    for (auto& d : commands.Take(&oldest)) {
      churned.Add(d);
      window_slowest = std::max(window_slowest, std::chrono::duration<double, std::milli>(d.end - d.due).count());
      ++window_n;
      last_answer = std::max(last_answer, d.end);
    }
    longest_gap_s = std::max(longest_gap_s, std::chrono::duration<double>(now - last_answer).count());
    if (o.pause_at > 0 && tick == static_cast<int>(o.pause_at * 10)) {
      // what a pause of the whole process (no CPU for it, a debugger's stop) looks like from outside
      kill(pid, SIGSTOP);
      std::this_thread::sleep_for(std::chrono::milliseconds(o.pause_ms));
      kill(pid, SIGCONT);
      std::printf("  at %.1f s: the program was stopped for %d ms\n", tick / 10.0, o.pause_ms);
      now = Clock::now();
    }
    const double in_flight_ms = oldest ? std::chrono::duration<double, std::milli>(now - *oldest).count() : 0;
    const bool stalled = in_flight_ms > o.stall_ms;
    const bool second = tick % 10 == 0;
    if (!second && !stalled) continue;
    long t = bench::ThreadCount(proc);
    max_threads = std::max(max_threads, t);
    // a stall is printed when it begins and then once a second while it lasts
    const bool report_stall = stalled && (!was_stalled || second);
    was_stalled = stalled;
    if (report_stall || (second && t >= threads + 20)) {
      std::printf("  at %.1f s: oldest command in flight %.0f ms, threads %ld -> %ld: %s\n", tick / 10.0,
                  in_flight_ms, threads, t, bench::ThreadNames(proc).c_str());
      if (!o.stacks.empty() && !stacked && stalled) {
        stacked = true;
        std::string cmd = fmt::format("gdb -p {} -batch -ex 'thread apply all bt' > '{}' 2>&1", pid, o.stacks);
        int rc = std::system(cmd.c_str());
        std::printf("  the service's stacks are in %s (gdb %d)\n", o.stacks.c_str(), rc);
      }
      std::fflush(stdout);
    }
    if (second) threads = t;
    if (tick % 100 == 0) {
      std::printf("%8d %9ld %12.1f %9ld %10zu\n", tick / 10, window_n, window_slowest, t, churn.Connected());
      std::fflush(stdout);
      window_slowest = 0;
      window_n = 0;
    }
  }
  churn.Stop();
  commands.Stop();
  for (auto& d : commands.Take(&oldest)) churned.Add(d);
  std::this_thread::sleep_for(3s);

  const std::string out = s.Output();
  size_t dropped = Count(out, "后台任务被丢弃");
  size_t reload_dropped = Count(out, "任务池=driver-reload");
  std::printf("churn: %ld connects, %ld departures; %ld commands, %ld failed\n", churn.connects(),
              churn.departures(), churned.answered + churned.failed, churned.failed);
  for (const auto& [what, n] : churned.failures) std::printf("  failed %ld x %s\n", n, what.c_str());
  std::printf("commands during the churn: p50 %.1f ms, p99 %.1f ms, slowest %.1f ms; longest time with no answer %.1f s\n",
              churned.Percentile(0.5), churned.Percentile(0.99), churned.slowest_ms, longest_gap_s);
  std::printf("service threads: %ld quiet, %ld at most during the churn, %ld after it: %s\n", quiet_threads,
              max_threads, bench::ThreadCount(proc), bench::ThreadNames(proc).c_str());
  std::printf("background jobs dropped: %zu (reloads %zu)\n", dropped, reload_dropped);
  double ratio = quiet.slowest_ms > 0 ? churned.slowest_ms / quiet.slowest_ms : 0;
  std::printf(
      "slowest command during the churn: %.1f ms, baseline (slowest with no churn) %.1f ms, ratio %.2f, goal <= "
      "1000 ms: %s\n",
      churned.slowest_ms, quiet.slowest_ms, ratio, churned.slowest_ms <= 1000 ? "met" : "MISSED");
  std::printf("reloads dropped: %zu, goal 0: %s\n", reload_dropped, reload_dropped == 0 ? "met" : "MISSED");
  std::printf("commands failed: %ld, goal 0: %s\n", churned.failed, churned.failed == 0 ? "met" : "MISSED");
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // "--name=value" into `to`; a number below `least` becomes `least`
    auto text = [&](const char* name, std::string& to) {
      if (!a.starts_with(name)) return false;
      to = a.substr(std::strlen(name));
      return true;
    };
    auto number = [&](const char* name, auto& to, double least) {
      std::string v;
      if (!text(name, v)) return false;
      to = static_cast<std::remove_reference_t<decltype(to)>>(std::max(least, std::stod(v)));
      return true;
    };
    if (number("--minutes=", o.minutes, 0) || number("--drivers=", o.drivers, 1) ||
        number("--groups=", o.groups, 1) || number("--rate=", o.rate, 1) ||
        number("--quiet-seconds=", o.quiet_seconds, 1) || number("--start-reply-ms=", o.start_reply_ms, 0) ||
        number("--stall-ms=", o.stall_ms, 1) || number("--connectors=", o.connectors, 1) ||
        number("--pause-at=", o.pause_at, 0) || number("--pause-ms=", o.pause_ms, 1) || text("--db=", o.db) ||
        text("--stacks=", o.stacks)) {
      continue;
    }
    if (a == "--lookup") {
      o.lookup = true;
      continue;
    }
    std::fprintf(stderr, "unknown flag %s\n", a.c_str());
    return 2;
  }
  return Run(o);
}
