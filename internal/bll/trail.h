// The trail after a command's answer: what follows each command-like attempt once its caller has been
// answered (the status log, the command flow trigger, the operation log), in the order of one command's
// attempts, on a bounded pool of its own that never runs a step on the thread that hands it over; the
// status logs whose write failed, kept and written again on the Driver's scheduler and clock; and what a
// stop gives up, each status log named by its command before the process ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ctx/clock.h"
#include "ctx/context.h"
#include "ctx/scheduler.h"
#include "internal/bll/driver.h"
#include "internal/bll/driver_ports.h"
#include "internal/bll/record_writes.h"
#include "internal/model/entity/driver_instruct.h"
#include "json/json.h"
#include "service/entitys/log.h"
#include "service/flow/trigger.h"

namespace internal::bll::detail {

// An attempt's status log, kept from its answer until it is stored or given up.
struct StatusLog {
  std::string project, instruct;        // the command: its project and record
  entity::DriverInstructLogSchema log;  // with the id of its first try
  const char* failure;                  // the log text of a failed write ("保存指令执行状态日志错误", ...)
};

// A command flow trigger: the command's value and where it stands ("send", "success", "fail").
struct TriggerCall {
  service::flow::TriggerType type;
  std::string project, user, table, device, status;
  json::Value command;
  std::string name;  // the command's, for the log texts
};

// An operation log at the platform.
struct OperationLog {
  std::string project;
  service::entitys::LogSchema entry;
  std::string failure;  // the log record's text when it cannot be written
  // An attempt's log: none for trigger type "service" while CloseLogWithService, and a failure carries
  // the operation log's code. A batch's refusal is written as it is.
  bool attempt = true;
  service::flow::TriggerType type;
};

// What follows one answer, in this order.
struct FollowUp {
  ctx::Context c;   // the log records' fields; it never ends
  std::string who;  // the start of the log texts ("执行指令: 表=…,设备=…,用户=…")
  std::optional<StatusLog> status;
  std::optional<TriggerCall> trigger;
  std::optional<OperationLog> oplog;
};

class TrailOrder;

class Trail {
 public:
  struct Parts {
    std::shared_ptr<RecordWrites> Records;              // null: no status logs
    std::shared_ptr<service::flow::Triggers> Triggers;  // null: no triggers
    std::shared_ptr<CommandPlatform> Platform;          // the operation logs
    std::function<CommandSettings()> Settings;
    ctx::Clock* Clock = nullptr;          // the retries' times
    ctx::Scheduler* Scheduler = nullptr;  // the retries' beat; on that clock, and outliving the trail
    TrailLimits Limits;
  };
  explicit Trail(Parts parts);
  ~Trail();  // Stop()
  Trail(const Trail&) = delete;
  Trail& operator=(const Trail&) = delete;

  // The steps of one command's attempts, which run in the order they are handed over.
  std::shared_ptr<TrailOrder> NewOrder();
  // A trigger on the caller's thread (a command's "send").
  void Trigger(const TriggerCall& call) const;

  // Ends the trail, before the store it writes to goes. The retries stop: a write under way is
  // cancelled and waited for up to the limits' stopWait, what waits is given up. What was handed over
  // runs to its end: during the process's stop until its deadline, when what is still kept is named
  // and the process ends (stop.h). Idempotent.
  void Stop();
  // Until nothing is due or running; false when `limit` passed first. For tests.
  bool WaitIdle(std::chrono::milliseconds limit);

  // Status logs waiting to be written again, and given up so far (each logged with its command).
  size_t StatusLogsWaiting() const;
  uint64_t StatusLogsGivenUp() const;
  // Triggers and operation logs given up because the trail was full or stopped (each logged).
  uint64_t StepsGivenUp() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
  uint64_t namer_;        // stop.h: names what a stop gives up
  ctx::TaskHandle beat_;  // the retries' beat on the scheduler
  bool stopped_ = false;
};

// The places of one command's steps in the trail (the attempts of a command or of an "all" batch).
class TrailOrder : public std::enable_shared_from_this<TrailOrder> {
 public:
  explicit TrailOrder(std::shared_ptr<Trail::State> s) : s_(std::move(s)) {}

  // Hands over what follows an answer, after what was handed over before it. Never runs here: when the
  // trail's pool is full or stopped, the status log goes to the retries and the rest is given up, named.
  void Post(FollowUp f);

  struct Step {
    FollowUp f;
    uint64_t kept = 0;  // the status log's ticket among those the trail keeps; 0: none
  };

 private:
  // Runs the steps in order until none is left; a later Post goes on from there.
  void Drain();

  std::shared_ptr<Trail::State> s_;
  std::mutex mu_;  // guards the members below
  std::deque<Step> steps_;
  bool running_ = false;
};

}  // namespace internal::bll::detail
