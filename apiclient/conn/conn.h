// Connections to platform services found by name in the registry: the gRPC side. This header stays
// free of gRPC; "apiclient/conn/stub.h" has the call side that the stubs use.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "apiclient/conn/config.h"
#include "apiclient/conn/registry.h"
#include "apiclient/metadata/metadata.h"
#include "ctx/context.h"
#include "errors/errors.h"

namespace apiclient::conn {

// Per-call credentials: metadata to add to a call, or an error that fails it. `method` is the call's
// full method name when the caller named it (empty otherwise); `outgoing` the call's own metadata.
class CallCredentials {
 public:
  virtual ~CallCredentials() = default;
  virtual ::errors::Result<std::map<std::string, std::string>> GetRequestMetadata(const ctx::Context& c,
                                                                                  std::string_view method,
                                                                                  const metadata::MD* outgoing) = 0;
  virtual bool RequireTransportSecurity() const { return false; }
};

// How one call is made.
struct CallOptions {
  std::string_view method;  // full method name, e.g. "/spm.UserService/GetToken"
  bool stream = false;      // streams get no per-call time limit, only the context's deadline
};

// One gRPC "connection" to a service: one channel per discovered instance, calls spread round robin
// over the instances that pass the node filter.
class Conn;

// Watches the registry for `service` and returns at once; never waits for an instance. `Timeout` 0
// becomes 60 s, `Limit` 0 becomes 100 MiB. Fails only when the registry watch cannot be set up.
::errors::Result<std::shared_ptr<Conn>> CreateConn(const std::string& service, const config::Config& cfg,
                                                   std::shared_ptr<const Registry> registry,
                                                   std::shared_ptr<CallCredentials> cred);
// Ends the watch and drops the channels; calls in flight finish on their channel.
::errors::Error Close(Conn& c);

// A generated service's stub as the holders hand it out (see stub.h).
template <class Service>
class ServiceStub;

}  // namespace apiclient::conn
