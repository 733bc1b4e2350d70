// The platform stand-in beside another one on the same etcd, as two local runs or tests place them.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "service/etcd/etcd_testing.h"
#include "testkit/binary/binary.h"
#include "testkit/core/platform.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Two stand-ins without an id: the second leaves the first's registrations as they are, each key lives
// on a lease (so that the keys of a stand-in that was killed go by themselves), and a stand-in that stops
// removes its own keys only.
TEST(PlatformStandin, BesideAnotherTouchesOnlyItsOwnKeys) {
  const fs::path dir =
      fs::temp_directory_path() / fmt::format("standin-test-{}-{:x}", getpid(), std::random_device{}());
  fs::create_directories(dir);
  const std::string tag = dir.filename().string();
  auto start = [&](const char* out) {
    auto p = testkit::binary::Spawn(
        DRIVER_STANDIN_BINARY,
        {"--etcd", service::etcd::testing::TestEndpoint(), "--metadata", "standin-test=" + tag, "--projects", "[]"}, {},
        dir / out);
    EXPECT_TRUE(testkit::binary::WaitOutput(*p, "registered in etcd", 30s)) << p->Output();
    return p;
  };
  auto client = testkit::binary::TestEtcd();
  ctx::Context bg;
  // the lease of each of the stand-in's keys; 0 for a key that is not there
  auto leases = [&](pid_t pid) {
    std::vector<int64_t> out;
    for (const char* name : testkit::core::kPlatformServices) {
      auto got = client->Get(bg, fmt::format("/microservices/{}/standin-{}", name, pid));
      EXPECT_TRUE(got.has_value());
      out.push_back(got && !got->kvs.empty() ? got->kvs[0].lease : 0);
    }
    return out;
  };
  auto all = [](const std::vector<int64_t>& v, bool leased) {
    return std::all_of(v.begin(), v.end(), [&](int64_t l) { return (l != 0) == leased; });
  };

  auto first = start("first.log");
  auto second = start("second.log");
  auto first_leases = leases(first->pid);
  EXPECT_TRUE(all(first_leases, true)) << "the second stand-in took the first one's keys";
  EXPECT_TRUE(all(leases(second->pid), true));

  kill(second->pid, SIGTERM);
  EXPECT_EQ(second->Wait(), 0) << second->Output();
  EXPECT_TRUE(all(leases(second->pid), false));
  EXPECT_TRUE(all(leases(first->pid), true));

  // killed, it leaves its keys to their lease, which this test ends at once
  kill(first->pid, SIGKILL);
  first->Wait();
  for (int64_t lease : first_leases) {
    if (lease != 0) (void)client->Revoke(bg, lease);
  }
  EXPECT_TRUE(all(leases(first->pid), false));
  (void)client->Close();
  fs::remove_all(dir);
}

}  // namespace
