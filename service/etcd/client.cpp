/*
 * Implements an etcd client over grpc, with one channel per endpoint and a shared current position
 * that calls, streams and the member sync all use. One-shot requests go through Unary, which adds
 * the time limit, the token and a single login retry. Leases share one keep-alive stream run by
 * KeepAliver, while each WatcherImpl runs its own stream and thread and remembers the revision to
 * resume from. NewConn fixes the order: dial, then log in, then start the sync thread. Close stops
 * the keep-alive, the watchers and the sync in turn. The JSON codec at the end reads the durations
 * of the config.
 */
#include <fmt/ranges.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "etcd/etcd.grpc.pb.h"
#include "logger/logger.h"
#include "service/etcd/etcd.h"
#include "service/util/timex/timex.h"

namespace service::etcd {

namespace pb = etcdserverpb;
using Steady = std::chrono::steady_clock;
// How long a dial without a time limit waits before it says that it waits.
constexpr std::chrono::seconds kDialNotice{3};
using errors::Error;

namespace {

// Serves twice: as the wait before a broken stream is opened again, and as the longest sleep
// between two checks of the leases in KeepAliver::Loop.
constexpr auto kRetryPause = std::chrono::milliseconds(500);
constexpr auto kSyncCallTimeout = std::chrono::seconds(5);

std::string TargetOf(std::string ep) {
  for (const char* scheme : {"http://", "https://", "unix://"}) {
    if (ep.starts_with(scheme)) {
      ep.erase(0, std::char_traits<char>::length(scheme));
      break;
    }
  }
  while (!ep.empty() && ep.back() == '/') ep.pop_back();
  return ep;
}

// Timeouts and cancellations become the ctx errors, so callers can test for them with errors::Is
// whether the context or grpc noticed first. Other failures carry the server's text, or the
// numeric code when that text is empty.
Error StatusError(const grpc::Status& s) {
  switch (s.error_code()) {
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return ctx::DeadlineExceeded;
    case grpc::StatusCode::CANCELLED:
      return ctx::Canceled;
    default:
      break;
  }
  if (!s.error_message().empty()) return errors::Plain(s.error_message());
  return errors::Errorf("etcdclient: rpc failed with code {}", static_cast<int>(s.error_code()));
}

// The message is searched too, so a rejected token is recognised even when it arrives under
// another status code.
bool IsAuthError(const grpc::Status& s) {
  return s.error_code() == grpc::StatusCode::UNAUTHENTICATED ||
         s.error_message().find("invalid auth token") != std::string::npos;
}

KeyValue FromPb(const pb::KeyValue& kv) {
  return KeyValue{kv.key(), kv.value(), kv.create_revision(), kv.mod_revision(), kv.version(), kv.lease()};
}

// Creating a channel does not connect it; the connection starts with GetState(true) or the first
// call.
std::shared_ptr<grpc::Channel> MakeChannel(const std::string& target) {
  grpc::ChannelArguments args;
  // a restarted server is found again within a couple of seconds, not grpc's default two minutes
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 200);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 200);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 2000);
  // With a call open, a ping goes out after 10 s of silence and the connection is dropped if no
  // answer comes within 5 s. A dead peer therefore ends the long-lived streams after about 15 s
  // instead of leaving their Read blocked.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 10000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 5000);
  // 64 << 20 is 64 MiB; grpc's default of 4 MiB would reject the reply to a large prefix read.
  args.SetInt(GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH, 64 << 20);
  return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
}

}  // namespace

// Gives the exclusive upper bound of the keys that start with prefix by raising its last byte:
// "/a/" becomes "/a0", since '0' follows '/'.
std::string PrefixEnd(const std::string& prefix) {
  std::string end = prefix;
  while (!end.empty()) {
    // The unsigned view matters: as a signed char, 0xff would be -1 and pass the comparison below.
    auto& b = reinterpret_cast<unsigned char&>(end.back());
    if (b < 0xff) {
      ++b;
      return end;
    }
    // A 0xff byte cannot be raised, so it is dropped and the byte before it is raised instead:
    // "a\xff" becomes "b".
    end.pop_back();
  }
  // Reached when no byte could be raised; etcd reads a range end of one zero byte as no upper
  // bound.
  return std::string(1, '\0');  // every key
}

class ClientImpl;

// One keep-alive stream for every lease of the client.
class KeepAliver : public std::enable_shared_from_this<KeepAliver> {
 public:
  explicit KeepAliver(ClientImpl* c) : client_(c) {}
  void Add(int64_t id, int64_t ttl, std::function<void()> lost);
  void Remove(int64_t id);
  void Stop();

 private:
  // ttl is in seconds. deadline is when the lease counts as lost unless a reply moves it;
  // next_send is when the next renewal is due.
  struct Lease {
    int64_t ttl;
    Steady::time_point deadline;
    Steady::time_point next_send;
    std::function<void()> lost;
  };
  // Body of loop_, which the first Add starts, so a client without leases has no keep-alive
  // thread.
  void Loop();
  // Removes expired leases; returns their callbacks and the leases due for renewal. Holds mu_.
  void Due(std::vector<std::function<void()>>& lost, std::vector<int64_t>& send);

  // A plain pointer, because the client owns this object through keep_ and a shared one would form
  // a cycle. The client's Close stops the loop before the client goes away.
  ClientImpl* client_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int64_t, Lease> leases_;
  bool stop_ = false;
  // Set when the reader ends or a write fails, and cleared for each new stream; it makes Loop
  // leave the current stream and open another.
  bool broken_ = false;
  // Context of the open stream, kept here so that Stop can cancel a blocked Read or Write from
  // another thread.
  std::shared_ptr<grpc::ClientContext> cur_;
  std::thread loop_;
};

class WatcherImpl;

class ClientImpl final : public Client, public std::enable_shared_from_this<ClientImpl> {
 public:
  explicit ClientImpl(Config cfg) : cfg_(std::move(cfg)) {
    for (const auto& e : cfg_.Endpoints) eps_.push_back({TargetOf(e), MakeChannel(TargetOf(e))});
    keep_ = std::make_shared<KeepAliver>(this);
  }
  ~ClientImpl() override { (void)Close(); }

  Error Dial();
  Error Authenticate(Steady::time_point deadline);
  void StartSync();

  errors::Result<GetResult> Get(const ctx::Context& c, const std::string& key) override { return Range(c, key, ""); }
  errors::Result<GetResult> GetPrefix(const ctx::Context& c, const std::string& prefix) override {
    // The range is [prefix, PrefixEnd(prefix)), so a sibling such as "/ax" stays out of a read of
    // "/a/".
    return Range(c, prefix, PrefixEnd(prefix));
  }
  errors::Result<int64_t> Put(const ctx::Context& c, const std::string& key, const std::string& value,
                              int64_t lease) override {
    pb::PutRequest req;
    req.set_key(key);
    req.set_value(value);
    // Lease 0 means that the key is bound to no lease and does not expire.
    req.set_lease(lease);
    pb::PutResponse resp;
    if (Error e = Unary(c, [&](const std::shared_ptr<grpc::Channel>& ch, grpc::ClientContext* cc) {
          return pb::KV::NewStub(ch)->Put(cc, req, &resp);
        }))
      return errors::Fail(e);
    return resp.header().revision();
  }
  errors::Result<int64_t> Delete(const ctx::Context& c, const std::string& key) override {
    return DeleteRange(c, key, "");
  }
  errors::Result<int64_t> DeletePrefix(const ctx::Context& c, const std::string& prefix) override {
    return DeleteRange(c, prefix, PrefixEnd(prefix));
  }
  errors::Result<LeaseGrant> Grant(const ctx::Context& c, int64_t ttl) override {
    pb::LeaseGrantRequest req;
    req.set_ttl(ttl);
    pb::LeaseGrantResponse resp;
    if (Error e = Unary(c, [&](const std::shared_ptr<grpc::Channel>& ch, grpc::ClientContext* cc) {
          return pb::Lease::NewStub(ch)->LeaseGrant(cc, req, &resp);
        }))
      return errors::Fail(e);
    // The reply has an error field of its own, so a call with an OK status can still have granted
    // nothing.
    if (!resp.error().empty()) return errors::Fail(errors::Plain(resp.error()));
    return LeaseGrant{resp.id(), resp.ttl()};
  }
  Error Revoke(const ctx::Context& c, int64_t lease) override {
    pb::LeaseRevokeRequest req;
    req.set_id(lease);
    pb::LeaseRevokeResponse resp;
    return Unary(c, [&](const std::shared_ptr<grpc::Channel>& ch, grpc::ClientContext* cc) {
      return pb::Lease::NewStub(ch)->LeaseRevoke(cc, req, &resp);
    });
  }
  std::unique_ptr<KeepAliveHandle> KeepAlive(int64_t lease, int64_t ttl, std::function<void()> on_lost) override;
  std::unique_ptr<Watcher> WatchPrefix(const std::string& prefix, int64_t start_revision,
                                       std::function<void(const std::vector<Event>&)> on_events) override;

  std::vector<std::string> Endpoints() const override {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& e : eps_) out.push_back(e.target);
    return out;
  }

  Error Close() override;

  bool closed() const { return closed_.load(); }
  // The channel to use: the first ready one from the current position, else the current one.
  std::shared_ptr<grpc::Channel> Pick() {
    std::lock_guard lk(mu_);
    for (size_t i = 0; i < eps_.size(); ++i) {
      size_t k = (cur_ + i) % eps_.size();
      // Passing true also makes an idle channel start connecting, so endpoints passed over here
      // may be ready for a later call.
      if (eps_[k].ch->GetState(true) == GRPC_CHANNEL_READY) {
        cur_ = k;
        return eps_[k].ch;
      }
    }
    return eps_[cur_].ch;
  }
  // Moves on only if ch is still the current channel. When two calls fail on the same one, the
  // first moves the position and the second changes nothing, so a working endpoint is not skipped.
  void Failed(const std::shared_ptr<grpc::Channel>& ch) {
    std::lock_guard lk(mu_);
    if (eps_.size() > 1 && eps_[cur_].ch == ch) cur_ = (cur_ + 1) % eps_.size();
  }
  void AddToken(grpc::ClientContext& cc) {
    std::lock_guard lk(mu_);
    if (!token_.empty()) cc.AddMetadata("token", token_);
  }
  void Register(WatcherImpl* w) {
    std::lock_guard lk(mu_);
    watchers_.insert(w);
  }
  void Unregister(WatcherImpl* w) {
    std::lock_guard lk(mu_);
    watchers_.erase(w);
  }

 private:
  struct Endpoint {
    std::string target;
    std::shared_ptr<grpc::Channel> ch;
  };
  using CallFn = std::function<grpc::Status(const std::shared_ptr<grpc::Channel>&, grpc::ClientContext*)>;

  Error Unary(const ctx::Context& c, const CallFn& call);
  errors::Result<GetResult> Range(const ctx::Context& c, const std::string& key, const std::string& end) {
    pb::RangeRequest req;
    req.set_key(key);
    // Without a range end etcd takes the key as one exact key; Get and Delete pass an empty end
    // for this.
    if (!end.empty()) req.set_range_end(end);
    pb::RangeResponse resp;
    if (Error e = Unary(c, [&](const std::shared_ptr<grpc::Channel>& ch, grpc::ClientContext* cc) {
          return pb::KV::NewStub(ch)->Range(cc, req, &resp);
        }))
      return errors::Fail(e);
    GetResult out;
    out.revision = resp.header().revision();
    for (const auto& kv : resp.kvs()) out.kvs.push_back(FromPb(kv));
    return out;
  }
  errors::Result<int64_t> DeleteRange(const ctx::Context& c, const std::string& key, const std::string& end) {
    pb::DeleteRangeRequest req;
    req.set_key(key);
    if (!end.empty()) req.set_range_end(end);
    pb::DeleteRangeResponse resp;
    if (Error e = Unary(c, [&](const std::shared_ptr<grpc::Channel>& ch, grpc::ClientContext* cc) {
          return pb::KV::NewStub(ch)->DeleteRange(cc, req, &resp);
        }))
      return errors::Fail(e);
    return resp.deleted();
  }
  void SyncLoop();

  Config cfg_;
  // Guards eps_, cur_, token_ and watchers_. It is not recursive and is taken inside Pick, Failed
  // and AddToken, so none of these may be called while holding it.
  mutable std::mutex mu_;
  std::vector<Endpoint> eps_;
  size_t cur_ = 0;
  std::string token_;
  // Not owned: a watcher enters itself when built and leaves when destroyed. Close uses the set to
  // stop the watchers still running.
  std::set<WatcherImpl*> watchers_;
  std::atomic<bool> closed_{false};
  std::shared_ptr<KeepAliver> keep_;
  std::mutex sync_mu_;
  std::condition_variable sync_cv_;
  std::thread sync_;
};

// Runs one request against the picked endpoint. It is sent again only after a rejected token;
// other failures go back to the caller, since a write whose reply was lost may already have been
// applied.
Error ClientImpl::Unary(const ctx::Context& c, const CallFn& call) {
  if (closed_) return errors::Plain("etcdclient: client is closed");
  for (int attempt = 0;; ++attempt) {
    if (Error e = c.Err()) return e;
    auto cc = std::make_shared<grpc::ClientContext>();
    // The limit is the smaller of kCallTimeout and the time left in the context, so a context
    // without a deadline cannot block forever.
    auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(kCallTimeout);
    if (auto rem = c.Remaining(); rem && *rem < limit)
      limit = std::chrono::duration_cast<std::chrono::nanoseconds>(*rem);
    if (limit.count() <= 0) return ctx::DeadlineExceeded;
    cc->set_deadline(std::chrono::system_clock::now() + limit);
    // waits out a reconnect within the limit instead of failing at once
    cc->set_wait_for_ready(true);
    AddToken(*cc);
    // The callback shares ownership of the grpc context, so it stays valid even if cancellation
    // runs just as the call returns.
    auto sub = c.OnDone([cc] { cc->TryCancel(); });
    auto ch = Pick();
    grpc::Status s = call(ch, cc.get());
    sub.Reset();
    if (s.ok()) return nullptr;
    // Asked before the grpc status is judged, so that a call cut short by its context returns the
    // context's error rather than a transport error, and is not counted against the endpoint.
    if (Error e = c.Err()) return e;
    // Only the first attempt may log in again; a second rejection falls through to StatusError,
    // which keeps a permanently refused user from looping.
    if (attempt == 0 && !cfg_.Username.empty() && IsAuthError(s)) {
      if (Error e = Authenticate(Steady::now() + kCallTimeout)) return e;
      continue;
    }
    if (s.error_code() == grpc::StatusCode::UNAVAILABLE || s.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
      // Helps the next call, not this one: Pick will start from the following endpoint.
      Failed(ch);
    }
    return StatusError(s);
  }
}

// Waits until one endpoint is ready and makes it the current one. A DialTimeout of zero or less
// waits without end.
Error ClientImpl::Dial() {
  std::optional<Steady::time_point> deadline;
  if (cfg_.DialTimeout > 0) deadline = Steady::now() + std::chrono::seconds(cfg_.DialTimeout);
  // without a time limit the wait is said once it lasts, so that a start that waits is not silent
  bool say = !deadline;
  const Steady::time_point notice = Steady::now() + kDialNotice;
  for (;;) {
    {
      std::lock_guard lk(mu_);
      for (size_t k = 0; k < eps_.size(); ++k) {
        if (eps_[k].ch->GetState(true) == GRPC_CHANNEL_READY) {
          cur_ = k;
          return nullptr;
        }
      }
    }
    // Checked after the channels, so an endpoint that became ready during the last wait still
    // counts.
    if (deadline && Steady::now() >= *deadline) {
      return errors::WrapText(ctx::DeadlineExceeded, fmt::format("{}: {}", fmt::join(cfg_.Endpoints, ","),
                                                                 errors::Text(ctx::DeadlineExceeded)));
    }
    if (say && Steady::now() >= notice) {
      say = false;
      logger::Warnf("等待etcd应答: {} (DialTimeout 为 0: 一直等到它应答)", fmt::join(cfg_.Endpoints, ","));
    }
    // Splits about 100 ms over the endpoints, for example 33 ms each for three, so the deadline
    // and the notice are looked at roughly ten times a second however many endpoints there are.
    auto step = std::chrono::milliseconds(100 / static_cast<int64_t>(std::max<size_t>(eps_.size(), 1)));
    for (const auto& e : eps_) {
      auto ch = e.ch;
      ch->WaitForConnected(std::chrono::system_clock::now() + step);
    }
  }
}

// Fetches a new token, which AddToken attaches to later calls and streams.
Error ClientImpl::Authenticate(Steady::time_point deadline) {
  pb::AuthenticateRequest req;
  req.set_name(cfg_.Username);
  req.set_password(cfg_.Password);
  pb::AuthenticateResponse resp;
  grpc::ClientContext cc;
  // grpc is given a wall-clock deadline here, so the time left on the steady clock is added to the
  // current system time.
  cc.set_deadline(std::chrono::system_clock::now() + (deadline - Steady::now()));
  cc.set_wait_for_ready(true);
  grpc::Status s = pb::Auth::NewStub(Pick())->Authenticate(&cc, req, &resp);
  if (!s.ok()) return StatusError(s);
  // Locked only after the call: Pick takes mu_ itself, and other calls would otherwise wait for
  // the whole login.
  std::lock_guard lk(mu_);
  token_ = resp.token();
  return nullptr;
}

void ClientImpl::StartSync() {
  // An interval of zero or less turns the member sync off, and the configured endpoints stay in
  // use.
  if (cfg_.AutoSyncInterval.value.count() <= 0) return;
  sync_ = std::thread([this] { SyncLoop(); });
}

// Replaces the endpoint list with the client URLs of the cluster's members once per interval, the
// first time after one full interval.
void ClientImpl::SyncLoop() {
  for (;;) {
    {
      std::unique_lock lk(sync_mu_);
      // Sleeps for the interval but returns true as soon as Close has set closed_ and signalled.
      if (sync_cv_.wait_for(lk, cfg_.AutoSyncInterval.value, [&] { return closed_.load(); })) return;
    }
    auto [c, cancel] = ctx::WithTimeout(ctx::Context::Background(), kSyncCallTimeout);
    pb::MemberListRequest req;
    pb::MemberListResponse resp;
    Error e = Unary(c, [&](const std::shared_ptr<grpc::Channel>& ch, grpc::ClientContext* cc) {
      return pb::Cluster::NewStub(ch)->MemberList(cc, req, &resp);
    });
    cancel();
    if (e) continue;  // keep the current list; the next round tries again
    std::vector<std::string> urls;
    for (const auto& m : resp.members()) {
      for (const auto& u : m.clienturls()) urls.push_back(TargetOf(u));
    }
    // An empty answer must not replace the list, because Pick indexes eps_ without checking for an
    // empty one.
    if (urls.empty()) continue;
    std::sort(urls.begin(), urls.end());
    // unique drops only neighbouring duplicates, hence the sort before it: b, a, b becomes a, b.
    urls.erase(std::unique(urls.begin(), urls.end()), urls.end());
    std::lock_guard lk(mu_);
    std::vector<Endpoint> next;
    for (const auto& u : urls) {
      auto it = std::find_if(eps_.begin(), eps_.end(), [&](const Endpoint& x) { return x.target == u; });
      // A known target keeps its channel and thus its open connection; only new targets get a
      // fresh one. Calls still using a dropped channel hold their own reference to it.
      next.push_back(it != eps_.end() ? *it : Endpoint{u, MakeChannel(u)});
    }
    // The new list is sorted, so the current endpoint may have another index. It is found again by
    // target, and position 0 is used if it has left the cluster.
    std::string current = eps_[cur_].target;
    eps_ = std::move(next);
    cur_ = 0;
    for (size_t k = 0; k < eps_.size(); ++k) {
      if (eps_[k].target == current) cur_ = k;
    }
  }
}

// ---- keep-alive ----------------------------------------------------------------------------------

class KeepAliveHandleImpl final : public KeepAliveHandle {
 public:
  KeepAliveHandleImpl(std::weak_ptr<KeepAliver> k, int64_t id) : k_(std::move(k)), id_(id) {}
  ~KeepAliveHandleImpl() override { Stop(); }
  void Stop() override {
    // The weak pointer lets a handle outlive the client: once the KeepAliver is gone, Stop does
    // nothing. Repeated calls do nothing either, as k_ is reset.
    if (auto k = k_.lock()) k->Remove(id_);
    k_.reset();
  }

 private:
  std::weak_ptr<KeepAliver> k_;
  int64_t id_;
};

// Adding an id that is already present replaces its times and callback. After Stop the lease is
// ignored and lost is not called.
void KeepAliver::Add(int64_t id, int64_t ttl, std::function<void()> lost) {
  std::lock_guard lk(mu_);
  if (stop_) return;
  auto now = Steady::now();
  // A ttl below 1 would make the lease expire at once, so it is raised to one second.
  ttl = std::max<int64_t>(ttl, 1);
  leases_[id] =
      Lease{ttl, now + std::chrono::seconds(ttl), now + std::chrono::milliseconds(ttl * 1000 / 3), std::move(lost)};
  if (!loop_.joinable()) loop_ = std::thread([this] { Loop(); });
  // Wakes a Loop that is parked because there were no leases.
  cv_.notify_all();
}

void KeepAliver::Remove(int64_t id) {
  std::lock_guard lk(mu_);
  leases_.erase(id);
}

void KeepAliver::Stop() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    // Dropping the leases also drops their callbacks, so an orderly stop does not report them as
    // lost.
    leases_.clear();
    if (cur_) cur_->TryCancel();
    cv_.notify_all();
  }
  // A callback run by Loop may end up here, and a thread cannot join itself. The join is outside
  // the lock because Loop needs mu_ to finish.
  if (loop_.joinable() && loop_.get_id() != std::this_thread::get_id()) loop_.join();
}

void KeepAliver::Due(std::vector<std::function<void()>>& lost, std::vector<int64_t>& send) {
  auto now = Steady::now();
  for (auto it = leases_.begin(); it != leases_.end();) {
    if (it->second.deadline <= now) {
      // Callbacks are handed out rather than called here, since the caller holds mu_ and a
      // callback may want to add or remove a lease.
      lost.push_back(std::move(it->second.lost));
      it = leases_.erase(it);
      continue;
    }
    if (it->second.next_send <= now) {
      send.push_back(it->first);
      it->second.next_send = now + std::chrono::milliseconds(it->second.ttl * 1000 / 3);
    }
    ++it;
  }
}

// Each round of the outer loop is one stream: this thread writes renewals and checks deadlines
// while a reader thread takes the replies. When the stream breaks, everything is torn down and a
// new round starts.
void KeepAliver::Loop() {
  for (;;) {
    std::vector<std::function<void()>> lost;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stop_ || !leases_.empty(); });
      if (stop_) return;
      cur_ = std::make_shared<grpc::ClientContext>();
      broken_ = false;
    }
    auto cc = cur_;
    client_->AddToken(*cc);
    auto stream = pb::Lease::NewStub(client_->Pick())->LeaseKeepAlive(cc.get());
    std::thread reader([&] {
      pb::LeaseKeepAliveResponse resp;
      while (stream->Read(&resp)) {
        std::function<void()> gone;
        {
          std::lock_guard lk(mu_);
          auto it = leases_.find(resp.id());
          // The lease was removed while its reply was on the way, so the reply has no one to go
          // to.
          if (it == leases_.end()) continue;
          // etcd answers with a ttl of 0 for a lease that has expired or was revoked; it is
          // reported at once, without waiting for the local deadline.
          if (resp.ttl() <= 0) {
            gone = std::move(it->second.lost);
            leases_.erase(it);
          } else {
            // Only a reply moves the deadline. A renewal that was written but not answered leaves
            // the lease running out.
            it->second.deadline = Steady::now() + std::chrono::seconds(resp.ttl());
          }
        }
        if (gone) gone();
      }
      std::lock_guard lk(mu_);
      broken_ = true;
      cv_.notify_all();
    });
    for (;;) {
      std::vector<int64_t> send;
      {
        std::unique_lock lk(mu_);
        if (stop_ || broken_) break;
        Due(lost, send);
      }
      for (auto& f : lost) {
        if (f) f();
      }
      lost.clear();
      bool ok = true;
      for (int64_t id : send) {
        pb::LeaseKeepAliveRequest req;
        req.set_id(id);
        if (!stream->Write(req)) {
          ok = false;
          break;
        }
      }
      std::unique_lock lk(mu_);
      if (!ok) broken_ = true;
      // Returns early on a stop or a broken stream. Otherwise it wakes after kRetryPause, so a
      // renewal or an expiry is noticed up to half a second late.
      cv_.wait_for(lk, kRetryPause, [&] { return stop_ || broken_; });
    }
    // The order matters: cancelling ends the reader's blocked Read, the join then ends its use of
    // stream and of this frame's variables, and only after that is the stream finished.
    cc->TryCancel();
    reader.join();
    stream->Finish();
    std::unique_lock lk(mu_);
    cur_.reset();
    if (stop_) return;
    // the server went away: leases whose time runs out meanwhile are reported lost by Due
    if (cv_.wait_for(lk, kRetryPause, [&] { return stop_; })) return;
    std::vector<int64_t> unsent;
    Due(lost, unsent);
    lk.unlock();
    for (auto& f : lost) {
      if (f) f();
    }
  }
}

std::unique_ptr<KeepAliveHandle> ClientImpl::KeepAlive(int64_t lease, int64_t ttl, std::function<void()> on_lost) {
  keep_->Add(lease, ttl, std::move(on_lost));
  return std::make_unique<KeepAliveHandleImpl>(keep_, lease);
}

// ---- watch ---------------------------------------------------------------------------------------

class WatcherImpl final : public Watcher {
 public:
  WatcherImpl(std::shared_ptr<ClientImpl> c, std::string prefix, int64_t start,
              std::function<void(const std::vector<Event>&)> cb)
      : client_(std::move(c)), prefix_(std::move(prefix)), next_(start), cb_(std::move(cb)) {
    // Both steps come after all members are initialised, since the new thread uses them at once.
    client_->Register(this);
    thread_ = std::thread([this] { Loop(); });
  }
  ~WatcherImpl() override {
    Stop();
    client_->Unregister(this);
  }
  void Stop() override {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      // Without the cancel, Loop could stay in Read for as long as no event arrives, and the join
      // below would wait with it.
      if (cur_) cur_->TryCancel();
      cv_.notify_all();
    }
    // The event callback runs on thread_, so a Stop from inside it skips the join and returns
    // before Loop has ended.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }
  bool WaitCreated(std::chrono::milliseconds d) override {
    std::unique_lock lk(mu_);
    // created_ stays true once set, so this tells that the watch was set up once, not that a
    // stream is open now. False means that the time ran out first.
    return cv_.wait_for(lk, d, [&] { return created_; });
  }

 private:
  void Loop() {
    for (;;) {
      std::shared_ptr<grpc::ClientContext> cc;
      {
        std::lock_guard lk(mu_);
        if (stop_) return;
        cur_ = cc = std::make_shared<grpc::ClientContext>();
      }
      client_->AddToken(*cc);
      auto stream = pb::Watch::NewStub(client_->Pick())->Watch(cc.get());
      pb::WatchRequest req;
      auto* cr = req.mutable_create_request();
      cr->set_key(prefix_);
      cr->set_range_end(PrefixEnd(prefix_));
      // Left out for 0, which asks etcd for changes from now on. After a reconnect next_ is
      // normally set, so events that happened in between are delivered too.
      if (next_ > 0) cr->set_start_revision(next_);
      if (stream->Write(req)) {
        pb::WatchResponse resp;
        while (stream->Read(&resp)) {
          if (resp.created()) {
            // Fixes the starting point of a watch from now: created at revision 41, it resumes
            // from 42 even if the stream breaks before the first event.
            if (next_ == 0) next_ = resp.header().revision() + 1;
            std::lock_guard lk(mu_);
            created_ = true;
            cv_.notify_all();
          }
          if (resp.canceled()) {
            // compacted away: resume from the oldest revision still kept
            if (resp.compact_revision() > 0) next_ = resp.compact_revision();
            // A cancel without a compact revision keeps next_, and the same request is sent again
            // after the pause.
            break;
          }
          if (resp.events_size() == 0) continue;
          std::vector<Event> evs;
          for (const auto& e : resp.events()) {
            // For a delete, etcd fills in the key and the revision of the deletion, while the
            // value is empty.
            evs.push_back(
                Event{e.type() == pb::Event::DELETE ? Event::Type::kDelete : Event::Type::kPut, FromPb(e.kv())});
          }
          // The batch is in revision order, so one past its last event is where a new stream must
          // start: after revision 50 it asks for 51, neither repeating nor missing one.
          next_ = resp.events(resp.events_size() - 1).kv().mod_revision() + 1;
          // Called without mu_, which is what allows the callback to call Stop.
          if (cb_) cb_(evs);
        }
      }
      cc->TryCancel();
      stream->Finish();
      std::unique_lock lk(mu_);
      cur_.reset();
      if (cv_.wait_for(lk, kRetryPause, [&] { return stop_; })) return;
    }
  }

  std::shared_ptr<ClientImpl> client_;
  std::string prefix_;
  // Next revision to ask for, 0 until known. Only Loop touches it after construction, so it needs
  // no lock.
  int64_t next_;
  std::function<void(const std::vector<Event>&)> cb_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool created_ = false;
  std::shared_ptr<grpc::ClientContext> cur_;
  std::thread thread_;
};

std::unique_ptr<Watcher> ClientImpl::WatchPrefix(const std::string& prefix, int64_t start_revision,
                                                 std::function<void(const std::vector<Event>&)> on_events) {
  // The watcher shares ownership of the client, so the client must itself be held by a shared_ptr,
  // as NewConn does.
  return std::make_unique<WatcherImpl>(shared_from_this(), prefix, start_revision, std::move(on_events));
}

// The exchange lets exactly one caller do the work, so a cleanup followed by the destructor is
// harmless. From here on Unary refuses new calls.
Error ClientImpl::Close() {
  if (closed_.exchange(true)) return nullptr;
  keep_->Stop();
  std::vector<WatcherImpl*> ws;
  {
    std::lock_guard lk(mu_);
    // Copied so that Stop runs without mu_: it joins a thread that may be waiting for mu_ in
    // AddToken or Pick, and holding the lock would deadlock.
    ws.assign(watchers_.begin(), watchers_.end());
  }
  for (auto* w : ws) w->Stop();
  {
    // closed_ is already set; taking the lock before the signal keeps it from falling between
    // SyncLoop's check of closed_ and its sleep, which would delay the join by a whole interval.
    std::lock_guard lk(sync_mu_);
    sync_cv_.notify_all();
  }
  if (sync_.joinable()) sync_.join();
  return nullptr;
}

// ---- constructors ----------------------------------------------------------------------------------

errors::Result<std::shared_ptr<Client>> NewConn(const Config& c) {
  auto wrap = [](Error e) { return errors::Fail(errors::WrapText(e, fmt::format("创建etcd客户端错误: {}", e))); };
  if (c.Endpoints.empty()) return wrap(errors::Plain("etcdclient: no available endpoints"));
  auto client = std::make_shared<ClientImpl>(c);
  // If this or the login fails, client is the only owner and its destructor closes it.
  if (Error e = client->Dial()) return wrap(e);
  if (!c.Username.empty()) {
    if (Error e = client->Authenticate(Steady::now() + kCallTimeout)) return wrap(e);
  }
  client->StartSync();
  return std::shared_ptr<Client>(client);
}

errors::Result<std::tuple<std::shared_ptr<Client>, CleanupFunc>> New(const Config& c) {
  auto client = NewConn(c);
  if (!client) return errors::Fail(client.error());
  std::shared_ptr<Client> cl = *client;
  // The cleanup holds its own reference, so the client lives at least as long as the cleanup
  // function.
  CleanupFunc cleanup = [cl] {
    if (Error e = cl->Close()) {
      logger::WithContext(logger::NewErrorContext(ctx::Context::Background(), e)).Errorf("关闭etcd错误");
    }
  };
  return std::make_tuple(cl, cleanup);
}

}  // namespace service::etcd

namespace json {
// Numbers count nanoseconds, so 1500000000 is 1.5 s. A failed decode leaves d as it was.
Error Codec<service::etcd::Duration>::Decode(const Value& v, service::etcd::Duration& d) {
  // null keeps the value d already has, for example a default.
  if (v.is_null()) return nullptr;
  if (v.is_number_integer()) {
    d.value = std::chrono::nanoseconds(v.get<int64_t>());
    return nullptr;
  }
  if (v.is_number()) {
    // The cast cuts off the fraction: 2.9 becomes 2 ns.
    d.value = std::chrono::nanoseconds(static_cast<int64_t>(v.get<double>()));
    return nullptr;
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    int64_t n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The whole string must be digits to count as nanoseconds: "5000000000" is 5 s. "5s" stops at
    // the 's', so it goes on to ParseDuration, as does a number too large for 64 bits.
    if (ec == std::errc() && p == s.data() + s.size()) {
      d.value = std::chrono::nanoseconds(n);
      return nullptr;
    }
    auto r = service::timex::ParseDuration(s);
    if (!r) return r.error();
    d.value = *r;
    return nullptr;
  }
  return errors::Errorf("json: cannot decode {} into a duration", v.type_name());
}
}  // namespace json
