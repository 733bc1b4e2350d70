// The connection holder of the platform service "data-service". Calls on its stubs need
// "dataService/ds.grpc.pb.h" and "apiclient/conn/stub.h".
#pragma once

#include <memory>
#include <utility>

#include "apiclient/conn/holder.h"

namespace dataService {
// Forward declarations suffice here, as the classes only serve as template arguments. This keeps
// the large generated gRPC header out of every file that merely holds a client.
class DataService;
class DataGroupService;
class DataInterfaceService;
}  // namespace dataService

namespace apiclient::dataservice {

// Handed to the base class by the constructor.
inline constexpr const char* kServiceName = "data-service";

using DataServiceClient = conn::ServiceStub<::dataService::DataService>;
using DataGroupServiceClient = conn::ServiceStub<::dataService::DataGroupService>;
using DataInterfaceServiceClient = conn::ServiceStub<::dataService::DataInterfaceService>;

// Adds only what is specific to this service, namely its name and its typed stubs; the rest is
// inherited from the holder.
class Client : public conn::Holder {
 public:
  Client(const config::Config& cfg, std::shared_ptr<const conn::Registry> registry,
         std::shared_ptr<conn::CallCredentials> cred, conn::RestMiddleware httpCred);
  // The unconnected holder and its clean-up.
  static std::pair<std::shared_ptr<Client>, conn::CleanupFunc> NewClient(const config::Config& cfg,
                                                                         std::shared_ptr<const conn::Registry> registry,
                                                                         std::shared_ptr<conn::CallCredentials> cred,
                                                                         conn::RestMiddleware httpCred);

  ::errors::Result<std::shared_ptr<DataServiceClient>> GetDataServiceClient();
  ::errors::Result<std::shared_ptr<DataGroupServiceClient>> GetDataGroupServiceClient();
  ::errors::Result<std::shared_ptr<DataInterfaceServiceClient>> GetDataInterfaceServiceClient();

 protected:
  // Must assign every stub member below, since nothing else in this class does.
  void BuildStubs(const std::shared_ptr<conn::Conn>& c) override;

 private:
  // These start out null and are set in BuildStubs. They are shared pointers, so a stub a caller
  // already obtained stays alive even if the member is later replaced.
  std::shared_ptr<DataServiceClient> dataServiceClient_;
  std::shared_ptr<DataGroupServiceClient> dataGroupServiceClient_;
  std::shared_ptr<DataInterfaceServiceClient> dataInterfaceServiceClient_;
};

}  // namespace apiclient::dataservice
