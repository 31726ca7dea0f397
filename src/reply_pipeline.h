// The reply pipeline: what the daemon does with one incoming chat message, as a run on the
// event loop (common/event_loop.h). It reads the conversation, builds a prompt from the window
// of entries that ends at the message, asks for a completion and posts its text, or, when the
// completion fails, logs why and puts the ":-1:" reaction on the message. Every message it
// answers ends in a reply, a reaction or a log line: a failed post is logged too, and so is
// anything thrown on the way. Its posts follow the conversation's order: each waits for its
// turn, a PostTurn (chattool/post_order.h).
//
// The pipeline reaches the chat and the completion service through the two small awaitable
// interfaces below, so that tests drive it with fakes; the daemon hands it adapters of the
// link (LoopChatToolLink) and of the client. It keeps no state between runs: any number of
// runs may be in flight at once on the loop, and the two sides must allow that (the real ones
// do).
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
#include "chattool/post_order.h"
#include "common/event_loop.h"
#include "common/result.h"
#include "completion/completion_types.h"

namespace replybot {

class CompletionClient;
class LoopChatToolLink;

inline constexpr std::size_t kHistoryEntries = 20;
inline constexpr std::int64_t kMaxTokens = 80;
inline constexpr std::string_view kFailureReaction = ":-1:";

// What a run needs of the chat, as steps it awaits on the loop thread, each giving a Result
// (ValueTask<void>: a Status). Every argument is taken by value, so a step that is a coroutine
// owns what it was given however it is awaited; the side itself must outlive every step it
// made. Making a step may throw std::bad_alloc (the run logs it as any throw on its way); a
// step that runs must not throw, as ValueTask ends the process then.
class ChatSide {
 public:
  virtual ~ChatSide() = default;
  virtual const std::string& username() const = 0;
  // The conversation's entries, newest first.
  virtual ValueTask<std::vector<ConversationEntry>> fetchConversation(
      std::string conversationId) const = 0;
  virtual ValueTask<void> postMessage(std::string conversationId, std::string text) const = 0;
  virtual ValueTask<void> postReaction(std::string conversationId, std::uint64_t messageId,
                                       std::string reaction) const = 0;
};

// What a run needs of the completion service; as ChatSide.
class CompletionSide {
 public:
  virtual ~CompletionSide() = default;
  virtual ValueTask<CompletionResult> complete(CompletionParams params) const = 0;
};

// The real ones: the link's calls on the loop, and a client made on the pipeline's loop
// (CompletionClient). They hold references, which must outlive them and every step they made.
class LinkChatSide final : public ChatSide {
 public:
  explicit LinkChatSide(const LoopChatToolLink& link) : link_(link) {}
  const std::string& username() const override;
  ValueTask<std::vector<ConversationEntry>> fetchConversation(
      std::string conversationId) const override;
  ValueTask<void> postMessage(std::string conversationId, std::string text) const override;
  ValueTask<void> postReaction(std::string conversationId, std::uint64_t messageId,
                               std::string reaction) const override;

 private:
  const LoopChatToolLink& link_;
};

class ClientCompletionSide final : public CompletionSide {
 public:
  explicit ClientCompletionSide(const CompletionClient& client) : client_(client) {}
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
  // run; `log` must not throw. The runs, the sides' steps and `log` all run on the loop thread.
  ReplyPipeline(const ChatSide& chat, const CompletionSide& completion, Log log,
                ReplyCounts* counts = nullptr)
      : chat_(chat), completion_(completion), log_(std::move(log)), counts_(counts) {}

  // The run for `m`, started at once on the loop thread: it answers `m` unless it is the
  // bot's own message or not a text message. Logs, in one line each: a failed read (and
  // stops), a failed or empty completion (then reacts), a failed post ("send: ...",
  // "reaction: ..."), and anything thrown. `co_await turn` comes before any post, and the
  // turn passes when the run returns (not when its Task goes) or is destroyed.
  // Throws std::bad_alloc only when the run cannot be made at all (`turn` passes then);
  // nothing escapes the run itself. Destroying the Task while the run waits ends it where
  // it stands, counted as failed, its turn passed, nothing left on the loop.
  Task routeMessage(ChatMessage m, PostTurn turn = {}) const;

 private:
  const ChatSide& chat_;
  const CompletionSide& completion_;
  const Log log_;
  ReplyCounts* const counts_;
};

}  // namespace replybot
