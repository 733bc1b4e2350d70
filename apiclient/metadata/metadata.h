// The platform's request context in gRPC metadata: the caller's token and project on incoming calls,
// and the metadata that outgoing platform calls send. Both travel in the ctx::Context; the gRPC layers
// copy them from the server context and onto the client context.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "ctx/context.h"
#include "errors/errors.h"
#include "json/json.h"

namespace apiclient::metadata {

// gRPC metadata: lower-case keys, each with its values in order.
using MD = std::map<std::string, std::vector<std::string>>;

inline constexpr const char* kAuthorization = "authorization";
inline constexpr const char* kProject = "x-request-project";

struct MetaData {
  std::string ProjectId;
  std::string Token;
};
JSON_FIELDS(MetaData, JF(ProjectId, "projectId"), JF(Token, "token"))

// The caller's token and project; an error only when the context carries no incoming metadata.
errors::Result<MetaData> GetMetaData(const ctx::Context& c);
// A context whose outgoing metadata is exactly `md` (keys lower-cased); what was there is dropped.
ctx::Context GetGrpcContext(const ctx::Context& c, const std::map<std::string, std::string>& md);
// A context whose incoming metadata is exactly `md` (keys lower-cased).
ctx::Context GetGrpcInContext(const ctx::Context& c, const std::map<std::string, std::string>& md);

// What the gRPC layers read and set.
const MD* Incoming(const ctx::Context& c);
const MD* Outgoing(const ctx::Context& c);
ctx::Context WithIncoming(const ctx::Context& c, MD md);
ctx::Context WithOutgoing(const ctx::Context& c, MD md);
// The first value of a key of the incoming metadata, or empty.
std::string FirstIncoming(const ctx::Context& c, const std::string& key);

}  // namespace apiclient::metadata
