/*
 * Makes the unconnected holder of the "spm" service and serves its project, user and setting
 * stubs. NewClient only builds the object; the first getter call brings up the connection, and
 * BuildStubs then makes the three stubs together. Later getter calls reuse them, and a failed
 * connection comes back from the getter as an error.
 */
#include "apiclient/spm/client.h"

#include "apiclient/conn/stub.h"
#include "spm/spm.grpc.pb.h"

namespace apiclient::spm {

Client::Client(const config::Config& cfg, std::shared_ptr<const conn::Registry> registry,
               std::shared_ptr<conn::CallCredentials> cred, conn::RestMiddleware httpCred)
    : Holder(kServiceName, cfg, std::move(registry), std::move(cred), std::move(httpCred)) {}

std::pair<std::shared_ptr<Client>, conn::CleanupFunc> Client::NewClient(const config::Config& cfg,
                                                                        std::shared_ptr<const conn::Registry> registry,
                                                                        std::shared_ptr<conn::CallCredentials> cred,
                                                                        conn::RestMiddleware httpCred) {
  return conn::NewHolder<Client>(cfg, std::move(registry), std::move(cred), std::move(httpCred));
}

// All three share the one connection, so asking for a user stub after a project stub connects
// nothing new. The leading :: keeps spm from meaning apiclient::spm.
void Client::BuildStubs(const std::shared_ptr<conn::Conn>& c) {
  projectClient_ = MakeStub<::spm::ProjectService>(c);
  userClient_ = MakeStub<::spm::UserService>(c);
  settingClient_ = MakeStub<::spm::SettingService>(c);
}

::errors::Result<std::shared_ptr<ProjectServiceClient>> Client::GetProjectServiceClient() {
  return Stub(projectClient_);
}
::errors::Result<std::shared_ptr<UserServiceClient>> Client::GetUserServiceClient() { return Stub(userClient_); }
::errors::Result<std::shared_ptr<SettingServiceClient>> Client::GetSettingServiceClient() {
  return Stub(settingClient_);
}

}  // namespace apiclient::spm
