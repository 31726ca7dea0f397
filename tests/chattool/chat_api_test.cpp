/*
 * Checks the request text for the chat API and the decoding of its replies, without starting a
 * process. The request builders are compared byte for byte with the expected JSON. The decoders
 * get replies of many shapes: reads give entries, posts just a status, lists conversations, and
 * unread reads messages with their send time. Two kinds of failure are told apart throughout: an
 * error the client reports is passed on in its own words, while a reply that cannot be decoded
 * gives an error that starts with json.
 */
#include "chattool/chat_api.h"

#include <gtest/gtest.h>

#include <string>

namespace replybot {
namespace {

TEST(ChatApiRequestTest, ExactBytes) {
  struct Case {
    std::string request;
    std::string expected;
  } cases[] = {
      {readRequest("c0ffee"),
       R"({"Method":"read","Params":{"Options":{"channel":{"name":""},"conversation_id":"c0ffee",)"
       R"("peek":false,"unread_only":false,"fail_offline":false}}})"},
      {readRequest(""),
       R"({"Method":"read","Params":{"Options":{"channel":{"name":""},"peek":false,)"
       R"("unread_only":false,"fail_offline":false}}})"},
      {sendRequest("c1", "hello"),
       R"({"Method":"send","Params":{"Options":{"channel":{"name":""},"conversation_id":"c1",)"
       R"("Message":{"Body":"hello"},"confirm_lumen_send":false}}})"},
      {sendRequest("", ""),
       R"({"Method":"send","Params":{"Options":{"channel":{"name":""},"Message":{"Body":""},)"
       R"("confirm_lumen_send":false}}})"},
      {sendRequest("c1", "100% \"quoted\" \\ {x}\nline <b>&\xE2\x80\xA8\xFF"),
       R"({"Method":"send","Params":{"Options":{"channel":{"name":""},"conversation_id":"c1",)"
       R"("Message":{"Body":"100% \"quoted\" \\ {x}\nline \u003cb\u003e\u0026\u2028)"
       "\xEF\xBF\xBD"
       R"("},"confirm_lumen_send":false}}})"},
      {reactionRequest("c1", 42, ":-1:"),
       R"({"Method":"reaction","Params":{"Options":{"channel":{"name":""},"conversation_id":"c1",)"
       R"("Message":{"Body":":-1:"},"message_id":42,"confirm_lumen_send":false}}})"},
      {reactionRequest("c1", 0, ":-1:"),
       R"({"Method":"reaction","Params":{"Options":{"channel":{"name":""},"conversation_id":"c1",)"
       R"("Message":{"Body":":-1:"},"confirm_lumen_send":false}}})"},
      {unreadReadRequest("c0ffee"),
       R"({"Method":"read","Params":{"Options":{"channel":{"name":""},"conversation_id":"c0ffee",)"
       R"("peek":true,"unread_only":true,"fail_offline":false}}})"},
      {listUnreadRequest(), R"({"Method":"list","Params":{"Options":{"unread_only":true}}})"},
      {reactionRequest("c1", 18446744073709551615u, ":-1:"),
       R"({"Method":"reaction","Params":{"Options":{"channel":{"name":""},"conversation_id":"c1",)"
       R"("Message":{"Body":":-1:"},"message_id":18446744073709551615,"confirm_lumen_send":false}}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.request, c.expected);
}

// Puts each entry in brackets, its message before its error, so that one string shows content,
// number and order. An entry with neither gives [].
std::string entriesSummary(const std::vector<ConversationEntry>& entries) {
  std::string s;
  for (const auto& e : entries) {
    s += "[";
    if (e.message)
      s += e.message->senderUsername + ":" + e.message->contentType + ":" + e.message->body;
    if (e.errorText) s += "error=" + *e.errorText;
    s += "]";
  }
  return s;
}

// A reply needs no result to succeed: null, {} and a missing or null messages list all read as no
// entries, and a null error counts as none. In the long case the reaction has no body and the last
// entry holds nothing, yet both keep their places in the list.
TEST(ChatApiReplyTest, ReadRepliesThatSucceed) {
  struct Case {
    std::string reply;
    std::string entries;
  } cases[] = {
      {"null", ""},
      {" \n null \n", ""},
      {"{}", ""},
      {R"({"result":null})", ""},
      {R"({"result":{}})", ""},
      {R"({"result":{"messages":null}})", ""},
      {R"({"result":{"messages":[]},"error":null})", ""},
      {R"({"result":{"messages":[{"msg":{"id":2,"sender":{"username":"u1"},"content":{"type":"text",)"
       R"("text":{"body":"where are you?"}}}},{"msg":{"id":1,"sender":{"username":"u2"},)"
       R"("content":{"type":"reaction"}}},{"error":"message not available"},{}],)"
       R"("pagination":{"next":"x","previous":"","num":3,"last":true},"offline":false}})"
       "\n",
       "[u1:text:where are you?][u2:reaction:][error=message not available][]"},
      // Members the bot does not read are not checked.
      {R"({"result":{"messages":[],"pagination":"odd","ratelimits":7}})", ""},
  };
  for (auto c : cases) {
    auto entries = decodeReadReply(c.reply);
    // This has to stop the test on failure, because value() below needs a reply that was decoded.
    ASSERT_TRUE(entries.ok()) << "reply: " << c.reply << " error: " << entries.error().text();
    EXPECT_EQ(entriesSummary(entries.value()), c.entries) << "reply: " << c.reply;
  }
}

// An error object gives its message word for word, an empty text when the message is empty or
// absent, and it wins over a result in the same reply. The other cases cannot be decoded: blank or
// cut text, something after the first value, or a wrong type in a member that is read. One bad
// entry fails the whole reply, even when it follows a good one.
TEST(ChatApiReplyTest, RepliesThatFail) {
  struct Case {
    std::string reply;
    std::string error;  // exact text, or "json: ..." for any text of the JSON reader
  } cases[] = {
      {R"({"error":{"code":0,"message":"invalid send v1 options: body cannot be empty"}})",
       "invalid send v1 options: body cannot be empty"},
      {R"({"id":30,"error":{"code":0,"message":"invalid message id '0'"}})",
       "invalid message id '0'"},
      {R"({"error":{"code":5,"message":""}})", ""},
      {R"({"error":{"code":5}})", ""},
      {R"({"result":{"messages":[]},"error":{"message":"both"}})", "both"},
      {"", "json: ..."},
      {"   ", "json: ..."},
      {"{", "json: ..."},
      {R"({"result":{}} {"result":{}})", "json: ..."},
      {R"({"result":{}}x)", "json: ..."},
      {"[]", "json: ..."},
      {"\"ok\"", "json: ..."},
      {"7", "json: ..."},
      {R"({"error":"boom"})", "json: ..."},
      {R"({"error":{"message":7}})", "json: ..."},
      {R"({"result":[]})", "json: ..."},
      {R"({"result":{"messages":{}}})", "json: ..."},
      {R"({"result":{"messages":[7]}})", "json: ..."},
      {R"({"result":{"messages":[{"msg":{"id":"1"}}]}})", "json: ..."},
      {R"({"result":{"messages":[{"msg":{"id":1}},{"msg":{"sender":[]}}]}})", "json: ..."},
      {R"({"result":{"messages":[{"error":7}]}})", "json: ..."},
  };
  for (auto c : cases) {
    // The decoder gets a copy, so the failure messages can quote the reply as the case wrote it,
    // whatever decoding does to the text.
    std::string copy = c.reply;
    auto entries = decodeReadReply(copy);
    ASSERT_FALSE(entries.ok()) << "reply: " << c.reply;
    if (c.error == "json: ...") {
      // The words after the prefix come from the JSON reader, so only the prefix is compared.
      // rfind with position 0 can match at the very start only.
      EXPECT_EQ(entries.error().text().rfind("json: ", 0), 0u)
          << "reply: " << c.reply << " error: " << entries.error().text();
    } else {
      EXPECT_EQ(entries.error().text(), c.error) << "reply: " << c.reply;
    }
  }
}

// The result may have any shape here, even a string. The status depends on the error member and on
// the whole text being JSON, so trailing words fail a reply whose result is good.
TEST(ChatApiReplyTest, PostRepliesLookOnlyAtTheError) {
  struct Case {
    std::string reply;
    bool ok;
    std::string error;
  } cases[] = {
      {R"({"result":{"message":"message sent","id":7,"ratelimits":[]}})", true, ""},
      {R"({"result":"anything"})", true, ""},
      {"null\n", true, ""},
      {R"({"error":null})", true, ""},
      {R"({"error":{"code":0,"message":"invalid v1 method \"xxx\""}})", false,
       "invalid v1 method \"xxx\""},
      {"sent", false, "json: "},
      {R"({"result":{}} trailing)", false, "json: "},
  };
  for (auto c : cases) {
    const Status s = decodePostReply(c.reply);
    EXPECT_EQ(s.ok(), c.ok) << "reply: " << c.reply;
    if (!s.ok()) {
      // Cuts the error to the length of the expected text, which lets json: stand for whatever the
      // reader says after it.
      EXPECT_EQ(s.error().text().substr(0, c.error.size()), c.error) << c.reply;
    }
  }
}

// Replies that are valid JSON however simdjson takes them, and replies that are not: the
// entries read ("entries:" as entriesSummary writes them) or the error's text.
TEST(ChatApiReplyTest, EveryValidJsonReplyIsRead) {
  // more goes behind the messages array but still inside result, which is where a second messages
  // member or a pagination belongs.
  const auto read = [](const std::string& entries, const std::string& more = "") {
    return R"({"result":{"messages":[)" + entries + "]" + more + "}}";
  };
  // body is pasted in raw, so a case can place escapes, line breaks or broken UTF-8 in the string.
  // more lands inside msg, after content.
  const auto text = [](const std::string& body, const std::string& more = "") {
    return R"({"msg":{"id":3,"sender":{"username":"u"},"content":{"type":"text","text":{"body":")" +
           body + "\"}}" + more + "}}";
  };
  // Such an id is valid JSON that does not fit an unsigned 64-bit number: 18446744073709551616 is
  // one above the largest, and the other case is negative. The error names the member by its path.
  const std::string outOfRange =
      "json: cannot decode \"result.messages[].msg.id\": The JSON number is too large or too "
      "small to fit within the requested type.";
  // Broken UTF-8 and lone surrogates inside a string turn into U+FFFD and the read succeeds.
  // Members that are not read may hold numbers no double can take, such as 1e400, or arrays nested
  // 3000 deep. The last four cases are not JSON: a raw line break in a string, a stray byte after
  // the value, a byte order mark before it, and a number that ends at its point.
  struct Case {
    std::string reply;
    std::string outcome;
  } cases[] = {
      {read(text("caf\xC3") + "," + text(R"(\udbff)")),
       "entries:[u:text:caf\xEF\xBF\xBD][u:text:\xEF\xBF\xBD]"},
      {read(R"({"error":"bad \ud800 )"
            "\xFF"
            R"("})"),
       "entries:[error=bad \xEF\xBF\xBD \xEF\xBF\xBD]"},
      {read(text("n", R"(,"sent_at":1e400,"reactions":{"x":123456789012345678901234567890})")),
       "entries:[u:text:n]"},
      {read(text("n"), R"(,"pagination":{"num":1e999},"ratelimits":[)" + std::string(3000, '[') +
                           std::string(3000, ']') + "]"),
       "entries:[u:text:n]"},
      {read(R"({"msg":{"id":18446744073709551616}})"), outOfRange},
      {read(R"({"msg":{"id":-99999999999999999999}})"), outOfRange},
      // The last of duplicated keys wins, "result" and "error" included.
      {read(text("a"), R"(,"messages":[])"), "entries:"},
      {R"({"result":{"messages":[{"error":"old","error":"new"}]},"result":null})", "entries:"},
      {R"({"error":{"message":"old"},"error":null,"result":{"messages":[{"error":"e"}]}})",
       "entries:[error=e]"},
      {R"({"error":null,"error":{"message":"x","message":"last"}})", "last"},
      // Not JSON: the JSON reader's description, as before.
      {read(text("a\nb")), "json: "},
      {read(text("\xFF")) + "\xFF", "json: "},
      {"\xEF\xBB\xBF" + read(text("x")), "json: "},
      {read(text("x"), R"(,"pagination":{"num":1.})"), "json: "},
  };
  for (const auto& c : cases) {
    std::string copy = c.reply;
    auto entries = decodeReadReply(copy);
    // Folds success and failure into one string, so that an error where entries were expected
    // shows up as a plain difference.
    const std::string outcome =
        entries.ok() ? "entries:" + entriesSummary(entries.value()) : entries.error().text();
    if (c.outcome == "json: ") {
      EXPECT_EQ(outcome.rfind(c.outcome, 0), 0u) << "reply: " << c.reply << " -> " << outcome;
    } else {
      // Only the start is quoted, since the deeply nested reply runs to more than 6000 characters.
      EXPECT_EQ(outcome, c.outcome) << "reply: " << c.reply.substr(0, 200);
    }
    // A post reply reads the same text, though nothing of its "result".
    std::string post = c.reply;
    const Status posted = decodePostReply(post);
    // The out-of-range ids lie inside result, which a post does not decode, so they fail a read
    // and pass here. An error from the client and text that is not JSON fail both.
    if (c.outcome.rfind("entries:", 0) == 0 ||
        c.outcome.rfind("json: cannot decode \"result", 0) == 0) {
      EXPECT_TRUE(posted.ok()) << "reply: " << c.reply.substr(0, 200);
    } else {
      EXPECT_FALSE(posted.ok()) << "reply: " << c.reply.substr(0, 200);
    }
  }
}

// Builds close to 3 MB: 5000 entries with 500 bytes of text each, ids falling from 4999 to 0. The
// size and the ids at both ends show that nothing was dropped or turned round.
TEST(ChatApiReplyTest, LargeReadReplyKeepsEveryEntryInOrder) {
  std::string reply = R"({"result":{"messages":[)";
  for (int i = 4999; i >= 0; --i) {
    reply += R"({"msg":{"id":)" + std::to_string(i) +
             R"(,"sender":{"username":"u"},"content":{"type":"text","text":{"body":")" +
             std::string(500, 'x') + R"("}}}})";
    if (i > 0) reply += ",";
  }
  reply += "]}}";
  auto entries = decodeReadReply(reply);
  ASSERT_TRUE(entries.ok()) << entries.error().text();
  ASSERT_EQ(entries->size(), 5000u);
  EXPECT_EQ(entries->front().message->id, 4999u);
  EXPECT_EQ(entries->back().message->id, 0u);
}

TEST(ChatApiReplyTest, ListReplies) {
  struct Case {
    std::string reply;
    std::string expected;  // "id unread active_at_ms member_status;" per conversation, or an error
  } cases[] = {
      // The client's shape, with the members the daemon does not read.
      {R"({"result":{"conversations":[{"id":"c1","channel":{"name":"alice,bot","public":false,)"
       R"("members_type":"impteamnative","topic_type":"chat"},"is_default_conv":false,)"
       R"("unread":true,"active_at":1700000000,"active_at_ms":1700000000123,)"
       R"("member_status":"active","creator_info":{"ctime":1,"username":"alice"}},)"
       R"({"id":"c2","unread":false,"active_at_ms":5}],"offline":false}})"
       "\n",
       "c1 1 1700000000123 active;c2 0 5 -;"},
      {R"({"result":{"conversations":[]}})", ""},
      {R"({"result":{"conversations":null,"offline":true}})", ""},
      {R"({"result":{}})", ""},
      {"null", ""},
      {R"({"result":{"conversations":[{}]}})", " 0 0 -;"},
      {R"({"error":{"code":0,"message":"Keybase isn't running"}})", "error: Keybase isn't running"},
      {"garbage", "error: json"},
      {R"({"result":{"conversations":{}}})", "error: json"},
      {R"({"result":{"conversations":[7]}})", "error: json"},
      {R"({"result":{"conversations":[{"id":7}]}})", "error: json"},
      {R"({"result":{"conversations":[{"id":"c","unread":"yes"}]}})", "error: json"},
      {R"({"result":{"conversations":[{"id":"c","active_at_ms":-1.5}]}})", "error: json"},
      {R"({"result":{"conversations":[{"id":"c","member_status":0}]}})", "error: json"},
  };
  for (const auto& c : cases) {
    std::string copy = c.reply;
    auto list = decodeListReply(copy);
    std::string got;
    if (!list.ok()) {
      got = "error: " + list.error().text();
      // "error: json" is 11 characters long, so this drops the reader's own wording; the client's
      // errors are compared whole.
      if (c.expected == "error: json") got = got.substr(0, 11);
    } else {
      for (const auto& conv : list.value()) {
        got += conv.id + " " + (conv.unread ? "1" : "0") + " " + std::to_string(conv.activeAtMs) +
               " " + conv.memberStatus.value_or("-") + ";";
      }
    }
    EXPECT_EQ(got, c.expected) << "reply: " << c.reply;
  }
}

// Two of the four elements give a message: the one with just an error and the null are skipped.
// The time is taken from sent_at_ms, 1700000001500, and not from sent_at, which counts seconds. A
// message with nothing but an id is kept, with time 0.
TEST(ChatApiReplyTest, UnreadRepliesKeepTheSendTimeAndSkipEntriesWithoutAMessage) {
  std::string reply =
      R"({"result":{"messages":[{"msg":{"id":3,"conversation_id":"c","sender":{"username":"a"},)"
      R"("sent_at":1700000001,"sent_at_ms":1700000001500,"content":{"type":"text",)"
      R"("text":{"body":"new"}}}},{"error":"unable to unbox"},null,{"msg":{"id":2}}],)"
      R"("pagination":{"num":3}}})";
  auto unread = decodeUnreadReply(reply);
  ASSERT_TRUE(unread.ok()) << unread.error().text();
  ASSERT_EQ(unread->size(), 2u);
  EXPECT_EQ((*unread)[0].message, (ChatMessage{3, "c", "a", "text", "new"}));
  EXPECT_EQ((*unread)[0].sentAtMs, 1700000001500);
  EXPECT_EQ((*unread)[1].message.id, 2u);
  EXPECT_EQ((*unread)[1].sentAtMs, 0) << "no time given";

  // A send time of the wrong type is not treated as a missing one: it fails the reply, just as an
  // error from the client does.
  for (std::string bad : {R"({"result":{"messages":[{"msg":{"id":1,"sent_at_ms":"now"}}]}})",
                          R"({"error":{"message":"no such conversation"}})"}) {
    EXPECT_FALSE(decodeUnreadReply(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace replybot
