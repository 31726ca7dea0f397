// Child processes of the Keybase client.
//
// Every child is started with posix_spawnp: the program looked up on PATH at each start, each
// argument its own argv entry (no shell), the bot's working directory, standard input from
// /dev/null, standard output to a pipe that the caller reads, standard error to /dev/null.
// The child gets the bot's environment less OPENAI_API_KEY (the completion key belongs in one
// request header and nowhere else), the default signal mask and dispositions (the bot ignores
// SIGPIPE; a child must not inherit that), and no descriptor above 2: the bot opens everything
// close-on-exec, and the spawn closes the rest in case a library did not.
//
// Every child that was started must be waited for with waitChild(), or it stays a zombie.
// All functions may be called from any number of threads at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "common/memory_budget.h"
#include "common/result.h"

namespace replybot {

struct SpawnedChild {
  pid_t pid = -1;
  int stdoutFd = -1;  // the read end of the child's standard output; owned by the caller
};

// Bounds on one collected run. The defaults bound nothing.
struct ChildLimits {
  // From the start until the child has ended; zero means none.
  std::chrono::milliseconds timeout{0};
  // Of the collected standard output.
  std::size_t maxOutputBytes = std::numeric_limits<std::size_t>::max();
  // Names the run in the errors of the two bounds ("keybase chat api: no reply within 120 s")
  // and, when `nameExitFailures`, in exit failures too ("keybase status: exit status 1").
  std::string_view name = "child";
  bool nameExitFailures = false;
  // Covers the collected output as it grows; when its budget cannot, the run fails with
  // "<name>: replies held in memory would pass their budget of N bytes". The caller keeps it
  // for as long as it holds the output, so the budget never counts bytes as given back that
  // are still held. nullptr: nothing is counted.
  BudgetShare* share = nullptr;
};

// Starts argv[0] (looked up on PATH) with argv as its argument vector, and records it as a
// live child until waitChild() has reaped it.
// Fails with "start <program>: <system description>" when the child cannot be started.
Result<SpawnedChild> spawnChild(const std::vector<std::string>& argv);

// Waits for the child to end, retrying on EINTR, and reaps it. Succeeds for exit status 0;
// otherwise the error reads "exit status N" or "signal: <name>" (e.g. "signal: killed").
Status waitChild(pid_t pid);

// Starts the child, collects its whole standard output, waits for it. The output is
// discarded when the child does not exit with status 0. A child that passes a bound (still
// running at the timeout, or writing more than maxOutputBytes) is killed and reaped, and the
// run fails with "<name>: no reply within N s" or "<name>: reply larger than N bytes".
Result<std::string> runChild(const std::vector<std::string>& argv, const ChildLimits& limits = {});

// SIGKILLs the child unless it has been reaped already (its pid may then belong to another
// process). Safe from any thread, also while another thread waits for the child.
void killChild(pid_t pid);

// SIGKILLs every child started by spawnChild() that has not been reaped yet: the last step of
// a daemon that must leave no child behind. Safe from any thread; a child reaped meanwhile is
// never confused with a later process of the same pid.
void killAllChildren();

// "killed" for SIGKILL, "terminated" for SIGTERM, ... as the error texts above name signals.
std::string signalName(int sig);

}  // namespace replybot
