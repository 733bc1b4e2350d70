// Driver instances: new ones are checked and completed, renames checked, reads join the creating user,
// queries may merge the running state of each instance's container from the operations service, and a
// deleted instance's deployment is removed. Also the group reads the driver link relies on.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ctx/clock.h"
#include "internal/bll/instance_reader.h"
#include "internal/model/model/driver_instance_store.h"
#include "internal/pkg/operation/operation.h"

namespace internal::bll {

using service::ormdb::QueryOption;

class DriverInstanceBase final : public InstanceReader {
 public:
  DriverInstanceBase(std::shared_ptr<model::DriverInstance> model, std::shared_ptr<const operation::Client> ops,
                     const ctx::Clock& clock = ctx::SystemClock());

  // Fills an empty id and group id with new object ids (kept in the caller's record even when a check
  // fails), checks driver type, run mode, distribution, id and name, and stores the instance with `user`
  // as its creator.
  errors::Error Create(const ctx::Context& c, const std::string& project, const std::string& user,
                       entity::DriverInstanceSchema& record) const;
  // Writes only the members the record carries (an absent "disable" leaves the stored one).
  errors::Error Update(const ctx::Context& c, const std::string& project, const std::string& id,
                       entity::DriverInstanceSchema record) const;
  errors::Error Replace(const ctx::Context& c, const std::string& project, const std::string& id,
                        entity::DriverInstanceSchema record) const;
  errors::Result<entity::DriverInstanceSchema> Get(const ctx::Context& c, const std::string& project,
                                                   const std::string& id) const override;
  errors::Result<entity::DriverInstance> GetRow(const ctx::Context& c, const std::string& project,
                                                const std::string& id) const override;
  // A projection member "state" is taken out of the query; when it is 1, every record gets the state and
  // version of its container as the operations service lists them ("none", "v4.0.0" when not listed).
  errors::Result<model::QueryResult<entity::DriverInstanceSchema>> Query(const ctx::Context& c,
                                                                         const std::string& project,
                                                                         QueryOption& q) const;
  // The row goes first, then its deployment; a failed removal leaves the row deleted.
  errors::Error Delete(const ctx::Context& c, const std::string& project, const std::string& id) const;

  errors::Result<std::vector<entity::DriverInstanceSchema>> QueryInstance(const ctx::Context& c,
                                                                          const std::string& project,
                                                                          const std::string& group) const override;
  errors::Result<std::vector<entity::DriverInstanceSchema>> QueryOneOrClusterInstance(
      const ctx::Context& c, const std::string& project, const std::string& group) const override;
  // The ids of the group's disabled instances.
  errors::Result<std::vector<std::string>> QueryDisabledInstance(const std::string& project,
                                                                 const std::string& group) const;

  // The name of an instance's container in the operations service.
  static std::string ContainerName(const std::string& project, const std::string& id, const std::string& driverType);

  std::shared_ptr<model::DriverInstance> DriverInstanceModel;

 private:
  std::shared_ptr<const operation::Client> ops_;
  const ctx::Clock* clock_;
};

class Driver;  // the driver control object

// The instance logic as the instance gRPC service holds it.
struct DriverInstance {
  std::shared_ptr<bll::DriverInstanceBase> DriverInstanceBase;
  std::shared_ptr<Driver> DriverBll;

  errors::Error Create(const ctx::Context& c, const std::string& project, const std::string& user,
                       entity::DriverInstanceSchema& record) const {
    return DriverInstanceBase->Create(c, project, user, record);
  }
  errors::Error Update(const ctx::Context& c, const std::string& project, const std::string& id,
                       const entity::DriverInstanceSchema& record) const {
    return DriverInstanceBase->Update(c, project, id, record);
  }
  errors::Error Replace(const ctx::Context& c, const std::string& project, const std::string& id,
                        const entity::DriverInstanceSchema& record) const {
    return DriverInstanceBase->Replace(c, project, id, record);
  }
  errors::Result<entity::DriverInstanceSchema> Get(const ctx::Context& c, const std::string& project,
                                                   const std::string& id) const {
    return DriverInstanceBase->Get(c, project, id);
  }
  errors::Result<model::QueryResult<entity::DriverInstanceSchema>> Query(const ctx::Context& c,
                                                                         const std::string& project,
                                                                         QueryOption& q) const {
    return DriverInstanceBase->Query(c, project, q);
  }
  errors::Error Delete(const ctx::Context& c, const std::string& project, const std::string& id) const {
    return DriverInstanceBase->Delete(c, project, id);
  }
};

}  // namespace internal::bll
