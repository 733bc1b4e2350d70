// Hands freed heap memory back to the system a short while after frees in bulk (drivers leaving).
// glibc's malloc keeps what it freed in its arenas, and a connection's memory is spread over the arenas
// of gRPC's threads: without a trim, a process that once held many drivers keeps their memory after they
// left (1.7 GB for 10,000 services, 150 MB once trimmed).
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "ctx/scheduler.h"

namespace service::util::memtrim {

// Lets glibc's malloc keep at most kArenas arenas instead of eight per core. Memory that drivers
// leaving free on gRPC's threads is spread over every arena those threads used, and each arena gives
// back only the pages it has wholly free: with fewer arenas less of it stays behind (bench_link's churn
// of 60 rounds on 8 cores: 71-72 MiB with the default, 67 MiB with four), and an HTTP request costs the
// same CPU (bench_http). Call first thing in main, before any thread starts; an arena_max of
// GLIBC_TUNABLES is left as the operator set it.
inline constexpr int kArenas = 4;
void LimitArenas();

class Trimmer {
 public:
  struct Options {
    std::chrono::milliseconds Delay{1000};  // from the first Soon() after a trim to the next trim
    std::function<void()> Trim;             // malloc_trim(0) when not given
  };
  explicit Trimmer(ctx::Scheduler& s, Options o);
  explicit Trimmer(ctx::Scheduler& s) : Trimmer(s, Options{}) {}
  ~Trimmer();  // a pending trim does not run
  Trimmer(const Trimmer&) = delete;
  Trimmer& operator=(const Trimmer&) = delete;

  // Memory was freed in bulk: one trim, Delay after the first call since the last trim began, however
  // many calls come meanwhile.
  void Soon();

 private:
  struct State;
  ctx::Scheduler& s_;
  const std::chrono::milliseconds delay_;
  // shared with the scheduled trim, which may outlive the Trimmer
  std::shared_ptr<State> state_;
};

}  // namespace service::util::memtrim
