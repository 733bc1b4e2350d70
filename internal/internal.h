// The driver service's start-up: the settings, the component wiring and the application.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "ctx/context.h"
#include "errors/errors.h"
#include "service/config/config.h"
#include "service/etcd/etcd.h"

namespace service::auth {
class Auther;
}
namespace service::redisdb {
class Client;
}
namespace service::cron::interval {
class Scheduler;
}
namespace service::ormdb {
class Client;
}
namespace apiclient::api {
struct Client;
}
namespace apiclient::facade {
class Client;
}
namespace internal::model {
class RecordPlatform;
}
namespace internal::bll {
class DriverEvent;
class DriverInstruct;
class DriverInstructLog;
class DriverInstanceBase;
class DriverPackages;
class InstructCycle;
struct DriverInstance;
}  // namespace internal::bll
namespace service::middleware {
class IRouter;
struct Http;
}  // namespace service::middleware
namespace service::grpcx {
class GrpcIRouter;
struct Grpc;
}  // namespace service::grpcx

namespace internal {

namespace bll {
class Driver;
}

using CleanupFunc = std::function<void()>;

// Everything long-lived that the wiring builds. Members join as their components arrive.
struct Injector {
  std::shared_ptr<bll::Driver> DriverBll;
  std::shared_ptr<service::auth::Auther> Auth;
  std::shared_ptr<service::etcd::Client> Client;
  std::shared_ptr<bll::DriverEvent> DriverEventBll;
  std::shared_ptr<bll::DriverInstruct> DriverInstructBll;
  std::shared_ptr<bll::DriverInstructLog> DriverInstructLogBll;
  std::shared_ptr<bll::DriverInstance> DriverInstanceBll;  // its DriverInstanceBase is the InstanceReader
  std::shared_ptr<bll::DriverPackages> DriverPackages;
  std::shared_ptr<service::middleware::IRouter> HttpRouter;
  std::shared_ptr<service::grpcx::GrpcIRouter> GrpcRouter;
};

// Builds the components in their fixed order. On failure the clean-ups gathered so far have run,
// newest first; on success the clean-up runs them all in reverse build order.
errors::Result<std::tuple<Injector, CleanupFunc>> BuildInjector();

// Resource constructors of the wiring: object, clean-up, error.
errors::Result<std::tuple<std::shared_ptr<service::redisdb::Client>, CleanupFunc>> InitRedisDB();
errors::Result<std::tuple<std::shared_ptr<service::etcd::Client>, CleanupFunc>> InitEtcd();
// The record store from section App's DB settings; its clean-up closes it.
errors::Result<std::tuple<std::shared_ptr<service::ormdb::Client>, CleanupFunc>> InitDB();
errors::Result<std::tuple<std::shared_ptr<apiclient::api::Client>, CleanupFunc>> InitAPIClient(
    std::shared_ptr<service::etcd::Client> client);
// The interval scheduler for plans, started at once (the seconds-field cron scheduler is
// service::cron::InitCron).
errors::Result<std::tuple<std::shared_ptr<service::cron::interval::Scheduler>, CleanupFunc>> InitCron();
std::shared_ptr<service::auth::Auther> InitAuth(std::shared_ptr<service::redisdb::Client> redis);
// The plan logic over the record store, the records' platform calls and the plans' scheduler, with every
// stored plan of every project scheduled again; fails when the projects cannot be listed. The clean-up
// lets go of it, so that its jobs leave the scheduler before the scheduler stops.
errors::Result<std::tuple<std::shared_ptr<bll::InstructCycle>, CleanupFunc>> InitInstructCycle(
    std::shared_ptr<service::ormdb::Client> store, std::shared_ptr<model::RecordPlatform> platform,
    std::shared_ptr<service::cron::interval::Scheduler> scheduler);

// Builds the servers, sets up tracing, registers in etcd and runs the application in the background.
// A null Router means no server of that kind.
errors::Result<CleanupFunc> InitApp(std::shared_ptr<service::etcd::Client> client, const service::config::Config& c,
                                    const service::middleware::Http& http, const service::grpcx::Grpc& grpc);

struct options {
  std::string ConfigFile;
  std::string Version;
};
using Option = std::function<void(options&)>;
Option SetConfigFile(std::string path);
Option SetVersion(std::string version);

// Loads the settings, starts the logger, builds the components and the application. The clean-up
// stops the application, then the components.
errors::Result<CleanupFunc> Init(const ctx::Context& c, const std::vector<Option>& opts);

}  // namespace internal
