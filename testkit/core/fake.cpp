/*
 * Runs an in-process gRPC server that takes any method, records each call and gives the answer a
 * test has set, and wires real platform clients to it. A Reactor per call notes method and
 * metadata, reads until the client has no more to send, then answers, or waits if the method is
 * held. Impl keeps the calls, answers and holds under one mutex, with a condition variable for the
 * tests that wait. StaticRegistry gives the clients the fake's address in place of a service
 * lookup, and Harness builds them on it, so the fake must be running first and outlive their
 * calls.
 */
#include "testkit/core/fake.h"

#include <atomic>
#include <condition_variable>
#include <set>
#include <stdexcept>
#include <unistd.h>

#include <fmt/format.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "api/api.pb.h"
#include "apiclient/algorithm/client.h"
#include "apiclient/dataservice/client.h"
#include "apiclient/driver/holder.h"
#include "apiclient/engine/client.h"
#include "apiclient/flow/client.h"
#include "apiclient/live/client.h"
#include "apiclient/report/client.h"
#include "apiclient/spm/client.h"
#include "apiclient/warning/client.h"
#include "flow/flow.pb.h"
#include "live/live.pb.h"
#include "report/report.pb.h"
#include "spm/spm.pb.h"
#include "apiclient/conn/registry.h"
#include "apiclient/core/client.h"
#include "apiclient/metadata/metadata.h"
#include "json/json.h"

namespace testkit::core {

// Two codes are in play: 200 is a field inside the platform's response, 0 the gRPC status the call
// ends with.
Answer Ok(const std::string& result) {
  ::api::Response r;
  r.set_status(true);
  r.set_code(200);
  r.set_result(result);
  return Answer{{r.SerializeAsString()}, 0, {}};
}

// Handlers run on gRPC's threads while the test calls FakeGrpc from its own, so every field but
// the server is used under mu.
struct FakeGrpc::Impl : grpc::CallbackGenericService {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<Seen> calls;
  size_t ended = 0;
  std::map<std::string, Answer> answers;
  std::map<std::string, std::function<Answer(const std::string&)>> responders;
  std::set<std::string> held;  // methods whose answers wait
  class Reactor;
  // The pointers are not owned: a reactor deletes itself in OnDone. It must be taken out of here
  // before it is answered or finished, or a later Release would touch a deleted one.
  std::multimap<std::string, Reactor*> waiting;  // calls waiting at a hold, by method
  std::unique_ptr<grpc::Server> server;

  // Hands out a copy, so the responder runs without mu and may itself use the fake. Calls can run
  // at the same time, so a responder has to guard its own state.
  std::function<Answer(const std::string&)> ResponderFor(const std::string& method) {
    std::lock_guard lk(mu);
    auto it = responders.find(method);
    return it == responders.end() ? nullptr : it->second;
  }
  std::string FirstMessage(size_t i) {
    std::lock_guard lk(mu);
    return calls[i].messages.empty() ? std::string() : calls[i].messages.front();
  }
  Answer AnswerFor(const std::string& method) {
    std::lock_guard lk(mu);
    // The method's own answer comes first, then the one set under the empty name, which stands for
    // all other methods, and last an empty Answer.
    auto it = answers.find(method);
    if (it == answers.end()) it = answers.find("");
    return it == answers.end() ? Answer{} : it->second;
  }
  // Returns an index rather than a reference, because the vector may move its elements when
  // another call begins.
  size_t Begin(Seen s) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(s));
    return calls.size() - 1;
  }
  void Add(size_t i, std::string m) {
    // Decoded before the lock is taken: calls_method locks the same mutex, which is not recursive.
    // The two pushes below share one lock, so messages and texts keep matching positions.
    std::string text = TextOf(calls_method(i), m);
    std::lock_guard lk(mu);
    calls[i].messages.push_back(std::move(m));
    calls[i].texts.push_back(std::move(text));
  }
  std::string calls_method(size_t i) {
    std::lock_guard lk(mu);
    return calls[i].method;
  }
  // Decodes a request by the method's input type, from the generated descriptors linked in.
  static std::string TextOf(const std::string& method, const std::string& bytes) {
    std::string name = method.size() > 1 ? method.substr(1) : method;  // "/pkg.Svc/M" -> "pkg.Svc.M"
    if (auto slash = name.find('/'); slash != std::string::npos) name[slash] = '.';
    // Without a descriptor for the method the text is empty, and bytes that do not parse give
    // "<unparsable>"; the raw message is recorded in either case.
    const auto* md = google::protobuf::DescriptorPool::generated_pool()->FindMethodByName(name);
    if (!md) return {};
    const auto* proto = google::protobuf::MessageFactory::generated_factory()->GetPrototype(md->input_type());
    if (!proto) return {};
    std::unique_ptr<google::protobuf::Message> m(proto->New());
    if (!m->ParseFromString(bytes)) return "<unparsable>";
    return m->ShortDebugString();
  }
  void HalfClosed(size_t i) {
    std::lock_guard lk(mu);
    calls[i].halfClosed = true;
  }
  void Cancelled(size_t i) {
    std::lock_guard lk(mu);
    calls[i].cancelled = true;
  }
  void End() {
    {
      std::lock_guard lk(mu);
      ++ended;
    }
    cv.notify_all();
  }

  // Reads every request until the client half-closes, then writes the answer's messages and its status.
  class Reactor : public grpc::ServerGenericBidiReactor {
   public:
    // The answer and the responder are chosen when the call begins, so a Set or Respond made while
    // it waits at a hold affects only later calls. The responder itself runs only when the answer
    // is due.
    Reactor(Impl* owner, grpc::GenericCallbackServerContext* sc) : owner_(owner) {
      Seen s;
      s.method = sc->method();
      for (const auto& [k, v] : sc->client_metadata()) {
        // The metadata views belong to the call's context and are not null-terminated, so they are
        // copied by length.
        s.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
      }
      method_ = s.method;
      index_ = owner_->Begin(std::move(s));
      answer_ = owner_->AnswerFor(sc->method());
      responder_ = owner_->ResponderFor(sc->method());
      StartRead(&in_);
    }
    void OnReadDone(bool ok) override {
      if (ok) {
        std::vector<grpc::Slice> slices;
        std::string bytes;
        if (in_.Dump(&slices).ok()) {
          for (const auto& sl : slices) bytes.append(reinterpret_cast<const char*>(sl.begin()), sl.size());
        }
        owner_->Add(index_, std::move(bytes));
        in_.Clear();
        // Only one read may be under way at a time, and it fills in_, so the next starts once the
        // bytes are copied out and the buffer is cleared.
        StartRead(&in_);
        return;
      }
      owner_->HalfClosed(index_);
      // Once the call is in the waiting list, either Release or OnCancel ends it, whichever takes
      // it out first, so nothing more may be started here.
      if (owner_->Wait(this, method_)) return;  // Release answers it
      Answer();
    }
    // The call's answer, as set or made by its responder.
    void Answer() {
      // A responder sees the first request message only, or an empty text if the client sent none.
      if (responder_) answer_ = responder_(owner_->FirstMessage(index_));
      WriteNext();
    }
    void OnWriteDone(bool ok) override {
      if (!ok) {
        Finish(grpc::Status(grpc::StatusCode::CANCELLED, "write failed"));
        return;
      }
      WriteNext();
    }
    void OnCancel() override {
      owner_->Cancelled(index_);
      // a call that waits at a hold gets no answer: it ends here
      if (owner_->StopWaiting(this, method_)) Finish(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled"));
    }
    // The last callback gRPC makes for the call, so the reactor can delete itself. The call is
    // counted as ended before that, while owner_ can still be read.
    void OnDone() override {
      owner_->End();
      delete this;
    }

   private:
    void WriteNext() {
      // A code other than 0 ends the call at once and none of the messages are sent. With code 0
      // and two messages, each OnWriteDone comes back here: next_ goes 0, 1, 2, and at 2 the call
      // finishes with OK.
      if (answer_.code != 0 || next_ >= answer_.messages.size()) {
        Finish(grpc::Status(static_cast<grpc::StatusCode>(answer_.code), answer_.message));
        return;
      }
      grpc::Slice slice(answer_.messages[next_].data(), answer_.messages[next_].size());
      // A member, as gRPC needs the buffer until OnWriteDone.
      out_ = grpc::ByteBuffer(&slice, 1);
      ++next_;
      StartWrite(&out_);
    }

    Impl* owner_;
    size_t index_ = 0;
    std::string method_;
    testkit::core::Answer answer_;
    std::function<testkit::core::Answer(const std::string&)> responder_;
    size_t next_ = 0;
    grpc::ByteBuffer in_, out_;
  };

  // True when the method is held: the call is kept for Release.
  bool Wait(Reactor* r, const std::string& method) {
    {
      std::lock_guard lk(mu);
      // The check and the insertion share one lock, so a Release cannot fall between them and
      // leave the call waiting with no hold.
      if (!held.count(method)) return false;
      waiting.emplace(method, r);
    }
    cv.notify_all();
    return true;
  }
  // True when the call was still waiting at a hold (it is no longer).
  bool StopWaiting(Reactor* r, const std::string& method) {
    std::lock_guard lk(mu);
    auto [from, to] = waiting.equal_range(method);
    for (auto it = from; it != to; ++it) {
      if (it->second == r) {
        waiting.erase(it);
        return true;
      }
    }
    return false;
  }

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* sc) override {
    return new Reactor(this, sc);
  }
};

FakeGrpc::FakeGrpc() : impl_(std::make_unique<Impl>()) {
  // These files hold services only (their messages are other files'), so nothing else links their
  // descriptors, which the fake needs to show the requests it got.
  for (const auto* t : {&descriptor_table_flow_2fflow_2eproto, &descriptor_table_live_2flive_2eproto,
                        &descriptor_table_report_2freport_2eproto, &descriptor_table_spm_2fspm_2eproto}) {
    google::protobuf::internal::AssignDescriptors(t);
  }
  // The clients' health watches go to the built-in health service, not to the recording one.
  grpc::EnableDefaultHealthCheckService(true);
  grpc::ServerBuilder b;
  // Port 0 lets the system pick a free one, so several fakes can run side by side; port_ has the
  // number once BuildAndStart returns.
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
  b.RegisterCallbackGenericService(impl_.get());
  impl_->server = b.BuildAndStart();
  if (!impl_->server) throw std::runtime_error("fake gRPC server did not start");
}

// The deadline is now, so calls still open are cancelled; a held one then ends through OnCancel.
// Without a deadline the shutdown would wait for a Release that may not come.
FakeGrpc::~FakeGrpc() { impl_->server->Shutdown(std::chrono::system_clock::now()); }

void FakeGrpc::Set(const std::string& method, Answer a) {
  std::lock_guard lk(impl_->mu);
  impl_->answers[method] = std::move(a);
}

// A responder takes precedence over an answer given with Set for the same method.
void FakeGrpc::Respond(const std::string& method, std::function<Answer(const std::string& request)> f) {
  std::lock_guard lk(impl_->mu);
  impl_->responders[method] = std::move(f);
}

std::vector<Seen> FakeGrpc::Calls() const {
  std::lock_guard lk(impl_->mu);
  return impl_->calls;
}

// Answers, responders and holds stay as they were. The ended count restarts too, so WaitEnded then
// counts from here.
void FakeGrpc::Clear() {
  std::lock_guard lk(impl_->mu);
  impl_->calls.clear();
  impl_->ended = 0;
}

bool FakeGrpc::WaitEnded(size_t n, std::chrono::milliseconds d) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, d, [&] { return impl_->ended >= n; });
}

void FakeGrpc::Hold(const std::string& method) {
  std::lock_guard lk(impl_->mu);
  impl_->held.insert(method);
}

void FakeGrpc::Release(const std::string& method) {
  // Gathered under the lock but answered after it, because Answer can run a responder and lock mu
  // again through FirstMessage. The hold is lifted in the same step, so calls that come later are
  // not kept.
  std::vector<Impl::Reactor*> calls;
  {
    std::lock_guard lk(impl_->mu);
    impl_->held.erase(method);
    auto [from, to] = impl_->waiting.equal_range(method);
    for (auto it = from; it != to; ++it) calls.push_back(it->second);
    impl_->waiting.erase(from, to);
  }
  // taken out under the lock, so none of them is finished by its cancellation meanwhile
  for (auto* r : calls) r->Answer();
}

bool FakeGrpc::WaitHeld(const std::string& method, size_t n, std::chrono::milliseconds d) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, d, [&] { return impl_->waiting.count(method) >= n; });
}

namespace {

// The names the clients can find: StaticRegistry answers any other with an empty instance list, so
// a new client needs its service name added here.
constexpr const char* kServices[] = {"spm",          "core",        "flow",   "warning", "driver",
                                     "data-service", "flow-engine", "report", "live",    "algorithm"};

// The platform token, added unless the call carries one already.
class ServiceToken : public apiclient::conn::CallCredentials {
 public:
  ::errors::Result<std::map<std::string, std::string>> GetRequestMetadata(const ctx::Context&, std::string_view,
                                                                          const apiclient::metadata::MD* out) override {
    // As the platform credentials do: a caller's non-empty token travels alone.
    if (out) {
      auto it = out->find(apiclient::metadata::kAuthorization);
      // An empty value counts as no token. A caller's own token makes this return an empty map, so
      // nothing is added beside it; otherwise the fixed service token is sent.
      if (it != out->end() && !it->second.empty() && !it->second.front().empty()) {
        return std::map<std::string, std::string>{};
      }
    }
    return std::map<std::string, std::string>{{apiclient::metadata::kAuthorization, "Bearer svc"}};
  }
};

}  // namespace

namespace {

class Fixed final : public apiclient::conn::InstanceWatch {
 public:
  int64_t Events() const override { return 0; }
};

}  // namespace

StaticRegistry::StaticRegistry(std::map<std::string, apiclient::conn::Instances> instances)
    : Registry(nullptr, "/microservices"), instances_(std::move(instances)) {}

::errors::Result<std::unique_ptr<apiclient::conn::InstanceWatch>> StaticRegistry::Watch(
    const std::string& name, std::chrono::milliseconds,
    std::function<void(const apiclient::conn::Instances&)> on_change) const {
  auto it = instances_.find(name);
  // Reports the instances once, before Watch returns, and does not call back again, since the map
  // is not changed afterwards.
  on_change(it == instances_.end() ? apiclient::conn::Instances{} : it->second);
  return std::unique_ptr<apiclient::conn::InstanceWatch>(std::make_unique<Fixed>());
}

Harness::Harness(const FakeGrpc& fake, apiclient::conn::RestMiddleware rest) {
  std::map<std::string, apiclient::conn::Instances> instances;
  for (const char* name : kServices) {
    // Each service gets a single instance, such as "core-1" for "core", and all of them lead to
    // the same fake, which tells the calls apart by method name.
    instances[name].push_back(
        service::etcd::ServiceInstance{.ID = std::string(name) + "-1",
                                       .Name = name,
                                       .Version = "test",
                                       .Metadata = std::nullopt,
                                       .Endpoints = {fmt::format("grpc://127.0.0.1:{}", fake.Port()),
                                                     fmt::format("http://127.0.0.1:{}", fake.Port())}});
  }
  auto registry = std::make_shared<StaticRegistry>(std::move(instances));
  apiclient::config::Config cfg;
  cfg.Timeout = 10;
  auto cred = std::make_shared<ServiceToken>();
  platform_ = std::make_shared<apiclient::api::Client>();
  auto& p = *platform_;
  // NewClient gives the client together with its cleanup; the cleanup is kept for the destructor
  // and the client passed on.
  auto add = [&](auto pair) {
    cleanups_.push_back(pair.second);
    return pair.first;
  };
  p.SpmClient = add(apiclient::spm::Client::NewClient(cfg, registry, cred, rest));
  p.CoreClient = add(apiclient::core::Client::NewClient(cfg, registry, cred, rest));
  p.FlowClient = add(apiclient::flow::Client::NewClient(cfg, registry, cred, rest));
  p.WarningClient = add(apiclient::warning::Client::NewClient(cfg, registry, cred, rest));
  p.DriverClient = add(apiclient::driver::Client::NewClient(cfg, registry, cred, rest));
  p.DataServiceClient = add(apiclient::dataservice::Client::NewClient(cfg, registry, cred, rest));
  p.FlowEngineClient = add(apiclient::engine::Client::NewClient(cfg, registry, cred, rest));
  p.ReportClient = add(apiclient::report::Client::NewClient(cfg, registry, cred, rest));
  p.LiveClient = add(apiclient::live::Client::NewClient(cfg, registry, cred, rest));
  auto alg = apiclient::algorithm::Client::NewClient(cfg, registry, cred, rest);
  // This NewClient returns a Result, unlike the others, so it is checked before the pair is taken
  // out.
  if (!alg) throw std::runtime_error("algorithm holder: " + ::errors::Text(alg.error()));
  p.AlgorithmClient = add(*alg);
}

Harness::~Harness() {
  // Run in the reverse order of creation, while platform_ still holds the clients.
  for (auto it = cleanups_.rbegin(); it != cleanups_.rend(); ++it) (*it)();
}

}  // namespace testkit::core
