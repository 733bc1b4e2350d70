/*
 * Ties the generic connection holder to the service name "driver" and keeps one typed stub for
 * each of its two gRPC services. BuildStubs fills both from one connection. The getters pass the
 * stored pointer through Stub and return a Result, so a caller has to check for an error before
 * using it.
 */
#include "apiclient/driver/holder.h"

#include "apiclient/conn/stub.h"
#include "driver/driver.grpc.pb.h"

namespace apiclient::driver {

Client::Client(const config::Config& cfg, std::shared_ptr<const conn::Registry> registry,
               std::shared_ptr<conn::CallCredentials> cred, conn::RestMiddleware httpCred)
    : Holder(kServiceName, cfg, std::move(registry), std::move(cred), std::move(httpCred)) {}

std::pair<std::shared_ptr<Client>, conn::CleanupFunc> Client::NewClient(const config::Config& cfg,
                                                                        std::shared_ptr<const conn::Registry> registry,
                                                                        std::shared_ptr<conn::CallCredentials> cred,
                                                                        conn::RestMiddleware httpCred) {
  return conn::NewHolder<Client>(cfg, std::move(registry), std::move(cred), std::move(httpCred));
}

// Both pointers start null and are assigned here together, so the two stubs always belong to the
// same connection.
void Client::BuildStubs(const std::shared_ptr<conn::Conn>& c) {
  driverClient_ = MakeStub<::driver::DriverService>(c);
  driverInstanceServiceClient_ = MakeStub<::driver::DriverInstanceService>(c);
}

::errors::Result<std::shared_ptr<DriverServiceStub>> Client::GetDriverServiceClient() { return Stub(driverClient_); }
::errors::Result<std::shared_ptr<DriverInstanceServiceStub>> Client::GetDriverInstanceServiceClient() {
  return Stub(driverInstanceServiceClient_);
}

}  // namespace apiclient::driver
