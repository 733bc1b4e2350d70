/*
 * Checks the gRPC frame in two ways: over a real server on a loopback port, and by running a
 * UnaryChain directly on a context made from parts. Fixture::Start builds the server with a
 * Router, which gives the server's chain to EchoImpl and registers it, then connects a client
 * stub. A test puts its own handler into EchoImpl before that start and calls through the Say or
 * Answer helper with the metadata it needs. Fake token and rate services give fixed, countable
 * answers, so a refusal can be traced to one middleware.
 */
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <gtest/gtest.h>

#include "api/api.pb.h"
#include "apiclient/metadata/metadata.h"
#include "grpcx/metadata.grpc.pb.h"
#include "grpcx_testing.grpc.pb.h"
#include "logger/logger.h"
#include "service/grpcx/middleware.h"
#include "service/grpcx/server.h"
#include "testkit/driversim/keep_queue.h"

namespace service::grpcx {
namespace {

namespace t = ::grpcx::testing;
namespace md = apiclient::metadata;

constexpr const char* kSay = "/grpcx.testing.Echo/Say";
constexpr const char* kAnswer = "/grpcx.testing.Echo/Answer";
constexpr const char* kTalk = "/grpcx.testing.Echo/Talk";

// The token text selects the outcome: claims of the platform or of project p1, claims of a type
// the middleware does not know, an exception, or a 401 error for anything else.
class FakeAuth final : public service::httpx::TokenAuthority {
 public:
  errors::Result<service::httpx::TokenClaims> ParseUserID(const ctx::Context&, const std::string& token) override {
    if (token == "spm-token") return service::httpx::TokenClaims{"spm", "", "platform"};
    if (token == "p1-token") return service::httpx::TokenClaims{"project", "p1", "u1"};
    if (token == "odd-token") return service::httpx::TokenClaims{"odd", "p1", "u1"};
    if (token == "explode") throw std::runtime_error("authority blew up");
    return errors::Fail(errors::NewResponse(401, 100010001, nullptr, "token is malformed"));
  }
  errors::Result<service::httpx::IssuedToken> GenerateToken(const ctx::Context&, const std::string& type,
                                                            const std::string& project,
                                                            const std::string& user) override {
    // The token spells out what was asked for, so a test can read type, project and user back from
    // the metadata.
    return service::httpx::IssuedToken{fmt::format("{}:{}:{}", type, project, user), "Bearer"};
  }
};

// Counts calls per key and ignores the rate and the passing of time. With a burst of 2 the first
// two calls on a key are allowed and the third gives 0, and so does each later one. The mutex is
// needed because server threads call it while the test reads keys.
class FakeLimiter final : public service::httpx::RateLimiter {
 public:
  errors::Result<service::httpx::LimitResult> Allow(const ctx::Context&, const std::string& key, int64_t,
                                                    int64_t burst) override {
    std::lock_guard lk(mu);
    keys.push_back(key);
    int64_t n = ++count[key];
    return service::httpx::LimitResult{n <= burst ? 1 : 0, std::max<int64_t>(0, burst - n),
                                       std::chrono::milliseconds(100)};
  }
  std::mutex mu;
  std::map<std::string, int64_t> count;
  std::vector<std::string> keys;
};

// The service under test. Its two unary methods run replaceable functions through the chain; the
// tests assign them before the server starts, as server threads read them without a lock.
class EchoImpl final : public t::Echo::Service {
 public:
  // Set by Router::Register; a unary call before that would go through a null pointer.
  std::shared_ptr<const UnaryChain> chain;
  std::function<errors::Error(const ctx::Context&, const t::EchoRequest&, t::EchoReply&)> say =
      [](const ctx::Context&, const t::EchoRequest& rq, t::EchoReply& rp) {
        rp.set_text(rq.text());
        return errors::Error();
      };
  std::function<errors::Error(const ctx::Context&, const t::EchoRequest&, api::Response&)> answer =
      [](const ctx::Context&, const t::EchoRequest& rq, api::Response& rp) {
        rp.set_status(true);
        rp.set_result(rq.text());
        return errors::Error();
      };

  grpc::Status Say(grpc::ServerContext* sc, const t::EchoRequest* rq, t::EchoReply* rp) override {
    return chain->Unary(sc, kSay, rq, rp, say);
  }
  grpc::Status Answer(grpc::ServerContext* sc, const t::EchoRequest* rq, api::Response* rp) override {
    return chain->Unary(sc, kAnswer, rq, rp, answer);
  }
  // streams see the call context only
  grpc::Status Talk(grpc::ServerContext* sc, grpc::ServerReaderWriter<t::EchoReply, t::EchoRequest>* s) override {
    ctx::Context c = CallContext(ctx::Context::Background(), *sc, kTalk);
    t::EchoRequest in;
    while (s->Read(&in)) {
      t::EchoReply out;
      // The reply lists what the stream's context holds, since the client has no other view of it.
      out.set_text(fmt::format("{}|{}|{}|{}", GetMethod(c), md::FirstIncoming(c, "x-request-project"),
                               c.Deadline() ? "deadline" : "no deadline", in.text()));
      s->Write(out);
    }
    return grpc::Status::OK;
  }
};

class Router final : public GrpcIRouter {
 public:
  explicit Router(EchoImpl* e) : echo(e) {}
  errors::Error Register(Server& s) override {
    echo->chain = s.Chain();
    s.RegisterService(echo);
    return nullptr;
  }
  EchoImpl* echo;
};

// A directory for message files that is removed with the object. The process id keeps parallel
// test runs apart, the counter the directories within one run.
class LocaleDir {
 public:
  LocaleDir() {
    path_ = std::filesystem::temp_directory_path() /
            ("grpcx-locales-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(path_);
  }
  ~LocaleDir() { std::filesystem::remove_all(path_); }
  void Write(const std::string& name, const std::string& text) const { std::ofstream(path_ / name) << text; }
  std::string Path() const { return path_.string(); }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

// Members are destroyed from last to first: stub and channel, then the server, and at the end the
// service that the server holds a plain pointer to.
struct Fixture {
  EchoImpl echo;
  std::unique_ptr<Server> server;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<t::Echo::Stub> stub;

  void Start(GrpcOptions opts, std::vector<UnaryMiddleware> mws = {},
             std::shared_ptr<service::httpx::RateLimiter> ring = nullptr) {
    opts.Host = "127.0.0.1";
    // Port 0 lets the system pick a free port, which Port() tells once the server has started.
    opts.Port = 0;
    auto s = InitGrpcServer(opts, Grpc{std::make_shared<Router>(&echo), std::move(mws)}, std::move(ring));
    ASSERT_TRUE(s.has_value()) << s.error();
    server = std::move(*s);
    ASSERT_EQ(server->Start(), nullptr);
    grpc::ChannelArguments args;
    // -1 lifts the client's own size limits, so that a message refused for its size was refused by
    // the server.
    args.SetMaxReceiveMessageSize(-1);
    args.SetMaxSendMessageSize(-1);
    channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(server->Port()),
                                        grpc::InsecureChannelCredentials(), args);
    stub = t::Echo::NewStub(channel);
  }
};

grpc::Status Say(Fixture& f, const std::string& text, const std::map<std::string, std::string>& meta = {},
                 t::EchoReply* out = nullptr) {
  grpc::ClientContext cc;
  for (const auto& [k, v] : meta) cc.AddMetadata(k, v);
  t::EchoRequest rq;
  rq.set_text(text);
  t::EchoReply rp;
  grpc::Status st = f.stub->Say(&cc, rq, &rp);
  if (out) *out = rp;
  return st;
}

// Errors in the common reply arrive with an OK status, so another status fails the test unless the
// caller asks for it through st_out.
api::Response Answer(Fixture& f, const std::string& text, const std::map<std::string, std::string>& meta,
                     grpc::Status* st_out = nullptr) {
  grpc::ClientContext cc;
  for (const auto& [k, v] : meta) cc.AddMetadata(k, v);
  t::EchoRequest rq;
  rq.set_text(text);
  api::Response rp;
  grpc::Status st = f.stub->Answer(&cc, rq, &rp);
  EXPECT_TRUE(st.ok() || st_out) << st.error_message();
  if (st_out) *st_out = st;
  return rp;
}

// Calls a method by its path, for services that have no generated stub here. Request and reply
// need just the same protobuf field layout as the real messages, not the same type names.
template <class Req, class Resp>
grpc::Status CallUnary(const std::shared_ptr<grpc::Channel>& ch, const char* method, const Req& rq, Resp* rp) {
  grpc::ClientContext cc;
  return grpc::internal::BlockingUnaryCall(
      ch.get(), grpc::internal::RpcMethod(method, grpc::internal::RpcMethod::NORMAL_RPC, ch), &cc, rq, rp);
}

TEST(Grpc, ChainOrder) {
  Fixture f;
  std::vector<std::string> seen;
  std::mutex mu;
  // The middleware and the handler run on server threads while the test reads the list, so both
  // sides take the lock.
  auto record = [&](std::string what) {
    std::lock_guard lk(mu);
    seen.push_back(std::move(what));
  };
  UnaryMiddleware outer = [&](const ctx::Context& c, const Message& rq, Message& rp, const UnaryInfo& info,
                              const AsyncUnaryHandler& next, UnaryDone done) {
    record(fmt::format("outer {}", info.FullMethod));
    next(c, rq, rp, std::move(done));
  };
  auto limiter = std::make_shared<FakeLimiter>();
  LocaleDir dir;
  dir.Write("zh.yaml", "130010037: \"未找到运行设备采集的驱动服务\"\n");
  GrpcOptions o;
  o.RateLimit = true;
  // Allows two calls per project. The failing call below uses up the first and the next one the
  // second.
  o.RateCount = 2;
  o.LocaleDir = dir.Path();
  f.echo.answer = [&](const ctx::Context& c, const t::EchoRequest& rq, api::Response& rp) -> errors::Error {
    record("handler project=" + logger::FromProjectContext(c));
    if (rq.text() == "fail") return errors::Wrap400Err(errors::Plain("T"), 130010037);
    rp.set_status(true);
    return nullptr;
  };
  f.Start(o, {outer}, limiter);

  // the handler's error becomes the common reply (innermost), localized
  api::Response r = Answer(f, "fail", {{"x-request-project", "p1"}});
  EXPECT_FALSE(r.status());
  EXPECT_EQ(r.code(), 130010037);
  EXPECT_EQ(r.info(), "未找到运行设备采集的驱动服务");
  EXPECT_EQ(r.detail(), "T");
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(seen, (std::vector<std::string>{"outer /grpcx.testing.Echo/Answer", "handler project=p1"}));
  }
  // the limiter runs outside the error middleware: its refusal is a status, not a reply
  grpc::Status st;
  Answer(f, "ok", {{"x-request-project", "p1"}}, &st);
  EXPECT_TRUE(st.ok());
  // The third call of p1, over the burst of 2. It also shows that the call whose handler failed
  // was counted.
  Answer(f, "ok", {{"x-request-project", "p1"}}, &st);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "请求过于频繁");
  // a call without a project counts against "default"
  Answer(f, "ok", {}, &st);
  std::lock_guard lk(limiter->mu);
  EXPECT_EQ(limiter->keys.back(), "default:rate");
}

// Runs the error middleware alone in a chain. The rows vary the language files present, the
// language asked for and the error: a translated entry replaces the text "M", a language without a
// file falls back to code 400, and a plain error gets code 400 with its own text.
TEST(Grpc, UnaryErrorReplies) {
  struct Case {
    const char* files;  // "zh", "zh+en"
    const char* lang;
    errors::Error err;
    int code;
    const char* info;
  };
  errors::Error cause = errors::Plain("T");
  Case cases[] = {
      {"zh", "", errors::Wrap400Response(cause, 130010037, "M"), 130010037, "未找到运行设备采集的驱动服务"},
      {"zh", "en", errors::Wrap400Response(cause, 130010037, "M"), 400, "M"},  // no en.yaml: code 400
      {"zh+en", "en", errors::Wrap400Response(cause, 130010037, "M"), 130010037, "no driver service"},
      {"zh", "", errors::Wrap400Response(cause, 130010099, "M"), 130010099, "M"},  // no entry: code kept
      {"zh", "", errors::Plain("plain"), 400, "plain"},
  };
  for (const auto& c : cases) {
    LocaleDir dir;
    dir.Write("zh.yaml", "130010037: \"未找到运行设备采集的驱动服务\"\n");
    // A file that holds no messages lies in the same directory, and loading still has to succeed.
    dir.Write("README", "message files");
    if (std::string(c.files) == "zh+en") dir.Write("en.yaml", "130010037: \"no driver service\"\n");
    auto ue = UnaryError(dir.Path());
    ASSERT_TRUE(ue.has_value()) << ue.error();
    // A limit of 0 adds no deadline, so nothing but the middleware shapes the outcome.
    UnaryChain chain({*ue}, std::chrono::milliseconds(0));
    md::MD incoming;
    // Rows without a language send no "lang" entry at all, and the first row shows that the
    // Chinese texts are then used.
    if (*c.lang) incoming["lang"] = {c.lang};
    ctx::Context call = WithCallInfo(md::WithIncoming(ctx::Context::Background(), incoming), kAnswer, "ipv4:1.2.3.4:5");
    t::EchoRequest rq;
    api::Response rp;
    grpc::Status st =
        chain.RunWith(call, kAnswer, rq, rp, [&](const ctx::Context&, const Message&, Message&) { return c.err; });
    EXPECT_TRUE(st.ok());
    EXPECT_FALSE(rp.status());
    EXPECT_EQ(rp.code(), c.code) << c.files << " " << c.lang;
    EXPECT_EQ(rp.info(), c.info) << c.files << " " << c.lang;
    // The detail carries the error's full text, whether or not the info was translated.
    EXPECT_EQ(rp.detail(), errors::Text(c.err));
  }
}

TEST(Grpc, UnaryErrorOverTheWire) {
  Fixture f;
  LocaleDir dir;
  dir.Write("zh.yaml", "100: x\n");
  GrpcOptions o;
  o.LocaleDir = dir.Path();
  f.echo.say = [](const ctx::Context&, const t::EchoRequest&, t::EchoReply&) { return errors::Plain("say failed"); };
  f.Start(o);
  // a reply type that cannot hold the common reply gets the error as a status
  grpc::Status st = Say(f, "x");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "say failed");
  // success: apostrophes come back in the result
  api::Response r = Answer(f, "au+0027b", {});
  EXPECT_TRUE(r.status());
  EXPECT_EQ(r.result(), "a'b");
}

// Asks the running server for the services the frame adds by itself: health, reflection, channelz
// and the metadata service. Default options are enough to have them.
TEST(Grpc, FrameworkServices) {
  Fixture f;
  f.Start({});
  t::HealthCheckRequest hreq;
  t::HealthCheckResponse hresp;
  grpc::Status st = CallUnary(f.channel, "/grpc.health.v1.Health/Check", hreq, &hresp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(hresp.status(), 1);  // SERVING

  grpc::ClientContext cc;
  // With no stub for reflection here, the two-way stream is built from the method path, as
  // CallUnary does for single calls.
  std::unique_ptr<grpc::ClientReaderWriter<t::ReflectionRequest, t::ReflectionResponse>> rw(
      grpc::internal::ClientReaderWriterFactory<t::ReflectionRequest, t::ReflectionResponse>::Create(
          f.channel.get(),
          grpc::internal::RpcMethod("/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
                                    grpc::internal::RpcMethod::BIDI_STREAMING, f.channel),
          &cc));
  t::ReflectionRequest rreq;
  rreq.set_list_services("*");
  ASSERT_TRUE(rw->Write(rreq));
  // Closing the client's side lets the server end the stream, which Finish below waits for.
  rw->WritesDone();
  t::ReflectionResponse rresp;
  ASSERT_TRUE(rw->Read(&rresp));
  std::set<std::string> names;
  for (const auto& s : rresp.list_services_response().service()) names.insert(s.name());
  EXPECT_TRUE(rw->Finish().ok());
  for (const char* want : {"grpcx.testing.Echo", "grpc.health.v1.Health", "grpcx.Metadata",
                           "grpc.reflection.v1alpha.ServerReflection", "grpc.channelz.v1.Channelz"}) {
    EXPECT_TRUE(names.contains(want)) << want;
  }

  t::ChannelzGetServersRequest creq;
  t::ChannelzGetServersResponse cresp;
  st = CallUnary(f.channel, "/grpc.channelz.v1.Channelz/GetServers", creq, &cresp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_GE(cresp.server_size(), 1);

  auto meta = ::grpcx::Metadata::NewStub(f.channel);
  grpc::ClientContext mc;
  ::grpcx::ListServicesReply list;
  ASSERT_TRUE(meta->ListServices(&mc, ::grpcx::ListServicesRequest(), &list).ok());
  std::set<std::string> listed(list.services().begin(), list.services().end());
  EXPECT_TRUE(listed.contains("grpcx.testing.Echo"));
  // Methods are listed by their full path, in the form the constants above use.
  EXPECT_NE(std::find(list.methods().begin(), list.methods().end(), kSay), list.methods().end());
  grpc::ClientContext dc;
  ::grpcx::GetServiceDescRequest dreq;
  dreq.set_name("grpcx.testing.Echo");
  ::grpcx::GetServiceDescReply desc;
  ASSERT_TRUE(meta->GetServiceDesc(&dc, dreq, &desc).ok());
  EXPECT_GE(desc.file_desc_set().file_size(), 2);  // the file and api/api.proto
}

TEST(Grpc, PerCallTimeLimit) {
  Fixture f;
  GrpcOptions o;
  o.Timeout = std::chrono::milliseconds(100);
  f.echo.say = [](const ctx::Context& c, const t::EchoRequest&, t::EchoReply& rp) -> errors::Error {
    if (!c.Deadline()) return errors::Plain("no deadline");
    // Blocks until the context ends. The client sets no deadline of its own, so the 100 ms limit
    // of the chain is what ends it, and the returned context error becomes DEADLINE_EXCEEDED.
    c.Wait();
    return c.Err();
  };
  f.Start(o);
  grpc::Status st = Say(f, "x");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << st.error_message();

  Fixture g;
  g.echo.say = [](const ctx::Context& c, const t::EchoRequest&, t::EchoReply& rp) -> errors::Error {
    rp.set_text(c.Deadline() ? "deadline" : "none");
    return nullptr;
  };
  // With default options the handler sees no deadline, so a call without one from the client may
  // run on.
  g.Start({});
  t::EchoReply out;
  ASSERT_TRUE(Say(g, "x", {}, &out).ok());
  EXPECT_EQ(out.text(), "none");
}

// The settings would stop the stream if the chain applied to it: it sends no token, exchanges
// three messages against a rate of 1, and may outlast the 50 ms limit. The replies still come,
// with the method and project in the context and no deadline.
TEST(Grpc, StreamsRunNoMiddleware) {
  Fixture f;
  GrpcOptions o;
  o.Timeout = std::chrono::milliseconds(50);
  o.RateLimit = true;
  o.RateCount = 1;
  auto limiter = std::make_shared<FakeLimiter>();
  f.Start(o, {TokenMiddleware(std::make_shared<FakeAuth>(), "root", {})}, limiter);
  grpc::ClientContext cc;
  cc.AddMetadata("x-request-project", "p7");
  auto stream = f.stub->Talk(&cc);
  t::EchoRequest rq;
  t::EchoReply rp;
  for (int i = 0; i < 3; ++i) {
    rq.set_text(std::to_string(i));
    ASSERT_TRUE(stream->Write(rq));
    ASSERT_TRUE(stream->Read(&rp));
    EXPECT_EQ(rp.text(), fmt::format("{}|p7|no deadline|{}", kTalk, i));
  }
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
  std::lock_guard lk(limiter->mu);
  EXPECT_TRUE(limiter->keys.empty());
  // while a unary call without a token is refused
  EXPECT_EQ(Say(f, "x").error_message(), "元数据中无Token认证信息");
}

TEST(Grpc, MessageSizeLimits) {
  // A limit of 0 stands for the default, 100 times 1048576 bytes; other values count in units of
  // 1048576.
  EXPECT_EQ(MaxMessageBytes(0), 104857600);
  EXPECT_EQ(MaxMessageBytes(4), 4 * 1048576);
  Fixture f;
  GrpcOptions o;
  o.Limit = 1;
  f.Start(o);
  auto send = [&](size_t n) {
    grpc::ClientContext cc;
    t::EchoRequest rq;
    rq.set_blob(std::string(n, 'x'));
    t::EchoReply rp;
    return f.stub->Say(&cc, rq, &rp);
  };
  // The limit covers the whole encoded message. The 64 bytes leave room for the field's tag and
  // length, while in the next call the blob alone is already one byte too long.
  EXPECT_TRUE(send(1048576 - 64).ok());
  EXPECT_EQ(send(1048576 + 1).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
}

TEST(Grpc, TokenMiddleware) {
  Fixture f;
  md::MD seen;
  std::mutex mu;
  f.echo.say = [&](const ctx::Context& c, const t::EchoRequest& rq, t::EchoReply& rp) -> errors::Error {
    std::lock_guard lk(mu);
    // Incoming gives a pointer that may be null, so a call without metadata is stored as an empty
    // map.
    seen = md::Incoming(c) ? *md::Incoming(c) : md::MD{};
    rp.set_text("ok");
    return nullptr;
  };
  // Skips the check for Answer alone, so the Say calls below all pass through it.
  f.Start({}, {TokenMiddleware(std::make_shared<FakeAuth>(), "root", {AllowOperationSkipper({kAnswer})})});

  // The rows follow a call through the checks: token present, token valid, project given, project
  // equal to the token's, known token type. The last row meets them all.
  struct Case {
    std::map<std::string, std::string> meta;
    const char* error;  // empty: passes
  } cases[] = {
      {{}, "元数据中无Token认证信息"},
      {{{"authorization", "forged"}, {"x-request-project", "p1"}}, "token is malformed"},
      {{{"authorization", "p1-token"}}, "元数据中无项目id信息"},
      {{{"authorization", "p1-token"}, {"x-request-project", "p2"}}, "元数据中项目id与认证中项目id不一致"},
      {{{"authorization", "odd-token"}, {"x-request-project", "p1"}}, "未知token类型"},
      {{{"authorization", "p1-token"}, {"x-request-project", "p1"}}, ""},
  };
  for (const auto& c : cases) {
    grpc::Status st = Say(f, "x", c.meta);
    EXPECT_EQ(st.error_message(), c.error);
    EXPECT_EQ(st.ok(), *c.error == 0);
  }
  // skipped operation: no token needed
  api::Response r = Answer(f, "x", {});
  EXPECT_TRUE(r.status());

  // the platform token exchange leaves exactly the project and the new token in the metadata
  ASSERT_TRUE(Say(f, "x", {{"authorization", "spm-token"}, {"x-request-project", "p3"}, {"lang", "en"}}).ok());
  std::lock_guard lk(mu);
  // The platform token's claims are of type spm, so the middleware asked for a project token for
  // p3 with the user "root" it was built with. The "lang" entry the client sent is gone.
  EXPECT_EQ(seen, (md::MD{{"authorization", {"project:p3:root"}}, {"x-request-project", {"p3"}}}));
}

TEST(Grpc, RecoveryAndExceptionsOutsideIt) {
  Fixture f;
  f.echo.say = [](const ctx::Context&, const t::EchoRequest& rq, t::EchoReply&) -> errors::Error {
    if (rq.text() == "boom") throw std::runtime_error("handler blew up");
    return nullptr;
  };
  // Say skips the token check, so its exception comes from the handler; Answer does not, so a
  // token can make the check itself throw.
  f.Start({}, {TokenMiddleware(std::make_shared<FakeAuth>(), "root", {AllowOperationSkipper({kSay})})});
  grpc::Status st = Say(f, "boom");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  // The server still answers after the exception.
  EXPECT_TRUE(Say(f, "fine").ok());
  // the token check runs before recovery; an exception there is still contained
  api::Response r;
  grpc::Status st2;
  Answer(f, "x", {{"authorization", "explode"}, {"x-request-project", "p1"}}, &st2);
  // No middleware catches this one; the catch in UnaryChain::Start turns it into INTERNAL.
  EXPECT_EQ(st2.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_TRUE(Say(f, "fine").ok());
}

TEST(Grpc, CallContextHelpers) {
  struct Case {
    const char* peer;
    const char* want;
  } cases[] = {
      {"ipv4:127.0.0.1:5000", "127.0.0.1"},
      {"ipv6:[::1]:5000", "::1"},
      {"ipv6:%5B::1%5D:5000", "::1"},
      {"unix:/tmp/s.sock", "/tmp/s.sock"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetPeerAddr(WithCallInfo(ctx::Context::Background(), kSay, c.peer)), c.want) << c.peer;
  }
  ctx::Context none;
  EXPECT_EQ(GetPeerAddr(none), "");
  EXPECT_EQ(GetMethod(none), "");
  auto skip = AllowOperationSkipper({"/driver.DriverService/HealthCheck", "/driver.DriverService/Event"});
  // Passes because "/driver.DriverService/Event" is a prefix of it; the names need not be equal.
  EXPECT_TRUE(skip(WithCallInfo(none, "/driver.DriverService/EventList", "")));
  EXPECT_FALSE(skip(WithCallInfo(none, "/driver.DriverService/ChangeCommand", "")));
  EXPECT_FALSE(skip(none));

  // no incoming metadata at all: the project middleware and the limiter refuse
  UnaryChain chain({ProjectMiddleware({})}, std::chrono::milliseconds(0));
  t::EchoRequest rq;
  t::EchoReply rp;
  // WithCallInfo adds the method and peer but no metadata, unlike CallContext. The handler would
  // succeed, so the error can only come from the middleware.
  grpc::Status st = chain.RunWith(WithCallInfo(none, kSay, ""), kSay, rq, rp,
                                  [](const ctx::Context&, const Message&, Message&) { return errors::Error(); });
  EXPECT_EQ(st.error_message(), "无法获取元数据");
  // The burst of 5 is far from used up by one call, so the refusal is due to the absent metadata
  // and not to the count.
  UnaryChain limited({RateLimiterMiddleware(std::make_shared<FakeLimiter>(), 5, {})}, std::chrono::milliseconds(0));
  st = limited.RunWith(WithCallInfo(none, kSay, ""), kSay, rq, rp,
                       [](const ctx::Context&, const Message&, Message&) { return errors::Error(); });
  EXPECT_EQ(st.error_message(), "无法获取元数据");
}

}  // namespace
}  // namespace service::grpcx
