/*
 * Forwards project, setting, warning and rule operations to gRPC services, and runs one project
 * query over REST. Apart from RestQueryProject, a method builds a short-lived ServiceOps from a
 * client holder, a stub getter, metadata and a CallRoute, then hands it the stub method to call.
 * Project and setting calls carry an empty Meta and routes with ownMetadata off, while warning and
 * rule calls put the project id into Meta. Methods that return a plain Error drop the count that a
 * query yields.
 */
#include <utility>

#include "apiclient/conn/rest.h"
#include "apiclient/facade/call.h"
#include "apiclient/facade/facade.h"
#include "apiclient/spm/stubs.h"
#include "apiclient/warning/stubs.h"

namespace apiclient::facade {

namespace {

using namespace detail;
using ProjectSvc = ::spm::ProjectService;
using SettingSvc = ::spm::SettingService;
using WarnSvc = ::warning::WarnService;
using RuleSvc = ::warning::RuleService;

// Platform-wide: the caller's context goes out unchanged, no project of our own.
constexpr CallRoute kProjectRoute{.form = Form::kCoded, .ownMetadata = false};
// The queries get the stub first and word their stub failure with a blank.
constexpr CallRoute kProjectQueryRoute{
    .form = Form::kCoded, .ownMetadata = false, .stubText = "获取客户端错误, {}", .stubBeforeQuery = true};

ServiceOps<spm::Client, ProjectSvc> Projects(const api::Client& p, const CallRoute& r = kProjectRoute) {
  return {p.SpmClient, &spm::Client::GetProjectServiceClient, Meta{}, r};
}

// The token is optional: QueryWarn passes one, the other warning methods leave it null and send
// the project id alone. It points at the caller's string, which outlives the temporary built here.
ServiceOps<warning::Client, WarnSvc> Warns(const api::Client& p, const std::string& projectId,
                                           const std::string* token = nullptr) {
  return {p.WarningClient, &warning::Client::GetWarnServiceClient, Meta{projectId, token}, kCodedRoute};
}
// The route is a parameter because rule methods differ: query and batch create pass kCodedRoute,
// while delete, update and replace pass kNestedRoute.
ServiceOps<warning::Client, RuleSvc> Rules(const api::Client& p, const std::string& projectId, const CallRoute& r) {
  return {p.WarningClient, &warning::Client::GetRuleServiceClient, Meta{projectId}, r};
}

// Turns a Result into the plain Error convention, where nullptr means success: a query that yields
// count 42 becomes nullptr, a failed one keeps its error.
template <class T>
Error ErrorOnly(const Result<T>& r) {
  return r ? nullptr : r.error();
}

}  // namespace

Error Client::QueryProject(const ctx::Context& c, Arg query, Dest result) const {
  // Copied because the shared route is a constant that QueryPmSetting uses too; the changed
  // rpcText must apply to this query alone.
  CallRoute r = kProjectQueryRoute;
  r.rpcText = ", {}";
  return ErrorOnly(Projects(*p_, r).Query(c, query, result, &ProjectSvc::Stub::Query));
}

// The query is encoded before the client is checked, so a value that cannot be encoded reports
// that error even when there is no client.
Error Client::RestQueryProject(const ctx::Context& c, Arg query, Dest result) const {
  std::string path = "/spm/project";
  if (query.Present()) {
    auto q = query.Encode();
    if (!q) return NewMsgText(fmt::format("序列化查询参数为空, {}", ::errors::Text(q.error())));
    // The JSON text is escaped because a raw & or # inside it would end the parameter early. An
    // absent query leaves the path without any parameter.
    path += "?query=" + FormEscape(*q);
  }
  // The holder is dereferenced directly here, not through ServiceOps, so it needs its own null
  // check.
  if (!p_->SpmClient) return NewMsgText("客户端是空");
  auto rest = p_->SpmClient->GetRestClient();
  if (!rest) return rest.error();
  conn::RestRequest req{
      .method = "GET", .path = std::move(path), .headers = {{"Content-Type", "application/json"}}, .body = "{}"};
  auto rep = (*rest)->Do(c, std::move(req));
  if (!rep) return rep.error();
  // Without a destination the call succeeds as soon as a reply arrives, and the body is not
  // decoded.
  if (!result.Present()) return nullptr;
  return result.Decode(rep->body);
}

Result<Bytes> Client::GetProject(const ctx::Context& c, const std::string& id, Dest result) const {
  return Projects(*p_).Get(c, id, result, &ProjectSvc::Stub::Get);
}

Error Client::DeleteProject(const ctx::Context& c, const std::string& id, Dest result) const {
  return Projects(*p_).Delete(c, id, result, &ProjectSvc::Stub::Delete);
}

Error Client::UpdateProject(const ctx::Context& c, const std::string& id, Arg updateData, Dest result) const {
  return Projects(*p_).Update(c, id, updateData, result, &ProjectSvc::Stub::Update, kUpdateEncodeSer);
}

// Shares the Update form with UpdateProject; the stub method alone decides between the two RPCs.
Error Client::ReplaceProject(const ctx::Context& c, const std::string& id, Arg updateData, Dest result) const {
  return Projects(*p_).Update(c, id, updateData, result, &ProjectSvc::Stub::Replace, kUpdateEncodeSer);
}

Error Client::CreateProject(const ctx::Context& c, Arg createData, Dest result) const {
  return Projects(*p_).Create(c, createData, result, &ProjectSvc::Stub::Create, kCreateEncodeSer);
}

Error Client::QueryPmSetting(const ctx::Context& c, Arg query, Dest result) const {
  ServiceOps<spm::Client, SettingSvc> ops{p_->SpmClient, &spm::Client::GetSettingServiceClient, Meta{},
                                          kProjectQueryRoute};
  return ErrorOnly(ops.Query(c, query, result, &SettingSvc::Stub::Query));
}

Result<int64_t> Client::QueryWarn(const ctx::Context& c, const std::string& projectId, const std::string& token,
                                  const std::string& archive, Arg query, Dest result) const {
  ::warning::QueryWarningRequest req;
  // The archive must be set before the request is moved into Query, which receives the query value
  // separately.
  req.set_archive(archive);
  return Warns(*p_, projectId, &token).Query(c, query, result, &WarnSvc::Stub::Query, std::move(req));
}

Result<Bytes> Client::GetWarn(const ctx::Context& c, const std::string& projectId, const std::string& archive,
                              const std::string& id, Dest result) const {
  ::warning::GetOrDeleteWarningRequest req;
  req.set_archive(archive);
  return Warns(*p_, projectId).Get(c, id, result, &WarnSvc::Stub::Get, std::move(req));
}

Error Client::BatchCreateWarn(const ctx::Context& c, const std::string& projectId, Arg createData, Dest result) const {
  return Warns(*p_, projectId).Create(c, createData, result, &WarnSvc::Stub::BatchCreate, kCreateEncodeSer);
}

Error Client::CreateWarn(const ctx::Context& c, const std::string& projectId, Arg createData, Dest result) const {
  return Warns(*p_, projectId).Create(c, createData, result, &WarnSvc::Stub::Create, kCreateEncodeSer);
}

Result<int64_t> Client::QueryRule(const ctx::Context& c, const std::string& projectId, Arg query, Dest result) const {
  return Rules(*p_, projectId, kCodedRoute).Query(c, query, result, &RuleSvc::Stub::Query);
}

Error Client::BatchCreateRule(const ctx::Context& c, const std::string& projectId, Arg createData, Dest result) const {
  return Rules(*p_, projectId, kCodedRoute)
      .Create(c, createData, result, &RuleSvc::Stub::BatchCreate, kCreateEncodeSer);
}

Error Client::DeleteRule(const ctx::Context& c, const std::string& projectId, const std::string& id,
                         Dest result) const {
  return Rules(*p_, projectId, kNestedRoute).Delete(c, id, result, &RuleSvc::Stub::Delete);
}

Error Client::UpdateRule(const ctx::Context& c, const std::string& projectId, const std::string& id, Arg updateData,
                         Dest result) const {
  // Rule updates pass kUpdateEncode, whereas project updates pass kUpdateEncodeSer, so the two
  // calls are not interchangeable.
  return Rules(*p_, projectId, kNestedRoute).Update(c, id, updateData, result, &RuleSvc::Stub::Update, kUpdateEncode);
}

Error Client::ReplaceRule(const ctx::Context& c, const std::string& projectId, const std::string& id, Arg updateData,
                          Dest result) const {
  return Rules(*p_, projectId, kNestedRoute).Update(c, id, updateData, result, &RuleSvc::Stub::Replace, kUpdateEncode);
}

}  // namespace apiclient::facade
