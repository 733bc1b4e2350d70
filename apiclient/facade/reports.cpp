/*
 * Forwards the report and report copy operations of the facade client to two gRPC services that
 * are reached through one shared holder, the platform's ReportClient. A call builds a short-lived
 * ServiceOps for its service, project and route, then runs one operation on it, naming the stub
 * method to invoke. Context, arguments and destination pass straight through, and the shared
 * operation does the checking, encoding and decoding. No state is kept here between calls.
 */
#include <utility>

#include "apiclient/facade/call.h"
#include "apiclient/facade/facade.h"
#include "apiclient/report/stubs.h"

namespace apiclient::facade {

namespace {

using namespace detail;
using ReportSvc = ::report::ReportService;
using CopySvc = ::report::ReportCopyService;
using Holder = report::Client;

// Reads and creates report an unsuccessful reply in the coded form; updates, replaces and deletes nested.
ServiceOps<Holder, ReportSvc> Reports(const api::Client& p, const std::string& projectId, const CallRoute& r) {
  // The getter is passed as a member pointer and not called here, so building the operations opens
  // no connection; an empty id or a query that cannot be encoded still fails before one is made.
  return {p.ReportClient, &Holder::GetReportServiceClient, Meta{projectId}, r};
}
// Same holder as for reports, so the getter and the service type alone tell the two apart. Keep
// them paired, since the stub methods passed below belong to the same service type.
ServiceOps<Holder, CopySvc> Copies(const api::Client& p, const std::string& projectId, const CallRoute& r) {
  return {p.ReportClient, &Holder::GetReportCopyServiceClient, Meta{projectId}, r};
}

}  // namespace

Result<int64_t> Client::QueryReport(const ctx::Context& c, const std::string& projectId, Arg query, Dest result) const {
  return Reports(*p_, projectId, kCodedRoute).Query(c, query, result, &ReportSvc::Stub::Query);
}

Result<Bytes> Client::GetReport(const ctx::Context& c, const std::string& projectId, const std::string& id,
                                Dest result) const {
  return Reports(*p_, projectId, kCodedRoute).Get(c, id, result, &ReportSvc::Stub::Get);
}

Error Client::CreateReport(const ctx::Context& c, const std::string& projectId, Arg createData, Dest result) const {
  return Reports(*p_, projectId, kCodedRoute).Create(c, createData, result, &ReportSvc::Stub::Create, kCreateEncodeSer);
}

Error Client::BatchCreateReport(const ctx::Context& c, const std::string& projectId, Arg createData,
                                Dest result) const {
  // The batch runs through the same Create operation with another rpc; the data value is encoded
  // whole, as one document.
  return Reports(*p_, projectId, kCodedRoute)
      .Create(c, createData, result, &ReportSvc::Stub::BatchCreate, kCreateEncodeSer);
}

Error Client::UpdateReport(const ctx::Context& c, const std::string& projectId, const std::string& id, Arg updateData,
                           Dest result) const {
  return Reports(*p_, projectId, kNestedRoute)
      .Update(c, id, updateData, result, &ReportSvc::Stub::Update, kUpdateEncode);
}

Error Client::ReplaceReport(const ctx::Context& c, const std::string& projectId, const std::string& id, Arg updateData,
                            Dest result) const {
  // Replace shares the Update operation, so the id is checked before the data and only the rpc
  // differs.
  return Reports(*p_, projectId, kNestedRoute)
      .Update(c, id, updateData, result, &ReportSvc::Stub::Replace, kUpdateEncode);
}

Error Client::DeleteReport(const ctx::Context& c, const std::string& projectId, const std::string& id,
                           Dest result) const {
  return Reports(*p_, projectId, kNestedRoute).Delete(c, id, result, &ReportSvc::Stub::Delete);
}

Result<int64_t> Client::QueryReportCopy(const ctx::Context& c, const std::string& projectId, Arg query,
                                        Dest result) const {
  return Copies(*p_, projectId, kCodedRoute).Query(c, query, result, &CopySvc::Stub::Query);
}

Error Client::BatchCreateReportCopy(const ctx::Context& c, const std::string& projectId, Arg createData,
                                    Dest result) const {
  return Copies(*p_, projectId, kCodedRoute)
      .Create(c, createData, result, &CopySvc::Stub::BatchCreate, kCreateEncodeSer);
}

Error Client::UpdateReportCopy(const ctx::Context& c, const std::string& projectId, const std::string& id,
                               Arg updateData, Dest result) const {
  // kUpdateEncode picks the "marshal" wording for data that cannot be encoded; the creates report
  // it in other words.
  return Copies(*p_, projectId, kNestedRoute).Update(c, id, updateData, result, &CopySvc::Stub::Update, kUpdateEncode);
}

Error Client::ReplaceReportCopy(const ctx::Context& c, const std::string& projectId, const std::string& id,
                                Arg updateData, Dest result) const {
  return Copies(*p_, projectId, kNestedRoute).Update(c, id, updateData, result, &CopySvc::Stub::Replace, kUpdateEncode);
}

Error Client::DeleteReportCopy(const ctx::Context& c, const std::string& projectId, const std::string& id,
                               Dest result) const {
  return Copies(*p_, projectId, kNestedRoute).Delete(c, id, result, &CopySvc::Stub::Delete);
}

}  // namespace apiclient::facade
