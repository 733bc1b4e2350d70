/*
 * Makes the unconnected holder of the "report" service and turns its connection into two typed
 * stubs. NewClient hands settings, registry and credentials on to the shared Holder base.
 * BuildStubs later fills both fields from one connection, and each getter passes its field through
 * Stub, which answers with the stub or an error.
 */
#include "apiclient/report/client.h"

#include "apiclient/conn/stub.h"
#include "report/report.grpc.pb.h"

namespace apiclient::report {

Client::Client(const config::Config& cfg, std::shared_ptr<const conn::Registry> registry,
               std::shared_ptr<conn::CallCredentials> cred, conn::RestMiddleware httpCred)
    : Holder(kServiceName, cfg, std::move(registry), std::move(cred), std::move(httpCred)) {}

std::pair<std::shared_ptr<Client>, conn::CleanupFunc> Client::NewClient(const config::Config& cfg,
                                                                        std::shared_ptr<const conn::Registry> registry,
                                                                        std::shared_ptr<conn::CallCredentials> cred,
                                                                        conn::RestMiddleware httpCred) {
  return conn::NewHolder<Client>(cfg, std::move(registry), std::move(cred), std::move(httpCred));
}

// The leading :: is needed: inside this namespace a plain report:: would mean apiclient::report,
// not the generated code.
void Client::BuildStubs(const std::shared_ptr<conn::Conn>& c) {
  reportClient_ = MakeStub<::report::ReportService>(c);
  reportCopyClient_ = MakeStub<::report::ReportCopyService>(c);
}

::errors::Result<std::shared_ptr<ReportServiceClient>> Client::GetReportServiceClient() { return Stub(reportClient_); }
::errors::Result<std::shared_ptr<ReportCopyServiceClient>> Client::GetReportCopyServiceClient() {
  return Stub(reportCopyClient_);
}

}  // namespace apiclient::report
