// The log line's shape (escapes, the trailing line feed, the cut at a character boundary) and
// the writer against a descriptor nobody reads: nothing blocks, the overflow is buffered, then
// dropped and counted, and all of it comes out in order once the reader is back.
#include "log_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace replybot {
namespace {

using namespace std::chrono_literals;

std::string shaped(std::string_view text) {
  char out[kMaxLogLineBytes];
  return std::string(out, shapeLogText(text, out));
}

std::string repeated(std::string_view unit, std::size_t times) {
  std::string s;
  for (std::size_t i = 0; i < times; ++i) s += unit;
  return s;
}

TEST(LogLineTest, TextIsOneLineWithControlCharactersEscaped) {
  struct Case {
    std::string text;
    std::string shaped;
  } cases[] = {
      {"exit status 1", "exit status 1"},
      {"ends in a feed\n", "ends in a feed"},
      {"two feeds\n\n", "two feeds\\n"},
      {"ends in CR LF\r\n", "ends in CR LF\\r"},
      {"first\nsecond", "first\\nsecond"},
      {"<html>\r\n<body>\t502</body>", "<html>\\r\\n<body>\\t502</body>"},
      {std::string("nul\0one\x01 esc\x1b del\x7f", 18), "nul\\x00one\\x01 esc\\x1B del\\x7F"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x99\x82 \\ \"",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x99\x82 \\ \""},
      {"cut \xC3 and stray \xBF", "cut \\xC3 and stray \\xBF"},
      {"C1 \xC2\x85 next", "C1 \\xC2\\x85 next"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shaped(c.text), c.shaped) << ::testing::PrintToString(c.text);
  }
}

TEST(LogLineTest, LongTextIsCutAtACharacterBoundaryWithANote) {
  const std::size_t mib = 1 << 20;
  struct Case {
    std::string name;
    std::string text;
    std::string kept;  // the shaped text before its note
  } cases[] = {
      {"exactly the bound", std::string(kMaxLogTextBytes, 'x'), std::string(kMaxLogTextBytes, 'x')},
      {"1 MiB on one line", std::string(mib, 'x'), std::string(kMaxLogTextBytes, 'x')},
      // "x\n" shapes to three bytes: 1,365 of them and one more "x" fill 4,096 bytes, and the
      // escape that would pass the bound is left out whole.
      {"1 MiB of lines", repeated("x\n", mib / 2), repeated("x\\n", 1365) + "x"},
      {"a character across the bound",
       std::string(kMaxLogTextBytes - 1, 'a') + repeated("\xC3\xA9", 10),
       std::string(kMaxLogTextBytes - 1, 'a')},
  };
  for (const auto& c : cases) {
    const std::string s = shaped(c.text);
    ASSERT_GE(s.size(), c.kept.size()) << c.name;
    EXPECT_EQ(s.substr(0, c.kept.size()), c.kept) << c.name;
    // Each escape stands for one byte; the trailing line feed is dropped, not cut.
    const std::size_t shown = c.kept.size() - std::count(c.kept.begin(), c.kept.end(), '\\');
    const std::size_t size = c.text.size() - (c.text.back() == '\n');
    const std::string note =
        shown == size ? "" : " [" + std::to_string(size - shown) + " more bytes cut]";
    EXPECT_EQ(s.substr(c.kept.size()), note) << c.name;
    EXPECT_EQ(s.find('\n'), std::string::npos) << c.name;
  }
}

TEST(LogLineTest, LineIsStampedInLocalTime) {
  setenv("TZ", "XXX-5:45", 1);
  tzset();
  char out[kMaxLogLineBytes];
  const std::size_t n = formatLogLine(86399, "exit status 1\n", out);
  EXPECT_EQ(std::string(out, n), "1970/01/02 05:44:59 KEYBASE: exit status 1\n");
  unsetenv("TZ");
  tzset();
}

// --- The writer ---

struct Channel {
  int readEnd = -1;
  int writeEnd = -1;
  ~Channel() {
    close(readEnd);
    close(writeEnd);
  }
};

enum class Kind { kPipe, kSocket };

struct WriterCase {
  const char* name;
  Kind kind;
  LogWriter::Mode mode;
  LogWriter::Mode chosen;
};

void PrintTo(const WriterCase& c, std::ostream* os) {
  *os << c.name;
}

void openChannel(Kind kind, Channel& ch) {
  int fds[2];
  if (kind == Kind::kPipe) {
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    ASSERT_GT(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
    ch.readEnd = fds[0];
    ch.writeEnd = fds[1];
  } else {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const int small = 4096;
    ASSERT_EQ(setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ch.readEnd = fds[0];
    ch.writeEnd = fds[1];
  }
}

// Reads whole lines from `fd` until one contains `last` or 30 s pass.
std::vector<std::string> readLinesUntil(int fd, const std::string& last) {
  std::vector<std::string> lines;
  std::string partial;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    partial.append(buf, static_cast<std::size_t>(n));
    for (std::size_t at; (at = partial.find('\n')) != std::string::npos;) {
      lines.push_back(partial.substr(0, at));
      partial.erase(0, at + 1);
      if (lines.back().find(last) != std::string::npos) return lines;
    }
  }
  return lines;
}

std::string textOf(const std::string& line) {
  const auto at = line.find(" KEYBASE: ");
  return at == std::string::npos ? "<not a log line: " + line + ">" : line.substr(at + 10);
}

class LogWriterTest : public ::testing::TestWithParam<WriterCase> {};

TEST_P(LogWriterTest, FullDescriptorBuffersThenDropsAndCountsNeverBlocks) {
  Channel ch;
  openChannel(GetParam().kind, ch);
  constexpr std::size_t kBuffer = 16 * 1024;
  LogWriter writer(ch.writeEnd, kBuffer, GetParam().mode);
  EXPECT_EQ(writer.mode(), GetParam().chosen);
  ASSERT_TRUE(writer.start().ok());

  // Nobody reads: a blocking write would hang here, and the alarm end the test.
  constexpr int kLines = 400;
  alarm(60);
  for (int i = 0; i < kLines; ++i) writer.write("line " + std::to_string(i) + std::string(80, '.'));
  alarm(0);
  const std::size_t dropped = writer.droppedLines();
  EXPECT_GT(dropped, 0u);
  EXPECT_LE(writer.bufferedBytes(), kBuffer);
  EXPECT_GT(writer.bufferedBytes(), kBuffer / 2) << "the buffer holds what the descriptor does not";
  EXPECT_EQ(fcntl(ch.writeEnd, F_GETFL) & O_NONBLOCK, 0)
      << "the descriptor's open file description, shared with others, must stay blocking";

  // The reader is back: the drain thread writes the rest out, then the count.
  const auto lines = readLinesUntil(ch.readEnd, "dropped ");
  ASSERT_FALSE(lines.empty());
  const std::size_t kept = kLines - dropped;
  ASSERT_EQ(lines.size(), kept + 1) << "every line kept is whole, then one note";
  for (std::size_t i = 0; i < kept; ++i) {
    ASSERT_EQ(textOf(lines[i]), "line " + std::to_string(i) + std::string(80, '.'));
  }
  EXPECT_EQ(textOf(lines.back()),
            "dropped " + std::to_string(dropped) + " log lines while standard error was full");
  EXPECT_EQ(writer.droppedLines(), 0u);

  // And a new line is written at once, by its caller.
  writer.write("after");
  EXPECT_EQ(writer.bufferedBytes(), 0u);
  const auto after = readLinesUntil(ch.readEnd, "after");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(textOf(after[0]), "after");
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, LogWriterTest,
    ::testing::Values(WriterCase{"PipeOnItsOwnDescription", Kind::kPipe, LogWriter::Mode::kDetect,
                                 LogWriter::Mode::kOwnNonBlocking},
                      WriterCase{"PipePolledFirst", Kind::kPipe, LogWriter::Mode::kPollFirst,
                                 LogWriter::Mode::kPollFirst},
                      WriterCase{"Socket", Kind::kSocket, LogWriter::Mode::kDetect,
                                 LogWriter::Mode::kSend}),
    [](const ::testing::TestParamInfo<WriterCase>& info) { return std::string(info.param.name); });

// systemd names the journal's stream in JOURNAL_STREAM as "<device>:<inode>" of descriptor 2.
std::string streamName(int fd) {
  struct stat st;
  EXPECT_EQ(fstat(fd, &st), 0);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

TEST(JournalStreamTest, OnlyTheNamedDescriptorIsTheJournal) {
  Channel journal, other;
  openChannel(Kind::kSocket, journal);
  openChannel(Kind::kSocket, other);
  const std::string name = streamName(journal.writeEnd);
  struct Case {
    std::optional<std::string> value;  // nullopt: JOURNAL_STREAM unset
    int fd;
    bool journal;
  } cases[] = {
      {name, journal.writeEnd, true},
      {name, other.writeEnd, false},  // inherited, but standard error went elsewhere
      {std::nullopt, journal.writeEnd, false},
      {"", journal.writeEnd, false},
      {"not:numbers", journal.writeEnd, false},
      {name + "0", journal.writeEnd, false},
      {name + " ", journal.writeEnd, false},
      {name, 1000, false},  // closed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isJournalStream(c.fd, c.value ? c.value->c_str() : nullptr), c.journal)
        << c.value.value_or("unset") << " on fd " << c.fd;
  }
}

TEST(JournalStreamTest, EveryLineToTheJournalStartsWithTheErrorPriority) {
  for (const bool journal : {true, false}) {
    Channel ch;
    openChannel(Kind::kSocket, ch);
    LogWriter writer(ch.writeEnd, LogWriter::kDefaultBufferBytes, LogWriter::Mode::kDetect,
                     journal);
    writer.write("first\nof two lines");
    writer.write("last");
    const auto lines = readLinesUntil(ch.readEnd, "last");
    ASSERT_EQ(lines.size(), 2u) << journal;
    for (const auto& line : lines) {
      EXPECT_EQ(line.starts_with("<3>"), journal) << line;
      // journald takes the prefix off: what it stores is the plain line.
      const std::string stored = journal ? line.substr(3) : line;
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(stored[0]))) << line;
    }
    EXPECT_EQ(textOf(lines[0]), "first\\nof two lines");
  }
}

TEST(LogWriterConcurrencyTest, LinesOfManyThreadsNeverRunIntoEachOther) {
  Channel ch;
  openChannel(Kind::kPipe, ch);
  LogWriter writer(ch.writeEnd, 4 << 20);  // room for all: none is dropped
  ASSERT_TRUE(writer.start().ok());
  constexpr int kThreads = 8, kEach = 100;
  const std::string body(3000, 'b');  // most of a pipe buffer: lines are written in pieces
  std::vector<std::string> lines;
  std::thread reader([&] { lines = readLinesUntil(ch.readEnd, "last"); });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) writer.write(body);
    });
  }
  for (auto& w : writers) w.join();
  writer.write("last");
  reader.join();
  ASSERT_EQ(lines.size(), std::size_t{kThreads * kEach + 1});
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) ASSERT_EQ(textOf(lines[i]), body) << i;
}

}  // namespace
}  // namespace replybot
