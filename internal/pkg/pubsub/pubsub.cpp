/*
 * Maps each project/topic key to one subscriber queue; every access to the map takes the shared
 * mutex.
 */
#include "internal/pkg/pubsub/pubsub.h"

namespace internal::pkg::pubsub {

std::pair<std::shared_ptr<Queue>, bool> PubSub::CheckSubscribe(const std::string& project, const std::string& topic) {
  std::unique_lock lk(mu);
  auto it = subs.find(Key(project, topic));
  if (it == subs.end()) return {nullptr, false};
  return {it->second, true};
}

void PubSub::Subscribe(const std::string& project, const std::string& topic, std::shared_ptr<Queue> q) {
  std::unique_lock lk(mu);
  subs[Key(project, topic)] = std::move(q);
}

void PubSub::Publish(const std::string& project, const std::string& topic, Setting s) {
  std::shared_ptr<Queue> q;
  {
    std::shared_lock lk(mu);
    auto it = subs.find(Key(project, topic));
    if (it == subs.end()) return;
    // Copying the shared_ptr keeps the queue alive once the lock is gone, even if Subscribe
    // replaces it meanwhile.
    q = it->second;
  }
  q->Push(std::move(s));
}

}  // namespace internal::pkg::pubsub
