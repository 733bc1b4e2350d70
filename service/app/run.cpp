#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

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
  int Take() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return slot_.has_value(); });
    int s = *slot_;
    slot_.reset();
    return s;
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
        std::lock_guard lk(mu_);
        if (!slot_) {
          slot_ = static_cast<int>(si.ssi_signo);
          cv_.notify_all();
        }
      }
    }
  }
  int sfd_ = -1, efd_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> slot_;
  std::thread thread_;
};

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
    int s = q->Take();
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
  std::fflush(nullptr);
  // the servers' and clients' own threads may still run: leave without running static destructors
  _exit(status);
}

}  // namespace service::app
