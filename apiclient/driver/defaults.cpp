/*
 * Answers each rpc of the two driver services with an Unimplemented error, so an implementation
 * overrides only what it supports. The error travels in one of three shapes: a failed Result where
 * the reply is returned, a bare error for a stream operation, and a failed Result handed to `done`
 * for the three calls that answer through a callback. The bodies ignore their arguments and keep
 * no state, so they can run on several threads at once.
 */
#include "apiclient/driver/server.h"

namespace apiclient::driver {

using DS = UnimplementedDriverServiceServer;
using IS = UnimplementedDriverInstanceServiceServer;

errors::Result<::driver::HealthCheckResponse> DS::HealthCheck(const ctx::Context&,
                                                              const ::driver::HealthCheckRequest&) {
  // The client sees code 12 with the text "method HealthCheck not implemented"; the method name is
  // the only part that varies.
  return errors::Fail(Unimplemented("HealthCheck"));
}
errors::Result<::driver::Response> DS::Event(const ctx::Context&, const ::driver::Request&) {
  return errors::Fail(Unimplemented("Event"));
}
errors::Result<::driver::Response> DS::CommandLog(const ctx::Context&, const ::driver::Request&) {
  return errors::Fail(Unimplemented("CommandLog"));
}
errors::Result<::driver::Response> DS::UpdateTableData(const ctx::Context&, const ::driver::Request&) {
  return errors::Fail(Unimplemented("UpdateTableData"));
}
errors::Result<::driver::Response> DS::FindTableData(const ctx::Context&, const ::driver::TableDataRequest&) {
  return errors::Fail(Unimplemented("FindTableData"));
}
// A non-null error ends the stream at once. Returning nullptr here would keep it open with no
// OnRecv or OnEnd set.
errors::Error DS::SchemaStream(std::shared_ptr<DriverService_SchemaStreamServer>) {
  return Unimplemented("SchemaStream");
}
errors::Error DS::StartStream(std::shared_ptr<DriverService_StartStreamServer>) { return Unimplemented("StartStream"); }
errors::Error DS::RunStream(std::shared_ptr<DriverService_RunStreamServer>) { return Unimplemented("RunStream"); }
errors::Error DS::WriteTagStream(std::shared_ptr<DriverService_WriteTagStreamServer>) {
  return Unimplemented("WriteTagStream");
}
errors::Error DS::BatchRunStream(std::shared_ptr<DriverService_BatchRunStreamServer>) {
  return Unimplemented("BatchRunStream");
}
errors::Error DS::DebugStream(std::shared_ptr<DriverService_DebugStreamServer>) { return Unimplemented("DebugStream"); }
errors::Error DS::HttpProxyStream(std::shared_ptr<DriverService_HttpProxyStreamServer>) {
  return Unimplemented("HttpProxyStream");
}
void DS::BatchCommand(const ctx::Context&, const ::api::CreateRequest&, Answer<::api::Response> done) {
  // Answers before returning, which Answer allows. Leaving `done` uncalled would give the call no
  // outcome.
  done(errors::Fail(Unimplemented("BatchCommand")));
}
void DS::ChangeCommand(const ctx::Context&, const ::api::UpdateRequest&, Answer<::api::Response> done) {
  done(errors::Fail(Unimplemented("ChangeCommand")));
}
void DS::HttpProxy(const ctx::Context&, const ::driver::ClientHttpProxyRequest&, Answer<::api::Response> done) {
  done(errors::Fail(Unimplemented("HttpProxy")));
}

// The text names the method without its service. The method names of the two services do not
// overlap, so it stays unambiguous.
errors::Result<::api::Response> IS::Query(const ctx::Context&, const ::api::QueryRequest&) {
  return errors::Fail(Unimplemented("Query"));
}
errors::Result<::api::Response> IS::Get(const ctx::Context&, const ::api::GetOrDeleteRequest&) {
  return errors::Fail(Unimplemented("Get"));
}
errors::Result<::api::Response> IS::Delete(const ctx::Context&, const ::api::GetOrDeleteRequest&) {
  return errors::Fail(Unimplemented("Delete"));
}
errors::Result<::api::Response> IS::Update(const ctx::Context&, const ::api::UpdateRequest&) {
  return errors::Fail(Unimplemented("Update"));
}
errors::Result<::api::Response> IS::Replace(const ctx::Context&, const ::api::UpdateRequest&) {
  return errors::Fail(Unimplemented("Replace"));
}
errors::Result<::api::Response> IS::Create(const ctx::Context&, const ::api::CreateRequest&) {
  return errors::Fail(Unimplemented("Create"));
}

}  // namespace apiclient::driver
