#include "service/util/memtrim/memtrim.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

namespace service::util::memtrim {

void LimitArenas() {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables != nullptr && std::strstr(tunables, "arena_max") != nullptr) return;
  mallopt(M_ARENA_MAX, kArenas);
}

struct Trimmer::State {
  std::mutex mu;
  bool pending = false;
  bool gone = false;
  std::function<void()> trim;
};

Trimmer::Trimmer(ctx::Scheduler& s, Options o) : s_(s), delay_(o.Delay), state_(std::make_shared<State>()) {
  state_->trim = o.Trim ? std::move(o.Trim) : [] { malloc_trim(0); };
}

Trimmer::~Trimmer() {
  std::lock_guard lk(state_->mu);
  state_->gone = true;
}

void Trimmer::Soon() {
  {
    std::lock_guard lk(state_->mu);
    if (state_->pending || state_->gone) return;
    state_->pending = true;
  }
  // A one-time chore that holds only the shared state, so nobody waits for a trim under way.
  s_.After(delay_, [st = state_] {
      {
        std::lock_guard lk(st->mu);
        st->pending = false;
        if (st->gone) return;
      }
      st->trim();
    }).Detach();
}

}  // namespace service::util::memtrim
