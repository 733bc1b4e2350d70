/*
 * Handlers for the stored records run through shared template steps: read the project from the
 * request, parse the body or the "query" text, make one call to the logic, and answer. The first
 * error is answered at once and ends the handler, so the logic is not reached with input that did
 * not parse. The instance class and the RecordFamily template are thin fronts over these steps,
 * and a change to a step reaches each family that uses it. Instance creation is written out on its
 * own, because it also resolves the token's user and passes it to the logic.
 */
#include "internal/api/record.h"

#include "errors/codes.h"
#include "internal/model/model/record_ids.h"
#include "logger/logger.h"
#include "service/httpx/httpx.h"

namespace internal::api {

namespace httpx = service::httpx;

namespace {

// The option of the "query" parameter (empty without one); `code` when the text does not read.
errors::Result<service::ormdb::QueryOption> QueryOf(const Request& r, errors::code::Row code) {
  // Without a "query" text the option goes on with its default values, so a plain list request is
  // not an error.
  service::ormdb::QueryOption q;
  std::string text = r.Query("query");
  if (text.empty()) return q;
  // The parse error is wrapped in the caller's code, which is how one helper gives each family its
  // own answer.
  if (errors::Error e = json::Unmarshal(text, q)) return errors::Fail(errors::WrapCoded(e, code));
  return q;
}

// The records, with their total in "Count" whatever the option's withCount says.
template <class T>
void ResList(Request& r, const model::QueryResult<T>& page) {
  // Set ahead of the body, so that the header is in place when ResJSON writes the answer.
  r.ResponseHeader.Set("Count", std::to_string(page.Count));
  httpx::ResJSON(r, 200, page.Rows);
}

// The list step: `module` adds the log fields of the family, when it has them.
template <class Logic>
void QueryFamily(Request& r, const Logic& logic, errors::code::Row code, const char* module) {
  // A bad "query" is answered before the log context is built and before the logic is called.
  std::string project = httpx::GetProjectID(r);
  auto q = QueryOf(r, code);
  if (!q) return httpx::ResError(r, q.error());
  // A null `module` passes the request's own context on unchanged; otherwise the logic's query
  // runs under a context that carries the project and the module.
  ctx::Context c = module ? logger::NewPMContext(r.Ctx, project, module) : r.Ctx;
  auto page = logic.Query(c, project, *q);
  if (!page) return httpx::ResError(r, page.error());
  ResList(r, *page);
}

// Whatever error the logic returns for an id is answered as it is; an unknown id gets no special
// case here.
template <class Logic>
void GetFamily(Request& r, const Logic& logic) {
  std::string project = httpx::GetProjectID(r);
  auto record = logic.Get(r.Ctx, project, r.Param("id"));
  if (!record) return httpx::ResError(r, record.error());
  httpx::ResJSON(r, 200, *record);
}

// Create of the families without a creating user: a record without id is stored under a new one.
template <class Record, class Logic>
void CreateFamily(Request& r, const Logic& logic) {
  Record record;
  if (errors::Error e = httpx::ParseJSON(r, record)) return httpx::ResError(r, e);
  // An id sent by the client is kept. The new one has to be set before Create, so that the stored
  // record and the answer below carry the same id.
  if (record.ID.empty()) record.ID = model::NewObjectID();
  std::string project = httpx::GetProjectID(r);
  if (errors::Error e = logic.Create(r.Ctx, project, record)) return httpx::ResError(r, e);
  httpx::ResJSON(r, 200, httpx::NewInsertedIDResult(record.ID));
}

// Picks the logic method that WriteFamily calls; the steps around the call are the same for both.
enum class Write { kUpdate, kReplace };

// The id comes from the request's parameter and is passed beside the record. An id inside the body
// is neither compared with it nor changed here.
template <class Record, class Logic>
void WriteFamily(Request& r, const Logic& logic, Write how) {
  std::string project = httpx::GetProjectID(r);
  std::string id = r.Param("id");
  Record record;
  if (errors::Error e = httpx::ParseJSON(r, record)) return httpx::ResError(r, e);
  errors::Error e =
      how == Write::kUpdate ? logic.Update(r.Ctx, project, id, record) : logic.Replace(r.Ctx, project, id, record);
  if (e) return httpx::ResError(r, e);
  httpx::ResOK(r);
}

// Reads no body; success is a plain OK without the deleted record.
template <class Logic>
void DeleteFamily(Request& r, const Logic& logic) {
  std::string project = httpx::GetProjectID(r);
  if (errors::Error e = logic.Delete(r.Ctx, project, r.Param("id"))) return httpx::ResError(r, e);
  httpx::ResOK(r);
}

}  // namespace

// ---------------------------------------------------------------- instances

void DriverInstance::Query(Request& r) const {
  QueryFamily(r, *DriverInstanceBll, errors::code::kInstanceQueryOption, "驱动实例");
}
void DriverInstance::Get(Request& r) const { GetFamily(r, *DriverInstanceBll); }

// The body is read before the token, so a request with both unreadable gets the body's error.
// Nothing is stored until the user is known.
void DriverInstance::Create(Request& r) const {
  entity::DriverInstanceSchema record;
  if (errors::Error e = httpx::ParseJSON(r, record)) return httpx::ResError(r, e);
  std::string project = httpx::GetProjectID(r);
  auto user = Auth->ParseUserID(r.Ctx, httpx::GetToken(r));
  if (!user) return httpx::ResError(r, user.error());
  // the logic gives the record its id when the body had none
  if (errors::Error e = DriverInstanceBll->DriverInstanceBase->Create(r.Ctx, project, user->UserID, record)) {
    return httpx::ResError(r, e);
  }
  // Read after Create on purpose: before that call the id may still be empty.
  httpx::ResJSON(r, 200, httpx::NewInsertedIDResult(record.ID));
}

// reading the body before or after the project and the id changes no answer
void DriverInstance::Update(Request& r) const {
  WriteFamily<entity::DriverInstanceSchema>(r, *DriverInstanceBll, Write::kUpdate);
}
void DriverInstance::Replace(Request& r) const {
  WriteFamily<entity::DriverInstanceSchema>(r, *DriverInstanceBll, Write::kReplace);
}
void DriverInstance::Delete(Request& r) const { DeleteFamily(r, *DriverInstanceBll); }

// ---------------------------------------------------------------- the other three families

namespace detail {

template <class Logic, class Record>
void RecordFamily<Logic, Record>::Query(Request& r) const {
  QueryFamily(r, *Bll, query_code_, module_);
}
template <class Logic, class Record>
void RecordFamily<Logic, Record>::Get(Request& r) const {
  GetFamily(r, *Bll);
}
template <class Logic, class Record>
void RecordFamily<Logic, Record>::Create(Request& r) const {
  CreateFamily<Record>(r, *Bll);
}
template <class Logic, class Record>
void RecordFamily<Logic, Record>::Update(Request& r) const {
  WriteFamily<Record>(r, *Bll, Write::kUpdate);
}
template <class Logic, class Record>
void RecordFamily<Logic, Record>::Replace(Request& r) const {
  WriteFamily<Record>(r, *Bll, Write::kReplace);
}
template <class Logic, class Record>
void RecordFamily<Logic, Record>::Delete(Request& r) const {
  DeleteFamily(r, *Bll);
}

// The member bodies stand in this file and not in the header, so other files can link only to the
// instances made here. A further family needs its own line, or its handlers are undefined at link
// time.
template class RecordFamily<bll::DriverInstruct, entity::DriverInstructSchema>;
template class RecordFamily<bll::DriverInstructLog, entity::DriverInstructLogSchema>;
template class RecordFamily<bll::DriverEvent, entity::DriverEventSchema>;

}  // namespace detail

// The base keeps the bare `module` pointer without copying the text; a string literal lives as
// long as the program, so the pointer stays valid.
DriverInstruct::DriverInstruct(std::shared_ptr<bll::DriverInstruct> logic)
    : RecordFamily(std::move(logic), errors::code::kInstructQueryOption, "指令日志") {}
// The null module makes this family's lists run under the request's own context.
DriverInstructLog::DriverInstructLog(std::shared_ptr<bll::DriverInstructLog> logic)
    : RecordFamily(std::move(logic), errors::code::kInstructLogQueryOption, nullptr) {}
DriverEvent::DriverEvent(std::shared_ptr<bll::DriverEvent> logic)
    : RecordFamily(std::move(logic), errors::code::kDriverEventQueryOption, nullptr) {}

}  // namespace internal::api
