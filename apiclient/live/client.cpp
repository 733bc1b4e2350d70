/*
 * Keeps the connection to the "live" service and its one stub. NewClient sets up the holder
 * unconnected, BuildStubs makes the stub from a connection, and the getter returns it through the
 * holder's Stub, as a result that callers must check for an error.
 */
#include "apiclient/live/client.h"

#include "apiclient/conn/stub.h"
#include "live/live.grpc.pb.h"

namespace apiclient::live {

Client::Client(const config::Config& cfg, std::shared_ptr<const conn::Registry> registry,
               std::shared_ptr<conn::CallCredentials> cred, conn::RestMiddleware httpCred)
    : Holder(kServiceName, cfg, std::move(registry), std::move(cred), std::move(httpCred)) {}

std::pair<std::shared_ptr<Client>, conn::CleanupFunc> Client::NewClient(const config::Config& cfg,
                                                                        std::shared_ptr<const conn::Registry> registry,
                                                                        std::shared_ptr<conn::CallCredentials> cred,
                                                                        conn::RestMiddleware httpCred) {
  return conn::NewHolder<Client>(cfg, std::move(registry), std::move(cred), std::move(httpCred));
}

// Reassigns the member on each run, so later getter calls work with the stub of the connection
// passed last.
void Client::BuildStubs(const std::shared_ptr<conn::Conn>& c) { liveServiceClient_ = MakeStub<::live::LiveService>(c); }

::errors::Result<std::shared_ptr<LiveServiceClient>> Client::GetLiveServiceClient() { return Stub(liveServiceClient_); }

}  // namespace apiclient::live
