// Messages written while no listener ran: the catch-up after every listener start answers
// them, each message once, and replies of one conversation are posted in the order of their
// messages. The stand-in client keeps a conversation store with read markers here (its demo
// mode), so reads, lists and posts behave as the service's do.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/bot_harness.h"
#include "standins/demo_store.h"

namespace replybot::testing {
namespace {

constexpr long long kMinuteMs = 60'000;

long long wallMs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The stand-in's conversation store, written and read the way the client's service would.
class Store {
 public:
  explicit Store(const FakeKeybase& keybase) : folder_(demo::storeFolder(keybase.dir())) {
    mkdir(folder_.c_str(), 0755);
  }

  // A message of `sender`, sent `agoMs` before now, with the conversation's next id.
  void add(const std::string& conv, const std::string& sender, const std::string& body,
           long long agoMs = 0, const std::string& type = "text") {
    std::string error;
    demo::LockedStore store(demo::storeFile(folder_), true, error);
    std::vector<demo::StoredMessage> all;
    ASSERT_TRUE(store.ok() && store.readAll(all, error)) << error;
    std::uint64_t id = 1;
    for (const auto& m : all) {
      if (m.conversationId == conv) id = std::max(id, m.id + 1);
    }
    const long long sentMs = wallMs() - agoMs;
    std::string line =
        "{\"id\":" + std::to_string(id) + ",\"conversation_id\":\"" + conv +
        "\",\"channel\":" + demo::privateChannelJson(sender, "bot1") +
        ",\"sender\":{\"username\":\"" + sender +
        "\"},\"sent_at\":" + std::to_string(sentMs / 1000) +
        ",\"sent_at_ms\":" + std::to_string(sentMs) + ",\"content\":" +
        (type == "text" ? demo::textContentJson(body) : demo::reactionContentJson(id - 1, body)) +
        "}";
    ASSERT_TRUE(store.append(line, error)) << error;
  }

  // The bodies that `sender` posted, in the order they were stored; reactions as "<emoji>".
  std::vector<std::string> postsOf(const std::string& sender, const std::string& conv = "") const {
    std::string error;
    demo::LockedStore store(demo::storeFile(folder_), false, error);
    std::vector<demo::StoredMessage> all;
    EXPECT_TRUE(store.ok() && store.readAll(all, error)) << error;
    std::vector<std::string> bodies;
    for (const auto& m : all) {
      if (m.sender == sender && (conv.empty() || m.conversationId == conv)) {
        bodies.push_back(m.type == "reaction" ? "<" + m.body + ">" : m.body);
      }
    }
    return bodies;
  }

  // The pid of the listener that follows the store now, once one does.
  pid_t listener() const {
    std::string text;
    std::ifstream(demo::listenerReadyFile(folder_)) >> text;
    return text.empty() ? -1 : std::atoi(text.c_str());
  }
  bool waitForListener(pid_t other = -1) const {
    return FakeKeybase::waitUntil([&] { return listener() > 0 && listener() != other; }, kWait);
  }

 private:
  std::string folder_;
};

class CatchUpTest : public ::testing::Test {
 protected:
  CatchUpTest() : bot(echoLastLine, {.listenerFeeds = 0}), store(bot.keybase) {}

  // Waits until the bot has posted `n` times in all.
  bool waitForPosts(std::size_t n) const {
    return FakeKeybase::waitUntil([&] { return store.postsOf("bot1").size() >= n; }, kWait);
  }

  Bot bot;
  Store store;
};

TEST_F(CatchUpTest, AtStartUpRecentUnreadTextsOfOthersAreAnsweredEachWithItsWindow) {
  store.add("c1", "alice", "long ago", 20 * kMinuteMs);
  store.add("c1", "bot1", "my own", 3 * kMinuteMs);
  store.add("c1", "alice", "first", 2 * kMinuteMs);
  store.add("c1", "alice", ":+1:", 2 * kMinuteMs, "reaction");
  store.add("c1", "alice", "second", kMinuteMs);
  store.add("quiet", "carol", "hours ago", 120 * kMinuteMs);
  bot.launch(false);
  ASSERT_TRUE(waitForPosts(3)) << bot.describe();
  bot.drain();
  // The window of each starts at its own message: the last prompt line is that message.
  EXPECT_EQ(store.postsOf("bot1"),
            (std::vector<std::string>{"my own", "re alice: first", "re alice: second"}));
  EXPECT_EQ(bot.logTexts(), std::vector<std::string>{});
}

TEST_F(CatchUpTest, WhatIsWrittenWhileNoListenerRunsIsAnsweredOnce) {
  bot.launch(false);
  ASSERT_TRUE(store.waitForListener());
  store.add("c1", "alice", "live");
  ASSERT_TRUE(waitForPosts(1)) << bot.describe();

  // A listener that dies young is started again a second after its start: the gap.
  const pid_t first = store.listener();
  ASSERT_EQ(kill(first, SIGKILL), 0);
  store.add("c1", "alice", "in the gap");
  ASSERT_TRUE(store.waitForListener(first)) << bot.describe();
  ASSERT_TRUE(waitForPosts(2)) << bot.describe();

  // The daemon's own downtime: stopped, written to, started again.
  bot.drain();
  const auto killedLine = bot.logTexts();
  store.add("c2", "bob", "while it was down");
  bot.launch(false);
  ASSERT_TRUE(waitForPosts(3)) << bot.describe();
  store.add("c2", "bob", "sentinel");  // answered live, after the catch-up's
  ASSERT_TRUE(waitForPosts(4)) << bot.describe();
  bot.drain();
  EXPECT_EQ(store.postsOf("bot1"),
            (std::vector<std::string>{"re alice: live", "re alice: in the gap",
                                      "re bob: while it was down", "re bob: sentinel"}));
  EXPECT_EQ(killedLine, std::vector<std::string>{"listen: keybase chat api-listen: signal: "
                                                 "killed; starting it again every second"});
  EXPECT_EQ(bot.logTexts(), std::vector<std::string>{}) << "the second daemon logged";
}

TEST_F(CatchUpTest, AMessageBothDeliverGetsOneReplyAndOlderUnreadOnesAreNotHidden) {
  // The list answers late: the live message is delivered by the listener and found unread by
  // the list as well, and its read would mark the older one read if it went first.
  store.add("c1", "alice", "older", kMinuteMs);
  bot.keybase.setApiDelay("list", 700);
  bot.launch(false);
  ASSERT_TRUE(store.waitForListener());
  store.add("c1", "alice", "live");
  ASSERT_TRUE(waitForPosts(2)) << bot.describe();
  bot.drain();
  EXPECT_EQ(store.postsOf("bot1"), (std::vector<std::string>{"re alice: older", "re alice: live"}));
  EXPECT_EQ(bot.logTexts(), std::vector<std::string>{});
}

TEST_F(CatchUpTest, FiftyMessagesWrittenWhileTheDaemonWasDownAreEachAnsweredOnce) {
  // Written over the 10 s before the start, in 5 conversations.
  for (int i = 0; i < 50; ++i) {
    store.add("conv" + std::to_string(i % 5), "user" + std::to_string(i % 5),
              "m" + std::to_string(i), 10'000 - 200 * i);
  }
  bot.keybase.setHeavy(8, 30, 150);  // every run of the client as heavy as the real one
  const auto started = std::chrono::steady_clock::now();
  bot.launch(false);
  ASSERT_TRUE(waitForPosts(50)) << bot.describe();
  const auto lastReply = std::chrono::steady_clock::now() - started;
  bot.drain();
  auto posts = store.postsOf("bot1");
  std::sort(posts.begin(), posts.end());
  const auto distinct = std::unique(posts.begin(), posts.end()) - posts.begin();
  EXPECT_EQ(posts.size(), 50u);
  EXPECT_EQ(distinct, 50) << "answered twice: " << 50 - distinct;
  for (int c = 0; c < 5; ++c) {
    // Within a conversation, in the order written.
    std::vector<std::string> expected;
    for (int i = c; i < 50; i += 5) {
      expected.push_back("re user" + std::to_string(c) + ": m" + std::to_string(i));
    }
    EXPECT_EQ(store.postsOf("bot1", "conv" + std::to_string(c)), expected);
  }
  std::printf(
      "50 messages written while down: %zu answered, %ld twice, last reply %lld ms after "
      "the start\n",
      posts.size(), static_cast<long>(50 - distinct),
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(lastReply).count()));
  EXPECT_EQ(bot.logTexts(), std::vector<std::string>{});
}

// The scripted client: each list or read failure gives one line and nothing else.
TEST(CatchUpFailureTest, AFailedListOrReadGivesOneLineAndLiveMessagesAreAnswered) {
  const std::string recent = std::to_string(wallMs());
  const std::string listing = R"({"result":{"conversations":[{"id":"broken","unread":true,)"
                              R"("active_at_ms":)" +
                              recent + R"(,"member_status":"active"}]}})";
  struct Case {
    std::string name;
    std::string listOut;
    int listExit;
    std::string expected;
  } cases[] = {
      {"exit 1", "", 1, "catch-up: list: exit status 1"},
      {"garbage", "<html>", 0, "catch-up: list: json: "},
      {"error reply", R"({"error":{"code":3,"message":"not logged in"}})", 0,
       "catch-up: list: not logged in"},
      {"read fails", listing, 0, "catch-up: read broken: exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bot bot(echoLastLine);
    bot.keybase.setApiReply("list", c.listOut, c.listExit);
    bot.keybase.setApiReplyFor("read", "broken", "", 1);
    const Msg live{.id = 9, .conv = "live", .body = "still here"};
    scriptConversation(bot, live);
    bot.launch();
    bot.feed(listenLine(live));
    ASSERT_TRUE(bot.waitForApiCalls("send", 1)) << bot.describe();
    bot.drain();
    const auto logs = bot.logTexts();
    ASSERT_EQ(logs.size(), 1u) << ::testing::PrintToString(logs);
    EXPECT_EQ(logs[0].rfind(c.expected, 0), 0u) << logs[0];
    EXPECT_TRUE(bot.keybase.apiCalls("reaction").empty());
  }
}

TEST(CatchUpFailureTest, AHangingListHoldsLiveMessagesOnlyBriefly) {
  Bot bot(echoLastLine);
  bot.keybase.setApiHang("list", true);
  const Msg live{.id = 9, .conv = "live", .body = "answer me"};
  scriptConversation(bot, live);
  bot.launch();
  bot.feed(listenLine(live));
  ASSERT_TRUE(bot.waitForApiCalls("send", 1)) << bot.describe();
  EXPECT_EQ(bot.keybase.apiCalls("list").size(), 1u) << "answered while the list still hangs";
}

TEST(PostOrderE2eTest, RepliesOfAConversationArePostedInTheOrderOfItsMessages) {
  // The completions of "one", "two" and "three" end second, third, first.
  Bot bot([](const HttpRequest& req) {
    const std::string line = lastPromptLine(req.body);
    const auto pause = contains(line, "one")     ? 1500ms
                       : contains(line, "three") ? 600ms
                       : contains(line, "two")   ? 100ms
                                                 : 0ms;
    const std::string body = completionReply("re " + line);
    return HttpReply::raw("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n")
        .then(pause, body);
  });
  std::vector<Msg> msgs = {{.id = 1, .conv = "c", .body = "one"},
                           {.id = 2, .conv = "c", .body = "two"},
                           {.id = 3, .conv = "c", .body = "three"}};
  std::string lines;
  for (const auto& m : msgs) lines += listenLine(m);
  bot.keybase.setApiReplyFor("read", "c",
                             readReply({entry(msgs[2]), entry(msgs[1]), entry(msgs[0])}));
  const Msg other{.id = 1, .conv = "other", .body = "quick"};
  scriptConversation(bot, other);
  bot.launch();
  bot.feed(lines + listenLine(other));
  ASSERT_TRUE(bot.waitForApiCalls("send", 4)) << bot.describe();
  bot.drain();
  std::vector<std::string> posted;
  for (const auto& call : bot.keybase.apiCalls("send")) {
    const std::string& request = call.argv.back();
    for (const char* word : {"one", "two", "three", "quick"}) {
      if (contains(request, std::string("alice: ") + word)) posted.push_back(word);
    }
  }
  EXPECT_EQ(posted, (std::vector<std::string>{"quick", "one", "two", "three"}));
}

}  // namespace
}  // namespace replybot::testing
