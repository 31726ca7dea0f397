// The listen stream on the event loop, end to end against the stand-in listener, with runs
// that are coroutines sleeping on loop timers. The test's own thread is the loop thread.
#include "chattool/loop_listen.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "chattool/loop_child.h"
#include "support/fake_keybase_control.h"
#include "support/open_descriptors.h"
#include "support/process_info.h"

namespace replybot {
namespace {

using testing::FakeKeybase;
using testing::ListenFeed;
using namespace std::chrono_literals;
using Clock = EventLoop::Clock;

std::string chatLine(std::uint64_t id, const std::string& body = "hi",
                     const std::string& conversation = "c1") {
  return R"({"type":"chat","source":"remote","msg":{"id":)" + std::to_string(id) +
         R"(,"conversation_id":")" + conversation +
         R"(","sender":{"username":"alice"},"content":{"type":"text",)"
         R"("text":{"body":")" +
         body + R"("}}}})";
}

std::string lines(std::uint64_t from, std::uint64_t to, const std::string& body = "hi") {
  std::string out;
  for (std::uint64_t id = from; id <= to; ++id) out += chatLine(id, body) + "\n";
  return out;
}

ChatMessage textMessage(std::uint64_t id, std::string conversation = "c1") {
  return ChatMessage{id, std::move(conversation), "alice", "text", "hi"};
}

// What the runs and the error handler saw, all on the loop thread.
struct Recorded {
  std::vector<std::uint64_t> started;  // in the order the runs were started
  std::vector<std::uint64_t> ended;
  std::vector<std::string> errors;
  std::size_t inFlight = 0, peak = 0;
  bool offLoopThread = false;  // a callback ran on another thread
};

// A run: recorded at its start, then a sleep on a loop timer.
Task sleepingRun(EventLoop& loop, Recorded& rec, std::thread::id loopThread, ChatMessage m,
                 Clock::duration sleep) {
  if (std::this_thread::get_id() != loopThread) rec.offLoopThread = true;
  rec.started.push_back(m.id);
  rec.peak = std::max(rec.peak, ++rec.inFlight);
  co_await loop.sleep(sleep);
  --rec.inFlight;
  rec.ended.push_back(m.id);
}

ValueTask<CatchUpResult> catchUpAfter(EventLoop& loop, Clock::duration sleep,
                                      CatchUpResult result) {
  co_await loop.sleep(sleep);
  co_return result;
}

ValueTask<CatchUpResult> failedCatchUp(EventLoop& loop, Error error) {
  co_await loop.sleep(1ms);
  co_return error;
}

// A catch-up that waits until `released` (set by the test between turns).
ValueTask<CatchUpResult> catchUpWhenReleased(EventLoop& loop, const bool& released,
                                             CatchUpResult result) {
  while (!released) co_await loop.sleep(10ms);
  co_return result;
}

class LoopListenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keybase_.installInEnvironment();
    auto loop = EventLoop::create();
    ASSERT_TRUE(loop.ok()) << loop.error().text();
    loop_ = std::move(loop).value();
    baselineRegistrations_ = loop_->registrations();
  }

  void start(LoopListenOptions options = {}, Clock::duration runTime = 0ms,
             RunStarter starter = nullptr) {
    if (!starter) {
      starter = [this, runTime](ChatMessage m) {
        return sleepingRun(*loop_, rec_, loopThread_, std::move(m), runTime);
      };
    }
    listen_ = std::make_unique<LoopListen>(
        *loop_, children_, std::vector<std::string>{"keybase", "chat", "api-listen"},
        std::move(starter),
        [this](Error e) {
          if (std::this_thread::get_id() != loopThread_) rec_.offLoopThread = true;
          rec_.errors.push_back(e.text());
        },
        std::move(options));
    run_ = listen_->run();
  }

  // Turns the loop until `done`, or for `within`; false then. `each` runs after every turn.
  bool turnUntil(const std::function<bool()>& done, Clock::duration within = 10s) {
    const auto deadline = Clock::now() + within;
    while (!done()) {
      if (Clock::now() > deadline) return false;
      EXPECT_TRUE(loop_->turn(10ms).ok());
      if (each_) each_();
    }
    return true;
  }
  void turnFor(Clock::duration d) {
    turnUntil([] { return false; }, d);
  }

  FakeKeybase keybase_;     // first: outlives everything
  ChildRegistry children_;  // outlives the listen stream
  std::unique_ptr<EventLoop> loop_;
  std::size_t baselineRegistrations_ = 0;
  const std::thread::id loopThread_ = std::this_thread::get_id();
  Recorded rec_;
  std::function<void()> each_;
  std::unique_ptr<LoopListen> listen_;
  Task run_;  // last: destroyed first, while the stream it waits for still exists
};

TEST_F(LoopListenTest, DeliversMessagesAndDecodingErrorsOnlyInTheOrderRead) {
  std::string out;
  out += chatLine(1) + "\n";
  out += "not json\n\n";
  out += R"({"type":"Chat","msg":{"id":9}})"
         "\n";
  out += R"({"type":"chat","error":"unable to unbox"})"
         "\n";
  out += R"({"type":"chat","msg":{"id":"2"}})"
         "\n";  // exactly one error, no message
  out += R"({"type":"wallet","notification":{}})"
         "\n";
  out += R"({"type":"chat","msg":{"id":3,"content":{"type":"edit","edit":{}}}})"
         "\n";
  out += chatLine(4);  // the last line has no line feed: it counts once the stream ends
  keybase_.setListenOutput(1, out);
  start();

  ASSERT_TRUE(turnUntil([&] { return rec_.started.size() >= 3 && !rec_.errors.empty(); }));
  turnFor(200ms);
  EXPECT_EQ(rec_.started, (std::vector<std::uint64_t>{1, 3, 4}));
  EXPECT_EQ(
      rec_.errors,
      (std::vector<std::string>{
          "json: cannot decode \"msg.id\": The JSON element does not have the requested type."}));
  EXPECT_FALSE(rec_.offLoopThread);
}

TEST_F(LoopListenTest, LongestLineIsHandledAndOverLongOneReportedOnce) {
  std::string longest = chatLine(1, "");
  longest.insert(longest.size() - 5, std::string(kMaxLineBytes - 1 - longest.size(), 'x'));
  ASSERT_EQ(longest.size() + 1, kMaxLineBytes);
  const std::string tooLong = chatLine(2, std::string(3 * kMaxLineBytes, 'y'));
  keybase_.setListenOutput(1, longest + "\n" + tooLong + "\n" + chatLine(3) + "\n");
  keybase_.setListenHold(true);
  start();

  ASSERT_TRUE(turnUntil([&] { return rec_.started.size() >= 2 && !rec_.errors.empty(); }));
  turnFor(100ms);
  EXPECT_EQ(rec_.started, (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(rec_.errors, std::vector<std::string>{"listen: skipped a line longer than 65536 "
                                                  "bytes"});
}

// More lines than the queue and the pipe hold: the reader must pause, not drop, and the runs
// overlap up to the cap and never beyond it, all of it without a thread of its own.
TEST_F(LoopListenTest, AFloodIsHandedOutWholeWithinTheCapAndTheQueueBound) {
  struct Case {
    const char* name;
    std::size_t cap;
    std::uint64_t count;
    std::size_t bodyBytes;
    Clock::duration runTime;
  } cases[] = {
      {"no cap, long lines", 0, 150, 1500, 50ms},
      {"a cap of 8", 8, 2000, 10, 5ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKeybase keybase;
    keybase.installInEnvironment();
    keybase.setListenOutput(1, lines(1, c.count, std::string(c.bodyBytes, 'z')));
    keybase.setListenHold(true);
    rec_ = {};
    const int threads = testing::threadCount(getpid());
    std::size_t maxQueued = 0;
    int maxThreads = threads;
    each_ = [&] {
      maxQueued = std::max(maxQueued, listen_->queued());
      maxThreads = std::max(maxThreads, testing::threadCount(getpid()));
    };
    start({.maxRunsInFlight = c.cap}, 0ms, [&](ChatMessage m) {
      // Sampled at every start too: a start comes right after messages were queued.
      maxQueued = std::max(maxQueued, listen_->queued());
      return sleepingRun(*loop_, rec_, loopThread_, std::move(m), c.runTime);
    });
    ASSERT_TRUE(turnUntil([&] { return rec_.ended.size() >= c.count; }, 60s))
        << rec_.ended.size() << " of " << c.count;
    EXPECT_EQ(std::set<std::uint64_t>(rec_.started.begin(), rec_.started.end()).size(), c.count);
    EXPECT_EQ(rec_.started.size(), c.count);
    EXPECT_TRUE(std::is_sorted(rec_.started.begin(), rec_.started.end()))
        << "runs are started in the order read";
    EXPECT_TRUE(rec_.errors.empty());
    EXPECT_LE(maxQueued, kQueueCapacity);
    EXPECT_EQ(maxThreads, threads) << "the stream started a thread";
    if (c.cap > 0) {
      EXPECT_EQ(rec_.peak, c.cap);
      EXPECT_EQ(maxQueued, kQueueCapacity) << "at the cap the queue fills, then the pipe";
    } else {
      EXPECT_GT(rec_.peak, 1u) << "runs must overlap";
    }
    each_ = nullptr;
    run_ = {};
    listen_.reset();
  }
}

TEST_F(LoopListenTest, EndedOrKilledListenerIsReplacedAndItsSuccessorHeard) {
  keybase_.setListenOutput(1, chatLine(1) + "\n");  // ends on its own
  keybase_.setListenOutput(2, chatLine(2) + "\n");  // held, then killed
  keybase_.setListenOutput(3, chatLine(3) + "\n");
  ListenFeed second(keybase_, 2);
  start({.minStartInterval = 50ms});

  ASSERT_TRUE(turnUntil([&] { return rec_.started.size() >= 1; }));
  ASSERT_TRUE(turnUntil([&] { return keybase_.listenerStarts() >= 2; }))
      << "the ended listener was not restarted";
  ASSERT_TRUE(second.open(10s));
  ASSERT_TRUE(turnUntil([&] { return rec_.started.size() >= 2; }));
  ASSERT_EQ(kill(keybase_.listenerPid(), SIGKILL), 0);
  ASSERT_TRUE(turnUntil([&] { return rec_.started.size() >= 3; }))
      << "the killed listener was not restarted";
  EXPECT_EQ(rec_.started, (std::vector<std::uint64_t>{1, 2, 3}));
  // The first ended normally, which is never reported; the second failed young.
  EXPECT_EQ(rec_.errors,
            std::vector<std::string>{"listen: keybase chat api-listen: signal: killed; starting "
                                     "it again every second"});
}

TEST_F(LoopListenTest, RestartsAreAtLeastTheIntervalApart) {
  // A listener that ends at once, like a broken client: no hot loop.
  start({.minStartInterval = 1s});
  ASSERT_TRUE(turnUntil([&] { return keybase_.listenerStarts() >= 3; }));
  const auto starts = keybase_.callsOf(FakeKeybase::Kind::kListen);
  for (std::size_t i = 1; i < starts.size(); ++i) {
    EXPECT_GE(starts[i].ms - starts[i - 1].ms, 900) << "start " << i;
  }
}

TEST_F(LoopListenTest, ListenerThatRanLongIsRestartedAtOnce) {
  keybase_.setListenHold(true);
  start({.minStartInterval = 2s});
  ASSERT_TRUE(turnUntil([&] { return keybase_.listenerStarts() >= 1; }));
  // While it outlives the interval, a listener that still runs is never replaced.
  EXPECT_FALSE(turnUntil([&] { return keybase_.listenerStarts() >= 2; }, 2200ms));
  keybase_.setListenHold(false);
  const auto killedAt = Clock::now();
  ASSERT_EQ(kill(keybase_.listenerPid(), SIGKILL), 0);
  ASSERT_TRUE(turnUntil([&] { return keybase_.listenerStarts() >= 2; }));
  // Not an interval after its end: well within one, even on a loaded machine.
  EXPECT_LT(Clock::now() - killedAt, 1500ms);
}

TEST_F(LoopListenTest, FailingListenerIsReportedOnceUntilOneRanHealthy) {
  // Every listener exits with status 3 at once, except the third, which is held until it has
  // run for longer than `healthyRun`, then killed: that one is not a young failure, and it
  // re-arms the report for the failures after it.
  keybase_.setListenExit(3);
  ListenFeed third(keybase_, 3);
  std::vector<std::string> failures;
  start({.onListenerFailed = [&](const Error& e) { failures.push_back(e.text()); },
         .minStartInterval = 20ms,
         .healthyRun = 1s});

  ASSERT_TRUE(turnUntil([&] { return keybase_.listenerStarts() >= 3; }));
  ASSERT_TRUE(third.open(10s));
  const std::string line =
      "listen: keybase chat api-listen: exit status 3; starting it again every second";
  EXPECT_EQ(rec_.errors, std::vector<std::string>{line}) << "two quick failures give one line";
  turnFor(1200ms);  // the held third listener becomes healthy
  ASSERT_EQ(kill(keybase_.listenerPid(), SIGKILL), 0);
  ASSERT_TRUE(turnUntil([&] { return keybase_.listenerStarts() >= 6 && rec_.errors.size() >= 2; }));
  EXPECT_EQ(rec_.errors, (std::vector<std::string>{line, line}));
  EXPECT_GE(failures.size(), 4u) << "every failure is told, not only the reported ones";
  EXPECT_EQ(failures.at(0), "keybase chat api-listen: exit status 3");
}

TEST_F(LoopListenTest, FirstListenerIsAnnouncedOnceAndAStartThatFailsIsReportedOnce) {
  struct Case {
    const char* name;
    bool canStart;
    int announced;
    std::vector<std::string> errors;
  } cases[] = {
      {"listeners start", true, 1, {}},
      {"no keybase on PATH",
       false,
       0,
       {"listen: start keybase: No such file or directory; starting it again every second"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = getenv("PATH");
    if (!c.canStart) setenv("PATH", "/nonexistent-replybot-path", 1);
    rec_ = {};
    int announced = 0, started = 0, failed = 0;
    start({.onFirstListener = [&] { ++announced; },
           .onListenerStarted = [&] { ++started; },
           .onListenerFailed = [&](const Error&) { ++failed; },
           .minStartInterval = 20ms});
    EXPECT_TRUE(turnUntil([&] { return started + failed >= 6; }));
    run_ = {};
    listen_.reset();
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(announced, c.announced);
    EXPECT_EQ(rec_.errors, c.errors);
    EXPECT_EQ(c.canStart ? failed : started, 0);
  }
}

TEST_F(LoopListenTest, StopSwitchDrainsWhatWasReadAndEndsTheListener) {
  struct Case {
    const char* name;
    bool hangingCatchUp;
  } cases[] = {{"without a catch-up", false}, {"with a catch-up that never ends", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKeybase keybase;
    keybase.installInEnvironment();
    keybase.setListenOutput(1, lines(1, 20));
    keybase.setListenHold(true);
    rec_ = {};
    auto stopSwitch = std::make_shared<StopSwitch>();
    LoopListenOptions options{.maxRunsInFlight = 2, .stop = stopSwitch, .minStartInterval = 20ms};
    if (c.hangingCatchUp) {
      options.catchUp = [this] {
        return catchUpAfter(*loop_, 1h, CatchUpResult{.messages = {textMessage(99)}});
      };
      options.catchUpHold = 1h;  // only the drain lets the live messages go
    }
    start(options, 200ms);
    // Two runs in flight, the rest in the queue or the pipe, when the switch flips.
    ASSERT_TRUE(turnUntil(
        [&] { return c.hangingCatchUp ? listen_->queued() == 20 : rec_.started.size() >= 2; }));
    ASSERT_TRUE(turnUntil([&] { return keybase.listenerStarts() >= 1; }));
    const pid_t listener = keybase.listenerPid();
    std::thread flipper([&] { stopSwitch->flip(); });
    ASSERT_TRUE(turnUntil([&] { return kill(listener, 0) != 0; }))
        << "the listener must be ended at once";
    flipper.join();
    EXPECT_FALSE(run_.done()) << "run() returned while runs were still to run";
    ASSERT_TRUE(turnUntil([&] { return run_.done(); }));
    EXPECT_EQ(rec_.ended, rec_.started);
    EXPECT_EQ(rec_.started.size(), 20u) << "every message read must be handled";
    EXPECT_EQ(std::count(rec_.started.begin(), rec_.started.end(), 99u), 0)
        << "the ended catch-up's messages stay unread";
    EXPECT_LE(rec_.peak, 2u);
    EXPECT_EQ(keybase.listenerStarts(), 1) << "no listener is started while draining";
    EXPECT_TRUE(rec_.errors.empty()) << "a drained listener is not a failure";
    EXPECT_EQ(children_.liveCount(), 0u);
    EXPECT_EQ(loop_->registrations(), baselineRegistrations_);
    EXPECT_EQ(loop_->timersArmed(), 0u);
    run_ = {};
    listen_.reset();
  }
}

TEST_F(LoopListenTest, StopMidBurstLeavesNoChildNoDescriptorAndNothingOnTheLoop) {
  keybase_.setListenOutput(1, lines(1, 50));
  keybase_.setListenHold(true);
  const std::vector<int> descriptors = testing::openDescriptors();
  // Each run holds a child of its own, as a real one does while it reads or posts.
  auto childRun = [](EventLoop& loop, ChildRegistry& children, Recorded& rec,
                     ChatMessage m) -> Task {
    rec.started.push_back(m.id);
    std::vector<std::string> argv{"sleep", "30"};
    (void)co_await runChildOnLoop(loop, children, std::move(argv), ChildLimits{.timeout = 60s});
    rec.ended.push_back(m.id);
  };
  start({.maxRunsInFlight = 5,
         .catchUp =
             [this] {
               return catchUpAfter(*loop_, 100ms, CatchUpResult{.messages = {textMessage(100)}});
             }},
        0ms, [&](ChatMessage m) { return childRun(*loop_, children_, rec_, std::move(m)); });
  ASSERT_TRUE(turnUntil([&] { return listen_->runsInFlight() == 5 && listen_->queued() > 0; }));
  EXPECT_EQ(children_.liveCount(), 6u) << "five runs' children and the listener";
  listen_->stop();
  EXPECT_TRUE(run_.done()) << "run() returns at a stop";
  EXPECT_EQ(children_.liveCount(), 0u);
  EXPECT_EQ(testing::childCount(getpid()), 0) << "every child reaped";
  EXPECT_EQ(testing::openDescriptors(), descriptors);
  EXPECT_EQ(loop_->registrations(), baselineRegistrations_);
  EXPECT_EQ(loop_->timersArmed(), 0u);
  EXPECT_TRUE(rec_.ended.empty());
  turnFor(50ms);
  EXPECT_TRUE(rec_.ended.empty()) << "nothing of a stopped stream runs on";
}

TEST_F(LoopListenTest, CatchUpMessagesGoFirstAndEachMessageIsHandedOutOnce) {
  // Live: 2 (also found by the catch-up), 3, and 3 again, as a stream may repeat itself.
  keybase_.setListenOutput(1, chatLine(2) + "\n" + chatLine(3) + "\n" + chatLine(3) + "\n");
  keybase_.setListenHold(true);
  int catchUps = 0;
  start({.catchUp =
             [&] {
               ++catchUps;
               // Slower than the listener: its lines are in the queue by then, held.
               return catchUpAfter(*loop_, 300ms,
                                   CatchUpResult{.messages = {textMessage(1), textMessage(2)}});
             },
         // The hold ends with the catch-up, not at its deadline.
         .catchUpHold = 1h});
  ASSERT_TRUE(turnUntil([&] { return rec_.started.size() >= 3; }));
  turnFor(300ms);
  EXPECT_EQ(rec_.started, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(catchUps, 1);
  EXPECT_TRUE(rec_.errors.empty());
}

// Only messages wait for the catch-up: a line that does not decode is told at once.
TEST_F(LoopListenTest, AHangingCatchUpHoldsLiveMessagesOnlyForItsHold) {
  keybase_.setListenOutput(1, std::string(R"({"type":"chat","msg":{"id":"2"}})") + "\n" +
                                  chatLine(5, "live", "c2") + "\n");
  keybase_.setListenHold(true);
  bool released = false;
  start({.catchUp =
             [&] {
               return catchUpWhenReleased(*loop_, released,
                                          CatchUpResult{.messages = {textMessage(4)}});
             },
         .catchUpHold = 200ms});
  const auto startedAt = Clock::now();
  ASSERT_TRUE(turnUntil([&] { return !rec_.errors.empty(); }));
  EXPECT_TRUE(rec_.started.empty()) << "the hold was over before the error was told";
  ASSERT_TRUE(turnUntil([&] { return rec_.started.size() >= 1; }))
      << "the live message must flow once the hold is over";
  EXPECT_GE(Clock::now() - startedAt, 150ms) << "it waited for the hold";
  EXPECT_EQ(rec_.started.at(0), 5u);
  released = true;
  ASSERT_TRUE(turnUntil([&] { return rec_.started.size() >= 2; }))
      << "the catch-up's message follows when it ends";
  EXPECT_EQ(rec_.started.at(1), 4u);
}

TEST_F(LoopListenTest, CatchUpFailuresAreReportedOnceUntilOneSucceeds) {
  // Every listener ends at once, so a catch-up follows every start; the fourth succeeds, the
  // second fails as a step (an error value rather than a result with failures).
  int calls = 0;
  start({.minStartInterval = 20ms, .catchUp = [&] {
           CatchUpResult r;
           const int n = ++calls;
           if (n == 2) return failedCatchUp(*loop_, Error("catch-up: list: gone"));
           if (n != 4) r.failures.emplace_back("catch-up: list: exit status 1");
           if (n == 4) r.leftUnanswered = 7;
           return catchUpAfter(*loop_, 0ms, std::move(r));
         }});
  ASSERT_TRUE(turnUntil([&] { return calls >= 7; }));
  const std::string failed = "catch-up: list: exit status 1";
  const std::string left =
      "catch-up: 7 unread messages left unanswered: a catch-up answers the newest 100";
  EXPECT_EQ(rec_.errors, (std::vector<std::string>{failed, left, failed}));
}

TEST_F(LoopListenTest, ACatchUpStillRunningIsRepeatedForAListenerStartedMeanwhile) {
  // Listeners end at once and are started every 20 ms; each catch-up takes 150 ms.
  int calls = 0;
  std::vector<int> startsAtCatchUp;
  start({.minStartInterval = 20ms, .catchUp = [&] {
           ++calls;
           startsAtCatchUp.push_back(keybase_.listenerStarts());
           return catchUpAfter(*loop_, 150ms, CatchUpResult{});
         }});
  ASSERT_TRUE(turnUntil([&] { return calls >= 3; }));
  // Never two at once, and many starts folded into one repeat.
  EXPECT_GT(keybase_.listenerStarts(), calls + 2);
  for (std::size_t i = 1; i < startsAtCatchUp.size(); ++i) {
    EXPECT_GT(startsAtCatchUp[i], startsAtCatchUp[i - 1]);
  }
}

TEST_F(LoopListenTest, HeartbeatGoesOnWhileRunsWaitAtTheCapAndForRoom) {
  struct Case {
    const char* name;
    bool capped;
  } cases[] = {{"at the cap", true}, {"without room", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKeybase keybase;
    keybase.installInEnvironment();
    keybase.setListenOutput(1, chatLine(1) + "\n" + chatLine(2) + "\n");
    keybase.setListenHold(true);
    rec_ = {};
    int beats = 0, asked = 0;
    bool room = c.capped;
    LoopListenOptions options{.onHeartbeat = [&] { ++beats; }, .heartbeatInterval = 10ms};
    if (c.capped) options.maxRunsInFlight = 1;
    options.roomForRun = [&] {
      ++asked;
      return room;
    };
    // At the cap, the first run stays until the second has waited a while.
    start(options, c.capped ? 300ms : 0ms);
    ASSERT_TRUE(turnUntil([&] { return c.capped ? rec_.started.size() == 1 : asked >= 3; }));
    const int before = beats, askedBefore = asked;
    turnFor(150ms);
    EXPECT_GE(beats, before + 5) << "waiting is not being stuck";
    if (c.capped) {
      EXPECT_EQ(rec_.started.size(), 1u) << "a second run started at a cap of 1";
    } else {
      EXPECT_TRUE(rec_.started.empty()) << "a run started without room";
      EXPECT_GE(asked, askedBefore + 5) << "room is asked again every heartbeat";
      room = true;
    }
    ASSERT_TRUE(turnUntil([&] { return rec_.started.size() == 2; }));
    run_ = {};
    listen_.reset();
  }
}

TEST_F(LoopListenTest, IdleIsToldOnceABurstIsOver) {
  ListenFeed feed(keybase_, 1);
  keybase_.setListenHold(true);
  int idle = 0;
  start({.onIdle = [&] { ++idle; }, .idleLinger = 400ms}, 30ms);
  ASSERT_TRUE(turnUntil([&] { return keybase_.listenerStarts() >= 1; }));
  ASSERT_TRUE(feed.open(10s));
  for (int burst = 0; burst < 2; ++burst) {
    // Runs of 30 ms, 20 ms apart: they overlap into one burst.
    for (std::uint64_t i = 1; i <= 5; ++i) {
      ASSERT_TRUE(feed.write(chatLine(static_cast<std::uint64_t>(burst) * 10 + i) + "\n"));
      turnFor(20ms);
    }
    EXPECT_EQ(idle, burst) << "not idle within a burst";
    ASSERT_TRUE(turnUntil([&] { return idle == burst + 1; }));
    turnFor(500ms);
    EXPECT_EQ(idle, burst + 1) << "once per burst";
  }
}

}  // namespace
}  // namespace replybot
