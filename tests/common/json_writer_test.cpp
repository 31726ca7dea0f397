/*
 * Pins the exact text that appendJsonString() and JsonWriter produce. Strings go through a small
 * helper into an empty buffer, while the writer is driven by chained calls and then given up to
 * finish(), which yields either the text or an error. Whole outputs are compared, so a changed
 * escape, separator or number form fails here even where the result would still be valid JSON.
 */
#include "common/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace replybot {
namespace {

std::string jsonQuoted(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

TEST(JsonStringTest, EscapesInTheOneFixedForm) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"plain / text", R"("plain / text")"},
      {"quote\" backslash\\", R"("quote\" backslash\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\b\f", R"("\u0008\u000c")"},
      {"<a href=x>&amp;", R"("\u003ca href=x\u003e\u0026amp;")"},
      {"100% {}", R"("100% {}")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      // Invalid UTF-8: one replacement per offending byte, valid neighbours kept.
      {"a\xFFz", "\"a\xEF\xBF\xBDz\""},
      {"\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // truncated sequence
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong '/'
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // > U+10FFFF
      {"\xE2\x80\xA8\xE2\x80", "\"\\u2028\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real U+FFFD stays as it is
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonQuoted(c.in), c.out) << "input: " << testing::PrintToString(c.in);
  }
}

TEST(JsonWriterTest, PlacesSeparatorsAndNothingElse) {
  // 18446744073709551615 is the largest 64-bit unsigned value and would not fit a signed one,
  // hence the separate call for it.
  JsonWriter w;
  w.beginObject()
      .key("a")
      .beginArray()
      .integer(-1)
      .unsignedInteger(18446744073709551615u)
      .boolean(true)
      .null()
      .endArray()
      .key("b")
      .beginObject()
      .endObject()
      .key("c")
      .beginArray()
      .endArray()
      .key("d")
      .beginObject()
      .key("e")
      .string("f")
      .endObject()
      .endObject();
  auto out = std::move(w).finish();
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value(),
            R"({"a":[-1,18446744073709551615,true,null],"b":{},"c":[],"d":{"e":"f"}})");
}

TEST(JsonWriterTest, FloatsAreShortestRoundTrip) {
  struct Case {
    float in;
    const char* out;
  } cases[] = {
      {0.0f, "0"},
      {1.0f, "1"},
      {-2.5f, "-2.5"},
      {0.1f, "0.1"},
      {0.7f, "0.7"},
      {1e-7f, "1e-7"},
      {1.5e-10f, "1.5e-10"},
      {1e8f, "1e8"},
      {3.4028235e38f, "3.4028235e38"},
      {16777216.0f, "16777216"},
  };
  for (const auto& c : cases) {
    JsonWriter w;
    w.float32(c.in);
    auto out = std::move(w).finish();
    ASSERT_TRUE(out.ok()) << c.in;
    EXPECT_EQ(out.value(), c.out) << "input: " << c.in;
    // Shortest must not mean lossy: 0.1f is written as 0.1, and reading that as a float gives the
    // same value again.
    EXPECT_EQ(std::stof(out.value()), c.in) << "does not read back: " << out.value();
  }
}

TEST(JsonWriterTest, NonFiniteFloatIsAWritingError) {
  for (float f : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                  -std::numeric_limits<float>::infinity()}) {
    JsonWriter w;
    // Valid calls follow the bad float, so the error has to last through them until finish().
    w.beginObject().key("t").float32(f).key("u").float32(1).endObject();
    auto out = std::move(w).finish();
    ASSERT_FALSE(out.ok()) << f;
    EXPECT_NE(out.error().text().find("unsupported value"), std::string::npos)
        << out.error().text();
  }
}

}  // namespace
}  // namespace replybot
