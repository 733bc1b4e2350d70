/*
 * Converts a driver instance between its API record and its stored row. Members whose conversion
 * can fail go through one Conv per call, whose error is checked once before the result is handed
 * out.
 */
#include "internal/model/entity/driver_instance.h"

#include "errors/codes.h"

namespace internal::entity {

errors::Result<DriverInstance> DriverInstanceSchema::ToEntity() const {
  DriverInstance row;
  service::entitys::Conv c(errors::code::kDriverInstanceField);
  c.IfSet(row.ID, ID).IfSet(row.Name, Name).IfSet(row.GroupId, GroupId).IfSet(row.DriverType, DriverType);
  c.IfSet(row.RunMode, RunMode);
  // A user with an empty id still sets the column; only a missing user leaves it unset.
  if (User) row.UserId = User->ID;
  c.IfSet(row.Distributed, Distributed);
  // written on every write, so a create without them stores false
  row.Disable = Disable.on();
  row.IsDriverTemplate = IsDriverTemplate.on();
  row.Debug = Debug;
  c.JSON(row.Device, Device, "device").JSON(row.Template, Template, "template");
  c.Time(row.CreateTime, CreateTime, "createTime");
  c.JSONText(row.AutoReload, AutoReload, "autoReload");
  if (c.Err()) return errors::Fail(c.Err());
  return row;
}

errors::Result<DriverInstanceSchema*> DriverInstanceSchema::FromEntity(const DriverInstance* e) {
  if (!e) return this;
  // Filling a copy keeps this record unchanged on failure and carries over what the row lacks,
  // such as State and Tables.
  DriverInstanceSchema s = *this;
  s.ID = e->ID;
  s.Name = e->Name;
  s.GroupId = e->GroupId;
  s.DriverType = e->DriverType;
  s.RunMode = e->RunMode;
  s.Debug = e->Debug;
  // An unset column keeps the record's flag, including whether it was sent.
  if (e->Disable) s.Disable = *e->Disable;
  if (e->IsDriverTemplate) s.IsDriverTemplate = *e->IsDriverTemplate;
  if (e->Distributed) s.Distributed = *e->Distributed;
  service::entitys::Conv c(errors::code::kDriverInstanceField);
  c.JSON(s.Device, e->Device, "device").JSON(s.Template, e->Template, "template");
  c.JSONTextIfNotEmpty(s.AutoReload, e->AutoReload, "autoReload");
  if (c.Err()) return errors::Fail(c.Err());
  if (e->UserId) {
    s.User = service::entitys::UserSchema{};
    s.User->ID = *e->UserId;
  }
  c.Time(s.CreateTime, e->CreateTime);
  *this = std::move(s);
  return this;
}

}  // namespace internal::entity
