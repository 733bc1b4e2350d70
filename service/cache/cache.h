// What the platform data caches share: key joining, the test that tells a Redis miss from a Redis
// failure, and the write-back of one record into a project's hash.
#pragma once

#include <string>
#include <string_view>

#include "ctx/context.h"
#include "errors/errors.h"
#include "service/redisdb/redisdb.h"

namespace service::cache {

// The parts joined with ":", nothing escaped; empty parts leave empty segments.
template <class... P>
std::string GetKey(const P&... parts) {
  std::string out;
  bool first = true;
  ((out += (first ? "" : ":"), out += std::string_view(parts), first = false), ...);
  return out;
}

// A missing hash or field: the one Redis error that sends a read on to the platform.
inline bool IsMiss(const errors::Error& e) { return redisdb::IsNil(e); }

// Sets the field `id` of the hash {project}:{tableName} to the bytes as they are. The reply's value is
// not looked at.
errors::Error Update(const ctx::Context& c, redisdb::Client& cli, const std::string& project,
                     const std::string& tableName, const std::string& id, const std::string& dataBytes);

}  // namespace service::cache
