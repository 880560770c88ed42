// Text layout and glyph quads over a small synthetic font: line breaking and wrapping,
// measuring and ink bounds, the decoder, the packed words and streams, caret and selection.
#include "Core/Tests/LogCapture.h"
#include "PUI/Atlas.h"
#include "PUI/Theme.h"
#include "PUI/UIGlyph.h"
#include "PUI/UIText.h"
#include "PUI/UITextLayout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ke::ui {
namespace {

// Font "T", nominal size 40: most glyphs advance 10 atlas px, 'i' and space 5, 'W' 20;
// every glyph is 8×10 at bearing (1, −10) with descendY −4 (so the line gap is 4 at scale 1).
struct Fixture
{
  Atlas atlas;
  std::unique_ptr<UIFont> font;
  std::shared_ptr<UIGlyph> solid;
  std::map<const UIFrame*, UITextFrameBox> boxes;
  bool snap = false;
  float autoWrap = 0.0f;
  bool noFont = false;

  Fixture()
  {
    atlas.size = {256, 256};
    const auto add = [&](uint32_t cp, float advance, Vec2i size = {8, 10}) {
      UIGlyph* g = atlas.AddGlyph();
      g->name = "T";
      g->codePoint = cp;
      g->advance = advance;
      g->size = size;
      g->bearing = {1.0f, -10.0f};
      g->descendY = -4.0f;
      g->mode = UIGlyph::kModeDistanceField;
      g->pxRange = 8.0f;
      g->texCoords = Rectf{0.25f, 0.25f, 0.5f, 0.5f};
    };
    for (uint32_t c = 33; c < 127; ++c) add(c, c == 'i' ? 5.0f : c == 'W' ? 20.0f : 10.0f);
    add(' ', 5.0f, {0, 0});
    add(0xE9, 10.0f);  // é
    add(0xFFFD, 12.0f);
    UIGlyph* s = atlas.AddGlyph();
    s->name = "solid";
    s->size = {16, 16};
    s->texCoords = Rectf{0.0f, 0.0f, 16.0f / 256.0f, 16.0f / 256.0f};
    atlas.FinishLoad();
    solid = atlas.glyphs.back();
    font = std::make_unique<UIFont>(0, 40, "T", L"");
    font->SetGlyphsFromAtlas(atlas);
  }
};
Fixture* gFx = nullptr;

// The manager's part, answered from the fixture.
struct FixtureTextHost : UITextLayoutHost
{
  const UIFont* GetFont(UITextFontKind) const override { return gFx->noFont ? nullptr : gFx->font.get(); }
  const UIGlyph* FindGlyph(const std::string& n) const override { return n == "solid" ? gFx->solid.get() : nullptr; }
  bool SnapsToPixels(const UIFrame&) const override { return gFx->snap; }
  float GetAutoWrapWidth(const UIFrame&) const override { return gFx->autoWrap; }
};

class TextLayoutTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    mFx = std::make_unique<Fixture>();
    gFx = mFx.get();
    InstallTextLayout();
    InstallUITextLayoutHost(&mTextHost);
    UITextFrameSeam frameSeam;
    frameSeam.getBox = [](const UIFrame& f) { return gFx->boxes[&f]; };
    SetUITextFrameSeam(frameSeam);
  }
  void TearDown() override
  {
    RemoveUITextLayoutHost(&mTextHost);
    SetUITextFrameSeam({});
    SetUITextCompiler(nullptr);
    SetUITextMeshBuilder(nullptr);
    gFx = nullptr;
  }
  UIFrame* Frame() { return reinterpret_cast<UIFrame*>(&mFrameStorage); }

  UIText& Make(const std::string& s, bool multiLine = false, float maxWidth = 0.0f)
  {
    mText = std::make_unique<UIText>(Frame());
    mText->pxSize = 40.0f;
    mText->text = s;
    mText->multiLine = multiLine;
    mText->maxWidth = maxWidth;
    mText->CompileText();
    return *mText;
  }
  static std::vector<std::string> LineTexts(const UIText& t)
  {
    std::vector<std::string> out;
    for (const UITextLine& line : t.lines) {
      std::string s;
      for (const UITextGlyph& g : line.glyphs) s += t.text.substr(g.offset, 1);
      out.push_back(s);
    }
    return out;
  }

  std::unique_ptr<Fixture> mFx;
  FixtureTextHost mTextHost;
  std::unique_ptr<UIText> mText;
  alignas(8) char mFrameStorage[8]{};
};

TEST_F(TextLayoutTest, DecodeUtf8Table)
{
  struct Case {
    std::string bytes;
    uint64_t at;
    uint32_t cp;
    uint64_t next;
  };
  const Case cases[] = {
      {"a", 0, 'a', 1},
      {"a", 1, 0, 1},                    // at the end
      {"\r\nx", 0, 10, 2},               // CR LF is one line feed
      {"\rx", 0, 13, 1},                 // lone CR
      {"\xC3\xA9", 0, 0xE9, 2},          // two bytes
      {"\xE2\x82\xAC", 0, 0x20AC, 3},    // three bytes
      {"\xF0\x9F\x98\x80", 0, 0x1F600, 4},
      {"\xC3", 0, 0, 0},                 // truncated
      {"\xE2\x82", 0, 0, 0},
      {"\x80", 0, 0, 0},                 // stray continuation byte
      {"\xFF", 0, 0, 0},                 // invalid lead
      {std::string("\0", 1), 0, 0, 1},   // NUL is read as code point 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    uint64_t p = c.at;
    EXPECT_EQ(DecodeUtf8(c.bytes, p), c.cp);
    EXPECT_EQ(p, c.next);
  }
}

TEST_F(TextLayoutTest, LineBreakingTable)
{
  struct Case {
    const char* name;
    std::string text;
    bool multiLine;
    float maxWidth;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"CR LF breaks once", "ab\r\ncd", false, 0, {"ab", "\rcd"}},
      {"LF breaks with multiLine off", "ab\ncd", false, 0, {"ab", "\ncd"}},
      {"no wrap with multiLine off", "aaaa aaaa aaaa", false, 10, {"aaaa aaaa aaaa"}},
      {"whole words wrap", "aa aa aa", true, 45, {"aa aa ", "aa"}},
      {"a long word splits between characters", "aaaaaaa", true, 30, {"aaa", "aaa", "a"}},
      {"narrower than one glyph still places one", "aaa", true, 1, {"a", "a", "a"}},
      {"trailing spaces stay on their line", "aa   aa", true, 25, {"aa   ", "aa"}},
      {"invalid byte stops the layout", "abc\xFF" "def", false, 0, {"abc"}},
      {"NUL stops the layout", std::string("ab\0cd", 5), false, 0, {"ab"}},
      {"truncated sequence stops the layout", "ab\xE2\x82", false, 0, {"ab"}},
      {"empty text has one empty line", "", true, 10, {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UIText& t = Make(c.text, c.multiLine, c.maxWidth);
    EXPECT_TRUE(t.laidOut);
    EXPECT_EQ(LineTexts(t), c.lines);
    for (const UITextLine& line : t.lines) EXPECT_TRUE(line.closed);
  }
}

TEST_F(TextLayoutTest, LineRecordsAndMeasuring)
{
  const UIText& t = Make("ab\r\ncd  ");
  ASSERT_EQ(t.lines.size(), 2u);
  EXPECT_EQ(t.lines[0].end, 2u);
  EXPECT_EQ(t.lines[1].end, t.text.size());
  // The line feed entry sits at the CR's offset, starts the second line and has no width.
  EXPECT_EQ(t.lines[1].glyphs[0].offset, 2u);
  EXPECT_EQ(t.lines[1].glyphs[0].advance, 0.0f);
  EXPECT_EQ(t.lines[1].glyphs[1].x, 0.0f);
  // Two lines of 40 + gap 4; the trailing spaces keep their entries but not their width.
  EXPECT_EQ(t.lines[0].y, 40.0f);
  EXPECT_EQ(t.lines[1].y, 84.0f);
  EXPECT_EQ(t.size, Vec2f(20.0f, 88.0f));
  EXPECT_EQ(t.lines[1].glyphs.size(), 5u);
  EXPECT_EQ(t.lines[1].width, 30.0f);
  EXPECT_EQ(t.lineGap, 4.0f);
  // Ink: top = (−4 − 10) + y, 10 high; left = x + 1, 8 wide.
  EXPECT_EQ(t.inkMinY, 26.0f);
  EXPECT_EQ(t.inkMaxY, 80.0f);
  EXPECT_EQ(t.inkMinX, 1.0f);
  EXPECT_EQ(t.inkMaxX, 19.0f);
}

TEST_F(TextLayoutTest, GlyphScaleSnappingAndFallback)
{
  mFx->snap = true;
  UIText& t = Make("");
  t.pxSize = 21.3f;
  t.text = "a\xE2\x82\xAC\x01"; // € falls back to U+FFFD; a control code gets no glyph
  t.laidOut = false;
  t.CompileText();
  EXPECT_FLOAT_EQ(t.glyphScale, 21.0f / 40.0f);
  ASSERT_EQ(t.lines[0].glyphs.size(), 3u);
  EXPECT_EQ(t.lines[0].glyphs[1].glyph->codePoint, 0xFFFDu);
  EXPECT_EQ(t.lines[0].glyphs[2].glyph, nullptr);
  EXPECT_EQ(t.lines[0].glyphs[2].advance, 0.0f);
  EXPECT_EQ(t.size.x, std::round(22.0f * 21.0f / 40.0f));
}

TEST_F(TextLayoutTest, CenterInkYUsesTheDigitOnOneLineOnly)
{
  UIGlyph* zero = const_cast<UIGlyph*>(mFx->font->FindGlyph('0'));
  zero->size = {8, 7};
  zero->bearing = {1.0f, -7.0f};
  UIText& one = Make("");
  one.centerInkY = true;
  one.text = "g0";
  one.laidOut = false;
  one.CompileText();
  EXPECT_EQ(one.inkMinY, -11.0f + 40.0f);
  EXPECT_EQ(one.inkMaxY, -4.0f + 40.0f);
  UIText& two = Make("");
  two.centerInkY = true;
  two.text = "g\n0";
  two.laidOut = false;
  two.CompileText();
  EXPECT_EQ(two.inkMinY, -14.0f + 40.0f);
}

TEST_F(TextLayoutTest, SafeFormsAndNoFont)
{
  for (float size : {std::numeric_limits<float>::quiet_NaN(), -5.0f, 0.0f}) {
    SCOPED_TRACE(size);
    UIText& t = Make("");
    t.pxSize = size;
    t.text = "abc";
    t.laidOut = false;
    t.CompileText();
    EXPECT_TRUE(t.laidOut);
    EXPECT_TRUE(t.lines.empty());
    EXPECT_EQ(t.size, Vec2f(0.0f, 0.0f));
    EXPECT_TRUE(t.GetCompiled().positions.empty());
  }
  for (float wrap : {std::numeric_limits<float>::quiet_NaN(), -3.0f}) {
    mFx->autoWrap = wrap;
    EXPECT_EQ(LineTexts(Make("aa aa aa", true)), std::vector<std::string>{"aa aa aa"});
  }
  // Without a font the previous layout stays and laidOut stays clear.
  UIText& t = Make("ab");
  mFx->noFont = true;
  t.text = "abcdef";
  t.laidOut = false;
  test::LogCapture log;
  t.CompileText();
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"UIText::CompileText: no font"});
  EXPECT_FALSE(t.laidOut);
  EXPECT_EQ(t.size.x, 20.0f);
}

TEST_F(TextLayoutTest, MultiLineRelaysOutOnlyWhenTheWrapWidthChanges)
{
  mFx->autoWrap = 45.0f;
  UIText& t = Make("aa aa aa", true);
  ASSERT_EQ(t.lines.size(), 2u);
  t.lines.clear(); // a relayout would bring them back
  t.CompileText();
  EXPECT_TRUE(t.lines.empty());
  mFx->autoWrap = 100.0f;
  t.CompileText();
  EXPECT_EQ(t.lines.size(), 1u);
  EXPECT_EQ(t.layoutWrapWidth, 100.0f);
}

TEST_F(TextLayoutTest, GlyphQuadGeometryAndCommands)
{
  UIText& t = Make("ab");
  const GlyphMesh& m = t.GetCompiled();
  EXPECT_TRUE(t.compiled);
  ASSERT_EQ(m.positions.size(), 8u);
  // pad = floor(8 / 2) = 4; padded size = 8 + 2 × 5 = 18 wide, 20 high.
  EXPECT_EQ(m.positions[0], Vec2f(1.0f - 4.0f, 40.0f - 14.0f - 4.0f));
  EXPECT_EQ(m.positions[2], Vec2f(-3.0f + 18.0f, 22.0f + 20.0f));
  EXPECT_EQ(m.positions[4].x, 10.0f - 3.0f);
  EXPECT_EQ(m.uvs[0], m.uvs[4]);
  EXPECT_EQ(m.uvs[0].x, mFx->font->FindGlyph('a')->paddedTexCoords.p1.x);
  EXPECT_EQ(m.indices, (std::vector<uint32_t>{0, 1, 2, 2, 3, 0, 4, 5, 6, 6, 7, 4}));
  // One texture, one draw command that grew.
  ASSERT_EQ(m.commands.size(), 1u);
  EXPECT_EQ(m.commands[0].kind, 0);
  EXPECT_EQ(m.commands[0].count, 12u);
  // Plain text: the edge word (127 neutral dilation, range 8) and the shape word, which
  // always carries the bevel light (0.125 → 31); reveal, warp and pattern stay empty.
  EXPECT_EQ(m.params[0].size(), 8u);
  EXPECT_EQ(m.params[0][0], 127u | (8u << 24));
  EXPECT_EQ(m.params[1][0], 31u << 16);
  for (size_t i = 2; i < GlyphMesh::kParamStreams; ++i) EXPECT_TRUE(m.params[i].empty()) << i;
}

TEST_F(TextLayoutTest, PackedWordsTable)
{
  UIGlyph g;
  g.mode = UIGlyph::kModeDistanceField;
  g.pxRange = 8.0f;
  UITextFxParams p;
  p.cornerRound = 0.5f;
  p.bevel = 2.0f;
  p.bevelLight = std::numeric_limits<float>::quiet_NaN();
  p.revealMode = 300;
  p.revealAmount = 1.0f;
  p.melt = -1.0f;
  p.bend = 0.1f;
  p.patternKind = 7;
  p.revealEdge = 1.0f;
  // Range 8 at scale 2 is 16 screen px: dilate 4 → 127 + 63.5, soft 100 saturates.
  const UIQuadWords w = PackQuadWords(g, 2.0f, 4.0f, 100.0f, p);
  EXPECT_EQ(w.edge, 190u | (254u << 8) | (8u << 24));
  EXPECT_EQ(w.shape, 127u | (255u << 8) | (0u << 16) | (255u << 24));
  EXPECT_EQ(w.reveal, 255u);
  EXPECT_EQ(w.warp, 25u);
  EXPECT_EQ(w.pattern, 7u | (255u << 24));
  // A NaN dilation and a range of 0 (factor 0) stay in range; a plain image packs nothing.
  g.pxRange = 0.0f;
  EXPECT_EQ(PackQuadWords(g, 1.0f, std::numeric_limits<float>::quiet_NaN(), 0.0f, {}).edge, 1u << 24);
  g.mode = UIGlyph::kModePlain;
  const UIQuadWords none = PackQuadWords(g, 1.0f, 4.0f, 4.0f, p);
  EXPECT_EQ(none.edge | none.shape | none.reveal | none.warp | none.pattern, 0u);
}

TEST_F(TextLayoutTest, PassesStreamsAndGradients)
{
  UIText& t = Make("ab");
  t.shadow = true;
  t.outline = true;
  t.outline2Width = 3.0f;
  t.bend = 1.0f;
  t.fill = true;
  t.fillColor2 = {1, 2, 3, 4};
  t.fillAlong = 1;
  t.compiled = false;
  const GlyphMesh& m = t.GetCompiled();
  // Shadow, two rings and the fill: 4 passes × 2 glyphs.
  ASSERT_EQ(m.positions.size(), 32u);
  EXPECT_EQ(m.positions[0].x - 2.0f, m.positions[24].x); // the shadow is offset by (2, 2)
  EXPECT_EQ(m.colors[0], t.shadowColor);
  EXPECT_EQ(m.colors[8], t.outline2Color);
  // The warp stream starts at the fill pass: zeros back-filled for the 24 earlier vertices.
  ASSERT_EQ(m.params[3].size(), 32u);
  EXPECT_EQ(m.params[3][23], 0u);
  EXPECT_EQ(m.params[3][24], 255u);
  // Horizontal gradient: left two the colour, right two the second colour.
  EXPECT_EQ(m.colors[24], t.color);
  EXPECT_EQ(m.colors[25], t.color);
  EXPECT_EQ(m.colors[26], t.fillColor2);
  EXPECT_EQ(m.colors[27], t.fillColor2);
  // Layers replace every other pass.
  UITextLayer layer;
  layer.offset = {5.0f, 0.0f};
  layer.hollow = 1.0f;
  t.layers = {layer, layer};
  t.compiled = false;
  t.GetCompiled();
  EXPECT_EQ(m.positions.size(), 16u);
  EXPECT_EQ(m.params[3][0], 255u | (255u << 24));
}

TEST_F(TextLayoutTest, PlainGlyphsCarryNoWords)
{
  for (auto& g : mFx->atlas.glyphs) g->mode = UIGlyph::kModePlain;
  UIText& t = Make("ab");
  t.bend = 1.0f;
  t.outline = true;
  t.compiled = false;
  const GlyphMesh& m = t.GetCompiled();
  EXPECT_EQ(m.positions.size(), 16u);
  for (const auto& stream : m.params) EXPECT_TRUE(stream.empty());
  // No pad for a plain image.
  EXPECT_EQ(m.positions[0].x, 1.0f);
}

TEST_F(TextLayoutTest, CaretPositionsTable)
{
  mFx->boxes[Frame()] = {1000.0f, 40.0f, 0.0f, 0.0f, 0.0f};
  struct Case {
    const char* name;
    std::string text;
    uint64_t caret;
    float x;
  };
  const Case cases[] = {
      {"start", "ab", 0, -1.0f},
      {"middle", "ab", 1, 9.0f},
      {"after a two-byte character", "a\xC3\xA9", 3, 19.0f},
      {"after CR LF: start of the second line", "ab\r\n", 4, -1.0f},
      {"after trailing spaces", "a  ", 3, 19.0f},
      {"empty text", "", 0, -1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UIText& t = Make(c.text);
    t.editing = true;
    t.caret = c.caret;
    const GlyphMesh& m = t.GetCompiled();
    // The caret is the quad whose texture coordinates are the solid glyph's own.
    bool found = false;
    for (size_t v = 0; v + 3 < m.uvs.size(); v += 4)
      if (m.uvs[v] == mFx->solid->texCoords.p1 && m.uvs[v + 2] == mFx->solid->texCoords.p2) {
        EXPECT_EQ(m.positions[v].x, c.x);
        EXPECT_EQ(m.positions[v + 2].x - m.positions[v].x, 3.0f);
        EXPECT_EQ(m.colors[v], Theme::Get().TextCarret);
        found = true;
      }
    EXPECT_TRUE(found);
  }
}

TEST_F(TextLayoutTest, CaretOutOfViewScrollsAndRebuildsOnTheNextDraw)
{
  mFx->boxes[Frame()] = {50.0f, 40.0f, 2.0f, 0.0f, 2.0f};
  UIText& t = Make("aaaaaaaaaa");
  t.editing = true;
  t.caret = 10; // caret x 99, avail 46
  t.GetCompiled();
  EXPECT_FALSE(t.compiled);
  EXPECT_EQ(t.scrollX, 46.0f - 99.0f);
  EXPECT_EQ(t.mesh.positions[0].x, -3.0f); // this build still used the old scroll
  t.GetCompiled();
  EXPECT_TRUE(t.compiled);
  EXPECT_EQ(t.mesh.positions[0].x, -3.0f - 53.0f);
}

TEST_F(TextLayoutTest, SelectionQuadsPerLine)
{
  UIText& t = Make("ab\ncd");
  t.selecting = true;
  t.anchor = 1;
  t.caret = 4;
  t.compiled = false;
  const GlyphMesh& m = t.GetCompiled();
  // First line from 'b' to its end; second line from the LF entry to the start of 'd'
  // (the glyph at the caret adds no advance).
  ASSERT_GE(m.positions.size(), 8u);
  EXPECT_EQ(m.colors[0], Theme::Get().TextSelect);
  EXPECT_EQ(m.positions[0].x, 10.0f);
  EXPECT_EQ(m.positions[2].x, 20.0f);
  EXPECT_EQ(m.uvs[0], mFx->solid->innerTexCoords.p1);
  EXPECT_EQ(m.positions[4].x, 0.0f);
  EXPECT_EQ(m.positions[6].x, 10.0f);
  // y spans the line box around the base line (gap 4, align.y 0.5: s = 1.5, q = 1).
  EXPECT_EQ(m.positions[0].y, 40.0f - 40.0f - 1.5f - 2.0f);
  EXPECT_EQ(m.positions[1].y, 40.0f - 1.5f + 2.0f);
}

TEST_F(TextLayoutTest, OneMebibyteLaysOut)
{
  std::string big;
  big.reserve(1 << 20);
  while (big.size() + 6 <= (1u << 20)) big += "word\r\n";
  UIText& t = Make(big, true, 100.0f);
  EXPECT_EQ(t.lines.size(), big.size() / 6 + 1);
  EXPECT_EQ(t.GetCompiled().positions.size(), 4u * 4u * (big.size() / 6));
}

} // namespace
} // namespace ke::ui
