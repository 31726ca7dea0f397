#include "log_line.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "common/system_error.h"
#include "common/utf8.h"

namespace replybot {
namespace {

constexpr std::string_view kPrefix = "KEYBASE: ";
// How long the drain thread waits in one poll() before it looks at its stop flag again.
constexpr int kDrainPollMs = 250;

// The escaped form of the character at text[i] into `piece`; returns its length and sets
// `consumed` to the bytes of `text` it stands for.
std::size_t escapeAt(std::string_view text, std::size_t i, char (&piece)[16],
                     std::size_t& consumed) {
  const auto c = static_cast<unsigned char>(text[i]);
  consumed = 1;
  switch (c) {
    case '\n': std::memcpy(piece, "\\n", 2); return 2;
    case '\r': std::memcpy(piece, "\\r", 2); return 2;
    case '\t': std::memcpy(piece, "\\t", 2); return 2;
    default: break;
  }
  if (c < 0x20 || c == 0x7F)
    return static_cast<std::size_t>(std::snprintf(piece, sizeof piece, "\\x%02X", c));
  if (c < 0x80) {
    piece[0] = static_cast<char>(c);
    return 1;
  }
  const std::size_t len = validUtf8SequenceLength(text, i);
  if (len == 0) return static_cast<std::size_t>(std::snprintf(piece, sizeof piece, "\\x%02X", c));
  consumed = len;
  // U+0080..U+009F, the C1 controls, are control characters too.
  if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
    return static_cast<std::size_t>(std::snprintf(piece, sizeof piece, "\\x%02X\\x%02X", c,
                                                  static_cast<unsigned char>(text[i + 1])));
  }
  std::memcpy(piece, text.data() + i, len);
  return len;
}

// shapeLogText into out[0, room).
std::size_t shapeInto(std::string_view text, char* out, std::size_t room) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    char piece[16];
    std::size_t consumed;
    const std::size_t len = escapeAt(text, i, piece, consumed);
    if (n + len > kMaxLogTextBytes) break;
    std::memcpy(out + n, piece, len);
    n += len;
    i += consumed;
  }
  if (i < text.size()) {
    n += static_cast<std::size_t>(
        std::snprintf(out + n, room - n, " [%zu more bytes cut]", text.size() - i));
  }
  return n;
}

// The whole line into out[0, room): room must hold the stamp, kPrefix, a whole text part and
// the line feed.
std::size_t formatInto(time_t when, std::string_view text, char* out, std::size_t room) {
  struct tm local;
  localtime_r(&when, &local);
  std::size_t n = strftime(out, room, "%Y/%m/%d %H:%M:%S ", &local);
  std::memcpy(out + n, kPrefix.data(), kPrefix.size());
  n += kPrefix.size();
  n += shapeInto(text, out + n, room - n - 1);
  out[n++] = '\n';
  return n;
}

// The stamp (20), kPrefix (9), the longest note of a cut (38), the line feed and the journal's
// prefix fit in what kMaxLogLineBytes leaves beside the text part.
static_assert(kMaxLogLineBytes - kMaxLogTextBytes >= 20 + 9 + 38 + 1 + 3);

}  // namespace

std::size_t shapeLogText(std::string_view text, char (&out)[kMaxLogLineBytes]) {
  return shapeInto(text, out, sizeof out);
}

std::size_t formatLogLine(time_t when, std::string_view text, char (&out)[kMaxLogLineBytes]) {
  return formatInto(when, text, out, sizeof out);
}

bool isJournalStream(int fd, const char* journalStream) {
  if (journalStream == nullptr) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  int end = 0;
  if (std::sscanf(journalStream, "%llu:%llu%n", &device, &inode, &end) != 2 ||
      journalStream[end] != '\0') {
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == device &&
         static_cast<unsigned long long>(st.st_ino) == inode;
}

std::size_t LogWriter::formatLine(std::string_view text, char (&out)[kMaxLogLineBytes]) const {
  std::size_t n = 0;
  if (journalPrefix_) {
    std::memcpy(out, kJournalErrorPrefix.data(), kJournalErrorPrefix.size());
    n = kJournalErrorPrefix.size();
  }
  return n + formatInto(time(nullptr), text, out + n, sizeof out - n);
}

LogWriter::LogWriter(int fd, std::size_t bufferBytes, Mode mode, bool journalPrefix)
    : fd_(fd),
      journalPrefix_(journalPrefix),
      mode_(mode),
      capacity_(std::max(bufferBytes, 2 * kMaxLogLineBytes)),
      buffer_(new char[capacity_]) {
  struct stat st;
  if (mode_ == Mode::kDetect) {
    if (fstat(fd_, &st) != 0) {
      mode_ = Mode::kPlain;  // every write fails, and is ignored
    } else if (S_ISSOCK(st.st_mode)) {
      mode_ = Mode::kSend;
    } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
      mode_ = Mode::kOwnNonBlocking;
    } else {
      mode_ = Mode::kPlain;
    }
  }
  if (mode_ == Mode::kOwnNonBlocking) {
    // A new open file description of the same pipe or terminal, so O_NONBLOCK is ours alone.
    const std::string path = "/proc/self/fd/" + std::to_string(fd_);
    ownFd_ = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (ownFd_ < 0) mode_ = Mode::kPollFirst;
  }
}

LogWriter::~LogWriter() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  pending_.notify_all();
  if (drainThread_.joinable()) drainThread_.join();
  if (ownFd_ >= 0) close(ownFd_);
}

Status LogWriter::start() {
  try {
    drainThread_ = std::thread(&LogWriter::drain, this);
  } catch (const std::system_error& e) {
    return Error(std::string("start the log's drain thread: ") + e.what());
  }
  return {};
}

long LogWriter::tryWrite(const char* data, std::size_t size) {
  for (;;) {
    ssize_t n;
    switch (mode_) {
      case Mode::kSend: n = send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL); break;
      case Mode::kOwnNonBlocking: n = ::write(ownFd_, data, size); break;
      case Mode::kPollFirst: {
        pollfd p{.fd = fd_, .events = POLLOUT, .revents = 0};
        const int ready = poll(&p, 1, 0);
        if (ready == 0) return 0;
        if (ready < 0) {
          if (errno == EINTR) continue;
          return -1;
        }
        if ((p.revents & POLLOUT) == 0) return -1;  // POLLERR, POLLHUP, POLLNVAL
        n = ::write(fd_, data, std::min<std::size_t>(size, PIPE_BUF));
        break;
      }
      default: n = ::write(fd_, data, size); break;
    }
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

void LogWriter::appendLocked(const char* data, std::size_t size) {
  if (end_ + size > capacity_) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  std::memcpy(buffer_.get() + end_, data, size);
  end_ += size;
}

void LogWriter::flushLocked() {
  while (begin_ < end_) {
    const long n = tryWrite(buffer_.get() + begin_, end_ - begin_);
    if (n == 0) return;
    if (n < 0) break;  // the reader is gone: what waited is lost with it
    begin_ += static_cast<std::size_t>(n);
  }
  begin_ = end_ = 0;
  if (dropped_ == 0) return;
  char text[96];
  std::snprintf(text, sizeof text, "dropped %zu log lines while standard error was full", dropped_);
  dropped_ = 0;
  char line[kMaxLogLineBytes];
  const std::size_t len = formatLine(text, line);
  const long n = tryWrite(line, len);
  if (n >= 0) appendLocked(line + n, len - static_cast<std::size_t>(n));
}

void LogWriter::write(std::string_view text) noexcept {
  char line[kMaxLogLineBytes];
  const std::size_t len = formatLine(text, line);
  std::lock_guard lock(mu_);
  flushLocked();
  if (begin_ == end_) {
    const long n = tryWrite(line, len);
    // The rest of a line half written must follow it; an empty buffer always has room.
    if (n >= 0) appendLocked(line + n, len - static_cast<std::size_t>(n));
  } else if (end_ - begin_ + len <= capacity_) {
    appendLocked(line, len);
  } else {
    ++dropped_;
  }
  if (begin_ != end_) pending_.notify_one();
}

void LogWriter::drain() {
  std::unique_lock lock(mu_);
  for (;;) {
    pending_.wait(lock, [&] { return stopping_ || begin_ != end_; });
    if (stopping_) return;
    lock.unlock();
    pollfd p{.fd = ownFd_ >= 0 ? ownFd_ : fd_, .events = POLLOUT, .revents = 0};
    const int ready = poll(&p, 1, kDrainPollMs);
    lock.lock();
    const std::size_t before = end_ - begin_;
    flushLocked();
    // A descriptor that polls writable and still takes nothing (another writer filled it
    // first, or it is no pipe at all) must not turn this loop into a spin.
    if (ready > 0 && begin_ != end_ && end_ - begin_ >= before) {
      pending_.wait_for(lock, std::chrono::milliseconds(kDrainPollMs), [&] { return stopping_; });
    }
  }
}

std::size_t LogWriter::droppedLines() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

std::size_t LogWriter::bufferedBytes() const {
  std::lock_guard lock(mu_);
  return end_ - begin_;
}

LogWriter& errorLog() {
  static LogWriter* const log =
      new LogWriter(STDERR_FILENO, LogWriter::kDefaultBufferBytes, LogWriter::Mode::kDetect,
                    isJournalStream(STDERR_FILENO, std::getenv("JOURNAL_STREAM")));
  return *log;
}

Status startErrorLog() {
  return errorLog().start();
}

void logError(const Error& e) noexcept {
  errorLog().write(e.text());
}

}  // namespace replybot
