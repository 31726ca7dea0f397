// The daemon's log: one line per reported error on standard error,
// "YYYY/MM/DD HH:MM:SS KEYBASE: <text>", local time.
//
// A line is one line of bounded length whatever the error's text holds: control characters
// are written as escapes ("\n", "\r", "\t", "\xNN"), so are bytes that are not valid UTF-8,
// one trailing line feed of the text is dropped, and the text part is cut to kMaxLogTextBytes
// at a character boundary with a note of how much was cut. Error values keep their whole
// text; only the line is shaped.
//
// Logging never holds up the caller. Threads: any number of callers of write(), and one drain
// thread of the writer's own (start()). A line is written at once, by its caller, when the
// descriptor can take it, so it still comes before whatever the caller does next (the
// reaction it explains). When the descriptor is full, the rest of the line and the lines after
// it wait in a buffer of `bufferBytes`, which the drain thread writes out as the descriptor
// takes them; past that lines are dropped and counted, and once the buffer is written out one
// line says how many were dropped. Every write is non-blocking and the mutex is never held
// while waiting for the descriptor, so a standard error that nobody reads (a full pipe, a
// journal that stopped reading its socket) costs lines, never a run.
//
// Under systemd, standard error is often the journal's stream socket. There every line gets
// the kernel-style priority prefix "<3>" (error), which journald takes off again: the stored
// text is the plain line, filed at priority 3, so `journalctl -p err` finds it. Anywhere else
// "<3>" would be noise in the line, so it is written only when JOURNAL_STREAM names the very
// descriptor written to (a child that inherited the variable but writes elsewhere adds none).
#pragma once

#include <time.h>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "common/result.h"

namespace replybot {

// The most bytes of a line's text part, escapes included.
inline constexpr std::size_t kMaxLogTextBytes = 4096;
// The stamp, "KEYBASE: ", the text part, the note of a cut and the line feed.
inline constexpr std::size_t kMaxLogLineBytes = kMaxLogTextBytes + 128;

// The text part of a line for `text`: escaped, without its one trailing line feed, cut to at
// most kMaxLogTextBytes and followed by " [N more bytes cut]" when it was cut (N counts bytes of
// `text`). Written into `out`; returns its length. Allocates nothing.
std::size_t shapeLogText(std::string_view text, char (&out)[kMaxLogLineBytes]);

// The whole line for `text` at `when`, line feed included. Allocates nothing.
std::size_t formatLogLine(time_t when, std::string_view text, char (&out)[kMaxLogLineBytes]);

// The priority prefix written before every line to the journal (see above).
inline constexpr std::string_view kJournalErrorPrefix = "<3>";

// Whether `journalStream`, the value of JOURNAL_STREAM ("<device>:<inode>", both decimal, as
// systemd sets it), names the file that `fd` is. False for nullptr, a malformed value, or a
// descriptor that cannot be looked at.
bool isJournalStream(int fd, const char* journalStream);

class LogWriter {
 public:
  // How a write is kept from blocking; kDetect picks by what `fd` is:
  //  - a socket: send(MSG_DONTWAIT) on `fd` itself;
  //  - a pipe, FIFO or terminal: writes on an O_NONBLOCK descriptor of its own, opened anew
  //    through /proc/self/fd. Setting O_NONBLOCK on `fd` would change the open file
  //    description that `fd` shares with the parent and everyone else who writes to it;
  //  - where that open fails (no /proc, or a pipe that another user made: opening it anew
  //    checks its owner): a zero-timeout poll() first, then at most PIPE_BUF bytes, which a
  //    pipe that polls writable takes at once;
  //  - anything else (a regular file): plain writes, which do not wait for a reader.
  enum class Mode { kDetect, kSend, kOwnNonBlocking, kPollFirst, kPlain };

  // Writes to `fd`, which stays the caller's. Allocates the buffer here, not when logging;
  // it holds at least two whole lines. With `journalPrefix`, every line starts with
  // kJournalErrorPrefix.
  explicit LogWriter(int fd, std::size_t bufferBytes = kDefaultBufferBytes,
                     Mode mode = Mode::kDetect, bool journalPrefix = false);

  Mode mode() const { return mode_; }
  ~LogWriter();  // stops the drain thread; what is still buffered is lost
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Starts the drain thread. Without it, buffered lines go out only with the next write().
  // Fails when no thread can be started.
  Status start();

  // Writes one line for `text` now, or buffers it, or drops and counts it. Never blocks,
  // never throws; a write that fails for another reason than a full descriptor is ignored.
  void write(std::string_view text) noexcept;

  // Lines dropped and not yet reported, for tests.
  std::size_t droppedLines() const;
  // Bytes waiting in the buffer, for tests.
  std::size_t bufferedBytes() const;

  static constexpr std::size_t kDefaultBufferBytes = 256 * 1024;

 private:
  // One non-blocking attempt at writing `data`; bytes written, 0 when the descriptor is full,
  // -1 when it failed otherwise.
  long tryWrite(const char* data, std::size_t size);
  // Writes what the buffer holds as far as the descriptor takes it, then the note of dropped
  // lines once it is empty. Requires mu_.
  void flushLocked();
  void appendLocked(const char* data, std::size_t size);
  void drain();
  // formatLogLine, behind the journal's prefix when there is one.
  std::size_t formatLine(std::string_view text, char (&out)[kMaxLogLineBytes]) const;

  const int fd_;  // the caller's
  const bool journalPrefix_;
  int ownFd_ = -1;  // kOwnNonBlocking: ours, O_NONBLOCK
  Mode mode_;

  mutable std::mutex mu_;
  std::condition_variable pending_;  // signalled when the buffer gains bytes, and on stop
  const std::size_t capacity_;
  const std::unique_ptr<char[]> buffer_;  // [begin_, end_) waits to be written; guarded by mu_
  std::size_t begin_ = 0;                 // guarded by mu_
  std::size_t end_ = 0;                   // guarded by mu_
  std::size_t dropped_ = 0;               // guarded by mu_
  bool stopping_ = false;                 // guarded by mu_
  std::thread drainThread_;
};

// The process's log on standard error, made on first use and never destroyed (a run may
// still log while the process exits); with the journal's prefix when JOURNAL_STREAM names it.
// startErrorLog() starts its drain thread; call it once at start-up, after the signal mask is set.
LogWriter& errorLog();
Status startErrorLog();

// One log line for `e` on standard error; cannot fail and never blocks.
void logError(const Error& e) noexcept;

}  // namespace replybot
