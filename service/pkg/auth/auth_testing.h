// Token authorities for tests and benchmarks: signed tokens with a fixed key and no revocation list.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "service/pkg/auth/jwtauth.h"

namespace service::auth::testing {

// A revocation list that has revoked nothing.
class NoRevocations final : public Storer {
 public:
  errors::Result<bool> Check(const ctx::Context&, const std::string&) override { return false; }
  errors::Error Set(const ctx::Context&, const std::string&, std::chrono::nanoseconds) override { return nullptr; }
};

// Tokens signed with `key`, valid for an hour.
inline std::shared_ptr<jwtauth::JWTAuth> NewTestAuth(const std::string& key) {
  jwtauth::Options o;
  o.signing_key.assign(key.begin(), key.end());
  o.expired = 3600;
  return std::make_shared<jwtauth::JWTAuth>(o, std::make_shared<NoRevocations>());
}

}  // namespace service::auth::testing
