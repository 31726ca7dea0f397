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

#include <string>
#include <vector>

#include "common/result.h"

namespace replybot {

struct SpawnedChild {
  pid_t pid = -1;
  int stdoutFd = -1;  // the read end of the child's standard output; owned by the caller
};

// Starts argv[0] (looked up on PATH) with argv as its argument vector.
// Fails with "start <program>: <system description>" when the child cannot be started.
Result<SpawnedChild> spawnChild(const std::vector<std::string>& argv);

// Waits for the child to end, retrying on EINTR. Succeeds for exit status 0; otherwise the
// error reads "exit status N" or "signal: <name>" (e.g. "signal: killed").
Status waitChild(pid_t pid);

// Starts the child, collects its whole standard output, waits for it. The output is
// discarded when the child does not exit with status 0.
Result<std::string> runChild(const std::vector<std::string>& argv);

// Reads `fd` to its end, appending to `out`. Fails with the system's description.
Status readToEnd(int fd, std::string& out);

// "killed" for SIGKILL, "terminated" for SIGTERM, ... as the error texts above name signals.
std::string signalName(int sig);

}  // namespace replybot
