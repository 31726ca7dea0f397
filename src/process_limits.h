// What the daemon may hold at once, read once at start-up: the cap on runs in flight that
// follows from its task and descriptor limits, and the budget for replies from its memory limit. A
// run that could not get its thread, its child or its descriptors would fail or be lost; capped, it
// waits instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <sys/types.h>

namespace replybot {

struct ProcessCapacity {
  // Tasks (threads and processes) the daemon may still start; nullopt when nothing limits them.
  std::optional<std::size_t> tasks;
  // Descriptors it may hold: the soft RLIMIT_NOFILE; nullopt when unlimited.
  std::optional<std::size_t> descriptors;
};

// Raises the soft RLIMIT_NOFILE to the hard one: a daemon holding a socket and a pipe per run
// should not stop at the traditional 1024. Children start with descriptors 0 to 2 only, so
// they never see the difference.
void raiseDescriptorLimit();

// The remaining room in the pids controller along the daemon's own cgroup path (pids.max less
// pids.current, v2 or v1; the tightest level counts), and RLIMIT_NPROC less the tasks its user
// already runs, where that limit applies (not for root). `procRoot` and `cgroupRoot` are "/proc"
// and "/sys/fs/cgroup" but for tests.
ProcessCapacity readProcessCapacity(const std::string& procRoot = "/proc",
                                    const std::string& cgroupRoot = "/sys/fs/cgroup");

// The room left in the pids controller along the daemon's cgroup path (as readProcessCapacity
// finds it, RLIMIT_NPROC aside), read again at each call from the files of every level kept
// open: a few preads, cheap enough before every start of a child. The limit may be lowered
// or raised while the daemon runs; a level that had no pids.max at creation is not watched.
class TaskRoomReader {
 public:
  explicit TaskRoomReader(const std::string& procRoot = "/proc",
                          const std::string& cgroupRoot = "/sys/fs/cgroup");
  ~TaskRoomReader();
  TaskRoomReader(const TaskRoomReader&) = delete;
  TaskRoomReader& operator=(const TaskRoomReader&) = delete;

  // The tightest level's room; nullopt where no level limits.
  std::optional<std::size_t> room() const;
  // Whether the room holds one more `keybase` child of the real client's shape, threads and
  // all, besides the children still starting up: each counts at that full size too. Those in
  // `started` were forked, and what they hold so far (read from /proc/<pid>/stat) is in
  // pids.current already; `unforked` were let in and hold nothing yet. Without them, children
  // started side by side would each see the room as it was before any of them grew, and the
  // last ones' threads would be refused. True where nothing limits.
  bool roomForAnotherChild(std::span<const pid_t> started = {}, std::size_t unforked = 0) const;
  // Tasks refused so far for want of room on any watched level (the "max" count of pids.events,
  // summed): a count that rose during a child's life says that something of it, most likely
  // one of its own threads, may have been refused.
  std::uint64_t refusals() const;

 private:
  struct Level {
    int max = -1;  // pids.max, close-on-exec
    int current = -1;
    int events = -1;
  };
  // The tasks `pid` will still start before it has its full size; 0 once it has ended.
  std::size_t tasksToCome(pid_t pid) const;

  const std::string procRoot_;
  std::vector<Level> levels_;
};

// The memory that the daemon and its children may use together: the tightest memory limit
// along the daemon's own cgroup path (memory.max in v2, memory.limit_in_bytes in v1), where
// one is lower than the machine's memory (MemTotal), else that. nullopt when neither can be
// read.
std::optional<std::size_t> readMemoryLimit(const std::string& procRoot = "/proc",
                                           const std::string& cgroupRoot = "/sys/fs/cgroup");

// The budget for the outside replies held in memory at once (see MemoryBudget): half of the
// memory limit; 0, for no budget, without a limit.
std::size_t replyBudgetBytes(std::optional<std::size_t> memoryLimit);

// `keybase` children alive at once under the task limit: `wanted`, or fewer where their tasks
// would take more than half of the room (0 wanted: as many as half of the room holds; 0 back:
// no bound). Each child counts as a real client of its tasks at most (a Go program, which
// starts threads of its own on every run).
std::size_t childrenCap(const ProcessCapacity& capacity, std::size_t wanted);

// The CPUs the daemon may run on: those of its affinity mask (sched_getaffinity, which a
// `taskset` or a cpuset narrows), fewer where a CPU quota along its cgroup path allows less
// (cpu.max in v2, cpu.cfs_quota_us over cpu.cfs_period_us in v1; the tightest level counts,
// rounded up). At least 1. Not the online CPUs: a daemon bound to two of fifteen that sized
// itself for fifteen would queue seven times the work it can do.
std::size_t usableCpus(const std::string& procRoot = "/proc",
                       const std::string& cgroupRoot = "/sys/fs/cgroup");

// The default bound on `keybase` children alive at once: twice `cpus`, at least 4.
std::size_t defaultChildBound(std::size_t cpus = usableCpus());

// Threads of the decode pool (common/decode_pool.h): the CPUs the loop thread leaves, at least
// one, at most kMaxDecodeThreads. Only large reads go there, each holding several times its
// reply under the replies' budget, so more at once than that would be refused for room anyway.
inline constexpr std::size_t kMaxDecodeThreads = 8;
std::size_t decodeThreads(std::size_t cpus = usableCpus());

// Threads that start `keybase` children for the runs on the loop (ChildRegistry::
// setSpawnPool) in a pool of their own: the CPUs the decoders leave, at most
// kMaxSpawnThreads; 0 where that is fewer than kMinSpawnThreads, and the decode pool starts
// them as well (sharedPoolThreads), or on one CPU, where the loop thread starts them itself,
// as another thread would only take turns with it.
//
// A start holds its thread from the child's clone to its exec, waiting far more than it
// computes, so a few side by side pay even where the CPUs are few. On two CPUs, 2,000
// messages at once, wall time against the floor's: x1.14 with one spawner or two, x1.02 with
// three, x1.04 with four, x1.01 with three threads that decode too.
inline constexpr std::size_t kMaxSpawnThreads = 4;
inline constexpr std::size_t kMinSpawnThreads = 3;
std::size_t spawnThreads(std::size_t cpus = usableCpus());

// Where spawners of their own would be too few (spawnThreads() is 0 on more than one CPU):
// the threads of the one pool that both decodes and starts the children, decodeThreads() and
// kMinSpawnThreads at least; else 0. More threads than the CPUs the loop leaves cost little
// there: the starts mostly wait, and the large reads decoded there are few at once under the
// replies' budget. One pool rather than two keeps the daemon's threads within the CPUs and
// the four that are always there.
std::size_t sharedPoolThreads(std::size_t cpus = usableCpus());

// Runs in flight at most, from the descriptors each may hold at its peak, with a reserve for the
// daemon's own; 0 means no cap. Never less than 1 under a limit. Tasks cap no run: a run is a
// coroutine on the loop, and the tasks of its children are bounded by childrenCap.
std::size_t runsInFlightCap(const ProcessCapacity& capacity);

}  // namespace replybot
