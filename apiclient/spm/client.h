// The connection holder of the platform service "spm". Calls on its stubs need
// "spm/spm.grpc.pb.h" and "apiclient/conn/stub.h".
#pragma once

#include <memory>
#include <utility>

#include "apiclient/conn/holder.h"

namespace spm {
// Forward declarations are enough for the shared pointers below and keep the generated gRPC header
// out of this one; code that makes calls includes stubs.h instead.
class ProjectService;
class UserService;
class SettingService;
}  // namespace spm

namespace apiclient::spm {

inline constexpr const char* kServiceName = "spm";

using ProjectServiceClient = conn::ServiceStub<::spm::ProjectService>;
using UserServiceClient = conn::ServiceStub<::spm::UserService>;
using SettingServiceClient = conn::ServiceStub<::spm::SettingService>;

// Adds three stubs to the common Holder, which owns the connection logic. The object can be built
// while the service is down, since connecting waits for the first getter.
class Client : public conn::Holder {
 public:
  Client(const config::Config& cfg, std::shared_ptr<const conn::Registry> registry,
         std::shared_ptr<conn::CallCredentials> cred, conn::RestMiddleware httpCred);
  // The unconnected holder and its clean-up.
  static std::pair<std::shared_ptr<Client>, conn::CleanupFunc> NewClient(const config::Config& cfg,
                                                                         std::shared_ptr<const conn::Registry> registry,
                                                                         std::shared_ptr<conn::CallCredentials> cred,
                                                                         conn::RestMiddleware httpCred);

  ::errors::Result<std::shared_ptr<ProjectServiceClient>> GetProjectServiceClient();
  ::errors::Result<std::shared_ptr<UserServiceClient>> GetUserServiceClient();
  ::errors::Result<std::shared_ptr<SettingServiceClient>> GetSettingServiceClient();

 protected:
  // Called with the new connection; a stub left out here would stay null although the holder is
  // connected.
  void BuildStubs(const std::shared_ptr<conn::Conn>& c) override;

 private:
  // These three fields are null before the first connection and are set together, so one being set
  // means that the others are too.
  std::shared_ptr<ProjectServiceClient> projectClient_;
  std::shared_ptr<UserServiceClient> userClient_;
  std::shared_ptr<SettingServiceClient> settingClient_;
};

}  // namespace apiclient::spm
