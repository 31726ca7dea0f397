#include "chattool/line_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

namespace replybot {
namespace {

struct Collected {
  std::vector<std::string> lines;  // "<too long>" marks each over-long line
};

// Feeds `input` to a splitter in reads of `chunk` bytes at most, as the event loop reads a
// pipe, and collects what it hands out. Each line must be followed by the padding the decoder
// reads ahead into, and the end, once said, must stay.
Collected readAll(const std::string& input, std::size_t chunk = 4096) {
  LineSplitter splitter;
  Collected c;
  std::size_t offset = 0;
  for (;;) {
    const LineSplitter::Piece piece = splitter.next();
    if (piece.kind == LineSplitter::Kind::kEnd) break;
    if (piece.kind == LineSplitter::Kind::kLine) {
      c.lines.emplace_back(piece.line);
      // Readable after the line: the padding is part of the buffer.
      volatile char past = piece.line.data()[piece.line.size() + kLinePadding - 1];
      (void)past;
    } else if (piece.kind == LineSplitter::Kind::kTooLong) {
      c.lines.emplace_back("<too long>");
    } else if (offset == input.size()) {
      splitter.finish();
    } else {
      const std::span<char> space = splitter.space();
      EXPECT_FALSE(space.empty());
      if (space.empty()) break;
      const std::size_t n = std::min({chunk, space.size(), input.size() - offset});
      input.copy(space.data(), n, offset);
      offset += n;
      splitter.commit(n);
    }
  }
  EXPECT_EQ(splitter.next().kind, LineSplitter::Kind::kEnd);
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

// Reads of any size, committed as they come, over lines of every kind at once: each is handed
// out whole, the over-long ones skipped once each.
TEST(LineReaderTest, ReadsOfAnySizeGiveTheSameLines) {
  const std::string tooLong(kMaxLineBytes, 'b');
  const std::string input = "a\n\n" + tooLong + "\nb\n" + std::string(kMaxLineBytes - 1, 'c') +
                            "\n" + std::string(3 * kMaxLineBytes, 'd') + "\nlast";
  const std::vector<std::string> want = {
      "a", "", "<too long>", "b", std::string(kMaxLineBytes - 1, 'c'), "<too long>", "last"};
  for (std::size_t readSize : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, kMaxLineBytes}) {
    EXPECT_EQ(readAll(input, readSize).lines, want) << "reads of " << readSize;
  }
}

}  // namespace
}  // namespace replybot
