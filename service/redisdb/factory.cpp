/*
 * Builds the configured Redis clients and pairs each with a cleanup function that closes it and
 * logs a failed close. The main client is checked with a PING before it is handed out; the rate
 * limiter's ring is returned without such a check. The cleanup functions share ownership, so a
 * client lives at least as long as its cleanup.
 */
#include <cctype>

#include "logger/logger.h"
#include "service/redisdb/redisdb.h"
#include "service/redisdb/scripts.h"

namespace service::redisdb {
namespace {

std::string Upper(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

}  // namespace

errors::Result<std::tuple<std::shared_ptr<Client>, CleanupFunc>> NewRedisDB(const Redis& cfg) {
  (void)UnlockScript();
  Options o;
  o.password = cfg.Password;
  o.pool_size = cfg.PoolSize;
  std::shared_ptr<Client> cli;
  // Case does not matter; any value other than cluster selects the single-server client, which
  // uses just the first address.
  if (Upper(cfg.Type) == "CLUSTER") {
    cli = std::make_shared<RedisClusterClient>(cfg.Addrs, o);
  } else {
    if (cfg.Addrs.empty()) return errors::Fail(errors::Plain("Redis客户端Ping错误: 未配置Redis地址"));
    cli = std::make_shared<RedisClient>(cfg.Addrs.front(), o);
  }
  // Forces a connection now, so a wrong address or password shows when the client is built.
  if (auto r = cli->Do(ctx::Context::Background(), {"PING"}); !r) {
    (void)cli->Close();
    return errors::Fail(errors::WrapText(r.error(), fmt::format("Redis客户端Ping错误: {}", r.error())));
  }
  CleanupFunc cleanup = [cli] {
    if (auto e = cli->Close()) {
      logger::WithContext(logger::NewErrorContext(ctx::Context::Background(), e)).Errorf("关闭redis错误");
    }
  };
  return std::make_tuple(cli, std::move(cleanup));
}

errors::Result<std::tuple<std::shared_ptr<Ring>, CleanupFunc>> NewRing(const RateLimiter& rl, const Redis& cfg) {
  // A disabled limiter yields a null ring and a cleanup that does nothing, so the cleanup can be
  // called either way.
  if (!rl.Enable) return std::make_tuple(std::shared_ptr<Ring>(), CleanupFunc([] {}));
  Options o;
  o.password = cfg.Password;
  o.db = rl.RedisDB;
  // The ring's own time limits: quicker than the main client, since every limited request waits on it.
  o.dial_timeout = std::chrono::seconds(5);
  o.read_timeout = std::chrono::seconds(3);
  o.write_timeout = std::chrono::seconds(3);
  auto ring = std::make_shared<Ring>(cfg.Addrs, o);
  CleanupFunc cleanup = [ring] {
    if (auto e = ring->Close()) {
      logger::WithContext(logger::NewErrorContext(ctx::Context::Background(), e)).Errorf("关闭redis ring错误");
    }
  };
  return std::make_tuple(ring, std::move(cleanup));
}

}  // namespace service::redisdb
