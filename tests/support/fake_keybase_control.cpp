/*
 * Scripts a fake `keybase` program from the test's side and reads back what it did. Everything
 * passes through one temporary folder: the setters write small files there, the child processes
 * look them up when they need them, and the queries parse the call log, pid and counter files that
 * the children leave behind. Since the two sides share nothing but files, waiting is done by
 * polling. A FakeKeybase must exist before a ListenFeed, which puts a named pipe in its folder and
 * streams bytes to a running listener. Broken fixtures and unexpected system errors abort the test
 * process.
 */
#include "support/fake_keybase_control.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "support/open_descriptors.h"

extern char** environ;

namespace replybot::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Each poll may read and parse a whole file again, so this trades the cost of a wait against how
// late a change is noticed.
constexpr auto kPollInterval = std::chrono::milliseconds(3);

[[noreturn]] void fatal(const std::string& what) {
  std::fprintf(stderr, "FakeKeybase: %s\n", what.c_str());
  std::abort();
}

// Reads errno, so it has to be called before anything else that could change it, such as a
// close().
[[noreturn]] void fatalErrno(const std::string& what) {
  fatal(what + ": " + std::strerror(errno));
}

// The file's contents, or nothing if it does not exist. With `sharedLock`, read under a
// shared flock (for files the stand-in rewrites in place under an exclusive one).
std::optional<std::string> readFile(const std::string& path, bool sharedLock = false) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Only a missing file is an ordinary answer, because the children may not have written it yet.
    // Other failures end the test.
    if (errno == ENOENT) return std::nullopt;
    fatalErrno("opening " + path);
  }
  if (sharedLock) {
    // The lock goes with the descriptor, which is closed once the contents have been read.
    while (flock(fd, LOCK_SH) != 0) {
      if (errno != EINTR) fatalErrno("locking " + path);
    }
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      fatalErrno("reading " + path);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Trailing line feeds and spaces are dropped, then the whole rest must be a decimal integer:
// "12\n" gives 12, while "" and "12x" give -1. Using -1 as the error value suits counts and pids,
// which are not negative.
long long parseNumber(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  long long n = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || ptr != text.data() + text.size()) return -1;
  return n;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns two digits at a time into one byte: "6a" is 6 * 16 + 10 = 106, the letter j. An odd length
// or a character that is no hex digit yields nothing, and the caller then rejects the whole line.
std::optional<std::string> unhex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hexDigit(hex[i]), lo = hexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

FakeKeybase::Kind kindOf(const std::vector<std::string>& argv) {
  if (argv.size() == 2 && argv[0] == "status" && argv[1] == "-j") return FakeKeybase::Kind::kStatus;
  if (argv.size() == 2 && argv[0] == "chat" && argv[1] == "api-listen") {
    return FakeKeybase::Kind::kListen;
  }
  if (argv.size() == 4 && argv[0] == "chat" && argv[1] == "api" && argv[2] == "-m") {
    return FakeKeybase::Kind::kApi;
  }
  return FakeKeybase::Kind::kOther;
}

// Decodes one log line. The string views that simdjson returns point into the parser's own buffers
// and last only until its next parse, so the call must be filled in before the parser is used for
// another line.
std::optional<FakeKeybase::Call> parseCall(simdjson::dom::parser& parser, std::string_view line) {
  using simdjson::SUCCESS;
  simdjson::dom::element root;
  if (parser.parse(line.data(), line.size()).get(root) != SUCCESS) return std::nullopt;
  FakeKeybase::Call call;
  int64_t pid = 0, ms = 0;
  simdjson::dom::array argvHex, fds;
  std::string_view cwd;
  if (root["pid"].get_int64().get(pid) != SUCCESS) return std::nullopt;
  if (root["argvHex"].get_array().get(argvHex) != SUCCESS) return std::nullopt;
  if (root["fds"].get_array().get(fds) != SUCCESS) return std::nullopt;
  if (root["keyVar"].get_bool().get(call.keyVar) != SUCCESS) return std::nullopt;
  if (root["ms"].get_int64().get(ms) != SUCCESS) return std::nullopt;
  if (root["cwd"].get_string().get(cwd) != SUCCESS) return std::nullopt;
  call.pid = static_cast<pid_t>(pid);
  call.ms = ms;
  call.cwd = cwd;
  // The arguments are rebuilt from the hex form because it keeps their exact bytes, even where
  // they are not valid UTF-8.
  for (const auto item : argvHex) {
    std::string_view hex;
    if (item.get_string().get(hex) != SUCCESS) return std::nullopt;
    auto arg = unhex(hex);
    if (!arg) return std::nullopt;
    call.argv.push_back(std::move(*arg));
  }
  for (const auto item : fds) {
    int64_t fd = 0;
    if (item.get_int64().get(fd) != SUCCESS) return std::nullopt;
    call.fds.push_back(static_cast<int>(fd));
  }
  call.kind = kindOf(call.argv);
  if (call.kind == FakeKeybase::Kind::kApi) {
    // Index 3 exists here, as kindOf() reports kApi only for four arguments.
    call.request = call.argv[3];
    std::string_view text;
    if (root["method"].get_string().get(text) == SUCCESS) call.method = text;
    if (root["conversationId"].get_string().get(text) == SUCCESS) call.conversationId = text;
  }
  return call;
}

// Keeps "unset" apart from "set but empty", so that restoreEnv() can bring back either state.
std::optional<std::string> getenvCopy(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void restoreEnv(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

}  // namespace

FakeKeybase::FakeKeybase() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fake-keybase.XXXXXX";
  // mkdtemp() replaces the six X characters in place, so templ holds the real folder name
  // afterwards.
  if (mkdtemp(templ.data()) == nullptr) fatalErrno("mkdtemp " + templ);
  dir_ = templ;
  // Fixtures for API methods are named "api/<method>...", and writeFixture() does not create
  // folders.
  if (mkdir(path("api").c_str(), 0755) != 0) fatalErrno("mkdir " + path("api"));
}

// The environment is put back before the folder goes, so that later children are not pointed at a
// deleted one. If several objects are installed, they must be destroyed in reverse order, as each
// restores what it found. The error_code overload keeps a failed removal from throwing out of the
// destructor.
FakeKeybase::~FakeKeybase() {
  if (installed_) {
    restoreEnv("PATH", savedPath_);
    restoreEnv("FAKE_KEYBASE_DIR", savedDir_);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string FakeKeybase::binDir() {
  return REPLYBOT_FAKE_KEYBASE_BIN_DIR;
}

std::string FakeKeybase::executable() {
  return binDir() + "/keybase";
}

void FakeKeybase::installInEnvironment() {
  // A second run would save the already changed PATH as the original.
  if (installed_) return;
  savedPath_ = getenvCopy("PATH");
  savedDir_ = getenvCopy("FAKE_KEYBASE_DIR");
  // Without an old PATH no colon is added: an empty element in PATH means the current directory.
  const std::string path =
      savedPath_ && !savedPath_->empty() ? binDir() + ":" + *savedPath_ : binDir();
  setenv("PATH", path.c_str(), 1);
  setenv("FAKE_KEYBASE_DIR", dir_.c_str(), 1);
  installed_ = true;
}

std::vector<std::string> FakeKeybase::environmentFor(std::vector<std::string> base) const {
  std::vector<std::string> out;
  out.reserve(base.size() + 2);
  bool hadPath = false;
  for (std::string& entry : base) {
    if (entry.starts_with("FAKE_KEYBASE_DIR=")) continue;
    if (entry.starts_with("PATH=")) {
      if (hadPath) continue;
      hadPath = true;
      const std::string rest = entry.substr(5);
      out.push_back("PATH=" + binDir() + (rest.empty() ? "" : ":" + rest));
      continue;
    }
    out.push_back(std::move(entry));
  }
  if (!hadPath) out.push_back("PATH=" + binDir());
  out.push_back("FAKE_KEYBASE_DIR=" + dir_);
  return out;
}

std::vector<std::string> FakeKeybase::currentEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::string FakeKeybase::path(std::string_view name) const {
  return dir_ + "/" + std::string(name);
}

// Writes a temporary file beside the target and renames it over the target. A child reading at
// that moment gets either the old contents or the new ones in full, never a part, which is what
// lets a test change fixtures while processes run.
void FakeKeybase::writeFixture(std::string_view name, std::string_view contents) const {
  // Shared by all objects and atomic, so that two threads writing the same fixture get different
  // temporary names; the pid does the same across processes.
  static std::atomic<unsigned> counter{0};
  const std::string target = path(name);
  const std::string temp =
      target + ".tmp." + std::to_string(getpid()) + "." + std::to_string(counter++);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) fatalErrno("creating " + temp);
  std::string_view rest = contents;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fatalErrno("writing " + temp);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
  if (rename(temp.c_str(), target.c_str()) != 0) fatalErrno("renaming " + temp);
}

void FakeKeybase::removeFixture(std::string_view name) const {
  const std::string target = path(name);
  // Removing a fixture that was never set is fine, so the setters can switch things off
  // unconditionally.
  if (unlink(target.c_str()) != 0 && errno != ENOENT) fatalErrno("removing " + target);
}

void FakeKeybase::setStatus(std::string_view out, int exitCode) {
  writeFixture("status.out", out);
  writeFixture("status.exit", std::to_string(exitCode));
}

// The exit code is written even when it is 0, so that one from an earlier reply does not linger.
// Files for a single conversation, as written by setApiReplyFor(), win over these.
void FakeKeybase::setApiReply(std::string_view method, std::string_view out, int exitCode) {
  const std::string base = "api/" + std::string(method);
  writeFixture(base + ".out", out);
  writeFixture(base + ".exit", std::to_string(exitCode));
}

void FakeKeybase::setApiReplyFor(std::string_view method, std::string_view conversationId,
                                 std::string_view out, int exitCode) {
  const std::string base = "api/" + std::string(method) + "." + std::string(conversationId);
  writeFixture(base + ".out", out);
  writeFixture(base + ".exit", std::to_string(exitCode));
}

void FakeKeybase::setEndlessApiReplyFor(std::string_view method, std::string_view conversationId,
                                        std::string_view head, std::string_view unit) {
  const std::string base = "api/" + std::string(method) + "." + std::string(conversationId);
  writeFixture(base + ".out", head);
  writeFixture(base + ".endless", unit);
}

void FakeKeybase::clearApiReply(std::string_view method) {
  const std::string base = "api/" + std::string(method);
  removeFixture(base + ".out");
  removeFixture(base + ".exit");
}

void FakeKeybase::setReadReplyFill(int mib) {
  if (mib > 0) {
    writeFixture("api/read.fill_mib", std::to_string(mib));
  } else {
    removeFixture("api/read.fill_mib");
  }
}

void FakeKeybase::setApiDelay(std::string_view method, int ms) {
  const std::string name = "api/" + std::string(method) + ".delay_ms";
  if (ms > 0) {
    writeFixture(name, std::to_string(ms));
  } else {
    removeFixture(name);
  }
}

// Only the file's existence counts, so it is left empty. Switching this off affects later calls; a
// process that already hangs does not look again and has to be killed.
void FakeKeybase::setApiHang(std::string_view method, bool hang) {
  const std::string name = "api/" + std::string(method) + ".hang";
  if (hang) {
    writeFixture(name, "");
  } else {
    removeFixture(name);
  }
}

void FakeKeybase::setStatusStderr(std::string_view text) {
  writeFixture("status.stderr", text);
}

void FakeKeybase::setListenStderr(std::string_view text) {
  writeFixture("listen.stderr", text);
}

void FakeKeybase::setApiStderr(std::string_view method, std::string_view text) {
  writeFixture("api/" + std::string(method) + ".stderr", text);
}

// Each call made while this is on leaves behind a process that runs until killed. The destructor
// only removes files, so the test has to end the pids listed by grandchildPids().
void FakeKeybase::setApiGrandchild(std::string_view method, bool on) {
  const std::string name = "api/" + std::string(method) + ".grandchild";
  if (on) {
    writeFixture(name, "");
  } else {
    removeFixture(name);
  }
}

void FakeKeybase::setHeavy(int threads, int megabytes, int threadMs) {
  if (threads > 0) {
    writeFixture("heavy", std::to_string(threads) + " " + std::to_string(megabytes) + " " +
                              std::to_string(threadMs));
  } else {
    removeFixture("heavy");
  }
}

std::vector<pid_t> FakeKeybase::grandchildPids() const {
  std::vector<pid_t> out;
  const auto text = readFile(path("grandchildren"));
  if (!text) return out;
  std::size_t at = 0;
  while (at < text->size()) {
    const std::size_t end = text->find('\n', at);
    if (end == std::string::npos) break;  // still being written
    out.push_back(static_cast<pid_t>(parseNumber(text->substr(at, end - at))));
    at = end + 1;
  }
  return out;
}

// `start` counts listener launches in this folder from 1, so 2 scripts the output of the first
// restart.
void FakeKeybase::setListenOutput(int start, std::string_view bytes) {
  writeFixture("listen." + std::to_string(start), bytes);
}

// The listener looks for this file after its scripted output and any FIFO have ended. One that is
// already holding stays until killed, even if the file is removed.
void FakeKeybase::setListenHold(bool hold) {
  if (hold) {
    writeFixture("listen.hold", "");
  } else {
    removeFixture("listen.hold");
  }
}

void FakeKeybase::setListenExit(int code) {
  writeFixture("listen.exit", std::to_string(code));
}

// Returns the calls in the order their lines were appended. A line is written before the command
// does its work, so a call listed here may still be running. A complete line that does not parse
// is fatal rather than skipped, since skipping would make counts wrong.
std::vector<FakeKeybase::Call> FakeKeybase::calls() const {
  std::vector<Call> out;
  const auto text = readFile(path("calls.jsonl"));
  if (!text) return out;
  simdjson::dom::parser parser;
  std::string_view rest = *text;
  for (;;) {
    const size_t end = rest.find('\n');
    if (end == std::string_view::npos) break;  // none left, or one still being written
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    auto call = parseCall(parser, line);
    if (!call) {
      fatal("unreadable line in " + path("calls.jsonl") + ": " + std::string(line.substr(0, 300)) +
            (line.size() > 300 ? "..." : ""));
    }
    out.push_back(std::move(*call));
  }
  return out;
}

std::vector<FakeKeybase::Call> FakeKeybase::callsOf(Kind kind) const {
  std::vector<Call> out;
  // calls() builds a new vector each time, so its elements can be moved from.
  for (Call& c : calls()) {
    if (c.kind == kind) out.push_back(std::move(c));
  }
  return out;
}

std::vector<FakeKeybase::Call> FakeKeybase::apiCalls(std::string_view method) const {
  std::vector<Call> out;
  for (Call& c : calls()) {
    if (c.kind == Kind::kApi && c.method == method) out.push_back(std::move(c));
  }
  return out;
}

int FakeKeybase::listenerStarts() const {
  const auto text = readFile(path("listen.count"), /*sharedLock=*/true);
  if (!text || text->empty()) return 0;
  const long long n = parseNumber(*text);
  if (n < 0) fatal("unreadable listen.count: " + *text);
  return static_cast<int>(n);
}

pid_t FakeKeybase::listenerPid() const {
  const auto text = readFile(path("listener.pid"));
  if (!text) return 0;
  const long long n = parseNumber(*text);
  // 0 is kept for "no listener yet", and kill() gives 0 and negative pids a wider meaning, so
  // neither may come from the file.
  if (n <= 0) fatal("unreadable listener.pid: " + *text);
  return static_cast<pid_t>(n);
}

bool FakeKeybase::waitForCalls(const std::function<bool(const std::vector<Call>&)>& done,
                               std::chrono::milliseconds timeout) const {
  return waitUntil([&] { return done(calls()); }, timeout);
}

// Tests for at least `count`, because more calls can arrive between two polls.
bool FakeKeybase::waitForCalls(Kind kind, size_t count, std::chrono::milliseconds timeout) const {
  return waitUntil([&] { return callsOf(kind).size() >= count; }, timeout);
}

bool FakeKeybase::waitForListenerStarts(int count, std::chrono::milliseconds timeout) const {
  return waitUntil([&] { return listenerStarts() >= count; }, timeout);
}

// Checks first and sleeps afterwards, so a condition that already holds costs no delay, even with
// a zero timeout.
bool FakeKeybase::waitUntil(const std::function<bool()>& condition,
                            std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    // One last look, in case the condition came true after the check above, for instance while
    // this thread was not scheduled.
    if (Clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(kPollInterval);
  }
}

// Keeps descriptors that are open now out of children started later, so that they do not appear in
// Call::fds. It cannot tell whose a descriptor is, so it belongs before the code under test opens
// its own.
void FakeKeybase::markInheritedDescriptorsCloseOnExec() {
  // The listing is over before any flags change.
  for (const int fd : openDescriptors()) {
    // Standard input, output and error have to survive exec.
    if (fd <= 2) continue;
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// The listener checks for a FIFO once, after its scripted output, so the feed must be created
// before that point. An existing FIFO of the same name is fatal.
ListenFeed::ListenFeed(const FakeKeybase& keybase) : path_(keybase.dir() + "/listen.fifo") {
  if (mkfifo(path_.c_str(), 0600) != 0) fatalErrno("mkfifo " + path_);
}

// For this start number the listener prefers this FIFO to the shared one.
ListenFeed::ListenFeed(const FakeKeybase& keybase, int start)
    : path_(keybase.dir() + "/listen." + std::to_string(start) + ".fifo") {
  if (mkfifo(path_.c_str(), 0600) != 0) fatalErrno("mkfifo " + path_);
}

ListenFeed::~ListenFeed() {
  close();
  unlink(path_.c_str());
}

bool ListenFeed::open(std::chrono::milliseconds timeout) {
  if (fd_ >= 0) return true;
  // Non-blocking, the open of a write end fails with ENXIO instead of waiting for a reader;
  // the descriptor stays non-blocking so write() can give up on a listener that stopped reading.
  return FakeKeybase::waitUntil(
      [&] {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        // ENXIO means no listener has opened the read end yet; that and EINTR leave fd_ negative,
        // and the next poll tries again.
        if (fd_ < 0 && errno != ENXIO && errno != EINTR) fatalErrno("opening " + path_);
        return fd_ >= 0;
      },
      timeout);
}

// Returns true once all bytes are in the pipe, which does not mean that the listener has read
// them. On false, a first part may already have been delivered.
bool ListenFeed::write(std::string_view bytes, std::chrono::milliseconds timeout) {
  if (fd_ < 0) return false;
  // SIGPIPE is blocked in this thread only, never set to SIG_IGN: the disposition is
  // inherited across exec, so ignoring it process-wide would hand it to every child the code
  // under test spawns and hide its own handling of a closed pipe. A SIGPIPE raised by our
  // write is thread-directed, stays pending, and is taken off below.
  sigset_t pipeOnly, previous, pending;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
  sigpending(&pending);
  // A SIGPIPE that was already waiting belongs to someone else and must not be consumed below.
  const bool pendingBefore = sigismember(&pending, SIGPIPE) == 1;

  const auto deadline = Clock::now() + timeout;
  bool ok = true;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      ok = false;
      if (errno == EPIPE && !pendingBefore) {
        const timespec zero{};
        // The zero timeout takes the signal without waiting. This has to happen before the old
        // mask returns, or the signal would be delivered at that moment.
        while (sigtimedwait(&pipeOnly, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
      break;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Time is checked only when the pipe is full, so a write that makes progress is not cut off.
    // Less than a whole millisecond left counts as none.
    if (left <= 0) {
      ok = false;
      break;
    }
    pollfd p{fd_, POLLOUT, 0};
    // The result is not needed: whether the pipe drained, broke or timed out, the next write() and
    // the check above find out.
    poll(&p, 1, static_cast<int>(left));
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return ok;
}

// Closing the write end gives the listener end of file, upon which it goes on to hold or exit.
// Resetting fd_ makes a second close harmless and lets open() be used again.
void ListenFeed::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace replybot::testing
