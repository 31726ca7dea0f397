#include "chattool/chat_tool_link.h"

#include <unistd.h>

#include "chattool/chat_api.h"
#include "chattool/listen_loop.h"
#include "chattool/message_decoder.h"
#include "chattool/subprocess.h"

namespace replybot {
namespace {

constexpr const char* kTool = "keybase";

}  // namespace

ChatToolLink::ChatToolLink() {
  AccountStatus status = queryStatus();
  if (status.loggedIn) username_ = std::move(status.username);
}

Result<std::string> ChatToolLink::runTool(const std::vector<std::string>& arguments) const {
  std::vector<std::string> argv;
  argv.reserve(arguments.size() + 1);
  argv.emplace_back(kTool);
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return runChild(argv);
}

AccountStatus ChatToolLink::queryStatus() const {
  auto out = runTool({"status", "-j"});
  if (!out.ok()) return {};
  return decodeStatusReply(out.value());
}

void ChatToolLink::listen(ChatHandler chatHandler, ErrorHandler errorHandler) const {
  ListenLoop loop({kTool, "chat", "api-listen"}, std::move(chatHandler), std::move(errorHandler));
  loop.run();
  for (;;) pause();  // run() returns only when stopped, and the daemon never stops it
}

Result<std::vector<ConversationEntry>> ChatToolLink::fetchConversation(
    std::string_view conversationId) const {
  auto out = runTool({"chat", "api", "-m", readRequest(conversationId)});
  if (!out.ok()) return out.error();
  return decodeReadReply(out.value());
}

Status ChatToolLink::postMessage(std::string_view conversationId, std::string_view text) const {
  auto out = runTool({"chat", "api", "-m", sendRequest(conversationId, text)});
  if (!out.ok()) return out.error();
  return decodePostReply(out.value());
}

Status ChatToolLink::postReaction(std::string_view conversationId, std::uint64_t messageId,
                                  std::string_view reaction) const {
  auto out = runTool({"chat", "api", "-m", reactionRequest(conversationId, messageId, reaction)});
  if (!out.ok()) return out.error();
  return decodePostReply(out.value());
}

}  // namespace replybot
