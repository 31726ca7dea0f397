#include "chattool/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "common/system_error.h"

namespace replybot {

Status readLines(int fd, const std::function<void(std::string_view)>& onLine,
                 const std::function<void()>& onTooLong) {
  // One byte more than the longest line: a full buffer without a line feed then always means
  // a line that is too long, and a line feed at its last position one that is just too long.
  constexpr std::size_t kCapacity = kMaxLineBytes + 1;
  const auto buf = std::make_unique<char[]>(kCapacity + kLinePadding);
  std::size_t begin = 0, end = 0;  // unread bytes are buf[begin, end)
  bool skipping = false;           // inside a too-long line, up to its line feed

  for (;;) {
    if (end == kCapacity) {
      if (begin > 0) {
        std::memmove(buf.get(), buf.get() + begin, end - begin);
        end -= begin;
        begin = 0;
      } else {
        if (!skipping) onTooLong();
        skipping = true;
        end = 0;
      }
    }
    const ssize_t n = read(fd, buf.get() + end, kCapacity - end);
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("read", errno);
    }
    if (n == 0) {
      if (end > begin && !skipping) onLine(std::string_view(buf.get() + begin, end - begin));
      return {};
    }
    std::size_t scan = end;
    end += static_cast<std::size_t>(n);
    while (const void* p = std::memchr(buf.get() + scan, '\n', end - scan)) {
      const std::size_t newline = static_cast<std::size_t>(static_cast<const char*>(p) - buf.get());
      if (skipping) {
        skipping = false;
      } else if (newline - begin + 1 > kMaxLineBytes) {
        onTooLong();
      } else {
        onLine(std::string_view(buf.get() + begin, newline - begin));
      }
      begin = scan = newline + 1;
    }
    if (begin == end) begin = end = 0;
  }
}

}  // namespace replybot
