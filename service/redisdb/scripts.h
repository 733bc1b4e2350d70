// Lua scripts run on the server, sent by their SHA-1 and in full only when the server lacks them.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "service/redisdb/redisdb.h"

namespace service::redisdb {

struct Script {
  std::string text;
  std::string sha1;
};

std::string ScriptSHA1(std::string_view script);
const Script& UnlockScript();
const Script& RateScript();

// EVALSHA through `send` (which must turn error replies into failures), EVAL when it is unknown.
errors::Result<Reply> RunScript(const std::function<errors::Result<Reply>(Args)>& send, const Script& s,
                                std::vector<std::string> keys, std::vector<std::string> argv);

}  // namespace service::redisdb
