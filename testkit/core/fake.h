// A stand-in for platform gRPC services: one server on 127.0.0.1 (port chosen by the system) that takes
// every method of every service, unary or streaming, records what it received and answers with the
// messages and status set for that method. Harness registers it in etcd and builds the platform client's
// core and algorithm holders on it.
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
#include "service/etcd/etcd.h"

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

  struct Impl;

 private:
  friend struct Impl;
  int port_ = 0;
  std::unique_ptr<Impl> impl_;
};

// A platform client whose holders, one per platform service, reach a FakeGrpc through a registry in etcd
// (under a root of its own, removed at the end). The holders' credentials add "authorization: Bearer svc" unless
// the call carries one already.
class Harness {
 public:
  // `rest` stands in for the REST side of the core holder (its token middleware and the network).
  explicit Harness(const FakeGrpc& fake, apiclient::conn::RestMiddleware rest = nullptr);
  ~Harness();

  const std::shared_ptr<apiclient::api::Client>& Platform() const { return platform_; }
  // The instance named `name` as registered; for tests that take it away.
  void Deregister(const std::string& name);

 private:
  std::shared_ptr<service::etcd::Client> etcd_;
  std::string root_;
  std::shared_ptr<apiclient::api::Client> platform_;
  std::vector<std::function<void()>> cleanups_;
};

}  // namespace testkit::core
