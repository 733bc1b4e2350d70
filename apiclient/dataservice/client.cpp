/*
 * Connects the generated stubs of one platform service to the shared connection holder. The
 * constructor gives the base the service name along with the settings and credentials, and
 * BuildStubs fills the three stub members from a connection. The getters then hand those members
 * out as results, so a caller has to check for an error before using a stub.
 */
#include "apiclient/dataservice/client.h"

#include "apiclient/conn/stub.h"
#include "dataService/ds.grpc.pb.h"

namespace apiclient::dataservice {

Client::Client(const config::Config& cfg, std::shared_ptr<const conn::Registry> registry,
               std::shared_ptr<conn::CallCredentials> cred, conn::RestMiddleware httpCred)
    : Holder(kServiceName, cfg, std::move(registry), std::move(cred), std::move(httpCred)) {}

std::pair<std::shared_ptr<Client>, conn::CleanupFunc> Client::NewClient(const config::Config& cfg,
                                                                        std::shared_ptr<const conn::Registry> registry,
                                                                        std::shared_ptr<conn::CallCredentials> cred,
                                                                        conn::RestMiddleware httpCred) {
  return conn::NewHolder<Client>(cfg, std::move(registry), std::move(cred), std::move(httpCred));
}

// All three stubs are made from the same connection and replaced together. A new service needs a
// line here as well as its member and getter.
void Client::BuildStubs(const std::shared_ptr<conn::Conn>& c) {
  dataServiceClient_ = MakeStub<::dataService::DataService>(c);
  dataGroupServiceClient_ = MakeStub<::dataService::DataGroupService>(c);
  dataInterfaceServiceClient_ = MakeStub<::dataService::DataInterfaceService>(c);
}

::errors::Result<std::shared_ptr<DataServiceClient>> Client::GetDataServiceClient() { return Stub(dataServiceClient_); }
::errors::Result<std::shared_ptr<DataGroupServiceClient>> Client::GetDataGroupServiceClient() {
  // Goes through Stub() instead of returning the member, because the getter's result type can also
  // carry an error.
  return Stub(dataGroupServiceClient_);
}
::errors::Result<std::shared_ptr<DataInterfaceServiceClient>> Client::GetDataInterfaceServiceClient() {
  return Stub(dataInterfaceServiceClient_);
}

}  // namespace apiclient::dataservice
