#include "common/json_normaliser.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <string>

namespace replybot {
namespace {

// simdjson's own reading of `text`, written back compactly.
std::string plainlyParsed(const std::string& text) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (const auto err = parser.parse(text).get(root)) {
    return std::string("error: ") + simdjson::error_message(err);
  }
  return simdjson::to_string(root);
}

}  // namespace

// Clean input is never rewritten: the copy is the text without its white space, and simdjson
// reads the same value from both.
TEST(JsonNormaliserTest, CleanTextLosesOnlyItsWhiteSpace) {
  const std::string texts[] = {
      R"({"id":17,"a":[1,-2.5e-3,true,null,{"b":"\u00e9\ud83d\ude00\"\\"}],"c":{}})",
      "  [ ]  ",
      "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"",
      "[18446744073709551615, -9223372036854775808, 1.7976931348623157e308, 0e0]",
  };
  for (const auto& text : texts) {
    const auto n = normaliseJson(text);
    ASSERT_TRUE(n.has_value()) << text;
    std::string compact = text;
    std::erase(compact, ' ');
    EXPECT_EQ(n->text, compact) << text;
    EXPECT_EQ(plainlyParsed(n->text), plainlyParsed(text)) << text;
  }
  EXPECT_EQ(normaliseJson("1")->depth, 0u);
  EXPECT_EQ(normaliseJson(R"([{"a":[]},[[1]]])")->depth, 3u);
}

}  // namespace replybot
