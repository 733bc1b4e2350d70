// Driver packages: the list the operations service offers a project, the installation of one for a
// driver instance, and the installation's progress. The driver control object offers these three.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/bll/instance_reader.h"
#include "internal/pkg/operation/operation.h"

namespace internal::bll {

class DriverPackages {
 public:
  DriverPackages(std::shared_ptr<const InstanceReader> instances, std::shared_ptr<const operation::Client> ops);

  // The packages and their number.
  errors::Result<std::pair<int64_t, std::vector<operation::DriverInfo>>> Query(const std::string& project) const;
  errors::Result<operation::InstallInfo> GetInstallInfo(const ctx::Context& c, const std::string& job) const;
  // Installs for an instance of the request's project, into the instance's own group whatever the
  // request names; an instance id that names no instance is refused (130010056). The job id.
  errors::Result<std::string> Install(const ctx::Context& c, operation::DriverInstallParam p) const;

 private:
  std::shared_ptr<const InstanceReader> instances_;
  std::shared_ptr<const operation::Client> ops_;
};

}  // namespace internal::bll
