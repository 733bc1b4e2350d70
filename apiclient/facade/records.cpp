// Operation logs, messages, statistics, data queries, warning filters and the smaller core record
// kinds: each operation is one form of its kind's service (see RecordForms).
#include <utility>

#include "apiclient/facade/call.h"
#include "apiclient/facade/facade.h"

namespace apiclient::facade {

namespace {

using namespace detail;
namespace svc = ::core;

template <class Svc>
using Kind = RecordForms<Svc>;

// The service is named twice in these factories, in the return type and in the stub getter, and
// the two must match. Building a Kind does not connect; the holder connects when an operation
// takes the stub, so arguments rejected earlier cost no connection.
Kind<svc::LogService> Log(const api::Client& p) { return {{p, &core::Client::GetLogServiceClient}}; }
Kind<svc::MessageService> Message(const api::Client& p) { return {{p, &core::Client::GetMessageServiceClient}}; }
Kind<svc::TableSchemaService> Schema(const api::Client& p) { return {{p, &core::Client::GetTableSchemaServiceClient}}; }
Kind<svc::DataQueryService> DataQuery(const api::Client& p) { return {{p, &core::Client::GetDataQueryServiceClient}}; }
Kind<svc::CatalogService> Catalog(const api::Client& p) { return {{p, &core::Client::GetCatalogServiceClient}}; }
Kind<svc::DeptService> Dept(const api::Client& p) { return {{p, &core::Client::GetDeptServiceClient}}; }
Kind<svc::SettingService> Setting(const api::Client& p) { return {{p, &core::Client::GetSettingServiceClient}}; }
Kind<svc::AppService> App(const api::Client& p) { return {{p, &core::Client::GetAppServiceClient}}; }
Kind<svc::SystemVariableService> SysVar(const api::Client& p) {
  return {{p, &core::Client::GetSystemVariableServiceClient}};
}
Kind<svc::TaskManagerService> Task(const api::Client& p) { return {{p, &core::Client::GetTaskManagerServiceClient}}; }
Kind<svc::DashboardService> Dashboard(const api::Client& p) { return {{p, &core::Client::GetDashboardServiceClient}}; }

using LogStub = svc::LogService::Stub;
using MessageStub = svc::MessageService::Stub;
using DataQueryStub = svc::DataQueryService::Stub;
using SysVarStub = svc::SystemVariableService::Stub;
using TaskStub = svc::TaskManagerService::Stub;
using DashboardStub = svc::DashboardService::Stub;

}  // namespace

// Operation logs.
Error Client::CreateLog(const ctx::Context& c, const std::string& projectId, Arg createData, Dest result) const {
  // Absent data is rejected before the stub is taken, but encoding happens after it. An empty
  // object or list counts as data and is sent as {} or [].
  return Log(*p_).Create(c, projectId, createData, result, &LogStub::Create);
}
// Returns the raw result bytes and also decodes them when a destination is given. If decoding
// fails, the error replaces the bytes. An empty id is rejected before connecting.
Result<Bytes> Client::GetLog(const ctx::Context& c, const std::string& projectId, const std::string& id,
                             Dest result) const {
  return Log(*p_).Get(c, projectId, id, result, &LogStub::Get);
}
// Counted returns the reply's count only once the result has been decoded. With [1,2] and count
// 42, a list of int destination yields 42, while a string destination or a null one yields an
// error.
Result<int64_t> Client::QueryLog(const ctx::Context& c, const std::string& projectId, Arg query, Dest result) const {
  return Log(*p_).Counted(c, projectId, query, result, &LogStub::Query);
}

// Messages.
Error Client::CreateMessage(const ctx::Context& c, const std::string& projectId, Arg createData, Dest result) const {
  return Message(*p_).Create(c, projectId, createData, result, &MessageStub::Create);
}
// The query is encoded before the stub is taken, so a value that cannot be encoded opens no
// connection. A null query is not rejected; it goes out as the text null.
Result<int64_t> Client::QueryMessage(const ctx::Context& c, const std::string& projectId, Arg query,
                                     Dest result) const {
  return Message(*p_).Counted(c, projectId, query, result, &MessageStub::Query);
}

// Statistics and data queries.
Error Client::StatsQuery(const ctx::Context& c, const std::string& projectId, Arg query, Dest result) const {
  // Runs on the table schema service rather than the data query service used by the next three
  // methods.
  return Schema(*p_).Query(c, projectId, query, result, &svc::TableSchemaService::Stub::StatsQuery);
}
// Post checks and sends data like a create, with the same error for absent data, but treats the
// reply like a read: an empty result or a missing destination is an error, where a create would
// succeed.
Error Client::PostLatest(const ctx::Context& c, const std::string& projectId, Arg createData, Dest result) const {
  return DataQuery(*p_).Post(c, projectId, createData, result, &DataQueryStub::PostLatest);
}
// Takes a query value, so null is allowed here, whereas PostQuery fails without data.
Error Client::GetQuery(const ctx::Context& c, const std::string& projectId, Arg query, Dest result) const {
  return DataQuery(*p_).Query(c, projectId, query, result, &DataQueryStub::GetQuery);
}
Error Client::PostQuery(const ctx::Context& c, const std::string& projectId, Arg createData, Dest result) const {
  return DataQuery(*p_).Post(c, projectId, createData, result, &DataQueryStub::PostQuery);
}

// The stub comes before the token check, so an empty token still connects the holder.
Error Client::GetWarningFilterIDs(const ctx::Context& c, const std::string& projectId, const std::string& token,
                                  Dest result) const {
  // TokenExchange sends the token unchanged as the authorization entry, in place of the service's
  // own. Decoding::kAlways makes Finish decode even an empty result, so a reply without a
  // document, or a call without a destination, fails instead of passing as an empty list.
  return Finish(TokenExchange(*p_, c, projectId, token, "无Token认证信息", &core::Client::GetTableDataServiceClient,
                              &svc::TableDataService::Stub::GetWarningFilterIDs),
                result, Decoding::kAlways);
}

// Catalogs, departments, settings and applications.
Error Client::QueryCatalog(const ctx::Context& c, const std::string& projectId, Arg query, Dest result) const {
  // Uses Query rather than Counted, so the caller learns of success or failure but gets no count.
  // A destination is still required.
  return Catalog(*p_).Query(c, projectId, query, result, &svc::CatalogService::Stub::Query);
}
Result<Bytes> Client::GetCatalog(const ctx::Context& c, const std::string& projectId, const std::string& id,
                                 Dest result) const {
  return Catalog(*p_).Get(c, projectId, id, result, &svc::CatalogService::Stub::Get);
}
// An empty result text is a decoding error, so a reply with no departments has to carry a document
// such as [] to succeed.
Error Client::QueryDept(const ctx::Context& c, const std::string& projectId, Arg query, Dest result) const {
  return Dept(*p_).Query(c, projectId, query, result, &svc::DeptService::Stub::Query);
}
// The same empty result succeeds with empty bytes when there is no destination, and fails to
// decode when there is one.
Result<Bytes> Client::GetDept(const ctx::Context& c, const std::string& projectId, const std::string& id,
                              Dest result) const {
  return Dept(*p_).Get(c, projectId, id, result, &svc::DeptService::Stub::Get);
}
// Reads settings from the core service under a project id, where an empty id is sent as default.
// QueryPmSetting uses the spm client and takes no project id.
Error Client::QuerySetting(const ctx::Context& c, const std::string& projectId, Arg query, Dest result) const {
  return Setting(*p_).Query(c, projectId, query, result, &svc::SettingService::Stub::Query);
}
Error Client::QueryApp(const ctx::Context& c, const std::string& projectId, Arg query, Dest result) const {
  return App(*p_).Query(c, projectId, query, result, &svc::AppService::Stub::Query);
}
Result<Bytes> Client::GetApp(const ctx::Context& c, const std::string& projectId, const std::string& id,
                             Dest result) const {
  return App(*p_).Get(c, projectId, id, result, &svc::AppService::Stub::Get);
}

// System variables.
Error Client::QuerySystemVariable(const ctx::Context& c, const std::string& projectId, Arg query, Dest result) const {
  return SysVar(*p_).Query(c, projectId, query, result, &SysVarStub::Query);
}
Result<Bytes> Client::GetSystemVariable(const ctx::Context& c, const std::string& projectId, const std::string& id,
                                        Dest result) const {
  return SysVar(*p_).Get(c, projectId, id, result, &SysVarStub::Get);
}
// A reply without a result counts as success, with or without a destination. A result that does
// not fit the destination is an error, yet by then the RPC has completed, so such an error does
// not mean the variable still exists.
Error Client::DeleteSystemVariable(const ctx::Context& c, const std::string& projectId, const std::string& id,
                                   Dest result) const {
  return SysVar(*p_).Delete(c, projectId, id, result, &SysVarStub::Delete);
}
// The id is checked before the data, and both before the stub: an empty id with null data reports
// the id, a filled id with null data reports the data. Encoding the data comes after the stub.
Error Client::UpdateSystemVariable(const ctx::Context& c, const std::string& projectId, const std::string& id,
                                   Arg updateData, Dest result) const {
  return SysVar(*p_).Update(c, projectId, id, updateData, result, &SysVarStub::Update);
}
// Goes through the same Update form, so its checks and error texts match those of an update; only
// the stub method differs.
Error Client::ReplaceSystemVariable(const ctx::Context& c, const std::string& projectId, const std::string& id,
                                    Arg updateData, Dest result) const {
  return SysVar(*p_).Update(c, projectId, id, updateData, result, &SysVarStub::Replace);
}
Error Client::CreateSystemVariable(const ctx::Context& c, const std::string& projectId, Arg createData,
                                   Dest result) const {
  return SysVar(*p_).Create(c, projectId, createData, result, &SysVarStub::Create);
}

// Task-manager entries.
Error Client::QueryTaskManager(const ctx::Context& c, const std::string& projectId, Arg query, Dest result) const {
  return Task(*p_).Query(c, projectId, query, result, &TaskStub::Query);
}
Result<Bytes> Client::GetTaskManager(const ctx::Context& c, const std::string& projectId, const std::string& id,
                                     Dest result) const {
  return Task(*p_).Get(c, projectId, id, result, &TaskStub::Get);
}
// An empty id is refused locally, before any connection, so it cannot reach the service as a
// delete request.
Error Client::DeleteTaskManager(const ctx::Context& c, const std::string& projectId, const std::string& id,
                                Dest result) const {
  return Task(*p_).Delete(c, projectId, id, result, &TaskStub::Delete);
}
Error Client::UpdateTaskManager(const ctx::Context& c, const std::string& projectId, const std::string& id,
                                Arg updateData, Dest result) const {
  return Task(*p_).Update(c, projectId, id, updateData, result, &TaskStub::Update);
}
// As with variables, replacing reuses the Update form. Swapping the stub pointer would still
// compile, since the form accepts either, and would silently turn a replace into an update.
Error Client::ReplaceTaskManager(const ctx::Context& c, const std::string& projectId, const std::string& id,
                                 Arg updateData, Dest result) const {
  return Task(*p_).Update(c, projectId, id, updateData, result, &TaskStub::Replace);
}
// The data may be any value that can be encoded; its shape is not checked on this side.
Error Client::CreateTaskManager(const ctx::Context& c, const std::string& projectId, Arg createData,
                                Dest result) const {
  return Task(*p_).Create(c, projectId, createData, result, &TaskStub::Create);
}

// Dashboards.
Error Client::CreateDashboard(const ctx::Context& c, const std::string& projectId, Arg createData, Dest result) const {
  return Dashboard(*p_).Create(c, projectId, createData, result, &DashboardStub::Create);
}
// Without a destination this returns an error rather than a bare count, so a caller who wants just
// the number must still supply somewhere to decode the list.
Result<int64_t> Client::QueryDashboard(const ctx::Context& c, const std::string& projectId, Arg query,
                                       Dest result) const {
  return Dashboard(*p_).Counted(c, projectId, query, result, &DashboardStub::Query);
}

}  // namespace apiclient::facade
