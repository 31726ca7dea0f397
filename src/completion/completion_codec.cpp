/*
 * Writes completion parameters as request JSON and reads reply JSON back into result or error
 * structs. Encoding is one pass over a JsonWriter. Decoding parses into a simdjson DOM owned by
 * the decoder, then a Reader copies the wanted members into plain structs, stopping at the first
 * that does not fit. The parser is shared by all decode calls on one decoder and each parse
 * replaces the previous document, so a decoder serves one call at a time and no DOM element may
 * outlive its call.
 */
#include "completion/completion_codec.h"

#include <simdjson.h>

#include <limits>
#include <string>
#include <utility>

#include "common/json_reader.h"
#include "common/json_writer.h"

namespace replybot {

namespace {

// Unset optionals are treated in two ways: prompt, n and logprobs are written as null, while
// max_tokens, temperature and top_p are left out. An empty stop list is left out too; echo and
// both penalties are written whatever their value.
Result<std::string> encode(const CompletionParams& p, bool writeStream) {
  JsonWriter w;
  w.beginObject();
  w.key("prompt");
  if (p.prompt) {
    w.beginArray();
    for (const auto& s : *p.prompt) w.string(s);
    w.endArray();
  } else {
    w.null();
  }
  if (p.maxTokens) w.key("max_tokens").integer(*p.maxTokens);
  if (p.temperature) w.key("temperature").float32(*p.temperature);
  if (p.topP) w.key("top_p").float32(*p.topP);
  w.key("n");
  p.n ? w.integer(*p.n) : w.null();
  w.key("logprobs");
  p.logprobs ? w.integer(*p.logprobs) : w.null();
  w.key("echo").boolean(p.echo);
  if (!p.stop.empty()) {
    w.key("stop").beginArray();
    for (const auto& s : p.stop) w.string(s);
    w.endArray();
  }
  w.key("presence_penalty").float32(p.presencePenalty);
  w.key("frequency_penalty").float32(p.frequencyPenalty);
  // With writeStream false the member is dropped even when p.stream is set; with it true, a false
  // p.stream is still left out rather than written as false.
  if (writeStream && p.stream) w.key("stream").boolean(true);
  w.endObject();
  return std::move(w).finish();
}

}  // namespace

Result<std::string> encodeCompletionParams(const CompletionParams& params) {
  return encode(params, true);
}

// Used for what is actually sent: the client decodes one whole reply value, so the request never
// carries "stream".
Result<std::string> encodeCompletionRequest(const CompletionParams& params) {
  return encode(params, false);
}

namespace {

using simdjson::dom::element;
using simdjson::dom::object;

// Walks one parsed reply. The first failing member ends the walk; its path is built on the
// way back up ("choices[].logprobs.tokens[]"), so a reply that decodes spells out none. Nothing
// of a reply that failed is ever handed out.
class Reader {
 public:
  // Set together with path by a failing read; both mean something only after a read has returned
  // false.
  simdjson::error_code code = simdjson::SUCCESS;
  std::string path;

  bool read(element e, std::string& out) {
    std::string_view s;
    if (auto err = e.get_string().get(s)) return fail(err);
    out.assign(s);
    return true;
  }

  bool read(element e, std::int64_t& out) {
    if (auto err = getJsonInteger(e, out)) return fail(err);
    return true;
  }

  bool read(element e, float& out) {
    double d;
    if (auto err = e.get_double().get(d)) return fail(err);
    // Beyond float's range the cast itself would be undefined; such a number reads as an
    // infinity of its sign.
    constexpr double kMax = std::numeric_limits<float>::max();
    // For example 1e39 is above float's maximum of about 3.4e38 and becomes +infinity, while 0.1
    // is simply rounded to the nearest float.
    out = d > kMax    ? std::numeric_limits<float>::infinity()
          : d < -kMax ? -std::numeric_limits<float>::infinity()
                      : static_cast<float>(d);
    return true;
  }

  // A map's keys are the peer's texts, so a failing value is named by the map alone.
  bool read(element e, std::map<std::string, float>& out) {
    object obj;
    if (auto err = e.get_object().get(obj)) return fail(err);
    for (const simdjson::dom::key_value_pair field : obj) {
      float f = 0;
      // A null value is stored as 0 under its key. On failure no segment is added here, so the
      // peer's key stays out of the error text.
      if (!field.value.is_null() && !read(field.value, f)) return false;
      out.insert_or_assign(std::string(field.key), f);  // a duplicated key: the last value wins
    }
    return true;
  }

  template <typename T>
  bool read(element e, std::vector<T>& out) {
    simdjson::dom::array arr;
    if (auto err = e.get_array().get(arr)) return fail(err);
    out.reserve(arr.size());
    for (element item : arr) {
      out.emplace_back();
      // The slot is added before the item is read, so a null item keeps a default value and later
      // items keep their positions.
      if (!item.is_null() && !read(item, out.back())) return within("[]");
    }
    return true;
  }

  bool read(element e, CompletionLogprobs& out) {
    object obj;
    if (auto err = e.get_object().get(obj)) return fail(err);
    static constexpr std::string_view kKeys[] = {"tokens", "token_logprobs", "top_logprobs",
                                                 "text_offset"};
    const auto v = jsonMembers(obj, kKeys);
    // The && chain reads in the order of kKeys, not of the document, so with two bad members the
    // earlier key is reported. Each index into v must match the same index in kKeys.
    return member(v[0], kKeys[0], out.tokens) && member(v[1], kKeys[1], out.tokenLogprobs) &&
           member(v[2], kKeys[2], out.topLogprobs) && member(v[3], kKeys[3], out.textOffset);
  }

  bool read(element e, CompletionChoice& out) {
    object obj;
    if (auto err = e.get_object().get(obj)) return fail(err);
    static constexpr std::string_view kKeys[] = {"text", "index", "logprobs", "finish_reason"};
    const auto v = jsonMembers(obj, kKeys);
    return member(v[0], kKeys[0], out.text) && member(v[1], kKeys[1], out.index) &&
           member(v[2], kKeys[2], out.logprobs) && member(v[3], kKeys[3], out.finishReason);
  }

  bool read(element e, CompletionResult& out) {
    object obj;
    if (auto err = e.get_object().get(obj)) return fail(err);
    static constexpr std::string_view kKeys[] = {"id", "object", "created", "model", "choices"};
    const auto v = jsonMembers(obj, kKeys);
    return member(v[0], kKeys[0], out.id) && member(v[1], kKeys[1], out.object) &&
           member(v[2], kKeys[2], out.created) && member(v[3], kKeys[3], out.model) &&
           member(v[4], kKeys[4], out.choices);
  }

  // Reads a member found by jsonMembers(); absent or null leaves `out` as it is.
  template <typename T>
  bool member(const std::optional<element>& value, std::string_view key, T& out) {
    // within() returns false, so a failed read both adds its key to the path and makes the whole
    // expression false.
    return !value || read(*value, out) || within(key);
  }

  Error error() const { return jsonError(path, code); }

 private:
  bool fail(simdjson::error_code err) {
    code = err;
    return false;
  }

  // Puts `segment` (a key, or "[]" for an array's item) in front of the failure's path.
  bool within(std::string_view segment) {
    // A bad index in a choice builds "index", then "[].index", then "choices[].index": the dot
    // goes in except before a path that starts with "[".
    std::string p(segment);
    if (!path.empty() && path.front() != '[') p.push_back('.');
    path.insert(0, p);
    return false;
  }
};

}  // namespace

// Kept between calls so that the parser can reuse its buffers.
struct CompletionDecoder::Impl {
  simdjson::dom::parser parser;
};

CompletionDecoder::CompletionDecoder() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, as deleting it requires.
CompletionDecoder::~CompletionDecoder() = default;

// For a body not scanned yet. A blank body gives "EOF", a value cut short "unexpected EOF", and
// whatever follows the first value is ignored: for "  {} x" the scanner marks 2 to 4 and only "{}"
// is decoded.
Result<CompletionResult> CompletionDecoder::decodeResult(std::string_view body) {
  JsonValueScanner scanner;
  scanner.feed(body);
  scanner.finish();
  if (scanner.empty()) return Error("EOF");
  if (scanner.state() != JsonValueScanner::State::kComplete) return Error("unexpected EOF");
  return decodeResultValue(body.substr(scanner.begin(), scanner.end() - scanner.begin()));
}

// Expects exactly one value with its bounds already found, as the client has after scanning the
// body while it arrived.
Result<CompletionResult> CompletionDecoder::decodeResultValue(std::string_view value) {
  element root;
  if (const auto err = parseJson(impl_->parser, value, false, root)) return jsonError("", err);
  CompletionResult result;
  // A bare null is a success with a default result, not an error.
  if (root.is_null()) return result;
  Reader reader;
  if (!reader.read(root, result)) return reader.error();
  return result;
}

// Returns nullopt when the body does not have the envelope's shape; the client then reports the
// raw body as the message. The status is left for the caller to fill in.
std::optional<CompletionServiceError> CompletionDecoder::decodeServiceError(std::string_view body) {
  element root;
  if (parseJson(impl_->parser, body, false, root)) return std::nullopt;
  CompletionServiceError out;
  if (root.is_null()) return out;
  object obj;
  if (root.get_object().get(obj)) return std::nullopt;
  static constexpr std::string_view kEnvelopeKeys[] = {"error"};
  const auto error = jsonMembers(obj, kEnvelopeKeys)[0];
  // An object without "error" still counts as an envelope, giving an empty type and message.
  if (!error) return out;
  object inner;
  if (error->get_object().get(inner)) return std::nullopt;
  static constexpr std::string_view kErrorKeys[] = {"status_code", "type", "message"};
  const auto v = jsonMembers(inner, kErrorKeys);
  Reader reader;
  // A status_code of the wrong type, such as a string, rejects the whole envelope even though its
  // value is not used.
  std::int64_t statusCode = 0;  // checked for its type only; the HTTP status wins
  if (!reader.member(v[0], kErrorKeys[0], statusCode) ||
      !reader.member(v[1], kErrorKeys[1], out.type) ||
      !reader.member(v[2], kErrorKeys[2], out.message)) {
    return std::nullopt;
  }
  return out;
}

// Status 429, type "busy" and message "try later" give "[429:busy] try later".
std::string CompletionServiceError::text() const {
  // Appended piece by piece: g++ 12 at -O3 misreads the chained operator+ (-Wrestrict).
  std::string out = "[";
  out.append(std::to_string(status)).append(":").append(type).append("] ").append(message);
  return out;
}

}  // namespace replybot
