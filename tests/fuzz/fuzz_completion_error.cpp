// Any bytes as the body of a completion reply with a status outside 200..299, read as the
// service's error envelope.
//
// Checked beyond "no crash, no UB, no leak":
//  - the status is never taken from the body (the caller sets it from HTTP);
//  - the decoder's reused parser carries nothing over: decoding right after a success reply
//    gives what a fresh decoder gives;
//  - an accepted envelope is a JSON object or null, and the texts it yields are its own.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_normaliser.h"
#include "common/json_reader.h"
#include "completion/completion_codec.h"
#include "fuzz/fuzz_check.h"

namespace {

using replybot::CompletionDecoder;
using replybot::CompletionServiceError;

bool same(const std::optional<CompletionServiceError>& a,
          const std::optional<CompletionServiceError>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->status == b->status && a->type == b->type && a->message == b->message);
}

char firstNonSpace(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
  }
  return 0;
}

// Whether `text` can have come from `body`: empty (absent or null), or a JSON string in it.
// Only decided without escapes, since then a string's value is its bytes between the quotes,
// each byte that is not UTF-8 read as U+FFFD (as the normalised copy has them).
bool plausiblyFrom(std::string_view body, const std::string& text) {
  if (text.empty() || body.find('\\') != std::string_view::npos) return true;
  const auto normalised = replybot::normaliseJson(body);
  if (!normalised) return false;
  return normalised->text.find('"' + text + '"') != std::string::npos;
}

constexpr std::string_view kSuccess =
    R"({"id":"cmpl-1","object":"text_completion","created":1,"model":"m",)"
    R"("choices":[{"text":"error","index":0,"logprobs":null,"finish_reason":"stop"}]})";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static CompletionDecoder reused;
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  (void)reused.decodeResult(kSuccess);
  const auto envelope = reused.decodeServiceError(body);

  CompletionDecoder fresh;
  FUZZ_CHECK(same(envelope, fresh.decodeServiceError(body)));

  if (envelope) {
    FUZZ_CHECK(envelope->status == 0);
    const char first = firstNonSpace(body);
    FUZZ_CHECK(first == '{' || first == 'n');
    FUZZ_CHECK(plausiblyFrom(body, envelope->type));
    FUZZ_CHECK(plausiblyFrom(body, envelope->message));
    FUZZ_CHECK(envelope->text() == "[0:" + envelope->type + "] " + envelope->message);
  }
  return 0;
}
