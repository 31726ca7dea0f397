// The bot's whole link to Keybase chat: the `keybase` command-line client, run as child
// processes that exchange JSON text with the bot.
//
// One ChatToolLink is created at start-up: it runs the status query, and holds the limits and
// the registry of live children (which takes its own lock, so that a stop may kill them from
// any thread). It is only read afterwards. LoopChatToolLink gives the chat API's calls and the
// listen stream as steps of runs on an event loop, over the link's registry and limits; each
// call that runs the client runs its own child.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chattool/catch_up.h"
#include "chattool/chat_message.h"
#include "chattool/loop_listen.h"
#include "chattool/subprocess.h"
#include "common/decode_pool.h"
#include "common/event_loop.h"
#include "common/memory_budget.h"
#include "common/result.h"
#include "process_limits.h"

namespace replybot {

// The bounds of the link's child runs. The daemon uses the defaults; tests shorten them.
struct ChatToolLimits {
  // `keybase status -j` at creation, and each `keybase chat api` request, from the child's
  // start to its end.
  std::chrono::milliseconds statusTimeout = std::chrono::seconds(30);
  std::chrono::milliseconds apiTimeout = std::chrono::seconds(120);
  // How long a read (a message's, or the catch-up's) may wait for its child to start: for a
  // slot, or for room to start it in. A message whose read cannot start by then is given up with
  // one line; a reply that late answers a conversation that has moved on. Posts and reactions wait
  // as long as it takes: their completion is done, and throwing it away saves nothing.
  std::chrono::milliseconds readStartTimeout = std::chrono::minutes(5);
  // Of one reply. A real read of 1,000 messages is a few MB. A post's reply (a send's, a
  // reaction's) has a bound of 64 KiB of its own, and no share of the budget below.
  std::size_t maxReplyBytes = std::size_t{64} << 20;
  // What replies being collected may hold together; nullptr: no budget beyond the bound above.
  MemoryBudget* replyBudget = nullptr;
  // `keybase` children alive at once, the listener aside: the real client is heavy (a Go
  // program of several threads and tens of MB per run), and every run of it works through the
  // one local Keybase service. A run that needs a child waits for one to end, posts and
  // reactions before reads; 0: no bound.
  std::size_t maxChildren = defaultChildBound();
  // Once a child has exited, how long its output is still read (see ChildLimits::exitGrace).
  std::chrono::milliseconds exitGrace = std::chrono::seconds(1);
};

class LoopChatToolLink;

class ChatToolLink {
 public:
  // Runs the status query once and keeps the username when an account is logged in.
  // Never fails: without a logged-in account (or without a working client) the username
  // stays empty, and statusFailure() says why.
  explicit ChatToolLink(ChatToolLimits limits = {});

  // The bot's own username; empty when the status query gave none.
  const std::string& username() const { return username_; }

  // Why username() is empty: "start keybase: ...", "keybase status: exit status 1",
  // "keybase status: no reply within 30 s", "keybase status: not logged in" or "keybase
  // status: no username in its reply". nullptr when there is a username.
  const Error* statusFailure() const { return statusFailure_ ? &*statusFailure_ : nullptr; }

  // Kills every `keybase` child of the link, the listener included, and every one started
  // later: the last step of a stop that must leave no child behind. Safe from any thread.
  void killAllChildren() const { children_.killAll(); }
  // The threads that start the children of runs on an event loop (ChildRegistry::
  // setSpawnPool); before the first of those runs.
  void useSpawnPool(DecodePool* pool) const { children_.setSpawnPool(pool); }

 private:
  friend class LoopChatToolLink;

  // What a run of the client is given: its argv, and its limits. With a `share`, the reply is
  // collected into it (see ChildLimits::share). A kBegin run waits for its start within
  // `startTimeout`, a kFinish run (a post) as long as it takes, its reply with a bound of its
  // own and no share of the budget.
  static std::vector<std::string> argvOf(const std::vector<std::string>& arguments);
  static std::vector<std::string> apiArgv(std::string request);
  ChildLimits limitsFor(std::chrono::milliseconds timeout, std::string_view name,
                        ChildPriority priority, std::chrono::milliseconds startTimeout,
                        BudgetShare* share) const;
  // A chat API read's (that begins a message's work), and a send's or a reaction's.
  ChildLimits readLimits(BudgetShare& share) const;
  ChildLimits postLimits() const;
  // Once a read's reply of `replyBytes` is in `share`: the rest of the share that decoding it
  // takes, or the budget's refusal ("keybase chat api: replies held in memory would ...").
  static Status coverDecoding(BudgetShare& share, std::size_t replyBytes);
  // "read <conversation id>: <why>"
  static Error readFailed(std::string_view conversationId, Error why);

  // `keybase status -j` within the status query's bound, run blocking: start-up has no loop
  // yet.
  Result<std::string> statusReply() const;

  ChatToolLimits limits_;
  // What the registry asks before it lets a child in under a task limit.
  std::shared_ptr<const TaskRoomReader> taskRoom_;
  // Before the status query, which is its first child.
  mutable ChildRegistry children_;
  std::string username_;
  std::optional<Error> statusFailure_;
};

// The chat API's calls as steps of runs on `loop` (common/event_loop.h), each awaited on the
// loop thread: `Result<std::vector<ConversationEntry>> r = co_await chat.fetchConversation(id);`.
// Each is one run of `keybase chat api -m <request>`, its child started by the link's registry
// (runChildOnLoop, loop_child.h) within the link's limits. A read's reply of kPoolDecodeBytes
// or more is decoded on `pool` while the loop goes on, with its share of the budget; a smaller
// one (and every one without a pool) on the loop thread, where handing it over would cost more
// than decoding it.
//
// They fail when the client cannot be started ("start keybase: ...": only when waiting cannot
// cure it, or the run's time is up; "start keybase: no free slot in time (at most 30 children
// at once)" for a read that cannot start within readStartTimeout), exits with a status other
// than 0 ("exit status N", "signal: killed", then ": " and the end of its standard error when
// it wrote any: "exit status 1: Keybase isn't running"), in which case its output is
// discarded, or passes the chat API's bounds, and is killed: "keybase chat api: no reply
// within 120 s", "keybase chat api: reply larger than 67108864 bytes". They also fail with the
// JSON reader's description when the reply does not decode, or with the "message" of the
// reply's "error" object, exactly, when it holds one. A read's errors name the request: "read
// <conversation id>: exit status 1: ..."; the catch-up's requests' errors are unnamed, as the
// catch-up names them. Posts and reactions wait for a child before any read, and as long as
// it takes.
//
// Every argument is taken by value, so a step may be stored and awaited later. The link, the
// loop and the pool must outlive this object and every step it made. Destroying the awaiting
// run ends its step where it stands (its child killed and reaped, a decode on the pool
// finished there and dropped), leaving nothing on the loop.
class LoopChatToolLink {
 public:
  // Measured by bench/chattool_bench (BM_DecodeReadReplyBySize, BM_DecodePoolRoundTrip): a
  // read reply of 128 KiB takes about 0.33 ms to decode on the loop thread (32 KiB: 0.06 ms),
  // the hand-over to a pool thread and back about 26 us. From here on a read held the loop's
  // other runs up for more than ten hand-overs' worth; below it, a turn is held up for less
  // than a third of a millisecond, and two thread wake-ups per read would cost more than
  // they spare.
  static constexpr std::size_t kPoolDecodeBytes = 128 * 1024;

  LoopChatToolLink(const ChatToolLink& link, EventLoop& loop, DecodePool* pool = nullptr)
      : link_(link), loop_(loop), pool_(pool) {}

  const std::string& username() const { return link_.username(); }

  // The conversation's entries, in the client's order (newest first).
  ValueTask<std::vector<ConversationEntry>> fetchConversation(std::string conversationId) const;
  ValueTask<void> postMessage(std::string conversationId, std::string text) const;
  ValueTask<void> postReaction(std::string conversationId, std::uint64_t messageId,
                               std::string reaction) const;
  // The catch-up's requests: the conversations with unread messages, and one conversation's
  // unread messages, read without moving its read marker.
  ValueTask<std::vector<ConversationSummary>> listUnread() const;
  ValueTask<std::vector<UnreadMessage>> fetchUnread(std::string conversationId) const;
  // One catch-up now (catchUpOnLoop, catch_up.h) through the two above; `stopRequested` is
  // asked on the loop thread.
  ValueTask<CatchUpResult> catchUp(std::function<bool()> stopRequested) const;

  // The listen stream on the loop (loop_listen.h): its listener started by the link's
  // registry, and, unless `options` has its own, the task room asked before each run and a
  // catch-up through this link after each listener start. To be run on the loop thread; it
  // must not outlive this object.
  std::unique_ptr<LoopListen> listen(RunStarter startRun, ErrorHandler errorHandler,
                                     LoopListenOptions options) const;

 private:
  // The read's reply, collected into `share` and covered for its decoding. `share` must be
  // awaited as it is made: it is a reference.
  ValueTask<std::string> readWithin(std::string request, BudgetShare& share) const;
  // `reply` decoded by `decode`, here or on the pool (with `share`, which is given back there
  // once the reply is gone).
  template <typename T>
  ValueTask<T> decoded(std::string reply, std::unique_ptr<BudgetShare> share,
                       Result<T> (*decode)(std::string&)) const;
  ValueTask<void> post(std::string request) const;

  const ChatToolLink& link_;
  EventLoop& loop_;
  DecodePool* const pool_;
};

}  // namespace replybot
