#include "process_limits.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <sstream>
#include <string_view>
#include <vector>

#include "common/system_error.h"

namespace replybot {
namespace {

// What one `keybase` child may hold: the process and the threads the real client starts (a
// Go program: about eight on every run, as the heavy stand-in client starts), and one spare.
constexpr std::size_t kTasksPerChild = 10;
// The loop's thread, the log's, the signal watcher, the status thread, the decoders and the
// spawners (at most kMaxDecodeThreads and kMaxSpawnThreads), the listener itself, and room
// for the odd short-lived helper.
constexpr std::size_t kReservedTasks = 28;
// A child's pipe (both ends while it starts) or a connection's socket, the multi handle's wake
// pair and a resolver's pair: what one run may hold at its peak.
constexpr std::size_t kDescriptorsPerRun = 8;
// Standard streams, the listener's pipe, pooled idle connections, the CA file while it loads.
constexpr std::size_t kReservedDescriptors = 48;

// Of the memory the daemon may use, the share that replies held at once may take: a reply's
// byte costs more than itself (a growing text is copied into one twice its size, and a read
// is decoded into copies), and the rest of the daemon and its children (the real client maps
// tens of MB per run) live within the same limit.
constexpr std::size_t kMemoryPerBudgetByte = 2;

// The files read here are a few hundred bytes; a process that ends meanwhile fails the read.
constexpr std::size_t kMaxFileBytes = 64 * 1024;

std::optional<std::string> readFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  const Status read = readToEnd(fd, text, kMaxFileBytes);
  close(fd);
  if (!read.ok()) return std::nullopt;
  return text;
}

// A count in a cgroup file; nullopt for "max", a missing file or anything else.
std::optional<std::size_t> readCount(const std::string& path) {
  const auto text = readFile(path);
  if (!text) return std::nullopt;
  std::size_t value = 0;
  const char* end = text->data() + text->size();
  const auto [ptr, ec] = std::from_chars(text->data(), end, value);
  if (ec != std::errc() || ptr == text->data()) return std::nullopt;
  return value;
}

// The cgroup folder of `controller` for this process, from /proc/self/cgroup: the v1 line
// "N:pids:/path" (its hierarchy mounted at <cgroupRoot>/pids) wins over the v2 line "0::/path".
std::optional<std::string> controllerCgroupDir(const std::string& procRoot,
                                               const std::string& cgroupRoot,
                                               std::string_view controller) {
  const auto text = readFile(procRoot + "/self/cgroup");
  if (!text) return std::nullopt;
  std::optional<std::string> unified;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (controllers.empty()) {
      unified = cgroupRoot + path;
      continue;
    }
    std::istringstream names(controllers);
    for (std::string name; std::getline(names, name, ',');) {
      if (name == controller) return cgroupRoot + "/" + name + path;
    }
  }
  return unified;
}

// The least that `room` gives for any level from `dir` up to `cgroupRoot`: every level may
// hold a tighter limit, shared with its other members. nullopt when no level limits.
template <typename Room>
std::optional<std::size_t> tightestLevel(const std::string& dir, const std::string& cgroupRoot,
                                         Room&& room) {
  std::optional<std::size_t> tightest;
  for (std::string d = dir;; d.resize(d.rfind('/'))) {
    if (const std::optional<std::size_t> here = room(d)) {
      tightest = tightest ? std::min(*tightest, *here) : *here;
    }
    if (d.size() <= cgroupRoot.size() || d.rfind('/') == std::string::npos) break;
  }
  return tightest;
}

std::optional<std::size_t> cgroupTaskRoom(const std::string& procRoot,
                                          const std::string& cgroupRoot) {
  const auto dir = controllerCgroupDir(procRoot, cgroupRoot, "pids");
  if (!dir) return std::nullopt;
  return tightestLevel(*dir, cgroupRoot, [](const std::string& d) -> std::optional<std::size_t> {
    const auto max = readCount(d + "/pids.max");
    if (!max) return std::nullopt;
    const std::size_t used = readCount(d + "/pids.current").value_or(0);
    return *max > used ? *max - used : 0;
  });
}

// The tightest memory limit along the daemon's memory cgroup path: memory.max in v2,
// memory.limit_in_bytes in v1, whose "no limit" is a huge number that the machine's memory
// then undercuts.
std::optional<std::size_t> cgroupMemoryLimit(const std::string& procRoot,
                                             const std::string& cgroupRoot) {
  const auto dir = controllerCgroupDir(procRoot, cgroupRoot, "memory");
  if (!dir) return std::nullopt;
  return tightestLevel(*dir, cgroupRoot, [](const std::string& d) {
    const auto limit = readCount(d + "/memory.max");
    return limit ? limit : readCount(d + "/memory.limit_in_bytes");
  });
}

// The CPUs that the tightest CPU quota along the daemon's cpu cgroup path allows, rounded up;
// nullopt without a quota.
std::optional<std::size_t> cgroupCpuQuota(const std::string& procRoot,
                                          const std::string& cgroupRoot) {
  const auto dir = controllerCgroupDir(procRoot, cgroupRoot, "cpu");
  if (!dir) return std::nullopt;
  const auto cpus = [](long long quota, long long period) -> std::optional<std::size_t> {
    if (quota <= 0 || period <= 0) return std::nullopt;
    return static_cast<std::size_t>(std::max(1LL, (quota + period - 1) / period));
  };
  return tightestLevel(*dir, cgroupRoot, [&](const std::string& d) -> std::optional<std::size_t> {
    // v2: "max 100000" or "<quota> <period>".
    if (const auto max = readFile(d + "/cpu.max")) {
      std::istringstream fields(*max);
      std::string quota;
      long long period = 0;
      if (!(fields >> quota >> period) || quota == "max") return std::nullopt;
      long long value = 0;
      const auto [ptr, ec] = std::from_chars(quota.data(), quota.data() + quota.size(), value);
      if (ec != std::errc() || ptr != quota.data() + quota.size()) return std::nullopt;
      return cpus(value, period);
    }
    // v1: a quota of -1 is none.
    const auto quota = readFile(d + "/cpu.cfs_quota_us");
    const auto period = readCount(d + "/cpu.cfs_period_us");
    if (!quota || !period) return std::nullopt;
    long long value = 0;
    std::istringstream(*quota) >> value;
    return cpus(value, static_cast<long long>(*period));
  });
}

// MemTotal from /proc/meminfo ("MemTotal:       24680692 kB").
std::optional<std::size_t> machineMemory(const std::string& procRoot) {
  const auto text = readFile(procRoot + "/meminfo");
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("MemTotal:", 0) != 0) continue;
    std::istringstream fields(line.substr(9));
    std::size_t kb = 0;
    std::string unit;
    if (!(fields >> kb >> unit) || unit != "kB") return std::nullopt;
    return kb * 1024;
  }
  return std::nullopt;
}

// The tasks that processes of `uid` run now, threads included.
std::size_t tasksOfUser(const std::string& procRoot, uid_t uid) {
  std::size_t tasks = 0;
  DIR* dir = opendir(procRoot.c_str());
  if (dir == nullptr) return 0;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const auto status = readFile(procRoot + "/" + e->d_name + "/status");
    if (!status) continue;
    std::istringstream lines(*status);
    bool mine = false;
    std::size_t threads = 1;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("Uid:", 0) == 0) {
        std::istringstream ids(line.substr(4));
        uid_t real = 0;
        mine = (ids >> real) && real == uid;
      } else if (line.rfind("Threads:", 0) == 0) {
        std::istringstream(line.substr(8)) >> threads;
      }
    }
    if (mine) tasks += threads;
  }
  closedir(dir);
  return tasks;
}

}  // namespace

void raiseDescriptorLimit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &limit);
}

ProcessCapacity readProcessCapacity(const std::string& procRoot, const std::string& cgroupRoot) {
  ProcessCapacity capacity;
  capacity.tasks = cgroupTaskRoom(procRoot, cgroupRoot);
  rlimit nproc;
  // Root is not held to RLIMIT_NPROC.
  if (geteuid() != 0 && getrlimit(RLIMIT_NPROC, &nproc) == 0 && nproc.rlim_cur != RLIM_INFINITY) {
    const std::size_t used = tasksOfUser(procRoot, getuid());
    const std::size_t limit = static_cast<std::size_t>(nproc.rlim_cur);
    const std::size_t left = limit > used ? limit - used : 0;
    capacity.tasks = capacity.tasks ? std::min(*capacity.tasks, left) : left;
  }
  rlimit nofile;
  if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY) {
    capacity.descriptors = static_cast<std::size_t>(nofile.rlim_cur);
  }
  return capacity;
}

TaskRoomReader::TaskRoomReader(const std::string& procRoot, const std::string& cgroupRoot)
    : procRoot_(procRoot) {
  const auto dir = controllerCgroupDir(procRoot, cgroupRoot, "pids");
  if (!dir) return;
  (void)tightestLevel(*dir, cgroupRoot, [&](const std::string& d) -> std::optional<std::size_t> {
    Level level{open((d + "/pids.max").c_str(), O_RDONLY | O_CLOEXEC),
                open((d + "/pids.current").c_str(), O_RDONLY | O_CLOEXEC),
                open((d + "/pids.events").c_str(), O_RDONLY | O_CLOEXEC)};
    if (level.max >= 0) {
      levels_.push_back(level);
    } else {
      if (level.current >= 0) close(level.current);
      if (level.events >= 0) close(level.events);
    }
    return std::nullopt;
  });
}

TaskRoomReader::~TaskRoomReader() {
  for (const Level& level : levels_) {
    close(level.max);
    if (level.current >= 0) close(level.current);
    if (level.events >= 0) close(level.events);
  }
}

std::optional<std::size_t> TaskRoomReader::room() const {
  // A count at the start of a small file; nullopt for "max" or a failed read.
  const auto count = [](int fd) -> std::optional<std::size_t> {
    char buf[32];
    const ssize_t got = fd < 0 ? -1 : pread(fd, buf, sizeof buf, 0);
    if (got <= 0) return std::nullopt;
    std::size_t value = 0;
    const auto [ptr, ec] = std::from_chars(buf, buf + got, value);
    if (ec != std::errc() || ptr == buf) return std::nullopt;
    return value;
  };
  std::optional<std::size_t> tightest;
  for (const Level& level : levels_) {
    const auto max = count(level.max);
    if (!max) continue;
    const std::size_t used = count(level.current).value_or(0);
    const std::size_t here = *max > used ? *max - used : 0;
    tightest = tightest ? std::min(*tightest, here) : here;
  }
  return tightest;
}

std::uint64_t TaskRoomReader::refusals() const {
  std::uint64_t refused = 0;
  for (const Level& level : levels_) {
    // "max 12\n", the one line of v1's file and the first of v2's.
    char buf[128];
    const ssize_t got = level.events < 0 ? -1 : pread(level.events, buf, sizeof buf, 0);
    constexpr std::string_view kMax = "max ";
    if (got <= static_cast<ssize_t>(kMax.size()) || std::string_view(buf, kMax.size()) != kMax) {
      continue;
    }
    std::uint64_t count = 0;
    std::from_chars(buf + kMax.size(), buf + got, count);
    refused += count;
  }
  return refused;
}

std::size_t TaskRoomReader::tasksToCome(pid_t pid) const {
  // "pid (comm) S ppid ...": the name may hold blanks and parentheses, so the fields are
  // counted from the last ')'; the state is the third field, num_threads the twentieth.
  const auto stat = readFile(procRoot_ + "/" + std::to_string(pid) + "/stat");
  if (!stat) return 0;  // reaped: its tasks are given back
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return kTasksPerChild - 1;
  std::istringstream fields(stat->substr(close + 1));
  std::string state;
  if (!(fields >> state) || state == "Z" || state == "X") return 0;  // its threads are gone
  std::string skipped;
  for (int field = 4; field < 20; ++field) fields >> skipped;
  std::size_t threads = 0;
  // Unreadable: as if nothing of it had started but the process, which is in pids.current.
  if (!(fields >> threads) || threads == 0) return kTasksPerChild - 1;
  return threads < kTasksPerChild ? kTasksPerChild - threads : 0;
}

bool TaskRoomReader::roomForAnotherChild(std::span<const pid_t> started,
                                         std::size_t unforked) const {
  const auto left = room();
  if (!left) return true;
  std::size_t need = (1 + unforked) * kTasksPerChild;
  if (*left < need) return false;
  // Enough even if none of the started ones had begun: no need to look at them. Under a
  // service's generous limit this is every check.
  if (*left >= need + started.size() * (kTasksPerChild - 1)) return true;
  for (const pid_t pid : started) {
    need += tasksToCome(pid);
    if (*left < need) return false;
  }
  return true;
}

std::optional<std::size_t> readMemoryLimit(const std::string& procRoot,
                                           const std::string& cgroupRoot) {
  const auto cgroup = cgroupMemoryLimit(procRoot, cgroupRoot);
  const auto machine = machineMemory(procRoot);
  if (cgroup && machine) return std::min(*cgroup, *machine);
  return cgroup ? cgroup : machine;
}

std::size_t replyBudgetBytes(std::optional<std::size_t> memoryLimit) {
  return memoryLimit ? *memoryLimit / kMemoryPerBudgetByte : 0;
}

std::size_t childrenCap(const ProcessCapacity& capacity, std::size_t wanted) {
  if (!capacity.tasks) return wanted;
  const std::size_t room = *capacity.tasks > kReservedTasks ? *capacity.tasks - kReservedTasks : 0;
  const std::size_t fit = std::max<std::size_t>(1, room / 2 / kTasksPerChild);
  return wanted == 0 ? fit : std::min(wanted, fit);
}

std::size_t usableCpus(const std::string& procRoot, const std::string& cgroupRoot) {
  std::size_t cpus = 0;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    cpus = static_cast<std::size_t>(CPU_COUNT(&set));
  } else {
    // A mask wider than cpu_set_t (more than 1,024 CPUs): the online ones stand in.
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    cpus = online > 0 ? static_cast<std::size_t>(online) : 1;
  }
  if (const auto quota = cgroupCpuQuota(procRoot, cgroupRoot)) cpus = std::min(cpus, *quota);
  return std::max<std::size_t>(1, cpus);
}

std::size_t defaultChildBound(std::size_t cpus) {
  return std::max<std::size_t>(4, 2 * cpus);
}

std::size_t decodeThreads(std::size_t cpus) {
  return std::clamp<std::size_t>(cpus > 1 ? cpus - 1 : 1, 1, kMaxDecodeThreads);
}

std::size_t spawnThreads(std::size_t cpus) {
  // With the decoders, no more threads than CPUs: the daemon's own stay within the CPUs and
  // the four that are always there (the loop's, the log's, the signal watcher, the status).
  const std::size_t decoders = decodeThreads(cpus);
  const std::size_t left = cpus > decoders ? cpus - decoders : 0;
  return left >= kMinSpawnThreads ? std::min(kMaxSpawnThreads, left) : 0;
}

std::size_t sharedPoolThreads(std::size_t cpus) {
  if (cpus <= 1 || spawnThreads(cpus) > 0) return 0;
  return std::max(decodeThreads(cpus), kMinSpawnThreads);
}

std::size_t runsInFlightCap(const ProcessCapacity& capacity) {
  if (!capacity.descriptors) return 0;
  const std::size_t total = *capacity.descriptors;
  return std::max<std::size_t>(
      1, total > kReservedDescriptors ? (total - kReservedDescriptors) / kDescriptorsPerRun : 0);
}

}  // namespace replybot
