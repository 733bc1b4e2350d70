// The process's cron scheduler: six-field expressions with seconds (or descriptors) in local time, on
// an injectable clock. Each entry waits for its next time as a task of a scheduler; due jobs run on a
// bounded worker pool, and a run that falls due while the previous run of the same job is still going
// (or while 1,024 runs wait for a worker) is skipped. CustomCron adds AddFuncExt, which also understands
// "L" (last day of the month) as the day of month and an optional seventh field for the year.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "ctx/clock.h"
#include "ctx/context.h"
#include "ctx/scheduler.h"
#include "service/cron/schedule.h"
#include "service/util/executor/executor.h"
#include "service/util/timex/timex.h"

namespace service::cron {

using EntryID = int64_t;
using CleanupFunc = std::function<void()>;

class Job {
 public:
  virtual ~Job() = default;
  virtual void Run() = 0;
};

struct Entry {
  EntryID ID = 0;
  std::shared_ptr<cron::Schedule> Schedule;
  ctx::Time Next{};  // zero until the scheduler runs
  ctx::Time Prev{};  // zero before the first run
  std::shared_ptr<cron::Job> Job;
  bool Valid() const { return ID != 0; }
};

class Cron {
 public:
  // Waits on the process-wide scheduler for the wall clock, else on one of its own for `clock`.
  explicit Cron(ctx::Clock& clock = ctx::SystemClock(), size_t workers = 16);
  explicit Cron(ctx::Scheduler& sched, size_t workers = 16);
  ~Cron();
  Cron(const Cron&) = delete;
  Cron& operator=(const Cron&) = delete;

  // A parse error arms nothing.
  errors::Result<EntryID> AddFunc(std::string_view spec, std::function<void()> f);
  errors::Result<EntryID> AddJob(std::string_view spec, std::shared_ptr<cron::Job> job);
  EntryID Schedule(std::shared_ptr<cron::Schedule> s, std::shared_ptr<cron::Job> job);
  std::vector<cron::Entry> Entries() const;
  // The entry, or an invalid one (ID 0).
  cron::Entry Entry(EntryID id) const;
  timex::Zone Location() const { return timex::Zone::Local(); }
  // An id that names no entry removes nothing.
  void Remove(EntryID id);
  // Runs the scheduler in the background (nothing when it already runs).
  void Start();
  // Runs the scheduler and blocks the calling thread until Stop (nothing when it already runs).
  void Run();
  // No run starts after this; runs in progress go on. The context ends when they have finished.
  ctx::Context Stop();

  ctx::Clock& Clock() const { return clock_; }

 private:
  struct Item;
  // Arms the item's wait for its next run (under mu_, while running).
  void Arm(const std::shared_ptr<Item>& it);
  void Fire(const std::shared_ptr<Item>& it);
  void Dispatch(const std::shared_ptr<Item>& it);
  bool StartLocked();

  ctx::Clock& clock_;
  ctx::SchedulerFor sched_;
  service::executor::Bounded pool_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable stopped_cv_;
  std::vector<std::shared_ptr<Item>> items_;
  std::unordered_map<EntryID, ctx::TaskHandle> waits_;  // while running; cancelled outside mu_
  EntryID next_id_ = 0;
  bool running_ = false;
};

// Creates the scheduler and starts it; the clean-up stops it without waiting for runs in progress.
errors::Result<std::tuple<std::shared_ptr<Cron>, CleanupFunc>> InitCron(ctx::Clock& clock = ctx::SystemClock());

class CustomCron {
 public:
  explicit CustomCron(std::shared_ptr<cron::Cron> c) : c_(std::move(c)) {}

  // spec: the six fields, or seven with the year ("*", "?", "2025-2027" or "2025,2027"); "L" as the
  // day of month runs on the month's last day only.
  errors::Result<EntryID> AddFuncExt(std::string_view spec, std::function<void()> f);

  errors::Result<EntryID> AddFunc(std::string_view spec, std::function<void()> f) {
    return c_->AddFunc(spec, std::move(f));
  }
  errors::Result<EntryID> AddJob(std::string_view spec, std::shared_ptr<cron::Job> j) {
    return c_->AddJob(spec, std::move(j));
  }
  EntryID Schedule(std::shared_ptr<cron::Schedule> s, std::shared_ptr<cron::Job> j) {
    return c_->Schedule(std::move(s), std::move(j));
  }
  std::vector<cron::Entry> Entries() const { return c_->Entries(); }
  cron::Entry Entry(EntryID id) const { return c_->Entry(id); }
  timex::Zone Location() const { return c_->Location(); }
  void Remove(EntryID id) { c_->Remove(id); }
  void Start() { c_->Start(); }
  void Run() { c_->Run(); }
  ctx::Context Stop() { return c_->Stop(); }
  const std::shared_ptr<cron::Cron>& Scheduler() const { return c_; }

 private:
  std::shared_ptr<cron::Cron> c_;
};

std::shared_ptr<CustomCron> InitCustomCron(std::shared_ptr<Cron> c);

}  // namespace service::cron
