// One replybot daemon wired to its peers for an end-to-end test: a FakeKeybase folder for the
// stand-in client (status "bot1", logged in; listeners held open and fed through per-start
// FIFOs), a scripted completion server, and the daemon itself, spawned from the built
// executable with an environment of the test's choosing.
//
// The wire formats come from chat_fixtures.h.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/chat_fixtures.h"
#include "e2e/daemon_process.h"
#include "standins/local_http_server.h"
#include "support/fake_keybase_control.h"

namespace replybot::testing {

using namespace std::chrono_literals;

// Generous: the daemon may run under ThreadSanitizer on a busy two-core machine.
inline constexpr std::chrono::milliseconds kWait = 30s;

inline constexpr const char* kKey = "sk-e2e-0123456789abcdefSECRET";
// Answers "re <last prompt line>", so each reply names the conversation it was made for.
inline HttpReply echoLastLine(const HttpRequest& req) {
  return HttpReply::response(200, completionReply("re " + lastPromptLine(req.body)));
}

inline bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

template <typename T>
std::vector<T> sorted(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// --- The harness. ---

struct BotOptions {
  bool tls = false;
  bool trustTestCa = true;             // with tls: SSL_CERT_FILE names the test CA
  bool strayDescriptor = false;        // the daemon inherits an extra descriptor
  std::optional<std::string> baseUrl;  // instead of the server's "<url>/v1"
  // Replaces the key settings: entries such as "OPENAI_API_KEY=" or "OPENAI_API_KEY_FILE=/x".
  std::optional<std::vector<std::string>> keySettings;
  std::vector<std::string> extraEnvironment;
  // PATH for the daemon, instead of the stand-in's folder first on the test's PATH.
  std::optional<std::string> path;
  int listenerFeeds = 1;  // FIFOs made for listener starts 1..n before the daemon starts
  std::vector<std::string> launcher;  // see DaemonProcess
};

class Bot {
 public:
  // Starts the completion server with `handler`; does not start the daemon (see launch()).
  explicit Bot(HttpHandler handler, BotOptions options = {});
  ~Bot();

  // Spawns the daemon. With waitForListener, also waits for listener 1 and connects its feed.
  void launch(bool waitForListener = true);

  // Writes to the feed of listener start `start`.
  void feed(const std::string& lines, int start = 1);
  ListenFeed& feedFor(int start);

  // The daemon's output lines as log texts; a line that is not a log line comes back as
  // "UNEXPECTED OUTPUT: <line>" so that comparisons fail on it and show it.
  std::vector<std::string> logTexts() const;
  // Waits until at least `n` lines have arrived, then returns logTexts().
  std::vector<std::string> waitForLogTexts(std::size_t n) const;

  // kApi calls of `method`, by conversation id.
  std::map<std::string, std::vector<FakeKeybase::Call>> apiCallsByConversation(
      const std::string& method) const;
  // Waits until `n` calls of `method` are recorded.
  bool waitForApiCalls(const std::string& method, std::size_t n,
                       std::chrono::milliseconds timeout = kWait) const;

  std::vector<std::string> environment() const;

  // Stops the daemon (SIGTERM) and waits for it; it must exit with status 0. A stop drains:
  // once the daemon has exited, every run it had begun has ended and its output is complete,
  // so the records then hold all that will ever happen, and "nothing more" is exact. Call it
  // after an event that shows the lines of interest were read (a later message's answer): a
  // line still in the listener's pipe is never read. Not for a run that waits on a peer that
  // hangs: the stop would wait its 35 s for it and exit with status 1.
  void drain();

  // For failure messages: the calls recorded so far, the server's request count, and the
  // daemon's output.
  std::string describe() const;

  FakeKeybase keybase;
  std::shared_ptr<const TestCertificates> certificates;
  std::unique_ptr<HttpTestServer> server;
  std::vector<std::unique_ptr<ListenFeed>> feeds;  // [i] feeds listener start i + 1
  std::unique_ptr<DaemonProcess> daemon;           // last: destroyed first
  BotOptions options;
};

// A conversation whose history is the single message `m`.
inline void scriptConversation(Bot& bot, const Msg& m) {
  bot.keybase.setApiReplyFor("read", m.conv, readReply({entry(m)}));
}

// Each message in a conversation of its own (scriptConversation); returns their listen lines,
// in order, to feed at once.
inline std::string scriptConversations(Bot& bot, const std::vector<Msg>& msgs) {
  std::string lines;
  for (const auto& m : msgs) {
    scriptConversation(bot, m);
    lines += listenLine(m);
  }
  return lines;
}

// --- Bounds the daemon keeps on what its peers send, and replies that pass them. ---

inline constexpr std::size_t kMaxCompletionReply = 4 * 1024 * 1024;
inline const std::string kCompletionBoundCause = "reply body larger than 4194304 bytes";
inline constexpr std::size_t kMaxToolReply = 64 * 1024 * 1024;
inline const std::string kToolBoundText = "keybase chat api: reply larger than 67108864 bytes";
// Where a scripted endless completion reply stops on its own: far past the bound, so that a
// daemon that does not stop reading fails its test rather than the test machine.
inline constexpr std::size_t kEndlessCeiling = 16 * kMaxCompletionReply;

// How an endless completion body is framed.
enum class Framing { kChunked, kUntilClose, kHugeLength };

// A completion reply with `statusLine` ("HTTP/1.1 200 OK") whose body starts with `bodyStart`
// and then goes on without end (up to kEndlessCeiling), as one JSON string would.
inline HttpReply endlessReply(const std::string& statusLine, Framing framing,
                              const std::string& bodyStart) {
  std::string head = statusLine + "\r\nContent-Type: application/json\r\n";
  std::string unit = "a";
  switch (framing) {
    case Framing::kChunked: {
      char size[16];
      std::snprintf(size, sizeof size, "%zx", bodyStart.size());
      head +=
          "Transfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + bodyStart + "\r\n";
      unit = "10000\r\n" + std::string(65536, 'a') + "\r\n";
      break;
    }
    case Framing::kUntilClose: head += "Connection: close\r\n\r\n" + bodyStart; break;
    case Framing::kHugeLength: head += "Content-Length: 1099511627776\r\n\r\n" + bodyStart; break;
  }
  return HttpReply::raw(std::move(head)).thenRepeat(std::move(unit), kEndlessCeiling).thenClose();
}

// The read reply for `m`'s conversation never ends: its first entry's body goes on and on.
inline void scriptEndlessRead(Bot& bot, const Msg& m) {
  bot.keybase.setEndlessApiReplyFor("read", m.conv,
                                    R"({"result":{"messages":[{"msg":{"id":)" +
                                        std::to_string(m.id) + R"(,"conversation_id":")" + m.conv +
                                        R"(","content":{"type":"text","text":{"body":")",
                                    std::string(4096, 'b'));
}

// A scratch folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Writes `contents` to <path>/<name>; returns that path.
  std::string write(const std::string& name, const std::string& contents) const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Absence cannot be waited for: after the events a test waits for, this gives a daemon that
// would wrongly log or post something a little time to do it before the records are checked.
// Where the test's runs can all end, Bot::drain() makes the same check exact; this is for the
// daemon that must go on running, or whose runs wait on a peer that hangs.
void quietPeriod();

}  // namespace replybot::testing
