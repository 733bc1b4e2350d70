/*
 * Turns one connection into the typed stubs of two gRPC services and hands them out as results.
 * NewClient has conn::NewHolder make the holder, BuildStubs fills both stub members from the
 * connection it is given, and the getters pass those members through Stub, so a caller must be
 * ready for an error in place of a stub.
 */
#include "apiclient/engine/client.h"

#include "apiclient/conn/stub.h"
#include "engine/engine.grpc.pb.h"

namespace apiclient::engine {

Client::Client(const config::Config& cfg, std::shared_ptr<const conn::Registry> registry,
               std::shared_ptr<conn::CallCredentials> cred, conn::RestMiddleware httpCred)
    : Holder(kServiceName, cfg, std::move(registry), std::move(cred), std::move(httpCred)) {}

std::pair<std::shared_ptr<Client>, conn::CleanupFunc> Client::NewClient(const config::Config& cfg,
                                                                        std::shared_ptr<const conn::Registry> registry,
                                                                        std::shared_ptr<conn::CallCredentials> cred,
                                                                        conn::RestMiddleware httpCred) {
  return conn::NewHolder<Client>(cfg, std::move(registry), std::move(cred), std::move(httpCred));
}

void Client::BuildStubs(const std::shared_ptr<conn::Conn>& c) {
  // A further stub member must be assigned here too, or it stays null.
  engineClient_ = MakeStub<::engine::EngineService>(c);
  pluginClient_ = MakeStub<::engine::PluginService>(c);
}

::errors::Result<std::shared_ptr<EngineServiceClient>> Client::GetDataServiceClient() { return Stub(engineClient_); }
::errors::Result<std::shared_ptr<PluginServiceClient>> Client::GetPluginServiceClient() { return Stub(pluginClient_); }

}  // namespace apiclient::engine
