#include "internal/bll/trail.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <map>
#include <vector>

#include "errors/codes.h"
#include "logger/logger.h"
#include "service/util/executor/executor.h"
#include "service/util/executor/stop.h"

namespace internal::bll {

std::chrono::milliseconds LongestUnderWay(std::chrono::seconds callerLimit, std::chrono::milliseconds grace,
                                          std::chrono::seconds serviceTimeout, const StatusLogRetryLimits& retry) {
  const auto wait = std::max(callerLimit.count() > 0 ? callerLimit : serviceTimeout, serviceTimeout);
  return wait + grace + serviceTimeout + retry.maxAge;
}

namespace detail {

namespace code = errors::code;

namespace {

// `write` on a context that ends after `limit` (none when it is not above 0), on the steady clock:
// a limit on how long the store may hold a write.
template <class Write>
errors::Error WithLimit(const ctx::Context& c, std::chrono::milliseconds limit, Write&& write) {
  if (limit.count() <= 0) return write(c);
  auto [limited, cancel] = ctx::WithTimeout(c, std::chrono::duration_cast<ctx::Duration>(limit));
  errors::Error e = write(limited);
  cancel();
  return e;
}

// A trigger's log records: their fields on `base`, and the start of their texts.
ctx::Context TriggerLog(const ctx::Context& base, const TriggerCall& t) {
  return logger::NewTDContext(logger::NewPMContext(base, t.project, "执行流程"), t.table, t.device);
}
std::string TriggerWho(const TriggerCall& t) {
  return fmt::format("执行指令触发流程: 表={},设备={},用户={},指令={}", t.table, t.device, t.user, t.name);
}

constexpr const char* kStopping = "服务停止";
constexpr const char* kUnfinished = "服务停止,写入未结束";  // the server may still store it
constexpr const char* kFull = "后续任务已满";
constexpr const char* kTooOld = "超过重试期限";

}  // namespace

using Step = TrailOrder::Step;

// Lock order: a TrailOrder's lock before `mu`. Neither is held during a write, a trigger, an operation
// log or a cancellation, so that what names the kept logs at a stop never waits for a stuck writer.
struct Trail::State : std::enable_shared_from_this<State> {
  explicit State(Parts p)
      : parts(std::move(p)),
        pool({.name = "driver-command-logs",
              .workers = parts.Limits.workers,
              .queue = parts.Limits.queue,
              .full = service::executor::Bounded::Full::kDrop,
              .log_drops = false}) {
    auto& l = parts.Limits.statusLogs;
    l.firstDelay = std::max(l.firstDelay, std::chrono::milliseconds(1));
    l.maxDelay = std::max(l.maxDelay, l.firstDelay);
    if (!parts.Settings) parts.Settings = [] { return CommandSettings{}; };
  }

  enum class Where {
    kHandedOver,  // its step waits for the trail's pool
    kWriting,     // its first write is under way
    kWaiting,     // for its next try
    kRetrying,    // a later write is under way
  };
  struct Kept {
    StatusLog log;
    Where where = Where::kHandedOver;
    ctx::Time since{};  // its answer: its hour of retries counts from here
    ctx::Time due{};
    std::chrono::milliseconds delay{};
  };
  using KeptAt = std::map<uint64_t, Kept>::iterator;

  Parts parts;
  service::executor::Bounded pool;

  mutable std::mutex mu;                   // guards the members below
  std::condition_variable cv;              // a write of the retries ended
  std::map<uint64_t, Kept> kept;           // every status log from its answer until it is stored or given up
  std::multimap<ctx::Time, uint64_t> due;  // the waiting ones, by the time of their next try
  uint64_t next = 0;
  size_t retries = 0;      // kept ones waiting or being written again
  bool round = false;      // a round of the retries is handed to the pool or runs
  ctx::CancelFunc cancel;  // of the retries' write under way
  bool stopping = false;
  uint64_t givenUp = 0, stepsGivenUp = 0;

  std::chrono::milliseconds WriteLimit() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(parts.Settings().Timeout);
  }

  // How long a write of a log answered at `since` may take: every write of it ends within its hour and
  // one write's limit from the answer, the span a clean leaves its record for (LongestUnderWay), however
  // long it waited for a thread or its round. 0: that span is over.
  std::chrono::milliseconds TimeLeft(ctx::Time since) const {
    const auto limit = WriteLimit();
    const ctx::Time end = since + parts.Limits.statusLogs.maxAge + std::max(limit, std::chrono::milliseconds(0));
    const ctx::Time now = parts.Clock->Now();
    if (now >= end) return std::chrono::milliseconds(0);
    const auto left =
        std::max(std::chrono::duration_cast<std::chrono::milliseconds>(end - now), std::chrono::milliseconds(1));
    return limit.count() > 0 ? std::min(limit, left) : left;
  }

  errors::Error Write(const ctx::Context& c, const StatusLog& s, std::chrono::milliseconds limit) const {
    if (!parts.Records) return errors::Plain("no store");
    return WithLimit(c, limit, [&](const ctx::Context& limited) {
      return parts.Records->CreateStatusLog(limited, s.project, s.log);
    });
  }

  uint64_t Keep(StatusLog s) {
    std::lock_guard lk(mu);
    kept.emplace(++next, Kept{.log = std::move(s), .since = parts.Clock->Now()});
    return next;
  }

  // Logged with its command and counted; under `mu`.
  void GiveUp(KeptAt it, const char* why, const errors::Error& last = nullptr) {
    const Kept& k = it->second;
    if (k.where == Where::kWaiting) {
      auto [from, to] = due.equal_range(k.due);
      for (auto d = from; d != to; ++d) {
        if (d->second == it->first) {
          due.erase(d);
          break;
        }
      }
    }
    if (k.where == Where::kWaiting || k.where == Where::kRetrying) --retries;
    ++givenUp;
    const StatusLog& e = k.log;
    auto c = logger::NewPMContext(ctx::Context::Background(), e.project, "执行指令");
    if (last) c = logger::NewErrorContext(c, last);
    logger::WithContext(c).Errorf("{}, 已放弃: 项目={},指令={},流水号={},状态={},原因={}", e.failure, e.project,
                                  e.instruct, e.log.SerialNo, e.log.Status, why);
    kept.erase(it);
  }

  // A status log whose write failed (or was never tried: `e` says why) waits for its next try; given up
  // at once when the retries are full or stopped.
  void ToRetries(uint64_t id, const errors::Error& e) {
    std::lock_guard lk(mu);
    auto it = kept.find(id);
    if (it == kept.end()) return;  // named as given up meanwhile
    if (stopping) return GiveUp(it, kStopping, e);
    if (retries >= parts.Limits.statusLogs.capacity) return GiveUp(it, "重试队列已满", e);
    const auto& l = parts.Limits.statusLogs;
    const ctx::Time now = parts.Clock->Now();
    Kept& k = it->second;
    if (now - k.since >= l.maxAge) return GiveUp(it, kTooOld, e);
    k.where = Where::kWaiting;
    k.delay = l.firstDelay;
    k.due = std::min(now + l.firstDelay, k.since + l.maxAge);
    due.emplace(k.due, id);
    ++retries;
  }

  // The scheduler's beat (every firstDelay): the retries that are due go to the pool as one round.
  void Due() {
    {
      std::lock_guard lk(mu);
      if (stopping || round || due.empty() || due.begin()->first > parts.Clock->Now()) return;
      round = true;
    }
    if (pool.TrySubmit(ctx::Context::Background(), [self = shared_from_this()] { self->Round(); })) return;
    // the pool is full of first tries: the retries come after them, at a later beat
    std::lock_guard lk(mu);
    round = false;
  }

  // Writes the due ones again, one after the other.
  void Round() {
    const auto& l = parts.Limits.statusLogs;
    std::unique_lock lk(mu);
    while (!stopping && !due.empty() && due.begin()->first <= parts.Clock->Now()) {
      const uint64_t id = due.begin()->second;
      due.erase(due.begin());
      auto it = kept.find(id);
      it->second.where = Where::kRetrying;
      // a round behind many slow writes may come to this one late
      const auto limit = TimeLeft(it->second.since);
      if (limit.count() == 0) {
        GiveUp(it, kTooOld);
        continue;
      }
      const StatusLog s = it->second.log;
      auto [c, cancelWrite] = ctx::WithCancel(ctx::Context::Background());
      cancel = cancelWrite;
      lk.unlock();
      errors::Error e = Write(c, s, limit);
      lk.lock();
      cancel = nullptr;
      cv.notify_all();
      it = kept.find(id);
      if (it == kept.end()) continue;  // named as given up meanwhile
      if (!e) {
        --retries;
        kept.erase(it);
        continue;
      }
      if (stopping) {
        GiveUp(it, kStopping, e);
        break;
      }
      Kept& k = it->second;
      const ctx::Time now = parts.Clock->Now();
      if (now - k.since >= l.maxAge) {
        GiveUp(it, kTooOld, e);
        continue;
      }
      // twice the wait before; the last try falls on the end of the age at the latest
      k.where = Where::kWaiting;
      k.delay = std::min(k.delay * 2, l.maxDelay);
      k.due = std::min(now + k.delay, k.since + l.maxAge);
      due.emplace(k.due, id);
    }
    round = false;
  }

  // What follows one answer.
  void Run(const Step& st);
  void Refuse(const Step& st, const char* why);
  void Trigger(const TriggerCall& call) const;
  void WriteOperationLog(const ctx::Context& c, const OperationLog& op) const;

  // The first write of a status log handed over.
  void WriteFirst(uint64_t id, const FollowUp& f) {
    StatusLog s;
    std::chrono::milliseconds limit;
    {
      std::lock_guard lk(mu);
      auto it = kept.find(id);
      if (it == kept.end()) return;  // named as given up at a stop
      limit = TimeLeft(it->second.since);
      if (limit.count() == 0) return GiveUp(it, kTooOld);  // it waited for a thread all that time
      it->second.where = Where::kWriting;
      s = it->second.log;
    }
    // a store that waits (a lock an archive holds) holds this write, not the answer, and for the
    // service's Timeout at most; a failed one is kept and written again
    errors::Error e = Write(f.c, s, limit);
    if (!e) {
      std::lock_guard lk(mu);
      kept.erase(id);
      return;
    }
    logger::WithContext(logger::NewErrorContext(f.c, e)).Errorf("{}. {}", f.who, s.failure);
    ToRetries(id, e);
  }

  // A stop gives up: every status log still kept, wherever it is, is named and counted. One whose write
  // is under way may still be stored by the server; it finds its log gone and counts nothing more.
  void NameKept() {
    std::lock_guard lk(mu);
    while (!kept.empty()) {
      const Where w = kept.begin()->second.where;
      GiveUp(kept.begin(), w == Where::kWriting || w == Where::kRetrying ? kUnfinished : kStopping);
    }
  }
};

void Trail::State::Run(const Step& st) {
  const FollowUp& f = st.f;
  if (st.kept) WriteFirst(st.kept, f);
  if (f.trigger) Trigger(*f.trigger);
  if (f.oplog) WriteOperationLog(f.c, *f.oplog);
}

void Trail::State::Refuse(const Step& st, const char* why) {
  const FollowUp& f = st.f;
  if (st.kept) {
    // it holds no answer: the retries write it
    const errors::Error e = errors::Plain(why);
    logger::WithContext(logger::NewErrorContext(f.c, e)).Errorf("{}. {}", f.who, f.status->failure);
    ToRetries(st.kept, e);
  }
  const bool trigger = f.trigger && parts.Triggers;
  if (trigger) {
    logger::WithContext(TriggerLog(f.c, *f.trigger))
        .Errorf("{}. 触发失败, 已放弃: 原因={}", TriggerWho(*f.trigger), why);
  }
  if (f.oplog) logger::WithContext(f.c).Errorf("{}, 已放弃: 原因={}", f.oplog->failure, why);
  if (trigger || f.oplog) {
    std::lock_guard lk(mu);
    stepsGivenUp += (trigger ? 1 : 0) + (f.oplog ? 1 : 0);
  }
}

void Trail::State::Trigger(const TriggerCall& t) const {
  if (!parts.Triggers) return;
  // no limit for the trigger as a whole: each platform call it makes has one of its own (the service's
  // Timeout), so a slow platform cannot hold the trail for good, and many flows are not cut short
  const ctx::Context c = TriggerLog(ctx::Context::Background(), t);
  auto log = logger::WithContext(c);
  log.Debugf("执行指令触发流程: 表={},设备={},用户={},指令={}", t.table, t.device, t.user, t.name);
  json::Value obj;
  if (json::Error e = json::CopyByJson(&obj, &t.command); e || !obj.is_object()) {
    log.Errorf("{}. 转指令数据格式错误", TriggerWho(t));
    return;
  }
  json::Value data = {{"tableDataId", t.device}, {"tableId", t.table}, {"command", obj}, {"cmdStatus", t.status}};
  if (errors::Error e = parts.Triggers->TriggerExecCmdFlowLicense(c, t.project, t.type, t.user, data)) {
    logger::WithContext(logger::NewErrorContext(c, e)).Errorf("{}. 触发失败", TriggerWho(t));
  }
}

void Trail::State::WriteOperationLog(const ctx::Context& c, const OperationLog& op) const {
  if (op.attempt && op.type == "service" && parts.Settings().CloseLogWithService) {
    logger::WithContext(c).Debugf("关闭服务调用的日志,不保存指令日志");
    return;
  }
  errors::Error e = parts.Platform ? parts.Platform->CreateLog(c, op.project, op.entry) : nullptr;
  if (!e) return;
  if (op.attempt) e = errors::WrapCoded(e, code::kOperationLog);
  logger::WithContext(logger::NewErrorContext(c, e)).Errorf("{}", op.failure);
}

Trail::Trail(Parts parts) : s_(std::make_shared<State>(std::move(parts))) {
  std::weak_ptr<State> w = s_;
  namer_ = service::executor::OnAbandon([w] {
    if (auto s = w.lock()) s->NameKept();
  });
  beat_ = s_->parts.Scheduler->Every(s_->parts.Limits.statusLogs.firstDelay, [w] {
    if (auto s = w.lock()) s->Due();
  });
}

Trail::~Trail() {
  Stop();
  service::executor::ForgetOnAbandon(namer_);
}

std::shared_ptr<TrailOrder> Trail::NewOrder() { return std::make_shared<TrailOrder>(s_); }

void Trail::Trigger(const TriggerCall& call) const { s_->Trigger(call); }

void Trail::Stop() {
  if (std::exchange(stopped_, true)) return;
  beat_.Cancel();
  State& s = *s_;
  ctx::CancelFunc cancel;
  {
    std::lock_guard lk(s.mu);
    s.stopping = true;
    cancel = s.cancel;
    std::vector<uint64_t> waiting;
    for (const auto& [at, id] : s.due) waiting.push_back(id);
    for (uint64_t id : waiting) s.GiveUp(s.kept.find(id), kStopping);
  }
  if (cancel) cancel();
  {
    std::lock_guard lk(s.mu);
    if (!s.kept.empty()) logger::Infof("停止: 等待指令的后续步骤结束, 未写入的状态日志={}", s.kept.size());
  }
  const auto deadline = service::executor::StopDeadline();
  bool stuck;
  {
    // a store that ignores the cancellation keeps its write: it is given up, and left to end alone
    std::unique_lock lk(s.mu);
    stuck = !s.cv.wait_until(lk, service::executor::WithinStop(s.parts.Limits.statusLogs.stopWait),
                             [&] { return !s.cancel; });
    if (stuck) {
      for (auto it = s.kept.begin(); it != s.kept.end();) {
        auto at = it++;
        if (at->second.where == State::Where::kRetrying) s.GiveUp(at, kUnfinished);
      }
    }
  }
  if (stuck && !deadline) {
    // outside the process's stop nothing ends the process: the pool's busy workers are left to end alone
    if (size_t left = s.pool.Shutdown(std::chrono::steady_clock::now())) {
      logger::Warnf("状态日志重试: 停止时仍有写入未结束, 不再等待: 任务池={},线程数={}", s.pool.Name(), left);
    }
    return;
  }
  s.pool.Shutdown();
}

bool Trail::WaitIdle(std::chrono::milliseconds limit) {
  s_->parts.Scheduler->WaitIdle();
  return s_->pool.WaitIdle(limit);
}

size_t Trail::StatusLogsWaiting() const {
  std::lock_guard lk(s_->mu);
  return s_->retries;
}

uint64_t Trail::StatusLogsGivenUp() const {
  std::lock_guard lk(s_->mu);
  return s_->givenUp;
}

uint64_t Trail::StepsGivenUp() const {
  std::lock_guard lk(s_->mu);
  return s_->stepsGivenUp;
}

void TrailOrder::Post(FollowUp f) {
  const uint64_t kept = f.status ? s_->Keep(*f.status) : 0;
  const ctx::Context c = f.c;
  {
    std::lock_guard lk(mu_);
    steps_.push_back({std::move(f), kept});
    if (running_) return;
    running_ = true;
  }
  if (s_->pool.TrySubmit(c, [self = shared_from_this()] { self->Drain(); })) return;
  // the trail's pool is full or stopped: nothing of it runs here, on a thread that may answer
  std::deque<Step> refused;
  {
    std::lock_guard lk(mu_);
    refused.swap(steps_);
    running_ = false;
  }
  bool stopping;
  {
    std::lock_guard lk(s_->mu);
    stopping = s_->stopping;
  }
  for (const auto& st : refused) s_->Refuse(st, stopping ? kStopping : kFull);
}

void TrailOrder::Drain() {
  for (;;) {
    Step st;
    {
      std::lock_guard lk(mu_);
      if (steps_.empty()) {
        running_ = false;
        return;
      }
      st = std::move(steps_.front());
      steps_.pop_front();
    }
    try {
      s_->Run(st);
    } catch (const std::exception& e) {
      logger::Errorf("{}: 指令后续步骤异常: {}", s_->pool.Name(), e.what());
    }
  }
}

}  // namespace detail
}  // namespace internal::bll
