#include "internal/model/model/registry.h"

#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "service/util/timex/timex_testing.h"
#include "testkit/driversim/stream_core.h"

namespace internal::model {
namespace {

template <StreamKind K>
std::shared_ptr<StreamOf<K>> NewStream() {
  return std::make_shared<StreamOf<K>>(std::make_shared<testkit::driversim::FakeStreamCore>());
}

const MetaData kA{"p1", "modbus", "驱动一", "svc-a"};

int64_t CodeOf(const errors::Error& e) {
  const auto* r = errors::UnWrapResponse(e);
  return r ? r->Code : 0;
}

// The registry as the stream endpoints use it: streams of kA (or `meta`) added with their arrival
// numbers, and their ends.
struct Streams {
  ProjectService ps;
  std::shared_ptr<const MetaData> a = std::make_shared<const MetaData>(kA);
  const errors::Error cause = errors::Plain("driver stream closed");

  template <StreamKind K>
  std::shared_ptr<Service> Add(const std::shared_ptr<StreamOf<K>>& s, uint64_t arrival, bool* entered = nullptr,
                               std::shared_ptr<const MetaData> meta = nullptr) {
    return ps.AddStream<K>(meta ? meta : a, s, arrival, entered);
  }
  template <StreamKind K>
  Departure End(const std::shared_ptr<Service>& svc, const std::shared_ptr<StreamOf<K>>& s) {
    return ps.RemoveStream<K>(svc, s.get(), cause);
  }
  // The id's run, start and debug streams, arrived as 1, 2 and 3.
  struct Three {
    std::shared_ptr<StreamOf<StreamKind::Run>> run = NewStream<StreamKind::Run>();
    std::shared_ptr<StreamOf<StreamKind::Start>> start = NewStream<StreamKind::Start>();
    std::shared_ptr<StreamOf<StreamKind::Debug>> debug = NewStream<StreamKind::Debug>();
    std::shared_ptr<Service> svc;
  };
  Three AddThree() {
    Three t;
    t.svc = Add<StreamKind::Run>(t.run, 1);
    Add<StreamKind::Start>(t.start, 2);
    Add<StreamKind::Debug>(t.debug, 3);
    return t;
  }
  // The id as lookups find it: nullptr when it is not in the registry.
  std::shared_ptr<Service> Listed(const std::string& id = "svc-a") {
    auto found = ps.Lookup("p1")->GetServiceById(id);
    return found ? *found : nullptr;
  }
};

const Departure kStays{}, kLeaves{true, false}, kGoes{true, true};

TEST(Registry, StreamsOfOneServiceIdShareOneServiceUnderTheLatestIdentity) {
  Streams r;
  auto run1 = NewStream<StreamKind::Run>(), run2 = NewStream<StreamKind::Run>();
  bool entered = false;
  auto s = r.Add<StreamKind::Run>(run1, 1, &entered);
  EXPECT_TRUE(entered);  // a new id is in with its first stream
  EXPECT_EQ(r.Add<StreamKind::Start>(NewStream<StreamKind::Start>(), 2, &entered), s);
  EXPECT_FALSE(entered);
  EXPECT_EQ(s->GetStream<StreamKind::Run>(), run1);
  EXPECT_EQ(s->GetStream<StreamKind::Schema>(), nullptr);  // not opened yet: nothing to send on
  EXPECT_EQ(r.Listed(), s);
  const MetaData& first = s->Meta();

  // A driver restarted under another name: its streams join the id's Service and take the requests of
  // their kinds, and the Service goes by the new name.
  MetaData renamed = kA;
  renamed.DriverName = "另一个名字";
  EXPECT_EQ(r.Add<StreamKind::Run>(run2, 3, nullptr, std::make_shared<const MetaData>(renamed)), s);
  EXPECT_EQ(s->GetStream<StreamKind::Run>(), run2);
  EXPECT_EQ(s->Meta().DriverName, "另一个名字");
  EXPECT_EQ(*s->SharedMeta(), renamed);
  EXPECT_EQ(first.DriverName, "驱动一");  // what was handed out stays valid
  EXPECT_EQ(r.ps.Lookup("p1")->Drivers("p1"), (std::vector<entity::Driver>{{"modbus", "另一个名字"}}));
  // an older stream registering late does not take the name back
  EXPECT_EQ(r.Add<StreamKind::Debug>(NewStream<StreamKind::Debug>(), 2), s);
  EXPECT_EQ(s->Meta().DriverName, "另一个名字");
  EXPECT_NE(static_cast<void*>(&s->Request<StreamKind::Run>()),
            static_cast<void*>(&s->Request<StreamKind::WriteTag>()));
}

TEST(Registry, ListingsAndLookups) {
  Streams r;
  auto ds = r.ps.Lookup("p1");
  EXPECT_TRUE(ds->Drivers("p1").empty());
  EXPECT_TRUE(ds->DriverServices("p1").empty());
  EXPECT_EQ(CodeOf(ds->GetServiceById("svc-a").error()), 130010012);
  EXPECT_EQ(errors::Text(ds->GetService("p1", "modbus").error()), "未找到运行的驱动服务");
  EXPECT_EQ(r.ps.Size(), 0u);  // asking made nothing

  MetaData b = kA;
  b.ServiceId = "svc-b";
  r.Add<StreamKind::Run>(NewStream<StreamKind::Run>(), 1);
  auto b_run = NewStream<StreamKind::Run>();
  auto svc_b = r.Add<StreamKind::Run>(b_run, 2, nullptr, std::make_shared<const MetaData>(b));
  ds = r.ps.Lookup("p1");
  // Two instances of one driver type: the pair is listed twice, GetService picks either.
  EXPECT_EQ(ds->Drivers("p1"), (std::vector<entity::Driver>{{"modbus", "驱动一"}, {"modbus", "驱动一"}}));
  EXPECT_TRUE(ds->Drivers("other").empty());
  auto any = ds->GetService("p1", "modbus");
  ASSERT_TRUE(any);
  EXPECT_TRUE((*any)->Meta().ServiceId == "svc-a" || (*any)->Meta().ServiceId == "svc-b");
  EXPECT_FALSE(ds->GetService("p2", "modbus"));
  EXPECT_EQ(ds->DriverServices("p1").size(), 2u);
  auto ids = ds->Services();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), (std::set<std::string>{"svc-a", "svc-b"}));
  auto copy = ds->ServiceMap();
  EXPECT_EQ(r.End<StreamKind::Run>(svc_b, b_run), kGoes);
  EXPECT_EQ(copy.size(), 2u);  // a copy, not the live map
  EXPECT_EQ(ds->ServiceMap().size(), 1u);

  // The same service id in two projects: two Services, both found across projects.
  MetaData other = kA;
  other.ProjectId = "p2";
  r.Add<StreamKind::Debug>(NewStream<StreamKind::Debug>(), 3, nullptr, std::make_shared<const MetaData>(other));
  auto both = r.ps.GetService("svc-a");
  ASSERT_EQ(both.size(), 2u);
  EXPECT_NE(both[0], both[1]);
  EXPECT_TRUE(r.ps.GetService("nobody").empty());
  EXPECT_EQ(r.ps.Size(), 2u);
}

// A restart overlaps: the old process's streams arrived as 1 and 2, the new one's as 3 and 4, and they
// register in any order. The newest live stream of each kind wins, the old streams' ends take out only
// themselves, and the new process's own end takes the id out.
TEST(Registry, EachKindGoesToItsNewestLiveArrivalWhateverOrderTheStreamsRegisterIn) {
  struct Case {
    const char* name;
    std::vector<uint64_t> registered;  // arrivals, in the order they register
    std::vector<uint64_t> ended;       // the old streams' ends
  };
  const std::vector<Case> cases = {
      {"in arrival order", {1, 2, 3, 4}, {1, 2}},
      {"the old start stream registers late", {1, 3, 4, 2}, {2, 1}},
      {"the new process registers first", {3, 4, 1, 2}, {1, 2}},
      {"the new start stream registers before everything", {4, 1, 2, 3}, {2, 1}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Streams r;
    std::map<uint64_t, std::shared_ptr<StreamOf<StreamKind::Run>>> runs{{1, NewStream<StreamKind::Run>()},
                                                                        {3, NewStream<StreamKind::Run>()}};
    std::map<uint64_t, std::shared_ptr<StreamOf<StreamKind::Start>>> starts{{2, NewStream<StreamKind::Start>()},
                                                                            {4, NewStream<StreamKind::Start>()}};
    std::shared_ptr<Service> svc;
    for (uint64_t n : tc.registered) {
      auto s = runs.contains(n) ? r.Add<StreamKind::Run>(runs[n], n) : r.Add<StreamKind::Start>(starts[n], n);
      if (!svc) svc = s;
      ASSERT_EQ(s, svc);
      if (starts.contains(n)) s->SetGroup(n, n == 4 ? "g-new" : "g-old");
    }
    ASSERT_EQ(r.Listed(), svc);
    EXPECT_EQ(svc->GetStream<StreamKind::Run>(), runs[3]);
    EXPECT_EQ(svc->GetStream<StreamKind::Start>(), starts[4]);
    EXPECT_EQ(svc->Group(), "g-new");

    auto waiting = svc->Request<StreamKind::Run>().Add("r1");  // sent on the new run stream
    for (uint64_t n : tc.ended) {
      auto d = runs.contains(n) ? r.End<StreamKind::Run>(svc, runs[n]) : r.End<StreamKind::Start>(svc, starts[n]);
      EXPECT_EQ(d, kStays) << n;
      EXPECT_EQ(r.Listed(), svc) << n;
    }
    EXPECT_EQ(svc->GetStream<StreamKind::Run>(), runs[3]);
    EXPECT_EQ(svc->GetStream<StreamKind::Start>(), starts[4]);
    EXPECT_FALSE(svc->Closed());
    EXPECT_TRUE(svc->Request<StreamKind::Run>().Result([] {
      ::driver::RunResult rr;
      rr.set_request("r1");
      return rr;
    }()));
    EXPECT_TRUE(waiting->Wait(ctx::Context::Background()));

    EXPECT_EQ(r.End<StreamKind::Run>(svc, runs[3]), kLeaves);
    EXPECT_EQ(r.End<StreamKind::Start>(svc, starts[4]), (Departure{false, true}));  // it was out already
    EXPECT_EQ(r.ps.Size(), 0u);
  }
}

// The id's run, start and debug streams arrived as 1, 2 and 3. The start stream's end leaves its kind
// without a live stream: the id leaves the registry, and the callers waiting on any kind fail at once.
TEST(Registry, AKindLeftWithoutALiveStreamTakesTheIdOutUntilItsStreamComesBack) {
  Streams r;
  auto [run, start, debug, svc] = r.AddThree();
  auto on_run = svc->Request<StreamKind::Run>().Add("r1");
  std::optional<TableOf<StreamKind::Debug>::Queue::Outcome> on_debug;
  svc->Request<StreamKind::Debug>().Add("d1")->Then(ctx::Context::Background(),
                                                    [&](auto o) { on_debug = std::move(o); });

  ASSERT_EQ(r.End<StreamKind::Start>(svc, start), kLeaves);
  auto outcome = on_run->Wait(ctx::Context::Background());  // no deadline: the gate ends it
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().reason, WaitError::kServiceGone);
  EXPECT_EQ(outcome.error().cause, r.cause);
  ASSERT_TRUE(on_debug && !*on_debug);
  EXPECT_EQ(on_debug->error().reason, WaitError::kServiceGone);
  EXPECT_TRUE(svc->Closed());
  EXPECT_EQ(svc->Request<StreamKind::Run>().Add("r2"), nullptr);
  // Out of every lookup, with its other streams open and known.
  EXPECT_EQ(CodeOf(r.ps.Lookup("p1")->GetServiceById("svc-a").error()), 130010012);
  EXPECT_FALSE(r.ps.Lookup("p1")->GetService("p1", "modbus"));
  EXPECT_TRUE(r.ps.GetService("svc-a").empty());
  EXPECT_TRUE(r.ps.Lookup("p1")->Drivers("p1").empty());
  EXPECT_TRUE(r.ps.Lookup("p1")->ServiceMap().empty());
  EXPECT_EQ(svc->GetStream<StreamKind::Run>(), run);
  EXPECT_EQ(r.ps.Size(), 1u);

  // The debug stream ends too while the id is out; a stream of a kind that is not missing changes nothing.
  EXPECT_EQ(r.End<StreamKind::Debug>(svc, debug), kStays);
  auto run4 = NewStream<StreamKind::Run>();
  bool entered = true;
  EXPECT_EQ(r.Add<StreamKind::Run>(run4, 4, &entered), svc);
  EXPECT_FALSE(entered);
  // A new start stream: debug is still missing.
  auto start5 = NewStream<StreamKind::Start>();
  EXPECT_EQ(r.Add<StreamKind::Start>(start5, 5, &entered), svc);
  EXPECT_FALSE(entered);
  EXPECT_EQ(r.Listed(), nullptr);
  // The last missing kind brings the id back with the newest live stream of every kind.
  auto debug6 = NewStream<StreamKind::Debug>();
  EXPECT_EQ(r.Add<StreamKind::Debug>(debug6, 6, &entered), svc);
  EXPECT_TRUE(entered);
  EXPECT_EQ(r.Listed(), svc);
  EXPECT_EQ(svc->GetStream<StreamKind::Run>(), run4);
  EXPECT_EQ(svc->GetStream<StreamKind::Start>(), start5);
  EXPECT_EQ(svc->GetStream<StreamKind::Debug>(), debug6);
  EXPECT_FALSE(svc->Closed());
  EXPECT_NE(svc->Request<StreamKind::Run>().Add("r3"), nullptr);
  EXPECT_FALSE(svc->Request<StreamKind::Run>().Result([] {
    ::driver::RunResult rr;
    rr.set_request("r1");
    return rr;
  }()));  // what failed stays failed

  // The old run stream's end leaves the newer one: only itself.
  EXPECT_EQ(r.End<StreamKind::Run>(svc, run), kStays);
  EXPECT_EQ(r.End<StreamKind::Run>(svc, run), kStays);  // once only
  EXPECT_EQ(r.Listed(), svc);
}

// A restart still opening its streams when the old ones end: the id is out from the first kind left
// without a live stream, and whole again once the new process has opened every kind the old one had.
TEST(Registry, ARestartStillOpeningItsStreamsIsWholeOnceItHasOpenedThem) {
  Streams r;
  auto [old_run, old_start, old_debug, svc] = r.AddThree();
  auto new_run = NewStream<StreamKind::Run>();
  r.Add<StreamKind::Run>(new_run, 4);

  EXPECT_EQ(r.End<StreamKind::Run>(svc, old_run), kStays);
  EXPECT_EQ(r.End<StreamKind::Start>(svc, old_start), kLeaves);
  EXPECT_EQ(r.End<StreamKind::Debug>(svc, old_debug), kStays);
  bool entered = true;
  r.Add<StreamKind::Debug>(NewStream<StreamKind::Debug>(), 5, &entered);
  EXPECT_FALSE(entered);
  EXPECT_EQ(r.Listed(), nullptr);
  r.Add<StreamKind::Start>(NewStream<StreamKind::Start>(), 6, &entered);
  EXPECT_TRUE(entered);
  EXPECT_EQ(r.Listed(), svc);
  EXPECT_EQ(svc->GetStream<StreamKind::Run>(), new_run);
}

TEST(Registry, TheLastStreamsEndForgetsTheService) {
  Streams r;
  auto run = NewStream<StreamKind::Run>();
  auto svc = r.Add<StreamKind::Run>(run, 1);
  auto waiting = svc->Request<StreamKind::Run>().Add("r1");
  EXPECT_EQ(r.End<StreamKind::Run>(svc, NewStream<StreamKind::Run>()), kStays);  // not one of its streams
  ASSERT_EQ(r.End<StreamKind::Run>(svc, run), kGoes);
  EXPECT_EQ(waiting->Wait(ctx::Context::Background()).error().reason, WaitError::kServiceGone);
  EXPECT_TRUE(svc->Closed());
  EXPECT_EQ(r.ps.Size(), 0u);
  EXPECT_EQ(r.End<StreamKind::Run>(svc, run), kStays);

  // The id comes back: a Service of its own.
  bool entered = false;
  auto back = r.Add<StreamKind::Run>(NewStream<StreamKind::Run>(), 2, &entered);
  EXPECT_TRUE(entered);
  EXPECT_NE(back, svc);
  EXPECT_FALSE(back->Closed());
  EXPECT_FALSE(back->Group());
}

// Streams of two kinds ending and coming back on threads of their own: whatever the interleaving, the
// gate is open exactly while the id is in the registry.
TEST(Registry, TheGateFollowsTheRegistryWhileKindsLeaveAndComeBackAtOnce) {
  Streams r;
  auto svc = r.Add<StreamKind::Run>(NewStream<StreamKind::Run>(), NextArrival());
  r.Add<StreamKind::Start>(NewStream<StreamKind::Start>(), NextArrival());
  r.Add<StreamKind::Debug>(NewStream<StreamKind::Debug>(), NextArrival());  // the Service is never forgotten
  auto churn = [&]<StreamKind K>() {
    for (int i = 0; i < 2000; ++i) {
      auto next = NewStream<K>();
      auto current = svc->GetStream<K>();
      if (i % 2 == 0) {
        r.End<K>(svc, current);
        r.Add<K>(next, NextArrival());
      } else {
        r.Add<K>(next, NextArrival());
        r.End<K>(svc, current);
      }
      if (auto q = svc->Request<K>().Add("x")) svc->Request<K>().Delete("x");
    }
  };
  std::thread runs([&] { churn.template operator()<StreamKind::Run>(); });
  std::thread starts([&] { churn.template operator()<StreamKind::Start>(); });
  runs.join();
  starts.join();
  EXPECT_EQ(r.Listed(), svc);
  EXPECT_FALSE(svc->Closed());
  EXPECT_FALSE(svc->Request<StreamKind::Debug>().Closed());
}

TEST(Registry, ServiceRendersHealthTimeAndIdentityOnly) {
  service::timex::testing::ScopedTZ tz("Asia/Shanghai");
  Service s(std::make_shared<const MetaData>(kA));
  EXPECT_EQ(
      *json::Marshal(s),
      R"({"HealthTime":null,"Meta":{"projectId":"p1","driverId":"modbus","driverName":"驱动一","serviceId":"svc-a"}})");
  s.SetHealthTime(ctx::Time(std::chrono::seconds(1700000000)) + std::chrono::milliseconds(250));
  EXPECT_EQ(
      *json::Marshal(s),
      R"({"HealthTime":"2023-11-15T06:13:20.25+08:00","Meta":{"projectId":"p1","driverId":"modbus","driverName":"驱动一","serviceId":"svc-a"}})");
  std::vector<std::shared_ptr<Service>> none;
  EXPECT_EQ(*json::Marshal(none), "[]");
}

}  // namespace
}  // namespace internal::model
