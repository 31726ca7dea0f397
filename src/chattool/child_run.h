// What the two ways of running a child, runChild (subprocess.h) on a thread of its own and
// runChildOnLoop (loop_child.h) on the event loop, share besides the child itself: the
// accounting of its output against the run's bounds and the texts of the run's errors, so
// that a run fails in the same words whichever way it waited.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "chattool/subprocess.h"
#include "common/memory_budget.h"
#include "common/result.h"

namespace replybot {

// The standard output of one run as it is collected. Its share of the budget is the caller's
// (ChildLimits::share) or one of its own, given back when this ends.
class RunOutput {
 public:
  explicit RunOutput(const ChildLimits& limits)
      : limits_(limits),
        own_(limits.share != nullptr ? nullptr : limits.budget),
        share_(limits.share != nullptr ? *limits.share : own_) {}
  RunOutput(const RunOutput&) = delete;
  RunOutput& operator=(const RunOutput&) = delete;

  // Appends `bytes`, or takes nothing and fails with "<name>: reply larger than N bytes" or
  // "<name>: replies held in memory would pass their budget of N bytes".
  Status append(std::string_view bytes);
  std::size_t size() const { return text_.size(); }

  // The run's result once its child has ended and been reaped: the whole output for exit
  // status 0, else the end's error ("exit status 1: ..."), named when the limits ask for it.
  Result<std::string> finish(const Status& exited);

 private:
  const ChildLimits& limits_;
  BudgetShare own_;
  BudgetShare& share_;
  std::string text_;
};

// "<name>: no reply within 120 s", or "... within 300 ms".
Error timeLimitPassed(const ChildLimits& limits);

// Whether a run whose child failed on its `again`th repeat (0: its first start) starts it
// once more (ChildLimits::againAfterRefusals): the registry's refusals have risen since
// `refusedBefore`, read before that start, and `startBy` has not passed.
bool runAgainAfterRefusals(const ChildRegistry& registry, const ChildLimits& limits, int again,
                           std::uint64_t refusedBefore,
                           std::chrono::steady_clock::time_point startBy);

}  // namespace replybot
