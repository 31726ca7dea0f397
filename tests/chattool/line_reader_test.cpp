#include "chattool/line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace replybot {
namespace {

struct Collected {
  std::vector<std::string> lines;  // "<too long>" marks each over-long line
};

// Writes `input` into a pipe from another thread (so inputs larger than the pipe buffer work)
// and collects what readLines hands out.
Collected readAll(const std::string& input, std::size_t chunk = 4096) {
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  std::thread writer([&] {
    for (std::size_t off = 0; off < input.size(); off += chunk) {
      const std::size_t n = std::min(chunk, input.size() - off);
      EXPECT_EQ(write(fds[1], input.data() + off, n), static_cast<ssize_t>(n));
    }
    close(fds[1]);
  });
  Collected c;
  const Status s = readLines(
      fds[0], [&](std::string_view line) { c.lines.emplace_back(line); },
      [&] { c.lines.emplace_back("<too long>"); });
  EXPECT_TRUE(s.ok());
  writer.join();
  close(fds[0]);
  return c;
}

TEST(LineReaderTest, SplitsAtLineFeeds) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},  // empty line kept; last line without a line feed counts
      {"\n", {""}},
      {"x\r\n", {"x\r"}},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {1, 3, 4096}) {
      EXPECT_EQ(readAll(c.input, chunk).lines, c.lines)
          << "input: " << testing::PrintToString(c.input) << " chunk " << chunk;
    }
  }
}

TEST(LineReaderTest, LongestLineIsKeptAndLongerOnesSkippedOnce) {
  const std::string longest(kMaxLineBytes - 1, 'a');  // with its line feed: kMaxLineBytes
  const std::string tooLong(kMaxLineBytes, 'b');      // with its line feed: one byte over
  const std::string huge(5 * kMaxLineBytes, 'c');

  EXPECT_EQ(readAll(longest + "\nnext\n").lines, (std::vector<std::string>{longest, "next"}));
  EXPECT_EQ(readAll(tooLong + "\nnext\n").lines, (std::vector<std::string>{"<too long>", "next"}));
  EXPECT_EQ(readAll("first\n" + huge + "\nnext").lines,
            (std::vector<std::string>{"first", "<too long>", "next"}));
  EXPECT_EQ(readAll(huge).lines, (std::vector<std::string>{"<too long>"}));
  // A last line without a line feed may use the whole limit.
  EXPECT_EQ(readAll(tooLong).lines, (std::vector<std::string>{tooLong}));
}

TEST(LineReaderTest, ManyLinesAcrossBufferRefills) {
  std::string input;
  std::vector<std::string> expected;
  for (int i = 0; i < 5000; ++i) {
    expected.push_back(std::string(static_cast<std::size_t>(i % 97), 'x') + std::to_string(i));
    input += expected.back() + "\n";
  }
  EXPECT_EQ(readAll(input, 65536).lines, expected);
}

// The splitter driven as the event loop drives it: reads of any size, committed as they come,
// and pieces taken only when the reader wants them. Every byte of a line is handed out whole,
// followed by the padding the decoder reads ahead into, and the end is said once and stays.
TEST(LineReaderTest, SplitterFedInReadsOfAnySizeGivesReadLinesResult) {
  const std::string tooLong(kMaxLineBytes, 'b');
  const std::string input = "a\n\n" + tooLong + "\nb\n" + std::string(kMaxLineBytes - 1, 'c') +
                            "\n" + std::string(3 * kMaxLineBytes, 'd') + "\nlast";
  const std::vector<std::string> want = {
      "a", "", "<too long>", "b", std::string(kMaxLineBytes - 1, 'c'), "<too long>", "last"};
  for (std::size_t readSize : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, kMaxLineBytes}) {
    SCOPED_TRACE(readSize);
    LineSplitter splitter;
    std::vector<std::string> got;
    std::size_t offset = 0;
    for (;;) {
      const LineSplitter::Piece piece = splitter.next();
      if (piece.kind == LineSplitter::Kind::kEnd) break;
      if (piece.kind == LineSplitter::Kind::kLine) {
        got.emplace_back(piece.line);
        // Readable after the line: the padding is part of the buffer.
        volatile char past = piece.line.data()[piece.line.size() + kLinePadding - 1];
        (void)past;
      } else if (piece.kind == LineSplitter::Kind::kTooLong) {
        got.emplace_back("<too long>");
      } else if (offset == input.size()) {
        splitter.finish();
      } else {
        const std::span<char> space = splitter.space();
        ASSERT_FALSE(space.empty());
        const std::size_t n = std::min({readSize, space.size(), input.size() - offset});
        input.copy(space.data(), n, offset);
        offset += n;
        splitter.commit(n);
      }
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(splitter.next().kind, LineSplitter::Kind::kEnd);
  }
}

}  // namespace
}  // namespace replybot
