/*
 * Keeps driver instances, answers queries for them and checks ids and names ahead of a write. A
 * query that asks for user data runs in two steps: the instance rows are read with their user ids,
 * then the matching users are fetched from the platform in one call and attached by id. The checks
 * count conflicting rows and return a field error or null; Create and Replace do not run them, so
 * callers must.
 */
#include "internal/model/model/driver_instance_store.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "errors/codes.h"
#include "internal/model/model/driver_tables.h"

namespace internal::model {

namespace {

bool Blank(const std::string& s) {
  // An empty string counts as blank too, because all_of is true for an empty range. The unsigned
  // char parameter matters: isspace is undefined for negative values, which bytes of UTF-8 text
  // can be where char is signed.
  return std::all_of(s.begin(), s.end(), [](unsigned char ch) { return std::isspace(ch); });
}

}  // namespace

DriverInstance::DriverInstance(std::shared_ptr<service::ormdb::Client> db, std::shared_ptr<RecordPlatform> platform,
                               const ctx::Clock& clock)
    : RecordStore(std::move(db), DriverInstanceTable, errors::code::kInstanceNil, clock),
      GrpcClient(std::move(platform)) {}

errors::Error DriverInstance::Create(const ctx::Context& c, const std::string& project,
                                     entity::DriverInstance* row) const {
  if (row && !row->Distributed) row->Distributed = "";
  return RecordStore::Create(c, project, row);
}

errors::Result<int64_t> DriverInstance::Replace(const ctx::Context& c, const std::string& project,
                                                const std::string& id, entity::DriverInstance row) const {
  if (!row.Distributed) row.Distributed = "";
  return RecordStore::Replace(c, project, id, std::move(row));
}

errors::Result<QueryResult<entity::DriverInstanceSchema>> DriverInstance::Query(const ctx::Context& c,
                                                                                const std::string& project,
                                                                                QueryOption& q) const {
  json::Value users = json::Value::object();  // the user projection
  // Splits the projection in two: user keys go to the platform query, the others stay with the
  // table. For {"title": 1, "user.email": 1}, kept becomes {"title": 1, "userId": 1} and users
  // becomes {"id": 1, "name": 1, "email": 1}. The user id is needed on both sides, as it is what
  // joins them.
  if (q.Project.is_object()) {
    json::Value kept = json::Value::object();
    for (auto& [key, v] : q.Project.items()) {
      if (key != "user" && !key.starts_with("user.")) {
        kept[key] = v;
        continue;
      }
      kept["userId"] = 1;
      users["id"] = 1;
      users["name"] = 1;
      // "user." is five characters long, so a bare "user" adds nothing beyond id and name.
      if (key.size() > 5) users[key.substr(5)] = v;
    }
    q.Project = std::move(kept);
  } else {
    q.Project = json::Value::object();
  }
  // Set after the split so that both branches get them; without a projection object, these two are
  // the whole projection.
  q.Project["id"] = 1;
  q.Project["name"] = 1;

  auto found = Find(c, project, DriverInstanceTable, q);
  if (!found) return errors::Fail(errors::WrapCoded(found.error(), errors::code::kInstanceQuery));

  QueryResult<entity::DriverInstanceSchema> out;
  out.Count = found->Count;
  out.Rows.reserve(found->Rows.size());
  for (const auto& row : found->Rows) {
    // Adds exactly one record per row, in order. The join below relies on this when it uses one
    // index for both lists.
    if (auto r = out.Rows.emplace_back().FromEntity(&row); !r) return errors::Fail(r.error());
  }
  if (users.empty()) return out;

  std::vector<std::string> ids;
  for (const auto& row : found->Rows) {
    if (row.UserId) ids.push_back(*row.UserId);
  }
  // With no user id in the result there is nothing to join, so the platform call is skipped.
  if (ids.empty()) return out;
  json::Value query = {{"filter", {{"id", ids}}}, {"project", users}};
  auto read = GrpcClient->QueryUser(c, project, query);
  if (!read) return errors::Fail(errors::WrapCoded(read.error(), errors::code::kInstanceUser));
  // The map points into *read, which must stay alive and unchanged until the loop below has copied
  // the users out.
  std::map<std::string, const service::entitys::UserSchema*> by_id;
  for (const auto& u : *read) by_id.emplace(u.ID, &u);
  for (size_t i = 0; i < found->Rows.size(); ++i) {
    if (!found->Rows[i].UserId) continue;
    auto it = by_id.find(*found->Rows[i].UserId);
    if (it == by_id.end()) {
      // A user id the platform did not return leaves the record without a user; the query still
      // succeeds.
      out.Rows[i].User.reset();
    } else {
      out.Rows[i].User = *it->second;
    }
  }
  return out;
}

errors::Error DriverInstance::CheckID(const ctx::Context& c, const std::string& project, const std::string& id) const {
  if (Blank(id)) return errors::CodedWithField("id", errors::code::kInstanceIDEmpty);
  QueryOption q;
  q.Filter = {{"id", id}};
  auto n = DB->Count(c, project, DriverInstanceTable, q,
                     service::ormdb::Record::OfSchema(&service::ormdb::SchemaOf<entity::DriverInstance>()));
  if (!n) return errors::WrapCodedWithField(n.error(), "id", errors::code::kInstanceIDCount);
  if (*n > 0) return errors::CodedWithField("id", errors::code::kInstanceIDTaken);
  return nullptr;
}

errors::Error DriverInstance::CheckName(const ctx::Context& c, const std::string& project, const std::string& id,
                                        const std::string& name) const {
  if (Blank(name)) return errors::CodedWithField("name", errors::code::kInstanceNameEmpty);
  QueryOption q;
  // Leaving out the instance's own id lets it keep its name: checking id "a" with the name "a"
  // already has counts 0 rows, while the same name under id "b" counts 1 and is refused.
  q.Filter = {{"id", {{"$not", id}}}, {"name", name}};
  auto n = DB->Count(c, project, DriverInstanceTable, q,
                     service::ormdb::Record::OfSchema(&service::ormdb::SchemaOf<entity::DriverInstance>()));
  if (!n) return errors::WrapCodedWithField(n.error(), "name", errors::code::kInstanceNameCount);
  if (*n > 0) return errors::CodedWithField("name", errors::code::kInstanceNameTaken);
  return nullptr;
}

}  // namespace internal::model
