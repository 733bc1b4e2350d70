// Driver events: a driver's event report becomes a stored event and starts the platform's driver-event
// flows in the background; reading events joins their tables' records.
#pragma once

#include <memory>
#include <string>

#include "ctx/clock.h"
#include "ctx/context.h"
#include "errors/errors.h"
#include "internal/model/entity/driver_event.h"
#include "internal/model/model/driver_event_store.h"
#include "service/entitys/flow.h"
#include "service/flow/trigger.h"
#include "service/util/executor/executor.h"

namespace internal::bll {

using service::ormdb::QueryOption;

class DriverEvent {
 public:
  // The driver-event flows run on `pool`, which the owner shuts down (a full pool drops the flow, not the
  // stored event; the pool leaves the logging of its drops to Handler).
  DriverEvent(std::shared_ptr<model::DriverEvent> model, std::shared_ptr<service::flow::Triggers> triggers,
              std::shared_ptr<service::executor::Bounded> pool, const ctx::Clock& clock = ctx::SystemClock());

  // Stores the reported event (at its time when it has one above 0, else now) and hands the report to the
  // driver-event flow trigger in the background, in a context of its own that the caller's deadline does
  // not reach. A table the platform cannot give refuses the report (130020009): nothing is stored and no
  // flow starts. The trigger's failures are only logged; without a trigger the event is only stored.
  // A report with a time that was stored before (a driver sending it again) is answered as stored and
  // starts no flow again. A flow the full pool drops is logged at WARN with the project, `driver` (the
  // reporting driver as the call named it) and the event's time, and counted.
  errors::Error Handler(const ctx::Context& c, const std::string& project, const service::entitys::DriverEvent& event,
                        const std::string& driver = {}) const;
  // The driver-event flows dropped so far because the pool was full.
  uint64_t DroppedFlows() const;

  errors::Error Create(const ctx::Context& c, const std::string& project,
                       const entity::DriverEventSchema& record) const;
  errors::Error Update(const ctx::Context& c, const std::string& project, const std::string& id,
                       const entity::DriverEventSchema& record) const;
  errors::Error Replace(const ctx::Context& c, const std::string& project, const std::string& id,
                        const entity::DriverEventSchema& record) const;
  // The event with its table definition and its whole record (130020013, 130020014).
  errors::Result<entity::DriverEventSchema> Get(const ctx::Context& c, const std::string& project,
                                                const std::string& id) const;
  // The events, each with the id and name of its record when the record still exists; "table" holds the
  // table id alone.
  errors::Result<model::QueryResult<entity::DriverEventSchema>> Query(const ctx::Context& c, const std::string& project,
                                                                      QueryOption& q) const;
  errors::Error Delete(const ctx::Context& c, const std::string& project, const std::string& id) const;

  std::shared_ptr<model::DriverEvent> DriverEventModel;

 private:
  bool Stored(const ctx::Context& c, const std::string& project, const std::string& id) const;

  std::shared_ptr<service::flow::Triggers> triggers_;
  std::shared_ptr<service::executor::Bounded> pool_;
  const ctx::Clock* clock_;
};

}  // namespace internal::bll
