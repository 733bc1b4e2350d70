#include "internal/model/model/registry.h"

#include <set>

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

TEST(Registry, StreamsOfOneServiceIdShareOneServiceUnderTheLatestIdentity) {
  ProjectService ps;
  auto ds = ps.Get("p1");
  EXPECT_EQ(ps.Get("p1"), ds);

  auto run1 = NewStream<StreamKind::Run>(), run2 = NewStream<StreamKind::Run>();
  auto s = ds->AddRunStreamServer(kA, run1);
  EXPECT_EQ(ds->AddStartStreamServer(kA, NewStream<StreamKind::Start>()), s);
  EXPECT_EQ(s->GetRunStreamServer(), run1);
  EXPECT_EQ(s->GetSchemaStreamServer(), nullptr);
  const MetaData& first = s->Meta();

  // A driver restarted under another name: its streams join the id's Service and take the requests of
  // their kinds, and the Service goes by the new name.
  MetaData renamed = kA;
  renamed.DriverName = "另一个名字";
  EXPECT_EQ(ds->AddRunStreamServer(renamed, run2), s);
  EXPECT_EQ(s->GetRunStreamServer(), run2);
  EXPECT_EQ(s->Meta().DriverName, "另一个名字");
  EXPECT_EQ(*s->SharedMeta(), renamed);
  EXPECT_EQ(first.DriverName, "驱动一");  // what was handed out stays valid
  EXPECT_EQ(ds->Drivers("p1"), (std::vector<entity::Driver>{{"modbus", "另一个名字"}}));

  s->AddRunStreamServer(run1);  // a Service's own slot is simply replaced
  EXPECT_EQ(s->GetRunStreamServer(), run1);
  s->DeleteStartStreamServer();
  EXPECT_EQ(s->GetStartStreamServer(), nullptr);
  EXPECT_EQ(&s->GetRunRequest(), &s->Request<StreamKind::Run>());
  EXPECT_NE(static_cast<void*>(&s->GetRunRequest()), static_cast<void*>(&s->GetWriteTagRequest()));
}

TEST(Registry, ListingsAndLookups) {
  ProjectService ps;
  auto ds = ps.Get("p1");
  EXPECT_TRUE(ds->Drivers("p1").empty());
  EXPECT_TRUE(ds->DriverServices("p1").empty());
  EXPECT_EQ(CodeOf(ds->GetServiceById("svc-a").error()), 130010012);
  EXPECT_EQ(errors::Text(ds->GetService("p1", "modbus").error()), "未找到运行的驱动服务");

  MetaData b = kA;
  b.ServiceId = "svc-b";
  ds->AddRunStreamServer(kA, NewStream<StreamKind::Run>());
  ds->AddRunStreamServer(b, NewStream<StreamKind::Run>());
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
  ds->DeleteService("svc-b");
  EXPECT_EQ(copy.size(), 2u);  // a copy, not the live map
  EXPECT_EQ(ds->ServiceMap().size(), 1u);

  // The same service id in two projects: two Services, both found across projects.
  MetaData other = kA;
  other.ProjectId = "p2";
  ps.Get("p2")->AddDebugStreamServer(other, NewStream<StreamKind::Debug>());
  auto both = ps.GetService("svc-a");
  ASSERT_EQ(both.size(), 2u);
  EXPECT_NE(both[0], both[1]);
  EXPECT_TRUE(ps.GetService("nobody").empty());
}

TEST(Registry, AStaleStreamEndLeavesTheReconnectedServiceAlone) {
  ProjectService ps;
  auto ds = ps.Get("p1");
  auto old = ds->AddRunStreamServer(kA, NewStream<StreamKind::Run>());
  auto waiting = old->GetRunRequest().Add("r1");
  auto cause = errors::Plain("driver stream closed");

  EXPECT_TRUE(ds->DeleteService("svc-a", old.get(), cause));  // the run stream ended
  auto outcome = waiting->Wait(ctx::Context::Background());   // fails at once, no deadline needed
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().reason, WaitError::kServiceGone);
  EXPECT_TRUE(old->Closed());
  EXPECT_EQ(old->GetStartRequest().Add("r2"), nullptr);

  auto fresh = ds->AddRunStreamServer(kA, NewStream<StreamKind::Run>());
  EXPECT_NE(fresh, old);
  EXPECT_EQ(fresh->GetStartStreamServer(), nullptr);           // only the reconnected stream's slot is filled
  EXPECT_FALSE(ds->DeleteService("svc-a", old.get(), cause));  // e.g. the old start stream ends late
  EXPECT_EQ(*ds->GetServiceById("svc-a"), fresh);
  EXPECT_FALSE(fresh->Closed());
  EXPECT_FALSE(ds->DeleteService("nobody"));
}

// The stream's end, as the provider reports it.
template <StreamKind K>
bool Gone(ProjectService& ps, const std::shared_ptr<Service>& svc, const std::shared_ptr<StreamOf<K>>& s) {
  return ps.RemoveStream<K>("p1", "svc-a", svc, s.get(), errors::Plain("driver stream closed"));
}

TEST(Registry, EachKindGoesToItsNewestArrivalAndAStreamEndTakesOnlyItself) {
  ProjectService ps;
  auto meta = std::make_shared<const MetaData>(kA);
  auto old_run = NewStream<StreamKind::Run>(), new_run = NewStream<StreamKind::Run>();
  auto old_start = NewStream<StreamKind::Start>(), new_start = NewStream<StreamKind::Start>();
  auto svc = ps.AddStream<StreamKind::Run>(meta, old_run, 1);
  EXPECT_EQ(ps.AddStream<StreamKind::Run>(meta, new_run, 3), svc);
  EXPECT_EQ(ps.AddStream<StreamKind::Start>(meta, new_start, 4), svc);
  EXPECT_EQ(ps.AddStream<StreamKind::Start>(meta, old_start, 2), svc);  // arrived earlier, registers late
  EXPECT_EQ(svc->GetRunStreamServer(), new_run);
  EXPECT_EQ(svc->GetStartStreamServer(), new_start);

  EXPECT_FALSE(Gone<StreamKind::Start>(ps, svc, new_start));  // the next newest takes over
  EXPECT_EQ(svc->GetStartStreamServer(), old_start);
  EXPECT_FALSE(Gone<StreamKind::Run>(ps, svc, old_run));  // an older stream's end changes nothing for the newer one
  EXPECT_EQ(svc->GetRunStreamServer(), new_run);
  // the kind's last stream: its waiters fail at once, the Service stays for the other kinds
  auto on_start = svc->GetStartRequest().Add("s1");
  EXPECT_FALSE(Gone<StreamKind::Start>(ps, svc, old_start));
  EXPECT_EQ(svc->GetStartStreamServer(), nullptr);
  auto start_outcome = on_start->Wait(ctx::Context::Background());
  ASSERT_FALSE(start_outcome);
  EXPECT_EQ(start_outcome.error().reason, WaitError::kServiceGone);
  EXPECT_NE(svc->GetStartRequest().Add("s2"), nullptr);
  EXPECT_FALSE(Gone<StreamKind::Start>(ps, svc, old_start));  // once only
  EXPECT_FALSE(svc->Closed());
  EXPECT_EQ(*ps.Lookup("p1")->GetServiceById("svc-a"), svc);

  // The last stream's end takes the Service out, and its waiters fail at once.
  auto waiting = svc->GetRunRequest().Add("r1");
  EXPECT_TRUE(Gone<StreamKind::Run>(ps, svc, new_run));
  auto outcome = waiting->Wait(ctx::Context::Background());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().reason, WaitError::kServiceGone);
  EXPECT_TRUE(svc->Closed());
  EXPECT_TRUE(svc->Empty());
  EXPECT_EQ(ps.Size(), 0u);

  // The id comes back: a Service of its own.
  auto back = ps.AddStream<StreamKind::Run>(meta, NewStream<StreamKind::Run>(), 5);
  EXPECT_NE(back, svc);
  EXPECT_FALSE(back->Closed());
}

TEST(Registry, ServiceRendersHealthTimeAndIdentityOnly) {
  service::timex::testing::ScopedTZ tz("Asia/Shanghai");
  Service s(kA);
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
