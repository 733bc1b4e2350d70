/*
 * Answers HTTP requests for the periodic plans, one-time runs and archived records of command
 * states by turning each into one call on `CycleBll`. A handler takes the project from the
 * request, reads its input, makes the call with a context that carries the log fields, and writes
 * the result or the error. Handlers that change data first resolve the caller from the token, so a
 * bad token is reported before a bad body. No state is kept between requests. Failures go out
 * through ResError, except that the one-time archive run answers some of them as plain text with
 * status 400.
 */
#include "internal/api/plan.h"

#include <vector>

#include "ctx/context.h"
#include "errors/codes.h"
#include "errors/unavailable.h"
#include "logger/logger.h"
#include "service/httpx/httpx.h"

namespace internal::api {

namespace httpx = service::httpx;

namespace {

constexpr const char* kModule = "指令状态清除";

// The request's context with the module and project log fields.
ctx::Context PlanContext(const Request& r, const std::string& project) {
  return logger::NewPMContext(r.Ctx, project, kModule);
}

// The option of the "query" parameter, empty without one.
errors::Result<service::ormdb::QueryOption> QueryOf(const Request& r) {
  service::ormdb::QueryOption q;
  std::string text = r.Query("query");
  if (text.empty()) return q;
  // The parser's own message is kept as the argument of the coded error, so the client can see
  // what is wrong with its query.
  if (errors::Error e = json::Unmarshal(text, q)) {
    return errors::Fail(errors::WrapCoded(e, errors::code::kPlanQuery, "{}", errors::Text(e)));
  }
  return q;
}

// The rows; their total in "Count" only when the query asked for it.
template <class T>
void ResCounted(Request& r, const service::ormdb::QueryOption& q, const model::QueryResult<T>& page) {
  // `WithCount` is optional, and leaving it out counts as false. The header is set before ResJSON,
  // which writes the answer.
  if (q.WithCount.value_or(false)) r.ResponseHeader.Set("Count", std::to_string(page.Count));
  httpx::ResJSON(r, 200, page.Rows);
}

// A JSON text written as it is, without the answer helpers' rewrites.
void WriteText(Request& r, int status, const std::string& text) {
  // Marshalling turns the text into a quoted JSON string, so the body stays valid JSON. If it
  // cannot be encoded, the failure is thrown, as this function has no result through which to
  // return it.
  auto body = json::Marshal(text);
  if (!body) throw httpx::EncodeFailure("json: " + errors::Text(body.error()));
  r.Write(status, "application/json; charset=utf-8", std::move(*body));
  r.Abort();
}

}  // namespace

// Identifies the caller for the operations that take a user: the id from the token, and an address
// from the first source that has one, in the order X-Forwarded-For, X-Real-Ip, connection peer. A
// token that does not resolve ends it before any address is looked at.
errors::Result<entity::UserInfo> deriveUserInfo(service::auth::Auther& auth, const Request& r) {
  auto user = auth.ParseUserID(r.Ctx, httpx::GetToken(r));
  if (!user) return errors::Fail(user.error());
  std::string forwarded = r.Header.Get("X-Forwarded-For");
  std::string addr = forwarded.substr(0, forwarded.find(','));  // the first item as it stands
  if (addr.empty()) addr = r.Header.Get("X-Real-Ip");
  if (addr.empty()) addr = httpx::PeerHost(r.RemoteAddr);
  return entity::UserInfo{user->UserID, addr};
}

// ---------------------------------------------------------------- periodic plans

void InstructCycleApi::QueryConfigs(Request& r, const std::string& taskType) const {
  // The task type is an argument and is not read from the request, so the same plan handlers can
  // serve more than one kind of task.
  std::string project = httpx::GetProjectID(r);
  auto q = QueryOf(r);
  if (!q) return httpx::ResError(r, q.error());
  auto page = CycleBll->QueryConfigs(PlanContext(r, project), project, *q, taskType);
  if (!page) return httpx::ResError(r, page.error());
  ResCounted(r, *q, *page);
}

void InstructCycleApi::ConfigByName(Request& r, const std::string& taskType) const {
  std::string project = httpx::GetProjectID(r);
  // The name is looked up together with the project and the task type.
  auto plan = CycleBll->GetByName(PlanContext(r, project), project, r.Param("name"), taskType);
  if (!plan) return httpx::ResError(r, plan.error());
  httpx::ResJSON(r, 200, *plan);  // null when there is none
}

void InstructCycleApi::SaveConfig(Request& r, const std::string& taskType) const {
  std::string project = httpx::GetProjectID(r);
  auto user = deriveUserInfo(*Auth, r);
  if (!user) return httpx::ResError(r, user.error());
  entity::CycleConfig plan;
  // Parsed here and not with ParseJSON, so that a bad body carries the plan error code and the
  // parser's message.
  if (errors::Error e = json::Unmarshal(r.Body, plan)) {
    return httpx::ResError(r, errors::WrapCoded(e, errors::code::kPlanQuery, "{}", errors::Text(e)));
  }
  auto stored = CycleBll->CreateConfig(PlanContext(r, project), project, taskType, std::move(plan), *user);
  if (!stored) return httpx::ResError(r, stored.error());
  httpx::ResJSON(r, 200, *stored);
}

void InstructCycleApi::UpdateConfig(Request& r, const std::string& taskType) const {
  std::string project = httpx::GetProjectID(r);
  std::string name = r.Param("name");
  auto user = deriveUserInfo(*Auth, r);
  if (!user) return httpx::ResError(r, user.error());
  entity::CycleConfig plan;
  if (errors::Error e = json::Unmarshal(r.Body, plan)) {
    return httpx::ResError(r, errors::WrapCoded(e, errors::code::kPlanQuery, "{}", errors::Text(e)));
  }
  // The name from the path goes in separately from the plan in the body, so the path tells which
  // plan is meant.
  auto updated = CycleBll->UpdateConfig(PlanContext(r, project), project, name, taskType, std::move(plan), *user);
  if (!updated) return httpx::ResError(r, updated.error());
  httpx::ResJSON(r, 200, *updated);
}

void InstructCycleApi::DeleteConfig(Request& r, const std::string& taskType) const {
  std::string project = httpx::GetProjectID(r);
  std::string name = r.Param("name");
  auto user = deriveUserInfo(*Auth, r);
  if (!user) return httpx::ResError(r, user.error());
  // A single delete is the list call with one name. The count is used only to detect failure, so a
  // result of 0 deleted is still answered as OK.
  auto n = CycleBll->DeleteConfigs(PlanContext(r, project), project, taskType, {name}, *user);
  if (!n) return httpx::ResError(r, n.error());
  httpx::ResOK(r);
}

void InstructCycleApi::DeleteConfigs(Request& r, const std::string& taskType) const {
  std::string project = httpx::GetProjectID(r);
  auto user = deriveUserInfo(*Auth, r);
  if (!user) return httpx::ResError(r, user.error());
  std::vector<std::string> names;
  if (errors::Error e = httpx::ParseJSON(r, names)) return httpx::ResError(r, e);
  // The names go on just as the body lists them; an empty array or a duplicate is not filtered out
  // here.
  auto n = CycleBll->DeleteConfigs(PlanContext(r, project), project, taskType, names, *user);
  if (!n) return httpx::ResError(r, n.error());
  httpx::ResOK(r);
}

// ---------------------------------------------------------------- one-time runs

void InstructCycleApi::SaveOnetime(Request& r) const {
  std::string project = httpx::GetProjectID(r);
  auto user = deriveUserInfo(*Auth, r);
  if (!user) return httpx::ResError(r, user.error());
  entity::OnetimeConfig req;
  if (errors::Error e = json::Unmarshal(r.Body, req)) {
    return httpx::ResError(r, errors::WrapCoded(e, errors::code::kPlanOnetimeBody, "{}", errors::Text(e)));
  }
  // Filled in after the parse, so the caller resolved from the token replaces whatever the body
  // put there.
  req.User = *user;
  auto n = CycleBll->ExecOnetime(PlanContext(r, project), project, entity::kTaskClean, req);
  if (!n) return httpx::ResError(r, n.error());
  // The archive count is mentioned only if the request asked to clean the archive too: 12
  // processed and 3 archived give "清除指令状态条数:12, 归档信息3条", otherwise the text ends after the 12.
  std::string text = req.CleanArchive
                         ? fmt::format("清除指令状态条数:{}, 归档信息{}条", n->Processed, n->ArchivedDeleted)
                         : fmt::format("清除指令状态条数:{}", n->Processed);
  httpx::ResJSON(r, 200, text);
}

void InstructCycleApi::ArchiveSaveOneTime(Request& r) const {
  std::string project = httpx::GetProjectID(r);
  auto user = deriveUserInfo(*Auth, r);
  if (!user) return httpx::ResError(r, user.error());
  entity::OnetimeConfig req;
  if (errors::Error e = json::Unmarshal(r.Body, req)) {
    // This route answers with a message as a JSON string where the others send an error object, so
    // a client has to read its 400 answers differently.
    return WriteText(r, 400, "解析请求数据出错:" + errors::Text(e));
  }
  req.User = *user;
  auto n = CycleBll->ExecOnetime(PlanContext(r, project), project, entity::kTaskArchive, req);
  if (!n) {
    // work the service did not do is answered as on every route: a deadline that ended as timed out
    if (ctx::IsDeadline(r.Ctx, n.error()) || errors::IsUnavailable(n.error())) return httpx::ResError(r, n.error());
    // Reached only by errors that are neither a deadline nor an unavailable service; those have
    // already gone out through ResError.
    return WriteText(r, 400, "执行一次性归档指令状态出错:" + errors::Text(n.error()));
  }
  WriteText(r, 200, fmt::format("一次性归档指令状态条数:{}", n->Processed));
}

// ---------------------------------------------------------------- archived records

void InstructCycleApi::Logs(Request& r) const {
  std::string project = httpx::GetProjectID(r);
  auto q = QueryOf(r);
  if (!q) return httpx::ResError(r, q.error());
  // The same steps as for listing plans, but the archived records are queried by project alone,
  // with no task type.
  auto page = CycleBll->Query(PlanContext(r, project), project, *q);
  if (!page) return httpx::ResError(r, page.error());
  ResCounted(r, *q, *page);
}

void InstructCycleApi::LogById(Request& r) const {
  std::string project = httpx::GetProjectID(r);
  auto row = CycleBll->Get(PlanContext(r, project), project, r.Param("id"));
  if (!row) return httpx::ResError(r, row.error());
  httpx::ResJSON(r, 200, *row);
}

void InstructCycleApi::RestoreLogByID(Request& r) const {
  std::string project = httpx::GetProjectID(r);
  // The user is needed only as a check and is not passed on: without a token that resolves,
  // nothing is restored.
  if (auto user = deriveUserInfo(*Auth, r); !user) return httpx::ResError(r, user.error());
  std::string id = r.Param("id");
  if (errors::Error e = CycleBll->RestoreById(PlanContext(r, project), project, {id})) {
    return httpx::ResError(r, e);
  }
  httpx::ResOK(r);
}

void InstructCycleApi::DeleteLogById(Request& r) const {
  std::string project = httpx::GetProjectID(r);
  if (auto user = deriveUserInfo(*Auth, r); !user) return httpx::ResError(r, user.error());
  std::string id = r.Param("id");
  // Uses the list call with one id, as DeleteLogs does with many. The number deleted is not
  // reported.
  auto n = CycleBll->Delete(PlanContext(r, project), project, {id});
  if (!n) return httpx::ResError(r, n.error());
  httpx::ResOK(r);
}

void InstructCycleApi::DeleteLogs(Request& r) const {
  std::string project = httpx::GetProjectID(r);
  if (auto user = deriveUserInfo(*Auth, r); !user) return httpx::ResError(r, user.error());
  std::vector<std::string> ids;
  // The body is a JSON array of ids, read only after the caller has been resolved.
  if (errors::Error e = httpx::ParseJSON(r, ids)) return httpx::ResError(r, e);
  auto n = CycleBll->Delete(PlanContext(r, project), project, ids);
  if (!n) return httpx::ResError(r, n.error());
  httpx::ResOK(r);
}

}  // namespace internal::api
