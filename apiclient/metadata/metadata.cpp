/*
 * Stores call metadata in a context and reads it back, with incoming and outgoing sets under
 * separate keys so that neither is mistaken for the other. Setting metadata derives a new context
 * holding the whole given set; nothing is merged from an earlier one.
 */
#include "apiclient/metadata/metadata.h"

#include <algorithm>
#include <cctype>

namespace apiclient::metadata {
namespace {

const ctx::Key<MD> kIncomingKey("grpc-incoming-metadata");
const ctx::Key<MD> kOutgoingKey("grpc-outgoing-metadata");

MD FromPairs(const std::map<std::string, std::string>& pairs) {
  MD md;
  for (auto& [k, v] : pairs) {
    std::string key = k;
    // Keys are lowercased because gRPC metadata keys are lowercase and First matches exactly. The
    // unsigned char parameter matters, as std::tolower is undefined for negative values.
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char ch) { return std::tolower(ch); });
    // Keys that differ only in case collapse to the last in map order: {"A":"1","a":"2"} gives "a"
    // the single value "2".
    md[key] = {v};
  }
  return md;
}

// A missing key, an empty value list and an empty first value all give "", so callers cannot tell
// them apart.
std::string First(const MD& md, const std::string& key) {
  auto it = md.find(key);
  return it == md.end() || it->second.empty() ? std::string() : it->second.front();
}

}  // namespace

const MD* Incoming(const ctx::Context& c) { return c.Value(kIncomingKey); }
const MD* Outgoing(const ctx::Context& c) { return c.Value(kOutgoingKey); }
ctx::Context WithIncoming(const ctx::Context& c, MD md) { return ctx::WithValue(c, kIncomingKey, std::move(md)); }
ctx::Context WithOutgoing(const ctx::Context& c, MD md) { return ctx::WithValue(c, kOutgoingKey, std::move(md)); }

std::string FirstIncoming(const ctx::Context& c, const std::string& key) {
  const MD* md = Incoming(c);
  return md ? First(*md, key) : std::string();
}

errors::Result<MetaData> GetMetaData(const ctx::Context& c) {
  const MD* md = Incoming(c);
  // Only a context with no incoming metadata at all is an error; if just the project or
  // authorization key is missing, that field is empty.
  if (!md) {
    auto e = std::make_shared<errors::ResponseError>();
    e->Message = "无法获取元数据";
    return errors::Fail(e);
  }
  return MetaData{First(*md, kProject), First(*md, kAuthorization)};
}

ctx::Context GetGrpcContext(const ctx::Context& c, const std::map<std::string, std::string>& md) {
  return WithOutgoing(c, FromPairs(md));
}

ctx::Context GetGrpcInContext(const ctx::Context& c, const std::map<std::string, std::string>& md) {
  return WithIncoming(c, FromPairs(md));
}

}  // namespace apiclient::metadata
