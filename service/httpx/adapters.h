// The service's token authority and Redis rate limiter behind the middlewares' interfaces.
#pragma once

#include <memory>

#include "service/httpx/guards.h"

namespace service::auth {
class Auther;
}
namespace service::redisdb {
class Ring;
}

namespace service::httpx {

std::shared_ptr<TokenAuthority> FromAuther(std::shared_ptr<service::auth::Auther> auther);
// The generic cell rate limiter over the rate-limit ring; nullptr for no ring.
std::shared_ptr<RateLimiter> NewRingLimiter(std::shared_ptr<service::redisdb::Ring> ring);

}  // namespace service::httpx
