#include "service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace replybot {
namespace {

// Set once by takeNotifySocket(), then only read. Plain bytes with no destructor: the signal
// watcher sends STOPPING=1 from its own thread, which may still run while the process exits
// and destroys its ordinary globals. A path that does not fit a socket address is dropped.
char notifySocket[sizeof(sockaddr_un::sun_path)];
std::size_t notifySocketLength = 0;
std::chrono::microseconds watchdog{0};

// A decimal number that fills all of `text`, or nothing.
std::optional<unsigned long long> wholeNumber(const char* text) {
  if (text == nullptr || *text < '0' || *text > '9') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long long n = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return n;
}

}  // namespace

void takeNotifySocket() {
  if (const char* path = std::getenv("NOTIFY_SOCKET")) {
    const std::size_t length = std::strlen(path);
    if (length < sizeof notifySocket) {
      std::memcpy(notifySocket, path, length);
      notifySocketLength = length;
    }
  }
  const auto usec = wholeNumber(std::getenv("WATCHDOG_USEC"));
  const char* pidText = std::getenv("WATCHDOG_PID");
  const auto pid = wholeNumber(pidText);
  // WATCHDOG_PID names the process the manager watches: a value for another one (a shell
  // that exec'd us keeps the pid, a parent that forked us does not) means not us.
  const bool ours =
      pidText == nullptr || (pid && *pid == static_cast<unsigned long long>(getpid()));
  if (notifySocketLength > 0 && usec && *usec > 0 && ours) {
    watchdog = std::chrono::microseconds(static_cast<std::chrono::microseconds::rep>(
        std::min<unsigned long long>(*usec, 1ULL << 50)));
  }
  unsetenv("NOTIFY_SOCKET");
  unsetenv("WATCHDOG_USEC");
  unsetenv("WATCHDOG_PID");
}

bool hasNotifySocket() {
  return notifySocketLength > 0;
}

std::chrono::microseconds watchdogTimeout() {
  return watchdog;
}

void notifyServiceManager(std::string_view state) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (notifySocketLength == 0) return;
  std::memcpy(address.sun_path, notifySocket, notifySocketLength);
  // "@name" is a socket in the abstract namespace: its name starts with a zero byte and has
  // no terminator.
  const bool abstract = address.sun_path[0] == '@';
  if (abstract) address.sun_path[0] = '\0';
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + notifySocketLength + !abstract);
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  (void)sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&address), length);
  close(fd);
}

}  // namespace replybot
