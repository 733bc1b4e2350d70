/*
 * A data client that answers from memory and records what it was asked. Each operation packs its
 * arguments into a Call and hands it to Answer, directly or through Reply, which also decodes the
 * text into the caller's destination. Answer records the call, then looks for a fixed answer, then
 * for a handler of that operation, and otherwise gives JSON null. One mutex guards the answers,
 * the handlers and the recorded calls, so tests may change answers while other threads make calls.
 */
#include "testkit/dataclient/fake.h"

namespace testkit::dataclient {

namespace {
// Get of id 7 in table user of project p1 becomes "Get|user|7|p1". The id comes before the project
// here, while the braces that build a Call put the project before the id.
std::string Key(const std::string& op, const std::string& name, const std::string& id, const std::string& project) {
  return op + "|" + name + "|" + id + "|" + project;
}
}  // namespace

// "*" as name, id or project matches whatever the call carries; the operation has no such
// wildcard. Setting the same four again replaces the earlier answer.
void FakeDataClient::Set(const std::string& op, const std::string& name, const std::string& id, std::string resultJson,
                         const std::string& project) {
  std::lock_guard lk(mu_);
  answers_.insert_or_assign(Key(op, name, id, project), std::move(resultJson));
}

// Failures share the map with the texts from Set, so for the same key the later of the two calls
// wins.
void FakeDataClient::Fail(const std::string& op, const std::string& name, const std::string& id, std::string text,
                          const std::string& project) {
  std::lock_guard lk(mu_);
  answers_.insert_or_assign(Key(op, name, id, project), errors::Fail(errors::Plain(std::move(text))));
}

// One handler per operation. It is used only when no fixed answer matches, so a wildcard answer
// from Set also keeps it from running.
void FakeDataClient::On(const std::string& op, Handler h) {
  std::lock_guard lk(mu_);
  handlers_.insert_or_assign(op, std::move(h));
}

std::vector<Call> FakeDataClient::Calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

size_t FakeDataClient::Count(const std::string& op) const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& c : calls_) n += c.op == op;
  return n;
}

// Forgets the recorded calls only; answers and handlers stay in force.
void FakeDataClient::Clear() {
  std::lock_guard lk(mu_);
  calls_.clear();
}

errors::Result<std::string> FakeDataClient::Answer(const ctx::Context& c, Call call, const Arg* arg) const {
  call.deadline = c.Deadline().has_value();
  // The state of the context is only recorded: a call whose context has already ended still gets
  // its answer.
  call.ended = c.Done();
  if (arg && arg->Present()) {
    auto text = arg->Encode();
    // An argument that can't be encoded ends the call here, before it is recorded, so Calls and
    // Count don't show it.
    if (!text) return errors::Fail(text.error());
    call.arg = std::move(*text);
  }
  Handler h;
  std::optional<errors::Result<std::string>> fixed;
  {
    std::lock_guard lk(mu_);
    // Recorded before the lookup, so calls that are answered with an error count as well, and a
    // handler already finds its own call in Calls.
    calls_.push_back(call);
    // The most particular answer first: a given project, then a given name, then a given id.
    for (const std::string& project : {call.project, std::string("*")}) {
      // For Get of user 7 in p1 the keys go Get|user|7|p1, Get|user|*|p1, Get|*|7|p1, Get|*|*|p1,
      // and then the same four with project "*". An answer for the exact project therefore beats
      // one that names the table and id but leaves the project open.
      for (const std::string& name : {call.name, std::string("*")}) {
        for (const std::string& id : {call.id, std::string("*")}) {
          // The break leaves only the innermost loop; the outer loops run on, but this test stops
          // each new round at once, so the first match stands.
          if (fixed) break;
          if (auto it = answers_.find(Key(call.op, name, id, project)); it != answers_.end()) fixed = it->second;
        }
      }
    }
    if (!fixed) {
      // The handler is copied under the lock and called after it is released, so it may use Set,
      // Calls and the other locking methods of this object without blocking itself.
      if (auto it = handlers_.find(call.op); it != handlers_.end()) h = it->second;
    }
  }
  if (fixed) return *fixed;
  if (h) return h(call);
  // With nothing set the call succeeds, and a destination that is present is given JSON null to
  // decode.
  return std::string("null");
}

// An error from Answer comes back before the destination is touched. nullptr means success.
FakeDataClient::Error FakeDataClient::Reply(const ctx::Context& c, Call call, const Arg* arg,
                                            const Dest& result) const {
  auto text = Answer(c, std::move(call), arg);
  if (!text) return text.error();
  // Without a destination the text is dropped undecoded, so malformed JSON in an answer shows up
  // only when the caller wants a result.
  return result.Present() ? result.Decode(*text) : nullptr;
}

// The operation has neither name nor id, so both are empty in the key; an answer for it must be
// set with "" or "*" in those places.
FakeDataClient::Error FakeDataClient::BatchCommand(const ctx::Context& c, const std::string& project, Arg data,
                                                   Dest result) const {
  return Reply(c, {"BatchCommand", "", project, ""}, &data, result);
}
FakeDataClient::Error FakeDataClient::ChangeCommand(const ctx::Context& c, const std::string& project,
                                                    const std::string& id, Arg data, Dest result) const {
  return Reply(c, {"ChangeCommand", "", project, id}, &data, result);
}
// The answer decides only between success and failure: its text isn't carried into the result,
// which is default-made, and the variables aren't recorded.
FakeDataClient::Result<apiclient::dataaccess::ProxyResult> FakeDataClient::DataSourceProxy(
    const ctx::Context& c, const std::string& project, const std::string& opName,
    const apiclient::dataaccess::Variables*) const {
  auto text = Answer(c, {"DataSourceProxy", opName, project, ""}, nullptr);
  if (!text) return errors::Fail(text.error());
  return apiclient::dataaccess::ProxyResult{};
}
FakeDataClient::Error FakeDataClient::Delete(const ctx::Context& c, const std::string& tableName,
                                             const std::string& project, const std::string& id, Dest result) const {
  return Reply(c, {"Delete", tableName, project, id}, nullptr, result);
}
// Takes the project before the table, the reverse of Delete, yet the table lands in the call's
// name in both. Answers are set in the same order for either.
FakeDataClient::Error FakeDataClient::DeleteData(const ctx::Context& c, const std::string& project,
                                                 const std::string& tableID, const std::string& id, Dest result) const {
  return Reply(c, {"DeleteData", tableID, project, id}, nullptr, result);
}
FakeDataClient::Error FakeDataClient::DeleteManyData(const ctx::Context& c, const std::string& project,
                                                     const std::string& tableID, Arg query, Dest result) const {
  return Reply(c, {"DeleteManyData", tableID, project, ""}, &query, result);
}
// Gives the answer twice, decoded into the destination and as the raw text returned. If decoding
// fails, the error takes the place of the text.
FakeDataClient::Result<FakeDataClient::Bytes> FakeDataClient::Get(const ctx::Context& c, const std::string& tableName,
                                                                  const std::string& project, const std::string& id,
                                                                  Dest result) const {
  auto text = Answer(c, {"Get", tableName, project, id}, nullptr);
  if (!text) return errors::Fail(text.error());
  if (result.Present()) {
    if (auto err = result.Decode(*text)) return errors::Fail(err);
  }
  return *text;
}
// Works as Get does but under its own operation name, so an answer set for "Get" is not found
// here.
FakeDataClient::Result<FakeDataClient::Bytes> FakeDataClient::GetData(const ctx::Context& c, const std::string& project,
                                                                      const std::string& tableID, const std::string& id,
                                                                      Dest result) const {
  auto text = Answer(c, {"GetData", tableID, project, id}, nullptr);
  if (!text) return errors::Fail(text.error());
  if (result.Present()) {
    if (auto err = result.Decode(*text)) return errors::Fail(err);
  }
  return *text;
}
// The permission type takes the place of the name, so answers can differ by type.
FakeDataClient::Error FakeDataClient::GetPermissionFilter(const ctx::Context& c, const std::string& permissionType,
                                                          const std::string& project, const std::string& id,
                                                          Dest result) const {
  return Reply(c, {"GetPermissionFilter", permissionType, project, id}, nullptr, result);
}
// The archive fills the name, so a fixed answer can be bound to one archive.
FakeDataClient::Result<FakeDataClient::Bytes> FakeDataClient::GetWarn(const ctx::Context& c, const std::string& project,
                                                                      const std::string& archive, const std::string& id,
                                                                      Dest result) const {
  auto text = Answer(c, {"GetWarn", archive, project, id}, nullptr);
  if (!text) return errors::Fail(text.error());
  if (result.Present()) {
    if (auto err = result.Decode(*text)) return errors::Fail(err);
  }
  return *text;
}
FakeDataClient::Error FakeDataClient::Post(const ctx::Context& c, const std::string& tableName,
                                           const std::string& project, Arg data, Dest result) const {
  return Reply(c, {"Post", tableName, project, ""}, &data, result);
}
FakeDataClient::Error FakeDataClient::PostData(const ctx::Context& c, const std::string& project,
                                               const std::string& tableID, Arg data, Dest result) const {
  return Reply(c, {"PostData", tableID, project, ""}, &data, result);
}
// The number returned is 0 on every success, whatever the answer holds; rows reach the caller only
// through the destination.
FakeDataClient::Result<int64_t> FakeDataClient::Query(const ctx::Context& c, const std::string& tableName,
                                                      const std::string& project, Arg query, Dest result) const {
  if (auto err = Reply(c, {"Query", tableName, project, ""}, &query, result)) return errors::Fail(err);
  return 0;
}
FakeDataClient::Error FakeDataClient::QueryData(const ctx::Context& c, const std::string& project,
                                                const std::string& tableID, Arg query, Dest result) const {
  return Reply(c, {"QueryData", tableID, project, ""}, &query, result);
}
// The unnamed string parameter is neither recorded nor matched; calls that differ only in it get
// the same fixed answer. The number is 0 as in Query.
FakeDataClient::Result<int64_t> FakeDataClient::QueryWarn(const ctx::Context& c, const std::string& project,
                                                          const std::string&, const std::string& archive, Arg query,
                                                          Dest result) const {
  if (auto err = Reply(c, {"QueryWarn", archive, project, ""}, &query, result)) return errors::Fail(err);
  return 0;
}
FakeDataClient::Error FakeDataClient::Replace(const ctx::Context& c, const std::string& tableName,
                                              const std::string& project, const std::string& id, Arg data,
                                              Dest result) const {
  return Reply(c, {"Replace", tableName, project, id}, &data, result);
}
FakeDataClient::Error FakeDataClient::ReplaceData(const ctx::Context& c, const std::string& project,
                                                  const std::string& tableID, const std::string& id, Arg data,
                                                  Dest result) const {
  return Reply(c, {"ReplaceData", tableID, project, id}, &data, result);
}
FakeDataClient::Error FakeDataClient::SaveManyData(const ctx::Context& c, const std::string& project,
                                                   const std::string& tableID, Arg query, Dest result) const {
  return Reply(c, {"SaveManyData", tableID, project, ""}, &query, result);
}
FakeDataClient::Error FakeDataClient::Update(const ctx::Context& c, const std::string& tableName,
                                             const std::string& project, const std::string& id, Arg data,
                                             Dest result) const {
  return Reply(c, {"Update", tableName, project, id}, &data, result);
}
FakeDataClient::Error FakeDataClient::UpdateData(const ctx::Context& c, const std::string& project,
                                                 const std::string& tableID, const std::string& id, Arg data,
                                                 Dest result) const {
  return Reply(c, {"UpdateData", tableID, project, id}, &data, result);
}
// A recorded call has room for one argument, and here that is `data`; handlers and Calls see
// nothing of `query`.
FakeDataClient::Error FakeDataClient::UpdateManyData(const ctx::Context& c, const std::string& project,
                                                     const std::string& tableID, Arg query, Arg data,
                                                     Dest result) const {
  return Reply(c, {"UpdateManyData", tableID, project, ""}, &data, result);
}

}  // namespace testkit::dataclient
