/*
 * Sets up the algorithm service's holder completely before handing it out: NewClient creates its
 * REST client, then its gRPC connection, and the first failure ends the construction. BuildStubs
 * makes the stub that GetAlgorithmServiceClient later returns through the base class.
 */
#include "apiclient/algorithm/client.h"

#include "apiclient/conn/stub.h"
#include "algorithm/algorithm.grpc.pb.h"

namespace apiclient::algorithm {

Client::Client(const config::Config& cfg, std::shared_ptr<const conn::Registry> registry,
               std::shared_ptr<conn::CallCredentials> cred, conn::RestMiddleware httpCred)
    : Holder(kServiceName, cfg, std::move(registry), std::move(cred), std::move(httpCred)) {}

::errors::Result<std::pair<std::shared_ptr<Client>, conn::CleanupFunc>> Client::NewClient(
    const config::Config& cfg, std::shared_ptr<const conn::Registry> registry,
    std::shared_ptr<conn::CallCredentials> cred, conn::RestMiddleware httpCred) {
  auto h = std::make_shared<Client>(cfg, std::move(registry), std::move(cred), std::move(httpCred));
  if (auto err = h->createRestConn()) return ::errors::Fail(err);
  if (auto err = h->createConn()) return ::errors::Fail(err);
  // The clean-up holds its own reference, so the holder lives at least as long as the clean-up
  // does, even if the caller drops the client first.
  return std::pair<std::shared_ptr<Client>, conn::CleanupFunc>{h, [h] { h->Close(); }};
}

void Client::BuildStubs(const std::shared_ptr<conn::Conn>& c) {
  AlgorithmClient_ = MakeStub<::algorithm::AlgorithmService>(c);
}

::errors::Result<std::shared_ptr<AlgorithmServiceClient>> Client::GetAlgorithmServiceClient() {
  return Stub(AlgorithmClient_);
}

}  // namespace apiclient::algorithm
