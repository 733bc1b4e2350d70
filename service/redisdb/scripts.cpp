#include "service/redisdb/scripts.h"

namespace service::redisdb {

const Script& UnlockScript() {
  static const Script s = [] {
    Script x;
    x.text = R"(if redis.call("get", KEYS[1]) == ARGV[1] then
  return redis.call("del", KEYS[1])
else
  return 0
end)";
    x.sha1 = ScriptSHA1(x.text);
    return x;
  }();
  return s;
}

// Generic cell rate algorithm. KEYS[1]: the state (theoretical arrival time, in seconds from a fixed
// epoch so that doubles keep microseconds). ARGV: burst, rate, period in seconds, cost.
// Returns {allowed, remaining, retry_after, reset_after}, the two times as text in seconds.
const Script& RateScript() {
  static const Script s = [] {
    Script x;
    x.text = R"(local key = KEYS[1]
local burst = tonumber(ARGV[1])
local rate = tonumber(ARGV[2])
local period = tonumber(ARGV[3])
local cost = tonumber(ARGV[4])

local interval = period / rate
local increment = interval * cost
local tolerance = interval * burst

local t = redis.call("TIME")
local now = (tonumber(t[1]) - 1700000000) + tonumber(t[2]) / 1000000

local tat = tonumber(redis.call("GET", key))
if tat == nil or tat < now then
  tat = now
end

local new_tat = tat + increment
local diff = now - (new_tat - tolerance)
if diff < -1e-7 then
  return {0, 0, string.format("%.6f", -diff), string.format("%.6f", tat - now)}
end

local reset_after = new_tat - now
if reset_after > 0 then
  redis.call("SET", key, string.format("%.6f", new_tat), "PX", math.ceil(reset_after * 1000))
end
return {cost, math.floor(diff / interval + 1e-6), "-1", string.format("%.6f", reset_after)})";
    x.sha1 = ScriptSHA1(x.text);
    return x;
  }();
  return s;
}

}  // namespace service::redisdb
