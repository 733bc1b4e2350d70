// The results of batch runs, per batch id: record id (or "batchRun") to the text of its latest attempt.
// A batch's entry goes one hour after its batch run answered; a result that arrives later stores the
// entry again and removes it one hour after that write, so nothing stays for good.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "ctx/clock.h"
#include "ctx/scheduler.h"

namespace internal::bll {

class BatchResults : public std::enable_shared_from_this<BatchResults> {
 public:
  static constexpr std::chrono::hours kKeep{1};

  // One batch's result map, guarded by its own lock.
  struct Batch {
    std::string id;
    std::mutex mu;
    std::map<std::string, std::string> results;
    bool stored = false;   // the registry holds it
    bool expired = false;  // its hour has passed once
  };

  BatchResults(ctx::Clock& clock, ctx::Scheduler& scheduler) : clock_(clock), scheduler_(scheduler) {}

  std::shared_ptr<Batch> New(const std::string& id) const;
  // Writes the result into the batch's map, then stores the map under the batch id.
  void Record(const std::shared_ptr<Batch>& b, const std::string& key, const std::string& value);
  // Removes the batch's entry `kKeep` from now.
  void ExpireLater(const std::shared_ptr<Batch>& b);
  // A copy of the batch's results, or nothing for an unknown batch.
  std::optional<std::map<std::string, std::string>> Get(const std::string& id) const;

 private:
  void Remove(const std::shared_ptr<Batch>& b);

  ctx::Clock& clock_;
  ctx::Scheduler& scheduler_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Batch>> batches_;
};

}  // namespace internal::bll
