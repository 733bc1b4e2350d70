// The revocation list in Redis: one key per revoked token, the prefix followed by the whole token
// text, value "1", expiring when the token would have.
#pragma once

#include <memory>
#include <string>

#include "service/pkg/auth/auth.h"
#include "service/redisdb/redisdb.h"

namespace service::auth::redisx {

class Store final : public Storer {
 public:
  Store(std::shared_ptr<redisdb::Client> cli, std::string prefix) : Cli(std::move(cli)), Prefix(std::move(prefix)) {}

  errors::Result<bool> Check(const ctx::Context& c, const std::string& token) override;
  // expiry 0: the entry never expires.
  errors::Error Set(const ctx::Context& c, const std::string& token, std::chrono::nanoseconds expiry) override;
  // Whether an entry was removed.
  errors::Result<bool> Delete(const ctx::Context& c, const std::string& token);

  std::shared_ptr<redisdb::Client> Cli;
  std::string Prefix;
};

}  // namespace service::auth::redisx
