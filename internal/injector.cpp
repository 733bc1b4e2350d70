#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include <grpcpp/impl/service_type.h>

#include "apiclient/api/client.h"
#include "apiclient/dataaccess/dataaccess.h"
#include "apiclient/facade/facade.h"
#include "internal/api/plan.h"
#include "internal/api/record.h"
#include "internal/bll/command.h"
#include "internal/bll/driver.h"
#include "internal/bll/event.h"
#include "internal/bll/install.h"
#include "internal/bll/instance.h"
#include "internal/bll/instruct.h"
#include "internal/bll/plan.h"
#include "internal/config/config.h"
#include "internal/grpc/provider/driver_instance_provider.h"
#include "internal/grpc/provider/driver_provider.h"
#include "internal/grpc/provider/register.h"
#include "internal/internal.h"
#include "internal/model/model/driver_event_store.h"
#include "internal/model/model/driver_instance_store.h"
#include "internal/model/model/driver_instruct_log_store.h"
#include "internal/model/model/driver_instruct_store.h"
#include "internal/model/model/plan_store.h"
#include "internal/model/model/record_platform.h"
#include "internal/router/router.h"
#include "internal/pkg/operation/operation.h"
#include "logger/logger.h"
#include "service/cron/cron.h"
#include "service/cron/interval.h"
#include "service/flow/triggers.h"
#include "service/grpcx/server.h"
#include "service/init/auther/auther.h"
#include "service/middleware/server.h"
#include "service/ormdb/ormdb.h"
#include "service/redisdb/redisdb.h"
#include "service/util/executor/executor.h"

namespace internal {

namespace {

// The clean-ups of the components built so far, run newest first: when the list goes out of scope,
// unless Take has handed them over, so that a failing step cannot forget them.
class Cleanups {
 public:
  Cleanups() = default;
  Cleanups(const Cleanups&) = delete;
  Cleanups& operator=(const Cleanups&) = delete;
  ~Cleanups() { RunAll(); }

  void Add(CleanupFunc f) {
    if (f) fns_.push_back(std::move(f));
  }
  void RunAll() {
    for (auto it = fns_.rbegin(); it != fns_.rend(); ++it) (*it)();
    fns_.clear();
  }
  CleanupFunc Take() {
    CleanupFunc all = [fns = std::exchange(fns_, {})] {
      for (auto it = fns.rbegin(); it != fns.rend(); ++it) (*it)();
    };
    return all;
  }

 private:
  std::vector<CleanupFunc> fns_;
};

// The driver and driver-instance gRPC providers.
class GrpcRouter final : public service::grpcx::GrpcIRouter {
 public:
  GrpcRouter(std::shared_ptr<grpc::provider::DriverProvider> driver,
             std::shared_ptr<grpc::provider::DriverInstanceProvider> instances)
      : driver_(std::move(driver)), instances_(std::move(instances)) {}

  errors::Error Register(service::grpcx::Server& server) override {
    // the calls that wait for a driver start on the driver control object's pool
    driver_service_ = grpc::provider::RegisterDriverService(
        server, driver_,
        [d = driver_->DriverBll](std::function<void()> job) { d->Defer(ctx::Context::Background(), std::move(job)); });
    instance_service_ = grpc::provider::NewDriverInstanceService(instances_, server.Chain());
    server.RegisterService(instance_service_.get());
    return nullptr;
  }

 private:
  std::shared_ptr<grpc::provider::DriverProvider> driver_;
  std::shared_ptr<grpc::provider::DriverInstanceProvider> instances_;
  std::unique_ptr<::grpc::Service> driver_service_;    // lives with the router, past the server
  std::unique_ptr<::grpc::Service> instance_service_;  // served until the router goes
};

apiclient::api::Config ToAPI(const service::config::API& a) {
  apiclient::api::Config o;
  o.EtcdConfig = a.EtcdConfig;
  o.Metadata = a.Metadata;
  for (const auto& [name, f] : a.Services) o.Services[name].Metadata = f.Metadata;
  o.Type = a.Type;
  o.ProjectId = a.ProjectId;
  o.AK = a.AK;
  o.SK = a.SK;
  o.Timeout = a.Timeout;
  o.Limit = a.Limit;
  o.Debug = a.Debug;
  return o;
}

}  // namespace

errors::Result<std::tuple<std::shared_ptr<service::redisdb::Client>, CleanupFunc>> InitRedisDB() {
  auto r = service::redisdb::NewRedisDB(config::C().App.Redis);
  if (!r) return errors::Fail(r.error());
  return std::move(*r);
}

std::shared_ptr<service::auth::Auther> InitAuth(std::shared_ptr<service::redisdb::Client> redis) {
  return service::auther::NewAuth(std::move(redis), config::C().App.JWTAuth);
}

errors::Result<std::tuple<std::shared_ptr<service::etcd::Client>, CleanupFunc>> InitEtcd() {
  auto r = service::etcd::New(config::C().App.Etcd);
  if (!r) return errors::Fail(r.error());
  return std::move(*r);
}

errors::Result<std::tuple<std::shared_ptr<service::ormdb::Client>, CleanupFunc>> InitDB() {
  auto r = service::ormdb::NewDB(config::C().App.DB);
  if (!r) return errors::Fail(r.error());
  return std::make_tuple(std::move(r->first), CleanupFunc(std::move(r->second)));
}

errors::Result<std::tuple<std::shared_ptr<apiclient::api::Client>, CleanupFunc>> InitAPIClient(
    std::shared_ptr<service::etcd::Client> client) {
  auto r = apiclient::api::NewClient(std::move(client), ToAPI(config::C().App.API));
  if (!r) return errors::Fail(r.error());
  return std::move(*r);
}

errors::Result<std::tuple<std::shared_ptr<service::cron::interval::Scheduler>, CleanupFunc>> InitCron() {
  return service::cron::interval::InitScheduler();
}

errors::Result<std::tuple<std::shared_ptr<bll::InstructCycle>, CleanupFunc>> InitInstructCycle(
    std::shared_ptr<service::ormdb::Client> store, std::shared_ptr<model::RecordPlatform> platform,
    std::shared_ptr<service::cron::interval::Scheduler> scheduler) {
  // the records of commands still under way stay until their final status logs can have come
  const auto& app = config::C().App;
  const auto callerLimit =
      std::chrono::seconds(std::max<int64_t>(static_cast<int64_t>(app.Server.HTTP.Timeout), app.Server.GRPC.Timeout));
  const auto underWay = bll::LongestUnderWay(callerLimit, service::middleware::ConnectionLimits{}.AnswerGrace,
                                             std::chrono::seconds(config::C().Service.Timeout));
  auto plans = bll::NewInstructCycle(
      std::make_shared<model::InstructCycle>(std::move(platform), std::move(store), ctx::SystemClock(), 2, underWay),
      std::move(scheduler));
  // a restart must not silently stop every plan
  if (auto err = plans->Start()) return errors::Fail(err);
  CleanupFunc cleanup = [held = plans]() mutable { held.reset(); };
  return std::make_tuple(std::move(plans), std::move(cleanup));
}

errors::Result<std::tuple<Injector, CleanupFunc>> BuildInjector() {
  Injector inj;
  Cleanups cleanups;

  // Step 1, Redis client.
  auto redis = InitRedisDB();
  if (!redis) return errors::Fail(redis.error());
  auto redis_client = std::get<0>(*redis);
  cleanups.Add(std::get<1>(*redis));

  // Step 2, token authority.
  inj.Auth = InitAuth(redis_client);

  // Step 3, etcd client.
  auto etcd = InitEtcd();
  if (!etcd) {
    return errors::Fail(etcd.error());
  }
  inj.Client = std::get<0>(*etcd);
  cleanups.Add(std::get<1>(*etcd));

  // Step 4, cron scheduler (seconds field, skip-while-running).
  auto cron = service::cron::InitCron();
  if (!cron) {
    return errors::Fail(cron.error());
  }
  auto cron_scheduler = std::get<0>(*cron);
  cleanups.Add(std::get<1>(*cron));

  // Step 5, platform client over the etcd client.
  auto api = InitAPIClient(inj.Client);
  if (!api) {
    return errors::Fail(api.error());
  }
  auto api_client = std::get<0>(*api);
  cleanups.Add(std::get<1>(*api));
  // the one facade over the platform client: records, plans and flows call through it
  auto facade = std::make_shared<const apiclient::facade::Client>(api_client);

  // Step 6, record store.
  auto store = InitDB();
  if (!store) {
    return errors::Fail(store.error());
  }
  auto db = std::get<0>(*store);
  cleanups.Add(std::get<1>(*store));

  // Steps 7 to 9: instance, instruction and status-log models and logic over the store and the
  // platform client; the data-access client over the platform client.
  auto platform = model::NewRecordPlatform(facade);
  auto ops = std::make_shared<const operation::Client>(
      operation::Settings{config::C().App.Operation.Address, config::C().App.Operation.PrivateKey});
  auto instance_model = std::make_shared<model::DriverInstance>(db, platform);
  inj.DriverInstanceBll = std::make_shared<bll::DriverInstance>();
  inj.DriverInstanceBll->DriverInstanceBase = std::make_shared<bll::DriverInstanceBase>(instance_model, ops);
  inj.DriverPackages = std::make_shared<bll::DriverPackages>(inj.DriverInstanceBll->DriverInstanceBase, ops);
  auto log_model = std::make_shared<model::DriverInstructLog>(db);
  inj.DriverInstructBll =
      std::make_shared<bll::DriverInstruct>(std::make_shared<model::DriverInstruct>(db, platform), log_model);
  inj.DriverInstructLogBll =
      std::make_shared<bll::DriverInstructLog>(log_model, [] { return config::C().Service.CloseDriverInstruct; });
  auto data_client = apiclient::dataaccess::NewDataAquisitionClient(facade);

  // Step 10, the extended cron over the scheduler of step 4.
  auto custom_cron = service::cron::InitCustomCron(cron_scheduler);

  // Steps 11 to 14: driver control object, HTTP handlers, event model and service, plan model.
  // The flow triggers read the platform's data through the caches; the driver-event flows run on a
  // bounded pool of their own, which the clean-up drains.
  service::flow::TriggerDeps trigger_deps;
  trigger_deps.redisClient = redis_client;
  trigger_deps.dataClient = data_client;
  trigger_deps.client = facade;
  trigger_deps.callTimeout = std::chrono::seconds(config::C().Service.Timeout);
  auto triggers = service::flow::NewTriggers(std::move(trigger_deps));
  // 4 workers and 1,024 waiting flows; a flow that finds the queue full is dropped, and the event logic
  // logs it with the event and counts it (the event itself is stored)
  auto event_pool = std::make_shared<service::executor::Bounded>(
      service::executor::Bounded::Options{.name = "driver-event", .workers = 4, .queue = 1024, .log_drops = false});
  cleanups.Add([event_pool] { event_pool->Shutdown(); });
  inj.DriverEventBll =
      std::make_shared<bll::DriverEvent>(std::make_shared<model::DriverEvent>(db, platform), triggers, event_pool);

  // The driver control object: the instance logic of step 7, the records, the triggers and the platform.
  bll::DriverParts driver_parts;
  driver_parts.DriverInstanceBaseBll = inj.DriverInstanceBll->DriverInstanceBase;
  driver_parts.Instructs = inj.DriverInstructBll;
  driver_parts.InstructLogs = inj.DriverInstructLogBll;
  driver_parts.Triggers = triggers;
  // the platform calls of commands, which the command endpoints of the gRPC provider make too
  auto command_platform = bll::NewCommandPlatform(facade);
  driver_parts.Platform = command_platform;
  driver_parts.Settings = [] {
    const auto& s = config::C().Service;
    return bll::CommandSettings{std::chrono::seconds(s.Timeout), s.CloseLogWithService, s.CloseDriverInstruct,
                                s.ShowAllCommand};
  };
  // its reloads read the groups' tables through the platform client and arm the timed reloads on the
  // cron of step 10
  driver_parts.Devices = bll::NewDevicePlatform(facade);
  driver_parts.Cron = custom_cron;
  driver_parts.ReloadTimeout = std::chrono::seconds(config::C().Service.Timeout);
  inj.DriverBll = bll::NewDriver(std::move(driver_parts));

  // Step 15, interval scheduler for plans.
  auto interval = InitCron();
  if (!interval) {
    return errors::Fail(interval.error());
  }
  auto plan_scheduler = std::get<0>(*interval);
  cleanups.Add(std::get<1>(*interval));

  // Step 16: plan service over the record store of step 6, with every stored plan scheduled again; its
  // handler joins the router.
  auto plans = InitInstructCycle(db, platform, plan_scheduler);
  if (!plans) {
    return errors::Fail(plans.error());
  }
  cleanups.Add(std::get<1>(*plans));
  auto plan_api = std::make_shared<api::InstructCycleApi>(inj.Auth, std::get<0>(*plans));

  // Step 17, HTTP route owner: the driver control, record and plan handlers.
  auto http_router = std::make_shared<router::Router>();
  http_router->DriverAPI = std::make_shared<api::Driver>(inj.Auth, inj.DriverBll, inj.DriverPackages,
                                                         std::chrono::seconds(config::C().Service.Timeout));
  http_router->DriverInstanceAPI = std::make_shared<api::DriverInstance>(inj.Auth, inj.DriverInstanceBll);
  http_router->DriverInstructAPI = std::make_shared<api::DriverInstruct>(inj.DriverInstructBll);
  http_router->DriverInstructLogAPI = std::make_shared<api::DriverInstructLog>(inj.DriverInstructLogBll);
  http_router->DriveEventAPI = std::make_shared<api::DriverEvent>(inj.DriverEventBll);
  http_router->InstructCycleApi = std::move(plan_api);
  inj.HttpRouter = std::move(http_router);
  // Step 18, gRPC providers: the driver service (start-stream instances read through step 7's instance
  // logic, their groups reloaded through the driver control object) and the instance service.
  grpc::provider::DriverProvider::Parts provider_parts;
  provider_parts.Auth = inj.Auth;
  provider_parts.Driver = inj.DriverBll;
  provider_parts.Instances = inj.DriverInstanceBll->DriverInstanceBase;
  provider_parts.Reloader = inj.DriverBll->Reloads;
  provider_parts.Cron = custom_cron;
  provider_parts.Events = inj.DriverEventBll;
  provider_parts.InstructLogs = inj.DriverInstructLogBll;
  provider_parts.Platform = command_platform;
  provider_parts.Devices = inj.DriverBll->Reloads;  // the drivers' device lookups
  grpc::provider::DriverProvider::Options provider_opts;
  provider_opts.ReloadTimeout = std::chrono::seconds(config::C().Service.Timeout);
  auto driver_provider =
      std::make_shared<grpc::provider::DriverProvider>(std::move(provider_parts), std::move(provider_opts));
  inj.GrpcRouter = std::make_shared<GrpcRouter>(
      std::move(driver_provider),
      std::make_shared<grpc::provider::DriverInstanceProvider>(inj.Auth, inj.DriverInstanceBll));

  return std::make_tuple(std::move(inj), cleanups.Take());
}

}  // namespace internal
