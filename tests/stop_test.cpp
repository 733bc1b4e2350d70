// A stop whatever the store and the platform do: a statement that waits on a lock another client holds,
// a store that answers nothing at all, a platform that does not answer the commands' lookups. The
// callers are answered, and the program ends with status 0 within a few seconds of SIGTERM; what is
// still stuck then is left behind.
#include "tests/harness.h"

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <mysql.h>

#include <future>

#include <fmt/format.h>

#include "service/ormdb/ormdb_testing.h"
#include "testkit/binary/proxy.h"
#include "testkit/wait.h"

namespace tests {
namespace {

using namespace std::chrono_literals;
using sim::Reply;
using sim::StreamKind;

// The drain and settle times of the HTTP server (1 s and 0.5 s) and a little more.
constexpr auto kStopLimit = 5s;

// A session of the test's own on a test server, to lock what the program reads.
class Session {
 public:
  virtual ~Session() = default;
  virtual bool Exec(const std::string& sql) = 0;
  // The first column of the first row of a query, "" on an error.
  virtual std::string Scalar(const std::string& sql) = 0;
  static std::unique_ptr<Session> Open(const std::string& type);
};

class PgSession final : public Session {
 public:
  PgSession() {
    const char* dsn = std::getenv("DRIVER_TEST_PG");
    conn_ = PQconnectdb(dsn ? dsn : "");
    EXPECT_EQ(PQstatus(conn_), CONNECTION_OK) << PQerrorMessage(conn_);
  }
  ~PgSession() override { PQfinish(conn_); }
  bool Exec(const std::string& sql) override {
    PGresult* r = PQexec(conn_, sql.c_str());
    bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    EXPECT_TRUE(ok) << sql << ": " << PQerrorMessage(conn_);
    PQclear(r);
    return ok;
  }
  std::string Scalar(const std::string& sql) override {
    PGresult* r = PQexec(conn_, sql.c_str());
    std::string out = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    return out;
  }

 private:
  PGconn* conn_ = nullptr;
};

class MySession final : public Session {
 public:
  MySession() {
    std::string addr = std::getenv("DRIVER_TEST_MYSQL") ? std::getenv("DRIVER_TEST_MYSQL") : "";
    auto colon = addr.rfind(':');
    conn_ = mysql_init(nullptr);
    EXPECT_NE(mysql_real_connect(conn_, addr.substr(0, colon).c_str(), "test", "test", "test",
                                 static_cast<unsigned>(std::stoi(addr.substr(colon + 1))), nullptr, 0),
              nullptr)
        << mysql_error(conn_);
  }
  ~MySession() override { mysql_close(conn_); }
  bool Exec(const std::string& sql) override {
    bool ok = mysql_query(conn_, sql.c_str()) == 0;
    EXPECT_TRUE(ok) << sql << ": " << mysql_error(conn_);
    if (MYSQL_RES* r = mysql_store_result(conn_)) mysql_free_result(r);
    return ok;
  }
  std::string Scalar(const std::string& sql) override {
    if (mysql_query(conn_, sql.c_str()) != 0) return "";
    MYSQL_RES* r = mysql_store_result(conn_);
    if (!r) return "";
    MYSQL_ROW row = mysql_fetch_row(r);
    std::string out = row && row[0] ? row[0] : "";
    mysql_free_result(r);
    return out;
  }

 private:
  MYSQL* conn_ = nullptr;
};

std::unique_ptr<Session> Session::Open(const std::string& type) {
  if (type == "mysql") return std::make_unique<MySession>();
  return std::make_unique<PgSession>();
}

// Each case stops its program, so each starts one of its own.
class Stop : public E2E {
 protected:
  static void SetUpTestSuite() {}
  void Start(Options o) {
    StartService(std::move(o));
    E2E::SetUp();
  }
  void SetUp() override {}

  // An instruction record of the project, so that its tables exist.
  void Record() {
    json::Value body = {{"table", {{"id", "tbl-" + project}}},
                        {"tableData", {{{"id", "dev-" + project}}}},
                        {"command", {{"table", "tbl-" + project}, {"tableData", "dev-" + project}, {"name", "x"}}},
                        {"time", "2026-01-02T03:04:05Z"}};
    auto r = S().Http("POST", "/driver/instruct", project, body.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  std::future<testkit::http::Reply> ListRecords() {
    return std::async(std::launch::async, [this] { return S().Http("GET", "/driver/instruct", project); });
  }
  // The statements on the project's table `table` that wait on a lock: this test's alone, whatever the
  // tests beside it hold on the same server.
  int Waiting(Session& watcher, const std::string& type, const std::string& table) const {
    return std::atoi(
        watcher
            .Scalar(type == "mysql"
                        ? fmt::format("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE STATE LIKE "
                                      "'Waiting for table%' AND INSTR(INFO, '`{}`.`{}`') > 0",
                                      project, table)
                        : fmt::format("SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
                                      "strpos(query, '\"{}\".\"{}\"') > 0",
                                      project, table))
            .c_str());
  }
};

class StopOnALock : public Stop, public ::testing::WithParamInterface<std::string> {};

// Another client holds the table the list reads: the list waits on the lock, the stop does not.
TEST_P(StopOnALock, EndsSoonWhileARequestWaitsOnALockedTable) {
  const std::string type = GetParam();
  ASSERT_NO_FATAL_FAILURE(Start({.DBType = type}));
  ASSERT_NO_FATAL_FAILURE(Record());
  auto locker = Session::Open(type);
  auto watcher = Session::Open(type);
  if (type == "mysql") {
    ASSERT_TRUE(locker->Exec(fmt::format("LOCK TABLES `{}`.driver_instruct WRITE", project)));
  } else {
    ASSERT_TRUE(locker->Exec("BEGIN"));
    ASSERT_TRUE(locker->Exec(fmt::format("LOCK TABLE \"{}\".driver_instruct IN ACCESS EXCLUSIVE MODE", project)));
  }
  auto list = ListRecords();
  ASSERT_TRUE(testkit::Eventually([&] { return Waiting(*watcher, type, "driver_instruct") > 0; }, 10s))
      << "the list does not wait on the lock\n"
      << S().Output();

  auto status = S().StopWithin(kStopLimit);
  locker->Exec(type == "mysql" ? "UNLOCK TABLES" : "ROLLBACK");
  EXPECT_EQ(status, std::optional<int>(0)) << S().Output();
  auto r = list.get();
  EXPECT_EQ(r.status, 503) << r.body << r.error;
}

INSTANTIATE_TEST_SUITE_P(Stores, StopOnALock, ::testing::Values("postgres", "mysql"),
                         [](const auto& info) { return info.param; });

// Another client holds the project's status-log table while commands are answered and the program is
// stopped: the commands' status logs wait on the lock, on the trail the Driver keeps.
class StopWithLogsOnALock : public Stop, public ::testing::WithParamInterface<std::string> {
 protected:
  static constexpr size_t kCommands = 24;  // more than the trail's 16 workers

  // A driver that answers every command, the tables made by a first command and its status log, the
  // lock taken, and the commands answered with their status logs waiting.
  void Begin() {
    const std::string type = GetParam();
    // the status logs' writes wait on the lock longer than the stop lasts
    ASSERT_NO_FATAL_FAILURE(Start({.ServiceTimeout = 30, .DBType = type}));
    ASSERT_NO_FATAL_FAILURE(ConnectOne(1, "line"));
    device = table + "-d0";
    P().commands.SetCommands(table, device, {{{"name", "stop"}, {"params", {{"now", true}}}}});
    P().commands.SetRecords(table, {{{"id", device}, {"name", device}}});
    driver->Sim().SetScript(StreamKind::Run,
                            [](const google::protobuf::Message&) { return Reply::Result(R"({"stopped":true})"); });
    locker = Session::Open(type);
    watcher = Session::Open(type);
    ASSERT_NO_FATAL_FAILURE(Answered(1));
    const std::string logs = type == "mysql" ? fmt::format("`{}`.driver_instruct_log", project)
                                             : fmt::format("\"{}\".driver_instruct_log", project);
    count = "SELECT COUNT(*) FROM " + logs;
    ASSERT_TRUE(testkit::Eventually([&] { return watcher->Scalar(count) == "1"; }, 10s)) << S().Output();
    if (type == "mysql") {
      ASSERT_TRUE(locker->Exec("LOCK TABLES " + logs + " WRITE"));
      unlock = "UNLOCK TABLES";
    } else {
      ASSERT_TRUE(locker->Exec("BEGIN"));
      ASSERT_TRUE(locker->Exec("LOCK TABLE " + logs + " IN ACCESS EXCLUSIVE MODE"));
      unlock = "ROLLBACK";
    }
    ASSERT_NO_FATAL_FAILURE(Answered(kCommands));
    ASSERT_TRUE(testkit::Eventually([&] { return Waiting(*watcher, type, "driver_instruct_log") >= 16; }, 10s))
        << "the status logs do not wait on the lock\n"
        << S().Output();
  }
  // `n` commands, each answered with the driver's answer.
  void Answered(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      json::Value body = {{"table", table}, {"tableData", device}, {"name", "stop"}};
      auto r = S().Http("POST", "/driver/driver/command", project, body.dump());
      ASSERT_EQ(r.status, 200) << r.body << r.error;
      EXPECT_EQ(Service::Json(r), json::Value({{"stopped", true}})) << r.body;
    }
  }
  // The serial numbers of the commands the driver received.
  std::vector<std::string> Serials() {
    std::vector<std::string> out;
    for (const auto& m : driver->Sim().Received(StreamKind::Run))
      out.push_back(static_cast<const ::driver::RunRequest&>(*m).serialno());
    return out;
  }

  std::string device, count, unlock;
  std::unique_ptr<Session> locker, watcher;
};

// The lock goes once the stop has come to the trail: every status log is stored, in the stop's time.
TEST_P(StopWithLogsOnALock, TheStatusLogsAreWrittenBeforeTheStoreCloses) {
  ASSERT_NO_FATAL_FAILURE(Begin());
  auto status = std::async(std::launch::async, [this] { return S().StopWithin(kStopLimit); });
  // the servers have stopped and the trail waits for its writes; the store is still open
  EXPECT_TRUE(testkit::Eventually(
      [&] { return S().Output().find("停止: 等待指令的后续步骤结束") != std::string::npos; }, kStopLimit))
      << S().Output();
  locker->Exec(unlock);
  EXPECT_EQ(status.get(), std::optional<int>(0)) << S().Output();
  EXPECT_EQ(watcher->Scalar(count), std::to_string(kCommands + 1)) << S().Output();
  EXPECT_EQ(S().Output().find("已放弃"), std::string::npos) << S().Output();
}

// The lock outlasts the stop: the stop gives up the trail and names each command's status log first
// (one whose statement waits on the lock may still be stored once the lock goes).
TEST_P(StopWithLogsOnALock, TheStatusLogsAStopGivesUpAreNamed) {
  ASSERT_NO_FATAL_FAILURE(Begin());
  auto status = S().StopWithin(kStopLimit);
  locker->Exec(unlock);
  EXPECT_EQ(status, std::optional<int>(0)) << S().Output();
  const std::string out = S().Output();
  auto serials = Serials();
  ASSERT_EQ(serials.size(), kCommands + 1);
  for (size_t i = 1; i < serials.size(); ++i) {
    const std::string named = fmt::format(",流水号={},状态=成功,原因=服务停止", serials[i]);
    EXPECT_NE(out.find(named), std::string::npos) << "command " << i << " is not named\n" << out;
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, StopWithLogsOnALock, ::testing::Values("postgres", "mysql"),
                         [](const auto& info) { return info.param; });

// The store's machine as if paused: connections stay open, nothing comes back, a cancel cannot reach it.
TEST_F(Stop, EndsSoonWhileTheStoreAnswersNothing) {
  auto pg = service::ormdb::testing::TestSettings("postgres").Postgres;
  auto proxy = std::make_unique<testkit::binary::FreezingProxy>(pg.Host, static_cast<int>(pg.Port));
  ASSERT_NO_FATAL_FAILURE(Start({.PostgresPort = proxy->Port()}));
  ASSERT_NO_FATAL_FAILURE(Record());
  proxy->Freeze();
  auto list = ListRecords();
  ASSERT_EQ(list.wait_for(500ms), std::future_status::timeout) << "the frozen store answered";

  auto status = S().StopWithin(kStopLimit);
  proxy->Thaw();  // for a program that did not end
  EXPECT_EQ(status, std::optional<int>(0)) << S().Output();
  auto r = list.get();
  EXPECT_EQ(r.status, 503) << r.body << r.error;
  TearDownTestSuite();  // before the proxy goes
}

// The platform's services stop answering (as if their processes were stopped) while commands wait on its
// command lookup: the commands are answered 503 (nothing reached the driver) and the program does not
// wait for the platform.
TEST_F(Stop, EndsSoonWhileCommandsWaitOnAPlatformThatDoesNotAnswer) {
  ASSERT_NO_FATAL_FAILURE(Start({.HttpTimeout = 30, .FreezablePlatform = true}));
  ASSERT_NO_FATAL_FAILURE(ConnectOne(1, "line"));
  const std::string device = table + "-d0";
  P().commands.SetCommands(table, device, {{{"name", "stop"}, {"params", {{"now", true}}}}});
  P().commands.SetRecords(table, {{{"id", device}, {"name", device}}});
  const std::string lookup = "/core.TableDataService/FindCommandByID";
  P().grpc.Hold(lookup);
  constexpr size_t kCommands = 4;
  std::vector<std::future<testkit::http::Reply>> commands;
  for (size_t i = 0; i < kCommands; ++i) {
    commands.push_back(std::async(std::launch::async, [&] {
      json::Value body = {{"table", table}, {"tableData", device}, {"name", "stop"}};
      return S().Http("POST", "/driver/driver/command", project, body.dump());
    }));
  }
  ASSERT_TRUE(P().grpc.WaitHeld(lookup, kCommands, 10s));
  P().Freeze();  // and every other call from now on

  auto status = S().StopWithin(kStopLimit);
  P().Thaw();  // for a program that did not end
  P().grpc.Release(lookup);
  EXPECT_EQ(status, std::optional<int>(0)) << S().Output();
  for (auto& f : commands) {
    auto r = f.get();
    EXPECT_EQ(r.status, 503) << r.body << r.error;
  }
  EXPECT_TRUE(driver->Sim().Received(StreamKind::Run).empty());
}

// A client of its own socket: connected at once, its request written when the test says.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }
  bool Connected() const { return connected_; }
  bool Send(const std::string& b) { return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size()); }
  // What came until the program closed the connection (or 20 s passed).
  std::string Answer() {
    std::string got;
    char buf[4096];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) break;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// A stop on a loaded host, as the order of events makes it: every HTTP worker is held (lists that wait on
// a locked table), so that the handlers of the commands the driver holds cannot go on before the
// transport answers for them; and clients that had connected send their requests only once the port is
// closed. The commands the driver has are answered 130010028 (what the device did is not known), not the
// 503 that has them sent again; each late request is answered 503 (it never ran), none closed on.
class StopWhileLoaded : public Stop, public ::testing::WithParamInterface<int> {};

TEST_P(StopWhileLoaded, CommandsADriverHasAreAnsweredAsSuchAndLateRequestsAre503) {
  ASSERT_NO_FATAL_FAILURE(Start({.HttpTimeout = 30}));
  ASSERT_NO_FATAL_FAILURE(ConnectOne(1, "line"));
  const std::string device = table + "-d0";
  P().commands.SetCommands(table, device, {{{"name", "stop"}, {"params", {{"now", true}}}}});
  P().commands.SetRecords(table, {{{"id", device}, {"name", device}}});
  driver->Sim().SetScript(StreamKind::Run, [](const google::protobuf::Message&) { return Reply::Silence(); });
  const std::string body = json::Value({{"table", table}, {"tableData", device}, {"name", "stop"}}).dump();
  constexpr size_t kHeld = 4, kWorkers = 16, kLate = 3;
  std::vector<std::future<testkit::http::Reply>> held, lists;
  for (size_t i = 0; i < kHeld; ++i) {
    held.push_back(
        std::async(std::launch::async, [&] { return S().Http("POST", "/driver/driver/command", project, body); }));
  }
  ASSERT_TRUE(driver->Sim().WaitReceived(StreamKind::Run, kHeld));

  auto locker = Session::Open("postgres");
  auto watcher = Session::Open("postgres");
  ASSERT_TRUE(locker->Exec("BEGIN"));
  ASSERT_TRUE(locker->Exec(fmt::format("LOCK TABLE \"{}\".driver_instruct IN ACCESS EXCLUSIVE MODE", project)));
  for (size_t i = 0; i < kWorkers; ++i) lists.push_back(ListRecords());
  ASSERT_TRUE(
      testkit::Eventually([&] { return Waiting(*watcher, "postgres", "driver_instruct") >= int(kWorkers); }, 10s))
      << "the lists do not hold the workers\n"
      << S().Output();

  std::vector<std::unique_ptr<Client>> late;
  for (size_t i = 0; i < kLate; ++i) {
    late.push_back(std::make_unique<Client>(S().HttpPort()));
    ASSERT_TRUE(late.back()->Connected());
  }
  S().Signal(GetParam());
  ASSERT_TRUE(testkit::Eventually([&] { return S().Refusing(); }, 10s)) << "the program does not stop";
  const std::string request = fmt::format(
      "POST /driver/driver/command HTTP/1.1\r\nHost: x\r\nx-request-project: {}\r\nAuthorization: Bearer {}\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      project, S().Token(project, "e2e-user"), body.size(), body);
  for (auto& c : late) EXPECT_TRUE(c->Send(request));

  for (auto& f : held) {
    auto r = f.get();
    EXPECT_EQ(r.status, 400) << r.body << r.error;
    EXPECT_EQ(Service::Json(r).value("code", 0), 130010028) << r.body;
  }
  for (auto& c : late) {
    std::string got = c->Answer();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 503 ")) << got;
    EXPECT_NE(got.find("服务正在停止"), std::string::npos) << got;
  }
  for (auto& f : lists) EXPECT_EQ(f.get().status, 503);
  auto status = S().StopWithin(kStopLimit);
  locker->Exec("ROLLBACK");
  EXPECT_EQ(status, std::optional<int>(0)) << S().Output();
  EXPECT_EQ(driver->Sim().Received(StreamKind::Run).size(), kHeld);
}

INSTANTIATE_TEST_SUITE_P(Signals, StopWhileLoaded, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "SIGTERM" : "SIGINT"; });

}  // namespace
}  // namespace tests
