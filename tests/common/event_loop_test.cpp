#include "common/event_loop.h"
#include "support/loop_test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace replybot {
namespace {

using testing::newLoop;
using testing::turnUntil;

using namespace std::chrono_literals;
using Clock = EventLoop::Clock;

struct Pipe {
  UniqueFd read, write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
};

// A child that ends as `end` says once `release` is readable (or at once without one).
struct Child {
  pid_t pid = -1;
  UniqueFd pidFd;
};
Child forkChild(const std::function<void()>& end, unsigned pidFdFlags = 0) {
  Child c;
  c.pid = fork();
  if (c.pid == 0) {
    end();
    _exit(99);
  }
  c.pidFd.reset(static_cast<int>(syscall(SYS_pidfd_open, c.pid, pidFdFlags)));
  EXPECT_TRUE(c.pidFd) << errno;
  return c;
}

// Reads `fd` to its end through the loop.
Task readAll(EventLoop& loop, int fd, std::string& out, bool& ended) {
  char buf[7];  // small, so that one write takes several reads
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EAGAIN) {
      auto events = co_await loop.readable(fd);
      EXPECT_TRUE(events.ok());
    } else {
      break;
    }
  }
  ended = true;
}

TEST(EventLoopTest, ATaskReadsAPipeToItsEndAcrossManyWaits) {
  auto loop = newLoop();
  Pipe p;
  std::string got;
  bool ended = false;
  Task t = readAll(*loop, p.read.get(), got, ended);
  std::thread writer([fd = p.write.release()] {
    for (int i = 0; i < 50; ++i) {
      const std::string chunk = "chunk " + std::to_string(i) + ";";
      EXPECT_EQ(write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
      std::this_thread::sleep_for(1ms);
    }
    close(fd);
  });
  EXPECT_TRUE(turnUntil(*loop, [&] { return ended; }));
  writer.join();
  std::string want;
  for (int i = 0; i < 50; ++i) want += "chunk " + std::to_string(i) + ";";
  EXPECT_EQ(got, want);
  EXPECT_TRUE(t.done());
  EXPECT_EQ(loop->registrations(), 1u);  // the wake-up descriptor alone
}

TEST(EventLoopTest, TimersFireByDeadlineThenArmingOrderAndNotWhenCancelled) {
  auto loop = newLoop();
  // Deadlines in the past, all due in the first turn: the heap alone decides the order.
  const Clock::time_point base = Clock::now() - 1h;
  constexpr int kTimers = 300;
  std::vector<int> fired;
  std::vector<std::unique_ptr<Timer>> timers;
  // Each timer's last arming: its deadline and its place in the arming order.
  std::vector<std::pair<Clock::time_point, int>> last(kTimers);
  int seq = 0;
  std::vector<bool> alive(kTimers, false);
  const auto arm = [&](int i, Clock::time_point at) {
    timers[static_cast<std::size_t>(i)]->armAt(at);
    last[static_cast<std::size_t>(i)] = {at, seq++};
    alive[static_cast<std::size_t>(i)] = true;
  };
  for (int i = 0; i < kTimers; ++i) {
    timers.push_back(std::make_unique<Timer>(*loop, [&fired, i] { fired.push_back(i); }));
    arm(i, base + std::chrono::milliseconds((i * 7919) % 37));  // many equal, out of order
  }
  for (int i = 0; i < kTimers; i += 5) {
    timers[static_cast<std::size_t>(i)]->cancel();
    alive[static_cast<std::size_t>(i)] = false;
  }
  // Every seventh armed again, some of them cancelled before, some still armed.
  for (int i = 3; i < kTimers; i += 7) arm(i, base + std::chrono::milliseconds(i % 11));
  std::vector<int> order;
  for (int i = 0; i < kTimers; ++i) {
    if (alive[static_cast<std::size_t>(i)]) order.push_back(i);
  }
  std::sort(order.begin(), order.end(), [&](int x, int y) {
    return last[static_cast<std::size_t>(x)] < last[static_cast<std::size_t>(y)];
  });

  EXPECT_EQ(loop->timersArmed(), order.size());
  ASSERT_TRUE(loop->turn(0ms).ok());
  EXPECT_EQ(fired, order);
  EXPECT_EQ(loop->timersArmed(), 0u);
}

TEST(EventLoopTest, ATimerInTheFutureWakesTheWaitAndCanBeReArmedFromItsCallback) {
  auto loop = newLoop();
  int fired = 0;
  Timer* self = nullptr;
  Timer t(*loop, [&] {
    if (++fired < 3) self->armAfter(1ms);
  });
  self = &t;
  t.armAfter(1ms);
  EXPECT_TRUE(turnUntil(*loop, [&] { return fired == 3; }));
  EXPECT_FALSE(t.armed());
}

// Deferreds run once, after the turn's due timers, in the order scheduled; one scheduled
// again from its callback waits for the next turn; cancelled ones, and ones destroyed by an
// earlier callback of the same turn, never run; a scheduled one keeps the wait from blocking.
TEST(EventLoopTest, DeferredCallbacksRunNextTurnInOrderAndNotOnceGone) {
  auto loop = newLoop();
  std::vector<std::string> ran;
  std::vector<std::unique_ptr<Deferred>> d;
  for (int i = 0; i < 5; ++i) {
    d.push_back(std::make_unique<Deferred>(*loop, [&ran, i] { ran.push_back(std::to_string(i)); }));
  }
  Deferred again(*loop, [&] {
    ran.push_back("again");
    if (ran.size() < 10) again.schedule();
  });
  Deferred killer(*loop, [&] {
    ran.push_back("killer");
    d[4].reset();  // scheduled after the killer, in the same turn
  });
  Timer due(*loop, [&] { ran.push_back("timer"); });
  due.armAt(Clock::now() - 1ms);
  d[2]->schedule();
  again.schedule();
  d[0]->schedule();
  d[0]->schedule();  // once scheduled, once run
  d[1]->schedule();
  d[1]->cancel();
  killer.schedule();
  d[4]->schedule();
  d[3]->schedule();
  EXPECT_EQ(loop->deferredScheduled(), 6u);

  // Nothing is watched but the loop's own descriptors: a wait that blocked would hang here.
  ASSERT_TRUE(loop->turn(-1ms).ok());
  EXPECT_EQ(ran, (std::vector<std::string>{"timer", "2", "again", "0", "killer", "3"}));
  EXPECT_EQ(loop->deferredScheduled(), 1u) << "again, for the next turn";
  ASSERT_TRUE(loop->turn(-1ms).ok());
  EXPECT_EQ(ran.back(), "again");
  EXPECT_EQ(ran.size(), 7u);
  again.cancel();
  EXPECT_EQ(loop->deferredScheduled(), 0u);
}

TEST(EventLoopTest, AChildsEndIsLearntThroughItsPidfdAndItIsReaped) {
  struct Case {
    const char* name;
    std::function<void()> end;
    ChildExit want;
    unsigned pidFdFlags = 0;
    int times = 1;
  };
  const std::vector<Case> cases = {
      {"exit 0", [] { _exit(0); }, {CLD_EXITED, 0}},
      {"exit 7", [] { _exit(7); }, {CLD_EXITED, 7}},
      {"killed", [] { raise(SIGKILL); }, {CLD_KILLED, SIGKILL}},
      // Readable a moment before it can be reaped, where waitid on a non-blocking pidfd
      // fails with EAGAIN; many children, so that some end in that moment.
      // It ends while the loop waits, so that the wake-up races its becoming reapable.
      {"non-blocking pidfd",
       [] {
         usleep(300);
         _exit(3);
       },
       {CLD_EXITED, 3},
       O_NONBLOCK,
       200},
  };
  for (const auto& c : cases) {
    for (int n = 0; n < c.times; ++n) {
      SCOPED_TRACE(c.name);
      auto loop = newLoop();
      Child child = forkChild(c.end, c.pidFdFlags);
      Result<ChildExit> got = Error("not yet");
      auto wait = [](EventLoop& l, int fd, Result<ChildExit>& out) -> Task {
        out = co_await l.exited(fd);
      };
      Task t = wait(*loop, child.pidFd.get(), got);
      ASSERT_TRUE(turnUntil(*loop, [&] { return t.done(); }));
      ASSERT_TRUE(got.ok()) << got.error().text() << " at child " << n;
      EXPECT_EQ(got->code, c.want.code);
      EXPECT_EQ(got->status, c.want.status);
      int status = 0;
      EXPECT_EQ(waitpid(child.pid, &status, WNOHANG), -1);  // reaped already
      EXPECT_EQ(errno, ECHILD);
    }
  }
}

TEST(EventLoopTest, AwaitingADescriptorThatCannotBeWatchedFailsWithoutSuspending) {
  struct Case {
    const char* name;
    int fd;
    const char* want;
  };
  UniqueFd file(open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  const std::vector<Case> cases = {
      {"closed", -1, "epoll_ctl: Bad file descriptor"},
      {"regular file", file.get(), "epoll_ctl: Operation not permitted"},
  };
  auto loop = newLoop();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    auto wait = [](EventLoop& l, int fd, std::string& out) -> Task {
      auto r = co_await l.readable(fd);
      out = r.ok() ? "ok" : r.error().text();
    };
    Task t = wait(*loop, c.fd, error);
    EXPECT_TRUE(t.done());
    EXPECT_EQ(error, c.want);
    EXPECT_EQ(loop->registrations(), 1u);
  }
}

// A run destroyed where it stands leaves nothing on the loop, and nothing of it runs later.
TEST(EventLoopTest, ARunDestroyedAtEachStageLeavesNothingBehind) {
  for (int stage = 1; stage <= 3; ++stage) {
    SCOPED_TRACE("destroyed at stage " + std::to_string(stage));
    auto loop = newLoop();
    Pipe input, release;
    // The child holds a copy of every descriptor: it drops the write end, so that the
    // parent's close is its end of input.
    Child child = forkChild([fd = release.read.get(), w = release.write.get()] {
      close(w);
      char c;
      fcntl(fd, F_SETFL, 0);
      (void)!read(fd, &c, 1);
      _exit(0);
    });
    int reached = 0;
    auto run = [](EventLoop& l, int in, int pidFd, int& at) -> Task {
      at = 1;
      (void)co_await l.readable(in);
      at = 2;
      co_await l.sleep(1ms);
      at = 3;
      (void)co_await l.exited(pidFd);
      at = 4;
    };
    Task t = run(*loop, input.read.get(), child.pidFd.get(), reached);
    if (stage >= 2) {
      ASSERT_EQ(write(input.write.get(), "x", 1), 1);
      ASSERT_TRUE(turnUntil(*loop, [&] { return reached == 2; }));
    }
    if (stage >= 3) {
      ASSERT_TRUE(turnUntil(*loop, [&] { return reached == 3; }));
    }
    ASSERT_EQ(reached, stage);
    // What it waits on: the pipe, then its timer, then the pidfd (beside the wake-up).
    EXPECT_EQ(loop->registrations(), stage == 2 ? 1u : 2u);
    EXPECT_EQ(loop->timersArmed(), stage == 2 ? 1u : 0u);

    t.reset();
    EXPECT_EQ(loop->registrations(), 1u);
    EXPECT_EQ(loop->timersArmed(), 0u);
    // Everything it waited for happens now; none of it reaches the destroyed run.
    ASSERT_EQ(write(input.write.get(), "y", 1), 1);
    release.write.reset();
    int status = 0;
    ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(loop->turn(2ms).ok());
    EXPECT_EQ(reached, stage);
  }
}

// Two runs ready in the same turn, the first to run destroying the other: the other's event,
// already in the turn's list, must not reach it.
TEST(EventLoopTest, ARunDestroyedByAnotherInTheSameTurnGetsNoEvent) {
  auto loop = newLoop();
  Pipe a, b;
  Task tasks[2];
  int ran[2] = {0, 0};
  auto run = [](EventLoop& l, int fd, int& count, Task& other) -> Task {
    (void)co_await l.readable(fd);
    ++count;
    other.reset();
  };
  tasks[0] = run(*loop, a.read.get(), ran[0], tasks[1]);
  tasks[1] = run(*loop, b.read.get(), ran[1], tasks[0]);
  ASSERT_EQ(write(a.write.get(), "x", 1), 1);
  ASSERT_EQ(write(b.write.get(), "x", 1), 1);
  ASSERT_TRUE(loop->turn(1s).ok());
  EXPECT_EQ(ran[0] + ran[1], 1);
  EXPECT_EQ(loop->registrations(), 1u);
}

// --- Steps that give a run a result --------------------------------------------------------

// Reads one decimal number from `fd` once it is readable; fails with the wait's error.
ValueTask<int> readNumber(EventLoop& loop, int fd) {
  auto ready = co_await loop.readable(fd);
  if (!ready.ok()) co_return ready.error();
  char buf[16];
  const ssize_t n = read(fd, buf, sizeof buf);
  if (n <= 0) co_return Error("read: nothing");
  co_return std::stoi(std::string(buf, static_cast<std::size_t>(n)));
}

// Steps within steps: one that waits, one that returns without waiting, one that fails.
ValueTask<int> sumOf(EventLoop& loop, int a, int b, bool failFast) {
  if (failFast) co_return Error("refused at once");
  auto x = co_await readNumber(loop, a);
  if (!x.ok()) co_return Error::wrap("first: ", x.error());
  auto y = co_await readNumber(loop, b);
  if (!y.ok()) co_return Error::wrap("second: ", y.error());
  co_return *x + *y;
}

TEST(EventLoopTest, AStepGivesItsResultToTheRunThatAwaitsIt) {
  struct Case {
    const char* name;
    bool closeSecond;  // the second descriptor cannot be watched
    bool failFast;
    const char* want;  // the result as text
  };
  const Case cases[] = {
      {"both numbers", false, false, "42"},
      {"a failing inner step", true, false, "second: epoll_ctl: Bad file descriptor"},
      {"a step that fails without waiting", false, true, "refused at once"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loop = newLoop();
    Pipe a, b;
    std::string got;
    auto run = [](EventLoop& l, int x, int y, bool failFast, std::string& out) -> Task {
      Result<int> r = co_await sumOf(l, x, y, failFast);
      out = r.ok() ? std::to_string(*r) : r.error().text();
    };
    const int second = c.closeSecond ? -1 : b.read.get();
    Task t = run(*loop, a.read.get(), second, c.failFast, got);
    ASSERT_EQ(write(a.write.get(), "40", 2), 2);
    ASSERT_EQ(write(b.write.get(), "2", 1), 1);
    ASSERT_TRUE(turnUntil(*loop, [&] { return t.done(); }));
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(loop->registrations(), 1u);
  }
}

// Destroying the run destroys the steps it is suspended in, their locals first cleaned up;
// a step never awaited never starts.
TEST(EventLoopTest, DestroyingARunDestroysTheStepsItWaitsInAndAStepStartsOnlyWhenAwaited) {
  auto loop = newLoop();
  Pipe p;
  struct Sentinel {
    int& count;
    ~Sentinel() { ++count; }
  };
  int started = 0, cleaned = 0, resumed = 0;
  auto inner = [](EventLoop& l, int fd, int& s, int& c) -> ValueTask<int> {
    ++s;
    Sentinel guard{c};
    co_await l.sleep(1ms);  // a timer, then a descriptor
    (void)co_await l.readable(fd);
    co_return 1;
  };
  auto outer = [&](EventLoop& l, int fd) -> Task {
    Sentinel guard{cleaned};
    (void)co_await inner(l, fd, started, cleaned);
    ++resumed;
  };
  { ValueTask<int> idle = inner(*loop, p.read.get(), started, cleaned); }
  EXPECT_EQ(started, 0);
  EXPECT_EQ(cleaned, 0);

  for (bool atTimer : {true, false}) {
    SCOPED_TRACE(atTimer ? "suspended at the timer" : "suspended at the descriptor");
    started = cleaned = 0;
    Task t = outer(*loop, p.read.get());
    EXPECT_EQ(started, 1);
    if (atTimer) {
      EXPECT_EQ(loop->timersArmed(), 1u);
    } else {
      ASSERT_TRUE(turnUntil(*loop, [&] { return loop->registrations() == 2; }));
      EXPECT_EQ(loop->timersArmed(), 0u);
    }
    t.reset();
    EXPECT_EQ(cleaned, 2) << "both frames' locals destroyed";
    EXPECT_EQ(loop->registrations(), 1u);
    EXPECT_EQ(loop->timersArmed(), 0u);
    ASSERT_EQ(write(p.write.get(), "x", 1), 1);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(loop->turn(2ms).ok());
    EXPECT_EQ(resumed, 0);
    char c;
    ASSERT_EQ(read(p.read.get(), &c, 1), 1);
  }
}

TEST(EventLoopTest, AWatchIsLevelTriggeredAndFollowsItsEvents) {
  auto loop = newLoop();
  Pipe p;
  std::vector<std::uint32_t> seen;
  IoWatch w(*loop, [&](std::uint32_t ev) { seen.push_back(ev); });
  ASSERT_TRUE(w.start(p.read.get(), EPOLLIN).ok());
  ASSERT_EQ(write(p.write.get(), "x", 1), 1);
  ASSERT_TRUE(loop->turn(1s).ok());
  ASSERT_TRUE(loop->turn(1s).ok());  // not read: reported again
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{EPOLLIN, EPOLLIN}));
  p.write.reset();
  ASSERT_TRUE(loop->turn(1s).ok());
  EXPECT_EQ(seen.back(), static_cast<std::uint32_t>(EPOLLIN | EPOLLHUP));
  w.stop();
  ASSERT_TRUE(loop->turn(0ms).ok());
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(loop->registrations(), 1u);
}

TEST(EventLoopTest, WorkPostedFromOtherThreadsRunsOnTheLoopInOrderAndStopEndsRun) {
  auto loop = newLoop();
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::vector<int>> seen(kThreads);  // touched on the loop thread only
  std::atomic<int> total{0};
  const auto loopThread = std::this_thread::get_id();
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        loop->post([&, t, i] {
          EXPECT_EQ(std::this_thread::get_id(), loopThread);
          seen[static_cast<std::size_t>(t)].push_back(i);
          if (++total == kThreads * kEach) loop->stop();
        });
      }
    });
  }
  EXPECT_TRUE(loop->run().ok());
  for (auto& p : posters) p.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(seen[static_cast<std::size_t>(t)].size(), static_cast<std::size_t>(kEach));
    EXPECT_TRUE(std::is_sorted(seen[static_cast<std::size_t>(t)].begin(),
                               seen[static_cast<std::size_t>(t)].end()));
  }

  // A stop from another thread while the loop waits with nothing to do.
  std::thread stopper([&] {
    std::this_thread::sleep_for(5ms);
    loop->stop();
  });
  EXPECT_TRUE(loop->run().ok());
  stopper.join();
}

TEST(EventLoopTest, BlockedSignalsArriveThroughTheLoop) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, &old), 0);
  {
    auto loop = newLoop();
    std::vector<int> got;
    ASSERT_TRUE(loop->watchSignals(set, [&](int signo) { got.push_back(signo); }).ok());
    raise(SIGUSR2);  // to this thread, where it is blocked: the signalfd has it
    raise(SIGUSR1);
    EXPECT_TRUE(turnUntil(*loop, [&] { return got.size() == 2; }));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<int>{SIGUSR1, SIGUSR2}));
  }
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &old, nullptr), 0);
}

}  // namespace
}  // namespace replybot
