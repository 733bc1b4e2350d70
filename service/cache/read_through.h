// The read-through of one platform record by project and id: memory ({project}:{id}), then the Redis
// hash {project}:{word}, then the data client's Get of `tableName`, with a write-back of the kind's own.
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
#include "service/redisdb/redisdb.h"

namespace service::cache {

using DataClient = apiclient::dataaccess::DataAquisitionClient;

// Records are shared read-only by the cache and every reader.
template <class R>
using RecordCache = MemoryCache<std::shared_ptr<const R>>;

template <class R>
struct Kind {
  std::string word;       // ends the Redis hash name
  std::string tableName;  // of the data client
  // Stores what the platform returned; `replace`: Redis held a value that did not decode.
  std::function<errors::Error(const ctx::Context&, redisdb::Client&, const std::string& project, const std::string& id,
                              const std::string& bytes, const R& rec, bool replace)>
      writeBack;
  // Applied to every record before anyone sees it.
  std::function<void(R&)> prepare;
};

template <class R>
errors::Result<std::shared_ptr<const R>> ReadThrough(RecordCache<R>& mc, const Kind<R>& kind, const ctx::Context& c,
                                                     redisdb::Client& cli, const DataClient& dc,
                                                     const std::string& project, const std::string& id) {
  const std::string key = GetKey(project, id);
  if (auto hit = mc.Get(key); hit && *hit) return *hit;

  auto rec = std::make_shared<R>();
  bool replace = false;
  auto got = cli.HGet(c, GetKey(project, kind.word), id);
  if (!got && !IsMiss(got.error())) {
    return errors::Fail(errors::Errorf("查询内存数据库错误,{}", errors::Text(got.error())));
  }
  bool fromRedis = false;
  if (got) {
    if (!json::Unmarshal(*got, *rec)) {
      fromRedis = true;
    } else {
      // What does not decode is read again from the platform and replaced.
      replace = true;
      rec = std::make_shared<R>();
    }
  }
  if (!fromRedis) {
    auto bytes = dc.Get(c, kind.tableName, project, id, rec.get());
    if (!bytes) return errors::Fail(errors::Errorf("查询接口错误,{}", errors::Text(bytes.error())));
    if (kind.prepare) kind.prepare(*rec);
    if (auto err = kind.writeBack(c, cli, project, id, *bytes, *rec, replace)) {
      return errors::Fail(errors::Errorf("更新内存数据库错误,{}", errors::Text(err)));
    }
  } else if (kind.prepare) {
    kind.prepare(*rec);
  }
  std::shared_ptr<const R> out = std::move(rec);
  mc.Set(key, out, kEntryExpiration);
  return out;
}

}  // namespace service::cache
