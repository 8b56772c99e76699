#pragma once
// A count of items that holders take from and give back to, never beyond
// its limit: how the reconciliations of one connection, and of the whole
// process, bound the item sets they hold in memory.
//
// Thread-safe; taking and giving are single atomic operations.

#include <atomic>
#include <cstddef>
#include <memory>

namespace hearth {

class ItemBudget {
 public:
  explicit ItemBudget(size_t limit) : limit_(limit) {}

  // Takes `n` items if that many are left; otherwise takes nothing.
  bool TryTake(size_t n) {
    size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  void Give(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

  size_t Limit() const { return limit_; }
  size_t InUse() const { return used_.load(std::memory_order_relaxed); }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

// Items held on two budgets at once (a connection's and the process's),
// given back to both when the holder goes.
class ItemCharge {
 public:
  enum class Refusal { None, First, Second };

  ItemCharge(std::shared_ptr<ItemBudget> first, ItemBudget& second)
      : first_(std::move(first)), second_(&second) {}
  ~ItemCharge() { Release(); }
  ItemCharge(const ItemCharge&) = delete;
  ItemCharge& operator=(const ItemCharge&) = delete;

  // Takes `n` more items from both budgets, or none and says which refused.
  Refusal Take(size_t n) {
    if (!first_->TryTake(n)) return Refusal::First;
    if (!second_->TryTake(n)) {
      first_->Give(n);
      return Refusal::Second;
    }
    held_ += n;
    return Refusal::None;
  }
  // Gives back all but `keep` of the items held.
  void Keep(size_t keep) {
    if (keep >= held_) return;
    first_->Give(held_ - keep);
    second_->Give(held_ - keep);
    held_ = keep;
  }
  void Release() { Keep(0); }
  size_t Held() const { return held_; }

 private:
  std::shared_ptr<ItemBudget> first_;
  ItemBudget* second_;
  size_t held_ = 0;
};

}  // namespace hearth
