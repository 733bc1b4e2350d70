// The store as if its machine were paused while requests keep coming: each request that needs it is
// answered at its deadline and holds no worker past it, so the routes that need no store go on being
// answered.
#include "tests/harness.h"

#include <future>

#include "service/ormdb/ormdb_testing.h"
#include "testkit/binary/proxy.h"
#include "testkit/wait.h"

namespace tests {
namespace {

using namespace std::chrono_literals;

// The case reaches the store through a proxy of its own, so it starts a program of its own.
class FrozenStore : public E2E {
 protected:
  static void SetUpTestSuite() {}
  void SetUp() override {}
};

TEST_F(FrozenStore, RoutesThatNeedNoStoreAreAnsweredWhileTheStoreAnswersNothing) {
  auto pg = service::ormdb::testing::TestSettings("postgres").Postgres;
  testkit::binary::FreezingProxy proxy(pg.Host, static_cast<int>(pg.Port));
  StartService({.HttpTimeout = 1, .PostgresPort = proxy.Port()});
  ASSERT_NO_FATAL_FAILURE(E2E::SetUp());
  auto list = [&] { return S().Http("GET", "/driver/instruct", project); };
  auto first = list();
  ASSERT_EQ(first.status, 200) << first.body << first.error;

  proxy.Freeze();
  // more lists than the program has workers, in waves: each is answered at its deadline
  constexpr int kWaves = 3, kLists = 24;
  for (int w = 0; w < kWaves; ++w) {
    std::vector<std::future<testkit::http::Reply>> lists;
    for (int i = 0; i < kLists; ++i) lists.push_back(std::async(std::launch::async, list));
    for (auto& f : lists) {
      auto r = f.get();
      EXPECT_EQ(r.status, 503) << r.body << r.error;
    }
  }
  testkit::http::Reply last;
  const bool answered = testkit::Eventually(
      [&] {
        last = S().Http("GET", "/driver/driver/serviceList", project);
        return last.status == 200;
      },
      10s);
  proxy.Thaw();  // for workers that still wait on the store
  EXPECT_TRUE(answered) << last.status << " " << last.body << last.error << "\n" << S().Output();
  TearDownTestSuite();  // before the proxy goes
}

}  // namespace
}  // namespace tests
