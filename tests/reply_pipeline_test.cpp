// The reply pipeline against a fake chat and a fake completion service, whose steps answer
// after a loop timer: which entries make the prompt, and what each outcome of the completion
// and of posting leaves behind, in order, and how it is counted; then runs among each other:
// the order of their posts, a run destroyed while it waits, many runs on one loop thread.
#include "reply_pipeline.h"
#include "support/loop_test_support.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace replybot {
namespace {

using testing::newLoop;
using testing::turnUntil;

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

// What the fakes answer and were given.
struct Script {
  Result<std::vector<ConversationEntry>> history = std::vector<ConversationEntry>{};
  Status sendResult;
  Status reactionResult;
  std::function<void()> onRead;  // may throw: a call that fails before any result
  Result<CompletionResult> reply = CompletionResult{};
  std::function<void()> onComplete;
  CompletionParams params;  // of the last completion asked for
};

using Clock = EventLoop::Clock;
using namespace std::chrono_literals;

// `value` once `delay` has passed on the loop: a step that really suspends the run.
template <typename T>
ValueTask<T> later(EventLoop& loop, Clock::duration delay, Result<T> value) {
  co_await loop.sleep(delay);
  co_return value;
}

// The fakes: each call is recorded and its hook run when it is made (a throw there is
// a step that could not be made), and its result comes after `delay` on the loop.
class FakeChat final : public ChatSide {
 public:
  FakeChat(EventLoop& loop, Record& record, Script& script)
      : loop_(loop), record_(record), script_(script) {}
  const std::string& username() const override { return username_; }
  ValueTask<std::vector<ConversationEntry>> fetchConversation(
      std::string conversationId) const override {
    record_.push_back("read " + conversationId);
    if (script_.onRead) script_.onRead();
    return later(loop_, delay, script_.history);
  }
  ValueTask<void> postMessage(std::string conversationId, std::string text) const override {
    record_.push_back("send " + conversationId + " " + shown(text));
    return later(loop_, delay, script_.sendResult);
  }
  ValueTask<void> postReaction(std::string conversationId, std::uint64_t messageId,
                               std::string reaction) const override {
    record_.push_back("reaction " + conversationId + " " + std::to_string(messageId) + " " +
                      reaction);
    return later(loop_, delay, script_.reactionResult);
  }

  Clock::duration delay = 1ms;

 private:
  EventLoop& loop_;
  Record& record_;
  Script& script_;
  const std::string username_ = "bot1";
};

class FakeCompletion final : public CompletionSide {
 public:
  FakeCompletion(EventLoop& loop, Record& record, Script& script)
      : loop_(loop), record_(record), script_(script) {}
  ValueTask<CompletionResult> complete(CompletionParams params) const override {
    record_.push_back("complete");
    script_.params = params;
    if (script_.onComplete) script_.onComplete();
    if (replyFor) return replyFor(*params.prompt->begin());
    return later(loop_, 1ms, script_.reply);
  }

  // When set, the step for each prompt instead of the script's reply.
  std::function<ValueTask<CompletionResult>(const std::string& prompt)> replyFor;

 private:
  EventLoop& loop_;
  Record& record_;
  Script& script_;
};

CompletionResult withText(std::string text) {
  CompletionResult r;
  r.choices.push_back({.text = std::move(text)});
  return r;
}

// How a message ended in the counts.
enum class Counted { kNowhere, kAnswered, kFailed };

struct Fixture {
  // Runs `m` to its end; the run must leave nothing on the loop.
  void route(const ChatMessage& m) {
    Task run = pipeline.routeMessage(m);
    ASSERT_TRUE(turnUntil(*loop, [&] { return run.done(); })) << "the run never ended";
    EXPECT_EQ(loop->registrations(), 1u);  // the wake-up descriptor alone
    EXPECT_EQ(loop->timersArmed(), 0u);
  }

  void expectCounted(Counted how, const std::string& name) const {
    EXPECT_EQ(counts.inFlight, 0u) << name;
    EXPECT_EQ(counts.answered, how == Counted::kAnswered ? 1u : 0u) << name;
    EXPECT_EQ(counts.failed, how == Counted::kFailed ? 1u : 0u) << name;
  }

  Record record;
  Script script;
  ReplyCounts counts;
  const ReplyPipeline::Log log = [this](const Error& e) { record.push_back("log " + e.text()); };

  std::unique_ptr<EventLoop> loop = newLoop();
  FakeChat chat{*loop, record, script};
  FakeCompletion completion{*loop, record, script};
  ReplyPipeline pipeline{chat, completion, log, &counts};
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
    f.script.history = c.history;
    f.script.reply = withText(" ok");
    ChatMessage m = kIncoming;
    m.id = c.answered;
    f.route(m);
    ASSERT_TRUE(f.script.params.prompt.has_value()) << c.name;
    EXPECT_EQ(*f.script.params.prompt, std::vector<std::string>{kIntro + c.lines}) << c.name;
    EXPECT_EQ(f.script.params.maxTokens, 80) << c.name;
    EXPECT_EQ(f.script.params.stop, std::vector<std::string>{"\n"}) << c.name;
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
    Counted counted = Counted::kFailed;
  } cases[] = {
      {"a reply", withText(" ok"), {}, {}, {"send c1  ok"}, Counted::kAnswered},
      {"a reply beginning with a blank is posted unchanged",
       withText(" Hello\n"),
       {},
       {},
       {"send c1  Hello\n"},
       Counted::kAnswered},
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
    f.script.history = std::vector<ConversationEntry>{textEntry(10, "user1", "first quick")};
    f.script.reply = c.reply;
    f.script.sendResult = c.send;
    f.script.reactionResult = c.reaction;
    f.route(kIncoming);
    Record expected = {"read c1", "complete"};
    expected.insert(expected.end(), c.after.begin(), c.after.end());
    EXPECT_EQ(f.record, expected) << c.name;
    f.expectCounted(c.counted, c.name);
  }
}

// What the allocator has handed out and not had back, by glibc's count. A sanitizer's
// allocator is not in it: there the check below holds trivially.
std::size_t bytesInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// A read may be many MB: only the prompt made of it is held through the completion.
TEST(ReplyPipelineTest, TheReadIsFreedBeforeTheCompletion) {
  constexpr std::size_t kBig = 32 << 20;
  Fixture f;
  // Newer than the message answered: read, but outside the prompt.
  f.script.history = std::vector<ConversationEntry>{textEntry(11, "user2", std::string(kBig, 'x')),
                                                    textEntry(10, "user1", "first quick")};
  f.script.reply = withText(" ok");
  std::size_t during = 0;
  f.script.onComplete = [&] { during = bytesInUse(); };
  const std::size_t before = bytesInUse();  // the script's own copy of the read included
  f.route(kIncoming);
  EXPECT_EQ(f.record, (Record{"read c1", "complete", "send c1  ok"}));
  EXPECT_LT(during, before + kBig / 2) << "the read's copy is still held";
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
    Counted counted = Counted::kFailed;
  } cases[] = {
      {"own message", from("bot1"), nullptr, {}, Counted::kNowhere},
      {"not a text message", from("user1", "edit"), nullptr, {}, Counted::kNowhere},
      {"a name that differs only in case is another user",
       from("BOT1"),
       nullptr,
       {"read c1", "complete", "send c1  ok"},
       Counted::kAnswered},
      {"the read fails",
       kIncoming,
       [](Fixture& f) { f.script.history = Error("conversation not found"); },
       {"read c1", "log conversation not found"}},
      {"memory runs out while completing: still the reaction",
       kIncoming,
       [](Fixture& f) { f.script.onComplete = [] { throw std::bad_alloc(); }; },
       {"read c1", "complete", "log out of memory while completing", "reaction c1 10 :-1:"}},
      {"memory runs out while reading",
       kIncoming,
       [](Fixture& f) { f.script.onRead = [] { throw std::bad_alloc(); }; },
       {"read c1", "log out of memory while answering a message"}},
      {"anything else thrown",
       kIncoming,
       [](Fixture& f) { f.script.onRead = [] { throw std::runtime_error("boom"); }; },
       {"read c1", "log answering a message failed: boom"}},
      {"something thrown that is no std::exception",
       kIncoming,
       [](Fixture& f) { f.script.onRead = [] { throw 42; }; },
       {"read c1", "log answering a message failed"}},
  };
  for (auto& c : cases) {
    Fixture f;
    f.script.reply = withText(" ok");
    if (c.arrange) c.arrange(f);
    f.route(c.m);
    EXPECT_EQ(f.record, c.record) << c.name;
    f.expectCounted(c.counted, c.name);
  }
}

// --- Runs on one loop among each other ------------------------------------------------------

// The body of the prompt's last line, the message answered ("u: <body>\n").
std::string lastBody(const std::string& prompt) {
  const std::size_t line = prompt.rfind('\n', prompt.size() - 2) + 1;
  const std::size_t body = prompt.find(": ", line) + 2;
  return prompt.substr(body, prompt.size() - 1 - body);
}

// " re <body>" after `delay`, recorded when it ends.
ValueTask<CompletionResult> completedAfter(EventLoop& loop, Record& record, Clock::duration delay,
                                           std::string body) {
  co_await loop.sleep(delay);
  record.push_back("completed " + body);
  co_return withText(" re " + body);
}

ChatMessage message(std::uint64_t id, std::string conversation, std::string body) {
  return {.id = id,
          .conversationId = std::move(conversation),
          .senderUsername = "u",
          .contentType = "text",
          .body = std::move(body)};
}

ConversationEntry entryOf(const ChatMessage& m) {
  return {.message = m};
}

// The completions and posts of `record`, in order.
Record endsAndPosts(const Record& record) {
  Record kept;
  for (const auto& line : record) {
    if (line.starts_with("completed ") || line.starts_with("send ") ||
        line.starts_with("reaction ")) {
      kept.push_back(line);
    }
  }
  return kept;
}

// Runs of one conversation whose completions end out of order post in the order their turns
// were taken; another conversation's run posts as soon as it can, while they are still out.
TEST(ReplyPipelineTest, PostsFollowTheTurnsWhateverOrderTheCompletionsEndIn) {
  Fixture f;
  PostOrder order(*f.loop);
  const ChatMessage one = message(1, "c1", "one"), two = message(2, "c1", "two"),
                    three = message(3, "c1", "three"), other = message(4, "c2", "other");
  f.script.history =
      std::vector<ConversationEntry>{entryOf(other), entryOf(three), entryOf(two), entryOf(one)};
  const std::map<std::string, Clock::duration> took = {
      {"one", 20ms}, {"two", 30ms}, {"three", 10ms}, {"other", 5ms}};
  f.completion.replyFor = [&](const std::string& prompt) {
    const std::string body = lastBody(prompt);
    return completedAfter(*f.loop, f.record, took.at(body), body);
  };
  std::vector<Task> runs;
  for (const ChatMessage* m : {&one, &two, &three, &other}) {
    runs.push_back(f.pipeline.routeMessage(*m, order.take(m->conversationId)));
  }
  ASSERT_TRUE(turnUntil(*f.loop, [&] {
    return std::all_of(runs.begin(), runs.end(), [](const Task& t) { return t.done(); });
  }));
  EXPECT_EQ(endsAndPosts(f.record),
            (Record{"completed other", "send c2  re other", "completed three", "completed one",
                    "send c1  re one", "completed two", "send c1  re two", "send c1  re three"}));
  EXPECT_EQ(f.counts.answered, 4u);
  EXPECT_EQ(f.counts.inFlight, 0u);
  EXPECT_EQ(order.conversationsHeld(), 0u);
  EXPECT_EQ(f.loop->timersArmed(), 0u);
}

// A run destroyed while it waits for its turn passes the turn on: the next run posts, the
// destroyed one never does and is counted as failed, and nothing of it stays on the loop.
TEST(ReplyPipelineTest, ARunDestroyedWhileItWaitsForItsTurnLetsTheNextOnePost) {
  Fixture f;
  PostOrder order(*f.loop);
  const ChatMessage one = message(1, "c1", "one"), two = message(2, "c1", "two"),
                    three = message(3, "c1", "three");
  f.script.history = std::vector<ConversationEntry>{entryOf(three), entryOf(two), entryOf(one)};
  const std::map<std::string, Clock::duration> took = {{"one", 60ms}, {"two", 1ms}, {"three", 2ms}};
  f.completion.replyFor = [&](const std::string& prompt) {
    const std::string body = lastBody(prompt);
    return completedAfter(*f.loop, f.record, took.at(body), body);
  };
  Task first = f.pipeline.routeMessage(one, order.take("c1"));
  Task second = f.pipeline.routeMessage(two, order.take("c1"));
  Task third = f.pipeline.routeMessage(three, order.take("c1"));
  const auto completed = [&](const std::string& line) {
    return std::find(f.record.begin(), f.record.end(), line) != f.record.end();
  };
  ASSERT_TRUE(turnUntil(
      *f.loop, [&] { return completed("completed two") && completed("completed three"); }));
  ASSERT_FALSE(first.done()) << "the first run must still be completing";
  EXPECT_EQ(f.loop->timersArmed(), 1u) << "the first run's completion; the waiting runs hold none";

  second = Task();
  EXPECT_EQ(f.counts.failed, 1u);
  EXPECT_EQ(f.counts.inFlight, 2u);
  EXPECT_EQ(f.loop->timersArmed(), 1u);
  EXPECT_EQ(f.loop->deferredScheduled(), 0u);

  ASSERT_TRUE(turnUntil(*f.loop, [&] { return first.done() && third.done(); }));
  EXPECT_EQ(endsAndPosts(f.record), (Record{"completed two", "completed three", "completed one",
                                            "send c1  re one", "send c1  re three"}));
  EXPECT_EQ(f.counts.answered, 2u);
  EXPECT_EQ(f.counts.failed, 1u);
  EXPECT_EQ(f.counts.inFlight, 0u);
  EXPECT_EQ(order.conversationsHeld(), 0u);
  EXPECT_EQ(f.loop->timersArmed(), 0u);
  EXPECT_EQ(f.loop->registrations(), 1u);
}

// Many runs of a few conversations handed to one loop thread from another: every one ends,
// counted as it ended, each conversation's posts in the order of its messages, and nothing
// is left on the loop or in the order.
TEST(ReplyPipelineTest, AThousandRunsOnOneLoopThread) {
  constexpr std::uint64_t kRuns = 1000;
  constexpr std::uint64_t kConversations = 7;
  Fixture f;
  PostOrder order(*f.loop);
  std::vector<ChatMessage> messages;
  std::vector<ConversationEntry> history;  // newest first
  std::uint64_t answered = 0, failed = 0;
  for (std::uint64_t id = 1; id <= kRuns; ++id) {
    ChatMessage m = message(id, "c" + std::to_string(id % kConversations), std::to_string(id));
    if (id % 50 == 0) {
      m.senderUsername = "bot1";  // its own: not answered, counted nowhere
    } else {
      ++(id % 5 == 0 ? failed : answered);
    }
    history.insert(history.begin(), entryOf(m));
    messages.push_back(std::move(m));
  }
  f.script.history = std::move(history);
  f.completion.replyFor = [&](const std::string& prompt) -> ValueTask<CompletionResult> {
    const std::string body = lastBody(prompt);
    const std::uint64_t id = std::stoull(body);
    if (id % 5 == 0) return later<CompletionResult>(*f.loop, 1ms, Error("down"));
    return completedAfter(*f.loop, f.record, std::chrono::milliseconds(id * 37 % 4), body);
  };

  // Touched on the loop thread only.
  std::unordered_map<std::uint64_t, Task> runs;
  std::uint64_t ended = 0;
  std::thread loopThread([&] { EXPECT_TRUE(f.loop->run().ok()); });
  for (const ChatMessage& m : messages) {
    f.loop->post([&] {
      auto [it, added] =
          runs.emplace(m.id, f.pipeline.routeMessage(m, order.take(m.conversationId)));
      it->second.onDone([&, id = m.id] {
        runs.erase(id);
        if (++ended == kRuns) f.loop->stop();
      });
    });
  }
  loopThread.join();

  EXPECT_EQ(ended, kRuns);
  EXPECT_TRUE(runs.empty());
  EXPECT_EQ(f.counts.answered, answered);
  EXPECT_EQ(f.counts.failed, failed);
  EXPECT_EQ(f.counts.inFlight, 0u);
  EXPECT_EQ(order.conversationsHeld(), 0u);
  EXPECT_EQ(f.loop->timersArmed(), 0u);
  EXPECT_EQ(f.loop->registrations(), 1u);
  // Each conversation's posts (the reply or the reaction) in the order of its messages.
  std::map<std::string, std::uint64_t> lastPosted;
  std::uint64_t posts = 0;
  for (const auto& line : f.record) {
    std::uint64_t id = 0;
    std::string conversation;
    if (line.starts_with("send ")) {
      conversation = line.substr(5, line.find(' ', 5) - 5);
      id = std::stoull(line.substr(line.rfind(' ') + 1));
    } else if (line.starts_with("reaction ")) {
      conversation = line.substr(9, line.find(' ', 9) - 9);
      id = std::stoull(line.substr(line.find(' ', 9) + 1));
    } else {
      continue;
    }
    ++posts;
    EXPECT_LT(lastPosted[conversation], id) << line;
    lastPosted[conversation] = id;
  }
  EXPECT_EQ(posts, answered + failed);
}

}  // namespace
}  // namespace replybot
