// replybot: answers every text message that another user writes in a Keybase conversation of
// its account with an AI completion of the conversation.
//
// Start-up creates the two process-wide objects, `k` (the link to the Keybase client) and
// `client` (the completion client), before any other thread exists; afterwards they are only
// read, so the handlers below run on any number of threads at once and take no locks. The only
// shared mutable thing is standard error, guarded by the log mutex.
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "chattool/chat_tool_link.h"
#include "common/result.h"
#include "completion/completion_client.h"

namespace replybot {
namespace {

constexpr std::size_t kHistoryEntries = 20;
constexpr std::int64_t kMaxTokens = 80;
constexpr const char* kFailureReaction = ":-1:";

const ChatToolLink* k = nullptr;
const CompletionClient* client = nullptr;

std::mutex logMutex;  // guards writes to standard error, so lines never interleave

// One log line: "YYYY/MM/DD HH:MM:SS KEYBASE: <text>", local time, ended by a line feed
// unless the text already ends with one. A failed write is ignored.
void logError(const Error& e) {
  char stamp[32];
  const time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  const std::size_t stampLen = strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);

  std::string line;
  line.reserve(stampLen + 10 + e.text().size() + 1);
  line.append(stamp, stampLen).append("KEYBASE: ").append(e.text());
  if (line.back() != '\n') line.push_back('\n');

  std::lock_guard lock(logMutex);
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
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

// The chat handler: one run per incoming message, on a thread of its own. Reports what fails
// through logError and ignores the outcome of posting.
void routeMessage(ChatMessage m) {
  if (m.senderUsername == k->username()) return;
  if (m.contentType != "text") return;

  auto history = k->fetchConversation(m.conversationId);
  if (!history.ok()) {
    logError(history.error());
    return;
  }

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
    (void)k->postReaction(m.conversationId, m.id, kFailureReaction);
    return;
  }
  (void)k->postMessage(m.conversationId, result->choices.front().text);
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
  if (fd < 0) return Error("cannot read OPENAI_API_KEY_FILE " + path + ": " + std::strerror(errno));
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      key.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int err = errno;
      close(fd);
      return Error("cannot read OPENAI_API_KEY_FILE " + path + ": " + std::strerror(err));
    }
  }
  close(fd);
  if (!key.empty() && key.back() == '\n') key.pop_back();
  if (!key.empty() && key.back() == '\r') key.pop_back();
  if (key.empty()) return Error("OPENAI_API_KEY_FILE " + path + " holds no key");
  return key;
}

}  // namespace
}  // namespace replybot

int main() {
  using namespace replybot;
  // A log line written to a closed pipe must fail quietly, not end the daemon.
  signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);  // before any thread exists

  const ChatToolLink link;
  if (link.username().empty()) {
    logError(
        Error("the Keybase client is not available or not logged in: "
              "`keybase status -j` gave no logged-in username"));
    return 1;
  }
  k = &link;

  auto key = readCompletionKey();
  if (!key.ok()) {
    logError(key.error());
    return 1;
  }
  std::string baseUrl = environment("OPENAI_BASE_URL");
  if (baseUrl.empty()) baseUrl = kDefaultCompletionBaseUrl;
  const CompletionClient completionClient(std::move(key).value(), std::move(baseUrl));
  client = &completionClient;

  k->listen(routeMessage, logError);
}
