/*
 * Forwards package listing, installation and progress lookup to the operations client and hands
 * that client's errors back unchanged. An installation first reads its target instance through the
 * reader and takes the group from it, so a bad instance id ends the call before a job is
 * requested.
 */
#include "internal/bll/install.h"

#include "errors/codes.h"

namespace internal::bll {

DriverPackages::DriverPackages(std::shared_ptr<const InstanceReader> instances,
                               std::shared_ptr<const operation::Client> ops)
    : instances_(std::move(instances)), ops_(std::move(ops)) {}

errors::Result<std::pair<int64_t, std::vector<operation::DriverInfo>>> DriverPackages::Query(
    const std::string& project) const {
  auto list = ops_->QueryDriver(project);
  if (!list) return errors::Fail(list.error());
  // The count is taken before the list is moved into the pair, since a moved-from list no longer
  // has a known size.
  auto n = static_cast<int64_t>(list->size());
  return std::make_pair(n, std::move(*list));
}

errors::Result<operation::InstallInfo> DriverPackages::GetInstallInfo(const ctx::Context&,
                                                                      const std::string& job) const {
  return ops_->GetInstallInfo(job);
}

errors::Result<std::string> DriverPackages::Install(const ctx::Context& c, operation::DriverInstallParam p) const {
  if (p.InstanceId.empty()) return errors::Fail(errors::Coded(errors::code::kInstallNoInstance));
  auto instance = instances_->Get(c, p.ProjectId, p.InstanceId);
  // A failed read gets the same code as an empty record below, wrapped around the reader's own
  // error.
  if (!instance) return errors::Fail(errors::WrapCoded(instance.error(), errors::code::kInstallInstance));
  // an installation without a group would serve no instance
  if (instance->ID.empty()) return errors::Fail(errors::WrapCoded(errors::ErrNotFound, errors::code::kInstallInstance));
  p.GroupId = instance->GroupId;
  auto job = ops_->InstallDriver(p);
  if (!job) return errors::Fail(job.error());
  return job->ID;
}

}  // namespace internal::bll
