/*
 * Maps the revocation list onto single Redis commands; a failed command comes back as an error and
 * never as "not revoked", so the caller can refuse the token.
 */
#include "service/pkg/auth/redisx.h"

namespace service::auth::redisx {

errors::Result<bool> Store::Check(const ctx::Context& c, const std::string& token) {
  auto n = Cli->Exists(c, {Prefix + token});
  if (!n) return errors::Fail(n.error());
  return *n > 0;
}

errors::Error Store::Set(const ctx::Context& c, const std::string& token, std::chrono::nanoseconds expiry) {
  // The value is never read back: Check asks only whether the key exists.
  auto r = Cli->Set(c, Prefix + token, "1", expiry);
  return r ? nullptr : r.error();
}

errors::Result<bool> Store::Delete(const ctx::Context& c, const std::string& token) {
  auto n = Cli->Del(c, {Prefix + token});
  if (!n) return errors::Fail(n.error());
  return *n > 0;
}

}  // namespace service::auth::redisx
