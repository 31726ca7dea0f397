#include "chattool/chat_tool_link.h"

#include <unistd.h>

#include <algorithm>
#include <memory>

#include "chattool/chat_api.h"
#include "chattool/listen_loop.h"
#include "chattool/message_decoder.h"
#include "chattool/subprocess.h"

namespace replybot {
namespace {

constexpr const char* kTool = "keybase";
constexpr std::string_view kStatusName = "keybase status";
constexpr std::string_view kApiName = "keybase chat api";
constexpr std::size_t kDecodingBytesPerReplyByte = 3;
// A post's reply is a line of JSON ("message sent" and an id). It has a bound of its own and
// takes nothing of the budget: the post has happened at the service by the time its reply is
// read, and refusing the reply for room that large reads and completion bodies hold would
// log a failure that is none (and, for a reaction, a second line for one message). Posts run
// in slots of the children bound, so these replies together stay within that bound times this.
constexpr std::size_t kPostReplyBytes = 64 * 1024;

}  // namespace

ChatToolLink::ChatToolLink(ChatToolLimits limits)
    : limits_(limits),
      taskRoom_(std::make_shared<const TaskRoomReader>()),
      children_(limits.maxChildren, [room = taskRoom_] { return room->roomForAnotherChild(); }) {
  auto out = statusReply();
  if (!out.ok()) {
    statusFailure_ = out.error();
    return;
  }
  AccountStatus status = decodeStatusReply(out.value());
  if (!status.loggedIn) {
    statusFailure_ = Error("keybase status: not logged in");
  } else if (status.username.empty()) {
    statusFailure_ = Error("keybase status: no username in its reply");
  } else {
    username_ = std::move(status.username);
  }
}

Result<std::string> ChatToolLink::run(const std::vector<std::string>& arguments,
                                      std::chrono::milliseconds timeout, std::string_view name,
                                      ChildPriority priority,
                                      std::chrono::milliseconds startTimeout,
                                      BudgetShare* share) const {
  std::vector<std::string> argv;
  argv.reserve(arguments.size() + 1);
  argv.emplace_back(kTool);
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const bool isPost = priority == ChildPriority::kFinish;
  // Only the status query names itself in an exit failure: that text becomes a start-up
  // line, while the chat API's failures keep the plain texts the log has always had.
  return runChild(children_, argv,
                  {.timeout = timeout,
                   .startTimeout = isPost ? std::chrono::milliseconds(0) : startTimeout,
                   .maxOutputBytes = isPost ? std::min(kPostReplyBytes, limits_.maxReplyBytes)
                                            : limits_.maxReplyBytes,
                   .budget = isPost ? nullptr : limits_.replyBudget,
                   .exitGrace = limits_.exitGrace,
                   .priority = priority,
                   .name = name,
                   .nameExitFailures = name == kStatusName,
                   .share = share});
}

Result<std::string> ChatToolLink::runTool(const std::vector<std::string>& arguments) const {
  return run(arguments, limits_.apiTimeout, kApiName, ChildPriority::kBegin,
             limits_.readStartTimeout);
}

Result<std::string> ChatToolLink::statusReply() const {
  return run({"status", "-j"}, limits_.statusTimeout, kStatusName, ChildPriority::kBegin,
             limits_.statusTimeout);
}

Result<std::string> ChatToolLink::post(const std::string& request) const {
  return run({"chat", "api", "-m", request}, limits_.apiTimeout, kApiName, ChildPriority::kFinish,
             std::chrono::milliseconds(0));
}

AccountStatus ChatToolLink::queryStatus() const {
  auto out = statusReply();
  if (!out.ok()) return {};
  return decodeStatusReply(out.value());
}

void ChatToolLink::listen(ChatHandler chatHandler, ErrorHandler errorHandler,
                          ListenOptions options) const {
  if (!options.roomForRun) {
    options.roomForRun = [room = taskRoom_] { return room->roomForAnotherChild(); };
  }
  if (!options.catchUp) {
    options.catchUp = [this](const std::function<bool()>& stopRequested) {
      return catchUp(stopRequested);
    };
  }
  ListenLoop loop(children_, {kTool, "chat", "api-listen"}, std::move(chatHandler),
                  std::move(errorHandler), std::move(options));
  loop.run();
}

Result<std::vector<ConversationEntry>> ChatToolLink::fetchConversation(
    std::string_view conversationId) const {
  const auto named = [&](Error e) {
    return Error::wrap("read " + std::string(conversationId) + ": ", std::move(e));
  };
  // Declared before the reply, so that it is given back only once the reply is gone.
  BudgetShare share(limits_.replyBudget);
  auto out = readWithin(readRequest(conversationId), share);
  if (!out.ok()) return named(out.error());
  auto entries = decodeReadReply(out.value());
  if (!entries.ok()) return named(entries.error());
  return entries;
}

Result<std::string> ChatToolLink::readWithin(std::string request, BudgetShare& share) const {
  auto out = run({"chat", "api", "-m", std::move(request)}, limits_.apiTimeout, kApiName,
                 ChildPriority::kBegin, limits_.readStartTimeout, &share);
  if (!out.ok()) return out;
  // Decoding holds the reply, the parser's copy of its texts and the decoded copy of theirs:
  // covered as a whole, or many large reads decoded at once pass any budget of their replies.
  if (!share.cover(kDecodingBytesPerReplyByte * out->size())) {
    return Error::wrap(std::string(kApiName) + ": ", share.exhausted());
  }
  return out;
}

Result<std::vector<ConversationSummary>> ChatToolLink::listUnread() const {
  BudgetShare share(limits_.replyBudget);
  auto out = readWithin(listUnreadRequest(), share);
  if (!out.ok()) return out.error();
  return decodeListReply(out.value());
}

Result<std::vector<UnreadMessage>> ChatToolLink::fetchUnread(
    std::string_view conversationId) const {
  BudgetShare share(limits_.replyBudget);
  auto out = readWithin(unreadReadRequest(conversationId), share);
  if (!out.ok()) return out.error();
  return decodeUnreadReply(out.value());
}

CatchUpResult ChatToolLink::catchUp(const std::function<bool()>& stopRequested) const {
  const CatchUpSource source{
      .username = username_,
      .listUnread = [this] { return listUnread(); },
      .readUnread = [this](std::string_view id) { return fetchUnread(id); },
  };
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return replybot::catchUp(source, now.count(), stopRequested);
}

Status ChatToolLink::postMessage(std::string_view conversationId, std::string_view text) const {
  auto out = post(sendRequest(conversationId, text));
  if (!out.ok()) return out.error();
  return decodePostReply(out.value());
}

Status ChatToolLink::postReaction(std::string_view conversationId, std::uint64_t messageId,
                                  std::string_view reaction) const {
  auto out = post(reactionRequest(conversationId, messageId, reaction));
  if (!out.ok()) return out.error();
  return decodePostReply(out.value());
}

}  // namespace replybot
