// The one step that starts a child process, under ChildRegistry (subprocess.h).
//
// posix_spawn cannot ask the kernel to kill a child when the daemon dies, so this is a spawn
// of its own, built as glibc builds posix_spawn: clone(CLONE_VM | CLONE_VFORK) on a small
// stack, the calling thread suspended until the child has exec'd or failed. Before exec the
// child asks for SIGKILL on the death of its parent (PR_SET_PDEATHSIG) and checks that the
// parent is still there, moves into a process group of its own, resets SIGPIPE (the daemon
// ignores it) and any caught signal to the default, unblocks every signal, sets up its
// standard descriptors and closes all others (close_range, or one by one where the kernel has
// no close_range). It costs what posix_spawnp costs.
//
// The trap of PR_SET_PDEATHSIG: it fires when the parent THREAD ends, not the process. A child
// must be started by a thread that outlives it: the run that waits for it, the cycle that
// waits for the listener.
//
// This file is built without sanitizer instrumentation: the child runs on the parent's memory
// and thread state until exec, where an instrumented call would corrupt them.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace replybot {

struct StartedProcess {
  pid_t pid = -1;
  int pidFd = -1;  // close-on-exec; owned by the caller
};

// Starts the program at the first of `candidates` (a nullptr-terminated array of paths, in
// execvp's order: see programCandidates) that exec takes, with `argv` and `envp` (both
// nullptr-terminated) as its arguments and environment. Its standard input is /dev/null, its
// standard output `stdoutFd`, its standard error `stderrFd` (-1: /dev/null). Returns 0, or the
// errno of the failure: of clone (EAGAIN, ENOMEM: for want of tasks or memory) or of the
// child's exec (ENOENT, EACCES, E2BIG, ...); a child that failed is reaped.
// Allocates nothing and throws nothing: the child touches only these plain arrays, and makes
// raw system calls alone, so the caller builds every array first.
int startProcess(char* const* argv, char* const* envp, char* const* candidates, int stdoutFd,
                 int stderrFd, StartedProcess& started) noexcept;

// Where execvp would look for `program`, in order: itself when it holds a '/', else each
// folder of PATH (an empty entry is the working directory; no PATH: /bin:/usr/bin).
std::vector<std::string> programCandidates(const std::string& program, const char* path);

}  // namespace replybot
