// Waiting in tests for what other threads do (a watch event, a background task, a server's reply),
// where no event or clock can be waited on instead.
#pragma once

#include <chrono>
#include <thread>

namespace testkit {

// Polls `ok` until it holds; false when it still does not after `limit` of real time.
template <class F>
bool Eventually(F&& ok, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace testkit
