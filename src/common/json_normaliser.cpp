#include "common/json_normaliser.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "common/utf8.h"

namespace replybot {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes that stand for themselves inside a string: ASCII from the blank on, but the quote and
// the backslash.
constexpr auto kPlainStringByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// Appends `d` in scientific notation: the shortest digits that read back as `d`, and always an
// exponent, so that a whole number still reads as a double rather than as an integer.
void appendDouble(std::string& out, double d) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  out.append(buf, r.ptr);
}

// One pass over the text: checks the grammar and writes the normalised copy. Containers are
// tracked on an explicit stack, so no depth can exhaust the thread's stack.
class Normaliser {
 public:
  explicit Normaliser(std::string_view in) : in_(in) { out_.text.reserve(in.size()); }

  std::optional<NormalisedJson> run() {
    std::vector<bool> open;  // one entry per open container: true for an object
    skipSpace();
    for (;;) {
      // A value starts here.
      if (at('{') || at('[')) {
        const bool isObject = at('{');
        put(in_[i_++]);
        skipSpace();
        if (at(isObject ? '}' : ']')) {
          put(in_[i_++]);
        } else {
          open.push_back(isObject);
          if (open.size() > out_.depth) out_.depth = open.size();
          if (isObject && !key()) return std::nullopt;
          continue;
        }
      } else if (!scalar()) {
        return std::nullopt;
      }
      // After a value: a separator or the ends of containers, until another value starts.
      for (;;) {
        skipSpace();
        if (open.empty()) {
          if (i_ != in_.size()) return std::nullopt;
          return std::move(out_);
        }
        if (at(',')) {
          put(in_[i_++]);
          skipSpace();
          if (open.back() && !key()) return std::nullopt;
          break;
        }
        if (!at(open.back() ? '}' : ']')) return std::nullopt;
        put(in_[i_++]);
        open.pop_back();
      }
    }
  }

 private:
  bool at(char c) const { return i_ < in_.size() && in_[i_] == c; }
  void put(char c) { out_.text.push_back(c); }

  void skipSpace() {
    while (at(' ') || at('\t') || at('\n') || at('\r')) ++i_;
  }

  // A member's name and its colon, with the white space around the colon.
  bool key() {
    if (!at('"') || !string()) return false;
    skipSpace();
    if (!at(':')) return false;
    put(in_[i_++]);
    skipSpace();
    return true;
  }

  bool scalar() {
    if (at('"')) return string();
    if (at('-') || (i_ < in_.size() && isDigit(in_[i_]))) return number();
    for (const std::string_view word : {"true", "false", "null"}) {
      if (in_.substr(i_, word.size()) == word) {
        out_.text.append(word);
        i_ += word.size();
        return true;
      }
    }
    return false;
  }

  // The code unit of the \uXXXX escape at in_[at], or -1 when there is none.
  int escapedUnit(std::size_t at) const {
    if (at + 6 > in_.size() || in_[at] != '\\' || in_[at + 1] != 'u') return -1;
    int unit = 0;
    for (std::size_t k = at + 2; k < at + 6; ++k) {
      const int h = hexValue(in_[k]);
      if (h < 0) return -1;
      unit = unit * 16 + h;
    }
    return unit;
  }

  bool string() {
    put(in_[i_++]);
    while (i_ < in_.size()) {
      // Most bytes are plain ASCII: copied a run at a time.
      std::size_t end = i_;
      while (end < in_.size() && kPlainStringByte[static_cast<unsigned char>(in_[end])]) ++end;
      out_.text.append(in_.substr(i_, end - i_));
      i_ = end;
      if (i_ == in_.size()) break;
      const unsigned char c = static_cast<unsigned char>(in_[i_]);
      if (c == '"') {
        put(in_[i_++]);
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!escape()) return false;
      } else if (c >= 0x80) {
        const std::size_t len = validUtf8SequenceLength(in_, i_);
        if (len == 0) {
          out_.text.append(kReplacementCharacter);
          ++i_;
        } else {
          out_.text.append(in_.substr(i_, len));
          i_ += len;
        }
      } else {
        put(in_[i_++]);
      }
    }
    return false;  // the text ended inside the string
  }

  bool escape() {
    if (i_ + 1 >= in_.size()) return false;
    const char e = in_[i_ + 1];
    if (e != 'u') {
      if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) return false;
      out_.text.append(in_.substr(i_, 2));
      i_ += 2;
      return true;
    }
    const int unit = escapedUnit(i_);
    if (unit < 0) return false;
    std::size_t len = 6;
    bool paired = unit < 0xD800 || unit > 0xDFFF;
    if (unit <= 0xDBFF && !paired) {
      const int low = escapedUnit(i_ + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        paired = true;
        len = 12;
      }
    }
    // A surrogate without its pair: the escape after a lone high one is read on its own.
    out_.text.append(paired ? in_.substr(i_, len) : std::string_view("\\ufffd"));
    i_ += len;
    return true;
  }

  bool number() {
    const std::size_t start = i_;
    const bool negative = at('-');
    if (negative) ++i_;
    if (at('0')) {
      ++i_;
    } else if (i_ < in_.size() && isDigit(in_[i_])) {
      while (i_ < in_.size() && isDigit(in_[i_])) ++i_;
    } else {
      return false;
    }
    const std::size_t integerEnd = i_;
    bool integer = true;
    if (at('.')) {
      integer = false;
      ++i_;
      if (i_ >= in_.size() || !isDigit(in_[i_])) return false;
      while (i_ < in_.size() && isDigit(in_[i_])) ++i_;
    }
    std::size_t exponentStart = 0;
    if (at('e') || at('E')) {
      integer = false;
      ++i_;
      if (at('+') || at('-')) ++i_;
      exponentStart = i_;
      if (i_ >= in_.size() || !isDigit(in_[i_])) return false;
      while (i_ < in_.size() && isDigit(in_[i_])) ++i_;
    }
    const std::string_view token = in_.substr(start, i_ - start);
    const char* first = token.data();
    const char* last = token.data() + token.size();

    if (integer) {
      std::int64_t s;
      std::uint64_t u;
      if (negative ? std::from_chars(first, last, s).ec == std::errc()
                   : std::from_chars(first, last, u).ec == std::errc()) {
        out_.text.append(token);
        return true;
      }
      // Beyond 64 bits. Rounding may land exactly on the range's end (-2^63), so step past it.
      double d = std::numeric_limits<double>::max();
      if (std::from_chars(first + negative, last, d).ec != std::errc()) {
        d = std::numeric_limits<double>::max();  // more than 308 digits
      }
      if (negative) d = -d;
      if (d == -9223372036854775808.0) d = std::nextafter(d, -std::numeric_limits<double>::max());
      appendDouble(out_.text, d);
      return true;
    }
    double d;
    if (std::from_chars(first, last, d).ec == std::errc()) {
      out_.text.append(token);
      return true;
    }
    // Beyond a double's range one way or the other: the decimal exponent of the first
    // significant digit tells which (above 308 or below -323, nothing in between).
    long long exponent = 0;
    if (exponentStart != 0) {
      for (std::size_t k = exponentStart; k < i_ && exponent < 1'000'000'000; ++k) {
        exponent = exponent * 10 + (in_[k] - '0');
      }
      if (in_[exponentStart - 1] == '-') exponent = -exponent;
    }
    const std::size_t digitsStart = start + (negative ? 1 : 0);
    long long order = 0;
    if (in_[digitsStart] != '0') {
      order = static_cast<long long>(integerEnd - digitsStart);
    } else {
      std::size_t k = integerEnd + 1;  // the fraction, since the integer part is 0
      while (k < in_.size() && in_[k] == '0') ++k;
      order = -static_cast<long long>(k - (integerEnd + 1));
    }
    if (exponent + order > 0) {
      appendDouble(out_.text, negative ? -std::numeric_limits<double>::max()
                                       : std::numeric_limits<double>::max());
    } else {
      out_.text.append(negative ? "-0e0" : "0e0");
    }
    return true;
  }

  std::string_view in_;
  std::size_t i_ = 0;
  NormalisedJson out_;
};

}  // namespace

std::optional<NormalisedJson> normaliseJson(std::string_view text) {
  return Normaliser(text).run();
}

}  // namespace replybot
