/*
 * Builds a JSON document by appending to one string, with no tree in between. Calls that start a
 * value first go through beforeValue(), which decides from the open containers and a pending key
 * whether a comma is due, and then append their own text. Keys and string values share the
 * escaping of appendJsonString(). A float that JSON cannot express does not stop the chain of
 * calls; the failure is kept until finish(), which hands out either the text or that error.
 */
#include "common/json_writer.h"

#include <charconv>
#include <cmath>

#include "common/utf8.h"

namespace replybot {
namespace {

constexpr char kHex[] = "0123456789abcdef";
}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  // Room for the text and its two quotes; escapes can still make the string grow beyond this.
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t len = validUtf8SequenceLength(text, i);
      if (len == 0) {
        out.append(kReplacementCharacter);
        ++i;
      } else if (len == 3 && c == 0xE2 && text[i + 1] == '\x80' &&
                 (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
        // A valid length of 3 means both following bytes exist, so reading them stays inside the
        // text.
        out.append(text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
        i += 3;
      } else {
        out.append(text.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '<': out.append("\\u003c"); break;
      case '>': out.append("\\u003e"); break;
      case '&': out.append("\\u0026"); break;
      default:
        if (c < 0x20) {
          const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(esc, sizeof esc);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

// In {"a":1,"b":2}, key "b" finds the object's flag set and writes the comma; the value 2 then
// finds afterKey_ set, clears it and writes none. Outside containers no comma is written.
void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!hasItems_.empty()) {
    if (hasItems_.back()) out_.push_back(',');
    hasItems_.back() = true;
  }
}

JsonWriter& JsonWriter::beginObject() {
  beforeValue();
  out_.push_back('{');
  hasItems_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  out_.push_back('}');
  hasItems_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  beforeValue();
  out_.push_back('[');
  hasItems_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  out_.push_back(']');
  hasItems_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  beforeValue();
  appendJsonString(out_, name);
  out_.push_back(':');
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  beforeValue();
  appendJsonString(out_, text);
  return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t n) {
  beforeValue();
  // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out of
  // room.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
  return *this;
}

JsonWriter& JsonWriter::unsignedInteger(std::uint64_t n) {
  beforeValue();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool b) {
  beforeValue();
  out_.append(b ? "true" : "false");
  return *this;
}

JsonWriter& JsonWriter::null() {
  beforeValue();
  out_.append("null");
  return *this;
}

JsonWriter& JsonWriter::float32(float f) {
  beforeValue();
  if (!std::isfinite(f)) {
    // Only the first failure is kept; later ones leave it as it is.
    if (failure_.empty()) {
      failure_ = std::string("json: unsupported value: ") +
                 (std::isnan(f) ? "NaN" : (f > 0 ? "+Inf" : "-Inf"));
    }
    out_.push_back('0');  // keeps the document well-formed; finish() reports the failure
    return *this;
  }
  // Without a format, to_chars gives the shortest digits that read back as the same float,
  // but pads the exponent printf-style ("1e-07", "1e+08"); drop the sign and zeros it adds.
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, f);
  const std::string_view digits(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = digits.find('e');
  if (e == std::string_view::npos) {
    out_.append(digits);
    return *this;
  }
  out_.append(digits.substr(0, e + 1));
  // "1e-07" becomes "1e-7" and "1e+08" becomes "1e8". The loop over the zeros stops before the
  // last digit, so the exponent is never left empty.
  std::size_t i = e + 1;
  if (digits[i] == '-') out_.push_back(digits[i]);
  if (digits[i] == '-' || digits[i] == '+') ++i;
  while (i + 1 < digits.size() && digits[i] == '0') ++i;
  out_.append(digits.substr(i));
  return *this;
}

// Moves the text out, so it is callable only on an expiring writer, as in std::move(w).finish().
Result<std::string> JsonWriter::finish() && {
  if (!failure_.empty()) return Error(failure_);
  return std::move(out_);
}

}  // namespace replybot
