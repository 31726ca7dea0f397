// Splitting a child's output stream into lines.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

namespace replybot {

// The longest line, counted with its line feed. A last line without a line feed may hold
// this many bytes too.
constexpr std::size_t kMaxLineBytes = 65536;

// Every line handed out is followed by at least this many readable bytes (of any value), so
// that a JSON parser that reads ahead in blocks can parse it in place.
constexpr std::size_t kLinePadding = 64;

// The line rules, for a reader that owns its reads: an event loop that reads what a
// non-blocking pipe holds and may stop taking lines at any point (back-pressure), leaving the
// rest in the buffer until it asks again.
//
// Use: take pieces with next() until it says kNeedMore, then read at most space().size()
// bytes into space() and commit() them, or finish() at the end of the stream; kEnd once the
// stream has ended and every line has been taken. A line's view is valid until the next call.
class LineSplitter {
 public:
  enum class Kind {
    kLine,      // `line` holds it, without its line feed
    kTooLong,   // a line longer than kMaxLineBytes, skipped up to its line feed; once per line
    kNeedMore,  // no whole line buffered: read more
    kEnd,       // the stream has ended and everything has been handed out
  };
  struct Piece {
    Kind kind;
    std::string_view line;
  };

  LineSplitter();

  Piece next();
  // Where the next read goes; never empty after next() said kNeedMore.
  std::span<char> space();
  void commit(std::size_t bytes);
  void finish() { ended_ = true; }

 private:
  // One byte more than the longest line: a full buffer without a line feed then always means
  // a line that is too long, and a line feed at its last position one that is just too long.
  static constexpr std::size_t kCapacity = kMaxLineBytes + 1;

  std::unique_ptr<char[]> buf_;
  std::size_t begin_ = 0, end_ = 0;  // unread bytes are buf_[begin_, end_)
  std::size_t scan_ = 0;             // no line feed in buf_[begin_, scan_)
  bool skipping_ = false;            // inside a too-long line, up to its line feed
  bool ended_ = false;               // finish() was called
  bool lastTaken_ = false;           // the last line without a line feed was handed out
};

}  // namespace replybot
