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

namespace replybot {

// The JSON form of `params` (members in order, compact). Fails with the writer's error on a
// non-finite float.
Result<std::string> encodeCompletionParams(const CompletionParams& params);

// The body complete() sends for `params`: the same, except that "stream" is never written.
Result<std::string> encodeCompletionRequest(const CompletionParams& params);

// Finds where the first JSON value of a byte stream ends without parsing it, so a reply can
// be decoded as soon as its value is whole even if the connection then goes quiet. Bytes are
// fed in pieces as they arrive. It only delimits: a malformed value is still "complete" and
// left for the decoder to reject.
class JsonValueScanner {
 public:
  enum class State { kNeedMore, kComplete };

  // Scans `piece`, the continuation of everything fed before, and stops at the end of the
  // first value. Returns how many bytes of `piece` belong up to that end (all of them while
  // the value is still open).
  std::size_t feed(std::string_view piece);

  // The stream has ended: a bare scalar ("null", a number) needs a delimiter or the end to be
  // whole, so the end completes it.
  void finish();

  State state() const { return state_ == Mode::kDone ? State::kComplete : State::kNeedMore; }
  // When complete: the value's bytes are [begin(), end()) of the whole stream.
  std::size_t begin() const { return begin_; }
  std::size_t end() const { return end_; }
  // True when nothing but white space was seen.
  bool empty() const { return state_ == Mode::kLeading; }

 private:
  enum class Mode { kLeading, kScalar, kTopString, kContainer, kDone };
  std::size_t skipString(const char* p, std::size_t n, std::size_t i, bool& closed);
  Mode state_ = Mode::kLeading;
  bool inString_ = false;
  bool escaped_ = false;
  std::size_t depth_ = 0;
  std::size_t offset_ = 0;  // bytes of the stream fed so far
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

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
