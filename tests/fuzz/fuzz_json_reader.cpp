// Any bytes as a JSON text from outside, read by parseJson() (common/json_reader.h).
//
// Checked beyond "no crash, no UB, no leak":
//  - what simdjson reads alone, parseJson() reads the same, and the grammar check agrees that
//    it is JSON and leaves its value as it is;
//  - what the grammar check refuses stays refused, with simdjson's own error;
//  - what it accepts, parseJson() reads, and its copy is a fixed point: normalising the
//    copy again changes nothing;
//  - reading in place (padded) and from a copy give the same.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json_normaliser.h"
#include "common/json_reader.h"
#include "fuzz/fuzz_check.h"

namespace {

// The outcome of one parse: the value written back compactly, or the error's name.
std::string outcome(simdjson::error_code err, simdjson::dom::element root) {
  if (err) return std::string("error: ") + simdjson::error_message(err);
  return simdjson::to_string(root);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  static simdjson::dom::parser plainParser;
  simdjson::dom::element root;
  const simdjson::error_code plainErr = plainParser.parse(text.data(), text.size()).get(root);
  const std::string plain = outcome(plainErr, root);

  static simdjson::dom::parser readerParser;
  const simdjson::error_code readErr = replybot::parseJson(readerParser, text, false, root);
  const std::string read = outcome(readErr, root);

  std::string padded(text);
  padded.append(simdjson::SIMDJSON_PADDING, '"');
  simdjson::dom::parser inPlaceParser;
  const std::string inPlace = outcome(
      replybot::parseJson(inPlaceParser, std::string_view(padded).substr(0, size), true, root),
      root);
  FUZZ_CHECK(inPlace == read);

  const auto normalised = replybot::normaliseJson(text);
  if (!plainErr) {
    FUZZ_CHECK(read == plain);
    FUZZ_CHECK(normalised.has_value());
  }
  if (!normalised) {
    FUZZ_CHECK(plainErr);
    FUZZ_CHECK(read == plain);
    return 0;
  }
  FUZZ_CHECK(!readErr);
  const auto again = replybot::normaliseJson(normalised->text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->text == normalised->text);
  FUZZ_CHECK(again->depth == normalised->depth);
  simdjson::dom::parser copyParser;
  FUZZ_CHECK(outcome(replybot::parseJson(copyParser, normalised->text, false, root), root) == read);
  return 0;
}
