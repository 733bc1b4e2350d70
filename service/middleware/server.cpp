#include "service/middleware/server.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "logger/logger.h"
#include "service/httpx/httpx.h"
#include "service/httpx/localize.h"
#include "service/middleware/http1.h"

#ifndef DRIVER_SWAGGER_UI_DIR
#define DRIVER_SWAGGER_UI_DIR ""
#endif

namespace service::middleware {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

// ---------------------------------------------------------------- worker pool

// Idle workers sleep on their own semaphore, newest on top, so a post wakes at most one thread and only
// when no awake worker is free to take it. Up to `cores` workers are woken for ordinary load; beyond
// that a worker is woken only while the oldest queued task has waited kStale and some running worker
// has been on its task for kStale too, which is what happens when handlers block (database, platform
// calls) rather than compute. A queue that is only long because the cores are busy wakes no one more.
namespace {
constexpr auto kStale = std::chrono::microseconds(500);

size_t UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}
}  // namespace

struct WorkerPool::State {
  struct Task {
    std::shared_ptr<service::httpx::Request> req;  // a chain to run, without wrapping it in a function
    std::function<void()> fn;
    std::chrono::steady_clock::time_point queued;
  };
  struct Worker {
    // A binary semaphore on a bare futex: a sleeping worker is woken with one system call and
    // sleeps without the yielding spin of std::binary_semaphore, which costs more than it saves
    // when the cores are shared with the I/O threads.
    std::atomic<uint32_t> posted{0};
    void Release() {
      posted.store(1, std::memory_order_release);
      syscall(SYS_futex, &posted, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
    void Acquire() {
      while (posted.exchange(0, std::memory_order_acquire) == 0) {
        syscall(SYS_futex, &posted, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
      }
    }
    std::atomic<int64_t> started{0};  // steady-clock ticks when its running task began; 0: none
  };

  std::mutex mu;
  std::deque<Task> queue;
  std::vector<Worker*> idle;  // sleeping, the most recent last
  size_t searching = 0;       // awake and not running a task
  size_t running = 0;         // running a task
  size_t active_limit = 1;
  bool stopping = false;
  std::condition_variable monitor_cv;  // the monitor waits on it while nothing is queued
  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<std::thread> threads;
  std::thread monitor;

  bool monitor_idle = false;  // the monitor waits without a time limit

  struct Wake {
    Worker* worker = nullptr;
    bool monitor = false;
  };

  // With mu held: whom to wake for the queued work. Past the limit the monitor watches the queue.
  Wake PickLocked(bool urgent) {
    Wake out;
    if (queue.empty() || searching > 0 || idle.empty()) return out;
    if (!urgent && running >= active_limit) {
      if (monitor_idle) {
        monitor_idle = false;
        out.monitor = true;
      }
      return out;
    }
    out.worker = idle.back();
    idle.pop_back();
    ++searching;
    return out;
  }

  void Notify(Wake w) {
    if (w.worker) w.worker->Release();
    if (w.monitor) monitor_cv.notify_one();
  }

  void Push(Task t) {
    Wake w;
    {
      std::lock_guard lk(mu);
      t.queued = std::chrono::steady_clock::now();
      queue.push_back(std::move(t));
      w = PickLocked(false);
    }
    Notify(w);
  }

  void Work(Worker* self) {
    std::unique_lock lk(mu);
    ++searching;
    while (true) {
      if (!queue.empty()) {
        Task t = std::move(queue.front());
        queue.pop_front();
        --searching;
        ++running;
        Wake next = PickLocked(false);  // more queued: hand it on rather than leave it waiting
        lk.unlock();
        Notify(next);
        self->started.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        if (t.req) {
          t.req->Run();
        } else {
          t.fn();
        }
        t = {};
        self->started.store(0, std::memory_order_relaxed);
        lk.lock();
        --running;
        ++searching;
        continue;
      }
      --searching;
      if (stopping) return;
      idle.push_back(self);
      lk.unlock();
      self->Acquire();
      lk.lock();  // the waker counted this worker as searching
    }
  }

  void Monitor() {
    std::unique_lock lk(mu);
    while (!stopping) {
      if (queue.empty() || idle.empty()) {
        monitor_idle = true;
        monitor_cv.wait(lk);
        continue;
      }
      auto now = std::chrono::steady_clock::now();
      auto waited = now - queue.front().queued;
      if (waited >= kStale) {
        // the running workers that look blocked do not count against the limit
        size_t stuck = 0;
        int64_t since = (now - kStale).time_since_epoch().count();
        for (const auto& w : workers) {
          int64_t st = w->started.load(std::memory_order_relaxed);
          if (st != 0 && st <= since) ++stuck;
        }
        Wake w = running - std::min(stuck, running) < active_limit ? PickLocked(true) : Wake{};
        lk.unlock();
        Notify(w);
        lk.lock();
        monitor_cv.wait_for(lk, kStale);
      } else {
        monitor_cv.wait_for(lk, kStale - waited);
      }
    }
  }
};

WorkerPool::WorkerPool(size_t threads) : state_(std::make_shared<State>()) {
  if (threads == 0) threads = DefaultWorkers();
  State* s = state_.get();
  s->active_limit = std::min(threads, UsableCores());
  for (size_t i = 0; i < threads; ++i) s->workers.push_back(std::make_unique<State::Worker>());
  for (size_t i = 0; i < threads; ++i) {
    s->threads.emplace_back([s, w = s->workers[i].get()] {
      // A worker woken for a task does not preempt the I/O thread that is running: the I/O threads
      // keep the latency, the workers take the CPU when it is free (or at the next tick).
      sched_param sp{};
      pthread_setschedparam(pthread_self(), SCHED_BATCH, &sp);
      s->Work(w);
    });
  }
  s->monitor = std::thread([s] { s->Monitor(); });
}

WorkerPool::~WorkerPool() {
  State* s = state_.get();
  std::vector<State::Worker*> sleeping;
  {
    std::lock_guard lk(s->mu);
    s->stopping = true;
    sleeping.swap(s->idle);
    s->searching += sleeping.size();
  }
  for (auto* w : sleeping) w->Release();
  s->monitor_cv.notify_all();
  for (auto& t : s->threads) t.join();
  s->monitor.join();
}

void WorkerPool::Post(std::function<void()> task) { state_->Push({nullptr, std::move(task), {}}); }

void WorkerPool::Run(std::shared_ptr<service::httpx::Request> r) { state_->Push({std::move(r), nullptr, {}}); }

size_t WorkerPool::DefaultWorkers() { return std::max<size_t>(16, 4 * UsableCores()); }

// ---------------------------------------------------------------- transport

namespace {

// The contexts of running requests per connection, so that a closed connection ends them. Spread over
// shards by connection, each with its own lock; a connection's entry lives until it closes, so its
// requests reuse it. It also hands the answers finished off the I/O threads to them.
class Tracker : public std::enable_shared_from_this<Tracker> {
 public:
  void SetIO(net::io_context* io) { io_ = io; }
  void Opened(uint64_t conn) {
    Shard& s = ShardOf(conn);
    std::lock_guard lk(s.mu);
    s.live.try_emplace(conn);
  }
  // 0 when the connection has closed already (its context is then ended at once).
  uint64_t Add(uint64_t conn, ctx::CancelFunc cancel) {
    uint64_t id = next_.fetch_add(1, std::memory_order_relaxed) + 1;
    {
      Shard& s = ShardOf(conn);
      std::lock_guard lk(s.mu);
      auto it = s.live.find(conn);
      if (it != s.live.end()) {
        it->second.push_back({id, std::move(cancel)});
        return id;
      }
    }
    cancel();
    return 0;
  }
  // The request's cancel function, or none when its connection has closed meanwhile.
  ctx::CancelFunc Remove(uint64_t conn, uint64_t id) {
    Shard& s = ShardOf(conn);
    std::lock_guard lk(s.mu);
    auto it = s.live.find(conn);
    if (it == s.live.end()) return {};
    auto& v = it->second;
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i].first == id) {
        ctx::CancelFunc f = std::move(v[i].second);
        if (i + 1 != v.size()) v[i] = std::move(v.back());
        v.pop_back();
        return f;
      }
    }
    return {};
  }
  void Closed(uint64_t conn) {
    Requests gone;
    {
      Shard& s = ShardOf(conn);
      std::lock_guard lk(s.mu);
      auto it = s.live.find(conn);
      if (it == s.live.end()) return;
      gone = std::move(it->second);
      s.live.erase(it);
    }
    for (auto& [id, cancel] : gone) cancel();
  }
  // Writes a finished answer unless the server has stopped: answers given later (a Responder kept
  // past Stop) must not reach a loop that is gone. Off the I/O threads the answers are queued and
  // handed over in batches, one post and one wake-up for all those finished meanwhile; on an I/O
  // thread the queueing of each answer into its connection is then cheap.
  void Deliver(std::move_only_function<void()> write) {
    std::shared_lock lk(gate_);
    if (gone_) return;
    if (io_->get_executor().running_in_this_thread()) {
      write();
      return;
    }
    bool post;
    {
      std::lock_guard ol(out_mu_);
      outbox_.push_back(std::move(write));
      post = !flush_pending_;
      flush_pending_ = true;
    }
    if (post) net::post(*io_, [self = shared_from_this()] { self->Flush(); });
  }
  void Gone() {
    {
      std::lock_guard lk(gate_);
      gone_ = true;
    }
    std::lock_guard ol(out_mu_);
    outbox_.clear();  // while the loop is still there to take what they hold
  }
  void Flush() {
    std::vector<std::move_only_function<void()>> batch;
    {
      std::lock_guard ol(out_mu_);
      batch.swap(outbox_);
      flush_pending_ = false;
    }
    std::shared_lock lk(gate_);
    if (gone_) return;
    for (auto& w : batch) w();
  }
  void CancelAll() {
    for (auto& s : shards_) {
      std::unordered_map<uint64_t, Requests> all;
      {
        std::lock_guard lk(s.mu);
        all.swap(s.live);
      }
      for (auto& [conn, v] : all) {
        for (auto& [id, cancel] : v) cancel();
      }
    }
  }

 private:
  using Requests = std::vector<std::pair<uint64_t, ctx::CancelFunc>>;
  struct alignas(64) Shard {
    std::mutex mu;
    std::unordered_map<uint64_t, Requests> live;
  };
  static constexpr size_t kShards = 32;
  Shard& ShardOf(uint64_t conn) { return shards_[conn % kShards]; }

  std::array<Shard, kShards> shards_;
  std::atomic<uint64_t> next_{0};
  std::shared_mutex gate_;
  bool gone_ = false;
  net::io_context* io_ = nullptr;
  std::mutex out_mu_;
  std::vector<std::move_only_function<void()>> outbox_;
  bool flush_pending_ = false;
};

std::string HostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// ---- the HTTP/1.1 connection

using Clock = std::chrono::steady_clock;
constexpr auto kNoLimit = std::chrono::hours(24);       // bounds a request without a time limit all the same
constexpr auto kLingerLimit = std::chrono::seconds(2);  // reading what a client still sends after the last answer

// An answer as the transport writes it: the head up to its Connection field, the Content-Length line
// that ends it, and the body.
struct Answer {
  std::string head;
  std::string tail;
  std::string body;
  bool close = false;
};

std::string ContentLength(size_t n) { return fmt::format("Content-Length: {}\r\n\r\n", n); }

// The answer of the transport itself when a request gets none from its chain: the status with the
// service's error body.
Answer ErrorAnswer(int minor, const errors::ResponseError& e, const std::string& detail) {
  Answer a;
  a.head = fmt::format("HTTP/1.{} {} {}\r\nContent-Type: application/json; charset=utf-8\r\n", minor, e.StatusCode,
                       Reason(e.StatusCode));
  a.body = errors::ErrorBody(e, e.Message, detail);
  a.tail = ContentLength(a.body.size());
  a.close = true;
  return a;
}

const errors::ResponseError& Unavailable() {
  static const errors::ResponseError e = [] {
    errors::ResponseError r;
    r.Code = 503;
    r.StatusCode = 503;
    r.Message = "服务繁忙,请稍后重试";
    return r;
  }();
  return e;
}

// Who answers a request: its chain once a worker started it, or the transport when the request's
// deadline passes before that (or the chain takes far longer, or the server stops first). Exactly one
// of them writes.
class Exchange {
 public:
  void Reset() { state_.store(kQueued, std::memory_order_relaxed); }
  bool Start() { return Move(kQueued, kStarted); }
  bool Started() const { return state_.load(std::memory_order_acquire) == kStarted; }
  bool ChainAnswers() { return Move(kStarted, kAnswered); }
  bool ExpireQueued() { return Move(kQueued, kAnswered); }
  bool TransportAnswers() { return state_.exchange(kAnswered, std::memory_order_acq_rel) != kAnswered; }

 private:
  enum State { kQueued, kStarted, kAnswered };
  bool Move(int from, int to) { return state_.compare_exchange_strong(from, to, std::memory_order_acq_rel); }
  std::atomic<int> state_{kQueued};
};

class Conn;

// Each connection runs on a strand of the I/O threads' context, its socket and timer bound to it, so
// that their handlers need no executor of their own and no type-erased executor calls.
using ConnExecutor = net::strand<net::io_context::executor_type>;
using ConnSocket = tcp::socket::rebind_executor<ConnExecutor>::other;
using ConnTimer =
    net::basic_waitable_timer<std::chrono::steady_clock, net::wait_traits<std::chrono::steady_clock>, ConnExecutor>;

struct Shared {
  std::function<void(const std::shared_ptr<Conn>&, RequestHead, std::string body, std::optional<Clock::time_point>)>
      dispatch;
  std::shared_ptr<Tracker> tracker;
  std::chrono::milliseconds timeout{0};
  ConnectionLimits limits;

  // the open connections, and the requests read whose answers are not written yet
  std::mutex mu;
  std::condition_variable cv;  // Stop waits on it for `active` to reach 0
  std::set<std::weak_ptr<Conn>, std::owner_less<std::weak_ptr<Conn>>> live;
  std::atomic<bool> stopping{false};
  std::atomic<int64_t> active{0};

  bool Add(const std::weak_ptr<Conn>& c) {
    std::lock_guard lk(mu);
    if (stopping.load()) return false;
    live.insert(c);
    return true;
  }
  void Remove(const std::weak_ptr<Conn>& c) {
    std::lock_guard lk(mu);
    live.erase(c);
  }
  void Finished() {
    if (active.fetch_sub(1) == 1 && stopping.load()) {
      std::lock_guard lk(mu);
      cv.notify_all();
    }
  }
  std::vector<std::shared_ptr<Conn>> Live() {
    std::vector<std::shared_ptr<Conn>> out;
    std::lock_guard lk(mu);
    for (const auto& w : live) {
      if (auto c = w.lock()) out.push_back(std::move(c));
    }
    return out;
  }
  // Waits until every request read has been answered, or `until`.
  bool WaitAnswered(Clock::time_point until) {
    std::unique_lock lk(mu);
    return cv.wait_until(lk, until, [&] { return active.load() == 0; });
  }
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(ConnSocket s, uint64_t id, std::shared_ptr<Shared> sh)
      : sock_(std::move(s)), strand_(sock_.get_executor()), timer_(strand_), id_(id), sh_(std::move(sh)) {}

  uint64_t Id() const { return id_; }
  const std::string& Remote() const { return remote_; }

  void Start() {
    error_code ec;
    auto ep = sock_.remote_endpoint(ec);
    if (!ec) remote_ = HostPort(ep.address().to_string(), ep.port());
    sock_.set_option(tcp::no_delay(true), ec);
    sock_.non_blocking(true, ec);  // for the interim answer, written at once or not at all
    sh_->tracker->Opened(id_);
    if (!sh_->Add(weak_from_this())) {
      sock_.close(ec);
      sh_->tracker->Closed(id_);
      return;
    }
    net::dispatch(strand_, [self = shared_from_this()] {
      self->Idle();
      self->Read();
    });
  }

  // From the thread that starts the request's chain: whether the chain may run. Not when the
  // request's deadline has passed (the transport answers it then) or the transport has answered.
  bool Begin(std::optional<Clock::time_point> deadline) {
    if (deadline && Clock::now() >= *deadline) return false;
    return exchange_.Start();
  }
  // Whether the chain's answer is the one to write.
  bool ChainAnswers() { return exchange_.ChainAnswers(); }

  // The chain's answer of the request being served: written on the connection's strand.
  void Respond(Answer a) {
    net::dispatch(strand_, [self = shared_from_this(), a = std::move(a)]() mutable { self->Write(std::move(a)); });
  }

  // The server stops: an idle connection closes now, a busy one after its answer.
  void Drain() {
    net::dispatch(strand_, [self = shared_from_this()] {
      if (!self->busy_ && !self->writing_) self->Close();
    });
  }
  // The server stops and the request under way is still not answered: the transport answers it.
  void GiveUp() {
    net::dispatch(strand_, [self = shared_from_this()] {
      if (self->busy_ && self->exchange_.TransportAnswers()) self->Unanswered("服务正在停止");
    });
  }
  // Ends the connection from outside.
  void Abort() {
    net::dispatch(strand_, [self = shared_from_this()] { self->Close(); });
  }

 private:
  // What the connection waits for, and so what happens when its timer runs out.
  enum class Phase { kIdle, kHead, kBody, kBusy, kWrite, kLinger };

  void Read() {
    if (reading_ || closed_ || eof_) return;
    // while a request runs, reading goes on only to see the client go away, within a bound
    if (busy_ && in_.size() - used_ > 64 * 1024) return;
    reading_ = true;
    // A buffer of its own: the parser may run while the read is pending and must see only bytes that
    // arrived, never the space the read has yet to fill.
    if (rbuf_.empty()) rbuf_.resize(16 * 1024);
    sock_.async_read_some(net::buffer(rbuf_), [self = shared_from_this()](error_code ec, size_t n) {
      self->reading_ = false;
      self->OnRead(ec, n);
    });
  }

  void OnRead(error_code ec, size_t n) {
    if (closed_) return;
    if (ec) {
      // The client closed its side (or the connection broke): what runs is told through its
      // context; the answer under way, and those of requests that arrived whole before, are still
      // written before the connection closes.
      eof_ = true;
      sh_->tracker->Closed(id_);
      if (phase_ == Phase::kLinger) return Close();
      Next();
      return;
    }
    if (phase_ == Phase::kLinger) {
      Read();  // what comes after the last answer is dropped
      return;
    }
    in_.append(rbuf_.data(), n);
    if (phase_ == Phase::kIdle) arrived_ = true;
    if (phase_ == Phase::kBody) {
      // every byte buys time at the minimum rate, never more than the longest pause allowed
      auto now = Clock::now();
      auto rate = std::max<size_t>(1, sh_->limits.BodyRate);
      body_deadline_ = std::min(body_deadline_ + std::chrono::microseconds(n * 1000000 / rate),
                                now + Clock::duration(sh_->limits.BodyGrace));
    }
    Next();
    Read();
  }

  // Serves the next complete request in the buffer, or waits for more, or closes when no more can come.
  void Next() {
    if (closed_ || busy_ || writing_ || phase_ == Phase::kLinger) return;
    size_t used = 0;
    auto step = reader_.Put(std::string_view(in_).substr(used_), used);
    used_ += used;
    if (used_ == in_.size()) {
      in_.clear();
      used_ = 0;
    } else if (used_ > 256 * 1024) {
      in_.erase(0, used_);
      used_ = 0;
    }
    if (step == RequestReader::Step::kRefused) return Refuse(reader_.Refusal());
    if (step == RequestReader::Step::kNeedMore) {
      if (eof_ || Stopping()) return Close();
      if (reader_.HeadDone()) {
        if (phase_ != Phase::kBody) {
          if (reader_.Head().expect_100) {
            // the client waits for this before it sends the body; nothing else is being written now
            static constexpr std::string_view k100 = "HTTP/1.1 100 Continue\r\n\r\n";
            error_code ec;
            sock_.write_some(net::buffer(k100), ec);
          }
          phase_ = Phase::kBody;
          body_deadline_ = Clock::now() + Clock::duration(sh_->limits.BodyGrace);
          ArmAt(body_deadline_);
        }
      } else if (phase_ == Phase::kIdle && (arrived_ || !in_.empty() || reader_.Started())) {
        // a head has a fixed time from its first byte, however slowly the rest comes
        phase_ = Phase::kHead;
        Arm(sh_->limits.Head);
      }
      return;
    }
    RequestHead& head = reader_.Head();
    busy_ = true;
    counted_ = true;
    sh_->active.fetch_add(1);
    keep_ = head.keep_alive;
    head_only_ = head.method == "HEAD";
    minor_ = head.minor;
    exchange_.Reset();
    arrival_ = Clock::now();
    std::optional<Clock::time_point> deadline;
    if (sh_->timeout.count() > 0) deadline = arrival_ + sh_->timeout;
    phase_ = Phase::kBusy;
    late_ = !deadline;
    ArmAt(deadline ? *deadline : arrival_ + kNoLimit);
    sh_->dispatch(shared_from_this(), std::move(head), std::move(reader_.Body()), deadline);
    reader_.Next();
  }

  void Write(Answer a) {
    if (closed_ || !busy_) return;
    busy_ = false;
    writing_ = true;
    close_after_ = a.close || !keep_ || Stopping();
    out_ = std::move(a);
    phase_ = Phase::kWrite;
    Arm(sh_->limits.Write);
    static constexpr std::string_view kClose = "Connection: close\r\n", kKeep = "Connection: keep-alive\r\n";
    std::array<net::const_buffer, 4> bufs = {
        net::buffer(out_.head), net::buffer(close_after_ ? kClose : kKeep), net::buffer(out_.tail),
        net::const_buffer(out_.body.data(), head_only_ ? 0 : out_.body.size())};  // HEAD: the length without the body
    net::async_write(sock_, bufs, [self = shared_from_this()](error_code ec, size_t) {
      self->writing_ = false;
      self->out_ = {};
      self->Answered();
      if (ec) return self->Close();
      if (self->close_after_) return self->Linger();
      self->Idle();
      self->Next();
      self->Read();
    });
  }

  // A request that cannot be served: the status with a short text, then the connection closes.
  void Refuse(int status) {
    busy_ = true;
    keep_ = false;
    head_only_ = false;
    Answer a;
    a.head = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\n", status, Reason(status));
    a.body = fmt::format("{} {}", status, Reason(status));
    a.tail = ContentLength(a.body.size());
    a.close = true;
    Write(std::move(a));
  }

  // The transport's own answer to the request under way (its chain will not give one that is written).
  void Unanswered(const std::string& detail) {
    logger::Warnf("HTTP请求未在时限内应答,已回复503: {} ({})", remote_, detail);
    Write(ErrorAnswer(minor_, Unavailable(), detail));
  }

  // After the last answer: the sending side closes and what the client still sends is read and
  // dropped for a while, so that the answer is not lost to a reset.
  void Linger() {
    if (eof_ || Stopping()) return Close();
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    phase_ = Phase::kLinger;
    in_.clear();
    used_ = 0;
    Arm(kLingerLimit);
    Read();
  }

  // Once the server stops, answers close their connections and no new request is read.
  bool Stopping() const { return sh_->stopping.load(std::memory_order_relaxed); }

  void Idle() {
    phase_ = Phase::kIdle;
    arrived_ = false;
    Arm(sh_->limits.Idle);
  }

  void Answered() {
    if (!counted_) return;
    counted_ = false;
    sh_->Finished();
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    error_code ec;
    timer_.cancel();
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
    sh_->tracker->Closed(id_);
    Answered();
    sh_->Remove(weak_from_this());
  }

  void Arm(Clock::duration d) { ArmAt(Clock::now() + d); }

  // One deadline for the phase the connection is in. A wait already pending that ends no later is
  // kept and, when it ends early, waits on for the deadline: every request moves the deadline (busy,
  // writing, idle again), and cancelling the wait each time would cost a handler run per move.
  void ArmAt(Clock::time_point at) {
    due_ = at;
    if (timer_pending_ && timer_.expiry() <= at) return;
    timer_pending_ = true;
    timer_.expires_at(at);  // a pending wait ends as cancelled, and its generation is stale
    timer_.async_wait([weak = weak_from_this(), gen = ++timer_gen_](error_code ec) {
      auto self = weak.lock();
      if (!self || gen != self->timer_gen_) return;
      self->timer_pending_ = false;
      if (ec || self->closed_) return;
      if (Clock::now() < self->due_) return self->ArmAt(self->due_);
      self->Expired();
    });
  }

  void Expired() {
    switch (phase_) {
      case Phase::kIdle:
      case Phase::kWrite:
      case Phase::kLinger:
        return Close();
      case Phase::kHead:
        return Refuse(408);
      case Phase::kBody:
        if (Clock::now() < body_deadline_) return ArmAt(body_deadline_);  // bytes came meanwhile
        return Refuse(408);
      case Phase::kBusy:
        if (!late_) {
          // the deadline: a request still waiting for a worker is answered now and never started;
          // a running one has a little longer to answer by itself
          if (exchange_.ExpireQueued()) return Unanswered("请求在处理前已超时");
          late_ = true;
          return ArmAt(arrival_ + sh_->timeout + sh_->limits.AnswerGrace);
        }
        if (exchange_.TransportAnswers()) Unanswered("处理超时未应答");
        return;
    }
  }

  ConnSocket sock_;
  ConnExecutor strand_;
  ConnTimer timer_;
  uint64_t timer_gen_ = 0;
  bool timer_pending_ = false;
  Clock::time_point due_;  // the phase's deadline; the pending wait may end before it
  uint64_t id_;
  std::shared_ptr<Shared> sh_;
  std::string remote_;
  RequestReader reader_;
  std::string in_;
  std::vector<char> rbuf_;  // what the pending read fills, appended to in_ when it completes
  size_t used_ = 0;         // bytes of in_ already taken by the reader
  Answer out_;
  Exchange exchange_;
  Phase phase_ = Phase::kIdle;
  Clock::time_point body_deadline_, arrival_;
  int minor_ = 1;
  bool reading_ = false, writing_ = false, busy_ = false, eof_ = false, closed_ = false;
  bool keep_ = true, close_after_ = false, head_only_ = false, arrived_ = false, late_ = false, counted_ = false;
};

// The target's path (an absolute-form target loses its scheme and authority) and query.
std::pair<std::string_view, std::string_view> SplitTarget(std::string_view t) {
  if (t.starts_with("http://") || t.starts_with("https://")) {
    size_t slash = t.find('/', t.find("//") + 2);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  t = t.substr(0, t.find('#'));
  size_t q = t.find('?');
  if (q == std::string_view::npos) return {t, {}};
  return {t.substr(0, q), t.substr(q + 1)};
}

// The chain's answer as it is written; a head that may not be written becomes the internal error.
Answer ChainAnswer(Request& w, int minor) {
  Answer a;
  if (!FormatAnswerHead(minor, w.Status, w.ResponseHeader, a.head, a.close)) {
    logger::Errorf("HTTP应答头含有不可写的字符,已回复500: {} {}", w.Method, w.FullPath);
    a = ErrorAnswer(minor, *errors::ErrInternalServer, "");
    return a;
  }
  if (w.Status == 204 || (w.Status >= 100 && w.Status < 200)) {
    // these answers end with their head: they carry neither a body nor a Content-Length
    a.tail = "\r\n";
    return a;
  }
  a.tail = ContentLength(w.ResponseBody.size());
  a.body = std::move(w.ResponseBody);
  return a;
}

bool ResourceShortage(const error_code& ec) {
  return ec == net::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == net::error::no_buffer_space || ec == net::error::no_memory;
}

}  // namespace

std::string DefaultSwaggerUIDir() { return DRIVER_SWAGGER_UI_DIR; }

struct HttpServer::Impl {
  net::io_context io;
  std::unique_ptr<tcp::acceptor> acceptor;  // on its own strand, as is its back-off timer
  std::unique_ptr<net::steady_timer> accept_pause;
  Clock::duration accept_delay{0};
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::atomic<uint64_t> next_conn{0};
  std::vector<std::thread> io_threads;
  std::unique_ptr<WorkerPool> pool;
  std::shared_ptr<Tracker> tracker = std::make_shared<Tracker>();
  // Where suspended chains go on; emptied at Stop, after which they go on where they are resumed.
  struct Resume {
    std::shared_mutex mu;
    WorkerPool* pool = nullptr;
    net::io_context* io = nullptr;
  };
  std::shared_ptr<Resume> resume = std::make_shared<Resume>();
  std::atomic<int> port{0};
  bool started = false;
  bool stopped = false;
  std::mutex mu;

  void Accept() {
    acceptor->async_accept(net::make_strand(io), [this](error_code ec, ConnSocket s) {
      if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
      if (ResourceShortage(ec)) {
        // The connection waits in the backlog until descriptors (or memory) come back: retrying at
        // once would only spin. The pause doubles from 5 ms up to a second, as long as it lasts.
        if (accept_delay == Clock::duration(0)) logger::Errorf("HTTP接受连接失败,稍后重试: {}", ec.message());
        accept_delay =
            std::clamp<Clock::duration>(accept_delay * 2, std::chrono::milliseconds(5), std::chrono::seconds(1));
        accept_pause->expires_after(accept_delay);
        accept_pause->async_wait([this](error_code e) {
          if (!e && acceptor->is_open()) Accept();
        });
        return;
      }
      accept_delay = Clock::duration(0);
      if (!ec) std::make_shared<Conn>(std::move(s), next_conn.fetch_add(1) + 1, shared)->Start();
      Accept();
    });
  }
};

HttpServer::HttpServer(HttpOptions opts, std::unique_ptr<Engine> engine)
    : opts_(std::move(opts)), engine_(std::move(engine)), impl_(std::make_unique<Impl>()) {}

HttpServer::~HttpServer() { Stop(); }

int HttpServer::Port() const { return impl_->port.load(); }

std::string HttpServer::Address() const { return HostPort(opts_.Host, opts_.Port); }

errors::Error HttpServer::Start() {
  std::lock_guard lk(impl_->mu);
  if (impl_->started) return errors::Plain("http server already started");
  impl_->started = true;
  Impl* im = impl_.get();
  im->tracker->SetIO(&im->io);
  im->pool = std::make_unique<WorkerPool>(opts_.Workers);
  engine_->SetExecutor([pool = im->pool.get()](std::function<void()> f) { pool->Post(std::move(f)); });
  engine_->SetRequestExecutor([pool = im->pool.get()](std::shared_ptr<Request> r) { pool->Run(std::move(r)); });
  {
    std::lock_guard rl(im->resume->mu);
    im->resume->pool = im->pool.get();
    im->resume->io = &im->io;
  }
  auto resume_worker = std::make_shared<const Request::Executor>([rs = im->resume](std::shared_ptr<Request> r) {
    std::shared_lock rl(rs->mu);
    if (rs->pool) {
      rs->pool->Run(std::move(r));
      return;
    }
    rl.unlock();
    r->Run();
  });
  auto resume_io = std::make_shared<const Request::Executor>([rs = im->resume](std::shared_ptr<Request> r) {
    std::shared_lock rl(rs->mu);
    if (rs->io) {
      net::post(*rs->io, [r = std::move(r)] { r->Run(); });
      return;
    }
    rl.unlock();
    r->Run();
  });
  engine_->SetResumeExecutors(std::move(resume_worker), std::move(resume_io));

  Engine* engine = engine_.get();
  auto tracker = im->tracker;
  im->shared->tracker = tracker;
  im->shared->timeout = opts_.Timeout;
  im->shared->limits = opts_.Limits;
  // Routing needs the method and the path only; the rest is copied on the thread that runs the chain.
  im->shared->dispatch = [engine, tracker](const std::shared_ptr<Conn>& conn, RequestHead head, std::string body,
                                           std::optional<Clock::time_point> deadline) {
    auto r = std::make_shared<service::httpx::Request>();
    auto [path, query] = SplitTarget(head.target);
    r->Method = head.method;
    r->Path = service::httpx::Unescape(path, false);
    r->RawQuery = std::string(query);
    auto req = std::make_shared<RequestHead>(std::move(head));
    r->SetPrepare([conn, req, body = std::move(body), tracker, deadline](service::httpx::Request& w) mutable {
      if (!conn->Begin(deadline)) {
        // the transport answers this request; its chain never runs
        w.SetHandlers(nullptr);
        w.SetSink(nullptr);
        return;
      }
      w.Header.Reserve(req->fields.size());
      for (auto& [n, v] : req->fields) w.Header.Add(std::move(n), std::move(v));
      w.Host = w.Header.View("Host");
      w.Body = std::move(body);
      w.RemoteAddr = conn->Remote();
      // the deadline counts from the request's arrival, not from when a worker took it
      auto [c, cancel] = deadline ? ctx::WithDeadline(ctx::Context::Background(), *deadline)
                                  : ctx::WithCancel(ctx::Context::Background());
      w.Ctx = c;
      uint64_t id = tracker->Add(conn->Id(), std::move(cancel));
      w.SetSink([conn, tracker, id, minor = req->minor](service::httpx::Request& w) {
        ctx::CancelFunc cancel = id ? tracker->Remove(conn->Id(), id) : ctx::CancelFunc();
        if (conn->ChainAnswers()) {
          tracker->Deliver([conn, a = ChainAnswer(w, minor)]() mutable { conn->Respond(std::move(a)); });
        }
        if (cancel) cancel();
      });
    });
    engine->Dispatch(r);
  };

  try {
    tcp::endpoint ep(tcp::v4(), static_cast<uint16_t>(opts_.Port));
    if (!opts_.Host.empty()) ep = tcp::endpoint(net::ip::make_address(opts_.Host), static_cast<uint16_t>(opts_.Port));
    auto strand = net::make_strand(im->io);
    im->acceptor = std::make_unique<tcp::acceptor>(strand);
    im->accept_pause = std::make_unique<net::steady_timer>(strand);
    im->acceptor->open(ep.protocol());
    im->acceptor->set_option(tcp::acceptor::reuse_address(true));
    im->acceptor->bind(ep);
    im->acceptor->listen(net::socket_base::max_listen_connections);
    im->port = im->acceptor->local_endpoint().port();
  } catch (const std::exception& e) {
    im->acceptor.reset();
    {
      std::lock_guard rl(im->resume->mu);
      im->resume->pool = nullptr;
      im->resume->io = nullptr;
    }
    im->pool.reset();
    im->stopped = true;
    return errors::Errorf("listen tcp {}: {}", Address(), e.what());
  }
  im->Accept();
  size_t n = opts_.IOThreads == 0 ? 1 : opts_.IOThreads;
  for (size_t i = 0; i < n; ++i) {
    im->io_threads.emplace_back([im] {
      auto guard = net::make_work_guard(im->io);
      im->io.run();
    });
  }
  return nullptr;
}

void HttpServer::Stop() {
  std::lock_guard lk(impl_->mu);
  Impl* im = impl_.get();
  if (!im->started || im->stopped) return;
  im->stopped = true;
  Shared& sh = *im->shared;
  // before the port closes: a client that finds it closed finds the routes told
  if (opts_.Stop.Draining) opts_.Stop.Draining();
  sh.stopping = true;
  std::promise<void> closed;
  net::post(im->acceptor->get_executor(), [im, &closed] {
    error_code ec;
    im->acceptor->close(ec);
    im->accept_pause->cancel();
    closed.set_value();
  });
  closed.get_future().wait();
  // The requests under way get the drain's time to be answered; then the routes answer what they can
  // at once, the transport answers those still running, and what is left is closed.
  for (auto& c : sh.Live()) c->Drain();
  if (!sh.WaitAnswered(Clock::now() + opts_.Limits.Drain)) {
    if (opts_.Stop.Drained) {
      opts_.Stop.Drained();
      sh.WaitAnswered(Clock::now() + opts_.Limits.Settle);
    }
    for (auto& c : sh.Live()) c->GiveUp();
    sh.WaitAnswered(Clock::now() + std::chrono::milliseconds(200));
  }
  for (auto& c : sh.Live()) c->Abort();
  im->tracker->CancelAll();
  {
    std::lock_guard rl(im->resume->mu);
    im->resume->pool = nullptr;
    im->resume->io = nullptr;
  }
  im->pool.reset();     // running chains finish (their answers are no longer written)
  im->tracker->Gone();  // later answers go nowhere
  im->io.stop();
  for (auto& t : im->io_threads) t.join();
  im->io_threads.clear();
  im->accept_pause.reset();
  im->acceptor.reset();
  {
    std::lock_guard sl(sh.mu);
    sh.live.clear();
  }
  sh.dispatch = nullptr;
}

// ---------------------------------------------------------------- the fixed chain

errors::Result<std::unique_ptr<HttpServer>> InitHttpServer(const HttpOptions& opts, const Http& http,
                                                           std::shared_ptr<service::httpx::RateLimiter> ring) {
  if (!opts.RunMode.empty() && opts.RunMode != "debug" && opts.RunMode != "release" && opts.RunMode != "test") {
    return errors::Fail(errors::Errorf("unknown router mode {:?} (valid modes: debug, release, test)", opts.RunMode));
  }
  auto engine = std::make_unique<Engine>();
  engine->NoRoute(NoRouteHandler);
  std::string prefix = http.Router ? http.Router->Prefixes() : std::string();
  RegisterProfiling(*engine, JoinPaths(prefix.empty() ? "/" : prefix, "/pprof"));

  engine->Use(TraceMiddleware({AllowPathPrefixNoSkipper({prefix})}));
  engine->Use(RecoveryMiddleware());
  std::error_code ec;
  if (!opts.LocaleDir.empty() && std::filesystem::exists(opts.LocaleDir, ec)) {
    auto loc = service::httpx::LocalizeMiddleware(opts.LocaleDir);
    if (!loc) return errors::Fail(loc.error());
    engine->Use(std::move(*loc));
  }
  if (opts.CORS.Enable) {
    auto cors = CORSMiddleware(opts.CORS);
    if (!cors) return errors::Fail(cors.error());
    engine->Use(std::move(*cors));
  }
  for (const auto& m : http.Middlewares) engine->Use(m);
  if (ring && opts.RateLimiter.Enable) engine->Use(RateLimiterMiddleware(ring, opts.RateLimiter.Count, {}));
  if (opts.GZIP.Enable) engine->Use(GzipMiddleware(opts.GZIP));

  if (http.Router) {
    if (errors::Error e = http.Router->Register(*engine)) {
      // the service still starts, as it always has; the failure must at least be seen
      logger::Errorf("注册HTTP路由错误: {}", e);
    }
  }
  if (opts.Swagger) {
    engine->GET(JoinPaths(prefix.empty() ? "/" : prefix, "/swagger/*any"),
                SwaggerHandler(opts.SwaggerDoc, opts.SwaggerUIDir.empty() ? DefaultSwaggerUIDir() : opts.SwaggerUIDir));
  }
  HttpOptions with = opts;
  if (http.Stop.Draining || http.Stop.Drained) with.Stop = http.Stop;
  return std::make_unique<HttpServer>(std::move(with), std::move(engine));
}

}  // namespace service::middleware
