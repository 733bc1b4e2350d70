// Queues of timed auto-reload settings addressed by project and topic ("<project>/<topic>"). The queues
// belong to the subscribers, who choose their capacity; the registry only refers to them.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "internal/model/entity/device.h"

namespace internal::pkg::pubsub {

using Setting = entity::DriverInstanceAutoReload;

// A bounded queue: Push waits while it is full.
class Queue {
 public:
  explicit Queue(size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}
  void Push(Setting s) {
    std::unique_lock lk(mu_);
    room_.wait(lk, [&] { return items_.size() < cap_; });
    items_.push_back(std::move(s));
    ready_.notify_one();
  }
  Setting Pop() {
    std::unique_lock lk(mu_);
    ready_.wait(lk, [&] { return !items_.empty(); });
    Setting s = std::move(items_.front());
    items_.pop_front();
    room_.notify_one();
    return s;
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }

 private:
  size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable room_, ready_;
  std::deque<Setting> items_;
};

class PubSub {
 public:
  std::pair<std::shared_ptr<Queue>, bool> CheckSubscribe(const std::string& project, const std::string& topic);
  // Replaces any queue registered under the key.
  void Subscribe(const std::string& project, const std::string& topic, std::shared_ptr<Queue> q);
  // Waits while the key's queue is full, holding no lock; drops the setting when nobody subscribed.
  void Publish(const std::string& project, const std::string& topic, Setting s);

 private:
  static std::string Key(const std::string& project, const std::string& topic) { return project + "/" + topic; }
  std::shared_mutex mu;
  std::unordered_map<std::string, std::shared_ptr<Queue>> subs;
};

}  // namespace internal::pkg::pubsub
