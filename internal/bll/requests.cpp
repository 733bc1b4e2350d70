// The stream requests: one request pushed down a stream of a connected service, the reply that carries
// the same request id, and the driver's {"code","error","result"} answer inside it.
#include "apiclient/driver/stream.h"
#include "errors/codes.h"
#include "internal/bll/await_detail.h"
#include "internal/bll/driver.h"
#include "service/app/app.h"

namespace internal::bll {

using detail::Failure;

namespace {

using model::StreamKind;
namespace code = errors::code;

// The errors of the six requests other than the schema request.
errors::Error LinkError(const Failure& f);
// The driver's answer: the result on code 200.
errors::Result<json::Value> Answer(const std::string& body) {
  grpcResult r;
  if (errors::Error e = json::Unmarshal(body, r)) return errors::Fail(errors::Wrap400Err(e, code::kReplyDecode));
  if (r.Code != 200) return errors::Fail(errors::New400Response(code::kDriverFailed, "{}", r.Error));
  return std::move(r.Result);
}

detail::RawDone ToValue(Done<json::Value> done) {
  return [done = std::move(done)](std::expected<std::string, Failure> raw) {
    if (!raw) return done(errors::Fail(LinkError(raw.error())));
    done(Answer(*raw));
  };
}

errors::Error LinkError(const Failure& f) {
  switch (f.step) {
    case Failure::kLookup: return f.cause;
    case Failure::kNoStream: return errors::New400Response(code::kStreamEmpty, "服务为空");
    case Failure::kSend: return errors::Wrap400Err(f.cause, code::kStreamSend);
    case Failure::kContextEnded: return errors::New400Response(code::kReplyTimeout, "发送grpc请求响应超时");
  }
  return f.cause;
}

}  // namespace

template <StreamKind K>
void Driver::Request(const ctx::Context& c, errors::Result<std::shared_ptr<model::Service>> found,
                     typename model::StreamTraits<K>::Request req, detail::RawDone done) {
  using Traits = model::StreamTraits<K>;
  if (!found) return done(std::unexpected(Failure{Failure::kLookup, found.error()}));
  std::shared_ptr<model::Service> svc = std::move(*found);
  auto stream = svc->template GetStream<K>();
  if (!stream) return done(std::unexpected(Failure{Failure::kNoStream, nullptr}));

  std::string id = service::app::NewUUIDv4();
  auto& table = svc->template Request<K>();
  auto queue = table.Add(id);
  // A closed gate: the service left the registry since it was looked up.
  if (!queue) return done(std::unexpected(Failure{Failure::kSend, apiclient::driver::ErrStreamClosed}));
  req.set_request(id);
  if (errors::Error err = stream->Send(req)) {
    table.Delete(id);
    return done(std::unexpected(Failure{Failure::kSend, err}));
  }
  // The callback keeps the Service, hence the table, until the id is deleted.
  queue->Then(c, [svc, id, done = std::move(done)](typename model::TableOf<K>::Queue::Outcome o) {
    svc->template Request<K>().Delete(id);
    if (o) return done(Traits::Body(*o));
    const model::WaitError& w = o.error();
    if (w.reason == model::WaitError::kServiceGone) return done(std::unexpected(Failure{Failure::kSend, w.cause}));
    done(std::unexpected(Failure{Failure::kContextEnded, w.cause}));
  });
}

// --- schema: plain errors, which Schema wraps

void Driver::GrpcSchema(const ctx::Context& c, const std::string& project, const std::string& driver,
                        Done<std::string> done) {
  auto svc = Service.Get(project)->GetService(project, driver);
  Request<StreamKind::Schema>(c, std::move(svc), {}, [done = std::move(done)](std::expected<std::string, Failure> raw) {
    if (!raw) {
      const Failure& f = raw.error();
      switch (f.step) {
        case Failure::kLookup: return done(errors::Fail(f.cause));
        case Failure::kNoStream: return done(errors::Fail(errors::New("服务为空")));
        case Failure::kSend: return done(errors::Fail(errors::New(fmt::format("请求错误, {}", f.cause))));
        case Failure::kContextEnded: return done(errors::Fail(errors::New("请求超时")));
      }
    }
    grpcResult r;
    if (errors::Error e = json::Unmarshal(*raw, r)) {
      return done(errors::Fail(errors::New(fmt::format("序列化返回值错误, {}", e))));
    }
    if (r.Code != 200) return done(errors::Fail(errors::New(r.Error)));
    if (!r.Result.is_string()) return done(errors::Fail(errors::New("返回数据格式非字符串")));
    done(r.Result.get<std::string>());
  });
}

errors::Result<std::string> Driver::GrpcSchema(const ctx::Context& c, const std::string& project,
                                               const std::string& driver) {
  return detail::Await<std::string>([&](Done<std::string> d) { GrpcSchema(c, project, driver, std::move(d)); });
}

// --- the six others: ResponseErrors with the link's codes

void Driver::GrpcStart(const ctx::Context& c, const std::string& project, const std::string& service,
                       const std::string& config, std::function<void(errors::Error)> done) {
  ::driver::StartRequest req;
  req.set_config(config);
  Request<StreamKind::Start>(c, Service.Get(project)->GetServiceById(service), std::move(req),
                             ToValue([done = std::move(done)](errors::Result<json::Value> r) {
                               done(r ? nullptr : r.error());
                             }));
}

errors::Error Driver::GrpcStart(const ctx::Context& c, const std::string& project, const std::string& service,
                                const std::string& config) {
  auto r = detail::Await<json::Value>([&](Done<json::Value> d) {
    GrpcStart(c, project, service, config, [d = std::move(d)](errors::Error e) {
      if (e) return d(errors::Fail(e));
      d(json::Value());
    });
  });
  return r ? nullptr : r.error();
}

void Driver::GrpcRun(const ctx::Context& c, const std::string& project, const std::string& service,
                     const std::string& table, const std::string& id, const std::string& serial,
                     const std::string& command, Done<json::Value> done) {
  ::driver::RunRequest req;
  req.set_tableid(table);
  req.set_id(id);
  req.set_serialno(serial);
  req.set_command(command);
  Request<StreamKind::Run>(c, Service.Get(project)->GetServiceById(service), std::move(req), ToValue(std::move(done)));
}

errors::Result<json::Value> Driver::GrpcRun(const ctx::Context& c, const std::string& project,
                                            const std::string& service, const std::string& table,
                                            const std::string& id, const std::string& serial,
                                            const std::string& command) {
  return detail::Await<json::Value>(
      [&](Done<json::Value> d) { GrpcRun(c, project, service, table, id, serial, command, std::move(d)); });
}

void Driver::GrpcWriteTag(const ctx::Context& c, const std::string& project, const std::string& service,
                          const std::string& table, const std::string& id, const std::string& serial,
                          const std::string& command, Done<json::Value> done) {
  ::driver::RunRequest req;
  req.set_tableid(table);
  req.set_id(id);
  req.set_serialno(serial);
  req.set_command(command);
  Request<StreamKind::WriteTag>(c, Service.Get(project)->GetServiceById(service), std::move(req),
                                ToValue(std::move(done)));
}

errors::Result<json::Value> Driver::GrpcWriteTag(const ctx::Context& c, const std::string& project,
                                                 const std::string& service, const std::string& table,
                                                 const std::string& id, const std::string& serial,
                                                 const std::string& command) {
  return detail::Await<json::Value>(
      [&](Done<json::Value> d) { GrpcWriteTag(c, project, service, table, id, serial, command, std::move(d)); });
}

void Driver::GrpcBatchRun(const ctx::Context& c, const std::string& project, const std::string& service,
                          const std::string& table, const std::vector<std::string>& ids, const std::string& serial,
                          const std::string& command, Done<json::Value> done) {
  ::driver::BatchRunRequest req;
  req.set_tableid(table);
  for (const auto& id : ids) req.add_id(id);
  req.set_serialno(serial);
  req.set_command(command);
  Request<StreamKind::BatchRun>(c, Service.Get(project)->GetServiceById(service), std::move(req),
                                ToValue(std::move(done)));
}

errors::Result<json::Value> Driver::GrpcBatchRun(const ctx::Context& c, const std::string& project,
                                                 const std::string& service, const std::string& table,
                                                 const std::vector<std::string>& ids, const std::string& serial,
                                                 const std::string& command) {
  return detail::Await<json::Value>(
      [&](Done<json::Value> d) { GrpcBatchRun(c, project, service, table, ids, serial, command, std::move(d)); });
}

void Driver::GrpcDebug(const ctx::Context& c, const std::string& project, const std::string& service,
                       const std::string& data, Done<json::Value> done) {
  ::driver::Debug req;
  req.set_data(data);
  Request<StreamKind::Debug>(c, Service.Get(project)->GetServiceById(service), std::move(req),
                             ToValue(std::move(done)));
}

errors::Result<json::Value> Driver::GrpcDebug(const ctx::Context& c, const std::string& project,
                                              const std::string& service, const std::string& data) {
  return detail::Await<json::Value>([&](Done<json::Value> d) { GrpcDebug(c, project, service, data, std::move(d)); });
}

void Driver::GrpcHttpProxy(const ctx::Context& c, const std::string& project, const std::string& service,
                           const std::string& type, const std::string& headers, const std::string& body,
                           Done<json::Value> done) {
  ::driver::HttpProxyRequest req;
  req.set_type(type);
  req.set_headers(headers);
  req.set_data(body);
  Request<StreamKind::HttpProxy>(c, Service.Get(project)->GetServiceById(service), std::move(req),
                                 ToValue(std::move(done)));
}

errors::Result<json::Value> Driver::GrpcHttpProxy(const ctx::Context& c, const std::string& project,
                                                  const std::string& service, const std::string& type,
                                                  const std::string& headers, const std::string& body) {
  return detail::Await<json::Value>(
      [&](Done<json::Value> d) { GrpcHttpProxy(c, project, service, type, headers, body, std::move(d)); });
}

}  // namespace internal::bll
