// The transport's HTTP/1.1 connections for the server: each reads its requests with the
// RequestReader, hands them to the server's dispatch one at a time and writes their answers, within
// the time limits of ConnectionLimits. An answer is written by the thread that gives it as far as the
// socket takes it at once, and by the connection's strand otherwise. The tracker ends the contexts of
// a closed connection's requests.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "ctx/context.h"
#include "errors/errors.h"
#include "service/httpx/request.h"
#include "service/middleware/http1.h"
#include "service/middleware/server.h"

namespace service::middleware::transport {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;
using service::httpx::Request;

// The contexts of running requests per connection, so that a closed connection ends them. Spread over
// shards by connection, each with its own lock; a connection's entry lives until it closes, so its
// requests reuse it. It also hands to the I/O threads what an answer given off them leaves to them.
class Tracker : public std::enable_shared_from_this<Tracker> {
 public:
  void SetIO(net::io_context* io) { io_ = io; }
  void Opened(uint64_t conn);
  // 0 when the connection has closed already (its context is then ended at once).
  uint64_t Add(uint64_t conn, ctx::CancelFunc cancel);
  // The request's cancel function, or none when its connection has closed meanwhile.
  ctx::CancelFunc Remove(uint64_t conn, uint64_t id);
  void Closed(uint64_t conn);
  // Runs `write` (an answer, or what is left of one) unless the server has stopped: answers given
  // later (a Responder kept past Stop) must not reach a loop that is gone. Off the I/O threads they
  // are queued and handed over in batches, one post and one wake-up for all those given meanwhile.
  void Deliver(std::move_only_function<void()> write);
  void Gone();
  void Flush();
  void CancelAll();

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

std::string HostPort(const std::string& host, int port);

using Clock = std::chrono::steady_clock;

// An answer as the transport writes it: the head up to its Connection field, the Content-Length line
// that ends it, and the body.
struct Answer {
  std::string head;
  std::string tail;
  std::string body;
  bool close = false;
  size_t sent = 0;  // bytes already written, with the keep-alive field, by the thread that gave it
};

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

// Cut when the server stops: from then on no request reaches its connection any more.
struct Gate {
  std::shared_mutex mu;
  bool cut = false;
  void Cut() {
    std::lock_guard lk(mu);
    cut = true;
  }
};

// How a request reaches its connection (to answer, or to have the transport answer for it). A request may
// outlive the server (a Responder kept past the stop): it holds neither the connection nor anything else
// of the server's I/O context, and once the gate is cut it reaches nothing.
class Link {
 public:
  Link(const std::shared_ptr<Conn>& c, std::shared_ptr<Gate> g) : conn_(c), gate_(std::move(g)) {}
  // Runs f(conn) unless the server has stopped or the connection is gone; false then.
  template <class F>
  bool With(F&& f) const {
    std::shared_lock lk(gate_->mu);
    if (gate_->cut) return false;
    std::shared_ptr<Conn> c = conn_.lock();
    if (!c) return false;
    f(c);
    return true;  // `c` goes before the lock: a last reference is dropped while the I/O context is there
  }

 private:
  std::weak_ptr<Conn> conn_;
  std::shared_ptr<Gate> gate_;
};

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

  // The open connections, and the requests read whose answers are not written yet (at a stop, also the
  // connections that have not yet looked at what came to them).
  std::mutex mu;
  std::condition_variable cv;  // Stop waits on it for `active` to reach 0
  std::set<std::weak_ptr<Conn>, std::owner_less<std::weak_ptr<Conn>>> live;
  std::atomic<bool> stopping{false};
  std::atomic<bool> drained{false};  // the stop's drain is over
  std::atomic<int64_t> active{0};

  // Also once the server stops: what the acceptor took before its close is served by the stop.
  void Add(const std::weak_ptr<Conn>& c) {
    std::lock_guard lk(mu);
    live.insert(c);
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

  void Start();

  // From the thread that starts the request's chain: whether the chain may run. Not when the
  // request's deadline has passed (the transport answers it then) or the transport has answered.
  bool Begin(std::optional<Clock::time_point> deadline);
  // Whether the chain's answer is the one to write.
  bool ChainAnswers() { return exchange_.ChainAnswers(); }
  // The request being served, by its number on this connection (on the strand, as the dispatch runs).
  uint64_t Serial() const { return serial_; }
  // From any thread: what the transport answers for request `serial` instead of its 503, should it answer
  // for it (its chain too late, the stop, no worker to go on). Nothing once another request is served.
  void AnswerIfUnfinished(uint64_t serial, errors::Error answer);

  // The chain's answer of the request being served: written on the connection's strand.
  void Respond(Answer a);
  // The same from the thread that gave it, written there as far as the socket takes it at once. False
  // when the strand must write it (Respond): all of it when the answer closes the connection or the
  // server stops, else what the socket did not take (`a.sent` says how much it took).
  bool Send(Answer& a);

  // The server stops: a busy connection closes after its answer, another once it has looked at what came
  // (Leave). Counted in Shared::active until then.
  void Drain();
  // The drain's time is up: a connection still waiting for its first request closes.
  void DrainOver();
  // The server stops and the request under way is still not answered: the transport answers it (the
  // answer is its from the call on).
  void GiveUp();
  // The request under way could not be handed to a worker: the transport answers it at once.
  void TurnAway();
  // Ends the connection from outside.
  void Abort();
  // The server's last act, once its I/O threads have ended: closes what is still open here (the
  // connection holds itself while it serves a request).
  void Shut() { Close(); }

 private:
  // What the connection waits for, and so what happens when its timer runs out.
  enum class Phase { kIdle, kHead, kBody, kBusy, kWrite, kLinger };

  void Read();

  void OnRead(error_code ec, size_t n);

  // What the thread that answered off the strand tells it (hand_): nothing yet; the strand waits to
  // be told, because something is to be done once the answer is out (the requests after it, the
  // client's end, the stop, a deadline to move); the answer is out.
  enum Hand : uint8_t { kNone, kWaiting, kSent };
  // On the strand: takes in an answer written off it; true when there was one.
  bool Absorb();
  // On the strand, while busy: asks to be told once the answer is out; false when it is out already.
  bool Await();
  // On the strand, once told.
  void Resume();

  // Serves the next complete request in the buffer, or waits for more, or closes when no more can come.
  void Next();
  // Hands the next complete request in the buffer to the dispatch (true), or waits for more, refuses
  // or closes.
  bool Take();

  void Write(Answer a);

  // A request that cannot be served: the status with a short text, then the connection closes.
  void Refuse(int status);

  // The transport's own answer to the request under way (its chain will not give one that is written):
  // 503 with `detail`, or what its work named (AnswerIfUnfinished).
  void Unanswered(const std::string& detail);
  errors::Error Unfinished();

  // The server stops while no request is under way here: what came of a next one (wholly or in part, read
  // or still in the socket) is answered 503 and never runs, so that its client knows; without it the
  // connection closes. A read under way ends first (what it took is kept), and decides. A connection that
  // has not had its first request yet waits for it until the drain is over: its client has just
  // connected, and sends it next (on a loaded host perhaps much later).
  void Leave();
  // The stop has what it waits for from this connection (Drain): its end, or an answer counted itself.
  void Decided();

  // After the last answer: the sending side closes and what the client still sends is read and
  // dropped for a while, so that the answer is not lost to a reset.
  void Linger();

  // Once the server stops, answers close their connections and no new request is read.
  bool Stopping() const { return sh_->stopping.load(std::memory_order_relaxed); }

  // Waiting for the next request, within the idle limit from `since`.
  void Idle(Clock::time_point since);

  void Answered();

  void Close();

  void Arm(Clock::duration d) { ArmAt(Clock::now() + d); }

  // One deadline for the phase the connection is in. A wait already pending that ends no later is
  // kept and, when it ends early, waits on for the deadline: every request moves the deadline (busy,
  // writing, idle again), and cancelling the wait each time would cost a handler run per move.
  void ArmAt(Clock::time_point at);

  void Expired();

  // Held while an answer is written off the strand and while the socket closes, so that no answer
  // goes to a descriptor closed (and perhaps reused) meanwhile.
  std::mutex send_mu_;
  std::atomic<uint8_t> hand_{kNone};
  Clock::time_point sent_at_;  // when the answer written off the strand was out
  std::atomic<bool> counted_{false};
  std::atomic<bool> undecided_{false};
  ConnSocket sock_;
  ConnExecutor strand_;
  ConnTimer timer_;
  uint64_t timer_gen_ = 0;
  bool timer_pending_ = false;
  Clock::time_point due_;  // the phase's deadline; the pending wait may end before it
  uint64_t id_;
  std::shared_ptr<Shared> sh_;
  // The connection itself while it serves a request: what the request holds of it is a Link, which
  // does not keep it (the client's half-close, for one, leaves no read pending that would).
  std::shared_ptr<Conn> serving_;
  std::string remote_;
  RequestReader reader_;
  std::string in_;
  std::vector<char> rbuf_;  // what the pending read fills, appended to in_ when it completes
  size_t used_ = 0;         // bytes of in_ already taken by the reader
  Answer out_;
  Exchange exchange_;
  uint64_t serial_ = 0;  // requests taken so far
  std::mutex unfinished_mu_;
  uint64_t unfinished_serial_ = 0;
  errors::Error unfinished_;
  Phase phase_ = Phase::kIdle;
  Clock::time_point body_deadline_, arrival_;
  int minor_ = 1;
  bool reading_ = false, writing_ = false, busy_ = false, eof_ = false, closed_ = false;
  bool keep_ = true, close_after_ = false, head_only_ = false, arrived_ = false, late_ = false;
};

// The target's path (an absolute-form target loses its scheme and authority) and query.
std::pair<std::string_view, std::string_view> SplitTarget(std::string_view t);

// The chain's answer as it is written; a head that may not be written becomes the internal error.
Answer ChainAnswer(Request& w, int minor);

}  // namespace service::middleware::transport
