// driver.DriverService on the service's gRPC server: unary calls through the server's chain, streams
// with nothing but their incoming metadata.
#pragma once

#include <functional>
#include <memory>

#include "apiclient/driver/server.h"

namespace service::grpcx {
class Server;
}

namespace internal::grpc::provider {

// Registers the implementation on the server (before it starts); keep the returned service until the
// server has stopped. The calls that wait for a driver start on `offload` (a pool), away from gRPC's
// threads; none: on them.
std::unique_ptr<::grpc::Service> RegisterDriverService(service::grpcx::Server& server,
                                                       std::shared_ptr<apiclient::driver::DriverServiceServer> impl,
                                                       std::function<void(std::function<void()>)> offload = {});

}  // namespace internal::grpc::provider
