#include "common/json_reader.h"

#include "common/json_normaliser.h"

#include <gtest/gtest.h>

#include <string>

namespace replybot {
namespace {

// What parseJson() makes of `text`: the value written back compactly, or "error: <code>".
std::string parsed(const std::string& text) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (const auto err = parseJson(parser, text, false, root)) {
    return std::string("error: ") + simdjson::error_message(err);
  }
  return simdjson::to_string(root);
}

// Deep texts are long; failure messages show their start.
std::string shown(const std::string& text) {
  return text.size() <= 80 ? text : text.substr(0, 80) + "...";
}

std::string nested(std::size_t depth, const std::string& inner) {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(JsonReaderTest, ValidTextsSimdjsonRefusesAreRead) {
  struct Case {
    std::string text;
    std::string value;  // as simdjson writes it back
  } cases[] = {
      // Bytes that are not UTF-8, one U+FFFD each: a cut two-byte and three-byte character,
      // a stray continuation byte, an overlong form, an encoded surrogate, 0xFF.
      {"\"caf\xC3\"", "\"caf\xEF\xBF\xBD\""},
      {"[\"\xE2\x82\", \"x\"]", "[\"\xEF\xBF\xBD\xEF\xBF\xBD\",\"x\"]"},
      {"\"\x80z\"", "\"\xEF\xBF\xBDz\""},
      {"\"\xC0\xAF\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\"\xED\xA0\x80\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"{\"k\xFF\":\"\xF4\x90\x80\x80\"}",
       "{\"k\xEF\xBF\xBD\":\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"}"},
      // Valid characters around a bad byte stay as they are.
      {"\"\xC3\xA9\xFF\xF0\x9F\x98\x80\"", "\"\xC3\xA9\xEF\xBF\xBD\xF0\x9F\x98\x80\""},
      // Escaped surrogates without their pair; a pair stays one character.
      {R"("\ud800")", "\"\xEF\xBF\xBD\""},
      {R"("\uDC00x")", "\"\xEF\xBF\xBDx\""},
      {R"("\ud83d\u0041")",
       "\"\xEF\xBF\xBD"
       "A\""},
      {R"("\ud83d\ud83d\ude00")", "\"\xEF\xBF\xBD\xF0\x9F\x98\x80\""},
      {R"(["\ud83d\ude00", "\udbff"])", "[\"\xF0\x9F\x98\x80\",\"\xEF\xBF\xBD\"]"},
      // Integers beyond 64 bits become doubles beyond that range; in-range numbers keep
      // their values and kinds.
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"-9223372036854775809", "-9.223372036854778e+18"},
      {"123456789012345678901234567890", "1.2345678901234568e+29"},
      {"[18446744073709551615,-9223372036854775808,1E5,-0,4e-320]",
       "[18446744073709551615,-9223372036854775808,100000.0,0,4e-320]"},
      // Numbers beyond a double: the largest double of their sign; below it, zero.
      {"[1e400,-1e400,1e-400]", "[1.7976931348623157e+308,-1.7976931348623157e+308,0.0]"},
      {"[0.0001e400, 1.7976931348623159e308, " + std::string(400, '9') + "]",
       "[1.7976931348623157e+308,1.7976931348623157e+308,1.7976931348623157e+308]"},
      {R"({"sent_at":1e400,"id":1})", R"({"sent_at":1.7976931348623157e+308,"id":1})"},
      // Nesting beyond simdjson's default limit of 1024.
      {nested(1025, "1"), nested(1025, "1")},
      {nested(10000, "\"\xFF\""), nested(10000, "\"\xEF\xBF\xBD\"")},
      // A reason to normalise anywhere in the text still leaves the rest unchanged.
      {" {\"a\" : [ true , false , null , \"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\" ] ,\"b\":1e400}\n",
       "{\"a\":[true,false,null,\"\\\"\\\\/"
       "\\b\\f\\n\\r\\t\xC3\xA9\"],\"b\":1.7976931348623157e+308}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(parsed(c.text)), shown(c.value)) << "text: " << shown(c.text);
  }
}

TEST(JsonReaderTest, TextsThatAreNotJsonStayRefused) {
  const std::string texts[] = {
      // Each beside a reason that alone would have sent it down the slow path.
      "\"\xFF\x01\"",
      "\"\xFF\"\xFF",
      "\xEF\xBB\xBF{\"a\":\"\xFF\"}",
      "\xEF\xBB\xBF[1e400]",
      "{\"a\":1e400} x",
      "[1e400,]",
      "[1e400",
      "{\"a\" 1e400}",
      "{1e400:1}",
      "[01, 1e400]",
      "[1., 1e400]",
      "[-, 1e400]",
      "[1e+, 1e400]",
      "[+1, 1e400]",
      "[.5, 1e400]",
      "[Infinity, 1e400]",
      R"(["\x", 1e400])",
      R"(["\u12", 1e400])",
      R"(["\ud800\u12g4", 1e400])",
      "[\"a\tb\", 1e400]",
      "[\"a\nb\", \"\xFF\"]",
      "[tru, 1e400]",
      "[1e400]]",
      "[1e400] [1]",
      "[\"\\ud800\"",
      nested(1025, "1") + "]",
      nested(2000, "1}"),
      "",
      " ",
  };
  for (const auto& text : texts) {
    simdjson::dom::parser plain;
    simdjson::dom::element root;
    const auto refusal = plain.parse(text).get(root);
    ASSERT_NE(refusal, simdjson::SUCCESS) << "text: " << shown(text);
    EXPECT_EQ(parsed(text), std::string("error: ") + simdjson::error_message(refusal))
        << "text: " << shown(text);
    EXPECT_FALSE(normaliseJson(text).has_value()) << "text: " << shown(text);
  }
}

// One parser serves text after text, and what it makes of one never depends on the texts
// before it: after a deep text, a clean one is read as before and an invalid deep one gets
// the error a fresh parser gives.
TEST(JsonReaderTest, OneParserServesTextAfterText) {
  const std::string texts[] = {
      R"({"a":1})",        nested(5000, "\"\xFF\""), nested(3000, "1}"), "[1,2,3]",
      R"({"a":"\ud800"})", nested(1500, "1"),        nested(1025, "1,"), "[1e400]",
  };
  simdjson::dom::parser parser;
  for (const auto& text : texts) {
    simdjson::dom::element root;
    const auto err = parseJson(parser, text, false, root);
    const std::string outcome =
        err ? std::string("error: ") + simdjson::error_message(err) : simdjson::to_string(root);
    EXPECT_EQ(shown(outcome), shown(parsed(text))) << shown(text);
  }
}

TEST(JsonReaderTest, MembersTakeTheLastValueOfADuplicatedKey) {
  struct Case {
    std::string object;
    std::string a, b;  // the values found, written back; "-" when absent
  } cases[] = {
      {R"({"a":1,"b":2})", "1", "2"},
      {R"({"a":1,"a":"x"})", "\"x\"", "-"},
      {R"({"a":"x","b":2,"a":1})", "1", "2"},
      {R"({"a":1,"a":null})", "-", "-"},
      {R"({"a":null,"a":[1]})", "[1]", "-"},
      {R"({"A":1,"a ":2,"ab":3})", "-", "-"},
      {R"({})", "-", "-"},
  };
  simdjson::dom::parser parser;
  for (const auto& c : cases) {
    simdjson::dom::element root;
    ASSERT_EQ(parseJson(parser, c.object, false, root), simdjson::SUCCESS) << c.object;
    static constexpr std::string_view kKeys[] = {"a", "b"};
    const auto [a, b] = jsonMembers(root.get_object().value_unsafe(), kKeys);
    EXPECT_EQ(a ? simdjson::to_string(*a) : "-", c.a) << c.object;
    EXPECT_EQ(b ? simdjson::to_string(*b) : "-", c.b) << c.object;
  }
}

TEST(JsonReaderTest, IntegersOutsideTheirRangeAreOutOfRange) {
  using simdjson::INCORRECT_TYPE;
  using simdjson::NUMBER_OUT_OF_RANGE;
  using simdjson::SUCCESS;
  struct Case {
    std::string number;
    simdjson::error_code asUnsigned, asSigned;
  } cases[] = {
      {"0", SUCCESS, SUCCESS},
      {"18446744073709551615", SUCCESS, NUMBER_OUT_OF_RANGE},
      {"9223372036854775807", SUCCESS, SUCCESS},
      {"-9223372036854775808", NUMBER_OUT_OF_RANGE, SUCCESS},
      {"-1", NUMBER_OUT_OF_RANGE, SUCCESS},
      {"18446744073709551616", NUMBER_OUT_OF_RANGE, NUMBER_OUT_OF_RANGE},
      {"-9223372036854775809", NUMBER_OUT_OF_RANGE, NUMBER_OUT_OF_RANGE},
      {"123456789012345678901234567890", NUMBER_OUT_OF_RANGE, NUMBER_OUT_OF_RANGE},
      {"1e400", NUMBER_OUT_OF_RANGE, NUMBER_OUT_OF_RANGE},
      {"-1e400", NUMBER_OUT_OF_RANGE, NUMBER_OUT_OF_RANGE},
      {"1e19", INCORRECT_TYPE, NUMBER_OUT_OF_RANGE},
      {"1.5", INCORRECT_TYPE, INCORRECT_TYPE},
      {"1e2", INCORRECT_TYPE, INCORRECT_TYPE},
      {"-0.5", NUMBER_OUT_OF_RANGE, INCORRECT_TYPE},
      {"\"1\"", INCORRECT_TYPE, INCORRECT_TYPE},
      {"true", INCORRECT_TYPE, INCORRECT_TYPE},
  };
  simdjson::dom::parser parser;
  for (const auto& c : cases) {
    simdjson::dom::element root;
    ASSERT_EQ(parseJson(parser, c.number, false, root), SUCCESS) << c.number;
    std::uint64_t u = 0;
    std::int64_t s = 0;
    EXPECT_EQ(getJsonInteger(root, u), c.asUnsigned) << c.number;
    EXPECT_EQ(getJsonInteger(root, s), c.asSigned) << c.number;
  }
}

TEST(JsonReaderTest, ErrorTexts) {
  EXPECT_EQ(jsonError("", simdjson::UTF8_ERROR).text(), "json: The input is not valid UTF-8");
  EXPECT_EQ(jsonError("msg.id", simdjson::NUMBER_OUT_OF_RANGE).text(),
            "json: cannot decode \"msg.id\": The JSON number is too large or too small to fit "
            "within the requested type.");
}

}  // namespace
}  // namespace replybot
