// What the command frame writes of a command's records, as a narrow interface: the record and its
// relation before the send, the status log after the answer. The wiring adapts the record logic onto it
// (NewRecordWrites); tests give stand-ins. A status log keeps the id of its first try: one written again
// after a write whose outcome was not known may meet its own row, and that counts as stored.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "ctx/context.h"
#include "errors/errors.h"
#include "internal/model/entity/driver_instruct.h"

namespace internal::bll {

class DriverInstruct;
class DriverInstructLog;

class RecordWrites {
 public:
  virtual ~RecordWrites() = default;
  virtual errors::Error CreateInstruct(const ctx::Context& c, const std::string& project,
                                       const entity::DriverInstructSchema& record) = 0;
  virtual errors::Error CreateRelation(const ctx::Context& c, const std::string& project,
                                       const entity::DriverInstructRelation& relation) = 0;
  // Stores the log under its id; a row of that id stored already (a try whose answer was lost) counts
  // as stored.
  virtual errors::Error CreateStatusLog(const ctx::Context& c, const std::string& project,
                                        const entity::DriverInstructLogSchema& log) = 0;
};

// How the status logs whose write failed are kept and written again: at most `capacity` wait (one more
// is given up at once), each for at most `maxAge` from its command's answer (however long its first
// write took to fail), tried again after `firstDelay`, then after twice the delay before, up to
// `maxDelay`; every write of one ends within `maxAge` and one write's limit from the answer. A stop waits
// `stopWait` at most for a write under way and gives up what is left.
struct StatusLogRetryLimits {
  size_t capacity = 10000;
  std::chrono::milliseconds maxAge = std::chrono::hours(1);
  std::chrono::milliseconds firstDelay = std::chrono::seconds(1);
  std::chrono::milliseconds maxDelay = std::chrono::minutes(1);
  std::chrono::milliseconds stopWait = std::chrono::seconds(2);
};

// The trail's limits in one place: what follows the answers runs on `workers` threads with `queue` jobs
// waiting for them (a step that finds them taken never runs where it is handed over: a status log goes to
// the retries, a trigger or an operation log is given up and named), and the status logs whose write
// failed are kept as `statusLogs` says.
struct TrailLimits {
  size_t workers = 16;
  size_t queue = 4096;
  StatusLogRetryLimits statusLogs;
};

// The longest a command's record waits for its final status log: the longest a caller waits for the
// driver (`callerLimit`; none set: the service's Timeout), the answer grace after it, the status log's
// write (the service's Timeout) and its retries. Each attempt has a record of its own and the retries
// and pauses of a command or a batch come before their attempts' records, so they add nothing.
std::chrono::milliseconds LongestUnderWay(std::chrono::seconds callerLimit, std::chrono::milliseconds grace,
                                          std::chrono::seconds serviceTimeout, const StatusLogRetryLimits& retry = {});

// The writes over the record logic: records through `instructs`, relations and status logs through
// `logs` (and its store).
std::shared_ptr<RecordWrites> NewRecordWrites(std::shared_ptr<DriverInstruct> instructs,
                                              std::shared_ptr<DriverInstructLog> logs);

}  // namespace internal::bll
