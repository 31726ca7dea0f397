#include "service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace replybot {
namespace {

std::string notifySocket;  // set once by takeNotifySocket(), then only read

}  // namespace

void takeNotifySocket() {
  if (const char* path = std::getenv("NOTIFY_SOCKET")) {
    notifySocket = path;
    unsetenv("NOTIFY_SOCKET");
  }
}

void notifyServiceManager(std::string_view state) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (notifySocket.empty() || notifySocket.size() >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, notifySocket.data(), notifySocket.size());
  // "@name" is a socket in the abstract namespace: its name starts with a zero byte and has
  // no terminator.
  const bool abstract = address.sun_path[0] == '@';
  if (abstract) address.sun_path[0] = '\0';
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + notifySocket.size() + !abstract);
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  (void)sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&address), length);
  close(fd);
}

}  // namespace replybot
