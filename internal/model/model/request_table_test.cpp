#include "internal/model/model/request_table.h"

#include <thread>

#include <gtest/gtest.h>

#include "ctx/clock.h"

namespace internal::model {
namespace {

using namespace std::chrono_literals;

::driver::RunResult Reply(const std::string& id, const std::string& body) {
  ::driver::RunResult r;
  r.set_request(id);
  r.set_message(body);
  return r;
}

TEST(RequestTable, DeliversByIdAndDropsUnknownAndSecondReplies) {
  RunRequest t;
  auto a = t.Add("a");
  auto b = t.Add("b");
  EXPECT_FALSE(t.Result(Reply("never-issued", "x")));
  EXPECT_TRUE(t.Result(Reply("a", "first")));
  EXPECT_FALSE(t.Result(Reply("a", "second")));  // the slot still holds the first
  EXPECT_TRUE(t.Result(Reply("b", "other")));    // the stream goes on

  auto got = a->Wait(ctx::Context::Background());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->message(), "first");
  EXPECT_FALSE(t.Result(Reply("a", "late")));  // taken: nothing more for this id
  EXPECT_EQ(b->Wait(ctx::Context::Background())->message(), "other");

  t.Delete("a");
  t.Delete("b");
  t.Delete("b");  // absent: no error
  EXPECT_EQ(t.Size(), 0u);
  EXPECT_FALSE(t.Result(Reply("a", "after delete")));
}

TEST(RequestTable, TheCallerContextEndsTheWaitInBothForms) {
  ctx::FakeClock clock;
  RunRequest t;
  {  // blocking
    auto [c, cancel] = ctx::WithTimeout(ctx::Context::Background(), clock, 5s);
    auto q = t.Add("blocking");
    std::thread mover([&] {
      while (clock.PendingTimers() == 0) std::this_thread::yield();
      clock.Advance(5s);
    });
    auto got = q->Wait(c);
    mover.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().reason, WaitError::kContextEnded);
    EXPECT_TRUE(errors::Is(got.error().cause, ctx::DeadlineExceeded));
    t.Delete("blocking");
    EXPECT_FALSE(t.Result(Reply("blocking", "late")));
  }
  {  // callback: it runs on the thread that moves the clock
    auto [c, cancel] = ctx::WithTimeout(ctx::Context::Background(), clock, 5s);
    auto q = t.Add("callback");
    std::optional<RunRequest::Queue::Outcome> seen;
    q->Then(c, [&](RunRequest::Queue::Outcome o) { seen = std::move(o); });
    EXPECT_FALSE(seen);
    clock.Advance(4s);
    EXPECT_FALSE(seen);
    clock.Advance(1s);
    ASSERT_TRUE(seen);
    ASSERT_FALSE(*seen);
    EXPECT_EQ(seen->error().reason, WaitError::kContextEnded);
    EXPECT_FALSE(t.Result(Reply("callback", "late")));  // the wait is over: dropped
  }
}

TEST(RequestTable, CallbackRunsOnceWhicheverComesFirst) {
  RunRequest t;
  int calls = 0;
  std::string body;
  auto q = t.Add("r");
  q->Then(ctx::Context::Background(), [&](RunRequest::Queue::Outcome o) {
    ++calls;
    body = o ? o->message() : "failed";
  });
  EXPECT_TRUE(t.Result(Reply("r", "ok")));
  q->Fail({WaitError::kServiceGone, errors::Plain("gone")});
  EXPECT_FALSE(t.Result(Reply("r", "again")));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(body, "ok");

  // A reply that came before the callback was left is handed over at once.
  auto early = t.Add("early");
  t.Result(Reply("early", "waiting"));
  early->Then(ctx::Context::Background(), [&](RunRequest::Queue::Outcome o) {
    if (o) body = o->message();
  });
  EXPECT_EQ(body, "waiting");

  // A context that has already ended ends the wait at once.
  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  cancel();
  auto dead = t.Add("dead");
  bool ended = false;
  dead->Then(c, [&](RunRequest::Queue::Outcome o) { ended = !o && o.error().reason == WaitError::kContextEnded; });
  EXPECT_TRUE(ended);
}

TEST(RequestTable, ClosingTheGateFailsEveryWaiterAtOnceAndRefusesNewOnes) {
  RunRequest t;
  auto blocked = t.Add("blocked");
  auto called = t.Add("called");
  auto answered = t.Add("answered");
  t.Result(Reply("answered", "in time"));
  std::optional<RunRequest::Queue::Outcome> cb;
  called->Then(ctx::Context::Background(), [&](RunRequest::Queue::Outcome o) { cb = std::move(o); });
  std::optional<RunRequest::Queue::Outcome> waited;
  std::thread waiter([&] { waited = blocked->Wait(ctx::Context::Background()); });  // no deadline at all

  auto cause = errors::Plain("driver stream closed");
  t.Close(cause);
  waiter.join();
  ASSERT_TRUE(waited && !*waited);
  EXPECT_EQ(waited->error().reason, WaitError::kServiceGone);
  EXPECT_EQ(waited->error().cause, cause);
  ASSERT_TRUE(cb && !*cb);
  EXPECT_EQ(cb->error().reason, WaitError::kServiceGone);
  EXPECT_EQ(answered->Wait(ctx::Context::Background())->message(), "in time");  // a reply already in keeps

  EXPECT_TRUE(t.Closed());
  EXPECT_EQ(t.Add("later"), nullptr);

  // The service comes back: the gate takes requests again, and what it failed stays failed.
  t.Open();
  EXPECT_FALSE(t.Closed());
  EXPECT_FALSE(t.Result(Reply("blocked", "too late")));
  auto again = t.Add("again");
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(t.Result(Reply("again", "back")));
  EXPECT_EQ(again->Wait(ctx::Context::Background())->message(), "back");
}

}  // namespace
}  // namespace internal::model
