// The connection holder of the platform service "report". Calls on its stubs need
// "report/report.grpc.pb.h" and "apiclient/conn/stub.h".
#pragma once

#include <memory>
#include <utility>

#include "apiclient/conn/holder.h"

namespace report {
// Declared without a definition so that users of this header need not compile the generated gRPC
// code; client.cpp includes it where the stubs are made.
class ReportService;
class ReportCopyService;
}  // namespace report

namespace apiclient::report {

inline constexpr const char* kServiceName = "report";

using ReportServiceClient = conn::ServiceStub<::report::ReportService>;
using ReportCopyServiceClient = conn::ServiceStub<::report::ReportCopyService>;

// Adds the two stubs of this service to the common Holder. A further service on the same
// connection needs its own field, a line in BuildStubs and a getter.
class Client : public conn::Holder {
 public:
  Client(const config::Config& cfg, std::shared_ptr<const conn::Registry> registry,
         std::shared_ptr<conn::CallCredentials> cred, conn::RestMiddleware httpCred);
  // The unconnected holder and its clean-up.
  static std::pair<std::shared_ptr<Client>, conn::CleanupFunc> NewClient(const config::Config& cfg,
                                                                         std::shared_ptr<const conn::Registry> registry,
                                                                         std::shared_ptr<conn::CallCredentials> cred,
                                                                         conn::RestMiddleware httpCred);

  ::errors::Result<std::shared_ptr<ReportServiceClient>> GetReportServiceClient();
  ::errors::Result<std::shared_ptr<ReportCopyServiceClient>> GetReportCopyServiceClient();

 protected:
  // Receives the connection from the base and must set both fields from it, since nothing else in
  // this class assigns them.
  void BuildStubs(const std::shared_ptr<conn::Conn>& c) override;

 private:
  // Null until BuildStubs has run, so it is to be read through its getter.
  std::shared_ptr<ReportServiceClient> reportClient_;
  std::shared_ptr<ReportCopyServiceClient> reportCopyClient_;
};

}  // namespace apiclient::report
