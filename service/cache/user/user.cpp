#include "service/cache/user/user.h"

#include <fmt/format.h>

#include "service/redisdb/scripts.h"

namespace service::cache::user {

Cache& DefaultCache() {
  static Cache* c = new Cache(ctx::SystemClock(), kDefaultExpiration, kCleanupInterval);
  return *c;
}

namespace {

// Password material never goes into Redis or into memory.
void DropSecrets(service::entitys::UserSchema& u) {
  u.Password.clear();
  u.PasswordSum.clear();
  u.OldPassword.clear();
  u.NewPassword.clear();
  u.Password2.clear();
  u.OldPwdList.reset();
}

// Creates the lock field and, only when it did (or with `force`), writes the data field, as one step on
// the server: a failed data write takes the new lock field back, so a lock never stands without data.
// Answers {1 or 0: the lock field was created, the data write's error text or ""}.
const redisdb::Script& FileScript() {
  static const redisdb::Script s = [] {
    std::string text = R"lua(
local made = redis.call('HSETNX', KEYS[1], ARGV[1], '0')
if made == 1 or ARGV[3] == '1' then
  local r = redis.pcall('HSET', KEYS[2], ARGV[1], ARGV[2])
  if type(r) == 'table' and r.err then
    if made == 1 then redis.call('HDEL', KEYS[1], ARGV[1]) end
    return {made, r.err}
  end
end
return {made, ''}
)lua";
    return redisdb::Script{text, redisdb::ScriptSHA1(text)};
  }();
  return s;
}

struct Texts {
  const char* lock;  // the lock write failed
  const char* data;  // the data write failed
};
constexpr Texts kUserTexts{"增加缓存锁错误, {}", "更新缓存数据错误, {}"};
constexpr Texts kGroupTexts{"增加缓存数据锁错误, {}", "更新缓存表设备数据错误, {}"};

// On a cluster whose slots split the two hashes no script can hold both: the data goes first and the
// lock after it, so a failure in between leaves data without a lock, which the next writer completes.
errors::Error FileApart(const ctx::Context& c, redisdb::Client& cli, const std::string& lockKey,
                        const std::string& dataKey, const std::string& id, const std::string& data, bool force,
                        const Texts& t) {
  if (!force) {
    auto locked = cli.HMGet(c, lockKey, {id});
    if (!locked) return errors::Plain(fmt::format(fmt::runtime(t.lock), errors::Text(locked.error())));
    if (!locked->empty() && locked->front()) return nullptr;
  }
  auto ok = cli.HMSet(c, dataKey, std::vector<std::string>{id, data});
  if (!ok) return errors::Plain(fmt::format(fmt::runtime(t.data), errors::Text(ok.error())));
  if (!*ok) return errors::Plain("保存数据未成功");
  auto made = cli.HSetNX(c, lockKey, id, "0");
  if (!made) return errors::Plain(fmt::format(fmt::runtime(t.lock), errors::Text(made.error())));
  return nullptr;
}

errors::Error File(const ctx::Context& c, redisdb::Client& cli, const std::string& lockKey, const std::string& dataKey,
                   const std::string& id, const std::string& data, bool force, const Texts& t) {
  auto r = redisdb::RunScript([&](redisdb::Args a) { return cli.Do(c, std::move(a)); }, FileScript(),
                              {lockKey, dataKey}, {id, data, force ? "1" : "0"});
  if (!r) {
    if (errors::Text(r.error()).starts_with("CROSSSLOT"))
      return FileApart(c, cli, lockKey, dataKey, id, data, force, t);
    return errors::Plain(fmt::format(fmt::runtime(t.lock), errors::Text(r.error())));
  }
  if (r->type != redisdb::Reply::Type::kArray || r->elements.size() != 2) {
    return errors::Plain(fmt::format(fmt::runtime(t.lock), "unexpected reply"));
  }
  if (const auto& failed = r->elements[1].str; !failed.empty()) {
    return errors::Plain(fmt::format(fmt::runtime(t.data), failed));
  }
  return nullptr;
}

// `replace`: the user hash is written even when its lock field exists (its value did not decode).
errors::Error Write(const ctx::Context& c, redisdb::Client& cli, const std::string& project,
                    const std::string& tableName, const std::string& id, const service::entitys::UserSchema& userInfo,
                    bool replace) {
  auto data = json::Marshal(userInfo);
  if (!data) return errors::Errorf("序列化数据错误, {}", errors::Text(data.error()));
  const std::string& dataBytes = *data;

  if (auto err = File(c, cli, GetKey(project, tableName, "lock"), GetKey(project, tableName), id, dataBytes, replace,
                      kUserTexts)) {
    return err;
  }
  for (const auto& d : userInfo.Department) {
    if (auto err = File(c, cli, GetKey(project, d.ID, "dept", "lock"), GetKey(project, d.ID, "dept"), id, dataBytes,
                        false, kGroupTexts)) {
      return err;
    }
  }
  for (const auto& r : userInfo.Roles) {
    if (auto err = File(c, cli, GetKey(project, r.ID, "role", "lock"), GetKey(project, r.ID, "role"), id, dataBytes,
                        false, kGroupTexts)) {
      return err;
    }
  }
  return nullptr;
}

const Kind<service::entitys::UserSchema>& TheKind() {
  static const Kind<service::entitys::UserSchema> k{
      "user", "user",
      [](const ctx::Context& c, redisdb::Client& cli, const std::string& project, const std::string& id,
         const std::string&, const service::entitys::UserSchema& rec,
         bool replace) { return Write(c, cli, project, "user", id, rec, replace); },
      DropSecrets};
  return k;
}

}  // namespace

errors::Error Set(const ctx::Context& c, redisdb::Client& cli, const std::string& project, const std::string& tableName,
                  const std::string& id, const service::entitys::UserSchema& userInfo) {
  service::entitys::UserSchema copy = userInfo;
  DropSecrets(copy);
  return Write(c, cli, project, tableName, id, copy, false);
}

errors::Result<std::shared_ptr<const service::entitys::UserSchema>> Get(Cache& mc, const ctx::Context& c,
                                                                        redisdb::Client& cli, const DataClient& dc,
                                                                        const std::string& project,
                                                                        const std::string& id) {
  return ReadThrough(mc, TheKind(), c, cli, dc, project, id);
}

errors::Result<std::shared_ptr<const service::entitys::UserSchema>> Get(const ctx::Context& c, redisdb::Client& cli,
                                                                        const DataClient& dc,
                                                                        const std::string& project,
                                                                        const std::string& id) {
  return Get(DefaultCache(), c, cli, dc, project, id);
}

}  // namespace service::cache::user
