/*
 * Renders the settings as one line of text with the key pair masked, and chooses the metadata that
 * applies to a service.
 */
#include "apiclient/conn/config.h"

#include <fmt/format.h>

namespace apiclient::config {
namespace {

// Pairs come out in key order: a=1 and b=2 give "map[a:1 b:2]", and an empty map gives "map[]".
std::string MapText(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += fmt::format("{}:{}", k, v);
  }
  return out + "]";
}

// The mask has a fixed length and so does not reveal the key's; an unset key stays visibly empty.
std::string Secret(const std::string& s) { return s.empty() ? std::string() : std::string("******"); }

}  // namespace

std::string Masked(const Config& c) {
  std::string services = "map[";
  bool first = true;
  for (const auto& [name, s] : c.Services) {
    if (!first) services += ' ';
    first = false;
    services += fmt::format("{}:{{Metadata:{}}}", name, MapText(s.Metadata));
  }
  services += "]";
  return fmt::format(
      "{{EtcdConfig:{} Metadata:{} Services:{} Type:{} ProjectId:{} AK:{} SK:{} Timeout:{} Limit:{} Debug:{}}}",
      c.EtcdConfig, MapText(c.Metadata), services, c.Type, c.ProjectId, Secret(c.AK), Secret(c.SK), c.Timeout, c.Limit,
      c.Debug);
}

// A service's own metadata replaces the general one entirely, without merging; an empty one falls
// back to it. The reference points into c, which must outlive its use.
const std::map<std::string, std::string>& FilterOf(const Config& c, const std::string& service) {
  auto it = c.Services.find(service);
  if (it != c.Services.end() && !it->second.Metadata.empty()) return it->second.Metadata;
  return c.Metadata;
}

}  // namespace apiclient::config
