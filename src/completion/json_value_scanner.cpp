#include "completion/json_value_scanner.h"

#include <array>
#include <cstring>

namespace replybot {

namespace {

bool isJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool isStructural(char c) {
  return c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':' || c == '"';
}

// Bytes that matter inside a container outside strings; everything else is skipped in bulk.
constexpr auto kContainerBytes = [] {
  std::array<bool, 256> t{};
  for (const unsigned char c : std::string_view("\"{}[]")) t[c] = true;
  return t;
}();

}  // namespace

// Scans string contents from p[i] for the closing quote. Returns the index just past it, or
// n when the piece ends first (with `escaped` telling whether it ended inside an escape).
// memchr does the scanning: strings are most of a reply's bytes.
std::size_t JsonValueScanner::skipString(const char* p, std::size_t n, std::size_t i,
                                         bool& closed) {
  closed = false;
  if (escaped_) {
    if (i >= n) return n;
    escaped_ = false;
    ++i;
  }
  while (i < n) {
    const auto* quote = static_cast<const char*>(std::memchr(p + i, '"', n - i));
    const std::size_t q = quote != nullptr ? static_cast<std::size_t>(quote - p) : n;
    if (const auto* bs = static_cast<const char*>(std::memchr(p + i, '\\', q - i))) {
      const std::size_t b = static_cast<std::size_t>(bs - p);
      if (b + 1 >= n) {
        escaped_ = true;
        return n;
      }
      i = b + 2;  // the escaped byte, a quote included, cannot close the string
      continue;
    }
    if (quote == nullptr) return n;
    closed = true;
    return q + 1;
  }
  return n;
}

std::size_t JsonValueScanner::feed(std::string_view piece) {
  const char* p = piece.data();
  const std::size_t n = piece.size();
  std::size_t i = 0;
  while (i < n && state_ != Mode::kDone) {
    switch (state_) {
      case Mode::kLeading: {
        const char c = p[i];
        if (isJsonSpace(c)) {
          ++i;
          break;
        }
        begin_ = offset_ + i;
        ++i;
        if (c == '{' || c == '[') {
          state_ = Mode::kContainer;
          depth_ = 1;
        } else if (c == '"') {
          state_ = Mode::kTopString;
        } else if (isStructural(c)) {
          // Cannot start a value; handing the byte over lets the decoder say so.
          end_ = offset_ + i;
          state_ = Mode::kDone;
        } else {
          state_ = Mode::kScalar;
        }
        break;
      }
      case Mode::kScalar:
        while (i < n && !isJsonSpace(p[i]) && !isStructural(p[i])) ++i;
        if (i < n) {
          end_ = offset_ + i;  // the delimiter is not part of the value
          state_ = Mode::kDone;
        }
        break;
      case Mode::kTopString: {
        bool closed;
        i = skipString(p, n, i, closed);
        if (closed) {
          end_ = offset_ + i;
          state_ = Mode::kDone;
        }
        break;
      }
      case Mode::kContainer: {
        if (inString_) {
          bool closed;
          i = skipString(p, n, i, closed);
          inString_ = !closed;
          break;
        }
        while (i < n && !kContainerBytes[static_cast<unsigned char>(p[i])]) ++i;
        if (i == n) break;
        const char c = p[i++];
        if (c == '"') {
          inString_ = true;
        } else if (c == '{' || c == '[') {
          ++depth_;
        } else if (--depth_ == 0) {
          end_ = offset_ + i;
          state_ = Mode::kDone;
        }
        break;
      }
      case Mode::kDone: break;
    }
  }
  offset_ += i;
  return i;
}

void JsonValueScanner::finish() {
  if (state_ == Mode::kScalar) {
    end_ = offset_;
    state_ = Mode::kDone;
  }
}

}  // namespace replybot
