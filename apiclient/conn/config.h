// The platform client's settings: what every connection to a platform service reads.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "json/json.h"

namespace apiclient::config {

// The kind of key pair the client exchanges for its token: "tenant" or "project".
using KeyType = std::string;
inline constexpr const char* kTenant = "tenant";
inline constexpr const char* kProject = "project";

struct Service {
  std::map<std::string, std::string> Metadata;  // node filter of this one service
};
JSON_FIELDS(Service, JF(Metadata, "metadata"))

struct Config {
  std::string EtcdConfig;
  std::map<std::string, std::string> Metadata;  // node filter of every service
  std::map<std::string, Service> Services;
  KeyType Type;
  std::string ProjectId;
  std::string AK;
  std::string SK;
  uint64_t Timeout = 0;  // seconds
  int64_t Limit = 0;     // MiB
  bool Debug = false;
};
JSON_FIELDS(Config, JF(EtcdConfig, "etcdConfig"), JF(Metadata, "metadata"), JF(Services, "services"), JF(Type, "type"),
            JF(ProjectId, "projectId"), JF(AK, "ak"), JF(SK, "sk"), JF(Timeout, "timeout"), JF(Limit, "limit"),
            JF(Debug, "debug"))

// The settings as log records show them: every member by name, the keys masked when set.
std::string Masked(const Config& c);

// The node filter of one service: its own non-empty map, else the common one.
const std::map<std::string, std::string>& FilterOf(const Config& c, const std::string& service);

}  // namespace apiclient::config
