// The built daemon while its peers misbehave: a listener that is killed, a read that never
// answers, a completion server that breaks its replies or never ends them, a `keybase` that
// disappears from PATH or never ends its reply, the state left behind by a large burst, a
// process limit far below the burst, and stop signals with runs in flight.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <sstream>
#include <thread>

#include "chattool/subprocess.h"
#include "e2e/bot_harness.h"
#include "e2e/process_watch.h"
#include "e2e/test_cgroup.h"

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
    // The times are the stand-in's, taken once each listener runs: on a loaded machine one
    // may start late and the next on time. A hot loop would be milliseconds apart.
    EXPECT_GE(starts[i] - starts[i - 1], 500) << "start " << i + 1 << " came too soon";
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
  // The largest body the daemon reads.
  const std::string hugeBody(kMaxCompletionReply, 'e');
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
       "failed to read from body: " + kCompletionBoundCause},
      // One JSON string without end, in each framing a body can have.
      {"endless200chunked",
       endlessReply("HTTP/1.1 200 OK", Framing::kChunked, R"({"id":"cmpl-1","choices":[")"),
       "invalid json response: " + kCompletionBoundCause},
      {"endless200close",
       endlessReply("HTTP/1.1 200 OK", Framing::kUntilClose, R"({"choices":[{"text":")"),
       "invalid json response: " + kCompletionBoundCause},
      {"endless200length", endlessReply("HTTP/1.1 200 OK", Framing::kHugeLength, R"({"id":")"),
       "invalid json response: " + kCompletionBoundCause},
      {"endless500chunked",
       endlessReply("HTTP/1.1 500 Internal Server Error", Framing::kChunked, "oops "),
       "failed to read from body: " + kCompletionBoundCause},
      {"endless503length",
       endlessReply("HTTP/1.1 503 Service Unavailable", Framing::kHugeLength,
                    R"({"error":{"message":")"),
       "failed to read from body: " + kCompletionBoundCause},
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
  bot.drain();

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
    // A log line does not name its message: cases that fail alike share their lines.
    const auto alike = std::count_if(cases.begin(), cases.end(), [&](const Case& other) {
      return other.logStart == c.logStart && other.logHas == c.logHas;
    });
    ASSERT_EQ(matching.size(), static_cast<std::size_t>(alike)) << c.conv << "\n" << bot.describe();
    const std::string& text = texts[matching[0]];
    if (c.conv == "huge500") {
      // The line's text part stops at 4,096 bytes and says how much of the body is left out.
      const std::size_t shown = 4096 - std::string("[500:Unexpected] ").size();
      EXPECT_TRUE(text == "[500:Unexpected] " + hugeBody.substr(0, shown) + " [" +
                              std::to_string(hugeBody.size() - shown) + " more bytes cut]")
          << "got " << text.size() << " bytes: " << text.substr(0, 100) << "..."
          << text.substr(text.size() - std::min<std::size_t>(text.size(), 100));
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

TEST_F(FaultsTest, CompletionReplyOfExactlyTheBoundIsAnswered) {
  // A valid reply made as large as the bound by a member the daemon does not read.
  std::string reply = completionReply("at the bound");
  const std::string pad = R"(,"padding":")";
  reply.insert(reply.size() - 1,
               pad + std::string(kMaxCompletionReply - reply.size() - pad.size() - 1, 'p') + "\"");
  ASSERT_EQ(reply.size(), kMaxCompletionReply);
  Bot bot([&](const HttpRequest&) { return HttpReply::response(200, reply); });
  scriptConversation(bot, tagged("atbound"));
  bot.launch();
  bot.feed(listenLine(tagged("atbound")));
  ASSERT_TRUE(bot.waitForApiCalls("send", 1)) << bot.describe();
  bot.drain();
  EXPECT_EQ(bot.keybase.apiCalls("send").at(0).argv,
            apiArgv(sendRequest("atbound", "at the bound")));
  EXPECT_TRUE(bot.keybase.apiCalls("reaction").empty());
  EXPECT_EQ(bot.logTexts(), std::vector<std::string>{});
}

TEST_F(FaultsTest, OversizedChatReplyEndsItsRequestAndItsChild) {
  // A valid read reply padded with white space to `size` bytes.
  const auto padded = [](const Msg& m, std::size_t size) {
    std::string r = readReply({entry(m)});
    r.insert(r.size() - 1, std::string(size - r.size(), ' '));
    return r;
  };
  const Msg atBound = tagged("atbound", 1), overBound = tagged("overbound", 2),
            endless = tagged("endless", 3);
  Bot bot(echoLastLine);
  bot.keybase.setApiReplyFor("read", atBound.conv, padded(atBound, kMaxToolReply));
  bot.keybase.setApiReplyFor("read", overBound.conv, padded(overBound, kMaxToolReply + 1));
  scriptEndlessRead(bot, endless);
  bot.launch();
  const pid_t pid = bot.daemon->pid();
  // A daemon that keeps reading would hold gigabytes within seconds: stopped at 4 GiB.
  const ProcessWatch watch(pid, 4LL << 20);
  bot.feed(listenLine(atBound) + listenLine(overBound) + listenLine(endless));

  ASSERT_TRUE(bot.waitForApiCalls("send", 1, 60s)) << bot.describe();
  EXPECT_EQ(sorted(bot.waitForLogTexts(2)),
            (std::vector<std::string>{"read endless: " + kToolBoundText,
                                      "read overbound: " + kToolBoundText}));
  // The children that wrote too much were killed and waited for: only the listener is left.
  std::vector<ProcessInfo> children;
  EXPECT_TRUE(FakeKeybase::waitUntil(
      [&] {
        children = childrenOf(pid);
        return children.size() == 1 && children[0].pid == bot.keybase.listenerPid();
      },
      kWait))
      << children.size() << " children";
  quietPeriod();
  EXPECT_FALSE(watch.killedAtCeiling()) << "the daemon kept reading what it was sent";
  EXPECT_EQ(bot.keybase.apiCalls("send").at(0).argv,
            apiArgv(sendRequest("atbound", "re alice: say-atbound")));
  EXPECT_EQ(bot.keybase.apiCalls("send").size(), 1u);
  EXPECT_TRUE(bot.keybase.apiCalls("reaction").empty());
  EXPECT_EQ(bot.server->requestCount(), 1u);
  EXPECT_EQ(bot.logTexts().size(), 2u);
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
            std::vector<std::string>{"read missing: start keybase: No such file or directory"});
  // A completion that comes back now cannot be posted, and that is said.
  bot.server->releaseHeld();
  ASSERT_EQ(bot.waitForLogTexts(2),
            (std::vector<std::string>{"read missing: start keybase: No such file or directory",
                                      "send: start keybase: No such file or directory"}));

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
  // The read and the send that could not start, and the killed listener; its successors
  // that could not start either add nothing more.
  EXPECT_EQ(bot.logTexts(),
            (std::vector<std::string>{"read missing: start keybase: No such file or directory",
                                      "send: start keybase: No such file or directory",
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
  for (const auto& conv : failingReads) {
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "read " + conv + ": exit status 1"), 1)
        << conv;
  }
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "[500:Unexpected] busy"), failedCompletions);
  EXPECT_EQ(texts.size(), readFailures + static_cast<std::size_t>(failedCompletions));
}

// --- Stop signals ---

// The pids of every `keybase` the daemon started, from the stand-in's record.
std::vector<pid_t> standInPids(const FakeKeybase& keybase) {
  std::vector<pid_t> pids;
  for (const auto& call : keybase.calls()) pids.push_back(call.pid);
  return pids;
}

// Whether a stand-in runs under this pid. The executable is compared, so that a pid the
// system has handed to another program since does not count; a zombie has none.
bool standInRunning(pid_t pid) {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return !ec && exe == std::filesystem::canonical(FakeKeybase::executable());
}

// The pids among `pids` that a stand-in still runs under a few seconds after the daemon
// ended, as " 12 34", or "". A child killed as the daemon exits may take a moment to die; one
// it did not kill stays.
std::string stillRunning(const std::vector<pid_t>& pids) {
  std::string out;
  FakeKeybase::waitUntil(
      [&] {
        out.clear();
        for (const pid_t p : pids) {
          if (standInRunning(p)) out += " " + std::to_string(p);
        }
        return out.empty();
      },
      5s);
  return out;
}

std::vector<Msg> numbered(const std::string& prefix, int n) {
  std::vector<Msg> msgs;
  for (int i = 0; i < n; ++i) {
    msgs.push_back(tagged(prefix + std::to_string(i), 100 + static_cast<std::uint64_t>(i)));
  }
  return msgs;
}

class StopSignalTest : public FaultsTest, public ::testing::WithParamInterface<int> {};

TEST_P(StopSignalTest, EveryMessageReadIsAnsweredBeforeTheDaemonExits) {
  constexpr int kRuns = 100;
  Bot bot([](const HttpRequest& req) { return echoLastLine(req).held(); });
  const auto msgs = numbered("t", kRuns);
  const std::string lines = scriptConversations(bot, msgs);
  bot.launch();
  bot.feed(lines);
  ASSERT_TRUE(bot.server->waitForHeld(kRuns, kWait)) << bot.describe();
  const pid_t listener = bot.keybase.listenerPid();

  ASSERT_EQ(kill(bot.daemon->pid(), GetParam()), 0);
  // The listener goes at once, while every run still waits for its completion.
  EXPECT_TRUE(FakeKeybase::waitUntil([&] { return !standInRunning(listener); }, kWait))
      << "the listener outlived the stop signal";
  bot.server->releaseHeld();
  const auto status = bot.daemon->waitForExit(60s);
  ASSERT_TRUE(status.has_value()) << "still running a minute after the signal\n" << bot.describe();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(bot.keybase.listenerStarts(), 1) << "a listener was started again during the drain";

  const auto sends = bot.apiCallsByConversation("send");
  for (const auto& m : msgs) {
    ASSERT_EQ(sends.count(m.conv), 1u) << m.conv << " was not answered";
    ASSERT_EQ(sends.at(m.conv).size(), 1u) << m.conv;
    EXPECT_EQ(sends.at(m.conv)[0].argv, apiArgv(sendRequest(m.conv, "re alice: say-" + m.conv)));
  }
  EXPECT_EQ(sends.size(), msgs.size());
  EXPECT_TRUE(bot.keybase.apiCalls("reaction").empty());
  EXPECT_EQ(bot.logTexts(), std::vector<std::string>{}) << "a normal stop logs nothing";
  EXPECT_EQ(stillRunning(standInPids(bot.keybase)), "") << "children outlived the daemon";
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(sigabbrev_np(info.param));
                         });

struct StuckEnd {
  const char* name;
  bool secondSignal;  // else the drain runs out of time
};

void PrintTo(const StuckEnd& end, std::ostream* os) {
  *os << end.name;
}

class StuckRunsTest : public FaultsTest, public ::testing::WithParamInterface<StuckEnd> {};

TEST_P(StuckRunsTest, EndWithTheDaemonAndTakeTheirChildrenWithThem) {
  constexpr int kRuns = 100;
  Bot bot(echoLastLine);
  bot.keybase.setApiHang("read", true);
  const std::string lines = scriptConversations(bot, numbered("h", kRuns));
  bot.launch();
  bot.feed(lines);
  // The daemon's bound on children at once: the other runs wait for a slot.
  const auto inFlight = static_cast<std::size_t>(
      std::min<long>(kRuns, std::max(4L, 2 * sysconf(_SC_NPROCESSORS_ONLN))));
  ASSERT_TRUE(bot.waitForApiCalls("read", inFlight)) << bot.describe();
  const pid_t pid = bot.daemon->pid();
  const pid_t listener = bot.keybase.listenerPid();
  const auto pids = standInPids(bot.keybase);

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  // Once the listener is gone the first signal has been taken; a second one sent earlier could
  // merge with it.
  ASSERT_TRUE(FakeKeybase::waitUntil([&] { return !standInRunning(listener); }, kWait));
  const long long start = monotonicMs();
  if (GetParam().secondSignal) {
    ASSERT_EQ(kill(pid, SIGTERM), 0);
  }
  const auto status = bot.daemon->waitForExit(90s);
  const long long took = monotonicMs() - start;
  ASSERT_TRUE(status.has_value()) << "still running 90 s after the signal";
  EXPECT_EQ(*status, 1);
  if (GetParam().secondSignal) {
    EXPECT_LT(took, 10'000) << "a second signal ends the daemon at once, not after the drain";
  } else {
    EXPECT_GE(took, 30'000) << "runs in flight get 35 s to finish";
    EXPECT_LT(took, 60'000);
  }
  EXPECT_EQ(stillRunning(pids), "") << "children outlived the daemon";
  EXPECT_TRUE(bot.keybase.apiCalls("send").empty());
}

INSTANTIATE_TEST_SUITE_P(Ends, StuckRunsTest,
                         ::testing::Values(StuckEnd{"SecondSignal", true},
                                           StuckEnd{"DrainTimeRunsOut", false}),
                         [](const ::testing::TestParamInfo<StuckEnd>& info) {
                           return std::string(info.param.name);
                         });

// --- The client's own words, and a child that leaves a grandchild behind ---

TEST_F(FaultsTest, FailingClientsOwnWordsEndItsLogLine) {
  const std::string words = "Keybase isn't running; try `keybase ctl start`";
  struct Case {
    const char* name;
    std::function<void(Bot&)> run;  // scripts the failure and brings it about
    std::string log;                // the one line's text holds this
    bool exits = false;             // a failure at start-up ends the daemon
  } cases[] = {
      {"status",
       [&](Bot& bot) {
         bot.keybase.setStatus("", 1);
         bot.keybase.setStatusStderr(words + "\n");
         bot.launch(/*waitForListener=*/false);
       },
       "keybase status: exit status 1: " + words, true},
      {"listen",
       [&](Bot& bot) {
         bot.keybase.setListenHold(false);
         bot.keybase.setListenExit(1);
         bot.keybase.setListenStderr("error: " + words + "\nexiting\n");
         bot.launch();
         bot.feedFor(1).close();
       },
       "listen: keybase chat api-listen: exit status 1: error: " + words +
           " exiting; starting it again every second"},
      {"read",
       [&](Bot& bot) {
         bot.keybase.setApiReplyFor("read", "conv1", "", 1);
         bot.keybase.setApiStderr("read", words + "\n");
         bot.launch();
         bot.feed(listenLine(tagged("conv1")));
       },
       "read conv1: exit status 1: " + words},
  };
  for (const auto& c : cases) {
    Bot bot(echoLastLine);
    c.run(bot);
    if (c.exits) {
      const auto status = bot.daemon->waitForExit(kWait);
      ASSERT_TRUE(status.has_value()) << c.name << ": still running";
      EXPECT_EQ(*status, 1) << c.name;
    }
    const auto texts = bot.waitForLogTexts(1);
    ASSERT_EQ(texts.size(), 1u) << c.name << ": " << bot.describe();
    EXPECT_TRUE(contains(texts[0], c.log)) << c.name << ": " << texts[0];
    EXPECT_TRUE(bot.keybase.apiCalls("send").empty()) << c.name;
  }
}

TEST_F(FaultsTest, ReplyIsCompleteWhenTheChildExitsThoughAGrandchildHoldsItsPipe) {
  Bot bot(echoLastLine);
  const Msg m = tagged("lingering");
  scriptConversation(bot, m);
  bot.keybase.setApiGrandchild("read", true);
  bot.launch();
  bot.feed(listenLine(m));
  // Well before the chat API's 120 s: the read ended with its child.
  ASSERT_TRUE(bot.waitForApiCalls("send", 1, 60s)) << bot.describe();
  EXPECT_EQ(bot.keybase.apiCalls("send").at(0).argv,
            apiArgv(sendRequest("lingering", "re alice: say-lingering")));
  const auto grandchildren = bot.keybase.grandchildPids();
  ASSERT_EQ(grandchildren.size(), 1u);
  EXPECT_TRUE(FakeKeybase::waitUntil([&] { return kill(grandchildren[0], 0) != 0; }, kWait))
      << "the grandchild outlived its parent's run";
  EXPECT_EQ(bot.logTexts(), std::vector<std::string>{});
}

// --- More messages at once than the children bound serves ---

// Bound to one CPU, the daemon runs at most four children at once (twice the CPUs it may use,
// at least four), whatever the machine has online; and a message whose read is done gets its
// post before any later read starts, so that the first replies do not wait for the whole
// burst to be read.
TEST_F(FaultsTest, OnOneCpuFourChildrenAtOnceAndPostsGoBeforeLaterReads) {
  constexpr int kMessages = 16;
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &mine)) ++cpu;
  Bot bot(echoLastLine, {.launcher = {"/usr/bin/taskset", "-c", std::to_string(cpu)}});
  bot.keybase.setApiDelay("read", 1000);
  std::vector<Msg> msgs;
  for (int i = 0; i < kMessages; ++i) msgs.push_back(tagged("b" + std::to_string(i), 100 + i));
  const std::string lines = scriptConversations(bot, msgs);
  bot.launch();
  bot.feed(lines);
  ASSERT_TRUE(bot.waitForApiCalls("send", kMessages)) << bot.describe();

  // When a read starts, at most three others run, so one of the four reads started before it
  // has ended, a whole read's time after its own start: the stand-in's record of starts shows
  // the bound without any clock of the test's.
  std::vector<long long> readStarts;
  for (const auto& c : bot.keybase.apiCalls("read")) readStarts.push_back(c.ms);
  std::sort(readStarts.begin(), readStarts.end());
  ASSERT_EQ(readStarts.size(), static_cast<std::size_t>(kMessages));
  for (std::size_t i = 4; i < readStarts.size(); ++i) {
    EXPECT_GE(readStarts[i] - readStarts[i - 4], 1000) << "five reads at once, at read " << i;
  }
  // The first post starts before the third round of reads: in line after every read, it would
  // start only once all sixteen had (its completion takes far less than a read).
  long long firstSend = std::numeric_limits<long long>::max();
  for (const auto& c : bot.keybase.apiCalls("send")) firstSend = std::min(firstSend, c.ms);
  EXPECT_LT(firstSend, readStarts[8]) << "the posts waited behind the reads";
  EXPECT_EQ(bot.logTexts(), std::vector<std::string>{});
}

// --- A process limit far below the burst ---

// A start refused for want of tasks waits for a child to end and tries again: in a process of
// its own inside a cgroup far too small for the runs it makes, every run still succeeds.
TEST_F(FaultsTest, RefusedStartsWaitForAChildToEndAndAllSucceed) {
  constexpr int kThreads = 16, kRunsEach = 10;
  std::string why;
  // Room for the threads and three children at a time.
  const auto cgroup = pidsCgroup(kThreads + 4, why);
  if (!cgroup) GTEST_SKIP() << "needs a pids cgroup of its own: " << why;
  const pid_t worker = fork();
  ASSERT_GE(worker, 0);
  if (worker == 0) {
    if (!writeWholeFile(cgroup->procsFile(), std::to_string(getpid()))) _exit(3);
    ChildRegistry children;  // no bound of its own: only the cgroup limits it
    std::atomic<int> ok{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      try {
        threads.emplace_back([&] {
          // All threads first, while the children cannot yet take their room.
          while (!go) std::this_thread::yield();
          for (int i = 0; i < kRunsEach; ++i) {
            ok += runChild(children, {"true"}, {.timeout = 60s}).ok();
          }
        });
      } catch (const std::system_error&) {
        _exit(4);
      }
    }
    go = true;
    for (auto& t : threads) t.join();
    _exit(ok == kThreads * kRunsEach ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(worker, &status, 0), worker);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: a run failed; 3: could not join the cgroup; 4: no room for the threads";
  // Else the limit was never reached and this proved nothing.
  const std::string events = cgroup->read("pids.events");
  EXPECT_NE(events, "max 0") << events;
}

// Completions held for `hold` each, so that the runs pile up far past what a limit allows.
HttpHandler slowEcho(std::chrono::milliseconds hold) {
  return [hold](const HttpRequest& req) {
    HttpReply r = echoLastLine(req);
    r.pieces.front().pauseBefore = hold;
    return r;
  };
}

// Feeds `msgs` (each in a conversation of its own) to a daemon started under a limit, waits
// until every one is answered, checks that each was answered exactly once with nothing
// failing, and prints the figures of the run under `limit`.
void expectEachAnsweredOnce(Bot& bot, const std::vector<Msg>& msgs, const std::string& limit,
                            const std::function<bool(pid_t)>& started = nullptr) {
  const std::string lines = scriptConversations(bot, msgs);
  bot.launch();
  const pid_t pid = bot.daemon->pid();
  if (started) {
    ASSERT_TRUE(started(pid)) << "the daemon did not start under " << limit;
  }
  ASSERT_TRUE(FakeKeybase::waitUntil([&] { return childrenOf(pid).size() == 1; }, kWait));
  const int idleThreads = threadCount(pid);
  const long long idleKb = readStatus(pid).rssAnonKb;
  const ProcessWatch watch(pid);

  // At the limit the daemon stops reading and the listener's pipe fills up: the feed waits.
  ASSERT_TRUE(bot.feedFor(1).write(lines, 240s)) << "the daemon stopped reading";
  // A message lost for want of a task or a descriptor is logged, if at all, long before the
  // burst is over.
  ASSERT_TRUE(FakeKeybase::waitUntil(
      [&] { return bot.server->requestCount() >= msgs.size() || bot.daemon->lineCount() > 0; },
      240s));
  ASSERT_EQ(bot.logTexts(), std::vector<std::string>{})
      << bot.server->requestCount() << " completion requests of " << msgs.size();
  std::size_t answered = 0;
  ASSERT_TRUE(FakeKeybase::waitUntil(
      [&] {
        // Reading the whole record is not free: a few times a second is enough.
        std::this_thread::sleep_for(200ms);
        answered = bot.keybase.apiCalls("send").size();
        return answered >= msgs.size();
      },
      60s))
      << answered << " answered of " << msgs.size();
  quietPeriod();
  const auto peaks = watch.peaks();
  // Private memory a little after the burst, for the record: how much of it the daemon kept.
  long long finalKb = 0;
  FakeKeybase::waitUntil(
      [&] {
        finalKb = readStatus(pid).rssAnonKb;
        return finalKb <= idleKb + 2048 && threadCount(pid) == idleThreads;
      },
      10s);

  const auto sends = bot.apiCallsByConversation("send");
  std::size_t wrong = 0;
  for (const auto& m : msgs) {
    const auto it = sends.find(m.conv);
    const std::size_t n = it == sends.end() ? 0 : it->second.size();
    if (n != 1 && ++wrong <= 20) ADD_FAILURE() << m.conv << " answered " << n << " times";
    if (n == 1) {
      EXPECT_EQ(it->second[0].argv, apiArgv(sendRequest(m.conv, "re alice: say-" + m.conv)));
    }
  }
  EXPECT_TRUE(bot.keybase.apiCalls("reaction").empty());
  EXPECT_EQ(bot.logTexts(), std::vector<std::string>{}) << "nothing failed, so nothing is logged";

  char figures[256];
  std::snprintf(figures, sizeof figures,
                "%s: %zu answered of %zu; peak threads %d (idle %d); RssAnon idle %s, peak %s, "
                "final %s\n",
                limit.c_str(), sends.size(), msgs.size(), peaks.threads, idleThreads,
                mib(idleKb).c_str(), mib(peaks.rssAnonKb).c_str(), mib(finalKb).c_str());
  std::fputs(figures, stdout);
  ::testing::Test::RecordProperty("figures", figures);
}

TEST_F(FaultsTest, EveryMessageIsAnsweredOnceUnderATaskLimitFarBelowTheBurst) {
  constexpr int kTaskLimit = 300;  // threads and processes of the daemon and its children
  std::string why;
  const auto cgroup = pidsCgroup(kTaskLimit, why);
  if (!cgroup) GTEST_SKIP() << "needs a pids cgroup of its own: " << why;
  // The daemon measures its limits when it starts, so it must start inside the cgroup.
  Bot bot(slowEcho(2s), {.launcher = {"/bin/sh", "-c",
                                      "echo $$ > '" + cgroup->procsFile() + "' && exec \"$0\""}});
  expectEachAnsweredOnce(bot, numbered("p", 2000), "pids.max " + std::to_string(kTaskLimit),
                         [&](pid_t pid) { return cgroup->holds(pid); });
  std::printf("tasks in the cgroup at most: %lld\n", cgroup->number("pids.peak"));
}

// The real client is a Go program: every `chat api` run starts threads and maps tens of MB.
// Its threads count against the same limit as the daemon's own.
TEST_F(FaultsTest, EveryMessageIsAnsweredOnceByAClientOfTheRealShapeUnderATaskLimit) {
  constexpr int kTaskLimit = 400;
  constexpr long long kMemoryLimit = 1536LL << 20;
  std::string why;
  const auto cgroup = pidsCgroup(kTaskLimit, why);
  if (!cgroup) GTEST_SKIP() << "needs a pids cgroup of its own: " << why;
  // The memory limit too: in v2 on the same cgroup, in v1 a cgroup of the memory hierarchy
  // that the daemon joins as well.
  std::unique_ptr<TestCgroup> memoryGroup;
  std::string join = "echo $$ > '" + cgroup->procsFile() + "'";
  if (!cgroup->v2()) {
    memoryGroup = memoryCgroup(kMemoryLimit, why);
    if (memoryGroup) join += " && echo $$ > '" + memoryGroup->procsFile() + "'";
  } else if (!limitMemory(*cgroup, kMemoryLimit)) {
    why = "cannot set the memory limit of " + cgroup->dir();
  }
  const TestCgroup* const memory = cgroup->v2() ? cgroup.get() : memoryGroup.get();
  if (memory == nullptr || !why.empty()) std::printf("without a memory limit: %s\n", why.c_str());
  Bot bot(echoLastLine, {.launcher = {"/bin/sh", "-c", join + " && exec \"$0\""}});
  bot.keybase.setHeavy(/*threads=*/8, /*megabytes=*/20, /*threadMs=*/500);
  expectEachAnsweredOnce(bot, numbered("g", 2000),
                         "real-shape client, pids.max " + std::to_string(kTaskLimit),
                         [&](pid_t pid) { return cgroup->holds(pid); });
  std::printf("tasks in the cgroup at most: %lld\n", cgroup->number("pids.peak"));
  if (memory != nullptr && why.empty()) {
    EXPECT_EQ(oomKills(*memory), 0) << "killed for want of memory";
    std::printf("memory of the cgroup at most: %lld MiB\n", peakBytes(*memory) >> 20);
  }
}

TEST_F(FaultsTest, EveryMessageIsAnsweredOnceUnderADescriptorLimitFarBelowTheBurst) {
  // Soft and hard: raising the soft limit gains nothing, so the runs must wait their turn.
  // 300 runs at once would need several times the 256 descriptors.
  Bot bot(slowEcho(1s), {.launcher = {"/bin/sh", "-c", "ulimit -n 256 && exec \"$0\""}});
  expectEachAnsweredOnce(bot, numbered("n", 300), "RLIMIT_NOFILE 256");
}

// --- A standard error that nobody reads ---

// Under systemd standard error is a socket the journal may stop reading; here a FIFO whose
// reader does not read. No run may wait for the log: every failure still gets its reaction.
// Once the reader is back, what waited comes out as whole lines, then one that counts the
// lines dropped meanwhile, and the daemon goes on answering.
TEST_F(FaultsTest, FullStandardErrorCostsLinesNeverRuns) {
  TempDir tmp;
  const std::string fifo = tmp.path() + "/stderr";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_GT(fcntl(reader, F_SETPIPE_SZ, 4096), 0);
  // Each failure's line is cut to about 4 KB: 300 of them pass the pipe and the daemon's
  // buffer of a few hundred KB.
  const std::string body(20000, 'e');
  Bot bot(
      [&](const HttpRequest& req) {
        if (contains(req.body, "say-f")) {
          return HttpReply::response(500, body, {"Content-Type: text/plain"});
        }
        return echoLastLine(req);
      },
      {.launcher = {"/bin/sh", "-c", "exec \"$0\" 2>'" + fifo + "'"}});
  const auto failing = numbered("f", 300);
  const std::string lines = scriptConversations(bot, failing);
  const Msg after = tagged("after", 999);
  scriptConversation(bot, after);
  bot.launch();
  bot.feed(lines);
  ASSERT_TRUE(bot.waitForApiCalls("reaction", failing.size(), 120s)) << bot.describe();
  const auto reactions = bot.apiCallsByConversation("reaction");
  for (const auto& m : failing) EXPECT_EQ(reactions.count(m.conv), 1u) << m.conv;

  // Read again: the waiting lines, then the count.
  std::string out;
  std::size_t failures = 0, dropped = 0;
  const auto readSome = [&] {
    char buf[65536];
    for (ssize_t n; (n = read(reader, buf, sizeof buf)) > 0;) out.append(buf, n);
    for (std::size_t at; (at = out.find('\n')) != std::string::npos; out.erase(0, at + 1)) {
      const auto text = logText(out.substr(0, at));
      if (!text) {
        ADD_FAILURE() << "not a whole log line: " << out.substr(0, std::min<std::size_t>(at, 200));
      } else if (text->rfind("[500:Unexpected] eee", 0) == 0) {
        ++failures;
      } else if (std::sscanf(text->c_str(), "dropped %zu log lines while standard error was full",
                             &dropped) != 1) {
        ADD_FAILURE() << "unexpected line: " << text->substr(0, 200);
      }
    }
    return dropped > 0;
  };
  ASSERT_TRUE(FakeKeybase::waitUntil(readSome, kWait)) << failures << " lines, no count";
  EXPECT_EQ(failures + dropped, failing.size()) << "each failure in a line or in the count";
  EXPECT_LT(failures, failing.size()) << "the test meant to overflow the log";

  bot.feed(listenLine(after));
  ASSERT_TRUE(bot.waitForApiCalls("send", 1)) << bot.describe();
  EXPECT_EQ(bot.apiCallsByConversation("send").count(after.conv), 1u);
  close(reader);
}

}  // namespace
}  // namespace replybot::testing
