// Where the first JSON value of a byte stream ends, found without parsing it.
#pragma once

#include <cstddef>
#include <string_view>

namespace replybot {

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

}  // namespace replybot
