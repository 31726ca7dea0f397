// Child processes of the Keybase client, each with an owner.
//
// Every child is started by startProcess() (child_spawn.h): the program looked up on PATH at
// each start, each argument its own argv entry (no shell), the bot's working directory,
// standard input from /dev/null, standard output to a pipe that the caller reads, standard
// error to a second pipe whose last few hundred bytes end up in the error of a failed run.
// The child gets the bot's environment less OPENAI_API_KEY (the completion key belongs in one
// request header and nowhere else), the default signal mask and dispositions, no descriptor
// above 2, a process group of its own (so that whatever it leaves behind is killed with it),
// and SIGKILL when the thread that started it ends: start a child from a thread that outlives
// it (see child_spawn.h).
//
// A ChildProcess owns one child: its pid, its pidfd and its pipes. Its destructor kills the
// child's process group and reaps the child unless that happened already, so a child never
// outlives its owner, whatever path (an exception included) leaves the owner's scope.
//
// A ChildRegistry knows the children started through it and not yet reaped: it kills them all
// at a stop, bounds those that take a slot (posts before reads, see ChildPriority), and turns
// a spawn refused for want of tasks or memory into a wait. A refusal also lowers the bound
// for a while to the children then alive, so that the room each one leaves as it ends goes
// to one start in turn rather than to a crowd of retries that each take a task and leave
// none for the child's own threads; the bound grows back by one a second. Runs on an event
// loop wait in the same queues, as suspended coroutines (spawnOnLoop). All functions may be
// called from any number of threads at once (spawnOnLoop on its loop's thread); one
// ChildProcess is used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/decode_pool.h"
#include "common/event_loop.h"
#include "common/memory_budget.h"
#include "common/result.h"

namespace replybot {

class ChildRegistry;
class RunOutput;
struct StartedProcess;

// How much of a failed child's standard error its error text keeps: the end, where a client
// says why it gives up.
constexpr std::size_t kStderrTailBytes = 300;

// The latest bytes a child wrote to its standard error, and the one line made of them that
// ends the error of a failed run.
class StderrTail {
 public:
  // Reads what `fd` (non-blocking) holds now, in at most `maxReads` reads of 1 KiB (so that
  // a caller sharing its thread with other runs does not stay with a child that writes
  // without end); false once it has ended or failed, when the caller closes it.
  bool readFrom(int fd, std::size_t maxReads = std::numeric_limits<std::size_t>::max());
  // At most kStderrTailBytes of the end, from a whole UTF-8 character on, control characters
  // and blanks collapsed to single blanks.
  std::string line() const;
  // `exited` ("exit status 1") followed by ": " and line(), when there is a line.
  Error describe(const Error& exited) const;

 private:
  std::string bytes_;  // at most 2 * kStderrTailBytes
};

// Which waiter a child slot that comes free goes to. A run whose work is done and only needs
// its post (a reply, a reaction) comes before any run that is still to begin: otherwise, in a
// burst, the posts of the first messages wait behind the reads of all later ones.
enum class ChildPriority {
  kBegin,   // begins a run (a read): after every waiting kFinish
  kFinish,  // finishes a run (a post)
};

// Bounds on one collected run. The defaults bound nothing.
struct ChildLimits {
  // From the child's own start until it has ended; zero means none. The wait for a slot and
  // for a refused start is not part of it: a child is never blamed for time it did not run.
  std::chrono::milliseconds timeout{0};
  // How long the wait for a slot and for a refused start may take at most; zero: as long as
  // needed (until killAll()).
  std::chrono::milliseconds startTimeout{0};
  // Of the collected standard output.
  std::size_t maxOutputBytes = std::numeric_limits<std::size_t>::max();
  // What its output may take of the process's budget for replies; nullptr: none.
  MemoryBudget* budget = nullptr;
  // Once the child has exited, how long its output pipe is still read: a grandchild that
  // kept the pipe open is not waited for.
  std::chrono::milliseconds exitGrace{1000};
  // Whether the run waits for one of the registry's bounded slots, and in which turn.
  bool takeSlot = true;
  ChildPriority priority = ChildPriority::kBegin;
  // Names the run in the errors of the bounds ("keybase chat api: no reply within 120 s")
  // and, when `nameExitFailures`, in exit failures too ("keybase status: exit status 1").
  std::string_view name = "child";
  bool nameExitFailures = false;
  // Instead of a share of `budget` that ends with the run: the caller's, which it keeps for as
  // long as it holds the output (and may grow for what it makes of it), so that the budget
  // never counts bytes as given back while they are still held.
  BudgetShare* share = nullptr;
  // Whether a run whose child failed (an exit status or a signal) while the registry's task
  // limit refused tasks starts it again, up to kRunsAfterRefusals more times and within
  // `startTimeout`: what failed was most likely one of the child's own threads, refused,
  // which says nothing of the request. Only for a request that may be made twice (a read); a
  // post may have been made before its client died.
  bool againAfterRefusals = false;
};

// How many times a run starts its child again after failures under refusals, at most.
inline constexpr int kRunsAfterRefusals = 3;

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The read end of the child's standard output; -1 after releaseStdout().
  int stdoutFd() const { return stdoutFd_.get(); }
  // Hands the read end of standard output over to the caller, who then closes it.
  int releaseStdout();

  // For a caller that waits for the child's end itself (on an event loop) rather than in
  // wait(): the pidfd, readable once the child has ended; standard error handed over (the
  // caller reads it into a StderrTail of its own, and closes it); the kill of a passed bound;
  // and the reap once the pidfd is readable, which kills what is left of the group and
  // describes the end as wait() does, with `tail` as what the child's standard error said
  // (called before the end, it blocks until then).
  int pidFd() const { return pidFd_.get(); }
  int releaseStderr();
  void kill() noexcept;
  Status reapEnded(const StderrTail& tail);

  // Waits for the child to end (reading its standard error meanwhile), kills what is left of
  // its process group, and reaps it. Succeeds for exit status 0; otherwise the error reads
  // "exit status N" or "signal: <name>" (e.g. "signal: killed"), followed by ": " and the tail
  // of its standard error when it wrote any. Call once.
  Status wait();

 private:
  friend class ChildRegistry;
  friend Result<std::string> runChild(ChildRegistry&, const std::vector<std::string>&,
                                      const ChildLimits&);
  ChildProcess(ChildRegistry* registry, pid_t pid, UniqueFd pidFd, UniqueFd stdoutFd,
               UniqueFd stderrFd, bool slot) noexcept
      : registry_(registry),
        pid_(pid),
        pidFd_(std::move(pidFd)),
        stdoutFd_(std::move(stdoutFd)),
        stderrFd_(std::move(stderrFd)),
        slot_(slot) {}

  // runChild's collection of standard output until the child has ended or `deadline` (if
  // set) has passed: the error of a passed bound, after which the caller kills.
  Status collect(const ChildLimits& limits,
                 std::optional<std::chrono::steady_clock::time_point> deadline, RunOutput& out);
  // Reads what standard error holds now into the tail; closes it at its end.
  void readStderr();
  void release() noexcept;  // kills and reaps if still needed, closes everything

  ChildRegistry* registry_ = nullptr;
  pid_t pid_ = -1;  // -1 once reaped
  UniqueFd pidFd_;
  UniqueFd stdoutFd_;
  UniqueFd stderrFd_;
  bool slot_ = false;  // holds one of the registry's bounded slots
  StderrTail stderr_;
};

class ChildRegistry {
 public:
  // Whether the room left holds one more child, threads and all, beside the children still
  // starting up: `started` (forked within kStartingFor and not yet reaped, oldest first) and
  // `unforked` (let in by this check, their fork still to come). Each of those will grow to
  // a child's full size, whatever the task count says at this instant.
  using RoomCheck = std::function<bool(std::span<const pid_t> started, std::size_t unforked)>;
  // How long a started child counts as starting up: the real client starts its threads in its
  // first moments, but a burst on a loaded machine may stretch those. A child looked at after
  // that has its tasks in the count, grown or not.
  static constexpr std::chrono::seconds kStartingFor{2};

  // Children that take a slot (runChild's) alive at once, at most; 0 bounds nothing.
  // `roomForAnother`, when given, is asked before every start with a slot: the start waits
  // while it says no, as for a refusal, and after a refusal the bound grows back (by one a
  // second at most) only while it says yes. A child let in without room for its own threads
  // would start and then fail.
  // `refusals`, when given, counts the tasks the limit has refused so far (see taskRefusals).
  explicit ChildRegistry(std::size_t maxChildren = 0, RoomCheck roomForAnother = {},
                         std::function<std::uint64_t()> refusals = {})
      : maxChildren_(maxChildren),
        roomForAnother_(std::move(roomForAnother)),
        refusals_(std::move(refusals)) {}
  ChildRegistry(const ChildRegistry&) = delete;
  ChildRegistry& operator=(const ChildRegistry&) = delete;

  struct SpawnOptions {
    // Waits for one of the bounded slots before the start, in `priority`'s turn.
    bool takeSlot = false;
    ChildPriority priority = ChildPriority::kBegin;
    // A start refused for want of tasks, memory or descriptors (EAGAIN, ENOMEM, EMFILE,
    // ENFILE) waits for a child to end, or a short pause, and tries again until this time;
    // without it, it fails at once. Waiting for a slot ends at this time too.
    std::optional<std::chrono::steady_clock::time_point> retryUntil;
    // Standard output's read end non-blocking, for a caller that reads it on an event loop.
    bool nonBlockingOutput = false;
  };

  // Starts argv[0] with argv as its argument vector. Fails with "start <program>: <system
  // description>"; for E2BIG with the size of the arguments: "start keybase: Argument list too
  // long (arguments of 140123 bytes)"; "start <program>: no free slot in time (at most N
  // children at once)" when the slot wait ran out, or the refusal's own description when
  // that wait followed a start refused for want of room ("start keybase: Resource
  // temporarily unavailable"); "start <program>: stopping" after killAll().
  Result<ChildProcess> spawn(const std::vector<std::string>& argv, const SpawnOptions& options);

  // spawn() for a run on an event loop (loop_child.h), called and awaited on the loop thread:
  // the same contract and texts, but the wait for a slot, the pause after a refused start and
  // the end of `retryUntil` are waits on `loop` (its Timers, and a post() from whichever
  // thread gives a slot back or reaps a child), so the loop thread never blocks. Both kinds of
  // run share one queue per priority: a slot given back by either goes to the oldest waiter of
  // the higher priority, whichever kind it is. Destroying the awaiting run while it waits
  // takes it out of the queue, and gives back a slot granted to it but not yet taken up.
  ValueTask<ChildProcess> spawnOnLoop(EventLoop& loop, std::vector<std::string> argv,
                                      SpawnOptions options);

  // Where spawnOnLoop's starts run: on `pool`'s threads, while the loop goes on, or (nullptr,
  // the default) on the loop thread. A start suspends the thread that makes it until the
  // child has exec'd, so on the loop every start of a burst stalls every run; a few threads
  // start children side by side. Those threads must live as long as the children they start
  // (PR_SET_PDEATHSIG, child_spawn.h), as the pool's do, which ends after every run. Set it
  // before the first spawnOnLoop.
  void setSpawnPool(DecodePool* pool) { spawnPool_ = pool; }

  // SIGKILLs the process group of `pid` if it is a child of this registry not yet reaped (its
  // pid may otherwise belong to another process by now).
  void kill(pid_t pid);

  // SIGKILLs the process groups of every live child, and of every child started later: the
  // last step of a daemon that must leave no child behind.
  void killAll();

  // What `roomForAnother` says now of one more child, with this registry's children still
  // starting up; true without it. For an admission that wants no run let in to wait.
  bool roomForAnother() const;

  // Tasks refused for want of room so far, by the limit the registry was given; 0 without
  // one. Any thread.
  std::uint64_t taskRefusals() const { return refusals_ ? refusals_() : 0; }

  // Children started and not yet reaped.
  std::size_t liveCount() const;
  // Runs waiting for a slot now.
  std::size_t waitingCount() const;

 private:
  friend class ChildProcess;
  struct Launch;
  struct LoopStart;
  struct SlotHold;
  struct SlotWaiter;
  struct ThreadWaiter;
  struct LoopWake;
  class LoopSlotWait;
  class LoopPause;

  // A slot at once, when one is free and no waiter is ahead; with mu_ held.
  bool trySlot(ChildPriority priority);
  void enqueue(SlotWaiter& w);  // with mu_ held
  void dequeue(SlotWaiter& w);  // with mu_ held
  bool takeSlot(std::unique_lock<std::mutex>& lock, ChildPriority priority,
                const std::optional<std::chrono::steady_clock::time_point>& until);
  // One attempt at the start: 0, or the errno of the refusal. With mu_ not held.
  int startOnce(const Launch& launch, bool holdsSlot, bool nonBlockingOutput,
                StartedProcess& started, UniqueFd& outRead, UniqueFd& errRead);
  // roomForAnother_'s answer, those started longer ago than kStartingFor dropped first. With
  // mu_ held.
  bool roomLocked() const;
  // After a start refused for want of room: lowers the bound and, when other slots are held
  // (whose ends will make room), gives back the refused run's slot, which then waits for its
  // turn again: true. With mu_ held.
  bool handBackAfterRefusal(bool holdsSlot);
  // Why a wait for a slot ended without one. With mu_ held.
  Error slotWaitFailed(const Launch& launch, int refused) const;
  // The started child, owned and known; takes over the slot of `hold`.
  Result<ChildProcess> adopt(StartedProcess& started, UniqueFd& outRead, UniqueFd& errRead,
                             SlotHold& hold);
  void giveSlot();    // with mu_ held
  void grantSlots();  // to the waiters, as many as the bound lets in; with mu_ held
  // The slots that may be taken now: maxChildren_, or less for a while after a refusal.
  std::size_t slotBound(std::chrono::steady_clock::time_point now);  // with mu_ held
  // A start was refused for want of room: the bound comes down to the slots taken now (the
  // refused run's own not counted). With mu_ held.
  void lowerBound(std::chrono::steady_clock::time_point now);
  // A reaped child leaves; with mu_ not held.
  void forget(pid_t pid, bool slot);

  const std::size_t maxChildren_;
  const RoomCheck roomForAnother_;
  const std::function<std::uint64_t()> refusals_;
  DecodePool* spawnPool_ = nullptr;  // see setSpawnPool
  // Comes before an EventLoop's own lock: a loop run is woken by a post() made with mu_ held,
  // and a loop calls nothing here while it holds its lock. No coroutine is resumed with mu_
  // held.
  mutable std::mutex mu_;
  std::condition_variable childEnded_;  // a child was forgotten, or killAll()
  std::unordered_set<pid_t> live_;      // guarded by mu_
  std::size_t slotsTaken_ = 0;          // guarded by mu_
  // The queues for slots, oldest first, one for each ChildPriority; guarded by mu_.
  SlotWaiter* firstWaiter_[2] = {nullptr, nullptr};
  SlotWaiter* lastWaiter_[2] = {nullptr, nullptr};
  // The bound set by the latest refusal, and when it last changed; 0: none in force. Guarded
  // by mu_.
  std::size_t loweredBound_ = 0;
  std::chrono::steady_clock::time_point loweredAt_;
  std::size_t waiting_ = 0;  // runs in the queues; guarded by mu_
  std::size_t ended_ = 0;    // children forgotten so far; guarded by mu_
  // Loop runs pausing after a refusal, woken when a child is forgotten or at killAll().
  // Guarded by mu_.
  std::vector<std::shared_ptr<LoopWake>> endWatchers_;
  bool killingAll_ = false;  // guarded by mu_
  // The children still starting up, by pid and when each was forked, oldest first; and the
  // starts let in by the room check whose fork has not returned yet. Kept only with
  // roomForAnother_; a check drops those that have grown. Guarded by mu_.
  mutable std::vector<pid_t> startingPids_;
  mutable std::vector<std::chrono::steady_clock::time_point> startingSince_;
  std::size_t unforked_ = 0;
};

// Starts the child, collects its whole standard output, waits for it. The output is
// discarded when the child does not exit with status 0. A run whose child cannot start within
// `startTimeout` fails with the spawn's error ("start keybase: no free slot in time ..."). A
// child that passes a bound (still running `timeout` after its start, writing more than
// maxOutputBytes, or more than the budget allows) is killed and reaped, and the run fails with
// "<name>: no reply within N s", "<name>: reply larger than N bytes" or "<name>: replies held
// in memory would pass their budget of N bytes". A child that failed while the task limit
// refused tasks is started again where the limits ask for it (againAfterRefusals).
// An exception (an allocation failure) leaves it with the child killed and reaped.
Result<std::string> runChild(ChildRegistry& registry, const std::vector<std::string>& argv,
                             const ChildLimits& limits = {});

// "killed" for SIGKILL, "terminated" for SIGTERM, ... as the error texts above name signals.
std::string signalName(int sig);

}  // namespace replybot
