/*
 * Carries out the flow task, flow and trigger record operations of Client as thin calls into
 * ServiceOps. A call builds a temporary ServiceOps from the shared FlowClient holder, the getter
 * of the wanted stub, the project's metadata and a route that fixes how an unsuccessful reply is
 * reported. It then names the stub method and, for writes, the encoding constant. No state is kept
 * between calls here, so what sets two operations apart is the choice of stub method, route and
 * encoding.
 */
#include <utility>

#include "apiclient/facade/call.h"
#include "apiclient/facade/facade.h"
#include "apiclient/flow/stubs.h"

namespace apiclient::facade {

namespace {

using namespace detail;
using TaskSvc = ::flow::FlowTaskService;
using FlowSvc = ::flow::FlowService;
using RecordSvc = ::flow::FlowTriggerRecordService;
using Holder = flow::Client;

// Reads and creates report an unsuccessful reply in the coded form, deletes and most updates nested.
ServiceOps<Holder, TaskSvc> Tasks(const api::Client& p, const std::string& projectId, const CallRoute& r) {
  // The getter goes in as a member pointer and is not called here, so ServiceOps decides when the
  // stub is asked for.
  return {p.FlowClient, &Holder::GetFlowTaskServiceClient, Meta{projectId}, r};
}
// Same holder as Tasks but another getter; the service type, the getter and the stub methods
// passed later have to name the same service.
ServiceOps<Holder, FlowSvc> Flows(const api::Client& p, const std::string& projectId, const CallRoute& r) {
  return {p.FlowClient, &Holder::GetFlowServiceClient, Meta{projectId}, r};
}

}  // namespace

// p_ is dereferenced directly, here and in the methods below, so a Client must hold a platform
// client before it is used.
Result<int64_t> Client::QueryFlowTask(const ctx::Context& c, const std::string& projectId, Arg query,
                                      Dest result) const {
  return Tasks(*p_, projectId, kCodedRoute).Query(c, query, result, &TaskSvc::Stub::Query);
}

// The caller gets Bytes as the return value besides what goes into result. The id is passed on
// without a check at this level.
Result<Bytes> Client::GetFlowTask(const ctx::Context& c, const std::string& projectId, const std::string& id,
                                  Dest result) const {
  return Tasks(*p_, projectId, kCodedRoute).Get(c, id, result, &TaskSvc::Stub::Get);
}

Error Client::CreateFlowTask(const ctx::Context& c, const std::string& projectId, Arg createData, Dest result) const {
  return Tasks(*p_, projectId, kCodedRoute).Create(c, createData, result, &TaskSvc::Stub::Create, kCreateEncodeSer);
}

// Takes the same Create path as the single create; the rpc alone differs, so createData is not
// checked here for being a list.
Error Client::BatchCreateFlowTask(const ctx::Context& c, const std::string& projectId, Arg createData,
                                  Dest result) const {
  return Tasks(*p_, projectId, kCodedRoute)
      .Create(c, createData, result, &TaskSvc::Stub::BatchCreate, kCreateEncodeSer);
}

Error Client::UpdateFlowTask(const ctx::Context& c, const std::string& projectId, const std::string& id, Arg updateData,
                             Dest result) const {
  return Tasks(*p_, projectId, kNestedRoute).Update(c, id, updateData, result, &TaskSvc::Stub::Update, kUpdateEncode);
}

// Picks its targets by query instead of by id, and has no destination, so success brings back
// nothing but a null Error.
Error Client::UpdateFlowTaskFilter(const ctx::Context& c, const std::string& projectId, Arg query,
                                   Arg updateData) const {
  return Tasks(*p_, projectId, kNestedRoute)
      .UpdateFilter(c, query, updateData, &TaskSvc::Stub::UpdateFilter, kUpdateEncode);
}

// Replace runs through the Update helper with another stub method, so both share their route and
// encoding constant.
Error Client::ReplaceFlowTask(const ctx::Context& c, const std::string& projectId, const std::string& id,
                              Arg updateData, Dest result) const {
  return Tasks(*p_, projectId, kNestedRoute).Update(c, id, updateData, result, &TaskSvc::Stub::Replace, kUpdateEncode);
}

Error Client::DeleteFlowTask(const ctx::Context& c, const std::string& projectId, const std::string& id,
                             Dest result) const {
  return Tasks(*p_, projectId, kNestedRoute).Delete(c, id, result, &TaskSvc::Stub::Delete);
}

Result<int64_t> Client::QueryFlow(const ctx::Context& c, const std::string& projectId, Arg query, Dest result) const {
  return Flows(*p_, projectId, kCodedRoute).Query(c, query, result, &FlowSvc::Stub::Query);
}

Result<Bytes> Client::GetFlow(const ctx::Context& c, const std::string& projectId, const std::string& id,
                              Dest result) const {
  return Flows(*p_, projectId, kCodedRoute).Get(c, id, result, &FlowSvc::Stub::Get);
}

Error Client::BatchCreateFlow(const ctx::Context& c, const std::string& projectId, Arg createData, Dest result) const {
  return Flows(*p_, projectId, kCodedRoute)
      .Create(c, createData, result, &FlowSvc::Stub::BatchCreate, kCreateEncodeSer);
}

// Unlike the other updates here: its own encoding text and the coded form.
Error Client::UpdateFlow(const ctx::Context& c, const std::string& projectId, const std::string& id, Arg updateData,
                         Dest result) const {
  return Flows(*p_, projectId, kCodedRoute).Update(c, id, updateData, result, &FlowSvc::Stub::Update, kUpdateEncodeSer);
}

// Keeps the nested route although UpdateFlow is coded, so callers meet two error forms within one
// service.
Error Client::ReplaceFlow(const ctx::Context& c, const std::string& projectId, const std::string& id, Arg updateData,
                          Dest result) const {
  return Flows(*p_, projectId, kNestedRoute).Update(c, id, updateData, result, &FlowSvc::Stub::Replace, kUpdateEncode);
}

Error Client::DeleteFlow(const ctx::Context& c, const std::string& projectId, const std::string& id,
                         Dest result) const {
  return Flows(*p_, projectId, kNestedRoute).Delete(c, id, result, &FlowSvc::Stub::Delete);
}

Error Client::CreateFlowTriggerRecord(const ctx::Context& c, const std::string& projectId, Arg createData,
                                      Dest result) const {
  // Built in place with the same four parts as the helpers above, since this is the one operation
  // on the record stub.
  ServiceOps<Holder, RecordSvc> ops{p_->FlowClient, &Holder::GetFlowTriggerRecordServiceClient, Meta{projectId},
                                    kCodedRoute};
  return ops.Create(c, createData, result, &RecordSvc::Stub::Create, kCreateEncodeSer);
}

}  // namespace apiclient::facade
