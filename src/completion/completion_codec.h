// The completion service's wire formats, apart from any transport: the request body, the
// success reply and the error envelope. Internal to the completion module (tests and the
// benchmark use it directly).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "completion/completion_types.h"
#include "completion/json_value_scanner.h"

namespace replybot {

// The JSON form of `params` (members in order, compact). Fails with the writer's error on a
// non-finite float.
Result<std::string> encodeCompletionParams(const CompletionParams& params);

// The body completeOnLoop() sends for `params`: the same, except that "stream" is never written.
Result<std::string> encodeCompletionRequest(const CompletionParams& params);

// Decodes success replies and error envelopes. Holds a parser whose buffers are reused from
// one call to the next, so one decoder must not be used by two threads at once.
class CompletionDecoder {
 public:
  CompletionDecoder();
  ~CompletionDecoder();
  CompletionDecoder(const CompletionDecoder&) = delete;
  CompletionDecoder& operator=(const CompletionDecoder&) = delete;

  // Decodes the first JSON value of `body` and ignores what follows it. A top-level null is
  // an empty result. The error text is the decoder's alone (no prefix).
  Result<CompletionResult> decodeResult(std::string_view body);

  // Decodes exactly one JSON value, already delimited (e.g. by JsonValueScanner).
  Result<CompletionResult> decodeResultValue(std::string_view value);

  // The error envelope {"error":{"status_code":..,"type":..,"message":..}} that must be the
  // whole body; the status is left to the caller. nullopt when the body is anything else.
  std::optional<CompletionServiceError> decodeServiceError(std::string_view body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace replybot
