#include "support/open_descriptors.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>

namespace replybot::testing {
namespace {

// getdents64 straight, not opendir: no stream buffer allocated, and a failed read shows
// as a failure rather than as a short listing.
std::optional<std::vector<int>> listFolder(const char* folder) {
  const int dirFd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return std::nullopt;
  std::vector<int> fds;
  alignas(8) char buf[8192];
  bool ok = true;
  for (;;) {
    const long n = syscall(SYS_getdents64, dirFd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      ok = false;
      break;
    }
    // Kernel records: u64 ino, s64 off, u16 reclen, u8 type, then the NUL-terminated name.
    for (long off = 0; off < n;) {
      unsigned short reclen;
      std::memcpy(&reclen, buf + off + 16, sizeof reclen);
      const char* name = buf + off + 19;
      const char* end = name + std::strlen(name);
      int fd = 0;
      const auto [ptr, ec] = std::from_chars(name, end, fd);
      if (ec == std::errc() && ptr == end && fd != dirFd) fds.push_back(fd);
      off += reclen;
    }
  }
  close(dirFd);
  if (!ok) return std::nullopt;
  std::sort(fds.begin(), fds.end());
  return fds;
}

std::vector<int> probeOwn() {
  rlimit lim{};
  int limit = 1024;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    limit = static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 65536));
  }
  std::vector<int> fds;
  for (int fd = 0; fd < limit; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) fds.push_back(fd);
  }
  return fds;
}

}  // namespace

std::vector<int> openDescriptors() {
  if (auto fds = listFolder("/proc/self/fd")) return std::move(*fds);
  return probeOwn();
}

std::optional<std::vector<int>> openDescriptorsOf(pid_t pid) {
  return listFolder(("/proc/" + std::to_string(pid) + "/fd").c_str());
}

}  // namespace replybot::testing
