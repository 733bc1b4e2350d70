// Data-point writes: the tag's definition from the worksheet schema or the device record, sent with the
// value down the write-tag stream of the instance that serves the device, in the frame of one attempt.
#include "errors/codes.h"
#include "internal/bll/command.h"
#include "internal/bll/instruct.h"
#include "logger/logger.h"
#include "service/util/timex/timex.h"

namespace internal::bll {

namespace code = errors::code;
using service::entitys::JSONMap;

namespace {

// The first tag object whose "id" is the text `id` in `holder`."device"."tags".
const json::Value* FindTag(const json::Value& holder, const std::string& id) {
  // The returned pointer reaches into `holder` and is good only while that value lives unchanged.
  // A missing or wrongly typed level on the way down counts as not found, not as an error.
  if (!holder.is_object()) return nullptr;
  auto dev = holder.find("device");
  if (dev == holder.end() || !dev->is_object()) return nullptr;
  auto tags = dev->find("tags");
  if (tags == dev->end() || !tags->is_array()) return nullptr;
  for (const auto& t : *tags) {
    if (!t.is_object()) continue;
    // Ids match as text only: a tag whose id is the number 7 does not match "7". With duplicate
    // ids the first in array order wins.
    auto tid = t.find("id");
    if (tid != t.end() && tid->is_string() && tid->get_ref<const std::string&>() == id) return &t;
  }
  return nullptr;
}

// The schema's own definition wins over the record's.
errors::Result<json::Value> Tag(const json::Value& schema, const json::Value& record, const entity::WriteTag& tag) {
  // The definitions are never merged: a tag found in the schema is used whole, and the record is
  // not looked at.
  const json::Value* found = FindTag(schema, tag.ID);
  if (!found && record.is_object()) {
    if (auto s = record.find("_settings"); s != record.end()) found = FindTag(*s, tag.ID);
  }
  if (!found) return errors::Fail(errors::Coded(code::kTagNotFound));
  // A copy, because `found` points into a const document of the caller. The written value then
  // replaces any "params" the definition already had.
  json::Value out = *found;
  out["params"] = tag.Params;
  return out;
}

}  // namespace

// Shared ownership lets the answer's callback keep the attempt alive after the function that
// started the write has returned.
std::shared_ptr<detail::Attempt> Driver::newTagAttempt(const ctx::Context& c, const Caller& who,
                                                       const std::string& project, const entity::WriteTag& tag) {
  auto a = std::make_shared<detail::Attempt>(*this, detail::kTagAttempt, c, who, project, tag.Table, tag.TableData);
  a->oplog.Data = JSONMap{{"id", tag.ID}, {"params", tag.Params}};
  a->oplog.TableData = JSONMap{{"id", tag.TableData}};
  a->triggerCommand = *json::ToValue(tag);
  return a;
}

errors::Result<Driver::Prepared> Driver::prepareTag(detail::Attempt& a, const entity::WriteTag& tag) {
  auto schema = parts_.Platform->GetTableSchema(a.c, a.project, tag.Table);
  if (!schema) return errors::Fail(errors::WrapCoded(schema.error(), code::kTableSchema));
  // A schema that is no object, or has no "id", gives an empty id here and does not end the
  // attempt.
  const std::string schemaId = schema->is_object() ? schema->value("id", std::string()) : std::string();

  entity::DriverInstructSchema record;
  record.User = service::entitys::UserSchema{.ID = a.user};
  record.Table = service::entitys::TableSchema{.ID = schemaId};
  record.TableData = std::vector<JSONMap>{JSONMap{{"id", tag.TableData}}};
  record.Tag = tag;
  record.Time = service::timex::FormatRFC3339(clock_->Now());
  // This comes before the device, tag and service lookups, so a write that fails in one of those
  // has already passed its record on.
  if (errors::Error e = a.Record(std::move(record))) return errors::Fail(e);
  a.oplog.Table = service::entitys::TableSchema{.ID = schemaId};

  json::Value query = {{"filter", {{"id", tag.TableData}}}, {"project", {{"id", 1}, {"name", 1}, {"device", 1}}}};
  auto records = parts_.Platform->QueryTableDataByTableId(a.c, a.project, tag.Table, query);
  if (!records) {
    return errors::Fail(
        errors::Errorf("查询表[{}]数据[{}]错误, {}", tag.Table, tag.TableData, errors::Text(records.error())));
  }
  if (records->empty()) {
    return errors::Fail(errors::Coded(code::kDeviceRecordNone, "未查询到 {} 设备 {} 记录", tag.Table, tag.TableData));
  }
  auto found = Tag(*schema, records->front(), tag);
  if (!found) return errors::Fail(found.error());

  // Runs on this thread, not in the trail's pool, so the send waits for it. A failing trigger is
  // only logged and the write goes on. It fires once the tag is found, so even when no service
  // turns out to be running.
  trail_->Trigger(a.Trigger("send"));
  auto bytes = json::Marshal(*found);
  if (!bytes) return errors::Fail(errors::WrapCoded(bytes.error(), code::kTagEncode));
  auto services = srvIdConfig.Get(a.project)->Get(tag.Table)->Get(tag.TableData);
  // Logged ahead of the empty check, so a device without a service shows as "[]" and two services
  // as "[a b]".
  logger::WithContext(a.c).Debugf("执行指令: 表={},设备={},查询到的服务={}", tag.Table, tag.TableData,
                                  fmt::format("[{}]", fmt::join(services, " ")));
  // Must stay ahead of `front()`, which is undefined on an empty list. With several services the
  // first one takes the write.
  if (services.empty()) {
    return errors::Fail(errors::Coded(code::kNoRunningService));
  }
  return Prepared{services.front(), tag.Table, tag.TableData, std::move(*bytes)};
}

errors::Result<json::Value> Driver::WriteTag(const ctx::Context& c, const Caller& who, const std::string& project,
                                             const entity::WriteTag& tag) {
  // Built on the callback form below: Await supplies the `done` that receives the result.
  return detail::Await<json::Value>([&](Done<json::Value> done) { WriteTag(c, who, project, tag, std::move(done)); });
}

void Driver::WriteTag(const ctx::Context& caller, const Caller& who, const std::string& project,
                      const entity::WriteTag& tag, Done<json::Value> done) {
  const ctx::Context c = logger::NewTDContext(caller, tag.Table, tag.TableData);
  // Both functions given to `start` need the one callback, so they share it. The answer paths move
  // it out, so it can be used for one result only.
  auto shared = std::make_shared<Done<json::Value>>(std::move(done));
  // The work captures copies, not the caller's references, so it may run after the caller has
  // returned.
  start(
      c,
      [this, c, who, project, tag, shared] {
        auto a = newTagAttempt(c, who, project, tag);
        auto prepared = prepareTag(*a, tag);
        // Nothing was sent yet, but the attempt exists, so the failure still goes through
        // `finish`. A refusal by `start` has no attempt and calls the callback directly.
        if (!prepared)
          return finish(a, nullptr, errors::Fail(detail::BeforeTheSend(c, prepared.error())), std::move(*shared));
        // The callback holds `a` and `shared` but not `prepared`, which ends with this function.
        GrpcWriteTag(c, project, prepared->service, prepared->table, prepared->device, a->serial, prepared->bytes,
                     [this, a, shared](errors::Result<json::Value> out) {
                       finish(a, nullptr, std::move(out), std::move(*shared));
                     });
      },
      [shared](errors::Error refused) { (*shared)(errors::Fail(refused)); });
}

}  // namespace internal::bll
