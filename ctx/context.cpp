#include "ctx/context.h"

#include "ctx/clock.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

namespace ctx {

const errors::Error Canceled = errors::Plain("context canceled");
const errors::Error DeadlineExceeded = errors::Plain("context deadline exceeded");

namespace detail {

struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  std::condition_variable cv;
  errors::Error err;
  std::atomic<bool> done{false};
  std::optional<SteadyTime> deadline;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  Subscription parent_sub;  // our registration with the parent's state
  uint64_t timer_id = 0;
  Timer clock_timer;  // the deadline of an injected clock

  void Cancel(errors::Error e);
  errors::Error Err() {
    if (!done.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard lk(mu);
    return err;
  }
};

struct Node {
  std::shared_ptr<const Node> parent;
  const void* key = nullptr;
  std::shared_ptr<const void> value;
  std::shared_ptr<CancelState> cancel;  // nearest cancel state, or null for one that never ends
};

// One thread ends contexts at their deadlines.
class Timers {
 public:
  static Timers& Get() {
    static Timers* t = new Timers();  // lives until exit: contexts may end during static destruction
    return *t;
  }
  uint64_t Add(SteadyTime at, std::weak_ptr<CancelState> s) {
    std::lock_guard lk(mu_);
    uint64_t id = ++next_;
    queue_.emplace(at, id);
    states_.emplace(id, Entry{at, std::move(s)});
    if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
    cv_.notify_one();
    return id;
  }
  void Remove(uint64_t id) {
    std::lock_guard lk(mu_);
    auto it = states_.find(id);
    if (it == states_.end()) return;
    queue_.erase({it->second.at, id});
    states_.erase(it);
  }

 private:
  struct Entry {
    SteadyTime at;
    std::weak_ptr<CancelState> state;
  };
  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto [at, id] = *queue_.begin();
      if (std::chrono::steady_clock::now() < at) {
        cv_.wait_until(lk, at);
        continue;
      }
      queue_.erase(queue_.begin());
      auto it = states_.find(id);
      std::weak_ptr<CancelState> w;
      if (it != states_.end()) {
        w = std::move(it->second.state);
        states_.erase(it);
      }
      lk.unlock();
      if (auto s = w.lock()) s->Cancel(DeadlineExceeded);
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::pair<SteadyTime, uint64_t>> queue_;
  std::unordered_map<uint64_t, Entry> states_;
  uint64_t next_ = 0;
  std::thread thread_;
};

void CancelState::Cancel(errors::Error e) {
  std::map<uint64_t, std::function<void()>> cbs;
  uint64_t tid = 0;
  Timer ct;
  {
    std::lock_guard lk(mu);
    if (done.load(std::memory_order_relaxed)) return;
    err = std::move(e);
    done.store(true, std::memory_order_release);
    cbs.swap(callbacks);
    tid = std::exchange(timer_id, 0);
    ct = std::move(clock_timer);
  }
  cv.notify_all();
  if (tid) Timers::Get().Remove(tid);
  ct.Stop();
  parent_sub.Reset();
  for (auto& [id, f] : cbs) f();
}

}  // namespace detail

using detail::CancelState;
using detail::Node;

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void Subscription::Reset() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) {
    std::lock_guard lk(s->mu);
    s->callbacks.erase(id_);
  }
  state_.reset();
  id_ = 0;
}

struct ContextAccess {
  static Context Make(std::shared_ptr<const Node> n) { return Context(std::move(n)); }
  static const std::shared_ptr<const Node>& NodeOf(const Context& c) { return c.node_; }
};

namespace {

std::shared_ptr<CancelState> StateOf(const Context& c) {
  auto& n = ContextAccess::NodeOf(c);
  return n ? n->cancel : nullptr;
}

// A new cancel state below the parent's: it ends when the parent ends.
std::pair<Context, std::shared_ptr<CancelState>> NewChild(const Context& parent) {
  auto state = std::make_shared<CancelState>();
  auto ps = StateOf(parent);
  if (ps) {
    std::weak_ptr<CancelState> w = state;
    std::weak_ptr<CancelState> wp = ps;
    std::unique_lock lk(ps->mu);
    if (ps->done.load(std::memory_order_relaxed)) {
      auto e = ps->err;
      lk.unlock();
      state->Cancel(e);
    } else {
      uint64_t id = ps->next_id++;
      ps->callbacks.emplace(id, [w, wp] {
        auto s = w.lock();
        auto p = wp.lock();
        if (s && p) s->Cancel(p->Err());
      });
      lk.unlock();
      state->parent_sub = Subscription(ps, id);
    }
    state->deadline = ps->deadline;
  }
  auto node = std::make_shared<Node>();
  node->parent = ContextAccess::NodeOf(parent);
  node->cancel = state;
  return {ContextAccess::Make(std::move(node)), state};
}

}  // namespace

errors::Error Context::Err() const {
  auto s = StateOf(*this);
  return s ? s->Err() : nullptr;
}

std::optional<SteadyTime> Context::Deadline() const {
  auto s = StateOf(*this);
  if (!s) return std::nullopt;
  std::lock_guard lk(s->mu);
  return s->deadline;
}

std::optional<Duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  return *d - std::chrono::steady_clock::now();
}

bool Context::WaitFor(Duration d) const {
  auto s = StateOf(*this);
  if (!s) {
    std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock lk(s->mu);
  return s->cv.wait_for(lk, d, [&] { return s->done.load(std::memory_order_relaxed); });
}

void Context::Wait() const {
  auto s = StateOf(*this);
  if (!s) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lk(s->mu);
  s->cv.wait(lk, [&] { return s->done.load(std::memory_order_relaxed); });
}

Subscription Context::OnDone(std::function<void()> f) const {
  auto s = StateOf(*this);
  if (!s) return {};
  std::unique_lock lk(s->mu);
  if (s->done.load(std::memory_order_relaxed)) {
    lk.unlock();
    f();
    return {};
  }
  uint64_t id = s->next_id++;
  s->callbacks.emplace(id, std::move(f));
  return Subscription(s, id);
}

const void* Context::FindValue(const void* key) const {
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto [c, state] = NewChild(parent);
  std::weak_ptr<CancelState> w = state;
  return {c, [w] {
            if (auto s = w.lock()) s->Cancel(Canceled);
          }};
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto [c, state] = NewChild(parent);
  std::weak_ptr<CancelState> w = state;
  return {c, [w](errors::Error e) {
            if (auto s = w.lock()) s->Cancel(e ? std::move(e) : Canceled);
          }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  auto pd = parent.Deadline();
  if (pd && *pd <= deadline) return WithCancel(parent);  // the parent ends first anyway
  auto [c, state] = NewChild(parent);
  std::weak_ptr<CancelState> w = state;
  if (deadline <= std::chrono::steady_clock::now()) {
    {
      std::lock_guard lk(state->mu);
      state->deadline = deadline;
    }
    state->Cancel(DeadlineExceeded);
  } else {
    uint64_t id = detail::Timers::Get().Add(deadline, w);
    std::lock_guard lk(state->mu);
    state->deadline = deadline;
    if (!state->done.load(std::memory_order_relaxed)) {
      state->timer_id = id;
    } else {
      detail::Timers::Get().Remove(id);
    }
  }
  return {c, [w] {
            if (auto s = w.lock()) s->Cancel(Canceled);
          }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock& clock, Time deadline) {
  auto left = deadline - clock.Now();
  auto steady = std::chrono::steady_clock::now() + std::chrono::duration_cast<Duration>(left);
  if (&clock == &SystemClock()) return WithDeadline(parent, steady);
  auto [c, state] = NewChild(parent);
  std::weak_ptr<CancelState> w = state;
  {
    std::lock_guard lk(state->mu);
    if (!state->deadline || steady < *state->deadline) state->deadline = steady;
  }
  if (left <= Duration::zero()) {
    state->Cancel(DeadlineExceeded);
  } else {
    Timer t = clock.AddTimer(deadline, [w] {
      if (auto s = w.lock()) s->Cancel(DeadlineExceeded);
    });
    std::unique_lock lk(state->mu);
    if (!state->done.load(std::memory_order_relaxed)) {
      state->clock_timer = std::move(t);
    } else {
      lk.unlock();
      t.Stop();
    }
  }
  return {c, [w] {
            if (auto s = w.lock()) s->Cancel(Canceled);
          }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock& clock, Duration timeout) {
  return WithDeadline(parent, clock, clock.Now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout));
}

Context WithoutCancel(const Context& parent) {
  auto node = std::make_shared<Node>();
  node->parent = ContextAccess::NodeOf(parent);
  return ContextAccess::Make(std::move(node));
}

Context WithValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto node = std::make_shared<Node>();
  node->parent = ContextAccess::NodeOf(parent);
  node->key = key;
  node->value = std::move(value);
  node->cancel = StateOf(parent);
  return ContextAccess::Make(std::move(node));
}

}  // namespace ctx
