/*
 * Gives tests a cgroup of their own, under either cgroup version, to limit tasks or memory and
 * read back what was used. A group is made by finding the controller's mount, then the test's own
 * place in that hierarchy, then a parent that accepts a new folder; each refusal is gathered into
 * the reason handed back with a null result. The limit helpers and counters build on that and pick
 * file names by version. The folder is removed with the object, so the processes inside must end
 * first.
 */
#include "e2e/test_cgroup.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace replybot {

std::string firstLineOf(const std::string& path) {
  std::ifstream f(path);
  std::string line;
  std::getline(f, line);
  return line;
}

// The flush comes before the check because the kernel accepts or refuses a control value at the
// write itself, not when the text enters the stream's buffer.
bool writeWholeFile(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  f.flush();
  return static_cast<bool>(f);
}

namespace {

// Both sides are wrapped in the separator so only whole entries match: "cpu" is not found in
// "cpuset,cpuacct".
bool listed(const std::string& list, std::string_view word, char sep) {
  const std::string padded = sep + list + sep;
  return padded.find(sep + std::string(word) + sep) != std::string::npos;
}

}  // namespace

std::unique_ptr<TestCgroup> TestCgroup::make(std::string_view controller, std::string& why) {
  // Where the controller is mounted: v1's own hierarchy wins over v2's.
  std::string mount;
  bool v2 = false;
  std::ifstream mountinfo("/proc/self/mountinfo");
  for (std::string line; std::getline(mountinfo, line);) {
    std::istringstream in(line);
    std::vector<std::string> f;
    for (std::string w; in >> w;) f.push_back(w);
    // The number of optional fields before the lone dash varies, so the file system type is found
    // relative to it; the mount point is the fifth field.
    const auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 5 || dash == f.end() || dash + 3 > f.end()) continue;
    const std::string& type = *(dash + 1);
    if (type == "cgroup" && listed(*(dash + 3), controller, ',')) {
      mount = f[4];
      v2 = false;
      break;
    }
    // No break here: a v1 mount carrying the controller may still follow and replaces this choice.
    if (type == "cgroup2" && mount.empty()) {
      mount = f[4];
      v2 = true;
    }
  }
  if (mount.empty()) {
    why = "no cgroup file system with the " + std::string(controller) + " controller is mounted";
    return nullptr;
  }
  // The test's own cgroup in that hierarchy ("0::/x" in v2, "8:pids:/x" in v1).
  std::string own;
  std::ifstream cgroups("/proc/self/cgroup");
  for (std::string line; std::getline(cgroups, line);) {
    const auto a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    // For v2, "0::/x" gives an empty controller list and the path "/x".
    if (v2 ? controllers.empty() : listed(controllers, controller, ',')) own = line.substr(b + 1);
  }
  static std::atomic<int> counter{0};
  const std::string name = "replybot-e2e-" + std::string(controller) + "-" +
                           std::to_string(getpid()) + "-" + std::to_string(counter++);
  // In v2 a child needs a parent that hands the controller down, which one holding processes
  // may refuse: then the top of the hierarchy.
  std::vector<std::string> parents = {mount + (own == "/" ? "" : own), mount};
  // At the root, or with no path found, both candidates would be the same folder or a guess, so
  // only the mount is tried.
  if (own.empty() || own == "/") parents.pop_back();
  std::string tried;
  for (const std::string& parent : parents) {
    if (v2) {
      if (!listed(firstLineOf(parent + "/cgroup.controllers"), controller, ' ')) {
        tried += "; " + parent + " has no " + std::string(controller) + " controller";
        continue;
      }
      // The write is attempted only when the controller is not yet enabled for children; a refusal
      // moves on to the next parent.
      if (!listed(firstLineOf(parent + "/cgroup.subtree_control"), controller, ' ') &&
          !writeWholeFile(parent + "/cgroup.subtree_control", "+" + std::string(controller))) {
        tried +=
            "; " + parent + " does not hand the " + std::string(controller) + " controller down";
        continue;
      }
    }
    const std::string dir = parent + "/" + name;
    if (mkdir(dir.c_str(), 0755) != 0) {
      tried += "; mkdir " + dir + ": " + std::strerror(errno);
      continue;
    }
    return std::unique_ptr<TestCgroup>(new TestCgroup(dir, name, v2));
  }
  why = "cannot make a " + std::string(controller) + " cgroup under " + mount + tried;
  return nullptr;
}

TestCgroup::~TestCgroup() {
  // rmdir fails while tasks remain, zombies included.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // A folder that is already gone counts as removed.
  while (rmdir(dir_.c_str()) != 0 && errno != ENOENT) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "cgroup " << dir_ << " still holds tasks";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool TestCgroup::holds(pid_t pid) const {
  std::ifstream f("/proc/" + std::to_string(pid) + "/cgroup");
  for (std::string line; std::getline(f, line);) {
    // Compares only the last path component, since this path is relative to the hierarchy and
    // lacks the mount point. The pid and counter in the name tell groups apart.
    if (line.ends_with("/" + name_)) return true;
  }
  return false;
}

std::string TestCgroup::read(std::string_view name) const {
  return firstLineOf(dir_ + "/" + std::string(name));
}

bool TestCgroup::write(std::string_view name, const std::string& text) const {
  return writeWholeFile(dir_ + "/" + std::string(name), text);
}

// Gives -1 when the file is missing or empty; a word such as "max" reads as 0.
long long TestCgroup::number(std::string_view name) const {
  const std::string text = read(name);
  return text.empty() ? -1 : std::atoll(text.c_str());
}

std::unique_ptr<TestCgroup> pidsCgroup(int max, std::string& why) {
  auto group = TestCgroup::make("pids", why);
  if (group && !group->write("pids.max", std::to_string(max))) {
    why = "cannot set " + group->dir() + "/pids.max";
    return nullptr;  // the destructor removes the folder
  }
  return group;
}

// A swap file the kernel does not offer counts as success. In v1 the memory limit goes first,
// because the memory-plus-swap limit may not be below it; setting both equal leaves no room for
// swap. In v2 swap has its own limit, hence 0.
bool limitMemory(const TestCgroup& group, long long limitBytes) {
  const std::string limit = std::to_string(limitBytes);
  const auto writeIfThere = [&](const char* name, const std::string& text) {
    return access((group.dir() + "/" + name).c_str(), F_OK) != 0 || group.write(name, text);
  };
  return group.v2() ? group.write("memory.max", limit) && writeIfThere("memory.swap.max", "0")
                    : group.write("memory.limit_in_bytes", limit) &&
                          writeIfThere("memory.memsw.limit_in_bytes", limit);
}

std::unique_ptr<TestCgroup> memoryCgroup(long long limitBytes, std::string& why) {
  auto group = TestCgroup::make("memory", why);
  if (group && !limitMemory(*group, limitBytes)) {
    why = "cannot set the memory limit of " + group->dir();
    return nullptr;  // the destructor removes the folder
  }
  return group;
}

long long peakBytes(const TestCgroup& group) {
  return group.number(group.v2() ? "memory.peak" : "memory.max_usage_in_bytes");
}

// Reads key and number pairs and compares the whole key, so v1's "oom_kill_disable" is passed
// over. Without an "oom_kill" entry the result is 0.
long long oomKills(const TestCgroup& group) {
  std::ifstream f(group.dir() + (group.v2() ? "/memory.events" : "/memory.oom_control"));
  for (std::string key; f >> key;) {
    long long n = 0;
    f >> n;
    if (key == "oom_kill") return n;
  }
  return 0;
}

}  // namespace replybot
