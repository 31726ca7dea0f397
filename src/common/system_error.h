// Turning system failures into error values, once, where the call fails.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "common/result.h"

namespace replybot {

// The system's description of `err` (an errno value), e.g. "No such file or directory".
// Thread-safe, unlike std::strerror.
std::string errnoText(int err);

// An error reading "<what>: <description of err>".
Error systemError(std::string_view what, int err);

// Reads `fd` to its end, appending to `out`, retrying on EINTR. Fails with "read: ..." when a
// read fails. Stops with an error naming the bound once `out` would exceed `maxBytes`; what
// was read stays in `out`.
Status readToEnd(int fd, std::string& out,
                 std::size_t maxBytes = std::numeric_limits<std::size_t>::max());

}  // namespace replybot
