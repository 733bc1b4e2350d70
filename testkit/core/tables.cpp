/*
 * Answers the table service's device queries from fixtures held in memory. Set and Update change
 * the fixtures, and the functions given to the fake server read them on each call, all under one
 * mutex. Each group is kept twice, as a JSON value for finding single devices and as encoded text
 * for whole-list answers, so a change must renew both.
 */
#include "testkit/core/tables.h"

#include "api/api.pb.h"
#include "core/core.pb.h"

namespace testkit::core {

// Shared by DeviceTables and the functions it installs in the fake, so those can still run after
// the DeviceTables object is gone. The mutex guards every other field; both maps are keyed by
// driver and group.
struct DeviceTables::State {
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, json::Value> groups;
  std::map<std::pair<std::string, std::string>, std::string> texts;  // groups as answered, encoded once
  std::string failure;
};

namespace {

// A failure travels inside the response as status false with code 400; the gRPC status stays 0
// either way, so the client sees a call that went through.
Answer Reply(bool ok, const std::string& detail, const std::string& result) {
  ::api::Response r;
  r.set_status(ok);
  if (!ok) {
    r.set_code(400);
    r.set_info("fail");
    r.set_detail(detail);
  }
  r.set_result(result);
  return Answer{{r.SerializeAsString()}, 0, {}};
}

}  // namespace

DeviceTables::DeviceTables(FakeGrpc& fake) : st_(std::make_shared<State>()) {
  auto tables = [st = st_](const std::string& request) {
    ::core::GetDeviceRequest req;
    req.ParseFromString(request);
    std::lock_guard lk(st->mu);
    // Checked before the lookup, so a set failure hides the fixtures without erasing them.
    if (!st->failure.empty()) return Reply(false, st->failure, "");
    auto it = st->texts.find({req.driver(), req.group()});
    return Reply(true, "", it == st->texts.end() ? "[]" : it->second);
  };
  fake.Respond("/core.TableSchemaService/QueryDeviceByDriverAndGroup", tables);
  fake.Respond("/core.TableSchemaService/QueryTableDeviceByDriverAndGroup", tables);
  fake.Respond("/core.TableSchemaService/FindDevice", [st = st_](const std::string& request) {
    ::core::GetDataDeviceRequest req;
    req.ParseFromString(request);
    std::lock_guard lk(st->mu);
    if (!st->failure.empty()) return Reply(false, st->failure, "");
    auto it = st->groups.find({req.driver(), req.group()});
    if (it != st->groups.end()) {
      for (const auto& t : it->second) {
        if (t.value("id", "") != req.table() || !t.contains("devices")) continue;
        for (const auto& d : t["devices"]) {
          if (d.value("id", "") == req.id()) return Reply(true, "", d.dump());
        }
      }
    }
    return Reply(false, "未找到设备", "");
  });
}

void DeviceTables::Set(const std::string& driver, const std::string& group, json::Value tables) {
  std::lock_guard lk(st_->mu);
  // Encoded before the move on the next line, which leaves `tables` without its content.
  st_->texts[{driver, group}] = tables.dump();
  st_->groups[{driver, group}] = std::move(tables);
}

bool DeviceTables::Update(const std::string& driver, const std::string& group, const std::string& device,
                          const std::function<void(json::Value&)>& change) {
  std::lock_guard lk(st_->mu);
  auto it = st_->groups.find({driver, group});
  if (it == st_->groups.end()) return false;
  for (auto& t : it->second) {
    if (!t.contains("devices")) continue;
    for (auto& d : t["devices"]) {
      if (d.value("id", "") == device) {
        // Runs with the mutex held, so the callback must not call back into this object.
        change(d);
        // Without encoding the group again, list queries would go on giving the old device while
        // FindDevice gives the new one.
        st_->texts[{driver, group}] = it->second.dump();
        return true;
      }
    }
  }
  return false;
}

void DeviceTables::Fail(std::string detail) {
  std::lock_guard lk(st_->mu);
  st_->failure = std::move(detail);
}

// Make(2, 3) gives t0 and t1, the last device being t1-d2 with addr 2; addr starts again at 0 in
// each table.
json::Value DeviceTables::Make(size_t tables, size_t devices_per_table) {
  json::Value out = json::Value::array();
  for (size_t i = 0; i < tables; ++i) {
    json::Value t = {{"id", fmt::format("t{}", i)}, {"devices", json::Value::array()}};
    for (size_t j = 0; j < devices_per_table; ++j) {
      std::string id = fmt::format("t{}-d{}", i, j);
      t["devices"].push_back({{"id", id}, {"name", id}, {"device", {{"settings", {{"addr", j}}}}}});
    }
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace testkit::core
