// The unary methods of driver.DriverService beside the health check: thin layers that decode the JSON of
// the request, set the log fields, call the logic and encode its answer. Failures are returned, never
// built into a reply here.
#include "apiclient/metadata/metadata.h"
#include "internal/grpc/metadata/metadata.h"
#include "internal/bll/event.h"
#include "internal/bll/instruct.h"
#include "internal/grpc/provider/driver_provider.h"
#include "logger/logger.h"
#include "service/pkg/auth/auth.h"

namespace internal::grpc::provider {

namespace {

// status true, code 200, nothing else but the result
template <class R>
R Success(std::string result = {}) {
  // R is named by the caller: ::driver::Response for the drivers' methods, ::api::Response for the
  // platform's. Event and CommandLog pass no result, so theirs is the empty string.
  R r;
  r.set_status(true);
  r.set_code(200);
  r.set_result(std::move(result));
  return r;
}

// Turns an absent collaborator into an ordinary error, for example "token check is not available";
// callers test the pointer first and return this rather than dereference null.
errors::Error Missing(const char* what) { return errors::Errorf("{} is not available", what); }

// The platform caller's project and user, from the token and project of the call's metadata.
struct Authenticated {
  // The project is the metadata's and the user comes out of the token; Authenticate fills both or
  // fails, and the project is not empty.
  std::string project, user;
  // platform services run commands as "service", from no address
  bll::Caller Who() const { return bll::Caller{"service", user, ""}; }
};
// The checks run in a fixed order, and the first failure is the one reported: a call with neither
// token nor project gets the token error. The auther is only borrowed for the call and may be
// null.
errors::Result<Authenticated> Authenticate(const ctx::Context& c, service::auth::Auther* auth) {
  auto m = apiclient::metadata::GetMetaData(c);
  if (!m) return errors::Fail(m.error());
  if (m->Token.empty()) return errors::Fail(errors::New("无Token认证信息"));
  if (!auth) return errors::Fail(Missing("token check"));
  auto user = auth->ParseUserID(c, m->Token);
  if (!user) return errors::Fail(user.error());
  if (m->ProjectId.empty()) return errors::Fail(errors::New("无项目信息"));
  return Authenticated{m->ProjectId, user->UserID};
}

// Prefixes a marshal failure, for the platform callers' answers; the drivers' methods marshal
// directly and return the error as it is.
template <class T>
errors::Result<std::string> Encode(const T& v) {
  auto text = json::Marshal(v);
  if (!text) return errors::Fail(errors::Errorf("marshal run result err,{}", errors::Text(text.error())));
  return text;
}

}  // namespace

// The JSON is decoded before the handler is checked for, so a malformed body is reported as such
// even when no event handling is wired.
errors::Result<::driver::Response> DriverProvider::Event(const ctx::Context& c, const ::driver::Request& req) {
  service::entitys::DriverEvent event;
  if (json::Error e = json::Unmarshal(req.data(), event)) return errors::Fail(e);
  if (!EventBll) return errors::Fail(Missing("event handling"));
  // the reporting driver as its call names it (drivers send their identity with every call)
  std::string driver;
  // Metadata that can't be read does not refuse the event: driver just stays empty. With DriverId
  // "d1" and ServiceId "s1" it becomes "d1/s1".
  if (auto m = metadata::GetMetaData(c)) driver = m->DriverId + "/" + m->ServiceId;
  if (errors::Error e =
          EventBll->Handler(logger::NewPMContext(c, req.project(), "驱动事件"), req.project(), event, driver)) {
    return errors::Fail(e);
  }
  return Success<::driver::Response>();
}

// The project is taken from the request, since a driver's call carries no token to derive it from;
// the success reply has no result.
errors::Result<::driver::Response> DriverProvider::CommandLog(const ctx::Context& c, const ::driver::Request& req) {
  entity::Log report;
  if (json::Error e = json::Unmarshal(req.data(), report)) return errors::Fail(e);
  if (!InstructLogBll) return errors::Fail(Missing("status logs"));
  if (errors::Error e =
          InstructLogBll->Handler(logger::NewPMContext(c, req.project(), "指令日志"), req.project(), report)) {
    return errors::Fail(e);
  }
  return Success<::driver::Response>();
}

// The body names the table, the record and the new data; the platform's reply goes back re-encoded
// as JSON in the result.
errors::Result<::driver::Response> DriverProvider::UpdateTableData(const ctx::Context& c,
                                                                   const ::driver::Request& req) {
  DriverTableData change;
  if (json::Error e = json::Unmarshal(req.data(), change)) return errors::Fail(e);
  if (!Platform) return errors::Fail(Missing("the platform"));
  auto reply = Platform->UpdateTableData(c, req.project(), change.TableID, change.ID, change.Data);
  if (!reply) return errors::Fail(reply.error());
  auto text = json::Marshal(*reply);
  if (!text) return errors::Fail(text.error());
  return Success<::driver::Response>(std::move(*text));
}

// Works only for a service that is in the registry: the request's project and service id must find
// it there, and its registered metadata then supplies the project and driver for the lookup.
errors::Result<::driver::Response> DriverProvider::FindTableData(const ctx::Context& call,
                                                                 const ::driver::TableDataRequest& req) {
  ctx::Context c = logger::NewModuleContext(call, "查询设备");
  if (req.projectid().empty()) return errors::Fail(errors::New("项目id为空"));
  auto svc = DriverBll->Service.Lookup(req.projectid())->GetServiceById(req.service());
  if (!svc) return errors::Fail(svc.error());
  // svc keeps the service alive until the return, so meta stays usable across the device lookup.
  const auto& meta = (*svc)->Meta();
  if (meta.ProjectId.empty() || meta.DriverId.empty()) {
    return errors::Fail(errors::New("项目id和驱动id未找到,确认驱动已经注册"));
  }
  c = logger::NewTDContext(logger::NewProjectContext(c, meta.ProjectId), req.tableid(), req.tabledataid());
  if (!Devices) return errors::Fail(Missing("device lookup"));
  // the driver type is the connected service's, whatever the request says
  auto device = Devices->FindDevice(c, meta.ProjectId, meta.DriverId, req.service(), req.tableid(), req.tabledataid());
  if (!device) return errors::Fail(device.error());
  auto text = json::Marshal(*device);
  if (!text) return errors::Fail(text.error());
  return Success<::driver::Response>(std::move(*text));
}

// The answer of a platform call: the JSON of the logic's result.
template <class T>
bll::Done<T> Encoded(apiclient::driver::Answer<::api::Response> done) {
  // Each path calls done exactly once: with the logic's error unchanged, with the encoding error,
  // or with the JSON. The callback owns done and refers to no local of the method that made it, so
  // it may run after that method has returned.
  return [done = std::move(done)](errors::Result<T> r) {
    if (!r) return done(errors::Fail(r.error()));
    auto text = Encode(*r);
    if (!text) return done(errors::Fail(text.error()));
    done(Success<::api::Response>(std::move(*text)));
  };
}

// Nothing is returned here, so each early exit has to report through done before leaving;
// otherwise the caller would wait without an answer.
void DriverProvider::ChangeCommand(const ctx::Context& call, const ::api::UpdateRequest& req,
                                   apiclient::driver::Answer<::api::Response> done) {
  auto who = Authenticate(call, Auth.get());
  if (!who) return done(errors::Fail(who.error()));
  entity::Command cmd;
  if (json::Error e = json::Unmarshal(req.data(), cmd)) {
    return done(errors::Fail(errors::Errorf("unmarshal req data err,{}", errors::Text(e))));
  }
  // Built only after decoding, because the log fields include the table and record named in the
  // command.
  ctx::Context c = logger::NewTDContext(logger::NewPMContext(call, who->project, "执行指令"), cmd.Table, cmd.TableData);
  // done is moved away here and must not be used afterwards; the answer now comes from the
  // callback.
  DriverBll->Run(c, who->Who(), who->project, cmd, Encoded<json::Value>(std::move(done)));
}

void DriverProvider::BatchCommand(const ctx::Context& call, const ::api::CreateRequest& req,
                                  apiclient::driver::Answer<::api::Response> done) {
  auto who = Authenticate(call, Auth.get());
  if (!who) return done(errors::Fail(who.error()));
  entity::BatchRunConfig cfg;
  if (json::Error e = json::Unmarshal(req.data(), cfg)) {
    return done(errors::Fail(errors::Errorf("unmarshal req data err,{}", errors::Text(e))));
  }
  ctx::Context c = logger::NewTableContext(logger::NewPMContext(call, who->project, "批量执行指令"), cfg.TableId);
  // The result is a string that is still encoded as JSON, so abc goes out with its quotes, as
  // "abc".
  DriverBll->BatchRun(c, who->Who(), who->project, cfg, Encoded<std::string>(std::move(done)));
}

void DriverProvider::HttpProxy(const ctx::Context& call, const ::driver::ClientHttpProxyRequest& req,
                               apiclient::driver::Answer<::api::Response> done) {
  auto who = Authenticate(call, Auth.get());
  if (!who) return done(errors::Fail(who.error()));
  // Keeps "no headers given" apart from "an empty set": an empty field leaves this unset, while {}
  // yields a map with no entries.
  std::optional<bll::HeaderMap> headers;
  if (!req.headers().empty()) {
    bll::HeaderMap h;
    // Decoded into a local map first, so headers is set only from text that parsed completely.
    if (json::Error e = json::Unmarshal(req.headers(), h)) {
      return done(errors::Fail(errors::Errorf("不能解析请求头,{}", errors::Text(e))));
    }
    headers = std::move(h);
  }
  ctx::Context c = logger::NewPMContext(call, who->project, "Http代理");
  // the project of the call is the metadata's, not the request's
  DriverBll->HttpProxy(c, who->project, req.groupid(), req.type(), headers, req.data(),
                       Encoded<json::Value>(std::move(done)));
}

}  // namespace internal::grpc::provider
