// The connection holder of the platform service "live". Calls on its stubs need
// "live/live.grpc.pb.h" and "apiclient/conn/stub.h".
#pragma once

#include <memory>
#include <utility>

#include "apiclient/conn/holder.h"

namespace live {
class LiveService;
}  // namespace live

namespace apiclient::live {

inline constexpr const char* kServiceName = "live";

using LiveServiceClient = conn::ServiceStub<::live::LiveService>;

class Client : public conn::Holder {
 public:
  Client(const config::Config& cfg, std::shared_ptr<const conn::Registry> registry,
         std::shared_ptr<conn::CallCredentials> cred, conn::RestMiddleware httpCred);
  // The unconnected holder and its clean-up.
  static std::pair<std::shared_ptr<Client>, conn::CleanupFunc> NewClient(const config::Config& cfg,
                                                                         std::shared_ptr<const conn::Registry> registry,
                                                                         std::shared_ptr<conn::CallCredentials> cred,
                                                                         conn::RestMiddleware httpCred);

  ::errors::Result<std::shared_ptr<LiveServiceClient>> GetLiveServiceClient();

 protected:
  void BuildStubs(const std::shared_ptr<conn::Conn>& c) override;

 private:
  std::shared_ptr<LiveServiceClient> liveServiceClient_;
};

}  // namespace apiclient::live
