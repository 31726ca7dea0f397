#include "chattool/child_spawn.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>

// glibc's clone under its other name: the sanitizers wrap `clone` as a fork of the whole
// process, which a child sharing the parent's memory must not get.
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);

namespace replybot {
namespace {

// The child's frames until exec: a few small calls. Only the pages it touches are ever
// mapped, at the top of the array.
constexpr std::size_t kChildStackBytes = 32 * 1024;

// The kernel's own struct sigaction and signal set (8 bytes on Linux, not glibc's 128).
struct KernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  unsigned long mask;
};
constexpr unsigned long kAllSignals = ~0ul;
constexpr int kLastSignal = 64;

struct ChildArgs {
  char* const* argv;
  char* const* envp;
  char* const* candidates;
  int stdoutFd;
  int stderrFd;
  pid_t parent;
  int err;  // written by the child when it fails; the parent reads it once resumed
};

// Everything below runs in the child, on the parent's memory: system calls only, no libc
// state touched, no allocation. syscall() sets errno, which here is the suspended parent
// thread's; the parent reads `err` instead.
long sys(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
  return syscall(number, a, b, c, d);
}

[[noreturn]] void childFail(ChildArgs& a, int err) {
  a.err = err;
  sys(SYS_exit, 127);
  __builtin_unreachable();
}

void moveTo(ChildArgs& a, int from, int to) {
  if (from == to) {
    if (sys(SYS_fcntl, to, F_SETFD, 0) != 0) childFail(a, errno);
  } else if (sys(SYS_dup2, from, to) < 0) {
    childFail(a, errno);
  }
}

void openNull(ChildArgs& a, int to, int flags) {
  const long fd = sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/dev/null"), flags | O_CLOEXEC);
  if (fd < 0) childFail(a, errno);
  moveTo(a, static_cast<int>(fd), to);
}

// The kernel's struct linux_dirent64, as getdents64 fills it.
struct KernelDirent {
  unsigned long long ino;
  long long off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

// Descriptors from 3 up, for a kernel without close_range (before 5.9) or one that refuses it:
// every entry of /proc/self/fd but the folder's own, again from the start until a pass finds
// none (closing while reading may move entries), else every number below RLIMIT_NOFILE.
void closeFromThree() {
  const long dir = sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc/self/fd"),
                       O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    alignas(8) char buf[2048];
    for (bool closed = true; closed;) {
      closed = false;
      if (sys(SYS_lseek, dir, 0, SEEK_SET) != 0) break;
      for (;;) {
        const long got = sys(SYS_getdents64, dir, reinterpret_cast<long>(buf), sizeof buf);
        if (got <= 0) break;
        for (long at = 0; at < got;) {
          const auto* e = reinterpret_cast<const KernelDirent*>(buf + at);
          at += e->reclen;
          long fd = 0;
          const char* c = e->name;
          for (; *c >= '0' && *c <= '9'; ++c) fd = fd * 10 + (*c - '0');
          if (c == e->name || *c != '\0' || fd < 3 || fd == dir) continue;
          sys(SYS_close, fd);
          closed = true;
        }
      }
    }
    sys(SYS_close, dir);
    return;
  }
  struct {
    unsigned long long cur, max;
  } limit{};
  if (sys(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, reinterpret_cast<long>(&limit)) != 0) return;
  for (unsigned long long fd = 3; fd < limit.cur && fd < (1ull << 20); ++fd) {
    sys(SYS_close, static_cast<long>(fd));
  }
}

int childMain(void* arg) {
  ChildArgs& a = *static_cast<ChildArgs*>(arg);
  if (sys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL) != 0) childFail(a, errno);
  // The parent may have died before the request was made: then no signal comes.
  if (sys(SYS_getppid) != a.parent) childFail(a, ESRCH);
  if (sys(SYS_setpgid, 0, 0) != 0) childFail(a, errno);
  // Dispositions are the child's own copy. A caught signal must not run its handler here, on
  // the parent's memory; an ignored SIGPIPE would survive exec.
  for (int sig = 1; sig <= kLastSignal; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    KernelSigaction old{};
    if (sys(SYS_rt_sigaction, sig, 0, reinterpret_cast<long>(&old), 8) != 0) continue;
    const auto handler = reinterpret_cast<std::uintptr_t>(old.handler);
    const auto dflValue = reinterpret_cast<std::uintptr_t>(SIG_DFL);
    const auto ignValue = reinterpret_cast<std::uintptr_t>(SIG_IGN);
    const bool caught = handler != dflValue && handler != ignValue;
    if (caught || (sig == SIGPIPE && handler == ignValue)) {
      KernelSigaction dfl{};
      dfl.handler = reinterpret_cast<void*>(SIG_DFL);
      sys(SYS_rt_sigaction, sig, reinterpret_cast<long>(&dfl), 0, 8);
    }
  }
  moveTo(a, a.stdoutFd, 1);
  if (a.stderrFd >= 0) {
    moveTo(a, a.stderrFd, 2);
  } else {
    openNull(a, 2, O_WRONLY);
  }
  openNull(a, 0, O_RDONLY);
  // Everything is close-on-exec already; this covers a library that did not open so.
  if (sys(SYS_close_range, 3, ~0u, 0) != 0) closeFromThree();
  const unsigned long none = 0;
  sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, 8);

  // execvp's search: go on past a folder that lacks the program or may not be searched, and
  // report EACCES if some folder had it but refused it.
  int err = ENOENT;
  bool denied = false;
  const long argv = reinterpret_cast<long>(a.argv);
  const long envp = reinterpret_cast<long>(a.envp);
  for (char* const* path = a.candidates; *path != nullptr; ++path) {
    sys(SYS_execve, reinterpret_cast<long>(*path), argv, envp);
    err = errno;
    if (err == EACCES) {
      denied = true;
    } else if (err != ENOENT && err != ENOTDIR && err != ESTALE && err != ENODEV &&
               err != ETIMEDOUT) {
      break;
    }
  }
  childFail(a, denied && (err == ENOENT || err == ENOTDIR) ? EACCES : err);
}

}  // namespace

int startProcess(char* const* argv, char* const* envp, char* const* candidates, int stdoutFd,
                 int stderrFd, StartedProcess& started) noexcept {
  alignas(64) char stack[kChildStackBytes];
  ChildArgs a{argv, envp, candidates, stdoutFd, stderrFd, getpid(), 0};
  // Every signal blocked around the clone, glibc's internal ones too: no handler may run in the
  // child before it has reset them. The child unblocks its own once they are reset.
  unsigned long saved = 0;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &kAllSignals, &saved, 8);
  int pidFd = -1;
  const int pid = __clone(childMain, stack + sizeof stack,
                          CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &a, &pidFd);
  const int cloneErr = errno;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &saved, nullptr, 8);
  if (pid < 0) return cloneErr;
  if (a.err != 0) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    close(pidFd);
    return a.err;
  }
  started = {pid, pidFd};
  return 0;
}

std::vector<std::string> programCandidates(const std::string& program, const char* path) {
  if (program.find('/') != std::string::npos) return {program};
  std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  for (;;) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    out.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return out;
}

}  // namespace replybot
