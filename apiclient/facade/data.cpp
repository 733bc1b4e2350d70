// Table data: the records of a project's tables on the core service's TableDataService. Each ByDB twin
// runs its plain twin's steps on the rpc of the same name with "ByDB" appended.
#include <utility>

#include "apiclient/facade/call.h"
#include "apiclient/facade/facade.h"

namespace apiclient::facade {
namespace {

using namespace detail;
namespace svc = ::core;
using Svc = svc::TableDataService;
using Stub = Svc::Stub;

// The tests expect these texts word for word, so a wording changed here has to change there too.
constexpr const char* kNoTable = "表为空";
constexpr const char* kNoId = "id为空";
constexpr const char* kNoUpdate = "更新数据为空";
constexpr const char* kNoCreate = "插入数据为空";

// Which check comes first for a single-record write.
enum class WriteOrder { kTableFirst, kDataFirst };

// The request-building steps of each form; the callers pick the result handling.
struct Tables {
  // Tables holds only references. That works because each caller builds it as a temporary and
  // finishes the call in the same expression; a stored Tables could outlive the arguments it
  // points to.
  const api::Client& p;
  const ctx::Context& c;
  const std::string& projectId;

  // Each request in this file leaves through here. `late` fills the last field once the stub has
  // been obtained, and an error from it ends the call before anything is sent. The default is an
  // empty function, for requests that are already complete.
  template <class Req>
  Result<Rep> Call(Method<Svc, Req> m, Req req, const std::function<Error(Req&)>& late = {}) const {
    return Exchange(p, c, projectId, &core::Client::GetTableDataServiceClient, m, std::move(req), kPlain, late);
  }

  // A query by table name or id (`noTable` when empty), the query encoded after the stub.
  Result<Rep> Query(const char* noTable, const std::string& table, const Arg& query,
                    Method<Svc, svc::QueryDataRequest> m) const {
    // The table check runs before the query is touched, so an empty table with a query that cannot
    // be encoded, such as NaN, reports the table and opens no connection.
    if (auto e = Checks({{table.empty(), noTable}})) return ::errors::Fail(e);
    svc::QueryDataRequest req;
    req.set_table(table);
    // The query is handed over as a late step: with a table given, a NaN query fails only after
    // the connection is open, with no rpc sent.
    return Call(m, std::move(req), QueryInto<svc::QueryDataRequest>(query));
  }

  // Get and delete share this request type, so the method pointer `m` alone decides whether the
  // record is read or removed. Check it with care when adding a caller.
  Result<Rep> ById(const std::string& table, const std::string& id, Method<Svc, svc::GetOrDeleteDataRequest> m) const {
    // Checks reports the first condition that holds: with both table and id empty the caller sees
    // "表为空", not "id为空".
    if (auto e = Checks({{table.empty(), kNoTable}, {id.empty(), kNoId}})) return ::errors::Fail(e);
    svc::GetOrDeleteDataRequest req;
    req.set_table(table);
    req.set_id(id);
    return Call(m, std::move(req));
  }

  // Delete many and update many: the query (when the rpc takes one) encoded before the table check.
  template <class Req>
  Result<Rep> Selected(const Arg* query, const std::string& table, Method<Svc, Req> m,
                       const std::function<Error(Req&)>& late = {}) const {
    // The request is built before any check because the query encoding writes straight into it.
    Req req;
    // A null pointer means the rpc takes no query, and the field stays unset. That differs from an
    // Arg made from nullptr, which is encoded and sent as the text "null".
    if (query) {
      // Encoding happens here rather than in `late` so that its failure wins over a missing table:
      // a NaN query with an empty table gives the query error, and still no connection is opened.
      auto q = QueryJson(*query);
      if (!q) return ::errors::Fail(q.error());
      req.set_query(std::move(*q));
    }
    if (auto e = Checks({{table.empty(), kNoTable}})) return ::errors::Fail(e);
    req.set_table(table);
    // Delete many leaves `late` empty; update many uses it to encode the data, so a bad data value
    // is noticed last, after the query and the table.
    return Call(m, std::move(req), late);
  }

  // Update and replace share this request and differ in `m` and `order`. With an empty table and
  // absent data, kTableFirst answers "表为空" and kDataFirst "更新数据为空". The id comes last in both
  // orders.
  Result<Rep> Write(WriteOrder order, const std::string& table, const std::string& id, const Arg& data,
                    Method<Svc, svc::UpdateDataRequest> m) const {
    // Each condition is paired with its text once, so the two orders below cannot drift apart in
    // what they check or report.
    const std::pair<bool, const char*> t{table.empty(), kNoTable}, d{!data.Present(), kNoUpdate}, i{id.empty(), kNoId};
    if (auto e = order == WriteOrder::kTableFirst ? Checks({t, d, i}) : Checks({d, t, i})) return ::errors::Fail(e);
    svc::UpdateDataRequest req;
    req.set_table(table);
    req.set_id(id);
    // Present() only tells that data was given. A NaN passes that check and fails here, in the
    // late step, with the "marshal" form of the text.
    return Call(m, std::move(req), DataInto<svc::UpdateDataRequest>(data, kUpdateEncode));
  }

  // Serves one record and many alike, since the data is encoded whole into one field. An empty
  // list counts as present and goes out as "[]"; only absent data is refused.
  Result<Rep> Create(const std::string& table, const Arg& data, Method<Svc, svc::CreateDataRequest> m) const {
    if (auto e = Checks({{table.empty(), kNoTable}, {!data.Present(), kNoCreate}})) return ::errors::Fail(e);
    svc::CreateDataRequest req;
    req.set_table(table);
    return Call(m, std::move(req), DataInto<svc::CreateDataRequest>(data, kCreateEncode));
  }
};

// The counted queries decode only a result that came back, and keep the count beside a decoding failure.
Client::Counted CountedQuery(const Result<Rep>& rep, const Dest& result) {
  // A failed call or an unsuccessful reply yields count 0, even if that reply carried a count of
  // its own, say 9.
  if (!rep) return {0, rep.error()};
  // Decoding::kAlways would turn an empty result into a decoding failure, so this return must come
  // first. The destination is left as it was.
  if (rep->result().empty()) return {rep->count(), nullptr};
  return {rep->count(), DecodeInto(*rep, result, Decoding::kAlways, kPlain)};
}

// Decoding::kWrite accepts a reply without a result, even when a destination is given; a result
// that is there must still fit the destination.
Error Written(const Result<Rep>& rep, const Dest& result) { return Finish(rep, result, Decoding::kWrite); }

}  // namespace

Client::Counted Client::QueryTableData(const ctx::Context& c, const std::string& projectId,
                                       const std::string& tableName, Arg query, Dest result) const {
  return CountedQuery(Tables{*p_, c, projectId}.Query(kNoTable, tableName, query, &Stub::Query), result);
}

Client::Counted Client::QueryTableDataByDB(const ctx::Context& c, const std::string& projectId,
                                           const std::string& tableName, Arg query, Dest result) const {
  return CountedQuery(Tables{*p_, c, projectId}.Query(kNoTable, tableName, query, &Stub::QueryByDB), result);
}

Error Client::QueryTableDataByTableId(const ctx::Context& c, const std::string& projectId, const std::string& tableId,
                                      Arg query, Dest result) const {
  // The id travels in the request's table field, and an empty one has its own text. No count is
  // handed back, and a reply without a result is a failure here, unlike in QueryTableData.
  return Finish(Tables{*p_, c, projectId}.Query("记录id为空", tableId, query, &Stub::QueryByTableId), result,
                Decoding::kAlways);
}

Result<Bytes> Client::GetTableData(const ctx::Context& c, const std::string& projectId, const std::string& tableName,
                                   const std::string& id, Dest result) const {
  // FinishGet hands back the raw result bytes as well as filling `result`. Without a destination
  // nothing is decoded; when decoding fails, the error replaces the bytes.
  return FinishGet(Tables{*p_, c, projectId}.ById(tableName, id, &Stub::Get), result);
}

Result<Bytes> Client::GetTableDataByDB(const ctx::Context& c, const std::string& projectId,
                                       const std::string& tableName, const std::string& id, Dest result) const {
  return FinishGet(Tables{*p_, c, projectId}.ById(tableName, id, &Stub::GetByDB), result);
}

Error Client::DeleteTableData(const ctx::Context& c, const std::string& projectId, const std::string& tableName,
                              const std::string& id, Dest result) const {
  // Sends the same request as GetTableData, but handles the reply as a write, so an empty result
  // counts as success.
  return Written(Tables{*p_, c, projectId}.ById(tableName, id, &Stub::Delete), result);
}

Error Client::DeleteTableDataByDB(const ctx::Context& c, const std::string& projectId, const std::string& tableName,
                                  const std::string& id, Dest result) const {
  return Written(Tables{*p_, c, projectId}.ById(tableName, id, &Stub::DeleteByDB), result);
}

Error Client::DeleteManyTableData(const ctx::Context& c, const std::string& projectId, const std::string& tableName,
                                  Arg query, Dest result) const {
  // The address of `query` is never null, so the query field is always set: a nullptr argument is
  // not refused but sent as "null".
  return Written(Tables{*p_, c, projectId}.Selected(&query, tableName, &Stub::DeleteMany), result);
}

Error Client::DeleteManyTableDataByDB(const ctx::Context& c, const std::string& projectId, const std::string& tableName,
                                      Arg query, Dest result) const {
  return Written(Tables{*p_, c, projectId}.Selected(&query, tableName, &Stub::DeleteManyByDB), result);
}

Error Client::UpdateTableData(const ctx::Context& c, const std::string& projectId, const std::string& tableName,
                              const std::string& id, Arg updateData, Dest result) const {
  return Written(Tables{*p_, c, projectId}.Write(WriteOrder::kTableFirst, tableName, id, updateData, &Stub::Update),
                 result);
}

Error Client::UpdateTableDataByDB(const ctx::Context& c, const std::string& projectId, const std::string& tableName,
                                  const std::string& id, Arg updateData, Dest result) const {
  return Written(Tables{*p_, c, projectId}.Write(WriteOrder::kTableFirst, tableName, id, updateData, &Stub::UpdateByDB),
                 result);
}

Error Client::ReplaceTableData(const ctx::Context& c, const std::string& projectId, const std::string& tableName,
                               const std::string& id, Arg updateData, Dest result) const {
  // kDataFirst is what sets replace apart from update on this side: absent data is reported even
  // when the table is empty as well.
  return Written(Tables{*p_, c, projectId}.Write(WriteOrder::kDataFirst, tableName, id, updateData, &Stub::Replace),
                 result);
}

Error Client::ReplaceTableDataByDB(const ctx::Context& c, const std::string& projectId, const std::string& tableName,
                                   const std::string& id, Arg updateData, Dest result) const {
  return Written(Tables{*p_, c, projectId}.Write(WriteOrder::kDataFirst, tableName, id, updateData, &Stub::ReplaceByDB),
                 result);
}

Error Client::CreateTableData(const ctx::Context& c, const std::string& projectId, const std::string& tableName,
                              Arg createData, Dest result) const {
  return Written(Tables{*p_, c, projectId}.Create(tableName, createData, &Stub::Create), result);
}

Error Client::CreateManyTableData(const ctx::Context& c, const std::string& projectId, const std::string& tableName,
                                  Arg createData, Dest result) const {
  return Written(Tables{*p_, c, projectId}.Create(tableName, createData, &Stub::CreateMany), result);
}

Error Client::CreateTableDataByDB(const ctx::Context& c, const std::string& projectId, const std::string& tableName,
                                  Arg createData, Dest result) const {
  return Written(Tables{*p_, c, projectId}.Create(tableName, createData, &Stub::CreateByDB), result);
}

Error Client::CreateManyTableDataByDB(const ctx::Context& c, const std::string& projectId, const std::string& tableName,
                                      Arg createData, Dest result) const {
  return Written(Tables{*p_, c, projectId}.Create(tableName, createData, &Stub::CreateManyByDB), result);
}

Error Client::UpdateManyTableData(const ctx::Context& c, const std::string& projectId, const std::string& tableName,
                                  Arg query, Arg updateData, Dest result) const {
  // Three stages in fixed order: the query is encoded, the table is checked, and the update data
  // is encoded once the stub is there. Neither query nor data is tested for presence, so nullptr
  // in either goes out as "null".
  return Written(Tables{*p_, c, projectId}.Selected(&query, tableName, &Stub::UpdateMany,
                                                    DataInto<svc::MultiUpdateDataRequest>(updateData, kUpdateEncode)),
                 result);
}

Error Client::UpdateManyTableDataByDB(const ctx::Context& c, const std::string& projectId, const std::string& tableName,
                                      Arg updateDataList, Dest result) const {
  // With no query to encode, the table check comes first: an empty table with a NaN list reports
  // "表为空". The whole list goes into the data field.
  return Written(
      Tables{*p_, c, projectId}.Selected(nullptr, tableName, &Stub::UpdateManyByDB,
                                         DataInto<svc::MultiUpdateDataRequest>(updateDataList, kUpdateEncode)),
      result);
}

Error Client::FindTableDataDeptByDeptIDs(const ctx::Context& c, const std::string& projectId, Arg ids,
                                         Dest result) const {
  // There is no table to check, so this goes straight to Call. Into::kData puts the encoded ids in
  // the request's data field, yet a failure carries the query text because the encoder is
  // QueryInto. Absent ids are sent as "null".
  return Finish(Tables{*p_, c, projectId}.Call(&Stub::FindTableDataDeptByDeptIDs, ::api::CreateRequest(),
                                               QueryInto<::api::CreateRequest, Into::kData>(ids)),
                result, Decoding::kAlways);
}

}  // namespace apiclient::facade
