// Script VM costs: a new VM from the start-up snapshot, a warm handler call, memory per cached VM, and
// calls of different scripts from several threads (compare items_per_second of threads:1 and threads:8).
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "jsvm/jsvm.h"

namespace {

// Times script VMs at several depths: creating and loading one, calling a handler through the
// cache, calling it directly on a VM, and calling from several threads; one more benchmark
// measures resident memory. The benchmarks prepare their arguments, and where needed a first call,
// ahead of the timed loop. A failure there marks the run as skipped, and the loop then makes no
// iterations.
const ctx::Context kBg = ctx::Context::Background();
constexpr const char* kScript = "function handler(p) { return { v: p.v * 2, tag: p.tag }; }";

// Reads the second field of statm, the resident pages; the first is read only to get past it. With
// 4096-byte pages, 5000 pages give 20480000 bytes. An unreadable file gives 0.
long RssBytes() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, rss = 0;
  f >> pages >> rss;
  return rss * sysconf(_SC_PAGESIZE);
}

void BM_NewVmFromSnapshot(benchmark::State& state) {
  // Runs outside the timed loop, so start-up is not part of the figure.
  if (auto e = jsvm::Init()) state.SkipWithError(errors::Text(e).c_str());
  for (auto _ : state) {
    auto vm = jsvm::GetVm();
    if (!vm || vm->Load(kBg, kScript)) state.SkipWithError("no VM");
  }
}
BENCHMARK(BM_NewVmFromSnapshot)->Unit(benchmark::kMillisecond);

void BM_WarmCall(benchmark::State& state) {
  jsvm::Cache cache;
  std::vector<json::Value> args{json::Value::parse(R"({"v":21,"tag":"t-1"})")};
  // The untimed first call takes the cost of a script the new cache has not seen, leaving warm
  // calls for the loop.
  if (!cache.Run(kBg, kScript, args)) state.SkipWithError("script failed");
  for (auto _ : state) {
    auto r = cache.Run(kBg, kScript, args);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_WarmCall)->Unit(benchmark::kMicrosecond);

// The same call straight on a VM, without the cache's lookup and lock.
void BM_VmCall(benchmark::State& state) {
  auto vm = jsvm::GetVm();
  // vm is tested before Load is called on it. After a skip the loop body never runs, so Call is
  // not reached without a VM.
  if (!vm || vm->Load(kBg, kScript)) state.SkipWithError("no VM");
  std::vector<json::Value> args{json::Value::parse(R"({"v":21,"tag":"t-1"})")};
  for (auto _ : state) {
    auto r = vm->Call(kBg, args);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_VmCall)->Unit(benchmark::kMicrosecond);

// The floor: a number in, a number out.
void BM_VmCallNumber(benchmark::State& state) {
  auto vm = jsvm::GetVm();
  if (!vm || vm->Load(kBg, "function handler(x) { return x + 1; }")) state.SkipWithError("no VM");
  std::vector<json::Value> args{json::Value(41)};
  for (auto _ : state) {
    auto r = vm->Call(kBg, args);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_VmCallNumber)->Unit(benchmark::kMicrosecond);

void BM_RssPerVm(benchmark::State& state) {
  constexpr int kVms = 50;
  for (auto _ : state) {
    // Keeps all the VMs alive until the second RSS reading; it must outlive that line.
    std::vector<jsvm::VM> vms;
    long before = RssBytes();
    for (int i = 0; i < kVms; ++i) {
      auto vm = jsvm::GetVm();
      // Each VM also makes one call, so memory taken by loading and first use is counted.
      if (!vm || vm->Load(kBg, kScript) || !vm->Call(kBg, std::vector<json::Value>{json::Value::parse(R"({"v":1})")})) {
        state.SkipWithError("no VM");
        return;
      }
      vms.push_back(std::move(*vm));
    }
    // Growth of 104857600 bytes over 50 VMs gives 2.0.
    state.counters["MB_per_vm"] = static_cast<double>(RssBytes() - before) / kVms / (1024.0 * 1024.0);
  }
}
// One iteration only: a second could reuse pages freed by the first and show too little growth.
BENCHMARK(BM_RssPerVm)->Iterations(1)->Unit(benchmark::kMillisecond);

jsvm::Cache& SharedCache() {
  // Initialised once even when threads arrive together, and never deleted, so no destructor runs
  // at exit.
  static jsvm::Cache* c = new jsvm::Cache();
  return *c;
}

// Each thread calls a script of its own.
void BM_ScriptsInParallel(benchmark::State& state) {
  // The index sits in a trailing script comment, so the texts differ between threads while the
  // work stays the same.
  std::string script = "function handler(p) { _state.n = (_state.n || 0) + p.v; return _state.n; } // " +
                       std::to_string(state.thread_index());
  std::vector<json::Value> args{json::Value::parse(R"({"v":1})")};
  if (!SharedCache().Run(kBg, script, args)) state.SkipWithError("script failed");
  for (auto _ : state) {
    auto r = SharedCache().Run(kBg, script, args);
    benchmark::DoNotOptimize(r);
  }
  // Each thread reports its own iterations and the library adds them up: 8 threads of 1000 make
  // 8000 items.
  state.SetItemsProcessed(state.iterations());
}
// Wall-clock time makes the rates of 1 and 8 threads comparable, as CPU time would hide time spent
// waiting.
BENCHMARK(BM_ScriptsInParallel)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
