// The demo console's line editing at a terminal. The console reads the terminal in
// non-canonical mode, because in canonical mode the terminal keeps at most 4095 bytes of a
// typed line and silently drops the rest; so the console does the editing itself: it takes
// the bytes as typed and gives back whole lines.
//
// Keys: Enter (line feed or carriage return) ends the line, wherever the cursor is; typed
// characters go in at the cursor. Left and right move the cursor by one character (all bytes
// of a UTF-8 sequence), Home (or Ctrl-A) and End (or Ctrl-E) to the start and the end of the
// line, Delete removes the character under the cursor. The terminal's erase key removes the
// character before the cursor, its word-erase key the word before the cursor and the blanks
// after that word, its kill key the whole line; its end-of-file key on an empty line ends the
// input and is ignored otherwise. Other escape sequences (up, down, function keys) and other
// control characters are dropped whole; a tab is kept. A line longer than kMaxLineBytes keeps
// its first kMaxLineBytes bytes (cut before a character that would not fit) and is marked cut.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace replybot::demo {

constexpr std::size_t kMaxLineBytes = 1 << 20;

// A typed line; `cut` when it was longer than kMaxLineBytes.
struct TypedLine {
  std::string text;
  bool cut = false;
};

class LineEditor {
 public:
  // The terminal's editing keys (termios c_cc: VERASE, VWERASE, VKILL, VEOF).
  struct Keys {
    unsigned char erase = 0x7f;
    unsigned char wordErase = 0x17;
    unsigned char kill = 0x15;
    unsigned char endOfFile = 0x04;
  };

  // What one feed() did.
  struct Step {
    std::vector<TypedLine> lines;  // lines ended by this feed, in order
    bool endOfInput = false;       // the end-of-file key on an empty line; later bytes dropped
    // Bytes only added to the end of the line being typed since the last step, with the cursor
    // at the end, which the screen can show by writing `added`; otherwise the line must be
    // drawn again (and the cursor put at cursor()).
    bool onlyAdded = true;
    std::string added;
  };

  LineEditor() = default;
  explicit LineEditor(Keys keys) : keys_(keys) {}

  Step feed(std::string_view bytes);

  // At the end of the input: the line being typed, if any, as a last line.
  std::optional<TypedLine> finish();

  // The line being typed.
  const std::string& pending() const { return line_; }

  // The cursor: the byte offset in pending() where the next typed character goes.
  std::size_t cursor() const { return cursor_; }

 private:
  enum class Escape { kNone, kStart, kCsi, kSs3 };

  void add(char c, Step& step);
  // The end of an escape sequence: `final` with the CSI parameters gathered before it.
  void escapeKey(char final, Step& step);
  void move(std::size_t to, Step& step);
  void removeCharacterBeforeCursor();
  TypedLine takeLine();

  Keys keys_;
  std::string line_;
  std::size_t cursor_ = 0;
  bool cut_ = false;
  bool ended_ = false;
  Escape escape_ = Escape::kNone;
  std::string escapeParameters_;  // bounded: a sequence with longer ones is dropped whole
};

// The number of terminal columns that `text` takes when written from column `startColumn`
// (tabs to the next multiple of 8; wide characters two columns where the locale knows them;
// every byte that is not valid UTF-8 one column).
std::size_t displayColumns(std::string_view text, std::size_t startColumn = 0);

// How many rows above the cursor the first of `columns` written columns is, on a terminal
// `width` columns wide: a row filled to its last column leaves the cursor on that row.
std::size_t rowsAboveCursor(std::size_t columns, std::size_t width);

}  // namespace replybot::demo
