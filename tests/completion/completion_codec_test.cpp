/*
 * Pins down the JSON side of a completion call: parameters going out as a request body, and reply
 * bytes coming back as a result or an error. Most tests are tables whose rows pair an input with
 * the exact text, position or error text expected. The scanner tests find where the first JSON
 * value ends in a stream fed in pieces; the decoder tests then take whole bodies. decodeResult()
 * ignores what follows that first value, while decodeServiceError() refuses a body with anything
 * but whitespace after it. Table tests reuse one decoder across rows, so state left by one body
 * would show up in the next.
 */
#include "completion/completion_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/completion_test_support.h"

namespace replybot {
namespace {

using completion_test::botParams;

// Bodies are compared as exact strings, so member order, spacing and number formatting are all
// part of what is checked. Unset members differ: n and logprobs are written as null, and echo and
// the two penalties with their defaults, whereas max_tokens, temperature, top_p and stop are left
// out.
TEST(CompletionEncode, WritesMembersInOrderAndOnlyWhenTheyApply) {
  struct Case {
    const char* name;
    CompletionParams params;
    std::string request;  // what completeOnLoop() sends
  };
  CompletionParams everything = botParams("a");
  everything.temperature = 0.7f;
  // Must come out as 0.7, although the nearest float widened to double is about 0.69999999; the
  // encoder has to format it as a float.
  everything.topP = 1;
  everything.n = 2;
  everything.logprobs = 5;
  everything.echo = true;
  everything.stop = {"\n", "Human:"};
  everything.presencePenalty = 0.1f;
  everything.frequencyPenalty = -0.5f;
  // Zero is a legitimate setting, so presence has to be tracked apart from the value: botParams()
  // alone yields no temperature member, this one yields "temperature":0.
  CompletionParams zeroTemperature = botParams("hi");
  zeroTemperature.temperature = 0.0f;
  CompletionParams streamed = botParams("hi");
  streamed.stream = true;
  // botParams() supplies "\n" as a stop, so the list has to be cleared to reach the empty case.
  CompletionParams noStop = botParams("hi");
  noStop.stop.clear();
  const Case cases[] = {
      {"the bot's request", botParams("Q: hi\nA:"),
       R"({"prompt":["Q: hi\nA:"],"max_tokens":80,"n":null,"logprobs":null,"echo":false,)"
       R"("stop":["\n"],"presence_penalty":0,"frequency_penalty":0})"},
      {"nothing set", CompletionParams{},
       R"({"prompt":null,"n":null,"logprobs":null,"echo":false,"presence_penalty":0,)"
       R"("frequency_penalty":0})"},
      {"everything set", everything,
       R"({"prompt":["a"],"max_tokens":80,"temperature":0.7,"top_p":1,"n":2,"logprobs":5,)"
       R"("echo":true,"stop":["\n","Human:"],"presence_penalty":0.1,"frequency_penalty":-0.5})"},
      {"a set zero temperature is written", zeroTemperature,
       R"({"prompt":["hi"],"max_tokens":80,"temperature":0,"n":null,"logprobs":null,)"
       R"("echo":false,"stop":["\n"],"presence_penalty":0,"frequency_penalty":0})"},
      {"stream is never sent", streamed,
       R"({"prompt":["hi"],"max_tokens":80,"n":null,"logprobs":null,"echo":false,)"
       R"("stop":["\n"],"presence_penalty":0,"frequency_penalty":0})"},
      {"an empty stop list is left out", noStop,
       R"({"prompt":["hi"],"max_tokens":80,"n":null,"logprobs":null,"echo":false,)"
       R"("presence_penalty":0,"frequency_penalty":0})"},
  };
  for (const auto& c : cases) {
    auto body = encodeCompletionRequest(c.params);
    ASSERT_TRUE(body.ok()) << c.name << ": " << body.error().text();
    EXPECT_EQ(body.value(), c.request) << c.name;
  }
  // The plain encoding does keep a set stream flag; only the request drops it.
  auto plain = encodeCompletionParams(streamed);
  ASSERT_TRUE(plain.ok());
  // The closing brace in the pattern also pins stream as the last member of the object.
  EXPECT_NE(plain.value().find(R"(,"stream":true})"), std::string::npos) << plain.value();
}

TEST(CompletionEncode, NonFiniteFloatsFail) {
  // JSON has no spelling for NaN or infinity, so encoding has to fail rather than emit a body that
  // is not JSON.
  const float bad[] = {std::nanf(""), std::numeric_limits<float>::infinity()};
  for (const float f : bad) {
    CompletionParams p = botParams("x");
    p.frequencyPenalty = f;
    auto body = encodeCompletionRequest(p);
    ASSERT_FALSE(body.ok()) << f;
    // rfind() with position 0 can match only at the start, so this is a prefix test; the rest of
    // the message is left open.
    EXPECT_EQ(body.error().text().rfind("json: unsupported value: ", 0), 0u) << f;
  }
}

// Where the first value ends must not depend on how the bytes were split.
TEST(JsonValueScanner, FindsTheEndOfTheFirstValueWhateverThePieces) {
  struct Case {
    std::string stream;
    std::optional<std::size_t> end;  // nullopt: not complete even at the end
    // Offset of the value's first byte, past leading whitespace; begin and end both count from the
    // start of the stream, not of a piece.
    std::size_t begin = 0;
  };
  // Brackets and quotes inside strings must not count: in the first row the } and the escaped
  // quote belong to the string, and the object closes with its 13th byte. A bare number or literal
  // has no closing character, so "12345," ends at 5 when the comma is seen, and the comma is not
  // part of it.
  const Case cases[] = {
      {R"({"a":"}\"]{"} trailing)", 13},
      {R"(  [1,[2,{"x":[]}]]garbage)", 18, 2},
      {R"({"a":"\\"}x)", 10},
      {"\r\n\t null ", 8, 4},
      {"null", 4},  // completed by the end of the stream
      {"12345,", 5},
      {R"("top \" string" rest)", 15},
      {R"({"unterminated": [1, 2)", std::nullopt},
      {R"({"in string \"}"  )", std::nullopt},
      {"   ", std::nullopt},
      {"}", 1},  // not a value, but delimited for the decoder to reject
  };
  for (const auto& c : cases) {
    // Runs from one byte per piece up to the whole stream at once, so a cut falls inside escapes,
    // literals and whitespace alike.
    for (std::size_t split = 1; split <= c.stream.size(); ++split) {
      JsonValueScanner s;
      std::size_t used = 0;
      for (std::size_t at = 0; at < c.stream.size(); at += split) {
        // Feeding goes on after the value is complete, so later pieces have to report zero bytes
        // used for the total to come out right.
        used += s.feed(std::string_view(c.stream).substr(at, split));
      }
      // Needed for a value such as "null" with nothing after it: only the end of the stream tells
      // that no more characters belong to it. An open string or bracket stays incomplete.
      s.finish();
      const bool complete = s.state() == JsonValueScanner::State::kComplete;
      ASSERT_EQ(complete, c.end.has_value()) << c.stream << " split " << split;
      if (!complete) continue;
      EXPECT_EQ(s.end(), *c.end) << c.stream << " split " << split;
      EXPECT_EQ(s.begin(), c.begin) << c.stream << " split " << split;
      // The sum of what feed() took equals the end offset, so a caller can tell which bytes lie
      // beyond the value, even when the end falls in mid-piece.
      EXPECT_EQ(used, *c.end) << c.stream << " split " << split;
    }
  }
}

constexpr const char* kSample =
    R"({"id":"cmpl-7a1X","object":"text_completion","created":1589478378,"model":"davinci",)"
    R"("choices":[{"text":"\n\nThis is a test","index":0,"logprobs":null,)"
    R"("finish_reason":"length"}],"usage":{"prompt_tokens":5,"completion_tokens":6}})";

TEST(CompletionDecode, DecodesAReply) {
  CompletionDecoder d;
  auto r = d.decodeResult(std::string(kSample) + "\n");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->id, "cmpl-7a1X");
  EXPECT_EQ(r->object, "text_completion");
  EXPECT_EQ(r->created, 1589478378);
  EXPECT_EQ(r->model, "davinci");
  ASSERT_EQ(r->choices.size(), 1u);
  EXPECT_EQ(r->choices[0].text, "\n\nThis is a test");
  EXPECT_EQ(r->choices[0].index, 0);
  EXPECT_EQ(r->choices[0].finishReason, "length");
  EXPECT_TRUE(r->choices[0].logprobs.tokens.empty());
}

// A null inside an array keeps its slot with an empty value instead of being dropped. So
// [null,-0.25] becomes {0, -0.25} and entry i still belongs to token i; a null choice likewise
// still counts towards the size of 2.
TEST(CompletionDecode, DecodesLogprobsAndNullsLeaveFieldsEmpty) {
  CompletionDecoder d;
  auto r = d.decodeResult(
      R"({"id":null,"created":null,"extra":{"deep":[1,{"x":null}]},"choices":[null,)"
      R"({"text":"a b","index":1,"finish_reason":null,"logprobs":{"tokens":["a"," b"],)"
      R"("token_logprobs":[null,-0.25],"top_logprobs":[null,{" b":-0.25,"c":-3}],)"
      R"("text_offset":[0,1]}}]})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->id, "");
  EXPECT_EQ(r->created, 0);
  ASSERT_EQ(r->choices.size(), 2u);
  EXPECT_EQ(r->choices[0].text, "");
  const auto& lp = r->choices[1].logprobs;
  EXPECT_EQ(lp.tokens, (std::vector<std::string>{"a", " b"}));
  EXPECT_EQ(lp.tokenLogprobs, (std::vector<float>{0, -0.25f}));
  ASSERT_EQ(lp.topLogprobs.size(), 2u);
  EXPECT_TRUE(lp.topLogprobs[0].empty());
  EXPECT_EQ(lp.topLogprobs[1], (std::map<std::string, float>{{" b", -0.25f}, {"c", -3.0f}}));
  EXPECT_EQ(lp.textOffset, (std::vector<std::int64_t>{0, 1}));
}

// Integers, exponents and values beyond a float are all accepted. 18446744073709551615 exceeds a
// signed 64-bit integer but merely rounds as a float, while 1e300 fits a double but not a float
// and becomes infinity.
TEST(CompletionDecode, LogprobsTakeAnyNumber) {
  CompletionDecoder d;
  auto r = d.decodeResult(
      R"({"choices":[{"logprobs":{"token_logprobs":[-1,2e0,-0.5e1,18446744073709551615,1e300,-1e300]}}]})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(r->choices.at(0).logprobs.tokenLogprobs,
            (std::vector<float>{-1, 2, -5, 18446744073709551615.0f, inf, -inf}));
}

TEST(CompletionDecode, OnlyTheFirstValueCounts) {
  CompletionDecoder d;
  // A null body counts as an empty reply. In the fourth body the second object has an array as its
  // id, which would fail if it were decoded.
  for (const char* body : {"null", " null\n", "null{", "\n{}\n{\"id\":[]}", "{}garbage"}) {
    auto r = d.decodeResult(body);
    ASSERT_TRUE(r.ok()) << body << ": " << r.error().text();
    EXPECT_TRUE(r->id.empty() && r->choices.empty()) << body;
  }
}

TEST(CompletionDecode, RejectsWhatIsNotAReply) {
  // Covers bodies with no complete value, top-level values other than an object or null, broken
  // syntax, and members of the wrong type at each depth. 9223372036854775808 is one more than a
  // signed 64-bit integer holds, and 1.5 is not rounded to fit.
  const char* bodies[] = {
      "",
      " \n",
      R"({"id":"cut)",
      "[]",
      R"("text")",
      "42",
      "true",
      "nul",
      "}",
      "{\"id\":\"a\" \"b\"}",
      R"({"created":"x"})",
      R"({"created":1.5})",
      R"({"created":9223372036854775808})",
      R"({"id":7})",
      R"({"choices":{}})",
      R"({"choices":[1]})",
      R"({"choices":[{"text":1}]})",
      R"({"choices":[{"index":"0"}]})",
      R"({"choices":[{"logprobs":[]}]})",
      R"({"choices":[{"logprobs":{"tokens":[1]}}]})",
      R"({"choices":[{"logprobs":{"token_logprobs":["x"]}}]})",
      R"({"choices":[{"logprobs":{"top_logprobs":[{"a":"b"}]}}]})",
      R"({"choices":[{"logprobs":{"text_offset":[0.5]}}]})",
  };
  CompletionDecoder d;
  for (const char* body : bodies) {
    auto r = d.decodeResult(body);
    EXPECT_FALSE(r.ok()) << body;
    if (!r.ok()) {
      EXPECT_FALSE(r.error().text().empty()) << body;
    }
  }
  // One decoder serves call after call: a failure leaves nothing behind.
  EXPECT_TRUE(d.decodeResult(kSample).ok());
}

// Bodies that are valid JSON however simdjson takes them, and bodies that are not: what the
// first choice's text and "created" come to, or the decoder's error text.
TEST(CompletionDecode, EveryValidJsonBodyIsRead) {
  // The text goes in unescaped, so a row can plant raw bytes or escapes. The extra members land
  // after "index":0 in the same choice, so passing another index creates a duplicate key, whose
  // last value is the one read.
  const auto choice = [](const std::string& text, const std::string& more = "") {
    return R"({"created":7,"choices":[{"text":")" + text + R"(","index":0)" + more + "}]}";
  };
  const std::string outOfRange =
      "json: cannot decode \"created\": The JSON number is too large or too small to fit within "
      "the requested type.";
  // Each byte of a cut character becomes its own U+FFFD: \xF0\x9F\x98 gives three. A repeated key
  // replaces the earlier value entirely, so a later null resets created from 5 to 0. Numbers are
  // range-checked only where a field reads them: 1e400 passes as "cost" but fails as "created".
  // The last row is invalid twice over, and the UTF-8 error is the one reported.
  struct Case {
    std::string body;
    std::string outcome;  // "created/text", or the error text
  } cases[] = {
      // A character cut at a token boundary; an escaped surrogate without its pair.
      {choice("caf\xC3"), "7/caf\xEF\xBF\xBD"},
      {choice("\xF0\x9F\x98 ok"), "7/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD ok"},
      {choice(R"(\ud83d)"), "7/\xEF\xBF\xBD"},
      {choice(R"(\ud83d\ude00)"), "7/\xF0\x9F\x98\x80"},
      // Numbers of any size where nothing reads them; out of range where something does.
      {choice("a", R"(,"usage":{"total_tokens":123456789012345678901234567890,"cost":1e400})"),
       "7/a"},
      {R"({"created":9223372036854775808})", outOfRange},
      {R"({"created":-99999999999999999999})", outOfRange},
      {R"({"created":1e400})", outOfRange},
      {choice("a", R"(,"index":1e30)"),
       "json: cannot decode \"choices[].index\": The JSON number is too large or too small to "
       "fit within the requested type."},
      {choice("a", R"(,"logprobs":{"text_offset":[0,18446744073709551616]})"),
       "json: cannot decode \"choices[].logprobs.text_offset[]\": The JSON number is too large "
       "or too small to fit within the requested type."},
      // Deep nesting in a member nothing reads.
      {choice("deep", R"(,"x":)" + std::string(10000, '[') + std::string(10000, ']')), "7/deep"},
      // The last of duplicated keys wins; an earlier value of the wrong type does not count.
      {R"({"created":"x","created":5,"choices":[{"text":"a"}],"choices":[{"text":"b"}]})", "5/b"},
      {R"({"choices":[{"text":1,"text":"t","text":"u"}],"created":2})", "2/u"},
      {R"({"created":5,"created":null,"choices":[{"text":"a"}]})", "0/a"},
      {R"({"created":5,"created":"x"})",
       "json: cannot decode \"created\": The JSON element does not have the requested type."},
      // Not JSON: the decoder's description, as before.
      {choice("a\tb"),
       "json: Within strings, some characters must be escaped, we found "
       "unescaped characters"},
      {"\xEF\xBB\xBF" + choice("a"),
       "json: The JSON document has an improper structure: "
       "missing or superfluous commas, braces, missing keys, etc."},
      {choice("\xFF", R"(,"n":01)"), "json: The input is not valid UTF-8"},
  };
  CompletionDecoder d;
  for (const auto& c : cases) {
    auto r = d.decodeResult(c.body);
    // Folds success and failure into one string so a single comparison serves both; a reply
    // without choices gives an empty text after the slash.
    const std::string outcome =
        !r.ok() ? r.error().text()
                : std::to_string(r->created) + "/" + (r->choices.empty() ? "" : r->choices[0].text);
    // The body is cut to 200 bytes because the deep-nesting row alone holds 20000 brackets.
    EXPECT_EQ(outcome, c.outcome) << "body: " << c.body.substr(0, 200);
  }
  // Floats read the same rule: beyond a float's range, an infinity of the number's sign.
  auto r = d.decodeResult(
      R"({"choices":[{"logprobs":{"token_logprobs":[1e400,-123456789012345678901234567890e300],)"
      R"("top_logprobs":[{"a":1,"a":-1e999}]}}]})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(r->choices.at(0).logprobs.tokenLogprobs, (std::vector<float>{inf, -inf}));
  EXPECT_EQ(r->choices.at(0).logprobs.topLogprobs.at(0),
            (std::map<std::string, float>{{"a", -inf}}));
}

TEST(CompletionDecode, ServiceErrorEnvelope) {
  struct Case {
    std::string body;
    // nullopt means the body was not accepted as an envelope; a pair of empty strings means it
    // was, but carried no details, as with {} or null.
    std::optional<std::pair<std::string, std::string>> typeAndMessage;
  };
  // A status_code of the wrong type or out of range rejects the whole body, while oversized
  // numbers in param and code are skipped because nothing reads them. Trailing bytes reject it as
  // well, even a second complete object.
  const Case cases[] = {
      {"{\n  \"error\": {\n    \"code\": null,\n    \"message\": \"Engine not found\",\n"
       "    \"param\": null,\n    \"type\": \"invalid_request_error\"\n  }\n}\n",
       std::pair{"invalid_request_error", "Engine not found"}},
      {R"({"error":{"status_code":1,"type":"t","message":"m","x":[{}]},"y":2})",
       std::pair{"t", "m"}},
      {"{}", std::pair{"", ""}},
      {" null ", std::pair{"", ""}},
      {R"({"error":null})", std::pair{"", ""}},
      {R"({"error":{"message":"only"}})", std::pair{"", "only"}},
      {"", std::nullopt},
      {"oops", std::nullopt},
      {"[]", std::nullopt},
      {R"({"error":{"type":"t"}} more)", std::nullopt},
      {R"({"error":{}}{})", std::nullopt},
      {R"({"error":"x"})", std::nullopt},
      {R"({"error":{"status_code":"429"}})", std::nullopt},
      {R"({"error":{"message":5}})", std::nullopt},
      // Valid JSON that simdjson alone would refuse; the last of duplicated keys wins.
      {"{\"error\":{\"type\":\"t\xC3\",\"message\":\"cut \\udc00\"}}",
       std::pair{"t\xEF\xBF\xBD", "cut \xEF\xBF\xBD"}},
      {R"({"error":{"status_code":1e400,"message":"m"}})", std::nullopt},
      {R"({"error":{"status_code":99999999999999999999,"message":"m"}})", std::nullopt},
      {R"({"error":{"message":"m","param":123456789012345678901234567890,"code":1e400}})",
       std::pair{"", "m"}},
      {R"({"error":{"message":"m"},"trace":)" + std::string(5000, '[') + std::string(5000, ']') +
           "}",
       std::pair{"", "m"}},
      {R"({"error":{"message":"a","message":"b","type":7,"type":"t"}})", std::pair{"t", "b"}},
      {R"({"error":{"message":"a"},"error":null})", std::pair{"", ""}},
      {R"({"error":"x","error":{"type":"t"}})", std::pair{"t", ""}},
      {"\xEF\xBB\xBF{\"error\":{\"type\":\"t\"}}", std::nullopt},
      {"{\"error\":{\"type\":\"t\"}}\xFF", std::nullopt},
  };
  CompletionDecoder d;
  for (const auto& c : cases) {
    auto e = d.decodeServiceError(c.body);
    ASSERT_EQ(e.has_value(), c.typeAndMessage.has_value()) << c.body.substr(0, 200);
    // Both sides are nullopt here, since the assertion above has already matched them.
    if (!e) continue;
    EXPECT_EQ(e->type, c.typeAndMessage->first) << c.body;
    EXPECT_EQ(e->message, c.typeAndMessage->second) << c.body;
  }
}

TEST(CompletionServiceError, Text) {
  // The space after the bracket stays even when the message is empty. The extra parentheses keep
  // the preprocessor from splitting the macro argument at the commas inside the braces.
  EXPECT_EQ((CompletionServiceError{429, "Unexpected", ""}.toError().text()), "[429:Unexpected] ");
  EXPECT_EQ((CompletionServiceError{404, "", ""}.text()), "[404:] ");
  EXPECT_EQ((CompletionServiceError{503, "server_error", "busy"}.text()),
            "[503:server_error] busy");
}

}  // namespace
}  // namespace replybot
