// The connection holder of the platform service "flow". Calls on its stubs need
// "flow/flow.grpc.pb.h" and "apiclient/conn/stub.h".
#pragma once

#include <memory>
#include <utility>

#include "apiclient/conn/holder.h"

namespace flow {
// Declaring the services here is enough to name the stub types, and spares includers the generated
// gRPC header.
class FlowTaskService;
class FlowService;
class FlowTriggerRecordService;
}  // namespace flow

namespace apiclient::flow {

// The constructor gives this name to the holder as the service it stands for.
inline constexpr const char* kServiceName = "flow";

using FlowTaskServiceClient = conn::ServiceStub<::flow::FlowTaskService>;
using FlowServiceClient = conn::ServiceStub<::flow::FlowService>;
using FlowTriggerRecordServiceClient = conn::ServiceStub<::flow::FlowTriggerRecordService>;

class Client : public conn::Holder {
 public:
  // Leaves the stub members null. The base constructor could not fill them, since a virtual call
  // made during it does not reach this class's BuildStubs.
  Client(const config::Config& cfg, std::shared_ptr<const conn::Registry> registry,
         std::shared_ptr<conn::CallCredentials> cred, conn::RestMiddleware httpCred);
  // The unconnected holder and its clean-up.
  static std::pair<std::shared_ptr<Client>, conn::CleanupFunc> NewClient(const config::Config& cfg,
                                                                         std::shared_ptr<const conn::Registry> registry,
                                                                         std::shared_ptr<conn::CallCredentials> cred,
                                                                         conn::RestMiddleware httpCred);

  ::errors::Result<std::shared_ptr<FlowTaskServiceClient>> GetFlowTaskServiceClient();
  ::errors::Result<std::shared_ptr<FlowServiceClient>> GetFlowServiceClient();
  ::errors::Result<std::shared_ptr<FlowTriggerRecordServiceClient>> GetFlowTriggerRecordServiceClient();

 protected:
  // An override for the base class to call with the connection to build on; it is protected
  // because users of the client go through the getters.
  void BuildStubs(const std::shared_ptr<conn::Conn>& c) override;

 private:
  // Null until BuildStubs runs. Being shared, a stub that a caller holds stays alive when the
  // member is reassigned.
  std::shared_ptr<FlowTaskServiceClient> flowTaskClient_;
  std::shared_ptr<FlowServiceClient> flowClient_;
  std::shared_ptr<FlowTriggerRecordServiceClient> flowTriggerRecordServiceClient_;
};

}  // namespace apiclient::flow
