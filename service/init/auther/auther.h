// Builds the service's token authority from the settings.
#pragma once

#include <memory>
#include <string>

#include "ctx/clock.h"
#include "json/json.h"
#include "service/pkg/auth/auth.h"
#include "service/redisdb/redisdb.h"

namespace service::auther {

// Settings section JWTAuth. Enable, Store, FilePath and RedisDB are not read: the authority is always
// built over the Redis client.
struct JWTAuth {
  bool Enable = false;
  std::string SigningMethod;  // "HS256", "HS384"; anything else HS512
  std::string SigningKey;     // secret
  int64_t Expired = 0;        // seconds
  std::string Store;
  std::string FilePath;
  int64_t RedisDB = 0;
  std::string RedisPrefix;
};
JSON_FIELDS(JWTAuth, JF(Enable), JF(SigningMethod), JF(SigningKey), JF(Expired), JF(Store), JF(FilePath), JF(RedisDB),
            JF(RedisPrefix))

std::shared_ptr<auth::Auther> NewAuth(std::shared_ptr<redisdb::Client> cli, const JWTAuth& cfg,
                                      const ctx::Clock& clock = ctx::SystemClock());

}  // namespace service::auther
