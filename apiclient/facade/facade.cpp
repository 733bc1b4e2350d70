/*
 * Implements the type-erased argument and destination, Arg and Dest, and the client's requests for
 * table schemas, table records, devices and table data. Schema and Record requests mostly run
 * through a Forms object bound to their service; lookups with special fields build their request
 * here and call Exchange. The reply then goes to Finish or FinishGet, which decode it into the
 * caller's Dest, with reads and writes passing different Decoding values. RestQueryTableSchema is
 * the exception: it uses the REST client and decodes the response body directly.
 */
#include "apiclient/facade/facade.h"

#include <initializer_list>
#include <utility>

#include "apiclient/conn/rest.h"
#include "apiclient/conn/transport.h"
#include "apiclient/facade/call.h"

namespace apiclient::facade {

::errors::Result<std::string> Arg::Encode() const {
  // An Arg without an encoder still encodes successfully, as JSON null. Code that must refuse or
  // leave out an absent value therefore has to test Present() first.
  if (!encode_) return std::string("null");
  return encode_();
}

::errors::Error Dest::Decode(std::string_view text) const {
  // A missing destination is an error at this level. Callers that accept one, as the write paths
  // do, must decide that before calling Decode.
  if (!decode_) return ::errors::Plain("no destination for the result");
  return decode_(text);
}

namespace {

using namespace detail;
using Rep = ::api::Response;
namespace svc = ::core;

using SchemaStub = svc::TableSchemaService::Stub;
using RecordStub = svc::TableRecordService::Stub;
using DataStub = svc::TableDataService::Stub;

// Pairs the client with the getter of the matching service. The result is used within one
// statement, while the client is certain to exist.
Forms<svc::TableSchemaService> Schema(const api::Client& p) { return {p, &core::Client::GetTableSchemaServiceClient}; }
Forms<svc::TableRecordService> Record(const api::Client& p) { return {p, &core::Client::GetTableRecordServiceClient}; }

// The device lookups: their own check texts, the rpc failure as the cause.
Error DeviceLookup(const api::Client& p, const ctx::Context& c, const std::string& projectId,
                   const std::string& driverId, const std::string& groupId, Dest result, const Policy& pol,
                   Method<svc::TableSchemaService, svc::GetDeviceRequest> m) {
  // An empty group is refused before any request is built.
  if (auto e = Checks({{groupId.empty(), "实例组ID为空"}})) return e;
  svc::GetDeviceRequest req;
  req.set_driver(driverId);
  req.set_group(groupId);
  // The same pol goes to the exchange and to Finish, so failures of the call and of the decoding
  // follow one Policy.
  return Finish(Exchange(p, c, projectId, &core::Client::GetTableSchemaServiceClient, m, std::move(req), pol), result,
                Decoding::kAlways, pol);
}

}  // namespace

// Fetches schemas over HTTP, where QueryTableSchema uses the gRPC stub. The steps are to build the
// path, get the REST client, attach the project header through the context, send, and decode.
Error Client::RestQueryTableSchema(const ctx::Context& c, const std::string& projectId, Arg query, Dest result) const {
  std::string path = "/core/t/schema";
  // Without this test an absent query would be sent as the text null. With it, the path stays
  // /core/t/schema and has no query string.
  if (query.Present()) {
    auto q = query.Encode();
    if (!q) return NewMsgText(fmt::format("序列化查询参数为空, {}", ::errors::Text(q.error())));
    // The JSON must be escaped because an & inside a value would start a new parameter and a #
    // would cut the rest off.
    path += "?query=" + FormEscape(*q);
  }
  // Tested after the query is encoded, so a query that cannot be encoded is reported even when
  // there is no client. The test has to come before the dereference on the next line.
  if (!p_->CoreClient) return NewMsgText("客户端是空");
  auto rest = p_->CoreClient->GetRestClient();
  if (!rest) return rest.error();
  // The project is set on the context, not among the request's own headers, so Do needs rc as well
  // as req.
  auto rc = apitransport::NewClientContext(c, {.ReqHeader = {{metadata::kProject, Project(projectId)}}});
  conn::RestRequest req{
      .method = "GET", .path = std::move(path), .headers = {{"Content-Type", "application/json"}}, .body = "{}"};
  auto rep = (*rest)->Do(rc, std::move(req));
  if (!rep) return rep.error();
  // The body is decoded whole, without the reply wrapper that Finish handles. Because Decode is
  // called directly, a Dest without a destination fails here even though the request went through.
  return result.Decode(rep->body);
}

Error Client::QueryTableSchema(const ctx::Context& c, const std::string& projectId, Arg query, Dest result) const {
  return Finish(Schema(*p_).Query(c, projectId, query, &SchemaStub::Query), result, Decoding::kAlways);
}

// Differs from the QueryOnly variant below in both the stub method and the policy, kDeviceTight
// instead of kDevice; the two have to be changed together.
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
  // Group and device id are required, while driver and table are passed on as given, even when
  // empty.
  if (auto e = Checks({{groupId.empty(), "实例组ID为空"}, {deviceId.empty(), "设备ID为空"}})) return e;
  svc::GetDataDeviceRequest req;
  req.set_driver(driverId);
  req.set_group(groupId);
  req.set_table(tableId);
  req.set_id(deviceId);
  // kDevice is named twice on purpose: once for the call, once for decoding its reply.
  return Finish(Exchange(*p_, c, projectId, &core::Client::GetTableSchemaServiceClient, &SchemaStub::FindDevice,
                         std::move(req), kDevice),
                result, Decoding::kAlways, kDevice);
}

Error Client::QueryEmulator(const ctx::Context& c, const std::string& projectId, Dest result) const {
  // There is nothing to select by, so a default QueryRequest is sent.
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
  // The id lookup is shared with GetTableSchema; only the stub method and the way the reply is
  // finished make this a deletion.
  return Finish(Schema(*p_).ById(c, projectId, id, &SchemaStub::Delete), result, Decoding::kWrite);
}

Error Client::UpdateTableSchema(const ctx::Context& c, const std::string& projectId, const std::string& id,
                                Arg updateData, Dest result) const {
  return Schema(*p_).Update(c, projectId, id, updateData, result, &SchemaStub::Update);
}

// Takes the same arguments and path as UpdateTableSchema, with the stub's Replace in place of
// Update.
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
  // Uses the same id request as the deletion but finishes as a read.
  return Finish(Schema(*p_).ById(c, projectId, id, &SchemaStub::FindCommandByID), result, Decoding::kAlways);
}

Result<int64_t> Client::QueryTableRecord(const ctx::Context& c, const std::string& projectId, Arg query,
                                         Dest result) const {
  // The reply is kept in a variable because it is needed twice, for the rows and then for the
  // count.
  auto rep = Record(*p_).Query(c, projectId, query, &RecordStub::Query);
  // This also covers a failed exchange, since Finish gets the Result itself. Reading rep->count()
  // afterwards relies on Finish returning an error whenever rep holds none.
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

// Unlike updating and replacing, creation takes no id; Forms does the rest of the work.
Error Client::CreateTableRecord(const ctx::Context& c, const std::string& projectId, Arg createData,
                                Dest result) const {
  return Record(*p_).Create(c, projectId, createData, result, &RecordStub::Create);
}

Result<Bytes> Client::FindTagByID(const ctx::Context& c, const std::string& projectId, const std::string& tableId,
                                  const std::string& id, Dest result) const {
  // Table and record id have a text each, so the caller can tell which one was empty.
  if (auto e = Checks({{tableId.empty(), "表为空"}, {id.empty(), "设备id为空"}})) return ::errors::Fail(e);
  svc::GetOrDeleteDataRequest req;
  req.set_table(tableId);
  req.set_id(id);
  return FinishGet(
      Exchange(*p_, c, projectId, &core::Client::GetTableDataServiceClient, &DataStub::FindTagByID, std::move(req)),
      result);
}

Error Client::FindTableDataCommandById(const ctx::Context& c, const std::string& projectId, const std::string& tableId,
                                       const std::string& id, Dest result) const {
  // One text serves both ids here, so the two conditions are joined: table "t1" with an empty id
  // fails just as an empty table does.
  if (auto e = Checks({{tableId.empty() || id.empty(), "表或记录id为空"}})) return e;
  svc::GetOrDeleteDataRequest req;
  req.set_table(tableId);
  req.set_id(id);
  // Same request type as FindTagByID, but the caller gets only an Error, with the command going to
  // result.
  return Finish(
      Exchange(*p_, c, projectId, &core::Client::GetTableDataServiceClient, &DataStub::FindCommandByID, std::move(req)),
      result, Decoding::kAlways);
}

}  // namespace apiclient::facade
