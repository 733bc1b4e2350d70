/*
 * Turns plans such as "every 2 weeks on Monday at 08:00" into jobs and starts their functions at
 * those local times. The Every* calls and Cron check their arguments, fill a Job and pass it to
 * Add, which works out the first due time. While the scheduler runs, Arm leaves a timed wait that
 * ends in Fire, which hands the function to the pool, computes the next time and arms again. The
 * scheduler's mu_ guards the job list and the waits, and is taken before a job's own lock.
 */
#include "service/cron/interval.h"

#include <algorithm>
#include <charconv>
#include <future>

#include "service/util/timex/civil.h"
#include "service/util/timex/timex.h"

namespace service::cron::interval {
namespace {

namespace timex = service::timex;

// Sunday is 0. The remainder lies between -6 and 6, below zero for days before the epoch, so
// adding 11 keeps the sum positive; day 0 gives 11 % 7 = 4, a Thursday, as 1 January 1970 was.
int Weekday(int64_t y, int m, int d) {
  int64_t days = timex::DaysFromCivil<int64_t>(y, m, d);
  return static_cast<int>(((days % 7) + 11) % 7);
}

}  // namespace

errors::Result<TimeOfDay> ParseTimeOfDay(std::string_view text) {
  auto bad = [&] { return errors::Fail(errors::Errorf("时间格式错误: {}", text)); };
  int v[3] = {0, 0, 0};
  int n = 0;
  size_t pos = 0;
  bool ended = false;
  while (n < 3 && !ended) {
    size_t end = text.find(':', pos);
    ended = end == std::string_view::npos;
    std::string_view part = text.substr(pos, ended ? std::string_view::npos : end - pos);
    if (part.empty() || part.size() > 2) return bad();
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v[n]);
    if (ec != std::errc() || p != part.data() + part.size()) return bad();
    ++n;
    pos = end + 1;
  }
  // Two or three parts are needed: "12" stops at n = 1, and "1:2:3:4" leaves the loop with text
  // still to come, so `ended` is false.
  if (n < 2 || !ended) return bad();
  if (v[0] > 23 || v[1] > 59 || v[2] > 59) return bad();
  return TimeOfDay{v[0], v[1], v[2]};
}

// The job's lock covers next_, last_ and runs_, which Fire changes; the other fields are set
// before Add and only read afterwards.
ctx::Time Job::NextRun() const {
  std::lock_guard lk(mu_);
  return next_;
}
ctx::Time Job::LastRun() const {
  std::lock_guard lk(mu_);
  return last_;
}
int64_t Job::RunCount() const {
  std::lock_guard lk(mu_);
  return runs_;
}

// Interval candidates are built afresh from local calendar fields, not by adding hours, so the
// time of day holds when the zone's offset shifts. Days and months may run past their range, and
// FromLocal has to carry them. The loops go on while t equals `after`, or Fire would get the same
// round again.
ctx::Time Job::Following(ctx::Time after) const {
  if (unit_ == Unit::kCron) return cron_->Next(after);
  auto l = timex::ToLocal(after);
  int64_t y = l.year;
  int m = l.month, d = l.day;
  // The first candidate on or after today, then whole intervals until one lies ahead.
  ctx::Time t;
  switch (unit_) {
    case Unit::kDays:
      t = timex::FromLocal(y, m, d, at_.hour, at_.minute, at_.second);
      // Counted from the day of `after`: on 31 January at 09:00, every 2 days at 08:00, today's
      // time has passed and day 33 means 2 February.
      for (int64_t k = 1; t <= after; ++k) t = timex::FromLocal(y, m, d + k * every_, at_.hour, at_.minute, at_.second);
      break;
    case Unit::kWeeks: {
      // Days until the wanted weekday, 0 when it is today: from Friday (5) to Monday (1) it is (1
      // - 5 + 7) % 7 = 3.
      int ahead = (weekday_ - Weekday(y, m, d) + 7) % 7;
      t = timex::FromLocal(y, m, d + ahead, at_.hour, at_.minute, at_.second);
      for (int64_t k = 1; t <= after; ++k) {
        t = timex::FromLocal(y, m, d + ahead + 7 * k * every_, at_.hour, at_.minute, at_.second);
      }
      break;
    }
    // Months: with every_ at 3, a time already past in November leads to month 14, February of the
    // next year. As day_ is at most 28, a short month cannot push the date into the one after.
    default:
      t = timex::FromLocal(y, m, day_, at_.hour, at_.minute, at_.second);
      for (int64_t k = 1; t <= after; ++k)
        t = timex::FromLocal(y, m + k * every_, day_, at_.hour, at_.minute, at_.second);
  }
  return t;
}

namespace {

// A plan round that finds 1,024 rounds waiting for a worker is skipped (and logged); the plan runs again
// at its next time.
service::executor::Bounded::Options RoundPool(size_t workers) {
  return {.name = "plans", .workers = workers, .queue = 1024, .full = service::executor::Bounded::Full::kDrop};
}

}  // namespace

Scheduler::Scheduler(ctx::Clock& clock, size_t workers)
    : clock_(clock), sched_(clock, "plans"), pool_(RoundPool(workers)) {}

Scheduler::Scheduler(ctx::Scheduler& sched, size_t workers)
    : clock_(sched.GetClock()), sched_(sched), pool_(RoundPool(workers)) {}

Scheduler::~Scheduler() { Stop(); }

errors::Result<JobPtr> Scheduler::Add(std::shared_ptr<Job> job) {
  std::lock_guard lk(mu_);
  {
    std::lock_guard jl(job->mu_);
    job->next_ = job->Following(clock_.Now());
  }
  jobs_.push_back(job);
  if (running_) Arm(job);
  return JobPtr(job);
}

// The wait holds a weak pointer, so it does not keep a removed job alive. NextRun locks the job,
// so the caller must have let go of that lock first.
void Scheduler::Arm(const JobPtr& job) {
  ctx::Time at = job->NextRun();
  std::weak_ptr<Job> w = job;
  // Replaces the handle of the run that arms it, from inside that run: no wait.
  waits_[job.get()] = sched_->At(at, [this, w] {
    if (auto j = w.lock()) Fire(j);
  });
}

void Scheduler::Fire(const JobPtr& job) {
  std::lock_guard lk(mu_);
  // This call may have waited for mu_ while Stop or a removal held it, so both conditions are
  // tested once the lock is held.
  if (!running_ || std::find(jobs_.begin(), jobs_.end(), job) == jobs_.end()) return;
  {
    std::lock_guard jl(job->mu_);
    auto now = clock_.Now();
    if (job->next_ <= now) {
      // The planned time, not the moment of the run; last_ and runs_ also move on for a round that
      // the full pool drops.
      job->last_ = job->next_;
      // after a jump of the clock: one run, and the next on the job's own beat
      job->next_ = job->Following(std::max(now, job->next_));
      ++job->runs_;
      (void)pool_.TrySubmit(ctx::Context::Background(), [fn = job->fn_] { fn(); });
    }
  }
  Arm(job);
}

template <class Pred>
std::vector<ctx::TaskHandle> Scheduler::TakeWaits(Pred drop) {
  std::vector<ctx::TaskHandle> out;
  for (auto it = waits_.begin(); it != waits_.end();) {
    if (drop(it->first)) {
      out.push_back(std::move(it->second));
      it = waits_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

errors::Result<JobPtr> Scheduler::EveryDays(int n, std::string_view at, std::function<void()> f,
                                            std::vector<std::string> tags) {
  // Following steps by every_ until it passes `after`; with 0 or less it would never get there.
  if (n <= 0) return errors::Fail(errors::Errorf("间隔必须大于0: {}", n));
  auto t = ParseTimeOfDay(at);
  if (!t) return errors::Fail(t.error());
  auto j = std::make_shared<Job>();
  j->unit_ = Job::Unit::kDays;
  j->every_ = n;
  j->at_ = *t;
  j->fn_ = std::move(f);
  j->tags_ = std::move(tags);
  return Add(std::move(j));
}

errors::Result<JobPtr> Scheduler::EveryWeeks(int n, int weekday, std::string_view at, std::function<void()> f,
                                             std::vector<std::string> tags) {
  if (n <= 0) return errors::Fail(errors::Errorf("间隔必须大于0: {}", n));
  if (weekday < 0 || weekday > 6) return errors::Fail(errors::Errorf("星期错误: {}", weekday));
  auto t = ParseTimeOfDay(at);
  if (!t) return errors::Fail(t.error());
  auto j = std::make_shared<Job>();
  j->unit_ = Job::Unit::kWeeks;
  j->every_ = n;
  j->weekday_ = weekday;
  j->at_ = *t;
  j->fn_ = std::move(f);
  j->tags_ = std::move(tags);
  return Add(std::move(j));
}

errors::Result<JobPtr> Scheduler::EveryMonths(int n, int day, std::string_view at, std::function<void()> f,
                                              std::vector<std::string> tags) {
  if (n <= 0) return errors::Fail(errors::Errorf("间隔必须大于0: {}", n));
  if (day < 1 || day > 28) return errors::Fail(errors::Errorf("日期必须在1到28之间: {}", day));
  auto t = ParseTimeOfDay(at);
  if (!t) return errors::Fail(t.error());
  auto j = std::make_shared<Job>();
  j->unit_ = Job::Unit::kMonths;
  j->every_ = n;
  j->day_ = day;
  j->at_ = *t;
  j->fn_ = std::move(f);
  j->tags_ = std::move(tags);
  return Add(std::move(j));
}

errors::Result<JobPtr> Scheduler::Cron(std::string_view spec, std::function<void()> f, std::vector<std::string> tags) {
  auto s = Parse(spec);
  if (!s) return errors::Fail(s.error());
  auto j = std::make_shared<Job>();
  j->unit_ = Job::Unit::kCron;
  j->cron_ = std::move(*s);
  j->fn_ = std::move(f);
  j->tags_ = std::move(tags);
  return Add(std::move(j));
}

// The waits taken out are cancelled after the lock, since a firing run needs it.
void Scheduler::RemoveJob(const JobPtr& job) {
  // Locals are destroyed in reverse order: declared ahead of the guard, the handles go after mu_
  // is free. RemoveByTag and Clear depend on the same order.
  std::vector<ctx::TaskHandle> waits;
  std::lock_guard lk(mu_);
  std::erase(jobs_, job);
  waits = TakeWaits([&](const Job* j) { return j == job.get(); });
}

errors::Error Scheduler::RemoveByTag(std::string_view tag) {
  std::vector<ctx::TaskHandle> waits;
  std::lock_guard lk(mu_);
  auto tagged = [&](const Job& j) { return std::find(j.tags_.begin(), j.tags_.end(), tag) != j.tags_.end(); };
  auto n = std::erase_if(jobs_, [&](const JobPtr& j) { return tagged(*j); });
  waits = TakeWaits([&](const Job* j) { return tagged(*j); });
  return n > 0 ? nullptr : errors::Errorf("没有标签为 {} 的任务", tag);
}

std::vector<JobPtr> Scheduler::FindJobsByTag(std::string_view tag) const {
  std::lock_guard lk(mu_);
  std::vector<JobPtr> out;
  for (const auto& j : jobs_) {
    if (std::find(j->tags_.begin(), j->tags_.end(), tag) != j->tags_.end()) out.push_back(j);
  }
  return out;
}

std::vector<JobPtr> Scheduler::Jobs() const {
  std::lock_guard lk(mu_);
  return jobs_;
}

void Scheduler::Clear() {
  std::vector<ctx::TaskHandle> waits;
  std::lock_guard lk(mu_);
  jobs_.clear();
  waits = TakeWaits([](const Job*) { return true; });
}

void Scheduler::StartAsync() {
  std::lock_guard lk(mu_);
  if (running_) return;
  running_ = true;
  // Due times are kept, not worked out anew, so Fire treats one that passed while the scheduler
  // was stopped as due.
  for (const auto& j : jobs_) Arm(j);
}

void Scheduler::Stop() {
  std::vector<ctx::TaskHandle> waits;
  {
    std::lock_guard lk(mu_);
    // Cleared under the same lock that takes the waits, so a Fire blocked on mu_ returns without
    // arming a new one.
    running_ = false;
    waits = TakeWaits([](const Job*) { return true; });
  }
  waits.clear();  // no run starts from here on
  // Runs under way finish first, so that what they hold is released while the owner still holds the
  // scheduler (a run that stops the scheduler does not wait for itself).
  if (pool_.OnWorkerThread()) return;
  std::promise<void> idle;
  auto done = idle.get_future();
  pool_.WhenIdle([&idle] { idle.set_value(); });
  done.wait();
}

bool Scheduler::IsRunning() const {
  std::lock_guard lk(mu_);
  return running_;
}

errors::Result<std::tuple<std::shared_ptr<Scheduler>, CleanupFunc>> InitScheduler(ctx::Clock& clock) {
  auto s = std::make_shared<Scheduler>(clock);
  s->StartAsync();
  // The captured pointer keeps the scheduler alive for as long as the clean-up function exists.
  CleanupFunc cleanup = [s] {
    s->Clear();
    s->Stop();
  };
  return std::make_tuple(s, std::move(cleanup));
}

}  // namespace service::cron::interval
