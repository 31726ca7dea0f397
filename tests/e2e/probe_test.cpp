// Probes of the built daemon under load that takes minutes, run on demand
// (REPLYBOT_PROBES=1; skipped otherwise): slow children in a large burst, a task limit lowered
// below what the daemon holds, and a daemon bound to two CPUs. Each prints its figures; the
// assertions are the outcomes that must hold, not the figures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include "e2e/bot_harness.h"
#include "e2e/test_cgroup.h"

namespace replybot::testing {
namespace {

using Clock = std::chrono::steady_clock;

class ProbeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { FakeKeybase::markInheritedDescriptorsCloseOnExec(); }
  void SetUp() override {
    const char* on = std::getenv("REPLYBOT_PROBES");
    if (on == nullptr || std::string(on) != "1") GTEST_SKIP() << "set REPLYBOT_PROBES=1";
  }
};

// The daemon under a shell that runs `setup` first and then execs it, through `wrapper` when
// given (so that its pid stays the daemon's): the one built here, or REPLYBOT_PROBE_DAEMON, an
// earlier build to compare with.
std::vector<std::string> launcher(const std::string& setup = "", const std::string& wrapper = "") {
  const char* other = std::getenv("REPLYBOT_PROBE_DAEMON");
  return {
      "/bin/sh", "-c",
      setup + "exec " + wrapper + (other != nullptr ? "'" + std::string(other) + "'" : "\"$0\"")};
}

std::vector<Msg> numbered(const std::string& prefix, int n) {
  std::vector<Msg> msgs;
  for (int i = 0; i < n; ++i) {
    msgs.push_back({.id = 100 + static_cast<std::uint64_t>(i),
                    .conv = prefix + std::to_string(i),
                    .body = "say-" + prefix + std::to_string(i)});
  }
  return msgs;
}

// What became of a burst: messages answered (a send that did not fail), reactions, and the
// log lines by kind (conversation ids folded away).
struct Outcome {
  std::size_t sends = 0;
  std::size_t failedSends = 0;
  std::size_t reactions = 0;
  std::size_t readFailures = 0;
  std::map<std::string, std::size_t> lines;

  std::size_t answered() const { return sends - failedSends; }
  std::size_t ended() const { return answered() + reactions + readFailures + failedSends; }
};

Outcome outcomeOf(const Bot& bot) {
  Outcome o;
  o.sends = bot.keybase.apiCalls("send").size();
  o.reactions = bot.keybase.apiCalls("reaction").size();
  static const std::regex conv("^read [a-z]+[0-9]+: ");
  for (const auto& text : bot.logTexts()) {
    if (text.rfind("send: ", 0) == 0) ++o.failedSends;
    if (text.rfind("read ", 0) == 0) ++o.readFailures;
    ++o.lines[std::regex_replace(text.substr(0, 160), conv, "read <id>: ")];
  }
  return o;
}

void print(const std::string& title, const Outcome& o, std::size_t messages, double seconds) {
  std::printf("%s: %zu of %zu answered, %zu reactions, %zu ended in a line alone; %.0f s\n",
              title.c_str(), o.answered(), messages, o.reactions, o.readFailures + o.failedSends,
              seconds);
  for (const auto& [text, n] : o.lines) std::printf("  %5zu x %s\n", n, text.c_str());
  std::fflush(stdout);
}

// Children of 2 to 5 s (reads 5 s, posts 2 s: the real client's threads held that long) in a
// burst of 1,100 on all CPUs: far more than the children bound serves within 120 s.
TEST_F(ProbeTest, SlowChildrenInALargeBurst) {
  constexpr int kMessages = 1100;
  Bot bot(echoLastLine, {.launcher = launcher()});
  bot.keybase.setHeavy(/*threads=*/8, /*megabytes=*/4, /*threadMs=*/2000);
  bot.keybase.setApiDelay("read", 3000);
  const auto msgs = numbered("s", kMessages);
  const std::string lines = scriptConversations(bot, msgs);
  bot.launch();
  const auto start = Clock::now();
  ASSERT_TRUE(bot.feedFor(1).write(lines, 600s)) << "the daemon stopped reading";
  Outcome o;
  FakeKeybase::waitUntil(
      [&] {
        std::this_thread::sleep_for(2s);
        o = outcomeOf(bot);
        return o.ended() >= kMessages;
      },
      900s);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  quietPeriod();
  o = outcomeOf(bot);
  print("children of 2-5 s, a burst of 1,100", o, kMessages, seconds);
  EXPECT_EQ(o.failedSends, 0u) << "a completed completion was thrown away";
  EXPECT_EQ(o.ended(), static_cast<std::size_t>(kMessages)) << "a message ended in nothing";
}

// The task limit lowered below what the daemon and its children hold while a burst of 300 is
// in flight: the children that run end, and the runs must go on as they do.
TEST_F(ProbeTest, TaskLimitLoweredBelowWhatTheDaemonHolds) {
  constexpr int kMessages = 300;
  std::string why;
  const auto cgroup = pidsCgroup(5000, why);
  if (!cgroup) GTEST_SKIP() << "needs a pids cgroup of its own: " << why;
  Bot bot(echoLastLine, {.launcher = launcher("echo $$ > '" + cgroup->procsFile() + "' && ")});
  bot.keybase.setHeavy(/*threads=*/8, /*megabytes=*/4, /*threadMs=*/1000);
  const auto msgs = numbered("p", kMessages);
  const std::string lines = scriptConversations(bot, msgs);
  bot.launch();
  const pid_t pid = bot.daemon->pid();
  ASSERT_TRUE(bot.feedFor(1).write(lines, 60s));
  // At the children bound, with every run in flight.
  ASSERT_TRUE(FakeKeybase::waitUntil([&] { return childCount(pid) >= 25; }, 60s));
  // Below what the daemon and its children hold, by REPLYBOT_PROBE_LOWER_BY (60), or to the
  // daemon's own threads and REPLYBOT_PROBE_ROOM more when that is set.
  const long long held = std::stoll(cgroup->read("pids.current"));
  const int threads = threadCount(pid);
  const char* lowerBy = std::getenv("REPLYBOT_PROBE_LOWER_BY");
  const char* room = std::getenv("REPLYBOT_PROBE_ROOM");
  const long long lowered =
      room != nullptr ? threads + std::stoll(room) : held - (lowerBy ? std::stoll(lowerBy) : 60);
  ASSERT_TRUE(cgroup->write("pids.max", std::to_string(lowered)));
  const std::size_t before = outcomeOf(bot).answered();
  const auto start = Clock::now();
  Outcome o;
  FakeKeybase::waitUntil(
      [&] {
        std::this_thread::sleep_for(2s);
        o = outcomeOf(bot);
        return o.ended() >= kMessages;
      },
      250s);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  o = outcomeOf(bot);
  std::printf(
      "pids.current %lld (daemon threads %d), pids.max lowered to %lld; %zu answered "
      "before; %s\n",
      held, threads, lowered, before, cgroup->read("pids.events").c_str());
  print("pids.max lowered below what the daemon holds, 300", o, kMessages, seconds);
  EXPECT_EQ(o.answered(), static_cast<std::size_t>(kMessages));
  ASSERT_TRUE(cgroup->write("pids.max", "max"));
}

// Bound to two CPUs: how many children the daemon runs at once.
TEST_F(ProbeTest, ChildrenBoundOnTwoCpus) {
  constexpr int kMessages = 100;
  Bot bot(echoLastLine, {.launcher = launcher("", "/usr/bin/taskset -c 0,1 ")});
  bot.keybase.setApiDelay("read", 1000);
  const auto msgs = numbered("t", kMessages);
  const std::string lines = scriptConversations(bot, msgs);
  bot.launch();
  const pid_t pid = bot.daemon->pid();
  ASSERT_TRUE(bot.feedFor(1).write(lines, 60s));
  int peak = 0;
  const auto start = Clock::now();
  FakeKeybase::waitUntil(
      [&] {
        peak = std::max(peak, childCount(pid));
        return Clock::now() - start > 3s && bot.keybase.apiCalls("send").size() >= kMessages;
      },
      300s);
  std::printf("taskset -c 0,1: at most %d children at once besides the listener\n", peak - 1);
  EXPECT_EQ(bot.keybase.apiCalls("send").size(), static_cast<std::size_t>(kMessages));
}

}  // namespace
}  // namespace replybot::testing
