// The text object's editing model on hand-made layouts: every glyph 10 px wide, lines 20 px
// high, a line feed placed as a zero-width entry at the start of the line it opens (as the
// text layout places it).
#include "PUI/UIText.h"

#include <gtest/gtest.h>

#include <string>

namespace ke::ui {
namespace {

// Lays text out by hand: line feeds and wrapAt-character runs break lines.
void LayOut(UIText& t, size_t wrapAt = 0)
{
  t.lines.clear();
  t.align = Vec2f(0.0f, 0.0f);
  const auto open = [&t] {
    UITextLine& l = t.lines.emplace_back();
    l.height = 20.0f;
    l.y = 20.0f * static_cast<float>(t.lines.size());
  };
  open();
  float x = 0.0f;
  for (size_t i = 0; i < t.text.size(); ++i) {
    const bool lineFeed = t.text[i] == '\n';
    if (lineFeed || (wrapAt && t.lines.back().glyphs.size() == wrapAt)) {
      t.lines.back().end = i;
      open();
      x = 0.0f;
    }
    t.lines.back().glyphs.push_back({nullptr, x, 0.0f, lineFeed ? 0.0f : 10.0f, i});
    x += lineFeed ? 0.0f : 10.0f;
  }
  t.lines.back().end = t.text.size();
  t.laidOut = true;
  t.compiled = true;
}

struct Text
{
  explicit Text(const std::string& s, size_t wrapAt = 0)
  {
    t.text = s;
    LayOut(t, wrapAt);
  }
  UIText t{nullptr};
};

TEST(UITextEdit, StepsAndWordBoundaries)
{
  const struct
  {
    const char* text;
    uint64_t from;
    uint64_t nextChar, prevChar, nextWordEnd, prevWordStart;
  } cases[] = {
    {"foo_bar", 0, 1, 0, 3, 0},
    {"foo_bar", 3, 4, 2, 7, 0},
    {"foo_bar", 7, 7, 6, 7, 4},
    {"a.b c", 0, 1, 0, 1, 0},
    {"a.b c", 5, 5, 4, 5, 4},
    {"x\r\ny", 1, 3, 0, 4, 0},      // CR LF is one step
    {"x\r\ny", 3, 4, 1, 4, 0},      // back over CR LF in one step
    {"\xC3\xA9t\xC3\xA9", 0, 2, 0, 5, 0}, // two-byte sequences
    {"\xC3\xA9t\xC3\xA9", 5, 5, 3, 5, 0},
    {"a\xFF" "b", 1, 1, 0, 1, 0},   // an undecodable byte gives no progress
    {"", 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " @" + std::to_string(c.from));
    Text x(c.text);
    EXPECT_EQ(x.t.NextCharStart(c.from), c.nextChar);
    EXPECT_EQ(x.t.PrevCharStart(c.from), c.prevChar);
    EXPECT_EQ(x.t.NextWordEnd(c.from), c.nextWordEnd);
    EXPECT_EQ(x.t.PrevWordStart(c.from), c.prevWordStart);
  }
}

TEST(UITextEdit, BackspaceAndDeleteRemoveWholeCharacters)
{
  const struct
  {
    const char* text;
    uint64_t caret;
    bool backspace;
    const char* after;
    uint64_t caretAfter;
    bool result;
  } cases[] = {
    {"a\xC3\xA9", 3, true, "a", 1, true},
    {"a\r\nb", 3, true, "ab", 1, true},
    {"a\r\nb", 1, false, "ab", 1, true},
    {"a\xC3\xA9", 1, false, "a", 1, true},
    {"ab", 0, true, "ab", 0, false},
    {"ab", 2, false, "ab", 2, false},
    {"a\xFF" "b", 1, false, "ab", 1, true}, // a stray byte can still be deleted
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Text x(c.text);
    x.t.caret = c.caret;
    EXPECT_EQ(c.backspace ? x.t.Backspace() : x.t.Delete(), c.result);
    EXPECT_EQ(x.t.text, c.after);
    EXPECT_EQ(x.t.caret, c.caretAfter);
    EXPECT_EQ(x.t.laidOut, !c.result) << "an edit asks for a new layout";
  }
}

TEST(UITextEdit, SelectionRules)
{
  Text x("foo bar baz");
  // Middle word: exactly 4..7, without the space before it.
  x.t.SelectWordAt(Vec2f(52.0f, 10.0f));
  EXPECT_TRUE(x.t.selecting);
  EXPECT_EQ(x.t.anchor, 4u);
  EXPECT_EQ(x.t.caret, 7u);
  EXPECT_EQ(x.t.GetSelectedText(), "bar");
  // On a space: an empty selection there; past the end: the last word.
  x.t.SelectWordAt(Vec2f(34.0f, 10.0f));
  EXPECT_EQ(x.t.anchor, 3u);
  EXPECT_EQ(x.t.caret, 3u);
  x.t.SelectWordAt(Vec2f(500.0f, 10.0f));
  EXPECT_EQ(x.t.anchor, 8u);
  EXPECT_EQ(x.t.caret, 11u);

  // SetCaret to the same offset keeps an extended selection; to another drops it.
  x.t.SetCaret(2);
  EXPECT_TRUE(x.t.ExtendSelection(5));
  x.t.SetCaret(5);
  EXPECT_TRUE(x.t.HasSelection());
  x.t.SetCaret(6);
  EXPECT_FALSE(x.t.selecting);

  // An empty selection: DeleteSelection is false and turns selecting off.
  x.t.SetSelecting(true);
  x.t.anchor = x.t.caret;
  EXPECT_FALSE(x.t.DeleteSelection());
  EXPECT_FALSE(x.t.selecting);

  // Typing replaces the selection; offsets beyond the text are limited.
  x.t.SelectAll();
  x.t.InsertText("q");
  EXPECT_EQ(x.t.text, "q");
  EXPECT_EQ(x.t.caret, 1u);
  EXPECT_TRUE(x.t.ExtendSelection(99));
  EXPECT_EQ(x.t.caret, 1u);

  // Moves: without extend from the caret, dropping the selection; with extend they grow it.
  Text m("ab cd");
  m.t.caret = 1;
  m.t.MoveRight(false, true);
  m.t.MoveRight(true, true);
  EXPECT_EQ(m.t.anchor, 1u);
  EXPECT_EQ(m.t.caret, 5u);
  m.t.MoveLeft(false, false);
  EXPECT_EQ(m.t.caret, 4u);
  EXPECT_FALSE(m.t.selecting);
  Text stray("a\xFF");
  stray.t.caret = 1;
  stray.t.MoveRight(false, false);
  EXPECT_EQ(stray.t.caret, 1u) << "right arrow over an undecodable byte does not move";
}

TEST(UITextEdit, HitTestAndVerticalMovesKeepTheColumn)
{
  Text x("abcd\nef\nghij");
  const struct
  {
    Vec2f point;
    uint64_t offset;
  } hits[] = {
    {{0.0f, 10.0f}, 0},   {{14.0f, 10.0f}, 1},  {{16.0f, 10.0f}, 2},  // nearest glyph edge
    {{200.0f, 10.0f}, 4},                                             // right of a line: its line feed
    {{14.0f, -50.0f}, 1},                                             // above the text: the first line
    {{200.0f, 500.0f}, 12},                                           // below: the last line's end
    {{16.0f, 30.0f}, 7},
  };
  for (const auto& h : hits) {
    SCOPED_TRACE(std::to_string(h.point.x) + "," + std::to_string(h.point.y));
    EXPECT_EQ(x.t.HitTest(h.point), h.offset);
  }
  // Right of a wrapped line's last glyph: where the next line starts.
  Text wrapped("abcdef", 3);
  EXPECT_EQ(wrapped.t.HitTest(Vec2f(200.0f, 10.0f)), 3u);

  const struct
  {
    uint64_t caret;
    bool down;
    uint64_t after;
  } moves[] = {
    {2, true, 6},   // the next line is shorter: its last glyph
    {1, true, 6},
    {6, true, 9},   // column 1 stays column 1
    {10, false, 6},
    {1, false, 1},  // up on the first line does nothing
    {10, true, 10}, // down on the last line does nothing
  };
  for (const auto& m : moves) {
    SCOPED_TRACE(std::to_string(m.caret) + (m.down ? " down" : " up"));
    x.t.caret = m.caret;
    if (m.down) x.t.MoveDown(false);
    else x.t.MoveUp(false);
    EXPECT_EQ(x.t.caret, m.after);
  }
  // On the first line up, and on the last line down, leave the selection too.
  for (const bool down : {false, true}) {
    SCOPED_TRACE(down ? "down on the last line" : "up on the first line");
    x.t.caret = down ? 10 : 1;
    x.t.anchor = down ? 8 : 3;
    x.t.selecting = true;
    if (down) x.t.MoveDown(false);
    else x.t.MoveUp(false);
    EXPECT_TRUE(x.t.selecting);
    EXPECT_EQ(x.t.anchor, down ? 8u : 3u);
  }
  Text one("abc");
  one.t.caret = 1;
  one.t.MoveDown(false);
  EXPECT_EQ(one.t.caret, 1u) << "a single line has no vertical moves";
}

} // namespace
} // namespace ke::ui
