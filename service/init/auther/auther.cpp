/*
 * Wires a token authority from the settings: the signing options come from cfg, the Redis client
 * goes into a prefixed store, and the returned object is built over both.
 */
#include "service/init/auther/auther.h"

#include "service/pkg/auth/jwtauth.h"
#include "service/pkg/auth/redisx.h"

namespace service::auther {

std::shared_ptr<auth::Auther> NewAuth(std::shared_ptr<redisdb::Client> cli, const JWTAuth& cfg,
                                      const ctx::Clock& clock) {
  auth::jwtauth::Options o;
  o.method = auth::jwtauth::MethodFromName(cfg.SigningMethod);
  // Takes the setting's bytes as they are, with no hex or base64 decoding.
  o.signing_key.assign(cfg.SigningKey.begin(), cfg.SigningKey.end());
  o.expired = cfg.Expired;
  auto store = std::make_shared<auth::redisx::Store>(std::move(cli), cfg.RedisPrefix);
  return std::make_shared<auth::jwtauth::JWTAuth>(std::move(o), std::move(store), clock);
}

}  // namespace service::auther
