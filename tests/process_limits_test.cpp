// The cap on runs in flight, the task room, the usable CPUs and the memory limit, from cgroup,
// rlimit and meminfo files laid out in a scratch folder.
#include "process_limits.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace replybot {
namespace {

namespace fs = std::filesystem;

// A fake /proc (only self/cgroup) and a fake cgroup tree, removed afterwards.
class Tree {
 public:
  Tree() {
    char folder[] = "/tmp/replybot-limits-XXXXXX";
    EXPECT_NE(mkdtemp(folder), nullptr);
    root_ = folder;
  }
  ~Tree() { fs::remove_all(root_); }
  void write(const std::string& relative, const std::string& text) const {
    fs::create_directories(fs::path(root_ + "/" + relative).parent_path());
    std::ofstream(root_ + "/" + relative) << text;
  }
  std::string proc() const { return root_ + "/proc"; }
  std::string cgroup() const { return root_ + "/cgroup"; }

 private:
  std::string root_;
};

TEST(ProcessLimitsTest, TaskRoomIsTheTightestLevelOfTheDaemonsCgroup) {
  struct Case {
    std::string name;
    std::string selfCgroup;
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<std::size_t> tasks;
  } cases[] = {
      {"v2, limited service",
       "0::/system.slice/replybot.service\n",
       {{"system.slice/replybot.service/pids.max", "300\n"},
        {"system.slice/replybot.service/pids.current", "2\n"},
        {"system.slice/pids.max", "max\n"}},
       298},
      {"v2, a parent tighter than the service, shared with others",
       "0::/a/b\n",
       {{"a/b/pids.max", "1000\n"}, {"a/pids.max", "100\n"}, {"a/pids.current", "40\n"}},
       60},
      {"v2, no limit anywhere", "0::/a\n", {{"a/pids.max", "max\n"}}, std::nullopt},
      {"v1 pids controller wins over the unified line",
       "12:pids:/user.slice\n3:cpu,cpuacct:/user.slice\n0::/user.slice\n",
       {{"pids/user.slice/pids.max", "50\n"}, {"user.slice/pids.max", "9999\n"}},
       50},
      {"full already", "0::/x\n", {{"x/pids.max", "10\n"}, {"x/pids.current", "12\n"}}, 0},
  };
  for (const auto& c : cases) {
    Tree tree;
    tree.write("proc/self/cgroup", c.selfCgroup);
    for (const auto& [path, text] : c.files) tree.write("cgroup/" + path, text);
    const ProcessCapacity capacity = readProcessCapacity(tree.proc(), tree.cgroup());
    // Root is not held to RLIMIT_NPROC, so under a test run as root the cgroup alone counts.
    if (geteuid() == 0) {
      EXPECT_EQ(capacity.tasks, c.tasks) << c.name;
    }
    EXPECT_TRUE(capacity.descriptors.has_value()) << c.name;
  }
}

TEST(ProcessLimitsTest, TaskRoomIsReadAgainAsTheLimitChanges) {
  Tree tree;
  tree.write("proc/self/cgroup", "0::/a/b\n");
  tree.write("cgroup/a/b/pids.max", "max\n");
  tree.write("cgroup/a/b/pids.current", "40\n");
  tree.write("cgroup/a/pids.max", "1000\n");
  tree.write("cgroup/a/pids.current", "100\n");
  const TaskRoomReader reader(tree.proc(), tree.cgroup());
  EXPECT_EQ(reader.room(), 900u);
  EXPECT_TRUE(reader.roomForAnotherChild());
  // Lowered below what is held, on the level that had no limit: the files are read again.
  tree.write("cgroup/a/b/pids.max", "30\n");
  EXPECT_EQ(reader.room(), 0u);
  EXPECT_FALSE(reader.roomForAnotherChild());
  tree.write("cgroup/a/b/pids.current", "25\n");
  EXPECT_EQ(reader.room(), 5u);
  EXPECT_FALSE(reader.roomForAnotherChild()) << "a child of the real client takes more";
  tree.write("cgroup/a/b/pids.max", "max\n");
  EXPECT_EQ(reader.room(), 900u);

  Tree unlimited;
  unlimited.write("proc/self/cgroup", "0::/a\n");
  const TaskRoomReader none(unlimited.proc(), unlimited.cgroup());
  EXPECT_EQ(none.room(), std::nullopt);
  EXPECT_TRUE(none.roomForAnotherChild());
}

// /proc/<pid>/stat of a child: its name in parentheses (which may hold both), its state, the
// fields between, and its threads as the twentieth field.
std::string statLine(int pid, const std::string& name, const std::string& state, int threads) {
  std::string line = std::to_string(pid) + " (" + name + ") " + state;
  for (int field = 4; field < 20; ++field) line += " " + std::to_string(field * 7);
  return line + " " + std::to_string(threads) + " 0 123456 4096\n";
}

// Children still starting up count at a child's full size (ten tasks: the real client's
// process, its threads and one spare), less what each already holds in pids.current: side by
// side, they would otherwise all be let in on the room of one.
TEST(ProcessLimitsTest, ChildrenStillStartingUpCountAtTheirFullSize) {
  Tree tree;
  tree.write("proc/self/cgroup", "0::/svc\n");
  tree.write("cgroup/svc/pids.max", "100\n");
  tree.write("cgroup/svc/pids.current", "0\n");
  tree.write("proc/11/stat", statLine(11, "keybase", "S", 1));       // 9 to come
  tree.write("proc/12/stat", statLine(12, "keybase", "R", 9));       // 1 to come
  tree.write("proc/13/stat", statLine(13, "key) R (base", "S", 8));  // 2 to come
  tree.write("proc/14/stat", statLine(14, "keybase", "Z", 1));       // ended, not reaped: none
  tree.write("proc/16/stat", statLine(16, "keybase", "S", 14));      // past the full size: none
  // 15 has been reaped: no stat, nothing to come.
  struct Case {
    const char* name;
    int current;  // pids.current; room: 100 less this
    std::vector<pid_t> started;
    std::size_t unforked;
    bool room;
  } cases[] = {
      {"nothing starting, room for one", 90, {}, 0, true},
      {"nothing starting, one task short", 91, {}, 0, false},
      {"a child just forked takes the rest of its size", 81, {11}, 0, true},
      {"... and one task more is too much", 82, {11}, 0, false},
      {"grown children take what they lack", 80, {11, 12, 13}, 0, false},
      {"grown children take what they lack, with room", 78, {11, 12, 13}, 0, true},
      {"a start let in and not forked yet counts whole", 81, {}, 1, false},
      {"a start let in and not forked yet counts whole, with room", 80, {}, 1, true},
      {"both kinds", 60, {11, 12}, 2, true},
      {"both kinds, one task short", 61, {11, 12}, 2, false},
      {"ended, reaped and outgrown children take nothing", 90, {14, 15, 16}, 0, true},
  };
  const TaskRoomReader reader(tree.proc(), tree.cgroup());
  for (const auto& c : cases) {
    tree.write("cgroup/svc/pids.current", std::to_string(c.current) + "\n");
    EXPECT_EQ(reader.roomForAnotherChild(c.started, c.unforked), c.room) << c.name;
  }

  Tree unlimited;
  unlimited.write("proc/self/cgroup", "0::/a\n");
  const TaskRoomReader none(unlimited.proc(), unlimited.cgroup());
  const std::vector<pid_t> many(1000, 11);
  EXPECT_TRUE(none.roomForAnotherChild(many, 1000)) << "nothing limits";
}

TEST(ProcessLimitsTest, UsableCpusAreTheAffinityMaskWithinTheTightestCpuQuota) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  const auto mask = static_cast<std::size_t>(CPU_COUNT(&all));
  struct Case {
    std::string name;
    std::string selfCgroup;
    std::vector<std::pair<std::string, std::string>> files;
    std::size_t cpus;
  } cases[] = {
      {"v2, no quota", "0::/a\n", {{"a/cpu.max", "max 100000\n"}}, mask},
      {"v2, one and a half CPUs, rounded up",
       "0::/a/b\n",
       {{"a/b/cpu.max", "150000 100000\n"}, {"a/cpu.max", "max 100000\n"}},
       std::min<std::size_t>(mask, 2)},
      {"v2, a parent tighter",
       "0::/a/b\n",
       {{"a/b/cpu.max", "400000 100000\n"}, {"a/cpu.max", "50000 100000\n"}},
       1},
      {"v1, a quota of -1 is none",
       "3:cpu,cpuacct:/x\n0::/\n",
       {{"cpu/x/cpu.cfs_quota_us", "-1\n"}, {"cpu/x/cpu.cfs_period_us", "100000\n"}},
       mask},
      {"v1, one CPU",
       "3:cpuacct,cpu:/x\n0::/\n",
       {{"cpu/x/cpu.cfs_quota_us", "100000\n"}, {"cpu/x/cpu.cfs_period_us", "100000\n"}},
       1},
      {"no cgroup line", "", {}, mask},
  };
  for (const auto& c : cases) {
    Tree tree;
    tree.write("proc/self/cgroup", c.selfCgroup);
    for (const auto& [path, text] : c.files) tree.write("cgroup/" + path, text);
    EXPECT_EQ(usableCpus(tree.proc(), tree.cgroup()), c.cpus) << c.name;
  }

  // Bound to one CPU, as `taskset -c 0` binds it: one, whatever the machine has online.
  std::size_t pinned = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    if (sched_setaffinity(0, sizeof one, &one) == 0) pinned = usableCpus();
  }).join();
  EXPECT_EQ(pinned, 1u);

  EXPECT_EQ(defaultChildBound(1), 4u);
  EXPECT_EQ(defaultChildBound(2), 4u);
  EXPECT_EQ(defaultChildBound(15), 30u);

  // The decoders: the CPUs the loop thread leaves, one at least, kMaxDecodeThreads at most.
  const std::pair<std::size_t, std::size_t> decoders[] = {
      {1, 1}, {2, 1}, {4, 3}, {9, 8}, {64, kMaxDecodeThreads}};
  for (const auto& [cpus, threads] : decoders) EXPECT_EQ(decodeThreads(cpus), threads) << cpus;
  // The spawners: a pool of their own from what the decoders leave of the CPUs, when that is
  // kMinSpawnThreads at least; else the decode pool starts the children, with that many
  // threads at least; on one CPU neither (the loop starts them). Never more threads in the
  // pools than CPUs, but for those few that mostly wait.
  struct Spawners {
    std::size_t cpus, own, shared;
  } spawners[] = {{1, 0, 0},  {2, 0, kMinSpawnThreads},  {4, 0, kMinSpawnThreads}, {10, 0, 8},
                  {11, 3, 0}, {15, kMaxSpawnThreads, 0}, {64, kMaxSpawnThreads, 0}};
  for (const auto& s : spawners) {
    EXPECT_EQ(spawnThreads(s.cpus), s.own) << s.cpus;
    EXPECT_EQ(sharedPoolThreads(s.cpus), s.shared) << s.cpus;
    const std::size_t pools =
        (s.shared > 0 ? s.shared : decodeThreads(s.cpus)) + spawnThreads(s.cpus);
    EXPECT_LE(pools, std::max(s.cpus, kMinSpawnThreads)) << s.cpus;
  }
}

TEST(ProcessLimitsTest, MemoryLimitIsTheTightestCgroupLevelOrTheMachines) {
  constexpr std::size_t kGiB = std::size_t{1} << 30;
  const std::string meminfo = "MemTotal:       16777216 kB\nMemFree:         1024 kB\n";  // 16 GiB
  struct Case {
    std::string name;
    std::string selfCgroup;
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<std::size_t> limit;
  } cases[] = {
      {"v2, limited service",
       "0::/system.slice/replybot.service\n",
       {{"system.slice/replybot.service/memory.max", "1610612736\n"},
        {"system.slice/memory.max", "max\n"}},
       kGiB * 3 / 2},
      {"v2, a parent tighter than the service",
       "0::/a/b\n",
       {{"a/b/memory.max", "4294967296\n"}, {"a/memory.max", "1073741824\n"}},
       kGiB},
      {"v2, no limit anywhere: the machine's", "0::/a\n", {{"a/memory.max", "max\n"}}, 16 * kGiB},
      // v1 writes its "no limit" as a huge number.
      {"v1 memory controller, unlimited: the machine's",
       "4:memory:/x/y\n0::/\n",
       {{"memory/x/y/memory.limit_in_bytes", "9223372036854771712\n"},
        {"memory/memory.limit_in_bytes", "9223372036854771712\n"}},
       16 * kGiB},
      {"v1 memory controller wins over the unified line",
       "12:pids:/u\n4:memory:/u\n0::/u\n",
       {{"memory/u/memory.limit_in_bytes", "2147483648\n"}, {"u/memory.max", "1073741824\n"}},
       2 * kGiB},
      {"a limit above the machine's memory: the machine's",
       "0::/a\n",
       {{"a/memory.max", "68719476736\n"}},
       16 * kGiB},
      {"no meminfo, no cgroup line", "", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    Tree tree;
    tree.write("proc/self/cgroup", c.selfCgroup);
    if (c.limit) tree.write("proc/meminfo", meminfo);
    for (const auto& [path, text] : c.files) tree.write("cgroup/" + path, text);
    EXPECT_EQ(readMemoryLimit(tree.proc(), tree.cgroup()), c.limit) << c.name;
  }
  EXPECT_EQ(replyBudgetBytes(kGiB * 3 / 2), kGiB * 3 / 4);
  EXPECT_EQ(replyBudgetBytes(std::nullopt), 0u);
}

TEST(ProcessLimitsTest, CapLeavesAReserveAndNeverFallsToZero) {
  struct Case {
    ProcessCapacity capacity;
    std::size_t cap;
  } cases[] = {
      {{std::nullopt, std::nullopt}, 0},  // nothing limits: no cap
      {{300, std::nullopt}, 0},           // tasks cap no run: its children are bounded apart
      {{300, 1048576}, 131066},           // (1048576 - 48) / 8
      {{std::nullopt, 1024}, 122},        // (1024 - 48) / 8
      {{100000, 64}, 2},
      {{3, 10}, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runsInFlightCap(c.capacity), c.cap)
        << c.capacity.tasks.value_or(0) << " tasks, " << c.capacity.descriptors.value_or(0)
        << " descriptors";
  }
}

TEST(ProcessLimitsTest, ChildrenTakeAtMostHalfTheRoom) {
  struct Case {
    std::optional<std::size_t> tasks;
    std::size_t wanted, children;
  } cases[] = {
      {std::nullopt, 30, 30},  // nothing limits: the bound as wanted
      {400, 30, 18},           // (400 - 28) / 2 / 10
      {100000, 30, 30},
      {40, 30, 1},  // one child at least
  };
  for (const auto& c : cases) {
    const ProcessCapacity capacity{c.tasks, std::nullopt};
    EXPECT_EQ(childrenCap(capacity, c.wanted), c.children) << c.tasks.value_or(0);
  }
}

}  // namespace
}  // namespace replybot
