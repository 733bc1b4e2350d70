/*
 * Sends requests about data groups and data interfaces to the data service, and forwards a call to
 * an interface chosen by key. The public group and interface methods only pick a service through
 * Groups or Interfaces; DataForms then builds the request, runs ExchangeIn and reduces the reply
 * to a count or an Error. DataInterfaceProxy goes its own way, since its reply carries an HTTP
 * code, headers and body. An Error of nullptr means success, so failures are passed up by testing
 * the Error or the Result before the reply is read.
 */
#include <utility>

#include "apiclient/dataservice/stubs.h"
#include "apiclient/facade/call.h"
#include "apiclient/facade/facade.h"

namespace apiclient::facade {

using namespace detail;

namespace {

using Holder = dataservice::Client;
// The {} is the fmt slot for the cause of the encoding failure; dropping it would lose that cause
// from the message.
inline constexpr const char* kUpdateEncodeCause = "marshal 更新数据错误,{}";

// The six operations on data groups and on data interfaces differ only in their service.
template <class Svc>
struct DataForms {
  // Held by reference, so a DataForms must not outlive the api::Client it was built from. The
  // methods below use it as a temporary within one statement.
  const api::Client& p;
  // Must yield the stub of the same Svc, because the methods passed along with it are members of
  // Svc::Stub.
  Getter<Holder, Svc> getter;
  using Stub = typename Svc::Stub;

  Result<int64_t> Query(const ctx::Context& c, const std::string& projectId, const Arg& query,
                        const Dest& result) const {
    // Encoding comes before the exchange, so a query that cannot become JSON fails without a
    // request being sent.
    auto q = QueryJson(query);
    if (!q) return ::errors::Fail(q.error());
    ::api::QueryRequest req;
    req.set_query(std::move(*q));
    // FinishCounted receives the whole Result, failure included, which is why the exchange is not
    // tested here first.
    return FinishCounted(ExchangeIn(Form::kCoded, p.DataServiceClient, c, projectId, getter, &Stub::Query, req),
                         result);
  }
  Result<int64_t> CreateMany(const ctx::Context& c, const std::string& projectId, const Arg& data) const {
    if (auto e = Checks({{!data.Present(), "插入数据为空"}})) return ::errors::Fail(e);
    // The request starts empty; DataInto supplies the callback that encodes data into it during
    // the exchange, with kCreateEncode as its failure text.
    auto rep = ExchangeIn(Form::kCoded, p.DataServiceClient, c, projectId, getter, &Stub::CreateMany,
                          ::api::CreateRequest(), DataInto<::api::CreateRequest>(data, kCreateEncode));
    if (!rep) return ::errors::Fail(rep.error());
    return rep->count();
  }
  // The caller chooses replacing or updating through m. Both stub methods take an UpdateRequest
  // and return the same reply type, so the check and the encoding are shared.
  Error Update(const ctx::Context& c, const std::string& projectId, const std::string& id, const Arg& data,
               MethodTo<Svc, ::api::UpdateRequest, Rep> m) const {
    if (auto e = Checks({{!data.Present(), "更新数据为空"}})) return e;
    ::api::UpdateRequest req;
    req.set_id(id);
    auto rep = ExchangeIn(Form::kCoded, p.DataServiceClient, c, projectId, getter, m, std::move(req),
                          DataIntoWithCause<::api::UpdateRequest>(data, kUpdateEncodeCause));
    return rep ? nullptr : rep.error();
  }
  Error Delete(const ctx::Context& c, const std::string& projectId, const std::string& id) const {
    ::api::GetOrDeleteRequest req;
    req.set_id(id);
    auto rep = ExchangeIn(Form::kCoded, p.DataServiceClient, c, projectId, getter, &Stub::Delete, std::move(req));
    return rep ? nullptr : rep.error();
  }
  // The filter takes the same QueryJson path as a search, so a change to that helper also changes
  // which records a deletion covers.
  Result<int64_t> DeleteMany(const ctx::Context& c, const std::string& projectId, const Arg& filter) const {
    auto q = QueryJson(filter);
    if (!q) return ::errors::Fail(q.error());
    ::api::QueryRequest req;
    req.set_query(std::move(*q));
    auto rep = ExchangeIn(Form::kCoded, p.DataServiceClient, c, projectId, getter, &Stub::DeleteMany, req);
    if (!rep) return ::errors::Fail(rep.error());
    return rep->count();
  }
};

// The braces fill DataForms in member order, client then getter; reordering its fields would break
// this function and Interfaces.
DataForms<::dataService::DataGroupService> Groups(const api::Client& p) {
  return {p, &Holder::GetDataGroupServiceClient};
}
DataForms<::dataService::DataInterfaceService> Interfaces(const api::Client& p) {
  return {p, &Holder::GetDataInterfaceServiceClient};
}

using GroupStub = ::dataService::DataGroupService::Stub;
using InterfaceStub = ::dataService::DataInterfaceService::Stub;

}  // namespace

Result<int64_t> Client::QueryDataGroup(const ctx::Context& c, const std::string& projectId, Arg query,
                                       Dest result) const {
  return Groups(*p_).Query(c, projectId, query, result);
}

Result<int64_t> Client::CreateDataGroups(const ctx::Context& c, const std::string& projectId, Arg createData,
                                         Dest) const {
  return Groups(*p_).CreateMany(c, projectId, createData);
}

// Shares its path with UpdateDataGroup; the stub method is the only difference.
Error Client::ReplaceDataGroup(const ctx::Context& c, const std::string& projectId, const std::string& id,
                               Arg createData) const {
  return Groups(*p_).Update(c, projectId, id, createData, &GroupStub::Replace);
}

Error Client::UpdateDataGroup(const ctx::Context& c, const std::string& projectId, const std::string& id,
                              Arg createData) const {
  return Groups(*p_).Update(c, projectId, id, createData, &GroupStub::Update);
}

Error Client::DeleteDataGroup(const ctx::Context& c, const std::string& projectId, const std::string& id) const {
  return Groups(*p_).Delete(c, projectId, id);
}

Result<int64_t> Client::DeleteManyDataGroups(const ctx::Context& c, const std::string& projectId, Arg filter) const {
  return Groups(*p_).DeleteMany(c, projectId, filter);
}

Result<int64_t> Client::QueryDataInterface(const ctx::Context& c, const std::string& projectId, Arg query,
                                           Dest result) const {
  return Interfaces(*p_).Query(c, projectId, query, result);
}

Result<int64_t> Client::CreateDataInterfaces(const ctx::Context& c, const std::string& projectId, Arg createData,
                                             Dest) const {
  return Interfaces(*p_).CreateMany(c, projectId, createData);
}

Error Client::ReplaceDataInterface(const ctx::Context& c, const std::string& projectId, const std::string& id,
                                   Arg createData) const {
  return Interfaces(*p_).Update(c, projectId, id, createData, &InterfaceStub::Replace);
}

Error Client::UpdateDataInterface(const ctx::Context& c, const std::string& projectId, const std::string& id,
                                  Arg createData) const {
  return Interfaces(*p_).Update(c, projectId, id, createData, &InterfaceStub::Update);
}

Error Client::DeleteDataInterface(const ctx::Context& c, const std::string& projectId, const std::string& id) const {
  return Interfaces(*p_).Delete(c, projectId, id);
}

Result<int64_t> Client::DeleteManyDataInterfaces(const ctx::Context& c, const std::string& projectId,
                                                 Arg filter) const {
  return Interfaces(*p_).DeleteMany(c, projectId, filter);
}

Result<Client::ProxyResult> Client::DataInterfaceProxy(const ctx::Context& c, const std::string& projectId,
                                                       const std::string& key, const Variables* data) const {
  // Both conditions are evaluated while the list is built, so no entry may rely on an earlier one
  // having passed. The null test is what lets the callback below dereference data.
  if (auto e = Checks({{key.empty(), "key为空"}, {data == nullptr, "请求数据为空"}})) return ::errors::Fail(e);
  ::dataService::Request req;
  req.set_key(key);
  auto rep =
      ExchangeIn(Form::kProxy, p_->DataServiceClient, c, projectId, &Holder::GetDataServiceClient,
                 &::dataService::DataService::Stub::Proxy, std::move(req), [data](::dataService::Request& r) -> Error {
                   // Only the pointer was captured, so the caller's variables have to stay alive
                   // until the exchange is over.
                   auto body = json::Marshal(*data);
                   if (!body) {
                     return NewMsgText(fmt::format("序列化请求数据错误,{}", ::errors::Text(body.error())));
                   }
                   r.set_data(std::move(*body));
                   return nullptr;
                 });
  if (!rep) return ::errors::Fail(rep.error());
  ProxyResult out;
  // The code is handed on without being judged: a reply that passes the exchange with http_code
  // 404 gives a successful Result whose Code is 404. Callers have to look at Code themselves.
  out.Code = rep->http_code();
  // Headers and body are copied out because the reply is local to this method.
  out.Headers.assign(rep->headers().begin(), rep->headers().end());
  out.Body.assign(rep->result().begin(), rep->result().end());
  return out;
}

}  // namespace apiclient::facade
