// The reply pipeline: what the daemon does with one incoming chat message. It reads the
// conversation, builds a prompt from the window of entries that ends at the message, asks for
// a completion and posts its text, or, when the completion fails, logs why and puts the
// ":-1:" reaction on the message. Every message it answers ends in a reply, a reaction or a
// log line: a failed post is logged too, and so is anything thrown on the way.
//
// The pipeline reaches the chat and the completion service through the two small interfaces
// below, so that tests drive it with fakes; the daemon hands it adapters of the real link and
// client. It keeps no state between runs: any number of routeMessage() calls may run at once,
// and the two sides must allow that (the real ones do).
//
// LoopReplyPipeline is the same run as a coroutine on the event loop (common/event_loop.h):
// the same texts, the same order of posts, the same counts, its two sides awaitable ones, its
// turn a LoopTurn (chattool/loop_post_order.h). Both make the prompt with historyWindow() and
// buildPrompt() below and judge the completion's text with the same checks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chattool/chat_message.h"
#include "chattool/loop_post_order.h"
#include "chattool/post_order.h"
#include "common/event_loop.h"
#include "common/result.h"
#include "completion/completion_types.h"

namespace replybot {

class ChatToolLink;
class CompletionClient;
class LoopChatToolLink;

inline constexpr std::size_t kHistoryEntries = 20;
inline constexpr std::int64_t kMaxTokens = 80;
inline constexpr std::string_view kFailureReaction = ":-1:";

// What a run needs of the chat.
class ChatSide {
 public:
  virtual ~ChatSide() = default;
  virtual const std::string& username() const = 0;
  // The conversation's entries, newest first.
  virtual Result<std::vector<ConversationEntry>> fetchConversation(
      std::string_view conversationId) const = 0;
  virtual Status postMessage(std::string_view conversationId, std::string_view text) const = 0;
  virtual Status postReaction(std::string_view conversationId, std::uint64_t messageId,
                              std::string_view reaction) const = 0;
};

// What a run needs of the completion service.
class CompletionSide {
 public:
  virtual ~CompletionSide() = default;
  virtual Result<CompletionResult> complete(const CompletionParams& params) const = 0;
};

// What a run on the loop needs of the chat, as steps it awaits on the loop thread, each
// giving its Result as the blocking side's call does (ValueTask<void>: a Status). Every
// argument is taken by value, so a step that is a coroutine owns what it was given however it
// is awaited; the side itself must outlive every step it made. Making a step may throw
// std::bad_alloc (the run takes that as the blocking pipeline takes a throw of the call); a
// step that runs must not throw, as ValueTask ends the process then.
class LoopChatSide {
 public:
  virtual ~LoopChatSide() = default;
  virtual const std::string& username() const = 0;
  // The conversation's entries, newest first.
  virtual ValueTask<std::vector<ConversationEntry>> fetchConversation(
      std::string conversationId) const = 0;
  virtual ValueTask<void> postMessage(std::string conversationId, std::string text) const = 0;
  virtual ValueTask<void> postReaction(std::string conversationId, std::uint64_t messageId,
                                       std::string reaction) const = 0;
};

// What a run on the loop needs of the completion service; as LoopChatSide.
class LoopCompletionSide {
 public:
  virtual ~LoopCompletionSide() = default;
  virtual ValueTask<CompletionResult> complete(CompletionParams params) const = 0;
};

// The real ones. They hold references: the link and the client must outlive them.
class LinkChatSide final : public ChatSide {
 public:
  explicit LinkChatSide(const ChatToolLink& link) : link_(link) {}
  const std::string& username() const override;
  Result<std::vector<ConversationEntry>> fetchConversation(
      std::string_view conversationId) const override;
  Status postMessage(std::string_view conversationId, std::string_view text) const override;
  Status postReaction(std::string_view conversationId, std::uint64_t messageId,
                      std::string_view reaction) const override;

 private:
  const ChatToolLink& link_;
};

class ClientCompletionSide final : public CompletionSide {
 public:
  explicit ClientCompletionSide(const CompletionClient& client) : client_(client) {}
  Result<CompletionResult> complete(const CompletionParams& params) const override;

 private:
  const CompletionClient& client_;
};

// The real ones on the loop: the link's loop forms, and a client made on the pipeline's loop
// (CompletionClient's loop constructor). They hold references, which must outlive them and
// every step they made.
class LoopLinkChatSide final : public LoopChatSide {
 public:
  explicit LoopLinkChatSide(const LoopChatToolLink& link) : link_(link) {}
  const std::string& username() const override;
  ValueTask<std::vector<ConversationEntry>> fetchConversation(
      std::string conversationId) const override;
  ValueTask<void> postMessage(std::string conversationId, std::string text) const override;
  ValueTask<void> postReaction(std::string conversationId, std::uint64_t messageId,
                               std::string reaction) const override;

 private:
  const LoopChatToolLink& link_;
};

class LoopClientCompletionSide final : public LoopCompletionSide {
 public:
  explicit LoopClientCompletionSide(const CompletionClient& client) : client_(client) {}
  ValueTask<CompletionResult> complete(CompletionParams params) const override;

 private:
  const CompletionClient& client_;
};

// The entries a prompt is made of: up to kHistoryEntries of `history` (newest first), starting
// at the entry of message `answeredId` when the read holds it, so that newer messages the read
// also caught are left out; otherwise the first ones.
std::span<const ConversationEntry> historyWindow(const std::vector<ConversationEntry>& history,
                                                 std::uint64_t answeredId);

// The introduction naming `username`, then one "<sender>: <body>\n" line per text message of
// `window`, oldest first, so that the newest message is the last line, the one to continue.
// Other entries add nothing; nothing is trimmed or escaped.
std::string buildPrompt(std::string_view username, std::span<const ConversationEntry> window);

// How the messages a pipeline set out to answer have ended so far, for the daemon's status
// line. Answered: the reply was posted. Failed: anything else (no read, a failed completion,
// a failed post). Messages it does not answer (its own, not text) count nowhere.
struct ReplyCounts {
  std::atomic<std::uint64_t> answered{0};
  std::atomic<std::uint64_t> failed{0};
  std::atomic<std::uint64_t> inFlight{0};
};

class ReplyPipeline {
 public:
  using Log = std::function<void(const Error&)>;

  // `chat`, `completion`, `log` and `counts` (when given) must outlive the pipeline and every
  // run. `log` must not throw.
  ReplyPipeline(const ChatSide& chat, const CompletionSide& completion, Log log,
                ReplyCounts* counts = nullptr)
      : chat_(chat), completion_(completion), log_(std::move(log)), counts_(counts) {}

  // The chat handler: answers `m` unless it is the bot's own message or not a text message.
  // Logs, in one line each: a failed read (and stops), a failed or empty completion (then
  // reacts), a failed post ("send: ...", "reaction: ..."), and anything thrown. Never throws.
  // Posts its reply or reaction only once `turn` has come (post_order.h), and passes the
  // turn on when it returns.
  void routeMessage(const ChatMessage& m, PostTurn turn = {}) const noexcept;

 private:
  // True when the reply was posted.
  bool answer(const ChatMessage& m, PostTurn& turn) const;
  // The completion of `prompt`, or why there is none to post: the service's error, no choice,
  // an empty text, or memory running out on the way.
  Result<std::string> replyText(std::string prompt) const;
  // Logs `why`, then, once `turn` has come, puts the failure reaction on `m` (and logs when
  // that fails too).
  void fail(const ChatMessage& m, const Error& why, PostTurn& turn) const;

  const ChatSide& chat_;
  const CompletionSide& completion_;
  const Log log_;
  ReplyCounts* const counts_;
};

class LoopReplyPipeline {
 public:
  using Log = ReplyPipeline::Log;

  // As ReplyPipeline's: all of them must outlive the pipeline and every run; `log` must not
  // throw. The runs, the sides' steps and `log` all run on the loop thread.
  LoopReplyPipeline(const LoopChatSide& chat, const LoopCompletionSide& completion, Log log,
                    ReplyCounts* counts = nullptr)
      : chat_(chat), completion_(completion), log_(std::move(log)), counts_(counts) {}

  // ReplyPipeline::routeMessage as a run on the loop, started at once on the loop thread:
  // what it answers, logs, posts and counts is the same. `co_await turn` comes before any
  // post, and the turn passes when the run returns (not when its Task goes) or is destroyed.
  // Throws std::bad_alloc only when the run cannot be made at all (`turn` passes then);
  // nothing escapes the run itself. Destroying the Task while the run waits ends it where
  // it stands, counted as failed, its turn passed, nothing left on the loop.
  Task routeMessage(ChatMessage m, LoopTurn turn = {}) const;

 private:
  const LoopChatSide& chat_;
  const LoopCompletionSide& completion_;
  const Log log_;
  ReplyCounts* const counts_;
};

}  // namespace replybot
