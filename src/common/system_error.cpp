#include "common/system_error.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace replybot {

std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r: returns a pointer to the text, which may or may not be `buf`.
  return strerror_r(err, buf, sizeof buf);
}

Error systemError(std::string_view what, int err) {
  std::string text(what);
  text.append(": ").append(errnoText(err));
  return Error(std::move(text));
}

Status readToEnd(int fd, std::string& out, std::size_t maxBytes) {
  // Most replies are a few KB. Reading into the stack and appending what arrived keeps each
  // run's heap use near its reply's size; reserving large chunks per read instead left tens
  // of MB in malloc's per-thread arenas after a burst.
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      if (static_cast<std::size_t>(n) > maxBytes - std::min(maxBytes, out.size())) {
        return Error("more than " + std::to_string(maxBytes) + " bytes");
      }
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return {};
    } else if (errno != EINTR) {
      return systemError("read", errno);
    }
  }
}

}  // namespace replybot
