// The one lister of a process's open descriptors, for the stand-in client (which records what
// it inherited), the test setup that marks stray descriptors close-on-exec, and the checks
// that count a daemon's descriptors. Plain system calls and no sanitizer runtime needed, so
// the uninstrumented stand-in compiles this file itself.
#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

namespace replybot::testing {

// The descriptors open in this process, ascending, read from /proc/self/fd (the descriptor
// used to read the folder is left out), or without /proc by probing fcntl(F_GETFD) below the
// limit. It opens one descriptor and allocates only the result, so it can run first thing in
// a fresh process and see exactly what was inherited.
std::vector<int> openDescriptors();
// The same for another process, from /proc/<pid>/fd; nothing if that cannot be read.
std::optional<std::vector<int>> openDescriptorsOf(pid_t pid);

}  // namespace replybot::testing
