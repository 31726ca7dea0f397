// The decode pool: steps of runs on a loop run on its threads and resume their runs on the
// loop's thread; a run destroyed meanwhile leaves its step to the pool.
#include "common/decode_pool.h"
#include "support/loop_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace replybot {
namespace {

using testing::newLoop;
using testing::turnUntil;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A gate a step waits at until the test opens it.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// What a step saw and gave: the thread it ran on, and its value.
struct Seen {
  std::thread::id stepThread, resumedOn;
  std::optional<Result<int>> result;
};

// Not a lambda: a lambda's Task would be made with the lambda as its promise's argument.
Task awaitStep(DecodePool& pool, EventLoop& loop, int value, std::shared_ptr<Gate> gate,
               Seen& seen) {
  // The step owns what it reads: the gate, by a shared pointer; `seen` lives in the test.
  auto step = [value, gate, &seen]() -> Result<int> {
    seen.stepThread = std::this_thread::get_id();
    if (gate) gate->pass();
    if (value < 0) return Error("negative");
    return value * 2;
  };
  seen.result.emplace(co_await pool.run<int>(loop, std::move(step)));
  seen.resumedOn = std::this_thread::get_id();
}

TEST(DecodePoolTest, StepsRunOnThePoolAndTheirRunsGoOnOnTheLoopThread) {
  auto loop = std::move(EventLoop::create()).value();
  auto pool = std::move(DecodePool::create(3)).value();
  EXPECT_EQ(pool->threads(), 3u);
  constexpr int kRuns = 40;
  std::vector<Seen> seen(kRuns);
  std::vector<Task> runs;
  for (int i = 0; i < kRuns; ++i) {
    runs.push_back(awaitStep(*pool, *loop, i % 5 == 4 ? -1 : i, nullptr, seen[i]));
  }
  ASSERT_TRUE(turnUntil(*loop, [&] {
    return std::all_of(runs.begin(), runs.end(), [](const Task& t) { return t.done(); });
  }));
  for (int i = 0; i < kRuns; ++i) {
    ASSERT_TRUE(seen[i].result.has_value()) << i;
    const Result<int>& r = *seen[i].result;
    if (i % 5 == 4) {
      ASSERT_FALSE(r.ok()) << i;
      EXPECT_EQ(r.error().text(), "negative");
    } else {
      ASSERT_TRUE(r.ok()) << i;
      EXPECT_EQ(r.value(), 2 * i);
    }
    EXPECT_NE(seen[i].stepThread, std::this_thread::get_id()) << i << ": ran on the loop";
    EXPECT_EQ(seen[i].resumedOn, std::this_thread::get_id()) << i << ": resumed off the loop";
  }
  EXPECT_EQ(pool->stepsFinished(), static_cast<std::size_t>(kRuns));
}

// Runs destroyed while their steps wait: the one that had started finishes on the pool, the
// one still queued is dropped unrun; each gives up what it owned there, and neither resumes
// anything on the loop (AddressSanitizer sees a touch of a destroyed frame).
TEST(DecodePoolTest, ARunDestroyedMidStepLeavesItToThePool) {
  auto loop = std::move(EventLoop::create()).value();
  auto pool = std::move(DecodePool::create(1)).value();
  auto gate = std::make_shared<Gate>();
  const std::weak_ptr<Gate> owned = gate;
  Seen first, queued, later;
  Task running = awaitStep(*pool, *loop, 1, gate, first);
  Task waiting = awaitStep(*pool, *loop, 2, gate, queued);
  gate.reset();
  ASSERT_TRUE(turnUntil(*loop, [&] { return pool->stepsStarted() == 1; }));
  running.reset();
  waiting.reset();
  owned.lock()->open();
  ASSERT_TRUE(turnUntil(*loop, [&] { return owned.expired(); })) << "a step kept what it owned";
  EXPECT_EQ(pool->stepsFinished(), 1u);
  EXPECT_EQ(queued.stepThread, std::thread::id()) << "the queued step ran";

  // The pool goes on: the next run's step runs and resumes it.
  Task next = awaitStep(*pool, *loop, 5, nullptr, later);
  ASSERT_TRUE(turnUntil(*loop, [&] { return next.done(); }));
  ASSERT_TRUE(later.result && later.result->ok());
  EXPECT_EQ(later.result->value(), 10);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(loop->turn(5ms).ok());
  EXPECT_FALSE(first.result.has_value());
  EXPECT_FALSE(queued.result.has_value());
}

// A pool destroyed with a step still running waits for it: its threads are joined, none left
// behind, and the loop it would have posted to outlives it.
TEST(DecodePoolTest, DestroyingThePoolJoinsItsThreadsAfterTheirSteps) {
  auto loop = std::move(EventLoop::create()).value();
  auto pool = std::move(DecodePool::create(2)).value();
  auto gate = std::make_shared<Gate>();
  Seen seen;
  Task run = awaitStep(*pool, *loop, 3, gate, seen);
  ASSERT_TRUE(turnUntil(*loop, [&] { return pool->stepsStarted() == 1; }));
  std::thread opener([gate] {
    std::this_thread::sleep_for(50ms);
    gate->open();
  });
  pool.reset();  // returns once the step is over
  opener.join();
  ASSERT_TRUE(turnUntil(*loop, [&] { return run.done(); }));
  ASSERT_TRUE(seen.result && seen.result->ok());
  EXPECT_EQ(seen.result->value(), 6);
}

}  // namespace
}  // namespace replybot
