// Unary calls per second through the platform client (holder getter, discovery, round robin over two
// instances, token injection) against plain grpc++ stubs calling the same two fake servers, in one run.
// Both sides send the same request with the same "authorization" and a 60 s deadline, so the ratio shows
// the cost of our call layer alone. Rounds alternate plain/ours; the best round of each side counts.
// Usage: bench_discovery [seconds per round, default 2] [client threads, default 4] [rounds, default 3].
// Needs etcd at DRIVER_TEST_ETCD.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "apiclient/auth/auth.h"
#include "apiclient/conn/stub.h"
#include "apiclient/core/stubs.h"
#include "apiclient/spm/stubs.h"
#include "service/etcd/etcd.h"
#include "testkit/platform/platform.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kQuery = "/spm.ProjectService/Query";
constexpr const char* kToken = "bench-token";

struct Round {
  double per_second = 0;
  int64_t failures = 0;
};

// Runs `call` on `threads` threads for `d`; counts the calls that succeeded.
Round Measure(int threads, std::chrono::milliseconds d, const std::function<bool()>& call) {
  std::atomic<bool> go{false}, stop{false};
  std::atomic<int64_t> ok{0}, bad{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; ++i) {
    ts.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      int64_t n = 0, f = 0;
      while (!stop.load(std::memory_order_relaxed)) (call() ? n : f)++;
      ok += n;
      bad += f;
    });
  }
  const auto start = Clock::now();
  go = true;
  std::this_thread::sleep_for(d);
  stop = true;
  for (auto& t : ts) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return {static_cast<double>(ok.load()) / secs, bad.load()};
}

}  // namespace

int main(int argc, char** argv) {
  const double secs = argc > 1 ? std::atof(argv[1]) : 2.0;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  const auto per_round = std::chrono::milliseconds(static_cast<int64_t>(secs * 1000));

  const char* ep = std::getenv("DRIVER_TEST_ETCD");
  if (!ep || !*ep) {
    std::fprintf(
        stderr,
        "DRIVER_TEST_ETCD is not set: run scripts/services.sh start, then eval \"$(scripts/services.sh env)\"\n");
    return 2;
  }
  service::etcd::Config ec;
  ec.Endpoints = {ep};
  ec.DialTimeout = 5;
  auto etcd = service::etcd::NewConn(ec);
  if (!etcd) {
    fmt::print(stderr, "etcd: {}\n", etcd.error());
    return 2;
  }
  const std::string root = fmt::format("/bench-disco-{}", getpid());
  auto registry = std::make_shared<apiclient::conn::Registry>(*etcd, root + "/microservices");

  int status = 0;
  {
    testkit::platform::FakeService a("a"), b("b");
    const int64_t far =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
        86400;
    for (auto* f : {&a, &b}) {
      f->SetToken({.expiresAt = far, .accessToken = kToken});
      f->Register(**etcd, registry->Namespace(), "spm");
    }

    // the platform client's side: token cache, credentials, the spm holder
    apiclient::config::Config cfg{.Type = "tenant", .AK = "ak", .SK = "sk"};
    auto cache = std::make_shared<apiclient::auth::Client>(cfg);
    std::weak_ptr<apiclient::auth::Client> w = cache;
    auto cred = std::make_shared<apiclient::auth::CustomCredential>([w] { return w.lock(); });
    auto spm = apiclient::spm::Client::NewClient(cfg, registry, cred, cred->HttpToken()).first;
    auto core = apiclient::core::Client::NewClient(cfg, registry, cred, cred->HttpToken()).first;
    cache->SetClient(spm, core);

    const api::QueryRequest req;
    auto ours = [&] {
      auto s = spm->GetProjectServiceClient();
      if (!s) return false;
      auto r = (*s)->Unary(ctx::Context::Background(), &::spm::ProjectService::Stub::Query, req, {.method = kQuery});
      return r.has_value() && r->status();
    };

    // plain grpc++: one channel per server, round robin by hand, the token set by hand
    std::vector<std::unique_ptr<::spm::ProjectService::Stub>> plain_stubs;
    for (auto* f : {&a, &b}) {
      plain_stubs.push_back(::spm::ProjectService::NewStub(
          grpc::CreateChannel(fmt::format("127.0.0.1:{}", f->GrpcPort()), grpc::InsecureChannelCredentials())));
    }
    std::atomic<uint64_t> next{0};
    auto plain = [&] {
      auto& stub = *plain_stubs[next.fetch_add(1, std::memory_order_relaxed) % plain_stubs.size()];
      grpc::ClientContext cc;
      cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
      cc.AddMetadata("authorization", kToken);
      api::Response rep;
      return stub.Query(&cc, req, &rep).ok() && rep.status();
    };

    // warm up: connects, the token fetch, channel set-up on both sides
    if (!ours()) {
      fmt::print(stderr, "a call through the platform client failed\n");
      status = 1;
    } else {
      Measure(threads, std::chrono::milliseconds(300), plain);
      Measure(threads, std::chrono::milliseconds(300), ours);

      Round best_plain, best_ours;
      for (int i = 0; i < rounds; ++i) {
        auto p = Measure(threads, per_round, plain);
        auto o = Measure(threads, per_round, ours);
        fmt::print("round {}: plain {:.0f} calls/s ({} failed), platform client {:.0f} calls/s ({} failed)\n", i + 1,
                   p.per_second, p.failures, o.per_second, o.failures);
        if (p.per_second > best_plain.per_second) best_plain = p;
        if (o.per_second > best_ours.per_second) best_ours = o;
      }
      const double ratio = best_ours.per_second / best_plain.per_second;
      fmt::print("threads {}, {:.1f} s per round, best of {}\n", threads, secs, rounds);
      fmt::print("plain grpc++      {:>10.0f} calls/s\n", best_plain.per_second);
      fmt::print("platform client   {:>10.0f} calls/s\n", best_ours.per_second);
      fmt::print("ratio             {:>10.3f} (goal >= 0.8) {}\n", ratio, ratio >= 0.8 ? "ok" : "MISSED");
      fmt::print("token rpcs        {:>10}\n",
                 a.Count("/spm.UserService/GetToken") + b.Count("/spm.UserService/GetToken"));
      fmt::print("queries a/b (all) {:>10} / {}\n", a.Count(kQuery), b.Count(kQuery));
    }
    spm->Close();
    core->Close();
    a.Deregister(**etcd);
    b.Deregister(**etcd);
  }
  (void)(*etcd)->DeletePrefix(ctx::Context::Background(), root);
  (void)(*etcd)->Close();
  return status;
}
