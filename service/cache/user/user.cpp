#include "service/cache/user/user.h"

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

// `replace`: the user hash is written even when its lock field exists (its value did not decode).
errors::Error Write(const ctx::Context& c, redisdb::Client& cli, const std::string& project,
                    const std::string& tableName, const std::string& id, const service::entitys::UserSchema& userInfo,
                    bool replace) {
  auto data = json::Marshal(userInfo);
  if (!data) return errors::Errorf("序列化数据错误, {}", errors::Text(data.error()));
  const std::string& dataBytes = *data;

  auto created = cli.HSetNX(c, GetKey(project, tableName, "lock"), id, "0");
  if (!created) return errors::Errorf("增加缓存锁错误, {}", errors::Text(created.error()));
  if (*created || replace) {
    auto ok = cli.HMSet(c, GetKey(project, tableName), std::vector<std::string>{id, dataBytes});
    if (!ok) return errors::Errorf("更新缓存数据错误, {}", errors::Text(ok.error()));
    if (!*ok) return errors::Plain("保存数据未成功");
  }

  auto file = [&](const std::string& groupId, const char* word) -> errors::Error {
    auto made = cli.HSetNX(c, GetKey(project, groupId, word, "lock"), id, "0");
    if (!made) return errors::Errorf("增加缓存数据锁错误, {}", errors::Text(made.error()));
    if (!*made) return nullptr;
    auto ok = cli.HMSet(c, GetKey(project, groupId, word), std::vector<std::string>{id, dataBytes});
    if (!ok) return errors::Errorf("更新缓存表设备数据错误, {}", errors::Text(ok.error()));
    if (!*ok) return errors::Plain("保存数据未成功");
    return nullptr;
  };
  for (const auto& d : userInfo.Department) {
    if (auto err = file(d.ID, "dept")) return err;
  }
  for (const auto& r : userInfo.Roles) {
    if (auto err = file(r.ID, "role")) return err;
  }
  return nullptr;
}

const Kind<service::entitys::UserSchema>& TheKind() {
  static const Kind<service::entitys::UserSchema> k{
      "user", "user",
      [](const ctx::Context& c, redisdb::Client& cli, const std::string& project, const std::string& id,
         const std::string&, const service::entitys::UserSchema& rec, bool replace) {
        return Write(c, cli, project, "user", id, rec, replace);
      },
      DropSecrets};
  return k;
}

}  // namespace

errors::Error Set(const ctx::Context& c, redisdb::Client& cli, const std::string& project,
                  const std::string& tableName, const std::string& id, const service::entitys::UserSchema& userInfo) {
  service::entitys::UserSchema copy = userInfo;
  DropSecrets(copy);
  return Write(c, cli, project, tableName, id, copy, false);
}

errors::Result<std::shared_ptr<const service::entitys::UserSchema>> Get(Cache& mc, const ctx::Context& c, redisdb::Client& cli,
                                                                const DataClient& dc, const std::string& project,
                                                                const std::string& id) {
  return ReadThrough(mc, TheKind(), c, cli, dc, project, id);
}

errors::Result<std::shared_ptr<const service::entitys::UserSchema>> Get(const ctx::Context& c, redisdb::Client& cli,
                                                                const DataClient& dc, const std::string& project,
                                                                const std::string& id) {
  return Get(DefaultCache(), c, cli, dc, project, id);
}

}  // namespace service::cache::user
