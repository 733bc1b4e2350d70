// Drivers connecting: an instance made over HTTP, its driver's start configuration, health checks,
// and the tables shared among a group's drivers as they come and go.
#include "tests/harness.h"

#include <algorithm>

#include "testkit/wait.h"

namespace tests {
namespace {

using namespace std::chrono_literals;

class Link : public E2E {};

TEST_F(Link, InstanceMadeOverHttpGetsBothTablesWhenItsDriverConnects) {
  auto g = NewGroup(2, 2);
  std::string id = CreateInstance(InstanceBody(g, "line-1"));
  ASSERT_EQ(id.size(), 24u);

  // not connected yet: the health check does not know it
  auto health = [&] {
    driver::HealthCheckRequest rq;
    rq.set_service(id);
    rq.set_projectid(project);
    grpc::ClientContext cc;
    driver::HealthCheckResponse rp;
    EXPECT_TRUE(S().Drivers().HealthCheck(&cc, rq, &rp).ok());
    return rp;
  };
  auto before = health();
  EXPECT_EQ(before.status(), driver::HealthCheckResponse::SERVICE_UNKNOWN);
  ASSERT_EQ(before.errors_size(), 1);
  EXPECT_EQ(before.errors(0).code(), driver::Error::Health);
  EXPECT_EQ(before.errors(0).message(), "未找到运行的驱动服务");

  Driver d(S(), {project, g.driverType, "line-1", id});
  ASSERT_TRUE(d.WaitStarts(1)) << S().Output();
  auto start = d.Starts().back();
  EXPECT_EQ(start.value("id", ""), id);
  EXPECT_EQ(start.value("groupId", ""), g.id);
  EXPECT_EQ(start.value("driverType", ""), g.driverType);
  EXPECT_EQ(d.LastTables(), (std::vector<std::string>{g.prefix + "t0", g.prefix + "t1"}));
  ASSERT_EQ(start["tables"][0]["devices"].size(), 2u) << start.dump();
  EXPECT_EQ(start["tables"][0]["devices"][1].value("id", ""), g.prefix + "t0-d1");

  auto up = health();
  EXPECT_EQ(up.status(), driver::HealthCheckResponse::SERVING);
  EXPECT_EQ(up.errors_size(), 0);

  // once it left, its id is unknown again
  d.Leave();
  EXPECT_TRUE(
      testkit::Eventually([&] { return health().status() == driver::HealthCheckResponse::SERVICE_UNKNOWN; }, 10s));
}

TEST_F(Link, TablesSharedAmongThreeDriversAndAgainWhenOneLeaves) {
  auto g = NewGroup(6, 1);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(CreateInstance(InstanceBody(g, "node-" + std::to_string(i))));
  auto t = [&](int i) { return g.prefix + "t" + std::to_string(i); };

  std::vector<std::unique_ptr<Driver>> drivers;
  for (int i = 0; i < 3; ++i) {
    drivers.push_back(std::make_unique<Driver>(S(), sim::Identity{project, g.driverType, "node", ids[i]}));
  }
  // every connect reloads the group; the last reload sees all three
  auto shares = [&](const std::vector<std::vector<std::string>>& want) {
    return testkit::Eventually(
        [&] {
          for (size_t i = 0; i < want.size(); ++i) {
            if (drivers[i]->LastTables() != want[i]) return false;
          }
          return true;
        },
        20s);
  };
  ASSERT_TRUE(shares({{t(0), t(1)}, {t(2), t(3)}, {t(4), t(5)}})) << [&] {
    std::string s;
    for (auto& d : drivers) s += json::Value(d->LastTables()).dump() + " ";
    return s + "\n" + S().Output();
  }();

  // the last one leaves: the two left get three tables each
  drivers[2]->Leave();
  ASSERT_TRUE(shares({{t(0), t(1), t(2)}, {t(3), t(4), t(5)}})) << S().Output();
}

}  // namespace
}  // namespace tests
