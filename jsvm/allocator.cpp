// Built without RTTI, like the V8 it subclasses.
#include <atomic>
#include <cstdlib>
#include <memory>

#include <v8.h>

namespace jsvm {
namespace {

// Caps the total size of live array buffers: a request is charged to one atomic counter before
// memory is taken, and Free or a failed request refunds it.
class BudgetAllocator final : public v8::ArrayBuffer::Allocator {
 public:
  explicit BudgetAllocator(size_t budget) : budget_(budget) {}
  // Zero bytes become one, so null means only failure.
  void* Allocate(size_t n) override { return Take(n) ? Check(std::calloc(n ? n : 1, 1), n) : nullptr; }
  void* AllocateUninitialized(size_t n) override { return Take(n) ? Check(std::malloc(n ? n : 1), n) : nullptr; }
  void Free(void* p, size_t n) override {
    std::free(p);
    used_.fetch_sub(n, std::memory_order_relaxed);
  }

 private:
  bool Take(size_t n) {
    size_t was = used_.fetch_add(n, std::memory_order_relaxed);
    // The first test catches a sum that wraps round. With budget 100 and 60 used, 50 more makes
    // 110: refused.
    if (was + n >= was && was + n <= budget_) return true;
    used_.fetch_sub(n, std::memory_order_relaxed);
    return false;
  }
  void* Check(void* p, size_t n) {
    if (!p) used_.fetch_sub(n, std::memory_order_relaxed);
    return p;
  }
  const size_t budget_;
  std::atomic<size_t> used_{0};
};

}  // namespace

std::shared_ptr<v8::ArrayBuffer::Allocator> NewBudgetAllocator(size_t budget) {
  return std::make_shared<BudgetAllocator>(budget);
}

}  // namespace jsvm
