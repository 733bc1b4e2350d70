/*
 * Derives from the settings what start-up and the components need: the logger's configuration,
 * broker addresses, a copy fit for printing, a list of unusable values and a sample record.
 * Problems runs its checks through one Checks object, which collects messages instead of stopping
 * at the first, and takes the settings with fixed texts from the Choices() table. None of these
 * functions changes the settings it is given.
 */
#include "service/config/config.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "service/config/loader.h"

namespace service::config {

// Copies member by member with no defaults or unit conversion, so a new Log member reaches the
// logger only once it is added here.
logger::Config ToLogger(const Log& l) {
  logger::Config c;
  c.Level = l.Level;
  c.Format = l.Format;
  c.Output = l.Output;
  c.OutputFile = l.OutputFile;
  c.MaxAge = l.MaxAge;
  c.RotationTime = l.RotationTime;
  c.RotationSize = l.RotationSize;
  c.RotationCount = l.RotationCount;
  c.Syslog = logger::Syslog{l.Syslog.ServiceName, l.Syslog.ProjectId};
  return c;
}

std::string MQTT::DNS() const { return fmt::format("tcp://{}:{}", Host, Port); }

// The result carries the password in clear. Called on a Masked() copy it carries the asterisks
// instead.
std::string RabbitMQ::DNS() const {
  return fmt::format("amqp://{}:{}@{}:{}/{}", Username, Password, Host, Port, VHost);
}

namespace {
// An empty text stays empty, so a printout still tells a missing secret from a set one. The fixed
// mask also hides the length.
void Mask(std::string& s) {
  if (!s.empty()) s = kMask;
}
}  // namespace

// The list is kept by hand: a new secret member prints in clear until it gets a line here.
Config Masked(const Config& c) {
  Config m = c;
  Mask(m.Etcd.Password);
  Mask(m.DB.MySQL.Password);
  Mask(m.DB.Postgres.Password);
  Mask(m.Redis.Password);
  Mask(m.MQ.MQTT.Password);
  Mask(m.MQ.RabbitMQ.Password);
  Mask(m.TSDB.Influx.Password);
  Mask(m.TSDB.Influx2.Password);
  Mask(m.TSDB.Influx2.Token);
  Mask(m.TSDB.Cassandra.Password);
  Mask(m.JWTAuth.SigningKey);
  Mask(m.API.SK);
  Mask(m.FileServer.MinioConfig.SecretAccessKey);
  Mask(m.Operation.PrivateKey);
  return m;
}

// Built on first use and never freed, so the reference stays valid until the process ends, even
// during static destruction.
const std::vector<Choice>& Choices() {
  static const auto* choices = new std::vector<Choice>{
      {"App.RunMode", {"debug", "release", "test"}, false, [](const Config& c) { return c.RunMode; }},
      // the store has no other dialects; sqlite3 is known, and refused by the store itself
      {"App.DB.DBType", {"mysql", "postgres", "sqlite3"}, true, [](const Config& c) { return c.DB.DBType; }},
      // any other text would sign with HS512
      {"App.JWTAuth.SigningMethod",
       {"HS256", "HS384", "HS512"},
       false,
       [](const Config& c) { return c.JWTAuth.SigningMethod; }},
      // any other text would write key=value records, or to standard output
      {"App.Log.Format", {"json", "text"}, false, [](const Config& c) { return c.Log.Format; }},
      {"App.Log.Output", {"stdout", "stderr", "file"}, false, [](const Config& c) { return c.Log.Output; }},
      {"App.API.type", {"tenant", "project"}, false, [](const Config& c) { return c.API.Type; }},
  };
  return *choices;
}

namespace {

class Checks {
 public:
  void Port(const std::string& name, int64_t v) {
    // Both ends are allowed. 0 passes, which is what an unset port holds; 65536 is reported.
    if (v < 0 || v > 65535) out.push_back(fmt::format("{}={} 超出范围 0-65535", name, v));
  }
  void NotNegative(const std::string& name, int64_t v) {
    if (v < 0) out.push_back(fmt::format("{}={} 不能为负数", name, v));
  }
  void OneOf(const Choice& ch, const std::string& v, bool complete) {
    // With `complete`, an empty DBType falls through to the loop, matches nothing and is reported;
    // without it the value may still come from a later source. An optional setting may be empty
    // either way.
    if (v.empty() && !(ch.required && complete)) return;
    for (const auto& a : ch.values) {
      // The comparison is exact, so "JSON" is refused for App.Log.Format.
      if (v == a) return;
    }
    // {:?} quotes and escapes the value, which keeps an empty text or a stray space visible in the
    // message.
    out.push_back(fmt::format("{}={:?} 不是可用的值 ({})", ch.key, v, fmt::join(ch.values, ", ")));
  }
  std::vector<std::string> out;
};

}  // namespace

std::vector<std::string> Problems(const Config& c, bool complete) {
  Checks k;
  // the registration's and the log's name: found here, not once the servers are dialled
  if (complete && c.ServerName.empty()) k.out.emplace_back("App.ServerName=\"\" 不能为空");
  k.Port("App.Server.HTTP.Port", c.Server.HTTP.Port);
  k.Port("App.Server.GRPC.Port", c.Server.GRPC.Port);
  k.NotNegative("App.Server.GRPC.Timeout", c.Server.GRPC.Timeout);
  for (size_t i = 0; i < c.Endpoints.size(); ++i) {
    // The index counts from 0: a port of 70000 in the second entry reads
    // App.Endpoints[1].HttpPort=70000.
    k.Port(fmt::format("App.Endpoints[{}].HttpPort", i), c.Endpoints[i].HttpPort);
    k.Port(fmt::format("App.Endpoints[{}].GrpcPort", i), c.Endpoints[i].GrpcPort);
  }
  k.Port("App.DB.MySQL.Port", c.DB.MySQL.Port);
  k.Port("App.DB.Postgres.Port", c.DB.Postgres.Port);
  k.NotNegative("App.Etcd.DialTimeout", c.Etcd.DialTimeout);
  // A new row in Choices() is checked here with no further change.
  for (const Choice& ch : Choices()) k.OneOf(ch, ch.get(c), complete);
  k.NotNegative("App.JWTAuth.Expired", c.JWTAuth.Expired);
  // counts, sizes and time limits that the components read: a negative one would be taken for "no
  // limit" or the default, or fail only at its first use
  k.NotNegative("App.Server.GRPC.Limit", c.Server.GRPC.Limit);
  k.NotNegative("App.CORS.MaxAge", c.CORS.MaxAge);
  k.NotNegative("App.RateLimiter.Count", c.RateLimiter.Count);
  k.NotNegative("App.RateLimiter.RedisDB", c.RateLimiter.RedisDB);
  k.NotNegative("App.DB.LogLevel", c.DB.LogLevel);
  k.NotNegative("App.DB.MaxOpenConns", c.DB.MaxOpenConns);
  k.NotNegative("App.DB.MaxIdleConns", c.DB.MaxIdleConns);
  k.NotNegative("App.DB.MaxLifetime", c.DB.MaxLifetime);
  k.NotNegative("App.DB.QueryMaxLength", c.DB.QueryMaxLength);
  k.NotNegative("App.Redis.PoolSize", c.Redis.PoolSize);
  k.NotNegative("App.Log.MaxAge", c.Log.MaxAge);
  k.NotNegative("App.Log.RotationSize", c.Log.RotationSize);
  k.NotNegative("App.API.limit", c.API.Limit);
  // The file name may come from a later source, so its absence counts only when the settings are
  // complete.
  if (complete && c.Log.Output == "file" && c.Log.OutputFile.empty()) {
    k.out.push_back("App.Log.Output=\"file\" 需要 App.Log.OutputFile");
  }
  // the HTTP server refuses these once the store and the registry are set up
  if (c.CORS.Enable) {
    if (complete && c.CORS.AllowOrigins.empty()) k.out.push_back("App.CORS.Enable=true 需要 App.CORS.AllowOrigins");
    // Origins already listed are judged even when the settings are incomplete, since they are
    // values and not gaps.
    for (size_t i = 0; i < c.CORS.AllowOrigins.size(); ++i) {
      const std::string& o = c.CORS.AllowOrigins[i];
      // Only the start is examined: "localhost:3000" is refused for lack of a scheme.
      if (o != "*" && !o.starts_with("http://") && !o.starts_with("https://")) {
        k.out.push_back(
            fmt::format("App.CORS.AllowOrigins[{}]={:?} 不是可用的值 (*, 或以 http:// 或 https:// 开头)", i, o));
      }
    }
  }
  // k.out is a member, not a local variable, so without the move the return would copy the list.
  return std::move(k.out);
}

// A list, map or optional member added to Config needs a line here too, or the shape shows it as
// empty or unset.
Config Shape() {
  Config s;
  s.Etcd.Endpoints = {""};
  s.Redis.Addrs = {""};
  s.Server.Metadata = {{kAnyKey, ""}};
  Endpoint e;
  e.Metadata = {{kAnyKey, ""}};
  s.Endpoints = {e};
  s.CORS.AllowOrigins = s.CORS.AllowMethods = s.CORS.AllowHeaders = {""};
  s.GZIP.ExcludedExtentions = s.GZIP.ExcludedPaths = {""};
  s.API.Metadata = {{kAnyKey, ""}};
  ServiceFilter f;
  f.Metadata = {{kAnyKey, ""}};
  s.API.Services = {{kAnyKey, f}};
  s.MQ.Kafka.Brokers = {""};
  // The zeros and false values serve to make the optional members present; left alone they would
  // hold nothing.
  s.MQ.Kafka.Partition = 0;
  s.MQ.Kafka.AutoCommit = false;
  auto& i2 = s.TSDB.Influx2;
  i2.UseGZip = false;
  i2.LogLevel = i2.MaxRetries = i2.MaxIdleConns = i2.MaxIdleConnsPerHost = i2.IdleConnTimeout = i2.DialTimeout =
      i2.TLSHandshakeTimeout = 0;
  s.TSDB.Cassandra.Addrs = {""};
  return s;
}

}  // namespace service::config
