// The JSON grammar of RFC 8259, checked by hand, for the texts that simdjson refuses although
// they are JSON (json_reader.h). One pass over the text checks the grammar and writes a copy
// that simdjson reads:
//   - a byte inside a string that is not part of valid UTF-8 becomes U+FFFD, one per byte,
//     as JsonWriter writes such bytes;
//   - an escaped surrogate without its pair (\ud800 alone, \udc00 alone) becomes U+FFFD;
//   - an integer beyond the 64-bit range becomes a double of about its value, never inside
//     that range, and a number beyond a double's range becomes the largest finite double of
//     its sign; so a reader of an integer finds it out of range (getJsonInteger) and a
//     reader of a float finds a number too large for a float.
// Everything else is copied as it stands, but the white space between tokens, which is left
// out. Containers are tracked on an explicit stack, so no depth can exhaust the thread's stack.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace replybot {

// `text` with the replacements above, and the deepest nesting of containers in it (0 for a
// scalar), which the parser's depth limit must allow. nullopt when `text` is not one JSON
// text by the grammar: one value, JSON white space around it, nothing else.
struct NormalisedJson {
  std::string text;
  std::size_t depth = 0;
};
std::optional<NormalisedJson> normaliseJson(std::string_view text);

}  // namespace replybot
