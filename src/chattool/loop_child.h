// A child run moved along by the event loop (common/event_loop.h) instead of a thread that
// blocks: `Result<std::string> out = co_await runChildOnLoop(loop, registry, argv, limits);`
// inside a Task or a ValueTask on the loop thread.
//
// The contract is runChild's (subprocess.h), texts of its errors included: the child started
// by the registry as runChild's are, its whole standard output collected within
// `limits.timeout` from its own start, `maxOutputBytes` and the budget, read for `exitGrace`
// after its exit at most, the output given only for exit status 0, "exit status N: <tail of
// standard error>" or "signal: killed" otherwise. The child is killed (its process group) and
// reaped in every way out, and ChildRegistry::killAll() reaches it like any other.
//
// The start is ChildRegistry::spawnOnLoop's: a run that takes a slot (limits.takeSlot) waits
// for one in limits.priority's turn, in the same queues as runChild's runs, and a start
// refused for want of room waits as runChild's does; both within limits.startTimeout, as
// suspensions of the run, never a blocked loop thread.
//
// The child is started from the loop thread, and PR_SET_PDEATHSIG kills it when the thread
// that started it ends (child_spawn.h): run the loop on a thread that lives as long as the
// process, as the daemon's does.
//
// Destroying the awaiting run at any point (while it waits for a slot or for room, while
// output comes, during the grace after the exit, while a killed child ends) leaves nothing:
// it takes the run out of the queue for slots or gives back its slot, kills the child's group
// and reaps the child there (a blocking wait, short after SIGKILL), closes its descriptors,
// takes its watches and timers off the loop and gives its budget share back.
#pragma once

#include <string>
#include <vector>

#include "chattool/subprocess.h"
#include "common/event_loop.h"

namespace replybot {

// `argv` and `limits` are copied into the run, so the step may be stored and awaited later;
// what limits.name, budget and share point to must live until it ends, the loop and the
// registry too.
ValueTask<std::string> runChildOnLoop(EventLoop& loop, ChildRegistry& registry,
                                      std::vector<std::string> argv, ChildLimits limits = {});

}  // namespace replybot
