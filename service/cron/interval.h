// Interval jobs in local time for the clean and archive plans: every N days at a time of day, every N
// weeks on a weekday, every N months on a day of the month, or on a six-field cron expression. Jobs
// carry tags to find and remove them by. The first run is the next such time that has not passed yet
// (today's, when still ahead); runs then follow every N units. Each job waits for its time as a task of
// a scheduler and runs on a bounded worker pool; a round that finds 1,024 rounds waiting is skipped.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "ctx/clock.h"
#include "ctx/scheduler.h"
#include "errors/errors.h"
#include "service/util/executor/executor.h"
#include "service/cron/schedule.h"

namespace service::cron::interval {

using CleanupFunc = std::function<void()>;

struct TimeOfDay {
  int hour = 0, minute = 0, second = 0;
};
// "hh:mm:ss" or "hh:mm", 24-hour clock.
errors::Result<TimeOfDay> ParseTimeOfDay(std::string_view text);

class Scheduler;

// A scheduled job, as its owner holds it.
class Job {
 public:
  const std::vector<std::string>& Tags() const { return tags_; }
  ctx::Time NextRun() const;
  ctx::Time LastRun() const;
  int64_t RunCount() const;

 private:
  friend class Scheduler;
  enum class Unit { kDays, kWeeks, kMonths, kCron };
  ctx::Time Following(ctx::Time after) const;  // the next time strictly after `after`

  Unit unit_ = Unit::kDays;
  int every_ = 1;
  TimeOfDay at_;
  int weekday_ = 0;  // Sunday 0
  int day_ = 1;
  std::shared_ptr<Schedule> cron_;
  std::function<void()> fn_;
  std::vector<std::string> tags_;

  mutable std::mutex mu_;
  ctx::Time next_{};
  ctx::Time last_{};
  int64_t runs_ = 0;
};
using JobPtr = std::shared_ptr<Job>;

class Scheduler {
 public:
  // Waits on the process-wide scheduler for the wall clock, else on one of its own for `clock`.
  explicit Scheduler(ctx::Clock& clock = ctx::SystemClock(), size_t workers = 4);
  explicit Scheduler(ctx::Scheduler& sched, size_t workers = 4);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  errors::Result<JobPtr> EveryDays(int n, std::string_view at, std::function<void()> f,
                                   std::vector<std::string> tags = {});
  // weekday: 0 Sunday .. 6 Saturday.
  errors::Result<JobPtr> EveryWeeks(int n, int weekday, std::string_view at, std::function<void()> f,
                                    std::vector<std::string> tags = {});
  // day: 1 to 28, so that every month has it.
  errors::Result<JobPtr> EveryMonths(int n, int day, std::string_view at, std::function<void()> f,
                                     std::vector<std::string> tags = {});
  // A six-field expression with seconds, as the cron scheduler reads it.
  errors::Result<JobPtr> Cron(std::string_view spec, std::function<void()> f, std::vector<std::string> tags = {});

  void RemoveJob(const JobPtr& job);
  // Fails when no job carries the tag.
  errors::Error RemoveByTag(std::string_view tag);
  std::vector<JobPtr> FindJobsByTag(std::string_view tag) const;
  std::vector<JobPtr> Jobs() const;
  void Clear();

  // Starts scheduling in the background; nothing when it already runs.
  void StartAsync();
  // Ends scheduling; runs in progress go on.
  void Stop();
  bool IsRunning() const;

 private:
  errors::Result<JobPtr> Add(std::shared_ptr<Job> job);
  // Arms the job's wait for its next run (under mu_, while running).
  void Arm(const JobPtr& job);
  // The job's time has come: run it, then wait for the next.
  void Fire(const JobPtr& job);
  // Takes the waits of the jobs that `drop` picks (under mu_), to be cancelled after the lock.
  template <class Pred>
  std::vector<ctx::TaskHandle> TakeWaits(Pred drop);

  ctx::Clock& clock_;
  ctx::SchedulerFor sched_;
  service::executor::Bounded pool_;
  mutable std::mutex mu_;  // guards everything below
  std::vector<JobPtr> jobs_;
  std::unordered_map<const Job*, ctx::TaskHandle> waits_;  // while running, one per job
  bool running_ = false;
};

// The plans' scheduler: created in the local zone and started at once; the clean-up removes every job
// and stops it. Never fails.
errors::Result<std::tuple<std::shared_ptr<Scheduler>, CleanupFunc>> InitScheduler(
    ctx::Clock& clock = ctx::SystemClock());

}  // namespace service::cron::interval
