/*
 * Checks which unread messages a catch-up picks and in what order, and what it does on failures,
 * on a stop and with too many messages. ScriptedChat takes the link's place: its list and unread
 * members hold the answers, and run() drives catchUpOnLoop over them on a fresh event loop until
 * the task ends. The tests then compare the result, and in some cases the conversations that were
 * read. Message times are offsets from a fixed present, so the wall clock has no part in what is
 * picked.
 */
#include "chattool/catch_up.h"
#include "support/loop_test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace replybot {
namespace {

using testing::newLoop;
using testing::turnUntil;

constexpr std::int64_t kNow = 1'800'000'000'000;
constexpr std::int64_t kMinute = 60'000;

UnreadMessage text(std::string conv, std::uint64_t id, std::string sender, std::int64_t sentAt) {
  return {ChatMessage{id, std::move(conv), std::move(sender), "text", "hi"}, sentAt};
}

// Not a lambda: a lambda's Task would be made with the lambda as its promise's argument.
Task awaitInto(ValueTask<CatchUpResult> step, std::optional<Result<CatchUpResult>>& out) {
  // out stays empty until the step has ended, which is how run() tells a result from a run that
  // did not finish. It is held by reference and must outlive the task.
  out.emplace(co_await std::move(step));
}

// A chat whose list and reads are scripted; records which conversations were read. Each step
// waits for a turn of the loop before it answers, as the link's do.
struct ScriptedChat {
  Result<std::vector<ConversationSummary>> list = std::vector<ConversationSummary>{};
  std::map<std::string, Result<std::vector<UnreadMessage>>> unread;
  std::vector<std::string> read;

  // Notes the id before it looks for an answer, so a read that fails is recorded too. A
  // conversation with no scripted answer reads as empty.
  Result<std::vector<UnreadMessage>> unreadOf(const std::string& id) {
    read.push_back(id);
    auto it = unread.find(id);
    return it == unread.end() ? Result<std::vector<UnreadMessage>>(std::vector<UnreadMessage>{})
                              : it->second;
  }

  // One catch-up to its end. `stopAfter`: the stop is asked for that many times before it
  // says yes; -1: no stop.
  CatchUpResult run(int stopAfter = -1) {
    int asked = 0;
    std::function<bool()> stop;
    // With stopAfter 1 the first question gives 1 > 1, no, and the second 2 > 1, yes.
    if (stopAfter >= 0) stop = [&asked, stopAfter] { return ++asked > stopAfter; };
    read.clear();
    auto loop = newLoop();
    if (!loop) return {};
    // Both lambdas are coroutines that use their captures after the sleep, so the source that
    // holds them has to live until the step ends.
    LoopCatchUpSource source{
        .username = "bot",
        .listUnread = [this, &loop]() -> ValueTask<std::vector<ConversationSummary>> {
          co_await loop->sleep(std::chrono::milliseconds(1));
          co_return list;
        },
        .readUnread = [this, &loop](std::string id) -> ValueTask<std::vector<UnreadMessage>> {
          co_await loop->sleep(std::chrono::milliseconds(1));
          co_return unreadOf(id);
        },
    };
    std::optional<Result<CatchUpResult>> out;
    Task task = awaitInto(catchUpOnLoop(std::move(source), kNow, std::move(stop)), out);
    EXPECT_TRUE(turnUntil(*loop, [&] { return task.done(); })) << "the catch-up did not end";
    EXPECT_TRUE(out && out->ok());
    // The ASSERT macros need a function that returns void, so a failure is noted above and an
    // empty result is returned.
    if (!out || !out->ok()) return {};
    return std::move(*out).value();
  }
};

std::vector<std::string> ids(const CatchUpResult& r) {
  std::vector<std::string> out;
  for (const auto& m : r.messages) out.push_back(m.conversationId + "/" + std::to_string(m.id));
  return out;
}

// The conversation already read, the quiet one and the one the bot left must not be read at all.
// What remains is merged by send time across conversations: ages of 4, 2 and 1 minutes give
// recent/3, other/9, recent/6.
TEST(CatchUpTest, PicksRecentTextsOfOthersInRecentConversationsOldestFirst) {
  ScriptedChat chat;
  chat.list = std::vector<ConversationSummary>{
      {"recent", true, kNow - kMinute, "active"},
      {"other", true, kNow - 2 * kMinute, std::nullopt},  // no member status: taken
      {"read-already", false, kNow, "active"},
      {"quiet", true, kNow - 120 * kMinute, "active"},
      {"left", true, kNow, "left"},
  };
  // Sender and time are those of a message that would be taken, so its type alone keeps it out.
  auto reaction = text("recent", 5, "alice", kNow - kMinute);
  reaction.message.contentType = "reaction";
  chat.unread.insert_or_assign(
      "recent",
      std::vector<UnreadMessage>{
          text("recent", 6, "alice", kNow - 1 * kMinute),  // newest first, as the client lists
          reaction, text("recent", 4, "bot", kNow - 3 * kMinute),  // the bot's own
          text("recent", 3, "alice", kNow - 4 * kMinute),
          text("recent", 2, "alice", kNow - 20 * kMinute),  // too old
          text("recent", 1, "alice", 0),                    // no time given
      });
  chat.unread.insert_or_assign(
      "other", std::vector<UnreadMessage>{text("other", 9, "carol", kNow - 2 * kMinute)});

  const CatchUpResult r = chat.run();
  EXPECT_EQ(chat.read, (std::vector<std::string>{"recent", "other"}));
  EXPECT_EQ(ids(r), (std::vector<std::string>{"recent/3", "other/9", "recent/6"}));
  EXPECT_TRUE(r.failures.empty());
  EXPECT_EQ(r.leftUnanswered, 0u);
}

// A failed list or read does not fail the catch-up itself: the error comes inside a good result,
// with a prefix that says which step it was.
TEST(CatchUpTest, FailuresAreNamedAndTheOtherConversationsStillRead) {
  ScriptedChat chat;
  chat.list = Error("exit status 1: Keybase isn't running");
  CatchUpResult r = chat.run();
  ASSERT_EQ(r.failures.size(), 1u);
  EXPECT_EQ(r.failures[0].text(), "catch-up: list: exit status 1: Keybase isn't running");
  EXPECT_TRUE(r.messages.empty());

  chat.list =
      std::vector<ConversationSummary>{{"a", true, kNow, "active"}, {"b", true, kNow, "active"}};
  chat.unread.insert_or_assign("a", Error("keybase chat api: no reply within 120 s"));
  chat.unread.insert_or_assign("b", std::vector<UnreadMessage>{text("b", 1, "alice", kNow)});
  r = chat.run();
  ASSERT_EQ(r.failures.size(), 1u);
  EXPECT_EQ(r.failures[0].text(), "catch-up: read a: keybase chat api: no reply within 120 s");
  EXPECT_EQ(ids(r), (std::vector<std::string>{"b/1"}));
}

TEST(CatchUpTest, KeepsTheNewestHundredAndSaysHowManyWereLeft) {
  ScriptedChat chat;
  chat.list = std::vector<ConversationSummary>{{"c", true, kNow, "active"}};
  std::vector<UnreadMessage> many;
  // Ids go from 130 down to 1 and a higher id is sent later, by 1 ms each. The newest hundred are
  // therefore 31 to 130, and 30 are left.
  for (std::uint64_t id = 130; id >= 1; --id) {
    many.push_back(text("c", id, "alice", kNow - 10 * kMinute + static_cast<std::int64_t>(id)));
  }
  chat.unread.insert_or_assign("c", many);
  const CatchUpResult r = chat.run();
  ASSERT_EQ(r.messages.size(), kCatchUpMaxMessages);
  EXPECT_EQ(r.messages.front().id, 31u);
  EXPECT_EQ(r.messages.back().id, 130u);
  EXPECT_EQ(r.leftUnanswered, 30u);
}

TEST(CatchUpTest, AStopEndsItBeforeTheNextRead) {
  ScriptedChat chat;
  chat.list =
      std::vector<ConversationSummary>{{"a", true, kNow, "active"}, {"b", true, kNow, "active"}};
  chat.unread.insert_or_assign("a", std::vector<UnreadMessage>{text("a", 1, "alice", kNow)});
  // The first question lets a be read and the second ends the run before b; what a gave is kept.
  const CatchUpResult r = chat.run(1);
  EXPECT_EQ(chat.read, (std::vector<std::string>{"a"}));
  EXPECT_EQ(ids(r), (std::vector<std::string>{"a/1"}));
}

}  // namespace
}  // namespace replybot
