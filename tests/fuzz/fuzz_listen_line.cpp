// Any bytes as one line of the listen stream, decoded the way the listen stream does it: in
// place, with only the promised padding readable behind the line.
//
// Besides "no crash, no UB, no leak" it checks what the rest of the bot relies on:
//  - the outcome does not depend on what the padding holds (in the stream it is the start of
//    the next line, so any byte value);
//  - a summary decoded from the listen stream decodes the same inside a conversation read,
//    since both go through one summary decoder and one reading rule (the text that simdjson
//    writes back of what the rule read is clean JSON, read directly);
//  - a failure names the member it is about.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "chattool/chat_api.h"
#include "chattool/message_decoder.h"
#include "common/json_reader.h"
#include "fuzz/fuzz_check.h"

namespace {

using replybot::ChatMessage;
using replybot::Error;
using replybot::ListenLineOutcome;

// A heap block of exactly the line plus its padding, so that AddressSanitizer reports any
// read past the padding; `filler` is repeated over the padding.
std::unique_ptr<char[]> paddedCopy(const std::uint8_t* data, std::size_t size,
                                   std::string_view filler) {
  const std::size_t total = size + simdjson::SIMDJSON_PADDING;
  std::unique_ptr<char[]> buf(new char[total]);
  if (size != 0) std::memcpy(buf.get(), data, size);
  for (std::size_t i = size; i < total; ++i) buf[i] = filler[(i - size) % filler.size()];
  return buf;
}

bool sameOutcome(const ListenLineOutcome& a, const ListenLineOutcome& b) {
  if (a.index() != b.index()) return false;
  if (const auto* m = std::get_if<ChatMessage>(&a)) return *m == std::get<ChatMessage>(b);
  if (const auto* e = std::get_if<Error>(&a)) return e->text() == std::get<Error>(b).text();
  return true;
}

// The line's "msg" member (its last one, as the decoders take it), re-serialized compactly,
// or empty when there is none to take.
std::string msgMember(const char* line, std::size_t size) {
  static simdjson::dom::parser parser;
  simdjson::dom::element root;
  simdjson::dom::object event;
  if (replybot::parseJson(parser, std::string_view(line, size), true, root) ||
      root.get_object().get(event)) {
    return {};
  }
  static constexpr std::string_view kKeys[] = {"msg"};
  const auto msg = replybot::jsonMembers(event, kKeys)[0];
  return msg ? simdjson::to_string(*msg) : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static replybot::ListenLineDecoder decoder;

  // White space behind the line, as at the end of a stream; and the bytes of a following
  // line, chosen to close strings and containers if the parser ever looked at them.
  const auto quiet = paddedCopy(data, size, " ");
  const auto noisy = paddedCopy(data, size, "\n\"}]\\\",{");

  const ListenLineOutcome outcome = decoder.decode(std::string_view(quiet.get(), size));
  const ListenLineOutcome again = decoder.decode(std::string_view(noisy.get(), size));
  FUZZ_CHECK(sameOutcome(outcome, again));

  if (const auto* e = std::get_if<Error>(&outcome)) {
    // Every failure comes from the summary and says where in it.
    FUZZ_CHECK(e->text().rfind("json: cannot decode \"msg", 0) == 0);
  }

  if (std::holds_alternative<std::monostate>(outcome)) return 0;
  // A chat event with a summary: the same summary inside a read reply must decode alike.
  const std::string msg = msgMember(quiet.get(), size);
  FUZZ_CHECK(!msg.empty());
  std::string reply = R"({"result":{"messages":[{"msg":)" + msg + R"(}],"pagination":null}})";
  auto entries = replybot::decodeReadReply(reply);
  if (const auto* m = std::get_if<ChatMessage>(&outcome)) {
    FUZZ_CHECK(entries.ok());
    FUZZ_CHECK(entries->size() == 1);
    FUZZ_CHECK((*entries)[0].message.has_value());
    FUZZ_CHECK(*(*entries)[0].message == *m);
    FUZZ_CHECK(!(*entries)[0].errorText.has_value());
  } else {
    FUZZ_CHECK(!entries.ok());
  }
  return 0;
}
