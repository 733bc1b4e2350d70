/*
 * Carries the client's requests to the driver, flow engine and live services. Driver commands, the
 * HTTP proxy and the live request go through ExchangeIn in the coded form, driver-instance
 * requests through InstanceCall, and flow requests through EngineCall, which works on the stub
 * directly. Request bodies are encoded either before the call or in a callback that runs once the
 * stub is there, and this decides which error a caller sees when several things are wrong. Where a
 * method takes a Dest, the reply ends in Finish or FinishGet, which fill it.
 */
#include <utility>

#include <google/protobuf/empty.pb.h>

#include "apiclient/driver/holder.h"
#include "apiclient/engine/client.h"
#include "apiclient/facade/call.h"
#include "apiclient/facade/facade.h"
#include "apiclient/live/client.h"
#include "driver/driver.grpc.pb.h"
#include "engine/engine.grpc.pb.h"
#include "live/live.grpc.pb.h"

namespace apiclient::facade {

using namespace detail;

namespace {

using DriverHolder = driver::Client;
using DriverStub = ::driver::DriverService::Stub;
using InstanceStub = ::driver::DriverInstanceService::Stub;
using EngineStub = ::engine::EngineService::Stub;

// Driver-instance requests: the families' checks, the nested form.
template <class Req>
Result<Rep> InstanceCall(const api::Client& p, const ctx::Context& c, const std::string& projectId,
                         MethodTo<::driver::DriverInstanceService, Req, Rep> m, Req req,
                         const std::function<Error(Req&)>& afterStub = {}) {
  // An empty afterStub means there is nothing to add to the request, as for queries, gets and
  // deletes. Req is also deduced from afterStub, so a bare lambda does not compile there unless
  // Req is named explicitly; it has to be a std::function already, like the one InstanceUpdate
  // passes.
  return Exchange(p.DriverClient, c, Meta{projectId}, &DriverHolder::GetDriverInstanceServiceClient, m, std::move(req),
                  kPlain, afterStub);
}

// Common body of updating and replacing an instance, which differ only in m. Id and data are
// tested before anything is sent, while the data is encoded later, inside the exchange.
Error InstanceUpdate(const api::Client& p, const ctx::Context& c, const std::string& projectId, const std::string& id,
                     const Arg& data, const Dest& result,
                     MethodTo<::driver::DriverInstanceService, ::api::UpdateRequest, Rep> m) {
  if (auto e = Checks({{id.empty(), "id为空"}, {!data.Present(), "更新数据为空"}})) return e;
  ::api::UpdateRequest req;
  req.set_id(id);
  return Finish(InstanceCall(p, c, projectId, m, std::move(req), DataInto<::api::UpdateRequest>(data, kUpdateEncode)),
                result, Decoding::kWrite);
}

// Get and Delete share this request type. The reply is returned unfinished because the two callers
// end differently: one with FinishGet, the other with Finish as a write.
Result<Rep> InstanceById(const api::Client& p, const ctx::Context& c, const std::string& projectId,
                         const std::string& id,
                         MethodTo<::driver::DriverInstanceService, ::api::GetOrDeleteRequest, Rep> m) {
  if (auto e = Checks({{id.empty(), "id为空"}})) return ::errors::Fail(e);
  ::api::GetOrDeleteRequest req;
  req.set_id(id);
  return InstanceCall(p, c, projectId, m, std::move(req));
}

// The flow engine's variables: a JSON object, or null when absent.
Result<std::string> VariablesJson(const Client::Variables* variables) {
  // Without variables the result is the four-character JSON text null, not an empty string. It is
  // wrapped in a Result so that both branches of the conditional have a common type.
  auto v = variables ? json::Marshal(*variables) : Result<std::string>(std::string("null"));
  if (!v) return ::errors::Fail(NewMsgText(fmt::format("序列化变量错误,{}", ::errors::Text(v.error()))));
  return v;
}

// The flow engine's call: the project as given (an empty one stays empty), its own failure text, and a
// reply that carries no status.
template <class Req, class R>
Result<R> EngineCall(const api::Client& p, const ctx::Context& c, const std::string& projectId,
                     MethodTo<::engine::EngineService, Req, R> m, const Req& req) {
  // A failure to get the stub is returned as it is; the flow text below covers only the call
  // itself.
  auto stub = StubOf(p.FlowEngineClient, &engine::Client::GetDataServiceClient);
  if (!stub) return ::errors::Fail(stub.error());
  // The first star opens the Result, the second the pointer it holds. R follows from the stub
  // method, so each flow method gets its own reply type.
  return Invoke(**stub, c, {{metadata::kProject, projectId}}, m, req, "流程执行错误,{}");
}

}  // namespace

// Absent data is refused before the driver client is touched, unlike in ChangeCommand.
Error Client::BatchCommand(const ctx::Context& c, const std::string& projectId, Arg data, Dest result) const {
  if (auto e = Checks({{!data.Present(), "插入数据为空"}})) return e;
  auto rep = ExchangeIn(Form::kCoded, p_->DriverClient, c, projectId, &DriverHolder::GetDriverServiceClient,
                        &DriverStub::BatchCommand, ::api::CreateRequest(),
                        DataInto<::api::CreateRequest>(data, kCreateEncode));
  return Finish(rep, result, Decoding::kWrite);
}

Error Client::ChangeCommand(const ctx::Context& c, const std::string& projectId, const std::string& id, Arg data,
                            Dest result) const {
  ::api::UpdateRequest req;
  // The callback below captures data by reference, so it must run before ExchangeIn returns.
  req.set_id(id);
  // The data is checked only once the stub is there.
  auto rep = ExchangeIn(Form::kCoded, p_->DriverClient, c, projectId, &DriverHolder::GetDriverServiceClient,
                        &DriverStub::ChangeCommand, std::move(req), [&data](::api::UpdateRequest& r) -> Error {
                          // If the stub cannot be had and the data is absent too, the caller gets
                          // the stub's failure instead of this text.
                          if (auto e = Checks({{!data.Present(), "更新数据为空"}})) return e;
                          // DataInto only builds the encoding callback; the trailing (r) runs it
                          // at once on this request.
                          return DataInto<::api::UpdateRequest>(data, kUpdateEncode)(r);
                        });
  return Finish(rep, result, Decoding::kWrite);
}

Error Client::HttpProxy(const ctx::Context& c, const std::string& projectId, const std::string& typeId,
                        const std::string& groupId, Arg headers, Arg data, Dest result) const {
  ::driver::ClientHttpProxyRequest req;
  // The project passes through Project() here, whereas the flow requests below carry projectId as
  // given. It also goes to ExchangeIn separately, so a change to how it is chosen has to cover
  // both.
  req.set_projectid(Project(projectId));
  req.set_type(typeId);
  req.set_groupid(groupId);
  auto rep = ExchangeIn(Form::kCoded, p_->DriverClient, c, projectId, &DriverHolder::GetDriverServiceClient,
                        &DriverStub::HttpProxy, std::move(req),
                        [&headers, &data](::driver::ClientHttpProxyRequest& r) -> Error {
                          // Data is tested ahead of the headers, so when both are absent the error
                          // is about the data.
                          if (!data.Present()) return NewMsgText("数据为空");
                          // Headers are optional. An Arg without an encoder encodes as the text
                          // null, so this test leaves the field unset instead of sending that text
                          // as headers.
                          if (headers.Present()) {
                            auto h = headers.Encode();
                            if (!h) return NewMsgText("headers序列化失败");
                            r.set_headers(std::move(*h));
                          }
                          auto d = data.Encode();
                          if (!d) return NewMsgText("数据为空");
                          r.set_data(std::move(*d));
                          return nullptr;
                        });
  // Forwarded like the commands: a reply without a result, or a caller without a destination, is a
  // success; only a result that does not decode fails.
  return Finish(rep, result, Decoding::kWrite);
}

// A query that fails to encode returns here before any instance request is made.
Error Client::QueryDriverInstance(const ctx::Context& c, const std::string& projectId, Arg query, Dest result) const {
  auto q = QueryJson(query);
  if (!q) return q.error();
  ::api::QueryRequest req;
  req.set_query(std::move(*q));
  return Finish(InstanceCall(*p_, c, projectId, &InstanceStub::Query, std::move(req)), result, Decoding::kAlways);
}

// The caller gets the result twice over: decoded into result and as the returned Bytes.
Result<Bytes> Client::GetDriverInstance(const ctx::Context& c, const std::string& projectId, const std::string& id,
                                        Dest result) const {
  return FinishGet(InstanceById(*p_, c, projectId, id, &InstanceStub::Get), result);
}

// Finished as a write, so a deletion whose reply has no result still succeeds.
Error Client::DeleteDriverInstance(const ctx::Context& c, const std::string& projectId, const std::string& id,
                                   Dest result) const {
  return Finish(InstanceById(*p_, c, projectId, id, &InstanceStub::Delete), result, Decoding::kWrite);
}

Error Client::UpdateDriverInstance(const ctx::Context& c, const std::string& projectId, const std::string& id,
                                   Arg updateData, Dest result) const {
  return InstanceUpdate(*p_, c, projectId, id, updateData, result, &InstanceStub::Update);
}

Error Client::ReplaceDriverInstance(const ctx::Context& c, const std::string& projectId, const std::string& id,
                                    Arg updateData, Dest result) const {
  return InstanceUpdate(*p_, c, projectId, id, updateData, result, &InstanceStub::Replace);
}

// Variables are encoded first, so a failure there starts no flow. The project travels both in the
// request and, through EngineCall, in the call metadata; the two must stay equal.
Result<Client::RunResponse> Client::Run(const ctx::Context& c, const std::string& projectId,
                                        const std::string& flowConfig, const Bytes& elementB,
                                        const Variables* variables) const {
  auto vars = VariablesJson(variables);
  if (!vars) return ::errors::Fail(vars.error());
  ::engine::RunRequest req;
  req.set_projectid(projectId);
  req.set_config(flowConfig);
  req.set_element(elementB);
  req.set_variables(std::move(*vars));
  auto rep = EngineCall(*p_, c, projectId, &EngineStub::Run, req);
  if (!rep) return ::errors::Fail(rep.error());
  // Only the job is taken from the reply.
  return RunResponse{rep->job()};
}

// Null variables are still sent, as the JSON text null, so the field is filled in either case.
Error Client::Resume(const ctx::Context& c, const std::string& projectId, const std::string& jobId,
                     const std::string& elementId, const Variables* variables) const {
  auto vars = VariablesJson(variables);
  if (!vars) return vars.error();
  ::engine::ResumeRequest req;
  req.set_projectid(projectId);
  req.set_jobid(jobId);
  req.set_elementid(elementId);
  req.set_variables(std::move(*vars));
  auto rep = EngineCall(*p_, c, projectId, &EngineStub::Resume, req);
  return rep ? nullptr : rep.error();
}

// Sends errMessage to the engine as data; the returned Error tells only whether that call worked.
// Inside this class a bare Fail names this method, which is why the helper is written
// ::errors::Fail throughout.
Error Client::Fail(const ctx::Context& c, const std::string& projectId, const std::string& jobId,
                   const std::string& elementId, const std::string& errMessage) const {
  ::engine::FailRequest req;
  req.set_projectid(projectId);
  req.set_jobid(jobId);
  req.set_elementid(elementId);
  req.set_errormessage(errMessage);
  auto rep = EngineCall(*p_, c, projectId, &EngineStub::Fail, req);
  return rep ? nullptr : rep.error();
}

// There is no Dest here: the reply's result is returned as a plain string, without decoding.
Result<std::string> Client::RtspPull(const ctx::Context& c, const std::string& projectId, Arg createData) const {
  if (auto e = Checks({{!createData.Present(), "插入数据为空"}})) return ::errors::Fail(e);
  auto rep = ExchangeIn(Form::kCoded, p_->LiveClient, c, projectId, &live::Client::GetLiveServiceClient,
                        &::live::LiveService::Stub::Create, ::api::CreateRequest(),
                        DataInto<::api::CreateRequest>(createData, "序列化插入数据为空"));
  if (!rep) return ::errors::Fail(rep.error());
  return rep->result();
}

}  // namespace apiclient::facade
