#include "service/middleware/server.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <set>
#include <filesystem>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <asio.hpp>

#include "logger/logger.h"
#include "service/httpx/httpx.h"
#include "service/httpx/localize.h"

#ifndef DRIVER_SWAGGER_UI_DIR
#define DRIVER_SWAGGER_UI_DIR ""
#endif

namespace service::middleware {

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
  void SetIO(asio::io_context* io) { io_ = io; }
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
    if (post) asio::post(*io_, [self = shared_from_this()] { self->Flush(); });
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
  asio::io_context* io_ = nullptr;
  std::mutex out_mu_;
  std::vector<std::move_only_function<void()>> outbox_;
  bool flush_pending_ = false;
};

const char* Reason(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request-URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

std::string HostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// ---- the HTTP/1.1 connection

// Limits of what a client may send: a head over them is answered 414 or 431, a body 413.
constexpr size_t kMaxTarget = 64 * 1024;
constexpr size_t kMaxHead = (1 << 20) + 4096;
constexpr size_t kMaxBody = 64 << 20;
constexpr auto kIdleLimit = std::chrono::seconds(60);   // waiting for (the rest of) a request
constexpr auto kWriteLimit = std::chrono::seconds(60);  // writing an answer

bool IsTokenChar(char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (EqualsNoCase(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// One parsed request head.
struct Head {
  std::string method, target;
  int minor = 1;  // HTTP/1.minor
  std::vector<std::pair<std::string, std::string>> fields;
  std::string_view Field(std::string_view name) const {
    for (const auto& [n, v] : fields) {
      if (EqualsNoCase(n, name)) return v;
    }
    return {};
  }
};

// What the reader found at the front of the buffer.
enum class Parsed { kNeedMore, kRequest, kBad, kTargetTooLong, kHeadTooLarge, kBodyTooLarge };

struct Shared {
  std::function<void(const std::shared_ptr<class Conn>&, Head, std::string body)> dispatch;
  std::shared_ptr<Tracker> tracker;
  std::chrono::steady_clock::duration handle_limit;
  std::mutex mu;
  std::set<std::weak_ptr<class Conn>, std::owner_less<std::weak_ptr<class Conn>>> live;
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(asio::ip::tcp::socket s, uint64_t id, std::shared_ptr<Shared> sh)
      : sock_(std::move(s)),
        strand_(asio::make_strand(sock_.get_executor())),
        timer_(strand_),
        id_(id),
        sh_(std::move(sh)) {}

  uint64_t Id() const { return id_; }
  const std::string& Remote() const { return remote_; }

  void Start() {
    std::error_code ec;
    auto ep = sock_.remote_endpoint(ec);
    if (!ec) remote_ = HostPort(ep.address().to_string(), ep.port());
    sock_.set_option(asio::ip::tcp::no_delay(true), ec);
    sh_->tracker->Opened(id_);
    {
      std::lock_guard lk(sh_->mu);
      sh_->live.insert(weak_from_this());
    }
    asio::dispatch(strand_, [self = shared_from_this()] {
      self->Arm(kIdleLimit);
      self->Read();
    });
  }

  // The answer of the request being served: written on the connection's strand.
  void Respond(std::string bytes, bool close) {
    asio::dispatch(strand_, [self = shared_from_this(), bytes = std::move(bytes), close]() mutable {
      self->Write(std::move(bytes), close);
    });
  }

  // Ends the connection from outside (the server stops).
  void Abort() {
    asio::dispatch(strand_, [self = shared_from_this()] { self->Close(); });
  }

 private:
  void Read() {
    if (reading_ || closed_ || eof_) return;
    // while a request runs, reading goes on only to see the client go away, within a bound
    if (busy_ && in_.size() - used_ > 64 * 1024) return;
    reading_ = true;
    // A buffer of its own: the parser may run while the read is pending and must see only bytes that
    // arrived, never the space the read has yet to fill.
    if (rbuf_.empty()) rbuf_.resize(16 * 1024);
    sock_.async_read_some(asio::buffer(rbuf_),
                          asio::bind_executor(strand_, [self = shared_from_this()](std::error_code ec, size_t n) {
                            self->reading_ = false;
                            if (!ec) self->in_.append(self->rbuf_.data(), n);
                            self->OnRead(ec);
                          }));
  }

  void OnRead(std::error_code ec) {
    if (closed_) return;
    if (ec) {
      // The client closed its side (or the connection broke): what runs is told through its
      // context, and an answer under way is still written before the connection closes.
      eof_ = true;
      sh_->tracker->Closed(id_);
      if (!busy_ && !writing_) Next();
      return;
    }
    if (!busy_) Next();
    Read();
  }

  // Serves the next complete request in the buffer, or closes when no more can come.
  void Next() {
    if (closed_ || busy_ || writing_) return;
    Head head;
    std::string body;
    switch (ParseOne(head, body)) {
      case Parsed::kNeedMore:
        if (eof_) {
          Close();
        } else {
          Arm(kIdleLimit);
          Read();
        }
        return;
      case Parsed::kBad:
        return Refuse(400);
      case Parsed::kTargetTooLong:
        return Refuse(414);
      case Parsed::kHeadTooLarge:
        return Refuse(431);
      case Parsed::kBodyTooLarge:
        return Refuse(413);
      case Parsed::kRequest:
        break;
    }
    busy_ = true;
    head_only_ = head.method == "HEAD";
    std::string_view conn = head.Field("Connection");
    keep_ = head.minor >= 1 ? !HasToken(conn, "close") : HasToken(conn, "keep-alive");
    Arm(sh_->handle_limit);
    sh_->dispatch(shared_from_this(), std::move(head), std::move(body));
    Read();
  }

  void Write(std::string bytes, bool close) {
    if (closed_ || !busy_) return;
    busy_ = false;
    writing_ = true;
    close_after_ = close || !keep_ || eof_;
    size_t head_end = bytes.find("\r\n\r\n");
    if (close_after_ && head_end != std::string::npos) {
      constexpr std::string_view kKeep = "\r\nConnection: keep-alive\r\n";
      size_t at = std::string_view(bytes).substr(0, head_end + 2).find(kKeep);
      if (at != std::string::npos) bytes.replace(at, kKeep.size(), "\r\nConnection: close\r\n");
    }
    if (head_only_) {
      // the head alone: the body's length stays in Content-Length
      size_t end = bytes.find("\r\n\r\n");
      if (end != std::string::npos) bytes.resize(end + 4);
    }
    out_ = std::move(bytes);
    Arm(kWriteLimit);
    asio::async_write(sock_, asio::buffer(out_),
                      asio::bind_executor(strand_, [self = shared_from_this()](std::error_code ec, size_t) {
                        self->writing_ = false;
                        self->out_.clear();
                        if (ec || self->close_after_) return self->Close();
                        self->Next();
                      }));
  }

  // A head that cannot be served: the status with a short text, then the connection closes.
  void Refuse(int status) {
    busy_ = true;
    keep_ = false;
    head_only_ = false;
    std::string text = fmt::format("{} {}", status, Reason(status));
    Write(fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                      "Content-Length: {}\r\n\r\n{}",
                      status, Reason(status), text.size(), text),
          true);
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    std::error_code ec;
    timer_.cancel();
    sock_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    sock_.close(ec);
    sh_->tracker->Closed(id_);
    std::lock_guard lk(sh_->mu);
    sh_->live.erase(weak_from_this());
  }

  // One deadline for the phase the connection is in; when it passes the connection closes.
  void Arm(std::chrono::steady_clock::duration d) {
    timer_.expires_after(d);
    timer_.async_wait([weak = weak_from_this(), gen = ++timer_gen_](std::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || gen != self->timer_gen_) return;
      self->Close();
    });
  }

  Parsed ParseOne(Head& head, std::string& body) {
    std::string_view buf(in_.data() + used_, in_.size() - used_);
    // empty lines before a request are allowed
    size_t skip = 0;
    while (skip + 1 < buf.size() && buf[skip] == '\r' && buf[skip + 1] == '\n') skip += 2;
    buf.remove_prefix(skip);
    size_t line_end = buf.find("\r\n");
    if (line_end == std::string_view::npos) {
      if (buf.size() > kMaxTarget + 64)
        return buf.find(' ') != std::string_view::npos ? Parsed::kTargetTooLong : Parsed::kBad;
      return Parsed::kNeedMore;
    }
    size_t head_end = buf.find("\r\n\r\n", scan_from_ > 3 ? scan_from_ - 3 : 0);
    if (head_end == std::string_view::npos) {
      scan_from_ = buf.size();
      return buf.size() > kMaxHead ? Parsed::kHeadTooLarge : Parsed::kNeedMore;
    }
    scan_from_ = 0;
    if (head_end + 4 > kMaxHead) return Parsed::kHeadTooLarge;
    // request line: method SP target SP HTTP/1.x
    std::string_view line = buf.substr(0, line_end);
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return Parsed::kBad;
    std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                     version = line.substr(sp2 + 1);
    if (method.empty() || !std::all_of(method.begin(), method.end(), IsTokenChar)) return Parsed::kBad;
    if (target.size() > kMaxTarget) return Parsed::kTargetTooLong;
    if (target.empty() || target.find(' ') != std::string_view::npos) return Parsed::kBad;
    if (version.size() != 8 || !version.starts_with("HTTP/1.") || version[7] < '0' || version[7] > '9') {
      return Parsed::kBad;
    }
    head.method = std::string(method);
    head.target = std::string(target);
    head.minor = version[7] - '0';
    // fields
    std::string_view rest = buf.substr(line_end + 2, head_end - line_end);
    while (!rest.empty()) {
      size_t e = rest.find("\r\n");
      std::string_view f = rest.substr(0, e);
      rest.remove_prefix(e == std::string_view::npos ? rest.size() : e + 2);
      if (f.empty()) continue;
      size_t colon = f.find(':');
      if (colon == 0 || colon == std::string_view::npos) return Parsed::kBad;
      std::string_view name = f.substr(0, colon), value = f.substr(colon + 1);
      if (!std::all_of(name.begin(), name.end(), IsTokenChar)) return Parsed::kBad;  // folded lines too
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      head.fields.emplace_back(std::string(name), std::string(value));
    }
    size_t at = head_end + 4;
    std::string_view te = head.Field("Transfer-Encoding");
    std::string_view cl = head.Field("Content-Length");
    if (!te.empty()) {
      if (!EqualsNoCase(te, "chunked") || !cl.empty()) return Parsed::kBad;
      // chunks: size in hex, optional extensions, CRLF, data, CRLF; ends with a 0 chunk and trailers
      for (;;) {
        size_t e = buf.find("\r\n", at);
        if (e == std::string_view::npos) return buf.size() - at > 1024 ? Parsed::kBad : NeedBody(head, buf.size());
        std::string_view size_text = buf.substr(at, e - at);
        size_text = size_text.substr(0, size_text.find(';'));
        uint64_t n = 0;
        auto r = std::from_chars(size_text.data(), size_text.data() + size_text.size(), n, 16);
        if (size_text.empty() || r.ec != std::errc() || r.ptr != size_text.data() + size_text.size())
          return Parsed::kBad;
        if (n > kMaxBody || body.size() + n > kMaxBody) return Parsed::kBodyTooLarge;
        at = e + 2;
        if (n == 0) {
          size_t end = buf.find("\r\n\r\n", at - 2);  // trailers, if any, end with an empty line
          if (end == std::string_view::npos) return NeedBody(head, buf.size());
          at = end + 4;
          break;
        }
        if (buf.size() < at + n + 2) return NeedBody(head, buf.size());
        if (buf.substr(at + n, 2) != "\r\n") return Parsed::kBad;
        body.append(buf.data() + at, n);
        at += n + 2;
      }
    } else if (!cl.empty()) {
      uint64_t n = 0;
      auto r = std::from_chars(cl.data(), cl.data() + cl.size(), n);
      if (r.ec != std::errc() || r.ptr != cl.data() + cl.size()) return Parsed::kBad;
      if (n > kMaxBody) return Parsed::kBodyTooLarge;
      if (buf.size() < at + n) return NeedBody(head, buf.size());
      body.assign(buf.data() + at, n);
      at += n;
    }
    used_ += skip + at;
    continued_ = false;
    if (used_ == in_.size()) {
      in_.clear();
      used_ = 0;
    } else if (used_ > 256 * 1024) {
      in_.erase(0, used_);
      used_ = 0;
    }
    return Parsed::kRequest;
  }

  // The head is there, the body not yet: a client that asked first is told to go on.
  Parsed NeedBody(const Head& head, size_t) {
    if (!continued_ && head.minor >= 1 && EqualsNoCase(head.Field("Expect"), "100-continue")) {
      continued_ = true;
      auto msg = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      asio::async_write(sock_, asio::buffer(*msg), asio::bind_executor(strand_, [msg](std::error_code, size_t) {}));
    }
    return Parsed::kNeedMore;
  }

  asio::ip::tcp::socket sock_;
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  uint64_t timer_gen_ = 0;
  uint64_t id_;
  std::shared_ptr<Shared> sh_;
  std::string remote_;
  std::string in_;
  std::vector<char> rbuf_;  // what the pending read fills, appended to in_ when it completes
  size_t used_ = 0;         // bytes of in_ already served
  size_t scan_from_ = 0;    // where the search for the end of the head goes on
  std::string out_;
  bool reading_ = false, writing_ = false, busy_ = false, eof_ = false, closed_ = false;
  bool keep_ = true, close_after_ = false, head_only_ = false, continued_ = false;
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

}  // namespace

std::string DefaultSwaggerUIDir() { return DRIVER_SWAGGER_UI_DIR; }

struct HttpServer::Impl {
  asio::io_context io;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::atomic<uint64_t> next_conn{0};
  std::vector<std::thread> io_threads;
  std::unique_ptr<WorkerPool> pool;
  std::shared_ptr<Tracker> tracker = std::make_shared<Tracker>();
  // Where suspended chains go on; emptied at Stop, after which they go on where they are resumed.
  struct Resume {
    std::shared_mutex mu;
    WorkerPool* pool = nullptr;
    asio::io_context* io = nullptr;
  };
  std::shared_ptr<Resume> resume = std::make_shared<Resume>();
  std::atomic<int> port{0};
  bool started = false;
  bool stopped = false;
  std::mutex mu;

  void Accept() {
    acceptor->async_accept(asio::make_strand(io), [this](std::error_code ec, asio::ip::tcp::socket s) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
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
      asio::post(*rs->io, [r = std::move(r)] { r->Run(); });
      return;
    }
    rl.unlock();
    r->Run();
  });
  engine_->SetResumeExecutors(std::move(resume_worker), std::move(resume_io));

  Engine* engine = engine_.get();
  auto tracker = im->tracker;
  auto timeout = opts_.Timeout;
  // no limit: still bounded so a lost answer cannot hold a connection forever
  im->shared->handle_limit = timeout.count() > 0
                                 ? std::chrono::steady_clock::duration(timeout + std::chrono::seconds(5))
                                 : std::chrono::steady_clock::duration(std::chrono::hours(24));
  im->shared->tracker = tracker;
  // Routing needs the method and the path only; the rest is copied on the thread that runs the chain.
  im->shared->dispatch = [engine, tracker, timeout](const std::shared_ptr<Conn>& conn, Head head, std::string body) {
    auto r = std::make_shared<service::httpx::Request>();
    auto [path, query] = SplitTarget(head.target);
    r->Method = head.method;
    r->Path = service::httpx::Unescape(path, false);
    r->RawQuery = std::string(query);
    auto req = std::make_shared<Head>(std::move(head));
    r->SetPrepare([conn, req, body = std::move(body), tracker, timeout](service::httpx::Request& w) mutable {
      w.Header.Reserve(req->fields.size());
      for (auto& [n, v] : req->fields) w.Header.Add(std::move(n), std::move(v));
      w.Host = w.Header.View("Host");
      w.Body = std::move(body);
      w.RemoteAddr = conn->Remote();
      auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
      ctx::CancelFunc cancel_timeout;
      if (timeout.count() > 0) std::tie(c, cancel_timeout) = ctx::WithTimeout(c, timeout);
      w.Ctx = c;
      uint64_t id = tracker->Add(conn->Id(), std::move(cancel));
      int minor = req->minor;
      w.SetSink([conn, tracker, id, minor, cancel_timeout = std::move(cancel_timeout)](service::httpx::Request& w) {
        ctx::CancelFunc cancel = id ? tracker->Remove(conn->Id(), id) : ctx::CancelFunc();
        std::string out = fmt::format("HTTP/1.{} {} {}\r\n", minor, w.Status, Reason(w.Status));
        bool close = false;
        for (const auto& f : w.ResponseHeader.All()) {
          if (EqualsNoCase(f.name, "Content-Length")) continue;  // the transport sets it
          if (EqualsNoCase(f.name, "Connection")) {
            close = HasToken(f.value, "close");
            continue;
          }
          out.append(f.name).append(": ").append(f.value).append("\r\n");
        }
        out.append(close ? "Connection: close\r\n" : "Connection: keep-alive\r\n");
        fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n\r\n", w.ResponseBody.size());
        out.append(w.ResponseBody);
        tracker->Deliver([conn, out = std::move(out), close]() mutable { conn->Respond(std::move(out), close); });
        if (cancel_timeout) cancel_timeout();
        if (cancel) cancel();
      });
    });
    engine->Dispatch(r);
  };

  try {
    asio::ip::tcp::endpoint ep(asio::ip::tcp::v4(), static_cast<uint16_t>(opts_.Port));
    if (!opts_.Host.empty()) {
      ep = asio::ip::tcp::endpoint(asio::ip::make_address(opts_.Host), static_cast<uint16_t>(opts_.Port));
    }
    im->acceptor = std::make_unique<asio::ip::tcp::acceptor>(im->io);
    im->acceptor->open(ep.protocol());
    im->acceptor->set_option(asio::ip::tcp::acceptor::reuse_address(true));
    im->acceptor->bind(ep);
    im->acceptor->listen(asio::socket_base::max_listen_connections);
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
      auto guard = asio::make_work_guard(im->io);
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
  std::promise<void> closed;
  auto closed_f = closed.get_future();
  asio::post(im->io, [im, &closed] {
    std::error_code ec;
    im->acceptor->close(ec);
    closed.set_value();
  });
  closed_f.wait();
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard sl(im->shared->mu);
    for (const auto& w : im->shared->live) {
      if (auto c = w.lock()) conns.push_back(std::move(c));
    }
  }
  for (auto& c : conns) c->Abort();
  conns.clear();
  im->tracker->CancelAll();
  {
    std::lock_guard rl(im->resume->mu);
    im->resume->pool = nullptr;
    im->resume->io = nullptr;
  }
  im->pool.reset();     // running chains finish and answer
  im->tracker->Gone();  // later answers go nowhere
  im->io.stop();
  for (auto& t : im->io_threads) t.join();
  im->io_threads.clear();
  im->acceptor.reset();
  {
    std::lock_guard sl(im->shared->mu);
    im->shared->live.clear();
  }
  im->shared->dispatch = nullptr;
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
  return std::make_unique<HttpServer>(opts, std::move(engine));
}

}  // namespace service::middleware
