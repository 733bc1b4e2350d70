// The connection holder of the platform service "warning". Calls on its stubs need
// "warning/warning.grpc.pb.h" and "apiclient/conn/stub.h".
#pragma once

#include <memory>
#include <utility>

#include "apiclient/conn/holder.h"

namespace warning {
// Only the names are needed for the stub aliases and pointers, so including this header does not
// pull in the generated gRPC code.
class WarnService;
class RuleService;
}  // namespace warning

namespace apiclient::warning {

inline constexpr const char* kServiceName = "warning";

using WarnServiceClient = conn::ServiceStub<::warning::WarnService>;
using RuleServiceClient = conn::ServiceStub<::warning::RuleService>;

// Holds what is particular to this service, its name and two stubs, while the Holder base keeps
// the connection. The constructor takes no service name, as it always passes kServiceName.
class Client : public conn::Holder {
 public:
  Client(const config::Config& cfg, std::shared_ptr<const conn::Registry> registry,
         std::shared_ptr<conn::CallCredentials> cred, conn::RestMiddleware httpCred);
  // The unconnected holder and its clean-up.
  static std::pair<std::shared_ptr<Client>, conn::CleanupFunc> NewClient(const config::Config& cfg,
                                                                         std::shared_ptr<const conn::Registry> registry,
                                                                         std::shared_ptr<conn::CallCredentials> cred,
                                                                         conn::RestMiddleware httpCred);

  ::errors::Result<std::shared_ptr<WarnServiceClient>> GetWarnServiceClient();
  ::errors::Result<std::shared_ptr<RuleServiceClient>> GetRuleServiceClient();

 protected:
  // The base supplies the connection; both stubs must be made from it here, as the getters only
  // read the fields.
  void BuildStubs(const std::shared_ptr<conn::Conn>& c) override;

 private:
  // Stays null until BuildStubs sets it, so code inside the class should also go through the
  // getter.
  std::shared_ptr<WarnServiceClient> warnClient_;
  std::shared_ptr<RuleServiceClient> ruleClient_;
};

}  // namespace apiclient::warning
