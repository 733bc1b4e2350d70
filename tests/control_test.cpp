// The driver control routes that list, ask and forward: connected services before and after a health
// check, placements, a driver's schema, debug data, the HTTP proxy, the instance service over gRPC,
// reloads over HTTP and package installation through the operations service.
#include "tests/harness.h"

#include <ctime>

#include "testkit/wait.h"

namespace tests {
namespace {

using namespace std::chrono_literals;
using sim::Reply;
using sim::StreamKind;

// Every test here starts with one table of one device, an instance named "press" and its simulated
// driver, whose first start configuration has already arrived.
class Control : public E2E {
 protected:
  void SetUp() override {
    E2E::SetUp();
    // A failed ASSERT inside a called function returns from that function alone, so each step is
    // checked here before the next one uses what it set.
    if (HasFatalFailure()) return;
    ConnectOne(1, "press");
    if (HasFatalFailure()) return;
    // NewGroup numbers devices from zero below their table, so for project "p" the table is "p-t0"
    // and this is "p-t0-d0".
    device = table + "-d0";
  }
  // The current year in UTC, the program's zone.
  static std::string hc_year() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    // tm_year counts from 1900: the year 2030 is held as 130 and comes out as "2030".
    return std::to_string(1900 + tm.tm_year);
  }

  std::string device;
};

TEST_F(Control, ServiceListBeforeAndAfterAHealthCheck) {
  auto list = Service::Json(Get("/driver/driver/serviceList"));
  ASSERT_EQ(list.size(), 1u) << list.dump();
  // The driver is connected but has not sent a health check yet, so its entry is listed with a
  // null time.
  EXPECT_TRUE(list[0]["HealthTime"].is_null()) << list.dump();
  EXPECT_EQ(
      list[0]["Meta"],
      json::Value({{"projectId", project}, {"driverId", g.driverType}, {"driverName", "press"}, {"serviceId", id}}));

  driver::HealthCheckResponse hc;
  ASSERT_TRUE(driver->HealthCheck(&hc).ok());
  ASSERT_EQ(hc.status(), driver::HealthCheckResponse::SERVING);
  list = Service::Json(Get("/driver/driver/serviceList"));
  ASSERT_EQ(list.size(), 1u);
  ASSERT_TRUE(list[0]["HealthTime"].is_string()) << list.dump();
  // The exact moment of the check is not known to the test, so just the leading four characters,
  // the year, are compared.
  EXPECT_EQ(list[0]["HealthTime"].get<std::string>().substr(0, 4), hc_year()) << list.dump();

  EXPECT_EQ(Service::Json(Get("/driver/driver/list")),
            json::Value::parse(json::Value::array({{{"id", g.driverType}, {"name", "press"}}}).dump()));
  // The nested braces build an object from table to device to an array of service ids, such as
  // {"p-t0": {"p-t0-d0": ["<id>"]}}.
  EXPECT_EQ(Service::Json(Get("/driver/driver/serviceMapping")), json::Value({{table, {{device, {id}}}}}));

  // a reload asked for over HTTP sends the start configuration again
  auto r = S().Http("POST", "/driver/driver/" + g.id + "/change/config", project);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Service::Json(r), json::Value({{"status", "OK"}}));
  // WaitStarts counts from the driver's creation and SetUp already waited for the first start, so
  // two are needed to prove that the request caused another.
  EXPECT_TRUE(driver->WaitStarts(2));
  // of a group without instances: the reload's error
  r = S().Http("POST", "/driver/driver/no-such-group/change/config", project);
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(Service::Json(r).value("code", 0), 130030027) << r.body;
}

TEST_F(Control, SchemaIsSentAsItsDriverWroteIt) {
  // an apostrophe and a project placeholder stay as they are
  const std::string text = "module.exports = { title: 'Press', icon: '/__project_id__/press.svg' }";
  // The driver answers with the text as a JSON string, in quotes and escaped; the route has to
  // undo that, as the raw body is compared with the plain text below.
  driver->Sim().SetScript(StreamKind::Schema,
                          [&](const google::protobuf::Message&) { return Reply::Result(json::Value(text).dump()); });
  auto r = Get("/driver/driver/" + g.driverType + "/schema");
  EXPECT_EQ(r.body, text);
  EXPECT_EQ(r.Header("content-type"), "application/javascript; charset=UTF-8");
  EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");

  // no connected driver of that type
  r = S().Http("GET", "/driver/driver/no-such-driver/schema", project);
  // Http is called directly for the refusals because Get would itself fail the test on a status
  // other than 200.
  EXPECT_EQ(r.status, 400);
  auto body = Service::Json(r);
  EXPECT_EQ(body.value("code", 0), 130010013) << r.body;
  EXPECT_NE(r.body.find("未找到运行的驱动服务"), std::string::npos) << r.body;
}

TEST_F(Control, DebugDataReachesTheGroupsDriver) {
  // The cast is unchecked: it relies on the debug stream handing its script a driver::Debug
  // message. Echoing the data under "seen" shows that the posted body arrived unchanged.
  driver->Sim().SetScript(StreamKind::Debug, [](const google::protobuf::Message& m) {
    const auto& d = static_cast<const ::driver::Debug&>(m);
    return Reply::Result(json::Value({{"seen", d.data()}}).dump());
  });
  auto r = S().Http("POST", "/driver/driver/" + g.id + "/debug", project, "read coil 7");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Service::Json(r), json::Value({{"seen", "read coil 7"}}));
  // the driver's failure, wrapped
  driver->Sim().SetScript(StreamKind::Debug,
                          [](const google::protobuf::Message&) { return Reply::Error(500, "coil busy"); });
  r = S().Http("POST", "/driver/driver/" + g.id + "/debug", project, "x");
  // The driver's own code 500 does not become the HTTP status: the caller sees 400 and the
  // service's code, with the driver's words kept in the body.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Service::Json(r).value("code", 0), 130010013) << r.body;
  EXPECT_NE(r.body.find("coil busy"), std::string::npos) << r.body;
}

TEST_F(Control, HttpProxyForwardsTheBodyButNoCredentials) {
  // The script returns the type and body it was given, so one answer checks both the query
  // parameter and the forwarded data.
  driver->Sim().SetScript(StreamKind::HttpProxy, [](const google::protobuf::Message& m) {
    const auto& p = static_cast<const ::driver::HttpProxyRequest&>(m);
    return Reply::Result(json::Value({{"type", p.type()}, {"body", p.data()}}).dump());
  });
  // The body is not JSON and holds a control character, which the driver's JSON answer can carry
  // only as an escape; the comparison after parsing shows that it survives both ways.
  auto r = S().Http("POST", "/driver/driver/httpProxy?groupId=" + g.id + "&type=plc", project, "raw\x01bytes",
                    {"X-Plc-Slot: 3", "Cookie: session=secret"});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Service::Json(r), json::Value({{"type", "plc"}, {"body", "raw\x01bytes"}}));

  auto got = driver->Sim().Received(StreamKind::HttpProxy);
  // Exactly one request must have arrived, which also makes the access to the first element valid.
  ASSERT_EQ(got.size(), 1u);
  const auto& p = static_cast<const ::driver::HttpProxyRequest&>(*got[0]);
  auto headers = json::Value::parse(p.headers());
  ASSERT_TRUE(headers.is_object()) << p.headers();
  bool slot = false;
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    std::string name = it.key();
    // HTTP header names are case-insensitive, so they are lowered before comparing. The cast to
    // unsigned char is needed because tolower is undefined for negative values.
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(name, "authorization") << p.headers();
    EXPECT_NE(name, "cookie") << p.headers();
    // Each header name maps to an array of values, so "X-Plc-Slot: 3" is expected as ["3"].
    if (name == "x-plc-slot") slot = it.value() == json::Value::array({"3"});
  }
  EXPECT_TRUE(slot) << p.headers();
  // Token caches by project and user, so this is the very token Http sent; searching the whole
  // text finds it under whatever header name it might be passed on.
  EXPECT_EQ(p.headers().find(S().Token(project)), std::string::npos);

  // the same over gRPC, as a platform service calls it
  ::driver::ClientHttpProxyRequest rq;
  rq.set_projectid(project);
  rq.set_groupid(g.id);
  rq.set_type("plc");
  rq.set_data("from a service");
  ::api::Response rp;
  auto cc = S().CallContext(project);
  auto st = S().Drivers().HttpProxy(cc.get(), rq, &rp);
  // Two results are checked: the gRPC status tells whether the call got through, and the status in
  // the response whether the service fulfilled it.
  ASSERT_TRUE(st.ok()) << st.error_message();
  ASSERT_TRUE(rp.status()) << rp.ShortDebugString();
  EXPECT_EQ(json::Value::parse(rp.result()), json::Value({{"type", "plc"}, {"body", "from a service"}}));
}

TEST_F(Control, InstanceServiceOverGrpc) {
  // Takes a pointer to a stub method, so one helper serves create, get, query, update and delete.
  // Each call gets its own context because a gRPC ClientContext cannot be reused. Only the
  // transport is checked here; the response's status is left to the caller.
  auto call = [&](auto method, const auto& rq) {
    ::api::Response rp;
    auto cc = S().CallContext(project);
    auto st = (S().Instances().*method)(cc.get(), rq, &rp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return rp;
  };
  using Stub = driver::DriverInstanceService::Stub;
  ::api::CreateRequest create;
  create.set_data(InstanceBody(g, "press-2").dump());
  auto made = call(&Stub::Create, create);
  ASSERT_TRUE(made.status()) << made.ShortDebugString();
  // the instance as the create completed it: its new id, the caller as its creator
  auto created = json::Value::parse(made.result());
  std::string second = created.value("id", "");
  ASSERT_EQ(second.size(), 24u) << made.result();
  // CallContext names no user, so the token is made for Token's default, "e2e-user".
  EXPECT_EQ(created["user"]["id"], "e2e-user") << made.result();

  ::api::GetOrDeleteRequest get;
  get.set_id(second);
  auto one = call(&Stub::Get, get);
  ASSERT_TRUE(one.status()) << one.ShortDebugString();
  auto rec = json::Value::parse(one.result());
  EXPECT_EQ(rec["name"], "press-2");
  EXPECT_EQ(rec["groupId"], g.id);

  ::api::QueryRequest q;
  q.set_query(json::Value({{"filter", {{"groupId", g.id}}}}).dump());
  auto all = call(&Stub::Query, q);
  ASSERT_TRUE(all.status()) << all.ShortDebugString();
  // The group holds "press" from SetUp and "press-2" from above, hence two.
  EXPECT_EQ(json::Value::parse(all.result()).size(), 2u) << all.result();

  // the instance service's view is the HTTP one
  auto r = Get("/driver/driverInstance/" + second);
  EXPECT_EQ(Service::Json(r)["name"], "press-2");

  ::api::UpdateRequest up;
  up.set_id(second);
  up.set_data(json::Value({{"disable", true}}).dump());
  auto changed = call(&Stub::Update, up);
  ASSERT_TRUE(changed.status()) << changed.ShortDebugString();
  EXPECT_EQ(json::Value::parse(call(&Stub::Get, get).result())["disable"], true);

  // Get and Delete share one request type, so the message that read the instance also deletes it.
  auto gone = call(&Stub::Delete, get);
  ASSERT_TRUE(gone.status()) << gone.ShortDebugString();
  EXPECT_EQ(gone.result(), R"({"status":"ok"})");
  // The same query now finds only the instance from SetUp.
  EXPECT_EQ(json::Value::parse(call(&Stub::Query, q).result()).size(), 1u);
}

TEST_F(Control, PackagesListedAndInstalledThroughTheSignedOperationsService) {
  P().ops.SetDrivers({{{"name", "Modbus"}, {"driverId", "modbus"}, {"version", "2.1.0"}}});
  auto r = Get("/driver/driver");
  EXPECT_EQ(r.Header("count"), "1");
  auto list = Service::Json(r);
  ASSERT_EQ(list.size(), 1u) << r.body;
  EXPECT_EQ(list[0]["driverId"], "modbus");

  // the body's project and group are replaced by the request's project and the instance's group
  r = S().Http("POST", "/driver/driver/install", project,
               json::Value({{"id", "modbus"},
                            {"projectId", "someone-else"},
                            {"url", "http://packages.local/modbus-2.1.0.tgz"},
                            {"instanceId", id},
                            {"groupId", "wrong"}})
                   .dump());
  ASSERT_EQ(r.status, 200) << r.body;
  std::string job = Service::Json(r).value("id", "");
  ASSERT_FALSE(job.empty()) << r.body;

  // Stays null when no request matches, which the is_object assertion after the loop turns into a
  // readable failure.
  json::Value sent;
  bool signed_ = false;
  for (const auto& q : P().ops.Requests()) {
    if (q.method != "POST" || q.path != "/api/backend/driver/install") continue;
    auto body = json::Value::parse(q.body, nullptr, false);
    if (body.value("instanceId", "") != id) continue;
    sent = body;
    signed_ = q.signatureValid;
  }
  ASSERT_TRUE(sent.is_object()) << "no install request for the instance";
  EXPECT_TRUE(signed_);
  EXPECT_EQ(sent["projectId"], project);
  EXPECT_EQ(sent["groupId"], g.id);
  EXPECT_EQ(sent["url"], "http://packages.local/modbus-2.1.0.tgz");

  P().ops.SetInstallInfo(job, {{"id", job}, {"download", {{"progress", 100}, {"url", "u"}, {"err", ""}}}});
  auto info = Service::Json(Get("/driver/installInfo/" + job));
  EXPECT_EQ(info["id"], job);
  EXPECT_EQ(info["download"]["progress"], 100) << info.dump();

  // an instance that does not exist is refused before anything is sent
  size_t before = P().ops.Requests().size();
  r = S().Http("POST", "/driver/driver/install", project,
               json::Value({{"id", "modbus"}, {"instanceId", "000000000000000000000000"}}).dump());
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(Service::Json(r).value("code", 0), 130010056) << r.body;
  // An unchanged request count shows that the refusal came from the service itself and not from
  // the operations service.
  EXPECT_EQ(P().ops.Requests().size(), before);
}

}  // namespace
}  // namespace tests
