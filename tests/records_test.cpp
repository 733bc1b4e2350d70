// What drivers report (events, instruction status changes, table data) showing up in the HTTP lists
// and at the platform.
#include "tests/harness.h"

#include "testkit/wait.h"

namespace tests {
namespace {

using namespace std::chrono_literals;
using sim::Reply;
using sim::StreamKind;

// Fixture with one connected driver and one device the platform knows by name. The tests speak as
// the driver through its simulator, then read the outcome back over HTTP or from the platform's
// recorded updates.
class Records : public E2E {
 protected:
  void SetUp() override {
    E2E::SetUp();
    // A fatal assertion inside a called function returns only from that function, so SetUp has to
    // look for it itself. Without this the lines below would go on with no driver connected.
    if (HasFatalFailure()) return;
    ConnectOne(1, "pumps");
    if (HasFatalFailure()) return;
    device = table + "-d0";
    // The platform's answers are seeded before any report. The names given here are in none of the
    // reports, so a test that finds "Pump 1" in a list knows it was looked up.
    P().commands.SetSchema(table, {{"id", table}, {"name", "Pumps"}});
    P().commands.SetRecords(table, {{{"id", device}, {"name", "Pump 1"}}});
    P().commands.SetCommands(table, device, {{{"name", "start"}}});
  }

  ::driver::Response Report(grpc::Status (sim::Driver::*rpc)(const ::driver::Request&, ::driver::Response*),
                            const json::Value& data) {
    ::driver::Request rq;
    rq.set_project(project);
    rq.set_data(data.dump());
    ::driver::Response rp;
    // Calls whichever simulator method the caller passed, so one helper serves events, status logs
    // and table data.
    auto st = (driver->Sim().*rpc)(rq, &rp);
    // Only the transport's status is checked here. Whether the service accepted the report is in
    // the response's own status, which each caller asserts.
    EXPECT_TRUE(st.ok()) << st.error_message();
    return rp;
  }

  std::string device;
};

TEST_F(Records, DriverEventsShowInTheEventList) {
  // 2026-01-02T03:04:05.678Z; the list shows whole seconds
  const int64_t ms = 1767323045678;
  auto rp =
      Report(&sim::Driver::Event,
             {{"table", table}, {"id", device}, {"eventId", "overheat"}, {"time", ms}, {"data", {{"temp", 91.5}}}});
  ASSERT_TRUE(rp.status()) << rp.ShortDebugString();
  // This event differs on purpose: it gives no time, and its data is a bare number instead of an
  // object. It must still sort after the first one.
  rp = Report(&sim::Driver::Event, {{"table", table}, {"id", device}, {"eventId", "cooled"}, {"data", 60}});
  ASSERT_TRUE(rp.status()) << rp.ShortDebugString();

  // Sorting by ascending time fixes the positions that the indexed checks below rely on.
  auto r = Get("/driver/event", {{"sort", {{"time", 1}}}, {"withCount", true}});
  EXPECT_EQ(r.Header("count"), "2");
  auto events = Service::Json(r);
  ASSERT_EQ(events.size(), 2u) << r.body;
  EXPECT_EQ(events[0]["event"], "overheat");
  EXPECT_EQ(events[0]["time"], "2026-01-02T03:04:05Z");
  EXPECT_EQ(events[0]["table"]["id"], table);
  EXPECT_EQ(events[0]["tableData"], json::Value({{"id", device}, {"name", "Pump 1"}})) << r.body;
  EXPECT_EQ(events[0]["data"], json::Value({{"temp", 91.5}})) << r.body;
  EXPECT_EQ(events[1]["event"], "cooled");
  EXPECT_EQ(events[1]["data"], 60);

  // one event read by its id
  auto one = S().Http("GET", "/driver/event/" + events[1]["id"].get<std::string>(), project);
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(Service::Json(one)["tableData"]["name"], "Pump 1");

  // an event of a table the platform does not know is refused and not stored
  ::driver::Request bad;
  bad.set_project(project);
  bad.set_data(json::Value({{"table", "no-such-table"}, {"id", device}, {"eventId", "x"}}).dump());
  ::driver::Response refused;
  auto st = driver->Sim().Event(bad, &refused);
  // A refusal is not a failed call: the RPC itself ends OK, and the refusal is carried in the
  // response's status and code.
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_FALSE(refused.status());
  EXPECT_EQ(refused.code(), 130020009) << refused.ShortDebugString();
  EXPECT_EQ(Get("/driver/event", {{"withCount", true}}).Header("count"), "2");
}

TEST_F(Records, StatusReportsJoinTheirInstructionRecord) {
  // The script must be in place before the command is posted, since the HTTP request is answered
  // with what the driver returns.
  driver->Sim().SetScript(StreamKind::Run, [](const google::protobuf::Message&) { return Reply::Result("true"); });
  auto r = S().Http("POST", "/driver/driver/command", project,
                    json::Value({{"table", table}, {"tableData", device}, {"name", "start"}}).dump());
  ASSERT_EQ(r.status, 200) << r.body;
  auto runs = driver->Sim().Received(StreamKind::Run);
  ASSERT_EQ(runs.size(), 1u);
  // Received hands out generic messages; the cast holds because those of the Run stream are
  // RunRequests. The serial number is the key that ties the driver's later report to this command.
  const std::string serial = static_cast<const ::driver::RunRequest&>(*runs[0]).serialno();
  // the service's own status log follows the answer
  json::Value own;
  // The service's log may be stored after the HTTP answer, so it is polled for. Going on without
  // it could leave the record with one joined log instead of two.
  ASSERT_TRUE(testkit::Eventually(
      [&] {
        own = Service::Json(Get("/driver/instructLog", {{"filter", {{"type", "驱动管理"}}}}));
        return own.is_array() && !own.empty();
      },
      10s))
      << own.dump();

  // the driver reports how the instruction went on, later than the service's own status log
  const int64_t later =
      (std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()) + 60s)
          .count();
  // The time lies 60 s ahead of now, so this log sorts after the service's own however close
  // together the two are written.
  auto rp = Report(&sim::Driver::CommandLog,
                   {{"serialNo", serial}, {"status", "已完成"}, {"desc", "valve open"}, {"time", later}});
  ASSERT_TRUE(rp.status()) << rp.ShortDebugString();

  auto logs = Service::Json(Get("/driver/instructLog", {{"filter", {{"type", "驱动"}}},
                                                        {"project", {{"serialNo", 1}, {"status", 1}, {"desc", 1}}}}));
  // The filter value 驱动 is also the beginning of 驱动管理, the type of the service's own log. A single
  // hit shows that the type is matched whole, not by prefix.
  ASSERT_EQ(logs.size(), 1u) << logs.dump();
  EXPECT_EQ(logs[0]["serialNo"], serial);
  EXPECT_EQ(logs[0]["status"], "已完成");
  EXPECT_EQ(logs[0]["desc"], "valve open");

  // the instruction record lists both status logs of its serial number, in time order
  auto records = Service::Json(Get("/driver/instruct", {{"project", {{"logs", 1}, {"command", 1}}}}));
  ASSERT_EQ(records.size(), 1u) << records.dump();
  auto joined = records[0]["logs"];
  ASSERT_EQ(joined.size(), 2u) << records.dump();
  EXPECT_EQ(joined[0]["type"], "驱动管理");
  EXPECT_EQ(joined[0]["status"], "成功");
  EXPECT_EQ(joined[1]["type"], "驱动");
  EXPECT_EQ(joined[1]["status"], "已完成");
}

TEST_F(Records, TableDataFromTheDriverReachesThePlatform) {
  auto rp = Report(&sim::Driver::UpdateTableData, {{"table", table}, {"id", device}, {"data", {{"rpm", 1450}}}});
  ASSERT_TRUE(rp.status()) << rp.ShortDebugString();
  auto updates = P().commands.Updates(project);
  // Read without polling: the update has to be at the platform by the time the driver's call is
  // answered.
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].table, table);
  EXPECT_EQ(updates[0].id, device);
  EXPECT_EQ(updates[0].data, json::Value({{"rpm", 1450}}));

  // the driver's own device lookup answers the device's settings
  ::driver::TableDataRequest rq;
  rq.set_projectid(project);
  rq.set_service(id);
  rq.set_driverid(g.driverType);
  rq.set_tableid(table);
  rq.set_tabledataid(device);
  ::driver::Response found;
  auto st = driver->Sim().FindTableData(rq, &found);
  ASSERT_TRUE(st.ok()) << st.error_message();
  ASSERT_TRUE(found.status()) << found.ShortDebugString();
  // The result field holds the device as JSON text, so it is parsed before its members are
  // compared.
  auto cfg = json::Value::parse(found.result());
  EXPECT_EQ(cfg["id"], device);
  // The record seeded in SetUp has only an id and a name, so these settings cannot come from
  // there.
  EXPECT_EQ(cfg["device"]["settings"], json::Value({{"addr", 0}})) << found.result();
}

}  // namespace
}  // namespace tests
