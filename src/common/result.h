// Error values and results.
//
// Every operation that can fail returns a Result: either its value or an Error, never both.
// Nothing is thrown across module boundaries. An Error is a printable text, and may keep the
// error it was made from as its cause; wrapping ("prefix: " + cause) is how the system's
// "%w" formats are built, so the text of a wrapped error always ends with its cause's text.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace replybot {

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}

  // An error whose text is `prefix` followed by the cause's text, keeping the cause.
  static Error wrap(std::string_view prefix, Error cause) {
    Error e(std::string(prefix) + cause.text());
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& text() const { return text_; }

  // The underlying error, or nullptr. Owned by this error and shared by its copies.
  const Error* cause() const { return cause_.get(); }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Only when ok().
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // Only when !ok().
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// The result of an operation that yields nothing but success or an error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace replybot
