// The built daemon's private memory (RssAnon) across a burst and across replies that never
// end: how high it goes, and that it comes back to idle once the runs are over.
//
// Labelled nosanitize: under AddressSanitizer freed memory sits in a quarantine of hundreds of
// MB and every allocation carries shadow memory and red zones, so neither a peak nor a return
// to idle says anything about the daemon itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "e2e/bot_harness.h"
#include "e2e/process_watch.h"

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

bool reactedOnce(const Bot& bot) {
  return bot.keybase.apiCalls("reaction").size() == 1;
}

bool loggedOnce(const Bot& bot) {
  return bot.daemon->lineCount() == 1;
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
       reactedOnce,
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
       reactedOnce,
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
  // libraries set up, every worker of that run ended.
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

  // Back near idle once the runs are over: the workers have ended and the heap is given back.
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

}  // namespace
}  // namespace replybot::testing
