#include "reply_pipeline.h"

#include <algorithm>
#include <exception>
#include <new>
#include <optional>
#include <utility>

#include "chattool/chat_tool_link.h"
#include "completion/completion_client.h"

namespace replybot {
namespace {

bool isBlank(std::string_view text) {
  return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

bool toAnswer(const ChatMessage& m, const std::string& username) {
  return m.senderUsername != username && m.contentType == "text";
}

constexpr std::string_view kOutOfMemoryCompleting = "out of memory while completing";

CompletionParams completionParams(std::string prompt) {
  CompletionParams params;
  params.prompt = std::vector<std::string>{std::move(prompt)};
  params.maxTokens = kMaxTokens;
  params.stop = {"\n"};
  return params;
}

// The text to post, or why there is none: the service's error, no choice, an empty text.
Result<std::string> replyTextOf(Result<CompletionResult> result) {
  if (!result.ok()) return result.error();
  if (result->choices.empty()) return Error("completion returned no choices");
  std::string& text = result->choices.front().text;
  if (isBlank(text)) return Error("completion returned an empty text");
  return std::move(text);
}

Error sendFailed(const Error& why) {
  return Error::wrap("send: ", why);
}

Error reactionFailed(const Error& why) {
  return Error::wrap("reaction: ", why);
}

// Counts one message a run set out to answer, out on every way the run ends: a throw, and a
// run destroyed where it waits, count as failed.
class CountedRun {
 public:
  explicit CountedRun(ReplyCounts* counts) : counts_(counts) {
    if (counts_ != nullptr) ++counts_->inFlight;
  }
  ~CountedRun() {
    if (counts_ == nullptr) return;
    --counts_->inFlight;
    ++(answered ? counts_->answered : counts_->failed);
  }
  CountedRun(const CountedRun&) = delete;
  CountedRun& operator=(const CountedRun&) = delete;

  bool answered = false;

 private:
  ReplyCounts* const counts_;
};

// Logs the exception being handled; only called in a handler.
void logThrown(const ReplyPipeline::Log& log) noexcept {
  try {
    try {
      throw;
    } catch (const std::bad_alloc&) {
      log(Error("out of memory while answering a message"));
    } catch (const std::exception& e) {
      log(Error(std::string("answering a message failed: ") + e.what()));
    } catch (...) {
      log(Error("answering a message failed"));
    }
  } catch (...) {
    // Nothing more can be done for this message.
  }
}

}  // namespace

// The link's and the client's steps are handed on as they are, not awaited here: a step that
// is a coroutine of its own would add a frame per call for nothing.
const std::string& LinkChatSide::username() const {
  return link_.username();
}

ValueTask<std::vector<ConversationEntry>> LinkChatSide::fetchConversation(
    std::string conversationId) const {
  return link_.fetchConversation(std::move(conversationId));
}

ValueTask<void> LinkChatSide::postMessage(std::string conversationId, std::string text) const {
  return link_.postMessage(std::move(conversationId), std::move(text));
}

ValueTask<void> LinkChatSide::postReaction(std::string conversationId, std::uint64_t messageId,
                                           std::string reaction) const {
  return link_.postReaction(std::move(conversationId), messageId, std::move(reaction));
}

ValueTask<CompletionResult> ClientCompletionSide::complete(CompletionParams params) const {
  return client_.completeOnLoop(std::move(params));
}

std::span<const ConversationEntry> historyWindow(const std::vector<ConversationEntry>& history,
                                                 std::uint64_t answeredId) {
  const auto answered = std::find_if(history.begin(), history.end(), [&](const auto& entry) {
    return entry.message && entry.message->id == answeredId;
  });
  const std::size_t start =
      answered == history.end() ? 0 : static_cast<std::size_t>(answered - history.begin());
  return std::span(history).subspan(start, std::min(history.size() - start, kHistoryEntries));
}

std::string buildPrompt(std::string_view username, std::span<const ConversationEntry> window) {
  std::string prompt = "The following is a conversation with an AI assistant named ";
  prompt.append(username).append(
      ". The assistant is helpful, creative, clever, and very friendly.\n\n");
  // The client lists a conversation newest first: written from the window's end back to its
  // start, the conversation reads in the order it was written.
  for (auto entry = window.rbegin(); entry != window.rend(); ++entry) {
    const auto& message = entry->message;
    if (!message || message->contentType != "text") continue;
    prompt.append(message->senderUsername).append(": ").append(message->body).push_back('\n');
  }
  return prompt;
}

// Nothing may leave this body by an exception (Task ends the process then): every call that
// can throw is inside the try. A co_await may stand in a try block, never in a handler, so a
// handler only notes what happened and the run goes on after it.
Task ReplyPipeline::routeMessage(ChatMessage m, PostTurn given) const {
  // A parameter lives as long as the Task; the turn must pass as soon as the run returns.
  PostTurn turn = std::move(given);
  try {
    if (!toAnswer(m, chat_.username())) co_return;
    CountedRun run(counts_);
    std::optional<std::string> prompt;
    {
      auto history = co_await chat_.fetchConversation(m.conversationId);
      if (!history.ok()) {
        log_(history.error());
        co_return;
      }
      try {
        prompt = buildPrompt(chat_.username(), historyWindow(history.value(), m.id));
      } catch (const std::bad_alloc&) {
        // No prompt: the failed completion below, with its reaction.
      }
    }  // A read may be many MB: only the prompt made of it is held through the completion.
    std::optional<Result<std::string>> text;
    if (prompt) {
      try {
        text.emplace(
            replyTextOf(co_await completion_.complete(completionParams(std::move(*prompt)))));
      } catch (const std::bad_alloc&) {
        // Memory running out here is a failed completion like any other: the user still gets
        // the reaction that says so.
      }
    }
    if (!text) text.emplace(Error(std::string(kOutOfMemoryCompleting)));
    if (!text->ok()) {
      log_(text->error());  // before the reaction it explains
      co_await turn;
      const Status reacted =
          co_await chat_.postReaction(m.conversationId, m.id, std::string(kFailureReaction));
      if (!reacted.ok()) log_(reactionFailed(reacted.error()));
      co_return;
    }
    co_await turn;
    const Status sent = co_await chat_.postMessage(m.conversationId, std::move(text->value()));
    if (!sent.ok()) log_(sendFailed(sent.error()));
    run.answered = sent.ok();
  } catch (...) {
    logThrown(log_);
  }
}

}  // namespace replybot
