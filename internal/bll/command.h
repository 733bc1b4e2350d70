// The frame every command-like attempt on a device runs in (a command, a data-point write, one attempt
// of an "all" batch): a serial number; unless instruction records are closed, the record and its
// relation before the send and a status log after it; the command flow trigger around the send; and an
// operation log afterwards. The driver's outcome is the caller's answer as soon as it is known: the
// status log, the trigger and the operation log follow the answer, on contexts of their own (so they
// happen after the caller's context has ended too), and their failures are logged. A status log whose
// write failed waits in a bounded queue and is written again once the store answers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ctx/context.h"
#include "errors/errors.h"
#include "apiclient/facade/facade.h"
#include "internal/bll/driver.h"
#include "internal/bll/record_writes.h"
#include "internal/model/entity/driver_instruct.h"
#include "json/json.h"
#include "service/entitys/log.h"

namespace internal::bll {

std::shared_ptr<CommandPlatform> NewCommandPlatform(std::shared_ptr<const apiclient::facade::Client> client);

namespace detail {

// The texts and rules that tell the three kinds of attempt apart.
struct AttemptKind {
  const char* prefix;               // "执行指令", "写数据点", "批量指令": the log texts' prefix
  const char* successDesc;          // the status log's text on success
  const char* statusLogFailure;     // the log text when the status log cannot be written
  const char* operationLogFailure;  // the log text when the operation log cannot be written
  bool names_device;                // the log texts name the device ("批量指令" names the worksheet only)
  bool triggers;                    // the command flow trigger runs around the send
};

extern const AttemptKind kCommandAttempt;
extern const AttemptKind kTagAttempt;
extern const AttemptKind kBatchAttempt;

struct Attempt {
  Attempt(Driver& d, const AttemptKind& kind, const ctx::Context& c, const Caller& who, std::string project,
          std::string table, std::string device);

  // Stores the instruction record and its relation (unless closed); afterwards the status log is
  // written at the end.
  errors::Error Record(entity::DriverInstructSchema record);
  // At the answer: the status log says how the attempt ended, and when.
  void Settle(const errors::Result<json::Value>& outcome);
  // The steps after the answer: the status log (when recorded; a failed write goes to the retries),
  // the trigger, then the operation log.
  void Follow(const errors::Result<json::Value>& outcome);
  // Log texts: "<prefix>: 表=<table>,设备=<device>,用户=<user>" or "<prefix>: 表=<table>,用户=<user>".
  std::string Who() const;

  Driver& d;
  const AttemptKind& kind;
  ctx::Context c;
  service::flow::TriggerType type;
  std::string ip, project, user, table, device;
  CommandSettings settings;
  std::string serial;
  std::string instruct;  // the record's id
  entity::DriverInstructLogSchema status;
  bool recorded = false;
  service::entitys::LogSchema oplog;
  json::Value triggerCommand;  // the command value the triggers carry
};

// The status logs whose write failed, written again from a worker of their own until they are stored
// or given up (see StatusLogRetryLimits). What is given up is logged with its command and counted.
class StatusLogRetry {
 public:
  struct Entry {
    std::string project, instruct;  // the command: its project and record
    entity::DriverInstructLogSchema log;
    const char* failure;  // the log text of a failed write ("保存指令执行状态日志错误", ...)
  };
  // Each write gets `writeLimit()` (0: no limit).
  StatusLogRetry(std::shared_ptr<RecordWrites> writes, StatusLogRetryLimits limits,
                 std::function<std::chrono::milliseconds()> writeLimit);
  ~StatusLogRetry();  // Stop()
  StatusLogRetry(const StatusLogRetry&) = delete;
  StatusLogRetry& operator=(const StatusLogRetry&) = delete;

  // Keeps a log whose first write failed; given up at once when the queue is full or stopped.
  void Add(Entry e);
  // Ends the worker: a write under way is cancelled and waited for up to the limits' stopWait, and
  // what still waits is given up. Idempotent.
  void Stop();
  uint64_t GivenUp() const;
  size_t Waiting() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
  std::thread worker_;
};

// The answer of an attempt that failed before its send: a time-out when the deadline ended meanwhile
// (whatever step failed then), else `e`.
errors::Error BeforeTheSend(const ctx::Context& c, errors::Error e);

// The blocking form of an operation that answers through a callback: starts it and waits for `done`.
template <class T, class Start>
errors::Result<T> Await(Start&& start) {
  std::promise<errors::Result<T>> p;
  auto f = p.get_future();
  start([&p](errors::Result<T> out) { p.set_value(std::move(out)); });
  return f.get();
}

}  // namespace detail

// One attempt up to the send: the service, the device and the bytes to send.
struct Driver::Prepared {
  std::string service, table, device, bytes;
};

}  // namespace internal::bll
