// HTTP handlers through which users and front ends control drivers: reload a group, list the connected
// drivers, services and placements, run commands, batches and data-point writes, read batch results,
// fetch a driver's schema, send debug data, list and install driver packages, and forward an HTTP call
// to a driver. Each collects its inputs from the request and calls one operation of the driver control
// object; the ones that wait for a driver suspend the request instead of holding a worker.
#pragma once

#include <memory>
#include <string>

#include "internal/bll/driver.h"
#include "internal/bll/install.h"
#include "service/httpx/request.h"
#include "service/pkg/auth/auth.h"

namespace internal::api {

using service::httpx::Request;

class Driver {
 public:
  Driver(std::shared_ptr<service::auth::Auther> auth, std::shared_ptr<bll::Driver> driver,
         std::shared_ptr<const bll::DriverPackages> packages, std::chrono::seconds proxyTimeout)
      : Auth(std::move(auth)),
        DriverBll(std::move(driver)),
        Packages(std::move(packages)),
        proxy_timeout_(proxyTimeout) {}

  void Reload(Request& r) const;
  void FindDrivers(Request& r) const;
  void FindDriverService(Request& r) const;
  void FindDriverMapping(Request& r) const;
  void Run(Request& r) const;
  void BatchRun(Request& r) const;
  void GetBatchRunLog(Request& r) const;
  void WriteTag(Request& r) const;
  // The schema text itself, as JavaScript, not JSON.
  void Schema(Request& r) const;
  void Debug(Request& r) const;
  // The installable packages, with their number in the header "Count".
  void Query(Request& r) const;
  void GetInstallInfo(Request& r) const;
  // For the request's project whatever the body names; not cut short when the client leaves.
  void Install(Request& r) const;
  // Not cut short when the client leaves; bounded by the service's timeout.
  void HttpProxy(Request& r) const;

  std::shared_ptr<service::auth::Auther> Auth;
  std::shared_ptr<bll::Driver> DriverBll;
  std::shared_ptr<const bll::DriverPackages> Packages;

 private:
  std::chrono::seconds proxy_timeout_;
};

// The request's headers for a driver's HTTP proxy, without credentials (Authorization, Cookie, Proxy-*)
// and without the hop-by-hop fields.
bll::HeaderMap ProxyHeaders(const Request& r);

}  // namespace internal::api
