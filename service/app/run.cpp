#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>
#include <thread>
#include <variant>
#include <vector>

#include "errors/exit.h"
#include "logger/logger.h"
#include "service/app/app.h"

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

// Signals wait here while the initialiser runs: one slot, further ones are dropped.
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
  // The next signal, or the quit request that came first.
  std::variant<int, std::pair<int, std::string>> Take() {
    QuitRequest& q = Quits();
    std::unique_lock lk(q.mu);
    q.waiting = &cv_;
    cv_.wait(lk, [&] { return q.request.has_value() || HasSignal(); });
    q.waiting = nullptr;
    if (q.request) return *std::exchange(q.request, std::nullopt);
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
          if (slot_) continue;
          slot_ = static_cast<int>(si.ssi_signo);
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

// Keeps what a quit leaves behind reachable until the process ends.
void Abandon(CleanupFunc f) {
  static auto* kept = new std::vector<CleanupFunc>;  // never destroyed
  static std::mutex mu;
  std::lock_guard lk(mu);
  kept->push_back(std::move(f));
}

}  // namespace

void BlockSignals() {
  sigset_t set = Signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

errors::Error Run(const ctx::Context& c, const std::function<InitFunc()>& make, RunOptions o) {
  BlockSignals();
  std::optional<SignalQueue> q;
  q.emplace();
  InitFunc init = make();
  auto cleanup = init();
  if (!cleanup) return cleanup.error();
  int status = 0;
  for (;;) {
    auto got = q->Take();
    if (auto* quit = std::get_if<std::pair<int, std::string>>(&got)) {
      // Without the clean-up, and without destroying what it holds either: threads still run there (the
      // background part that quit among them), and the process ends now.
      Abandon(std::move(*cleanup));
      if (o.exit) {
        o.exit(quit->first);
        return nullptr;
      }
      return errors::Exit(quit->first, quit->second);
    }
    int s = std::get<int>(got);
    logger::WithContext(c).Infof("接收到信号[{}]", strsignal(s));
    if (s == SIGHUP) continue;
    status = (s == SIGINT || s == SIGTERM || s == SIGQUIT) ? 0 : 1;
    break;
  }
  q.reset();
  if (*cleanup) (*cleanup)();
  logger::WithContext(c).Infof("服务退出");
  if (o.pause) {
    o.pause(std::chrono::seconds(1));
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (o.exit) {
    o.exit(status);
    return nullptr;
  }
  return errors::Exit(status, "服务退出");
}

void Quit(int status, std::string text) {
  QuitRequest& q = Quits();
  std::lock_guard lk(q.mu);
  if (!q.request) q.request.emplace(status, std::move(text));
  if (q.waiting) q.waiting->notify_all();
}

}  // namespace service::app
