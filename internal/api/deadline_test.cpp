// A request whose deadline ends is answered as timed out (503 "处理超时未应答"), whatever step it was in,
// and nothing goes to a driver after it. Each step here ends at the deadline by the clock while the
// context's timer has not fired (its deadline is on a clock the test never moves), as under load when
// the timer thread lags behind the waits.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "ctx/ctx_testing.h"
#include "errors/codes.h"
#include "internal/bll/command.h"
#include "internal/bll/driver.h"
#include "service/httpx/adapters.h"
#include "service/httpx/httpx.h"
#include "service/middleware/middleware.h"
#include "service/pkg/auth/jwtauth.h"
#include "service/pkg/auth/redisx.h"
#include "testkit/core/fake.h"
#include "testkit/driversim/stream_core.h"

namespace internal::api {
namespace {

using namespace std::chrono_literals;
using model::StreamKind;

// A Redis that takes connections and never answers: every command waits until its deadline.
class SilentRedis {
 public:
  SilentRedis() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~SilentRedis() { ::close(fd_); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A driver service "s1" of project p1 with a run stream whose driver answers every command at once.
struct ConnectedDriver {
  std::shared_ptr<bll::Driver> driver = bll::NewDriver({});
  std::shared_ptr<testkit::driversim::FakeStreamCore> core = std::make_shared<testkit::driversim::FakeStreamCore>();
  std::shared_ptr<model::Service> svc;

  ConnectedDriver() {
    auto stream = std::make_shared<model::StreamOf<StreamKind::Run>>(core);
    svc = driver->Service.AddStream<StreamKind::Run>(
        std::make_shared<const model::MetaData>(model::MetaData{"p1", "modbus", "驱动一", "s1"}), stream,
        model::NextArrival());
    std::weak_ptr<model::Service> weak = svc;
    core->answer = [weak](const google::protobuf::Message& req) {
      auto s = weak.lock();
      if (!s) return;
      model::StreamTraits<StreamKind::Run>::Reply r;
      r.set_request(req.GetReflection()->GetString(req, req.GetDescriptor()->FindFieldByName("request")));
      r.set_message(R"({"code":200,"result":"done"})");
      s->Request<StreamKind::Run>().Result(std::move(r));
    };
  }
};

TEST(Deadline, EveryStepAnswersTimedOutAndNothingIsSent) {
  ctx::FakeClock clock;  // never moved: no deadline's timer fires
  const auto bg = ctx::Context::Background();

  // the token check, with the revocation list in a Redis that does not answer
  SilentRedis redis;
  ASSERT_NE(redis.Port(), 0);
  auto store = std::make_shared<service::auth::redisx::Store>(
      std::make_shared<service::redisdb::RedisClient>(redis.Addr(), service::redisdb::Options{}), "jwt:");
  service::auth::jwtauth::Options o;
  o.signing_key = {'k'};
  o.expired = 3600;
  auto auth = std::make_shared<service::auth::jwtauth::JWTAuth>(o, store);
  auto token = auth->GenerateToken(bg, {"project"}, "p1", "u1");
  ASSERT_TRUE(token) << token.error();
  auto tokenCheck =
      service::middleware::TokenMiddleware(service::httpx::FromAuther(auth), "root", {}, {{"/driver"}, {}});

  // the platform, which holds the command lookup past any deadline
  testkit::core::FakeGrpc fake;
  fake.Hold("/core.TableDataService/FindCommandByID");
  testkit::core::Harness harness{fake};
  auto platform = bll::NewCommandPlatform(std::make_shared<apiclient::facade::Client>(harness.Platform()));

  ConnectedDriver d;

  using Step = std::function<void(service::httpx::Request&)>;
  struct Case {
    const char* name;
    bool passed;  // the deadline has passed when the step starts; else it passes while the step waits
    Step step;
  } cases[] = {
      {"the token check, its Redis call ended by the clock", false,
       [&](service::httpx::Request& r) {
         r.Header.Set("Authorization", "Bearer " + (*token)->GetAccessToken());
         tokenCheck(r);
       }},
      {"a store call whose statement was cancelled at the deadline", true,
       [](service::httpx::Request& r) {
         auto cancelled = errors::WrapText(ctx::DeadlineExceeded, "canceling statement due to statement timeout");
         service::httpx::ResError(r, errors::WrapCoded(errors::WithStack(cancelled), errors::code::kInstructCreate));
       }},
      {"the platform's command lookup answered DEADLINE_EXCEEDED", false,
       [&](service::httpx::Request& r) {
         auto defs = platform->FindTableDataCommandById(r.Ctx, "p1", "t1", "d1");
         ASSERT_FALSE(defs);
         // as the command wraps a failed lookup
         service::httpx::ResError(r, errors::WrapCoded(defs.error(), errors::code::kCommandLookup));
       }},
      {"the send of a command", true,
       [&](service::httpx::Request& r) {
         auto out = d.driver->GrpcRun(r.Ctx, "p1", "s1", "t1", "d1", "serial-1", R"({"name":"open"})");
         service::httpx::ResError(r, out ? errors::Error() : out.error());
       }},
  };
  for (const auto& k : cases) {
    service::httpx::Request r;
    r.Method = "POST";
    r.Path = "/driver/driver/command";
    r.Header.Set("X-Request-Project", "p1");
    if (k.passed) {
      r.Ctx = ctx::testing::PassedUnfired(clock);
    } else {
      r.Ctx = ctx::WithTimeout(bg, clock, 300ms).first;
    }
    k.step(r);
    EXPECT_EQ(r.Ctx.Err(), nullptr) << k.name << ": the timer fired, the case shows nothing";
    EXPECT_EQ(r.Status, 503) << k.name << ": " << r.ResponseBody;
    auto body = nlohmann::json::parse(r.ResponseBody, nullptr, false);
    EXPECT_EQ(body.value("code", int64_t{0}), 503) << k.name << ": " << r.ResponseBody;
    EXPECT_EQ(body.value("detail", ""), "处理超时未应答") << k.name << ": " << r.ResponseBody;
  }
  EXPECT_TRUE(d.core->sent.empty()) << d.core->sent.front();
  fake.Release("/core.TableDataService/FindCommandByID");
}

}  // namespace
}  // namespace internal::api
