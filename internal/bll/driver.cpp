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

Driver::Driver(DriverParts parts)
    : DriverInstanceBaseBll(parts.DriverInstanceBaseBll),
      parts_(std::move(parts)),
      clock_(parts_.Clock ? parts_.Clock : &ctx::SystemClock()) {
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
