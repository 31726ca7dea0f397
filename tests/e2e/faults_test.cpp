// The built daemon while its peers misbehave: a listener that is killed, a read that never
// answers, a completion server that breaks its replies, a `keybase` that disappears from
// PATH, and the state left behind by a large burst.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "e2e/bot_harness.h"

namespace replybot::testing {
namespace {

class FaultsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { FakeKeybase::markInheritedDescriptorsCloseOnExec(); }
};

Msg tagged(const std::string& conv, std::uint64_t id = 1) {
  return {.id = id, .conv = conv, .body = "say-" + conv};
}

std::vector<long long> listenerStartTimes(const FakeKeybase& keybase) {
  std::vector<long long> ms;
  for (const auto& call : keybase.callsOf(FakeKeybase::Kind::kListen)) ms.push_back(call.ms);
  return ms;
}

TEST_F(FaultsTest, KilledListenerIsRestartedAtMostOnceASecond) {
  constexpr int kStarts = 5;
  Bot bot(echoLastLine, {.listenerFeeds = kStarts});
  for (int k = 1; k <= kStarts; ++k) scriptConversation(bot, tagged("L" + std::to_string(k)));
  bot.launch();
  for (int k = 1; k <= kStarts; ++k) {
    const std::string conv = "L" + std::to_string(k);
    bot.feed(listenLine(tagged(conv)), k);
    ASSERT_TRUE(bot.waitForApiCalls("send", static_cast<std::size_t>(k))) << bot.describe();
    EXPECT_EQ(bot.apiCallsByConversation("send").count(conv), 1u) << conv;
    if (k == kStarts) break;
    ASSERT_EQ(bot.keybase.listenerStarts(), k);
    const pid_t listener = bot.keybase.listenerPid();
    ASSERT_GT(listener, 0);
    ASSERT_EQ(kill(listener, SIGKILL), 0);
  }
  const auto starts = listenerStartTimes(bot.keybase);
  ASSERT_EQ(starts.size(), static_cast<std::size_t>(kStarts));
  for (std::size_t i = 1; i < starts.size(); ++i) {
    EXPECT_GE(starts[i] - starts[i - 1], 900) << "start " << i + 1 << " came too soon";
  }
  EXPECT_EQ(bot.keybase.listenerStarts(), kStarts) << "a held listener is not restarted";
  // Killed young, each time: a failure, reported once and not again until one ran healthy.
  EXPECT_EQ(bot.logTexts(),
            std::vector<std::string>{"listen: keybase chat api-listen: signal: killed; starting "
                                     "it again every second"});
}

TEST_F(FaultsTest, HangingReadHoldsUpOnlyItsOwnConversation) {
  constexpr int kOthers = 10;
  Bot bot(echoLastLine);
  for (int i = 0; i < kOthers; ++i) scriptConversation(bot, tagged("o" + std::to_string(i)));
  // The stand-in opens a conversation's reply file when the request comes in; a FIFO in its
  // place keeps that one read waiting until the test writes the reply.
  const std::string fifo = bot.keybase.dir() + "/api/read.stuck.out";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << fifo;

  std::string lines = listenLine(tagged("stuck"));
  for (int i = 0; i < kOthers; ++i) lines += listenLine(tagged("o" + std::to_string(i)));
  bot.launch();
  bot.feed(lines);
  ASSERT_TRUE(bot.waitForApiCalls("send", kOthers)) << bot.describe();
  EXPECT_EQ(bot.apiCallsByConversation("read").count("stuck"), 1u);
  EXPECT_EQ(bot.apiCallsByConversation("send").count("stuck"), 0u);

  // Now let it answer: its run goes on where it waited.
  const int fd = open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::string reply = readReply({entry(tagged("stuck"))});
  ASSERT_EQ(write(fd, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
  close(fd);
  ASSERT_TRUE(bot.waitForApiCalls("send", kOthers + 1)) << bot.describe();
  EXPECT_EQ(bot.keybase.apiCalls("send").back().argv,
            apiArgv(sendRequest("stuck", "re alice: say-stuck")));
  EXPECT_EQ(bot.logTexts(), std::vector<std::string>{});
}

TEST_F(FaultsTest, BrokenCompletionRepliesAreEachLoggedOnceAndReactedTo) {
  // As large as an error body may be: 4 MiB. One byte more ends the call instead.
  const std::string hugeBody(std::size_t{4} << 20, 'e');
  // A reply that keeps sending a byte a second: only the 30-second limit ends it.
  const auto trickle = [](std::string head) {
    HttpReply r = HttpReply::raw(std::move(head));
    for (int i = 0; i < 60; ++i) r.then(1s, " ");
    return r;
  };
  struct Case {
    std::string conv;
    HttpReply reply;
    std::string logStart;  // the log text starts with this
    std::string logHas;    // and holds this
    bool slow = false;     // ended by the time limit
  };
  std::vector<Case> cases = {
      {"reset", HttpReply::raw("").thenClose(), "Empty reply from server"},
      {"midbody200",
       HttpReply::raw("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                      "Content-Length: 300\r\n\r\n{\"id\":\"cmpl-1\",\"choices\":[")
           .thenClose(),
       "invalid json response: transfer closed with"},
      {"midbody500",
       HttpReply::raw("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 300\r\n\r\noops")
           .thenClose(),
       "failed to read from body: transfer closed with"},
      {"chunked",
       HttpReply::raw("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                      "Transfer-Encoding: chunked\r\n\r\nzz\r\n{\"id\":1}\r\n0\r\n\r\n"),
       "invalid json response: ", "chunked"},
      {"huge500", HttpReply::response(500, hugeBody, {"Content-Type: text/plain"}),
       "[500:Unexpected] eee"},
      {"over500", HttpReply::response(500, hugeBody + "e", {"Content-Type: text/plain"}),
       "failed to read from body: reply body larger than 4194304 bytes"},
      {"trickle200",
       trickle("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 5000\r\n"
               "\r\n{\"id\":\"cmpl-1\""),
       "invalid json response: Operation timed out after", "", true},
      {"trickle500",
       trickle("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 5000\r\n\r\nwait"),
       "failed to read from body: Operation timed out after", "", true},
      {"silent", HttpReply::hang(), "Operation timed out after", "", true},
  };
  Bot bot([&](const HttpRequest& req) {
    for (const auto& c : cases) {
      if (contains(req.body, "say-" + c.conv + "\\n")) return c.reply;
    }
    return HttpReply::response(400, "unknown case");
  });
  std::string lines;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Msg m = tagged(cases[i].conv, 500 + i);
    scriptConversation(bot, m);
    lines += listenLine(m);
  }
  bot.launch();
  // All at once against one daemon, so the slow ones share one wait for the limit.
  bot.feed(lines);
  ASSERT_TRUE(bot.waitForApiCalls("reaction", cases.size(), 120s)) << bot.describe();
  bot.daemon->waitForLines(cases.size(), kWait);
  quietPeriod();

  const auto lineRecords = bot.daemon->lines();
  const auto texts = bot.logTexts();
  ASSERT_EQ(texts.size(), cases.size()) << bot.describe();
  const auto reads = bot.apiCallsByConversation("read");
  const auto reactions = bot.apiCallsByConversation("reaction");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::vector<std::size_t> matching;
    for (std::size_t j = 0; j < texts.size(); ++j) {
      if (texts[j].rfind(c.logStart, 0) == 0 && contains(texts[j], c.logHas)) {
        matching.push_back(j);
      }
    }
    ASSERT_EQ(matching.size(), 1u) << c.conv << "\n" << bot.describe();
    const std::string& text = texts[matching[0]];
    if (c.conv == "huge500") {
      EXPECT_TRUE(text == "[500:Unexpected] " + hugeBody)
          << "the whole 4 MiB body, unchanged; got " << text.size() << " bytes";
    }
    ASSERT_EQ(reactions.count(c.conv), 1u) << c.conv;
    ASSERT_EQ(reactions.at(c.conv).size(), 1u) << c.conv;
    EXPECT_EQ(reactions.at(c.conv)[0].argv, apiArgv(reactionRequest(c.conv, 500 + i))) << c.conv;
    if (c.slow) {
      const long long waited = lineRecords[matching[0]].ms - reads.at(c.conv).at(0).ms;
      EXPECT_GE(waited, 29'000) << c.conv << ": " << text;
      EXPECT_LE(waited, 60'000) << c.conv << ": " << text;
    }
  }
  EXPECT_TRUE(bot.keybase.apiCalls("send").empty());
}

TEST_F(FaultsTest, KeybaseMissingFromPathFailsRunsUntilItIsBack) {
  TempDir bin;
  const std::string link = bin.path() + "/keybase";
  ASSERT_EQ(symlink(FakeKeybase::executable().c_str(), link.c_str()), 0);
  std::atomic<bool> holdInflight{true};
  Bot bot(
      [&](const HttpRequest& req) {
        HttpReply r = echoLastLine(req);
        if (contains(req.body, "say-inflight") && holdInflight) r.held();
        return r;
      },
      {.path = bin.path() + ":/usr/bin:/bin", .listenerFeeds = 2});
  for (const char* conv : {"before", "inflight", "missing", "after"}) {
    scriptConversation(bot, tagged(conv));
  }
  bot.launch();
  bot.feed(listenLine(tagged("before")));
  ASSERT_TRUE(bot.waitForApiCalls("send", 1)) << bot.describe();
  bot.feed(listenLine(tagged("inflight")));
  ASSERT_TRUE(bot.server->waitForHeld(1, kWait));

  ASSERT_EQ(unlink(link.c_str()), 0);
  // The running listener still delivers; the read it asks for cannot start.
  bot.feed(listenLine(tagged("missing")));
  ASSERT_EQ(bot.waitForLogTexts(1),
            std::vector<std::string>{"start keybase: No such file or directory"});
  // A completion that comes back now cannot be posted, and that is not logged.
  bot.server->releaseHeld();
  ASSERT_TRUE(FakeKeybase::waitUntil([&] { return bot.server->held() == 0; }, kWait));

  // Without its listener the daemon tries again about once a second and does not spin.
  const long long killedAt = monotonicMs();
  ASSERT_EQ(kill(bot.keybase.listenerPid(), SIGKILL), 0);
  const double cpuBefore = cpuSeconds(bot.daemon->pid());
  std::this_thread::sleep_for(3s);  // a span to measure CPU over, not a wait for an event
  const double cpuUsed = cpuSeconds(bot.daemon->pid()) - cpuBefore;
  EXPECT_LT(cpuUsed, 1.0) << "retrying a missing executable must not busy-loop";
  EXPECT_EQ(bot.keybase.listenerStarts(), 1);

  ASSERT_EQ(symlink(FakeKeybase::executable().c_str(), link.c_str()), 0);
  const long long restoredAt = monotonicMs();
  ASSERT_TRUE(bot.keybase.waitForListenerStarts(2, kWait));
  const long long restartedAt = listenerStartTimes(bot.keybase).at(1);
  EXPECT_LE(restartedAt - restoredAt, 5000) << "the next try comes about a second later";
  EXPECT_GE(restartedAt - killedAt, 900);

  bot.feed(listenLine(tagged("after")), 2);
  ASSERT_TRUE(bot.waitForApiCalls("send", 2)) << bot.describe();
  quietPeriod();
  std::set<std::string> sent, read;
  for (const auto& [conv, calls] : bot.apiCallsByConversation("send")) sent.insert(conv);
  for (const auto& [conv, calls] : bot.apiCallsByConversation("read")) read.insert(conv);
  EXPECT_EQ(sent, (std::set<std::string>{"before", "after"}));
  EXPECT_EQ(read, (std::set<std::string>{"before", "inflight", "after"}));
  EXPECT_EQ(bot.keybase.listenerStarts(), 2);
  // The read that could not start, and the killed listener; its successors that could not
  // start either add nothing more.
  EXPECT_EQ(bot.logTexts(),
            (std::vector<std::string>{"start keybase: No such file or directory",
                                      "listen: keybase chat api-listen: signal: killed; starting "
                                      "it again every second"}));
}

struct Snapshot {
  int threads = 0;
  int fds = 0;
  std::vector<ProcessInfo> children;
};

Snapshot snapshot(pid_t pid) {
  return {threadCount(pid), openDescriptorCount(pid), childrenOf(pid)};
}

std::string describe(const Snapshot& s) {
  std::string out =
      "threads " + std::to_string(s.threads) + ", fds " + std::to_string(s.fds) + ", children";
  for (const auto& c : s.children) out += " " + std::to_string(c.pid) + ":" + c.state;
  return out;
}

TEST_F(FaultsTest, BurstOfTwoThousandLeavesNothingBehind) {
  constexpr int kMessages = 2000;
  std::atomic<int> requests{0};
  Bot bot([&](const HttpRequest& req) {
    if (++requests % 3 == 0) return HttpReply::response(500, "busy");
    return echoLastLine(req);
  });
  std::set<std::string> failingReads;
  for (int i = 0; i < kMessages; i += 50) {
    failingReads.insert("r" + std::to_string(i));
    bot.keybase.setApiReplyFor("read", "r" + std::to_string(i), "", 1);
  }
  bot.launch();
  const pid_t pid = bot.daemon->pid();

  // Idle: the listener running, no connection made yet. Then one answered message, to learn
  // what a pooled connection costs in descriptors.
  ASSERT_TRUE(FakeKeybase::waitUntil([&] { return childrenOf(pid).size() == 1; }, kWait));
  const Snapshot idle = snapshot(pid);
  bot.feed(listenLine(tagged("warmup")));
  ASSERT_TRUE(bot.waitForApiCalls("send", 1)) << bot.describe();
  ASSERT_TRUE(FakeKeybase::waitUntil([&] { return snapshot(pid).threads == idle.threads; }, kWait))
      << describe(snapshot(pid)) << " vs idle " << describe(idle);
  const int perConnection = std::max(1, openDescriptorCount(pid) - idle.fds);

  std::string lines;
  for (int i = 0; i < kMessages; ++i)
    lines += listenLine({.id = 1000u + i, .conv = "r" + std::to_string(i)});
  bot.feed(lines);

  const std::size_t readFailures = failingReads.size();
  ASSERT_TRUE(bot.keybase.waitForCalls(
      [&](const std::vector<FakeKeybase::Call>& calls) {
        std::size_t posts = 0;
        for (const auto& c : calls) posts += c.method == "send" || c.method == "reaction";
        return posts >= kMessages + 1 - readFailures;
      },
      180s))
      << "posts: send " << bot.keybase.apiCalls("send").size() << ", reaction "
      << bot.keybase.apiCalls("reaction").size();
  ASSERT_TRUE(
      bot.daemon->waitForLines(readFailures + static_cast<std::size_t>(requests / 3), kWait));

  Snapshot after;
  const bool settled = FakeKeybase::waitUntil(
      [&] {
        after = snapshot(pid);
        return after.threads == idle.threads && after.children.size() == 1 &&
               after.children[0].state != 'Z' && after.fds <= idle.fds + 4 * perConnection;
      },
      kWait);
  EXPECT_TRUE(settled) << "after the burst: " << describe(after) << "; idle: " << describe(idle)
                       << "; a pooled connection costs " << perConnection << " descriptors";
  EXPECT_EQ(after.children.at(0).pid, bot.keybase.listenerPid());

  // Every message ended once: one post, or the logged read failure.
  const auto sends = bot.apiCallsByConversation("send");
  const auto reactions = bot.apiCallsByConversation("reaction");
  for (int i = 0; i < kMessages; ++i) {
    const std::string conv = "r" + std::to_string(i);
    const std::size_t posts = (sends.count(conv) ? sends.at(conv).size() : 0) +
                              (reactions.count(conv) ? reactions.at(conv).size() : 0);
    EXPECT_EQ(posts, failingReads.count(conv) ? 0u : 1u) << conv;
  }
  const int failedCompletions = requests.load() / 3;
  EXPECT_EQ(bot.keybase.apiCalls("reaction").size(), static_cast<std::size_t>(failedCompletions));
  const auto texts = bot.logTexts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "exit status 1"),
            static_cast<long>(readFailures));
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "[500:Unexpected] busy"), failedCompletions);
  EXPECT_EQ(texts.size(), readFailures + static_cast<std::size_t>(failedCompletions));
}

}  // namespace
}  // namespace replybot::testing
