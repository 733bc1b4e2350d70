// Requests a user sends to a driver as they are: the schema of a driver type, and debug data and HTTP
// calls to the first enabled one/cluster instance of a group (no other instance is tried).
#include <algorithm>
#include <cctype>

#include "errors/codes.h"
#include "errors/unavailable.h"
#include "internal/bll/driver.h"

namespace internal::bll {

namespace {

namespace code = errors::code;

errors::Error WrapDriverRequest(const errors::Error& cause) {
  return errors::WrapCoded(cause, code::kDriverRequest, "{}", errors::Text(cause));
}

// A request that was never sent keeps its own answer: no driver was asked.
template <class T>
errors::Result<T> Wrapped(errors::Result<T> r) {
  if (!r && !errors::IsUnavailable(r.error())) return errors::Fail(WrapDriverRequest(r.error()));
  return r;
}

// Headers a driver never gets: the caller's credentials and what belongs to the caller's own connection.
bool Forwarded(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
  static const char* const kDropped[] = {"authorization",     "cookie", "connection", "keep-alive", "te", "trailer",
                                         "transfer-encoding", "upgrade"};
  for (const char* d : kDropped) {
    if (name == d) return false;
  }
  return !name.starts_with("proxy-");
}

// The header map as the driver gets it: JSON of the forwarded headers, or nothing without a map.
errors::Result<std::string> EncodeHeaders(const std::optional<HeaderMap>& headers) {
  if (!headers) return std::string();
  HeaderMap kept;
  for (const auto& [name, values] : *headers) {
    if (Forwarded(name)) kept.emplace(name, values);
  }
  return json::Marshal(kept);
}

}  // namespace

errors::Result<std::string> Driver::FirstEnabledInstance(const ctx::Context& c, const std::string& project,
                                                         const std::string& group) {
  if (!DriverInstanceBaseBll) return errors::Fail(errors::Plain("driver instances are not available"));
  auto instances = DriverInstanceBaseBll->QueryOneOrClusterInstance(c, project, group);
  if (!instances) return errors::Fail(instances.error());
  for (const auto& inst : *instances) {
    if (!inst.Disable.on()) return inst.ID;
  }
  return errors::Fail(errors::Coded(code::kServiceNotFound));
}

// The blocking forms wait in the caller's thread, which also reads the reply; the callback forms read
// it where the wait ends.

errors::Result<std::string> Driver::Schema(const ctx::Context& c, const std::string& project,
                                           const std::string& driver) {
  return Wrapped(GrpcSchema(c, project, driver));
}

void Driver::Schema(const ctx::Context& c, const std::string& project, const std::string& driver,
                    Done<std::string> done) {
  GrpcSchema(c, project, driver,
             [done = std::move(done)](errors::Result<std::string> r) { done(Wrapped(std::move(r))); });
}

errors::Result<json::Value> Driver::Debug(const ctx::Context& c, const std::string& project, const std::string& group,
                                          const std::string& data) {
  auto id = FirstEnabledInstance(c, project, group);
  if (!id) return errors::Fail(id.error());
  return Wrapped(GrpcDebug(c, project, *id, data));
}

void Driver::Debug(const ctx::Context& c, const std::string& project, const std::string& group, const std::string& data,
                   Done<json::Value> done) {
  auto id = FirstEnabledInstance(c, project, group);
  if (!id) return done(errors::Fail(id.error()));
  GrpcDebug(c, project, *id, data,
            [done = std::move(done)](errors::Result<json::Value> r) { done(Wrapped(std::move(r))); });
}

errors::Result<json::Value> Driver::HttpProxy(const ctx::Context& c, const std::string& project,
                                              const std::string& group, const std::string& type,
                                              const std::optional<HeaderMap>& headers, const std::string& body) {
  auto encoded = EncodeHeaders(headers);
  if (!encoded) return errors::Fail(encoded.error());
  auto id = FirstEnabledInstance(c, project, group);
  if (!id) return errors::Fail(id.error());
  return GrpcHttpProxy(c, project, *id, type, *encoded, body);
}

void Driver::HttpProxy(const ctx::Context& c, const std::string& project, const std::string& group,
                       const std::string& type, const std::optional<HeaderMap>& headers, const std::string& body,
                       Done<json::Value> done) {
  auto encoded = EncodeHeaders(headers);
  if (!encoded) return done(errors::Fail(encoded.error()));
  auto id = FirstEnabledInstance(c, project, group);
  if (!id) return done(errors::Fail(id.error()));
  GrpcHttpProxy(c, project, *id, type, *encoded, body, std::move(done));
}

}  // namespace internal::bll
