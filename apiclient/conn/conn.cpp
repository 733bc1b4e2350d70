/*
 * Turns the instance lists that the registry watch reports into gRPC channels and starts each call
 * on one of them. CreateConn hooks Update to the watch, Update publishes a fresh snapshot under
 * mu_, and Begin takes the current snapshot, waits if it lists nothing, picks an instance and
 * prepares the Call with its deadline, metadata and cancellation. Snapshots are replaced, not
 * edited, so a reader copies the pointer under the lock and reads it after unlocking. Close ends
 * the watch first and then the health streams.
 */
#include <algorithm>
#include <climits>
#include <functional>
#include <random>
#include <set>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "apiclient/conn/stub.h"
#include "apiclient/driver/status.h"
#include "logger/logger.h"

namespace apiclient::conn {
namespace {

// Upper bound on the nodes Update keeps for one connection, and so on its open channels and health
// streams.
constexpr size_t kMaxInstances = 25;

::errors::Error Status(grpc::StatusCode code, std::string msg) {
  // The cast carries the number over unchanged, so driver::Code has to number its codes as gRPC
  // does.
  return std::make_shared<const apiclient::driver::StatusError>(static_cast<apiclient::driver::Code>(code),
                                                                std::move(msg));
}

// gRPC metadata keys must be lowercase. The inner cast matters because std::tolower is undefined
// for negative char values.
std::string Lower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// DEADLINE_EXCEEDED of a call that ended at its caller's deadline.
::errors::Error RequestDeadline(std::string msg) {
  return std::make_shared<const apiclient::driver::StatusError>(apiclient::driver::Code::DeadlineExceeded,
                                                                std::move(msg), ctx::DeadlineExceeded);
}

}  // namespace

::errors::Error StatusToError(const grpc::Status& s, bool request_deadline) {
  if (s.ok()) return nullptr;
  if (request_deadline && s.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
    return RequestDeadline(s.error_message());
  }
  return Status(s.error_code(), s.error_message());
}

// The cancel target is shared with the cancellation callback and holds a raw pointer to the
// context, valid until the destructor clears it.
Call::Call() : context_(std::make_unique<grpc::ClientContext>()), cancel_target_(std::make_shared<CancelTarget>()) {
  cancel_target_->context = context_.get();
}

Call::~Call() {
  cancel_.Reset();
  // a cancellation running right now must not reach the context once it is gone
  std::lock_guard lk(cancel_target_->mu);
  // A callback that already holds the target but takes the lock after this finds null and leaves
  // the context alone.
  cancel_target_->context = nullptr;
}

// The node filter and the seed are settled once here and stay fixed for the connection's life.
Conn::Conn(std::string service, config::Config cfg, std::shared_ptr<CallCredentials> cred)
    : service_(std::move(service)), cfg_(std::move(cfg)), cred_(std::move(cred)) {
  filter_ = filter::Metadata(config::FilterOf(cfg_, service_));
  seed_ = std::random_device{}();
}

Conn::~Conn() { watch_.reset(); }

std::vector<filter::Node> Conn::Passing() const {
  std::shared_ptr<const Snapshot> s;
  {
    std::lock_guard lk(mu_);
    s = snap_;
  }
  std::vector<filter::Node> out;
  for (const auto& i : s->passing) out.push_back(i->Node());
  return out;
}

// Gives -1 for an address not currently listed and 0 for an instance without a health watch, so a
// caller can tell both from a real count.
int64_t Conn::HealthAnswers(const std::string& address) const {
  std::lock_guard lk(mu_);
  auto it = by_address_.find(address);
  if (it == by_address_.end()) return -1;
  return it->second->Health() ? it->second->Health()->Answers() : 0;
}

int64_t Conn::WatchEvents() const {
  std::lock_guard lk(mu_);
  return watch_ ? watch_->Events() : 0;
}

// Runs on each list from the watch: reduces it to gRPC nodes, caps and filters them, then reuses
// or creates an instance per node and swaps in the new snapshot.
void Conn::Update(const Instances& list) {
  std::vector<filter::Node> nodes;
  for (const auto& inst : list) {
    for (const auto& ep : inst.Endpoints) {
      filter::Node n;
      if (!SplitEndpoint(ep, n.Scheme, n.Address) || n.Scheme != "grpc") continue;
      if (inst.Metadata) n.Metadata = *inst.Metadata;
      nodes.push_back(std::move(n));
      break;
    }
  }
  if (nodes.size() > kMaxInstances) {
    // a fixed random choice per connection, so that connections of many processes spread
    auto rank = [this](const filter::Node& n) { return std::hash<std::string>{}(n.Address) ^ seed_; };
    // The seed does not change, so an address keeps its rank from update to update. With 30 nodes
    // the 25 lowest ranks stay, and a later list with the same addresses selects the same 25.
    std::sort(nodes.begin(), nodes.end(), [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
    nodes.resize(kMaxInstances);
  }
  // The filter sees the nodes left after the cap and runs before mu_ is taken.
  auto passing_nodes = filter_(ctx::Context::Background(), nodes);
  std::multiset<std::string> pass;
  for (const auto& n : passing_nodes) pass.insert(n.Address);

  auto snap = std::make_shared<Snapshot>();
  std::map<std::string, std::shared_ptr<Instance>> by_address;
  {
    std::lock_guard lk(mu_);
    for (auto& n : nodes) {
      std::shared_ptr<Instance> inst;
      auto it = by_address_.find(n.Address);
      // An unchanged node keeps its Instance. Changed metadata gets a new Instance around the same
      // channel and health watch, so the connection stays up; only an unknown address opens a
      // channel.
      if (it != by_address_.end() && it->second->Node().Metadata == n.Metadata) {
        inst = it->second;
      } else if (it != by_address_.end()) {
        inst = std::make_shared<Instance>(n, it->second->Channel(), it->second->Health());
      } else {
        grpc::ChannelArguments args;
        // MiB to bytes, held within the int that gRPC takes: 100 gives 104857600, while 2048 would
        // be one more than INT_MAX and is cut to it.
        const int64_t limit = std::min<int64_t>(cfg_.Limit * 1048576, INT_MAX);
        args.SetMaxReceiveMessageSize(static_cast<int>(limit));
        args.SetMaxSendMessageSize(static_cast<int>(limit));
        auto ch = grpc::CreateCustomChannel(n.Address, grpc::InsecureChannelCredentials(), args);
        inst = std::make_shared<Instance>(n, ch, std::make_shared<HealthWatch>(ch, ""));
      }
      by_address[n.Address] = inst;
      snap->listed.push_back(inst);
      if (pass.count(n.Address) != 0) snap->passing.push_back(inst);
    }
    by_address_ = std::move(by_address);
    snap_ = snap;
  }
  // Wakes the calls that wait in Begin for a first instance.
  changed_.notify_all();
  if (cfg_.Debug) {
    std::string text;
    for (const auto& i : snap->listed) text += (text.empty() ? "" : " ") + i->Node().Address;
    logger::Infof("discovery {}: instances [{}], {} passing", service_, text, snap->passing.size());
  }
}

// Needs a non-empty passing list, since the index is taken modulo its size; Begin checks that
// first. With three instances and a counter of 7 the order tried is 1, 2, 0. If no instance is
// serving, the one whose turn it is gets the call anyway.
std::shared_ptr<Instance> Conn::Pick(const Snapshot& s) {
  const size_t n = s.passing.size();
  const uint64_t start = next_.fetch_add(1, std::memory_order_relaxed);
  // round robin, stepping over instances that say they are not serving or whose channel is failing
  // while another one is fine
  for (size_t k = 0; k < n; ++k) {
    const auto& inst = s.passing[(start + k) % n];
    // GetState(false) reads the state without making an idle channel connect.
    if (inst->Serving() && inst->Channel()->GetState(false) != GRPC_CHANNEL_TRANSIENT_FAILURE) return inst;
  }
  for (size_t k = 0; k < n; ++k) {
    const auto& inst = s.passing[(start + k) % n];
    if (inst->Serving()) return inst;
  }
  return s.passing[start % n];
}

::errors::Result<std::unique_ptr<Call>> Conn::Begin(const ctx::Context& c, const CallOptions& o) {
  using Steady = std::chrono::steady_clock;
  const auto now = Steady::now();
  std::optional<Steady::time_point> deadline = c.Deadline();
  bool own_limit = false;  // the connection's time limit comes before the caller's deadline
  // The earlier limit wins. With Timeout 60, a caller's 10 s deadline stands, while 90 s or none
  // is replaced by 60 s and own_limit is set.
  if (!o.stream) {
    auto limit = now + std::chrono::seconds(cfg_.Timeout);
    if (!deadline || *deadline > limit) {
      deadline = limit;
      own_limit = true;
    }
  }
  if (auto err = ctx::Ended(c)) {
    if (::errors::Is(err, ctx::DeadlineExceeded)) return ::errors::Fail(RequestDeadline(::errors::Text(err)));
    return ::errors::Fail(Status(grpc::StatusCode::CANCELLED, ::errors::Text(err)));
  }

  std::shared_ptr<const Snapshot> snap;
  {
    std::unique_lock lk(mu_);
    snap = snap_;
  }
  if (snap->listed.empty()) {
    // no instance registered yet: wait for one until the call's deadline or the context's end
    auto sub = c.OnDone([this] {
      std::lock_guard lk(mu_);
      changed_.notify_all();
    });
    std::unique_lock lk(mu_);
    auto ready = [&] { return !snap_->listed.empty() || c.Done(); };
    const bool waits = !ready();
    // waiting_ counts the calls waiting now, so only the first of a group logs the warning.
    if (waits && waiting_++ == 0) {
      // a start-up or a call that seems to hang: name what it waits for
      if (deadline) {
        auto left = std::chrono::ceil<std::chrono::seconds>(*deadline - now).count();
        logger::Warnf("discovery {}: 平台服务 {} 没有实例注册在 etcd, 等待其注册(最长{}秒)", service_, service_, left);
      } else {
        logger::Warnf("discovery {}: 平台服务 {} 没有实例注册在 etcd, 等待其注册", service_, service_);
      }
    }
    if (deadline) {
      changed_.wait_until(lk, *deadline, ready);
    } else {
      changed_.wait(lk, ready);
    }
    // The last waiter to leave logs the end of the wait, provided an instance did appear. Calls
    // that never waited leave the counter untouched.
    if (waits && --waiting_ == 0 && !snap_->listed.empty()) {
      logger::Infof("discovery {}: 平台服务 {} 的实例已注册", service_, service_);
    }
    snap = snap_;
    lk.unlock();
    if (snap->listed.empty()) {
      // A cancelled context is reported as CANCELLED. An expired one falls through, where
      // own_limit decides whose deadline the error names.
      if (auto err = c.Err(); err && !::errors::Is(err, ctx::DeadlineExceeded)) {
        return ::errors::Fail(Status(grpc::StatusCode::CANCELLED, ::errors::Text(err)));
      }
      if (!own_limit) return ::errors::Fail(RequestDeadline("Deadline Exceeded"));
      return ::errors::Fail(Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded"));
    }
  }
  // Instances exist but none passes, so the call fails at once instead of waiting.
  if (snap->passing.empty()) {
    return ::errors::Fail(
        Status(grpc::StatusCode::UNAVAILABLE, fmt::format("no instance of {} passes the node filter", service_)));
  }

  auto call = std::make_unique<Call>();
  call->instance_ = Pick(*snap);
  call->request_deadline_ = deadline && !own_limit;
  grpc::ClientContext& cc = *call->context_;
  if (deadline) {
    // The wait above has used up part of the time: 4 s spent of a 10 s deadline leaves 6 s. The
    // rest is moved onto the system clock, which set_deadline takes here.
    auto left = *deadline - Steady::now();
    cc.set_deadline(std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
  const metadata::MD* out = metadata::Outgoing(c);
  if (out) {
    for (const auto& [k, values] : *out) {
      for (const auto& v : values) cc.AddMetadata(k, v);
    }
  }
  if (cred_) {
    auto md = cred_->GetRequestMetadata(c, o.method, out);
    // A credentials error ends the attempt before any request is sent.
    if (!md) return ::errors::Fail(md.error());
    for (const auto& [k, v] : *md) cc.AddMetadata(Lower(k), v);
  }
  // The callback holds the target weakly, so it neither keeps it alive nor touches the context of
  // a destroyed Call.
  std::weak_ptr<Call::CancelTarget> target = call->cancel_target_;
  call->cancel_ = c.OnDone([target] {
    if (auto t = target.lock()) {
      std::lock_guard lk(t->mu);
      if (t->context) t->context->TryCancel();
    }
  });
  return call;
}

::errors::Result<std::shared_ptr<Conn>> CreateConn(const std::string& service, const config::Config& cfg,
                                                   std::shared_ptr<const Registry> registry,
                                                   std::shared_ptr<CallCredentials> cred) {
  config::Config copy = cfg;
  // Defaults go in before the log line, which therefore shows the values in effect.
  if (copy.Timeout == 0) copy.Timeout = 60;
  if (copy.Limit == 0) copy.Limit = 100;
  logger::Infof("grpc create conn,serviceName: {} config: {}", service, config::Masked(copy));
  if (!registry) return ::errors::Fail(::errors::New("discovery: no registry"));
  auto conn = std::make_shared<Conn>(service, copy, std::move(cred));
  // The connection owns the watch, so a strong pointer in the watch's callback would form a cycle
  // and keep both alive.
  std::weak_ptr<Conn> weak = conn;
  auto watch = registry->Watch(service, std::chrono::seconds(copy.Timeout), [weak](const Instances& list) {
    if (auto c = weak.lock()) c->Update(list);
  });
  if (!watch) return ::errors::Fail(watch.error());
  conn->watch_ = std::move(*watch);
  return conn;
}

::errors::Error Close(Conn& c) {
  std::unique_ptr<InstanceWatch> w;
  {
    std::lock_guard lk(c.mu_);
    // The watch is moved out and destroyed with mu_ free, because its callback runs Update, which
    // locks mu_. A second Close finds nothing left and also returns null.
    w = std::move(c.watch_);
  }
  w.reset();
  std::map<std::string, std::shared_ptr<Instance>> dropped;
  {
    std::lock_guard lk(c.mu_);
    dropped.swap(c.by_address_);
  }
  // health streams end with the connection, outside the lock
  for (auto& [_, inst] : dropped) {
    if (inst->Health()) inst->Health()->Stop();
  }
  return nullptr;
}

}  // namespace apiclient::conn
