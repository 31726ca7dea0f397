// Scripting the stand-in `keybase` client (tests/support/fake_keybase.cpp) and reading what it
// was asked to do.
//
// A FakeKeybase owns one script folder. Code under test finds the stand-in through PATH and
// the folder through FAKE_KEYBASE_DIR: either installInEnvironment() for code running in this
// process, or environmentFor() for a daemon spawned with its own environment.
//
// Setup failures (the temp folder cannot be made, a fixture cannot be written) are failures of
// the test machine, not of the code under test: they print the reason and abort.
//
// Threads: every const member, and every setter, may be called from any thread at any time,
// also while stand-in processes run; fixtures are replaced atomically (temp file + rename), so
// a stand-in reads either the old contents or the new. installInEnvironment() and the
// destructor change this process's environment and must not race with anything that reads it
// (spawning included).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace replybot::testing {

class FakeKeybase {
 public:
  // What an invocation was: `status -j`, `chat api-listen`, `chat api -m <json>`, or anything
  // else (which the stand-in refused with exit 2).
  enum class Kind { kStatus, kListen, kApi, kOther };

  // One recorded invocation, one line of calls.jsonl.
  struct Call {
    pid_t pid = 0;
    std::vector<std::string> argv;  // arguments after argv[0], exact bytes
    std::vector<int> fds;           // descriptors open at birth, ascending
    bool keyVar = false;            // OPENAI_API_KEY was in its environment
    long long ms = 0;               // CLOCK_MONOTONIC at its start, milliseconds
    std::string cwd;
    Kind kind = Kind::kOther;
    // For kApi only: the request (argv[3]), and what the stand-in decoded from it. A request
    // that did not decode has an empty method.
    std::string request;
    std::string method;
    std::string conversationId;
  };

  // A fresh folder from mkdtemp under $TMPDIR (or /tmp). The destructor removes it, and
  // undoes installInEnvironment().
  FakeKeybase();
  ~FakeKeybase();
  FakeKeybase(const FakeKeybase&) = delete;
  FakeKeybase& operator=(const FakeKeybase&) = delete;

  const std::string& dir() const { return dir_; }

  // The folder holding the stand-in, named `keybase`; put it first on PATH.
  static std::string binDir();
  // binDir() + "/keybase".
  static std::string executable();

  // Prepends binDir() to PATH and sets FAKE_KEYBASE_DIR=dir() in this process; the destructor
  // restores both as they were. Not thread-safe (setenv).
  void installInEnvironment();

  // `base` (entries "NAME=value") with binDir() put first on its PATH (PATH=binDir() if it
  // has none) and FAKE_KEYBASE_DIR=dir() set, replacing any previous entry of either.
  std::vector<std::string> environmentFor(std::vector<std::string> base) const;
  // This process's environment, as entries, for environmentFor(currentEnvironment()).
  static std::vector<std::string> currentEnvironment();

  // --- Scripting. Each setter replaces what an earlier one set. ---

  // `status -j` prints `out` and exits with `exitCode`.
  void setStatus(std::string_view out, int exitCode = 0);
  // `chat api -m` with this method prints `out` and exits with `exitCode`, unless a
  // conversation-specific reply (below) applies.
  void setApiReply(std::string_view method, std::string_view out, int exitCode = 0);
  // The same for requests with this "conversation_id"; these take precedence, reply and exit
  // code each on their own.
  void setApiReplyFor(std::string_view method, std::string_view conversationId,
                      std::string_view out, int exitCode = 0);
  // A reply without end for requests with this method and "conversation_id": `head`, then
  // `unit` again and again until the reader goes away or the process is killed.
  void setEndlessApiReplyFor(std::string_view method, std::string_view conversationId,
                             std::string_view head, std::string_view unit);
  // Read replies carry `mib` MiB more: filler text messages after their last entry, which the
  // stand-in writes as it makes them (0: none).
  void setReadReplyFill(int mib);
  // Back to the built-in reply for the method: `{"result":{}}` ("read": no messages), exit 0.
  void clearApiReply(std::string_view method);
  // Requests with this method first sleep `ms` milliseconds (0: no delay).
  void setApiDelay(std::string_view method, int ms);
  // Requests with this method never answer; they wait until killed. A request already
  // hanging stays so when this is cleared.
  void setApiHang(std::string_view method, bool hang);

  // Words on standard error, written just before the exit: of `status -j`, of a listener that
  // ends (not of a held one), of `chat api -m` with this method. Empty: none.
  void setStatusStderr(std::string_view text);
  void setListenStderr(std::string_view text);
  void setApiStderr(std::string_view method, std::string_view text);
  // Requests with this method first leave a grandchild behind that holds standard output
  // open until killed, then answer and exit as scripted.
  void setApiGrandchild(std::string_view method, bool on);
  // The real client's shape for every `chat api -m` run: `threads` threads, each living
  // `threadMs` milliseconds, and `megabytes` MB of memory touched; the run answers at once and
  // exits when its threads have ended. threads 0: off.
  void setHeavy(int threads, int megabytes, int threadMs);

  // Listener start number `start` (1 = first) prints `bytes` before anything from a feed.
  void setListenOutput(int start, std::string_view bytes);
  // Listeners that have finished their output wait until killed instead of exiting.
  void setListenHold(bool hold);
  // Listeners that have finished their output exit with `code` (unless held).
  void setListenExit(int code);

  // --- Records. ---

  // Every complete line of calls.jsonl, in the order written. A last line still being written
  // is left out. Aborts on a complete line that does not parse (the stand-in is broken).
  std::vector<Call> calls() const;
  std::vector<Call> callsOf(Kind kind) const;
  // kApi calls whose decoded method is `method`.
  std::vector<Call> apiCalls(std::string_view method) const;

  // How many listeners have started in this folder (listen.count; 0 before the first).
  int listenerStarts() const;
  // The pid of the most recently started listener, or 0 if none has started. The pid file is
  // written before the start is counted, so after listenerStarts() reached N, this is start
  // N's pid or a later one's.
  pid_t listenerPid() const;

  // The grandchildren left behind (setApiGrandchild), in the order they were made.
  std::vector<pid_t> grandchildPids() const;

  // Polls (every few milliseconds) until `done(calls())` holds; false if it still does not
  // after `timeout`.
  bool waitForCalls(const std::function<bool(const std::vector<Call>&)>& done,
                    std::chrono::milliseconds timeout) const;
  // Until at least `count` calls of `kind` are recorded.
  bool waitForCalls(Kind kind, size_t count, std::chrono::milliseconds timeout) const;
  // Until at least `count` listeners have started.
  bool waitForListenerStarts(int count, std::chrono::milliseconds timeout) const;

  // Sets FD_CLOEXEC on every descriptor above 2 of this process. Test runners and shells
  // may start the test with stray inheritable descriptors; unless they are marked, every
  // child spawned by the code under test is born with them, and a check such as
  // `call.fds == {0, 1, 2}` fails for reasons outside the code under test. Call once, early
  // (a test suite's setup), before threads spawn anything.
  static void markInheritedDescriptorsCloseOnExec();

  // Polls `condition` every few milliseconds until it holds or `timeout` passes; returns its
  // last value.
  static bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

 private:
  std::string path(std::string_view name) const;
  void writeFixture(std::string_view name, std::string_view contents) const;
  void removeFixture(std::string_view name) const;

  std::string dir_;
  bool installed_ = false;
  std::optional<std::string> savedPath_;
  std::optional<std::string> savedDir_;
};

// Feeds listeners through a FIFO while the code under test runs: what is written here comes
// out of the listener's stdout after its scripted output (setListenOutput).
//
// The FIFO is made by the constructor and removed by the destructor. A listener reads it only
// if it exists when the listener gets there, and then blocks until open() connects; one still
// blocked when the feed is destroyed stays blocked until killed.
class ListenFeed {
 public:
  // Any listener start (listen.fifo). Across listener restarts, prefer one feed per start:
  // after close(), the listener that is exiting may still hold this FIFO open, and a second
  // open() could connect to it rather than to its successor.
  explicit ListenFeed(const FakeKeybase& keybase);
  // Only listener start number `start` (listen.<start>.fifo); it takes precedence over the
  // shared one for that start.
  ListenFeed(const FakeKeybase& keybase, int start);
  ~ListenFeed();
  ListenFeed(const ListenFeed&) = delete;
  ListenFeed& operator=(const ListenFeed&) = delete;

  const std::string& path() const { return path_; }

  // Connects to a listener that has opened the FIFO for reading, waiting up to `timeout` for
  // one to do so. True when connected (also if already open).
  bool open(std::chrono::milliseconds timeout);
  bool isOpen() const { return fd_ >= 0; }

  // Writes all of `bytes`. False if not open, if the listener has gone (EPIPE; SIGPIPE is
  // blocked in the writing thread only and does not reach the process), or if the listener
  // stops reading and the pipe stays full for `timeout`.
  bool write(std::string_view bytes,
             std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

  // Closes the write end: the listener sees EOF and goes on (exits, unless held). Reopening
  // with open() is allowed.
  void close();

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace replybot::testing
