// Driver instances: one row per process of a driver type, keyed by the service id the process connects
// with. The record is what the API answers and, with its tables, the start configuration of a driver.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "internal/model/entity/device.h"
#include "json/json.h"
#include "service/entitys/schema.h"
#include "service/entitys/user.h"
#include "service/ormdb/schema.h"
#include "service/util/timex/json_time.h"

namespace internal::entity {

namespace timex = service::timex;

// A boolean member of a request that remembers whether the caller sent it, so that a partial update can
// leave alone what was not sent. Written only when true; read from a JSON boolean.
struct SentBool : std::optional<bool> {
  using std::optional<bool>::optional;
  bool on() const { return value_or(false); }
  bool operator==(const SentBool&) const = default;
};

}  // namespace internal::entity

template <>
struct json::Codec<internal::entity::SentBool> {
  static constexpr const char* kName = "bool";
  static void Encode(json::Writer& w, const internal::entity::SentBool& v) { w.Bool(v.on()); }
  static json::Error Decode(const json::Value& j, internal::entity::SentBool& v) {
    if (j.is_null()) return nullptr;
    bool b = false;
    if (auto e = json::FromValue(j, b)) return e;
    v = b;
    return nullptr;
  }
  static bool IsEmpty(const internal::entity::SentBool& v) { return !v.on(); }
};

namespace internal::entity {

struct DriverInstance {
  std::string ID;
  std::string Name;
  std::string GroupId;
  std::string DriverType;
  std::optional<bool> Debug;
  std::optional<bool> IsDriverTemplate;
  std::string RunMode;  // one, cluster or node
  std::optional<std::string> UserId;
  std::optional<bool> Disable;
  std::optional<std::string> Device;    // JSON object
  std::optional<std::string> Template;  // JSON object
  std::optional<std::string> Distributed;
  std::string AutoReload;  // JSON object, or empty
  std::optional<timex::Time> CreateTime;

  std::string TableName() const { return "driver_instance"; }
  bool operator==(const DriverInstance&) const = default;
};

ORM_FIELDS(DriverInstance,
           OF(ID, "id", service::ormdb::kPrimaryKey | service::ormdb::kNotNull).Comment("驱动实例唯一标识"),
           OF(Name, "name", service::ormdb::kNotNull | service::ormdb::kUniqueIndex).Comment("驱动实例名称"),
           OF(GroupId, "groupId", service::ormdb::kNotNull).Comment("驱动实例组唯一标识"),
           OF(DriverType, "driverType", service::ormdb::kNotNull).Comment("驱动类型"),
           OF(Debug, "debug").Comment("驱动调试"), OF(IsDriverTemplate, "IsDriverTemplate").Comment("是否是驱动模板"),
           OF(RunMode, "runMode", service::ormdb::kNotNull).Comment("运行模式(one:单实例,cluster:集群,node:集群节点)"),
           OF(UserId, "userId", 0, "varchar(24)").Comment("用户id"), OF(Disable, "disable").Comment("禁用状态"),
           OF(Device, "device").Comment("设备配置"), OF(Template, "template").Comment("模板配置"),
           OF(Distributed, "distributed", service::ormdb::kNotNull).Comment("驱动实例分布"),
           OF(AutoReload, "autoReload").Comment("自动重载"),
           OF(CreateTime, "createTime", service::ormdb::kNotNull | service::ormdb::kAutoCreateTime)
               .Comment("驱动实例创建时间"))

JSON_FIELDS(DriverInstance, JF(ID, "id", json::kOmitEmpty), JF(Name, "name", json::kOmitEmpty),
            JF(GroupId, "groupId", json::kOmitEmpty), JF(DriverType, "driverType", json::kOmitEmpty),
            JF(Debug, "debug", json::kOmitEmpty), JF(IsDriverTemplate, "IsDriverTemplate", json::kOmitEmpty),
            JF(RunMode, "runMode", json::kOmitEmpty), JF(UserId, "userId", json::kOmitEmpty),
            JF(Disable, "disable", json::kOmitEmpty), JF(Device, "device", json::kOmitEmpty),
            JF(Template, "template", json::kOmitEmpty), JF(Distributed, "distributed", json::kOmitEmpty),
            JF(AutoReload, "autoReload", json::kOmitEmpty), JF(CreateTime, "createTime", json::kOmitEmpty))

struct DriverInstanceSchema {
  std::string ID;
  std::string Name;
  std::string GroupId;
  std::string DriverType;
  std::optional<bool> Debug;
  std::string RunMode;
  std::string State;    // container state, not stored
  std::string Version;  // deployed version, not stored
  std::optional<service::entitys::UserSchema> User;
  SentBool Disable;
  SentBool IsDriverTemplate;
  Object Device;
  Object Template;
  std::string CreateTime;
  std::string Url;  // not stored
  Object AutoReload;
  std::string Distributed;
  List<TableSchema> Tables;  // the tables assigned to the instance, not stored

  // Always sets disable and isDriverTemplate (false when left out); a partial update that must not touch
  // them when the caller did not send them resets the row's members where Disable / IsDriverTemplate
  // hold no value.
  errors::Result<DriverInstance> ToEntity() const;
  // Fills this record from the row; a null row leaves it as it is.
  errors::Result<DriverInstanceSchema*> FromEntity(const DriverInstance* e);
};

JSON_FIELDS(DriverInstanceSchema, JF(ID, "id", json::kOmitEmpty), JF(Name, "name", json::kOmitEmpty),
            JF(GroupId, "groupId", json::kOmitEmpty), JF(DriverType, "driverType", json::kOmitEmpty),
            JF(Debug, "debug", json::kOmitEmpty), JF(RunMode, "runMode", json::kOmitEmpty),
            JF(State, "state", json::kOmitEmpty), JF(Version, "version", json::kOmitEmpty),
            JF(User, "user", json::kOmitEmpty), JF(Disable, "disable", json::kOmitEmpty),
            JF(IsDriverTemplate, "isDriverTemplate", json::kOmitEmpty), JF(Device, "device", json::kOmitEmpty),
            JF(Template, "template", json::kOmitEmpty), JF(CreateTime, "createTime", json::kOmitEmpty),
            JF(Url, "url", json::kOmitEmpty), JF(AutoReload, "autoReload", json::kOmitEmpty),
            JF(Distributed, "distributed", json::kOmitEmpty), JF(Tables, "tables"))

}  // namespace internal::entity
