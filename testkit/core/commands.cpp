/*
 * Serves worksheet fixtures through responders registered on a FakeGrpc and reads the service's
 * writes back from that fake's record of calls. The constructor registers the responders; each
 * parses the request's bytes, looks into the shared State under its mutex and wraps the result as
 * a platform response. The setters replace entries in the same State, so a change shows in the
 * next answer. Logs and updates are only acknowledged, not kept here, so clearing the fake's calls
 * empties Logs and Updates as well.
 */
#include "testkit/core/commands.h"

#include <map>
#include <mutex>

#include "api/api.pb.h"
#include "core/core.pb.h"

namespace testkit::core {

// Held by shared_ptr and captured by the responders, so it lives as long as the fake can still
// call them, even after the CommandTables is gone.
struct CommandTables::State {
  std::mutex mu;
  std::map<std::string, json::Value> commands;  // "table/record"
  std::map<std::string, json::Value> schemas;
  std::map<std::string, json::Value> records;
};

namespace {

// The gRPC call itself succeeds (code 0); the refusal is inside the response, whose status is
// false.
Answer NotFound(const std::string& detail) {
  ::api::Response r;
  r.set_status(false);
  r.set_code(400);
  r.set_info("fail");
  r.set_detail(detail);
  return Answer{{r.SerializeAsString()}, 0, {}};
}

// The records the query's filter selects by id; all of them without such a filter.
json::Value Select(const json::Value& records, const std::string& query_text) {
  // Parsed without exceptions: malformed text gives a discarded value, which is not an object, so
  // it selects every record just as an empty query does.
  json::Value query = json::Value::parse(query_text.empty() ? "{}" : query_text, nullptr, false);
  const json::Value* id = nullptr;
  if (query.is_object()) {
    if (auto f = query.find("filter"); f != query.end() && f->is_object()) {
      if (auto i = f->find("id"); i != f->end()) id = &*i;
    }
  }
  if (!id) return records;
  // The three forms become one list: "a" turns into ["a"], while ["a","b"] and {"$in":["a","b"]}
  // both give ["a","b"]. An id of another kind, such as a number, leaves the list empty and
  // selects nothing.
  json::Value wanted = json::Value::array();
  if (id->is_string()) {
    wanted.push_back(*id);
  } else if (id->is_array()) {
    wanted = *id;
  } else if (id->is_object() && id->contains("$in") && (*id)["$in"].is_array()) {
    wanted = (*id)["$in"];
  }
  json::Value out = json::Value::array();
  // Results follow the order of the stored records, not that of the ids in the filter.
  for (const auto& r : records) {
    for (const auto& w : wanted) {
      if (r.is_object() && r.value("id", json::Value()) == w) out.push_back(r);
    }
  }
  return out;
}

std::string Project(const Seen& s) {
  auto p = s.Meta("x-request-project");
  return p == "<none>" ? "default" : p;
}

}  // namespace

CommandTables::CommandTables(FakeGrpc& fake) : fake_(fake), st_(std::make_shared<State>()) {
  fake.Respond("/core.TableDataService/FindCommandByID", [st = st_](const std::string& request) {
    ::core::GetOrDeleteDataRequest req;
    req.ParseFromString(request);
    std::lock_guard lk(st->mu);
    auto it = st->commands.find(req.table() + "/" + req.id());
    // Serialised while the lock is held, as a setter may replace the entry right after. A record
    // without commands is a success with an empty list, but a missing schema below is answered as
    // not found.
    return Ok(it == st->commands.end() ? "[]" : it->second.dump());
  });
  fake.Respond("/core.TableSchemaService/Get", [st = st_](const std::string& request) {
    ::api::GetOrDeleteRequest req;
    req.ParseFromString(request);
    std::lock_guard lk(st->mu);
    auto it = st->schemas.find(req.id());
    return it == st->schemas.end() ? NotFound("未找到工作表") : Ok(it->second.dump());
  });
  fake.Respond("/core.TableDataService/QueryByTableId", [st = st_](const std::string& request) {
    ::core::QueryDataRequest req;
    req.ParseFromString(request);
    std::lock_guard lk(st->mu);
    auto it = st->records.find(req.table());
    return Ok(it == st->records.end() ? "[]" : Select(it->second, req.query()).dump());
  });
  fake.Respond("/core.TableDataService/Get", [st = st_](const std::string& request) {
    ::core::GetOrDeleteDataRequest req;
    req.ParseFromString(request);
    std::lock_guard lk(st->mu);
    if (auto it = st->records.find(req.table()); it != st->records.end()) {
      for (const auto& r : it->second) {
        if (r.is_object() && r.value("id", "") == req.id()) return Ok(r.dump());
      }
    }
    return NotFound("未找到记录");
  });
  fake.Respond("/core.LogService/Create", [](const std::string&) { return Ok(R"({"id":"log"})"); });
  // The records are not changed by an update, so later reads still give what SetRecords stored.
  fake.Respond("/core.TableDataService/Update", [](const std::string&) { return Ok("{}"); });
}

void CommandTables::SetCommands(const std::string& table, const std::string& record, json::Value definitions) {
  std::lock_guard lk(st_->mu);
  st_->commands[table + "/" + record] = std::move(definitions);
}

void CommandTables::SetSchema(const std::string& table, json::Value schema) {
  std::lock_guard lk(st_->mu);
  st_->schemas[table] = std::move(schema);
}

void CommandTables::SetRecords(const std::string& table, json::Value records) {
  std::lock_guard lk(st_->mu);
  st_->records[table] = std::move(records);
}

std::vector<json::Value> CommandTables::Logs(const std::string& project) const {
  std::vector<json::Value> out;
  for (const auto& s : fake_.Calls()) {
    // The fake lists a call as soon as it begins, so one whose request has not arrived yet has no
    // message and is passed over.
    if (s.method != "/core.LogService/Create" || Project(s) != project || s.messages.empty()) continue;
    auto req = s.Request<::api::CreateRequest>();
    out.push_back(json::Value::parse(req.data(), nullptr, false));
  }
  return out;
}

std::vector<CommandTables::Write> CommandTables::Updates(const std::string& project) const {
  std::vector<Write> out;
  for (const auto& s : fake_.Calls()) {
    if (s.method != "/core.TableDataService/Update" || Project(s) != project || s.messages.empty()) continue;
    auto req = s.Request<::core::UpdateDataRequest>();
    out.push_back({project, req.table(), req.id(), json::Value::parse(req.data(), nullptr, false)});
  }
  return out;
}

}  // namespace testkit::core
