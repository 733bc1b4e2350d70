// The Driver's background batches: stopping them runs their cancellations outside the lock, so a
// cancellation that ends its batch (or starts another) on the stopping thread goes through.
#include "internal/bll/background.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace internal::bll::detail {
namespace {

using namespace std::chrono_literals;

TEST(Background, ACancellationMayEndItsBatchOnTheStoppingThread) {
  auto bg = std::make_unique<Background>();
  auto [c, ticket] = bg->Begin(ctx::Context::Background());
  bool again = false;
  // what a wait's failure sets off: the batch ends, and something begins and ends once more
  auto sub = c.OnDone([&, id = ticket] {
    bg->End(id);
    auto [c2, t2] = bg->Begin(ctx::Context::Background());
    again = c2.Done();  // begun after the stop: ended at once
    bg->End(t2);
  });
  std::promise<void> closed;
  std::thread closer([&] {
    bg->Close();
    closed.set_value();
  });
  auto f = closed.get_future();
  const bool ok = f.wait_for(10s) == std::future_status::ready;
  if (ok) {
    closer.join();
  } else {
    // deadlocked: leave the thread and what it holds, so that the test can report
    (void)bg.release();
    closer.detach();
  }
  ASSERT_TRUE(ok) << "Close deadlocked on its own lock";
  EXPECT_TRUE(again);
  EXPECT_TRUE(c.Done());
}

TEST(Background, CloseWaitsForTheBatchesItStopped) {
  Background bg;
  auto [c, ticket] = bg.Begin(ctx::Context::Background());
  std::atomic<bool> ended{false};
  std::thread batch([&, c = c, id = ticket] {
    c.Wait();  // runs until stopped
    ended = true;
    bg.End(id);
  });
  bg.Close();
  EXPECT_TRUE(ended.load());
  batch.join();
}

}  // namespace
}  // namespace internal::bll::detail
