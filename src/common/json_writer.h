// Compact JSON writing with exact output.
//
// The peers compare nothing, but the bot's requests are fixed byte for byte: members in the
// caller's order, no white space, no line end, and one escaping form for texts:
//   \" and \\; \n \r \t; other characters below U+0020 as \u00xx (lower-case hex);
//   < > & as \u003c \u003e \u0026; U+2028 and U+2029 as \u2028 \u2029;
//   each byte that is not part of valid UTF-8 as U+FFFD (one per offending byte);
//   everything else, '/' and non-ASCII included, as it stands.
//
// The writer places commas and colons itself; the caller only says what comes next and is
// trusted to nest correctly (a key only inside an object, every begin matched by an end).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace replybot {

// Appends `text` to `out` as a quoted JSON string, escaped as described above.
void appendJsonString(std::string& out, std::string_view text);

class JsonWriter {
 public:
  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view name);
  JsonWriter& string(std::string_view text);
  JsonWriter& integer(std::int64_t n);
  JsonWriter& unsignedInteger(std::uint64_t n);
  JsonWriter& boolean(bool b);
  JsonWriter& null();
  // The shortest decimal that reads back as the same 32-bit float ("0" for zero). A NaN or an
  // infinity cannot be written: the writer then remembers the failure, which finish() reports.
  JsonWriter& float32(float f);

  // The document written so far, or the first writing error.
  Result<std::string> finish() &&;

 private:
  void beforeValue();

  std::string out_;
  // One entry per open object or array: whether a member or element was written in it yet.
  std::vector<bool> hasItems_;
  bool afterKey_ = false;
  std::string failure_;
};

}  // namespace replybot
