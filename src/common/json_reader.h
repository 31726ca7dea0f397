// Reading the JSON that comes from outside: the Keybase client's replies and listen lines, the
// completion service's bodies. Every decoder of outside JSON parses through parseJson() and
// looks members up through jsonMembers(), so all of them read the same texts the same way.
//
// The reading rule: a text that is JSON by RFC 8259's grammar is read as JSON. simdjson refuses
// some such texts, so parseJson() parses with simdjson first (clean input costs that one parse
// and nothing more) and only when simdjson refuses a text for a reason that valid JSON can
// have, checks the text against the grammar itself and parses a normalised copy
// (json_normaliser.h: bytes that are not UTF-8 and lone surrogates become U+FFFD, numbers
// beyond range become doubles that stay beyond it). Nesting deeper than simdjson's default
// limit (1024) raises the parser's limit to the text's depth, which the text's own length
// bounds, until the parser's next parse. What the grammar refuses stays refused, with
// simdjson's first error: raw control characters inside strings, a byte-order mark, bytes
// outside strings that are not JSON, anything after the value.
#pragma once

#include <simdjson.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace replybot {

// Parses `text` as one JSON text: one value, JSON white space around it, nothing else. With
// `padded`, `text` is followed by at least SIMDJSON_PADDING readable bytes (of any value) and
// is parsed in place; otherwise the parser copies it. `root` and everything reached from it
// live in `parser` until its next parse; `text` may go as soon as this returns.
simdjson::error_code parseJson(simdjson::dom::parser& parser, std::string_view text, bool padded,
                               simdjson::dom::element& root);

// For each of `keys`, the value that `object` gives it; when a key occurs more than once, its
// last value wins. nullopt for a key that is absent or whose (last) value is null. One pass over
// the object, so a member costs the same however many keys are asked for.
template <std::size_t N>
using JsonMembers = std::array<std::optional<simdjson::dom::element>, N>;

template <std::size_t N>
JsonMembers<N> jsonMembers(simdjson::dom::object object, const std::string_view (&keys)[N]) {
  JsonMembers<N> found;
  for (const simdjson::dom::key_value_pair field : object) {
    for (std::size_t i = 0; i < N; ++i) {
      if (field.key == keys[i]) {
        found[i] = field.value;
        break;
      }
    }
  }
  for (auto& value : found) {
    if (value && value->is_null()) value.reset();
  }
  return found;
}

// Reads an integer member. Besides simdjson's own checks, a number written as a float (or
// turned into one by parseJson()) that lies beyond the type's range is NUMBER_OUT_OF_RANGE;
// one inside the range stays INCORRECT_TYPE, as simdjson has it.
simdjson::error_code getJsonInteger(simdjson::dom::element value, std::uint64_t& out);
simdjson::error_code getJsonInteger(simdjson::dom::element value, std::int64_t& out);

// The JSON reader's description of a failure: "json: " and simdjson's text for `code`, with
// `cannot decode "<path>": ` between them when the failure is about a member (`path` not
// empty, such as "msg.sender.username" or "choices[].text").
Error jsonError(std::string_view path, simdjson::error_code code);

}  // namespace replybot
