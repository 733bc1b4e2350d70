/*
 * Builds the driver service's route table as rows and enters them into the HTTP engine. Routes()
 * ties each row to a method of one of the Router's handler objects; RegisterAPI walks the rows in
 * order, finds each one's sub-group below "/driver" and registers the row's handler or what `wrap`
 * makes of it. Building the table calls no handler, so it works even on a Router whose handler
 * objects are unset. The rows copy the object pointers, so those must be set before registration
 * if the real handlers are to serve requests.
 */
#include "internal/router/router.h"

namespace internal::router {

namespace {

// T and M are deduced separately, so a method inherited from a base class, whose pointer has the
// base's type, binds as well. The closure holds its own shared_ptr, so the object lives as long as
// a handler made from it, whatever becomes of the Router.
template <class T, class M>
HandlerFunc Bind(std::shared_ptr<T> object, void (M::*method)(service::httpx::Request&) const) {
  return [object = std::move(object), method](service::httpx::Request& r) { ((*object).*method)(r); };
}

// The six routes of a record family: list, one, create, update, replace, delete.
template <class T>
void AddRecordFamily(std::vector<Route>& rows, std::string_view group, const char* const (&names)[6],
                     const std::shared_ptr<T>& h) {
  // names[i] is paired with its row by position alone. With two entries swapped, requests would
  // still reach the right method, but Route::Name would be wrong.
  rows.push_back({"GET", group, "", names[0], Bind(h, &T::Query)});
  // ":id" has no leading slash here while the rows in Routes() write "/:name"; joining gives a
  // single slash either way, as in "/driverInstance/:id".
  rows.push_back({"GET", group, ":id", names[1], Bind(h, &T::Get)});
  rows.push_back({"POST", group, "", names[2], Bind(h, &T::Create)});
  rows.push_back({"PATCH", group, ":id", names[3], Bind(h, &T::Update)});
  rows.push_back({"PUT", group, ":id", names[4], Bind(h, &T::Replace)});
  rows.push_back({"DELETE", group, ":id", names[5], Bind(h, &T::Delete)});
}

// The order is that of the rows in AddRecordFamily. An entry left out would leave a null pointer
// at the end, from which Route::Name cannot be built.
constexpr const char* kInstanceNames[6] = {"DriverInstance.Query",  "DriverInstance.Get",     "DriverInstance.Create",
                                           "DriverInstance.Update", "DriverInstance.Replace", "DriverInstance.Delete"};
constexpr const char* kInstructNames[6] = {"DriverInstruct.Query",  "DriverInstruct.Get",     "DriverInstruct.Create",
                                           "DriverInstruct.Update", "DriverInstruct.Replace", "DriverInstruct.Delete"};
constexpr const char* kInstructLogNames[6] = {"DriverInstructLog.Query",   "DriverInstructLog.Get",
                                              "DriverInstructLog.Create",  "DriverInstructLog.Update",
                                              "DriverInstructLog.Replace", "DriverInstructLog.Delete"};
constexpr const char* kEventNames[6] = {"DriverEvent.Query",  "DriverEvent.Get",     "DriverEvent.Create",
                                        "DriverEvent.Update", "DriverEvent.Replace", "DriverEvent.Delete"};

}  // namespace

std::vector<Route> Router::Routes() const {
  std::vector<Route> rows;
  // Driver control: "/driver" inside the group, so served under "/driver/driver/..." (but for
  // "/installInfo/:id").
  using D = api::Driver;
  const auto& d = DriverAPI;
  rows.push_back({"POST", "", "/driver/:id/change/config", "Driver.Reload", Bind(d, &D::Reload)});
  // Fixed words win over ":id" in the same place: "list" here is never taken for a driver id, yet
  // GET "/driver/list/schema" still reaches Schema with id "list".
  rows.push_back({"GET", "", "/driver/list", "Driver.FindDrivers", Bind(d, &D::FindDrivers)});
  rows.push_back({"GET", "", "/driver/serviceList", "Driver.FindDriverService", Bind(d, &D::FindDriverService)});
  rows.push_back({"GET", "", "/driver/serviceMapping", "Driver.FindDriverMapping", Bind(d, &D::FindDriverMapping)});
  rows.push_back({"POST", "", "/driver/command", "Driver.Run", Bind(d, &D::Run)});
  rows.push_back({"POST", "", "/driver/batchRun", "Driver.BatchRun", Bind(d, &D::BatchRun)});
  rows.push_back({"GET", "", "/driver/batchRunLog/:id", "Driver.GetBatchRunLog", Bind(d, &D::GetBatchRunLog)});
  rows.push_back({"POST", "", "/driver/tag", "Driver.WriteTag", Bind(d, &D::WriteTag)});
  rows.push_back({"GET", "", "/driver/:id/schema", "Driver.Schema", Bind(d, &D::Schema)});
  rows.push_back({"POST", "", "/driver/:id/debug", "Driver.Debug", Bind(d, &D::Debug)});
  rows.push_back({"GET", "", "/driver", "Driver.Query", Bind(d, &D::Query)});
  rows.push_back({"GET", "", "/installInfo/:id", "Driver.GetInstallInfo", Bind(d, &D::GetInstallInfo)});
  rows.push_back({"POST", "", "/driver/install", "Driver.Install", Bind(d, &D::Install)});
  rows.push_back({"POST", "", "/driver/httpProxy", "Driver.HttpProxy", Bind(d, &D::HttpProxy)});

  AddRecordFamily(rows, "/driverInstance", kInstanceNames, DriverInstanceAPI);
  AddRecordFamily(rows, "/instruct", kInstructNames, DriverInstructAPI);
  AddRecordFamily(rows, "/instructLog", kInstructLogNames, DriverInstructLogAPI);
  AddRecordFamily(rows, "/event", kEventNames, DriveEventAPI);

  // Clean plans, then archive plans: one handler object, the task type set by the handler.
  using C = api::InstructCycleApi;
  // Inside Router the bare name InstructCycleApi means this member, so the class is reached
  // through the alias C.
  const auto& p = InstructCycleApi;
  rows.push_back({"GET", "/cleancycle", "", "InstructCycleApi.CycleConfigs", Bind(p, &C::CycleConfigs)});
  rows.push_back({"GET", "/cleancycle", "/:name", "InstructCycleApi.CycleConfig", Bind(p, &C::CycleConfig)});
  rows.push_back({"POST", "/cleancycle", "", "InstructCycleApi.SaveCycle", Bind(p, &C::SaveCycle)});
  rows.push_back({"PATCH", "/cleancycle", "/:name", "InstructCycleApi.UpdateCycle", Bind(p, &C::UpdateCycle)});
  rows.push_back({"DELETE", "/cleancycle", "/:name", "InstructCycleApi.DeleteCycle", Bind(p, &C::DeleteCycle)});
  rows.push_back({"DELETE", "/cleancycle", "", "InstructCycleApi.DeleteMulti", Bind(p, &C::DeleteMulti)});
  // No POST row takes "/:name", so the fixed word hides no plan: GET, PATCH and DELETE of
  // "/cleancycle/cleanonce" address a plan with that name.
  rows.push_back({"POST", "/cleancycle", "/cleanonce", "InstructCycleApi.SaveOnetime", Bind(p, &C::SaveOnetime)});

  rows.push_back({"GET", "/archivecycle", "", "InstructCycleApi.QueryACCs", Bind(p, &C::QueryACCs)});
  rows.push_back({"GET", "/archivecycle", "/:name", "InstructCycleApi.QueryACCByName", Bind(p, &C::QueryACCByName)});
  rows.push_back({"POST", "/archivecycle", "", "InstructCycleApi.SaveACC", Bind(p, &C::SaveACC)});
  rows.push_back({"PATCH", "/archivecycle", "/:name", "InstructCycleApi.UpdateACC", Bind(p, &C::UpdateACC)});
  rows.push_back(
      {"DELETE", "/archivecycle", "/:name", "InstructCycleApi.DeleteACCByName", Bind(p, &C::DeleteACCByName)});
  rows.push_back({"DELETE", "/archivecycle", "", "InstructCycleApi.DeleteACCs", Bind(p, &C::DeleteACCs)});
  rows.push_back({"POST", "/archivecycle", "/archiveonce", "InstructCycleApi.ArchiveSaveOneTime",
                  Bind(p, &C::ArchiveSaveOneTime)});

  rows.push_back({"GET", "/archivedlog", "", "InstructCycleApi.Logs", Bind(p, &C::Logs)});
  rows.push_back({"GET", "/archivedlog", "/:id", "InstructCycleApi.LogById", Bind(p, &C::LogById)});
  // The id sits one segment deeper than in "/:id", so the two patterns cannot match the same path.
  rows.push_back(
      {"POST", "/archivedlog", "/restore/:id", "InstructCycleApi.RestoreLogByID", Bind(p, &C::RestoreLogByID)});
  rows.push_back({"DELETE", "/archivedlog", "/:id", "InstructCycleApi.DeleteLogById", Bind(p, &C::DeleteLogById)});
  rows.push_back({"DELETE", "/archivedlog", "", "InstructCycleApi.DeleteLogs", Bind(p, &C::DeleteLogs)});
  return rows;
}

void Router::RegisterAPI(service::middleware::Engine& engine,
                         const std::function<HandlerFunc(const Route&)>& wrap) const {
  // no middleware of its own: the frame's chain is all that runs before a handler
  auto group = engine.Group("/driver");
  // The range-for keeps the returned vector alive for the whole loop; the rows' string views point
  // at literals, which outlive it.
  for (auto& row : Routes()) {
    // A row without a sub-group brings its whole path, so "/driver/list" is served as
    // "/driver/driver/list", while "/event" with ":id" becomes "/driver/event/:id".
    auto sub = row.Group.empty() ? group : group.Group(row.Group);
    // Register passes no `wrap`, and an empty std::function tests false, so the row's own handler
    // is used. With a `wrap`, that handler runs only if the returned function calls it.
    sub.Handle(row.Method, row.Path, {wrap ? wrap(row) : row.Handler});
  }
}

}  // namespace internal::router
