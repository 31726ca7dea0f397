// replybot: answers every text message that another user writes in a Keybase conversation of
// its account with an AI completion of the conversation.
//
// Start-up creates the two process-wide objects, `k` (the link to the Keybase client) and
// `client` (the completion client), before the listen loop starts any thread; afterwards they
// are only read, so the handlers below run on any number of threads at once and take no locks.
// The only shared mutable thing is standard error, guarded by the log mutex.
//
// Threads besides the listen loop's: one signal watcher, started just before the loop. SIGTERM,
// SIGINT and SIGHUP are blocked in every thread from the first line of main() and taken by it
// alone: the first one drains the loop (every message already read still gets its reply or
// reaction) for up to kDrainLimitSeconds; a second one, or the end of that time, kills every
// child and ends the daemon at once.
#include <curl/curl.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "chattool/chat_tool_link.h"
#include "chattool/subprocess.h"
#include "common/result.h"
#include "common/system_error.h"
#include "completion/completion_client.h"
#include "process_limits.h"

namespace replybot {
namespace {

constexpr std::size_t kHistoryEntries = 20;
constexpr std::int64_t kMaxTokens = 80;
constexpr const char* kFailureReaction = ":-1:";

// A key is a few dozen bytes; a key file that names a device or a huge file must not fill memory.
constexpr std::size_t kMaxKeyFileBytes = 64 * 1024;

// How long a stop waits for the messages already read: the completion limit plus posting.
constexpr int kDrainLimitSeconds = 35;

// Point into main()'s frame. They are set before the listen loop starts and stay valid while
// it runs: main() leaves that frame only after listen() has returned, and listen() returns
// only once every handler call has ended.
const ChatToolLink* k = nullptr;
const CompletionClient* client = nullptr;

std::mutex logMutex;  // guards writes to standard error, so lines never interleave

// One log line: "YYYY/MM/DD HH:MM:SS KEYBASE: <text>", local time, ended by a line feed
// unless the text already ends with one. A failed write is ignored. Allocates nothing, so it
// can still report that memory ran out.
void logError(const Error& e) {
  char stamp[32];
  const time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  const std::size_t stampLen = strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);

  const std::string& text = e.text();
  char prefix[] = "KEYBASE: ";
  char newline[] = "\n";
  iovec parts[] = {
      {stamp, stampLen},
      {prefix, sizeof prefix - 1},
      {const_cast<char*>(text.data()), text.size()},
      {newline, text.empty() || text.back() != '\n' ? std::size_t{1} : 0},
  };
  iovec* next = parts;
  int count = std::size(parts);
  std::lock_guard lock(logMutex);
  while (count > 0) {
    const ssize_t n = writev(STDERR_FILENO, next, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // Skip what was written: whole parts, then into the first one left.
    for (auto done = static_cast<std::size_t>(n); count > 0;) {
      if (done < next->iov_len) {
        next->iov_base = static_cast<char*>(next->iov_base) + done;
        next->iov_len -= done;
        break;
      }
      done -= next->iov_len;
      ++next;
      --count;
    }
  }
}

// The prompt: the introduction, then one line per text message among the first
// kHistoryEntries entries. The client lists a conversation newest first, so the lines are
// written from the last entry of that window back to the first: the conversation then reads
// in the order it was written and the newest message is the last line, the one to continue.
std::string buildPrompt(const std::string& username,
                        const std::vector<ConversationEntry>& history) {
  std::string prompt = "The following is a conversation with an AI assistant named " + username +
                       ". The assistant is helpful, creative, clever, and very friendly.\n\n";
  const std::size_t window = std::min(history.size(), kHistoryEntries);
  for (std::size_t i = window; i-- > 0;) {
    const auto& message = history[i].message;
    if (!message || message->contentType != "text") continue;
    prompt.append(message->senderUsername).append(": ").append(message->body).push_back('\n');
  }
  return prompt;
}

// Where a run is, so that a failure to allocate can still end it as the run would have ended.
enum class Stage { kReading, kCompleting, kPosting };

void answer(const ChatMessage& m, Stage& stage) {
  auto history = k->fetchConversation(m.conversationId);
  if (!history.ok()) {
    logError(history.error());
    return;
  }

  stage = Stage::kCompleting;
  CompletionParams params;
  params.prompt = std::vector<std::string>{buildPrompt(k->username(), history.value())};
  params.maxTokens = kMaxTokens;
  params.stop = {"\n"};
  auto result = client->complete(params);
  if (result.ok() && result->choices.empty()) {
    result = Error("completion returned no choices");
  }
  if (!result.ok()) {
    logError(result.error());
    stage = Stage::kPosting;
    (void)k->postReaction(m.conversationId, m.id, kFailureReaction);
    return;
  }
  stage = Stage::kPosting;
  (void)k->postMessage(m.conversationId, result->choices.front().text);
}

// The chat handler: one run per incoming message, on a thread of its own. Reports what fails
// through logError and ignores the outcome of posting. A message it answers ends in a reply, a
// reaction or a log line, also when memory runs out on the way.
void routeMessage(ChatMessage m) {
  if (m.senderUsername == k->username()) return;
  if (m.contentType != "text") return;

  Stage stage = Stage::kReading;
  try {
    answer(m, stage);
  } catch (const std::bad_alloc&) {
    try {
      logError(Error("out of memory while answering a message"));
      // The completion failed for want of memory: the user still learns that it failed.
      if (stage == Stage::kCompleting)
        (void)k->postReaction(m.conversationId, m.id, kFailureReaction);
    } catch (...) {
      // Nothing more can be done for this message.
    }
  }
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The completion key: OPENAI_API_KEY when set and not empty, otherwise the contents of the
// file named by OPENAI_API_KEY_FILE (as systemd's credentials hand it over), with one
// trailing line end removed. The error texts name the setting, never its value.
Result<std::string> readCompletionKey() {
  std::string key = environment("OPENAI_API_KEY");
  if (!key.empty()) return key;
  const std::string path = environment("OPENAI_API_KEY_FILE");
  if (path.empty()) {
    return Error(
        "no completion key: set OPENAI_API_KEY, or OPENAI_API_KEY_FILE to a file "
        "holding it");
  }
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error("cannot read OPENAI_API_KEY_FILE " + path + ": " + errnoText(errno));
  const Status read = readToEnd(fd, key, kMaxKeyFileBytes);
  close(fd);
  if (!read.ok())
    return Error::wrap("cannot read OPENAI_API_KEY_FILE " + path + ": ", read.error());
  if (!key.empty() && key.back() == '\n') key.pop_back();
  if (!key.empty() && key.back() == '\r') key.pop_back();
  if (key.empty()) return Error("OPENAI_API_KEY_FILE " + path + " holds no key");
  return key;
}

// sd_notify(3): one datagram to the socket that systemd named in NOTIFY_SOCKET, which start-up
// takes out of the environment so that no child inherits it. Nothing without one.
std::string notifySocket;  // set once at start-up, then only read

void notifySystemd(std::string_view state) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (notifySocket.empty() || notifySocket.size() >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, notifySocket.data(), notifySocket.size());
  const bool abstract = address.sun_path[0] == '@';
  if (abstract) address.sun_path[0] = '\0';
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + notifySocket.size() + !abstract);
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  (void)sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&address), length);
  close(fd);
}

sigset_t stopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, sig);
  return signals;
}

// Takes the stop signals for the whole process; see the top of this file.
void watchStopSignals(const sigset_t& signals, const std::shared_ptr<StopSwitch>& stop) {
  int sig = 0;
  while (sigwait(&signals, &sig) != 0) {
  }
  notifySystemd("STOPPING=1");
  stop->flip();
  timespec left{kDrainLimitSeconds, 0};
  const time_t deadline = time(nullptr) + kDrainLimitSeconds;
  while (sigtimedwait(&signals, nullptr, &left) < 0 && errno == EINTR) {
    left.tv_sec = std::max<time_t>(0, deadline - time(nullptr));
  }
  killAllChildren();
  _exit(1);
}

// The base address must be usable before the daemon looks healthy: a typo would otherwise show
// only at the first message, in curl's words.
Result<std::string> readBaseUrl() {
  std::string baseUrl = environment("OPENAI_BASE_URL");
  if (baseUrl.empty()) return std::string(kDefaultCompletionBaseUrl);
  if (!isUsableBaseUrl(baseUrl)) {
    return Error("OPENAI_BASE_URL is not an absolute http or https URL with a host: \"" + baseUrl +
                 "\"");
  }
  return baseUrl;
}

// The allocator's policy, all in one place. Freeing must not hand pages back one madvise at a
// time: with thousands of threads, each such call interrupts every CPU that runs one of them.
// The heap is returned whole when the runs are over instead (giveHeapBack, which the listen
// loop's pool calls once a burst has settled). Two arenas: malloc_trim cannot shrink the top
// of an arena other than the main one, so with one per thread the memory of a burst stayed
// (26 MB over idle after 1,000 runs); with one alone, every run's larger allocations queue on
// its lock (a quarter more CPU per message). Called before any thread exists.
void setAllocatorPolicy() {
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_ARENA_MAX, 2);
}

void giveHeapBack() {
  malloc_trim(0);
}

int run() {
  const ChatToolLink link;
  if (link.username().empty()) {
    logError(Error::wrap("the Keybase client is not available or not logged in: ",
                         *link.statusFailure()));
    return 1;
  }
  k = &link;

  auto key = readCompletionKey();
  if (!key.ok()) {
    logError(key.error());
    return 1;
  }
  auto baseUrl = readBaseUrl();
  if (!baseUrl.ok()) {
    logError(baseUrl.error());
    return 1;
  }
  const CompletionClient completionClient(std::move(key).value(), std::move(baseUrl).value());
  client = &completionClient;

  raiseDescriptorLimit();
  ListenOptions options;
  options.maxRunsInFlight = runsInFlightCap(readProcessCapacity());
  options.onIdle = giveHeapBack;
  options.onFirstListener = [] { notifySystemd("READY=1"); };
  options.stop = std::make_shared<StopSwitch>();

  std::thread([stop = options.stop] { watchStopSignals(stopSignals(), stop); }).detach();

  k->listen(routeMessage, logError, std::move(options));
  return 0;
}

}  // namespace
}  // namespace replybot

int main() {
  using namespace replybot;
  // The key lives in this process's memory: no core file, no ptrace by the same user.
  (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // A log line written to a closed pipe must fail quietly, not end the daemon.
  signal(SIGPIPE, SIG_IGN);
  // Blocked before any thread exists, so that every thread inherits the mask and only the
  // watcher takes them. Children are spawned with an empty mask.
  const sigset_t signals = stopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  setAllocatorPolicy();
  if (const char* socketPath = std::getenv("NOTIFY_SOCKET")) {
    notifySocket = socketPath;
    unsetenv("NOTIFY_SOCKET");
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);  // before any thread exists

  try {
    return run();
  } catch (...) {
    // Only a failure to allocate during start-up can get here.
    logError(Error("start-up failed: out of memory"));
    return 1;
  }
}
