// The service framework's settings: section App of the service's settings tree. Every key is its
// type's zero value unless a source sets it; nothing here applies defaults.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "logger/logger.h"
#include "service/etcd/etcd.h"
#include "service/init/auther/auther.h"
#include "service/redisdb/redisdb.h"

namespace service::config {

struct Captcha {
  std::string Store;
  int64_t Length = 0, Width = 0, Height = 0, RedisDB = 0;
  std::string RedisPrefix;
};
JSON_FIELDS(Captcha, JF(Store), JF(Length), JF(Width), JF(Height), JF(RedisDB), JF(RedisPrefix))

struct Syslog {
  std::string ServiceName;
  std::string ProjectId;
};
JSON_FIELDS(Syslog, JF(ServiceName), JF(ProjectId))

struct Log {
  uint32_t Level = 0;
  std::string Format;
  std::string Output;
  std::string OutputFile;
  int64_t MaxAge = 0;
  int64_t RotationTime = 0;
  int64_t RotationSize = 0;
  uint32_t RotationCount = 0;
  config::Syslog Syslog;
};
JSON_FIELDS(Log, JF(Level), JF(Format), JF(Output), JF(OutputFile), JF(MaxAge), JF(RotationTime), JF(RotationSize),
            JF(RotationCount), JF(Syslog))
logger::Config ToLogger(const Log& l);

struct MySQL {
  std::string Host;
  int64_t Port = 0;
  std::string User, Password, DBName, Parameters;
};
JSON_FIELDS(MySQL, JF(Host), JF(Port), JF(User), JF(Password), JF(DBName), JF(Parameters))

struct Postgres {
  std::string Host;
  int64_t Port = 0;
  std::string User, Password, DBName, SSLMode;
  bool Distributed = false;
};
JSON_FIELDS(Postgres, JF(Host), JF(Port), JF(User), JF(Password), JF(DBName), JF(SSLMode), JF(Distributed))

struct Sqlite3 {
  std::string Path;
};
JSON_FIELDS(Sqlite3, JF(Path))

// The relational store's section.
struct DBConfig {
  bool Debug = false;
  int64_t LogLevel = 0;
  std::string DBType;
  int64_t MaxLifetime = 0, MaxOpenConns = 0, MaxIdleConns = 0;
  std::string TablePrefix;
  bool EnableAutoMigrate = false;
  int64_t QueryMaxLength = 0;
  config::MySQL MySQL;
  config::Postgres Postgres;
  config::Sqlite3 Sqlite3;
};
JSON_FIELDS(DBConfig, JF(Debug), JF(LogLevel), JF(DBType), JF(MaxLifetime), JF(MaxOpenConns), JF(MaxIdleConns),
            JF(TablePrefix), JF(EnableAutoMigrate), JF(QueryMaxLength), JF(MySQL), JF(Postgres), JF(Sqlite3))

// The components own their settings records.
using JWTAuth = service::auther::JWTAuth;
using Redis = service::redisdb::Redis;

struct HTTP {
  std::string Host;
  int64_t Port = 0;
  uint64_t Timeout = 0;
  std::string CertFile, KeyFile;
  int64_t ShutdownTimeout = 0;
  int64_t MaxContentLength = 0;
  int64_t MaxLoggerLength = 0;
};
JSON_FIELDS(HTTP, JF(Host), JF(Port), JF(Timeout), JF(CertFile), JF(KeyFile), JF(ShutdownTimeout), JF(MaxContentLength),
            JF(MaxLoggerLength))

struct GRPC {
  std::string Host;
  int64_t Port = 0, Timeout = 0, Limit = 0;
};
JSON_FIELDS(GRPC, JF(Host), JF(Port), JF(Timeout), JF(Limit))

struct Server {
  std::map<std::string, std::string> Metadata;
  config::HTTP HTTP;
  config::GRPC GRPC;
};
JSON_FIELDS(Server, JF(Metadata), JF(HTTP), JF(GRPC))

struct Endpoint {
  std::map<std::string, std::string> Metadata;
  std::string Host;
  int64_t HttpPort = 0, GrpcPort = 0;
};
JSON_FIELDS(Endpoint, JF(Metadata), JF(Host), JF(HttpPort), JF(GrpcPort))

struct Root {
  std::string UserName;
};
JSON_FIELDS(Root, JF(UserName))

struct CORS {
  bool Enable = false;
  std::vector<std::string> AllowOrigins, AllowMethods, AllowHeaders;
  bool AllowCredentials = false;
  int64_t MaxAge = 0;
};
JSON_FIELDS(CORS, JF(Enable), JF(AllowOrigins), JF(AllowMethods), JF(AllowHeaders), JF(AllowCredentials), JF(MaxAge))

struct GZIP {
  bool Enable = false;
  std::vector<std::string> ExcludedExtentions, ExcludedPaths;
};
JSON_FIELDS(GZIP, JF(Enable), JF(ExcludedExtentions), JF(ExcludedPaths))

// The access-control model section.
struct AccessControl {
  bool Enable = false, Debug = false;
  std::string Model;
  bool AutoLoad = false;
  int64_t AutoLoadInternal = 0;
};
JSON_FIELDS(AccessControl, JF(Enable), JF(Debug), JF(Model), JF(AutoLoad), JF(AutoLoadInternal))

struct RateLimiter {
  bool Enable = false;
  int64_t Count = 0, RedisDB = 0;
};
JSON_FIELDS(RateLimiter, JF(Enable), JF(Count), JF(RedisDB))

struct ServiceFilter {
  std::map<std::string, std::string> Metadata;
};
JSON_FIELDS(ServiceFilter, JF(Metadata, "metadata"))

// The platform client's settings, under its own member names.
struct API {
  std::string EtcdConfig;
  std::map<std::string, std::string> Metadata;
  std::map<std::string, ServiceFilter> Services;
  std::string Type;
  std::string ProjectId;
  std::string AK;
  std::string SK;
  uint64_t Timeout = 0;
  int64_t Limit = 0;
  bool Debug = false;
};
JSON_FIELDS(API, JF(EtcdConfig, "etcdConfig"), JF(Metadata, "metadata"), JF(Services, "services"), JF(Type, "type"),
            JF(ProjectId, "projectId"), JF(AK, "ak"), JF(SK, "sk"), JF(Timeout, "timeout"), JF(Limit, "limit"),
            JF(Debug, "debug"))

struct Flow {
  std::string Host;
  int64_t Port = 0, WriteTimeout = 0;
};
JSON_FIELDS(Flow, JF(Host), JF(Port), JF(WriteTimeout))

struct MinioConfig {
  std::string Endpoint, AccessKeyID, SecretAccessKey;
  bool UseSSl = false;
  int64_t ExpireIn = 0;
};
JSON_FIELDS(MinioConfig, JF(Endpoint), JF(AccessKeyID), JF(SecretAccessKey), JF(UseSSl), JF(ExpireIn))

struct FileServer {
  std::string FileServerType, FileServer, MediaLibraryPath, SystemDefaultMediaLibrary;
  bool SystemDefaultMediaLibraryMod = false;
  std::string UserFilesPath;
  config::MinioConfig MinioConfig;
};
JSON_FIELDS(FileServer, JF(FileServerType), JF(FileServer), JF(MediaLibraryPath), JF(SystemDefaultMediaLibrary),
            JF(SystemDefaultMediaLibraryMod), JF(UserFilesPath), JF(MinioConfig))

struct MQTT {
  std::string Host;
  int64_t Port = 0;
  std::string Username, Password;
  uint64_t KeepAlive = 0, ConnectTimeout = 0, ProtocolVersion = 0;
  int64_t Qos = 0;
  bool Order = false;
  std::string ClientIdPrefix, ServerName;
  bool EnableSubShare = false;
  std::string DNS() const;
};
JSON_FIELDS(MQTT, JF(Host), JF(Port), JF(Username), JF(Password), JF(KeepAlive), JF(ConnectTimeout),
            JF(ProtocolVersion), JF(Qos), JF(Order), JF(ClientIdPrefix), JF(ServerName), JF(EnableSubShare))

struct RabbitMQ {
  std::string Host;
  int64_t Port = 0;
  std::string Username, Password, VHost, Exchange, Queue;
  std::string DNS() const;
};
JSON_FIELDS(RabbitMQ, JF(Host), JF(Port), JF(Username), JF(Password), JF(VHost), JF(Exchange), JF(Queue))

struct Kafka {
  std::vector<std::string> Brokers;
  std::string Version, GroupID, ClientID;
  int64_t MaxOpenRequests = 0;
  std::string Balancer;
  std::optional<int32_t> Partition;
  std::optional<bool> AutoCommit;
};
JSON_FIELDS(Kafka, JF(Brokers), JF(Version), JF(GroupID), JF(ClientID), JF(MaxOpenRequests), JF(Balancer),
            JF(Partition), JF(AutoCommit))

struct MQ {
  std::string MQType;
  config::MQTT MQTT;
  config::RabbitMQ RabbitMQ;
  config::Kafka Kafka;
};
JSON_FIELDS(MQ, JF(MQType), JF(MQTT), JF(RabbitMQ), JF(Kafka))

struct Influx {
  std::string Protocol, Addr, HttpAddr, Username, Password;
  bool Sharding = false;
  std::string CreateDatabaseSql, RetentionPolicy;
};
JSON_FIELDS(Influx, JF(Protocol), JF(Addr), JF(HttpAddr), JF(Username), JF(Password), JF(Sharding),
            JF(CreateDatabaseSql), JF(RetentionPolicy))

struct Influx2 {
  std::string Addr, Token, Org, Bucket, Username, Password;
  std::optional<bool> UseGZip;
  std::optional<uint64_t> LogLevel, MaxRetries, MaxIdleConns, MaxIdleConnsPerHost, IdleConnTimeout, DialTimeout,
      TLSHandshakeTimeout;
};
JSON_FIELDS(Influx2, JF(Addr), JF(Token), JF(Org), JF(Bucket), JF(Username), JF(Password), JF(UseGZip), JF(LogLevel),
            JF(MaxRetries), JF(MaxIdleConns), JF(MaxIdleConnsPerHost), JF(IdleConnTimeout), JF(DialTimeout),
            JF(TLSHandshakeTimeout))

struct TDengine {
  std::string DriverName, Addr;
  int64_t WriteBatchSize = 0;
};
JSON_FIELDS(TDengine, JF(DriverName), JF(Addr), JF(WriteBatchSize))

struct Cassandra {
  std::vector<std::string> Addrs;
  std::string Username, Password, Consistency;
};
JSON_FIELDS(Cassandra, JF(Addrs), JF(Username), JF(Password), JF(Consistency))

struct TSDB {
  std::string DBType, DBName;
  int64_t Timeout = 0, MaxConn = 0;
  config::Influx Influx;
  config::Influx2 Influx2;
  config::TDengine TDengine;
  config::Cassandra Cassandra;
};
JSON_FIELDS(TSDB, JF(DBType), JF(DBName), JF(Timeout), JF(MaxConn), JF(Influx), JF(Influx2), JF(TDengine),
            JF(Cassandra))

// The profiling section.
struct Pprof {
  bool Enable = false;
  std::string Prefix, Host;
  int64_t Port = 0;
};
JSON_FIELDS(Pprof, JF(Enable), JF(Prefix), JF(Host), JF(Port))

struct Trace {
  bool Enable = false;
};
JSON_FIELDS(Trace, JF(Enable))

struct Operation {
  std::string Address;
  int64_t Timeout = 0;
  std::string PrivateKey;  // PEM (PKCS#1) key that signs the calls to the operations service
};
JSON_FIELDS(Operation, JF(Address), JF(Timeout), JF(PrivateKey))

struct Config {
  std::string Version;
  std::string ServerName;
  std::string RunMode;
  std::string EtcdConfig;
  std::string Platform;
  etcd::Config Etcd;
  bool PrintConfig = false;
  bool Swagger = false;
  config::Captcha Captcha;
  config::Log Log;
  DBConfig DB;
  config::JWTAuth JWTAuth;
  config::Redis Redis;
  config::Server Server;
  std::vector<Endpoint> Endpoints;
  std::string LocaleDir;
  config::Root Root;
  config::CORS CORS;
  config::GZIP GZIP;
  config::AccessControl AccessControl;
  config::RateLimiter RateLimiter;
  config::API API;
  config::Flow Flow;
  config::FileServer FileServer;
  config::MQ MQ;
  config::TSDB TSDB;
  config::Pprof Pprof;
  config::Trace Trace;
  config::Operation Operation;
};
JSON_FIELDS(Config, JF(Version), JF(ServerName), JF(RunMode), JF(EtcdConfig), JF(Platform), JF(Etcd), JF(PrintConfig),
            JF(Swagger), JF(Captcha), JF(Log), JF(DB), JF(JWTAuth), JF(Redis), JF(Server), JF(Endpoints), JF(LocaleDir),
            JF(Root), JF(CORS), JF(GZIP), JF(AccessControl), JF(RateLimiter), JF(API), JF(Flow), JF(FileServer), JF(MQ),
            JF(TSDB), JF(Pprof), JF(Trace), JF(Operation))

// What a printout shows of a secret: six asterisks when set, empty when not.
inline constexpr const char* kMask = "******";
// A copy with every password, key, token and secret masked.
Config Masked(const Config& c);

// A setting that takes one of a few texts: start-up refuses any other (a component would otherwise
// fall back to another value without a word, or fail once it has touched the servers). The empty text
// is the component's own default, unless the setting is required.
struct Choice {
  const char* key;  // as configs/README.md names it: "App.Log.Format"
  std::vector<std::string> values;
  bool required = false;
  std::string (*get)(const Config&) = nullptr;
};
const std::vector<Choice>& Choices();

// The settings that cannot be used as given, one text each naming the setting and its value
// ("App.Server.HTTP.Port=99999 超出范围 0-65535"): an empty ServerName, ports outside 0-65535, negative
// time limits, counts, sizes and levels of the settings the service reads, texts outside their Choices()
// and contradicting CORS settings. With `complete` false only the values that are set are judged, not
// what is missing (a later source may still give it). Empty when every setting is usable.
std::vector<std::string> Problems(const Config& c, bool complete = true);

// A record whose every list and map holds one element and whose optional members are set: the shape
// that loose decoding of the settings follows.
Config Shape();

}  // namespace service::config
