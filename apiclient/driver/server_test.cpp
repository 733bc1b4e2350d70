// The driver service glue against a real gRPC server on loopback, driven by the simulated driver.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include "apiclient/driver/client.h"
#include "apiclient/driver/server.h"
#include "apiclient/metadata/metadata.h"
#include "core/core.pb.h"
#include "driver/driver.grpc.pb.h"
#include "testkit/driversim/driversim.h"
#include "testkit/driversim/keep_queue.h"

namespace apiclient::driver {
namespace {

using namespace std::chrono_literals;
using testkit::driversim::ClientStream;
using testkit::driversim::StreamKind;

// The identity the simulated driver uses in these tests. Its "p1" reaches the server as
// "projectid" metadata in hex: 'p' is 0x70 and '1' is 0x31, which gives "7031".
const testkit::driversim::Identity kId{"p1", "modbus", "驱动一", "svc-1"};

// A counter that tests wait on.
class Latch {
 public:
  // Wakes all waiters because each may wait for a different count; waking just one could pick a
  // thread whose target is not reached yet.
  void Add(int n = 1) {
    std::lock_guard lk(mu_);
    count_ += n;
    cv_.notify_all();
  }
  // True as soon as the count is at least `n`, even if that was so before the call; false when the
  // limit passes first. Waiting consumes nothing, so WaitFor(1) followed by WaitFor(2) waits for
  // two events in total, not three.
  bool WaitFor(int n, std::chrono::milliseconds limit = 60s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return count_ >= n; });
  }
  int Count() {
    std::lock_guard lk(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// A running server with both services on loopback. Members are destroyed in reverse order, so
// `server` goes before the two services it points to; keep them declared in this order.
struct TestServer {
  std::unique_ptr<grpc::Service> driver_svc, instance_svc;
  std::unique_ptr<grpc::Server> server;
  std::string target;

  TestServer(std::shared_ptr<DriverServiceServer> d, std::shared_ptr<DriverInstanceServiceServer> i,
             ServerOptions opts = {}) {
    grpc::ServerBuilder b;
    int port = 0;
    // Port 0 lets the system choose a free port, so tests running side by side do not collide.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    // The options are copied, not moved, because the second registration needs them too.
    driver_svc = RegisterDriverServiceServer(b, std::move(d), opts);
    instance_svc = RegisterDriverInstanceServiceServer(b, std::move(i), opts);
    server = b.BuildAndStart();
    // BuildAndStart is what fills in `port`, so the target can only be put together after it.
    target = "127.0.0.1:" + std::to_string(port);
  }
  // The deadline bounds the wait: calls and streams still open after five seconds are cancelled.
  // Without it, one open stream would block the end of the test.
  ~TestServer() { server->Shutdown(std::chrono::system_clock::now() + 5s); }
};

// Joins the numeric code and the text so that one comparison checks both: UNAVAILABLE with "down"
// gives "14 down".
std::string Describe(const grpc::Status& s) { return std::to_string(s.error_code()) + " " + s.error_message(); }

// ---------------------------------------------------------------------------------------------
// Defaults

TEST(DriverGlue, DefaultsAnswerNotImplementedForEveryRpc) {
  TestServer srv(std::make_shared<UnimplementedDriverServiceServer>(),
                 std::make_shared<UnimplementedDriverInstanceServiceServer>());
  testkit::driversim::Driver drv(srv.target, kId);

  ::driver::Response rep;
  ::driver::HealthCheckResponse hc;
  EXPECT_EQ(Describe(drv.HealthCheck({}, &hc)), "12 method HealthCheck not implemented");
  EXPECT_EQ(Describe(drv.Event({}, &rep)), "12 method Event not implemented");
  EXPECT_EQ(Describe(drv.CommandLog({}, &rep)), "12 method CommandLog not implemented");
  EXPECT_EQ(Describe(drv.UpdateTableData({}, &rep)), "12 method UpdateTableData not implemented");
  EXPECT_EQ(Describe(drv.FindTableData({}, &rep)), "12 method FindTableData not implemented");

  // The callback rpcs and the instance service are called through plain stubs on a channel of
  // their own.
  auto channel = grpc::CreateChannel(srv.target, grpc::InsecureChannelCredentials());
  auto ds = NewDriverServiceClient(channel);
  auto is = NewDriverInstanceServiceClient(channel);
  ::api::Response ar;
  // A ClientContext may be used for one rpc only, so each call gets a fresh one.
  auto call = [&](auto fn) {
    grpc::ClientContext c;
    return Describe(fn(&c));
  };
  EXPECT_EQ(call([&](grpc::ClientContext* c) { return ds->BatchCommand(c, {}, &ar); }),
            "12 method BatchCommand not implemented");
  EXPECT_EQ(call([&](grpc::ClientContext* c) { return ds->ChangeCommand(c, {}, &ar); }),
            "12 method ChangeCommand not implemented");
  EXPECT_EQ(call([&](grpc::ClientContext* c) { return ds->HttpProxy(c, {}, &ar); }),
            "12 method HttpProxy not implemented");
  EXPECT_EQ(call([&](grpc::ClientContext* c) { return is->Query(c, {}, &ar); }), "12 method Query not implemented");
  EXPECT_EQ(call([&](grpc::ClientContext* c) { return is->Get(c, {}, &ar); }), "12 method Get not implemented");
  EXPECT_EQ(call([&](grpc::ClientContext* c) { return is->Delete(c, {}, &ar); }), "12 method Delete not implemented");
  EXPECT_EQ(call([&](grpc::ClientContext* c) { return is->Update(c, {}, &ar); }), "12 method Update not implemented");
  EXPECT_EQ(call([&](grpc::ClientContext* c) { return is->Replace(c, {}, &ar); }), "12 method Replace not implemented");
  EXPECT_EQ(call([&](grpc::ClientContext* c) { return is->Create(c, {}, &ar); }), "12 method Create not implemented");

  // The default stream operations return an error on opening, so each stream should end without
  // the driver closing it.
  drv.OpenAllAnswering();
  for (StreamKind k : testkit::driversim::kAllStreams) {
    auto st = drv.Stream(k)->Wait();
    ASSERT_TRUE(st) << testkit::driversim::StreamName(k);
    EXPECT_EQ(Describe(*st), std::string("12 method ") + testkit::driversim::StreamName(k) + " not implemented");
  }
}

// ---------------------------------------------------------------------------------------------
// Unary calls: context, interceptor, replies of another type, undecodable requests

class RecordingServer : public UnimplementedDriverServiceServer {
 public:
  // Atomic because handlers run on gRPC's threads while the test thread reads it.
  std::atomic<int> calls{0};
  // This and `had_deadline` hold the values of the last Event. They have no lock, so a test must
  // make its Event calls one at a time and read them after the call has returned.
  std::string project_md;
  bool had_deadline = false;

  errors::Result<::driver::Response> Event(const ctx::Context& c, const ::driver::Request& req) override {
    ++calls;
    project_md = metadata::FirstIncoming(c, "projectid");
    had_deadline = c.Deadline().has_value();
    // The project name "fail" selects the error path. The code and text given here are what the
    // interceptor test expects to find in the reply.
    if (req.project() == "fail") return errors::Fail(errors::New400Response(130020001, "事件失败"));
    ::driver::Response r;
    r.set_status(true);
    r.set_code(200);
    // Echoes the request's data, so the test can tell that the reply was built from its own
    // request.
    r.set_result(req.data());
    return r;
  }
  errors::Result<::driver::HealthCheckResponse> HealthCheck(const ctx::Context&,
                                                            const ::driver::HealthCheckRequest&) override {
    ++calls;
    return ::driver::HealthCheckResponse();
  }
};

TEST(DriverGlue, UnaryCallsCarryMetadataAndDeadlineAndPassTheInterceptor) {
  auto impl = std::make_shared<RecordingServer>();
  std::vector<std::string> methods;
  // Guards `methods`, since the interceptor can run on a different gRPC thread for each call.
  std::mutex mu;
  ServerOptions opts;
  // Stands in for the error-to-reply middleware: a failure becomes an api.Response in the reply.
  opts.interceptor = [&](const ctx::Context& c, const google::protobuf::Message& req, google::protobuf::Message* reply,
                         const UnaryServerInfo& info, const UnaryHandler& next, UnaryDone done) {
    {
      std::lock_guard lk(mu);
      methods.emplace_back(info.full_method);
    }
    // Holds for the driver service only. TestServer gives the same options to the instance
    // service, which has another implementation, so an instance call in this test would fail here.
    EXPECT_EQ(info.server, impl.get());
    // The wrapper captures `reply` and `done` by value because the handler may answer after the
    // interceptor has returned. The reply stays valid until `done` has been called.
    next(c, req, reply, [reply, done](errors::Error err) {
      // Null both for success and for an error that carries no response. Either way the outcome
      // passes through unchanged, which keeps the good Event reply and the ChangeCommand error as
      // they are.
      const errors::ResponseError* re = errors::UnWrapResponse(err);
      if (re == nullptr) return done(err);
      ::api::Response r;
      r.set_status(false);
      r.set_code(static_cast<int32_t>(re->Code));
      r.set_info(errors::Text(err));
      r.set_count(5);
      // For Event the reply is a driver.Response, so the api.Response is stored through its
      // encoding. SetReply returns nullptr on success, which makes the call itself succeed; an
      // encoding error would become the call's status.
      done(SetReply(reply, std::move(r)));
    });
  };
  // Declared after everything the interceptor captures by reference, so the server is gone before
  // those objects are.
  TestServer srv(impl, std::make_shared<UnimplementedDriverInstanceServiceServer>(), opts);

  auto channel = grpc::CreateChannel(srv.target, grpc::InsecureChannelCredentials());
  auto stub = ::driver::DriverService::NewStub(channel);
  {
    grpc::ClientContext c;
    c.AddMetadata("projectid", "7031");
    // The handler's context has a deadline only because the client sets one here; the next call
    // sets none.
    c.set_deadline(std::chrono::system_clock::now() + 30s);
    ::driver::Request req;
    req.set_data("{\"a\":1}");
    ::driver::Response rep;
    ASSERT_TRUE(stub->Event(&c, req, &rep).ok());
    EXPECT_TRUE(rep.status());
    EXPECT_EQ(rep.result(), "{\"a\":1}");
    EXPECT_EQ(impl->project_md, "7031");
    EXPECT_TRUE(impl->had_deadline);
  }
  {
    grpc::ClientContext c;
    ::driver::Request req;
    req.set_project("fail");
    ::driver::Response rep;
    // The rpc succeeds although the handler failed: the interceptor turned the error into a reply,
    // so the failure shows only in the message's fields.
    ASSERT_TRUE(stub->Event(&c, req, &rep).ok());
    EXPECT_FALSE(rep.status());
    EXPECT_EQ(rep.code(), 130020001);
    EXPECT_EQ(rep.info(), "事件失败");
    // The handler has overwritten the true left by the first call, so this also shows that no
    // deadline carries over between calls.
    EXPECT_FALSE(impl->had_deadline);
  }
  {  // An error the interceptor lets through is the call's status.
    grpc::ClientContext c;
    ::api::Response rep;
    auto st = stub->ChangeCommand(&c, {}, &rep);
    EXPECT_EQ(Describe(st), "12 method ChangeCommand not implemented");
  }
  std::lock_guard lk(mu);
  // Two Event calls and one ChangeCommand, in call order: synchronous and callback rpcs pass
  // through the same interceptor.
  EXPECT_EQ(methods, (std::vector<std::string>{"/driver.DriverService/Event", "/driver.DriverService/Event",
                                               "/driver.DriverService/ChangeCommand"}));
}

TEST(DriverGlue, ErrorsWithoutStatusAnswerUnknownWithTheirText) {
  // An error without a status of its own counts as Unknown, and a null error as OK.
  EXPECT_EQ(CodeOf(errors::Plain("boom")), Code::Unknown);
  EXPECT_EQ(CodeOf(nullptr), Code::OK);
  // CodeOf looks through the wrapping, so adding text to an error does not lose the NotFound
  // inside it.
  auto wrapped = errors::WrapText(NewStatus(Code::NotFound, "inner"), "outer");
  EXPECT_EQ(CodeOf(wrapped), Code::NotFound);
  auto back = FromGrpcStatus(grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  EXPECT_EQ(CodeOf(back), Code::Unavailable);
  EXPECT_EQ(errors::Text(back), "down");

  // A reply of another type is stored through its encoding; one that does not decode is refused.
  ::driver::HealthCheckRequest h;
  ::core::UploadFileRequest bad;  // field 1 is bytes here, a string there
  // The byte 0xff never occurs in UTF-8. A bytes field carries it, but the proto3 string field
  // that reads it back refuses it.
  bad.set_data("\xff");
  EXPECT_EQ(CodeOf(SetReply(&h, std::move(bad))), Code::Internal);
  ::driver::Response d;
  ::api::Response a;
  a.set_code(200);
  EXPECT_EQ(SetReply(&d, std::move(a)), nullptr);
  EXPECT_EQ(d.code(), 200);
}

TEST(DriverGlue, UndecodableUnaryRequestNeverReachesTheImplementation) {
  auto impl = std::make_shared<RecordingServer>();
  TestServer srv(impl, std::make_shared<UnimplementedDriverInstanceServiceServer>());
  auto stub = NewDriverServiceClient(grpc::CreateChannel(srv.target, grpc::InsecureChannelCredentials()));
  // A string field that is not UTF-8 is written as it is, and does not decode on the server.
  ::driver::HealthCheckRequest req;
  req.set_service("\xff\xfe");
  ::driver::HealthCheckResponse rep;
  grpc::ClientContext c;
  auto st = stub->HealthCheck(&c, req, &rep);
  EXPECT_FALSE(st.ok());
  // Which error code comes back is left to gRPC. UNIMPLEMENTED is excluded because it would mean
  // the method was not found, and not that the request was refused.
  EXPECT_NE(st.error_code(), grpc::StatusCode::UNIMPLEMENTED) << Describe(st);
  EXPECT_EQ(impl->calls.load(), 0);
}

// ---------------------------------------------------------------------------------------------
// Streams

// Holds every stream like the registry would, and records how each ended.
class StreamServer : public UnimplementedDriverServiceServer {
 public:
  struct End {
    std::string method;
    StreamEndInfo info;
    errors::Error send_after;  // what a Send returned in the end callback
  };

  // Guards `held`, `ends` and `project_md`, which are written from gRPC's threads. The latches
  // have their own lock.
  std::mutex mu;
  // Owns the streams for the life of the server object, as the handlers hold only weak pointers.
  // The element type is void because the streams have different types.
  std::vector<std::shared_ptr<void>> held;
  std::vector<End> ends;
  Latch opened, ended;
  // Read without the lock, so set it before a stream can open.
  std::function<void(StreamCore&)> on_open;  // runs in the stream operation
  std::map<std::string, std::string> project_md;

  // Sets both handlers, stores the stream and its metadata, runs the hook and only then counts the
  // stream as opened. A test that has waited on `opened` therefore finds all of that done. The
  // nullptr at the end keeps the stream open.
  template <class S>
  errors::Error Take(std::shared_ptr<S> s, std::function<void(std::shared_ptr<S>, typename S::RecvType&&)> on_msg) {
    // The stream stores its handlers. A shared pointer inside them would form a cycle, and the
    // stream would never be freed.
    std::weak_ptr<S> w = s;
    s->OnRecv([w, on_msg](typename S::RecvType&& m) {
      if (auto s = w.lock()) on_msg(s, std::move(m));
    });
    // The method name is copied into the callback, so it can be recorded even when the stream
    // itself is already gone.
    s->OnEnd([this, w, method = s->Method()](const StreamEndInfo& info) {
      errors::Error after;
      // Tries to send on a stream that is ending; the tests expect ErrStreamClosed. `after` stays
      // null if the stream no longer exists.
      if (auto s = w.lock()) after = s->Send(typename S::SendType());
      {
        std::lock_guard lk(mu);
        ends.push_back({method, info, after});
      }
      // Counted after the record is stored, so a test that has waited for n ends finds at least n
      // records.
      ended.Add();
    });
    {
      std::lock_guard lk(mu);
      held.push_back(s);
      project_md[s->Method()] = metadata::FirstIncoming(s->Context(), "projectid");
    }
    // Called without holding `mu`, so the hook may take that lock or call into the stream.
    if (on_open) on_open(s->Core());
    opened.Add();
    return nullptr;
  }

  // Returns a copy, so callers can loop over it while other streams are still ending.
  std::vector<End> Ends() {
    std::lock_guard lk(mu);
    return ends;
  }
};

// Sends from a few threads of its own, so that sends race with each other and with the reactor.
class Senders {
 public:
  explicit Senders(int n) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { Loop(); });
  }
  // Sets the flag under the lock, so no worker can miss it between its check and its wait, and
  // then joins. Jobs queued earlier still run.
  ~Senders() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    for (auto& t : threads_) t.join();
  }
  void Post(std::function<void()> f) {
    std::lock_guard lk(mu_);
    q_.push_back(std::move(f));
    cv_.notify_one();
  }

 private:
  void Loop() {
    for (;;) {
      std::function<void()> f;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stop_ || !q_.empty(); });
        // The queue can be empty here only when `stop_` is set. Testing the queue, not the flag,
        // makes the workers finish the remaining jobs before they leave.
        if (q_.empty()) return;
        f = std::move(q_.front());
        q_.pop_front();
      }
      // Runs outside the lock, so a slow job blocks neither Post nor the other workers. With
      // several workers, jobs may finish in another order than they were posted.
      f();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// Echoes every result as a request with the same id (Debug: same data), sent from the sender pool.
class EchoServer : public StreamServer {
 public:
  // The pool is held by reference and must outlive this server.
  explicit EchoServer(Senders& pool) : pool_(pool) {}
  std::atomic<int> send_failures{0};

  template <class S>
  errors::Error Echo(std::shared_ptr<S> s) {
    return Take<S>(std::move(s), [this](std::shared_ptr<S> s, typename S::RecvType&& m) {
      std::weak_ptr<S> w = s;
      // Hands the send to the pool, so the receive handler returns at once and reading goes on.
      // Only the id is copied, since the message is not needed for the echo, and the weak pointer
      // keeps a queued job from prolonging the stream's life.
      pool_.Post([this, w, id = m.request()] {
        auto s = w.lock();
        if (!s) return;
        typename S::SendType out;
        out.set_request(id);
        // The burst outruns a loaded reader: a full queue is the sender's cue to wait, not a loss.
        errors::Error err;
        while (errors::Is(err = s->Send(out), ErrStreamQueueFull)) std::this_thread::sleep_for(1ms);
        // Counts failures other than a full queue, such as a closed stream. The test expects none.
        if (err) ++send_failures;
      });
    });
  }
  errors::Error SchemaStream(std::shared_ptr<DriverService_SchemaStreamServer> s) override { return Echo(s); }
  errors::Error StartStream(std::shared_ptr<DriverService_StartStreamServer> s) override { return Echo(s); }
  errors::Error RunStream(std::shared_ptr<DriverService_RunStreamServer> s) override { return Echo(s); }
  errors::Error WriteTagStream(std::shared_ptr<DriverService_WriteTagStreamServer> s) override { return Echo(s); }
  errors::Error BatchRunStream(std::shared_ptr<DriverService_BatchRunStreamServer> s) override { return Echo(s); }
  errors::Error DebugStream(std::shared_ptr<DriverService_DebugStreamServer> s) override { return Echo(s); }
  errors::Error HttpProxyStream(std::shared_ptr<DriverService_HttpProxyStreamServer> s) override { return Echo(s); }

 private:
  Senders& pool_;
};

using testkit::driversim::RequestId;

TEST(DriverStreams, TenThousandMessagesPerStreamBothWaysWithoutLoss) {
  constexpr int kPerStream = 10000;
  // Declared before the driver: its callbacks use them until it is gone.
  std::mutex mu;
  // One set of ids per stream kind, because the same ids 0 to 9999 are used on all seven streams.
  // A set also fits because the pool may echo out of order.
  std::map<StreamKind, std::set<std::string>> got;
  int duplicates = 0;
  Latch received;
  std::map<StreamKind, ClientStream*> streams;

  // Declared before the implementation that refers to it, so it is destroyed after it.
  Senders pool(3);
  auto impl = std::make_shared<EchoServer>(pool);
  TestServer srv(impl, std::make_shared<UnimplementedDriverInstanceServiceServer>());
  testkit::driversim::Driver drv(srv.target, kId);

  for (StreamKind k : testkit::driversim::kAllStreams) {
    streams[k] = &drv.Open(k, [&, k](ClientStream& s) {
      s.OnRecv([&, k](google::protobuf::Message& m) {
        {
          std::lock_guard lk(mu);
          // insert reports false for an id that is already there, which makes it a duplicate.
          if (!got[k].insert(RequestId(m)).second) ++duplicates;
        }
        received.Add();
      });
    });
  }
  // Waits until the server has accepted all seven streams before the load starts.
  ASSERT_TRUE(impl->opened.WaitFor(7));

  // The driver sends every result from this thread while the answers flow back.
  for (int i = 0; i < kPerStream; ++i) {
    for (StreamKind k : testkit::driversim::kAllStreams) {
      auto res = testkit::driversim::NewResult(k, std::to_string(i), std::string(32, 'x'));
      ASSERT_EQ(streams[k]->Send(*res), nullptr);
    }
  }
  // 7 streams times 10000 messages is 70000 echoes. Duplicates count here too, so reaching the
  // total does not prove that nothing was lost; the set sizes below do.
  ASSERT_TRUE(received.WaitFor(7 * kPerStream, 120s)) << received.Count();
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(duplicates, 0);
    for (StreamKind k : testkit::driversim::kAllStreams) {
      EXPECT_EQ(got[k].size(), static_cast<size_t>(kPerStream)) << testkit::driversim::StreamName(k);
    }
  }
  EXPECT_EQ(impl->send_failures.load(), 0);

  // Half-closes all streams first and then waits for each, so they wind down together.
  for (auto& [k, s] : streams) s->CloseSend();
  for (auto& [k, s] : streams) {
    auto st = s->Wait();
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->ok()) << Describe(*st);
  }
  ASSERT_TRUE(impl->ended.WaitFor(7));
  for (const auto& e : impl->Ends()) {
    EXPECT_EQ(e.info.reason, StreamEnd::HalfClosed) << e.method;
    EXPECT_EQ(e.send_after, ErrStreamClosed) << e.method;
  }
  std::lock_guard lk(impl->mu);
  EXPECT_EQ(impl->project_md["/driver.DriverService/RunStream"], "7031");  // hex of "p1"
}

// Gives the stream kinds different behaviour for the tests below: Run, WriteTag and Debug ignore
// what they receive, Start answers and finishes, HttpProxy throws on a message and BatchRun throws
// on opening.
class PlainStreams : public StreamServer {
 public:
  errors::Error RunStream(std::shared_ptr<DriverService_RunStreamServer> s) override {
    return Take<DriverService_RunStreamServer>(s, [](auto, ::driver::RunResult&&) {});
  }
  errors::Error WriteTagStream(std::shared_ptr<DriverService_WriteTagStreamServer> s) override {
    return Take<DriverService_WriteTagStreamServer>(s, [](auto, ::driver::RunResult&&) {});
  }
  // Answers each result with two requests, then finishes the stream with an error of its own.
  errors::Error StartStream(std::shared_ptr<DriverService_StartStreamServer> s) override {
    return Take<DriverService_StartStreamServer>(s, [](auto s, ::driver::StartResult&& m) {
      ::driver::StartRequest out;
      out.set_request(m.request() + "-a");
      EXPECT_EQ(s->Send(out), nullptr);
      out.set_request(m.request() + "-b");
      EXPECT_EQ(s->Send(out), nullptr);
      // Called right after two sends that may still be queued. They must go out before the status,
      // while the Send that follows is refused at once.
      s->Finish(NewStatus(Code::FailedPrecondition, "实例已停用"));
      EXPECT_EQ(s->Send(out), ErrStreamClosed);
    });
  }
  errors::Error DebugStream(std::shared_ptr<DriverService_DebugStreamServer> s) override {
    return Take<DriverService_DebugStreamServer>(s, [](auto, ::driver::Debug&&) {});
  }
  errors::Error HttpProxyStream(std::shared_ptr<DriverService_HttpProxyStreamServer> s) override {
    return Take<DriverService_HttpProxyStreamServer>(
        s, [](auto, ::driver::HttpProxyResult&&) { throw std::runtime_error("bad reply"); });
  }
  errors::Error BatchRunStream(std::shared_ptr<DriverService_BatchRunStreamServer>) override {
    // Throws before Take, so this stream is never stored and counts neither as opened nor as
    // ended.
    throw std::runtime_error("no registry");
  }
};

// Keyed by full method name; if a method has ended more than once, the last record wins.
std::map<std::string, StreamEndInfo> EndsByMethod(StreamServer& s) {
  std::map<std::string, StreamEndInfo> m;
  for (const auto& e : s.Ends()) m[e.method] = e.info;
  return m;
}

TEST(DriverStreams, HalfCloseAndCancellationAreToldApart) {
  auto impl = std::make_shared<PlainStreams>();
  // a context taken while the stream operation runs (the one with the metadata) ends with the stream too
  ctx::Context op_ctx;
  impl->on_open = [&](StreamCore& c) {
    if (c.Method() == "/driver.DriverService/RunStream") op_ctx = c.Context();
  };
  TestServer srv(impl, std::make_shared<UnimplementedDriverInstanceServiceServer>());
  testkit::driversim::Driver drv(srv.target, kId);
  auto& run = drv.Open(StreamKind::Run);
  auto& tag = drv.Open(StreamKind::WriteTag);
  // The hook runs before the stream is counted, so `op_ctx` is set once both streams have opened.
  ASSERT_TRUE(impl->opened.WaitFor(2));
  ctx::Context run_ctx;
  {
    std::lock_guard lk(impl->mu);
    for (auto& h : impl->held) {
      // The elements have lost their type. The cast is right for both streams opened here, since
      // the Run and WriteTag names stand for the same ServerStream type; opening another kind in
      // this test would make it invalid.
      auto s = std::static_pointer_cast<DriverService_RunStreamServer>(h);
      if (s->Method() == "/driver.DriverService/RunStream") run_ctx = s->Context();
    }
  }
  EXPECT_FALSE(run_ctx.Done());

  run.Cancel();
  auto st = run.Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->error_code(), grpc::StatusCode::CANCELLED);
  ASSERT_TRUE(impl->ended.WaitFor(1));
  // Checked after the end was recorded: the context fetched later and the one taken in the stream
  // operation must both be done by then.
  EXPECT_TRUE(run_ctx.Done());
  EXPECT_TRUE(op_ctx.Done());
  {
    std::lock_guard lk(impl->mu);
    // The metadata can still be read from a context that has ended.
    EXPECT_EQ(metadata::FirstIncoming(op_ctx, "projectid"), impl->project_md["/driver.DriverService/RunStream"]);
    EXPECT_FALSE(impl->project_md["/driver.DriverService/RunStream"].empty());
  }

  // A half-close is the driver's orderly end: the status is OK, the reason HalfClosed and the
  // error null, whereas the cancelled stream has ErrStreamCanceled.
  tag.CloseSend();
  st = tag.Wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->ok()) << Describe(*st);
  ASSERT_TRUE(impl->ended.WaitFor(2));

  auto ends = EndsByMethod(*impl);
  EXPECT_EQ(ends["/driver.DriverService/RunStream"].reason, StreamEnd::Canceled);
  EXPECT_EQ(ends["/driver.DriverService/RunStream"].err, ErrStreamCanceled);
  EXPECT_EQ(ends["/driver.DriverService/WriteTagStream"].reason, StreamEnd::HalfClosed);
  EXPECT_EQ(ends["/driver.DriverService/WriteTagStream"].err, nullptr);
  for (const auto& e : impl->Ends()) EXPECT_EQ(e.send_after, ErrStreamClosed) << e.method;
}

TEST(DriverStreams, FinishWritesWhatWasQueuedThenEndsWithTheStatus) {
  std::mutex mu;
  std::vector<std::string> got;
  auto impl = std::make_shared<PlainStreams>();
  TestServer srv(impl, std::make_shared<UnimplementedDriverInstanceServiceServer>());
  testkit::driversim::Driver drv(srv.target, kId);
  auto& start = drv.Open(StreamKind::Start, [&](ClientStream& s) {
    s.OnRecv([&](google::protobuf::Message& m) {
      std::lock_guard lk(mu);
      got.push_back(RequestId(m));
    });
  });
  ::driver::StartResult r;
  r.set_request("r1");
  ASSERT_EQ(start.Send(r), nullptr);
  auto st = start.Wait();
  ASSERT_TRUE(st);
  // 9 is FAILED_PRECONDITION, the code given to Finish in the handler.
  EXPECT_EQ(Describe(*st), "9 实例已停用");
  {
    std::lock_guard lk(mu);
    // The single result "r1" yields both answers in the order they were sent, so nothing queued
    // was dropped by the finish.
    EXPECT_EQ(got, (std::vector<std::string>{"r1-a", "r1-b"}));
  }
  ASSERT_TRUE(impl->ended.WaitFor(1));
  auto end = EndsByMethod(*impl)["/driver.DriverService/StartStream"];
  // The end callback gets the implementation's own error back, with a reason that sets it apart
  // from a failure of the stream.
  EXPECT_EQ(end.reason, StreamEnd::Finished);
  EXPECT_EQ(CodeOf(end.err), Code::FailedPrecondition);
}

TEST(DriverStreams, UndecodableMessageFailsTheStream) {
  auto impl = std::make_shared<PlainStreams>();
  TestServer srv(impl, std::make_shared<UnimplementedDriverInstanceServiceServer>());
  testkit::driversim::Driver drv(srv.target, kId);
  auto& dbg = drv.Open(StreamKind::Debug);
  ::core::UploadFileRequest bad;  // field 1 is Debug.request, a string: invalid UTF-8
  bad.set_data("\xff");
  // The client sends the foreign message without complaint; the mismatch shows only when the
  // server decodes the bytes as a Debug.
  ASSERT_EQ(dbg.Send(bad), nullptr);
  auto st = dbg.Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->error_code(), grpc::StatusCode::INTERNAL) << Describe(*st);
  ASSERT_TRUE(impl->ended.WaitFor(1));
  auto end = EndsByMethod(*impl)["/driver.DriverService/DebugStream"];
  // Failed, not Canceled: the server gave up on the stream, the driver did not leave.
  EXPECT_EQ(end.reason, StreamEnd::Failed);
  EXPECT_EQ(CodeOf(end.err), Code::Internal);
}

TEST(DriverStreams, HandlersThatThrowFailTheStreamNotTheProcess) {
  auto impl = std::make_shared<PlainStreams>();
  TestServer srv(impl, std::make_shared<UnimplementedDriverInstanceServiceServer>());
  testkit::driversim::Driver drv(srv.target, kId);
  auto& proxy = drv.Open(StreamKind::HttpProxy);
  // The handler throws only when a message arrives, so one has to be sent.
  ASSERT_EQ(proxy.Send(*testkit::driversim::NewResult(StreamKind::HttpProxy, "r1", "{}")), nullptr);
  auto st = proxy.Wait();
  ASSERT_TRUE(st);
  // 13 is INTERNAL, and the exception's text follows the fixed prefix.
  EXPECT_EQ(Describe(*st), "13 driver stream handler failed: bad reply");
  ASSERT_TRUE(impl->ended.WaitFor(1));
  EXPECT_EQ(EndsByMethod(*impl)["/driver.DriverService/HttpProxyStream"].reason, StreamEnd::Failed);

  // Opened on the same server after the first failure, which shows that it still serves. There is
  // no end to wait for, as the operation throws before its handlers are set.
  st = drv.Open(StreamKind::BatchRun).Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(Describe(*st), "13 driver stream handler failed: no registry");
}

TEST(DriverStreams, MessagesSentInTheStreamOperationGoOutFirst) {
  auto impl = std::make_shared<PlainStreams>();
  impl->on_open = [](StreamCore& core) {
    ::driver::Debug d;
    d.set_request("hello");
    // The stream operation has not returned yet, but a Send must already be accepted.
    EXPECT_EQ(core.Send(d), nullptr);
  };
  Latch got;
  std::string first;
  TestServer srv(impl, std::make_shared<UnimplementedDriverInstanceServiceServer>());
  testkit::driversim::Driver drv(srv.target, kId);
  drv.Open(StreamKind::Debug, [&](ClientStream& s) {
    s.OnRecv([&](google::protobuf::Message& m) {
      // Written before the latch is raised and read after the wait, so it needs no lock as long as
      // the server sends a single message.
      first = RequestId(m);
      got.Add();
    });
  });
  ASSERT_TRUE(got.WaitFor(1));
  EXPECT_EQ(first, "hello");
}

}  // namespace
}  // namespace apiclient::driver
