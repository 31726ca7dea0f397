// Any bytes as a text the bot writes into a request: a chat message body, a prompt, a stop
// sequence. The writer must always produce a valid JSON string, whatever the bytes.
//
// Checked against references written here, independently of the writer:
//  - the output parses as one JSON string whose value is the input with every byte that is
//    not part of well-formed UTF-8 (RFC 3629) replaced by U+FFFD, one per such byte;
//  - the output is byte for byte the one escaping form the requests use, which in
//    particular leaves no raw control byte, no raw < > &, and no raw U+2028 / U+2029;
//  - appendJsonString() only appends, and JsonWriter keys and values use the same form.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json_writer.h"
#include "fuzz/fuzz_check.h"

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Whether s[i..] starts with U+2028 or U+2029 (E2 80 A8 / E2 80 A9). Byte tests rather than
// substring compares: the harness is instrumented too, and compares per byte are slow.
bool lineSeparatorAt(std::string_view s, std::size_t i) {
  return s[i] == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
         (s[i + 2] == '\xA8' || s[i + 2] == '\xA9');
}

// Decodes each sequence by its bit pattern and rejects it by the code point it gives:
// overlong, a surrogate, or beyond U+10FFFF. A rejected lead byte is replaced alone and
// decoding resumes at the next byte, so each stray continuation byte is replaced too.
std::string replaceInvalidUtf8(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto lead = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (lead < 0x80) {
      len = 1, cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      len = 2, cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      len = 3, cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      len = 4, cp = lead & 0x07;
    }
    bool valid = len != 0 && i + len <= s.size();
    for (std::size_t k = 1; valid && k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (valid && (cp < kSmallest[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)) {
      valid = false;
    }
    if (valid) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append(kReplacement);
      ++i;
    }
  }
  return out;
}

// The requests' escaping of an already well-formed UTF-8 text, quotes included.
std::string quoteValidUtf8(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (lineSeparatorAt(s, i)) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string expected = replaceInvalidUtf8(text);

  constexpr std::string_view kBefore = "[1,";
  std::string out(kBefore);
  replybot::appendJsonString(out, text);
  FUZZ_CHECK(out.substr(0, kBefore.size()) == kBefore);
  const std::string_view quoted = std::string_view(out).substr(kBefore.size());

  for (std::size_t i = 0; i < quoted.size(); ++i) {
    const auto c = static_cast<unsigned char>(quoted[i]);
    FUZZ_CHECK(c >= 0x20 && c != '<' && c != '>' && c != '&');
    FUZZ_CHECK(!lineSeparatorAt(quoted, i));
  }
  FUZZ_CHECK(quoted == quoteValidUtf8(expected));

  static simdjson::dom::parser parser;
  std::string_view decoded;
  FUZZ_CHECK(!parser.parse(quoted.data(), quoted.size(), true).get_string().get(decoded));
  FUZZ_CHECK(decoded == expected);

  // The writer: the text as a key and as a value.
  replybot::JsonWriter writer;
  writer.beginObject().key(text).string(text).endObject();
  const auto doc = std::move(writer).finish();
  FUZZ_CHECK(doc.ok());
  FUZZ_CHECK(doc.value() == "{" + std::string(quoted) + ":" + std::string(quoted) + "}");
  simdjson::dom::object obj;
  FUZZ_CHECK(!parser.parse(doc.value()).get_object().get(obj));
  FUZZ_CHECK(obj.size() == 1);
  for (auto field : obj) {
    FUZZ_CHECK(field.key == expected);
    FUZZ_CHECK(!field.value.get_string().get(decoded));
    FUZZ_CHECK(decoded == expected);
  }
  return 0;
}
