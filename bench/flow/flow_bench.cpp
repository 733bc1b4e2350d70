// Flow costs: a table-record hit in memory on 1 and 8 threads, a command trigger over 200 cached flows
// of which 5 start (the platform stand-ins in process, the flow engine over loopback gRPC, with a bare
// engine call as the baseline), "{{step.x}}" over 8 KB of variables, and template parsing of 10,000
// and 20,000 expressions (the ratio of the two shows the growth).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "engine/engine.pb.h"
#include "logger/logger.h"
#include "service/flow/check.h"
#include "service/flow/command.h"
#include "service/flow/expr/expr.h"
#include "service/flow/triggers.h"
#include "testkit/core/fake.h"
#include "testkit/dataclient/fake.h"
#include "testkit/redis/redis.h"

namespace {

using namespace std::chrono_literals;
namespace cache = service::cache;
using service::flow::JSONMap;

const ctx::Context kBg = ctx::Context::Background();

// A client that is never reached: every read below is answered from memory.
service::redisdb::Client& Unreachable() {
  // A function-local static is built once on first use, even when eight benchmark threads get here
  // together. TriggerRig also calls this inside its constructor, so the client is complete before
  // the rig is and is destroyed after it.
  static service::redisdb::RedisClient c("127.0.0.1:" + std::to_string(testkit::redis::kClosedPort), {});
  return c;
}

testkit::dataclient::FakeDataClient& Platform() {
  static testkit::dataclient::FakeDataClient dc;
  return dc;
}

// Measures GetShared on a cache shared by the benchmark's threads. Thread i asks for record
// "d<i>", so with 8 threads the ids d0 to d7 all lie within the 64 stored records.
void BM_TableRecordMemoryHit(benchmark::State& state) {
  static cache::table_data::Cache mc(ctx::SystemClock());
  const std::string id = fmt::format("d{}", state.thread_index());
  // One thread fills the cache. The others wait at the start of the timed loop until every thread
  // has arrived, so no read can run before the records are in place.
  if (state.thread_index() == 0) {
    for (int i = 0; i < 64; ++i) {
      auto rec = std::make_shared<const JSONMap>(JSONMap{{"id", fmt::format("d{}", i)}, {"temp", 21.5}});
      // The three key parts must equal the project, table and record id given to GetShared below,
      // or the lookup misses. The one-hour lifetime keeps entries from expiring during a run.
      mc.Set(cache::GetKey("p1", "t1", fmt::format("d{}", i)), cache::MakeEntry(rec, R"({"id":"d"})"), 1h);
    }
  }
  for (auto _ : state) {
    std::shared_ptr<const JSONMap> rec;
    auto r = cache::table_data::GetShared(mc, kBg, Unreachable(), Platform(), "p1", "t1", id, rec);
    if (!r) state.SkipWithError("miss");
    benchmark::DoNotOptimize(rec);
  }
  // Produces the items_per_second counter, summed over the threads, which Reporter stores and main
  // divides to get the 8-thread speed-up.
  state.SetItemsProcessed(state.iterations());
}
// UseRealTime and Threads add "/real_time/threads:N" to the benchmark's name. main looks figures
// up by that full name, so a change here must be repeated there.
BENCHMARK(BM_TableRecordMemoryHit)->Threads(1)->Threads(8)->UseRealTime();

// 200 command flows: 5 start for the device's "send" of "open", the others belong to other
// worksheets, commands or statuses, or select other devices.
std::string Flows() {
  json::Value list = json::Value::array();
  json::Value graph = json::Value::array();
  for (int n = 0; n < 10; ++n) graph.push_back({{"id", fmt::format("node{}", n)}, {"type", "script"}, {"next", n + 1}});
  for (int i = 0; i < 200; ++i) {
    json::Value s{{"table", {{"id", "t1"}}}, {"cmdStatus", "send"}, {"command", {{{"name", "open"}}}}};
    // True for i = 0, 40, 80, 120 and 160, which gives the five starting flows. It must be tested
    // first: these are multiples of 4 too and would otherwise fall into the last branch. The
    // remainder splits into 50 + 50 + 50 for remainders 1, 2 and 3, and 45 for the last branch.
    if (i % 40 == 0) {
      // starts
    } else if (i % 4 == 1) {
      s["table"]["id"] = "t2";
    } else if (i % 4 == 2) {
      s["command"] = json::Value::array({{{"name", "close"}}, {{"name", "stop"}}});
    } else if (i % 4 == 3) {
      s["cmdStatus"] = "success";
    } else {
      // Table, command and status still fit here, so the record list d7 and d8 is all that
      // excludes device d1.
      s["selectType"] = "记录选择";
      s["selectRecord"] = json::Value::array({{{"id", "d7"}}, {{"id", "d8"}}});
    }
    list.push_back(
        {{"id", fmt::format("flow-{}", i)}, {"status", "published"}, {"settings", s}, {"publishFlow", graph}});
  }
  return list.dump();
}

// Everything a trigger needs, wired together once. Member order matters: harness is built on
// engine, and triggers holds plain pointers to the three caches, so it is declared after them and
// destroyed before them.
struct TriggerRig {
  testkit::core::FakeGrpc engine;
  std::unique_ptr<testkit::core::Harness> harness;
  std::shared_ptr<const apiclient::facade::Client> facade;
  cache::flow::Cache flows{ctx::SystemClock()};
  cache::table_data::Cache devices{ctx::SystemClock()};
  cache::table::Cache tables{ctx::SystemClock()};
  std::shared_ptr<service::flow::Triggers> triggers;
  // Empty when the rig is usable. After a failed start the constructor returns early with facade
  // and triggers null, so a benchmark must test this before touching either.
  std::string error;

  TriggerRig() {
    try {
      harness = std::make_unique<testkit::core::Harness>(engine);
    } catch (const std::exception& e) {
      error = std::string("the engine stand-in did not start: ") + e.what();
      return;
    }
    ::engine::RunResponse job;
    job.set_job("job");
    // Every engine run gets this same prepared reply, so the engine's side adds little beyond the
    // gRPC round trip.
    engine.Set("/engine.EngineService/Run", testkit::core::Answer{{job.SerializeAsString()}, 0, {}});
    facade = std::make_shared<const apiclient::facade::Client>(harness->Platform());
    auto dc = std::make_shared<testkit::dataclient::FakeDataClient>();
    dc->Set("Query", "flow", "*", Flows());
    dc->Set("GetData", "t1", "d1", R"({"id":"d1","name":"泵","depts":["dp1","dp2"],"state":"on"})");
    dc->Set("Get", "table", "t1",
            R"({"id":"t1","schema":{"properties":{"depts":{"type":"array","relateTo":"Department"},
        "name":{"type":"string"},"state":{"type":"string","fieldType":"select","enum1":["on","off"]},
        "time":{"type":"string","format":"date"}}}})");
    // Warm the caches; the Redis layer is filled by hand, as the first trigger of a process would find it.
    std::shared_ptr<const JSONMap> device;
    auto rec = std::make_shared<const JSONMap>(JSONMap{});
    service::entitys::TableSchema schema;
    (void)json::Unmarshal(*dc->Get(kBg, "table", "p1", "t1", nullptr), schema);
    // The key must match the project and table the benchmarks trigger with. The flows cache is not
    // filled here; whatever the first trigger still has to load is loaded by the untimed call in
    // BM_CommandTrigger200Flows5Start.
    tables.Set(cache::GetKey("p1", "t1"),
               cache::MakeEntry(std::make_shared<const service::entitys::TableSchema>(schema), "{}"), 1h);
    JSONMap d;
    (void)json::Unmarshal(*dc->GetData(kBg, "p1", "t1", "d1", nullptr), d);
    devices.Set(cache::GetKey("p1", "t1", "d1"), cache::MakeEntry(std::make_shared<const JSONMap>(d), "{}"), 1h);
    service::flow::TriggerDeps deps;
    // The empty deleter is needed because the client is a static object that this pointer must not
    // delete.
    deps.redisClient = std::shared_ptr<service::redisdb::Client>(&Unreachable(), [](auto*) {});
    deps.dataClient = dc;
    deps.client = facade;
    deps.flows = &flows;
    deps.tableData = &devices;
    deps.tables = &tables;
    triggers = service::flow::NewTriggers(deps);
  }
};

// Shared by the trigger benchmark and the engine baseline, so calls recorded by one are still
// there when the other begins.
TriggerRig& Rig() {
  static TriggerRig r;
  return r;
}

void BM_CommandTrigger200Flows5Start(benchmark::State& state) {
  auto& rig = Rig();
  if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
  const json::Value data{
      {"tableDataId", "d1"}, {"tableId", "t1"}, {"command", {{"name", "open"}}}, {"cmdStatus", "send"}};
  // Drops calls left by earlier runs or repetitions; otherwise the count of 5 below would be
  // wrong.
  rig.engine.Clear();
  // An untimed first trigger: it warms what is still cold and lets the count below prove that the
  // flows intended to start did so.
  if (auto err = rig.triggers->TriggerExecCmdFlowLicense(kBg, "p1", "user", "u1", data)) {
    return state.SkipWithError(errors::Text(err).c_str());
  }
  if (rig.engine.Calls().size() != 5) return state.SkipWithError("not 5 flows started");
  int64_t n = 0;
  for (auto _ : state) {
    auto err = rig.triggers->TriggerExecCmdFlowLicense(kBg, "p1", "user", "u1", data);
    benchmark::DoNotOptimize(err);
    // At 5 runs per trigger, about 2,560 calls pile up between clears. The clear is timed as well,
    // but its cost is spread over 512 iterations.
    if (++n % 512 == 0) rig.engine.Clear();  // the stand-in keeps what it receives
  }
}
BENCHMARK(BM_CommandTrigger200Flows5Start)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The baseline: one engine run through the facade, as each started flow makes.
void BM_BareEngineRun(benchmark::State& state) {
  auto& rig = Rig();
  if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
  apiclient::facade::Client::Variables vars{{"#project", "p1"}, {"flow-0", json::Value{{"cmdName", "open"}}}};
  int64_t n = 0;
  for (auto _ : state) {
    auto r =
        rig.facade->Run(kBg, "p1", R"([{"id":"node0"}])", R"({"id":"flow-0","type":"command","_config":{}})", &vars);
    if (!r) state.SkipWithError(errors::Text(r.error()).c_str());
    if (++n % 512 == 0) rig.engine.Clear();
  }
}
BENCHMARK(BM_BareEngineRun)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The trigger's own work: the same 200 flows checked and matched, without starting any.
void BM_CommandMatching200Flows(benchmark::State& state) {
  std::vector<service::entitys::FlowSchema> flows;
  (void)json::Unmarshal(Flows(), flows);
  service::flow::ColsNameMap cols;
  for (auto _ : state) {
    int matched = 0;
    for (const auto& f : flows) {
      // A returned error means the flow is rejected, so it is skipped before matching.
      if (service::flow::CheckFlow(kBg, Platform(), "p1", f)) continue;
      auto r = service::flow::GetCommandData(kBg, Platform(), "p1", "t1", "d1", "open", "send", f, cols, {"dp1"});
      matched += r.has_value();
    }
    // Guards the figure: a change in the flows or the matching rules would otherwise time
    // different work unnoticed.
    if (matched != 5) state.SkipWithError("not 5 matches");
  }
}
// Without UseRealTime the name has no "/real_time" suffix, and main looks it up that way.
BENCHMARK(BM_CommandMatching200Flows)->Unit(benchmark::kMicrosecond);

// What each started flow costs before the engine call: its configuration, element and variables.
void BM_StartParams5Flows(benchmark::State& state) {
  std::vector<service::entitys::FlowSchema> flows;
  (void)json::Unmarshal(Flows(), flows);
  flows.resize(5);
  // One iteration covers all five flows, so main adds this figure to the matching time without
  // multiplying by 5.
  for (auto _ : state) {
    for (const auto& f : flows) {
      JSONMap data{{"cmdName", "open"}, {"time", "2024-01-01 00:00:00"}, {"#$table", {{"id", "t1"}}}};
      auto p = service::flow::GetParams("p1", "u1", f, "user", "command", data);
      if (!p) state.SkipWithError("params");
      auto vars = json::Marshal(p->variables);  // as the facade sends them
      benchmark::DoNotOptimize(vars);
    }
  }
}
BENCHMARK(BM_StartParams5Flows)->Unit(benchmark::kMicrosecond);

std::string Variables8KB() {
  json::Value v{{"#project", "p1"}};
  // The text is measured again before each addition. A node adds about 90 bytes, so the loop ends
  // after roughly 88 nodes, just past 8,000 bytes.
  for (int i = 0; v.dump().size() < 8000; ++i) {
    v[fmt::format("node{:03d}", i)] = {{"out", {{"value", i}, {"text", std::string(40, 'a' + i % 26)}}}, {"ok", true}};
  }
  v["step"] = {{"x", 5}, {"y", "z"}};  // keys are sorted: "step" comes after every "node"
  return v.dump();
}

void BM_PrevNodeVariableOver8KB(benchmark::State& state) {
  auto ec = std::make_shared<service::flow::expr::Context>();
  ec->Variables = Variables8KB();
  auto c = service::flow::expr::WithContext(kBg, ec);
  // Parsed once outside the loop, so the timing covers evaluation against the variables text
  // alone.
  auto exprs = service::flow::expr::Parse("{{step.x}}");
  if (!exprs) return state.SkipWithError("parse");
  for (auto _ : state) {
    auto v = service::flow::expr::Evaluate(c, *exprs);
    if (!v || *v != 5) state.SkipWithError("wrong value");
    benchmark::DoNotOptimize(v);
  }
  state.counters["variables_bytes"] = static_cast<double>(ec->Variables.size());
}
BENCHMARK(BM_PrevNodeVariableOver8KB)->Unit(benchmark::kMicrosecond);

void BM_ParseTemplate(benchmark::State& state) {
  std::string tmpl;
  for (int64_t i = 0; i < state.range(0); ++i) tmpl += "值{# {{step.x}} + 1 #};";
  for (auto _ : state) {
    auto r = service::flow::expr::Parse(tmpl);
    // A ";" and the "值" after it form one literal, so N scripts lie between N + 1 literals. For N
    // = 2: "值", script, ";值", script, ";" makes 5 = 2 * 2 + 1.
    if (!r || r->size() != static_cast<size_t>(2 * state.range(0) + 1)) state.SkipWithError("parse");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ParseTemplate)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);

// Prints like the console reporter and also keeps the figures main needs for its summary, keyed by
// run name without the aggregate suffix.
class Reporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;   // real time per iteration
  std::map<std::string, double> ips;  // items per second
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      // Takes the median when there are repetitions. With a single repetition there are no
      // aggregates, so the first plain run is used instead.
      const bool take = (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") ||
                        (r.run_type == Run::RT_Iteration && ns.count(r.run_name.str()) == 0);
      if (!take) continue;
      // The adjusted time is in the benchmark's own unit and is converted to nanoseconds: 150 us
      // gives 150 * 1e9 / 1e6 = 150,000.
      ns[r.run_name.str()] = r.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(r.time_unit);
      if (auto it = r.counters.find("items_per_second"); it != r.counters.end())
        ips[r.run_name.str()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  logger::Config quiet;
  quiet.Level = 3;  // warnings and errors only: the debug records stay unbuilt
  logger::InitLogger(quiet);
  // These defaults come before the user's arguments, so a flag repeated on the command line
  // overrides them.
  std::vector<char*> args{argv[0], const_cast<char*>("--benchmark_repetitions=3"),
                          const_cast<char*>("--benchmark_display_aggregates_only=true")};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  // Counted before the terminating null pointer is added, as argc leaves it out too.
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  Reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);

  // Returns 0 for a benchmark that was filtered out or failed; the "> 0" tests below then skip its
  // ratios.
  auto get = [&](const std::map<std::string, double>& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? 0.0 : it->second;
  };
  const double hit1 = get(rep.ns, "BM_TableRecordMemoryHit/real_time/threads:1");
  const double ips1 = get(rep.ips, "BM_TableRecordMemoryHit/real_time/threads:1");
  const double ips8 = get(rep.ips, "BM_TableRecordMemoryHit/real_time/threads:8");
  std::printf("table-record memory hit, 1 thread: %.0f ns (goal < 1000 ns)\n", hit1);
  if (ips1 > 0) std::printf("table-record memory hit, 8 threads / 1 thread: %.2fx (goal >= 5x)\n", ips8 / ips1);
  const double trig = get(rep.ns, "BM_CommandTrigger200Flows5Start/real_time");
  const double run = get(rep.ns, "BM_BareEngineRun/real_time");
  if (trig > 0) {
    std::printf("command trigger, 200 flows, 5 started: %.1f us (goal <= 200 us)\n", trig / 1000);
    // Example: a trigger of 150,000 ns and a run of 25,000 ns print 125.0 us and 1.20, so a fifth
    // on top of the engine calls is the trigger's own.
    if (run > 0) {
      std::printf("  of which 5 bare engine runs: %.1f us; trigger / (5 x run) = %.2f\n", 5 * run / 1000,
                  trig / (5 * run));
    }
  }
  const double match = get(rep.ns, "BM_CommandMatching200Flows");
  const double params = get(rep.ns, "BM_StartParams5Flows");
  if (match > 0) {
    std::printf(
        "  the trigger's own work: checking and matching the 200 flows %.1f us + arguments of the 5 starts "
        "%.1f us = %.1f us (goal <= 200 us without the engine's network)\n",
        match / 1000, params / 1000, (match + params) / 1000);
  }
  const double var = get(rep.ns, "BM_PrevNodeVariableOver8KB");
  std::printf("{{step.x}} over 8 KB of variables: %.2f us (goal <= 5 us)\n", var / 1000);
  const double p10 = get(rep.ns, "BM_ParseTemplate/10000"), p20 = get(rep.ns, "BM_ParseTemplate/20000");
  std::printf("parse of 20,000 script expressions: %.1f ms (goal well under 100 ms)", p20 / 1e6);
  if (p10 > 0) std::printf("; 20,000 / 10,000 = %.2f (linear: 2)", p20 / p10);
  std::printf("\n");
  benchmark::Shutdown();
  // The goals are printed for the reader and do not affect the exit status.
  return 0;
}
