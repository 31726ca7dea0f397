// Any bytes as the body of a 2xx completion reply, and the same bytes as a stream that
// arrives in pieces of any size.
//
// Input layout: byte 0 sets the largest piece (1..64 bytes), byte 1 seeds the piece sizes,
// the rest is the body. Shorter inputs are all body, fed in one piece.
//
// Checked beyond "no crash, no UB, no leak":
//  - JsonValueScanner finds the same value however the stream is cut, and each feed()
//    accounts for exactly the bytes up to the value's end;
//  - on a body that is one JSON text the scanner delimits exactly that value, and
//    decodeResult() agrees with decoding the text directly;
//  - whatever follows the first value does not change the decoded result;
//  - a top-level null is an empty result.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/json_reader.h"
#include "completion/completion_codec.h"
#include "fuzz/fuzz_check.h"

namespace {

using replybot::CompletionChoice;
using replybot::CompletionDecoder;
using replybot::CompletionResult;
using replybot::JsonValueScanner;
using replybot::Result;

bool isJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Floats by their bits: an out-of-range number may decode as an infinity.
bool sameFloat(float a, float b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

bool sameChoice(const CompletionChoice& a, const CompletionChoice& b) {
  const auto& la = a.logprobs;
  const auto& lb = b.logprobs;
  if (a.text != b.text || a.index != b.index || a.finishReason != b.finishReason) return false;
  if (la.tokens != lb.tokens || la.textOffset != lb.textOffset) return false;
  if (la.tokenLogprobs.size() != lb.tokenLogprobs.size()) return false;
  for (std::size_t i = 0; i < la.tokenLogprobs.size(); ++i) {
    if (!sameFloat(la.tokenLogprobs[i], lb.tokenLogprobs[i])) return false;
  }
  if (la.topLogprobs.size() != lb.topLogprobs.size()) return false;
  for (std::size_t i = 0; i < la.topLogprobs.size(); ++i) {
    const auto& ma = la.topLogprobs[i];
    const auto& mb = lb.topLogprobs[i];
    if (ma.size() != mb.size()) return false;
    for (auto ia = ma.begin(), ib = mb.begin(); ia != ma.end(); ++ia, ++ib) {
      if (ia->first != ib->first || !sameFloat(ia->second, ib->second)) return false;
    }
  }
  return true;
}

bool sameResult(const Result<CompletionResult>& a, const Result<CompletionResult>& b) {
  if (a.ok() != b.ok()) return false;
  if (!a.ok()) return a.error().text() == b.error().text();
  const CompletionResult& ra = a.value();
  const CompletionResult& rb = b.value();
  if (ra.id != rb.id || ra.object != rb.object || ra.created != rb.created ||
      ra.model != rb.model || ra.choices.size() != rb.choices.size()) {
    return false;
  }
  for (std::size_t i = 0; i < ra.choices.size(); ++i) {
    if (!sameChoice(ra.choices[i], rb.choices[i])) return false;
  }
  return true;
}

bool isEmptyResult(const CompletionResult& r) {
  return r.id.empty() && r.object.empty() && r.created == 0 && r.model.empty() && r.choices.empty();
}

// Piece sizes from a tiny deterministic generator, so that a crash reproduces from its input.
class PieceSizes {
 public:
  PieceSizes(std::uint8_t maxByte, std::uint8_t seed)
      : max_(1 + maxByte % 64), state_(0x9E3779B9u ^ (seed * 0x01000193u)) {}
  // 0..max: an empty piece is a legitimate read of nothing.
  std::size_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_ % (max_ + 1);
  }

 private:
  std::size_t max_;
  std::uint32_t state_;
};

struct ScanOutcome {
  bool complete = false;
  bool empty = false;
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const ScanOutcome&) const = default;
};

ScanOutcome outcomeOf(const JsonValueScanner& s) {
  ScanOutcome o;
  o.complete = s.state() == JsonValueScanner::State::kComplete;
  o.empty = s.empty();
  if (o.complete) {
    o.begin = s.begin();
    o.end = s.end();
  }
  return o;
}

// Feeds `body` in pieces and checks what every feed() returns.
ScanOutcome scanInPieces(std::string_view body, PieceSizes sizes, ScanOutcome& beforeFinish) {
  JsonValueScanner scanner;
  std::size_t offset = 0;
  std::size_t emptyPieces = 0;
  while (offset < body.size()) {
    std::size_t n = sizes.next();
    if (n == 0 && ++emptyPieces > 64) n = 1;  // a generator stuck on 0 must still end
    const std::string_view piece = body.substr(offset, n);
    const bool wasComplete = scanner.state() == JsonValueScanner::State::kComplete;
    const std::size_t taken = scanner.feed(piece);
    if (wasComplete) {
      FUZZ_CHECK(taken == 0);
    } else if (scanner.state() == JsonValueScanner::State::kComplete) {
      FUZZ_CHECK(taken <= piece.size());
      FUZZ_CHECK(scanner.end() == offset + taken);
    } else {
      FUZZ_CHECK(taken == piece.size());
    }
    offset += piece.size();
  }
  beforeFinish = outcomeOf(scanner);
  scanner.finish();
  return outcomeOf(scanner);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static CompletionDecoder decoder;

  std::uint8_t maxByte = 255, seed = 0;  // pieces of up to 64 bytes
  std::string_view body(reinterpret_cast<const char*>(data), size);
  if (size >= 2) {
    maxByte = data[0];
    seed = data[1];
    body.remove_prefix(2);
  }

  // The whole body at once.
  JsonValueScanner whole;
  const std::size_t taken = whole.feed(body);
  const ScanOutcome wholeBeforeFinish = outcomeOf(whole);
  FUZZ_CHECK(taken == (wholeBeforeFinish.complete ? whole.end() : body.size()));
  whole.finish();
  const ScanOutcome scanned = outcomeOf(whole);

  ScanOutcome piecesBeforeFinish;
  const ScanOutcome pieces = scanInPieces(body, PieceSizes(maxByte, seed), piecesBeforeFinish);
  FUZZ_CHECK(piecesBeforeFinish == wholeBeforeFinish);
  FUZZ_CHECK(pieces == scanned);

  if (scanned.complete) {
    FUZZ_CHECK(scanned.begin < scanned.end && scanned.end <= body.size());
    for (std::size_t i = 0; i < scanned.begin; ++i) FUZZ_CHECK(isJsonSpace(body[i]));
  }
  if (scanned.empty) {
    for (char c : body) FUZZ_CHECK(isJsonSpace(c));
  }

  const Result<CompletionResult> result = decoder.decodeResult(body);

  // One JSON text (by the reading rule, so also one that simdjson alone refuses): the scanner
  // must find exactly it, white space aside.
  {
    static simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (!replybot::parseJson(parser, body, false, root)) {
      std::size_t first = 0, last = body.size();
      while (isJsonSpace(body[first])) ++first;
      while (isJsonSpace(body[last - 1])) --last;
      FUZZ_CHECK(scanned.complete);
      FUZZ_CHECK(scanned.begin == first);
      FUZZ_CHECK(scanned.end == last);
      CompletionDecoder fresh;
      FUZZ_CHECK(sameResult(result, fresh.decodeResultValue(body)));
      if (root.is_null()) FUZZ_CHECK(result.ok() && isEmptyResult(result.value()));
    }
  }

  // Only the first value counts: replacing what follows it changes nothing.
  if (scanned.complete) {
    std::string cut(body.substr(0, scanned.end));
    cut.append(" }{\"choices\":7");
    FUZZ_CHECK(sameResult(result, decoder.decodeResult(cut)));
  }
  return 0;
}
