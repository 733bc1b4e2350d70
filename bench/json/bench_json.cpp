// Encoding speed of json::Marshal next to nlohmann's dump() of the same document, in one run; the
// ratios ours/dump are printed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "json/json.h"

namespace {

// Builds one record and one 1000-entry map, each in two forms, and times json::Marshal on one form
// against nlohmann's dump on the other. Fixture fills both forms from the same values, and the
// benchmarks read it through F(), which builds it on the first call, so neither setup nor building
// nlohmann's tree is timed. Reporter collects the time of each run under the benchmark's name, and
// main pairs those names into ratios once all runs have ended. The comparison holds only while the
// two forms carry equal data.
struct Point {
  double X = 0;
  int64_t N = 0;
  std::string Label;
};
// Fill writes the same three keys by hand for each point, so a key changed here must change there
// too, or the two encoders would no longer write equal data.
JSON_FIELDS(Point, JF(X, "x"), JF(N, "n"), JF(Label, "label"))

// 50 members: texts, integers, floats, booleans and a nested list.
struct Wide {
  std::string S0{};
  int64_t I0{};
  double F0{};
  bool B0{};
  std::string S1{};
  int64_t I1{};
  double F1{};
  bool B1{};
  std::string S2{};
  int64_t I2{};
  double F2{};
  bool B2{};
  std::string S3{};
  int64_t I3{};
  double F3{};
  bool B3{};
  std::string S4{};
  int64_t I4{};
  double F4{};
  bool B4{};
  std::string S5{};
  int64_t I5{};
  double F5{};
  bool B5{};
  std::string S6{};
  std::vector<Point> Points{};
  int64_t I6{};
  double F6{};
  bool B6{};
  std::string S7{};
  int64_t I7{};
  double F7{};
  bool B7{};
  std::string S8{};
  int64_t I8{};
  double F8{};
  bool B8{};
  std::string S9{};
  int64_t I9{};
  double F9{};
  std::string S10{};
  int64_t I10{};
  std::string S11{};
  int64_t I11{};
  std::string S12{};
  int64_t I12{};
  std::string S13{};
  int64_t I13{};
  std::string S14{};
  int64_t I14{};
};
// Each key must match the one Fill assigns for the same member. The order need not match:
// nlohmann::json keeps object keys sorted, so its output does not follow the order of assignment.
JSON_FIELDS(Wide, JF(S0, "str0"), JF(I0, "int0"), JF(F0, "float0"), JF(B0, "bool0"), JF(S1, "str1"), JF(I1, "int1"),
            JF(F1, "float1"), JF(B1, "bool1"), JF(S2, "str2"), JF(I2, "int2"), JF(F2, "float2"), JF(B2, "bool2"),
            JF(S3, "str3"), JF(I3, "int3"), JF(F3, "float3"), JF(B3, "bool3"), JF(S4, "str4"), JF(I4, "int4"),
            JF(F4, "float4"), JF(B4, "bool4"), JF(S5, "str5"), JF(I5, "int5"), JF(F5, "float5"), JF(B5, "bool5"),
            JF(S6, "str6"), JF(Points, "points"), JF(I6, "int6"), JF(F6, "float6"), JF(B6, "bool6"), JF(S7, "str7"),
            JF(I7, "int7"), JF(F7, "float7"), JF(B7, "bool7"), JF(S8, "str8"), JF(I8, "int8"), JF(F8, "float8"),
            JF(B8, "bool8"), JF(S9, "str9"), JF(I9, "int9"), JF(F9, "float9"), JF(S10, "str10"), JF(I10, "int10"),
            JF(S11, "str11"), JF(I11, "int11"), JF(S12, "str12"), JF(I12, "int12"), JF(S13, "str13"), JF(I13, "int13"),
            JF(S14, "str14"), JF(I14, "int14"))

void Fill(Wide& r, nlohmann::json& j, int seed) {
  // Each value is set in the record first and then copied from it into the tree, so the two cannot
  // drift apart. S0, S5 and S10 hold Chinese text, which takes several bytes per character in
  // UTF-8; dump() with default arguments writes such characters as they are instead of escaping
  // them.
  r.S0 = "温度传感器-0-" + std::to_string(seed);
  j["str0"] = r.S0;
  r.I0 = int64_t{0} + seed;
  j["int0"] = r.I0;
  // The division by 3 mixes long and short numbers. With seed 7, F0 is 0.25 * 8 / 3 = 0.666...,
  // which needs many digits, while F2 is 2.25 * 8 / 3 = 6.
  r.F0 = 0.25 * (seed + 1) / 3.0;
  j["float0"] = r.F0;
  // The offset equals the member's index, so neighbours alternate: with seed 7, B0 is false (7 % 2
  // is 1) and B1 is true (8 % 2 is 0).
  r.B0 = (seed + 0) % 2 == 0;
  j["bool0"] = r.B0;
  r.S1 = "device-name-1-" + std::to_string(seed);
  j["str1"] = r.S1;
  // The bases are multiples of 1234567 by the member's index, so I1 is 1234574 and I2 is 2469141
  // with seed 7.
  r.I1 = int64_t{1234567} + seed;
  j["int1"] = r.I1;
  r.F1 = 1.25 * (seed + 1) / 3.0;
  j["float1"] = r.F1;
  r.B1 = (seed + 1) % 2 == 0;
  j["bool1"] = r.B1;
  r.S2 = "device-name-2-" + std::to_string(seed);
  j["str2"] = r.S2;
  r.I2 = int64_t{2469134} + seed;
  j["int2"] = r.I2;
  r.F2 = 2.25 * (seed + 1) / 3.0;
  j["float2"] = r.F2;
  r.B2 = (seed + 2) % 2 == 0;
  j["bool2"] = r.B2;
  r.S3 = "device-name-3-" + std::to_string(seed);
  j["str3"] = r.S3;
  r.I3 = int64_t{3703701} + seed;
  j["int3"] = r.I3;
  r.F3 = 3.25 * (seed + 1) / 3.0;
  j["float3"] = r.F3;
  r.B3 = (seed + 3) % 2 == 0;
  j["bool3"] = r.B3;
  r.S4 = "device-name-4-" + std::to_string(seed);
  j["str4"] = r.S4;
  r.I4 = int64_t{4938268} + seed;
  j["int4"] = r.I4;
  r.F4 = 4.25 * (seed + 1) / 3.0;
  j["float4"] = r.F4;
  r.B4 = (seed + 4) % 2 == 0;
  j["bool4"] = r.B4;
  r.S5 = "温度传感器-5-" + std::to_string(seed);
  j["str5"] = r.S5;
  r.I5 = int64_t{6172835} + seed;
  j["int5"] = r.I5;
  r.F5 = 5.25 * (seed + 1) / 3.0;
  j["float5"] = r.F5;
  r.B5 = (seed + 5) % 2 == 0;
  j["bool5"] = r.B5;
  r.S6 = "device-name-6-" + std::to_string(seed);
  j["str6"] = r.S6;
  // Appends, so the record should come in with an empty list. With seed 7, p = 3 gives 4.5, 13 and
  // "p3".
  for (int p = 0; p < 8; ++p) r.Points.push_back(Point{p * 1.5, p * 2LL + seed, "p" + std::to_string(p)});
  // Starting from an explicit array makes an empty list encode as [] and not null, and drops
  // entries left from an earlier fill.
  j["points"] = nlohmann::json::array();
  for (const auto& p : r.Points) j["points"].push_back({{"x", p.X}, {"n", p.N}, {"label", p.Label}});
  r.I6 = int64_t{7407402} + seed;
  j["int6"] = r.I6;
  r.F6 = 6.25 * (seed + 1) / 3.0;
  j["float6"] = r.F6;
  r.B6 = (seed + 6) % 2 == 0;
  j["bool6"] = r.B6;
  r.S7 = "device-name-7-" + std::to_string(seed);
  j["str7"] = r.S7;
  r.I7 = int64_t{8641969} + seed;
  j["int7"] = r.I7;
  r.F7 = 7.25 * (seed + 1) / 3.0;
  j["float7"] = r.F7;
  r.B7 = (seed + 7) % 2 == 0;
  j["bool7"] = r.B7;
  r.S8 = "device-name-8-" + std::to_string(seed);
  j["str8"] = r.S8;
  r.I8 = int64_t{9876536} + seed;
  j["int8"] = r.I8;
  r.F8 = 8.25 * (seed + 1) / 3.0;
  j["float8"] = r.F8;
  r.B8 = (seed + 8) % 2 == 0;
  j["bool8"] = r.B8;
  r.S9 = "device-name-9-" + std::to_string(seed);
  j["str9"] = r.S9;
  r.I9 = int64_t{11111103} + seed;
  j["int9"] = r.I9;
  r.F9 = 9.25 * (seed + 1) / 3.0;
  j["float9"] = r.F9;
  r.S10 = "温度传感器-10-" + std::to_string(seed);
  j["str10"] = r.S10;
  r.I10 = int64_t{12345670} + seed;
  j["int10"] = r.I10;
  r.S11 = "device-name-11-" + std::to_string(seed);
  j["str11"] = r.S11;
  r.I11 = int64_t{13580237} + seed;
  j["int11"] = r.I11;
  r.S12 = "device-name-12-" + std::to_string(seed);
  j["str12"] = r.S12;
  r.I12 = int64_t{14814804} + seed;
  j["int12"] = r.I12;
  r.S13 = "device-name-13-" + std::to_string(seed);
  j["str13"] = r.S13;
  r.I13 = int64_t{16049371} + seed;
  j["int13"] = r.I13;
  r.S14 = "device-name-14-" + std::to_string(seed);
  j["str14"] = r.S14;
  r.I14 = int64_t{17283938} + seed;
  j["int14"] = r.I14;
}

struct Fixture {
  Wide record;
  nlohmann::json record_json;
  std::map<std::string, json::Value> map;
  nlohmann::json map_json = nlohmann::json::object();

  Fixture() {
    Fill(record, record_json, 7);
    for (int i = 0; i < 1000; ++i) {
      // 7919 shares no factor with 1000, so the 1000 keys are all different and come in scattered
      // order: i = 1 gives key-919, i = 2 gives key-838. The largest product is below 8 million
      // and fits an int.
      std::string key = "key-" + std::to_string(i * 7919 % 1000);
      std::string n = std::to_string(i);
      json::Value v;
      switch (i % 5) {
        case 0:
          v = i * 1000003LL;
          break;
        case 1:
          v = std::string("value text ").append(n);
          break;
        case 2:
          // Mostly long fractions, with a few whole results: i = 2 gives 0.2857..., i = 7 gives 1.
          v = i / 7.0;
          break;
        case 3:
          // This case sees i = 3, 8, 13 and so on, which alternate between odd and even, so both
          // false and true occur.
          v = i % 2 == 0;
          break;
        default:
          v = {{"id", i}, {"name", std::string("n").append(n)}, {"ok", true}};
          break;
      }
      map[key] = v;
      // The same v goes into both containers, and both order their entries by key, so the
      // scattered insertion does not show in the order they are walked.
      map_json[key] = v;
    }
  }
};

const Fixture& F() {
  // Built once, on the first call, and shared by all four benchmarks; const keeps one benchmark
  // from changing another's input.
  static const Fixture f;
  return f;
}

void BM_RecordOurs(benchmark::State& s) {
  const auto& f = F();
  for (auto _ : s) {
    auto r = json::Marshal(f.record);
    // Keeps the compiler from dropping the unused result. Its destruction at the end of the body
    // is timed as well, in the dump() twin too.
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RecordOurs);

void BM_RecordDump(benchmark::State& s) {
  const auto& f = F();
  for (auto _ : s) {
    auto r = f.record_json.dump();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RecordDump);

void BM_MapOurs(benchmark::State& s) {
  const auto& f = F();
  for (auto _ : s) {
    auto r = json::Marshal(f.map);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_MapOurs);

void BM_MapDump(benchmark::State& s) {
  const auto& f = F();
  for (auto _ : s) {
    auto r = f.map_json.dump();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_MapDump);

// Keeps each benchmark's time per iteration for the ratios.
class Reporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // Skips aggregates such as mean and median. With repetitions the last one overwrites the
      // earlier ones.
      if (r.run_type == Run::RT_Iteration) ns[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    // Without this call the usual console table would not be printed.
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  auto ratio = [&](const char* ours, const char* dump) {
    // A filter on the command line can leave a benchmark out. The count checks come first because
    // operator[] would insert a zero for a missing name; the last check avoids dividing by zero.
    if (rep.ns.count(ours) == 0 || rep.ns.count(dump) == 0 || rep.ns[dump] == 0) return;
    // 3000 ns against 2000 ns prints 1.50, just within the goal. The goal is only printed; the
    // exit code stays 0 either way.
    std::printf("ratio %s / %s = %.2f (goal <= 1.5)\n", ours, dump, rep.ns[ours] / rep.ns[dump]);
  };
  ratio("BM_RecordOurs", "BM_RecordDump");
  ratio("BM_MapOurs", "BM_MapDump");
  benchmark::Shutdown();
  return 0;
}
