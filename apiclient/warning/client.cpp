/*
 * Makes the unconnected holder of the "warning" service and serves its warning and rule stubs. The
 * constructor adds the service name to the arguments and leaves the rest to Holder. Both stubs
 * come into being in BuildStubs, on one connection, and callers reach them only through the
 * getters, which can return an error in their place.
 */
#include "apiclient/warning/client.h"

#include "apiclient/conn/stub.h"
#include "warning/warning.grpc.pb.h"

namespace apiclient::warning {

Client::Client(const config::Config& cfg, std::shared_ptr<const conn::Registry> registry,
               std::shared_ptr<conn::CallCredentials> cred, conn::RestMiddleware httpCred)
    : Holder(kServiceName, cfg, std::move(registry), std::move(cred), std::move(httpCred)) {}

std::pair<std::shared_ptr<Client>, conn::CleanupFunc> Client::NewClient(const config::Config& cfg,
                                                                        std::shared_ptr<const conn::Registry> registry,
                                                                        std::shared_ptr<conn::CallCredentials> cred,
                                                                        conn::RestMiddleware httpCred) {
  return conn::NewHolder<Client>(cfg, std::move(registry), std::move(cred), std::move(httpCred));
}

// The types are written with a leading :: because warning alone would name the enclosing
// apiclient::warning here.
void Client::BuildStubs(const std::shared_ptr<conn::Conn>& c) {
  warnClient_ = MakeStub<::warning::WarnService>(c);
  ruleClient_ = MakeStub<::warning::RuleService>(c);
}

::errors::Result<std::shared_ptr<WarnServiceClient>> Client::GetWarnServiceClient() { return Stub(warnClient_); }
::errors::Result<std::shared_ptr<RuleServiceClient>> Client::GetRuleServiceClient() { return Stub(ruleClient_); }

}  // namespace apiclient::warning
