// The demo mode of the stand-in `keybase` client (tests/support/fake_keybase.cpp).
//
// When $FAKE_KEYBASE_DIR/demo is a folder, the stand-in keeps a conversation store there
// instead of playing back fixtures for the chat commands (demo_store.h describes the store;
// the demo console, demo_chat.cpp, writes the other users' messages into it):
// - `chat api-listen` (after the stand-in wrote its pid file and took its number) follows the
//   store from its end at start: it writes demo/listener.ready ("<pid>\n", temp file +
//   rename) and then, for every message appended afterwards, in every conversation and from
//   every sender, the listen line {"type":"chat","source":"remote" (or "local" for the
//   account's own),"msg":<the stored summary>,"pagination":{...}} + "\n". It never ends on
//   its own, except when its parent goes away (it is then an orphan nobody reads).
// - `chat api -m` with method "read" answers {"result":{"messages":[{"msg":..},..],
//   "pagination":{..}}} + "\n" with the conversation's stored messages newest first (with
//   "unread_only": true, only those after the account's read marker; without "peek": true,
//   the read moves the marker to the conversation's last message);
//   "list" answers {"result":{"conversations":[{"id":..,"channel":..,"unread":..,
//   "active_at_ms":..,"member_status":"active",..}],"offline":false}} + "\n" (with
//   "unread_only": true, only the unread ones);
//   "send" appends a text message with Params.Options.Message.Body, "reaction" a reaction
//   with that body to Params.Options.message_id (members named exactly so), both from the
//   account named by status.out's "Username" ("bot" if none), and answer
//   {"result":{"message":"message sent","id":N}} + "\n" (a request missing what they need:
//   {"error":{"code":0,"message":..}} + "\n", as the real client reports a bad request).
//   Other methods are left to the stand-in's fixtures.
//
// Built without sanitizers, like the stand-in that links it; the stand-in also supplies the
// project's JSON writer.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace replybot::demo {

// Whether the stand-in whose folder is `keybaseDir` runs in demo mode.
bool inDemoMode(const std::string& keybaseDir);

// The listener. Hands every listen line to `write` as it is due; returns once its parent
// process has gone, or with the error that stopped it.
Status listen(const std::string& keybaseDir, const std::function<void(std::string_view)>& write);

// Whether `method` is one that demo mode answers from the store.
bool answersMethod(std::string_view method);

// The reply to `chat api -m <request>` for a method that answersMethod() accepts; an error
// only when the store cannot be used.
Result<std::string> answerApi(const std::string& keybaseDir, std::string_view method,
                              const std::string& conversationId, std::string_view request);

}  // namespace replybot::demo
