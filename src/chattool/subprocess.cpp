#include "chattool/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

extern char** environ;

namespace replybot {
namespace {

constexpr std::string_view kHiddenVariable = "OPENAI_API_KEY=";

std::string systemError(int err) {
  char buf[256];
  // GNU strerror_r: returns a pointer to the text, which may or may not be `buf`.
  return strerror_r(err, buf, sizeof buf);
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
  if (pipe2(fds, O_CLOEXEC) != 0) return Error("start " + program + ": " + systemError(errno));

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
    if (err == 0)
      err =
          posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, args.data(), env.data());
  }
  close(fds[1]);
  if (err != 0) {
    close(fds[0]);
    return Error("start " + program + ": " + systemError(err));
  }
  return SpawnedChild{pid, fds[0]};
}

Status waitChild(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error("wait: " + systemError(errno));
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Error("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return Error("signal: " + signalName(WTERMSIG(status)));
  return Error("wait: unexpected status " + std::to_string(status));
}

Status readToEnd(int fd, std::string& out) {
  // Most replies are a few KB. Reading into the stack and appending what arrived keeps each
  // run's heap use near its reply's size; reserving large chunks per child instead left tens
  // of MB in malloc's per-thread arenas after a burst.
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return {};
    } else if (errno != EINTR) {
      return Error("read: " + systemError(errno));
    }
  }
}

Result<std::string> runChild(const std::vector<std::string>& argv) {
  auto child = spawnChild(argv);
  if (!child.ok()) return child.error();
  std::string out;
  const Status read = readToEnd(child->stdoutFd, out);
  close(child->stdoutFd);
  const Status exited = waitChild(child->pid);
  if (!exited.ok()) return exited.error();
  if (!read.ok()) return read.error();
  return out;
}

}  // namespace replybot
