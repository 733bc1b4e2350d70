// A simulated driver process for tests: a channel to the driver service (or one per stream), the driver's identity in
// the four metadata keys of every call, the driver-side unary rpcs and the seven streams.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/support/status.h>

#include "driver/driver.pb.h"
#include "errors/errors.h"

namespace testkit::driversim {

struct Identity {
  std::string projectId;
  std::string driverId;
  std::string driverName;
  std::string serviceId;
  // When set, sent as the metadata of every call instead of the four hex-encoded keys.
  std::optional<std::vector<std::pair<std::string, std::string>>> Raw;
};

// The streams in the order of the service's stream list.
enum class StreamKind { Schema, Start, Run, WriteTag, BatchRun, Debug, HttpProxy };
inline constexpr std::array<StreamKind, 7> kAllStreams = {StreamKind::Schema,   StreamKind::Start,    StreamKind::Run,
                                                          StreamKind::WriteTag, StreamKind::BatchRun, StreamKind::Debug,
                                                          StreamKind::HttpProxy};
// "/driver.DriverService/SchemaStream" and so on.
const char* StreamMethod(StreamKind k);
// "SchemaStream" and so on.
const char* StreamName(StreamKind k);

// Lower-case hex of the text's bytes, as drivers encode their metadata values.
std::string HexEncode(const std::string& s);

// The `request` field every stream message carries.
std::string RequestId(const google::protobuf::Message& m);
// A result of the stream's type; `body` goes into its message (Debug, HttpProxy: data).
std::unique_ptr<google::protobuf::Message> NewResult(StreamKind k, const std::string& request_id,
                                                     const std::string& body = {});
// The driver's answer to a request from the service: a result with the same request id and `reply`
// as its body (Debug with no reply: the request's data, unchanged).
std::unique_ptr<google::protobuf::Message> Answer(StreamKind k, const google::protobuf::Message& request,
                                                  const std::string& reply = {});

// The driver's side of one stream. Sends are queued with one write in flight; messages from the
// service reach OnRecv in order on a gRPC thread.
class ClientStream {
 public:
  virtual ~ClientStream() = default;
  virtual StreamKind Kind() const = 0;
  // Fails once the stream is closing or over.
  virtual errors::Error Send(const google::protobuf::MessageLite& m) = 0;
  // Closes the sending side after the queued messages.
  virtual void CloseSend() = 0;
  virtual void Cancel() = 0;
  // The final status, once the call is over; nullopt when `limit` passes first.
  virtual std::optional<grpc::Status> Wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) = 0;
  // Set before the stream starts (in Open's setup); the message is the request type of the stream.
  virtual void OnRecv(std::function<void(google::protobuf::Message&)> f) = 0;
};

// What a simulated driver answers to one request of the service.
struct Reply {
  enum Kind {
    kAnswer,     // `body` with the request's id
    kSilence,    // nothing
    kDuplicate,  // `body` twice
    kWrongId,    // `body` under an id the service never issued, then `body` with the right id
    kHold,       // `body`, once the test calls Release
  };
  Kind kind = kAnswer;
  std::string body;  // the reply's JSON member (message, or data for Debug and HttpProxy), sent as it is

  // {"code":200,"result":<result_json>}
  static Reply Result(const std::string& result_json);
  // {"code":<code>,"error":<text>}
  static Reply Error(int code, const std::string& text);
  static Reply Raw(std::string body) { return {kAnswer, std::move(body)}; }
  static Reply Silence() { return {kSilence, {}}; }
  static Reply Duplicate(std::string body) { return {kDuplicate, std::move(body)}; }
  static Reply WrongId(std::string body) { return {kWrongId, std::move(body)}; }
  static Reply Hold(std::string body) { return {kHold, std::move(body)}; }
};
using Script = std::function<Reply(const google::protobuf::Message& request)>;

// How a simulated driver's calls reach the service.
enum class Links {
  Shared,     // one connection, shared with the test process's other drivers of the same target
  Own,        // one connection of its own, as a separate process would have
  PerStream,  // a connection of its own for each stream, as a driver with a channel per stream kind
};

class Driver {
 public:
  // Connects to target (host:port) without credentials, its calls going as `links` says.
  Driver(const std::string& target, Identity id, Links links = Links::Shared);
  // Over a channel of the caller's: several drivers on one channel, as a proxy carries them.
  Driver(std::shared_ptr<grpc::Channel> channel, Identity id);
  // Cancels the streams still open and waits for their end. The streams and the driver's references to
  // its channels go before it returns, on the calling thread.
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  const Identity& Id() const;

  grpc::Status HealthCheck(const driver::HealthCheckRequest& req, driver::HealthCheckResponse* reply);
  grpc::Status Event(const driver::Request& req, driver::Response* reply);
  grpc::Status CommandLog(const driver::Request& req, driver::Response* reply);
  grpc::Status UpdateTableData(const driver::Request& req, driver::Response* reply);
  grpc::Status FindTableData(const driver::TableDataRequest& req, driver::Response* reply);

  // Opens a stream; `setup` runs before the call starts.
  ClientStream& Open(StreamKind k, const std::function<void(ClientStream&)>& setup = {});
  // Opens the seven streams, each answering every request with Answer().
  void OpenAllAnswering();
  // The stream of that kind opened last, or nullptr.
  ClientStream* Stream(StreamKind k) const;

  // Scripted streams: each request is recorded, then answered as the kind's script says (by default
  // Reply::Result("null"); Debug: the request's data as its result text). Set scripts before or while
  // the streams run.
  void SetScript(StreamKind k, Script s);
  ClientStream& OpenScripted(StreamKind k);
  void OpenAllScripted();
  // Copies of the requests received on the kind's streams, in order.
  std::vector<std::shared_ptr<google::protobuf::Message>> Received(StreamKind k) const;
  // Waits until `n` requests of the kind have arrived; false when `limit` passes first.
  bool WaitReceived(StreamKind k, size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Sends the replies held back by kHold on the kind's streams; returns how many.
  size_t Release(StreamKind k);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testkit::driversim
