#include "support/process_info.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "support/open_descriptors.h"

namespace replybot::testing {
namespace {

bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string procPath(pid_t pid, std::string_view rest) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(rest);
}

// Small /proc files in one read: their contents are made at open, so one read sees one
// consistent snapshot.
std::string slurp(const std::string& path) {
  std::string out;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return out;
}

// From /proc/<pid>/stat: the fields after the command name, which may itself hold spaces
// and parentheses, so it is skipped up to its last ')'.
std::optional<std::vector<std::string>> statFields(pid_t pid) {
  const std::string text = slurp(procPath(pid, "stat"));
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string s; rest >> s;) fields.push_back(s);
  return fields;  // [0] state, [1] ppid, ... [11] utime, [12] stime
}

}  // namespace

int threadCount(pid_t pid) {
  const ProcStatus s = readStatus(pid);
  return s.threads > 0 ? static_cast<int>(s.threads) : -1;
}

int openDescriptorCount(pid_t pid) {
  const auto fds = openDescriptorsOf(pid);
  return fds ? static_cast<int>(fds->size()) : -1;
}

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

int childCount(pid_t pid) {
  DIR* d = opendir(procPath(pid, "task").c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = readdir(d)) {
    if (!isDigits(e->d_name)) continue;
    // A child belongs to the thread that started it; the list is pids separated by spaces.
    std::istringstream list(slurp(procPath(pid, "task/" + std::string(e->d_name) + "/children")));
    for (std::string child; list >> child;) ++n;
  }
  closedir(d);
  return n;
}

double cpuSeconds(pid_t pid) {
  const auto fields = statFields(pid);
  if (!fields || fields->size() < 13) return -1;
  const double ticks = std::atof((*fields)[11].c_str()) + std::atof((*fields)[12].c_str());
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

ProcStatus readStatus(pid_t pid) {
  ProcStatus s;
  std::istringstream in(slurp(procPath(pid, "status")));
  for (std::string line; std::getline(in, line);) {
    const auto value = [&] { return std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10); };
    if (line.rfind("RssAnon:", 0) == 0) s.rssAnonKb = value();
    if (line.rfind("VmRSS:", 0) == 0) s.vmRssKb = value();
    if (line.rfind("Threads:", 0) == 0) s.threads = value();
  }
  return s;
}

}  // namespace replybot::testing
