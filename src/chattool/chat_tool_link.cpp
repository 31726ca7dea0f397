#include "chattool/chat_tool_link.h"

#include <unistd.h>

#include <algorithm>
#include <memory>

#include "chattool/chat_api.h"
#include "chattool/loop_child.h"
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

// A reply's decoding as a step for the pool, owning the reply and its share. It has a
// constructor on purpose: g++ 12 destroys twice an aggregate made with braces as an argument
// of a coroutine call inside a co_await.
template <typename T>
class DecodeStep {
 public:
  using Decoder = Result<T> (*)(std::string&);
  DecodeStep(std::string reply, std::unique_ptr<BudgetShare> share, Decoder decode)
      : reply_(std::move(reply)), share_(std::move(share)), decode_(decode) {}
  Result<T> operator()() { return decode_(reply_); }

 private:
  std::string reply_;
  std::unique_ptr<BudgetShare> share_;
  Decoder decode_;
};

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

ChatToolLink::ChatToolLink(ChatToolLimits limits)
    : limits_(limits),
      taskRoom_(std::make_shared<const TaskRoomReader>()),
      children_(
          limits.maxChildren,
          [room = taskRoom_](std::span<const pid_t> started, std::size_t unforked) {
            return room->roomForAnotherChild(started, unforked);
          },
          [room = taskRoom_] { return room->refusals(); }) {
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

std::vector<std::string> ChatToolLink::argvOf(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv;
  argv.reserve(arguments.size() + 1);
  argv.emplace_back(kTool);
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

std::vector<std::string> ChatToolLink::apiArgv(std::string request) {
  return {kTool, "chat", "api", "-m", std::move(request)};
}

ChildLimits ChatToolLink::limitsFor(std::chrono::milliseconds timeout, std::string_view name,
                                    ChildPriority priority, std::chrono::milliseconds startTimeout,
                                    BudgetShare* share) const {
  const bool isPost = priority == ChildPriority::kFinish;
  // Only the status query names itself in an exit failure: that text becomes a start-up
  // line, while the chat API's failures keep the plain texts the log has always had.
  return {.timeout = timeout,
          .startTimeout = isPost ? std::chrono::milliseconds(0) : startTimeout,
          .maxOutputBytes =
              isPost ? std::min(kPostReplyBytes, limits_.maxReplyBytes) : limits_.maxReplyBytes,
          .budget = isPost ? nullptr : limits_.replyBudget,
          .exitGrace = limits_.exitGrace,
          .priority = priority,
          .name = name,
          .nameExitFailures = name == kStatusName,
          .share = share,
          .againAfterRefusals = !isPost};
}

ChildLimits ChatToolLink::readLimits(BudgetShare& share) const {
  return limitsFor(limits_.apiTimeout, kApiName, ChildPriority::kBegin, limits_.readStartTimeout,
                   &share);
}

ChildLimits ChatToolLink::postLimits() const {
  return limitsFor(limits_.apiTimeout, kApiName, ChildPriority::kFinish,
                   std::chrono::milliseconds(0), nullptr);
}

Status ChatToolLink::coverDecoding(BudgetShare& share, std::size_t replyBytes) {
  // Decoding holds the reply, the parser's copy of its texts and the decoded copy of theirs:
  // covered as a whole, or many large reads decoded at once pass any budget of their replies.
  if (!share.cover(kDecodingBytesPerReplyByte * replyBytes)) {
    return Error::wrap(std::string(kApiName) + ": ", share.exhausted());
  }
  return {};
}

Error ChatToolLink::readFailed(std::string_view conversationId, Error why) {
  return Error::wrap("read " + std::string(conversationId) + ": ", std::move(why));
}

Result<std::string> ChatToolLink::statusReply() const {
  return runChild(children_, argvOf({"status", "-j"}),
                  limitsFor(limits_.statusTimeout, kStatusName, ChildPriority::kBegin,
                            limits_.statusTimeout, nullptr));
}

// --- The chat API on the loop ------------------------------------------------------------------

ValueTask<std::string> LoopChatToolLink::readWithin(std::string request, BudgetShare& share) const {
  auto out = co_await runChildOnLoop(
      loop_, link_.children_, ChatToolLink::apiArgv(std::move(request)), link_.readLimits(share));
  if (!out.ok()) co_return out.error();
  if (auto covered = ChatToolLink::coverDecoding(share, out->size()); !covered.ok()) {
    co_return covered.error();
  }
  co_return std::move(out);
}

template <typename T>
ValueTask<T> LoopChatToolLink::decoded(std::string reply, std::unique_ptr<BudgetShare> share,
                                       Result<T> (*decode)(std::string&)) const {
  if (pool_ == nullptr || reply.size() < kPoolDecodeBytes) co_return decode(reply);
  // The step owns the reply and its share: a run destroyed meanwhile leaves both to the pool
  // thread, which gives them up once the decoding is over.
  co_return co_await pool_->run<T>(loop_,
                                   DecodeStep<T>(std::move(reply), std::move(share), decode));
}

ValueTask<std::vector<ConversationEntry>> LoopChatToolLink::fetchConversation(
    std::string conversationId) const {
  // On the heap, so that it can go to the pool with the reply it covers.
  auto share = std::make_unique<BudgetShare>(link_.limits_.replyBudget);
  auto out = co_await readWithin(readRequest(conversationId), *share);
  if (!out.ok()) co_return ChatToolLink::readFailed(conversationId, out.error());
  auto entries = co_await decoded(std::move(out).value(), std::move(share), decodeReadReply);
  if (!entries.ok()) co_return ChatToolLink::readFailed(conversationId, entries.error());
  co_return std::move(entries);
}

ValueTask<std::vector<ConversationSummary>> LoopChatToolLink::listUnread() const {
  auto share = std::make_unique<BudgetShare>(link_.limits_.replyBudget);
  auto out = co_await readWithin(listUnreadRequest(), *share);
  if (!out.ok()) co_return out.error();
  co_return co_await decoded(std::move(out).value(), std::move(share), decodeListReply);
}

ValueTask<std::vector<UnreadMessage>> LoopChatToolLink::fetchUnread(
    std::string conversationId) const {
  auto share = std::make_unique<BudgetShare>(link_.limits_.replyBudget);
  auto out = co_await readWithin(unreadReadRequest(conversationId), *share);
  if (!out.ok()) co_return out.error();
  co_return co_await decoded(std::move(out).value(), std::move(share), decodeUnreadReply);
}

ValueTask<CatchUpResult> LoopChatToolLink::catchUp(std::function<bool()> stopRequested) const {
  LoopCatchUpSource source{
      .username = link_.username(),
      .listUnread = [this] { return listUnread(); },
      .readUnread = [this](std::string id) { return fetchUnread(std::move(id)); },
  };
  co_return co_await catchUpOnLoop(std::move(source), nowMs(), std::move(stopRequested));
}

std::unique_ptr<LoopListen> LoopChatToolLink::listen(RunStarter startRun, ErrorHandler errorHandler,
                                                     LoopListenOptions options) const {
  if (!options.roomForRun) {
    // With the children still starting up counted at their full size, as their starts are.
    options.roomForRun = [&children = link_.children_] { return children.roomForAnother(); };
  }
  if (!options.catchUp) {
    // A drain or a stop destroys the catch-up where it stands: it needs no flag of its own.
    options.catchUp = [this] { return catchUp([] { return false; }); };
  }
  return std::make_unique<LoopListen>(
      loop_, link_.children_, ChatToolLink::argvOf({"chat", "api-listen"}), std::move(startRun),
      std::move(errorHandler), std::move(options));
}

ValueTask<void> LoopChatToolLink::post(std::string request) const {
  auto out = co_await runChildOnLoop(loop_, link_.children_,
                                     ChatToolLink::apiArgv(std::move(request)), link_.postLimits());
  if (!out.ok()) co_return out.error();
  co_return decodePostReply(out.value());
}

ValueTask<void> LoopChatToolLink::postMessage(std::string conversationId, std::string text) const {
  co_return co_await post(sendRequest(conversationId, text));
}

ValueTask<void> LoopChatToolLink::postReaction(std::string conversationId, std::uint64_t messageId,
                                               std::string reaction) const {
  co_return co_await post(reactionRequest(conversationId, messageId, reaction));
}

}  // namespace replybot
