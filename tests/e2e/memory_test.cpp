// The built daemon's private memory (RssAnon) across a burst and across replies that never
// end: how high it goes, and that it comes back to idle once the runs are over. And the whole
// daemon, children included, under a memory cgroup limit far below what large replies at once
// would take.
//
// Labelled nosanitize: under AddressSanitizer freed memory sits in a quarantine of hundreds of
// MB and every allocation carries shadow memory and red zones, so neither a peak nor a return
// to idle says anything about the daemon itself.
#include <errno.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "e2e/bot_harness.h"
#include "e2e/process_watch.h"
#include "e2e/test_cgroup.h"

namespace replybot::testing {
namespace {

constexpr long long kMiB = 1024;  // in KiB
// Private memory within this of idle counts as given back.
constexpr long long kBackNearIdleKb = 2 * kMiB;
// A daemon that keeps what it reads passes this within seconds; the watch then kills it.
constexpr long long kCeilingKb = 4096 * kMiB;

struct MemoryCase {
  const char* name;
  // Scripts the peers and returns the listen lines to feed.
  std::function<std::string(Bot&)> script;
  // True once every message fed has ended.
  std::function<bool(const Bot&)> ended;
  std::vector<std::string> log;   // what the case logs, sorted
  long long peakAboveIdleKb = 0;  // how far private memory may rise; 0: not bounded here
};

void PrintTo(const MemoryCase& c, std::ostream* os) {
  *os << c.name;
}

constexpr int kBurst = 1000;

Msg one(const std::string& conv) {
  return {.id = 7, .conv = conv, .body = "say-" + conv};
}

bool loggedOnce(const Bot& bot) {
  return bot.daemon->lineCount() == 1;
}

// The run's line goes out through the daemon's log thread and a pipe, so it may come after
// the reaction: both are waited for before the log is compared.
bool reactedAndLoggedOnce(const Bot& bot) {
  return bot.keybase.apiCalls("reaction").size() == 1 && loggedOnce(bot);
}

const std::vector<MemoryCase>& cases() {
  static const std::vector<MemoryCase> all = {
      {"BurstOfAThousand",
       [](Bot& bot) {
         std::vector<Msg> msgs;
         for (int i = 0; i < kBurst; ++i) msgs.push_back(one("b" + std::to_string(i)));
         return scriptConversations(bot, msgs);
       },
       [](const Bot& bot) { return bot.keybase.apiCalls("send").size() >= 1 + kBurst; },
       {}},
      // A completion body that goes on without end is cut at its bound: the reply is at most
      // a few MB however much the server sends.
      {"EndlessCompletionReply",
       [](Bot& bot) {
         bot.server->setHandler([](const HttpRequest& req) {
           if (!contains(req.body, "say-endless")) return echoLastLine(req);
           return endlessReply("HTTP/1.1 200 OK", Framing::kChunked, R"({"choices":[{"text":")");
         });
         scriptConversation(bot, one("endless"));
         return listenLine(one("endless"));
       },
       reactedAndLoggedOnce,
       {"invalid json response: " + kCompletionBoundCause},
       32 * kMiB},
      {"EndlessCompletionErrorReply",
       [](Bot& bot) {
         bot.server->setHandler([](const HttpRequest& req) {
           if (!contains(req.body, "say-endless")) return echoLastLine(req);
           return endlessReply("HTTP/1.1 500 Internal Server Error", Framing::kUntilClose,
                               R"({"error":{"message":")");
         });
         scriptConversation(bot, one("endless"));
         return listenLine(one("endless"));
       },
       reactedAndLoggedOnce,
       {"failed to read from body: " + kCompletionBoundCause},
       32 * kMiB},
      // The chat reply's bound is far larger, and a string that grows to it may hold twice as
      // much for a moment; the point is that it stops.
      {"EndlessChatReply",
       [](Bot& bot) {
         scriptEndlessRead(bot, one("endless"));
         return listenLine(one("endless"));
       },
       loggedOnce,
       {"read endless: " + kToolBoundText},
       4 * kMaxToolReply / 1024},
  };
  return all;
}

class MemoryTest : public ::testing::TestWithParam<MemoryCase> {
 protected:
  static void SetUpTestSuite() { FakeKeybase::markInheritedDescriptorsCloseOnExec(); }
};

TEST_P(MemoryTest, PrivateMemoryStaysBoundedAndComesBackToIdle) {
  const MemoryCase& c = GetParam();
  Bot bot(echoLastLine);
  scriptConversation(bot, one("warmup"));
  bot.launch();
  const pid_t pid = bot.daemon->pid();
  ASSERT_TRUE(FakeKeybase::waitUntil([&] { return childrenOf(pid).size() == 1; }, kWait));
  const int idleThreads = threadCount(pid);
  const long long startKb = readStatus(pid).rssAnonKb;
  ProcessWatch watch(pid, kCeilingKb);

  // Idle is the daemon at rest after it has answered once: its connection made and its
  // libraries set up, every thread of that run ended.
  bot.feed(listenLine(one("warmup")));
  ASSERT_TRUE(bot.waitForApiCalls("send", 1)) << bot.describe();
  ASSERT_TRUE(FakeKeybase::waitUntil([&] { return threadCount(pid) == idleThreads; }, kWait))
      << threadCount(pid) << " threads, " << idleThreads << " when idle";
  const long long idleKb = readStatus(pid).rssAnonKb;

  const std::string lines = c.script(bot);
  watch.restartPeaks();
  ASSERT_TRUE(bot.feedFor(1).write(lines, 60s)) << "the daemon stopped reading";
  ASSERT_TRUE(FakeKeybase::waitUntil([&] { return watch.killedAtCeiling() || c.ended(bot); }, 120s))
      << bot.describe();
  ASSERT_FALSE(watch.killedAtCeiling())
      << "private memory passed " << mib(kCeilingKb) << ": the daemon kept what it read";

  // Back near idle once the runs are over: the burst has lingered out and the heap is given back.
  const long long endedAt = monotonicMs();
  long long nowKb = 0;
  const bool back = FakeKeybase::waitUntil(
      [&] {
        nowKb = readStatus(pid).rssAnonKb;
        return nowKb <= idleKb + kBackNearIdleKb && threadCount(pid) == idleThreads;
      },
      20s);
  const long long backAfterMs = monotonicMs() - endedAt;
  const auto peaks = watch.peaks();
  char figures[256];
  std::snprintf(figures, sizeof figures,
                "%s: RssAnon at start %s, idle %s, peak %s, then %s after %lld ms; peak threads "
                "%d\n",
                c.name, mib(startKb).c_str(), mib(idleKb).c_str(), mib(peaks.rssAnonKb).c_str(),
                mib(nowKb).c_str(), backAfterMs, peaks.threads);
  std::fputs(figures, stdout);
  RecordProperty("figures", figures);

  EXPECT_TRUE(back) << "private memory stayed above idle: " << figures;
  // One loop moves every run along: a burst adds no thread per message. The daemon's own
  // (the loop, the log, the signal watcher, the decode pool sized by the CPUs it may use)
  // stay within the CPUs and four.
  cpu_set_t cpus;
  ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
  EXPECT_LE(peaks.threads, CPU_COUNT(&cpus) + 4) << figures;
  if (c.peakAboveIdleKb > 0) {
    EXPECT_LE(peaks.rssAnonKb, idleKb + c.peakAboveIdleKb) << figures;
  }
  // Compared whole, shown shortened: a daemon that logs a body it should have cut logs MBs.
  EXPECT_TRUE(sorted(bot.logTexts()) == c.log) << bot.describe();
}

INSTANTIATE_TEST_SUITE_P(Cases, MemoryTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<MemoryCase>& info) {
                           return std::string(info.param.name);
                         });

// --- Under a memory limit ---

constexpr long long kLimitBytes = 1536LL << 20;
// What the daemon logs for a reply past its budget, half the limit.
const std::string kOverBudget = "replies held in memory would pass their budget of " +
                                std::to_string(kLimitBytes / 2) + " bytes";

// Large replies at once that together pass the limit several times over.
struct LimitCase {
  const char* name;
  int messages;
  // Scripts the peers for `msgs` once the daemon runs and their lines have been fed.
  std::function<void(Bot&)> script;
  // Once every message is in flight, lets the replies go (nullptr: they go at once).
  std::function<void(Bot&, int)> release;
};

void PrintTo(const LimitCase& c, std::ostream* os) {
  *os << c.name;
}

// A completion body just under the bound, most of it a member the client does not read, ahead
// of the choices: the whole body must be read before the reply is known.
HttpReply paddedCompletion(const HttpRequest& req) {
  const std::string reply = completionReply("re " + lastPromptLine(req.body));
  const std::string head = R"({"padding":")", tail = "\"," + reply.substr(1);
  const std::size_t body = kMaxCompletionReply - 1024;
  return HttpReply::raw("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body) + "\r\n\r\n" + head)
      .thenRepeat(std::string(64 * 1024, 'x'), body - head.size() - tail.size())
      .then(0ms, tail)
      .held();
}

const std::vector<LimitCase>& limitCases() {
  static const std::vector<LimitCase> all = {
      {"ReadRepliesOf60MiB", 100, [](Bot& bot) { bot.keybase.setReadReplyFill(60); }, nullptr},
      // Held until all are in flight, then sent at once: 1,000 bodies read side by side.
      {"CompletionBodiesOf4MiB", 1000, [](Bot& bot) { bot.server->setHandler(paddedCompletion); },
       [](Bot& bot, int n) {
         ASSERT_TRUE(bot.server->waitForHeld(static_cast<std::size_t>(n), 60s))
             << bot.server->held() << " completions held of " << n;
         bot.server->releaseHeld();
       }},
  };
  return all;
}

class MemoryLimitTest : public ::testing::TestWithParam<LimitCase> {
 protected:
  static void SetUpTestSuite() { FakeKeybase::markInheritedDescriptorsCloseOnExec(); }
};

// The budget turns the surplus into errors naming it, so the daemon and its children live, and
// every message ends in its reply, or in its reaction and a line, or (a read past the budget)
// in a line naming its conversation.
TEST_P(MemoryLimitTest, ManyLargeRepliesAtOnceEndWithoutAnOutOfMemoryKill) {
  const LimitCase& c = GetParam();
  std::string why;
  const auto cgroup = memoryCgroup(kLimitBytes, why);
  if (!cgroup) GTEST_SKIP() << "needs a memory cgroup of its own: " << why;
  // The daemon reads its limit when it starts, so it must start inside the cgroup.
  Bot bot(echoLastLine, {.launcher = {"/bin/sh", "-c",
                                      "echo $$ > '" + cgroup->procsFile() + "' && exec \"$0\""}});
  std::vector<Msg> msgs;
  for (int i = 0; i < c.messages; ++i) {
    msgs.push_back({.id = 7, .conv = "m" + std::to_string(i), .body = "say-m" + std::to_string(i)});
  }
  const std::string lines = scriptConversations(bot, msgs);
  c.script(bot);
  bot.launch();
  const pid_t pid = bot.daemon->pid();
  ASSERT_TRUE(cgroup->holds(pid)) << "the daemon did not start in the cgroup";
  ProcessWatch watch(pid);

  ASSERT_TRUE(bot.feedFor(1).write(lines, 60s)) << "the daemon stopped reading";
  if (c.release) c.release(bot, c.messages);
  const auto ended = [&] {
    std::size_t posts = 0, readFailures = 0;
    for (const auto& call : bot.keybase.calls()) {
      posts += call.method == "send" || call.method == "reaction";
    }
    for (const auto& text : bot.logTexts()) readFailures += text.starts_with("read ");
    return posts + readFailures;
  };
  std::size_t done = 0;
  ASSERT_TRUE(FakeKeybase::waitUntil(
      [&] {
        std::this_thread::sleep_for(200ms);
        done = ended();
        return done >= msgs.size() || oomKills(*cgroup) > 0;
      },
      240s))
      << done << " of " << msgs.size() << " ended";
  // A stop drains: once the daemon has exited 0, nothing more can happen.
  EXPECT_EQ(bot.daemon->terminate(kWait), std::optional<int>(0)) << bot.describe();
  EXPECT_EQ(oomKills(*cgroup), 0) << "killed for want of memory";

  // Each message once: one post, or the line of a read that names its conversation. Every
  // line names the budget, and each reaction has its line. On a loaded machine a body that the
  // budget still covers may instead take longer than the completion's limit: a timed-out
  // completion is said and reacted to as well.
  std::map<std::string, int> ends;
  for (const char* method : {"send", "reaction"}) {
    for (const auto& [conv, calls] : bot.apiCallsByConversation(method)) {
      ends[conv] += static_cast<int>(calls.size());
    }
  }
  const auto logged = bot.logTexts();
  std::size_t readFailures = 0;
  for (const auto& text : logged) {
    EXPECT_TRUE(text.ends_with(kOverBudget) ||
                (text.starts_with("invalid json response: Operation timed out after ") &&
                 c.name == std::string_view("CompletionBodiesOf4MiB")))
        << text;
    const std::string readPrefix = "read ", readCause = ": keybase chat api: " + kOverBudget;
    if (text.starts_with(readPrefix) && text.ends_with(readCause)) {
      ++readFailures;
      ++ends[text.substr(readPrefix.size(), text.size() - readPrefix.size() - readCause.size())];
    }
  }
  for (const auto& m : msgs) EXPECT_EQ(ends[m.conv], 1) << m.conv;
  EXPECT_EQ(ends.size(), msgs.size()) << "ends for conversations never fed";
  const std::size_t reactions = bot.keybase.apiCalls("reaction").size();
  EXPECT_EQ(logged.size(), readFailures + reactions) << "a line for each reaction";

  char figures[256];
  std::snprintf(figures, sizeof figures,
                "%s under %lld MiB: %zu answered, %zu reactions, %zu reads failed; cgroup peak "
                "%lld MiB, daemon RssAnon peak %s, peak threads %d\n",
                c.name, kLimitBytes >> 20, bot.keybase.apiCalls("send").size(), reactions,
                readFailures, peakBytes(*cgroup) >> 20, mib(watch.peaks().rssAnonKb).c_str(),
                watch.peaks().threads);
  std::fputs(figures, stdout);
  RecordProperty("figures", figures);
}

INSTANTIATE_TEST_SUITE_P(Cases, MemoryLimitTest, ::testing::ValuesIn(limitCases()),
                         [](const ::testing::TestParamInfo<LimitCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace replybot::testing
