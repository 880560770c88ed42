// The text object: what each setter marks, the selected text, the block's origin inside its
// frame and the glyph-mesh hook.
#include "PUI/UIText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace ke::ui {
namespace {

// The layout frame does not exist here: frames are addresses the seam answers for.
std::map<const UIFrame*, int> gInvalidations;
// Keyed by frame address. The seam reads it with operator[], so a frame that was given no entry
// gets a value-initialised box instead of a failed lookup.
std::map<const UIFrame*, UITextFrameBox> gBoxes;

// The seam and the mesh builder are installed through free functions and outlive a test, so this
// fixture sets both before each test and clears both after it. The two maps are globals as well
// and are emptied in SetUp, which keeps counts and boxes from carrying over.
class UITextTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    gInvalidations.clear();
    gBoxes.clear();
    UITextFrameSeam seam;
    // Counts calls per frame rather than setting a flag, so a setter that notifies twice for one
    // change fails too.
    seam.invalidate = [](UIFrame& f) { ++gInvalidations[&f]; };
    seam.getBox = [](const UIFrame& f) { return gBoxes[&f]; };
    SetUITextFrameSeam(seam);
    // Start without a builder, so that no test depends on one left installed elsewhere.
    SetUITextMeshBuilder(nullptr);
  }
  void TearDown() override
  {
    SetUITextFrameSeam({});
    SetUITextMeshBuilder(nullptr);
  }
  // The result is an address used as a map key and must never be dereferenced: there is no UIFrame
  // object behind it, only eight aligned bytes. It stays the same for the whole test, so the box
  // stored for a text's frame is the one the seam finds.
  UIFrame* Frame() { return reinterpret_cast<UIFrame*>(&mFrameStorage); }
  alignas(8) char mFrameStorage[8]{};
};

// Ordered by how much work is redone: Recompile clears only `compiled`, while Relayout clears
// `laidOut` and `compiled` together, because quads built from an old layout are stale too.
enum class Mark { None, Recompile, Relayout };

// Each case applies the same setter twice to one text. The first round expects the listed mark;
// the second passes an equal value and expects no mark, unless repeatMarks is set.
TEST_F(UITextTest, EverySetterMarksWhatItChangesAndAnEqualValueNothing)
{
  struct Case {
    const char* name;
    // Writes the fields directly instead of going through setters, so the precondition itself is
    // not under test.
    std::function<void(UIText&)> before; // puts the effect on or off first
    std::function<void(UIText&)> set;
    Mark mark;
    bool repeatMarks = false; // the text colour store marks every time
  };
  const auto nothing = [](UIText&) {};
  const auto outlineOn = [](UIText& t) { t.outline = true; };
  const auto shadowOn = [](UIText& t) { t.shadow = true; };
  // Values that depend on an effect appear with the effect on, where they mark, and mostly also
  // with it off, where nothing visible changes and no mark is expected. In the mask edge case the
  // first argument, 0.5, equals the reveal amount already set, so the edge is the only difference.
  const Case cases[] = {
      {"text", nothing, [](UIText& t) { t.SetText("abc"); }, Mark::Relayout},
      {"font size", nothing, [](UIText& t) { t.SetPxSize(40.0f); }, Mark::Relayout},
      {"font name", nothing, [](UIText& t) { t.SetFontName("game"); }, Mark::Relayout},
      {"bold", nothing, [](UIText& t) { t.SetBold(true); }, Mark::Relayout},
      {"multi-line", nothing, [](UIText& t) { t.SetMultiLine(true); }, Mark::Relayout},
      {"max width", nothing, [](UIText& t) { t.SetMaxWidth(100.0f); }, Mark::Relayout},
      {"align", nothing, [](UIText& t) { t.SetAlign({1.0f, 0.5f}); }, Mark::Relayout},
      {"text colour", nothing, [](UIText& t) { t.SetTextColor({1, 2, 3, 4}); }, Mark::Recompile, true},
      {"outline", nothing, [](UIText& t) { t.SetOutline(true); }, Mark::Recompile},
      {"shadow", nothing, [](UIText& t) { t.SetShadow(true); }, Mark::Recompile},
      {"effect outline", nothing, [](UIText& t) { t.SetEffectOutline(true); }, Mark::Recompile},
      {"outline colour, outline on", outlineOn, [](UIText& t) { t.SetOutlineColor({9, 9, 9, 9}); }, Mark::Recompile},
      {"outline colour, outline off", nothing, [](UIText& t) { t.SetOutlineColor({9, 9, 9, 9}); }, Mark::None},
      {"outline width, on", outlineOn, [](UIText& t) { t.SetOutlineWidth(3.0f); }, Mark::Recompile},
      {"outline width, off", nothing, [](UIText& t) { t.SetOutlineWidth(3.0f); }, Mark::None},
      {"second outline colour, on", outlineOn, [](UIText& t) { t.SetOutline2Color({5, 5, 5, 5}); }, Mark::Recompile},
      {"second outline width, off", nothing, [](UIText& t) { t.SetOutline2Width(1.0f); }, Mark::None},
      {"second outline width, on", outlineOn, [](UIText& t) { t.SetOutline2Width(1.0f); }, Mark::Recompile},
      {"shadow colour, on", shadowOn, [](UIText& t) { t.SetShadowColor({1, 1, 1, 1}); }, Mark::Recompile},
      {"shadow colour, off", nothing, [](UIText& t) { t.SetShadowColor({1, 1, 1, 1}); }, Mark::None},
      {"shadow offset, on", shadowOn, [](UIText& t) { t.SetShadowOffset({4.0f, 4.0f}); }, Mark::Recompile},
      {"shadow softness, off", nothing, [](UIText& t) { t.SetShadowSoftness(0.0f); }, Mark::None},
      {"weight", nothing, [](UIText& t) { t.SetWeight(1.5f); }, Mark::Recompile},
      {"fx: hollow", nothing, [](UIText& t) { t.SetFxParam(UITextFx::Hollow, 0.5f); }, Mark::Recompile},
      {"fx: bevel", nothing, [](UIText& t) { t.SetFxParam(UITextFx::Bevel, 0.5f); }, Mark::Recompile},
      {"bevel light, bevel on", [](UIText& t) { t.bevel = 0.2f; }, [](UIText& t) { t.SetBevelLight(0.5f); }, Mark::Recompile},
      {"bevel light, bevel off", nothing, [](UIText& t) { t.SetBevelLight(0.5f); }, Mark::None},
      {"mask amount", nothing, [](UIText& t) { t.SetMaskAmount(0.5f); }, Mark::Recompile},
      {"mask mode, reveal on", [](UIText& t) { t.revealAmount = 0.5f; }, [](UIText& t) { t.SetMaskMode(2); }, Mark::Recompile},
      {"mask mode, reveal off", nothing, [](UIText& t) { t.SetMaskMode(2); }, Mark::None},
      {"mask edge alone, reveal on", [](UIText& t) { t.revealAmount = 0.5f; }, [](UIText& t) { t.SetMaskParam(0.5f, 0.2f); }, Mark::Recompile},
      {"pattern", nothing, [](UIText& t) { t.SetPatternParam(2); }, Mark::Recompile},
      {"pattern angle, pattern on", [](UIText& t) { t.patternKind = 1; }, [](UIText& t) { t.SetPatternScale(0.5f, 45.0f); }, Mark::Recompile},
      {"pattern scale, pattern off", nothing, [](UIText& t) { t.SetPatternScale(0.7f, 0.0f); }, Mark::None},
      {"fill on", nothing, [](UIText& t) { t.SetFill(true, {255, 255, 255, 255}, 0); }, Mark::Recompile},
      {"fill direction alone", nothing, [](UIText& t) { t.SetFill(false, {255, 255, 255, 255}, 1); }, Mark::Recompile},
      {"selecting", nothing, [](UIText& t) { t.SetSelecting(true); }, Mark::Recompile},
      {"hidden", nothing, [](UIText& t) { t.SetHidden(true); }, Mark::Recompile},
      {"mark dirty", nothing, [](UIText& t) { t.MarkDirty(); }, Mark::Recompile, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UIText text(Frame());
    c.before(text);
    for (int round = 0; round < 2; ++round) {
      // Both flags are raised again each round; otherwise the second round would still see the
      // flags cleared by the first and could not tell whether the setter marked.
      text.laidOut = text.compiled = true;
      gInvalidations.clear();
      c.set(text);
      const Mark expected = round == 0 || c.repeatMarks ? c.mark : Mark::None;
      EXPECT_EQ(text.laidOut, expected != Mark::Relayout) << "round " << round;
      EXPECT_EQ(text.compiled, expected == Mark::None) << "round " << round;
      // Exactly one notification is expected even for a relayout that clears two flags. operator[]
      // yields 0 when the frame was never reported.
      EXPECT_EQ(gInvalidations[Frame()], expected == Mark::None ? 0 : 1) << "round " << round;
    }
  }
}

// Skipping the mark must not mean skipping the store: the colour set while the outline is off has
// to be there when the outline is switched on, and switching it on is what triggers the rebuild.
TEST_F(UITextTest, AValueSetWhileItsEffectIsOffIsKeptForLater)
{
  UIText text(Frame());
  text.compiled = true;
  text.SetOutlineColor({10, 20, 30, 40});
  EXPECT_TRUE(text.compiled);
  EXPECT_EQ(text.outlineColor, Colori(10, 20, 30, 40));
  text.SetOutline(true);
  EXPECT_FALSE(text.compiled);
  EXPECT_EQ(text.outlineColor, Colori(10, 20, 30, 40));
  // A text without a frame, or without a seam, marks without telling anyone.
  UIText loose(nullptr);
  // Raised by hand so that the check after SetText proves the flag was cleared, even though there
  // is no frame to notify.
  loose.laidOut = true;
  loose.SetText("x");
  EXPECT_FALSE(loose.laidOut);
  EXPECT_EQ(loose.GetTextOrigin(), Vec2f(0.0f, 0.0f)); // an empty box, align (0, 0.5)
  // Any byte content is stored as given.
  const std::string bytes("a\0\xff\xfe\n", 5);
  // The length passed to the constructor keeps the bytes after the embedded NUL. The content is
  // not valid UTF-8 either, so the setter may neither cut nor validate it.
  text.SetText(bytes);
  EXPECT_EQ(text.GetText(), bytes);
}

// The selection is a half-open byte range between the smaller and the larger of anchor and caret:
// 1 and 3 give "el", 4 and 0 give "hell". An end equal to the length, 5, is valid; 6 is not and
// yields the whole text, whereas an empty range yields an empty string.
TEST_F(UITextTest, SelectedText)
{
  struct Case { const char* name; bool selecting; uint64_t anchor, caret; const char* expected; };
  const Case cases[] = {
      {"not selecting: the whole text", false, 1, 3, "hello"},
      {"anchor before caret", true, 1, 3, "el"},
      {"caret before anchor", true, 4, 0, "hell"},
      {"up to the end", true, 5, 2, "llo"},
      {"an empty range", true, 2, 2, ""},
      {"past the end: the whole text", true, 1, 6, "hello"},
      {"far past the end", true, ~0ull, 0, "hello"},
  };
  for (const Case& c : cases) {
    UIText text(Frame());
    text.text = "hello";
    text.selecting = c.selecting;
    text.anchor = c.anchor;
    text.caret = c.caret;
    EXPECT_EQ(text.GetSelectedText(), c.expected) << c.name;
  }
}

// The origin is the leading inset plus the free space times the alignment. For "right" that is 10
// + (200 − 20 − 80) × 1 = 110. Free space never goes below zero, so a 500 px block stays at 10.
TEST_F(UITextTest, TheBlockOriginInsideItsFrame)
{
  struct Case {
    const char* name;
    // Width, height, then the insets. The last one is where the text starts: with 40 there and 10
    // on the other side, 150 px remain and an 80 px block lands at 40 + 35 = 75.
    UITextFrameBox box;
    Vec2f align, size;
    float lineGap;
    bool inkX, inkY;
    Vec2f inkX01, inkY01; // min, max
    Vec2f origin;
  };
  // A 200 x 50 frame with padding 10 x 5.
  const UITextFrameBox box{200.0f, 50.0f, 10.0f, 5.0f, 10.0f};
  // Ink centring puts the middle of the ink on the middle of the padded area. For the digits, ink
  // 6..20 has its middle at 13 and the area at 25, so y is 12, where the line box would give 13.
  // In the line gap case y would be 25 without the gap; the gap of 4 moves it to 28.
  const Case cases[] = {
      {"left, centred line box", box, {0.0f, 0.5f}, {80.0f, 20.0f}, 0.0f, false, false, {}, {}, {10.0f, 15.0f}},
      {"right", box, {1.0f, 0.0f}, {80.0f, 20.0f}, 0.0f, false, false, {}, {}, {110.0f, 5.0f}},
      {"centred, with the line gap", box, {0.5f, 1.0f}, {80.0f, 20.0f}, 4.0f, false, false, {}, {}, {60.0f, 28.0f}},
      {"a block wider than the frame stays at the inset", box, {1.0f, 0.5f}, {500.0f, 20.0f}, 0.0f, false, false, {}, {},
       {10.0f, 15.0f}},
      {"a wider leading inset", {200.0f, 50.0f, 10.0f, 5.0f, 40.0f}, {0.5f, 0.5f}, {80.0f, 20.0f}, 0.0f, false, false,
       {}, {}, {75.0f, 15.0f}},
      // Digits whose ink spans 6..20 of a 24 px line box centre on the ink, not on the box.
      {"digits centred on their ink", box, {0.5f, 0.5f}, {30.0f, 24.0f}, 0.0f, false, true, {}, {6.0f, 20.0f},
       {85.0f, 12.0f}},
      {"ink centred horizontally", box, {0.5f, 0.5f}, {30.0f, 20.0f}, 0.0f, true, false, {2.0f, 26.0f}, {},
       {86.0f, 15.0f}},
      {"empty ink falls back to the line box", box, {0.5f, 0.5f}, {30.0f, 24.0f}, 0.0f, true, true, {3.0f, 3.0f},
       {6.0f, 6.0f}, {85.0f, 13.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UIText text(Frame());
    gBoxes[Frame()] = c.box;
    // Size, gap and ink bounds are written directly, so the origin is checked without running a
    // layout.
    text.align = c.align;
    text.size = c.size;
    text.lineGap = c.lineGap;
    text.centerInkX = c.inkX;
    text.centerInkY = c.inkY;
    text.inkMinX = c.inkX01.x;
    text.inkMaxX = c.inkX01.y;
    text.inkMinY = c.inkY01.x;
    text.inkMaxY = c.inkY01.y;
    const Vec2f o = text.GetTextOrigin();
    EXPECT_FLOAT_EQ(o.x, c.origin.x);
    EXPECT_FLOAT_EQ(o.y, c.origin.y);
  }
}

// A global, so the builder lambda can count without capturing anything.
int gBuilds = 0;

TEST_F(UITextTest, TheGlyphMeshIsBuiltThroughTheInstalledBuilderWhenStale)
{
  UIText text(Frame());
  text.SetText("ab");
  EXPECT_TRUE(text.GetCompiled().positions.empty()); // no builder yet: the empty mesh
  // The text must stay stale when nothing could build it, or a builder installed later would not
  // be called.
  EXPECT_FALSE(text.compiled);

  gBuilds = 0;
  SetUITextMeshBuilder([](UIText& t) {
    ++gBuilds;
    t.mesh.Clear();
    t.mesh.positions.assign(4 * t.text.size(), Vec2f(0.0f, 0.0f));
    t.compiled = true;
  });
  EXPECT_EQ(text.GetCompiled().positions.size(), 8u);
  EXPECT_EQ(text.GetCompiled().positions.size(), 8u);
  EXPECT_EQ(gBuilds, 1);
  // Makes the mesh stale again. The builder ignores shadows, so the vertex count stays 8 and only
  // the build count shows the rebuild.
  text.SetShadow(true);
  EXPECT_EQ(text.GetCompiled().positions.size(), 8u);
  EXPECT_EQ(gBuilds, 2);

  // Taken while `lines` is still empty, since no layout has run here; the later difference is
  // therefore exactly the line and glyph storage.
  const uint64_t before = text.GetMemoryUsage();
  text.lines.resize(2);
  text.lines[1].glyphs.resize(3);
  // Usage is counted by capacity, not size, because a vector may hold more than it uses. The first
  // line has no glyphs and adds nothing beyond its own record.
  EXPECT_EQ(text.GetMemoryUsage(), before + text.lines.capacity() * sizeof(UITextLine) +
                                       text.lines[1].glyphs.capacity() * sizeof(UITextGlyph));
  // A lower bound only: the object itself and the eight positions must be included, but other
  // buffers may add to it.
  EXPECT_GE(before, sizeof(UIText) + 8 * sizeof(Vec2f));
}

} // namespace
} // namespace ke::ui
