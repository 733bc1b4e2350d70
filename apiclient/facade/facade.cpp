#include "apiclient/facade/facade.h"

#include <cctype>
#include <initializer_list>
#include <utility>

#include "apiclient/conn/rest.h"
#include "apiclient/conn/transport.h"
#include "apiclient/core/stubs.h"
#include "apiclient/errors/errors.h"
#include "apiclient/metadata/metadata.h"

namespace apiclient::facade {

::errors::Result<std::string> Arg::Encode() const {
  if (!encode_) return std::string("null");
  return encode_();
}

::errors::Error Dest::Decode(std::string_view text) const {
  if (!decode_) return ::errors::Plain("no destination for the result");
  return decode_(text);
}

namespace {

using Rep = ::api::Response;
namespace svc = ::core;
using ::apiclient::errors::NewMsgText;

std::string Project(const std::string& projectId) { return projectId.empty() ? "default" : projectId; }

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
constexpr Policy kPlain{};
constexpr Policy kDevice{RpcFailure::kCause, "响应不成功, {}", "解析请求结果错误,{}"};
constexpr Policy kDeviceTight{RpcFailure::kCause, "响应不成功,{}", "解析请求结果错误,{}"};

constexpr const char* kStubText = "获取客户端错误,{}";

// An error with the given message and cause, the cause kept as it is.
Error NewErrorMsg(Error cause, std::string message) {
  auto e = std::make_shared<::errors::ResponseError>();
  e->Message = std::move(message);
  e->ERR = std::move(cause);
  return e;
}
// An error with an empty message whose cause is `cause` with the call stack recorded here.
Error NewError(Error cause) { return ::errors::MakeResponse(std::move(cause), 0, {}, 0, nullptr, {}); }

// The first failing check's text, as a local failure.
Error Checks(std::initializer_list<std::pair<bool, const char*>> checks) {
  for (const auto& [failed, text] : checks) {
    if (failed) return NewMsgText(text);
  }
  return nullptr;
}

template <class Svc>
using Getter = ::errors::Result<std::shared_ptr<conn::ServiceStub<Svc>>> (core::Client::*)();
template <class Svc, class Req>
using Method = grpc::Status (Svc::Stub::*)(grpc::ClientContext*, const Req&, Rep*);

// Steps after the checks: stub, late data encoding, metadata, rpc, reply check.
template <class Svc, class Req>
Result<Rep> Exchange(const api::Client& p, const ctx::Context& c, const std::string& projectId, Getter<Svc> getter,
                     Method<Svc, Req> m, Req req, const Policy& pol = kPlain,
                     const std::function<Error(Req&)>& afterStub = {}) {
  if (!p.CoreClient) return ::errors::Fail(NewMsgText(fmt::format(kStubText, "客户端是空")));
  auto stub = ((*p.CoreClient).*getter)();
  if (!stub) return ::errors::Fail(NewMsgText(fmt::format(kStubText, ::errors::Text(stub.error()))));
  if (afterStub) {
    if (auto e = afterStub(req)) return ::errors::Fail(e);
  }
  auto mc = metadata::GetGrpcContext(c, {{metadata::kProject, Project(projectId)}});
  auto rep = (*stub)->Unary(mc, m, req);
  if (!rep) {
    if (pol.rpc == RpcFailure::kCause) return ::errors::Fail(NewError(rep.error()));
    return ::errors::Fail(NewMsgText(fmt::format("请求错误, {}", ::errors::Text(rep.error()))));
  }
  if (!rep->status()) {
    return ::errors::Fail(
        NewErrorMsg(NewMsgText(fmt::format(fmt::runtime(pol.replyText), rep->detail())), rep->info()));
  }
  return rep;
}

Error DecodeInto(const Rep& rep, const Dest& dest, Decoding d, const Policy& pol) {
  if (d == Decoding::kWrite && (rep.result().empty() || !dest.Present())) return nullptr;
  if (auto e = dest.Decode(rep.result())) {
    return NewMsgText(fmt::format(fmt::runtime(pol.decodeText), ::errors::Text(e)));
  }
  return nullptr;
}

Error Finish(const Result<Rep>& rep, const Dest& dest, Decoding d, const Policy& pol = kPlain) {
  if (!rep) return rep.error();
  return DecodeInto(*rep, dest, d, pol);
}

Result<Bytes> FinishGet(const Result<Rep>& rep, const Dest& dest) {
  if (!rep) return ::errors::Fail(rep.error());
  if (dest.Present()) {
    if (auto e = DecodeInto(*rep, dest, Decoding::kGet, kPlain)) return ::errors::Fail(e);
  }
  return rep->result();
}

// The query's JSON, encoded before anything else.
Result<std::string> QueryJson(const Arg& query) {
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

constexpr const char* kUpdateEncode = "marshal 更新数据为空";
constexpr const char* kCreateEncode = "marshal 插入数据为空";

// The forms shared by table schemas and table records.
template <class Svc>
struct Forms {
  const api::Client& p;
  Getter<Svc> getter;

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

using SchemaStub = svc::TableSchemaService::Stub;
using RecordStub = svc::TableRecordService::Stub;
using DataStub = svc::TableDataService::Stub;

Forms<svc::TableSchemaService> Schema(const api::Client& p) { return {p, &core::Client::GetTableSchemaServiceClient}; }
Forms<svc::TableRecordService> Record(const api::Client& p) { return {p, &core::Client::GetTableRecordServiceClient}; }

// The device lookups: their own check texts, the rpc failure as the cause.
Error DeviceLookup(const api::Client& p, const ctx::Context& c, const std::string& projectId,
                   const std::string& driverId, const std::string& groupId, Dest result, const Policy& pol,
                   Method<svc::TableSchemaService, svc::GetDeviceRequest> m) {
  if (auto e = Checks({{groupId.empty(), "实例组ID为空"}})) return e;
  svc::GetDeviceRequest req;
  req.set_driver(driverId);
  req.set_group(groupId);
  return Finish(Exchange(p, c, projectId, &core::Client::GetTableSchemaServiceClient, m, std::move(req), pol),
                result, Decoding::kAlways, pol);
}

// URL query encoding: unreserved characters kept, a blank as "+", the rest percent-encoded.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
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

}  // namespace

Error Client::RestQueryTableSchema(const ctx::Context& c, const std::string& projectId, Arg query,
                                   Dest result) const {
  std::string path = "/core/t/schema";
  if (query.Present()) {
    auto q = query.Encode();
    if (!q) return NewMsgText(fmt::format("序列化查询参数为空, {}", ::errors::Text(q.error())));
    path += "?query=" + QueryEscape(*q);
  }
  if (!p_->CoreClient) return NewMsgText("客户端是空");
  auto rest = p_->CoreClient->GetRestClient();
  if (!rest) return rest.error();
  auto rc = apitransport::NewClientContext(c, {.ReqHeader = {{metadata::kProject, Project(projectId)}}});
  conn::RestRequest req{.method = "GET", .path = std::move(path), .headers = {{"Content-Type", "application/json"}},
                        .body = "{}"};
  auto rep = (*rest)->Do(rc, std::move(req));
  if (!rep) return rep.error();
  return result.Decode(rep->body);
}

Error Client::QueryTableSchema(const ctx::Context& c, const std::string& projectId, Arg query, Dest result) const {
  return Finish(Schema(*p_).Query(c, projectId, query, &SchemaStub::Query), result, Decoding::kAlways);
}

Error Client::QueryTableSchemaDeviceByDriverAndGroup(const ctx::Context& c, const std::string& projectId,
                                                     const std::string& driverId, const std::string& groupId,
                                                     Dest result) const {
  return DeviceLookup(*p_, c, projectId, driverId, groupId, result, kDeviceTight,
                      &SchemaStub::QueryDeviceByDriverAndGroup);
}

Error Client::QueryOnlyTableSchemaDeviceByDriverAndGroup(const ctx::Context& c, const std::string& projectId,
                                                         const std::string& driverId, const std::string& groupId,
                                                         Dest result) const {
  return DeviceLookup(*p_, c, projectId, driverId, groupId, result, kDevice,
                      &SchemaStub::QueryTableDeviceByDriverAndGroup);
}

Error Client::FindDevice(const ctx::Context& c, const std::string& projectId, const std::string& driverId,
                         const std::string& groupId, const std::string& tableId, const std::string& deviceId,
                         Dest result) const {
  if (auto e = Checks({{groupId.empty(), "实例组ID为空"}, {deviceId.empty(), "设备ID为空"}})) return e;
  svc::GetDataDeviceRequest req;
  req.set_driver(driverId);
  req.set_group(groupId);
  req.set_table(tableId);
  req.set_id(deviceId);
  return Finish(Exchange(*p_, c, projectId, &core::Client::GetTableSchemaServiceClient, &SchemaStub::FindDevice,
                         std::move(req), kDevice),
                result, Decoding::kAlways, kDevice);
}

Error Client::QueryEmulator(const ctx::Context& c, const std::string& projectId, Dest result) const {
  return Finish(Exchange(*p_, c, projectId, &core::Client::GetTableSchemaServiceClient, &SchemaStub::QueryEmulator,
                         ::api::QueryRequest()),
                result, Decoding::kAlways);
}

Result<Bytes> Client::GetTableSchema(const ctx::Context& c, const std::string& projectId, const std::string& id,
                                     Dest result) const {
  return FinishGet(Schema(*p_).ById(c, projectId, id, &SchemaStub::Get), result);
}

Error Client::DeleteTableSchema(const ctx::Context& c, const std::string& projectId, const std::string& id,
                                Dest result) const {
  return Finish(Schema(*p_).ById(c, projectId, id, &SchemaStub::Delete), result, Decoding::kWrite);
}

Error Client::UpdateTableSchema(const ctx::Context& c, const std::string& projectId, const std::string& id,
                                Arg updateData, Dest result) const {
  return Schema(*p_).Update(c, projectId, id, updateData, result, &SchemaStub::Update);
}

Error Client::ReplaceTableSchema(const ctx::Context& c, const std::string& projectId, const std::string& id,
                                 Arg updateData, Dest result) const {
  return Schema(*p_).Update(c, projectId, id, updateData, result, &SchemaStub::Replace);
}

Error Client::CreateTableSchema(const ctx::Context& c, const std::string& projectId, Arg createData,
                                Dest result) const {
  return Schema(*p_).Create(c, projectId, createData, result, &SchemaStub::Create);
}

Error Client::FindTableCommandById(const ctx::Context& c, const std::string& projectId, const std::string& id,
                                   Dest result) const {
  return Finish(Schema(*p_).ById(c, projectId, id, &SchemaStub::FindCommandByID), result, Decoding::kAlways);
}

Result<int64_t> Client::QueryTableRecord(const ctx::Context& c, const std::string& projectId, Arg query,
                                         Dest result) const {
  auto rep = Record(*p_).Query(c, projectId, query, &RecordStub::Query);
  if (auto e = Finish(rep, result, Decoding::kAlways)) return ::errors::Fail(e);
  return rep->count();
}

Result<Bytes> Client::GetTableRecord(const ctx::Context& c, const std::string& projectId, const std::string& id,
                                     Dest result) const {
  return FinishGet(Record(*p_).ById(c, projectId, id, &RecordStub::Get), result);
}

Error Client::DeleteTableRecord(const ctx::Context& c, const std::string& projectId, const std::string& id,
                                Dest result) const {
  return Finish(Record(*p_).ById(c, projectId, id, &RecordStub::Delete), result, Decoding::kWrite);
}

Error Client::UpdateTableRecord(const ctx::Context& c, const std::string& projectId, const std::string& id,
                                Arg updateData, Dest result) const {
  return Record(*p_).Update(c, projectId, id, updateData, result, &RecordStub::Update);
}

Error Client::ReplaceTableRecord(const ctx::Context& c, const std::string& projectId, const std::string& id,
                                 Arg updateData, Dest result) const {
  return Record(*p_).Update(c, projectId, id, updateData, result, &RecordStub::Replace);
}

Error Client::CreateTableRecord(const ctx::Context& c, const std::string& projectId, Arg createData,
                                Dest result) const {
  return Record(*p_).Create(c, projectId, createData, result, &RecordStub::Create);
}

Result<Bytes> Client::FindTagByID(const ctx::Context& c, const std::string& projectId, const std::string& tableId,
                                  const std::string& id, Dest result) const {
  if (auto e = Checks({{tableId.empty(), "表为空"}, {id.empty(), "设备id为空"}})) return ::errors::Fail(e);
  svc::GetOrDeleteDataRequest req;
  req.set_table(tableId);
  req.set_id(id);
  return FinishGet(Exchange(*p_, c, projectId, &core::Client::GetTableDataServiceClient, &DataStub::FindTagByID,
                            std::move(req)),
                   result);
}

Error Client::FindTableDataCommandById(const ctx::Context& c, const std::string& projectId,
                                       const std::string& tableId, const std::string& id, Dest result) const {
  if (auto e = Checks({{tableId.empty() || id.empty(), "表或记录id为空"}})) return e;
  svc::GetOrDeleteDataRequest req;
  req.set_table(tableId);
  req.set_id(id);
  return Finish(Exchange(*p_, c, projectId, &core::Client::GetTableDataServiceClient, &DataStub::FindCommandByID,
                         std::move(req)),
                result, Decoding::kAlways);
}

}  // namespace apiclient::facade
