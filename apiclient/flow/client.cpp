/*
 * Keeps the connection to the "flow" service and the three stubs made on it. NewClient passes the
 * configuration, registry and credentials on to the holder without connecting. BuildStubs fills
 * the stub members once there is a connection, and the getters hand them out through the holder's
 * Stub, which may return an error instead.
 */
#include "apiclient/flow/client.h"

#include "apiclient/conn/stub.h"
#include "flow/flow.grpc.pb.h"

namespace apiclient::flow {

Client::Client(const config::Config& cfg, std::shared_ptr<const conn::Registry> registry,
               std::shared_ptr<conn::CallCredentials> cred, conn::RestMiddleware httpCred)
    : Holder(kServiceName, cfg, std::move(registry), std::move(cred), std::move(httpCred)) {}

std::pair<std::shared_ptr<Client>, conn::CleanupFunc> Client::NewClient(const config::Config& cfg,
                                                                        std::shared_ptr<const conn::Registry> registry,
                                                                        std::shared_ptr<conn::CallCredentials> cred,
                                                                        conn::RestMiddleware httpCred) {
  return conn::NewHolder<Client>(cfg, std::move(registry), std::move(cred), std::move(httpCred));
}

// All the stubs are made on the same connection c, so they are replaced together. A stub member
// added to the class must also be filled here, or it stays null.
void Client::BuildStubs(const std::shared_ptr<conn::Conn>& c) {
  flowTaskClient_ = MakeStub<::flow::FlowTaskService>(c);
  flowClient_ = MakeStub<::flow::FlowService>(c);
  flowTriggerRecordServiceClient_ = MakeStub<::flow::FlowTriggerRecordService>(c);
}

::errors::Result<std::shared_ptr<FlowTaskServiceClient>> Client::GetFlowTaskServiceClient() {
  return Stub(flowTaskClient_);
}
::errors::Result<std::shared_ptr<FlowServiceClient>> Client::GetFlowServiceClient() { return Stub(flowClient_); }
::errors::Result<std::shared_ptr<FlowTriggerRecordServiceClient>> Client::GetFlowTriggerRecordServiceClient() {
  return Stub(flowTriggerRecordServiceClient_);
}

}  // namespace apiclient::flow
