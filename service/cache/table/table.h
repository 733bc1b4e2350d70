// The cache of worksheet definitions: memory ({project}:{id}), then the Redis hash {project}:table, then
// the platform's table-schema service, written back into Redis on the way. A stored "null" counts as
// missing, like a value that does not decode: both are read again from the platform and replaced.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "apiclient/dataaccess/dataaccess.h"
#include "ctx/context.h"
#include "errors/errors.h"
#include "json/json.h"
#include "service/cache/cache.h"
#include "service/cache/memory.h"
#include "service/cache/shared_entry.h"
#include "service/redisdb/redisdb.h"

namespace service::cache::table {

using DataClient = apiclient::dataaccess::DataAquisitionClient;

// One definition in memory: the value decoded for the read that stored it and its JSON beside it.
using Table = SharedEntry;

using Cache = MemoryCache<std::shared_ptr<const Table>>;
// The process-wide cache (system clock), made on first use.
Cache& DefaultCache();

namespace detail {
using Decode = std::function<errors::Error(const std::string&)>;
// Redis, then the platform (written back once it decodes); `decode` fills the caller's new value.
errors::Result<std::string> Fetch(const ctx::Context& c, redisdb::Client& cli, const DataClient& dc,
                                  const std::string& project, const std::string& id, const Decode& decode);
}  // namespace detail

// Reads the definition of worksheet `id` into `result`. Within 60 seconds of a read it comes from
// memory: a reader that can hold the stored value (see Reuse) receives that value itself, any other
// reader a decode of the stored JSON.
template <class T>
errors::Error GetShared(Cache& mc, const ctx::Context& c, redisdb::Client& cli, const DataClient& dc,
                        const std::string& project, const std::string& id, std::shared_ptr<const T>& result) {
  auto r = ReadShared<T>(
      mc, GetKey(project, id), kEntryExpiration, "解序列化工作表详情错误,{}",
      [&](const detail::Decode& decode) { return detail::Fetch(c, cli, dc, project, id, decode); }, result);
  return r ? nullptr : r.error();
}

template <class T>
errors::Error GetShared(const ctx::Context& c, redisdb::Client& cli, const DataClient& dc, const std::string& project,
                        const std::string& id, std::shared_ptr<const T>& result) {
  return GetShared(DefaultCache(), c, cli, dc, project, id, result);
}

// The same into the caller's own variable, which receives a copy of the value.
template <class T>
errors::Error Get(Cache& mc, const ctx::Context& c, redisdb::Client& cli, const DataClient& dc,
                  const std::string& project, const std::string& id, T& result) {
  std::shared_ptr<const T> p;
  auto err = GetShared(mc, c, cli, dc, project, id, p);
  if (!err) result = *p;
  return err;
}

template <class T>
errors::Error Get(const ctx::Context& c, redisdb::Client& cli, const DataClient& dc, const std::string& project,
                  const std::string& id, T& result) {
  return Get(DefaultCache(), c, cli, dc, project, id, result);
}

}  // namespace service::cache::table
