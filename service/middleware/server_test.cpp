#include "service/middleware/server.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ctx/unfinished.h"
#include "errors/codes.h"
#include "service/httpx/httpx.h"
#include "service/middleware/http1.h"
#include "logger/logger_testing.h"
#include "service/middleware/middleware_testing.h"
#include "testkit/wait.h"

namespace service::middleware {
namespace {

using testing::Do;
using testing::FakeAuth;
using testing::FakeLimiter;
using testing::Get;
using testing::Reply;

nlohmann::json Json(const Reply& r) {
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r.body;
  return j;
}

std::string Gunzip(const std::string& in) {
  z_stream zs{};
  inflateInit2(&zs, 15 + 16);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  return out;
}

// What the slow routes saw of their context.
struct Observed {
  std::promise<void> started;
  std::promise<std::string> ended;
};

// Holds the handlers of "/stuck" until it opens.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool open = false;
  void Pass() {
    std::unique_lock lk(mu);
    ++started;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
  }
  bool WaitStarted(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(20), [&] { return started >= n; });
  }
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  // The handler has answered and touches the router no more.
  void Leave() {
    std::lock_guard lk(mu);
    ++left;
    cv.notify_all();
  }
  bool WaitLeft(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(20), [&] { return left >= n; });
  }
  int left = 0;
};

class TestRouter final : public IRouter {
 public:
  std::string Prefixes() const override { return "/driver"; }
  errors::Error Register(Engine& e) override {
    auto g = e.Group("/driver");
    g.GET("/items/:id", [](Request& r) { service::httpx::ResSuccess(r, nlohmann::json{{"id", r.Param("id")}}); });
    g.OnIO().GET("/io/items/:id", [](Request& r) {
      service::httpx::ResSuccess(r, nlohmann::json{{"id", r.Param("id")}});
    });
    g.GET("/items/:id/tags/:tag", [](Request& r) {
      service::httpx::ResSuccess(r,
                                 nlohmann::json{{"id", r.Param("id")}, {"tag", r.Param("tag")}, {"route", r.FullPath}});
    });
    g.GET("/items/special", [](Request& r) { service::httpx::ResSuccess(r, nlohmann::json{{"special", true}}); });
    g.GET("/files/*path", [](Request& r) { service::httpx::ResSuccess(r, nlohmann::json{{"path", r.Param("path")}}); });
    g.POST("/items", [](Request& r) {
      nlohmann::json v;
      if (errors::Error e = service::httpx::ParseJSON(r, v)) return service::httpx::ResError(r, e);
      service::httpx::ResJSON(r, 201, v);
    });
    g.GET("/panic", [](Request&) -> void { throw std::runtime_error("handler blew up"); });
    g.GET("/whoami", [](Request& r) {
      service::httpx::ResSuccess(
          r, nlohmann::json{{"auth", r.Header.Get("Authorization")}, {"project", service::httpx::GetProjectID(r)}});
    });
    g.GET("/big", [](Request& r) { r.Write(200, "text/plain", std::string(20000, 'a')); });
    // more than a loopback socket takes at once
    g.GET("/huge", [](Request& r) { r.Write(200, "text/plain", std::string(16 << 20, 'h')); });
    g.OnIO().GET("/io/huge", [](Request& r) { r.Write(200, "text/plain", std::string(16 << 20, 'i')); });
    g.GET("/pic.png", [](Request& r) { r.Write(200, "image/png", std::string(20000, 'b')); });
    g.GET("/raw/x", [](Request& r) { r.Write(200, "text/plain", std::string(20000, 'c')); });
    g.GET("/slow", [this](Request& r) {
      if (observed) observed->started.set_value();
      r.Ctx.Wait();
      std::string why = errors::Text(r.Ctx.Err());
      if (observed) observed->ended.set_value(why);
      service::httpx::ResSuccess(r, nlohmann::json{{"ended", why}});
    });
    g.GET("/later", [](Request& r) {
      auto done = r.Detach();
      std::thread([done] {
        service::httpx::ResSuccess(done->Req(), nlohmann::json{{"answered", "later"}});
        done->Done();
      }).detach();
    });
    g.GET("/stuck", [this](Request& r) {
      gate.Pass();
      service::httpx::ResSuccess(r, nlohmann::json{{"stuck", false}});
      gate.Leave();
    });
    // answered later by whoever takes the responder, the test itself
    g.GET("/parked", [this](Request& r) {
      std::lock_guard lk(parked_mu);
      parked.push_back(r.Detach());
    });
    // on the I/O threads, going on when the test resumes it
    g.OnIO().GET("/io/suspended", [this](Request& r) {
      std::lock_guard lk(parked_mu);
      suspended.push_back(r.Suspend());
    });
    // its work goes where it cannot be taken back (as a command to a driver), then it waits like /parked
    g.GET("/sent", [this](Request& r) {
      ctx::AnswerIfUnfinished(r.Ctx, errors::Coded(errors::code::kReplyTimeout));
      std::lock_guard lk(parked_mu);
      parked.push_back(r.Detach());
    });
    g.GET("/count", [this](Request& r) { service::httpx::ResSuccess(r, nlohmann::json{{"count", ++counted}}); });
    g.POST("/size", [](Request& r) { service::httpx::ResSuccess(r, nlohmann::json{{"size", r.Body.size()}}); });
    g.GET("/echo", [](Request& r) {
      r.ResponseHeader.Set("X-Echo", r.Query("v"));
      service::httpx::ResOK(r);
    });
    e.GET("/open/ping", [](Request& r) { r.Write(200, "text/plain", "pong"); });
    return nullptr;
  }
  Observed* observed = nullptr;
  Gate gate;
  std::mutex parked_mu;
  std::vector<std::shared_ptr<Request::Responder>> parked;
  std::vector<std::shared_ptr<Request::Resumer>> suspended;
  std::atomic<int> counted{0};
};

struct Running {
  std::shared_ptr<TestRouter> router;  // its routes live in the server: it goes last
  std::unique_ptr<HttpServer> server;
  std::string base;
  ~Running() {
    if (router) router->gate.Open();  // the server waits for its handlers when it stops
  }
};

Running StartServer(HttpOptions opts, std::vector<HandlerFunc> mws = {},
                    std::shared_ptr<service::httpx::RateLimiter> ring = nullptr) {
  opts.Host = "127.0.0.1";
  opts.Port = 0;
  auto router = std::make_shared<TestRouter>();
  auto s = InitHttpServer(opts, Http{router, std::move(mws)}, std::move(ring));
  EXPECT_TRUE(s.has_value()) << s.error();
  if (!s) return {};
  errors::Error e = (*s)->Start();
  EXPECT_EQ(e, nullptr) << e;
  std::string base = "http://127.0.0.1:" + std::to_string((*s)->Port());
  return {router, std::move(*s), base};
}

TEST(HttpServer, Routing) {
  auto s = StartServer({});
  EXPECT_EQ(Json(Get(s.base + "/driver/items/42"))["id"], "42");
  EXPECT_EQ(Json(Get(s.base + "/driver/items/special"))["special"], true);  // static beats the parameter
  auto two = Json(Get(s.base + "/driver/items/7/tags/t%201"));
  EXPECT_EQ(two["tag"], "t 1");
  EXPECT_EQ(two["route"], "/driver/items/:id/tags/:tag");
  EXPECT_EQ(Json(Get(s.base + "/driver/files/a/b.txt"))["path"], "/a/b.txt");
  EXPECT_EQ(Json(Get(s.base + "/driver/files/"))["path"], "/");

  // unknown path and known path with another method: both the no-route answer
  for (auto [method, path] :
       {std::pair{"GET", "/driver/nothing"}, std::pair{"DELETE", "/driver/items/1"}, std::pair{"GET", "/elsewhere"}}) {
    Reply r = Do(method, s.base + path);
    EXPECT_EQ(r.status, 404) << method << " " << path;
    auto j = Json(r);
    EXPECT_EQ(j["code"], 100030003);
    EXPECT_EQ(j["message"], "未找到请求路由");
  }

  // trailing slash: 301 for GET, 307 for others, query kept
  Reply g = Get(s.base + "/driver/items/1/?x=1");
  EXPECT_EQ(g.status, 301);
  EXPECT_EQ(g.Header("location"), "/driver/items/1?x=1");
  Reply f = Get(s.base + "/driver/files");
  EXPECT_EQ(f.status, 301);
  EXPECT_EQ(f.Header("location"), "/driver/files/");
  Reply p = Do("POST", s.base + "/driver/items/", {}, "{}");
  EXPECT_EQ(p.status, 307);
  EXPECT_EQ(p.Header("location"), "/driver/items");
}

TEST(HttpServer, BodyRulesThroughTheServer) {
  auto s = StartServer({});
  Reply r = Do("POST", s.base + "/driver/items", {"Content-Type: application/json"}, R"({"a":"it's"})");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(Json(r)["a"], "it's");  // bound as u+0027, answered as an apostrophe
  Reply bad = Do("POST", s.base + "/driver/items", {}, "{");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Json(bad)["code"], 100020001);
}

TEST(HttpServer, TraceHeaderOnlyUnderThePrefix) {
  auto s = StartServer({});
  Reply d = Get(s.base + "/driver/items/1");
  ASSERT_TRUE(d.Has("x-trace-id"));
  EXPECT_EQ(d.Header("x-trace-id"), "");
  EXPECT_FALSE(Get(s.base + "/open/ping").Has("x-trace-id"));
  EXPECT_FALSE(Get(s.base + "/driver/pprof/cmdline").Has("x-trace-id"));
}

TEST(HttpServer, RecoveryKeepsServing) {
  auto s = StartServer({});
  Reply r = Get(s.base + "/driver/panic");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Json(r)["code"], 500);
  EXPECT_EQ(Json(r)["message"], "服务器发生错误");
  EXPECT_EQ(Get(s.base + "/driver/items/2").status, 200);
}

TEST(HttpServer, ProfilingRoutesOutsideTheChain) {
  FakeAuth auth;
  auto a = std::shared_ptr<service::httpx::TokenAuthority>(&auth, [](auto*) {});
  auto s = StartServer({}, {TokenMiddleware(a, "root", {}, {{"/driver"}, {"/driver/swagger"}})});
  Reply idx = Get(s.base + "/driver/pprof/", {"Authorization: Bearer nonsense"});
  EXPECT_EQ(idx.status, 200);
  EXPECT_NE(idx.body.find("cmdline"), std::string::npos);
  Reply cmd = Get(s.base + "/driver/pprof/cmdline");
  EXPECT_EQ(cmd.status, 200);
  EXPECT_NE(cmd.body.find("service_middleware_test"), std::string::npos);
  Reply th = Get(s.base + "/driver/pprof/goroutine");
  EXPECT_TRUE(th.body.starts_with("threads: ")) << th.body;
  EXPECT_NE(Get(s.base + "/driver/pprof/heap").body.find("VmRSS"), std::string::npos);
  EXPECT_EQ(Get(s.base + "/driver/pprof/profile").status, 501);
  EXPECT_EQ(Get(s.base + "/driver/pprof").status, 301);
  EXPECT_EQ(auth.parsed.load(), 0);
}

TEST(HttpServer, Cors) {
  HttpOptions o;
  o.CORS = {true, {"https://app.example.com"}, {"get", "post"}, {"content-type", "x-request-project"}, true, 600};
  auto s = StartServer(o);
  Reply pre = Do("OPTIONS", s.base + "/driver/items/1",
                 {"Origin: https://app.example.com", "Access-Control-Request-Method: GET"});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.headers.count("content-length"), 0u) << "a 204 carries no Content-Length";
  EXPECT_EQ(pre.Header("access-control-allow-origin"), "https://app.example.com");
  EXPECT_EQ(pre.Header("access-control-allow-methods"), "GET,POST");
  EXPECT_EQ(pre.Header("access-control-allow-headers"), "Content-Type,X-Request-Project");
  EXPECT_EQ(pre.Header("access-control-allow-credentials"), "true");
  EXPECT_EQ(pre.Header("access-control-max-age"), "600");

  Reply simple = Get(s.base + "/driver/items/1", {"Origin: https://app.example.com"});
  EXPECT_EQ(simple.status, 200);
  EXPECT_EQ(simple.Header("access-control-allow-origin"), "https://app.example.com");
  EXPECT_EQ(Get(s.base + "/driver/items/1", {"Origin: https://evil.example.com"}).status, 403);
  EXPECT_EQ(Get(s.base + "/driver/items/1").status, 200);  // no Origin: not a CORS request

  HttpOptions any;
  any.CORS = {true, {"*"}, {"GET"}, {}, false, 0};
  auto s2 = StartServer(any);
  EXPECT_EQ(Get(s2.base + "/driver/items/1", {"Origin: https://x.example"}).Header("access-control-allow-origin"), "*");
}

TEST(HttpServer, StartUpRefusals) {
  auto router = std::make_shared<TestRouter>();
  for (auto origins : {std::vector<std::string>{}, std::vector<std::string>{"app.example.com"},
                       std::vector<std::string>{"*", "ftp://x"}}) {
    HttpOptions o;
    o.CORS = {true, origins, {}, {}, false, 0};
    EXPECT_FALSE(InitHttpServer(o, Http{router, {}}, nullptr).has_value()) << origins.size();
  }
  HttpOptions mode;
  mode.RunMode = "production";
  EXPECT_FALSE(InitHttpServer(mode, Http{router, {}}, nullptr).has_value());
  for (const char* ok : {"", "debug", "release", "test"}) {
    HttpOptions m;
    m.RunMode = ok;
    EXPECT_TRUE(InitHttpServer(m, Http{router, {}}, nullptr).has_value()) << ok;
  }
  HttpOptions broken;
  broken.LocaleDir = "/proc/self/status";  // exists, is not a directory
  EXPECT_FALSE(InitHttpServer(broken, Http{router, {}}, nullptr).has_value());
  HttpOptions missing;
  missing.LocaleDir = "/nonexistent/locales";  // not there: no localization, no failure
  EXPECT_TRUE(InitHttpServer(missing, Http{router, {}}, nullptr).has_value());

  // a port in use
  auto first = StartServer({});
  HttpOptions same;
  same.Host = "127.0.0.1";
  same.Port = first.server->Port();
  auto second = InitHttpServer(same, Http{router, {}}, nullptr);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE((*second)->Start(), nullptr);
}

TEST(HttpServer, Gzip) {
  HttpOptions o;
  o.GZIP = {true, {".png"}, {"/driver/raw"}};
  auto s = StartServer(o);
  Reply z = Get(s.base + "/driver/big", {"Accept-Encoding: gzip"});
  EXPECT_EQ(z.Header("content-encoding"), "gzip");
  EXPECT_LT(z.body.size(), 1000u);
  EXPECT_TRUE(Gunzip(z.body) == std::string(20000, 'a'));
  EXPECT_FALSE(Get(s.base + "/driver/big").Has("content-encoding"));
  EXPECT_FALSE(Get(s.base + "/driver/pic.png", {"Accept-Encoding: gzip"}).Has("content-encoding"));
  EXPECT_FALSE(Get(s.base + "/driver/raw/x", {"Accept-Encoding: gzip"}).Has("content-encoding"));
  EXPECT_FALSE(
      Get(s.base + "/driver/big", {"Accept-Encoding: gzip", "Accept: text/event-stream"}).Has("content-encoding"));
  // the no-route answer runs through the chain too
  EXPECT_EQ(Get(s.base + "/driver/none", {"Accept-Encoding: gzip"}).Header("content-encoding"), "gzip");

  auto off = StartServer({});
  EXPECT_FALSE(Get(off.base + "/driver/big", {"Accept-Encoding: gzip"}).Has("content-encoding"));
}

TEST(HttpServer, TokenMiddleware) {
  FakeAuth auth;
  auto a = std::shared_ptr<service::httpx::TokenAuthority>(&auth, [](auto*) {});
  HttpOptions o;
  o.Swagger = true;
  o.SwaggerDoc = R"({"swagger":"2.0"})";
  auto s = StartServer(o, {TokenMiddleware(a, "root", {}, {{"/driver"}, {"/driver/swagger"}})});

  // no token under the prefix: refused as an empty token is
  Reply none = Get(s.base + "/driver/items/1");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(Json(none)["code"], 100010002);
  // outside the prefix and the documentation pages stay open
  EXPECT_EQ(Get(s.base + "/open/ping").status, 200);
  EXPECT_EQ(Get(s.base + "/driver/swagger/doc.json").status, 200);

  Reply bad = Get(s.base + "/driver/items/1", {"Authorization: Bearer forged"});
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(Json(bad)["code"], 100010001);

  // a platform token becomes a project token of the root user for the request's project
  Reply spm = Get(s.base + "/driver/whoami?token=spm-token", {"x-request-project: p9"});
  EXPECT_EQ(spm.status, 200);
  EXPECT_EQ(Json(spm)["auth"], "Bearer issued-p9");
  {
    std::lock_guard lk(auth.mu);
    EXPECT_EQ(auth.generated.back(), "project/p9/root");
  }
  Reply spm_default = Get(s.base + "/driver/whoami", {"Authorization: Bearer spm-token"});
  EXPECT_EQ(Json(spm_default)["auth"], "Bearer issued-default");

  // a project token works for its own project only
  EXPECT_EQ(Get(s.base + "/driver/whoami", {"Authorization: Bearer p1-token", "x-request-project: p1"}).status, 200);
  Reply other = Get(s.base + "/driver/whoami", {"Authorization: Bearer p1-token", "x-request-project: p2"});
  EXPECT_EQ(other.status, 401);
  EXPECT_EQ(Json(other)["message"], "元数据中项目id与认证中项目id不一致");
  EXPECT_EQ(Get(s.base + "/driver/whoami", {"Authorization: Bearer p1-token"}).status, 401);  // "default"

  // a header without "Bearer " counts as no token at all
  EXPECT_EQ(Get(s.base + "/driver/whoami?token=p1-token", {"Authorization: p1-token", "x-request-project: p1"}).status,
            401);
}

TEST(HttpServer, RateLimiter) {
  auto limiter = std::make_shared<FakeLimiter>();
  HttpOptions o;
  o.RateLimiter = {true, 3};
  auto s = StartServer(o, {}, limiter);
  for (int i = 0; i < 3; ++i) {
    Reply ok = Get(s.base + "/driver/items/1", {"x-request-project: p1"});
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.Header("x-ratelimit-remaining"), std::to_string(2 - i));
  }
  Reply refused = Get(s.base + "/driver/items/1", {"x-request-project: p1"});
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(Json(refused)["code"], 429);
  EXPECT_EQ(refused.Header("x-ratelimit-remaining"), "0");
  EXPECT_EQ(refused.Header("x-ratelimit-limit"), "3");
  EXPECT_EQ(refused.Header("x-ratelimit-delay"), "250");
  EXPECT_EQ(Get(s.base + "/driver/items/1", {"x-request-project: p2"}).status, 200);
  Get(s.base + "/driver/items/1");
  {
    std::lock_guard lk(limiter->mu);
    EXPECT_EQ(limiter->keys.back(), "default:rate");
  }
  // a failing limiter never lets requests through
  {
    std::lock_guard lk(limiter->mu);
    limiter->fail = true;
  }
  Reply down = Get(s.base + "/driver/items/1", {"x-request-project: p3"});
  EXPECT_EQ(down.status, 400);
  EXPECT_EQ(Json(down)["code"], 100030006);
  // the profiling routes are never limited
  EXPECT_EQ(Get(s.base + "/driver/pprof/cmdline").status, 200);
}

// A limiter that answers from its own thread: the chain waits for it on both kinds of route, every
// request is counted, and a handler that throws after the wait is still answered 500.
TEST(HttpServer, RateLimiterAnsweringLater) {
  auto limiter = std::make_shared<FakeLimiter>();
  limiter->later = true;
  HttpOptions o;
  o.RateLimiter = {true, 4};
  auto s = StartServer(o, {}, limiter);
  for (std::string path : {"/driver/items/7", "/driver/io/items/7"}) {
    std::string project = "x-request-project: p" + std::to_string(path.size());
    for (int i = 0; i < 4; ++i) {
      Reply ok = Get(s.base + path, {project});
      EXPECT_EQ(ok.status, 200) << path;
      EXPECT_EQ(Json(ok)["id"], "7");
      EXPECT_EQ(ok.Header("x-ratelimit-remaining"), std::to_string(3 - i));
    }
    Reply refused = Get(s.base + path, {project});
    EXPECT_EQ(refused.status, 429) << path;
    EXPECT_EQ(refused.Header("x-ratelimit-remaining"), "0");
    EXPECT_EQ(refused.Header("x-ratelimit-limit"), "4");
    EXPECT_EQ(refused.Header("x-ratelimit-delay"), "250");
  }
  // many at once: exactly the budget passes
  std::vector<std::future<long>> many;
  for (int i = 0; i < 12; ++i) {
    many.push_back(std::async(std::launch::async,
                              [&] { return Get(s.base + "/driver/items/1", {"x-request-project: pm"}).status; }));
  }
  int passed = 0, refused = 0;
  for (auto& f : many) {
    long st = f.get();
    passed += st == 200;
    refused += st == 429;
  }
  EXPECT_EQ(passed, 4);
  EXPECT_EQ(refused, 8);
  Reply boom = Get(s.base + "/driver/panic", {"x-request-project: pp"});
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(Get(s.base + "/driver/items/2", {"x-request-project: pp"}).status, 200);
  {
    std::lock_guard lk(limiter->mu);
    limiter->fail = true;
  }
  Reply down = Get(s.base + "/driver/io/items/1", {"x-request-project: pq"});
  EXPECT_EQ(down.status, 400);
  EXPECT_EQ(Json(down)["code"], 100030006);
}

TEST(HttpServer, LocalizedAnswers) {
  auto dir = std::filesystem::temp_directory_path() / ("http-locales-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "zh.yaml") << "100030003: \"未找到请求路由\"\n";
  std::ofstream(dir / "en.yaml") << "100030003: \"route not found\"\n";
  std::ofstream(dir / "README") << "message files";
  HttpOptions o;
  o.LocaleDir = dir.string();
  auto s = StartServer(o);
  EXPECT_EQ(Json(Get(s.base + "/driver/x"))["message"], "未找到请求路由");
  EXPECT_EQ(Json(Get(s.base + "/driver/x?lang=en"))["message"], "route not found");
  EXPECT_EQ(Json(Get(s.base + "/driver/x", {"x-request-locale: en"}))["message"], "route not found");
  EXPECT_EQ(Json(Get(s.base + "/driver/x", {"Accept-Language: fr-CH, fr;q=0.9"}))["message"], "route not found");
  EXPECT_EQ(Json(Get(s.base + "/driver/x", {"Accept-Language: zh-CN,zh;q=0.9"}))["message"], "未找到请求路由");
  std::filesystem::remove_all(dir);
}

TEST(HttpServer, Swagger) {
  HttpOptions o;
  o.Swagger = true;
  o.SwaggerDoc = R"({"swagger":"2.0","info":{"title":"driver"}})";
  auto s = StartServer(o);
  Reply idx = Get(s.base + "/driver/swagger/index.html");
  EXPECT_EQ(idx.status, 200);
  EXPECT_NE(idx.body.find("defaultModelsExpandDepth: -1"), std::string::npos);
  EXPECT_EQ(Get(s.base + "/driver/swagger/doc.json").body, o.SwaggerDoc);
  Reply bundle = Get(s.base + "/driver/swagger/swagger-ui-bundle.js");
  EXPECT_EQ(bundle.status, 200) << "is js/node_modules installed (scripts/install-deps.sh)?";
  EXPECT_GT(bundle.body.size(), 100000u);
  EXPECT_EQ(Get(s.base + "/driver/swagger/").Header("location"), "/driver/swagger/index.html");
  EXPECT_EQ(Get(s.base + "/driver/swagger/..%2F..%2Fetc%2Fpasswd").status, 404);

  auto off = StartServer({});
  Reply none = Get(off.base + "/driver/swagger/index.html");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(Json(none)["code"], 100030003);
}

TEST(HttpServer, AnswersFromAnotherThread) {
  auto s = StartServer({});
  Reply r = Get(s.base + "/driver/later");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Json(r)["answered"], "later");
}

TEST(HttpServer, ContextEndsAtTheTimeLimit) {
  HttpOptions o;
  o.Timeout = std::chrono::milliseconds(100);
  auto s = StartServer(o);
  Reply r = Get(s.base + "/driver/slow");
  EXPECT_EQ(Json(r)["ended"], "context deadline exceeded");
}

// A client on the loopback for what curl would not send, every wait bounded by one time limit.
class RawConn {
 public:
  explicit RawConn(int port, std::chrono::seconds limit = std::chrono::seconds(20))
      : until_(std::chrono::steady_clock::now() + limit) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConn() { Close(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool Connected() const { return connected_; }
  int Fd() const { return fd_; }
  // Sends all of `b`; false when the server closed or the time is up first.
  bool Send(std::string_view b) {
    while (!b.empty()) {
      if (!Wait(POLLOUT, Left())) return false;
      ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      b.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void ShutWrite() { ::shutdown(fd_, SHUT_WR); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Whether something arrived (or the server closed) within `d`.
  bool Readable(std::chrono::milliseconds d) { return Wait(POLLIN, std::min(d, Left())); }
  // Reads until `what` has arrived (true), the server closed or the time is up.
  bool ReadUntil(std::string_view what) {
    while (got_.find(what) == std::string::npos) {
      if (!ReadSome()) return false;
    }
    return true;
  }
  // Reads until the server closes (true) or the time is up.
  bool ReadToEnd() {
    while (ReadSome()) {
    }
    return closed_;
  }
  const std::string& Got() const { return got_; }

 private:
  std::chrono::milliseconds Left() const {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(until_ - std::chrono::steady_clock::now());
    return std::max(d, std::chrono::milliseconds(0));
  }
  bool Wait(short events, std::chrono::milliseconds d) {
    pollfd p{fd_, events, 0};
    return fd_ >= 0 && ::poll(&p, 1, static_cast<int>(d.count())) > 0;
  }
  // False once the server closed or the time is up.
  bool ReadSome() {
    if (closed_ || !Wait(POLLIN, Left())) return false;
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    got_.append(buf, static_cast<size_t>(n));
    return true;
  }

  std::chrono::steady_clock::time_point until_;
  int fd_ = -1;
  bool connected_ = false, closed_ = false;
  std::string got_;
};

TEST(HttpServer, ContextEndsWhenTheClientGoesAway) {
  auto s = StartServer({});
  Observed seen;
  s.router->observed = &seen;
  auto started = seen.started.get_future();
  auto ended = seen.ended.get_future();

  RawConn c(s.server->Port());
  ASSERT_TRUE(c.Send("GET /driver/slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_EQ(started.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  c.Close();
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "context not cancelled";
  EXPECT_EQ(ended.get(), "context canceled");
}

// Sends `bytes` on a fresh connection (closing the sending side after them when `half_close`) and
// reads until the server closes or 20 s passed.
std::string Raw(int port, const std::string& bytes, bool half_close) {
  RawConn c(port);
  if (c.Send(bytes) && half_close) c.ShutWrite();
  c.ReadToEnd();
  return c.Got();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(HttpServer, TransportAnswersWhatClientsSend) {
  auto s = StartServer({});
  int port = s.server->Port();
  // the client closes its sending side after a complete request, as `nc -N` does: still answered
  std::string r = Raw(port, "GET /driver/items/7 HTTP/1.1\r\nHost: x\r\n\r\n", true);
  EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << r;
  EXPECT_NE(r.find(R"("id":"7")"), std::string::npos) << r;
  // also when the answer comes from another thread later
  r = Raw(port, "GET /driver/later HTTP/1.1\r\nHost: x\r\n\r\n", true);
  EXPECT_NE(r.find("later"), std::string::npos) << r;

  // methods the route table does not know are the no-route answer, as PATCH gets
  for (std::string m : {"BREW", "get", "PATCH", "M-SEARCH"}) {
    r = Raw(port, m + " /driver/items/7 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false);
    EXPECT_TRUE(r.starts_with("HTTP/1.1 404 Not Found\r\n")) << m << "\n" << r;
    EXPECT_NE(r.find("100030003"), std::string::npos) << m << "\n" << r;
  }

  // heads that are too long get a status, not a silent close
  r = Raw(port, "GET /driver/" + std::string(100 * 1024, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", false);
  EXPECT_TRUE(r.starts_with("HTTP/1.1 414 ")) << r.substr(0, 100);
  r = Raw(port, "GET /driver/items/7 HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100 * 1024, 'b') + "\r\n\r\n",
          false);
  EXPECT_TRUE(r.starts_with("HTTP/1.1 431 ")) << r.substr(0, 100);
  // a chunk's size line that does not end
  r = Raw(
      port,
      "POST /driver/size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;a=" + std::string(100 * 1024, 'a'),
      false);
  EXPECT_TRUE(r.starts_with("HTTP/1.1 400 ")) << r.substr(0, 100);
  // a header of a megabyte is still within the limit
  r = Raw(port,
          "GET /driver/items/7 HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Big: " + std::string(1000 * 1000, 'b') +
              "\r\n\r\n",
          false);
  EXPECT_TRUE(r.starts_with("HTTP/1.1 200 ")) << r.substr(0, 100);
  for (std::string bad : {"GET /x\r\n\r\n", "GET /x HTTP/2.0\r\n\r\n", "GET /x HTTP/1.1\r\nNo colon\r\n\r\n",
                          "GET /x HTTP/1.1\r\nContent-Length: x\r\n\r\n"}) {
    r = Raw(port, bad, false);
    EXPECT_TRUE(r.starts_with("HTTP/1.1 400 ")) << bad << "\n" << r;
  }

  // requests one after another on one connection, a chunked body, HTTP/1.0 closing after its answer
  r = Raw(port,
          "GET /driver/items/1 HTTP/1.1\r\nHost: x\r\n\r\n"
          "POST /driver/items HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
          "4\r\n{\"a\"\r\n3;ext=1\r\n:12\r\n1\r\n}\r\n0\r\n\r\n"
          "HEAD /driver/items/3 HTTP/1.1\r\nHost: x\r\n\r\n"
          "GET /driver/items/2 HTTP/1.0\r\n\r\n"
          "GET /driver/items/never HTTP/1.1\r\n\r\n",
          false);
  EXPECT_EQ(Count(r, "HTTP/1.1 200 OK"), 1u) << r;
  EXPECT_EQ(Count(r, "HTTP/1.1 201 "), 1u) << r;
  EXPECT_EQ(Count(r, "HTTP/1.1 404 "), 1u) << r;  // HEAD has no route here; its answer has no body
  EXPECT_EQ(r.find("100030003"), std::string::npos) << r;
  EXPECT_EQ(Count(r, "HTTP/1.0 200 OK"), 1u) << r;
  EXPECT_NE(r.find("HTTP/1.0 200 OK\r\nX-Trace-Id: \r\nContent-Type: application/json; charset=utf-8\r\n"
                   "Connection: close\r\n"),
            std::string::npos)
      << r;
  EXPECT_NE(r.find(R"({"a":12})"), std::string::npos) << r;
  EXPECT_EQ(r.find("never"), std::string::npos) << r;
}

// A pipelined request whose body is still on its way when the answer before it has been written: the
// parser must wait for the body's bytes, not take the read buffer's unfilled space for them.
TEST(HttpServer, APipelinedBodyThatArrivesLaterIsReadWhole) {
  auto s = StartServer({});
  RawConn c(s.server->Port());
  ASSERT_TRUE(
      c.Send("GET /driver/items/1 HTTP/1.1\r\nHost: x\r\n\r\n"
             "POST /driver/items HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 8\r\n\r\n{\"a\""));
  ASSERT_TRUE(c.ReadUntil(R"("id":"1")")) << c.Got();
  // the server has written the first answer and looked at what came after it before the rest is sent
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(c.Send(":12}"));
  c.ReadToEnd();
  const std::string& out = c.Got();
  EXPECT_EQ(Count(out, "HTTP/1.1 201 "), 1u) << out;
  EXPECT_NE(out.find(R"({"a":12})"), std::string::npos) << out;
  EXPECT_EQ(out.find("400"), std::string::npos) << out;
}

// A path that decodes to a line break is written back percent-encoded in a redirect, and a header value
// with a line break is never written: no answer carries a line of the client's making.
TEST(HttpServer, NoAnswerCarriesAnInjectedHeaderLine) {
  auto s = StartServer({});
  int port = s.server->Port();
  std::string r = Raw(
      port, "GET /driver/items/a%0d%0aX-Injected:%20yes/?q=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false);
  EXPECT_TRUE(r.starts_with("HTTP/1.1 301 ")) << r;
  EXPECT_NE(r.find("\r\nLocation: /driver/items/a%0D%0AX-Injected:%20yes?q=1\r\n"), std::string::npos) << r;
  EXPECT_EQ(r.find("\r\nX-Injected"), std::string::npos) << r;
  for (std::string v : {"%0d%0aX-Injected:%20yes", "a%0aX-Injected:%20yes", "a%0dX", "a%00b"}) {
    r = Raw(port, "GET /driver/echo?v=" + v + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false);
    EXPECT_TRUE(r.starts_with("HTTP/1.1 500 ")) << v << "\n" << r;
    EXPECT_EQ(r.find("X-Echo"), std::string::npos) << v << "\n" << r;
    EXPECT_NE(r.find(R"("code":500)"), std::string::npos) << v << "\n" << r;
  }
  r = Raw(port, "GET /driver/echo?v=plain%20text HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false);
  EXPECT_NE(r.find("\r\nX-Echo: plain text\r\n"), std::string::npos) << r;
}

// Heads whose framing a front proxy could read otherwise: refused with 400 (501 for a coding the
// server does not know) and the connection closed, so that the request hidden behind them is never
// served.
TEST(HttpServer, AmbiguousFramingIsRefused) {
  auto s = StartServer({});
  const std::string hidden = "GET /driver/items/hidden HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string post = "POST /driver/items HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    const char* name;
    std::string head;
    int status = 400;
  } cases[] = {
      {"two lengths", post + "Content-Length: 0\r\nContent-Length: 47\r\n\r\n"},
      {"two equal lengths", post + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}"},
      {"a list of lengths", post + "Content-Length: 2, 2\r\n\r\n{}"},
      {"an empty length", post + "Content-Length: \r\n\r\n"},
      {"a signed length", post + "Content-Length: +2\r\n\r\n{}"},
      {"chunked and identity", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n0\r\n\r\n"},
      {"identity and chunked", post + "Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n"},
      {"not chunked last", post + "Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n"},
      {"an unknown coding", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"length and chunked", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"chunked and length", post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n"},
      {"a bare LF hiding a length", post + "X-A: 1\nContent-Length: 47\r\n\r\n"},
      {"a bare CR hiding a length", post + "X-A: 1\rContent-Length: 47\r\n\r\n"},
      {"a bare LF ending the head", post + "X-A: 1\n\n"},
      {"a NUL in a value", post + std::string("X-A: a\0b\r\n\r\n", 12)},
      {"a length in the trailers", post + "Transfer-Encoding: chunked\r\n\r\n0\r\nContent-Length: 47\r\n\r\n"},
      {"a bad chunk size", post + "Transfer-Encoding: chunked\r\n\r\n1x\r\na\r\n0\r\n\r\n"},
      {"no Host", "GET /driver/items/1 HTTP/1.1\r\n\r\n"},
      {"two Hosts", "GET /driver/items/1 HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n"},
      {"HTTP/1.0 with two Hosts", "GET /driver/items/1 HTTP/1.0\r\nHost: x\r\nHost: y\r\n\r\n"},
      {"HTTP/1.0 with a coding",
       "POST /driver/items HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      // a folded line is read as part of the field above it, or as a broken line, depending on who reads
      {"a folded coding", post + "Transfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n"},
      {"a folded length", post + "Content-Length:\r\n 5\r\n\r\n{}{}{"},
      {"a folded Host", "GET /driver/items/1 HTTP/1.1\r\nHost:\r\n a\r\n\r\n"},
      {"a Host folded with a tab", "GET /driver/items/1 HTTP/1.1\r\nHost: a\r\n\tb\r\n\r\n"},
      {"a field folded twice", post + "Content-Length: 0\r\nX-A: 1\r\n 2\r\n\t3\r\n\r\n"},
      {"a blank line start after the request line", "GET /driver/items/1 HTTP/1.1\r\n Host: x\r\n\r\n"},
  };
  for (const auto& c : cases) {
    RawConn conn(s.server->Port());
    ASSERT_TRUE(conn.Send(c.head + hidden)) << c.name;
    EXPECT_TRUE(conn.ReadToEnd()) << c.name << ": the connection stays open\n" << conn.Got();
    const std::string& r = conn.Got();
    EXPECT_TRUE(r.starts_with(fmt::format("HTTP/1.1 {} ", c.status))) << c.name << "\n" << r;
    EXPECT_EQ(Count(r, "HTTP/1."), 1u) << c.name << "\n" << r;
    EXPECT_EQ(r.find("hidden"), std::string::npos) << c.name << "\n" << r;
  }
  // HTTP/1.0 needs no Host; chunks may carry extensions and the body trailers; a
  // body over the limit is refused as soon as its length is known; an interim answer goes to a client
  // that asks for one
  std::string r = Raw(s.server->Port(), "GET /driver/items/1 HTTP/1.0\r\n\r\n", false);
  EXPECT_TRUE(r.starts_with("HTTP/1.0 200 ")) << r;
  r = Raw(s.server->Port(),
          post +
              "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
              "3;a=1;b=\"x y\"\r\n{\"a\r\n5\r\n\":12}\r\n0\r\nX-Trailer: t\r\nX-Other: u\r\n\r\n",
          false);
  EXPECT_TRUE(r.starts_with("HTTP/1.1 201 ")) << r;
  EXPECT_NE(r.find(R"({"a":12})"), std::string::npos) << r;
  r = Raw(s.server->Port(), post + "Content-Length: 67108865\r\n\r\n{", false);
  EXPECT_TRUE(r.starts_with("HTTP/1.1 413 ")) << r;
  RawConn expect(s.server->Port());
  ASSERT_TRUE(expect.Send(post + "Connection: close\r\nExpect: 100-continue\r\nContent-Length: 8\r\n\r\n"));
  ASSERT_TRUE(expect.ReadUntil("\r\n\r\n")) << expect.Got();
  EXPECT_EQ(expect.Got(), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(expect.Send(R"({"a":12})"));
  expect.ReadToEnd();
  EXPECT_NE(expect.Got().find("HTTP/1.1 201 "), std::string::npos) << expect.Got();
}

// What a client sends and the status it is answered with.
struct StatusCase {
  const char* name;
  std::string sent;
  int status;
};

// Sends each case on a connection of its own: it is answered with its status, and once.
void ExpectAnswers(int port, const std::vector<StatusCase>& cases) {
  for (const auto& c : cases) {
    std::string r = Raw(port, c.sent, false);
    EXPECT_TRUE(r.starts_with(fmt::format("HTTP/1.1 {} ", c.status))) << c.name << "\n" << r.substr(0, 200);
    EXPECT_EQ(Count(r, "HTTP/1."), 1u) << c.name << "\n" << r.substr(0, 200);
  }
}

// A head of many small fields costs far more than its size: past the bound it is refused with 431 as
// soon as the field past the bound arrives, without waiting for the rest of the head.
TEST(HttpServer, HeadsOfTooManyFieldsAreRefused) {
  auto s = StartServer({});
  int port = s.server->Port();
  const size_t bound = ReadLimits{}.Fields;
  // a head without its end, of `fields` fields: Host, Connection and copies of `field`
  auto head = [](size_t fields, const std::string& field) {
    std::string h = "GET /driver/items/1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    for (size_t i = 2; i < fields; ++i) h.append(field).append("\r\n");
    return h;
  };
  ExpectAnswers(port, {
                          {"as many fields as allowed", head(bound, "X-A: 1") + "\r\n", 200},
                          {"one more", head(bound + 1, "X-A: 1") + "\r\n", 431},
                          {"a megabyte of empty fields", head(250000, "a:") + "\r\n", 431},
                      });
  RawConn open(port, std::chrono::seconds(10));
  ASSERT_TRUE(open.Send(head(bound + 1, "a:")));
  EXPECT_TRUE(open.ReadToEnd()) << "the head is held until it ends";
  EXPECT_TRUE(open.Got().starts_with("HTTP/1.1 431 ")) << open.Got();
}

// Chunk extensions are skipped, not read as body, so they count against a bound of their own for the
// whole body: past it the request is refused with 400.
TEST(HttpServer, ChunkExtensionsAreBoundPerRequest) {
  auto s = StartServer({});
  const size_t bound = ReadLimits{}.ChunkExtensions;
  // a chunk of one byte whose extensions take `ext` bytes
  auto chunk = [](size_t ext) { return "1;e=" + std::string(ext - 3, 'x') + "\r\na\r\n"; };
  auto chunks = [&](size_t n, size_t ext) {
    std::string b;
    for (size_t i = 0; i < n; ++i) b += chunk(ext);
    return b;
  };
  const std::string post =
      "POST /driver/size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  ExpectAnswers(s.server->Port(),
                {
                    {"up to the bound", post + chunks(16, bound / 16) + "0\r\n\r\n", 200},
                    {"a byte past it", post + chunks(15, bound / 16) + chunk(bound / 16 + 1) + "0\r\n\r\n", 400},
                    {"in the last chunk", post + chunks(16, bound / 16) + "0;e\r\n\r\n", 400},
                    {"one long extension", post + chunk(60000) + "0\r\n\r\n", 400},
                });
  // all of the body was read, the extensions left out
  std::string r = Raw(s.server->Port(), post + chunks(16, bound / 16) + "0\r\n\r\n", false);
  EXPECT_NE(r.find(R"({"size":16})"), std::string::npos) << r;
}

// A client that sends its head or body a byte at a time is answered 408 once the head's time or the
// body's rate runs out; an idle connection closes quietly.
TEST(HttpServer, SlowClientsAreCutOff) {
  HttpOptions o;
  o.Limits.Idle = std::chrono::milliseconds(300);
  o.Limits.Head = std::chrono::milliseconds(300);
  o.Limits.BodyGrace = std::chrono::milliseconds(300);
  o.Limits.BodyRate = 1000;
  auto s = StartServer(o);
  int port = s.server->Port();
  // sends `start`, then one byte every 50 ms until the server answers or closes (10 s at most)
  auto trickle = [&](const std::string& start) {
    RawConn c(port, std::chrono::seconds(10));
    if (!c.Send(start)) return std::string("not sent");
    while (c.Send("a")) {
      if (c.Readable(std::chrono::milliseconds(50))) break;
    }
    c.ReadToEnd();
    return c.Got();
  };
  std::string head = trickle("GET /driver/items/1 HTTP/1.1\r\nHost: x\r\nX-Slow: ");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 408 ")) << head;
  std::string body = trickle("POST /driver/size HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n");
  EXPECT_TRUE(body.starts_with("HTTP/1.1 408 ")) << body;
  std::string chunked =
      trickle("POST /driver/size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n");
  EXPECT_TRUE(chunked.starts_with("HTTP/1.1 408 ")) << chunked;

  RawConn idle(port);
  EXPECT_TRUE(idle.ReadToEnd());
  EXPECT_EQ(idle.Got(), "");
  // after an answer the connection waits for the next request within the same limit
  RawConn kept(port);
  ASSERT_TRUE(kept.Send("GET /driver/items/1 HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(kept.ReadToEnd());
  EXPECT_EQ(Count(kept.Got(), "HTTP/1.1 200 "), 1u) << kept.Got();
}

// With the descriptor table full the accept loop waits instead of spinning, and serves the
// connection that waited once descriptors are back.
TEST(HttpServer, AcceptWaitsWhileDescriptorsRunOut) {
  auto s = StartServer({});
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  int highest = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::atoi(e.path().filename().c_str()));
  }
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(highest + 64);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::dup(0)) >= 0;) filler.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  ::close(filler.back());  // the last free descriptor, for the client
  filler.pop_back();
  RawConn c(s.server->Port());
  ASSERT_TRUE(c.Connected());  // the kernel completes it; the server has no descriptor to take it with
  ASSERT_TRUE(c.Send("GET /driver/items/5 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  timespec t0{}, t1{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t0);
  // half a second with no answer possible: the process must stay idle meanwhile
  EXPECT_FALSE(c.Readable(std::chrono::milliseconds(500)));
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t1);
  double cpu_ms = (t1.tv_sec - t0.tv_sec) * 1e3 + (t1.tv_nsec - t0.tv_nsec) / 1e6;
  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_LT(cpu_ms, 150) << "the accept loop spins";
  c.ReadToEnd();
  EXPECT_NE(c.Got().find(R"("id":"5")"), std::string::npos) << c.Got();
}

// A head is held once: what a connection needed to take a large head is given back with it, so a
// kept-alive connection holds far less than a head.
TEST(HttpServer, AConnectionKeepsNoRoomForALargeHeadOnceTaken) {
  auto s = StartServer({});
  auto allocated = [] {
    struct mallinfo2 m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  const std::string head =
      "GET /driver/items/1 HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1 << 20, 'b') + "\r\n\r\n";
  size_t before = allocated();
  std::vector<std::unique_ptr<RawConn>> kept;
  for (int i = 0; i < 4; ++i) {
    kept.push_back(std::make_unique<RawConn>(s.server->Port()));
    ASSERT_TRUE(kept.back()->Send(head));
    ASSERT_TRUE(kept.back()->ReadUntil(R"("id":"1")")) << kept.back()->Got();
  }
  // Kept rooms would be 4 MiB and more; the rest is what the server's threads allocate meanwhile (1.1 MiB
  // seen on a loaded machine).
  EXPECT_LT(allocated() - before, size_t{2} << 20) << "four connections, each after a head of 1 MiB";
}

// A large chunked body in small chunks is read in time linear in its size.
TEST(HttpServer, ChunkedBodiesAreReadInOnePass) {
  auto s = StartServer({});
  const std::string chunk = "1000\r\n" + std::string(4096, 'x') + "\r\n";
  std::string req = "POST /driver/size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  req.reserve(req.size() + 8192 * chunk.size() + 5);
  for (int i = 0; i < 8192; ++i) req += chunk;  // 32 MiB
  req += "0\r\n\r\n";
  RawConn c(s.server->Port(), std::chrono::seconds(60));
  ASSERT_TRUE(c.Send(req));
  c.ReadToEnd();
  EXPECT_NE(c.Got().find(R"({"size":33554432})"), std::string::npos) << c.Got().substr(0, 300);
}

// Pipelined requests are answered in order, also when the client closes its sending side after them.
TEST(HttpServer, PipelinedRequestsThenAHalfCloseAreAllAnswered) {
  auto s = StartServer({});
  std::string three;
  for (int i = 0; i < 3; ++i) three += fmt::format("GET /driver/items/{} HTTP/1.1\r\nHost: x\r\n\r\n", i);
  std::string r = Raw(s.server->Port(), three, true);
  EXPECT_EQ(Count(r, "HTTP/1.1 200 OK"), 3u) << r;
  EXPECT_LT(r.find(R"("id":"0")"), r.find(R"("id":"1")")) << r;
  EXPECT_LT(r.find(R"("id":"1")"), r.find(R"("id":"2")")) << r;

  std::string forty;
  for (int i = 0; i < 40; ++i) forty += fmt::format("GET /driver/items/{} HTTP/1.1\r\nHost: x\r\n\r\n", i);
  forty += "GET /driver/items/last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  r = Raw(s.server->Port(), forty, false);
  EXPECT_EQ(Count(r, "HTTP/1.1 200 OK"), 41u) << r;
  size_t at = 0;
  for (int i = 0; i < 40; ++i) {
    size_t next = r.find(fmt::format(R"("id":"{}")", i), at);
    ASSERT_NE(next, std::string::npos) << i << "\n" << r;
    at = next;
  }
}

// An answer larger than the socket takes at once is written whole, and the request after it is
// answered after it, also when the client starts reading late.
TEST(HttpServer, AnAnswerTheSocketCannotTakeAtOnceIsWrittenWhole) {
  auto s = StartServer({});
  for (std::string route : {"huge", "io/huge"}) {
    RawConn c(s.server->Port(), std::chrono::seconds(60));
    ASSERT_TRUE(
        c.Send(fmt::format("GET /driver/{} HTTP/1.1\r\nHost: x\r\n\r\n"
                           "GET /driver/items/2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                           route)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the server's socket fills meanwhile
    EXPECT_TRUE(c.ReadToEnd()) << route;
    const std::string& got = c.Got();
    const std::string first = "HTTP/1.1 200 OK\r\n";
    ASSERT_TRUE(got.starts_with(first)) << route << "\n" << got.substr(0, 200);
    EXPECT_NE(got.find("Content-Length: 16777216\r\n"), std::string::npos) << route;
    size_t body = got.find("\r\n\r\n") + 4;
    size_t second = got.find(first, body);
    ASSERT_NE(second, std::string::npos) << route << ": no second answer";
    EXPECT_EQ(second - body, size_t{16} << 20) << route;
    EXPECT_EQ(got.find_first_not_of(route == "huge" ? 'h' : 'i', body), second) << route;
    EXPECT_NE(got.find(R"("id":"2")", second), std::string::npos) << route << "\n" << got.substr(second);
  }
}

// A kept-alive connection closes within the idle limit after its last answer, also when that answer
// took longer than the limit (with and without a time limit for requests).
TEST(HttpServer, AnAnswerSlowerThanTheIdleLimitStillStartsIt) {
  for (auto timeout : {std::chrono::milliseconds(0), std::chrono::milliseconds(30000)}) {
    HttpOptions o;
    o.Timeout = timeout;
    o.Limits.Idle = std::chrono::milliseconds(200);
    auto s = StartServer(o);
    RawConn c(s.server->Port(), std::chrono::seconds(10));
    ASSERT_TRUE(c.Send("GET /driver/stuck HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(s.router->gate.WaitStarted(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    s.router->gate.Open();
    ASSERT_TRUE(c.ReadUntil(R"({"stuck":false})")) << c.Got();
    auto answered = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.ReadToEnd()) << "still open after the idle limit; timeout " << timeout.count();
    EXPECT_LT(std::chrono::steady_clock::now() - answered, std::chrono::seconds(5));
    EXPECT_EQ(Count(c.Got(), "HTTP/1.1 200 "), 1u) << c.Got();
  }
}

// A handler that runs past the time limit and the grace after it: the transport answers 503 with the
// service's error body and closes; the handler's late answer is dropped.
TEST(HttpServer, AHandlerPastTheTimeLimitIsAnswered) {
  HttpOptions o;
  o.Timeout = std::chrono::milliseconds(100);
  o.Limits.AnswerGrace = std::chrono::milliseconds(100);
  auto s = StartServer(o);
  RawConn c(s.server->Port());
  ASSERT_TRUE(c.Send("GET /driver/stuck HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(c.ReadToEnd()) << c.Got();
  EXPECT_TRUE(c.Got().starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << c.Got();
  EXPECT_NE(c.Got().find("Connection: close\r\n"), std::string::npos) << c.Got();
  EXPECT_NE(c.Got().find(R"({"code":503,"message":")"), std::string::npos) << c.Got();
  s.router->gate.Open();
  EXPECT_EQ(Json(Get(s.base + "/driver/items/1"))["id"], "1");
}

// Overload: a request's deadline counts from its arrival. One whose deadline passes while every
// worker is busy is answered 503 then, and never runs.
TEST(HttpServer, ARequestPastItsDeadlineBeforeAWorkerTookItNeverRuns) {
  HttpOptions o;
  o.Timeout = std::chrono::milliseconds(300);
  o.Workers = 1;
  auto s = StartServer(o);
  int port = s.server->Port();
  RawConn holder(port);
  ASSERT_TRUE(holder.Send("GET /driver/stuck HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(s.router->gate.WaitStarted(1));
  RawConn queued(port);
  ASSERT_TRUE(queued.Send("GET /driver/count HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(queued.ReadToEnd()) << queued.Got();  // while the only worker is still held
  EXPECT_TRUE(queued.Got().starts_with("HTTP/1.1 503 ")) << queued.Got();
  EXPECT_NE(queued.Got().find(R"("code":503)"), std::string::npos) << queued.Got();
  s.router->gate.Open();
  holder.ReadToEnd();
  EXPECT_TRUE(holder.Got().starts_with("HTTP/1.1 200 ")) << holder.Got();
  // the next request runs after the queued one was taken from the queue
  std::string r = Raw(port, "GET /driver/count HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false);
  EXPECT_NE(r.find(R"({"count":1})"), std::string::npos) << r;
  EXPECT_EQ(s.router->counted.load(), 1);
}

// A request that finds every worker busy and the queue full is answered 503 at once, in the form of a
// request past its deadline, and never runs; those already queued still are.
TEST(HttpServer, ARequestThatFindsTheQueueFullIsAnsweredAtOnce) {
  HttpOptions o;
  o.Workers = 1;
  o.Queue = 1;
  auto s = StartServer(o);
  int port = s.server->Port();
  RawConn holder(port);
  ASSERT_TRUE(holder.Send("GET /driver/stuck HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(s.router->gate.WaitStarted(1));
  // one of the two takes the place in the queue, the other finds it taken
  RawConn a(port), b(port);
  for (RawConn* c : {&a, &b}) {
    ASSERT_TRUE(c->Send("GET /driver/count HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  }
  pollfd fds[2] = {{a.Fd(), POLLIN, 0}, {b.Fd(), POLLIN, 0}};
  ASSERT_EQ(::poll(fds, 2, 20000), 1) << "no answer while the worker is held";
  RawConn& turned = fds[0].revents ? a : b;
  RawConn& queued = fds[0].revents ? b : a;
  EXPECT_TRUE(turned.ReadToEnd());
  EXPECT_TRUE(turned.Got().starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << turned.Got();
  EXPECT_NE(turned.Got().find("Connection: close\r\n"), std::string::npos) << turned.Got();
  EXPECT_NE(turned.Got().find(R"({"code":503,"message":")"), std::string::npos) << turned.Got();
  s.router->gate.Open();
  for (RawConn* c : {&holder, &queued}) {
    EXPECT_TRUE(c->ReadToEnd());
    EXPECT_TRUE(c->Got().starts_with("HTTP/1.1 200 ")) << c->Got();
  }
  EXPECT_NE(queued.Got().find(R"({"count":1})"), std::string::npos) << queued.Got();
  EXPECT_EQ(s.router->counted.load(), 1);
}

// Waits until the server's port refuses connections: it has stopped accepting.
bool WaitRefused(int port) {
  for (int i = 0; i < 20000; ++i) {
    RawConn c(port, std::chrono::seconds(1));
    if (!c.Connected()) return true;
    std::this_thread::yield();
  }
  return false;
}

// Stop stops accepting and closes idle connections, and the requests under way are answered.
TEST(HttpServer, StopLetsTheRequestsUnderWayBeAnswered) {
  HttpOptions o;
  o.Limits.Drain = std::chrono::seconds(20);
  auto s = StartServer(o);
  int port = s.server->Port();
  RawConn idle(port);
  ASSERT_TRUE(idle.Send("GET /driver/items/1 HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(idle.ReadUntil(R"("id":"1")"));
  std::vector<std::unique_ptr<RawConn>> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(std::make_unique<RawConn>(port));
    ASSERT_TRUE(busy.back()->Send("GET /driver/stuck HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  ASSERT_TRUE(s.router->gate.WaitStarted(3));
  std::thread stop([&] { s.server->Stop(); });
  ASSERT_TRUE(WaitRefused(port));
  EXPECT_TRUE(idle.ReadToEnd());  // closed without waiting for the drain
  s.router->gate.Open();
  for (auto& c : busy) {
    EXPECT_TRUE(c->ReadToEnd());
    EXPECT_TRUE(c->Got().starts_with("HTTP/1.1 200 ")) << c->Got();
    EXPECT_NE(c->Got().find("Connection: close\r\n"), std::string::npos) << c->Got();
  }
  stop.join();
}

// A request still running when the drain's time is up is answered 503 by the transport.
TEST(HttpServer, StopAnswersWhatIsStillRunningAfterTheDrain) {
  HttpOptions o;
  o.Limits.Drain = std::chrono::milliseconds(200);
  auto s = StartServer(o);
  RawConn c(s.server->Port());
  ASSERT_TRUE(c.Send("GET /driver/stuck HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(s.router->gate.WaitStarted(1));
  std::thread stop([&] { s.server->Stop(); });
  EXPECT_TRUE(c.ReadToEnd());
  EXPECT_TRUE(c.Got().starts_with("HTTP/1.1 503 ")) << c.Got();
  EXPECT_NE(c.Got().find(R"("code":503)"), std::string::npos) << c.Got();
  s.router->gate.Open();
  stop.join();
}

// Requests that came in part before the stop are answered 503 (they never ran) rather than closed on: one
// whose body was still on its way, and heads still on their way on connections the system accepted while
// the only I/O thread was held (a loaded host keeps it off the cores), whether the acceptor took them
// before the stop or not.
TEST(HttpServer, StopAnswersTheRequestsItHadNotTakenUpYet) {
  std::promise<void> holding, release;
  std::shared_future<void> released = release.get_future().share();
  HttpOptions o;
  o.IOThreads = 1;
  o.Limits.Drain = std::chrono::milliseconds(100);
  o.Stop.Draining = [&] { release.set_value(); };
  auto s = StartServer(o);
  int port = s.server->Port();
  RawConn partial(port);
  ASSERT_TRUE(
      partial.Send("POST /driver/items HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n"));
  ASSERT_TRUE(partial.ReadUntil("100 Continue\r\n\r\n"));  // its head has been read
  RawConn held(port);
  ASSERT_TRUE(held.Send("GET /driver/io/suspended HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::shared_ptr<Request::Resumer> resumer;
  ASSERT_TRUE(testkit::Eventually(
      [&] {
        std::lock_guard lk(s.router->parked_mu);
        if (!s.router->suspended.empty()) resumer = std::move(s.router->suspended.front());
        return resumer != nullptr;
      },
      std::chrono::seconds(20)));
  resumer->Resume([&](Request& q) {
    holding.set_value();
    released.wait();
    service::httpx::ResSuccess(q, nlohmann::json{{"held", true}});
  });
  holding.get_future().wait();
  std::vector<std::unique_ptr<RawConn>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(std::make_unique<RawConn>(port));
    ASSERT_TRUE(waiting.back()->Send("GET /driver/items/1 HTTP/1.1\r\nHost: x\r\n"));
  }
  std::thread stop([&] { s.server->Stop(); });
  std::vector<RawConn*> refused = {&partial};
  for (auto& c : waiting) refused.push_back(c.get());
  for (RawConn* c : refused) {
    EXPECT_TRUE(c->ReadToEnd());
    EXPECT_NE(c->Got().find("HTTP/1.1 503 "), std::string::npos) << c->Got();
    EXPECT_NE(c->Got().find("服务正在停止"), std::string::npos) << c->Got();
  }
  EXPECT_TRUE(held.ReadToEnd());
  EXPECT_TRUE(held.Got().starts_with("HTTP/1.1 200 ")) << held.Got();
  stop.join();
}

// At a stop while the I/O threads cannot write (a loaded host keeps them off the cores; here the only one
// is held by a chain until the stop ends its context), every request gets one answer, written before its
// connection closes: the chain's answer given in the drain's last moment, and the transport's 503 for the
// chains still running after the settle time, which answer by themselves once their contexts end.
TEST(HttpServer, StopAnswersEachRequestOnceWhileTheIOThreadsLag) {
  std::shared_ptr<TestRouter> router;
  HttpOptions o;
  o.IOThreads = 1;
  o.Limits.Drain = std::chrono::milliseconds(50);
  o.Limits.Settle = std::chrono::milliseconds(50);
  o.Limits.Abandon = std::chrono::seconds(20);
  o.Stop.Drained = [&] {
    std::shared_ptr<Request::Resumer> held;
    std::shared_ptr<Request::Responder> parked;
    {
      std::lock_guard lk(router->parked_mu);
      held = router->suspended.front();
      parked = router->parked.front();
    }
    // the I/O thread takes the held chain first and stays there until the request's context ends
    held->Resume([](Request& q) {
      q.Ctx.Wait();
      service::httpx::ResSuccess(q, nlohmann::json{{"held", errors::Text(q.Ctx.Err())}});
    });
    service::httpx::ResSuccess(parked->Req(), nlohmann::json{{"answered", "in the drain"}});
    parked->Done();
  };
  auto s = StartServer(o);
  router = s.router;
  Observed seen;
  router->observed = &seen;
  RawConn parked(s.server->Port()), held(s.server->Port()), slow(s.server->Port());
  ASSERT_TRUE(parked.Send("GET /driver/parked HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(held.Send("GET /driver/io/suspended HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(slow.Send("GET /driver/slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  seen.started.get_future().wait();
  ASSERT_TRUE(testkit::Eventually(
      [&] {
        std::lock_guard lk(router->parked_mu);
        return !router->parked.empty() && !router->suspended.empty();
      },
      std::chrono::seconds(20)));
  std::thread stop([&] { s.server->Stop(); });
  EXPECT_TRUE(parked.ReadToEnd());
  EXPECT_TRUE(parked.Got().starts_with("HTTP/1.1 200 ")) << parked.Got();
  EXPECT_NE(parked.Got().find(R"("answered":"in the drain")"), std::string::npos) << parked.Got();
  for (RawConn* c : {&held, &slow}) {
    EXPECT_TRUE(c->ReadToEnd());
    EXPECT_TRUE(c->Got().starts_with("HTTP/1.1 503 ")) << c->Got();
    EXPECT_NE(c->Got().find("服务正在停止"), std::string::npos) << c->Got();
  }
  EXPECT_EQ(seen.ended.get_future().get(), "context canceled");
  stop.join();
  std::lock_guard lk(router->parked_mu);
  router->parked.clear();
  router->suspended.clear();
}

// Takes the responder of the request parked `n`-th, once it is there.
std::shared_ptr<Request::Responder> Parked(TestRouter& router, size_t n) {
  std::shared_ptr<Request::Responder> p;
  EXPECT_TRUE(testkit::Eventually(
      [&] {
        std::lock_guard lk(router.parked_mu);
        if (router.parked.size() >= n) p = router.parked[n - 1];
        return p != nullptr;
      },
      std::chrono::seconds(20)));
  return p;
}

// When the transport answers for a request whose work went where it cannot be taken back (the grace after
// its deadline is over, the stop gives up on it), its answer is what that work named, not the 503 that
// tells the client it may send the request again. The next request on the connection starts without it.
TEST(HttpServer, TheTransportAnswersForARequestWithWhatItsWorkNamed) {
  for (bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "the stop" : "the deadline");
    HttpOptions o;
    o.Limits.Drain = std::chrono::milliseconds(50);
    o.Limits.Settle = std::chrono::milliseconds(50);
    if (!stop) {
      o.Timeout = std::chrono::milliseconds(100);
      o.Limits.AnswerGrace = std::chrono::milliseconds(50);
    }
    auto s = StartServer(o);
    RawConn c(s.server->Port());
    ASSERT_TRUE(c.Send("GET /driver/sent HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(Parked(*s.router, 1));
    std::thread stopping;
    if (stop) stopping = std::thread([&] { s.server->Stop(); });
    EXPECT_TRUE(c.ReadToEnd());
    EXPECT_TRUE(c.Got().starts_with("HTTP/1.1 400 ")) << c.Got();
    EXPECT_NE(c.Got().find(R"({"code":130010028,"message":"发送grpc请求响应超时")"), std::string::npos) << c.Got();
    if (stopping.joinable()) stopping.join();
    std::lock_guard lk(s.router->parked_mu);
    s.router->parked.clear();
  }
  HttpOptions o;
  o.Limits.Drain = std::chrono::milliseconds(50);
  o.Limits.Settle = std::chrono::milliseconds(50);
  auto s = StartServer(o);
  RawConn c(s.server->Port());
  ASSERT_TRUE(c.Send("GET /driver/sent HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto first = Parked(*s.router, 1);
  ASSERT_TRUE(first);
  service::httpx::ResSuccess(first->Req(), nlohmann::json{{"answered", true}});
  first->Done();
  ASSERT_TRUE(c.ReadUntil(R"("answered":true)"));
  ASSERT_TRUE(c.Send("GET /driver/parked HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(Parked(*s.router, 2));
  s.server->Stop();
  EXPECT_TRUE(c.ReadToEnd());
  EXPECT_NE(c.Got().find("HTTP/1.1 503 "), std::string::npos) << c.Got();
  std::lock_guard lk(s.router->parked_mu);
  s.router->parked.clear();
}

// A client that has connected but not sent its request yet when the stop comes (a loaded host may hold
// its send back for long) has until the drain's end to send it, and is answered 503 as any request that
// had not begun, rather than closed on; one that sends nothing is closed then.
TEST(HttpServer, StopWaitsUntilTheDrainsEndForTheFirstRequestOfAConnection) {
  std::unique_ptr<RawConn> late;
  HttpOptions o;
  o.Limits.Drain = std::chrono::milliseconds(200);
  o.Limits.Settle = std::chrono::milliseconds(50);
  // the drain is over: the request comes in its last moment
  o.Stop.Drained = [&] { EXPECT_TRUE(late->Send("GET /driver/items/1 HTTP/1.1\r\nHost: x\r\n\r\n")); };
  auto s = StartServer(o);
  int port = s.server->Port();
  RawConn stuck(port);  // still running at the drain's end
  ASSERT_TRUE(stuck.Send("GET /driver/stuck HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(s.router->gate.WaitStarted(1));
  late = std::make_unique<RawConn>(port);
  RawConn silent(port);
  ASSERT_TRUE(late->Connected() && silent.Connected());
  std::thread stop([&] { s.server->Stop(); });
  EXPECT_TRUE(late->ReadToEnd());
  EXPECT_TRUE(late->Got().starts_with("HTTP/1.1 503 ")) << late->Got();
  EXPECT_NE(late->Got().find("服务正在停止"), std::string::npos) << late->Got();
  EXPECT_TRUE(silent.ReadToEnd());
  EXPECT_EQ(silent.Got(), "");
  EXPECT_TRUE(stuck.ReadToEnd());
  EXPECT_TRUE(stuck.Got().starts_with("HTTP/1.1 503 ")) << stuck.Got();
  s.router->gate.Open();
  stop.join();
}

// A handler that never returns holds no stop: once the transport has answered for it and the workers
// had their time, it is left behind (logged), and it may still return later, after the server is gone.
TEST(HttpServer, StopLeavesBehindAHandlerThatDoesNotReturn) {
  logger::testing::LogCapture logs;
  HttpOptions o;
  o.Limits.Drain = std::chrono::milliseconds(100);
  auto s = StartServer(o);
  RawConn c(s.server->Port());
  ASSERT_TRUE(c.Send("GET /driver/stuck HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(s.router->gate.WaitStarted(1));
  auto stopped = std::async(std::launch::async, [&] { s.server->Stop(); });
  bool ended = stopped.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the stop waits for the handler";
  EXPECT_TRUE(c.ReadToEnd());
  EXPECT_TRUE(c.Got().starts_with("HTTP/1.1 503 ")) << c.Got();
  bool named = false;
  for (const auto& r : logs.Records()) {
    named |= r.value("level", "") == "WARN" && r.value("msg", "").find("HTTP工作线程池,线程数=1") != std::string::npos;
  }
  EXPECT_TRUE(named);
  if (ended) s.server.reset();
  s.router->gate.Open();
  EXPECT_TRUE(s.router->gate.WaitLeft(1));
}

// A request answered after its server was stopped and destroyed (a handler that kept its Responder)
// touches nothing of the server: no connection of it outlives its I/O context.
TEST(HttpServer, AnAnswerAfterTheServerIsGoneTouchesNothingOfIt) {
  HttpOptions o;
  o.Limits.Drain = std::chrono::milliseconds(100);
  auto s = StartServer(o);
  RawConn c(s.server->Port());
  ASSERT_TRUE(c.Send("GET /driver/parked HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(testkit::Eventually(
      [&] {
        std::lock_guard lk(s.router->parked_mu);
        return !s.router->parked.empty();
      },
      std::chrono::seconds(20)));
  s.server->Stop();
  EXPECT_TRUE(c.ReadToEnd());
  EXPECT_TRUE(c.Got().starts_with("HTTP/1.1 503 ")) << c.Got();
  s.server.reset();
  std::shared_ptr<Request::Responder> later;
  {
    std::lock_guard lk(s.router->parked_mu);
    later = std::move(s.router->parked.front());
    s.router->parked.clear();
  }
  service::httpx::ResSuccess(later->Req(), nlohmann::json{{"answered", "later"}});
  later->Done();
  later.reset();  // the request goes, and what it held with it
}

// Idle connections hold no thread, and a client that never reads its answers delays nobody else.
TEST(HttpServer, IdleConnectionsAndSlowReadersDelayNobody) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  rlimit raised = lim;
  raised.rlim_cur = std::min<rlim_t>(lim.rlim_max, 8192);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  if (raised.rlim_cur < 4000) GTEST_SKIP() << "descriptor limit " << raised.rlim_cur;
  auto s = StartServer({});
  int port = s.server->Port();
  auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator());
  };
  auto before = threads();
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 1500; ++i) {
    idle.push_back(std::make_unique<RawConn>(port));
    ASSERT_TRUE(idle.back()->Connected()) << i;
  }
  // a client that asks for much and reads nothing: its answers fill the socket's buffers
  RawConn stuck(port);
  std::string many;
  for (int i = 0; i < 400; ++i) many += "GET /driver/big HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(stuck.Send(many));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Json(Get(s.base + "/driver/items/9"))["id"], "9");
  EXPECT_EQ(threads(), before);
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace
}  // namespace service::middleware
