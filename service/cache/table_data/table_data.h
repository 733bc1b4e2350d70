// The cache of table records (one row of a worksheet, a device most often): memory, then the Redis hash
// {project}:{table}, then the platform's table-data service, written back into Redis on the way.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "apiclient/dataaccess/dataaccess.h"
#include "ctx/context.h"
#include "errors/errors.h"
#include "json/json.h"
#include "service/cache/cache.h"
#include "service/cache/memory.h"
#include "service/cache/shared_entry.h"
#include "service/redisdb/redisdb.h"
#include "service/util/formatx/formatx.h"

namespace service::cache::table_data {

using DataClient = apiclient::dataaccess::DataAquisitionClient;

// One record in memory: the value decoded for the read that stored it, shared read-only with every
// later reader of the same type, and the record's JSON beside it for readers of another type.
using TableData = SharedEntry;

using Cache = MemoryCache<std::shared_ptr<const TableData>>;
// The process-wide cache (system clock), made on first use.
Cache& DefaultCache();

namespace detail {

using Decode = std::function<errors::Error(const std::string&)>;
// Redis, then the platform (written back once it decodes); `decode` fills the caller's new value.
errors::Result<std::string> Fetch(const ctx::Context& c, redisdb::Client& cli, const DataClient& dc,
                                  const std::string& project, const std::string& tableName, const std::string& id,
                                  const Decode& decode);

}  // namespace detail

// The Redis write-back: sets the field id of {project}:{tableName}; only the server's OK counts as done.
errors::Error set(const ctx::Context& c, redisdb::Client& cli, const std::string& project, const std::string& tableName,
                  const std::string& id, const std::string& dataBytes);
template <class I>
errors::Error set(const ctx::Context& c, redisdb::Client& cli, const std::string& project, const std::string& tableName,
                  const I& idRaw,
                  const std::string& dataBytes) requires(!std::is_convertible_v<const I&, const std::string&>) {
  return set(c, cli, project, tableName, service::formatx::InterfaceTypeToString(idRaw), dataBytes);
}

// Reads the record `idRaw` (any value; it becomes text as InterfaceTypeToString gives it) of worksheet
// `tableName` into `result` and gives its JSON. Within 60 seconds of a read the record comes from
// memory: a reader of the stored value's type (or a generic JSON value reading a map or list) receives
// the stored value itself, any other reader a decode of the stored JSON.
template <class T, class I>
errors::Result<std::string> GetShared(Cache& mc, const ctx::Context& c, redisdb::Client& cli, const DataClient& dc,
                                      const std::string& project, const std::string& tableName, const I& idRaw,
                                      std::shared_ptr<const T>& result) {
  const std::string id = service::formatx::InterfaceTypeToString(idRaw);
  const std::string key = GetKey(project, tableName, id);

  return ReadShared<T>(
      mc, key, kEntryExpiration, "解序列化工作表详情错误,{}",
      [&](const detail::Decode& decode) { return detail::Fetch(c, cli, dc, project, tableName, id, decode); }, result);
}

template <class T, class I>
errors::Result<std::string> GetShared(const ctx::Context& c, redisdb::Client& cli, const DataClient& dc,
                                      const std::string& project, const std::string& tableName, const I& idRaw,
                                      std::shared_ptr<const T>& result) {
  return GetShared(DefaultCache(), c, cli, dc, project, tableName, idRaw, result);
}

// The same into the caller's own variable, which receives a copy of the value.
template <class T, class I>
errors::Result<std::string> Get(Cache& mc, const ctx::Context& c, redisdb::Client& cli, const DataClient& dc,
                                const std::string& project, const std::string& tableName, const I& idRaw, T& result) {
  std::shared_ptr<const T> p;
  auto r = GetShared(mc, c, cli, dc, project, tableName, idRaw, p);
  if (r) result = *p;
  return r;
}

template <class T, class I>
errors::Result<std::string> Get(const ctx::Context& c, redisdb::Client& cli, const DataClient& dc,
                                const std::string& project, const std::string& tableName, const I& idRaw, T& result) {
  return Get(DefaultCache(), c, cli, dc, project, tableName, idRaw, result);
}

}  // namespace service::cache::table_data
