// Child runs on the event loop: the same results as runChild for every way a child ends,
// many at once on one loop thread, and nothing left behind by a run destroyed where it stands.
#include "chattool/loop_child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chattool/subprocess.h"
#include "common/decode_pool.h"
#include "common/event_loop.h"
#include "common/memory_budget.h"
#include "support/fake_keybase_control.h"
#include "support/loop_run_support.h"
#include "support/open_descriptors.h"

namespace replybot {
namespace {

using namespace std::chrono_literals;
using testing::awaitChild;
using testing::FakeKeybase;
using testing::newLoop;
using testing::text;
using testing::turnUntil;
using Clock = EventLoop::Clock;

Result<std::string> runOnLoop(EventLoop& loop, ChildRegistry& registry,
                              const std::vector<std::string>& argv, const ChildLimits& limits) {
  std::optional<Result<std::string>> got;
  Task t = awaitChild(loop, registry, argv, limits, got);
  EXPECT_TRUE(turnUntil(loop, [&] { return t.done(); }));
  return got ? *got : Error("did not end");
}

bool gone(pid_t pid) {
  return FakeKeybase::waitUntil([&] { return kill(pid, 0) != 0; }, 10s);
}

// The pid a child wrote to `path`, once it has (the loop turned meanwhile); -1 if it never did.
pid_t pidIn(EventLoop& loop, const std::string& path) {
  pid_t pid = -1;
  turnUntil(loop, [&] {
    std::ifstream in(path);
    return static_cast<bool>(in >> pid);
  });
  return pid;
}

TEST(LoopChildTest, EndsAsRunChildEndsInTheSameWords) {
  // Given to no child: descriptors are closed at the start, the completion key is not passed.
  const int stray = dup2(open("/dev/null", O_RDONLY), 57);  // not close-on-exec
  ASSERT_EQ(stray, 57);
  ASSERT_EQ(setenv("OPENAI_API_KEY", "sk-test", 1), 0);

  const std::string longWords(1000, 'w');
  const std::string huge(140'000, 'x');
  MemoryBudget budget(1000);
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    ChildLimits limits;
    std::string want;  // text() of the result
  };
  const Case cases[] = {
      {"output, standard error not collected",
       {"sh", "-c", "printf 'hello\\nworld'; echo oops >&2"},
       {},
       "ok: hello\nworld"},
      {"a large output, in many reads",
       {"head", "-c", "1000000", "/dev/zero"},
       {},
       "ok: " + std::string(1'000'000, '\0')},
      {"what the child is given",
       {"sh", "-c", "echo ${OPENAI_API_KEY-none}; [ -e /proc/$$/fd/57 ] && echo leaked; cat"},
       {},
       "ok: none\n"},
      {"exit 1 with standard error's tail",
       {"sh", "-c", "echo partial; echo \"Keybase isn't running\" >&2; exit 1"},
       {},
       "error: exit status 1: Keybase isn't running"},
      {"a long standard error, its end kept",
       {"sh", "-c", "printf 'start%s' " + longWords + " >&2; printf ' the end' >&2; exit 3"},
       {},
       "error: exit status 3: " + std::string(kStderrTailBytes - 8, 'w') + " the end"},
      {"exit failure named",
       {"sh", "-c", "exit 2"},
       {.name = "keybase status", .nameExitFailures = true},
       "error: keybase status: exit status 2"},
      {"killed by a signal", {"sh", "-c", "kill -KILL $$"}, {}, "error: signal: killed"},
      {"terminated, with its last words",
       {"sh", "-c", "printf 'first\\n\\tsecond\\n' >&2; kill -TERM $$"},
       {},
       "error: signal: terminated: first second"},
      {"time limit while silent",
       {"sleep", "30"},
       {.timeout = 300ms, .name = "keybase chat api"},
       "error: keybase chat api: no reply within 300 ms"},
      {"time limit while writing, its group killed",
       {"sh", "-c", "sleep 60 & while :; do echo x; sleep 0.01; done"},
       {.timeout = 1s, .name = "keybase chat api"},
       "error: keybase chat api: no reply within 1 s"},
      {"output over the bound",
       {"head", "-c", "5000", "/dev/zero"},
       {.maxOutputBytes = 1000, .name = "keybase chat api"},
       "error: keybase chat api: reply larger than 1000 bytes"},
      {"budget passed",
       {"sh", "-c", "head -c 5000 /dev/zero; sleep 60"},
       {.budget = &budget, .name = "keybase chat api"},
       "error: keybase chat api: replies held in memory would pass their budget of 1000 bytes"},
      {"within the budget", {"echo", "fits"}, {.budget = &budget}, "ok: fits\n"},
      {"the reply is whole at the exit; the grandchild holding the pipe is not waited for",
       {"sh", "-c", "sleep 60 & echo done; exit 0"},
       {.timeout = 60s, .exitGrace = 200ms},
       "ok: done\n"},
      {"output after the exit, within the grace",
       {"sh", "-c", "(sleep 0.3; echo late) & echo early; exit 0"},
       {.exitGrace = 10s},
       "ok: early\nlate\n"},
      {"no grace at all", {"sh", "-c", "sleep 60 & exit 0"}, {.exitGrace = 0ms}, "ok: "},
      {"program not found",
       {"replybot-no-such-program"},
       {},
       "error: start replybot-no-such-program: No such file or directory"},
      {"arguments too long",
       {"sh", "-c", "exit 0", huge},
       {},
       "error: start sh: Argument list too long (arguments of " +
           std::to_string(3 + 3 + 7 + 140'001) + " bytes)"},
  };
  auto loop = newLoop();
  const std::size_t baseline = loop->registrations();
  ChildRegistry children;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto startedAt = Clock::now();
    const Result<std::string> onLoop = runOnLoop(*loop, children, c.argv, c.limits);
    EXPECT_LT(Clock::now() - startedAt, 20s);
    const Result<std::string> onThread = runChild(children, c.argv, c.limits);
    EXPECT_EQ(text(onLoop).substr(0, 300), c.want.substr(0, 300));
    EXPECT_TRUE(text(onLoop) == c.want) << "the loop's result differs past its start";
    EXPECT_TRUE(text(onThread) == c.want) << text(onThread).substr(0, 300);
    EXPECT_EQ(children.liveCount(), 0u);
    EXPECT_EQ(loop->registrations(), baseline);
    EXPECT_EQ(loop->timersArmed(), 0u);
    EXPECT_EQ(budget.held(), 0u);
  }
  unsetenv("OPENAI_API_KEY");
  close(stray);
}

TEST(LoopChildTest, TwoHundredChildrenAtOnceOnOneLoopThreadAreAllCollected) {
  constexpr int kChildren = 200;
  auto loop = newLoop();
  const std::size_t baseline = loop->registrations();
  const std::vector<int> descriptors = testing::openDescriptors();
  ChildRegistry children;
  std::vector<std::optional<Result<std::string>>> got(kChildren);
  std::vector<Task> runs;
  for (int i = 0; i < kChildren; ++i) {
    // Every seventh fails, with words on standard error; all of them alive at once.
    const std::string n = std::to_string(i);
    const std::string script = i % 7 == 0 ? "sleep 0.5; echo " + n + " >&2; exit 4"
                                          : "sleep 0.5; echo " + n + "; echo noise >&2";
    runs.push_back(awaitChild(*loop, children, {"sh", "-c", script}, {.timeout = 60s}, got[i]));
  }
  EXPECT_EQ(children.liveCount(), static_cast<std::size_t>(kChildren))
      << "every child started at once, none reaped before the loop turns";
  ASSERT_TRUE(turnUntil(
      *loop,
      [&] { return std::all_of(runs.begin(), runs.end(), [](auto& t) { return t.done(); }); },
      120s));
  for (int i = 0; i < kChildren; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(got[i].has_value());
    const std::string n = std::to_string(i);
    EXPECT_EQ(text(*got[i]), i % 7 == 0 ? "error: exit status 4: " + n : "ok: " + n + "\n");
  }
  EXPECT_EQ(children.liveCount(), 0u);
  EXPECT_EQ(loop->registrations(), baseline);
  EXPECT_EQ(loop->timersArmed(), 0u);
  EXPECT_EQ(testing::openDescriptors(), descriptors);
}

// Starts made on a spawn pool's threads, side by side while the loop goes on: the same results,
// and runs destroyed while their starts wait for a spawner or run on one leave no child, no
// descriptor and nothing on the loop.
TEST(LoopChildTest, StartsOnASpawnPoolGiveTheSameResultsAndLeaveNothing) {
  constexpr int kChildren = 60;
  auto loop = newLoop();
  const std::size_t baseline = loop->registrations();
  const std::vector<int> descriptors = testing::openDescriptors();
  {
    auto pool = DecodePool::create(3);
    ASSERT_TRUE(pool.ok()) << pool.error().text();
    ChildRegistry children(8);
    children.setSpawnPool(pool.value().get());
    std::vector<std::optional<Result<std::string>>> got(kChildren);
    std::vector<Task> runs;
    for (int i = 0; i < kChildren; ++i) {
      const std::string n = std::to_string(i);
      const std::string script = i % 5 == 0 ? "echo " + n + " >&2; exit 2" : "echo " + n;
      runs.push_back(awaitChild(*loop, children, {"sh", "-c", script}, {.timeout = 60s}, got[i]));
    }
    ASSERT_TRUE(turnUntil(*loop, [&] {
      return std::all_of(runs.begin(), runs.end(), [](auto& t) { return t.done(); });
    }));
    for (int i = 0; i < kChildren; ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(got[i].has_value());
      const std::string n = std::to_string(i);
      EXPECT_EQ(text(*got[i]), i % 5 == 0 ? "error: exit status 2: " + n : "ok: " + n + "\n");
    }
    for (int i = 0; i < 20; ++i) {
      std::optional<Result<std::string>> lost;
      // Made and destroyed at once: its start queued for a spawner or under way on one.
      Task run = awaitChild(*loop, children, {"sleep", "30"}, {.timeout = 60s}, lost);
    }
    pool.value().reset();  // every start it made has ended, and each such child is reaped
    EXPECT_EQ(children.liveCount(), 0u);
  }
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child of a destroyed run was left";
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(loop->registrations(), baseline);
  EXPECT_EQ(loop->timersArmed(), 0u);
  EXPECT_EQ(testing::openDescriptors(), descriptors);
}

// A run destroyed where it stands: before its child starts, while output comes, during the
// grace after the child's exit, while a child killed for a passed bound ends. Each leaves no
// process (the child reaped, its grandchild killed), no descriptor, nothing on the loop, and
// its budget share given back.
TEST(LoopChildTest, ARunDestroyedAtEachStageLeavesNothingBehind) {
  enum Stage { kBeforeStart, kOutputComing, kExitGrace, kKilledEnding };
  const char* names[] = {"before the start", "while output comes", "in the grace after the exit",
                         "while a killed child ends"};
  for (Stage stage : {kBeforeStart, kOutputComing, kExitGrace, kKilledEnding}) {
    SCOPED_TRACE(names[stage]);
    FakeKeybase scratch;  // for its folder
    const std::string pidFile = scratch.dir() + "/pid", grandchildFile = scratch.dir() + "/gc";
    auto loop = newLoop();
    const std::size_t baseline = loop->registrations();
    const std::vector<int> descriptors = testing::openDescriptors();
    MemoryBudget budget(1 << 30);
    ChildRegistry children;
    // Leaves a grandchild holding the pipes, writes, then ends as the stage needs.
    const std::string begin = "sleep 60 & echo $! > '" + grandchildFile + "'; echo $$ > '" +
                              pidFile + "'; head -c 5000 /dev/zero; ";
    std::vector<std::string> argv = {"sh", "-c",
                                     begin + (stage == kExitGrace ? "exit 0" : "exec sleep 60")};
    ChildLimits limits{.budget = &budget, .exitGrace = 60s};
    if (stage == kKilledEnding) limits.maxOutputBytes = 1000;

    std::optional<Result<std::string>> got;
    Task run;
    if (stage == kBeforeStart) {
      // A step made and stored unawaited (its arguments its own), then a run that waits
      // before it awaits its child.
      ValueTask<std::string> stored = runChildOnLoop(*loop, children, argv, limits);
      auto later = [](EventLoop& l, ValueTask<std::string> step,
                      std::optional<Result<std::string>>& out) -> Task {
        co_await l.sleep(1h);
        out = co_await std::move(step);
      };
      run = later(*loop, std::move(stored), got);
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(loop->turn(5ms).ok());
      EXPECT_EQ(children.liveCount(), 0u);
    } else {
      run = awaitChild(*loop, children, argv, limits, got);
    }
    pid_t pid = -1, grandchild = -1;
    if (stage != kBeforeStart) {
      pid = pidIn(*loop, pidFile);
      grandchild = pidIn(*loop, grandchildFile);
      ASSERT_GT(pid, 0);
      ASSERT_GT(grandchild, 0);
      switch (stage) {
        case kOutputComing:  // output read: its share taken
          ASSERT_TRUE(turnUntil(*loop, [&] { return budget.held() > 0; }));
          break;
        case kExitGrace:  // the exit seen: the grace's timer armed
          ASSERT_TRUE(turnUntil(*loop, [&] { return loop->timersArmed() == 1; }));
          break;
        case kKilledEnding:  // the bound passed: the pidfd alone is watched
          ASSERT_TRUE(turnUntil(*loop, [&] { return loop->registrations() == baseline + 1; }));
          break;
        case kBeforeStart: break;
      }
      ASSERT_FALSE(run.done());
      EXPECT_EQ(children.liveCount(), 1u);
    }

    run.reset();
    EXPECT_FALSE(got.has_value());
    EXPECT_EQ(children.liveCount(), 0u);
    EXPECT_EQ(loop->registrations(), baseline);
    EXPECT_EQ(loop->timersArmed(), 0u);
    EXPECT_EQ(budget.held(), 0u);
    EXPECT_EQ(testing::openDescriptors(), descriptors);
    if (pid > 0) {
      errno = 0;
      EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "reaped by the run's end";
      EXPECT_EQ(errno, ECHILD);
      EXPECT_TRUE(gone(grandchild)) << "killed with the child's group";
    }
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(loop->turn(2ms).ok());
    EXPECT_FALSE(got.has_value());
  }
}

TEST(LoopChildTest, KillAllReachesALoopChildAndRefusesTheNext) {
  auto loop = newLoop();
  ChildRegistry children;
  std::optional<Result<std::string>> got;
  Task run = awaitChild(*loop, children, {"sleep", "30"}, {.timeout = 60s}, got);
  ASSERT_EQ(children.liveCount(), 1u);
  // From another thread, as a daemon's stop comes, while the loop waits.
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    children.killAll();
  });
  ASSERT_TRUE(turnUntil(*loop, [&] { return run.done(); }));
  stopper.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(text(*got), "error: signal: killed");
  EXPECT_EQ(children.liveCount(), 0u);
  EXPECT_EQ(text(runOnLoop(*loop, children, {"sleep", "30"}, {})), "error: start sleep: stopping");
}

}  // namespace
}  // namespace replybot
