// The connection holder of the platform service "flow-engine". Calls on its stubs need
// "engine/engine.grpc.pb.h" and "apiclient/conn/stub.h".
#pragma once

#include <memory>
#include <utility>

#include "apiclient/conn/holder.h"

namespace engine {
// Forward declarations are enough because these classes serve here only as template arguments,
// which spares includers of this header the generated gRPC code.
class EngineService;
class PluginService;
}  // namespace engine

namespace apiclient::engine {

inline constexpr const char* kServiceName = "flow-engine";

using EngineServiceClient = conn::ServiceStub<::engine::EngineService>;
using PluginServiceClient = conn::ServiceStub<::engine::PluginService>;

// Holds one stub for each of two gRPC services, both made over the connection given to BuildStubs.
// Adding a service takes a member, an assignment in BuildStubs and a getter.
class Client : public conn::Holder {
 public:
  Client(const config::Config& cfg, std::shared_ptr<const conn::Registry> registry,
         std::shared_ptr<conn::CallCredentials> cred, conn::RestMiddleware httpCred);
  // The unconnected holder and its clean-up.
  static std::pair<std::shared_ptr<Client>, conn::CleanupFunc> NewClient(const config::Config& cfg,
                                                                         std::shared_ptr<const conn::Registry> registry,
                                                                         std::shared_ptr<conn::CallCredentials> cred,
                                                                         conn::RestMiddleware httpCred);

  ::errors::Result<std::shared_ptr<EngineServiceClient>> GetDataServiceClient();
  ::errors::Result<std::shared_ptr<PluginServiceClient>> GetPluginServiceClient();

 protected:
  void BuildStubs(const std::shared_ptr<conn::Conn>& c) override;

 private:
  // Null until BuildStubs assigns it. GetDataServiceClient returns this stub, whatever its name
  // suggests.
  std::shared_ptr<EngineServiceClient> engineClient_;
  std::shared_ptr<PluginServiceClient> pluginClient_;
};

}  // namespace apiclient::engine
