// Request contexts: immutable, cheap to copy, carrying a cancellation signal, an optional deadline and
// typed values. Every wait in the service (a driver's reply, a Redis, SQL or gRPC call, a script) ends
// when its context ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "errors/errors.h"

namespace ctx {

class Clock;
using Time = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// The errors a context ends with.
extern const errors::Error Canceled;          // "context canceled"
extern const errors::Error DeadlineExceeded;  // "context deadline exceeded"

// A typed key: its address is its identity, so declare keys as static or namespace-scope constants.
template <class T>
class Key {
 public:
  constexpr explicit Key(const char* name) : name_(name) {}
  const char* Name() const { return name_; }

 private:
  const char* name_;
};

namespace detail {
struct CancelState;
struct Node;
}  // namespace detail

// Removes a done-callback when destroyed before the callback ran.
class Subscription {
 public:
  Subscription() = default;
  Subscription(std::weak_ptr<detail::CancelState> s, uint64_t id) : state_(std::move(s)), id_(id) {}
  Subscription(Subscription&& o) noexcept : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}
  Subscription& operator=(Subscription&& o) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { Reset(); }
  void Reset();

 private:
  std::weak_ptr<detail::CancelState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The background context: never ends, holds no values.
  Context() = default;
  static Context Background() { return Context(); }

  // nullptr while the context runs; Canceled or DeadlineExceeded (or the cause given to the
  // cancel function) once it has ended.
  errors::Error Err() const;
  bool Done() const { return Err() != nullptr; }
  std::optional<SteadyTime> Deadline() const;
  // Time left before the deadline (nullopt without one; zero or less once passed).
  std::optional<Duration> Remaining() const;

  // Blocks until the context ends or `d` has passed; true when it ended.
  bool WaitFor(Duration d) const;
  // Blocks until the context ends (forever for one that cannot end).
  void Wait() const;

  // Runs f once when the context ends: at once on this thread when it already has, else on the thread
  // that ends it. Keep the Subscription while the callback may run.
  [[nodiscard]] Subscription OnDone(std::function<void()> f) const;

  // Whether another copy of this context, or a context made from it, exists.
  bool Shared() const { return node_.use_count() > 1; }

  template <class T>
  const T* Value(const Key<T>& key) const {
    return static_cast<const T*>(FindValue(&key));
  }

 private:
  friend struct ContextAccess;
  explicit Context(std::shared_ptr<const detail::Node> n) : node_(std::move(n)) {}
  const void* FindValue(const void* key) const;
  std::shared_ptr<const detail::Node> node_;
};

// Ends the context it came from (and its children). Calling it again does nothing.
using CancelFunc = std::function<void()>;
// Ends the context with the given error as its Err().
using CancelCauseFunc = std::function<void(errors::Error)>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
// Deadlines on an injected clock: the context ends when `clock` reaches the deadline, so a test ends
// it by moving a FakeClock. Deadline() and Remaining() report it in steady time as it stood when the
// context was made (what I/O limits need). On SystemClock() these are the steady forms above.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock& clock, Time deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock& clock, Duration timeout);
// The parent's values without its cancellation: for work that must outlive the request.
Context WithoutCancel(const Context& parent);

// --- the request's deadline, told in one way everywhere. A context's timer may end it a little after
// its deadline has passed (the timer thread's lag under load), while the waits on it (a Redis or gRPC
// call, a statement) end at the deadline by the clock; so the clock decides, not Err() alone.

// Whether c's deadline has passed by the steady clock, or c has ended with DeadlineExceeded (a deadline
// on an injected clock, or a cause that wraps it).
bool Expired(const Context& c);
// c.Err(), or DeadlineExceeded once the deadline has passed by the clock before the timer ended c.
errors::Error Ended(const Context& c);
// Whether `err` is what the end of c's deadline brought about: the deadline has passed (Expired) and
// err is, or wraps, DeadlineExceeded. A limit of its own that ended a step while the request still runs
// is not the request's deadline.
bool IsDeadline(const Context& c, const errors::Error& err);

Context WithValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value);
template <class T>
Context WithValue(const Context& parent, const Key<T>& key, T value) {
  return WithValueErased(parent, &key, std::make_shared<const T>(std::move(value)));
}

}  // namespace ctx
