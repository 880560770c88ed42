// The editing model of the text object: caret and selection as byte offsets into the
// UTF-8 text, stepping by code point (CR LF as one step), word moves, the hit test and the
// edits the input box makes. Nothing here knows keys or the clipboard.
#include "UIText.h"
#include "UITextLayout.h"

#include <algorithm>
#include <limits>

namespace ke::ui {

namespace {

// Tab, line feed, space and ASCII punctuation ("_" included); all else is a word character.
bool IsSeparator(uint32_t cp)
{
  // A lone CR (13) and 0, which a failed decode yields, count as word characters; CR LF decodes as
  // 10 and so separates.
  return cp == 9 || cp == 10 || (cp >= 32 && cp <= 47) || (cp >= 58 && cp <= 64) || (cp >= 91 && cp <= 96) ||
         (cp >= 123 && cp <= 126);
}

// The offset is taken by value, so the advance DecodeUtf8 makes stays here and the caller's
// position does not move.
uint32_t CodePointAt(std::string_view s, uint64_t p)
{
  return DecodeUtf8(s, p);
}

} // namespace

// A loop built on this must compare the result with p and stop when they are equal, as NextWordEnd
// and SelectWordAt do, or a bad byte would hold it for ever.
uint64_t UIText::NextCharStart(uint64_t p) const
{
  if (p >= text.size()) return text.size();
  uint64_t q = p;
  DecodeUtf8(text, q);
  return q; // unchanged on an undecodable byte: no progress
}

// Steps back without decoding: one byte, then over continuation bytes (10xxxxxx) to the lead byte.
// With the bytes C3 A9 and p = 2, q starts at 1, sees A9 and ends at 0. Unlike NextCharStart, it
// makes progress from every p above 0.
uint64_t UIText::PrevCharStart(uint64_t p) const
{
  p = std::min<uint64_t>(p, text.size());
  if (p <= 1) return 0;
  const auto at = [&](uint64_t i) { return static_cast<uint8_t>(text[static_cast<size_t>(i)]); };
  if (at(p - 2) == 13 && at(p - 1) == 10) return p - 2;
  uint64_t q = p - 1;
  while (q > 0 && (at(q) & 0xC0) == 0x80) --q;
  return q;
}

// Passes over separators at p, then runs to the end of the word behind them: in "ab  cd", 0 gives
// 2 and 2 gives 6.
uint64_t UIText::NextWordEnd(uint64_t p) const
{
  const uint64_t n = text.size();
  if (p >= n) return n;
  uint64_t q = p;
  for (;;) {
    const uint64_t next = NextCharStart(q);
    if (next == q) return q;
    const bool prevIsWord = !IsSeparator(CodePointAt(text, q));
    q = next;
    if (q >= n) return n;
    if (prevIsWord && IsSeparator(CodePointAt(text, q))) return q;
  }
}

// Walks back until q is a word character with a separator just before it: in "ab  cd", 6 gives 4
// and 4 gives 0.
uint64_t UIText::PrevWordStart(uint64_t p) const
{
  p = std::min<uint64_t>(p, text.size());
  if (p == 0) return 0;
  uint64_t q = PrevCharStart(p);
  while (q > 0) {
    const uint64_t prev = PrevCharStart(q);
    if (!IsSeparator(CodePointAt(text, q)) && IsSeparator(CodePointAt(text, prev))) return q;
    q = prev;
  }
  return 0;
}

uint64_t UIText::HitTest(const Vec2f& point)
{
  CompileText();
  if (lines.empty()) return text.size();
  const UITextFrameBox box = GetFrameBox();
  const Vec2f origin = GetTextOrigin();
  const float ly = point.y - box.top - origin.y;
  const float lx = point.x - box.left - origin.x - scrollX;
  const UITextLine* best = nullptr;
  float bestDistance = std::numeric_limits<float>::infinity();
  // line.y is the bottom edge of a line. A point in the gap between two lines goes to the nearer
  // one, and on a tie to the earlier one, because the comparison is strict.
  for (const UITextLine& line : lines) {
    const float top = line.y - line.height, bottom = line.y;
    const float d = ly < top ? top - ly : (ly > bottom ? ly - bottom : 0.0f);
    if (d < bestDistance) {
      bestDistance = d;
      best = &line;
    }
  }
  if (!best) return text.size(); // only NaN distances
  // A glyph takes the point up to its middle: one at x 20 with advance 10 takes lx 24, while 25
  // falls through to the next glyph.
  for (const UITextGlyph& g : best->glyphs)
    if (g.x + g.advance * 0.5f > lx) return std::min<uint64_t>(g.offset, text.size());
  return std::min<uint64_t>(best == &lines.back() ? text.size() : best->end, text.size());
}

// The anchor keeps its old value here; ExtendSelection and ApplyMove set it afresh when they start
// a selection.
void UIText::ClearSelection()
{
  if (!selecting) return;
  selecting = false;
  MarkRecompile();
}

void UIText::SetCaret(uint64_t p)
{
  if (p == caret) return;
  MarkRecompile();
  caret = std::min<uint64_t>(p, text.size());
  ClearSelection();
}

void UIText::SetCaretFromPoint(const Vec2f& point)
{
  caret = anchor = std::min<uint64_t>(HitTest(point), text.size());
  MarkRecompile();
  ClearSelection();
}

void UIText::CaretToEnd()
{
  if (caret == text.size()) return;
  MarkRecompile();
  caret = text.size();
  ClearSelection();
}

void UIText::ResetCaret()
{
  caret = anchor = 0;
  MarkRecompile();
}

void UIText::SelectAll()
{
  if (!selecting) {
    selecting = true;
    MarkRecompile();
  }
  caret = text.size();
  anchor = 0;
  MarkRecompile();
}

// The anchor is taken from the caret once, when the selection starts; later calls move the caret
// end alone. The caret may therefore lie before the anchor, and users of the range must take the
// minimum and maximum.
bool UIText::ExtendSelection(uint64_t p)
{
  if (!selecting) {
    anchor = std::min<uint64_t>(caret, text.size());
    selecting = true;
  }
  caret = std::min<uint64_t>(p, text.size());
  MarkRecompile();
  return true;
}

// Here a space alone bounds a word, unlike the wider separator set of the word moves. In "foo bar"
// a hit at 5 walks start back to the space at 3, steps it to 4, and runs end to 7. A hit on the
// space itself gives an empty range with selecting on.
void UIText::SelectWordAt(const Vec2f& point)
{
  if (text.empty()) return;
  const uint64_t n = text.size();
  const uint64_t p = std::min<uint64_t>(HitTest(point), n);
  const auto isSpace = [&](uint64_t i) { return i < n && text[static_cast<size_t>(i)] == ' '; };
  uint64_t start = p;
  while (start > 0 && !isSpace(start)) start = PrevCharStart(start);
  if (start < p && isSpace(start)) ++start;
  uint64_t end = p;
  while (end < n && !isSpace(end)) {
    const uint64_t next = NextCharStart(end);
    if (next == end) break;
    end = next;
  }
  anchor = std::min(start, n);
  const uint64_t newCaret = std::min(end, n);
  if (newCaret != caret) {
    caret = newCaret;
    MarkRecompile();
  }
  SetSelecting(true);
}

// Common end of the caret moves. A plain move that cannot go further still drops the selection,
// while an extending one leaves everything as it was.
void UIText::ApplyMove(uint64_t target, bool extend)
{
  if (target == caret) {
    if (!extend) ClearSelection();
    return;
  }
  if (extend) {
    if (!selecting) {
      anchor = std::min<uint64_t>(caret, text.size());
      selecting = true;
    }
    caret = std::min<uint64_t>(target, text.size());
    MarkRecompile();
    return;
  }
  MarkRecompile();
  caret = std::min<uint64_t>(target, text.size());
  ClearSelection();
}

void UIText::MoveLeft(bool byWord, bool extend)
{
  ApplyMove(byWord ? PrevWordStart(caret) : PrevCharStart(caret), extend);
}

void UIText::MoveRight(bool byWord, bool extend)
{
  ApplyMove(byWord ? NextWordEnd(caret) : NextCharStart(caret), extend);
}

// Works on the lines of the last layout and does not lay out itself. Columns are compared by the
// right edge of glyphs: with advances of 10, a caret at a line's third glyph has targetX 30 and
// lands on the first glyph of the other line whose right edge reaches 30.
void UIText::MoveVertical(int direction, bool extend)
{
  if (lines.size() < 2) return;
  const int64_t count = static_cast<int64_t>(lines.size());
  int64_t caretLine = -1;
  float targetX = 0.0f;
  for (int64_t i = 0; i < count && caretLine < 0; ++i)
    for (const UITextGlyph& g : lines[static_cast<size_t>(i)].glyphs)
      if (g.offset >= caret) {
        caretLine = i;
        targetX = std::max(0.0f, g.x + g.advance);
        break;
      }
  if (caretLine < 0) {
    // The caret is after the last glyph: down treats it as on the first line.
    if (direction < 0) return;
    caretLine = 0;
    targetX = 0.0f;
  }
  // Down on the last line and up on the first do nothing, the selection included.
  if (caretLine + direction < 0 || caretLine + direction >= count) return;
  for (int64_t i = caretLine + direction; i >= 0 && i < count; i += direction) {
    const std::vector<UITextGlyph>& glyphs = lines[static_cast<size_t>(i)].glyphs;
    if (glyphs.empty()) continue;
    // A line too short to reach targetX gives the offset of its last glyph.
    uint64_t offset = glyphs.back().offset;
    for (const UITextGlyph& g : glyphs)
      if (g.x + g.advance >= targetX) {
        offset = g.offset;
        break;
      }
    // A line that would leave the caret in place is passed over, and the search goes on in the
    // same direction.
    if (offset != caret) {
      ApplyMove(offset, extend);
      return;
    }
  }
  if (!extend) ClearSelection();
}

void UIText::MoveDown(bool extend) { MoveVertical(1, extend); }
void UIText::MoveUp(bool extend) { MoveVertical(-1, extend); }

// True means that text was removed. An empty selection just loses its flag and gives false.
bool UIText::DeleteSelection()
{
  if (!selecting) return false;
  if (anchor == caret) {
    MarkRecompile();
    selecting = false;
    return false;
  }
  const uint64_t n = text.size();
  // Both ends are limited to the text, so offsets left from a longer string cannot make erase
  // throw.
  const uint64_t lo = std::min({anchor, caret, n}), hi = std::min(std::max(anchor, caret), n);
  text.erase(static_cast<size_t>(lo), static_cast<size_t>(hi - lo));
  caret = lo;
  ClearSelection();
  MarkRelayout();
  return true;
}

void UIText::InsertText(std::string_view s)
{
  if (HasSelection()) DeleteSelection();
  caret = std::min<uint64_t>(caret, text.size());
  text.insert(static_cast<size_t>(caret), s.data(), s.size());
  caret += s.size();
  MarkRelayout();
}

void UIText::InsertNewline() { InsertText("\n"); }

bool UIText::InsertTab()
{
  InsertText("\t");
  return true;
}

// A selection with content is removed instead of a character; an empty one is dropped and the
// character before the caret goes. CR LF goes as a pair, through PrevCharStart.
bool UIText::Backspace()
{
  if (selecting) {
    if (anchor != caret) return DeleteSelection();
    ClearSelection();
  }
  const uint64_t c = std::min<uint64_t>(caret, text.size());
  if (c == 0) return false;
  const uint64_t start = PrevCharStart(c);
  text.erase(static_cast<size_t>(start), static_cast<size_t>(c - start));
  caret = start;
  MarkRelayout();
  return true;
}

bool UIText::Delete()
{
  if (selecting) {
    if (anchor != caret) return DeleteSelection();
    ClearSelection();
  }
  const uint64_t c = std::min<uint64_t>(caret, text.size());
  if (c >= text.size()) return false;
  uint64_t end = NextCharStart(c);
  // A stray byte cannot be stepped over, but it can be deleted on its own.
  if (end == c) end = c + 1;
  text.erase(static_cast<size_t>(c), static_cast<size_t>(end - c));
  caret = c;
  MarkRelayout();
  return true;
}

} // namespace ke::ui
