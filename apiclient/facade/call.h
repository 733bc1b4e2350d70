// The call template shared by the facade's operations: checks, JSON into the request, the project as
// the only outgoing metadata, the common reply check and the decoding of the result. Private to the
// facade's sources; includes gRPC and the generated core messages.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>

#include "apiclient/conn/stub.h"
#include "apiclient/core/stubs.h"
#include "apiclient/errors/errors.h"
#include "apiclient/facade/facade.h"
#include "apiclient/metadata/metadata.h"

namespace apiclient::facade::detail {

using Rep = ::api::Response;
using ::apiclient::errors::NewMsgText;

inline std::string Project(const std::string& projectId) { return projectId.empty() ? "default" : projectId; }

// How a failed rpc is reported.
enum class RpcFailure { kMessage, kCause };
// Which successful replies are decoded into the caller's destination.
enum class Decoding {
  kAlways,  // reads: every reply, so a missing result or destination fails
  kWrite,   // writes: the platform did it; only a present result that does not decode fails
  kGet,     // raw bytes returned; decoded only when a destination is given
};

// The texts and shapes that vary between operations.
struct Policy {
  RpcFailure rpc = RpcFailure::kMessage;
  const char* replyText = "响应不成功, {}";
  const char* decodeText = "解析请求结果错误, {}";
};
inline constexpr Policy kPlain{};
inline constexpr Policy kDevice{RpcFailure::kCause, "响应不成功, {}", "解析请求结果错误,{}"};
inline constexpr Policy kDeviceTight{RpcFailure::kCause, "响应不成功,{}", "解析请求结果错误,{}"};

inline constexpr const char* kStubText = "获取客户端错误,{}";

// An error with the given message and cause, the cause kept as it is.
inline Error NewErrorMsg(Error cause, std::string message) {
  auto e = std::make_shared<::errors::ResponseError>();
  e->Message = std::move(message);
  e->ERR = std::move(cause);
  return e;
}
// A failed rpc as the local failure `text` (which names the rpc's error). One that the caller's deadline
// ended keeps ctx::DeadlineExceeded in its chain (its text stays `text`): the request is then answered
// as timed out, not as this call's failure.
inline Error RpcFailed(const Error& rpc, std::string text) {
  auto e = std::make_shared<::errors::ResponseError>();
  if (::errors::Is(rpc, ctx::DeadlineExceeded)) e->ERR = ::errors::WrapText(ctx::DeadlineExceeded, text);
  e->Message = std::move(text);
  return e;
}

// An error with an empty message whose cause is `cause` with the call stack recorded here.
inline Error NewError(Error cause) { return ::errors::MakeResponse(std::move(cause), 0, {}, 0, nullptr, {}); }

// The first failing check's text, as a local failure.
inline Error Checks(std::initializer_list<std::pair<bool, const char*>> checks) {
  for (const auto& [failed, text] : checks) {
    if (failed) return NewMsgText(text);
  }
  return nullptr;
}

template <class Holder, class Svc>
using Getter = ::errors::Result<std::shared_ptr<conn::ServiceStub<Svc>>> (Holder::*)();
template <class Svc, class Req>
using Method = grpc::Status (Svc::Stub::*)(grpc::ClientContext*, const Req&, Rep*);

// The outgoing metadata of a call: the project, and for the token operations the caller's token.
struct Meta {
  std::string projectId;
  const std::string* token = nullptr;  // sent as "authorization" unchanged when set

  std::map<std::string, std::string> Build() const {
    std::map<std::string, std::string> md{{metadata::kProject, Project(projectId)}};
    if (token) md.emplace("authorization", *token);
    return md;
  }
};

// The stub of a holder, or the local failure "获取客户端错误,..." (`text` gives the form).
template <class Holder, class Svc>
Result<std::shared_ptr<conn::ServiceStub<Svc>>> StubOf(const std::shared_ptr<Holder>& h, Getter<Holder, Svc> getter,
                                                       const char* text = kStubText) {
  if (!h) return ::errors::Fail(NewMsgText(fmt::format(fmt::runtime(text), "客户端是空")));
  auto stub = ((*h).*getter)();
  if (!stub) return ::errors::Fail(NewMsgText(fmt::format(fmt::runtime(text), ::errors::Text(stub.error()))));
  return stub;
}

// The rpc and the reply check, on a stub already got.
template <class Svc, class Req>
Result<Rep> Send(const conn::ServiceStub<Svc>& stub, const ctx::Context& c, const Meta& meta, Method<Svc, Req> m,
                 const Req& req, const Policy& pol = kPlain) {
  auto mc = metadata::GetGrpcContext(c, meta.Build());
  auto rep = stub.Unary(mc, m, req);
  if (!rep) {
    if (pol.rpc == RpcFailure::kCause) return ::errors::Fail(NewError(rep.error()));
    return ::errors::Fail(RpcFailed(rep.error(), fmt::format("请求错误, {}", ::errors::Text(rep.error()))));
  }
  if (!rep->status()) {
    return ::errors::Fail(
        NewErrorMsg(NewMsgText(fmt::format(fmt::runtime(pol.replyText), rep->detail())), rep->info()));
  }
  return rep;
}

// The stub, then the late encoding into the request (`afterStub`, when given).
template <class Holder, class Svc, class Req>
Result<std::shared_ptr<conn::ServiceStub<Svc>>> StubThen(const std::shared_ptr<Holder>& h, Getter<Holder, Svc> getter,
                                                         Req& req, const std::function<Error(Req&)>& afterStub,
                                                         const char* text = kStubText) {
  auto stub = StubOf(h, getter, text);
  if (!stub) return stub;
  if (afterStub) {
    if (auto e = afterStub(req)) return ::errors::Fail(e);
  }
  return stub;
}

// Steps after the checks: stub, late data encoding (`afterStub`), metadata, rpc, reply check.
template <class Holder, class Svc, class Req>
Result<Rep> Exchange(const std::shared_ptr<Holder>& h, const ctx::Context& c, const Meta& meta,
                     Getter<Holder, Svc> getter, Method<Svc, Req> m, Req req, const Policy& pol = kPlain,
                     const std::function<Error(Req&)>& afterStub = {}) {
  auto stub = StubThen(h, getter, req, afterStub);
  if (!stub) return ::errors::Fail(stub.error());
  return Send(**stub, c, meta, m, req, pol);
}
// The usual case: a core service, the project only.
template <class Svc, class Req>
Result<Rep> Exchange(const api::Client& p, const ctx::Context& c, const std::string& projectId,
                     Getter<core::Client, Svc> getter, Method<Svc, Req> m, Req req, const Policy& pol = kPlain,
                     const std::function<Error(Req&)>& afterStub = {}) {
  return Exchange(p.CoreClient, c, Meta{projectId}, getter, m, std::move(req), pol, afterStub);
}

inline Error DecodeInto(const Rep& rep, const Dest& dest, Decoding d, const Policy& pol) {
  if (d == Decoding::kWrite && (rep.result().empty() || !dest.Present())) return nullptr;
  if (auto e = dest.Decode(rep.result())) {
    return NewMsgText(fmt::format(fmt::runtime(pol.decodeText), ::errors::Text(e)));
  }
  return nullptr;
}

inline Error Finish(const Result<Rep>& rep, const Dest& dest, Decoding d, const Policy& pol = kPlain) {
  if (!rep) return rep.error();
  return DecodeInto(*rep, dest, d, pol);
}

inline Result<Bytes> FinishGet(const Result<Rep>& rep, const Dest& dest) {
  if (!rep) return ::errors::Fail(rep.error());
  if (dest.Present()) {
    if (auto e = DecodeInto(*rep, dest, Decoding::kGet, kPlain)) return ::errors::Fail(e);
  }
  return rep->result();
}

// The query's JSON, encoded before anything else.
inline Result<std::string> QueryJson(const Arg& query) {
  auto q = query.Encode();
  if (!q) return ::errors::Fail(NewMsgText(fmt::format("序列化查询参数为空, {}", ::errors::Text(q.error()))));
  return q;
}

// The data's JSON into the request's data field, after the stub.
template <class Req>
std::function<Error(Req&)> DataInto(const Arg& data, const char* text) {
  return [&data, text](Req& r) -> Error {
    auto d = data.Encode();
    if (!d) return NewMsgText(text);
    r.set_data(std::move(*d));
    return nullptr;
  };
}

inline constexpr const char* kUpdateEncode = "marshal 更新数据为空";
inline constexpr const char* kCreateEncode = "marshal 插入数据为空";

// The forms shared by table schemas and table records.
template <class Svc>
struct Forms {
  const api::Client& p;
  Getter<core::Client, Svc> getter;

  Result<Rep> Query(const ctx::Context& c, const std::string& projectId, const Arg& query,
                    Method<Svc, ::api::QueryRequest> m) const {
    auto q = QueryJson(query);
    if (!q) return ::errors::Fail(q.error());
    ::api::QueryRequest req;
    req.set_query(std::move(*q));
    return Exchange(p, c, projectId, getter, m, std::move(req));
  }
  Result<Rep> ById(const ctx::Context& c, const std::string& projectId, const std::string& id,
                   Method<Svc, ::api::GetOrDeleteRequest> m) const {
    if (auto e = Checks({{id.empty(), "id为空"}})) return ::errors::Fail(e);
    ::api::GetOrDeleteRequest req;
    req.set_id(id);
    return Exchange(p, c, projectId, getter, m, std::move(req));
  }
  Error Update(const ctx::Context& c, const std::string& projectId, const std::string& id, const Arg& data,
               const Dest& result, Method<Svc, ::api::UpdateRequest> m) const {
    if (auto e = Checks({{id.empty(), "id为空"}, {!data.Present(), "更新数据为空"}})) return e;
    ::api::UpdateRequest req;
    req.set_id(id);
    return Finish(Exchange(p, c, projectId, getter, m, std::move(req), kPlain,
                           DataInto<::api::UpdateRequest>(data, kUpdateEncode)),
                  result, Decoding::kWrite);
  }
  Error Create(const ctx::Context& c, const std::string& projectId, const Arg& data, const Dest& result,
               Method<Svc, ::api::CreateRequest> m) const {
    if (auto e = Checks({{!data.Present(), "插入数据为空"}})) return e;
    return Finish(Exchange(p, c, projectId, getter, m, ::api::CreateRequest(), kPlain,
                           DataInto<::api::CreateRequest>(data, kCreateEncode)),
                  result, Decoding::kWrite);
  }
};

// Counted queries: the reply's count once its result decoded; with any failure the failure alone.
inline Result<int64_t> FinishCounted(const Result<Rep>& rep, const Dest& dest) {
  if (auto e = Finish(rep, dest, Decoding::kAlways)) return ::errors::Fail(e);
  return rep->count();
}

// Every form of a core record kind with its result handling: Forms' update and create as they are,
// its query and by-id requests finished per form (Query here hides Forms' own).
template <class Svc>
struct RecordForms : Forms<Svc> {
  using Base = Forms<Svc>;

  Error Query(const ctx::Context& c, const std::string& projectId, const Arg& query, const Dest& result,
              Method<Svc, ::api::QueryRequest> m) const {
    return Finish(Base::Query(c, projectId, query, m), result, Decoding::kAlways);
  }
  Result<int64_t> Counted(const ctx::Context& c, const std::string& projectId, const Arg& query, const Dest& result,
                          Method<Svc, ::api::QueryRequest> m) const {
    return FinishCounted(Base::Query(c, projectId, query, m), result);
  }
  Result<Bytes> Get(const ctx::Context& c, const std::string& projectId, const std::string& id, const Dest& result,
                    Method<Svc, ::api::GetOrDeleteRequest> m) const {
    return FinishGet(Base::ById(c, projectId, id, m), result);
  }
  Error Delete(const ctx::Context& c, const std::string& projectId, const std::string& id, const Dest& result,
               Method<Svc, ::api::GetOrDeleteRequest> m) const {
    return Finish(Base::ById(c, projectId, id, m), result, Decoding::kWrite);
  }
  // A read whose question travels as create data: the create checks and encoding, every reply decoded.
  Error Post(const ctx::Context& c, const std::string& projectId, const Arg& data, const Dest& result,
             Method<Svc, ::api::CreateRequest> m) const {
    if (auto e = Checks({{!data.Present(), "插入数据为空"}})) return e;
    return Finish(Exchange(this->p, c, projectId, this->getter, m, ::api::CreateRequest(), kPlain,
                           DataInto<::api::CreateRequest>(data, kCreateEncode)),
                  result, Decoding::kAlways);
  }
};

// The token operations' steps: the stub, then the caller's token checked (`text` when empty) and sent
// as "authorization"; the request carries nothing else.
template <class Svc, class Req>
Result<Rep> TokenExchange(const api::Client& p, const ctx::Context& c, const std::string& projectId,
                          const std::string& token, const char* text, Getter<core::Client, Svc> getter,
                          Method<Svc, Req> m) {
  return Exchange(p.CoreClient, c, Meta{projectId, &token}, getter, m, Req(), kPlain,
                  std::function<Error(Req&)>([&token, text](Req&) {
                    return Checks({{token.empty(), text}});
                  }));
}

// Where a late-encoded value goes in its request.
enum class Into { kQuery, kData };
// The JSON of a query (or of a query-like value such as ids) into the request after the stub, failing
// as QueryJson does.
template <class Req, Into field = Into::kQuery>
std::function<Error(Req&)> QueryInto(const Arg& query) {
  return [&query](Req& r) -> Error {
    auto q = QueryJson(query);
    if (!q) return q.error();
    if constexpr (field == Into::kQuery) {
      r.set_query(std::move(*q));
    } else {
      r.set_data(std::move(*q));
    }
    return nullptr;
  };
}

// How an unsuccessful reply is reported: nested (the info as message, the detail in the cause, as
// Send does), coded (the reply's code as business code, HTTP status 400, the detail in the message) or
// the proxy form (New400Response with the code, the info and the detail).
enum class Form { kNested, kCoded, kProxy };

template <class R>
Error Unsuccessful(const R& rep, Form form) {
  switch (form) {
    case Form::kCoded:
      return ::errors::WrapResponseWithField(nullptr, 400, {}, rep.code(), nullptr, "响应不成功, {}", rep.detail());
    case Form::kProxy:
      return ::errors::New400Response(rep.code(), "响应不成功, {}, {}", rep.info(), rep.detail());
    case Form::kNested:
      break;
  }
  return NewErrorMsg(NewMsgText(fmt::format("响应不成功, {}", rep.detail())), rep.info());
}

// An rpc of any reply type.
template <class Svc, class Req, class R>
using MethodTo = grpc::Status (Svc::Stub::*)(grpc::ClientContext*, const Req&, R*);

// The rpc with exactly `md` as outgoing metadata; a failed call becomes `text` filled with its error.
// The reply is not checked.
template <class Svc, class Req, class R>
Result<R> Invoke(const conn::ServiceStub<Svc>& stub, const ctx::Context& c,
                 const std::map<std::string, std::string>& md, MethodTo<Svc, Req, R> m, const Req& req,
                 const char* text = "请求错误, {}") {
  auto rep = stub.Unary(metadata::GetGrpcContext(c, md), m, req);
  if (!rep) return ::errors::Fail(RpcFailed(rep.error(), fmt::format(fmt::runtime(text), ::errors::Text(rep.error()))));
  return rep;
}

// DataInto whose failure text carries the encoder's text in its "{}".
template <class Req>
std::function<Error(Req&)> DataIntoWithCause(const Arg& data, const char* text) {
  return [&data, text](Req& r) -> Error {
    auto d = data.Encode();
    if (!d) return NewMsgText(fmt::format(fmt::runtime(text), ::errors::Text(d.error())));
    r.set_data(std::move(*d));
    return nullptr;
  };
}

// ---- Operations on the platform services other than core, one holder each.

// Where a call departs from the template: the reply form, whether it sends metadata of its own, the
// texts of a getter and of an rpc failure, and whether the stub is got before the query is encoded.
struct CallRoute {
  Form form = Form::kNested;
  bool ownMetadata = true;  // false: the caller's outgoing metadata goes out as it is
  const char* stubText = kStubText;
  const char* rpcText = "请求错误, {}";
  bool stubBeforeQuery = false;
};
inline constexpr CallRoute kCodedRoute{Form::kCoded};
inline constexpr CallRoute kNestedRoute{Form::kNested};

// The rpc and the reply check, for any reply with status, code, info and detail.
template <class Svc, class Req, class R>
Result<R> SendRoute(const conn::ServiceStub<Svc>& stub, const ctx::Context& c, const Meta& meta,
                    MethodTo<Svc, Req, R> m, const Req& req, const CallRoute& r) {
  auto rep = r.ownMetadata ? stub.Unary(metadata::GetGrpcContext(c, meta.Build()), m, req) : stub.Unary(c, m, req);
  if (!rep) {
    return ::errors::Fail(RpcFailed(rep.error(), fmt::format(fmt::runtime(r.rpcText), ::errors::Text(rep.error()))));
  }
  if (!rep->status()) return ::errors::Fail(Unsuccessful(*rep, r.form));
  return rep;
}

// Exchange with the unsuccessful reply in `form`: stub, late encoding, {"x-request-project": projectId or
// "default"}, rpc, reply check.
template <class Holder, class Svc, class Req, class R>
Result<R> ExchangeIn(Form form, const std::shared_ptr<Holder>& h, const ctx::Context& c, const std::string& projectId,
                     Getter<Holder, Svc> getter, MethodTo<Svc, Req, R> m, Req req,
                     const std::function<Error(std::type_identity_t<Req>&)>& afterStub = {}) {
  auto stub = StubThen(h, getter, req, afterStub);
  if (!stub) return ::errors::Fail(stub.error());
  return SendRoute(**stub, c, Meta{projectId}, m, req, CallRoute{form});
}

// The families of the call template on one service of a holder. Writes succeed without a result to
// decode (Decoding::kWrite); queries decode every reply.
template <class Holder, class Svc>
struct ServiceOps {
  const std::shared_ptr<Holder>& h;
  Getter<Holder, Svc> getter;
  Meta meta;
  CallRoute route;

  // Stub, late encoding, rpc and reply check.
  template <class Req>
  Result<Rep> Call(const ctx::Context& c, Method<Svc, Req> m, Req req,
                   const std::function<Error(Req&)>& afterStub = {}) const {
    auto stub = StubThen(h, getter, req, afterStub, route.stubText);
    if (!stub) return ::errors::Fail(stub.error());
    return SendRoute(**stub, c, meta, m, req, route);
  }

  // `req` carries the fields besides the query.
  template <class Req>
  Result<int64_t> Query(const ctx::Context& c, const Arg& query, const Dest& result, Method<Svc, Req> m,
                        Req req = {}) const {
    if (route.stubBeforeQuery) return FinishCounted(Call(c, m, std::move(req), QueryInto<Req>(query)), result);
    auto q = QueryJson(query);
    if (!q) return ::errors::Fail(q.error());
    req.set_query(std::move(*q));
    return FinishCounted(Call(c, m, std::move(req)), result);
  }
  // `req` carries the fields besides the id.
  template <class Req>
  Result<Bytes> Get(const ctx::Context& c, const std::string& id, const Dest& result, Method<Svc, Req> m,
                    Req req = {}) const {
    if (auto e = Checks({{id.empty(), "id为空"}})) return ::errors::Fail(e);
    req.set_id(id);
    return FinishGet(Call(c, m, std::move(req)), result);
  }
  // Create and BatchCreate.
  Error Create(const ctx::Context& c, const Arg& data, const Dest& result, Method<Svc, ::api::CreateRequest> m,
               const char* encodeText) const {
    if (auto e = Checks({{!data.Present(), "插入数据为空"}})) return e;
    return Finish(Call(c, m, ::api::CreateRequest(), DataInto<::api::CreateRequest>(data, encodeText)), result,
                  Decoding::kWrite);
  }
  // Update and Replace.
  Error Update(const ctx::Context& c, const std::string& id, const Arg& data, const Dest& result,
               Method<Svc, ::api::UpdateRequest> m, const char* encodeText) const {
    if (auto e = Checks({{id.empty(), "id为空"}, {!data.Present(), "更新数据为空"}})) return e;
    ::api::UpdateRequest req;
    req.set_id(id);
    return Finish(Call(c, m, std::move(req), DataInto<::api::UpdateRequest>(data, encodeText)), result,
                  Decoding::kWrite);
  }
  // Nothing of the reply is decoded.
  Error UpdateFilter(const ctx::Context& c, const Arg& query, const Arg& data, Method<Svc, ::api::UpdateFilter> m,
                     const char* encodeText) const {
    auto q = QueryJson(query);
    if (!q) return q.error();
    if (auto e = Checks({{!data.Present(), "更新数据为空"}})) return e;
    ::api::UpdateFilter req;
    req.set_query(std::move(*q));
    auto rep = Call(c, m, std::move(req), DataInto<::api::UpdateFilter>(data, encodeText));
    return rep ? nullptr : rep.error();
  }
  Error Delete(const ctx::Context& c, const std::string& id, const Dest& result,
               Method<Svc, ::api::GetOrDeleteRequest> m) const {
    if (auto e = Checks({{id.empty(), "id为空"}})) return e;
    ::api::GetOrDeleteRequest req;
    req.set_id(id);
    return Finish(Call(c, m, std::move(req)), result, Decoding::kWrite);
  }
};

inline constexpr const char* kCreateEncodeSer = "序列化插入数据为空";
inline constexpr const char* kUpdateEncodeSer = "序列化更新数据为空";

// A form value (application/x-www-form-urlencoded): unreserved characters kept, a blank as "+", every
// other byte percent-encoded.
inline std::string FormEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : s) {
    if ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '-' || ch == '_' ||
        ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else if (ch == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

}  // namespace apiclient::facade::detail
