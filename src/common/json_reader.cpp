#include "common/json_reader.h"

#include "common/json_normaliser.h"

namespace replybot {
namespace {

using simdjson::error_code;
using simdjson::dom::element;

// simdjson's refusals that valid JSON can cause; every other one means the text is not JSON.
bool mayBeValidJson(error_code code) {
  switch (code) {
    case simdjson::UTF8_ERROR:    // a byte that is not UTF-8 inside a string
    case simdjson::STRING_ERROR:  // an escaped lone surrogate
    case simdjson::NUMBER_ERROR:  // a number beyond 64-bit integers or doubles
    case simdjson::NUMBER_OUT_OF_RANGE:
    case simdjson::DEPTH_ERROR: return true;
    default: return false;
  }
}

}  // namespace

// The slow path, out of line: only texts that simdjson refused come here.
[[gnu::noinline, gnu::cold]] static error_code parseNormalised(simdjson::dom::parser& parser,
                                                               std::string_view text,
                                                               error_code refusal, element& root) {
  auto normalised = normaliseJson(text);
  if (!normalised) return refusal;
  std::string& copy = normalised->text;
  const std::size_t size = copy.size();
  copy.append(simdjson::SIMDJSON_PADDING, ' ');
  if (normalised->depth > parser.max_depth()) {
    if (const error_code err = parser.allocate(size, normalised->depth + 1)) return err;
  }
  return parser.parse(copy.data(), size, false).get(root);
}

error_code parseJson(simdjson::dom::parser& parser, std::string_view text, bool padded,
                     element& root) {
  // A deep text raised the limit; lower it again, so that which error an invalid text gets
  // never depends on the texts before it, and the memory for the depth goes back.
  if (parser.max_depth() != simdjson::DEFAULT_MAX_DEPTH) {
    if (const error_code err = parser.allocate(parser.capacity(), simdjson::DEFAULT_MAX_DEPTH)) {
      return err;
    }
  }
  const error_code err = parser.parse(text.data(), text.size(), !padded).get(root);
  if (err == simdjson::SUCCESS || !mayBeValidJson(err)) return err;
  return parseNormalised(parser, text, err, root);
}

error_code getJsonInteger(element value, std::uint64_t& out) {
  const error_code err = value.get_uint64().get(out);
  if (err != simdjson::INCORRECT_TYPE || !value.is_double()) return err;
  const double d = value.get_double().value_unsafe();
  return d < 0 || d >= 18446744073709551616.0 ? simdjson::NUMBER_OUT_OF_RANGE : err;
}

error_code getJsonInteger(element value, std::int64_t& out) {
  const error_code err = value.get_int64().get(out);
  if (err != simdjson::INCORRECT_TYPE || !value.is_double()) return err;
  const double d = value.get_double().value_unsafe();
  return d < -9223372036854775808.0 || d >= 9223372036854775808.0 ? simdjson::NUMBER_OUT_OF_RANGE
                                                                  : err;
}

Error jsonError(std::string_view path, error_code code) {
  std::string text = "json: ";
  if (!path.empty()) text.append("cannot decode \"").append(path).append("\": ");
  text.append(simdjson::error_message(code));
  return Error(std::move(text));
}

}  // namespace replybot
