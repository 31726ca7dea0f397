// The registry's bounded slots for child runs on the event loop: their turns beside runChild's
// runs in the same queues, the start's time and refusals in runChild's words, a wait destroyed
// where it stands, killAll(), and many runs through a small bound.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chattool/loop_child.h"
#include "chattool/subprocess.h"
#include "common/decode_pool.h"
#include "common/event_loop.h"
#include "support/fake_keybase_control.h"
#include "support/loop_run_support.h"

namespace replybot {
namespace {

using namespace std::chrono_literals;
using testing::awaitChild;
using testing::FakeKeybase;
using testing::newLoop;
using testing::text;
using testing::turnUntil;

// A child that holds a slot until open(): a shell that waits for a file to appear.
class Gate {
 public:
  Gate() : flag_(scratch_.dir() + "/go") {}
  std::vector<std::string> argv() const {
    return {"sh", "-c", "while [ ! -e '" + flag_ + "' ]; do sleep 0.02; done"};
  }
  void open() const { std::fclose(std::fopen(flag_.c_str(), "w")); }
  const std::string& dir() const { return scratch_.dir(); }

 private:
  FakeKeybase scratch_;  // for its folder
  std::string flag_;
};

// runChild's run of a gated child on a thread of its own, holding one slot until released.
class ThreadHolder {
 public:
  ThreadHolder(ChildRegistry& children, const Gate& gate)
      : gate_(gate), thread_([&] { held_ = runChild(children, gate.argv()); }) {
    EXPECT_TRUE(FakeKeybase::waitUntil([&] { return children.liveCount() == 1; }, 10s));
  }
  ~ThreadHolder() { release(); }
  // Returns once the run has ended, and given its slot back.
  void release() {
    if (!thread_.joinable()) return;
    gate_.open();
    thread_.join();
    EXPECT_EQ(text(held_), "ok: ");
  }

 private:
  const Gate& gate_;
  Result<std::string> held_ = Error("not run");
  std::thread thread_;
};

std::string contents(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A run that also notes the thread it was resumed on after its child.
Task awaitNotingThread(EventLoop& loop, ChildRegistry& registry, std::vector<std::string> argv,
                       ChildLimits limits, std::optional<Result<std::string>>& out,
                       std::thread::id& resumedOn) {
  out = co_await runChildOnLoop(loop, registry, std::move(argv), limits);
  resumedOn = std::this_thread::get_id();
}

TEST(LoopSlotsTest, AFreedSlotGoesToPostsFirstThenReadsInQueueOrderWhicheverKindWaits) {
  struct Waiter {
    std::string name;
    ChildPriority priority;
    bool onThread;  // runChild on a thread of its own, else a run on the loop
  };
  struct Case {
    const char* name;
    std::vector<Waiter> waiters;  // in the order they queue
    std::string want;
  } cases[] = {
      {"loop runs only",
       {{"read1", ChildPriority::kBegin, false},
        {"read2", ChildPriority::kBegin, false},
        {"post", ChildPriority::kFinish, false},
        {"read3", ChildPriority::kBegin, false}},
       "post\nread1\nread2\nread3\n"},
      {"loop and thread runs in one queue",
       {{"read1", ChildPriority::kBegin, false},
        {"read2", ChildPriority::kBegin, true},
        {"post1", ChildPriority::kFinish, true},
        {"post2", ChildPriority::kFinish, false},
        {"read3", ChildPriority::kBegin, false},
        {"read4", ChildPriority::kBegin, true}},
       "post1\npost2\nread1\nread2\nread3\nread4\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loop = newLoop();
    const std::size_t baseline = loop->registrations();
    ChildRegistry children(1);
    Gate gate;
    const std::string order = gate.dir() + "/order";
    std::optional<Result<std::string>> holderOut;
    Task holder = awaitChild(*loop, children, gate.argv(), {}, holderOut);
    ASSERT_EQ(children.liveCount(), 1u);

    const std::size_t n = c.waiters.size();
    std::vector<std::optional<Result<std::string>>> got(n);
    std::vector<std::thread::id> resumedOn(n);
    std::vector<Task> runs;
    std::vector<std::thread> threads;
    std::atomic<std::size_t> threadsDone{0};
    for (std::size_t i = 0; i < n; ++i) {
      const Waiter& w = c.waiters[i];
      const std::vector<std::string> argv = {"sh", "-c", "echo " + w.name + " >> '" + order + "'"};
      const ChildLimits limits{.priority = w.priority};
      const std::size_t queued = children.waitingCount();
      if (w.onThread) {
        threads.emplace_back([&, i, argv, limits] {
          got[i] = runChild(children, argv, limits);
          ++threadsDone;
        });
      } else {
        runs.push_back(awaitNotingThread(*loop, children, argv, limits, got[i], resumedOn[i]));
      }
      // One at a time, so that the order of the queue is known.
      ASSERT_TRUE(
          FakeKeybase::waitUntil([&] { return children.waitingCount() == queued + 1; }, 10s));
    }
    gate.open();
    ASSERT_TRUE(turnUntil(*loop, [&] {
      for (const Task& t : runs) {
        if (!t.done()) return false;
      }
      return holder.done() && threadsDone == threads.size();
    }));
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < n; ++i) {
      SCOPED_TRACE(c.waiters[i].name);
      ASSERT_TRUE(got[i].has_value());
      EXPECT_EQ(text(*got[i]), "ok: ");
      if (!c.waiters[i].onThread) {
        EXPECT_EQ(resumedOn[i], std::this_thread::get_id())
            << "a loop run is resumed on its loop thread, whoever gave the slot back";
      }
    }
    EXPECT_EQ(contents(order), c.want);
    EXPECT_EQ(children.liveCount(), 0u);
    EXPECT_EQ(children.waitingCount(), 0u);
    EXPECT_EQ(loop->registrations(), baseline);
    EXPECT_EQ(loop->timersArmed(), 0u);
  }
}

// The texts of a start that did not come in time, word for word runChild's. Each kind of run
// on a registry of its own, since a refusal leaves the bound lowered for the next.
TEST(LoopSlotsTest, AStartThatRunsOutOfTimeFailsInRunChildsWords) {
  struct Case {
    const char* name;
    bool holder;  // a gated child holds a slot, started while there is room
    bool refuse;  // then no room for another child
    std::string want;
  } cases[] = {
      {"every slot taken", true, false,
       "error: start true: no free slot in time (at most 2 children at once)"},
      // Refused with another slot held: back in the queue behind a bound lowered to that one,
      // where the time runs out.
      {"refused, then waiting for the slot of the child alive", true, true,
       "error: start true: Resource temporarily unavailable"},
      // Refused with nothing else alive: it keeps its slot and tries again until its time.
      {"refused, with no child to wait for", false, true,
       "error: start true: Resource temporarily unavailable"},
  };
  for (const auto& c : cases) {
    for (const bool onLoop : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (onLoop ? ", on the loop" : ", on a thread"));
      auto loop = newLoop();
      const std::size_t baseline = loop->registrations();
      std::atomic<bool> room{true};
      ChildRegistry children(2, [&](std::span<const pid_t>, std::size_t) { return room.load(); });
      Gate gate;
      std::optional<Result<std::string>> held[2];
      Task holders[2];
      // "Every slot taken" takes both; the refusals leave one free to be refused in.
      const int holding = !c.holder ? 0 : c.refuse ? 1 : 2;
      for (int i = 0; i < holding; ++i) {
        holders[i] = awaitChild(*loop, children, gate.argv(), {}, held[i]);
      }
      ASSERT_EQ(children.liveCount(), static_cast<std::size_t>(holding));
      room = !c.refuse;

      const ChildLimits limits{.startTimeout = 300ms};
      Result<std::string> got = Error("did not end");
      if (onLoop) {
        std::optional<Result<std::string>> out;
        Task run = awaitChild(*loop, children, {"true"}, limits, out);
        ASSERT_TRUE(turnUntil(*loop, [&] { return run.done(); }));
        ASSERT_TRUE(out.has_value());
        got = *out;
      } else {
        got = runChild(children, {"true"}, limits);
      }
      EXPECT_EQ(text(got), c.want);
      EXPECT_EQ(children.waitingCount(), 0u);
      EXPECT_EQ(children.liveCount(), static_cast<std::size_t>(holding));

      room = true;
      gate.open();
      ASSERT_TRUE(turnUntil(*loop, [&] { return holders[0].done() && holders[1].done(); }));
      EXPECT_EQ(loop->registrations(), baseline);
      EXPECT_EQ(loop->timersArmed(), 0u);
    }
  }
}

// A waiting run destroyed while in the queue, and after a slot was granted to it but before
// its loop resumed it: either way it leaves the queue, its start timer and the slot behind it
// free, and the next waiter gets its turn.
TEST(LoopSlotsTest, AWaitDestroyedInTheQueueOrAfterItsGrantLeavesNothingAndPassesItsTurnOn) {
  for (const bool granted : {false, true}) {
    SCOPED_TRACE(granted ? "after its grant" : "in the queue");
    auto loop = newLoop();
    const std::size_t baseline = loop->registrations();
    ChildRegistry children(1);
    Gate gate;
    std::optional<ThreadHolder> holder(std::in_place, children, gate);

    std::optional<Result<std::string>> firstOut, nextOut;
    Task first = awaitChild(*loop, children, {"echo", "first"}, {.startTimeout = 60s}, firstOut);
    Task next = awaitChild(*loop, children, {"echo", "next"}, {}, nextOut);
    ASSERT_EQ(children.waitingCount(), 2u);
    EXPECT_EQ(loop->timersArmed(), 1u) << "the first's start deadline";
    if (granted) {
      // The slot goes to the first from the holder's thread; the loop has not turned since.
      holder.reset();
      EXPECT_EQ(children.waitingCount(), 1u);
      EXPECT_FALSE(first.done());
    }
    first.reset();
    EXPECT_EQ(children.waitingCount(), granted ? 0u : 1u)
        << "the slot given back goes to the next at once";
    EXPECT_EQ(loop->timersArmed(), 0u);
    holder.reset();
    ASSERT_TRUE(turnUntil(*loop, [&] { return next.done(); }));
    EXPECT_FALSE(firstOut.has_value());
    ASSERT_TRUE(nextOut.has_value());
    EXPECT_EQ(text(*nextOut), "ok: next\n");
    EXPECT_EQ(children.liveCount(), 0u);
    EXPECT_EQ(children.waitingCount(), 0u);
    EXPECT_EQ(loop->registrations(), baseline);
    EXPECT_EQ(loop->timersArmed(), 0u);
    // No slot was lost on the way: the one there is can be taken again.
    EXPECT_EQ(text(runChild(children, {"echo", "again"}, {.startTimeout = 1s})), "ok: again\n");
  }
}

// Under a task limit, as runChild's test has it: a loop run refused with another child alive
// gives its slot back, the bound comes down to that child, and the room that child leaves as
// it ends goes to the loop run, which starts then and not before.
TEST(LoopSlotsTest, ARefusedStartLowersTheBoundAndTheLoopRunStartsOnceAChildEnds) {
  auto loop = newLoop();
  std::atomic<bool> room{true};
  ChildRegistry children(3, [&](std::span<const pid_t>, std::size_t) { return room.load(); });
  Gate gate;
  std::optional<Result<std::string>> holderOut;
  Task holder = awaitChild(*loop, children, gate.argv(), {}, holderOut);
  ASSERT_EQ(children.liveCount(), 1u);

  room = false;
  std::optional<Result<std::string>> got;
  Task run = awaitChild(*loop, children, {"echo", "started"}, {}, got);
  EXPECT_EQ(children.waitingCount(), 1u) << "refused, and back in the queue";
  room = true;
  // Two of three slots are free, but the bound is the one child alive.
  const auto until = std::chrono::steady_clock::now() + 300ms;
  while (std::chrono::steady_clock::now() < until) ASSERT_TRUE(loop->turn(20ms).ok());
  EXPECT_FALSE(run.done());
  EXPECT_EQ(children.waitingCount(), 1u);
  EXPECT_EQ(children.liveCount(), 1u);

  gate.open();
  ASSERT_TRUE(turnUntil(*loop, [&] { return run.done() && holder.done(); }));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(text(*got), "ok: started\n");
  EXPECT_EQ(children.liveCount(), 0u);
  EXPECT_EQ(loop->timersArmed(), 0u);
}

// killAll() from another thread, as a daemon's stop comes, ends a loop run wherever its start
// waits: in the queue for a slot, or in the pauses between refused starts.
TEST(LoopSlotsTest, KillAllEndsWaitingLoopRunsWithStopping) {
  struct Case {
    const char* name;
    std::size_t maxChildren;
    bool room;
  } cases[] = {{"in the queue for a slot", 1, true}, {"pausing after refusals", 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loop = newLoop();
    const std::size_t baseline = loop->registrations();
    ChildRegistry children(c.maxChildren,
                           [&](std::span<const pid_t>, std::size_t) { return c.room; });
    Gate gate;
    std::optional<Result<std::string>> holderOut, got;
    Task holder;
    if (c.maxChildren > 0) holder = awaitChild(*loop, children, gate.argv(), {}, holderOut);
    Task run = awaitChild(*loop, children, {"echo", "never"}, {}, got);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(loop->turn(20ms).ok());
    ASSERT_FALSE(run.done());
    EXPECT_EQ(children.waitingCount(), c.maxChildren > 0 ? 1u : 0u);

    std::thread stopper([&] { children.killAll(); });
    ASSERT_TRUE(turnUntil(*loop, [&] { return run.done() && holder.done(); }));
    stopper.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(text(*got), "error: start echo: stopping");
    if (holderOut) {
      EXPECT_EQ(text(*holderOut), "error: signal: killed");
    }
    EXPECT_EQ(children.liveCount(), 0u);
    EXPECT_EQ(children.waitingCount(), 0u);
    EXPECT_EQ(loop->registrations(), baseline);
    EXPECT_EQ(loop->timersArmed(), 0u);
  }
}

// Under a room for one child, starts made side by side on a spawn pool's threads: each room
// check sees the children still starting up (forked, or let in and not forked yet), so one
// child runs at a time, whatever the bound; the others wait, and each end lets the next in.
TEST(LoopSlotsTest, ChildrenStillStartingUpTakeTheRoomOfTheStartsBesideThem) {
  constexpr int kRuns = 8;
  auto loop = newLoop();
  auto pool = DecodePool::create(4);
  ASSERT_TRUE(pool.ok()) << pool.error().text();
  FakeKeybase scratch;  // for its folder
  const std::string inside = scratch.dir() + "/inside";
  ASSERT_EQ(mkdir(inside.c_str(), 0700), 0);
  std::atomic<bool> sawStarting{false};
  {
    ChildRegistry children(kRuns, [&](std::span<const pid_t> started, std::size_t unforked) {
      if (!started.empty() || unforked > 0) sawStarting = true;
      return started.empty() && unforked == 0;
    });
    children.setSpawnPool(pool.value().get());
    std::vector<std::optional<Result<std::string>>> got(kRuns);
    std::vector<Task> runs;
    for (int i = 0; i < kRuns; ++i) {
      const std::string script =
          "cd '" + inside + "' && touch $$ && sleep 0.05 && n=$(ls | wc -l); rm $$; echo $n";
      runs.push_back(awaitChild(*loop, children, {"sh", "-c", script}, {.timeout = 60s}, got[i]));
    }
    ASSERT_TRUE(turnUntil(
        *loop,
        [&] { return std::all_of(runs.begin(), runs.end(), [](auto& t) { return t.done(); }); },
        60s));
    for (int i = 0; i < kRuns; ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(got[i].has_value());
      EXPECT_EQ(text(*got[i]), "ok: 1\n") << "let in on the room of a child still starting";
    }
    EXPECT_TRUE(sawStarting);
    // Every child has ended: none is starting any more.
    EXPECT_TRUE(children.roomForAnother());
    EXPECT_EQ(children.liveCount(), 0u);
    EXPECT_EQ(children.waitingCount(), 0u);
  }
  EXPECT_EQ(loop->timersArmed(), 0u);
}

// A child that failed while the task limit refused tasks (its own threads, most likely) is
// started again where the run asks for it, within its start time and a few times at most; a
// failure with no refusal meanwhile is the run's. The stand-in's refusals are the lines of a
// file that its failing runs write to.
TEST(LoopSlotsTest, AChildThatFailedUnderRefusalsIsStartedAgainWhereTheRunAsks) {
  struct Case {
    const char* name;
    int failures;          // its first runs that fail
    bool refusedMeantime;  // each such failure comes with a refusal
    bool again;            // ChildLimits::againAfterRefusals
    std::chrono::milliseconds startTimeout;
    std::string want;
    int runs;
  } cases[] = {
      {"failed under refusals: its next run answers", 1, true, true, 0ms, "ok: answered\n", 2},
      {"not asked to", 1, true, false, 0ms, "error: exit status 2", 1},
      {"failed with no refusal meanwhile", 1, false, true, 0ms, "error: exit status 2", 1},
      {"failing under refusals every time", 10, true, true, 0ms, "error: exit status 2",
       1 + kRunsAfterRefusals},
      {"its start time is over", 1, true, true, 20ms, "error: exit status 2", 1},
  };
  for (const auto& c : cases) {
    for (const bool onLoop : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (onLoop ? ", on the loop" : ", on a thread"));
      FakeKeybase scratch;  // for its folder
      const std::string runs = scratch.dir() + "/runs", refusals = scratch.dir() + "/refusals";
      const auto linesOf = [](const std::string& path) {
        const std::string all = contents(path);
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), '\n'));
      };
      ChildRegistry children(4, {}, [&] { return linesOf(refusals); });
      const std::string script = "echo run >> '" + runs + "'; sleep 0.03; if [ $(wc -l < '" + runs +
                                 "') -le " + std::to_string(c.failures) + " ]; then " +
                                 (c.refusedMeantime ? "echo refused >> '" + refusals + "'; " : "") +
                                 "exit 2; fi; echo answered";
      const ChildLimits limits{.startTimeout = c.startTimeout, .againAfterRefusals = c.again};
      Result<std::string> got = Error("did not end");
      if (onLoop) {
        auto loop = newLoop();
        std::optional<Result<std::string>> out;
        Task run = awaitChild(*loop, children, {"sh", "-c", script}, limits, out);
        ASSERT_TRUE(turnUntil(*loop, [&] { return run.done(); }));
        ASSERT_TRUE(out.has_value());
        got = *out;
        EXPECT_EQ(loop->timersArmed(), 0u);
      } else {
        got = runChild(children, {"sh", "-c", script}, limits);
      }
      EXPECT_EQ(text(got), c.want);
      EXPECT_EQ(linesOf(runs), static_cast<std::size_t>(c.runs));
      EXPECT_EQ(children.liveCount(), 0u);
    }
  }
}

TEST(LoopSlotsTest, TwoHundredLoopRunsThroughABoundOfFourAreAllCollected) {
  constexpr int kRuns = 200;
  constexpr std::size_t kBound = 4;
  auto loop = newLoop();
  const std::size_t baseline = loop->registrations();
  FakeKeybase scratch;  // for its folder
  // Each child counts the children inside their bodies at its own start (each marks itself
  // with a file there until it is about to end): never more than the bound, if the bound holds.
  const std::string inside = scratch.dir() + "/inside";
  ASSERT_EQ(mkdir(inside.c_str(), 0700), 0);
  ChildRegistry children(kBound);
  std::vector<std::optional<Result<std::string>>> got(kRuns);
  std::vector<Task> runs;
  for (int i = 0; i < kRuns; ++i) {
    const std::string script =
        "cd '" + inside + "' && touch $$ && n=$(ls | wc -l) && sleep 0.01; rm $$; echo $n";
    runs.push_back(awaitChild(
        *loop, children, {"sh", "-c", script},
        {.timeout = 60s, .priority = i % 3 == 0 ? ChildPriority::kFinish : ChildPriority::kBegin},
        got[i]));
  }
  std::size_t mostAlive = 0;
  ASSERT_TRUE(turnUntil(
      *loop,
      [&] {
        mostAlive = std::max(mostAlive, children.liveCount());
        for (const Task& t : runs) {
          if (!t.done()) return false;
        }
        return true;
      },
      120s));
  EXPECT_LE(mostAlive, kBound);
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(got[i].has_value());
    ASSERT_TRUE(got[i]->ok()) << got[i]->error().text();
    std::istringstream in(got[i]->value());
    std::size_t n = 0;
    ASSERT_TRUE(in >> n) << got[i]->value();
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, kBound) << "children alive at once past the bound";
  }
  EXPECT_EQ(children.liveCount(), 0u);
  EXPECT_EQ(children.waitingCount(), 0u);
  EXPECT_EQ(loop->registrations(), baseline);
  EXPECT_EQ(loop->timersArmed(), 0u);
}

}  // namespace
}  // namespace replybot
