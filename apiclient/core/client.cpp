/*
 * Ties the generic connection holder to the gRPC services of "core". BuildStubs turns one
 * connection into a stub per service and stores them in the members; the getters then pass their
 * member through Stub(), which gives the caller either the stub or an error. Construction makes no
 * stub, so BuildStubs has to run before a getter has one to offer.
 */
#include "apiclient/core/client.h"

#include "apiclient/conn/stub.h"
#include "core/core.grpc.pb.h"

namespace apiclient::core {

// The stub members are left null here. The registry, credentials and middleware are moved into the
// base, so the parameters must not be read afterwards.
Client::Client(const config::Config& cfg, std::shared_ptr<const conn::Registry> registry,
               std::shared_ptr<conn::CallCredentials> cred, conn::RestMiddleware httpCred)
    : Holder(kServiceName, cfg, std::move(registry), std::move(cred), std::move(httpCred)) {}

std::pair<std::shared_ptr<Client>, conn::CleanupFunc> Client::NewClient(const config::Config& cfg,
                                                                        std::shared_ptr<const conn::Registry> registry,
                                                                        std::shared_ptr<conn::CallCredentials> cred,
                                                                        conn::RestMiddleware httpCred) {
  // Naming Client as the template argument makes the generic factory build this class, and its
  // result already has the pair type returned here.
  return conn::NewHolder<Client>(cfg, std::move(registry), std::move(cred), std::move(httpCred));
}

// Running this again replaces the members, while a caller that still holds a shared_ptr from an
// earlier getter keeps the older stub alive. A new service needs a line here as well as a member
// and a getter: without the line its member stays null.
void Client::BuildStubs(const std::shared_ptr<conn::Conn>& c) {
  // The leading :: is required: inside apiclient::core a plain core::AppService would be looked up
  // in this namespace, not in the generated one.
  appServiceClient_ = MakeStub<::core::AppService>(c);
  logServiceClient_ = MakeStub<::core::LogService>(c);
  userServiceClient_ = MakeStub<::core::UserService>(c);
  tableSchemaClient_ = MakeStub<::core::TableSchemaService>(c);
  tableRecordClient_ = MakeStub<::core::TableRecordService>(c);
  tableDataClient_ = MakeStub<::core::TableDataService>(c);
  messageClient_ = MakeStub<::core::MessageService>(c);
  dataQueryClient_ = MakeStub<::core::DataQueryService>(c);
  roleClient_ = MakeStub<::core::RoleService>(c);
  catalogClient_ = MakeStub<::core::CatalogService>(c);
  deptClient_ = MakeStub<::core::DeptService>(c);
  settingClient_ = MakeStub<::core::SettingService>(c);
  systemVariablServiceClient_ = MakeStub<::core::SystemVariableService>(c);
  backupServiceClient_ = MakeStub<::core::BackupService>(c);
  dashboardClient_ = MakeStub<::core::DashboardService>(c);
  taskManagerServiceClient_ = MakeStub<::core::TaskManagerService>(c);
}

::errors::Result<std::shared_ptr<AppServiceClient>> Client::GetAppServiceClient() { return Stub(appServiceClient_); }
::errors::Result<std::shared_ptr<LogServiceClient>> Client::GetLogServiceClient() { return Stub(logServiceClient_); }
::errors::Result<std::shared_ptr<UserServiceClient>> Client::GetUserServiceClient() { return Stub(userServiceClient_); }
::errors::Result<std::shared_ptr<TableSchemaServiceClient>> Client::GetTableSchemaServiceClient() {
  // Stub() receives whatever BuildStubs stored last, which is a null pointer if it has not run.
  return Stub(tableSchemaClient_);
}
::errors::Result<std::shared_ptr<TableRecordServiceClient>> Client::GetTableRecordServiceClient() {
  return Stub(tableRecordClient_);
}
::errors::Result<std::shared_ptr<TableDataServiceClient>> Client::GetTableDataServiceClient() {
  return Stub(tableDataClient_);
}
::errors::Result<std::shared_ptr<MessageServiceClient>> Client::GetMessageServiceClient() {
  return Stub(messageClient_);
}
::errors::Result<std::shared_ptr<DataQueryServiceClient>> Client::GetDataQueryServiceClient() {
  return Stub(dataQueryClient_);
}
::errors::Result<std::shared_ptr<RoleServiceClient>> Client::GetRoleServiceClient() { return Stub(roleClient_); }
::errors::Result<std::shared_ptr<CatalogServiceClient>> Client::GetCatalogServiceClient() {
  return Stub(catalogClient_);
}
::errors::Result<std::shared_ptr<DeptServiceClient>> Client::GetDeptServiceClient() { return Stub(deptClient_); }
::errors::Result<std::shared_ptr<SettingServiceClient>> Client::GetSettingServiceClient() {
  return Stub(settingClient_);
}
::errors::Result<std::shared_ptr<SystemVariableServiceClient>> Client::GetSystemVariableServiceClient() {
  return Stub(systemVariablServiceClient_);
}
::errors::Result<std::shared_ptr<BackupServiceClient>> Client::GetBackupServiceClient() {
  return Stub(backupServiceClient_);
}
::errors::Result<std::shared_ptr<DashboardServiceClient>> Client::GetDashboardServiceClient() {
  return Stub(dashboardClient_);
}
::errors::Result<std::shared_ptr<TaskManagerServiceClient>> Client::GetTaskManagerServiceClient() {
  return Stub(taskManagerServiceClient_);
}

}  // namespace apiclient::core
