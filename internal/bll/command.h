// The frame every command-like attempt on a device runs in (a command, a data-point write, one attempt
// of an "all" batch): a serial number; unless instruction records are closed, the record and its
// relation before the send and a status log after it; the command flow trigger around the send; and an
// operation log afterwards. The driver's outcome is the caller's answer as soon as it is known: the
// status log, the trigger and the operation log follow the answer on the trail (trail.h), on contexts
// of their own (so they happen after the caller's context has ended too), and their failures are logged.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include "ctx/context.h"
#include "errors/errors.h"
#include "apiclient/facade/facade.h"
#include "internal/bll/driver.h"
#include "internal/bll/record_writes.h"
#include "internal/bll/trail.h"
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
  // At the answer: what follows it. The status log (when recorded) says how the attempt ended, and
  // when, under an id fixed now for all its tries; then the trigger and the operation log.
  FollowUp Settle(const errors::Result<json::Value>& outcome);
  // Log texts: "<prefix>: 表=<table>,设备=<device>,用户=<user>" or "<prefix>: 表=<table>,用户=<user>".
  std::string Who() const;
  // The command flow trigger of the attempt at `status` ("send", "success", "fail").
  TriggerCall Trigger(const char* status) const;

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
