// Splitting a child's output stream into lines.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "common/result.h"

namespace replybot {

// The longest line, counted with its line feed. A last line without a line feed may hold
// this many bytes too.
constexpr std::size_t kMaxLineBytes = 65536;

// Every line handed out is followed by at least this many readable bytes (of any value), so
// that a JSON parser that reads ahead in blocks can parse it in place.
constexpr std::size_t kLinePadding = 64;

// Reads `fd` to its end. Calls `onLine` for each line, without its line feed (a last line
// without one included), and `onTooLong` once for each line longer than kMaxLineBytes, which is
// skipped up to its line feed; reading goes on after it, so the writer is never left blocked.
// Both callbacks run on the calling thread; the view is valid only during the call.
// Fails only when reading fails (not at end of stream).
Status readLines(int fd, const std::function<void(std::string_view)>& onLine,
                 const std::function<void()>& onTooLong);

}  // namespace replybot
