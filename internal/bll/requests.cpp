// The stream requests: one request pushed down a stream of a connected service, the reply that carries
// the same request id, and the driver's {"code","error","result"} answer inside it.
#include "apiclient/driver/stream.h"
#include "ctx/unfinished.h"
#include "errors/codes.h"
#include "errors/unavailable.h"
#include "internal/bll/driver.h"
#include "service/app/app.h"

namespace internal::bll {

using detail::Failure;
using detail::Raw;
using model::StreamKind;

namespace detail {
// A request on its way: the entry to wait on and to delete afterwards. Holding the Service keeps its
// tables alive until then. Outside the anonymous namespace, as the callbacks of Driver::Exchange hold
// one: GCC warns of that in a batch, where this file is an include.
template <StreamKind K>
struct Pending {
  std::shared_ptr<model::Service> svc;
  std::string id;
  std::shared_ptr<typename model::TableOf<K>::Queue> queue;
};
}  // namespace detail

using detail::Pending;

namespace {

namespace code = errors::code;

// Whether the request's answer is the exchange's own (a command, a tag write, a batch, a debug or proxy
// request), so that once the driver may have it, an answer that must come first says so: 130010028, not
// the 503 of work never begun. A reload's start requests and a schema read answer otherwise.
constexpr bool AnswersAsSent(StreamKind k) { return k != StreamKind::Start && k != StreamKind::Schema; }

errors::Error LinkError(const Failure& f);

// What such a request is answered when the wait for its reply ends without one; one value for all.
const errors::Error& Unanswered() {
  static const errors::Error e = LinkError(Failure{Failure::kContextEnded, nullptr});
  return e;
}

// Steps 1 to 5: find the stream, add the id, send. The id is deleted again on every failure here.
template <StreamKind K>
std::expected<Pending<K>, Failure> Send(const ctx::Context& c, errors::Result<std::shared_ptr<model::Service>> found,
                                        typename model::StreamTraits<K>::Request req) {
  if (!found) return std::unexpected(Failure{Failure::kLookup, found.error()});
  Pending<K> p{std::move(*found), service::app::NewUUIDv4(), nullptr};
  auto stream = p.svc->template GetStream<K>();
  if (!stream) return std::unexpected(Failure{Failure::kNoStream, nullptr});
  auto& table = p.svc->template Request<K>();
  p.queue = table.Add(p.id);
  // A closed gate: the service left the registry since it was looked up.
  if (!p.queue) return std::unexpected(Failure{Failure::kSend, apiclient::driver::ErrStreamClosed});
  req.set_request(p.id);
  // before the send: the driver may have it before this thread goes on
  if constexpr (AnswersAsSent(K)) ctx::AnswerIfUnfinished(c, Unanswered());
  if (errors::Error err = stream->Send(req)) {
    table.Delete(p.id);
    Failure f{Failure::kSend, err};
    if constexpr (AnswersAsSent(K)) ctx::AnswerIfUnfinished(c, LinkError(f));
    return std::unexpected(f);
  }
  return p;
}

// After the wait, whatever ended it.
template <StreamKind K>
Raw Finish(const Pending<K>& p, typename model::TableOf<K>::Queue::Outcome o) {
  p.svc->template Request<K>().Delete(p.id);
  if (o) return model::StreamTraits<K>::Body(*o);
  if (o.error().reason == model::WaitError::kServiceGone)
    return std::unexpected(Failure{Failure::kSend, o.error().cause});
  return std::unexpected(Failure{Failure::kContextEnded, o.error().cause});
}

// The answers of the six requests other than the schema request.
errors::Error LinkError(const Failure& f) {
  switch (f.step) {
    case Failure::kLookup:
      return f.cause;
    case Failure::kNoStream:
      return errors::Coded(code::kStreamEmpty);
    case Failure::kNotSent:
      return detail::Unsent(f.cause);
    case Failure::kStopping:
      return errors::ErrStopping;
    case Failure::kSend:
      return errors::WrapCoded(f.cause, code::kStreamSend);
    case Failure::kContextEnded:
      return errors::Coded(code::kReplyTimeout);
  }
  return f.cause;
}

errors::Result<json::Value> Value(Raw raw) {
  if (!raw) return errors::Fail(LinkError(raw.error()));
  grpcResult r;
  if (errors::Error e = json::Unmarshal(*raw, r)) return errors::Fail(errors::WrapCoded(e, code::kReplyDecode));
  if (r.Code != 200) return errors::Fail(errors::Coded(code::kDriverFailed, "{}", r.Error));
  return std::move(r.Result);
}

// The schema request answers plain errors, which Schema wraps.
errors::Result<std::string> SchemaText(Raw raw) {
  if (!raw) {
    const Failure& f = raw.error();
    switch (f.step) {
      case Failure::kLookup:
        return errors::Fail(f.cause);
      case Failure::kNoStream:
        return errors::Fail(errors::New("服务为空"));
      case Failure::kNotSent:
      case Failure::kStopping:
        return errors::Fail(LinkError(f));
      case Failure::kSend:
        return errors::Fail(errors::New(fmt::format("请求错误, {}", f.cause)));
      case Failure::kContextEnded:
        return errors::Fail(errors::New("请求超时"));
    }
  }
  grpcResult r;
  if (errors::Error e = json::Unmarshal(*raw, r)) {
    return errors::Fail(errors::New(fmt::format("序列化返回值错误, {}", e)));
  }
  if (r.Code != 200) return errors::Fail(errors::New(r.Error));
  if (!r.Result.is_string()) return errors::Fail(errors::New("返回数据格式非字符串"));
  return r.Result.get<std::string>();
}

::driver::RunRequest RunMessage(const std::string& table, const std::string& id, const std::string& serial,
                                const std::string& command) {
  ::driver::RunRequest req;
  req.set_tableid(table);
  req.set_id(id);
  req.set_serialno(serial);
  req.set_command(command);
  return req;
}

::driver::BatchRunRequest BatchMessage(const std::string& table, const std::vector<std::string>& ids,
                                       const std::string& serial, const std::string& command) {
  ::driver::BatchRunRequest req;
  req.set_tableid(table);
  for (const auto& id : ids) req.add_id(id);
  req.set_serialno(serial);
  req.set_command(command);
  return req;
}

::driver::StartRequest StartMessage(const std::string& config) {
  ::driver::StartRequest req;
  req.set_config(config);
  return req;
}

::driver::Debug DebugMessage(const std::string& data) {
  ::driver::Debug req;
  req.set_data(data);
  return req;
}

::driver::HttpProxyRequest ProxyMessage(const std::string& type, const std::string& headers, const std::string& body) {
  ::driver::HttpProxyRequest req;
  req.set_type(type);
  req.set_headers(headers);
  req.set_data(body);
  return req;
}

// Ends the wait of `queue`, without its reply, once `abandon` ends; for as long as the subscription is held.
template <StreamKind K>
ctx::Subscription AbandonedWith(const ctx::Context& abandon,
                                const std::shared_ptr<typename model::TableOf<K>::Queue>& queue) {
  return abandon.OnDone([weak = std::weak_ptr(queue)] {
    if (auto q = weak.lock()) q->Fail(model::WaitError{model::WaitError::kContextEnded, errors::ErrStopping});
  });
}

}  // namespace

namespace detail {

errors::Error Unsent(const errors::Error& ended) {
  if (ended == ctx::DeadlineExceeded) return errors::ErrTimedOut;
  return errors::Unavailable(ended);
}

}  // namespace detail

std::optional<Failure> Driver::refusal(const ctx::Context& c) const {
  if (closed_.load(std::memory_order_acquire)) return Failure{Failure::kStopping, nullptr};
  // by the clock: the deadline's timer may fire a little later, and the driver must not get it meanwhile
  if (errors::Error e = ctx::Ended(c)) return Failure{Failure::kNotSent, e};
  return std::nullopt;
}

void Driver::StopSending() { closed_.store(true, std::memory_order_release); }

void Driver::AbandonWaits() {
  StopSending();
  abandon_.second();
}

template <StreamKind K, class T>
errors::Result<T> Driver::Exchange(const ctx::Context& c, errors::Result<std::shared_ptr<model::Service>> svc,
                                   typename model::StreamTraits<K>::Request req, detail::Convert<T> conv) {
  if (auto f = refusal(c)) return conv(std::unexpected(*f));
  auto p = Send<K>(c, std::move(svc), std::move(req));
  if (!p) return conv(std::unexpected(p.error()));
  ctx::Subscription abandoned = AbandonedWith<K>(abandon_.first, p->queue);
  return conv(Finish<K>(*p, p->queue->Wait(c)));
}

template <StreamKind K, class T>
void Driver::Exchange(const ctx::Context& c, errors::Result<std::shared_ptr<model::Service>> svc,
                      typename model::StreamTraits<K>::Request req, detail::Convert<T> conv, Done<T> done) {
  if (auto f = refusal(c)) return done(conv(std::unexpected(*f)));
  auto p = Send<K>(c, std::move(svc), std::move(req));
  if (!p) return done(conv(std::unexpected(p.error())));
  auto queue = p->queue;
  // held by the callback, so the registration goes when the wait has ended
  auto abandoned = std::make_shared<ctx::Subscription>(AbandonedWith<K>(abandon_.first, queue));
  queue->Then(c, [p = std::move(*p), conv, done = std::move(done),
                  abandoned](typename model::TableOf<K>::Queue::Outcome o) { done(conv(Finish<K>(p, std::move(o)))); });
}

// --- schema: the first connected service of the driver type

errors::Result<std::string> Driver::GrpcSchema(const ctx::Context& c, const std::string& project,
                                               const std::string& driver) {
  return Exchange<StreamKind::Schema, std::string>(c, Service.Lookup(project)->GetService(project, driver), {},
                                                   SchemaText);
}

void Driver::GrpcSchema(const ctx::Context& c, const std::string& project, const std::string& driver,
                        Done<std::string> done) {
  Exchange<StreamKind::Schema, std::string>(c, Service.Lookup(project)->GetService(project, driver), {}, SchemaText,
                                            std::move(done));
}

// --- the six others, by service id

errors::Error Driver::GrpcStart(const ctx::Context& c, const std::string& project, const std::string& service,
                                const std::string& config) {
  auto r = Exchange<StreamKind::Start, json::Value>(c, Service.Lookup(project)->GetServiceById(service),
                                                    StartMessage(config), Value);
  return r ? nullptr : r.error();
}

void Driver::GrpcStart(const ctx::Context& c, const std::string& project, const std::string& service,
                       const std::string& config, std::function<void(errors::Error)> done) {
  Exchange<StreamKind::Start, json::Value>(
      c, Service.Lookup(project)->GetServiceById(service), StartMessage(config), Value,
      [done = std::move(done)](errors::Result<json::Value> r) { done(r ? nullptr : r.error()); });
}

errors::Result<json::Value> Driver::GrpcRun(const ctx::Context& c, const std::string& project,
                                            const std::string& service, const std::string& table, const std::string& id,
                                            const std::string& serial, const std::string& command) {
  return Exchange<StreamKind::Run, json::Value>(c, Service.Lookup(project)->GetServiceById(service),
                                                RunMessage(table, id, serial, command), Value);
}

void Driver::GrpcRun(const ctx::Context& c, const std::string& project, const std::string& service,
                     const std::string& table, const std::string& id, const std::string& serial,
                     const std::string& command, Done<json::Value> done) {
  Exchange<StreamKind::Run, json::Value>(c, Service.Lookup(project)->GetServiceById(service),
                                         RunMessage(table, id, serial, command), Value, std::move(done));
}

errors::Result<json::Value> Driver::GrpcWriteTag(const ctx::Context& c, const std::string& project,
                                                 const std::string& service, const std::string& table,
                                                 const std::string& id, const std::string& serial,
                                                 const std::string& command) {
  return Exchange<StreamKind::WriteTag, json::Value>(c, Service.Lookup(project)->GetServiceById(service),
                                                     RunMessage(table, id, serial, command), Value);
}

void Driver::GrpcWriteTag(const ctx::Context& c, const std::string& project, const std::string& service,
                          const std::string& table, const std::string& id, const std::string& serial,
                          const std::string& command, Done<json::Value> done) {
  Exchange<StreamKind::WriteTag, json::Value>(c, Service.Lookup(project)->GetServiceById(service),
                                              RunMessage(table, id, serial, command), Value, std::move(done));
}

errors::Result<json::Value> Driver::GrpcBatchRun(const ctx::Context& c, const std::string& project,
                                                 const std::string& service, const std::string& table,
                                                 const std::vector<std::string>& ids, const std::string& serial,
                                                 const std::string& command) {
  return Exchange<StreamKind::BatchRun, json::Value>(c, Service.Lookup(project)->GetServiceById(service),
                                                     BatchMessage(table, ids, serial, command), Value);
}

void Driver::GrpcBatchRun(const ctx::Context& c, const std::string& project, const std::string& service,
                          const std::string& table, const std::vector<std::string>& ids, const std::string& serial,
                          const std::string& command, Done<json::Value> done) {
  Exchange<StreamKind::BatchRun, json::Value>(c, Service.Lookup(project)->GetServiceById(service),
                                              BatchMessage(table, ids, serial, command), Value, std::move(done));
}

errors::Result<json::Value> Driver::GrpcDebug(const ctx::Context& c, const std::string& project,
                                              const std::string& service, const std::string& data) {
  return Exchange<StreamKind::Debug, json::Value>(c, Service.Lookup(project)->GetServiceById(service),
                                                  DebugMessage(data), Value);
}

void Driver::GrpcDebug(const ctx::Context& c, const std::string& project, const std::string& service,
                       const std::string& data, Done<json::Value> done) {
  Exchange<StreamKind::Debug, json::Value>(c, Service.Lookup(project)->GetServiceById(service), DebugMessage(data),
                                           Value, std::move(done));
}

errors::Result<json::Value> Driver::GrpcHttpProxy(const ctx::Context& c, const std::string& project,
                                                  const std::string& service, const std::string& type,
                                                  const std::string& headers, const std::string& body) {
  return Exchange<StreamKind::HttpProxy, json::Value>(c, Service.Lookup(project)->GetServiceById(service),
                                                      ProxyMessage(type, headers, body), Value);
}

void Driver::GrpcHttpProxy(const ctx::Context& c, const std::string& project, const std::string& service,
                           const std::string& type, const std::string& headers, const std::string& body,
                           Done<json::Value> done) {
  Exchange<StreamKind::HttpProxy, json::Value>(c, Service.Lookup(project)->GetServiceById(service),
                                               ProxyMessage(type, headers, body), Value, std::move(done));
}

}  // namespace internal::bll
