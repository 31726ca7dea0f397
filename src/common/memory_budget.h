// One budget for the bytes of outside replies held in memory at once, across the whole
// process: `chat api` and status replies being collected, a read reply with what its decoding
// makes of it, and completion bodies being read.
// Each reply is bounded on its own too; the budget bounds their sum, so that many large
// replies at once end in errors, not in an out-of-memory kill.
//
// A reply takes its bytes through a BudgetShare as it grows and gives them all back when the
// share ends. Taking never waits: a reply that would pass the budget fails at once (its run
// reports the error), since runs that each hold part of the budget and wait for more could
// wait for one another until their time limits.
#pragma once

#include <atomic>
#include <cstddef>

#include "common/result.h"

namespace replybot {

class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t limitBytes) : limit_(limitBytes) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  std::size_t limit() const { return limit_; }
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }

  // Takes `bytes` more; false, taking nothing, when that would pass the limit.
  bool tryTake(std::size_t bytes);
  void give(std::size_t bytes);

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

// What one reply holds of a budget; gives it all back when destroyed. Without a budget
// (nullptr) every growth succeeds. Not thread-safe itself: one reply, one reader.
class BudgetShare {
 public:
  explicit BudgetShare(MemoryBudget* budget) : budget_(budget) {}
  ~BudgetShare() { release(); }
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;

  // Makes the share cover at least `totalBytes`. It takes in steps of kStep, so that a reply
  // read 4 KB at a time touches the shared counter once per step, not once per read.
  // False, and the share unchanged, when the budget cannot cover it.
  bool cover(std::size_t totalBytes);
  void release();

  std::size_t covered() const { return covered_; }

  // "replies held in memory would pass their budget of N bytes"
  Error exhausted() const;

  static constexpr std::size_t kStep = 256 * 1024;

 private:
  MemoryBudget* budget_;
  std::size_t covered_ = 0;
};

}  // namespace replybot
