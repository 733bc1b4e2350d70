// A stand-in for platform gRPC services: one server on 127.0.0.1 (port chosen by the system) that takes
// every method of every service, unary or streaming, records what it received and answers with the
// messages and status set for that method. Harness builds the platform client on it, found through a
// fixed in-memory registry, so that tests of what the platform answers need no etcd.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apiclient/api/client.h"
#include "apiclient/conn/holder.h"
#include "apiclient/conn/registry.h"

namespace testkit::core {

struct Seen {
  std::string method;                                // full method, e.g. "/core.TableDataService/Query"
  std::multimap<std::string, std::string> metadata;  // as received (keys lower-case)
  std::vector<std::string> messages;                 // every request message, serialized
  std::vector<std::string> texts;                    // the same in protobuf's short text form
  bool halfClosed = false;                           // the client's side ended (half-close or cancellation)
  bool cancelled = false;                            // the call was cancelled before its answer was sent

  // The first (or i-th) request decoded as M.
  template <class M>
  M Request(size_t i = 0) const {
    M m;
    if (i < messages.size()) m.ParseFromString(messages[i]);
    return m;
  }
  // The first request in protobuf's short text form ("" when none or the method is unknown).
  std::string Text(size_t i = 0) const { return i < texts.size() ? texts[i] : std::string(); }
  // The first value of a metadata key, "<none>" when absent.
  std::string Meta(const std::string& key) const {
    auto it = metadata.find(key);
    return it == metadata.end() ? std::string("<none>") : it->second;
  }
};

struct Answer {
  std::vector<std::string> messages;  // serialized replies, sent in order after the client's half-close
  int code = 0;                       // grpc status code; 0 is OK
  std::string message;                // status message
};

// A successful api.Response (status true, code 200) carrying `result`, as platform services answer.
Answer Ok(const std::string& result);

class FakeGrpc {
 public:
  FakeGrpc();
  ~FakeGrpc();
  FakeGrpc(const FakeGrpc&) = delete;
  FakeGrpc& operator=(const FakeGrpc&) = delete;

  int Port() const { return port_; }

  // The answer to `method`, or with "" to every method without one of its own.
  void Set(const std::string& method, Answer a);
  // Answers each call of `method` by what `f` makes of its first request message (serialized; empty
  // when the call sent none), in place of a fixed answer.
  void Respond(const std::string& method, std::function<Answer(const std::string& request)> f);
  // One reply message for every method.
  template <class M>
  void Reply(const M& m) {
    Set("", Answer{{m.SerializeAsString()}, 0, {}});
  }
  // A failed status for every method.
  void Fail(int code, std::string message) { Set("", Answer{{}, code, std::move(message)}); }

  std::vector<Seen> Calls() const;
  void Clear();
  // Waits until at least `n` calls have ended (the answer was sent or the call was cancelled).
  bool WaitEnded(size_t n, std::chrono::milliseconds d) const;

  // A slow platform: calls of a held method get their answer only once it is released (a call cancelled
  // meanwhile ends cancelled). No thread waits meanwhile.
  void Hold(const std::string& method);
  void Release(const std::string& method);
  // Waits until `n` calls of the method wait at its hold; false when `d` passes first.
  bool WaitHeld(const std::string& method, size_t n, std::chrono::milliseconds d) const;

  struct Impl;

 private:
  friend struct Impl;
  int port_ = 0;
  std::unique_ptr<Impl> impl_;
};

// A registry of fixed instances, by service name: each watch hears its list once.
class StaticRegistry final : public apiclient::conn::Registry {
 public:
  explicit StaticRegistry(std::map<std::string, apiclient::conn::Instances> instances);
  ::errors::Result<std::unique_ptr<apiclient::conn::InstanceWatch>> Watch(
      const std::string& name, std::chrono::milliseconds timeout,
      std::function<void(const apiclient::conn::Instances&)> on_change) const override;

 private:
  std::map<std::string, apiclient::conn::Instances> instances_;
};

// A platform client whose holders, one per platform service, reach a FakeGrpc through a StaticRegistry.
// The holders' credentials add "authorization: Bearer svc" unless the call carries one already.
class Harness {
 public:
  // `rest` stands in for the REST side of the core holder (its token middleware and the network).
  explicit Harness(const FakeGrpc& fake, apiclient::conn::RestMiddleware rest = nullptr);
  ~Harness();

  const std::shared_ptr<apiclient::api::Client>& Platform() const { return platform_; }

 private:
  std::shared_ptr<apiclient::api::Client> platform_;
  std::vector<std::function<void()>> cleanups_;
};

}  // namespace testkit::core
