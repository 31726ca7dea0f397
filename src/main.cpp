// replybot: answers every text message that another user writes in a Keybase conversation of
// its account with an AI completion of the conversation.
//
// This file is start-up alone: it reads the settings, creates the link to the Keybase client
// and the completion client, and hands the link's listen stream the reply pipeline
// (reply_pipeline.h) and the log (log_line.h). The link and the client live in run()'s frame
// and are only read once the loop runs, so the pipeline's runs take no locks of their own.
//
// Threads besides the event loop's: the log's drain thread, and one signal watcher started
// before anything that can take time (the status query, reading the key). SIGTERM, SIGINT and
// SIGHUP are blocked in every thread from the start of main() and taken by the watcher alone.
// During start-up a stop ends the daemon at once, its children with it. Once the loop runs,
// the first one drains it (every message already read still gets its reply or reaction) for
// up to kDrainLimit; a second one, or the end of that time, kills every child and ends the
// daemon at once.
//
// Before anything else that lasts, the daemon executes itself once more, with glibc's
// per-thread caches off (the memory policy, in main()); the pid stays the same.
#include <curl/curl.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "chattool/chat_tool_link.h"
#include "chattool/post_order.h"
#include "common/decode_pool.h"
#include "common/event_loop.h"
#include "common/memory_budget.h"
#include "common/result.h"
#include "completion/completion_client.h"
#include "completion/transfer_engine.h"
#include "log_line.h"
#include "process_limits.h"
#include "reply_pipeline.h"
#include "service_notify.h"
#include "service_status.h"
#include "settings.h"

namespace replybot {
namespace {

// How long a stop waits for the messages already read: the completion limit plus posting.
constexpr std::chrono::seconds kDrainLimit{35};

// What the signal watcher needs to know of start-up. Never destroyed: the watcher may take a
// signal while the process exits.
//
// A stop during start-up ends the process holding `mu`. Start-up takes `mu` when the status
// query is over (to publish the link) and again before it starts the loop, so it can neither
// report the query that the stop killed nor start a listener meanwhile.
struct StopState {
  std::shared_ptr<StopSwitch> stop = std::make_shared<StopSwitch>();
  std::mutex mu;
  // Set just before the listen stream starts: a stop then drains instead of ending at once.
  bool listening = false;              // guarded by mu
  const ChatToolLink* link = nullptr;  // while it exists; guarded by mu
  std::thread watcher;                 // the signal watcher; set once, before anything can stop

  // Makes `link` the one a stop asks, for as long as this lives.
  class Published {
   public:
    Published(StopState& state, const ChatToolLink& link) : state_(state) {
      std::lock_guard lock(state_.mu);
      state_.link = &link;
    }
    ~Published() {
      std::lock_guard lock(state_.mu);
      state_.link = nullptr;
    }
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

   private:
    StopState& state_;
  };
};

StopState& stopState() {
  static StopState* const state = new StopState;
  return *state;
}

// The allocator's per-thread caches off, which glibc reads from GLIBC_TUNABLES as a process
// starts and no call can change later: so the daemon executes itself once more with the
// setting added. Each thread's cache keeps up to seven freed chunks of every size up to 1 KB
// out of its arena, where malloc_trim does not reach them; after a burst the loop thread's
// cache held some 400 chunks freed by its last runs, scattered over the heap the burst had
// grown, each keeping its page resident (1.3 MB over idle after 1,000 runs in flight). Off,
// the runs' CPU stayed the same: their allocations are few beside the children's.
//
// A GLIBC_TUNABLES that already sizes the cache is the operator's choice, kept as it is. The
// value before the exec travels in kTunablesBefore and is put back in the new process, so
// that the children see the environment the daemon was given. When the exec fails (no /proc)
// the daemon goes on with the caches. The setting goes first in the value: glibc cuts the
// process's start environment (what /proc/PID/environ shows) at the value's first ':'.
constexpr char kTunables[] = "GLIBC_TUNABLES";
constexpr char kNoThreadCache[] = "glibc.malloc.tcache_count=0";
// "-" when GLIBC_TUNABLES was unset, else "=" and its value.
constexpr char kTunablesBefore[] = "REPLYBOT_GLIBC_TUNABLES_BEFORE";

void restoreTunables(const char* before) {
  if (before[0] == '=') {
    setenv(kTunables, before + 1, 1);
  } else {
    unsetenv(kTunables);
  }
}

void startWithoutThreadCaches(char** argv) {
  if (const char* before = getenv(kTunablesBefore)) {
    // Executed by the code below: the setting is in force now.
    restoreTunables(std::string(before).c_str());
    unsetenv(kTunablesBefore);
    return;
  }
  const char* current = getenv(kTunables);
  if (current != nullptr && std::strstr(current, "glibc.malloc.tcache_count") != nullptr) return;
  const std::string before = current == nullptr ? "-" : std::string("=") + current;
  const std::string tunables = current == nullptr || *current == '\0'
                                   ? kNoThreadCache
                                   : std::string(kNoThreadCache) + ":" + current;
  if (setenv(kTunablesBefore, before.c_str(), 1) != 0 ||
      setenv(kTunables, tunables.c_str(), 1) != 0) {
    restoreTunables(before.c_str());
    unsetenv(kTunablesBefore);
    return;
  }
  execv("/proc/self/exe", argv);
  restoreTunables(before.c_str());
  unsetenv(kTunablesBefore);
}

// Any of descriptors 0, 1 and 2 that is closed is opened on /dev/null, before anything else
// can be given its number: a pipe or a socket that became descriptor 2 would receive the log.
void keepStandardDescriptorsOpen() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number, which is `fd` itself, as those below it are open by now.
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      (void)dup2(null, fd);
      close(null);
    }
  }
}

sigset_t stopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, sig);
  return signals;
}

// Every child still running. Requires state.mu. Before the link exists (its status query runs
// in its constructor) there is nobody to ask: that child dies with the process, as every child
// asks the kernel for SIGKILL then.
void killChildrenLocked(StopState& state) {
  if (state.link != nullptr) state.link->killAllChildren();
}

// Waits for a second stop signal until `deadline`; false when the time ran out.
bool secondSignalBefore(const sigset_t& signals, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    const auto seconds = std::chrono::floor<std::chrono::seconds>(left);
    const timespec wait{.tv_sec = seconds.count(),
                        .tv_nsec = std::chrono::nanoseconds(left - seconds).count()};
    if (sigtimedwait(&signals, nullptr, &wait) >= 0) return true;
    if (errno != EINTR) return false;  // EAGAIN: the time ran out
  }
}

// Takes the stop signals for the whole process; see the top of this file. Ends the process.
[[noreturn]] void watchStopSignals(const sigset_t& signals, StopState& state) noexcept {
  try {
    int sig = 0;
    while (sigwait(&signals, &sig) != 0) {
    }
    notifyServiceManager("STOPPING=1");
    {
      std::unique_lock lock(state.mu);
      if (!state.listening) {
        // Nothing was read yet, so nothing is left undone: a clean stop. See StopState.
        killChildrenLocked(state);
        _exit(0);
      }
    }
    state.stop->flip();
    // The drain ends the process from main(); this thread ends it only when that takes too
    // long or a second signal comes.
    (void)secondSignalBefore(signals, std::chrono::steady_clock::now() + kDrainLimit);
  } catch (...) {
    // Ending the process below is all that is left to do.
  }
  std::unique_lock lock(state.mu);
  killChildrenLocked(state);
  _exit(1);
}

// Start-up after the process-wide settings: see the top of this file.
int run(StopState& state) {
  auto key = readCompletionKey();
  auto baseUrl = readBaseUrl();
  raiseDescriptorLimit();
  const ProcessCapacity capacity = readProcessCapacity();
  const std::size_t children = childrenCap(capacity, defaultChildBound());
  // Replies held in memory at once, chat and completion together, stay within one budget read
  // here: many large ones at once then end in errors naming it, not in an out-of-memory kill.
  const std::size_t budgetBytes = replyBudgetBytes(readMemoryLimit());
  MemoryBudget replyBudget(budgetBytes);
  MemoryBudget* const budget = budgetBytes > 0 ? &replyBudget : nullptr;
  const ChatToolLink link({.replyBudget = budget, .maxChildren = children});  // status query
  const StopState::Published published(state, link);                          // see StopState
  // A likely slip in the base address is told, once, and the daemon goes on: the address may
  // be what was meant. (Besides the errors, the only lines start-up ever writes.)
  if (baseUrl.ok()) {
    if (auto notice = baseUrlNotice(); notice) logError(Error(std::move(*notice)));
  }
  // Every problem is named at once: under a service manager each one found later would cost
  // the operator another restart.
  bool usable = true;
  for (const Error* problem :
       {key.ok() ? nullptr : &key.error(), baseUrl.ok() ? nullptr : &baseUrl.error()}) {
    if (problem != nullptr) {
      logError(*problem);
      usable = false;
    }
  }
  if (link.username().empty()) {
    logError(Error::wrap("the Keybase client is not available or not logged in: ",
                         *link.statusFailure()));
    usable = false;
  }
  if (!usable) return 1;

  // Every run from here on is moved along by this one loop, on this thread: the listener's
  // output, the children's pipes and exits, the completion service's sockets, every time
  // limit and the heartbeat. The thread lives as long as the process, as the children it
  // starts require (child_spawn.h).
  auto created = EventLoop::create();
  if (!created.ok()) {
    logError(created.error());
    return 1;
  }
  EventLoop& loop = *created.value();
  // Starts wait for the child's exec: off the loop, a burst's starts go side by side, on the
  // decode pool's threads where spawners of their own would be too few.
  const std::size_t shared = sharedPoolThreads();
  auto pool = DecodePool::create(shared > 0 ? shared : decodeThreads());
  if (!pool.ok()) {
    // Without it large reads are decoded on the loop: slower for the other runs, no run lost;
    // and the loop thread starts the children itself.
    logError(pool.error());
  } else if (shared > 0) {
    link.useSpawnPool(pool.value().get());
  }
  std::unique_ptr<DecodePool> spawners;
  if (const std::size_t threads = spawnThreads(); threads > 0) {
    auto made = DecodePool::create(threads);
    if (made.ok()) {
      spawners = std::move(made).value();
      link.useSpawnPool(spawners.get());
    } else {
      logError(made.error());  // the loop thread starts them itself
    }
  }
  const CompletionClient client(loop, std::move(key).value(), std::move(baseUrl).value(),
                                kCompletionTimeout, budget);
  const LoopChatToolLink loopLink(link, loop, pool.ok() ? pool.value().get() : nullptr);
  const LinkChatSide chat(loopLink);
  const ClientCompletionSide completion(client);
  LoopListenOptions options;
  // Under a service manager: the watchdog fed by the loop's heartbeat, and the status line.
  std::unique_ptr<ServiceStatus> status;
  if (hasNotifySocket()) {
    const auto stale = std::max<std::chrono::milliseconds>(
        4 * options.heartbeatInterval,
        std::chrono::duration_cast<std::chrono::milliseconds>(watchdogTimeout() / 2));
    status =
        std::make_unique<ServiceStatus>(ServiceStatus::Options{.username = link.username(),
                                                               .watchdogTimeout = watchdogTimeout(),
                                                               .heartbeatStale = stale,
                                                               .send = notifyServiceManager});
    if (Status started = status->start(); !started.ok()) {
      // Without its thread the daemon still answers; the manager's watchdog, when set, will
      // restart it, which is what a daemon that cannot start a thread needs anyway.
      logError(started.error());
    }
    options.onHeartbeat = [s = status.get()] { s->heartbeat(); };
    options.onListenerStarted = [s = status.get()] { s->listenerStarted(); };
    options.onListenerFailed = [s = status.get()](const Error& why) { s->listenerFailed(why); };
  }
  const ReplyPipeline pipeline(chat, completion, logError, status ? &status->counts() : nullptr);
  PostOrder postOrder(loop);

  options.maxRunsInFlight = runsInFlightCap(capacity);
  // The heap is trimmed once the runs have lingered out; the transfer engine must have let its
  // connections go by then, or what it frees after the trim stays resident.
  static_assert(TransferEngine::kIdleLinger < kBurstLinger);
  options.idleLinger = kBurstLinger;
  options.onIdle = [] { malloc_trim(0); };  // the memory policy's second half: see main()
  options.onFirstListener = [] { notifyServiceManager("READY=1"); };
  options.stop = state.stop;

  {
    std::lock_guard lock(state.mu);
    state.listening = true;
  }
  // The turn is taken as the message is handed out, so posts follow the order of messages.
  const auto listen = loopLink.listen(
      [&pipeline, &postOrder](ChatMessage m) {
        try {
          PostTurn turn = postOrder.take(m.conversationId);
          return pipeline.routeMessage(std::move(m), std::move(turn));
        } catch (const std::bad_alloc&) {
          // The run could not even be made: the message still ends in a line.
          logError(Error("out of memory while answering a message"));
          return Task();
        }
      },
      [](Error e) { logError(e); }, std::move(options));
  Task listening = listen->run();
  listening.onDone([&loop] { loop.stop(); });
  if (Status ran = loop.run(); !ran.ok()) {
    // The loop cannot wait any more: what is in flight cannot end either.
    logError(ran.error());
    state.stop->flip();
    std::lock_guard lock(state.mu);
    killChildrenLocked(state);
    _exit(1);
  }
  return 0;
}

}  // namespace
}  // namespace replybot

int main(int, char** argv) {
  using namespace replybot;
  keepStandardDescriptorsOpen();
  // The key lives in this process's memory: no core file, no ptrace by the same user.
  (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // A log line written to a closed pipe must fail quietly, not end the daemon.
  signal(SIGPIPE, SIG_IGN);
  // Blocked before any thread exists, so that every thread inherits the mask and only the
  // watcher takes them. Children are spawned with an empty mask.
  const sigset_t signals = stopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // --- Memory policy: the allocator's settings, in this one place. ---
  // No per-thread caches (see startWithoutThreadCaches): an exec, so before anything else
  // that lasts, such as the threads and the notify socket taken below.
  startWithoutThreadCaches(argv);
  // Freeing must not hand pages back one madvise at a time: with thousands of threads, each
  // such call interrupts every CPU that runs one of them. The heap is returned whole when the
  // runs are over (the runs' idle hook, set in run()). Two arenas: malloc_trim cannot shrink the
  // top of an arena other than the main one, so with one per thread the memory of a burst
  // stayed (26 MB over idle after 1,000 runs); with one alone, every run's larger
  // allocations queue on its lock (a quarter more CPU per message). Weighed again with HTTPS
  // bursts, TLS on the one transfer thread: glibc's default arenas kept 14 MB after a burst,
  // jemalloc and mimalloc 150 and 236 KB per run in flight; these two arenas 0.4 MB and 37 KB.
  // Weighed once more on the one loop, its few helper threads and no thread caches: one, two
  // or glibc's default arenas all keep 0.3 MB after 1,000 runs in flight and the same memory
  // per run; two cost the least CPU per message over nginx, though within the spread.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_ARENA_MAX, 2);
  // --- End of the memory policy. ---

  takeNotifySocket();
  curl_global_init(CURL_GLOBAL_DEFAULT);  // before any thread exists

  try {
    // Without its drain thread the log still writes what standard error takes at once.
    if (Status started = startErrorLog(); !started.ok()) logError(started.error());
    StopState& state = stopState();
    // Owned by the state that is never destroyed: the watcher lives until the process ends it.
    state.watcher = std::thread([signals, &state] { watchStopSignals(signals, state); });
    return run(state);
  } catch (const std::bad_alloc&) {
    logError(Error("start-up failed: out of memory"));
  } catch (const std::exception& e) {
    // Also std::system_error, std::thread's way of saying that the system refused a thread.
    logError(Error(std::string("start-up failed: ") + e.what()));
  }
  return 1;
}
