/*
 * Spreads Redis commands over several servers by hashing the key, and runs a rate limit script
 * through that ring. Ring::Do and Ring::DoAsync choose a shard from the command's key, pass the
 * command to its blocking or its async node, and turn error replies into failures. The limiters
 * depend on that last step, because the fallback from EVALSHA to EVAL looks for a failure and not
 * for an error reply. The shard list is filled in the constructor and only read afterwards.
 */
#include <charconv>
#include <cmath>

#include "service/redisdb/node.h"
#include "service/redisdb/redisdb.h"
#include "service/redisdb/scripts.h"

namespace service::redisdb {
namespace {

uint64_t Fnv1a(std::string_view s) {
  uint64_t h = 1469598103934665603ULL;
  // The bytes are read as unsigned so that values above 0x7f are not sign-extended, which would
  // make the hash, and so the shard, depend on the platform.
  for (unsigned char ch : s) {
    h ^= ch;
    h *= 1099511628211ULL;
  }
  return h;
}

// Each step can be undone, so different inputs give different outputs. In Pick two shards can
// therefore tie only if their name hashes are equal.
uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Keys that share a tag land on one shard: "{user1}.a" and "{user1}.b" both hash as "user1". Only
// the first "{" counts, and with an empty tag, as in "{}x", the whole key is hashed.
std::string_view HashTag(std::string_view key) {
  if (auto open = key.find('{'); open != std::string_view::npos) {
    if (auto close = key.find('}', open + 1); close != std::string_view::npos && close > open + 1) {
      return key.substr(open + 1, close - open - 1);
    }
  }
  return key;
}

errors::Result<double> Seconds(const Reply& r) {
  auto s = ReplyString(r);
  if (!s) return errors::Fail(s.error());
  double v = 0;
  auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
  if (ec != std::errc()) return errors::Fail(errors::Errorf("redis: bad number {:?} from the rate script", *s));
  return v;
}

// The script sends "-1" as the retry time of an allowed call. It becomes a mark of -1 ns here, not
// minus one second, while "0.250000" becomes 250000000 ns.
std::chrono::nanoseconds FromSeconds(double s) {
  if (s < 0) return std::chrono::nanoseconds(-1);
  return std::chrono::nanoseconds(static_cast<int64_t>(std::llround(s * 1e9)));
}

errors::Result<LimitResult> ReadRateReply(const Reply& reply, LimitResult out) {
  const Reply* r = &reply;
  if (r->type != Reply::Type::kArray || r->elements.size() != 4) {
    return errors::Fail(errors::Plain("redis: bad reply of the rate script"));
  }
  auto allowed = ReplyInt(r->elements[0]);
  auto remaining = ReplyInt(r->elements[1]);
  auto retry = Seconds(r->elements[2]);
  auto reset = Seconds(r->elements[3]);
  if (!allowed) return errors::Fail(allowed.error());
  if (!remaining) return errors::Fail(remaining.error());
  if (!retry) return errors::Fail(retry.error());
  if (!reset) return errors::Fail(reset.error());
  out.Allowed = *allowed;
  out.Remaining = *remaining;
  out.RetryAfter = FromSeconds(*retry);
  out.ResetAfter = FromSeconds(*reset);
  return out;
}

}  // namespace

Ring::Ring(std::vector<std::string> addrs, Options o) {
  for (size_t i = 0; i < addrs.size(); ++i) {
    Shard s;
    // The name is the position in addrs and the hash is taken from it, so the order of the
    // addresses decides which shard owns a key.
    s.name = std::to_string(i);
    s.name_hash = Fnv1a(s.name);
    s.node = std::make_shared<detail::Node>(addrs[i], o);
    s.async = std::make_shared<detail::AsyncNode>(addrs[i], o);
    shards_.push_back(std::move(s));
  }
}

Ring::~Ring() { (void)Close(); }

const Ring::Shard* Ring::Pick(std::string_view key) const {
  // Rendezvous hashing: the shard with the highest weight for the key wins, so removing or adding a
  // shard moves only the keys of that shard.
  const Shard* best = nullptr;
  uint64_t best_w = 0;
  uint64_t kh = Fnv1a(HashTag(key));
  for (const auto& s : shards_) {
    uint64_t w = Mix(kh ^ Mix(s.name_hash));
    // The null test lets the first shard in even if its weight is 0. A tie keeps the earlier
    // shard.
    if (best == nullptr || w > best_w) {
      best = &s;
      best_w = w;
    }
  }
  return best;
}

std::vector<std::string> Ring::ShardNames() const {
  std::vector<std::string> out;
  for (const auto& s : shards_) out.push_back(s.name);
  return out;
}

std::string Ring::ShardFor(std::string_view key) const {
  const Shard* s = Pick(key);
  return s ? s->name : std::string();
}

errors::Result<Reply> Ring::Do(const ctx::Context& c, Args a) {
  auto key = CommandKey(a);
  // A command without a key goes to the first shard alone, not to all of them.
  const Shard* s = key ? Pick(*key) : (shards_.empty() ? nullptr : &shards_.front());
  if (s == nullptr) return errors::Fail(errors::Plain("redis: the ring has no shards"));
  auto r = s->node->Do(c, a);
  if (!r) return errors::Fail(r.error());
  if (r->IsError()) return errors::Fail(r->Err());
  return r;
}

// On an empty ring done runs on the calling thread before this returns, so the caller must not
// hold a lock that done needs.
void Ring::DoAsync(const ctx::Context& c, Args a, std::function<void(errors::Result<Reply>)> done) {
  auto key = CommandKey(a);
  const Shard* s = key ? Pick(*key) : (shards_.empty() ? nullptr : &shards_.front());
  if (s == nullptr) {
    done(errors::Fail(errors::Plain("redis: the ring has no shards")));
    return;
  }
  s->async->Do(c, std::move(a), [done = std::move(done)](errors::Result<Reply> r) {
    if (r && r->IsError()) {
      done(errors::Fail(r->Err()));
    } else {
      done(std::move(r));
    }
  });
}

// The destructor calls this again after an explicit Close, so closing a node has to bear being
// repeated.
errors::Error Ring::Close() {
  for (auto& s : shards_) {
    s.node->Close();
    s.async->Close();
  }
  return nullptr;
}

errors::Result<LimitResult> Limiter::Allow(const ctx::Context& c, const std::string& key, const Limit& l) {
  return AllowN(c, key, l, 1);
}

errors::Result<LimitResult> Limiter::AllowN(const ctx::Context& c, const std::string& key, const Limit& l, int64_t n) {
  LimitResult out;
  out.limit = l;
  if (l.Rate <= 0 || l.Burst <= 0 || l.Period <= std::chrono::nanoseconds::zero()) {
    // No budget at all: refuse rather than let the arithmetic decide.
    out.RetryAfter = l.Period > std::chrono::nanoseconds::zero() ? l.Period : std::chrono::seconds(1);
    return out;
  }
  double period = std::chrono::duration<double>(l.Period).count();
  // The values must follow the script's ARGV order: burst, rate, period, cost. With burst 5, rate
  // 10 and a period of 1 s, a call costs 0.1 s and the tolerance is 0.5 s. The first call leaves
  // 4, and a sixth at the same instant is refused with a retry time of 0.1 s.
  auto r = RunScript([&](Args a) { return ring_->Do(c, std::move(a)); }, RateScript(), {"rate:" + key},
                     {std::to_string(l.Burst), std::to_string(l.Rate), std::to_string(period), std::to_string(n)});
  if (!r) return errors::Fail(r.error());
  return ReadRateReply(*r, out);
}

void Limiter::AllowAsync(const ctx::Context& c, const std::string& key, const Limit& l,
                         std::function<void(errors::Result<LimitResult>)> done) {
  LimitResult out;
  out.limit = l;
  if (l.Rate <= 0 || l.Burst <= 0 || l.Period <= std::chrono::nanoseconds::zero()) {
    out.RetryAfter = l.Period > std::chrono::nanoseconds::zero() ? l.Period : std::chrono::seconds(1);
    done(out);
    return;
  }
  double period = std::chrono::duration<double>(l.Period).count();
  const Script& script = RateScript();
  // EVALSHA, then the whole script once when the server does not know it yet
  auto args = [&key, &l, period](const std::string& cmd, const std::string& body) {
    return Args{cmd, body, "1", "rate:" + key, std::to_string(l.Burst), std::to_string(l.Rate), std::to_string(period),
                "1"};
  };
  Ring* ring = ring_.get();  // the ring's threads end before it does
  // Built now because key and l may be gone when the reply arrives.
  Args eval = args("EVAL", script.text);
  ring_->DoAsync(c, args("EVALSHA", script.sha1),
                 [ring, c, out, eval = std::move(eval), done = std::move(done)](errors::Result<Reply> r) mutable {
                   auto finish = [out, done](errors::Result<Reply> r) mutable {
                     if (!r) {
                       done(errors::Fail(r.error()));
                       return;
                     }
                     done(ReadRateReply(*r, out));
                   };
                   // NOSCRIPT means that nothing ran on the server, so sending the full script
                   // cannot charge the call twice. The key is the same, so it goes to the same
                   // shard.
                   if (!r && errors::Text(r.error()).starts_with("NOSCRIPT")) {
                     ring->DoAsync(c, std::move(eval), std::move(finish));
                     return;
                   }
                   finish(std::move(r));
                 });
}

}  // namespace service::redisdb
