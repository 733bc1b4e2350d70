// The connection holder of the platform service "algorithm". Calls on its stubs need
// "algorithm/algorithm.grpc.pb.h" and "apiclient/conn/stub.h".
#pragma once

#include <memory>
#include <utility>

#include "apiclient/conn/holder.h"

namespace algorithm {
class AlgorithmService;
}  // namespace algorithm

namespace apiclient::algorithm {

inline constexpr const char* kServiceName = "algorithm";

using AlgorithmServiceClient = conn::ServiceStub<::algorithm::AlgorithmService>;

class Client : public conn::Holder {
 public:
  Client(const config::Config& cfg, std::shared_ptr<const conn::Registry> registry,
         std::shared_ptr<conn::CallCredentials> cred, conn::RestMiddleware httpCred);
  // Connects the HTTP client and the gRPC connection at once; fails when either cannot be set up.
  static ::errors::Result<std::pair<std::shared_ptr<Client>, conn::CleanupFunc>> NewClient(
      const config::Config& cfg, std::shared_ptr<const conn::Registry> registry,
      std::shared_ptr<conn::CallCredentials> cred, conn::RestMiddleware httpCred);

  ::errors::Result<std::shared_ptr<AlgorithmServiceClient>> GetAlgorithmServiceClient();

 protected:
  void BuildStubs(const std::shared_ptr<conn::Conn>& c) override;

 private:
  std::shared_ptr<AlgorithmServiceClient> AlgorithmClient_;
};

}  // namespace apiclient::algorithm
