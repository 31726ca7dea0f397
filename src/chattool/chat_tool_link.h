// The bot's whole link to Keybase chat: the `keybase` command-line client, run as child
// processes that exchange JSON text with the bot.
//
// One ChatToolLink is created at start-up and then only read: every operation may be called
// from any number of threads at once, and each call that runs the client runs its own child.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "chattool/chat_message.h"
#include "common/result.h"

namespace replybot {

class ChatToolLink {
 public:
  // Runs the status query once and keeps the username when an account is logged in.
  // Never fails: without a logged-in account (or without a working client) the username
  // stays empty.
  ChatToolLink();

  // The bot's own username; empty when the status query gave none.
  const std::string& username() const { return username_; }

  // Runs `keybase` with `arguments` and returns its whole standard output. Fails when the
  // client cannot be started ("start keybase: ..."), or exits with a status other than 0
  // ("exit status N", "signal: killed"), in which case its output is discarded.
  // No time limit: returns only once the child has ended.
  Result<std::string> runTool(const std::vector<std::string>& arguments) const;

  // `keybase status -j`: never fails; any failure gives an empty username and false.
  AccountStatus queryStatus() const;

  // Keeps one `keybase chat api-listen` running for ever and hands each chat message to
  // `chatHandler` and each decoding failure of the stream to `errorHandler`, every call on a
  // thread of its own, without waiting for it. Never returns.
  [[noreturn]] void listen(ChatHandler chatHandler, ErrorHandler errorHandler) const;

  // The chat API, one run of `keybase chat api -m <request>` each. They fail with the run's
  // error, with the JSON reader's description when the reply does not decode, or with the
  // "message" of the reply's "error" object, exactly, when it holds one. No time limit.

  // The conversation's entries, in the client's order (newest first).
  Result<std::vector<ConversationEntry>> fetchConversation(std::string_view conversationId) const;
  Status postMessage(std::string_view conversationId, std::string_view text) const;
  Status postReaction(std::string_view conversationId, std::uint64_t messageId,
                      std::string_view reaction) const;

 private:
  std::string username_;
};

}  // namespace replybot
