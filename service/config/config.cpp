#include "service/config/config.h"

#include <fmt/format.h>

#include "service/config/loader.h"

namespace service::config {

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

std::string RabbitMQ::DNS() const {
  return fmt::format("amqp://{}:{}@{}:{}/{}", Username, Password, Host, Port, VHost);
}

namespace {
void Mask(std::string& s) {
  if (!s.empty()) s = kMask;
}
}  // namespace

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
