// The demo console: one simulated Keybase conversation in the terminal, between the person at
// the keyboard and the bot, which runs beside it against the stand-in `keybase` client in demo
// mode (demo_keybase.h; demo_store.h describes the conversation store they share).
//
//   demo_chat --dir FAKE_KEYBASE_DIR [--user NAME] [--conversation ID] [--log FILE]
//             [--bot-pid PID] [--wait SECONDS]
//
// Each line read from standard input becomes a message from NAME (default "you") in
// conversation ID; the stand-in's listener hands it to the bot. The console shows what the
// bot posts to the conversation as it appears ("bot1: ...", reactions as
// "  (bot1 reacted :-1: to 'hi')"), and the lines the bot writes to its log FILE.
//
// At a terminal, lines go out as they are typed. From a pipe or file, the console waits for
// the bot's answer to each message (up to --wait seconds, default 60) before sending the next,
// so that a scripted conversation reads the way a typed one would. End of input or a line
// "/quit" ends the demo once the bot has answered what was sent (same limit).
//
// Exit status: 0 after a normal end; 1 when the bot stopped (--bot-pid) or never started
// listening; 2 for bad arguments or a store that cannot be used.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "demo_store.h"

namespace {

namespace demo = replybot::demo;
using Clock = std::chrono::steady_clock;

constexpr auto kTick = std::chrono::milliseconds(50);
constexpr auto kListenerStartLimit = std::chrono::seconds(30);

[[noreturn]] void die(int status, const std::string& why) {
  std::fprintf(stderr, "demo_chat: %s\n", why.c_str());
  std::exit(status);
}

void show(const std::string& line) {
  std::string out = line + "\n";
  std::string_view left = out;
  while (!left.empty()) {
    const ssize_t n = write(STDOUT_FILENO, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::exit(0);  // nobody is watching any more
    left.remove_prefix(static_cast<std::size_t>(n));
  }
}

struct Options {
  std::string dir;
  std::string user = "you";
  std::string conversation = "0000de30c0ffee00";
  std::string logFile;
  pid_t botPid = 0;
  std::chrono::seconds wait{60};
};

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) die(2, "missing value after " + std::string(arg));
    const std::string value = argv[++i];
    if (arg == "--dir") {
      o.dir = value;
    } else if (arg == "--user") {
      o.user = value;
    } else if (arg == "--conversation") {
      o.conversation = value;
    } else if (arg == "--log") {
      o.logFile = value;
    } else if (arg == "--bot-pid") {
      o.botPid = static_cast<pid_t>(std::atol(value.c_str()));
    } else if (arg == "--wait") {
      o.wait = std::chrono::seconds(std::atol(value.c_str()));
    } else {
      die(2, "unknown argument " + std::string(arg));
    }
  }
  if (o.dir.empty()) die(2, "usage: demo_chat --dir FAKE_KEYBASE_DIR [options]");
  if (o.user.empty() || o.conversation.empty()) die(2, "empty --user or --conversation");
  return o;
}

// Whether the process still runs: it exists and is not a zombie waiting to be reaped.
bool running(pid_t pid) {
  if (kill(pid, 0) != 0 && errno == ESRCH) return false;
  std::string stat, error;
  if (!demo::readFrom("/proc/" + std::to_string(pid) + "/stat", 0, stat, error)) return true;
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

std::string trimLeft(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return std::string(s);
}

class Console {
 public:
  explicit Console(Options o)
      : o_(std::move(o)),
        folder_(demo::storeFolder(o_.dir)),
        bot_(demo::usernameFromStatus(o_.dir)),
        store_(demo::storeFile(folder_), 0),
        log_(o_.logFile, 0) {
    if (bot_.empty()) bot_ = "bot";
    if (mkdir(folder_.c_str(), 0755) != 0 && errno != EEXIST) {
      die(2, "cannot make " + folder_ + ": " + std::strerror(errno));
    }
    terminal_ = isatty(STDIN_FILENO) == 1;
    rewriteEcho_ = terminal_ && isatty(STDOUT_FILENO) == 1;
  }

  int run() {
    if (!waitForListener()) return 1;
    show("Conversation with " + bot_ + ", you are '" + o_.user +
         "'. Type a message and press Enter; Ctrl-D or /quit ends the demo.");
    bool inputDone = false;
    std::string partial;
    std::deque<std::string> queued;
    for (;;) {
      // Read only when the queued lines may go out: a paced console leaves the rest of its
      // input unread until the bot has answered.
      const bool mayRead = !inputDone && queued.empty() && (terminal_ || pending_.empty());
      pollfd in{STDIN_FILENO, POLLIN, 0};
      const int ready = poll(&in, mayRead ? 1 : 0, static_cast<int>(kTick.count()));
      if (ready > 0) {
        char buf[4096];
        const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n > 0) {
          partial.append(buf, static_cast<std::size_t>(n));
          std::size_t start = 0;
          for (std::size_t end; (end = partial.find('\n', start)) != std::string::npos;
               start = end + 1) {
            queued.push_back(partial.substr(start, end - start));
          }
          partial.erase(0, start);
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          inputDone = true;
          if (!partial.empty()) queued.push_back(std::move(partial));
          partial.clear();
        }
      }
      while (!queued.empty() && (terminal_ || pending_.empty())) {
        std::string line = std::move(queued.front());
        queued.pop_front();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line == "/quit") {
          inputDone = true;
          queued.clear();
          break;
        }
        if (line.empty()) continue;
        // At a terminal the typed line is already on the screen: overwrite it.
        show((rewriteEcho_ ? "\033[1A\r\033[2K" : "") + o_.user + ": " + line);
        send(line);
      }
      showNews();
      if (!botRunning()) {
        show("(" + bot_ + " has stopped; the demo ends)");
        return 1;
      }
      if (!pending_.empty() && Clock::now() - waitingSince_ > o_.wait) {
        show("(no answer from " + bot_ + " within " + std::to_string(o_.wait.count()) + " s)");
        pending_.clear();
      }
      if (inputDone && queued.empty() && pending_.empty()) break;
    }
    showNews();
    show("(end of the demo)");
    return 0;
  }

 private:
  bool botRunning() const { return o_.botPid <= 0 || running(o_.botPid); }

  bool waitForListener() {
    const std::string ready = demo::listenerReadyFile(folder_);
    const auto deadline = Clock::now() + kListenerStartLimit;
    while (access(ready.c_str(), F_OK) != 0) {
      showNews();
      if (!botRunning()) {
        show("(" + bot_ + " stopped before it started listening; the demo ends)");
        return false;
      }
      if (Clock::now() > deadline) {
        show("(" + bot_ + " did not start listening within " +
             std::to_string(kListenerStartLimit.count()) + " s; the demo ends)");
        return false;
      }
      poll(nullptr, 0, static_cast<int>(kTick.count()));
    }
    return true;
  }

  void send(const std::string& text) {
    std::string error;
    const auto id =
        demo::appendMessage(folder_, o_.conversation, o_.user, demo::textContentJson(text),
                            demo::privateChannelJson(o_.user, bot_), error);
    if (!id) die(2, error);
    mine_[*id] = text;
    if (pending_.empty()) waitingSince_ = Clock::now();
    pending_.insert(*id);
  }

  // What the bot posted and logged since the last look.
  void showNews() {
    std::vector<std::string> lines;
    std::string error;
    if (!o_.logFile.empty()) {
      if (!log_.poll(lines, error)) die(2, error);
      for (const auto& line : lines) show("  replybot log: " + line);
    }
    if (!store_.poll(lines, error)) die(2, error);
    for (const auto& line : lines) {
      const auto m = demo::parseStoredLine(line);
      if (!m || m->conversationId != o_.conversation || m->sender == o_.user) continue;
      if (m->type == "text") {
        show(m->sender + ": " + trimLeft(m->body));
        // Answers come in the order the messages were sent; a text answers the oldest.
        if (m->sender == bot_ && !pending_.empty()) answered(*pending_.begin());
      } else if (m->type == "reaction") {
        const auto target = mine_.find(m->reactsTo);
        const std::string what = target != mine_.end() ? "'" + target->second + "'"
                                                       : "message " + std::to_string(m->reactsTo);
        show("  (" + m->sender + " reacted " + m->body + " to " + what + ")");
        if (m->sender == bot_) answered(m->reactsTo);
      }
    }
  }

  void answered(std::uint64_t id) {
    pending_.erase(id);
    waitingSince_ = Clock::now();
  }

  Options o_;
  std::string folder_;
  std::string bot_;
  demo::StoreFollower store_;
  demo::StoreFollower log_;
  bool terminal_ = false;
  bool rewriteEcho_ = false;
  std::map<std::uint64_t, std::string> mine_;  // my messages by id
  std::set<std::uint64_t> pending_;            // my messages the bot has not answered yet
  Clock::time_point waitingSince_;
};

}  // namespace

int main(int argc, char** argv) {
  Console console(parseOptions(argc, argv));
  return console.run();
}
