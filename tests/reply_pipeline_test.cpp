// The reply pipeline against a fake chat and a fake completion service: which entries make
// the prompt, and what each outcome of the completion and of posting leaves behind, in order.
#include "reply_pipeline.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace replybot {
namespace {

const std::string kIntro =
    "The following is a conversation with an AI assistant named bot1. The assistant is "
    "helpful, creative, clever, and very friendly.\n\n";

ConversationEntry textEntry(std::uint64_t id, std::string sender, std::string body) {
  return {.message = ChatMessage{.id = id,
                                 .conversationId = "c1",
                                 .senderUsername = std::move(sender),
                                 .contentType = "text",
                                 .body = std::move(body)}};
}

ConversationEntry otherEntry(std::uint64_t id, std::string type) {
  return {.message = ChatMessage{.id = id, .conversationId = "c1", .contentType = std::move(type)}};
}

// What the fakes were asked, and what was logged, in one record so that order shows.
using Record = std::vector<std::string>;

// Shows a long text by its size, so that a failure message stays readable.
std::string shown(std::string_view text) {
  return text.size() > 100 ? "<" + std::to_string(text.size()) + " bytes>" : std::string(text);
}

class FakeChat final : public ChatSide {
 public:
  explicit FakeChat(Record& record) : record_(record) {}
  const std::string& username() const override { return username_; }
  Result<std::vector<ConversationEntry>> fetchConversation(
      std::string_view conversationId) const override {
    record_.push_back("read " + std::string(conversationId));
    if (onRead) onRead();
    return history;
  }
  Status postMessage(std::string_view conversationId, std::string_view text) const override {
    record_.push_back("send " + std::string(conversationId) + " " + shown(text));
    return sendResult;
  }
  Status postReaction(std::string_view conversationId, std::uint64_t messageId,
                      std::string_view reaction) const override {
    record_.push_back("reaction " + std::string(conversationId) + " " + std::to_string(messageId) +
                      " " + std::string(reaction));
    return reactionResult;
  }

  Result<std::vector<ConversationEntry>> history = std::vector<ConversationEntry>{};
  Status sendResult;
  Status reactionResult;
  std::function<void()> onRead;

 private:
  Record& record_;
  const std::string username_ = "bot1";
};

class FakeCompletion final : public CompletionSide {
 public:
  explicit FakeCompletion(Record& record) : record_(record) {}
  Result<CompletionResult> complete(const CompletionParams& params) const override {
    record_.push_back("complete");
    this->params = params;
    if (onComplete) onComplete();
    return reply;
  }

  Result<CompletionResult> reply = CompletionResult{};
  std::function<void()> onComplete;
  mutable CompletionParams params;

 private:
  Record& record_;
};

CompletionResult withText(std::string text) {
  CompletionResult r;
  r.choices.push_back({.text = std::move(text)});
  return r;
}

struct Fixture {
  Record record;
  FakeChat chat{record};
  FakeCompletion completion{record};
  ReplyPipeline pipeline{chat, completion,
                         [this](const Error& e) { record.push_back("log " + e.text()); }};
};

const ChatMessage kIncoming{.id = 10,
                            .conversationId = "c1",
                            .senderUsername = "user1",
                            .contentType = "text",
                            .body = "first quick"};

std::vector<ConversationEntry> numberedHistory(std::uint64_t newestId, int count) {
  std::vector<ConversationEntry> history;
  for (int i = 0; i < count; ++i) {
    const std::uint64_t id = newestId - static_cast<std::uint64_t>(i);
    history.push_back(textEntry(id, "u", "m" + std::to_string(id)));
  }
  return history;
}

std::string linesFor(std::uint64_t fromId, std::uint64_t toId) {
  std::string lines;
  for (std::uint64_t id = fromId; id <= toId; ++id) lines += "u: m" + std::to_string(id) + "\n";
  return lines;
}

TEST(ReplyPipelineTest, WindowStartsAtTheMessageAnswered) {
  struct Case {
    std::string name;
    std::vector<ConversationEntry> history;
    std::string lines;  // the prompt after the introduction
    std::uint64_t answered = kIncoming.id;
  } cases[] = {
      {"answered message second, a newer one first",
       {textEntry(11, "user2", "second quick"), textEntry(10, "user1", "first quick"),
        textEntry(9, "bot1", "hello")},
       "bot1: hello\nuser1: first quick\n"},
      {"answered message first",
       {textEntry(10, "user1", "first quick"), textEntry(9, "bot1", "hello")},
       "bot1: hello\nuser1: first quick\n"},
      {"answered message absent: the first entries",
       {textEntry(12, "user2", "later"), textEntry(9, "bot1", "hello")},
       "bot1: hello\nuser2: later\n"},
      {"empty read", {}, ""},
      {"twenty from the answered one of thirty", numberedHistory(35, 30), linesFor(11, 30), 30},
      {"fewer than twenty left after it", numberedHistory(45, 30), linesFor(16, 30), 30},
      {"absent from thirty: the first twenty", numberedHistory(60, 30), linesFor(41, 60), 30},
      {"other entries use up their numbers",
       {otherEntry(11, "reaction"),
        textEntry(10, "user1", "first quick"),
        otherEntry(9, "edit"),
        {.errorText = "could not unbox"},
        textEntry(8, "bob", "multi\nline")},
       "bob: multi\nline\nuser1: first quick\n"},
  };
  for (auto& c : cases) {
    Fixture f;
    f.chat.history = c.history;
    f.completion.reply = withText(" ok");
    ChatMessage m = kIncoming;
    m.id = c.answered;
    f.pipeline.routeMessage(m);
    ASSERT_TRUE(f.completion.params.prompt.has_value()) << c.name;
    EXPECT_EQ(*f.completion.params.prompt, std::vector<std::string>{kIntro + c.lines}) << c.name;
    EXPECT_EQ(f.completion.params.maxTokens, 80) << c.name;
    EXPECT_EQ(f.completion.params.stop, std::vector<std::string>{"\n"}) << c.name;
  }
}

TEST(ReplyPipelineTest, EveryOutcomeEndsInAReplyAReactionOrALine) {
  const std::string longText(140000, 'x');
  const Error tooLong("start keybase: Argument list too long (arguments of 140123 bytes)");
  struct Case {
    std::string name;
    Result<CompletionResult> reply;
    Status send;
    Status reaction;
    Record after;  // what follows the read and the completion
  } cases[] = {
      {"a reply", withText(" ok"), {}, {}, {"send c1  ok"}},
      {"a reply beginning with a blank is posted unchanged",
       withText(" Hello\n"),
       {},
       {},
       {"send c1  Hello\n"}},
      {"an empty text",
       withText(""),
       {},
       {},
       {"log completion returned an empty text", "reaction c1 10 :-1:"}},
      {"a blank text",
       withText(" \n\t "),
       {},
       {},
       {"log completion returned an empty text", "reaction c1 10 :-1:"}},
      {"no choices",
       CompletionResult{},
       {},
       {},
       {"log completion returned no choices", "reaction c1 10 :-1:"}},
      {"a failed completion",
       Error("[500:Unexpected] down"),
       {},
       {},
       {"log [500:Unexpected] down", "reaction c1 10 :-1:"}},
      {"the chat API refuses the send",
       withText(" ok"),
       Error("post refused"),
       {},
       {"send c1  ok", "log send: post refused"}},
      {"the send's child fails",
       withText(" ok"),
       Error("exit status 1"),
       {},
       {"send c1  ok", "log send: exit status 1"}},
      {"a text too long for one argument",
       withText(longText),
       tooLong,
       {},
       {"send c1 <140000 bytes>", "log send: " + tooLong.text()}},
      {"the reaction fails too",
       Error("[500:Unexpected] down"),
       {},
       Error("exit status 1"),
       {"log [500:Unexpected] down", "reaction c1 10 :-1:", "log reaction: exit status 1"}},
      {"the chat API refuses the reaction",
       withText(""),
       {},
       Error("conversation not found"),
       {"log completion returned an empty text",
        "reaction c1 10 :-1:", "log reaction: conversation not found"}},
  };
  for (auto& c : cases) {
    Fixture f;
    f.chat.history = std::vector<ConversationEntry>{textEntry(10, "user1", "first quick")};
    f.completion.reply = c.reply;
    f.chat.sendResult = c.send;
    f.chat.reactionResult = c.reaction;
    f.pipeline.routeMessage(kIncoming);
    Record expected = {"read c1", "complete"};
    expected.insert(expected.end(), c.after.begin(), c.after.end());
    EXPECT_EQ(f.record, expected) << c.name;
  }
}

TEST(ReplyPipelineTest, MessagesNotToAnswerAndFailuresBeforeTheCompletion) {
  const auto from = [](std::string sender, std::string type = "text") {
    ChatMessage m = kIncoming;
    m.senderUsername = std::move(sender);
    m.contentType = std::move(type);
    return m;
  };
  struct Case {
    std::string name;
    ChatMessage m;
    std::function<void(Fixture&)> arrange;
    Record record;
  } cases[] = {
      {"own message", from("bot1"), nullptr, {}},
      {"not a text message", from("user1", "edit"), nullptr, {}},
      {"a name that differs only in case is another user",
       from("BOT1"),
       nullptr,
       {"read c1", "complete", "send c1  ok"}},
      {"the read fails",
       kIncoming,
       [](Fixture& f) { f.chat.history = Error("conversation not found"); },
       {"read c1", "log conversation not found"}},
      {"memory runs out while completing: still the reaction",
       kIncoming,
       [](Fixture& f) { f.completion.onComplete = [] { throw std::bad_alloc(); }; },
       {"read c1", "complete", "log out of memory while completing", "reaction c1 10 :-1:"}},
      {"memory runs out while reading",
       kIncoming,
       [](Fixture& f) { f.chat.onRead = [] { throw std::bad_alloc(); }; },
       {"read c1", "log out of memory while answering a message"}},
      {"anything else thrown",
       kIncoming,
       [](Fixture& f) { f.chat.onRead = [] { throw std::runtime_error("boom"); }; },
       {"read c1", "log answering a message failed: boom"}},
  };
  for (auto& c : cases) {
    Fixture f;
    f.completion.reply = withText(" ok");
    if (c.arrange) c.arrange(f);
    f.pipeline.routeMessage(c.m);
    EXPECT_EQ(f.record, c.record) << c.name;
  }
}

}  // namespace
}  // namespace replybot
