#include "common/memory_budget.h"

#include <string>

namespace replybot {

bool MemoryBudget::tryTake(std::size_t bytes) {
  std::size_t now = held_.load(std::memory_order_relaxed);
  do {
    if (bytes > limit_ || now > limit_ - bytes) return false;
  } while (!held_.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
  return true;
}

void MemoryBudget::give(std::size_t bytes) {
  held_.fetch_sub(bytes, std::memory_order_relaxed);
}

bool BudgetShare::cover(std::size_t totalBytes) {
  if (budget_ == nullptr || totalBytes <= covered_) return true;
  const std::size_t want = totalBytes - covered_;
  // Round up to a whole step, but never ask for more than the limit allows when the exact
  // amount would still fit.
  std::size_t take = (want + kStep - 1) / kStep * kStep;
  if (!budget_->tryTake(take)) {
    take = want;
    if (!budget_->tryTake(take)) return false;
  }
  covered_ += take;
  return true;
}

void BudgetShare::release() {
  if (budget_ != nullptr && covered_ > 0) budget_->give(covered_);
  covered_ = 0;
}

Error BudgetShare::exhausted() const {
  return Error("replies held in memory would pass their budget of " +
               std::to_string(budget_ ? budget_->limit() : 0) + " bytes");
}

}  // namespace replybot
