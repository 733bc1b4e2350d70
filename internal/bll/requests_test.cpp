// The stream requests and the direct requests against streams whose driver answers at once, in the
// caller's thread: what is sent, and how each reply or failure turns into the answer.
#include <future>
#include <optional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "ctx/ctx_testing.h"
#include "ctx/unfinished.h"
#include "errors/codes.h"
#include "errors/unavailable.h"
#include "internal/bll/driver.h"
#include "testkit/driversim/stream_core.h"

namespace internal::bll {
namespace {

using model::StreamKind;

using ScriptedCore = testkit::driversim::FakeStreamCore;

// Reads the field by reflection because each stream kind has its own request type and the core
// passes on only the base class. The message must have a string field named "request":
// FindFieldByName returns null for a missing name, and GetString can't work with that.
std::string RequestIdOf(const google::protobuf::Message& m) {
  return m.GetReflection()->GetString(m, m.GetDescriptor()->FindFieldByName("request"));
}

// Scripted instance list behind the direct requests. Both list queries answer alike and ignore
// project and group, so a disabled instance in `group` reaches the code under test as it stands.
// The two single lookups return an empty record even while `failure` is set.
class StubInstances final : public InstanceReader {
 public:
  std::vector<entity::DriverInstanceSchema> group;
  // Wins over `group` while it is set; a test assigns nullptr to get the list back.
  errors::Error failure;
  errors::Result<entity::DriverInstance> GetRow(const ctx::Context&, const std::string&,
                                                const std::string&) const override {
    return entity::DriverInstance{};
  }
  errors::Result<entity::DriverInstanceSchema> Get(const ctx::Context&, const std::string&,
                                                   const std::string&) const override {
    return entity::DriverInstanceSchema{};
  }
  errors::Result<std::vector<entity::DriverInstanceSchema>> QueryInstance(const ctx::Context& c, const std::string& p,
                                                                          const std::string& g) const override {
    return QueryOneOrClusterInstance(c, p, g);
  }
  errors::Result<std::vector<entity::DriverInstanceSchema>> QueryOneOrClusterInstance(
      const ctx::Context&, const std::string&, const std::string&) const override {
    if (failure) return errors::Fail(failure);
    return group;
  }
};

// Gives 0 for an error that carries no coded response, so a plain error fails a comparison with an
// expected code instead of dereferencing null.
int64_t CodeOf(const errors::Error& e) {
  const auto* r = errors::UnWrapResponse(e);
  return r ? r->Code : 0;
}

// One control object, its instance list and one core shared by every stream that is connected. As
// the core is shared, `sent` collects the requests of all kinds in the order they went out, and
// back() is the latest one.
struct Fixture {
  std::shared_ptr<StubInstances> instances = std::make_shared<StubInstances>();
  // Built from `instances`, so it has to stay declared after it: members are initialised in
  // declaration order. The test keeps its own pointer to the same stub and can change the list
  // between calls.
  std::shared_ptr<Driver> driver = NewDriver({instances});
  std::shared_ptr<ScriptedCore> core = std::make_shared<ScriptedCore>();

  // Connects service `id` with one stream of kind K whose driver replies `body` to everything.
  template <StreamKind K>
  std::shared_ptr<model::Service> Connect(const std::string& id, const std::string& body, bool reply = true) {
    auto stream = std::make_shared<model::StreamOf<K>>(core);
    auto meta = std::make_shared<const model::MetaData>(model::MetaData{"p1", "modbus", "驱动一", id});
    auto svc = driver->Service.AddStream<K>(meta, stream, model::NextArrival());
    // The callback is stored in the core, which the fixture holds too. A strong pointer in it
    // would keep the service alive for as long as the core has this callback.
    std::weak_ptr<model::Service> weak = svc;
    // Replaces the callback of an earlier Connect. A test that uses several kinds therefore has to
    // make each call before it connects the next kind; otherwise the reply would be built for the
    // wrong kind and put into the wrong table.
    core->answer = [weak, body, reply](const google::protobuf::Message& req) {
      auto s = weak.lock();
      // Without a reply the send still succeeds and is still recorded in `sent`, so the caller is
      // left waiting.
      if (!s || !reply) return;
      typename model::StreamTraits<K>::Reply r;
      r.set_request(RequestIdOf(req));
      // Debug and proxy replies carry the driver's answer in "data", the other kinds in "message".
      // Going through the descriptor lets one template fill them all.
      const auto* f =
          r.GetDescriptor()->FindFieldByName(K == StreamKind::Debug || K == StreamKind::HttpProxy ? "data" : "message");
      r.GetReflection()->SetString(&r, f, body);
      // Runs inside the send, before the caller has begun to wait. This works because Send adds
      // the id to the table first, and the queue keeps the outcome until Wait or Then asks for it.
      s->template Request<K>().Result(std::move(r));
    };
    return svc;
  }
};

// Follows one request all the way: the arguments into the message, the id into its "request"
// field, the reply back by that id, and the "result" member out as the answer.
TEST(StreamRequests, RunSendsItsArgumentsWithAFreshRequestId) {
  Fixture f;
  auto svc = f.Connect<StreamKind::Run>("s1", R"({"code":200,"result":{"ok":true}})");
  auto r = f.driver->GrpcRun(ctx::Context::Background(), "p1", "s1", "t1", "d1", "serial-1", R"({"name":"on"})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, json::Value::parse(R"({"ok":true})"));
  ASSERT_EQ(f.core->sent.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(f.core->sent[0], m, std::regex(R"re(request: "([0-9a-f-]{36})")re")));
  // The shape of a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
  EXPECT_TRUE(
      std::regex_match(m[1].str(), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // Matches the fields in the order the message's text form prints them; the quotes inside the
  // command appear there escaped.
  EXPECT_NE(f.core->sent[0].find(R"(tableId: "t1" id: "d1" serialNo: "serial-1" command: "{\"name\":\"on\"}")"),
            std::string::npos)
      << f.core->sent[0];
  // Finish deletes the id after the wait. Were the entry left behind, the table would grow with
  // every answered request.
  EXPECT_EQ(svc->Request<StreamKind::Run>().Size(), 0u);
}

TEST(StreamRequests, RepliesAndTheirAnswers) {
  struct Case {
    const char* body;
    int64_t code;        // 0: success
    const char* result;  // JSON of the result, or the error text
  };
  // Value judges in two steps. A body that doesn't decode is 130010029: the code "200" is a string
  // and 200.5 is no integer, so both end there. A body that decodes with a code other than 200 is
  // 130010030 with the driver's own text; a missing code counts as such, so {} gives that code
  // with an empty text.
  const Case cases[] = {
      {R"({"code":200,"result":3})", 0, "3"},
      {R"({"code":200,"result":2.5})", 0, "2.5"},
      {R"({"code":200,"result":{"a":[1,"x"]}})", 0, R"({"a":[1,"x"]})"},
      {R"({"code":200})", 0, "null"},
      {R"({"code":200,"result":null,"other":1})", 0, "null"},
      {R"({"CODE":200,"Result":"x"})", 0, R"("x")"},  // keys matched without regard to case
      {R"({"code":"200"})", 130010029, nullptr},
      {R"({"code":200.5})", 130010029, nullptr},
      {"not json", 130010029, nullptr},
      {"", 130010029, nullptr},
      {R"({"code":500,"error":"设备离线"})", 130010030, "设备离线"},
      {R"({"error":"no code"})", 130010030, "no code"},
      {R"({})", 130010030, ""},
  };
  for (const auto& tc : cases) {
    Fixture f;
    auto svc = f.Connect<StreamKind::BatchRun>("s1", tc.body);
    auto r = f.driver->GrpcBatchRun(ctx::Context::Background(), "p1", "s1", "t1", {"a", "b"}, "n", "{}");
    // Checked before the cases part, because the id must be gone whether the body was a success, a
    // failure or unreadable.
    EXPECT_EQ(svc->Request<StreamKind::BatchRun>().Size(), 0u) << tc.body;
    if (tc.code == 0) {
      ASSERT_TRUE(r) << tc.body << ": " << r.error();
      EXPECT_EQ(r->dump(), tc.result) << tc.body;
      continue;
    }
    ASSERT_FALSE(r) << tc.body;
    EXPECT_EQ(CodeOf(r.error()), tc.code) << tc.body;
    // The decode failures have a null text here, which leaves the decoder's wording open and fixes
    // only the code.
    if (tc.result) {
      EXPECT_EQ(errors::UnWrapResponse(r.error())->Message, tc.result) << tc.body;
    }
  }
}

// The services have different ids but share project and driver type. The call follows its own
// Connect each time, since the core answers for the kind connected last.
TEST(StreamRequests, EachKindUsesItsOwnStreamAndMember) {
  Fixture f;
  const std::string ok = R"({"code":200,"result":"r"})";
  auto bg = ctx::Context::Background();
  f.Connect<StreamKind::Start>("start", R"({"code":200})");
  // A start has no result to hand on: a reply with code 200 becomes a null error, even though this
  // body has no "result" member.
  EXPECT_EQ(f.driver->GrpcStart(bg, "p1", "start", R"({"tables":[]})"), nullptr);
  EXPECT_NE(f.core->sent.back().find(R"(config: "{\"tables\":[]}")"), std::string::npos);
  f.Connect<StreamKind::WriteTag>("tag", ok);
  EXPECT_EQ(*f.driver->GrpcWriteTag(bg, "p1", "tag", "t", "d", "n", "{}"), "r");
  f.Connect<StreamKind::Debug>("debug", ok);
  EXPECT_EQ(*f.driver->GrpcDebug(bg, "p1", "debug", "ping"), "r");
  EXPECT_NE(f.core->sent.back().find(R"(data: "ping")"), std::string::npos);
  f.Connect<StreamKind::HttpProxy>("proxy", ok);
  EXPECT_EQ(*f.driver->GrpcHttpProxy(bg, "p1", "proxy", "GET", "{}", "body"), "r");
  EXPECT_NE(f.core->sent.back().find(R"(type: "GET" headers: "{}" data: "body")"), std::string::npos);
  f.Connect<StreamKind::Schema>("schema", ok);
  // Asked by driver type, not by service id, while four services of the same type without a schema
  // stream are connected. The lookup has to arrive at the one that has the stream, or the answer
  // would be "服务为空".
  EXPECT_EQ(*f.driver->GrpcSchema(bg, "p1", "modbus"), "r");
}

// Takes the failures in the order Send meets them: no such service (130010012), a service without
// a stream of the kind (130010026), then a stream that refuses the message (130010027).
TEST(StreamRequests, FailuresBeforeTheReply) {
  Fixture f;
  auto bg = ctx::Context::Background();
  EXPECT_EQ(CodeOf(f.driver->GrpcRun(bg, "p1", "nobody", "t", "d", "n", "{}").error()), 130010012);

  auto svc = f.Connect<StreamKind::Start>("s1", "{}");  // a start stream only
  auto empty = f.driver->GrpcRun(bg, "p1", "s1", "t", "d", "n", "{}");
  EXPECT_EQ(CodeOf(empty.error()), 130010026);
  EXPECT_EQ(errors::Text(empty.error()), "服务为空");
  // Both failures so far came before stream->Send, so the core has seen nothing.
  EXPECT_TRUE(f.core->sent.empty());

  // Makes the core refuse the next message. The coded error wrapped around this cause keeps the
  // cause's text, as checked below.
  f.core->send_error = errors::Plain("driver stream closed");
  auto sent = f.driver->GrpcStart(bg, "p1", "s1", "{}");
  EXPECT_EQ(CodeOf(sent), 130010027);
  EXPECT_EQ(errors::Text(sent), "driver stream closed");
  // On this path Finish never runs, so Send itself has to delete the id it added before sending.
  EXPECT_EQ(svc->Request<StreamKind::Start>().Size(), 0u);
}

// GrpcSchema answers failures after the lookup as plain errors without a code, and Schema puts
// 130010013 around them. The wrapping has to keep the text, as that is where the driver's own
// message, such as "忙", reaches the caller.
TEST(StreamRequests, SchemaAnswersPlainErrorsAndSchemaWrapsThem) {
  Fixture f;
  auto bg = ctx::Context::Background();
  auto none = f.driver->Schema(bg, "p1", "modbus");
  EXPECT_EQ(CodeOf(none.error()), 130010013);
  EXPECT_EQ(errors::Text(none.error()), "未找到运行的驱动服务");
  EXPECT_EQ(CodeOf(f.driver->GrpcSchema(bg, "p1", "modbus").error()), 130010012);  // the lookup keeps its code

  struct Case {
    const char* body;
    const char* text;
  };
  const Case cases[] = {
      {R"({"code":200})", "返回数据格式非字符串"},
      {R"({"code":200,"result":{"a":1}})", "返回数据格式非字符串"},
      {R"({"code":201,"error":"忙"})", "忙"},
      {"<html>", nullptr},  // "序列化返回值错误, ..."
  };
  for (const auto& tc : cases) {
    Fixture g;
    g.Connect<StreamKind::Schema>("s1", tc.body);
    auto plain = g.driver->GrpcSchema(bg, "p1", "modbus");
    ASSERT_FALSE(plain) << tc.body;
    // No coded response inside is what makes the error plain; with a code here, Schema would be
    // wrapping a second one.
    EXPECT_EQ(errors::UnWrapResponse(plain.error()), nullptr) << tc.body;
    if (tc.text) {
      EXPECT_EQ(errors::Text(plain.error()), tc.text);
    } else {
      EXPECT_TRUE(errors::Text(plain.error()).starts_with("序列化返回值错误, ")) << plain.error();
    }
    // Sends a second request on the same stream, which gets the same body under a new id, so both
    // errors come from equal replies.
    auto wrapped = g.driver->Schema(bg, "p1", "modbus");
    EXPECT_EQ(CodeOf(wrapped.error()), 130010013);
    EXPECT_EQ(errors::UnWrapResponse(wrapped.error())->Message, errors::Text(plain.error()));
  }
  Fixture ok;
  ok.Connect<StreamKind::Schema>("s1", R"({"code":200,"result":"function handler(){}"})");
  EXPECT_EQ(*ok.driver->Schema(bg, "p1", "modbus"), "function handler(){}");
}

entity::DriverInstanceSchema Instance(const std::string& id, bool disabled);

// A request goes out only while its caller still waits for it and the control object still sends: an
// ended context or the stop answers at once with the 503 of work not done, which the direct requests
// keep as it is (no driver was asked).
TEST(StreamRequests, NothingIsSentForAnEndedContextOrDuringTheStop) {
  // A deadline of now has passed by the time a request is made. `unused` is the cancel function,
  // which has to be named in the binding.
  auto [expired, unused] = ctx::WithDeadline(ctx::Context::Background(), std::chrono::steady_clock::now());
  ctx::FakeClock clock;
  auto [gone, cancel] = ctx::WithCancel(ctx::Context::Background());
  cancel();
  struct Case {
    const char* name;
    ctx::Context c;
    bool stopping;
    const char* detail;
  };
  // The texts show which way the refusal went: a passed deadline becomes the timeout error, a
  // cancelled context keeps its own text inside an unavailable error, and the stop has an error of
  // its own.
  const Case cases[] = {
      {"past the deadline", expired, false, "处理超时未应答"},
      {"past the deadline by the clock, its timer not fired", ctx::testing::PassedUnfired(clock), false,
       "处理超时未应答"},
      {"the caller gone", gone, false, "context canceled"},
      {"the stop", ctx::Context::Background(), true, "服务正在停止"},
  };
  // Turns results of different value types into plain errors so that one array can hold them; a
  // success becomes a null error.
  auto failure = [](const auto& r) { return r ? errors::Error() : r.error(); };
  for (const auto& tc : cases) {
    Fixture f;
    // Debug goes by group, so it needs an instance whose ID is the id of the connected service.
    // With all three streams in place, the refusal is the only thing left that can stop these
    // requests.
    f.instances->group = {Instance("s1", false)};
    f.Connect<StreamKind::Schema>("s1", R"({"code":200,"result":"x"})");
    f.Connect<StreamKind::Debug>("s1", R"({"code":200,"result":"x"})");
    f.Connect<StreamKind::Run>("s1", R"({"code":200,"result":"x"})");
    if (tc.stopping) f.driver->StopSending();
    const errors::Error got[] = {
        failure(f.driver->GrpcRun(tc.c, "p1", "s1", "t", "d", "n", "{}")),
        failure(f.driver->Debug(tc.c, "p1", "g", "x")),
        failure(f.driver->Schema(tc.c, "p1", "modbus")),
    };
    for (const auto& e : got) {
      EXPECT_TRUE(errors::IsUnavailable(e)) << tc.name << ": " << errors::Text(e);
      EXPECT_EQ(errors::Text(e), tc.detail) << tc.name;
    }
    // The 503 tells the caller that the work was never begun, which holds only if no message
    // reached a driver.
    EXPECT_TRUE(f.core->sent.empty()) << tc.name;
  }
}

// When the stop's drain is over, the waits for a driver's reply end as unanswered (130010028: what the
// driver did is not known), in either form; nothing is sent after.
TEST(StreamRequests, AbandonedWaitsEndUnanswered) {
  Fixture f;
  auto svc = f.Connect<StreamKind::Run>("s1", "{}", /*reply=*/false);
  auto bg = ctx::Context::Background();
  // Stays empty until the callback runs, which tells "not called yet" from "called with a
  // failure".
  std::optional<errors::Result<json::Value>> called;
  f.driver->GrpcRun(bg, "p1", "s1", "t", "d", "n", "{}", [&](errors::Result<json::Value> r) { called = std::move(r); });
  // the blocking form with a limit of its own, which ends it only when nothing else does
  auto [limited, unlimit] = ctx::WithTimeout(bg, std::chrono::seconds(10));
  std::promise<errors::Result<json::Value>> blocked;
  std::thread waiter([&, c = limited] { blocked.set_value(f.driver->GrpcRun(c, "p1", "s1", "t", "d", "n", "{}")); });
  // both were sent and wait
  while (svc->Request<StreamKind::Run>().Size() < 2) std::this_thread::yield();
  // Send adds an id only after the refusal check has passed. With both ids in the table, the
  // abandon below can no longer turn either request into a refused one; it has to end their waits.
  EXPECT_FALSE(called);

  // Closes sending first and then ends the shared context, whose subscriptions fail the queue of
  // each waiting request. The callback form gets its answer inside this call, the blocking one
  // wakes on its own thread.
  f.driver->AbandonWaits();
  EXPECT_TRUE(called);  // on the thread that abandons
  // An `if` instead of an ASSERT: returning from the test here would destroy `waiter` while it is
  // still joinable, and that terminates the process.
  if (called) {
    EXPECT_EQ(CodeOf(called->error()), 130010028);
  }
  auto ended = blocked.get_future();
  // Five seconds is under the ten second limit of the blocking call. If abandoning doesn't end the
  // wait, this reports it, and the limit then still ends the call, so get() and join() below don't
  // hang.
  EXPECT_EQ(ended.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the blocking wait goes on";
  auto r = ended.get();
  waiter.join();
  // Only after the join: cancelling earlier would itself end the blocking wait and hide whether
  // the abandon did.
  unlimit();
  EXPECT_EQ(CodeOf(r.error()), 130010028);
  EXPECT_EQ(f.core->sent.size(), 2u);
  EXPECT_EQ(svc->Request<StreamKind::Run>().Size(), 0u);

  // AbandonWaits also stops sending, so a later request is refused as stopping, not as unanswered,
  // and the count of sent messages stays at 2.
  auto later = f.driver->GrpcRun(bg, "p1", "s1", "t", "d", "n", "{}");
  EXPECT_EQ(errors::Text(later.error()), "服务正在停止");
  EXPECT_EQ(f.core->sent.size(), 2u);
}

// Should the server answer a request before its driver does (the stop, the grace after its deadline), it
// answers what the request names (ctx/unfinished.h): a request whose answer is the driver's names
// 130010028 (what the driver did is not known) before it is sent, so that the driver never has it while a
// 503 would still say it may be sent again; one whose send fails names that failure. A reload's start
// request, a schema read and a request refused before the send name nothing.
TEST(StreamRequests, ARequestNamesItsUnansweredAnswerBeforeTheDriverMayHaveIt) {
  // Keeps every named code in order instead of only the latest. `codes` is mutable because Answer
  // is const in the interface.
  struct Named final : ctx::Unfinished {
    mutable std::vector<int64_t> codes;
    void Answer(errors::Error answer) const override { codes.push_back(CodeOf(answer)); }
  };
  using Call = std::function<bool(Driver&, const ctx::Context&)>;  // false: it failed
  // `call` returns true when the request ended the way the case expects, so the failing cases
  // negate the outcome. `named` is the full sequence of codes over the whole request.
  struct Case {
    const char* name;
    std::function<void(Fixture&)> connect;
    Call call;
    std::vector<int64_t> named;
  };
  const std::string ok = R"({"code":200,"result":"r"})";
  auto sent = [](auto r) { return bool(r); };
  const std::vector<Case> cases = {
      {"command",
       [&](Fixture& f) { f.Connect<StreamKind::Run>("s1", ok); },
       [&](Driver& d, const ctx::Context& c) { return sent(d.GrpcRun(c, "p1", "s1", "t", "d", "n", "{}")); },
       {130010028}},
      {"tag write",
       [&](Fixture& f) { f.Connect<StreamKind::WriteTag>("s1", ok); },
       [&](Driver& d, const ctx::Context& c) { return sent(d.GrpcWriteTag(c, "p1", "s1", "t", "d", "n", "{}")); },
       {130010028}},
      {"batch",
       [&](Fixture& f) { f.Connect<StreamKind::BatchRun>("s1", ok); },
       [&](Driver& d, const ctx::Context& c) { return sent(d.GrpcBatchRun(c, "p1", "s1", "t", {"d"}, "n", "{}")); },
       {130010028}},
      {"debug",
       [&](Fixture& f) { f.Connect<StreamKind::Debug>("s1", ok); },
       [&](Driver& d, const ctx::Context& c) { return sent(d.GrpcDebug(c, "p1", "s1", "x")); },
       {130010028}},
      {"proxy",
       [&](Fixture& f) { f.Connect<StreamKind::HttpProxy>("s1", ok); },
       [&](Driver& d, const ctx::Context& c) { return sent(d.GrpcHttpProxy(c, "p1", "s1", "GET", "{}", "")); },
       {130010028}},
      {"start",
       [&](Fixture& f) { f.Connect<StreamKind::Start>("s1", R"({"code":200})"); },
       [&](Driver& d, const ctx::Context& c) { return d.GrpcStart(c, "p1", "s1", "{}") == nullptr; },
       {}},
      {"schema",
       [&](Fixture& f) { f.Connect<StreamKind::Schema>("s1", ok); },
       [&](Driver& d, const ctx::Context& c) { return sent(d.GrpcSchema(c, "p1", "modbus")); },
       {}},
      {"a send that fails",
       [&](Fixture& f) {
         f.Connect<StreamKind::Run>("s1", ok);
         // Two codes are named, in this order: 130010028 before the send, as the driver might get
         // the message, then 130010027 once the send is known to have failed.
         f.core->send_error = errors::Plain("driver stream closed");
       },
       [&](Driver& d, const ctx::Context& c) { return !sent(d.GrpcRun(c, "p1", "s1", "t", "d", "n", "{}")); },
       {130010028, 130010027}},
      {"the stop",
       [&](Fixture& f) {
         f.Connect<StreamKind::Run>("s1", ok);
         // The refusal comes before Send is entered, so nothing is named and the driver gets
         // nothing.
         f.driver->StopSending();
       },
       [&](Driver& d, const ctx::Context& c) { return !sent(d.GrpcRun(c, "p1", "s1", "t", "d", "n", "{}")); },
       {}},
  };
  for (const auto& tc : cases) {
    Fixture f;
    tc.connect(f);
    auto named = std::make_shared<Named>();
    // what had been named when the driver got the request
    std::optional<std::vector<int64_t>> at_the_driver;
    // Wraps the callback that Connect installed, so it has to come after tc.connect. The copy in
    // `seen` is taken before the assignment and still sends the reply; without that call the
    // blocking requests would wait for ever.
    f.core->answer = [seen = f.core->answer, &at_the_driver, named](const google::protobuf::Message& m) {
      at_the_driver = named->codes;
      seen(m);
    };
    EXPECT_TRUE(tc.call(*f.driver, ctx::WithUnfinished(ctx::Context::Background(), named))) << tc.name;
    EXPECT_EQ(named->codes, tc.named) << tc.name;
    // Empty when no message got through, as with the stop. Otherwise the list at that moment
    // already has to be the complete one: a code named only after the driver had the request would
    // be missing from it.
    if (at_the_driver) {
      EXPECT_EQ(*at_the_driver, tc.named) << tc.name;
    }
  }
}

// The ID has to equal the id given to Connect for a direct request to reach that service.
entity::DriverInstanceSchema Instance(const std::string& id, bool disabled) {
  entity::DriverInstanceSchema s;
  s.ID = id;
  s.Disable = disabled;
  return s;
}

// Debug and HttpProxy pick the instance the same way but differ in their errors: Debug turns a
// failed request to the chosen instance into 130010013, while HttpProxy passes the code on as it
// is.
TEST(DirectRequests, OnlyTheFirstEnabledInstanceIsAsked) {
  Fixture f;
  auto bg = ctx::Context::Background();
  f.instances->failure = errors::New400Response(130030027, "未查到对应的驱动实例");
  EXPECT_EQ(CodeOf(f.driver->Debug(bg, "p1", "g", "x").error()), 130030027);
  EXPECT_EQ(CodeOf(f.driver->HttpProxy(bg, "p1", "g", "GET", std::nullopt, "").error()), 130030027);
  f.instances->failure = nullptr;

  f.instances->group = {Instance("off", true)};
  // With every instance disabled there is nobody to ask. Both forms answer 130010012, and here
  // Debug doesn't wrap it.
  EXPECT_EQ(CodeOf(f.driver->Debug(bg, "p1", "g", "x").error()), 130010012);
  EXPECT_EQ(CodeOf(f.driver->HttpProxy(bg, "p1", "g", "GET", std::nullopt, "").error()), 130010012);

  // The first enabled one is not connected; the second is, and is never tried.
  f.instances->group = {Instance("off", true), Instance("gone", false), Instance("up", false)};
  f.Connect<StreamKind::Debug>("up", R"({"code":200,"result":"pong"})");
  auto debug = f.driver->Debug(bg, "p1", "g", "x");
  EXPECT_EQ(CodeOf(debug.error()), 130010013);
  EXPECT_EQ(errors::Text(debug.error()), "未找到运行的驱动服务");
  EXPECT_EQ(CodeOf(f.driver->HttpProxy(bg, "p1", "g", "GET", std::nullopt, "").error()), 130010012);
  // "up" has a debug stream that would have answered, so an empty list shows that no fallback to
  // it took place.
  EXPECT_TRUE(f.core->sent.empty());

  f.instances->group = {Instance("up", false)};
  EXPECT_EQ(*f.driver->Debug(bg, "p1", "g", "x"), "pong");
}

// Covers three header inputs: none at all, an empty map, and a map with entries that must not
// reach the driver.
TEST(DirectRequests, ProxyHeadersAreSentAsJsonWithoutCredentials) {
  Fixture f;
  auto bg = ctx::Context::Background();
  f.instances->group = {Instance("s1", false)};
  f.Connect<StreamKind::HttpProxy>("s1", R"({"code":200,"result":{"status":204}})");

  EXPECT_EQ(*f.driver->HttpProxy(bg, "p1", "g", "GET", std::nullopt, "b"), json::Value::parse(R"({"status":204})"));
  // An empty string field is left out of the message's text form, so the name itself must be
  // absent.
  EXPECT_EQ(f.core->sent.back().find("headers:"), std::string::npos) << f.core->sent.back();  // empty
  EXPECT_TRUE(f.driver->HttpProxy(bg, "p1", "g", "GET", HeaderMap{}, ""));
  // An empty map is not the same as no headers: it is sent as the JSON object {}.
  EXPECT_NE(f.core->sent.back().find(R"(headers: "{}")"), std::string::npos);
  EXPECT_TRUE(f.driver->HttpProxy(bg, "p1", "g", "POST",
                                  HeaderMap{{"Authorization", {"Bearer t"}},
                                            {"cookie", {"s=1"}},
                                            {"Proxy-Authorization", {"x"}},
                                            {"Connection", {"close"}},
                                            {"Accept", {"a", "b"}}},
                                  ""));
  // Of the five headers only Accept is left, with both its values in an array. Connection is
  // dropped as well, though it holds no credentials, and the lower-case "cookie" shows that the
  // spelling of a name doesn't save it.
  EXPECT_NE(f.core->sent.back().find(R"(headers: "{\"Accept\":[\"a\",\"b\"]}")"), std::string::npos)
      << f.core->sent.back();

  // The driver's failure comes back with its own code, not wrapped.
  Fixture g;
  g.instances->group = {Instance("s1", false)};
  g.Connect<StreamKind::HttpProxy>("s1", R"({"code":404,"error":"no route"})");
  EXPECT_EQ(CodeOf(g.driver->HttpProxy(bg, "p1", "g", "GET", std::nullopt, "").error()), 130010030);
}

// Each helper starts the callback form and returns what it delivered, so the checks read like
// those of the blocking calls.
TEST(DirectRequests, CallbackFormsAnswerLikeTheBlockingOnes) {
  auto bg = ctx::Context::Background();
  // The driver answers during the send, so every callback has run when its call returns.
  auto schema = [&](Fixture& f) {
    std::optional<errors::Result<std::string>> got;
    f.driver->Schema(bg, "p1", "modbus", [&](errors::Result<std::string> r) { got = std::move(r); });
    EXPECT_TRUE(got);
    // If the callback never ran, the caller gets a plain error, for which CodeOf gives 0, and the
    // expectation above has already reported the miss.
    return got.value_or(errors::Fail(errors::Plain("no answer")));
  };
  auto debug = [&](Fixture& f) {
    std::optional<errors::Result<json::Value>> got;
    f.driver->Debug(bg, "p1", "g", "x", [&](errors::Result<json::Value> r) { got = std::move(r); });
    EXPECT_TRUE(got);
    return got.value_or(errors::Fail(errors::Plain("no answer")));
  };
  auto proxy = [&](Fixture& f) {
    std::optional<errors::Result<json::Value>> got;
    f.driver->HttpProxy(bg, "p1", "g", "GET", std::nullopt, "",
                        [&](errors::Result<json::Value> r) { got = std::move(r); });
    EXPECT_TRUE(got);
    return got.value_or(errors::Fail(errors::Plain("no answer")));
  };

  // One fixture per kind: the fake stream's driver answers for one kind.
  const std::string fails = R"({"code":500,"error":"忙"})";
  {
    Fixture f;
    f.Connect<StreamKind::Schema>("s1", fails);
    auto r = schema(f);
    // The driver's failure has 130010030 inside the exchange; Schema replaces the code and keeps
    // the text.
    EXPECT_EQ(CodeOf(r.error()), 130010013);
    EXPECT_EQ(errors::Text(r.error()), "忙");
    Fixture ok;
    ok.Connect<StreamKind::Schema>("s1", R"({"code":200,"result":"text"})");
    EXPECT_EQ(*schema(ok), "text");
  }
  {
    Fixture f;
    f.instances->group = {Instance("s1", false)};
    f.Connect<StreamKind::Debug>("s1", fails);
    EXPECT_EQ(CodeOf(debug(f).error()), 130010013);
    EXPECT_EQ(CodeOf(proxy(f).error()), 130010026);  // no proxy stream: its own code, not wrapped
    Fixture ok;
    ok.instances->group = {Instance("s1", false)};
    ok.Connect<StreamKind::Debug>("s1", R"({"code":200,"result":"pong"})");
    EXPECT_EQ(*debug(ok), "pong");
  }
  {
    Fixture f;
    f.instances->group = {Instance("s1", false)};
    f.Connect<StreamKind::HttpProxy>("s1", fails);
    // Same driver reply as in the two blocks above, but the proxy form keeps the exchange's own
    // code.
    EXPECT_EQ(CodeOf(proxy(f).error()), 130010030);
    Fixture ok;
    ok.instances->group = {Instance("s1", false)};
    ok.Connect<StreamKind::HttpProxy>("s1", R"({"code":200,"result":1})");
    EXPECT_EQ(*proxy(ok), 1);
  }
}

// A project that nobody has connected to gives empty lists, not an error. Once a service connects,
// its type and name come from the metadata of its stream.
TEST(Listings, EmptyProjectsListNothing) {
  Fixture f;
  EXPECT_TRUE(f.driver->FindDrivers("p9").empty());
  EXPECT_TRUE(f.driver->FindDriverService("p9").empty());
  EXPECT_TRUE(f.driver->FindDriverMapping("p9").empty());
  f.Connect<StreamKind::Run>("s1", "{}");
  EXPECT_EQ(f.driver->FindDrivers("p1"), (std::vector<entity::Driver>{{"modbus", "驱动一"}}));
  ASSERT_EQ(f.driver->FindDriverService("p1").size(), 1u);
  // Opening a stream doesn't count as a health check, so the service has no health time yet.
  EXPECT_FALSE(f.driver->FindDriverService("p1")[0]->HealthTime());
}

// Named twice on purpose: if each use made a new error, comparing by identity would tell the two
// apart.
TEST(Driver, ErrValNilIsOneValue) {
  EXPECT_EQ(ErrValNil, ErrValNil);
  EXPECT_EQ(CodeOf(ErrValNil), 130010020);
  EXPECT_EQ(errors::Text(ErrValNil), "原始值为空");
}

}  // namespace
}  // namespace internal::bll
