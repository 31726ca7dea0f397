// The demo console's line editing: what typed bytes become, fed as a terminal delivers them
// (in pieces of any size).
#include "line_editor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace replybot::demo {
namespace {

// Sums up a whole run of pieces. Only the text of each line is kept, so tests that check `cut` or
// `onlyAdded` call feed() themselves.
struct Typed {
  std::vector<std::string> lines;
  std::string pending;
  bool endOfInput = false;
};

// Feeds each piece in turn and collects what the editor gave back.
Typed type(LineEditor& editor, const std::vector<std::string>& pieces) {
  Typed out;
  for (const auto& piece : pieces) {
    auto step = editor.feed(piece);
    for (auto& line : step.lines) out.lines.push_back(line.text);
    // Sticky: once a step has reported the end it stays reported, although the pieces after it are
    // still fed.
    out.endOfInput = out.endOfInput || step.endOfInput;
  }
  out.pending = editor.pending();
  return out;
}

TEST(LineEditorTest, KeysEditTheLineBeingTyped) {
  // Joined in with + rather than written inside the literals, because a hex escape swallows every
  // hex digit after it: "\xACb" would be one escape, not a byte and a 'b'.
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
    std::string pending;
    bool endOfInput;
  };
  // In the word erase case five lefts put the cursor before "three"; ^W then takes "two ", DEL
  // takes the blank after "one", and '!' lands between, giving "one!three". In the delete case the
  // cursor stands after 'a': the first delete takes the three bytes of the euro sign, the second
  // takes 'b', and the third finds nothing under the cursor. The case with a NUL byte passes its
  // length, 7, since a string built from the bare literal would stop at the NUL. An escape
  // sequence split between pieces checks that a half-read key is remembered from one feed() to the
  // next.
  const Case cases[] = {
      {"enter ends a line, either key", {"one\ntwo\rthree"}, {"one", "two"}, "three", false},
      {"a line may come in pieces", {"hel", "lo", "\n"}, {"hello"}, "", false},
      {"erase takes a whole character", {"ab" + euro + "\x7f"}, {}, "ab", false},
      {"erase after a character that came in pieces",
       {"a\xE2", "\x82", "\xAC\x7f"},
       {},
       "a",
       false},
      {"erase on an empty line does nothing", {"\x7f\x7fok"}, {}, "ok", false},
      {"word erase takes the last word and the blanks after it",
       {"one two  \x17"},
       {},
       "one ",
       false},
      {"kill clears the line", {"gone\x15kept\n"}, {"kept"}, "", false},
      {"up, down, function and modified keys are dropped whole",
       {"a\x1b[1;5Cb\x1bOPc\x1b", "[A\x1b[B\x1b[15~d\x1b[123456789Ce"},
       {},
       "abcde",
       false},
      {"other control characters are dropped, a tab is kept",
       {std::string("a\x02\x07\tb\0c", 7)},
       {},
       "a\tbc",
       false},
      {"left moves back a whole character, typing goes in at the cursor",
       {"wrld" + euro + "\x1b[D\x1b[D\x1b[D\x1b[Do"},
       {},
       "world" + euro,
       false},
      {"right moves forward a whole character",
       {"a" + euro + "b\x01\x1b[C\x1b[C-"},
       {},
       "a" + euro + "-b",
       false},
      {"home and end, in each form a terminal sends",
       {"mid\x1b[H<\x1b[F>\x1bOH[\x1bOF]\x1b[1~(\x1b[4~)\x1b[7~{\x1b[8~}\x01^\x05$"},
       {},
       "^{([<mid>])}$",
       false},
      {"moves stop at the ends of the line", {"ab\x1b[C\x1b[C\x01\x1b[D\x1b[Dx"}, {}, "xab", false},
      {"erase and word erase act before the cursor",
       {"one two three\x1b[D\x1b[D\x1b[D\x1b[D\x1b[D\x17\x7f!"},
       {},
       "one!three",
       false},
      {"delete takes the character under the cursor",
       {"a" + euro + "b\x01\x1b[C\x1b[3~\x1b[3~\x1b[3~"},
       {},
       "a",
       false},
      {"enter sends the whole line wherever the cursor is, and the next starts empty",
       {"first\x01\r", "x\n"},
       {"first", "x"},
       "",
       false},
      {"end of file on an empty line ends the input", {"done\n\x04late\n"}, {"done"}, "", true},
      {"end of file on a typed line is ignored", {"not\x04yet\n"}, {"notyet"}, "", false},
  };
  for (const Case& c : cases) {
    // A new editor for each case, so that no pending text, cursor or half-read key carries over.
    LineEditor editor;
    const Typed got = type(editor, c.pieces);
    EXPECT_EQ(got.lines, c.lines) << c.name;
    EXPECT_EQ(got.pending, c.pending) << c.name;
    EXPECT_EQ(got.endOfInput, c.endOfInput) << c.name;
  }
}

TEST(LineEditorTest, KeysAreTheTerminalsAndCanBeDisabled) {
  // '@' is the kill key here and clears whatever stands before it, so only "xy" is left when Enter
  // comes.
  LineEditor custom(LineEditor::Keys{'\b', 0, '@', 0});
  EXPECT_EQ(type(custom, {"ab\b\x7f\x17\x04@xy\n"}).lines, std::vector<std::string>{"xy"})
      << "^H erases, DEL is dropped, the disabled keys are plain control characters";

  // With all four keys disabled, DEL, ^U and ^D are dropped like other control characters: "a"
  // survives, and a ^D byte in the text does not end the input.
  LineEditor none(LineEditor::Keys{0, 0, 0, 0});
  const Typed piped = type(none, {"a\x7f\x15\x04\n"});
  EXPECT_EQ(piped.lines, std::vector<std::string>{"a"});
  EXPECT_FALSE(piped.endOfInput);
}

TEST(LineEditorTest, OnlyAddedTellsTheScreenWhetherEchoingIsEnough) {
  // One editor serves all the steps below, so each starts from the text and cursor the one before
  // it left; a step put in between changes what follows.
  LineEditor editor;
  // \xC3 is the first of the two bytes of an é. It is handed on for echoing at once, not held
  // until \xA9 completes the character.
  auto step = editor.feed("h\xC3");
  EXPECT_TRUE(step.onlyAdded);
  EXPECT_EQ(step.added, "h\xC3");
  step = editor.feed("\xA9\x1b[C");
  EXPECT_TRUE(step.onlyAdded) << "a dropped key changes nothing on the screen";
  EXPECT_EQ(step.added, "\xA9");
  // The text ends up as it was before this piece, yet `onlyAdded` is false: an erase anywhere in a
  // piece is enough to ask for a redraw.
  step = editor.feed("x\x7f");
  EXPECT_FALSE(step.onlyAdded);
  EXPECT_EQ(step.added, "") << "after an erase the line is drawn again, so nothing to echo";
  step = editor.feed("y\n");
  EXPECT_FALSE(step.onlyAdded);
  EXPECT_EQ(editor.pending(), "");
  // Leaves the cursor at 1, between 'a' and 'b'. The 'c' goes in there and moves the cursor to 2.
  editor.feed("ab\x1b[D");
  step = editor.feed("c");
  EXPECT_FALSE(step.onlyAdded) << "typed inside the line: the rest of it moves, so redraw";
  EXPECT_EQ(editor.pending(), "acb");
  EXPECT_EQ(editor.cursor(), 2u);
}

TEST(LineEditorTest, LongLinesArriveWholeUpToTheBoundThenCutAtACharacter) {
  struct Case {
    const char* name;
    std::string line;
    std::string expected;
    bool cut;
  };
  const std::string terminalLimit(5000, 'x');  // past the 4095 bytes of canonical mode
  const std::string full(kMaxLineBytes, 'y');
  const std::string euro = "\xE2\x82\xAC";
  // In the last case one byte is still free when the euro sign arrives. Its three bytes do not
  // fit, so none of them is kept, and the 'm' of "more", which would fit, is not let in either:
  // once a line is cut, later text must not close up over the gap.
  const Case cases[] = {
      {"longer than a terminal line", terminalLimit, terminalLimit, false},
      {"exactly the bound", full, full, false},
      {"one byte over", full + "z", full, true},
      {"a character across the bound is left out whole",
       std::string(kMaxLineBytes - 1, 'y') + euro + "more", std::string(kMaxLineBytes - 1, 'y'),
       true},
  };
  for (const Case& c : cases) {
    LineEditor editor;
    std::vector<TypedLine> lines;
    // In the terminal's read sizes.
    for (std::size_t at = 0; at < c.line.size(); at += 4096) {
      // However many pieces a line takes, nothing may come out before its Enter. substr shortens
      // the last piece to what is left.
      EXPECT_TRUE(editor.feed(c.line.substr(at, 4096)).lines.empty()) << c.name;
    }
    auto step = editor.feed("\n");
    // Must be an ASSERT, since the checks below index lines[0].
    ASSERT_EQ(step.lines.size(), 1u) << c.name;
    EXPECT_EQ(step.lines[0].text.size(), c.expected.size()) << c.name;
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both long strings on a failure;
    // the size check above gives the useful number.
    EXPECT_TRUE(step.lines[0].text == c.expected) << c.name;
    EXPECT_EQ(step.lines[0].cut, c.cut) << c.name;
  }

  // The "zz" never enters the full line, so the two erases take its last two 'y's. That leaves
  // kMaxLineBytes - 2 bytes and withdraws the cut mark.
  LineEditor editor;
  (void)editor.feed(full + "zz");
  (void)editor.feed("\x7f\x7f");
  const auto step = editor.feed("\n");
  ASSERT_EQ(step.lines.size(), 1u);
  EXPECT_FALSE(step.lines[0].cut) << "erased back under the bound: nothing is missing";
  EXPECT_EQ(step.lines[0].text.size(), kMaxLineBytes - 2);
}

TEST(LineEditorTest, FinishGivesTheLastLineWithoutItsEnter) {
  LineEditor editor;
  // With nothing typed there is no last line, which differs from an empty one.
  EXPECT_FALSE(editor.finish().has_value());
  (void)editor.feed("first\nlast");
  // "first" was already returned by feed(), so only the text after the last Enter is left. Taking
  // it empties the editor, and a second finish() gives nothing.
  const auto last = editor.finish();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->text, "last");
  EXPECT_FALSE(editor.finish().has_value());
}

TEST(ScreenGeometryTest, ColumnsAndRowsOfTheTypedLine) {
  struct Case {
    std::string text;
    std::size_t start;
    std::size_t columns;
  };
  // The result is the width the text adds, not the column it ends on. From column 3, a tab takes 5
  // columns to reach 8 and 'b' takes one more: 6, not 9.
  const Case columns[] = {
      {"", 0, 0},
      {"you: hi", 0, 7},
      {"w\xC3\xB6rld", 0, 5},          // ö is two bytes, one column
      {"a\tb", 0, 9},                  // the tab goes to column 8
      {"\tb", 3, 6},                   // from column 3 to 8, then b
      {"a\xFF\xC3", 0, 3},             // bytes that are not UTF-8: one column each
      {"\xE2\x82\xAC\xE2\x82", 0, 3},  // a whole euro sign, then two bytes of another
  };
  for (const Case& c : columns) {
    EXPECT_EQ(displayColumns(c.text, c.start), c.columns) << c.text << " from " << c.start;
  }

  struct Rows {
    std::size_t columns;
    std::size_t width;
    std::size_t above;
  };
  // For a non-zero width these values follow (columns - 1) / width: 80 gives 0, 81 gives 1, 161
  // gives 2. Zero columns must not wrap around below zero, and a width of 0 must give 0 instead of
  // a division by zero.
  const Rows rows[] = {
      {0, 80, 0},  {1, 80, 0},   {80, 80, 0},  // a full row keeps the cursor on it
      {81, 80, 1}, {160, 80, 1}, {161, 80, 2}, {5, 0, 0},
  };
  for (const Rows& r : rows) {
    EXPECT_EQ(rowsAboveCursor(r.columns, r.width), r.above)
        << r.columns << " columns, width " << r.width;
  }
}

}  // namespace
}  // namespace replybot::demo
