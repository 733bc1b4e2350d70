#include "internal/bll/driver.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "ctx/scheduler.h"
#include "errors/codes.h"
#include "internal/bll/background.h"
#include "internal/bll/batch.h"

namespace internal::bll {

const errors::Error ErrValNil = errors::New400Response(errors::code::kValNil, "原始值为空");

namespace {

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

Driver::Driver(DriverParts parts)
    : Error(model::PendingErrorLimits{.Clock = parts.Clock ? parts.Clock : &ctx::SystemClock()}),
      DriverInstanceBaseBll(parts.DriverInstanceBaseBll),
      parts_(std::move(parts)),
      clock_(parts_.Clock ? parts_.Clock : &ctx::SystemClock()),
      Reloads(std::make_shared<DriverReload>(PartsOfReload(*this, parts_))) {
  if (parts_.Scheduler) {
    scheduler_ = parts_.Scheduler;
  } else {
    own_scheduler_ = std::make_unique<ctx::Scheduler>(*clock_, ctx::Scheduler::Options{1, "batch-expiry"});
    scheduler_ = own_scheduler_.get();
  }
  batches_ = std::make_shared<BatchResults>(*clock_, *scheduler_);
  background_ = std::make_unique<Background>();
}

Driver::~Driver() {
  // batch workers first: they use the rest
  background_.reset();
  if (own_scheduler_) own_scheduler_->Stop();
}

void Driver::defer(const ctx::Context& c, std::function<void()> job) {
  auto shared = std::make_shared<std::function<void()>>(std::move(job));
  if (!background_->pool.TrySubmit(c, [shared] { (*shared)(); })) (*shared)();
}

void Driver::WaitBatchesForTest() { background_->Wait(); }

std::shared_ptr<Driver> NewDriver(DriverParts parts) { return std::make_shared<Driver>(std::move(parts)); }

}  // namespace internal::bll
