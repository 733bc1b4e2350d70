/*
 * Builds contexts as a chain of constant nodes, each pointing to its parent, so that a value
 * lookup walks upwards while cancellation goes through a shared CancelState. A child with its own
 * state registers a callback with its parent's state, and ending the parent runs that callback,
 * which ends the child with the same error. Deadlines are timers that make the same Cancel call.
 * Callbacks and timers hold states weakly, so the nodes decide how long a state lives.
 */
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

// mu guards err, callbacks, next_id and timer. done goes from false to true once, under mu, so a
// waiter on cv can't miss the change between its check and its wait.
struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  std::condition_variable cv;
  errors::Error err;
  std::atomic<bool> done{false};
  std::optional<SteadyTime> deadline;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  Subscription parent_sub;  // our registration with the parent's state
  Timer timer;              // the deadline, on steady time or an injected clock

  void Cancel(errors::Error e);
  errors::Error Err() {
    // Lets a poll of a live context skip the mutex; err is read only once done is seen.
    if (!done.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard lk(mu);
    return err;
  }
};

// cancel is copied down from the parent when a node adds no state of its own, so finding it never
// needs a walk.
struct Node {
  std::shared_ptr<const Node> parent;
  const void* key = nullptr;
  std::shared_ptr<const void> value;
  std::shared_ptr<CancelState> cancel;  // nearest cancel state, or null for one that never ends
};

// The first call wins and later ones leave err alone. Callbacks run after mu is released because a
// child's Cancel resets its parent_sub, which locks this same mutex and would otherwise deadlock.
void CancelState::Cancel(errors::Error e) {
  std::map<uint64_t, std::function<void()>> cbs;
  Timer t;
  {
    std::lock_guard lk(mu);
    if (done.load(std::memory_order_relaxed)) return;
    err = std::move(e);
    done.store(true, std::memory_order_release);
    cbs.swap(callbacks);
    t = std::move(timer);
  }
  cv.notify_all();
  t.Stop();
  parent_sub.Reset();
  for (auto& [id, f] : cbs) f();
}

}  // namespace detail

using detail::CancelState;
using detail::Node;

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    // Without this the old id would be lost and its callback would stay registered.
    Reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

// Once Cancel has swapped the callbacks out there is nothing left to erase, so a callback may
// still run after this returns.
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
    // Checking done and registering under one lock leaves no gap in which the parent could end
    // unnoticed by the child.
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

// True means the context ended, false that d passed first.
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

// On an ended context f runs at once on the caller's thread, with the lock released so that f may
// use this context. Otherwise it runs on the thread that cancels.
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

// Keys compare by address and the nearest node wins, so a child's value hides its parent's.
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
            // A null cause becomes Canceled, since a null Err() means still running.
            if (auto s = w.lock()) s->Cancel(e ? std::move(e) : Canceled);
          }};
}

namespace {

// Arms the deadline of a new state: `add` makes the timer that ends it, unless it has ended already.
template <class Add>
void ArmDeadline(const std::shared_ptr<CancelState>& state, bool passed, Add add) {
  if (passed) {
    state->Cancel(DeadlineExceeded);
    return;
  }
  std::weak_ptr<CancelState> w = state;
  Timer t = add([w] {
    if (auto s = w.lock()) s->Cancel(DeadlineExceeded);
  });
  // The timer may fire, or the parent end, before the handle is stored. Cancel then found no timer
  // to stop, so it is stopped here.
  std::unique_lock lk(state->mu);
  if (!state->done.load(std::memory_order_relaxed)) {
    state->timer = std::move(t);
  } else {
    lk.unlock();
    t.Stop();
  }
}

CancelFunc CancelOf(const std::shared_ptr<CancelState>& state) {
  std::weak_ptr<CancelState> w = state;
  return [w] {
    if (auto s = w.lock()) s->Cancel(Canceled);
  };
}

}  // namespace

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  auto pd = parent.Deadline();
  // With a parent due in 2 s and a deadline in 5 s, the child keeps the 2 s and needs no timer.
  if (pd && *pd <= deadline) return WithCancel(parent);  // the parent ends first anyway
  auto [c, state] = NewChild(parent);
  {
    std::lock_guard lk(state->mu);
    state->deadline = deadline;
  }
  ArmDeadline(state, deadline <= std::chrono::steady_clock::now(),
              [&](std::function<void()> f) { return detail::AddSteadyTimer(deadline, std::move(f)); });
  return {c, CancelOf(state)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock& clock, Time deadline) {
  auto left = deadline - clock.Now();
  // Deadline() and Remaining() use steady time, so the distance is carried over: a clock at 100 s
  // with a deadline of 130 s gives steady now plus 30 s. The timer itself still follows the given
  // clock.
  auto steady = std::chrono::steady_clock::now() + std::chrono::duration_cast<Duration>(left);
  if (&clock == &SystemClock()) return WithDeadline(parent, steady);
  auto [c, state] = NewChild(parent);
  {
    std::lock_guard lk(state->mu);
    if (!state->deadline || steady < *state->deadline) state->deadline = steady;
  }
  ArmDeadline(state, left <= Duration::zero(),
              [&](std::function<void()> f) { return clock.AddTimer(deadline, std::move(f)); });
  return {c, CancelOf(state)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock& clock, Duration timeout) {
  return WithDeadline(parent, clock,
                      clock.Now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout));
}

// cancel stays null, so neither the parent's end nor its deadline applies, while values are still
// found through the parent link.
Context WithoutCancel(const Context& parent) {
  auto node = std::make_shared<Node>();
  node->parent = ContextAccess::NodeOf(parent);
  return ContextAccess::Make(std::move(node));
}

bool Expired(const Context& c) {
  // The time is checked first because the timer may not have fired yet. The error check covers an
  // injected clock that reached the deadline ahead of steady time.
  if (auto d = c.Deadline(); d && std::chrono::steady_clock::now() >= *d) return true;
  return errors::Is(c.Err(), DeadlineExceeded);
}

errors::Error Ended(const Context& c) {
  // A recorded error takes precedence: a context canceled 1 s into a 5 s limit still reports
  // Canceled at 6 s.
  if (auto e = c.Err()) return e;
  return Expired(c) ? DeadlineExceeded : nullptr;
}

// Both tests are needed, since err may come from a shorter limit set elsewhere while c still has
// time left.
bool IsDeadline(const Context& c, const errors::Error& err) { return errors::Is(err, DeadlineExceeded) && Expired(c); }

Context WithValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto node = std::make_shared<Node>();
  node->parent = ContextAccess::NodeOf(parent);
  node->key = key;
  node->value = std::move(value);
  // Sharing the parent's state means a value node needs no registration and ends together with the
  // parent.
  node->cancel = StateOf(parent);
  return ContextAccess::Make(std::move(node));
}

}  // namespace ctx
