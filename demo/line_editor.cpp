#include "line_editor.h"

#include <cwchar>

namespace replybot::demo {
namespace {

constexpr char kEscape = '\x1b';
constexpr char kHome = '\x01';  // Ctrl-A
constexpr char kEnd = '\x05';   // Ctrl-E
// Longer than any key's parameters ("1;5" for Ctrl-Right); a longer sequence is no key.
constexpr std::size_t kMaxEscapeParameters = 8;

bool blank(char c) {
  return c == ' ' || c == '\t';
}

bool continuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

// The length that a UTF-8 lead byte announces, 0 for a byte that cannot start a character.
std::size_t sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Where the last character of `text` starts: the lead byte of a trailing UTF-8 sequence, or
// the last byte when it does not end one.
std::size_t lastCharacterStart(std::string_view text) {
  std::size_t start = text.size() - 1;
  while (start > 0 && text.size() - start < 4 && continuation(text[start])) --start;
  const std::size_t length = sequenceLength(static_cast<unsigned char>(text[start]));
  return length > 1 && start + length == text.size() ? start : text.size() - 1;
}

// Where the character that starts at `at` ends: after its whole UTF-8 sequence, or after the
// one byte when no whole sequence starts there.
std::size_t characterEnd(std::string_view text, std::size_t at) {
  const std::size_t length = sequenceLength(static_cast<unsigned char>(text[at]));
  if (length <= 1 || at + length > text.size()) return at + 1;
  for (std::size_t k = 1; k < length; ++k) {
    if (!continuation(text[at + k])) return at + 1;
  }
  return at + length;
}

// Where a trailing UTF-8 sequence that lacks bytes starts, or npos when `text` ends whole.
std::size_t incompleteTail(std::string_view text) {
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const auto b = static_cast<unsigned char>(text[text.size() - back]);
    if (continuation(b)) continue;
    return sequenceLength(b) > back ? text.size() - back : std::string_view::npos;
  }
  return std::string_view::npos;
}

}  // namespace

LineEditor::Step LineEditor::feed(std::string_view bytes) {
  Step step;
  for (const char ch : bytes) {
    if (ended_) break;
    const auto c = static_cast<unsigned char>(ch);
    const auto is = [c](unsigned char key) { return key != 0 && c == key; };
    if (escape_ == Escape::kStart) {
      escape_ = c == '[' ? Escape::kCsi : c == 'O' ? Escape::kSs3 : Escape::kNone;
      escapeParameters_.clear();
    } else if (escape_ == Escape::kSs3 || (escape_ == Escape::kCsi && c >= 0x40 && c <= 0x7E)) {
      escape_ = Escape::kNone;
      escapeKey(ch, step);
    } else if (escape_ == Escape::kCsi) {
      // One byte past the bound marks the sequence as too long; it stays so.
      if (escapeParameters_.size() <= kMaxEscapeParameters) escapeParameters_.push_back(ch);
    } else if (c == '\n' || c == '\r') {
      step.lines.push_back(takeLine());
      step.onlyAdded = false;
    } else if (is(keys_.endOfFile)) {
      if (line_.empty()) {
        ended_ = true;
        step.endOfInput = true;
      }
    } else if (is(keys_.erase)) {
      if (cursor_ > 0) removeCharacterBeforeCursor();
      step.onlyAdded = false;
    } else if (is(keys_.wordErase)) {
      const std::size_t end = cursor_;
      while (cursor_ > 0 && blank(line_[cursor_ - 1])) --cursor_;
      while (cursor_ > 0 && !blank(line_[cursor_ - 1])) {
        cursor_ = lastCharacterStart(std::string_view(line_).substr(0, cursor_));
      }
      line_.erase(cursor_, end - cursor_);
      if (line_.size() < kMaxLineBytes) cut_ = false;
      step.onlyAdded = false;
    } else if (is(keys_.kill)) {
      line_.clear();
      cursor_ = 0;
      cut_ = false;
      step.onlyAdded = false;
    } else if (ch == kEscape) {
      escape_ = Escape::kStart;
    } else if (ch == kHome) {
      move(0, step);
    } else if (ch == kEnd) {
      move(line_.size(), step);
    } else if ((c >= 0x20 && c != 0x7f) || ch == '\t') {
      add(ch, step);
    }
  }
  if (!step.onlyAdded) step.added.clear();
  return step;
}

void LineEditor::escapeKey(char final, Step& step) {
  const std::string_view p = escapeParameters_;
  const bool tilde = final == '~';
  if (p.empty() && final == 'D') {
    if (cursor_ > 0) move(lastCharacterStart(std::string_view(line_).substr(0, cursor_)), step);
  } else if (p.empty() && final == 'C') {
    if (cursor_ < line_.size()) move(characterEnd(line_, cursor_), step);
  } else if ((p.empty() && final == 'H') || (tilde && (p == "1" || p == "7"))) {
    move(0, step);
  } else if ((p.empty() && final == 'F') || (tilde && (p == "4" || p == "8"))) {
    move(line_.size(), step);
  } else if (tilde && p == "3") {  // Delete: the character under the cursor
    if (cursor_ < line_.size()) {
      line_.erase(cursor_, characterEnd(line_, cursor_) - cursor_);
      if (line_.size() < kMaxLineBytes) cut_ = false;
      step.onlyAdded = false;
    }
  }
  // Any other key (up, down, the function keys, a modified arrow) is dropped whole.
}

void LineEditor::move(std::size_t to, Step& step) {
  if (to == cursor_) return;
  cursor_ = to;
  step.onlyAdded = false;
}

void LineEditor::add(char c, Step& step) {
  if (line_.size() >= kMaxLineBytes) {
    cut_ = true;
    return;
  }
  if (cursor_ != line_.size()) step.onlyAdded = false;
  line_.insert(line_.begin() + static_cast<std::ptrdiff_t>(cursor_), c);
  ++cursor_;
  step.added.push_back(c);
}

void LineEditor::removeCharacterBeforeCursor() {
  const std::size_t start = lastCharacterStart(std::string_view(line_).substr(0, cursor_));
  line_.erase(start, cursor_ - start);
  cursor_ = start;
  if (line_.size() < kMaxLineBytes) cut_ = false;
}

std::optional<TypedLine> LineEditor::finish() {
  if (line_.empty()) return std::nullopt;
  return takeLine();
}

TypedLine LineEditor::takeLine() {
  TypedLine done{std::move(line_), cut_};
  line_.clear();
  cursor_ = 0;
  cut_ = false;
  // The bytes at the cut may be the first ones of a character that did not fit.
  if (const std::size_t tail = incompleteTail(done.text); done.cut && tail != std::string::npos) {
    done.text.erase(tail);
  }
  return done;
}

std::size_t displayColumns(std::string_view text, std::size_t startColumn) {
  std::size_t column = startColumn;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead == '\t') {
      column += 8 - column % 8;
      ++i;
      continue;
    }
    std::size_t length = sequenceLength(lead);
    char32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      if (i + k >= text.size() || !continuation(text[i + k])) {
        length = 0;
        break;
      }
      code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    if (length == 0) {  // not valid UTF-8: the terminal shows something one column wide
      ++column;
      ++i;
      continue;
    }
    const int width = wcwidth(static_cast<wchar_t>(code));
    column += width < 0 ? 1 : static_cast<std::size_t>(width);
    i += length;
  }
  return column - startColumn;
}

std::size_t rowsAboveCursor(std::size_t columns, std::size_t width) {
  if (columns == 0 || width == 0) return 0;
  return (columns - 1) / width;
}

}  // namespace replybot::demo
