#include "e2e/daemon_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace replybot::testing {
namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "DaemonProcess: %s: %s\n", what.c_str(), std::strerror(errno));
  std::abort();
}

int statusFromWait(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

long long monotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

DaemonProcess::DaemonProcess(const std::string& executable,
                             const std::vector<std::string>& environment, bool strayDescriptor,
                             const std::vector<std::string>& launcher) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) die("pipe2");
  const int stray = strayDescriptor ? open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
  if (strayDescriptor && stray < 0) die("open /dev/null");

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  // dup2 onto another number leaves the copy without close-on-exec: the daemon inherits it.
  if (stray >= 0) posix_spawn_file_actions_adddup2(&actions, stray, 3);
  posix_spawn_file_actions_addclosefrom_np(&actions, stray >= 0 ? 4 : 3);
  posix_spawnattr_setpgroup(&attr, 0);
  // The test binary may ignore or block signals (a test server blocks SIGPIPE on its
  // threads); none of that may reach the daemon.
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> env;
  for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  std::vector<char*> argv;
  for (const auto& a : launcher) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(const_cast<char*>(executable.c_str()));
  argv.push_back(nullptr);
  const int err = posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(out[1]);
  if (stray >= 0) close(stray);
  if (err != 0) {
    errno = err;
    die("posix_spawn " + executable);
  }
  reader_ = std::thread([this, fd = out[0]] { readOutput(fd); });
}

DaemonProcess::~DaemonProcess() {
  kill();
}

void DaemonProcess::readOutput(int fd) {
  std::string pending;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    std::vector<Line> complete;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      complete.push_back({pending.substr(start, nl - start), monotonicMs()});
    }
    pending.erase(0, start);
    if (!complete.empty()) {
      std::lock_guard lock(mu_);
      for (auto& l : complete) lines_.push_back(std::move(l));
      cv_.notify_all();
    }
  }
  close(fd);
  std::lock_guard lock(mu_);
  if (!pending.empty()) lines_.push_back({std::move(pending), monotonicMs()});
  ended_ = true;
  cv_.notify_all();
}

std::vector<DaemonProcess::Line> DaemonProcess::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::size_t DaemonProcess::lineCount() const {
  std::lock_guard lock(mu_);
  return lines_.size();
}

bool DaemonProcess::waitForLines(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return lines_.size() >= n; });
}

bool DaemonProcess::reap(std::chrono::milliseconds timeout) {
  if (reaped_) return true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = statusFromWait(status);
      return true;
    }
    if (r < 0 && errno != EINTR) die("waitpid");
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::optional<int> DaemonProcess::waitForExit(std::chrono::milliseconds timeout) {
  if (!reap(timeout)) return std::nullopt;
  // The output ends with the process (its children hold no copy of the pipe).
  if (reader_.joinable()) reader_.join();
  return status_;
}

void DaemonProcess::kill() {
  if (pid_ <= 0) return;
  if (!reaped_) {
    ::kill(-pid_, SIGKILL);  // the daemon and the children it has not reaped yet
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    status_ = statusFromWait(status);
  }
  if (reader_.joinable()) reader_.join();
}

std::optional<int> DaemonProcess::terminate(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return std::nullopt;
  if (!reaped_) ::kill(pid_, SIGTERM);
  if (!reap(grace)) {
    kill();
    return std::nullopt;
  }
  // Whatever is left of its group may hold a copy of the output pipe.
  ::kill(-pid_, SIGKILL);
  if (reader_.joinable()) reader_.join();
  return status_;
}

std::optional<std::string> logText(std::string_view line) {
  // "2024/01/02 03:04:05 KEYBASE: "
  constexpr std::string_view kTag = " KEYBASE: ";
  if (!logStamp(line) || line.size() < 19 + kTag.size()) return std::nullopt;
  if (line.substr(19, kTag.size()) != kTag) return std::nullopt;
  return std::string(line.substr(19 + kTag.size()));
}

std::optional<Stamp> logStamp(std::string_view line) {
  if (line.size() < 19) return std::nullopt;
  const auto field = [&](std::size_t at, std::size_t len, int& out) {
    const std::string_view s = line.substr(at, len);
    if (!isDigits(s)) return false;
    out = std::stoi(std::string(s));
    return true;
  };
  Stamp st;
  const bool ok = field(0, 4, st.year) && line[4] == '/' && field(5, 2, st.month) &&
                  line[7] == '/' && field(8, 2, st.day) && line[10] == ' ' &&
                  field(11, 2, st.hour) && line[13] == ':' && field(14, 2, st.minute) &&
                  line[16] == ':' && field(17, 2, st.second);
  if (!ok) return std::nullopt;
  return st;
}

}  // namespace replybot::testing
