// The client side of driver.DriverService and driver.DriverInstanceService: the generated stubs
// under the names the platform client uses. Include only where the stubs are called.
#pragma once

#include <memory>

#include "driver/driver.grpc.pb.h"

namespace apiclient::driver {

using DriverServiceClient = ::driver::DriverService::StubInterface;
using DriverInstanceServiceClient = ::driver::DriverInstanceService::StubInterface;

inline std::unique_ptr<DriverServiceClient> NewDriverServiceClient(const std::shared_ptr<grpc::ChannelInterface>& cc) {
  return ::driver::DriverService::NewStub(cc);
}
inline std::unique_ptr<DriverInstanceServiceClient> NewDriverInstanceServiceClient(
    const std::shared_ptr<grpc::ChannelInterface>& cc) {
  return ::driver::DriverInstanceService::NewStub(cc);
}

// Typed client streams: Send takes what the driver sends, Read gets what the service sends.
using DriverService_SchemaStreamClient =
    grpc::ClientReaderWriterInterface<::driver::SchemaResult, ::driver::SchemaRequest>;
using DriverService_StartStreamClient =
    grpc::ClientReaderWriterInterface<::driver::StartResult, ::driver::StartRequest>;
using DriverService_RunStreamClient = grpc::ClientReaderWriterInterface<::driver::RunResult, ::driver::RunRequest>;
using DriverService_WriteTagStreamClient = grpc::ClientReaderWriterInterface<::driver::RunResult, ::driver::RunRequest>;
using DriverService_BatchRunStreamClient =
    grpc::ClientReaderWriterInterface<::driver::BatchRunResult, ::driver::BatchRunRequest>;
using DriverService_DebugStreamClient = grpc::ClientReaderWriterInterface<::driver::Debug, ::driver::Debug>;
using DriverService_HttpProxyStreamClient =
    grpc::ClientReaderWriterInterface<::driver::HttpProxyResult, ::driver::HttpProxyRequest>;

}  // namespace apiclient::driver
