#include "internal/api/driver.h"

#include <algorithm>
#include <future>

#include "errors/codes.h"
#include "logger/logger.h"
#include "service/flow/trigger.h"
#include "service/httpx/guards.h"
#include "service/httpx/httpx.h"

namespace internal::api {

namespace httpx = service::httpx;

namespace {

template <class T>
using Answer = std::function<void(Request&, const errors::Result<T>&)>;

// Starts an operation that finishes through a callback and answers from where it ends. The request is
// suspended meanwhile, so no worker waits for the driver; a request that cannot be suspended waits here.
template <class T>
void Await(Request& r, const std::function<void(bll::Done<T>)>& start, Answer<T> answer) {
  auto resumer = r.Suspend();
  if (!resumer) {
    std::promise<errors::Result<T>> p;
    auto f = p.get_future();
    start([&p](errors::Result<T> out) { p.set_value(std::move(out)); });
    answer(r, f.get());
    return;
  }
  // `resumer` must not outlive the callback's single run, so it moves into it.
  start([resumer = std::move(resumer), answer = std::move(answer)](errors::Result<T> out) mutable {
    auto shared = std::make_shared<errors::Result<T>>(std::move(out));
    resumer->Resume([shared, answer](Request& q) { answer(q, *shared); });
  });
}

template <class T>
void AnswerJSON(Request& r, const errors::Result<T>& out) {
  if (!out) return httpx::ResError(r, out.error());
  httpx::ResJSON(r, 200, *out);
}

// The caller of a command-like route. The token's user is needed; a platform service's token may say
// "service", a user's may not.
errors::Result<bll::Caller> CallerOf(service::auth::Auther& auth, const Request& r) {
  const std::string requestType = r.Header.Get("Request-Type");
  auto user = auth.ParseUserID(r.Ctx, httpx::GetToken(r));
  if (!user) return errors::Fail(user.error());
  const bool* platform = r.Value<bool>(httpx::kPlatformCallerKey);
  const bool userToken = platform == nullptr || !*platform;
  return bll::Caller{service::flow::HTTPTriggerType(requestType, userToken), user->UserID,
                     httpx::PeerHost(r.RemoteAddr)};
}

bool HopByHop(std::string_view name) {
  static constexpr std::string_view kNames[] = {"connection", "keep-alive",        "te",
                                                "trailer",    "transfer-encoding", "upgrade"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

}  // namespace

bll::HeaderMap ProxyHeaders(const Request& r) {
  bll::HeaderMap out;
  for (const auto& f : r.Header.All()) {
    std::string lower = f.name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "authorization" || lower == "cookie" || lower.starts_with("proxy-") || HopByHop(lower)) continue;
    out[f.name].push_back(f.value);
  }
  return out;
}

void Driver::Reload(Request& r) const {
  std::string project = httpx::GetProjectID(r);
  std::string group = r.Param("id");
  // an empty origin: the failure goes back to this caller and is not queued for a driver
  auto c = logger::NewPMContext(r.Ctx, project, "驱动重载");
  if (errors::Error e = DriverBll->Reload(c, "", project, group)) return httpx::ResError(r, e);
  httpx::ResOK(r);
}

void Driver::FindDrivers(Request& r) const { httpx::ResJSON(r, 200, DriverBll->FindDrivers(httpx::GetProjectID(r))); }

void Driver::FindDriverService(Request& r) const {
  httpx::ResJSON(r, 200, DriverBll->FindDriverService(httpx::GetProjectID(r)));
}

void Driver::FindDriverMapping(Request& r) const {
  httpx::ResJSON(r, 200, DriverBll->FindDriverMapping(httpx::GetProjectID(r)));
}

void Driver::Run(Request& r) const {
  entity::Command cmd;
  if (errors::Error e = httpx::ParseJSON(r, cmd)) return httpx::ResError(r, e);
  std::string project = httpx::GetProjectID(r);
  auto caller = CallerOf(*Auth, r);
  if (!caller) return httpx::ResError(r, caller.error());
  auto c = logger::NewPMContext(r.Ctx, project, "执行指令");
  auto driver = DriverBll;
  Await<json::Value>(
      r, [&](bll::Done<json::Value> done) { driver->Run(c, *caller, project, cmd, std::move(done)); },
      AnswerJSON<json::Value>);
}

void Driver::BatchRun(Request& r) const {
  entity::BatchRunConfig cfg;
  if (errors::Error e = httpx::ParseJSON(r, cfg)) return httpx::ResError(r, e);
  std::string project = httpx::GetProjectID(r);
  auto caller = CallerOf(*Auth, r);
  if (!caller) return httpx::ResError(r, caller.error());
  auto c = logger::NewPMContext(r.Ctx, project, "批量执行指令");
  auto driver = DriverBll;
  Await<std::string>(
      r, [&](bll::Done<std::string> done) { driver->BatchRun(c, *caller, project, cfg, std::move(done)); },
      AnswerJSON<std::string>);
}

void Driver::GetBatchRunLog(Request& r) const {
  // looked up without the project: a batch id is unique on its own
  httpx::ResJSON(r, 200, DriverBll->GetBatchRunLog(r.Ctx, r.Param("id")));
}

void Driver::WriteTag(Request& r) const {
  entity::WriteTag tag;
  if (errors::Error e = httpx::ParseJSON(r, tag)) return httpx::ResError(r, e);
  std::string project = httpx::GetProjectID(r);
  auto caller = CallerOf(*Auth, r);
  if (!caller) return httpx::ResError(r, caller.error());
  auto c = logger::NewPMContext(r.Ctx, project, "写数据点");
  auto driver = DriverBll;
  Await<json::Value>(
      r, [&](bll::Done<json::Value> done) { driver->WriteTag(c, *caller, project, tag, std::move(done)); },
      AnswerJSON<json::Value>);
}

void Driver::Schema(Request& r) const {
  std::string project = httpx::GetProjectID(r);
  std::string id = r.Param("id");
  auto c = logger::NewPMContext(r.Ctx, project, "Schema");
  auto driver = DriverBll;
  Await<std::string>(
      r, [&](bll::Done<std::string> done) { driver->Schema(c, project, id, std::move(done)); },
      [](Request& q, const errors::Result<std::string>& out) {
        if (!out) return httpx::ResError(q, out.error());
        // the driver's text as it is: none of the JSON answer's rewrites
        q.ResponseHeader.Set("X-Content-Type-Options", "nosniff");
        q.Write(200, "application/javascript; charset=UTF-8", *out);
        q.Abort();
      });
}

void Driver::Debug(Request& r) const {
  std::string project = httpx::GetProjectID(r);
  std::string group = r.Param("id");
  auto c = logger::NewPMContext(r.Ctx, project, "调试");
  auto driver = DriverBll;
  std::string body = r.Body;  // copied: once suspended, the request belongs to whoever resumes it
  Await<json::Value>(
      r, [&](bll::Done<json::Value> done) { driver->Debug(c, project, group, body, std::move(done)); },
      AnswerJSON<json::Value>);
}

void Driver::Query(Request& r) const {
  auto list = Packages->Query(httpx::GetProjectID(r));
  if (!list) return httpx::ResError(r, list.error());
  r.ResponseHeader.Set("Count", std::to_string(list->first));
  httpx::ResJSON(r, 200, list->second);
}

void Driver::GetInstallInfo(Request& r) const {
  auto info = Packages->GetInstallInfo(r.Ctx, r.Param("id"));
  if (!info) return httpx::ResError(r, info.error());
  httpx::ResJSON(r, 200, *info);
}

void Driver::Install(Request& r) const {
  operation::DriverInstallParam p;
  if (errors::Error e = httpx::ParseJSON(r, p)) return httpx::ResError(r, e);
  p.ProjectId = httpx::GetProjectID(r);
  // the operations client's own time limit bounds the call; the client leaving does not end it
  auto job = Packages->Install(ctx::Context::Background(), std::move(p));
  if (!job) return httpx::ResError(r, job.error());
  httpx::ResJSON(r, 200, httpx::NewIDResult(*job));
}

void Driver::HttpProxy(Request& r) const {
  std::string project = httpx::GetProjectID(r);
  std::string group = r.Query("groupId");
  std::string type = r.Query("type");
  std::optional<bll::HeaderMap> headers = ProxyHeaders(r);
  auto [c, cancel] = ctx::WithTimeout(ctx::Context::Background(), proxy_timeout_);
  auto driver = DriverBll;
  std::string body = r.Body;  // copied: once suspended, the request belongs to whoever resumes it
  Await<json::Value>(
      r,
      [&, c = c, cancel = cancel](bll::Done<json::Value> done) {
        driver->HttpProxy(c, project, group, type, headers, body,
                          [done = std::move(done), cancel](errors::Result<json::Value> out) {
                            cancel();
                            done(std::move(out));
                          });
      },
      AnswerJSON<json::Value>);
}

}  // namespace internal::api
