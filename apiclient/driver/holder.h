// The connection holder of the platform service "driver". Calls on its stubs need
// "driver/driver.grpc.pb.h" and "apiclient/conn/stub.h". The stub types are named *Stub here: the
// *Client names of this package are the generated stub interfaces (client.h).
#pragma once

#include <memory>
#include <utility>

#include "apiclient/conn/holder.h"

namespace driver {
class DriverService;
class DriverInstanceService;
}  // namespace driver

namespace apiclient::driver {

inline constexpr const char* kServiceName = "driver";

using DriverServiceStub = conn::ServiceStub<::driver::DriverService>;
using DriverInstanceServiceStub = conn::ServiceStub<::driver::DriverInstanceService>;

class Client : public conn::Holder {
 public:
  Client(const config::Config& cfg, std::shared_ptr<const conn::Registry> registry,
         std::shared_ptr<conn::CallCredentials> cred, conn::RestMiddleware httpCred);
  // The unconnected holder and its clean-up.
  static std::pair<std::shared_ptr<Client>, conn::CleanupFunc> NewClient(const config::Config& cfg,
                                                                         std::shared_ptr<const conn::Registry> registry,
                                                                         std::shared_ptr<conn::CallCredentials> cred,
                                                                         conn::RestMiddleware httpCred);

  ::errors::Result<std::shared_ptr<DriverServiceStub>> GetDriverServiceClient();
  ::errors::Result<std::shared_ptr<DriverInstanceServiceStub>> GetDriverInstanceServiceClient();

 protected:
  void BuildStubs(const std::shared_ptr<conn::Conn>& c) override;

 private:
  std::shared_ptr<DriverServiceStub> driverClient_;
  std::shared_ptr<DriverInstanceServiceStub> driverInstanceServiceClient_;
};

}  // namespace apiclient::driver
