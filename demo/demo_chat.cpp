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
// At a terminal, lines go out as they are typed: the console reads the keys itself
// (line_editor.h: the arrow keys left and right, Home and End move in the line being typed),
// so a line of any length arrives whole, and keeps the line being typed on
// the last rows, behind the prompt "NAME: ", below what the conversation shows. The terminal's
// settings come back on every way out, signals included. From a pipe or file, the console waits for
// the bot's answer to each message (up to --wait seconds, default 60) before sending the next,
// so that a scripted conversation reads the way a typed one would, and the console does not
// invite typing. End of input or a line "/quit" ends the demo once the bot has answered what
// was sent (same limit), and says that it waits for that answer; at a terminal, what is typed
// meanwhile (a second Ctrl-D) is read and dropped, never left for the shell.
//
// Exit status: 0 after a normal end; 1 when the bot stopped (--bot-pid) or never started
// listening; 2 for bad arguments or a store that cannot be used.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <clocale>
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
#include "line_editor.h"

namespace {

namespace demo = replybot::demo;
using Clock = std::chrono::steady_clock;

constexpr auto kTick = std::chrono::milliseconds(50);
constexpr auto kListenerStartLimit = std::chrono::seconds(30);

[[noreturn]] void die(int status, const std::string& why) {
  std::fprintf(stderr, "demo_chat: %s\n", why.c_str());
  std::exit(status);
}

void writeOut(std::string_view left) {
  while (!left.empty()) {
    const ssize_t n = write(STDOUT_FILENO, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::exit(0);  // nobody is watching any more
    left.remove_prefix(static_cast<std::size_t>(n));
  }
}

// --- The terminal ---------------------------------------------------------------------------
// Its settings before the console changed them, and the console's own; the signal handlers
// read them, so they are set before any handler is installed.
termios savedTerminal{};
termios editingTerminal{};
volatile sig_atomic_t terminalChanged = 0;
volatile sig_atomic_t resumed = 0;

void restoreTerminal() {
  if (terminalChanged) tcsetattr(STDIN_FILENO, TCSADRAIN, &savedTerminal);
}

// A signal that ends the console: the terminal as it was, then the signal's own effect.
extern "C" void onEndingSignal(int sig) {
  if (terminalChanged) {
    // Off the line being typed, so that what comes next starts on a line of its own.
    const ssize_t ignored = write(STDOUT_FILENO, "\r\n", 2);
    (void)ignored;
  }
  restoreTerminal();
  signal(sig, SIG_DFL);
  raise(sig);  // delivered when the handler returns
}

// Ctrl-Z: the shell gets the terminal as it was; on `fg` the console takes it again.
extern "C" void onSuspend(int) {
  const int savedErrno = errno;
  restoreTerminal();
  signal(SIGTSTP, SIG_DFL);
  sigset_t suspend;
  sigemptyset(&suspend);
  sigaddset(&suspend, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &suspend, nullptr);
  raise(SIGTSTP);  // stops here until continued
  sigprocmask(SIG_BLOCK, &suspend, nullptr);
  signal(SIGTSTP, onSuspend);
  if (terminalChanged) tcsetattr(STDIN_FILENO, TCSADRAIN, &editingTerminal);
  resumed = 1;
  errno = savedErrno;
}

// Turns the terminal's line editing and echo off; returns its editing keys, or nothing when
// the terminal cannot be set.
std::optional<demo::LineEditor::Keys> takeTerminal() {
  if (tcgetattr(STDIN_FILENO, &savedTerminal) != 0) return std::nullopt;
  editingTerminal = savedTerminal;
  editingTerminal.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL);
  editingTerminal.c_cc[VMIN] = 1;
  editingTerminal.c_cc[VTIME] = 0;
  // Ended by an exit, a signal that ends the process, or a suspension: each gives it back.
  std::atexit(restoreTerminal);
  for (const int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
    struct sigaction current {};
    // A signal that the shell has the console ignore (SIGINT and SIGQUIT in a background
    // job) stays ignored.
    if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
      signal(sig, onEndingSignal);
    }
  }
  signal(SIGTSTP, onSuspend);
  terminalChanged = 1;
  if (tcsetattr(STDIN_FILENO, TCSADRAIN, &editingTerminal) != 0) {
    terminalChanged = 0;
    return std::nullopt;
  }
  // A disabled key is 0, which the editor reads as none.
  const auto key = [](cc_t c) -> unsigned char { return c == _POSIX_VDISABLE ? 0 : c; };
  return demo::LineEditor::Keys{key(savedTerminal.c_cc[VERASE]), key(savedTerminal.c_cc[VWERASE]),
                                key(savedTerminal.c_cc[VKILL]), key(savedTerminal.c_cc[VEOF])};
}

std::size_t terminalWidth() {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

// What the console writes. With `typing` on, the line being typed stays on the last rows,
// behind its prompt, and every other line is written above it.
class Screen {
 public:
  void startTyping(std::string prompt) {
    typing_ = true;
    prompt_ = std::move(prompt);
  }

  void line(const std::string& text) {
    hideTyping();
    writeOut(text + "\n");
  }

  // The typed line, drawn again unless it is on the screen, with the cursor `cursor` bytes
  // into it.
  void showTyping(const std::string& typed, std::size_t cursor) {
    if (!typing_ || shown_) return;
    writeOut(prompt_ + typed);
    shown_ = true;
    cursorColumns_ = demo::displayColumns(prompt_ + typed);
    cursorAtEnd_ = true;
    if (cursor >= typed.size()) return;
    // Back from the end of the line to the cursor's cell: up to its row, then along it.
    const std::size_t width = terminalWidth();
    const std::size_t endRow = demo::rowsAboveCursor(cursorColumns_, width);
    cursorColumns_ = demo::displayColumns(prompt_ + typed.substr(0, cursor));
    cursorAtEnd_ = false;
    const std::size_t row = cursorColumns_ / width;
    const std::size_t column = cursorColumns_ % width;
    std::string back = "\r";
    if (endRow > row) back += "\033[" + std::to_string(endRow - row) + "A";
    if (column > 0) back += "\033[" + std::to_string(column) + "C";
    writeOut(back);
  }

  // `added` went onto the end of the typed line, which is now `typed`, with the cursor at its
  // end.
  void typedMore(std::string_view added, const std::string& typed) {
    if (!shown_ || added.empty()) return;
    writeOut(added);
    cursorColumns_ = demo::displayColumns(prompt_ + typed);
    cursorAtEnd_ = true;
  }

  void hideTyping() {
    if (!shown_) return;
    // At the end of the line, a row filled to its last column leaves the cursor on it; inside
    // the line, the cursor is on the row of its cell.
    const std::size_t width = terminalWidth();
    const std::size_t up =
        cursorAtEnd_ ? demo::rowsAboveCursor(cursorColumns_, width) : cursorColumns_ / width;
    writeOut("\r" + (up > 0 ? "\033[" + std::to_string(up) + "A" : std::string()) + "\033[J");
    shown_ = false;
  }

  // After a suspension the screen holds whatever the shell wrote meanwhile.
  void forgetTyping() { shown_ = false; }

 private:
  bool typing_ = false;
  bool shown_ = false;
  std::string prompt_;
  std::size_t cursorColumns_ = 0;  // from the prompt's start to the cursor
  bool cursorAtEnd_ = true;
};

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
  }

  int run() {
    // At a terminal that also shows the output, the console edits the typed line itself;
    // otherwise the terminal (or nobody, for a pipe) has done the editing.
    if (terminal_ && isatty(STDOUT_FILENO) == 1) {
      if (const auto keys = takeTerminal()) {
        editor_ = demo::LineEditor(*keys);
        screen_.startTyping(o_.user + ": ");
      }
    }
    if (!waitForListener()) return 1;
    // The invitation to type is for a person at a terminal; piped input is not asked for.
    show("Conversation with " + bot_ + ", you are '" + o_.user + "'." +
         (terminal_ ? " Type a message and press Enter; Ctrl-D or /quit ends the demo." : ""));
    bool inputDone = false;
    bool inputGone = false;  // the terminal hung up: nothing more to read or drop
    bool saidWaiting = false;
    std::deque<demo::TypedLine> queued;
    for (;;) {
      if (resumed) {
        resumed = 0;
        screen_.forgetTyping();
      }
      // Read only when the queued lines may go out: a paced console leaves the rest of its
      // input unread until the bot has answered.
      const bool mayRead = !inputDone && queued.empty() && (terminal_ || pending_.empty());
      // At a terminal, what is typed after the end (a second Ctrl-D while the answer is still
      // pending) is read and dropped here: left unread, the shell would get it once the demo
      // is over, and a Ctrl-D there logs the person out.
      const bool dropTyped = inputDone && terminal_ && !inputGone;
      pollfd in{STDIN_FILENO, POLLIN, 0};
      const int ready = poll(&in, mayRead || dropTyped ? 1 : 0, static_cast<int>(kTick.count()));
      if (ready > 0 && dropTyped) {
        char buf[4096];
        const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        // A terminal that hung up reads as end or error at once, again and again.
        if (n < 0 ? errno != EINTR && errno != EAGAIN : (in.revents & POLLHUP) != 0) {
          inputGone = true;
        }
      } else if (ready > 0) {
        char buf[4096];
        const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n > 0) {
          auto step = editor_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
          if (step.onlyAdded) {
            screen_.typedMore(step.added, editor_.pending());
          } else {
            screen_.hideTyping();
          }
          for (auto& line : step.lines) queued.push_back(std::move(line));
          inputDone = step.endOfInput;
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          inputDone = true;
          if (auto last = editor_.finish()) queued.push_back(std::move(*last));
        }
      }
      while (!queued.empty() && (terminal_ || pending_.empty())) {
        const demo::TypedLine line = std::move(queued.front());
        queued.pop_front();
        if (line.text == "/quit") {
          inputDone = true;
          queued.clear();
          break;
        }
        if (line.text.empty()) continue;
        show(o_.user + ": " + line.text);
        if (line.cut) {
          show("  (your line was cut after " + std::to_string(line.text.size()) +
               " bytes: the demo sends at most " + std::to_string(demo::kMaxLineBytes) +
               " bytes as one message)");
        }
        send(line.text);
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
      if (inputDone && queued.empty() && !saidWaiting) {
        // Ended while the bot still works on an answer: say why the demo has not ended yet.
        show("(waiting for the bot's reply …)");
        saidWaiting = true;
      }
      if (!inputDone) screen_.showTyping(editor_.pending(), editor_.cursor());
    }
    showNews();
    show("(end of the demo)");
    return 0;
  }

 private:
  void show(const std::string& line) { screen_.line(line); }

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
  Screen screen_;
  // No editing keys unless the console has the terminal: a pipe has none, and a terminal in
  // its own line editing mode has used them.
  demo::LineEditor editor_{demo::LineEditor::Keys{0, 0, 0, 0}};
  std::map<std::uint64_t, std::string> mine_;  // my messages by id
  std::set<std::uint64_t> pending_;            // my messages the bot has not answered yet
  Clock::time_point waitingSince_;
};

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_CTYPE, "");  // how wide the typed characters are on the screen
  Console console(parseOptions(argc, argv));
  const int status = console.run();
  // Keys typed in the last moment, after the console's last read, are the demo's too: the
  // shell that takes the terminal back must not read them.
  if (isatty(STDIN_FILENO) == 1) tcflush(STDIN_FILENO, TCIFLUSH);
  return status;
}
