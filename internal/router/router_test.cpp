/*
 * Checks the route table from two sides: over HTTP against a running server, and against the API
 * document. For the first, NamingRouter registers the real table but wraps each row so that the
 * reply names the row and its path parameters, which needs no handler objects at all. For the
 * second, each row's path is rewritten into the document's notation and looked up there. Both
 * tests fix the table at 57 rows, so adding a route means adding a case, a description and raising
 * the counts.
 */
#include "internal/router/router.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "internal/swagger/swagger.h"
#include "json/json.h"
#include "service/httpx/httpx.h"
#include "service/middleware/server.h"
#include "service/middleware/middleware_testing.h"

namespace internal::router {
namespace {

using service::middleware::testing::Do;

// Serves the real table with every handler replaced by one that names the route it was reached by.
class NamingRouter final : public service::middleware::IRouter {
 public:
  std::string Prefixes() const override { return table.Prefixes(); }
  errors::Error Register(service::middleware::Engine& engine) override {
    // The wrapper ignores row.Handler. That matters because `table` has no handler objects set,
    // and calling a bound handler would dereference a null pointer.
    table.RegisterAPI(engine, [](const Route& row) -> HandlerFunc {
      // The closure outlives the row it was made from, so it owns a copy of the name instead of
      // referring to `row`.
      return [name = std::string(row.Name)](service::httpx::Request& r) {
        nlohmann::json params = nlohmann::json::object();
        for (const auto& [k, v] : r.Params) params[k] = v;
        service::httpx::ResJSON(r, 200, nlohmann::json{{"handler", name}, {"params", params}});
      };
    });
    return nullptr;
  }
  Router table;
};

// Owns the running server together with its address; a test must keep this object for as long as
// it sends requests.
struct Served {
  std::unique_ptr<service::middleware::HttpServer> server;
  std::string base;
};

// Starts a server on the loopback address. GoogleTest's ASSERT macros need a function returning
// void, so a failed setup is recorded with EXPECT and an empty Served is returned before the
// missing server can be used.
Served Serve() {
  service::middleware::HttpOptions opts;
  opts.Host = "127.0.0.1";
  auto s = service::middleware::InitHttpServer(opts, {std::make_shared<NamingRouter>(), {}}, nullptr);
  EXPECT_TRUE(s) << errors::Text(s.error());
  if (!s) return {};
  EXPECT_EQ((*s)->Start(), nullptr);
  // No port is set in the options, so the number is taken from the server once it has been
  // started.
  std::string base = "http://127.0.0.1:" + std::to_string((*s)->Port());
  return {std::move(*s), base};
}

// Sends one request per row and compares both the handler's name and the parameters, then tries
// requests that fit no row. Several cases use a fixed word as a parameter value, such as "list" or
// "cleanonce", to pin which pattern wins.
TEST(RouteTable, EveryRouteReachesItsHandler) {
  auto s = Serve();
  struct Case {
    const char* method;
    const char* path;
    const char* handler;
    const char* param = "";  // "name=value"
  };
  const Case cases[] = {
      // driver control: the word repeats, static segments beat the driver id
      {"POST", "/driver/driver/g1/change/config", "Driver.Reload", "id=g1"},
      {"GET", "/driver/driver/list", "Driver.FindDrivers"},
      {"GET", "/driver/driver/serviceList", "Driver.FindDriverService"},
      {"GET", "/driver/driver/serviceMapping", "Driver.FindDriverMapping"},
      {"POST", "/driver/driver/command", "Driver.Run"},
      {"POST", "/driver/driver/batchRun", "Driver.BatchRun"},
      {"GET", "/driver/driver/batchRunLog/b1", "Driver.GetBatchRunLog", "id=b1"},
      {"POST", "/driver/driver/tag", "Driver.WriteTag"},
      {"GET", "/driver/driver/list/schema", "Driver.Schema", "id=list"},
      {"POST", "/driver/driver/g1/debug", "Driver.Debug", "id=g1"},
      {"GET", "/driver/driver", "Driver.Query"},
      {"GET", "/driver/installInfo/j1", "Driver.GetInstallInfo", "id=j1"},
      {"POST", "/driver/driver/install", "Driver.Install"},
      {"POST", "/driver/driver/httpProxy", "Driver.HttpProxy"},
      {"GET", "/driver/driverInstance", "DriverInstance.Query"},
      {"GET", "/driver/driverInstance/i1", "DriverInstance.Get", "id=i1"},
      {"POST", "/driver/driverInstance", "DriverInstance.Create"},
      {"PATCH", "/driver/driverInstance/i1", "DriverInstance.Update", "id=i1"},
      {"PUT", "/driver/driverInstance/i1", "DriverInstance.Replace", "id=i1"},
      {"DELETE", "/driver/driverInstance/i1", "DriverInstance.Delete", "id=i1"},
      {"GET", "/driver/instruct", "DriverInstruct.Query"},
      {"GET", "/driver/instruct/x", "DriverInstruct.Get", "id=x"},
      {"POST", "/driver/instruct", "DriverInstruct.Create"},
      {"PATCH", "/driver/instruct/x", "DriverInstruct.Update", "id=x"},
      {"PUT", "/driver/instruct/x", "DriverInstruct.Replace", "id=x"},
      {"DELETE", "/driver/instruct/x", "DriverInstruct.Delete", "id=x"},
      {"GET", "/driver/instructLog", "DriverInstructLog.Query"},
      {"GET", "/driver/instructLog/l", "DriverInstructLog.Get", "id=l"},
      {"POST", "/driver/instructLog", "DriverInstructLog.Create"},
      {"PATCH", "/driver/instructLog/l", "DriverInstructLog.Update", "id=l"},
      {"PUT", "/driver/instructLog/l", "DriverInstructLog.Replace", "id=l"},
      {"DELETE", "/driver/instructLog/l", "DriverInstructLog.Delete", "id=l"},
      {"GET", "/driver/event", "DriverEvent.Query"},
      {"GET", "/driver/event/e", "DriverEvent.Get", "id=e"},
      {"POST", "/driver/event", "DriverEvent.Create"},
      {"PATCH", "/driver/event/e", "DriverEvent.Update", "id=e"},
      {"PUT", "/driver/event/e", "DriverEvent.Replace", "id=e"},
      {"DELETE", "/driver/event/e", "DriverEvent.Delete", "id=e"},
      // the static "cleanonce" wins for POST only; the other methods address a plan of that name
      {"GET", "/driver/cleancycle", "InstructCycleApi.CycleConfigs"},
      {"GET", "/driver/cleancycle/cleanonce", "InstructCycleApi.CycleConfig", "name=cleanonce"},
      {"POST", "/driver/cleancycle", "InstructCycleApi.SaveCycle"},
      {"PATCH", "/driver/cleancycle/cleanonce", "InstructCycleApi.UpdateCycle", "name=cleanonce"},
      {"DELETE", "/driver/cleancycle/cleanonce", "InstructCycleApi.DeleteCycle", "name=cleanonce"},
      {"DELETE", "/driver/cleancycle", "InstructCycleApi.DeleteMulti"},
      {"POST", "/driver/cleancycle/cleanonce", "InstructCycleApi.SaveOnetime"},
      {"GET", "/driver/archivecycle", "InstructCycleApi.QueryACCs"},
      {"GET", "/driver/archivecycle/archiveonce", "InstructCycleApi.QueryACCByName", "name=archiveonce"},
      {"POST", "/driver/archivecycle", "InstructCycleApi.SaveACC"},
      {"PATCH", "/driver/archivecycle/p", "InstructCycleApi.UpdateACC", "name=p"},
      {"DELETE", "/driver/archivecycle/p", "InstructCycleApi.DeleteACCByName", "name=p"},
      {"DELETE", "/driver/archivecycle", "InstructCycleApi.DeleteACCs"},
      {"POST", "/driver/archivecycle/archiveonce", "InstructCycleApi.ArchiveSaveOneTime"},
      {"GET", "/driver/archivedlog", "InstructCycleApi.Logs"},
      {"GET", "/driver/archivedlog/restore", "InstructCycleApi.LogById", "id=restore"},  // no GET of restore
      {"POST", "/driver/archivedlog/restore/a1", "InstructCycleApi.RestoreLogByID", "id=a1"},
      {"DELETE", "/driver/archivedlog/a1", "InstructCycleApi.DeleteLogById", "id=a1"},
      {"DELETE", "/driver/archivedlog", "InstructCycleApi.DeleteLogs"},
  };
  std::set<std::string> reached;
  for (const auto& c : cases) {
    // GET goes out without a body; the other methods carry an empty JSON object.
    auto reply = Do(c.method, s.base + c.path, {}, c.method == std::string("GET") ? "" : "{}");
    // A hard stop, because the body of a failed reply need not have the JSON shape the following
    // checks read.
    ASSERT_EQ(reply.status, 200) << c.method << " " << c.path << ": " << reply.body;
    auto j = nlohmann::json::parse(reply.body);
    EXPECT_EQ(j["handler"], c.handler) << c.method << " " << c.path;
    nlohmann::json want = nlohmann::json::object();
    // "id=g1" is split at position 2 into "id" and "g1", giving {"id":"g1"}. Cases without a
    // parameter leave the object empty.
    if (std::string p = c.param; !p.empty()) want[p.substr(0, p.find('='))] = p.substr(p.find('=') + 1);
    // Whole objects are compared, so a parameter that the case does not list fails the test too.
    EXPECT_EQ(j["params"], want) << c.method << " " << c.path;
    // This stores the expected name, not the one received, so the count below proves coverage only
    // together with the handler check above.
    reached.insert(c.handler);
  }
  // every row of the table is reached by one of the cases, and no row twice
  EXPECT_EQ(Router{}.Routes().size(), 57u);
  // Being a set, it reaches 57 only if the cases name 57 different handlers; a case entered twice
  // would not make up for a missing one.
  EXPECT_EQ(reached.size(), 57u);

  // what the table does not have gets the frame's no-route answer
  for (auto [method, path] :
       {std::pair{"PUT", "/driver/driverInstance"}, std::pair{"GET", "/driver/event/a/b"},
        std::pair{"POST", "/driver/archivedlog"}, std::pair{"GET", "/driverInstance"},
        std::pair{"GET", "/driver/archivedlog/restore/a1"}, std::pair{"PUT", "/driver/cleancycle/p"},
        std::pair{"POST", "/driver/command"}, std::pair{"GET", "/driver/driver/installInfo/j1"}}) {
    auto reply = Do(method, s.base + path);
    // A known path with the wrong method is also answered 404, not 405: PUT
    // "/driver/driverInstance" has no row, though GET and POST do. "/driver/command" fails for
    // lacking the second "driver".
    EXPECT_EQ(reply.status, 404) << method << " " << path;
    EXPECT_EQ(nlohmann::json::parse(reply.body)["code"], 100030003) << method << " " << path;
  }
}

// Looks in one direction only: each row must be in the document. A described operation without a
// route would pass here, but the count of 57 operations in the swagger tests rules it out as long
// as both tests hold.
TEST(RouteTable, TheApiDocumentDescribesEveryRoute) {
  swagger::RegisterSwagger();
  auto registered = service::config::LookupSwagger(swagger::kInstanceName);
  ASSERT_TRUE(registered);
  auto doc = json::Parse(registered->ReadDoc());
  ASSERT_TRUE(doc) << errors::Text(doc.error());
  const auto& paths = (*doc)["paths"];
  size_t described = 0;
  // A default Router is enough, since Routes() only stores the unset handler pointers and nothing
  // calls them.
  for (const auto& row : Router{}.Routes()) {
    // "/driverInstance" + ":id" is "/driverInstance/{id}" below the document's base path "/driver"
    std::string path = service::middleware::JoinPaths(row.Group, row.Path);
    for (std::string_view param : {":id", ":name"}) {
      // In "/driver/:id/change/config" the match is at 8 and its 3 characters become "{id}",
      // giving "/driver/{id}/change/config". Only the first match is replaced, which suffices
      // because no row has the same parameter twice.
      if (auto at = path.find(param); at != std::string::npos) {
        path.replace(at, param.size(), "{" + std::string(param.substr(1)) + "}");
      }
    }
    std::string method(row.Method);
    // The document keys operations by lower-case method, "GET" as "get". The cast to unsigned char
    // is needed because std::tolower is undefined for negative values other than EOF.
    for (char& ch : method) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // contains(path) comes first so that paths[path] is read only for a path that exists.
    EXPECT_TRUE(paths.contains(path) && paths[path].contains(method)) << row.Method << " " << path;
    ++described;
  }
  // Counts the rows visited, matched or not, so it guards the size of the table; the match itself
  // is checked inside the loop.
  EXPECT_EQ(described, 57u);
}

}  // namespace
}  // namespace internal::router
