#include "reply_pipeline.h"

#include <algorithm>
#include <exception>
#include <new>

#include "chattool/chat_tool_link.h"
#include "completion/completion_client.h"

namespace replybot {
namespace {

bool isBlank(std::string_view text) {
  return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

}  // namespace

const std::string& LinkChatSide::username() const {
  return link_.username();
}

Result<std::vector<ConversationEntry>> LinkChatSide::fetchConversation(
    std::string_view conversationId) const {
  return link_.fetchConversation(conversationId);
}

Status LinkChatSide::postMessage(std::string_view conversationId, std::string_view text) const {
  return link_.postMessage(conversationId, text);
}

Status LinkChatSide::postReaction(std::string_view conversationId, std::uint64_t messageId,
                                  std::string_view reaction) const {
  return link_.postReaction(conversationId, messageId, reaction);
}

Result<CompletionResult> ClientCompletionSide::complete(const CompletionParams& params) const {
  return client_.complete(params);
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

Result<std::string> ReplyPipeline::replyText(std::string prompt) const {
  // Memory running out here is a failed completion like any other: the user still gets the
  // reaction that says so.
  try {
    CompletionParams params;
    params.prompt = std::vector<std::string>{std::move(prompt)};
    params.maxTokens = kMaxTokens;
    params.stop = {"\n"};
    auto result = completion_.complete(params);
    if (!result.ok()) return result.error();
    if (result->choices.empty()) return Error("completion returned no choices");
    std::string& text = result->choices.front().text;
    if (isBlank(text)) return Error("completion returned an empty text");
    return std::move(text);
  } catch (const std::bad_alloc&) {
    return Error("out of memory while completing");
  }
}

void ReplyPipeline::fail(const ChatMessage& m, const Error& why, PostTurn& turn) const {
  log_(why);  // before the reaction it explains
  turn.wait();
  const Status reacted = chat_.postReaction(m.conversationId, m.id, kFailureReaction);
  if (!reacted.ok()) log_(Error::wrap("reaction: ", reacted.error()));
}

bool ReplyPipeline::answer(const ChatMessage& m, PostTurn& turn) const {
  std::string prompt;
  {
    auto history = chat_.fetchConversation(m.conversationId);
    if (!history.ok()) {
      log_(history.error());
      return false;
    }
    try {
      prompt = buildPrompt(chat_.username(), historyWindow(history.value(), m.id));
    } catch (const std::bad_alloc&) {
      fail(m, Error("out of memory while completing"), turn);
      return false;
    }
  }  // A read may be many MB: only the prompt made of it is held through the completion.
  auto text = replyText(std::move(prompt));
  if (!text.ok()) {
    fail(m, text.error(), turn);
    return false;
  }
  turn.wait();
  const Status sent = chat_.postMessage(m.conversationId, text.value());
  if (!sent.ok()) log_(Error::wrap("send: ", sent.error()));
  return sent.ok();
}

void ReplyPipeline::routeMessage(const ChatMessage& m, PostTurn turn) const noexcept {
  try {
    if (m.senderUsername == chat_.username()) return;
    if (m.contentType != "text") return;
    if (counts_ == nullptr) {
      (void)answer(m, turn);
      return;
    }
    ++counts_->inFlight;
    // Counted out on every way out of the run, a throw included.
    struct Outcome {
      ReplyCounts& counts;
      bool answered = false;
      ~Outcome() {
        --counts.inFlight;
        ++(answered ? counts.answered : counts.failed);
      }
    } outcome{*counts_};
    outcome.answered = answer(m, turn);
  } catch (const std::bad_alloc&) {
    try {
      log_(Error("out of memory while answering a message"));
    } catch (...) {
      // Nothing more can be done for this message.
    }
  } catch (const std::exception& e) {
    try {
      log_(Error(std::string("answering a message failed: ") + e.what()));
    } catch (...) {
    }
  } catch (...) {
    try {
      log_(Error("answering a message failed"));
    } catch (...) {
    }
  }
}

}  // namespace replybot
