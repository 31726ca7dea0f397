/*
 * Cuts a byte stream into lines inside one fixed buffer. The caller alternates between draining
 * next() and filling space(), then commit(). Handed-out lines point into the buffer, so bytes move
 * only in a later next().
 */
#include "chattool/line_reader.h"

#include <cstring>

namespace replybot {

LineSplitter::LineSplitter() : buf_(std::make_unique<char[]>(kCapacity + kLinePadding)) {}

LineSplitter::Piece LineSplitter::next() {
  char* const buf = buf_.get();
  while (scan_ < end_) {
    const void* p = std::memchr(buf + scan_, '\n', end_ - scan_);
    if (p == nullptr) {
      // Remembered so that the next call searches only newly committed bytes.
      scan_ = end_;
      break;
    }
    const std::size_t newline = static_cast<std::size_t>(static_cast<const char*>(p) - buf);
    const std::size_t lineBegin = begin_;
    begin_ = scan_ = newline + 1;
    if (skipping_) {
      skipping_ = false;
    } else if (newline - lineBegin + 1 > kMaxLineBytes) {
      return {Kind::kTooLong, {}};
    } else {
      return {Kind::kLine, std::string_view(buf + lineBegin, newline - lineBegin)};
    }
  }
  if (begin_ == end_) begin_ = end_ = scan_ = 0;
  if (ended_) {
    // begin_ stays put here, so lastTaken_ is what stops a second handout.
    if (end_ > begin_ && !skipping_ && !lastTaken_) {
      lastTaken_ = true;
      return {Kind::kLine, std::string_view(buf + begin_, end_ - begin_)};
    }
    return {Kind::kEnd, {}};
  }
  if (end_ == kCapacity) {
    // Compacting only when full keeps copies rare, yet leaves room before kNeedMore.
    if (begin_ > 0) {
      std::memmove(buf, buf + begin_, end_ - begin_);
      end_ -= begin_;
      scan_ = end_;
      begin_ = 0;
    } else {
      // A whole buffer without a line feed: the line is too long whatever follows.
      const bool report = !skipping_;
      skipping_ = true;
      // Drops the bytes; skipping_ carries the state across refills, so the line is reported once.
      end_ = scan_ = 0;
      if (report) return {Kind::kTooLong, {}};
    }
  }
  return {Kind::kNeedMore, {}};
}

std::span<char> LineSplitter::space() {
  return {buf_.get() + end_, kCapacity - end_};
}

void LineSplitter::commit(std::size_t bytes) {
  end_ += bytes;
}

}  // namespace replybot
