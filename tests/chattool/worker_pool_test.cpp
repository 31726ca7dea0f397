// The pool on its own: the cap, workers that linger and end, the idle hook, stray exceptions,
// and a close that leaves no thread behind.
#include "chattool/worker_pool.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>

#include "support/fake_keybase_control.h"

namespace replybot {
namespace {

using testing::FakeKeybase;
using namespace std::chrono_literals;

// Calls that block until released, counting how many are inside at once.
class Barrier {
 public:
  // The returned closure keeps a bare `this`, so the barrier must outlive every call handed to a
  // pool. One condition variable serves both sides: entering and leaving calls wake `waitFor`, and
  // `release` wakes the blocked calls.
  std::function<void()> call() {
    return [this] {
      std::unique_lock lock(mu_);
      // The count goes up and the peak is taken under one lock, so no overlap is missed, however
      // short.
      peak_ = std::max(peak_, ++inside_);
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
      --inside_;
      ++done_;
      cv_.notify_all();
    };
  }
  // One-way: `released_` is never set back, so calls that start later pass straight through. A
  // test that needs blocking again needs a new barrier.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Waits until `pred(inside, done)` holds.
  bool waitFor(const std::function<bool(int, int)>& pred, std::chrono::milliseconds timeout) {
    // On timeout the result is the predicate's last value, so a timeout of 0ms simply checks the
    // present state.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(inside_, done_); });
  }
  int peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0, peak_ = 0, done_ = 0;
  bool released_ = false;
};

// Each entry of /proc/self/task is one thread; the test on the first character leaves out "." and
// "..".
int threadsOfThisProcess() {
  int n = 0;
  DIR* dir = opendir("/proc/self/task");
  while (const dirent* e = readdir(dir)) n += e->d_name[0] != '.';
  closedir(dir);
  return n;
}

TEST(WorkerPoolTest, CallsOverlapUpToTheCapAndTheRestWaitInSubmit) {
  for (const std::size_t cap : {std::size_t{0}, std::size_t{3}}) {
    SCOPED_TRACE("cap " + std::to_string(cap));
    constexpr int kCalls = 12;
    Barrier barrier;
    WorkerPool pool({.maxInFlight = cap});
    std::atomic<int> submitted{0};
    // Submitting needs its own thread: at cap 3 the fourth submit blocks until a call ends, and
    // only this test's thread can release the barrier.
    std::thread feeder([&] {
      for (int i = 0; i < kCalls; ++i) {
        ASSERT_TRUE(pool.submit(barrier.call()));
        ++submitted;
      }
    });
    // A cap of 0 means no cap, so all 12 calls are inside at once; with cap 3, three are.
    const int expected = cap == 0 ? kCalls : static_cast<int>(cap);
    ASSERT_TRUE(barrier.waitFor([&](int inside, int) { return inside == expected; }, 10s));
    // Here the timeout is the passing outcome. The 200 ms also let the feeder count its last
    // submit, since a call can be inside before `submitted` goes up.
    EXPECT_FALSE(barrier.waitFor([&](int inside, int) { return inside > expected; }, 200ms));
    EXPECT_EQ(submitted.load(), cap == 0 ? kCalls : expected) << "submit must wait at the cap";
    barrier.release();
    feeder.join();
    pool.waitUntilIdle();
    EXPECT_TRUE(barrier.waitFor([&](int, int done) { return done == kCalls; }, 0ms));
    // Read after all 12 calls are done, so it also covers the nine that entered after the release
    // at cap 3.
    EXPECT_EQ(barrier.peak(), expected);
  }
}

TEST(WorkerPoolTest, StrayExceptionIsOneLineNamingItAndTheWorkerGoesOn) {
  struct Case {
    std::function<void()> thrower;
    std::string line;
  };
  const Case cases[] = {
      {[] { throw std::runtime_error("handler failure"); },
       "run ended by an exception: handler failure"},
      // What std::thread throws when the system refuses a thread: not a lack of memory.
      {[] {
         throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
       },
       "run ended by an exception: Resource temporarily unavailable"},
      {[] { throw std::bad_alloc(); }, "run ended by an exception: out of memory"},
      {[] { throw 42; }, "run ended by an exception: not a std::exception"},
  };
  std::mutex mu;
  std::vector<std::string> lines;
  // The long linger keeps the first worker alive between cases, which the worker count at the end
  // relies on. The lock is there because the hook and the test's thread share `lines`.
  WorkerPool pool({.linger = 10s, .onStray = [&](Error e) {
                     std::lock_guard lock(mu);
                     lines.push_back(e.text());
                   }});
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    ASSERT_TRUE(pool.submit(c.thrower));
    // Waiting after each submit keeps one call in flight at a time, so the lines come in the order
    // of the cases.
    pool.waitUntilIdle();
    expected.push_back(c.line);
    std::lock_guard lock(mu);
    // Comparing the whole list makes a missing or repeated line fail at the case that caused it.
    EXPECT_EQ(lines, expected);
  }
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.submit([&] { ran = true; }));
  pool.waitUntilIdle();
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(pool.workers(), 1u) << "one worker took every call, each after the last had thrown";
}

TEST(WorkerPoolTest, IdleWorkersEndAndTheIdleHookRunsAfterEachBurst) {
  std::atomic<int> idleCalls{0};
  WorkerPool pool({.linger = 50ms, .settle = 20ms, .onIdle = [&] { ++idleCalls; }});
  for (int burst = 1; burst <= 2; ++burst) {
    SCOPED_TRACE("burst " + std::to_string(burst));
    Barrier barrier;
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(pool.submit(barrier.call()));
    ASSERT_TRUE(barrier.waitFor([&](int inside, int) { return inside == 8; }, 10s));
    // All eight calls are blocked inside together, so each must hold a worker of its own.
    EXPECT_EQ(pool.workers(), 8u);
    // Read while the calls are still blocked, so this burst's own idle hook cannot be counted in
    // it yet.
    const int before = idleCalls.load();
    barrier.release();
    // Having no workers left also means that no call still uses this burst's barrier when it goes
    // out of scope.
    ASSERT_TRUE(FakeKeybase::waitUntil([&] { return pool.workers() == 0; }, 10s))
        << pool.workers() << " workers still alive";
    EXPECT_GT(idleCalls.load(), before) << "the hook runs once the burst is over";
    EXPECT_LE(idleCalls.load(), before + 2) << "and not again while nothing happens";
  }
}

TEST(WorkerPoolTest, CloseWaitsForRunningCallsRefusesNewOnesAndLeavesNoThread) {
  // ThreadSanitizer starts a thread of its own with the first thread the test makes.
  std::thread([] {}).join();
  const int threadsBefore = threadsOfThisProcess();
  std::atomic<int> idleCalls{0};
  Barrier barrier;
  // Held by pointer so that the pool can be destroyed before the idle count is checked.
  auto pool = std::make_unique<WorkerPool>(
      WorkerPoolOptions{.maxInFlight = 2, .onIdle = [&] { ++idleCalls; }});
  ASSERT_TRUE(pool->submit(barrier.call()));
  ASSERT_TRUE(pool->submit(barrier.call()));
  ASSERT_TRUE(barrier.waitFor([&](int inside, int) { return inside == 2; }, 10s));
  std::atomic<bool> thirdRan{false};
  // -1 stands for no answer yet; the bool from `submit` then makes it 0 or 1.
  std::atomic<int> thirdAccepted{-1};
  std::thread third([&] { thirdAccepted = pool->submit([&] { thirdRan = true; }); });
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    pool->close();
    closed = true;
  });
  ASSERT_TRUE(FakeKeybase::waitUntil([&] { return thirdAccepted.load() >= 0; }, 10s));
  EXPECT_EQ(thirdAccepted.load(), 0) << "a submit waiting at the cap is refused by a close";
  EXPECT_FALSE(FakeKeybase::waitUntil([&] { return closed.load(); }, 200ms))
      << "close returned while calls were still running";
  barrier.release();
  closer.join();
  third.join();
  EXPECT_TRUE(barrier.waitFor([&](int, int done) { return done == 2; }, 0ms));
  EXPECT_FALSE(thirdRan.load());
  EXPECT_FALSE(pool->submit([] {}));
  // A joined thread can still be listed in /proc for a moment after pthread_join returns, the
  // one started above too when it was counted: at most as many as before, not exactly.
  EXPECT_TRUE(FakeKeybase::waitUntil([&] { return threadsOfThisProcess() <= threadsBefore; }, 10s))
      << "every worker is joined by close()";
  // Destroying the pool first means a hook call made by its destructor would be counted too.
  pool.reset();
  EXPECT_EQ(idleCalls.load(), 0) << "a closing pool does not call its idle hook";
}

}  // namespace
}  // namespace replybot
