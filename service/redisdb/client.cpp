/*
 * Builds Redis commands as argument lists and turns replies into typed results. A Client method
 * assembles its arguments, sends them through the concrete client's Do and hands the reply to one
 * of the Reply converters; a Pipeliner queues the same kind of lists and passes them on together
 * at Exec. Slot and CommandKey work out where a cluster must send a command, and RunScript runs a
 * script by its hash with the full text as second try. An absent value travels as the shared error
 * Nil, so it can be told from a server or connection failure.
 */
#include <algorithm>
#include <cctype>
#include <charconv>

#include <openssl/sha.h>

#include "service/redisdb/node.h"
#include "service/redisdb/redisdb.h"
#include "service/redisdb/scripts.h"

namespace service::redisdb {

const errors::Error Nil = errors::Plain("redis: nil");

namespace {

using std::chrono::nanoseconds;

errors::Error WrongType(const Reply& r, const char* want) {
  return errors::Errorf("redis: unexpected reply type {} (want {})", static_cast<int>(r.type), want);
}

// Whole seconds go as EX, anything else as PX milliseconds (at least 1).
void AppendExpiry(Args& a, nanoseconds expiry) {
  if (expiry % std::chrono::seconds(1) == nanoseconds::zero()) {
    a.push_back("EX");
    a.push_back(std::to_string(std::chrono::duration_cast<std::chrono::seconds>(expiry).count()));
  } else {
    // A life below a millisecond, such as 200 us, is cut to 0 here and raised to 1 below, since
    // Redis refuses a zero expiry; 1500 ms goes out as PX 1500.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(expiry).count();
    a.push_back("PX");
    a.push_back(std::to_string(std::max<int64_t>(ms, 1)));
  }
}

Args SetArgs(std::string key, std::string value, nanoseconds expiry) {
  Args a{"SET", std::move(key), std::move(value)};
  // A zero or negative expiry adds no option, so the key is stored without a time limit.
  if (expiry > nanoseconds::zero()) AppendExpiry(a, expiry);
  return a;
}

// Without an expiry SETNX is enough, and it answers 1 or 0. With one, SET with NX stores value and
// life in a single atomic step and answers OK or nil. ReplyBool understands both forms.
Args SetNXArgs(std::string key, std::string value, nanoseconds expiry) {
  if (expiry == nanoseconds::zero()) return Args{"SETNX", std::move(key), std::move(value)};
  Args a{"SET", std::move(key), std::move(value)};
  AppendExpiry(a, expiry);
  a.push_back("NX");
  return a;
}

Args KeysArgs(const char* name, std::vector<std::string> keys) {
  Args a{name};
  a.reserve(keys.size() + 1);
  for (auto& k : keys) a.push_back(std::move(k));
  return a;
}

// The rest is appended flat in the given order, so callers of HSET and HMSET must pass field,
// value, field, value; the count is not checked here.
Args KeyPairs(const char* name, std::string key, std::vector<std::string> rest) {
  Args a{name, std::move(key)};
  a.reserve(rest.size() + 2);
  for (auto& s : rest) a.push_back(std::move(s));
  return a;
}

// Flattens the map in key order: a=1 and b=2 become name, key, a, 1, b, 2, hence the room for
// twice the size plus 2.
Args KeyMap(const char* name, std::string key, const std::map<std::string, std::string>& m) {
  Args a{name, std::move(key)};
  a.reserve(m.size() * 2 + 2);
  for (const auto& [f, v] : m) {
    a.push_back(f);
    a.push_back(v);
  }
  return a;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return out;
}

uint16_t Crc16(std::string_view s) {
  // CRC16-CCITT (XMODEM), as the cluster's key slots use.
  uint16_t crc = 0;
  for (unsigned char ch : s) {
    crc ^= static_cast<uint16_t>(ch) << 8;
    for (int i = 0; i < 8; ++i)
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
  }
  return crc;
}

}  // namespace

// Gives the 40 lower-case hex digits by which EVALSHA names a script; the high half of a byte
// comes first, so 0x3f becomes 3f.
std::string ScriptSHA1(std::string_view script) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(script.data()), script.size(), md);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : md) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

// Relies on send turning an error reply into a failed result, as the cluster client's Do does. If
// send returned error replies as values, the fallback to EVAL would not be reached.
errors::Result<Reply> RunScript(const std::function<errors::Result<Reply>(Args)>& send, const Script& s,
                                std::vector<std::string> keys, std::vector<std::string> argv) {
  auto build = [&](const char* cmd, const std::string& body) {
    Args a{cmd, body, std::to_string(keys.size())};
    // Keys and values are copied, not moved, because the list may have to be built a second time.
    a.insert(a.end(), keys.begin(), keys.end());
    a.insert(a.end(), argv.begin(), argv.end());
    return a;
  };
  auto r = send(build("EVALSHA", s.sha1));
  if (!r) {
    // A server that does not know the script yet gets it in full.
    if (errors::Text(r.error()).starts_with("NOSCRIPT")) return send(build("EVAL", s.text));
  }
  return r;
}

errors::Error Reply::Err() const {
  if (type != Type::kError) return nullptr;
  return std::make_shared<ServerError>(str);
}

// A nil becomes the error Nil, so an absent key differs from an empty string, which is an ordinary
// value. Integers are returned as decimal text.
errors::Result<std::string> ReplyString(const Reply& r) {
  switch (r.type) {
    case Reply::Type::kString:
    case Reply::Type::kStatus:
      return r.str;
    case Reply::Type::kInteger:
      return std::to_string(r.integer);
    case Reply::Type::kNil:
      return errors::Fail(Nil);
    case Reply::Type::kError:
      return errors::Fail(r.Err());
    default:
      return errors::Fail(WrongType(r, "string"));
  }
}

errors::Result<int64_t> ReplyInt(const Reply& r) {
  switch (r.type) {
    case Reply::Type::kInteger:
      return r.integer;
    case Reply::Type::kString: {
      int64_t v = 0;
      auto [p, ec] = std::from_chars(r.str.data(), r.str.data() + r.str.size(), v);
      // The whole text must be a number that fits 64 bits: 12a, an empty string and an overflowing
      // value all end in the type error.
      if (ec != std::errc() || p != r.str.data() + r.str.size()) return errors::Fail(WrongType(r, "integer"));
      return v;
    }
    case Reply::Type::kNil:
      return errors::Fail(Nil);
    case Reply::Type::kError:
      return errors::Fail(r.Err());
    default:
      return errors::Fail(WrongType(r, "integer"));
  }
}

// Joins the ways Redis says yes or no: an integer from HSETNX and SETNX, the status OK from HMSET
// and SET, and nil when a SET with NX found the key present.
errors::Result<bool> ReplyBool(const Reply& r) {
  switch (r.type) {
    case Reply::Type::kInteger:
      return r.integer != 0;
    case Reply::Type::kStatus:
      return r.str == "OK";
    case Reply::Type::kNil:
      return false;
    case Reply::Type::kError:
      return errors::Fail(r.Err());
    default:
      return errors::Fail(WrongType(r, "boolean"));
  }
}

errors::Result<std::map<std::string, std::string>> ReplyStringMap(const Reply& r) {
  if (r.IsError()) return errors::Fail(r.Err());
  // The reply is a flat list of field, value, field, value, so an odd length cannot be paired. An
  // absent key gives an empty list and thus an empty map, not Nil.
  if (r.type != Reply::Type::kArray || r.elements.size() % 2 != 0) return errors::Fail(WrongType(r, "map"));
  std::map<std::string, std::string> out;
  for (size_t i = 0; i + 1 < r.elements.size(); i += 2) out[r.elements[i].str] = r.elements[i + 1].str;
  return out;
}

errors::Result<std::vector<std::optional<std::string>>> ReplyOptStrings(const Reply& r) {
  if (r.IsError()) return errors::Fail(r.Err());
  if (r.type != Reply::Type::kArray) return errors::Fail(WrongType(r, "array"));
  std::vector<std::optional<std::string>> out;
  out.reserve(r.elements.size());
  for (const auto& e : r.elements) {
    if (e.IsNil()) {
      // A nil element keeps its place, so result i still belongs to field i of the HMGET.
      out.emplace_back(std::nullopt);
    } else {
      out.emplace_back(e.str);
    }
  }
  return out;
}

// Keys with the same {tag} share a slot: for {u1}:a just u1 is hashed. The first { and the first }
// after it count; with nothing between them, as in {}a, the whole key is hashed.
int Slot(std::string_view key) {
  if (auto open = key.find('{'); open != std::string_view::npos) {
    if (auto close = key.find('}', open + 1); close != std::string_view::npos && close > open + 1) {
      key = key.substr(open + 1, close - open - 1);
    }
  }
  return Crc16(key) % 16384;
}

// Finds the key that decides the node; nullopt lets the cluster client pick any node. The view
// points into the argument list and must not outlive it.
std::optional<std::string_view> CommandKey(const Args& a) {
  if (a.size() < 2) return std::nullopt;
  std::string name = Upper(a[0]);
  if (name == "EVAL" || name == "EVALSHA" || name == "EVAL_RO" || name == "EVALSHA_RO" || name == "FCALL") {
    // Scripts carry the key count at index 2 and the first key at 3. With a count of 0, what
    // follows are plain arguments and must not be used for routing.
    if (a.size() > 3 && a[2] != "0") return std::string_view(a[3]);
    return std::nullopt;
  }
  static const char* const kKeyless[] = {"PING",    "ECHO",     "INFO",     "SCRIPT",  "CLUSTER", "MULTI",
                                         "EXEC",    "DISCARD",  "ASKING",   "AUTH",    "SELECT",  "DBSIZE",
                                         "FLUSHDB", "FLUSHALL", "TIME",     "COMMAND", "CONFIG",  "CLIENT",
                                         "WAIT",    "PUBLISH",  "READONLY", "HELLO"};
  for (const char* k : kKeyless) {
    if (name == k) return std::nullopt;
  }
  return std::string_view(a[1]);
}

// Returns the place in the queue, which the cluster client's pipelines keep as the index of the
// reply.
size_t Pipeliner::Do(Args a) {
  cmds_.push_back(std::move(a));
  return cmds_.size() - 1;
}
size_t Pipeliner::Del(std::vector<std::string> keys) { return Do(KeysArgs("DEL", std::move(keys))); }
size_t Pipeliner::Exists(std::vector<std::string> keys) { return Do(KeysArgs("EXISTS", std::move(keys))); }
size_t Pipeliner::Get(std::string key) { return Do({"GET", std::move(key)}); }
size_t Pipeliner::HDel(std::string key, std::vector<std::string> fields) {
  return Do(KeyPairs("HDEL", std::move(key), std::move(fields)));
}
size_t Pipeliner::HGet(std::string key, std::string field) { return Do({"HGET", std::move(key), std::move(field)}); }
size_t Pipeliner::HGetAll(std::string key) { return Do({"HGETALL", std::move(key)}); }
size_t Pipeliner::HSet(std::string key, const std::map<std::string, std::string>& values) {
  return Do(KeyMap("HSET", std::move(key), values));
}
size_t Pipeliner::Set(std::string key, std::string value, nanoseconds expiry) {
  return Do(SetArgs(std::move(key), std::move(value), expiry));
}
size_t Pipeliner::SetNX(std::string key, std::string value, nanoseconds expiry) {
  return Do(SetNXArgs(std::move(key), std::move(value), expiry));
}
size_t Pipeliner::Expire(std::string key, nanoseconds expiry) {
  // Picks the unit as AppendExpiry does: 90 s is EXPIRE 90, 1500 ms is PEXPIRE 1500. Zero counts
  // as whole seconds, and EXPIRE 0 makes Redis delete the key.
  if (expiry % std::chrono::seconds(1) == nanoseconds::zero()) {
    return Do(
        {"EXPIRE", std::move(key), std::to_string(std::chrono::duration_cast<std::chrono::seconds>(expiry).count())});
  }
  return Do(
      {"PEXPIRE", std::move(key),
       std::to_string(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(expiry).count()))});
}

errors::Result<std::vector<Reply>> Pipeliner::Exec(const ctx::Context& c) {
  std::vector<Args> cmds;
  // The queue is taken out before sending, so the pipeliner is empty afterwards whether or not the
  // send succeeds, and a second Exec does not send the same commands again.
  cmds.swap(cmds_);
  if (cmds.empty()) return std::vector<Reply>{};
  return exec_(c, cmds);
}

namespace {
// Passes a failed send through unchanged and converts just a reply that arrived. T is named at the
// calls because it cannot be deduced from the arguments.
template <class T, class F>
errors::Result<T> Read(errors::Result<Reply> r, F f) {
  if (!r) return errors::Fail(r.error());
  return f(*r);
}
}  // namespace

errors::Result<int64_t> Client::Del(const ctx::Context& c, std::vector<std::string> keys) {
  return Read<int64_t>(Do(c, KeysArgs("DEL", std::move(keys))), ReplyInt);
}
errors::Result<int64_t> Client::Exists(const ctx::Context& c, std::vector<std::string> keys) {
  return Read<int64_t>(Do(c, KeysArgs("EXISTS", std::move(keys))), ReplyInt);
}
errors::Result<std::string> Client::Get(const ctx::Context& c, std::string key) {
  return Read<std::string>(Do(c, {"GET", std::move(key)}), ReplyString);
}
errors::Result<int64_t> Client::HDel(const ctx::Context& c, std::string key, std::vector<std::string> fields) {
  return Read<int64_t>(Do(c, KeyPairs("HDEL", std::move(key), std::move(fields))), ReplyInt);
}
errors::Result<std::string> Client::HGet(const ctx::Context& c, std::string key, std::string field) {
  return Read<std::string>(Do(c, {"HGET", std::move(key), std::move(field)}), ReplyString);
}
errors::Result<std::map<std::string, std::string>> Client::HGetAll(const ctx::Context& c, std::string key) {
  return Read<std::map<std::string, std::string>>(Do(c, {"HGETALL", std::move(key)}), ReplyStringMap);
}
errors::Result<std::vector<std::optional<std::string>>> Client::HMGet(const ctx::Context& c, std::string key,
                                                                      std::vector<std::string> fields) {
  return Read<std::vector<std::optional<std::string>>>(Do(c, KeyPairs("HMGET", std::move(key), std::move(fields))),
                                                       ReplyOptStrings);
}
errors::Result<bool> Client::HMSet(const ctx::Context& c, std::string key, std::vector<std::string> pairs) {
  return Read<bool>(Do(c, KeyPairs("HMSET", std::move(key), std::move(pairs))), ReplyBool);
}
errors::Result<bool> Client::HMSet(const ctx::Context& c, std::string key,
                                   const std::map<std::string, std::string>& m) {
  return Read<bool>(Do(c, KeyMap("HMSET", std::move(key), m)), ReplyBool);
}
errors::Result<int64_t> Client::HSet(const ctx::Context& c, std::string key, std::vector<std::string> pairs) {
  return Read<int64_t>(Do(c, KeyPairs("HSET", std::move(key), std::move(pairs))), ReplyInt);
}
errors::Result<int64_t> Client::HSet(const ctx::Context& c, std::string key,
                                     const std::map<std::string, std::string>& m) {
  return Read<int64_t>(Do(c, KeyMap("HSET", std::move(key), m)), ReplyInt);
}
errors::Result<bool> Client::HSetNX(const ctx::Context& c, std::string key, std::string field, std::string value) {
  return Read<bool>(Do(c, {"HSETNX", std::move(key), std::move(field), std::move(value)}), ReplyBool);
}
errors::Result<std::string> Client::Set(const ctx::Context& c, std::string key, std::string value, nanoseconds expiry) {
  return Read<std::string>(Do(c, SetArgs(std::move(key), std::move(value), expiry)), ReplyString);
}
// True when this call created the key, false when it existed already, whichever command form was
// picked.
errors::Result<bool> Client::SetNX(const ctx::Context& c, std::string key, std::string value, nanoseconds expiry) {
  return Read<bool>(Do(c, SetNXArgs(std::move(key), std::move(value), expiry)), ReplyBool);
}
errors::Error Client::Unlock(const ctx::Context& c, std::string key, std::string value) {
  // Only a failed call is returned as an error; what the script answered is not passed on.
  auto r = RunScript([&](Args a) { return Do(c, std::move(a)); }, UnlockScript(), {std::move(key)}, {std::move(value)});
  return r ? nullptr : r.error();
}

}  // namespace service::redisdb
