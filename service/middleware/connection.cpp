#include "service/middleware/connection.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "logger/logger.h"

namespace service::middleware::transport {

namespace {

constexpr auto kNoLimit = std::chrono::hours(24);       // bounds a request without a time limit all the same
constexpr auto kLingerLimit = std::chrono::seconds(2);  // reading what a client still sends after the last answer
constexpr size_t kKeptBuffer = 64 * 1024;  // what a connection's buffer of arrived bytes may keep when empty

constexpr std::string_view kClose = "Connection: close\r\n", kKeep = "Connection: keep-alive\r\n";

std::string ContentLength(size_t n) { return fmt::format("Content-Length: {}\r\n\r\n", n); }

// The answer of the transport itself when a request gets none from its chain: the status with the
// service's error body.
Answer ErrorAnswer(int minor, int status, std::string body) {
  Answer a;
  a.head = fmt::format("HTTP/1.{} {} {}\r\nContent-Type: application/json; charset=utf-8\r\n", minor, status,
                       Reason(status));
  a.body = std::move(body);
  a.tail = ContentLength(a.body.size());
  a.close = true;
  return a;
}

Answer ErrorAnswer(int minor, const errors::ResponseError& e, const std::string& detail) {
  return ErrorAnswer(minor, e.StatusCode, errors::ErrorBody(e, e.Message, detail));
}

// What the chain would have answered with `err` (in the default language: the transport has no
// localizer).
Answer ErrorAnswer(int minor, const errors::Error& err) {
  errors::Answer a = errors::PrepareAnswer(err);
  return ErrorAnswer(minor, errors::AnswerStatus(a.err), errors::ErrorBody(a.err, err->Text(), a.detail));
}

// Its status and code, as the log says what was answered.
std::string StatusOf(const errors::Error& err) {
  errors::Answer a = errors::PrepareAnswer(err);
  return fmt::format("{} {}", errors::AnswerStatus(a.err), a.err.Code);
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

}  // namespace

void Tracker::Opened(uint64_t conn) {
  Shard& s = ShardOf(conn);
  std::lock_guard lk(s.mu);
  s.live.try_emplace(conn);
}

uint64_t Tracker::Add(uint64_t conn, ctx::CancelFunc cancel) {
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

ctx::CancelFunc Tracker::Remove(uint64_t conn, uint64_t id) {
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

void Tracker::Closed(uint64_t conn) {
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

void Tracker::Deliver(std::move_only_function<void()> write) {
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

void Tracker::Gone() {
  {
    std::lock_guard lk(gate_);
    gone_ = true;
  }
  std::lock_guard ol(out_mu_);
  outbox_.clear();  // while the loop is still there to take what they hold
}

void Tracker::Flush() {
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

void Tracker::CancelAll() {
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

std::string HostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

void Conn::Start() {
  error_code ec;
  auto ep = sock_.remote_endpoint(ec);
  if (!ec) remote_ = HostPort(ep.address().to_string(), ep.port());
  sock_.set_option(tcp::no_delay(true), ec);
  sock_.non_blocking(true, ec);  // for the interim answer, written at once or not at all
  sh_->tracker->Opened(id_);
  sh_->Add(weak_from_this());
  net::dispatch(strand_, [self = shared_from_this()] {
    self->Idle(Clock::now());
    self->Read();
  });
}

bool Conn::Begin(std::optional<Clock::time_point> deadline) {
  if (deadline && Clock::now() >= *deadline) return false;
  return exchange_.Start();
}

void Conn::AnswerIfUnfinished(uint64_t serial, errors::Error answer) {
  std::lock_guard lk(unfinished_mu_);
  if (serial < unfinished_serial_) return;
  unfinished_serial_ = serial;
  unfinished_ = std::move(answer);
}

errors::Error Conn::Unfinished() {
  std::lock_guard lk(unfinished_mu_);
  return unfinished_serial_ == serial_ ? unfinished_ : nullptr;
}

void Conn::Respond(Answer a) {
  net::dispatch(strand_, [self = shared_from_this(), a = std::move(a)]() mutable { self->Write(std::move(a)); });
}

bool Conn::Send(Answer& a) {
  if (a.close || !keep_ || Stopping()) return false;
  size_t body = head_only_ ? 0 : a.body.size();
  iovec v[4] = {{a.head.data(), a.head.size()},
                {const_cast<char*>(kKeep.data()), kKeep.size()},
                {a.tail.data(), a.tail.size()},
                {a.body.data(), body}};
  msghdr m{};
  m.msg_iov = v;
  m.msg_iovlen = 4;
  size_t total = a.head.size() + kKeep.size() + a.tail.size() + body;
  ssize_t n;
  {
    std::lock_guard lk(send_mu_);
    if (closed_) return true;  // nobody to answer
    do {
      n = ::sendmsg(sock_.native_handle(), &m, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
  }
  if (n < 0) n = 0;  // the socket is full, or broken: the strand's write finds out which
  if (static_cast<size_t>(n) < total) {
    a.sent = static_cast<size_t>(n);
    return false;
  }
  sent_at_ = Clock::now();
  Answered();  // before the strand may take the next request, whose count this must not take
  if (hand_.exchange(kSent, std::memory_order_acq_rel) == kWaiting) {
    // posted, never run here: the chain that answered may be running inside Next
    sh_->tracker->Deliver([self = shared_from_this()] { net::post(self->strand_, [self] { self->Resume(); }); });
  }
  return true;
}

bool Conn::Absorb() {
  if (hand_.load(std::memory_order_acquire) != kSent) return false;
  hand_.store(kNone, std::memory_order_relaxed);
  busy_ = false;
  serving_.reset();  // the strand's caller holds the connection
  Idle(sent_at_);
  return true;
}

bool Conn::Await() {
  uint8_t seen = kNone;
  return hand_.compare_exchange_strong(seen, kWaiting, std::memory_order_acq_rel) || seen == kWaiting;
}

void Conn::Resume() {
  if (closed_) return;
  Next();
  Read();
}

void Conn::Drain() {
  undecided_ = true;
  sh_->active.fetch_add(1);
  net::dispatch(strand_, [self = shared_from_this()] {
    if (self->closed_ || self->phase_ == Phase::kLinger) {
      self->Close();
      return self->Decided();
    }
    self->Next();  // closes the connection once its answer is out, or leaves
    // a request under way is counted itself; a read that Leave ended decides when it is back
    if (self->closed_ || self->busy_ || self->writing_ || !self->reading_) self->Decided();
  });
}

void Conn::Leave() {
  error_code ec;
  bool came = used_ < in_.size() || reader_.Started();
  if (!came && serial_ == 0 && !eof_ && !sh_->drained.load()) return Read();  // the drain waits for its request
  if (!came && reading_) {
    sock_.cancel(ec);
    return;
  }
  if (!came && sock_.available(ec) == 0) return Close();
  busy_ = true;
  keep_ = false;
  head_only_ = false;
  counted_ = true;
  sh_->active.fetch_add(1);
  Decided();
  logger::Warnf("HTTP服务正在停止,请求未处理,已回复503: {}", remote_);
  Write(ErrorAnswer(minor_, Unavailable(), "服务正在停止"));
}

void Conn::Decided() {
  if (undecided_.exchange(false, std::memory_order_acq_rel)) sh_->Finished();
}

void Conn::DrainOver() {
  net::dispatch(strand_, [self = shared_from_this()] {
    if (!self->closed_ && !self->busy_ && !self->writing_) self->Next();
  });
}

void Conn::GiveUp() {
  // Taken here, not on the strand that may get to it much later: the chains' contexts end next, and one
  // that answers then (its context ended) must not be the answer.
  if (!exchange_.TransportAnswers()) return;
  net::dispatch(strand_, [self = shared_from_this()] {
    if (self->busy_) self->Unanswered("服务正在停止");
  });
}

void Conn::TurnAway() {
  net::dispatch(strand_, [self = shared_from_this()] {
    if (!self->busy_ || !self->exchange_.TransportAnswers()) return;
    if (errors::Error e = self->Unfinished()) {
      logger::Warnf("HTTP工作队列已满,已回复{}: {}", StatusOf(e), self->remote_);
      return self->Write(ErrorAnswer(self->minor_, e));
    }
    logger::Warnf("HTTP工作队列已满,已回复503: {}", self->remote_);
    self->Write(ErrorAnswer(self->minor_, Unavailable(), "请求队列已满"));
  });
}

void Conn::Abort() {
  net::dispatch(strand_, [self = shared_from_this()] { self->Close(); });
}

void Conn::Read() {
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

void Conn::OnRead(error_code ec, size_t n) {
  if (closed_) return;
  Absorb();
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

void Conn::Next() {
  while (true) {
    Absorb();
    if (closed_ || writing_ || phase_ == Phase::kLinger) return;
    if (busy_) {
      // An answer written off the strand does not call on it unless asked: what follows the answer
      // (requests already here, the client's end, the stop) goes on once it is out.
      if ((used_ < in_.size() || eof_ || Stopping()) && !Await()) continue;
      return;
    }
    if (Stopping()) return Leave();  // no new request once the server stops
    if (!Take()) return;
    // a chain that ran on this thread may have answered already, and the next request may be here
  }
}

bool Conn::Take() {
  size_t used = 0;
  auto step = reader_.Put(std::string_view(in_).substr(used_), used);
  used_ += used;
  if (used_ == in_.size() || used_ > 256 * 1024) {
    in_.erase(0, used_);
    used_ = 0;
  }
  // The room a large head (or a burst) needed is given back once it was taken: while the body
  // arrives, the head is held once, in its fields.
  if (in_.capacity() > kKeptBuffer && in_.size() < kKeptBuffer / 2) in_.shrink_to_fit();
  if (step == RequestReader::Step::kRefused) {
    Refuse(reader_.Refusal());
    return false;
  }
  if (step == RequestReader::Step::kNeedMore) {
    if (Stopping()) {
      Leave();
      return false;
    }
    if (eof_) {
      Close();
      return false;
    }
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
    return false;
  }
  RequestHead& head = reader_.Head();
  busy_ = true;
  serving_ = shared_from_this();
  counted_ = true;
  sh_->active.fetch_add(1);
  keep_ = head.keep_alive;
  head_only_ = head.method == "HEAD";
  minor_ = head.minor;
  exchange_.Reset();
  ++serial_;
  arrival_ = Clock::now();
  std::optional<Clock::time_point> deadline;
  if (sh_->timeout.count() > 0) deadline = arrival_ + sh_->timeout;
  phase_ = Phase::kBusy;
  late_ = !deadline;
  ArmAt(deadline ? *deadline : arrival_ + kNoLimit);
  sh_->dispatch(shared_from_this(), std::move(head), std::move(reader_.Body()), deadline);
  reader_.Next();
  return true;
}

void Conn::Write(Answer a) {
  if (closed_ || !busy_) return;
  busy_ = false;
  serving_.reset();  // the write holds the connection now
  writing_ = true;
  hand_.store(kNone, std::memory_order_relaxed);  // this answer is the strand's to write
  close_after_ = a.close || !keep_ || Stopping();
  out_ = std::move(a);
  phase_ = Phase::kWrite;
  Arm(sh_->limits.Write);
  // an answer begun off the strand said keep-alive
  std::array<net::const_buffer, 4> bufs = {
      net::buffer(out_.head), net::buffer(close_after_ && out_.sent == 0 ? kClose : kKeep), net::buffer(out_.tail),
      net::const_buffer(out_.body.data(), head_only_ ? 0 : out_.body.size())};  // HEAD: the length without the body
  for (size_t skip = out_.sent; auto& b : bufs) {
    size_t k = std::min(skip, b.size());
    b += k;
    skip -= k;
  }
  net::async_write(sock_, bufs, [self = shared_from_this()](error_code ec, size_t) {
    self->writing_ = false;
    self->out_ = {};
    self->Answered();
    if (ec) return self->Close();
    if (self->close_after_) return self->Linger();
    self->Idle(Clock::now());
    self->Next();
    self->Read();
  });
}

void Conn::Refuse(int status) {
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

void Conn::Unanswered(const std::string& detail) {
  if (errors::Error e = Unfinished()) {
    logger::Warnf("HTTP请求未在时限内应答,已回复{}: {} ({})", StatusOf(e), remote_, detail);
    return Write(ErrorAnswer(minor_, e));
  }
  logger::Warnf("HTTP请求未在时限内应答,已回复503: {} ({})", remote_, detail);
  Write(ErrorAnswer(minor_, Unavailable(), detail));
}

void Conn::Linger() {
  if (eof_ || Stopping()) return Close();
  error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  phase_ = Phase::kLinger;
  in_.clear();
  used_ = 0;
  Arm(kLingerLimit);
  Read();
}

void Conn::Idle(Clock::time_point since) {
  phase_ = Phase::kIdle;
  arrived_ = false;
  ArmAt(since + sh_->limits.Idle);
}

void Conn::Answered() {
  if (counted_.exchange(false, std::memory_order_acq_rel)) sh_->Finished();
}

void Conn::Close() {
  if (closed_) return;
  error_code ec;
  timer_.cancel();
  {
    std::lock_guard lk(send_mu_);
    closed_ = true;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }
  sh_->tracker->Closed(id_);
  Answered();
  Decided();
  sh_->Remove(weak_from_this());
  serving_.reset();  // the caller holds the connection
}

void Conn::ArmAt(Clock::time_point at) {
  due_ = at;
  if (!timer_pending_ || timer_.expiry() > at) {
    timer_pending_ = true;
    timer_.expires_at(at);  // a pending wait ends as cancelled, and its generation is stale
    timer_.async_wait([weak = weak_from_this(), gen = ++timer_gen_](error_code ec) {
      auto self = weak.lock();
      if (!self || gen != self->timer_gen_) return;
      self->timer_pending_ = false;
      if (ec || self->closed_) return;
      if (self->Absorb()) {
        self->Resume();
        if (self->closed_) return;
      }
      if (Clock::now() < self->due_) return self->ArmAt(self->due_);
      self->Expired();
    });
  }
  // Waiting for the answer past the idle limit after it: an answer written off the strand must say
  // when it is out, or the connection would outstay that limit.
  if (phase_ == Phase::kBusy && timer_.expiry() > Clock::now() + sh_->limits.Idle && !Await()) {
    net::post(strand_, [self = shared_from_this()] { self->Resume(); });
  }
}

void Conn::Expired() {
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

}  // namespace service::middleware::transport
