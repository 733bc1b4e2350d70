// The connection holder of the platform service "core". Calls on its stubs need
// "core/core.grpc.pb.h" and "apiclient/conn/stub.h".
#pragma once

#include <memory>
#include <utility>

#include "apiclient/conn/holder.h"

namespace core {
// Forward declarations are enough here because the services serve only as template arguments and
// the stubs are held through shared_ptr. This keeps the generated gRPC header out of the files
// that merely pass a Client around. A name added here must match a service class in the generated
// ::core namespace, or the header still compiles and the error shows up only where the stub is
// made.
class AppService;
class LogService;
class UserService;
class TableSchemaService;
class TableRecordService;
class TableDataService;
class MessageService;
class DataQueryService;
class RoleService;
class CatalogService;
class DeptService;
class SettingService;
class SystemVariableService;
class BackupService;
class DashboardService;
class TaskManagerService;
}  // namespace core

namespace apiclient::core {

// The constructor hands this to Holder as the service name. Being inline, it is one object across
// the translation units that include the header.
inline constexpr const char* kServiceName = "core";

using AppServiceClient = conn::ServiceStub<::core::AppService>;
using LogServiceClient = conn::ServiceStub<::core::LogService>;
using UserServiceClient = conn::ServiceStub<::core::UserService>;
using TableSchemaServiceClient = conn::ServiceStub<::core::TableSchemaService>;
using TableRecordServiceClient = conn::ServiceStub<::core::TableRecordService>;
using TableDataServiceClient = conn::ServiceStub<::core::TableDataService>;
using MessageServiceClient = conn::ServiceStub<::core::MessageService>;
using DataQueryServiceClient = conn::ServiceStub<::core::DataQueryService>;
using RoleServiceClient = conn::ServiceStub<::core::RoleService>;
using CatalogServiceClient = conn::ServiceStub<::core::CatalogService>;
using DeptServiceClient = conn::ServiceStub<::core::DeptService>;
using SettingServiceClient = conn::ServiceStub<::core::SettingService>;
using SystemVariableServiceClient = conn::ServiceStub<::core::SystemVariableService>;
using BackupServiceClient = conn::ServiceStub<::core::BackupService>;
using DashboardServiceClient = conn::ServiceStub<::core::DashboardService>;
using TaskManagerServiceClient = conn::ServiceStub<::core::TaskManagerService>;

// Holder is given the configuration, registry and credentials, while this class adds just the
// typed stubs. The path is NewClient, then BuildStubs once a connection exists, then the getters.
// The getters return a Result, so callers have to check for an error before using the stub.
class Client : public conn::Holder {
 public:
  // Building a Client directly gives no clean-up function; NewClient returns both together.
  Client(const config::Config& cfg, std::shared_ptr<const conn::Registry> registry,
         std::shared_ptr<conn::CallCredentials> cred, conn::RestMiddleware httpCred);
  // The unconnected holder and its clean-up.
  static std::pair<std::shared_ptr<Client>, conn::CleanupFunc> NewClient(const config::Config& cfg,
                                                                         std::shared_ptr<const conn::Registry> registry,
                                                                         std::shared_ptr<conn::CallCredentials> cred,
                                                                         conn::RestMiddleware httpCred);

  ::errors::Result<std::shared_ptr<AppServiceClient>> GetAppServiceClient();
  ::errors::Result<std::shared_ptr<LogServiceClient>> GetLogServiceClient();
  ::errors::Result<std::shared_ptr<UserServiceClient>> GetUserServiceClient();
  ::errors::Result<std::shared_ptr<TableSchemaServiceClient>> GetTableSchemaServiceClient();
  ::errors::Result<std::shared_ptr<TableRecordServiceClient>> GetTableRecordServiceClient();
  ::errors::Result<std::shared_ptr<TableDataServiceClient>> GetTableDataServiceClient();
  ::errors::Result<std::shared_ptr<MessageServiceClient>> GetMessageServiceClient();
  ::errors::Result<std::shared_ptr<DataQueryServiceClient>> GetDataQueryServiceClient();
  ::errors::Result<std::shared_ptr<RoleServiceClient>> GetRoleServiceClient();
  ::errors::Result<std::shared_ptr<CatalogServiceClient>> GetCatalogServiceClient();
  ::errors::Result<std::shared_ptr<DeptServiceClient>> GetDeptServiceClient();
  ::errors::Result<std::shared_ptr<SettingServiceClient>> GetSettingServiceClient();
  ::errors::Result<std::shared_ptr<SystemVariableServiceClient>> GetSystemVariableServiceClient();
  ::errors::Result<std::shared_ptr<BackupServiceClient>> GetBackupServiceClient();
  ::errors::Result<std::shared_ptr<DashboardServiceClient>> GetDashboardServiceClient();
  ::errors::Result<std::shared_ptr<TaskManagerServiceClient>> GetTaskManagerServiceClient();

 protected:
  // Overrides Holder's virtual hook and is given the connection the stubs are to use. Since
  // virtual calls made during base construction do not reach a derived class, this cannot run from
  // Holder's constructor, and the members below are already initialised whenever it does run.
  void BuildStubs(const std::shared_ptr<conn::Conn>& c) override;

 private:
  // The stub members start null and are assigned together in BuildStubs. They are shared so that a
  // stub handed out by a getter stays valid for its holder even after the member is replaced or
  // the Client is destroyed. The element type of each one has to agree with the service named in
  // its BuildStubs line, which the compiler checks.
  std::shared_ptr<AppServiceClient> appServiceClient_;
  std::shared_ptr<LogServiceClient> logServiceClient_;
  std::shared_ptr<UserServiceClient> userServiceClient_;
  std::shared_ptr<TableSchemaServiceClient> tableSchemaClient_;
  std::shared_ptr<TableRecordServiceClient> tableRecordClient_;
  std::shared_ptr<TableDataServiceClient> tableDataClient_;
  std::shared_ptr<MessageServiceClient> messageClient_;
  std::shared_ptr<DataQueryServiceClient> dataQueryClient_;
  std::shared_ptr<RoleServiceClient> roleClient_;
  std::shared_ptr<CatalogServiceClient> catalogClient_;
  std::shared_ptr<DeptServiceClient> deptClient_;
  std::shared_ptr<SettingServiceClient> settingClient_;
  std::shared_ptr<SystemVariableServiceClient> systemVariablServiceClient_;
  std::shared_ptr<BackupServiceClient> backupServiceClient_;
  std::shared_ptr<DashboardServiceClient> dashboardClient_;
  std::shared_ptr<TaskManagerServiceClient> taskManagerServiceClient_;
};

}  // namespace apiclient::core
