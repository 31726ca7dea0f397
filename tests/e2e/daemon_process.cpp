#include "e2e/daemon_process.h"

#include <dirent.h>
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
#include <fstream>
#include <sstream>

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
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);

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

std::optional<int> DaemonProcess::waitForExit(std::chrono::milliseconds timeout) {
  if (reaped_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = statusFromWait(status);
      // The output ends with the process (its children hold no copy of the pipe).
      if (reader_.joinable()) reader_.join();
      return status_;
    }
    if (r < 0 && errno != EINTR) die("waitpid");
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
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

namespace {

// The number after `field` ("Threads:") in /proc/<pid>/status, or -1.
long long statusNumber(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.compare(0, field.size(), field) == 0) return std::atoll(line.c_str() + field.size());
  }
  return -1;
}

}  // namespace

int threadCount(pid_t pid) {
  return static_cast<int>(statusNumber(pid, "Threads:"));
}

long long rssAnonKb(pid_t pid) {
  return statusNumber(pid, "RssAnon:");
}

int openDescriptorCount(pid_t pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = readdir(d)) {
    if (isDigits(e->d_name)) ++n;
  }
  closedir(d);
  return n;
}

namespace {

// From /proc/<pid>/stat: the fields after the command name, which may itself hold spaces
// and parentheses, so it is skipped up to its last ')'.
std::optional<std::vector<std::string>> statFields(pid_t pid) {
  // Read with read(2): a process that ends meanwhile fails the read with ESRCH, which
  // std::filebuf would turn into an exception.
  const int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  const ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  if (n <= 0) return std::nullopt;
  const std::string text(buf, static_cast<std::size_t>(n));
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string s; rest >> s;) fields.push_back(s);
  return fields;  // [0] state, [1] ppid, ... [11] utime, [12] stime
}

}  // namespace

std::vector<ProcessInfo> childrenOf(pid_t pid) {
  std::vector<ProcessInfo> children;
  DIR* d = opendir("/proc");
  if (d == nullptr) return children;
  while (const dirent* e = readdir(d)) {
    if (!isDigits(e->d_name)) continue;
    const pid_t candidate = std::atoi(e->d_name);
    const auto fields = statFields(candidate);
    if (!fields || fields->size() < 2) continue;
    if (std::atoi((*fields)[1].c_str()) == pid) children.push_back({candidate, (*fields)[0][0]});
  }
  closedir(d);
  return children;
}

double cpuSeconds(pid_t pid) {
  const auto fields = statFields(pid);
  if (!fields || fields->size() < 13) return -1;
  const double ticks = std::atof((*fields)[11].c_str()) + std::atof((*fields)[12].c_str());
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace replybot::testing
