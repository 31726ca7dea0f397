// What /proc says about another process: threads, descriptors, children, CPU time, memory.
// Readers return -1 (or an empty result) when the process is gone or /proc cannot be read,
// so a caller polling a process that just ended sees a value, not a crash.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <vector>

namespace replybot::testing {

// "Threads:" of /proc/<pid>/status; -1 if it cannot be read.
int threadCount(pid_t pid);
// Entries of /proc/<pid>/fd; -1 if it cannot be read.
int openDescriptorCount(pid_t pid);

struct ProcessInfo {
  pid_t pid = 0;
  char state = '?';  // 'Z' for a zombie
};
// Processes whose parent is `pid`, found by walking all of /proc (slow: a test's check, not
// something to poll under load).
std::vector<ProcessInfo> childrenOf(pid_t pid);
// How many children `pid` has, zombies included: the sum of its threads' children lists,
// which costs a read per thread rather than one per process on the machine.
int childCount(pid_t pid);

// User plus system CPU time of the process so far (every thread, living or ended; children
// excluded), in seconds; -1 if it cannot be read.
double cpuSeconds(pid_t pid);

// Memory and threads from /proc/<pid>/status, in kB; zeros if it cannot be read.
struct ProcStatus {
  long rssAnonKb = 0;
  long vmRssKb = 0;
  long threads = 0;
};
ProcStatus readStatus(pid_t pid);

}  // namespace replybot::testing
