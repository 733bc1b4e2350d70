// Private to the driver control object's sources: the blocking form of a callback form.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "errors/errors.h"

namespace internal::bll::detail {

// Starts the operation with a callback and waits for it.
template <class T>
errors::Result<T> Await(const std::function<void(std::function<void(errors::Result<T>)>)>& start) {
  struct Sync {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<errors::Result<T>> r;
  };
  auto s = std::make_shared<Sync>();
  start([s](errors::Result<T> r) {
    std::lock_guard lk(s->mu);
    s->r = std::move(r);
    s->cv.notify_all();
  });
  std::unique_lock lk(s->mu);
  s->cv.wait(lk, [&] { return s->r.has_value(); });
  return std::move(*s->r);
}

}  // namespace internal::bll::detail
