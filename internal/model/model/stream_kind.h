// The seven stream kinds of a driver process and what each carries: the server end of the stream, the
// request the service sends on it, the reply the driver answers with, and the reply's JSON member.
#pragma once

#include <array>
#include <string>
#include <tuple>

#include "apiclient/driver/server.h"
#include "driver/driver.pb.h"

namespace internal::model {

enum class StreamKind { Schema, Start, Run, WriteTag, BatchRun, Debug, HttpProxy };
inline constexpr std::array<StreamKind, 7> kStreamKinds = {
    StreamKind::Schema,   StreamKind::Start, StreamKind::Run,      StreamKind::WriteTag,
    StreamKind::BatchRun, StreamKind::Debug, StreamKind::HttpProxy};

template <StreamKind K>
struct StreamTraits;

#define DRIVER_STREAM_TRAITS(Kind, Req, Rep, body_member, log_name)            \
  template <>                                                                  \
  struct StreamTraits<StreamKind::Kind> {                                      \
    using Stream = apiclient::driver::DriverService_##Kind##StreamServer;      \
    using Request = ::driver::Req;                                             \
    using Reply = ::driver::Rep;                                               \
    static constexpr const char* kLogName = log_name;                          \
    static const std::string& Body(const Reply& r) { return r.body_member(); } \
  };
DRIVER_STREAM_TRAITS(Schema, SchemaRequest, SchemaResult, message, "schema")
DRIVER_STREAM_TRAITS(Start, StartRequest, StartResult, message, "start")
DRIVER_STREAM_TRAITS(Run, RunRequest, RunResult, message, "run")
DRIVER_STREAM_TRAITS(WriteTag, RunRequest, RunResult, message, "writeTag")
DRIVER_STREAM_TRAITS(BatchRun, BatchRunRequest, BatchRunResult, message, "batchRun")
DRIVER_STREAM_TRAITS(Debug, Debug, Debug, data, "debug")
DRIVER_STREAM_TRAITS(HttpProxy, HttpProxyRequest, HttpProxyResult, data, "http proxy")
#undef DRIVER_STREAM_TRAITS

// One T<K> for each stream kind, in the order above (std::get<size_t(K)> picks the kind's).
template <template <StreamKind> class T>
using PerStreamKind =
    std::tuple<T<StreamKind::Schema>, T<StreamKind::Start>, T<StreamKind::Run>, T<StreamKind::WriteTag>,
               T<StreamKind::BatchRun>, T<StreamKind::Debug>, T<StreamKind::HttpProxy>>;

// Applies M(Kind) to each stream kind, in the order above.
#define DRIVER_STREAM_KINDS(M) M(Schema) M(Start) M(Run) M(WriteTag) M(BatchRun) M(Debug) M(HttpProxy)

}  // namespace internal::model
