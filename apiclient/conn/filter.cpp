/*
 * Decides which discovered nodes a call may use by comparing their metadata with a configured map.
 * Metadata wraps that map in a function that logs each node and keeps those Passes accepts.
 */
#include "apiclient/conn/filter.h"

#include <fmt/format.h>

#include "logger/logger.h"

namespace apiclient::filter {
namespace {
// std::map iterates in key order, so equal maps give equal text, such as map[rack:1 zone:a].
std::string MapText(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  for (auto it = m.begin(); it != m.end(); ++it) {
    if (it != m.begin()) out += ' ';
    out += fmt::format("{}:{}", it->first, it->second);
  }
  return out + "]";
}
}  // namespace

bool Passes(const std::map<std::string, std::string>& md, const Node& n) {
  if (md.empty()) return true;
  if (n.Metadata.empty()) return false;
  for (const auto& [k, v] : n.Metadata) {
    auto it = md.find(k);
    // One unmatched key is enough: against {zone:a}, a node with {zone:a, env:x} fails on env.
    if (it == md.end() || it->second != v) return false;
  }
  return true;
}

NodeFilter Metadata(std::map<std::string, std::string> md) {
  return [md = std::move(md)](const ctx::Context& c, const std::vector<Node>& nodes) {
    auto log = logger::WithContext(c);
    log.Debugf("client context: {} metadata {}", "context", MapText(md));
    std::vector<Node> out;
    out.reserve(nodes.size());
    for (const auto& n : nodes) {
      log.Debugf("client metadata nodes, Scheme: {}, Metadata: {}, Address: {}", n.Scheme, MapText(n.Metadata),
                 n.Address);
      if (Passes(md, n)) out.push_back(n);
    }
    return out;
  };
}

}  // namespace apiclient::filter
