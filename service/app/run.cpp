#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <thread>
#include <variant>
#include <vector>

#include "errors/exit.h"
#include "logger/logger.h"
#include "service/app/app.h"
#include "service/util/executor/stop.h"

namespace service::app {

namespace {

sigset_t Signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) sigaddset(&set, s);
  return set;
}

// A Quit not yet taken by Run.
struct QuitRequest {
  std::mutex mu;
  std::condition_variable* waiting = nullptr;  // the Run that waits, if any
  std::optional<std::pair<int, std::string>> request;
};
QuitRequest& Quits() {
  static auto* q = new QuitRequest;  // Quit may come from a thread that outlives everything
  return *q;
}

// Signals wait here for Run: one slot, further ones are dropped, except that a stop takes the place of
// a hang-up.
class SignalQueue {
 public:
  SignalQueue() {
    sigset_t set = Signals();
    sfd_ = signalfd(-1, &set, SFD_CLOEXEC);
    efd_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { Loop(); });
  }
  ~SignalQueue() {
    uint64_t one = 1;
    (void)!write(efd_, &one, sizeof one);
    thread_.join();
    close(sfd_);
    close(efd_);
  }
  // The quit request, else nothing once `ready` holds (checked under Quits().mu; whoever makes it hold
  // notifies Quits().waiting under that lock), else the next signal.
  std::variant<std::monostate, int, std::pair<int, std::string>> Take(const std::function<bool()>& ready = {}) {
    QuitRequest& q = Quits();
    std::unique_lock lk(q.mu);
    q.waiting = &cv_;
    cv_.wait(lk, [&] { return q.request.has_value() || HasSignal() || (ready && ready()); });
    q.waiting = nullptr;
    if (q.request) return *std::exchange(q.request, std::nullopt);
    // a signal that came with `ready` stays for the next Take
    if (ready && ready()) return std::monostate{};
    std::lock_guard g(mu_);
    return *std::exchange(slot_, std::nullopt);
  }

 private:
  void Loop() {
    for (;;) {
      pollfd fds[2] = {{sfd_, POLLIN, 0}, {efd_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (fds[0].revents) {
        signalfd_siginfo si{};
        if (read(sfd_, &si, sizeof si) != sizeof si) continue;
        {
          std::lock_guard lk(mu_);
          const int s = static_cast<int>(si.ssi_signo);
          // a stop outranks a hang-up not taken yet: SIGHUP then SIGTERM must still stop
          if (slot_ && !(*slot_ == SIGHUP && s != SIGHUP)) continue;
          slot_ = s;
        }
        std::lock_guard lk(Quits().mu);  // Take waits under it
        cv_.notify_all();
      }
    }
  }
  bool HasSignal() {
    std::lock_guard lk(mu_);
    return slot_.has_value();
  }
  int sfd_ = -1, efd_ = -1;
  std::mutex mu_;               // guards slot_
  std::condition_variable cv_;  // waited on under Quits().mu
  std::optional<int> slot_;
  std::thread thread_;
};

// Keeps what an early end leaves behind (a clean-up not run, an initialiser still running) reachable
// and undestroyed until the process ends: threads still run there, and destroying a joinable thread
// aborts the process.
void Abandon(std::shared_ptr<void> what) {
  static auto* kept = new std::vector<std::shared_ptr<void>>;  // never destroyed
  static std::mutex mu;
  std::lock_guard lk(mu);
  kept->push_back(std::move(what));
}

}  // namespace

void BlockSignals() {
  sigset_t set = Signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

namespace {

// The initialiser's run on a thread of its own, so that a stop signal need not wait for it.
struct Start {
  std::optional<errors::Result<CleanupFunc>> result;  // set under Quits().mu
  std::thread thread;
};

// Runs `stop` (a clean-up, and the end of what it holds) on a thread of its own. With a limit, the
// process's stop begins: the pools' joins give up at its deadline, and this gives up on `stop` when one
// does, or shortly after the deadline when `stop` has not returned by itself (waiting for something
// else). False when it gave up; `stop` and its thread are then left alone.
bool StopWithin(const ctx::Context& c, std::function<void()> stop, std::chrono::milliseconds limit) {
  struct Stopping {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false, abandoned = false;
  };
  auto st = std::make_shared<Stopping>();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (limit.count() > 0) {
    service::executor::BeginStop(deadline, [st] {
      std::lock_guard lk(st->mu);
      st->abandoned = true;
      st->cv.notify_all();
    });
  }
  auto work = std::make_shared<std::function<void()>>(std::move(stop));
  std::thread t([work, st] {
    (*work)();
    *work = nullptr;
    std::lock_guard lk(st->mu);
    st->ended = true;
    st->cv.notify_all();
  });
  std::unique_lock lk(st->mu);
  auto done = [&] { return st->ended || st->abandoned; };
  if (limit.count() > 0) {
    // a pool that gives up at the deadline names itself first
    st->cv.wait_until(lk, deadline + std::chrono::milliseconds(250), done);
  } else {
    st->cv.wait(lk, done);
  }
  if (st->ended) {
    lk.unlock();
    t.join();
    service::executor::EndStop();
    return true;
  }
  bool named = st->abandoned;
  lk.unlock();
  t.detach();
  Abandon(work);
  if (!named) {
    logger::WithContext(c).Warnf("停止超时,放弃未结束的工作: 清理未在{}毫秒内完成", limit.count());
    service::executor::NameAbandoned();  // what the clean-up still held, by what it was
  }
  return false;
}

}  // namespace

errors::Error Run(const ctx::Context& c, const std::function<InitFunc()>& make, RunOptions o) {
  BlockSignals();
  std::optional<SignalQueue> q;
  q.emplace();
  auto end = [&](int status, std::string text) -> errors::Error {
    if (o.exit) {
      o.exit(status);
      return nullptr;
    }
    return errors::Exit(status, std::move(text));
  };

  auto start = std::make_shared<Start>();
  start->thread = std::thread([init = make(), start] {
    auto r = init();
    QuitRequest& quits = Quits();
    std::lock_guard lk(quits.mu);
    start->result = std::move(r);
    if (quits.waiting) quits.waiting->notify_all();
  });
  // Until the initialiser returns, SIGHUP is ignored and the other signals end the start-up at once:
  // the applications stop (and deregister), its clean-ups never run, and the process ends with status 0.
  for (;;) {
    auto got = q->Take([&] { return start->result.has_value(); });
    if (std::holds_alternative<std::monostate>(got)) break;
    if (auto* quit = std::get_if<std::pair<int, std::string>>(&got)) {
      start->thread.detach();
      Abandon(start);  // with the clean-up the initialiser may still give
      return end(quit->first, quit->second);
    }
    int s = std::get<int>(got);
    logger::WithContext(c).Infof("接收到信号[{}]", strsignal(s));
    if (s == SIGHUP) continue;
    logger::WithContext(c).Infof("启动未完成, 停止启动");
    StopWithin(c, StopAll, o.stop_limit);
    start->thread.detach();
    Abandon(start);
    logger::WithContext(c).Infof("服务退出");
    return end(0, "服务退出");
  }
  start->thread.join();
  auto cleanup = std::move(*start->result);
  if (!cleanup) return cleanup.error();
  if (o.started) o.started();

  int status = 0;
  for (;;) {
    auto got = q->Take();
    if (auto* quit = std::get_if<std::pair<int, std::string>>(&got)) {
      // without the clean-up, and without destroying what it holds either: threads still run there
      // (the background part that quit among them), and the process ends now
      Abandon(std::make_shared<CleanupFunc>(std::move(*cleanup)));
      return end(quit->first, quit->second);
    }
    int s = std::get<int>(got);
    logger::WithContext(c).Infof("接收到信号[{}]", strsignal(s));
    if (s == SIGHUP) continue;
    status = (s == SIGINT || s == SIGTERM || s == SIGQUIT) ? 0 : 1;
    break;
  }
  q.reset();
  bool whole = StopWithin(
      c,
      [f = std::move(*cleanup)]() mutable {
        if (f) f();
        f = nullptr;  // what the clean-up holds ends here too, within the limit
      },
      o.stop_limit);
  logger::WithContext(c).Infof("服务退出");
  if (!whole) return end(status, "服务退出");  // the limit is spent
  if (o.pause) {
    o.pause(std::chrono::seconds(1));
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return end(status, "服务退出");
}

void Quit(int status, std::string text) {
  QuitRequest& q = Quits();
  std::lock_guard lk(q.mu);
  if (!q.request) q.request.emplace(status, std::move(text));
  if (q.waiting) q.waiting->notify_all();
}

}  // namespace service::app
