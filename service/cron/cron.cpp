/*
 * Keeps a list of entries and, while running, one scheduler wait for each entry that has a next
 * time. When a wait ends, Fire hands the job to the worker pool, works out the next time and arms
 * the entry again. The entries, waits and running flag are guarded by mu_, whereas jobs run on
 * pool threads without it. Handles are destroyed only after mu_ is released, because a firing wait
 * needs that lock.
 */
#include "service/cron/cron.h"

#include <algorithm>
#include <atomic>
#include <charconv>

#include "service/util/array/array.h"

namespace service::cron {
namespace {

class FuncJob final : public Job {
 public:
  explicit FuncJob(std::function<void()> f) : f_(std::move(f)) {}
  void Run() override { f_(); }

 private:
  std::function<void()> f_;
};

// The whole text must be a number that fits an int: "+5" gives 5, while "", "5x" and an overflow
// give nothing.
std::optional<int> Atoi(const std::string& s) {
  std::string_view v = s;
  if (v.starts_with('+')) v.remove_prefix(1);
  int out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return out;
}

}  // namespace

struct Cron::Item {
  cron::Entry entry;
  // True from hand-over to the pool until the run ends; atomic because the worker clears it
  // without mu_.
  std::atomic<bool> running{false};
};

namespace {

// Each entry has at most one run queued or going, so the queue holds about one run per entry; a run that
// finds 1,024 waiting is skipped (and logged), as one is while its previous run still goes.
service::executor::Bounded::Options RunPool(size_t workers) {
  return {.name = "cron", .workers = workers, .queue = 1024, .full = service::executor::Bounded::Full::kDrop};
}

}  // namespace

Cron::Cron(ctx::Clock& clock, size_t workers) : clock_(clock), sched_(clock, "cron"), pool_(RunPool(workers)) {}

Cron::Cron(ctx::Scheduler& sched, size_t workers) : clock_(sched.GetClock()), sched_(sched), pool_(RunPool(workers)) {}

Cron::~Cron() { (void)Stop(); }

errors::Result<EntryID> Cron::AddFunc(std::string_view spec, std::function<void()> f) {
  return AddJob(spec, std::make_shared<FuncJob>(std::move(f)));
}

errors::Result<EntryID> Cron::AddJob(std::string_view spec, std::shared_ptr<cron::Job> job) {
  auto s = Parse(spec);
  if (!s) return errors::Fail(s.error());
  return Schedule(std::move(*s), std::move(job));
}

EntryID Cron::Schedule(std::shared_ptr<cron::Schedule> s, std::shared_ptr<cron::Job> job) {
  auto it = std::make_shared<Item>();
  std::lock_guard lk(mu_);
  // Counting starts at 1, which leaves 0 to mean "no entry" in Entry::Valid.
  it->entry.ID = ++next_id_;
  it->entry.Schedule = std::move(s);
  it->entry.Job = std::move(job);
  items_.push_back(it);
  // Before the start Next stays zero, and StartLocked works it out later.
  if (running_) {
    it->entry.Next = it->entry.Schedule->Next(clock_.Now());
    Arm(it);
  }
  return it->entry.ID;
}

std::vector<cron::Entry> Cron::Entries() const {
  std::lock_guard lk(mu_);
  std::vector<cron::Entry> out;
  for (const auto& it : items_) out.push_back(it->entry);
  std::stable_sort(out.begin(), out.end(), [](const cron::Entry& a, const cron::Entry& b) {
    // Soonest first; entries without a next run last.
    if ((a.Next == ctx::Time{}) != (b.Next == ctx::Time{})) return b.Next == ctx::Time{};
    return a.Next < b.Next;
  });
  return out;
}

cron::Entry Cron::Entry(EntryID id) const {
  std::lock_guard lk(mu_);
  for (const auto& it : items_) {
    if (it->entry.ID == id) return it->entry;
  }
  return {};
}

void Cron::Remove(EntryID id) {
  // Declared before the guard, so it is destroyed after the guard has unlocked.
  ctx::TaskHandle wait;  // cancelled after the lock, which a firing run needs
  std::lock_guard lk(mu_);
  std::erase_if(items_, [&](const auto& it) { return it->entry.ID == id; });
  if (auto w = waits_.find(id); w != waits_.end()) {
    wait = std::move(w->second);
    waits_.erase(w);
  }
}

bool Cron::StartLocked() {
  if (running_) return false;
  running_ = true;
  auto now = clock_.Now();
  for (auto& it : items_) {
    // Counted from the present, so times that passed while stopped are not made up.
    it->entry.Next = it->entry.Schedule->Next(now);
    Arm(it);
  }
  return true;
}

void Cron::Start() {
  std::lock_guard lk(mu_);
  StartLocked();
}

void Cron::Run() {
  std::unique_lock lk(mu_);
  if (!StartLocked()) return;
  // Waiting releases mu_, which Fire and Stop need.
  stopped_cv_.wait(lk, [this] { return !running_; });
}

ctx::Context Cron::Stop() {
  std::unordered_map<EntryID, ctx::TaskHandle> waits;  // cancelled after the lock
  {
    std::lock_guard lk(mu_);
    // Set under the lock, so a wait that fires before its handle is cleared finds the flag down
    // and starts nothing.
    running_ = false;
    waits.swap(waits_);
    stopped_cv_.notify_all();
  }
  waits.clear();
  auto [done, cancel] = ctx::WithCancel(ctx::Context::Background());
  // The pool calls cancel once it is idle, and that ends the returned context.
  pool_.WhenIdle(cancel);
  return done;
}

void Cron::Arm(const std::shared_ptr<Item>& it) {
  if (it->entry.Next == ctx::Time{}) return;  // never due
  // The wait does not keep a removed entry alive; if the entry is gone, nothing fires.
  std::weak_ptr<Item> w = it;
  // Replaces the handle of the run that arms it, from inside that run: no wait.
  waits_[it->entry.ID] = sched_->At(it->entry.Next, [this, w] {
    if (auto i = w.lock()) Fire(i);
  });
}

void Cron::Fire(const std::shared_ptr<Item>& it) {
  std::lock_guard lk(mu_);
  // Remove and Stop cancel waits only after unlocking, so a wait may still arrive for an entry
  // that is no longer wanted.
  if (!running_ || std::find(items_.begin(), items_.end(), it) == items_.end()) return;
  auto now = clock_.Now();
  if (it->entry.Next == ctx::Time{} || it->entry.Next > now) return;
  Dispatch(it);
  // Moves on even when Dispatch skipped the run.
  it->entry.Prev = it->entry.Next;
  // Counted from now, not from the missed time: an every-second entry due at 10:00:01 and fired at
  // 10:00:05 runs once and is next due at 10:00:06.
  it->entry.Next = it->entry.Schedule->Next(now);
  Arm(it);
}

void Cron::Dispatch(const std::shared_ptr<Item>& it) {
  // Skip while the previous run (queued or going) has not finished.
  if (it->running.exchange(true)) return;
  // The task shares ownership of the item, so removing the entry during a run does not free the
  // job.
  bool queued = pool_.TrySubmit(ctx::Context::Background(), [it] {
    // A destructor clears the flag on every way out of the run, exceptions included.
    struct Done {
      Item* it;
      ~Done() { it->running.store(false); }
    } done{it.get()};
    it->entry.Job->Run();
  });
  // No run will clear the flag for a refused task, and a flag left up would block the entry for
  // good.
  if (!queued) it->running.store(false);
}

errors::Result<std::tuple<std::shared_ptr<Cron>, CleanupFunc>> InitCron(ctx::Clock& clock) {
  auto c = std::make_shared<Cron>(clock);
  c->Start();
  CleanupFunc cleanup = [c] { (void)c->Stop(); };
  return std::make_tuple(c, std::move(cleanup));
}

std::shared_ptr<CustomCron> InitCustomCron(std::shared_ptr<Cron> c) {
  return std::make_shared<CustomCron>(std::move(c));
}

errors::Result<EntryID> CustomCron::AddFuncExt(std::string_view spec, std::function<void()> f) {
  auto fields = service::array::Split(spec, ' ');
  bool last_day = false;
  if (fields.size() > 3 && fields[3] == "L") {
    // The parser sees "*", so the entry falls due on every day the other fields allow, and the
    // wrapper below picks the last one.
    fields[3] = "*";
    last_day = true;
  }
  std::vector<int> years;
  bool range = false;
  size_t keep = fields.size();
  if (fields.size() == 7) {
    const std::string& y = fields[6];
    if (y != "*" && y != "?") {
      auto dash = service::array::Split(y, '-');
      range = dash.size() > 1;
      for (const auto& piece : range ? dash : service::array::Split(y, ',')) {
        // Unreadable pieces are dropped, so "abc" leaves no years and sets no limit.
        if (auto v = Atoi(piece)) years.push_back(*v);
      }
    }
    keep = 6;
  }
  std::string expr;
  // Other field counts pass through unchanged, and Parse refuses them.
  for (size_t i = 0; i < keep; ++i) {
    if (i) expr += ' ';
    expr += fields[i];
  }
  // The job holds the clock and not the Cron, which avoids an ownership cycle; the clock must
  // outlive the job.
  const ctx::Clock& clock = c_->Clock();
  return c_->AddFunc(expr, [years, range, last_day, f = std::move(f), &clock] {
    auto now = clock.Now();
    auto local = timex::ToLocal(now);
    if (!years.empty()) {
      if (range) {
        // Only a range of exactly two years limits the runs.
        if (years.size() == 2 && (local.year < years[0] || local.year > years[1])) return;
      } else if (std::find(years.begin(), years.end(), local.year) == years.end()) {
        return;
      }
    }
    // In February 2024 this lets only the 29th through.
    if (last_day && local.day != timex::ToLocal(timex::GetLastDayOfMonth(now)).day) return;
    f();
  });
}

}  // namespace service::cron
