// Our Redis client and the token check next to the same work done with plain hiredis on one
// connection, in one run; the ratios ours/raw are printed at the end. Needs DRIVER_TEST_REDIS.
#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ctx/context.h"
#include "service/init/auther/auther.h"
#include "service/pkg/auth/jwtauth.h"
#include "service/redisdb/redisdb.h"

namespace {

using namespace service;

// Used twice: as the auther's RedisPrefix and as the front of the key the raw path asks for with
// EXISTS. Keep it shared, or the raw check would ask about other keys than the auther is
// configured with.
constexpr const char* kPrefix = "bench:jwt:";
constexpr const char* kKey = "bench:redis:get";
constexpr const char* kValue = "a value of some thirty-two bytes";

struct Fixture {
  std::string addr;
  std::shared_ptr<redisdb::Client> cli;
  std::shared_ptr<auth::Auther> auther;
  // The same key and method as `auther`, for the raw path's signature check.
  std::unique_ptr<auth::jwtauth::JWTAuth> verifier;
  std::string token;
  redisContext* raw = nullptr;
};

// Builds the fixture on the first call; later calls return the same object. The benchmarks call it
// before their loops, so connecting, seeding and signing stay out of the measured time. A setup
// failure ends the process with status 2, since no figure would mean anything without Redis.
Fixture& F() {
  static Fixture* f = [] {
    auto* f = new Fixture;
    const char* env = std::getenv("DRIVER_TEST_REDIS");
    if (env == nullptr || *env == '\0') {
      std::fprintf(stderr,
                   "DRIVER_TEST_REDIS is not set: run `scripts/services.sh start` then "
                   "`eval \"$(scripts/services.sh env)\"`\n");
      std::exit(2);
    }
    f->addr = env;
    redisdb::Options o;
    o.pool_size = 4;
    f->cli = std::make_shared<redisdb::RedisClient>(f->addr, o);
    auto bg = ctx::Context::Background();
    // The key has to exist before timing starts. RawCommand accepts a nil reply as success, so
    // without this the raw GET would quietly measure a miss.
    if (auto r = f->cli->Set(bg, kKey, kValue, std::chrono::nanoseconds::zero()); !r) {
      std::fprintf(stderr, "redis at %s: %s\n", f->addr.c_str(), fmt::format("{}", r.error()).c_str());
      std::exit(2);
    }

    auther::JWTAuth cfg;
    cfg.SigningMethod = "HS512";
    cfg.SigningKey = "bench-signing-key-not-a-secret";
    cfg.Expired = 3600;
    cfg.RedisPrefix = kPrefix;
    f->auther = auther::NewAuth(f->cli, cfg);
    // One token serves all the token benchmarks, so signing it is not part of what they time.
    auto tok = f->auther->GenerateToken(bg, auth::Custom{std::string(auth::kTokenTypeProject)}, "project-1", "user-1");
    if (!tok) {
      std::fprintf(stderr, "GenerateToken: %s\n", fmt::format("{}", tok.error()).c_str());
      std::exit(2);
    }
    f->token = (*tok)->GetAccessToken();
    // Method, key and expiry must match cfg above, or the raw path would reject the token the
    // auther has signed.
    auth::jwtauth::Options vo;
    vo.method = auth::jwtauth::Method::kHS512;
    vo.signing_key.assign(cfg.SigningKey.begin(), cfg.SigningKey.end());
    vo.expired = cfg.Expired;
    f->verifier = std::make_unique<auth::jwtauth::JWTAuth>(vo, nullptr);

    auto pos = f->addr.rfind(':');
    std::string host = f->addr.substr(0, pos);
    int port = std::atoi(f->addr.c_str() + pos + 1);
    timeval tv{10, 0};
    f->raw = redisConnectWithTimeout(host.c_str(), port, tv);
    // hiredis reports failure in two ways: a null context, or a context whose err is set. Both
    // must be tested before the connection is used.
    if (f->raw == nullptr || f->raw->err != 0) {
      std::fprintf(stderr, "hiredis connect %s failed\n", f->addr.c_str());
      std::exit(2);
    }
    // The connect timeout does not cover commands. With this one, a command that gets no answer
    // for 10 s makes redisCommandArgv return null, and RawCommand false.
    redisSetTimeout(f->raw, tv);
    return f;
  }();
  return *f;
}

// One command on the raw connection; the reply's text is copied out as our client does.
bool RawCommand(redisContext* rc, const std::vector<std::string>& args, std::string* str, long long* integer) {
  // Room for four arguments, which is the limit for callers; those here pass two. The arrays
  // borrow the strings' memory, so args must stay alive until the call returns.
  const char* argv[4];
  size_t lens[4];
  for (size_t i = 0; i < args.size(); ++i) {
    argv[i] = args[i].data();
    lens[i] = args[i].size();
  }
  auto* r = static_cast<redisReply*>(redisCommandArgv(rc, static_cast<int>(args.size()), argv, lens));
  // Null means the connection itself failed, and hiredis does not allow such a context to be used
  // again; later raw commands on it fail as well.
  if (r == nullptr) return false;
  // Only an error reply counts as failure. A nil reply or one of another type returns true and
  // leaves the outputs as they were, so callers that care must preset them.
  bool ok = r->type != REDIS_REPLY_ERROR;
  if (str != nullptr && r->type == REDIS_REPLY_STRING) str->assign(r->str, r->len);
  if (integer != nullptr && r->type == REDIS_REPLY_INTEGER) *integer = r->integer;
  // The text belongs to the reply, so it has to be copied out before this call.
  freeReplyObject(r);
  return ok;
}

void BM_GetOurs(benchmark::State& s) {
  auto& f = F();
  auto bg = ctx::Context::Background();
  for (auto _ : s) {
    auto v = f.cli->Get(bg, kKey);
    if (!v) {
      s.SkipWithError("GET failed");
      break;
    }
    benchmark::DoNotOptimize(v);
  }
}
// Wall time is used because most of a round trip may be spent waiting on the socket, which CPU
// time would miss. It also adds "/real_time" to the name, which main needs for its lookups.
BENCHMARK(BM_GetOurs)->UseRealTime();

void BM_GetRaw(benchmark::State& s) {
  auto& f = F();
  // Built once outside the loop, so that the raw side is not charged for setting up its arguments.
  const std::vector<std::string> args{"GET", kKey};
  std::string v;
  for (auto _ : s) {
    if (!RawCommand(f.raw, args, &v, nullptr)) {
      s.SkipWithError("GET failed");
      break;
    }
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_GetRaw)->UseRealTime();

void BM_ParseUserIDOurs(benchmark::State& s) {
  auto& f = F();
  auto bg = ctx::Context::Background();
  for (auto _ : s) {
    auto u = f.auther->ParseUserID(bg, f.token);
    if (!u) {
      s.SkipWithError("ParseUserID failed");
      break;
    }
    benchmark::DoNotOptimize(u);
  }
  // A rate counter is divided by the elapsed time: 50,000 iterations in 2 s show as 25,000
  // tokens/s.
  s.counters["tokens/s"] = benchmark::Counter(static_cast<double>(s.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseUserIDOurs)->UseRealTime();

// The same check: signature and claims, then EXISTS of the revocation key on the raw connection.
void BM_ParseUserIDRaw(benchmark::State& s) {
  auto& f = F();
  for (auto _ : s) {
    auto claims = f.verifier->ParseToken(f.token);
    if (!claims) {
      s.SkipWithError("ParseToken failed");
      break;
    }
    // Starts at -1 so that a reply which is not an integer fails the test below; 0 is the one
    // accepted answer and means the revocation key is absent.
    long long n = -1;
    if (!RawCommand(f.raw, {"EXISTS", kPrefix + f.token}, nullptr, &n) || n != 0) {
      s.SkipWithError("EXISTS failed");
      break;
    }
    auth::TokenUser u{claims->Custom, claims->ProjectID, claims->Subject};
    benchmark::DoNotOptimize(u);
  }
  s.counters["tokens/s"] = benchmark::Counter(static_cast<double>(s.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseUserIDRaw)->UseRealTime();

// Ours and raw alternately in one loop, each timed on its own, so that the load of a shared machine
// falls on both alike; the ratio printed at the end comes from these.
template <class Ours, class Raw>
void Paired(benchmark::State& s, Ours ours, Raw raw) {
  using Clock = std::chrono::steady_clock;
  Clock::duration t_ours{}, t_raw{};
  // Swaps which side goes first on each pass, so neither always profits from running second. Pass
  // 1 times ours as t1 - t0 and raw as t2 - t1; pass 2 has them the other way round.
  bool flip = false;
  for (auto _ : s) {
    auto t0 = Clock::now();
    bool ok = flip ? raw() : ours();
    auto t1 = Clock::now();
    // If the first side failed, the second is not run; the times of that pass do not matter, as
    // the run is then marked as an error.
    ok = ok && (flip ? ours() : raw());
    auto t2 = Clock::now();
    (flip ? t_raw : t_ours) += t1 - t0;
    (flip ? t_ours : t_raw) += t2 - t1;
    flip = !flip;
    if (!ok) {
      s.SkipWithError("command failed");
      break;
    }
  }
  double n = static_cast<double>(s.iterations());
  if (n == 0) return;
  s.counters["ours_ns"] = std::chrono::duration<double, std::nano>(t_ours).count() / n;
  s.counters["raw_ns"] = std::chrono::duration<double, std::nano>(t_raw).count() / n;
  // A ratio of totals, not a mean of per-pass ratios. With 100 passes, 2.4 ms for ours and 2.0 ms
  // for raw give 24,000 ns, 20,000 ns and 1.20.
  s.counters["ratio"] = s.counters["ours_ns"] / s.counters["raw_ns"];
}

void BM_GetPaired(benchmark::State& s) {
  auto& f = F();
  auto bg = ctx::Context::Background();
  const std::vector<std::string> args{"GET", kKey};
  std::string v;
  Paired(
      s,
      [&] {
        auto r = f.cli->Get(bg, kKey);
        benchmark::DoNotOptimize(r);
        return r.has_value();
      },
      [&] {
        bool ok = RawCommand(f.raw, args, &v, nullptr);
        benchmark::DoNotOptimize(v);
        return ok;
      });
}
BENCHMARK(BM_GetPaired)->UseRealTime();

void BM_ParseUserIDPaired(benchmark::State& s) {
  auto& f = F();
  auto bg = ctx::Context::Background();
  Paired(
      s,
      [&] {
        auto u = f.auther->ParseUserID(bg, f.token);
        benchmark::DoNotOptimize(u);
        return u.has_value();
      },
      [&] {
        auto claims = f.verifier->ParseToken(f.token);
        // Returning false makes Paired stop the run with an error.
        if (!claims) return false;
        long long n = -1;
        if (!RawCommand(f.raw, {"EXISTS", kPrefix + f.token}, nullptr, &n) || n != 0) return false;
        auth::TokenUser u{claims->Custom, claims->ProjectID, claims->Subject};
        benchmark::DoNotOptimize(u);
        return true;
      });
}
BENCHMARK(BM_ParseUserIDPaired)->UseRealTime();

// Keeps each benchmark's time per iteration for the ratios: the median of the repetitions when
// there are several (the machine is shared, so single runs are noisy).
class Reporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  std::map<std::string, std::map<std::string, double>> counters;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // A failed run leaves no entry, so main skips its ratio.
      if (r.error_occurred) continue;
      // The run name lacks the "_median" suffix, so single runs and their aggregate share one key.
      auto name = r.run_name.str();
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        ns[name] = r.GetAdjustedRealTime();
        for (const auto& [k, c] : r.counters) counters[name][k] = c.value;
      } else if (r.run_type == Run::RT_Iteration && ns.count(name) == 0) {
        ns[name] = r.GetAdjustedRealTime();
        for (const auto& [k, c] : r.counters) counters[name][k] = c.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Defaults that the command line can override.
  std::vector<char*> args{argv[0], const_cast<char*>("--benchmark_repetitions=5"),
                          const_cast<char*>("--benchmark_display_aggregates_only=true")};
  // The user's flags go after the defaults because the last occurrence of a flag wins.
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int n = static_cast<int>(args.size());
  // Added after n is taken: argv must end in a null pointer that argc does not count.
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  Reporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  // Prints nothing when either side was filtered out or failed. The count() tests come first
  // because operator[] would insert a zero entry.
  auto separate = [&](const char* ours, const char* raw) {
    if (rep.ns.count(ours) == 0 || rep.ns.count(raw) == 0 || rep.ns[raw] == 0) return;
    std::printf("separate runs: %s / %s = %.2f\n", ours, raw, rep.ns[ours] / rep.ns[raw]);
  };
  separate("BM_GetOurs/real_time", "BM_GetRaw/real_time");
  separate("BM_ParseUserIDOurs/real_time", "BM_ParseUserIDRaw/real_time");
  for (const char* name : {"BM_GetPaired/real_time", "BM_ParseUserIDPaired/real_time"}) {
    auto it = rep.counters.find(name);
    if (it == rep.counters.end() || it->second["raw_ns"] == 0) continue;
    // The printed ratio need not equal the two printed times divided: pairs 10/5, 12/10 and 20/8
    // have a median ratio of 2.0, while their median times give 12/8 = 1.5.
    auto& c = it->second;
    // Medians over the repetitions, each taken on its own.
    std::printf("ratio ours/raw %s = %.2f (goal <= 1.2); ours %.0f ns, raw %.0f ns\n", name, c["ratio"], c["ours_ns"],
                c["raw_ns"]);
  }
  benchmark::Shutdown();
  return 0;
}
