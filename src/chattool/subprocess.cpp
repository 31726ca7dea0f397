#include "chattool/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <string_view>
#include <unordered_set>

#include "common/system_error.h"

extern char** environ;

namespace replybot {
namespace {

constexpr std::string_view kHiddenVariable = "OPENAI_API_KEY=";

// The children that were started and not yet reaped. A pid leaves the set while its child is
// still a zombie (see reap()), so killAllChildren() can never signal a recycled pid.
std::mutex liveMutex;
std::unordered_set<pid_t> live;  // guarded by liveMutex
// Set once killAllChildren() has begun. Spawns run outside liveMutex, so a child may be
// registered after the kill went through the set: its spawner then kills it itself.
std::atomic<bool> killingAll{false};

void remember(pid_t pid) {
  {
    std::lock_guard lock(liveMutex);
    live.insert(pid);
  }
  // Read after the insert: either the kill saw this pid, or this sees the flag.
  if (killingAll.load()) kill(pid, SIGKILL);
}

void forget(pid_t pid) {
  std::lock_guard lock(liveMutex);
  live.erase(pid);
}

Error startError(const std::string& program, int err) {
  return systemError("start " + program, err);
}

// "exit status N", "signal: killed", ... for a status from waitpid.
Status describeExit(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Error("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return Error("signal: " + signalName(WTERMSIG(status)));
  return Error("wait: unexpected status " + std::to_string(status));
}

// Waits until the child has ended without reaping it, forgets it, then reaps it.
Status reap(pid_t pid) {
  siginfo_t info;
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) {
      forget(pid);
      return systemError("wait", errno);
    }
  }
  forget(pid);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return systemError("wait", errno);
  }
  return describeExit(status);
}

std::string describeDuration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// The bot's environment without the completion key. Read at each spawn, so that a change of
// PATH made before the spawn is seen; the strings themselves stay owned by `environ`.
std::vector<char*> childEnvironment() {
  std::vector<char*> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::string_view(*e).substr(0, kHiddenVariable.size()) != kHiddenVariable) {
      env.push_back(*e);
    }
  }
  env.push_back(nullptr);
  return env;
}

// RAII for the spawn attribute objects, whose destroy functions must run on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int err = 0;
  bool haveActions = false, haveAttr = false;

  explicit SpawnSetup(int stdoutWriteFd) {
    err = posix_spawn_file_actions_init(&actions);
    if (err != 0) return;
    haveActions = true;
    err = posix_spawnattr_init(&attr);
    if (err != 0) return;
    haveAttr = true;
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    const int steps[] = {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0),
        posix_spawn_file_actions_adddup2(&actions, stdoutWriteFd, 1),
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0),
        posix_spawn_file_actions_addclosefrom_np(&actions, 3),
        posix_spawnattr_setsigmask(&attr, &empty),
        posix_spawnattr_setsigdefault(&attr, &defaults),
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF),
    };
    for (int s : steps) {
      if (s != 0 && err == 0) err = s;
    }
  }
  ~SpawnSetup() {
    if (haveActions) posix_spawn_file_actions_destroy(&actions);
    if (haveAttr) posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

std::string signalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    default: return "signal " + std::to_string(sig);
  }
}

Result<SpawnedChild> spawnChild(const std::vector<std::string>& argv) {
  const std::string& program = argv.at(0);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return startError(program, errno);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env = childEnvironment();

  pid_t pid = -1;
  int err;
  {
    SpawnSetup setup(fds[1]);
    err = setup.err;
    if (err == 0) {
      err =
          posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, args.data(), env.data());
    }
    if (err == 0) remember(pid);
  }
  close(fds[1]);
  if (err != 0) {
    close(fds[0]);
    return startError(program, err);
  }
  return SpawnedChild{pid, fds[0]};
}

Status waitChild(pid_t pid) {
  return reap(pid);
}

void killChild(pid_t pid) {
  std::lock_guard lock(liveMutex);
  if (live.count(pid) != 0) kill(pid, SIGKILL);
}

void killAllChildren() {
  killingAll = true;
  std::lock_guard lock(liveMutex);
  for (pid_t pid : live) kill(pid, SIGKILL);
}

namespace {

// Collects the child's output until the pipe has ended and the child with it, or a bound is
// passed. Watching a pidfd beside the pipe bounds a child that closes its output and lingers
// as well as one that keeps writing. Returns the error of a passed bound; the caller kills
// and reaps.
Status collect(const SpawnedChild& child, const ChildLimits& limits, std::string& out) {
  using Clock = std::chrono::steady_clock;
  const bool timed = limits.timeout.count() > 0;
  const auto deadline = Clock::now() + limits.timeout;
  // Without a timeout, or without a pidfd to spare, the caller's wait for the end is unbounded.
  // Through syscall(): glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage.
  // A pidfd is close-on-exec from birth.
  const int pidFd = timed ? static_cast<int>(syscall(SYS_pidfd_open, child.pid, 0)) : -1;
  bool pipeOpen = true;
  bool ended = pidFd < 0;  // nothing to watch: count the child's end as seen
  Status result;
  // Small on purpose: every run in flight keeps the stack pages it has touched, and a reply
  // is a few KB. A large one takes more reads, not more memory.
  char buf[4096];
  while (pipeOpen || !ended) {
    int waitMs = -1;
    if (timed) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        result = Error(std::string(limits.name) + ": no reply within " +
                       describeDuration(limits.timeout));
        break;
      }
      waitMs = static_cast<int>(std::min<long long>(left.count(), 60'000));
    }
    pollfd fds[2] = {{pipeOpen ? child.stdoutFd : -1, POLLIN, 0}, {ended ? -1 : pidFd, POLLIN, 0}};
    if (poll(fds, 2, waitMs) < 0) {
      if (errno == EINTR) continue;
      result = systemError("poll", errno);
      break;
    }
    if ((fds[1].revents & POLLIN) != 0) ended = true;
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    const ssize_t got = read(child.stdoutFd, buf, sizeof buf);
    if (got > 0) {
      if (static_cast<std::size_t>(got) > limits.maxOutputBytes - out.size()) {
        result = Error(std::string(limits.name) + ": reply larger than " +
                       std::to_string(limits.maxOutputBytes) + " bytes");
        break;
      }
      if (limits.share != nullptr &&
          !limits.share->cover(out.size() + static_cast<std::size_t>(got))) {
        result = Error::wrap(std::string(limits.name) + ": ", limits.share->exhausted());
        break;
      }
      out.append(buf, static_cast<std::size_t>(got));
    } else if (got == 0) {
      pipeOpen = false;
    } else if (errno != EINTR) {
      result = systemError("read", errno);
      break;
    }
  }
  if (pidFd >= 0) close(pidFd);
  return result;
}

}  // namespace

Result<std::string> runChild(const std::vector<std::string>& argv, const ChildLimits& limits) {
  auto child = spawnChild(argv);
  if (!child.ok()) return child.error();
  std::string out;
  const Status collected = collect(child.value(), limits, out);
  close(child->stdoutFd);
  if (!collected.ok()) {
    kill(child->pid, SIGKILL);
    (void)waitChild(child->pid);
    return collected.error();
  }
  const Status exited = waitChild(child->pid);
  if (!exited.ok()) {
    if (limits.nameExitFailures)
      return Error::wrap(std::string(limits.name) + ": ", exited.error());
    return exited.error();
  }
  return out;
}

}  // namespace replybot
