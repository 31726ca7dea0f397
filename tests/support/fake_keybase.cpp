// The stand-in `keybase` client for tests. The daemon only ever talks to Keybase by running
// `keybase` child processes; tests put this program first on PATH and script it through files
// in a folder (tests/support/fake_keybase_control.h writes and reads them).
//
// Contract
// --------
// FAKE_KEYBASE_DIR names the script folder ($DIR below). Absent or empty: a message on stderr,
// exit 2, nothing recorded.
//
// Every invocation first appends one line to $DIR/calls.jsonl, with a single write(2) on an
// O_APPEND descriptor so that concurrent invocations never interleave:
//   {"pid":N,"argv":[...],"argvHex":[...],"fds":[0,1,2],"keyVar":false,"ms":M,"cwd":"/x",
//    "method":"send","conversationId":"abc"}
//   argv     every argument after argv[0], written with the project's JsonWriter. The writer
//            replaces invalid UTF-8, so the same arguments are also in
//   argvHex  each argument as lower-case hex of its exact bytes.
//   fds      the descriptors open when the process was born, ascending. Read from
//            /proc/self/fd before anything else is opened (the descriptor used to read the
//            folder is left out); without /proc, by probing fcntl(F_GETFD) below the limit.
//   keyVar   whether OPENAI_API_KEY is in the environment (any value, even empty).
//   ms       CLOCK_MONOTONIC in milliseconds at start, comparable across processes.
//   cwd      the working directory ("" if it cannot be read).
//   method, conversationId
//            only for `chat api -m <json>` whose request decodes: what this program understood
//            the request to be (see below), so a test can select calls without parsing.
// The line ends with "\n"; a reader that sees a last line without one is seeing it mid-write.
//
// Commands (the argument list must match exactly; anything else: stderr message, exit 2):
//
// `status -j`
//   $DIR/status.out copied verbatim to stdout if it exists (else nothing), $DIR/status.stderr
//   to stderr; exit with the integer in $DIR/status.exit if it exists, else 0.
//
// `chat api-listen`
//   The listener. Writes its pid to $DIR/listener.pid ("<pid>\n", temp file + rename), then
//   numbers itself 1, 2, 3... by incrementing $DIR/listen.count under an exclusive flock (the
//   pid is written first, so once listen.count says N the pid file names start N or later).
//   Then, with N its number:
//   1. if $DIR/listen.N exists, copies it to stdout;
//   2. if a FIFO $DIR/listen.N.fifo exists, else a FIFO $DIR/listen.fifo, opens it for reading
//      (which blocks until a writer opens it) and copies whatever arrives to stdout chunk by
//      chunk, as read, until EOF;
//   3. if $DIR/listen.hold exists, waits until killed; else writes $DIR/listen.stderr (if it
//      exists) to stderr and exits with the integer in $DIR/listen.exit (default 0).
//   The per-start FIFO exists because a FIFO shared across restarts can be reopened by the
//   test while the previous listener still has it open, and the new bytes would go to the
//   listener that is on its way out.
//
// `chat api -m <json>`
//   The request is decoded as JSON: the method is the string member "Method", the conversation
//   id the string at "Params"."Options"."conversation_id" (absent or not a string: empty).
//   Member names match exactly first, else ignoring ASCII case. A request that is not JSON, not
//   an object, or has no string "Method" is undecodable: it is answered with
//   {"error":{"code":0,"message":"invalid JSON"}} + "\n" and exit 0, as the real client reports
//   a bad request in its reply. Otherwise, with M the method and C the conversation id:
//   - if $DIR/api/M.delay_ms exists, sleeps that many milliseconds first;
//   - if $DIR/api/M.hang exists, waits until killed;
//   - if $DIR/heavy exists ("T MB MS"): starts T threads that each live MS milliseconds and
//     touches MB megabytes, as the real client (a Go program) does on every run; the exit
//     below waits for the threads;
//   - if $DIR/api/M.grandchild exists, forks a grandchild that keeps stdout open until
//     killed, its pid appended to $DIR/grandchildren;
//   - stdout: the first existing of $DIR/api/M.C.out, $DIR/api/M.out, verbatim; if neither,
//     {"result":{"messages":[]}} + "\n" for "read" and {"result":{}} + "\n" for others;
//   - for "read", if the first existing of $DIR/api/M.C.fill_mib, $DIR/api/M.fill_mib holds
//     N > 0: N MiB of filler text messages (each a body of 8 KiB, sender "filler") are put
//     after the last entry of that reply's "messages" array, written as they are made, so
//     that a reply of any size costs this process no memory;
//   - then, if the first existing of $DIR/api/M.C.endless, $DIR/api/M.endless is not empty,
//     its contents again and again without end: the process never exits on its own, it ends
//     when the reader goes away (exit 1) or when it is killed;
//   - $DIR/api/M.stderr, if it exists, to stderr;
//   - exit code: the integer in the first existing of $DIR/api/M.C.exit, $DIR/api/M.exit,
//     else 0.
//   A method or conversation id that cannot be a file name (empty, ".", "..", containing '/'
//   or NUL) never matches a file, so such requests get the defaults.
//
// Demo mode
// ---------
// When $DIR/demo is a folder, `chat api-listen` (after its pid file and number) and the chat
// API methods "read", "send" and "reaction" work on the demo's conversation store instead of
// the files above (standins/demo_keybase.h); delay_ms and hang apply to the methods first.
//
// Scripted files are read when needed, not at start, so a test may change them while a
// process runs. The real client ends its JSON replies with a line feed; files are written
// verbatim, so fixtures decide. A number file holds a decimal integer, white space around it
// allowed; anything else is a broken fixture: stderr message, exit 2. Failing to write stdout
// (the reader went away and SIGPIPE is ignored) exits 1.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <simdjson.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json_writer.h"
#include "demo_keybase.h"
#include "support/open_descriptors.h"

namespace {

namespace demo = replybot::demo;

constexpr std::string_view kInvalidRequestReply =
    "{\"error\":{\"code\":0,\"message\":\"invalid JSON\"}}\n";
constexpr std::string_view kEmptyReadReply = "{\"result\":{\"messages\":[]}}\n";
constexpr std::string_view kEmptyReply = "{\"result\":{}}\n";

// Exit for a broken invocation or fixture: the test sees exit 2 and the reason on stderr.
[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "fake keybase: %s\n", why.c_str());
  std::exit(2);
}

[[noreturn]] void failErrno(const std::string& what) {
  fail(what + ": " + std::strerror(errno));
}

[[noreturn]] void waitUntilKilled() {
  for (;;) pause();
}

long long monotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void writeStdout(std::string_view data) {
  if (!writeAll(STDOUT_FILENO, data)) {
    std::fprintf(stderr, "fake keybase: writing stdout: %s\n", std::strerror(errno));
    std::exit(1);
  }
}

// `unit` to stdout for ever, in writes of about 256 KiB; writeStdout() ends the process once
// the reader has gone.
[[noreturn]] void writeEndlessly(std::string_view unit) {
  std::string block;
  do {
    block.append(unit);
  } while (block.size() < 256 * 1024);
  for (;;) writeStdout(block);
}

// `reply` with filler messages of `bytes` in all put after the last entry of its array (the
// "messages" of a read reply); written in pieces of about 256 KiB.
void writeFilledReply(std::string_view reply, std::string_view conv, std::size_t bytes) {
  const std::size_t close = reply.rfind(']');
  if (close == std::string_view::npos) fail("no array to fill in the scripted read reply");
  std::size_t last = close;
  while (last > 0 && std::isspace(static_cast<unsigned char>(reply[last - 1]))) --last;
  bool first = last > 0 && reply[last - 1] == '[';
  writeStdout(reply.substr(0, close));
  const std::string entry = R"({"msg":{"id":1,"conversation_id":")" + std::string(conv) +
                            R"(","sender":{"username":"filler"},"content":{"type":"text",)"
                            R"("text":{"body":")" +
                            std::string(8 * 1024, 'f') + R"("}}}})";
  std::string block;
  for (std::size_t written = 0; written < bytes; written += entry.size() + 1) {
    if (!first) block.push_back(',');
    first = false;
    block.append(entry);
    if (block.size() >= 256 * 1024) {
      writeStdout(block);
      block.clear();
    }
  }
  block.append(reply.substr(close));
  writeStdout(block);
}

// Hands each piece read from `fd` to `take`, as it arrives, until the end; `path` names the
// descriptor in the failure message.
template <typename Take>
void readChunks(int fd, const std::string& path, Take&& take) {
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) return;
    if (n < 0) {
      if (errno == EINTR) continue;
      failErrno("reading " + path);
    }
    take(std::string_view(buf, static_cast<size_t>(n)));
  }
}

// Everything left to read from `fd`.
std::string readAll(int fd, const std::string& path) {
  std::string out;
  readChunks(fd, path, [&](std::string_view piece) { out.append(piece); });
  return out;
}

// The file's contents, or nothing if it does not exist.
std::optional<std::string> readFile(const std::string& path) {
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    failErrno("opening " + path);
  }
  std::string out = readAll(fd, path);
  close(fd);
  return out;
}

bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

bool isFifo(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

long long parseNumber(std::string_view text, const std::string& source) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  long long n = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) {
    fail("not a number in " + source + ": \"" + std::string(text) + "\"");
  }
  return n;
}

// The integer in the first existing file of `paths`, or `fallback`.
long long numberFile(std::initializer_list<std::string> paths, long long fallback) {
  for (const std::string& p : paths) {
    if (p.empty()) continue;
    if (auto text = readFile(p)) return parseNumber(*text, p);
  }
  return fallback;
}

int exitCode(long long n) {
  return static_cast<int>(n & 0xFF);
}

void sleepMs(long long ms) {
  timespec until{};
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += ms / 1000;
  until.tv_nsec += (ms % 1000) * 1000000;
  if (until.tv_nsec >= 1000000000) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

// Names taken from a request become parts of file names; these could not.
bool usableInFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The member `name` of `obj`: an exact match if there is one, else the first that differs only
// in ASCII case.
std::optional<simdjson::dom::element> member(simdjson::dom::element obj, std::string_view name) {
  simdjson::dom::object o;
  if (obj.get_object().get(o) != simdjson::SUCCESS) return std::nullopt;
  std::optional<simdjson::dom::element> loose;
  for (const auto field : o) {
    if (field.key == name) return field.value;
    if (!loose && equalsIgnoringAsciiCase(field.key, name)) loose = field.value;
  }
  return loose;
}

struct ApiRequest {
  std::string method;
  std::string conversationId;
};

std::optional<ApiRequest> decodeApiRequest(std::string_view json) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(json.data(), json.size()).get(root) != simdjson::SUCCESS) return std::nullopt;
  if (!root.is_object()) return std::nullopt;
  ApiRequest req;
  const auto method = member(root, "Method");
  std::string_view text;
  if (!method || method->get_string().get(text) != simdjson::SUCCESS) return std::nullopt;
  req.method = text;
  std::optional<simdjson::dom::element> at = member(root, "Params");
  if (at) at = member(*at, "Options");
  if (at) at = member(*at, "conversation_id");
  if (at && at->get_string().get(text) == simdjson::SUCCESS) req.conversationId = text;
  return req;
}

struct Invocation {
  std::string dir;
  std::vector<std::string_view> args;
  std::optional<ApiRequest> apiRequest;  // for `chat api -m`, when it decodes

  std::string path(std::string_view name) const { return dir + "/" + std::string(name); }
};

bool argsAre(const std::vector<std::string_view>& args,
             std::initializer_list<std::string_view> expected) {
  return args.size() == expected.size() && std::equal(args.begin(), args.end(), expected.begin());
}

bool isApiCall(const std::vector<std::string_view>& args) {
  return args.size() == 4 && args[0] == "chat" && args[1] == "api" && args[2] == "-m";
}

void recordCall(const Invocation& inv, const std::vector<int>& fds, long long ms) {
  replybot::JsonWriter w;
  w.beginObject().key("pid").integer(getpid());
  w.key("argv").beginArray();
  for (const auto a : inv.args) w.string(a);
  w.endArray().key("argvHex").beginArray();
  for (const auto a : inv.args) w.string(hex(a));
  w.endArray().key("fds").beginArray();
  for (const int fd : fds) w.integer(fd);
  w.endArray();
  w.key("keyVar").boolean(std::getenv("OPENAI_API_KEY") != nullptr);
  w.key("ms").integer(ms);
  std::string cwd(4096, '\0');
  while (getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) {
      cwd.clear();
      break;
    }
    cwd.resize(cwd.size() * 2);
  }
  w.key("cwd").string(cwd.c_str());
  if (inv.apiRequest) {
    w.key("method").string(inv.apiRequest->method);
    w.key("conversationId").string(inv.apiRequest->conversationId);
  }
  w.endObject();
  auto line = std::move(w).finish();
  if (!line.ok()) fail("recording the call: " + line.error().text());
  line.value().push_back('\n');

  const std::string path = inv.path("calls.jsonl");
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) failErrno("opening " + path);
  // One write(2): O_APPEND makes the seek-and-write atomic, so lines from concurrent
  // invocations never mix. A short write would split the line; treat it as fatal.
  ssize_t n;
  do {
    n = write(fd, line.value().data(), line.value().size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) failErrno("writing " + path);
  if (static_cast<size_t>(n) != line.value().size()) fail("short write to " + path);
  close(fd);
}

// The scripted words on stderr, if any; a failed write is nobody's business here.
void writeStderrFile(const std::string& path) {
  if (auto text = readFile(path)) (void)writeAll(STDERR_FILENO, *text);
}

int runStatus(const Invocation& inv) {
  if (auto out = readFile(inv.path("status.out"))) writeStdout(*out);
  writeStderrFile(inv.path("status.stderr"));
  return exitCode(numberFile({inv.path("status.exit")}, 0));
}

// A line appended with one write(2), as calls.jsonl is.
void appendLine(const std::string& path, const std::string& line) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) failErrno("opening " + path);
  if (!writeAll(fd, line + "\n")) failErrno("writing " + path);
  close(fd);
}

// The real client's weight: threads that live a while and memory touched page by page.
std::vector<std::thread> startHeavyLoad(const Invocation& inv) {
  std::vector<std::thread> threads;
  const auto shape = readFile(inv.path("heavy"));
  if (!shape) return threads;
  int count = 0, megabytes = 0, ms = 0;
  if (std::sscanf(shape->c_str(), "%d %d %d", &count, &megabytes, &ms) != 3) {
    fail("heavy: not \"threads megabytes ms\": " + *shape);
  }
  for (int i = 0; i < count; ++i) threads.emplace_back([ms] { sleepMs(ms); });
  static std::vector<char> touched;
  touched.assign(static_cast<std::size_t>(megabytes) << 20, 1);
  return threads;
}

void leaveGrandchild(const Invocation& inv) {
  const pid_t pid = fork();
  if (pid < 0) failErrno("fork");
  if (pid == 0) waitUntilKilled();
  appendLine(inv.path("grandchildren"), std::to_string(pid));
}

void writePidFile(const Invocation& inv) {
  const std::string target = inv.path("listener.pid");
  const std::string temp = target + ".tmp." + std::to_string(getpid());
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) failErrno("opening " + temp);
  if (!writeAll(fd, std::to_string(getpid()) + "\n")) failErrno("writing " + temp);
  close(fd);
  if (rename(temp.c_str(), target.c_str()) != 0) failErrno("renaming " + temp);
}

// This listener's number: 1 for the first start in the folder, then 2, 3...
long long nextListenStart(const Invocation& inv) {
  const std::string path = inv.path("listen.count");
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) failErrno("opening " + path);
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) failErrno("locking " + path);
  }
  const std::string text = readAll(fd, path);
  const long long start = (text.empty() ? 0 : parseNumber(text, path)) + 1;
  const std::string next = std::to_string(start) + "\n";
  if (ftruncate(fd, 0) != 0) failErrno("truncating " + path);
  if (pwrite(fd, next.data(), next.size(), 0) != static_cast<ssize_t>(next.size())) {
    failErrno("writing " + path);
  }
  close(fd);  // releases the lock
  return start;
}

void copyFifoToStdout(const std::string& path) {
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);  // blocks until a writer opens it
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) failErrno("opening " + path);
  readChunks(fd, path, writeStdout);
  close(fd);
}

int runListen(const Invocation& inv) {
  writePidFile(inv);
  const std::string start = std::to_string(nextListenStart(inv));
  if (demo::inDemoMode(inv.dir)) {
    if (auto status = demo::listen(inv.dir, writeStdout); !status.ok()) fail(status.error().text());
    return 0;
  }
  if (auto out = readFile(inv.path("listen." + start))) writeStdout(*out);
  std::string fifo = inv.path("listen." + start + ".fifo");
  if (!isFifo(fifo)) fifo = inv.path("listen.fifo");
  if (isFifo(fifo)) copyFifoToStdout(fifo);
  if (exists(inv.path("listen.hold"))) waitUntilKilled();
  writeStderrFile(inv.path("listen.stderr"));
  return exitCode(numberFile({inv.path("listen.exit")}, 0));
}

int runApi(const Invocation& inv) {
  if (!inv.apiRequest) {
    writeStdout(kInvalidRequestReply);
    return 0;
  }
  const std::string& method = inv.apiRequest->method;
  const std::string& conv = inv.apiRequest->conversationId;
  const bool methodFiles = usableInFileName(method);
  const bool convFiles = methodFiles && usableInFileName(conv);
  const std::string base = methodFiles ? inv.path("api/" + method) : std::string();
  const std::string convBase = convFiles ? base + "." + conv : std::string();

  if (methodFiles) {
    const long long delay = numberFile({base + ".delay_ms"}, 0);
    if (delay > 0) sleepMs(delay);
    if (exists(base + ".hang")) waitUntilKilled();
  }
  std::vector<std::thread> load = startHeavyLoad(inv);
  if (methodFiles && exists(base + ".grandchild")) leaveGrandchild(inv);
  if (demo::answersMethod(method) && demo::inDemoMode(inv.dir)) {
    auto reply = demo::answerApi(inv.dir, method, conv, inv.args[3]);
    if (!reply.ok()) fail(reply.error().text());
    writeStdout(reply.value());
    for (auto& t : load) t.join();
    return 0;
  }
  std::optional<std::string> out;
  if (convFiles) out = readFile(convBase + ".out");
  if (!out && methodFiles) out = readFile(base + ".out");
  const std::string_view reply = out                ? std::string_view(*out)
                                 : method == "read" ? kEmptyReadReply
                                                    : kEmptyReply;
  const long long fillMib = method != "read"
                                ? 0
                                : numberFile({convFiles ? convBase + ".fill_mib" : std::string(),
                                              methodFiles ? base + ".fill_mib" : std::string()},
                                             0);
  if (fillMib > 0) {
    writeFilledReply(reply, conv, static_cast<std::size_t>(fillMib) << 20);
  } else {
    writeStdout(reply);
  }
  std::optional<std::string> endless;
  if (convFiles) endless = readFile(convBase + ".endless");
  if (!endless && methodFiles) endless = readFile(base + ".endless");
  if (endless && !endless->empty()) writeEndlessly(*endless);
  if (methodFiles) writeStderrFile(base + ".stderr");
  for (auto& t : load) t.join();
  return exitCode(numberFile({convFiles ? convBase + ".exit" : std::string(),
                              methodFiles ? base + ".exit" : std::string()},
                             0));
}

// One entry per command; new commands (an interactive mode, say) go here.
struct Command {
  bool (*matches)(const std::vector<std::string_view>& args);
  int (*run)(const Invocation& inv);
};

constexpr Command kCommands[] = {
    {[](const std::vector<std::string_view>& a) {
       return argsAre(a, {"status", "-j"});
     },
     runStatus},
    {[](const std::vector<std::string_view>& a) {
       return argsAre(a, {"chat", "api-listen"});
     },
     runListen},
    {isApiCall, runApi},
};

}  // namespace

int main(int argc, char** argv) {
  // First, before anything opens a descriptor.
  // First, before anything else opens a descriptor: what this process was born with.
  const std::vector<int> fds = replybot::testing::openDescriptors();
  const long long ms = monotonicMs();

  const char* dir = std::getenv("FAKE_KEYBASE_DIR");
  if (dir == nullptr || *dir == '\0') {
    std::fprintf(stderr, "fake keybase: FAKE_KEYBASE_DIR is not set\n");
    return 2;
  }
  Invocation inv;
  inv.dir = dir;
  inv.args.assign(argv + 1, argv + argc);
  if (isApiCall(inv.args)) inv.apiRequest = decodeApiRequest(inv.args[3]);
  recordCall(inv, fds, ms);

  for (const Command& c : kCommands) {
    if (c.matches(inv.args)) return c.run(inv);
  }
  std::string joined;
  for (const auto a : inv.args) joined += " " + std::string(a);
  std::fprintf(stderr, "fake keybase: unknown command:%s\n", joined.c_str());
  return 2;
}
