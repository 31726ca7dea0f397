#include "completion/completion_codec.h"

#include <simdjson.h>

#include <array>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "common/json_writer.h"

namespace replybot {

namespace {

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
  if (writeStream && p.stream) w.key("stream").boolean(true);
  w.endObject();
  return std::move(w).finish();
}

}  // namespace

Result<std::string> encodeCompletionParams(const CompletionParams& params) {
  return encode(params, true);
}

Result<std::string> encodeCompletionRequest(const CompletionParams& params) {
  return encode(params, false);
}

namespace {

bool isJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool isStructural(char c) {
  return c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':' || c == '"';
}

}  // namespace

namespace {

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

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

const char* typeName(element e) {
  switch (e.type()) {
    case element_type::ARRAY: return "array";
    case element_type::OBJECT: return "object";
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE: return "number";
    case element_type::STRING: return "string";
    case element_type::BOOL: return "bool";
    case element_type::NULL_VALUE: return "null";
  }
  return "value";
}

// Walks one parsed reply. The first mismatch is kept in `error` and ends the walk; nothing of
// a reply that failed is ever handed out.
class Reader {
 public:
  std::string error;

  bool mismatch(std::string_view name, const char* want, element e) {
    error = "json: \"" + std::string(name) + "\" must be " + want + ", got " + typeName(e);
    return false;
  }

  bool read(element e, std::string_view name, std::string& out) {
    if (e.is_null()) return true;
    std::string_view s;
    if (e.get_string().get(s)) return mismatch(name, "a string", e);
    out.assign(s);
    return true;
  }

  bool read(element e, std::string_view name, std::int64_t& out) {
    if (e.is_null()) return true;
    const auto err = e.get_int64().get(out);
    if (err == simdjson::NUMBER_OUT_OF_RANGE) {
      error = "json: \"" + std::string(name) + "\" is out of range for a 64-bit integer";
      return false;
    }
    if (err) return mismatch(name, "an integer", e);
    return true;
  }

  bool read(element e, std::string_view name, float& out) {
    if (e.is_null()) return true;
    double d;
    if (e.get_double().get(d)) return mismatch(name, "a number", e);
    // Beyond float's range the cast itself would be undefined; such a number reads as an
    // infinity of its sign.
    constexpr double kMax = std::numeric_limits<float>::max();
    out = d > kMax    ? std::numeric_limits<float>::infinity()
          : d < -kMax ? -std::numeric_limits<float>::infinity()
                      : static_cast<float>(d);
    return true;
  }

  bool read(element e, std::string_view name, std::map<std::string, float>& out) {
    if (e.is_null()) return true;
    simdjson::dom::object obj;
    if (e.get_object().get(obj)) return mismatch(name, "an object", e);
    for (auto field : obj) {
      float f = 0;
      if (!read(field.value, name, f)) return false;
      out.insert_or_assign(std::string(field.key), f);
    }
    return true;
  }

  template <typename T>
  bool read(element e, std::string_view name, std::vector<T>& out) {
    if (e.is_null()) return true;
    simdjson::dom::array arr;
    if (e.get_array().get(arr)) return mismatch(name, "an array", e);
    out.reserve(arr.size());
    for (element item : arr) {
      out.emplace_back();
      if (!read(item, name, out.back())) return false;
    }
    return true;
  }

  bool read(element e, std::string_view name, CompletionLogprobs& out) {
    if (e.is_null()) return true;
    simdjson::dom::object obj;
    if (e.get_object().get(obj)) return mismatch(name, "an object", e);
    for (auto [k, v] : obj) {
      bool ok = true;
      if (k == "tokens")
        ok = read(v, k, out.tokens);
      else if (k == "token_logprobs")
        ok = read(v, k, out.tokenLogprobs);
      else if (k == "top_logprobs")
        ok = read(v, k, out.topLogprobs);
      else if (k == "text_offset")
        ok = read(v, k, out.textOffset);
      if (!ok) return false;
    }
    return true;
  }

  bool read(element e, std::string_view name, CompletionChoice& out) {
    if (e.is_null()) return true;
    simdjson::dom::object obj;
    if (e.get_object().get(obj)) return mismatch(name, "an object", e);
    for (auto [k, v] : obj) {
      bool ok = true;
      if (k == "text")
        ok = read(v, k, out.text);
      else if (k == "index")
        ok = read(v, k, out.index);
      else if (k == "logprobs")
        ok = read(v, k, out.logprobs);
      else if (k == "finish_reason")
        ok = read(v, k, out.finishReason);
      if (!ok) return false;
    }
    return true;
  }

  bool read(element e, CompletionResult& out) {
    if (e.is_null()) return true;
    simdjson::dom::object obj;
    if (e.get_object().get(obj)) return mismatch("reply", "an object", e);
    for (auto [k, v] : obj) {
      bool ok = true;
      if (k == "id")
        ok = read(v, k, out.id);
      else if (k == "object")
        ok = read(v, k, out.object);
      else if (k == "created")
        ok = read(v, k, out.created);
      else if (k == "model")
        ok = read(v, k, out.model);
      else if (k == "choices")
        ok = read(v, k, out.choices);
      if (!ok) return false;
    }
    return true;
  }
};

}  // namespace

struct CompletionDecoder::Impl {
  simdjson::dom::parser parser;
};

CompletionDecoder::CompletionDecoder() : impl_(std::make_unique<Impl>()) {}
CompletionDecoder::~CompletionDecoder() = default;

Result<CompletionResult> CompletionDecoder::decodeResult(std::string_view body) {
  JsonValueScanner scanner;
  scanner.feed(body);
  scanner.finish();
  if (scanner.empty()) return Error("EOF");
  if (scanner.state() != JsonValueScanner::State::kComplete) return Error("unexpected EOF");
  return decodeResultValue(body.substr(scanner.begin(), scanner.end() - scanner.begin()));
}

Result<CompletionResult> CompletionDecoder::decodeResultValue(std::string_view value) {
  element root;
  if (const auto err = impl_->parser.parse(value.data(), value.size()).get(root)) {
    return Error(std::string("json: ") + simdjson::error_message(err));
  }
  Reader reader;
  CompletionResult result;
  if (!reader.read(root, result)) return Error(std::move(reader.error));
  return result;
}

std::optional<CompletionServiceError> CompletionDecoder::decodeServiceError(std::string_view body) {
  element root;
  if (impl_->parser.parse(body.data(), body.size()).get(root)) return std::nullopt;
  CompletionServiceError out;
  if (root.is_null()) return out;
  simdjson::dom::object obj;
  if (root.get_object().get(obj)) return std::nullopt;
  Reader reader;
  for (auto [k, v] : obj) {
    if (k != "error" || v.is_null()) continue;
    simdjson::dom::object inner;
    if (v.get_object().get(inner)) return std::nullopt;
    for (auto [ik, iv] : inner) {
      std::int64_t statusCode = 0;  // checked for its type only; the HTTP status wins
      bool ok = true;
      if (ik == "status_code")
        ok = reader.read(iv, ik, statusCode);
      else if (ik == "type")
        ok = reader.read(iv, ik, out.type);
      else if (ik == "message")
        ok = reader.read(iv, ik, out.message);
      if (!ok) return std::nullopt;
    }
  }
  return out;
}

std::string CompletionServiceError::text() const {
  // Appended piece by piece: g++ 12 at -O3 misreads the chained operator+ (-Wrestrict).
  std::string out = "[";
  out.append(std::to_string(status)).append(":").append(type).append("] ").append(message);
  return out;
}

}  // namespace replybot
