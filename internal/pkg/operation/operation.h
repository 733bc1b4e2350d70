// The client of the platform's operations service: the driver packages a project can install, the
// installation of one for an instance and its progress, the deployed services with their state, and
// the removal of a deployment. Every call is signed with the deployment's RSA key, has a fixed time limit
// and does not follow the caller's context; each call reports its failures with its own codes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "errors/codes.h"
#include "errors/errors.h"
#include "json/json.h"

namespace internal::operation {

// The operations service inside the deployment, used when no address is configured.
inline constexpr const char* kDefaultAddress = "http://operation:10088";

struct Settings {
  std::string Address;     // base address; paths are appended to it as they are
  std::string PrivateKey;  // PEM text of the PKCS#1 RSA key the service checks the signature with
  std::chrono::milliseconds Timeout{std::chrono::seconds(60)};
};

// One installable driver package.
struct DriverInfo {
  std::string Name;
  std::string DriverId;    // driver type
  std::string DriverType;  // category of driver
  std::string Description;
  std::string Version;
  std::string LocalVersion;
  std::string Url;
  std::string GroupName;  // not in JSON
  bool operator==(const DriverInfo&) const = default;
};
JSON_FIELDS(DriverInfo, JF(Name, "name"), JF(DriverId, "driverId"), JF(DriverType, "driverType"),
            JF(Description, "description"), JF(Version, "version"), JF(LocalVersion, "localVersion"), JF(Url, "url"))

struct DriverInstallParam {
  std::string Id;
  std::string ProjectId;
  std::string URL;
  std::string InstanceId;
  std::string GroupId;
  bool operator==(const DriverInstallParam&) const = default;
};
JSON_FIELDS(DriverInstallParam, JF(Id, "id"), JF(ProjectId, "projectId"), JF(URL, "url"), JF(InstanceId, "instanceId"),
            JF(GroupId, "groupId"))

struct DownloadStage {
  double Progress = 0;
  std::string URL;
  std::string Err;
};
JSON_FIELDS(DownloadStage, JF(Progress, "progress"), JF(URL, "url"), JF(Err, "err", json::kOmitEmpty))

struct InstallStage {
  double Progress = 0;
  std::string Name;
  std::string Err;
};
JSON_FIELDS(InstallStage, JF(Progress, "progress"), JF(Name, "name"), JF(Err, "err", json::kOmitEmpty))

struct RunStage {
  double Progress = 0;
  std::string Name;
  std::string OutInfo;
  std::string Err;
};
JSON_FIELDS(RunStage, JF(Progress, "progress"), JF(Name, "name"), JF(OutInfo, "outInfo"),
            JF(Err, "err", json::kOmitEmpty))

// The progress of one installation job.
struct InstallInfo {
  std::string ID;
  std::string Err;
  std::optional<DownloadStage> Download;
  std::optional<InstallStage> Install;
  std::optional<RunStage> Run;
};
JSON_FIELDS(InstallInfo, JF(ID, "id"), JF(Err, "err", json::kOmitEmpty), JF(Download, "download", json::kOmitEmpty),
            JF(Install, "install", json::kOmitEmpty), JF(Run, "run", json::kOmitEmpty))

struct ServiceJson {
  std::string Name;
  std::string State;
  std::string Version;
};
JSON_FIELDS(ServiceJson, JF(Name, "name"), JF(State, "state"), JF(Version, "version"))

// The deployed services and the runtime they run in ("k3s", "docker", "windows", ...).
struct ServiceInfo {
  std::string RunEnv;
  std::vector<ServiceJson> Services;
};
JSON_FIELDS(ServiceInfo, JF(RunEnv, "runEnv"), JF(Services, "services"))

struct IDResult {
  std::string ID;
};
JSON_FIELDS(IDResult, JF(ID, "id"))

// The service's error answer.
struct ErrorDetail {
  int64_t Code = 0;
  std::string Message;
};
JSON_FIELDS(ErrorDetail, JF(Code, "code"), JF(Message, "message"))
struct ErrorResult {
  ErrorDetail Error;
};
JSON_FIELDS(ErrorResult, JF(Error, "error"))

// A call's codes: a request that cannot be signed, one that fails to be sent or answered (none: that
// error as it is), an error answer that is no JSON, and the service's own error answer (its message).
struct CallCodes {
  errors::code::Row signature;
  std::optional<errors::code::Row> request;
  errors::code::Row notJSON;
  errors::code::Detailed answer;
};

class Client {
 public:
  explicit Client(Settings s);

  // The packages the project can install (130010045 to 130010048).
  errors::Result<std::vector<DriverInfo>> QueryDriver(const std::string& projectId) const;
  // The progress of an installation job (130010045 to 130010048).
  errors::Result<InstallInfo> GetInstallInfo(const std::string& jobId) const;
  // Starts an installation; the answer names its job (130010045 to 130010048).
  errors::Result<IDResult> InstallDriver(const DriverInstallParam& p) const;
  // The deployed services (130030021 to 130030023; a failed request as it is).
  errors::Result<ServiceInfo> QueryService() const;
  // Removes the deployment of a container (130030024 to 130030026; a failed request as it is).
  errors::Error DeleteDriver(const std::string& container) const;

  // The base address the calls go to.
  std::string Address() const;

 private:
  struct Reply {
    long status = 0;
    std::string contentType;
    std::string body;
  };
  // Signs, sends and checks the answer; the body of a success is decoded into `answer` when given.
  template <class Answer>
  errors::Error Call(const CallCodes& codes, const char* method, const std::string& path,
                     std::vector<std::pair<std::string, std::string>> query, const std::string* body,
                     Answer* answer) const;
  errors::Result<Reply> Send(const char* method, const std::string& url, const std::string* body) const;

  Settings s_;
};

// Percent-encoding of a path segment (everything but letters, digits and "-._~"), and of a query text
// the way HTML forms write it (a blank as "+").
std::string PathEscape(std::string_view s);
std::string QueryEscape(std::string_view s);

}  // namespace internal::operation
