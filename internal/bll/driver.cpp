/*
 * Builds the driver control object, admits work to its start workers and shuts its background
 * parts down. The constructor fills in defaults for absent parts and gives the batch results and
 * the trail the same clock and scheduler. A job handed to start() either reaches a worker, which
 * checks the context before running it, or is refused through the pool. Closing and waiting for
 * idleness both take the background work before the trail, because the former feeds the latter.
 */
#include "internal/bll/driver.h"

#include "ctx/scheduler.h"
#include "errors/codes.h"
#include "errors/unavailable.h"
#include "internal/bll/background.h"
#include "internal/bll/batch.h"
#include "internal/bll/command.h"
#include "internal/bll/trail.h"

namespace internal::bll {

const errors::Error ErrValNil = errors::Coded(errors::code::kValNil);

namespace {

// The result holds raw pointers into `d`, and its Start callback captures `d` by reference, so it
// is usable only while the Driver lives. The registries it points to are declared before Reloads
// and therefore already exist when the constructor calls this.
ReloadParts PartsOfReload(Driver& d, const DriverParts& parts) {
  ReloadParts r;
  r.Instances = parts.DriverInstanceBaseBll;
  r.Platform = parts.Devices;
  r.Services = &d.Service;
  r.Errors = &d.Error;
  r.Placement = &d.Placement();
  r.Start = [&d](const ctx::Context& c, const std::string& project, const std::string& service,
                 const std::string& config, std::function<void(errors::Error)> done) {
    d.GrpcStart(c, project, service, config, std::move(done));
  };
  r.Cron = parts.Cron;
  r.Timeout = parts.ReloadTimeout;
  r.Clock = parts.Clock ? parts.Clock : &ctx::SystemClock();
  return r;
}

}  // namespace

// Members initialise in the order the class declares them: Error and DriverInstanceBaseBll read
// `parts` before parts_ moves from it, and the later ones must read parts_. A given Records wins;
// otherwise both instruction stores are needed, and with only one of them records_ stays null.
Driver::Driver(DriverParts parts)
    : Error(model::PendingErrorLimits{.Clock = parts.Clock ? parts.Clock : &ctx::SystemClock()}),
      DriverInstanceBaseBll(parts.DriverInstanceBaseBll),
      parts_(std::move(parts)),
      clock_(parts_.Clock ? parts_.Clock : &ctx::SystemClock()),
      scheduler_(parts_.Scheduler ? ctx::SchedulerFor(*parts_.Scheduler) : ctx::SchedulerFor(*clock_, "driver-chores")),
      batches_(std::make_shared<BatchResults>(*clock_, *scheduler_)),
      records_(parts_.Records                            ? parts_.Records
               : parts_.Instructs && parts_.InstructLogs ? NewRecordWrites(parts_.Instructs, parts_.InstructLogs)
                                                         : nullptr),
      trail_(std::make_unique<detail::Trail>(detail::Trail::Parts{.Records = records_,
                                                                  .Triggers = parts_.Triggers,
                                                                  .Platform = parts_.Platform,
                                                                  .Settings = parts_.Settings,
                                                                  .Clock = clock_,
                                                                  .Scheduler = &*scheduler_,
                                                                  .Limits = parts_.Trail})),
      background_(std::make_unique<detail::Background>()),
      Reloads(std::make_shared<DriverReload>(PartsOfReload(*this, parts_))) {}

Driver::~Driver() { Close(); }

void Driver::Close() {
  // the batches and the pools first: they hand their answers' steps to the trail; the trail then, which
  // writes to the store
  background_->Close();
  trail_->Stop();
}

size_t Driver::StatusLogsWaiting() const { return trail_->StatusLogsWaiting(); }

uint64_t Driver::StatusLogsGivenUp() const { return trail_->StatusLogsGivenUp(); }

uint64_t Driver::TrailStepsGivenUp() const { return trail_->StepsGivenUp(); }

void Driver::Defer(const ctx::Context& c, std::function<void()> job) { background_->pool.TrySubmit(c, std::move(job)); }

void Driver::WaitBatchesForTest() { background_->Wait(); }

void Driver::WaitIdleForTest() {
  // The pools come first, since their jobs may still hand steps to the trail; waiting the other
  // way round could return with such steps open.
  background_->WaitIdle(std::chrono::seconds(30));
  trail_->WaitIdle(std::chrono::seconds(30));
}

void Driver::start(const ctx::Context& c, std::function<void()> job, std::function<void(errors::Error)> refused) {
  // `refused` is copied here, not moved, because the refusal below still needs it when the queue
  // turns this job away.
  auto guarded = [c, job = std::move(job), refused] {
    // the request ended while it waited for a worker: nothing of it is done
    if (errors::Error e = ctx::Ended(c)) return refused(detail::Unsent(e));
    job();
  };
  // Once accepted, the job answers for itself: the worker runs either `job` or `refused`, so the
  // code below must not answer again.
  if (background_->starts.TrySubmit(c, std::move(guarded))) return;
  logger::WithContext(c).Warnf("指令处理繁忙,已拒绝: 等待处理的指令已满");
  // answered from the pool like every other answer, never inside the caller's call
  Defer(c, [refused = std::move(refused)] { refused(errors::Unavailable(errors::Plain("等待处理的指令已满"))); });
}

std::shared_ptr<Driver> NewDriver(DriverParts parts) { return std::make_shared<Driver>(std::move(parts)); }

}  // namespace internal::bll
