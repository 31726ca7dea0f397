// Child processes: how they end, what they are given, what is collected from them, and their
// owner and registry.
#include "chattool/subprocess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <optional>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_keybase_control.h"

namespace replybot {
namespace {

using namespace std::chrono_literals;
using testing::FakeKeybase;

bool gone(pid_t pid) {
  return FakeKeybase::waitUntil([&] { return kill(pid, 0) != 0; }, 10s);
}

TEST(ChildProcessTest, ExitStatusSignalStartFailureAndTheClientsOwnWords) {
  const std::string huge(140'000, 'x');
  const std::string longWords(1000, 'w');
  struct Case {
    std::vector<std::string> argv;
    std::string error;
  } cases[] = {
      {{"sh", "-c", "echo partial; exit 1"}, "exit status 1"},
      {{"sh", "-c", "exit 255"}, "exit status 255"},
      {{"sh", "-c", "kill -KILL $$"}, "signal: killed"},
      {{"sh", "-c", "kill -TERM $$"}, "signal: terminated"},
      {{"replybot-no-such-program"}, "start replybot-no-such-program: No such file or directory"},
      // One argument past the kernel's bound of 128 KiB: waiting cannot help, so at once.
      {{"sh", "-c", "exit 0", huge},
       "start sh: Argument list too long (arguments of " + std::to_string(3 + 3 + 7 + 140'001) +
           " bytes)"},
      // Standard error, one line: its end, control characters collapsed.
      {{"sh", "-c", "echo \"Keybase isn't running\" >&2; exit 1"},
       "exit status 1: Keybase isn't running"},
      {{"sh", "-c", "printf 'first\\n\\tsecond\\r\\n\\033[1mthird\\n' >&2; kill -KILL $$"},
       "signal: killed: first second [1mthird"},
      {{"sh", "-c", "printf 'start%s' " + longWords + " >&2; printf ' the end' >&2; exit 3"},
       "exit status 3: " + std::string(kStderrTailBytes - 8, 'w') + " the end"},
      {{"sh", "-c", "echo only-when-failing >&2"}, ""},
  };
  ChildRegistry children;
  for (const auto& c : cases) {
    auto out = runChild(children, c.argv);
    const std::string where = c.argv.back().substr(0, 60);
    if (c.error.empty()) {
      EXPECT_TRUE(out.ok()) << where;
      continue;
    }
    ASSERT_FALSE(out.ok()) << where;
    EXPECT_EQ(out.error().text(), c.error) << where;
  }
  EXPECT_EQ(children.liveCount(), 0u);
}

TEST(ChildProcessTest, CollectsWholeOutputArgumentsUnchangedAndEmptyInput) {
  ChildRegistry children;
  auto big = runChild(children, {"sh", "-c", "head -c 1000000 /dev/zero"});
  ASSERT_TRUE(big.ok()) << big.error().text();
  EXPECT_EQ(big->size(), 1000000u);

  // No shell between the bot and the child: quotes, globs and blanks arrive as they are.
  auto args = runChild(children, {"printf", "%s|", "a b", "*", "$HOME", "'\"", ""});
  ASSERT_TRUE(args.ok());
  EXPECT_EQ(args.value(), "a b|*|$HOME|'\"||");

  auto input = runChild(children, {"sh", "-c", "cat; echo end; echo oops >&2"});
  ASSERT_TRUE(input.ok());
  EXPECT_EQ(input.value(), "end\n") << "standard input must be empty, standard error not collected";
}

TEST(ChildProcessTest, ChildsEndEndsItsReplyAndItsLeftoversWithIt) {
  ChildRegistry children;
  // The reply is whole when the child exits; the grandchild still holds the pipe.
  auto out = runChild(children, {"sh", "-c", "sleep 60 & echo $!; exit 0"},
                      {.timeout = 60s, .exitGrace = 200ms});
  ASSERT_TRUE(out.ok()) << out.error().text();
  const pid_t grandchild = std::stoi(out.value());
  EXPECT_TRUE(gone(grandchild)) << "the grandchild was killed with the child's group";

  // The same for a child that passes a bound: its whole group goes.
  auto bounded = runChild(children, {"sh", "-c", "sleep 60 & echo $!; sleep 60"},
                          {.timeout = 500ms, .name = "keybase chat api"});
  ASSERT_FALSE(bounded.ok());
  EXPECT_EQ(bounded.error().text(), "keybase chat api: no reply within 500 ms");
  EXPECT_EQ(children.liveCount(), 0u);
}

TEST(ChildProcessTest, OwnerKillsAndReapsWhatIsStillAlive) {
  ChildRegistry children;
  pid_t pid = -1;
  {
    auto child = children.spawn({"sleep", "60"}, {});
    ASSERT_TRUE(child.ok()) << child.error().text();
    pid = child->pid();
    ChildProcess moved = std::move(child).value();
    EXPECT_EQ(children.liveCount(), 1u);
  }
  EXPECT_EQ(children.liveCount(), 0u);
  errno = 0;
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "reaped by its owner";
  EXPECT_EQ(errno, ECHILD);
}

TEST(ChildProcessTest, KillAllEndsEveryLiveChildAndRefusesNewOnes) {
  ChildRegistry children;
  auto first = children.spawn({"sleep", "30"}, {});
  auto second = children.spawn({"sleep", "30"}, {});
  ASSERT_TRUE(first.ok() && second.ok());
  auto done = children.spawn({"true"}, {});
  ASSERT_TRUE(done.ok());
  EXPECT_TRUE(done->wait().ok());
  children.killAll();
  for (auto* child : {&first, &second}) {
    const Status ended = child->value().wait();
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error().text(), "signal: killed");
  }
  auto late = children.spawn({"sleep", "30"}, {});
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().text(), "start sleep: stopping");
}

TEST(ChildProcessTest, BoundedChildrenWaitForASlotWithinTheirTime) {
  FakeKeybase scratch;  // for its folder
  const std::string flag = scratch.dir() + "/go";
  ChildRegistry children(2);
  std::vector<std::thread> holders;
  std::vector<Result<std::string>> held(2, Error("not run"));
  for (int i = 0; i < 2; ++i) {
    holders.emplace_back([&, i] {
      held[i] =
          runChild(children, {"sh", "-c", "while [ ! -e '" + flag + "' ]; do sleep 0.05; done"});
    });
  }
  ASSERT_TRUE(FakeKeybase::waitUntil([&] { return children.liveCount() == 2; }, 10s));
  auto refused = runChild(children, {"true"}, {.startTimeout = 300ms});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(),
            "start true: no free slot in time (at most 2 children at once)");
  // The listener's kind of start takes no slot.
  auto unbounded = children.spawn({"true"}, {});
  ASSERT_TRUE(unbounded.ok()) << unbounded.error().text();
  EXPECT_TRUE(unbounded->wait().ok());

  // A run without a time waits for its turn, and gets it when one ends.
  Result<std::string> waiting = Error("not run");
  std::thread waiter([&] { waiting = runChild(children, {"echo", "turn"}); });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(children.liveCount(), 2u) << "the bound holds";
  {
    FILE* f = std::fopen(flag.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  waiter.join();
  for (auto& t : holders) t.join();
  for (const auto& h : held) EXPECT_TRUE(h.ok()) << h.error().text();
  ASSERT_TRUE(waiting.ok()) << waiting.error().text();
  EXPECT_EQ(waiting.value(), "turn\n");
}

// A child that holds the registry's one slot until the test lets it go.
class HeldSlot {
 public:
  explicit HeldSlot(ChildRegistry& children)
      : flag_(scratch_.dir() + "/go"), holder_([&, this] {
          held_ = runChild(children,
                           {"sh", "-c", "while [ ! -e '" + flag_ + "' ]; do sleep 0.02; done"});
        }) {
    EXPECT_TRUE(FakeKeybase::waitUntil([&] { return children.liveCount() == 1; }, 10s));
  }
  ~HeldSlot() { release(); }
  void release() {
    if (!holder_.joinable()) return;
    std::fclose(std::fopen(flag_.c_str(), "w"));
    holder_.join();
    EXPECT_TRUE(held_.ok()) << held_.error().text();
  }

 private:
  FakeKeybase scratch_;  // for its folder
  std::string flag_;
  Result<std::string> held_ = Error("not run");
  std::thread holder_;
};

TEST(ChildProcessTest, FreedSlotGoesToPostsFirstThenReadsInTheirOrder) {
  FakeKeybase scratch;
  const std::string order = scratch.dir() + "/order";
  ChildRegistry children(1);
  HeldSlot held(children);
  // Queued one at a time, so that the order of the queue is known: three reads, then a post.
  struct Waiter {
    std::string name;
    ChildPriority priority;
  } waiters[] = {{"read1", ChildPriority::kBegin},
                 {"read2", ChildPriority::kBegin},
                 {"post", ChildPriority::kFinish},
                 {"read3", ChildPriority::kBegin}};
  std::vector<std::thread> threads;
  for (const auto& w : waiters) {
    const std::size_t queued = children.waitingCount();
    threads.emplace_back([&] {
      const auto out = runChild(children, {"sh", "-c", "echo " + w.name + " >> '" + order + "'"},
                                {.priority = w.priority});
      EXPECT_TRUE(out.ok()) << w.name << ": " << out.error().text();
    });
    ASSERT_TRUE(FakeKeybase::waitUntil([&] { return children.waitingCount() == queued + 1; }, 10s));
  }
  held.release();
  for (auto& t : threads) t.join();
  std::string got;
  FILE* f = std::fopen(order.c_str(), "r");
  ASSERT_NE(f, nullptr);
  for (int c; (c = std::fgetc(f)) != EOF;) got.push_back(static_cast<char>(c));
  std::fclose(f);
  EXPECT_EQ(got, "post\nread1\nread2\nread3\n");
}

TEST(ChildProcessTest, TimeLimitCountsFromTheChildsStartNotFromItsWaitForASlot) {
  ChildRegistry children(1);
  Result<std::string> waited = Error("not run");
  const auto queuedAt = std::chrono::steady_clock::now();
  {
    HeldSlot held(children);
    std::thread waiter([&] {
      waited = runChild(children, {"echo", "ran"}, {.timeout = 1s, .name = "keybase chat api"});
    });
    // Held past the waiter's whole time limit: the wait must not count against it.
    ASSERT_TRUE(FakeKeybase::waitUntil(
        [&] {
          return children.waitingCount() == 1 &&
                 std::chrono::steady_clock::now() - queuedAt > 1500ms;
        },
        10s));
    held.release();
    waiter.join();
  }
  ASSERT_TRUE(waited.ok()) << waited.error().text();
  EXPECT_EQ(waited.value(), "ran\n");

  // The limit still ends a child that runs past it.
  auto slow = runChild(children, {"sleep", "30"}, {.timeout = 300ms, .name = "keybase chat api"});
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().text(), "keybase chat api: no reply within 300 ms");
}

// Under a task limit: a start waits while the room cannot hold another child, and once one
// was refused the bound stays at the children then alive, so that the room one of them leaves
// as it ends goes to one start, not to every waiter at once.
TEST(ChildProcessTest, StartWaitsForRoomAndARefusalHoldsTheBoundToTheChildrenAlive) {
  std::atomic<bool> room{false};
  ChildRegistry children(3, [&](std::span<const pid_t>, std::size_t) { return room.load(); });
  auto refused = runChild(children, {"true"}, {.startTimeout = 200ms});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "start true: Resource temporarily unavailable");

  room = true;
  std::optional<HeldSlot> held(std::in_place, children);
  room = false;
  Result<std::string> waited = Error("not run");
  std::thread waiter([&] { waited = runChild(children, {"echo", "started"}); });
  ASSERT_TRUE(FakeKeybase::waitUntil([&] { return children.waitingCount() == 1; }, 10s));
  room = true;
  // Two of the three slots are free, but the bound is the one child alive: still waiting,
  // since nothing has come free that it could take.
  EXPECT_EQ(children.waitingCount(), 1u);
  EXPECT_EQ(children.liveCount(), 1u);
  held.reset();  // the child ends: its slot goes to the waiter
  waiter.join();
  ASSERT_TRUE(waited.ok()) << waited.error().text();
  EXPECT_EQ(waited.value(), "started\n");
}

// A kernel without close_range (or one that refuses it) must still leave the child nothing
// but its standard descriptors: a process of its own, where a seccomp filter makes close_range
// fail with ENOSYS, spawns with a descriptor open that is not close-on-exec.
TEST(ChildProcessTest, DescriptorsAreClosedOneByOneWhereCloseRangeFails) {
  const pid_t tester = fork();
  ASSERT_GE(tester, 0);
  if (tester == 0) {
    const int leaked = dup2(open("/dev/null", O_RDONLY), 57);  // no O_CLOEXEC
    if (leaked != 57) _exit(3);
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      _exit(4);
    }
    if (syscall(SYS_close_range, 100, 100, 0) == 0 || errno != ENOSYS) _exit(5);
    ChildRegistry children;
    // The shell lists its own descriptors by a glob (whose folder may show up as one more).
    auto out = runChild(children, {"sh", "-c", "echo /proc/$$/fd/*"});
    if (!out.ok()) _exit(6);
    _exit(out->find("/fd/57") == std::string::npos && out->find("/fd/2") != std::string::npos ? 0
                                                                                              : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(tester, &status, 0), tester);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the descriptor reached the child; 3-6: set-up failed";
}

TEST(ChildProcessTest, ChildDiesWithTheProcessThatStartedIt) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t daemon = fork();
  ASSERT_GE(daemon, 0);
  if (daemon == 0) {
    // A daemon killed with its child running: nothing of it gets to end the child.
    ChildRegistry children;
    auto child = children.spawn({"sleep", "60"}, {});
    const pid_t pid = child.ok() ? child->pid() : -1;
    (void)!write(fds[1], &pid, sizeof pid);
    kill(getpid(), SIGKILL);
  }
  close(fds[1]);
  pid_t grandchild = -1;
  ASSERT_EQ(read(fds[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  close(fds[0]);
  ASSERT_GT(grandchild, 0);
  int status = 0;
  ASSERT_EQ(waitpid(daemon, &status, 0), daemon);
  EXPECT_TRUE(gone(grandchild)) << "the child outlived the process that started it";
}

}  // namespace
}  // namespace replybot
