#include <vector>

#include "internal/config/config.h"
#include "internal/internal.h"
#include "logger/logger.h"

namespace internal {

namespace {

// The clean-ups of the components built so far, run newest first.
class Cleanups {
 public:
  void Add(CleanupFunc f) {
    if (f) fns_.push_back(std::move(f));
  }
  void RunAll() {
    for (auto it = fns_.rbegin(); it != fns_.rend(); ++it) (*it)();
    fns_.clear();
  }
  CleanupFunc Take() {
    return [fns = std::move(fns_)] {
      for (auto it = fns.rbegin(); it != fns.rend(); ++it) (*it)();
    };
  }

 private:
  std::vector<CleanupFunc> fns_;
};

}  // namespace

errors::Result<std::tuple<std::shared_ptr<service::etcd::Client>, CleanupFunc>> InitEtcd() {
  auto r = service::etcd::New(config::C().App.Etcd);
  if (!r) return errors::Fail(r.error());
  return std::move(*r);
}

errors::Result<std::tuple<Injector, CleanupFunc>> BuildInjector() {
  Injector inj;
  Cleanups cleanups;

  // Step 1, Redis client: auto redis = InitRedisDB(); on error cleanups.RunAll() and return it;
  //   cleanups.Add(std::get<1>(*redis));
  // Step 2, token authority over the Redis client: inj.Auth = InitAuth(redis client);

  // Step 3, etcd client.
  auto etcd = InitEtcd();
  if (!etcd) {
    cleanups.RunAll();
    return errors::Fail(etcd.error());
  }
  inj.Client = std::get<0>(*etcd);
  cleanups.Add(std::get<1>(*etcd));

  // Step 4, cron scheduler (seconds field, skip-while-running): InitCron(), its clean-up added.
  // Step 5, platform client over inj.Client: InitAPIClient(inj.Client), its clean-up added.
  // Step 6, record store: InitDB(), its clean-up added.
  // Steps 7 to 14: models, logic objects and handlers, plain values set field by field.
  // Step 15, interval scheduler for plans: InitCron of the wiring, its clean-up added.
  // Steps 16 to 18: plan service and handler, HTTP route owner, gRPC providers.

  return std::make_tuple(std::move(inj), cleanups.Take());
}

}  // namespace internal
