// The window painter as recorded quads: disabled colours, the shadow band, the pointer
// triangle, borders, border lines, the clean-window skip, cached transformed frames and
// nested windows, and what is skipped without the "solid" or "framehl" glyph. Glyphs and
// the "Default" font come from the shipped test atlas, loaded through the asset layer.
#include "PUI/Widget/Tests/WidgetTestUtil.h"

#include "PUI/Window/DrawList.h"
#include "PUI/Window/UILayout.h"
#include "PUI/Window/WindowDraw.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/Assets.h"
#include "Core/Tests/LogCapture.h"
#include "PUI/Atlas.h"
#include "PUI/UIGlyph.h"
#include "PUI/UIText.h"
#include "PUI/UITextLayout.h"
#include "PUI/Widget/UIFrameTexture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <unistd.h>
#include <vector>

namespace ke::ui {
namespace {

namespace fs = std::filesystem;

// One recorded rectangle, read back from four vertices of a draw list. The rectangle and texture
// corners come from the first and third vertex, the colour from the first alone.
struct Quad
{
  // Corners are kept in recorded order, not sorted. The same holds for the texture corners, so a
  // mirrored piece shows up with p1.y greater than p2.y.
  Rectf rect;
  Rectf uv;
  // Packed with red in the lowest byte and alpha in the highest: Colori(9, 8, 7, 255) reads as
  // 0xFF070809.
  uint32_t color = 0;
};

// Walks the vertex arrays in steps of four and keeps recording order. The tests rely on that order
// when they address quads by position, so nothing may be sorted or merged here.
std::vector<Quad> Quads(const DrawList& d)
{
  std::vector<Quad> out;
  // Written as v + 3 < size because size() - 3 would wrap around for an empty list. A trailing
  // group of fewer than four vertices is left out.
  for (size_t v = 0; v + 3 < d.positions.size(); v += 4)
    out.push_back({{d.positions[v].x, d.positions[v].y, d.positions[v + 2].x, d.positions[v + 2].y},
                   {d.texCoords[v].x, d.texCoords[v].y, d.texCoords[v + 2].x, d.texCoords[v + 2].y},
                   d.colors[v]});
  return out;
}

// Exact float comparison, without tolerance: expected rectangles have to be computed with
// arithmetic that yields the same bits as the painter. A NaN coordinate makes the result false.
bool Same(const Rectf& a, const Rectf& b)
{
  return a.p1.x == b.p1.x && a.p1.y == b.p1.y && a.p2.x == b.p2.x && a.p2.y == b.p2.y;
}

::testing::AssertionResult QuadIs(const Quad& q, const Rectf& r)
{
  if (Same(q.rect, r)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "quad (" << q.rect.p1.x << ", " << q.rect.p1.y << ", " << q.rect.p2.x
                                       << ", " << q.rect.p2.y << ") is not (" << r.p1.x << ", " << r.p1.y << ", "
                                       << r.p2.x << ", " << r.p2.y << ")";
}

// Returns the first match in recording order, or null. The pointer goes into the vector passed in,
// so callers keep that vector in a named local for as long as they use the quad.
const Quad* FindQuad(const std::vector<Quad>& quads, const Rectf& r)
{
  for (const Quad& q : quads)
    if (Same(q.rect, r)) return &q;
  return nullptr;
}

// A panel with its own drawing and a frame texture whose asset does not exist.
class CustomPanel : public Panel
{
public:
  using Panel::Panel;
  // Counts its calls and records a quad of 1 × 1 px, one pixel in from the frame's top-left
  // corner. Its size and place tell it apart from the background, which fills the frame.
  void DrawCustom(Window* window, UIFrame* frame) override
  {
    ++calls;
    const auto& r = frame->rect;
    window->drawList->AddRect({r[0] + 1, r[1] + 1, r[0] + 2, r[1] + 2}, {0, 0, 1, 1}, 0xFF445566u, nullptr);
  }
  // Answers for the panel's own frame alone; a different frame handed to it gets null and so no
  // texture.
  UIFrameTexture* GetFrameTexture(UIFrame* frame) override { return frame == &mFrame ? &texture : nullptr; }
  UIFrameTexture texture;
  int calls = 0;
};

// The two hosts are separate objects without a link back to the fixture, so the switches they
// answer from are static members. A case changes a switch and the next paint sees it; SetUp puts
// the defaults back for the following test.
class WindowDrawTest : public ::testing::Test
{
protected:
  // The test atlas, less the glyphs a case takes away, at sScale; no manager otherwise.
  struct AtlasHost : DefaultUIHost
  {
    const UIGlyph* FindGlyph(const std::string& name) const override
    {
      // Null is the answer for a glyph that is not there, so these switches imitate an atlas
      // without it while the loaded atlas stays untouched for the other cases.
      if ((sNoSolid && name == "solid") || (sNoFrameHighlight && name == "framehl")) return nullptr;
      return sAtlas->FindGlyph(name);
    }
    float GetScale() const override { return sScale; }
    bool UseFrameBuffers() const override { return sFrameBuffers; }
    bool IsEditorOpen() const override { return sEditorOpen; }
    const Widget* GetDragDropTarget() const override { return sDropTarget; }
  };
  // The test font (or a case's own) at sScale.
  struct FontHost : UITextLayoutHost
  {
    const UIFont* GetFont(UITextFontKind) const override { return sFontOverride ? sFontOverride : sFont.get(); }
    float GetScale() const override { return sScale; }
  };
  // Runs once for the suite: copies the atlas into a directory of its own, registers that as an
  // asset source, loads the atlas and fills the font from it. A failed assertion returns early
  // with sAtlas still null, which SetUp checks.
  static void SetUpTestSuite()
  {
    test::RegisterTypesOnce();
    // The process id keeps test processes that run side by side out of each other's files. Ids are
    // reused, so a directory left by an earlier run is removed first.
    sDir = fs::temp_directory_path() / ("ke_window_draw_" + std::to_string(::getpid()));
    fs::remove_all(sDir);
    fs::create_directories(sDir);
    for (const char* name : {"TestAtlas.keatlas", "TestAtlas.png"})
      fs::copy_file(fs::path(KE_SOURCE_ROOT) / "Sources/PUI/Tests/Data" / name, sDir / name);
    Assets& assets = Assets::Get();
    ASSERT_NE(assets.AddSource(sDir.generic_string() + "/", "App Data", false, false, true, true), nullptr);
    Asset* asset = assets.FindAssetByRelPath("App Data", "TestAtlas.keatlas");
    ASSERT_NE(asset, nullptr);
    ASSERT_TRUE(asset->Load());
    sAtlas = asset->mResource.AsRef<Atlas>();
    ASSERT_NE(sAtlas, nullptr);
    // The font takes its glyphs from the atlas, so it can be made only after the load has
    // succeeded.
    sFont = std::make_unique<UIFont>(0, 40, "Default", L"");
    sFont->SetGlyphsFromAtlas(*sAtlas);
  }
  static void TearDownTestSuite()
  {
    // Tear-down goes backwards: the references held here are dropped first, then the sources are
    // removed, and the directory is deleted last, when no source points into it any more.
    sFont.reset();
    sAtlas.reset();
    Assets::Get().RemoveAllSources();
    fs::remove_all(sDir);
  }

  void SetUp() override
  {
    // A fatal failure in SetUp keeps the test body from running, so a failed atlas load is
    // reported here instead of as a null dereference in the test.
    ASSERT_NE(sAtlas, nullptr);
    // Static values outlive a test, and one that stopped at a failed assertion may have left its
    // own behind, so they are all reset here.
    sScale = 1.0f;
    sNoSolid = sNoFrameHighlight = false;
    sFrameBuffers = sEditorOpen = false;
    sDropTarget = nullptr;
    InstallUIHost(&host);
    sFontOverride = nullptr;
    InstallUITextLayoutHost(&fontHost);
  }
  void TearDown() override
  {
    // Windows are destroyed while both hosts are still installed, so whatever the destruction asks
    // of a host is still answered by the test's own.
    for (auto& w : made) test::DestroyTop(*w);
    RemoveUIHost(&host);
    RemoveUITextLayoutHost(&fontHost);
  }

  // A header-less window of w × h units at (x, y), no background of its own.
  Window& NewWindow(float x, float y, float w, float h)
  {
    auto win = std::make_shared<Window>();
    win->mSelf = win;
    made.push_back(win);
    win->SetHeader(false);
    win->mFrame.SetPosAndType(Vec2f(x, y), UIPosType::Fixed);
    win->mFrame.SetSize(Vec2f(w, h), UISizeType::Units, UISizeType::Units);
    win->mFrame.SetPaddingOverride(Vec2f(0, 0));
    return *win;
  }
  // Adds a panel whose margin and padding cannot shift or shrink it. A background with alpha 0
  // records no quad, which lets the glyph test expect exactly one quad in the whole list.
  static Panel& AddPanel(Widget& parent, float w, float h, Colori bg)
  {
    Panel& p = *parent.AddChild<Panel>();
    p.mFrame.SetMarginOverride(Vec2f(0, 0));
    p.mFrame.SetPaddingOverride(Vec2f(0, 0));
    p.mFrame.SetSize(Vec2f(w, h), UISizeType::Units, UISizeType::Units);
    p.mFrame.bgColor = bg;
    return p;
  }
  // Layout comes first because recording reads the frame rectangles it sets. Only the given window
  // is laid out, so windows left from earlier loop passes play no part. Tests of repainting call
  // BuildDrawList directly to leave layout out.
  void Paint(Window& w)
  {
    LayoutWindows(LayoutContext::ForScreen(1920.0f, 1080.0f, sScale), {&w});
    w.BuildDrawList();
  }
  static std::vector<Quad> QuadsOf(const Window& w) { return Quads(*w.drawList); }

  static inline fs::path sDir;
  static inline std::shared_ptr<Atlas> sAtlas;
  static inline std::unique_ptr<UIFont> sFont;
  static inline float sScale = 1.0f;
  static inline const UIFont* sFontOverride = nullptr;
  static inline bool sNoSolid = false, sNoFrameHighlight = false, sFrameBuffers = false, sEditorOpen = false;
  static inline const Widget* sDropTarget = nullptr;
  AtlasHost host;
  FontHost fontHost;
  // Owns the windows for the length of the test; NewWindow hands out plain references that stay
  // valid because of it.
  std::vector<std::shared_ptr<Window>> made;
};

// The expected values show the mix. Black leaves just the background's share, (22, 29, 36); white
// adds about 77 to each channel, and 77 / 255 is roughly 0.3, so about three tenths of the colour
// remain. Alpha passes through unchanged, as 0x40 does in the second case.
TEST_F(WindowDrawTest, DisabledColoursBlendWithTheWindowBackground)
{
  struct Case
  {
    Colori in;
    bool enabled;
    Colori out;
  } cases[] = {
    {{0, 0, 0, 255}, false, {0x16, 0x1D, 0x24, 0xFF}},
    {{255, 255, 255, 0x40}, false, {99, 106, 112, 0x40}},
    {{0, 0, 0, 255}, true, {0, 0, 0, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "enabled " << c.enabled << " r " << int(c.in.r));
    Window& w = NewWindow(100, 100, 200, 100);
    w.enableShadow = false;
    // The window is what gets disabled, not the panel: the blend has to find the state through the
    // panel's frame.
    w.mEnabled = c.enabled;
    Panel& p = AddPanel(w, 50, 40, c.in);
    Paint(w);
    EXPECT_EQ(Window::BlendDisabledColor(&p.mFrame, c.in), c.out);
    const std::vector<Quad> quads = QuadsOf(w);
    const Quad* q = FindQuad(quads, Rectf(p.mFrame.rect[0], p.mFrame.rect[1], p.mFrame.rect[2], p.mFrame.rect[3]));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->color, uint32_t(c.out.r) | uint32_t(c.out.g) << 8 | uint32_t(c.out.b) << 16 | uint32_t(c.out.a) << 24);
    // A plain fill is a textured quad too. It samples the inner area of the "solid" glyph, which
    // is why backgrounds depend on that glyph.
    EXPECT_EQ(q->uv.p1.x, sAtlas->FindGlyph("solid")->innerTexCoords.p1.x);
  }
}

TEST_F(WindowDrawTest, DisabledTextIsDrawnAtATenthOfItsAlpha)
{
  for (const bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    Window& w = NewWindow(100, 100, 300, 100);
    w.enableShadow = false;
    Label& label = *w.AddChild<Label>();
    label.SetText("eee");
    label.SetTextColor(Colori(1, 2, 3, 255));
    label.mFrame.text->CompileText();
    w.mEnabled = enabled;
    Paint(w);
    int textQuads = 0;
    for (const Quad& q : QuadsOf(w)) {
      // Picks the text by red, green and blue, with alpha masked out since that is the value under
      // test. It also shows that disabled text keeps its colour, unlike a background, which is
      // blended.
      if ((q.color & 0xFFFFFFu) != 0x030201u) continue;
      ++textQuads;
      // 255 × 0.1 is 25.5, truncated to 25.
      EXPECT_EQ(q.color >> 24, enabled ? 255u : 25u);
    }
    EXPECT_EQ(textQuads, 3);
  }
}

TEST_F(WindowDrawTest, ShadowIsAFrameHighlightNineSliceInsideTheWindowEdge)
{
  // Inset and band are in pixels: 12 and 27 times the scale. The full band needs a height of 2 ×
  // (12 + 27) = 78 px at scale 1. At scale 2 the need is 156 px and 80 units give 160. A height of
  // 60 leaves 60 - 24 = 36 px between the insets, and half of that is the band of 18.
  struct Case
  {
    float scale;
    float w, h; // units
    float inset, band;
  } cases[] = {
    {1.0f, 200, 150, 12, 27},
    {2.0f, 100, 80, 24, 54},
    {1.0f, 200, 60, 12, 18}, // lower than 78 px: a narrower band
  };
  const UIGlyph* hl = sAtlas->FindGlyph("framehl");
  ASSERT_NE(hl, nullptr);
  const Rectf& t = hl->texCoords;
  // The glyph is cut at 35 % and 65 % of its width and height; the strips outside the cuts supply
  // the edges and corners.
  const float xA = t.p1.x + 0.35f * (t.p2.x - t.p1.x), xB = t.p1.x + 0.65f * (t.p2.x - t.p1.x);
  const float yA = t.p1.y + 0.35f * (t.p2.y - t.p1.y), yB = t.p1.y + 0.65f * (t.p2.y - t.p1.y);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "scale " << c.scale << " height " << c.h);
    sScale = c.scale;
    Window& w = NewWindow(100, 100, c.w, c.h);
    Paint(w);
    const auto& R = w.mFrame.rect;
    const float L = R[0] + c.inset, T = R[1] + c.inset, Rr = R[2] - c.inset, B = R[3] - c.inset, k = c.band;
    const std::vector<Quad> q = QuadsOf(w);
    // The shadow is recorded before everything else in the window, so its pieces are the first
    // eight quads.
    ASSERT_GE(q.size(), 8u);
    // Four edges, then four corners, with no centre piece. The top edge takes the glyph's lower
    // strip and the bottom edge its upper one, both flipped vertically, so that the glyph's border
    // still lies on the outside. The sides and corners are not mirrored.
    const Rectf want[8][2] = {
      {{L, T - k, Rr, T}, {xA, t.p2.y, xB, yB}},         {{L, B, Rr, B + k}, {xA, yA, xB, t.p1.y}},
      {{L - k, T, L, B}, {t.p1.x, yA, xA, yB}},          {{Rr, T, Rr + k, B}, {xB, yA, t.p2.x, yB}},
      {{L - k, T - k, L, T}, {t.p1.x, t.p1.y, xA, yA}},  {{Rr, T - k, Rr + k, T}, {xB, t.p1.y, t.p2.x, yA}},
      {{L - k, B, L, B + k}, {t.p1.x, yB, xA, t.p2.y}},  {{Rr, B, Rr + k, B + k}, {xB, yB, t.p2.x, t.p2.y}},
    };
    for (int i = 0; i < 8; ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(QuadIs(q[i], want[i][0]));
      EXPECT_TRUE(Same(q[i].uv, want[i][1]));
      // Black at alpha 0x80, about half opaque.
      EXPECT_EQ(q[i].color, 0x80000000u);
    }
    // At the full band the shadow reaches 15 × scale beyond the window, the clip's extent.
    if (c.band == 27.0f * c.scale) {
      // Piece 4 is the top-left corner: it starts at 12 - 27 = -15 px from the window's edge at
      // scale 1. The narrowed band of 18 reaches 6 px out, so that case is left out.
      EXPECT_FLOAT_EQ(q[4].rect.p1.x, R[0] - 15.0f * c.scale);
    }
  }
}

// A pointer of size 6 is six rows of 1 px below the window, from 12 px wide down to 2 px. A nearly
// opaque colour also gets a bar 2 px high over the window's bottom edge; alpha 250 has it and
// alpha 200 does not.
TEST_F(WindowDrawTest, PointerTriangleRowsAndBar)
{
  struct Case
  {
    uint8_t alpha;
    bool bar;
  } cases[] = {{255, true}, {250, true}, {200, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.alpha));
    Window& w = NewWindow(100, 100, 200, 100);
    w.enableShadow = false;
    w.pointerSize = 6.0f;
    w.pointerColor = Colori(10, 20, 30, c.alpha);
    Paint(w);
    const auto& R = w.mFrame.rect;
    const std::vector<Quad> q = QuadsOf(w);
    const size_t n = 6 + (c.bar ? 1 : 0);
    ASSERT_GE(q.size(), n);
    const float cx = (R[0] + R[2]) / 2, y0 = R[3];
    for (int i = 0; i < 6; ++i) {
      const float half = 6.0f - static_cast<float>(i);
      // Counted from the end of the list because the pointer is recorded last. Row 0 touches the
      // window and spans cx - 6 to cx + 6; row 5 spans cx - 1 to cx + 1.
      EXPECT_TRUE(QuadIs(q[q.size() - n + i], {cx - half, y0 + i, cx + half, y0 + i + 1}));
      EXPECT_EQ(q[q.size() - n + i].color >> 24, c.alpha);
    }
    if (c.bar) {
      EXPECT_TRUE(QuadIs(q.back(), {cx - 6, y0 - 2, cx + 6, y0}));
    }
  }
}

// With no shadow and no background the list holds nothing but the pointer, so its total size is
// the pointer's quad count. NaN and negative sizes have to give an empty list, and an enormous one
// has to end instead of recording rows without limit.
TEST_F(WindowDrawTest, PointerSizesThatAreNoSizeDrawNoPointer)
{
  struct Case
  {
    float size;
    size_t quads;
  } cases[] = {{std::numeric_limits<float>::quiet_NaN(), 0}, {-3.0f, 0}, {1e30f, 1025}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Window& w = NewWindow(100, 100, 200, 100);
    w.enableShadow = false;
    w.pointerSize = c.size;
    w.pointerColor = Colori(255, 255, 255, 255);
    Paint(w);
    // A huge pointer stops at its row bound (1,024 rows and the bar).
    EXPECT_EQ(QuadsOf(w).size(), c.quads);
  }
}

TEST_F(WindowDrawTest, TextsWiderThanTheirFrameAreCutWithDotsOrShrunk)
{
  // A font like the test font with a "." glyph (a copy of "e").
  Atlas dotted;
  // Copies the list of shared glyph pointers. The dot is then a new glyph object, so changing its
  // code point leaves the "e" of the suite's atlas as it is.
  dotted.glyphs = sAtlas->glyphs;
  auto dot = std::make_shared<UIGlyph>(*sFont->FindGlyph('e'));
  dot->codePoint = '.';
  dotted.glyphs.push_back(dot);
  UIFont withDot(0, 40, "Default", L"");
  withDot.SetGlyphsFromAtlas(dotted);

  enum Mode { Dots, NoDotGlyph, Shrink };
  float plainWidth = 0.0f; // of the first glyph quad, unscaled
  // The order matters: the NoDotGlyph pass measures plainWidth, which the Shrink pass compares
  // against.
  for (const Mode mode : {Dots, NoDotGlyph, Shrink}) {
    SCOPED_TRACE(mode);
    sFontOverride = mode == Dots ? &withDot : nullptr;
    Window& w = NewWindow(100, 100, 300, 100);
    w.enableShadow = false;
    Label& label = *w.AddChild<Label>();
    label.mFrame.SetMarginOverride(Vec2f(0, 0));
    label.mFrame.SetPaddingOverride(Vec2f(0, 0));
    label.mFrame.SetSize(Vec2f(30, 20), UISizeType::Units, UISizeType::Units);
    label.SetText("eeeeeeeeee");
    label.SetTextColor(Colori(1, 2, 3, 255));
    UIText& text = *label.mFrame.text;
    text.ellipsis = mode != Shrink;
    text.shrinkToFit = mode == Shrink;
    text.CompileText();
    Paint(w);
    // The premise of all three modes. Ten letters with an advance of 4.5 px come to about 45 px,
    // against a frame of 30.
    ASSERT_GT(text.size.x, 30.0f);
    const auto& R = label.mFrame.rect;
    std::vector<Quad> q;
    // Positions of the text quads in the full list. Four vertices per quad turn them into vertex
    // numbers for looking up the shader parameters.
    std::vector<size_t> at;
    const std::vector<Quad> all = QuadsOf(w);
    for (size_t i = 0; i < all.size(); ++i)
      if ((all[i].color & 0xFFFFFFu) == 0x030201u) {
        q.push_back(all[i]);
        at.push_back(i);
      }
    ASSERT_GE(q.size(), 3u);
    float right = 0.0f;
    switch (mode) {
    case Dots: {
      // The text stops 3 dot advances (0.5 × 9 px each) before the inner right edge.
      const float clipRight = R[0] + 30.0f - 13.5f;
      // The last three quads are the dots, so the loop stops before them and measures the letters
      // alone. They must end within 30 - 13.5 = 16.5 px of the frame's left edge.
      for (size_t i = 0; i + 3 < q.size(); ++i) right = std::max(right, q[i].rect.p2.x);
      EXPECT_LE(right, clipRight);
      // A glyph's quad is drawn larger than its ink by this margin, half the usable pixel range
      // cut to a whole number, so the dot's left edge lies that much before its bearing.
      const float pad = std::trunc(dot->GetUsablePxRange() / 2);
      for (int i = 0; i < 3; ++i) {
        const Quad& d = q[q.size() - 3 + i];
        // The dots' padded quads reach past the frame, whose clip cuts them on the right.
        EXPECT_FLOAT_EQ(d.rect.p1.x, clipRight + 4.5f * i + 0.5f * (dot->bearing.x - pad));
        EXPECT_EQ(d.uv.p1.x, dot->paddedTexCoords.p1.x);
        EXPECT_EQ(d.uv.p1.y, dot->paddedTexCoords.p1.y);
        EXPECT_EQ(w.drawList->params[0].at(4 * at[q.size() - 3 + i]), dot->GetParamWord(0, 0));
      }
      break;
    }
    case NoDotGlyph:
      // The plain text, cut only by the frame.
      for (const Quad& x : q) right = std::max(right, x.rect.p2.x);
      // Equality, not a bound: the letter at the edge must be cut exactly at the frame, not
      // dropped whole.
      EXPECT_FLOAT_EQ(right, R[2]);
      plainWidth = q[0].rect.p2.x - q[0].rect.p1.x;
      break;
    case Shrink: {
      // Every glyph stays in the frame: the shrunk text is centred on the area it fills.
      ASSERT_EQ(q.size(), 10u);
      float left = R[2];
      for (const Quad& x : q) {
        left = std::min(left, x.rect.p1.x);
        right = std::max(right, x.rect.p2.x);
      }
      EXPECT_NEAR(left - R[0], R[2] - right, 1.0f);
      // The shrink factor is the frame width over the width of the ink, not over the sum of the
      // advances.
      const float s = 30.0f / (text.inkMaxX - text.inkMinX);
      EXPECT_NEAR(q[0].rect.p2.x - q[0].rect.p1.x, plainWidth * s, 1e-3);
      break;
    }
    }
  }
  sFontOverride = nullptr;
}

// A square glyph keeps its shape in the fit modes: in a 40 × 20 frame it becomes 20 × 20, centred
// with (40 - 20) / 2 = 10 px on either side. Fit takes the side that limits it, so it matches
// FitHeight in the wide frame and FitWidth in the tall one.
TEST_F(WindowDrawTest, GlyphScaleModesPlaceTheGlyph)
{
  const UIGlyph* g = sAtlas->FindGlyph("cross"); // 16 × 16
  ASSERT_NE(g, nullptr);
  const Rectf& t = g->texCoords;
  // FrameStretch fills the frame with the glyph's middle part alone, between the same 35 % and 65
  // % cuts as the shadow's slices.
  const Rectf middle{t.p1.x + 0.35f * (t.p2.x - t.p1.x), t.p1.y + 0.35f * (t.p2.y - t.p1.y),
                     t.p1.x + 0.65f * (t.p2.x - t.p1.x), t.p1.y + 0.65f * (t.p2.y - t.p1.y)};
  struct Case
  {
    UITextureScaleMode mode;
    float w, h;
    Rectf at; // relative to the frame's top-left
    bool middle;
  } cases[] = {
    {UITextureScaleMode::Stretch, 40, 20, {0, 0, 40, 20}, false},
    {UITextureScaleMode::FitHeight, 40, 20, {10, 0, 30, 20}, false},
    {UITextureScaleMode::Fit, 40, 20, {10, 0, 30, 20}, false},
    {UITextureScaleMode::FitWidth, 20, 40, {0, 10, 20, 30}, false},
    {UITextureScaleMode::Fit, 20, 40, {0, 10, 20, 30}, false},
    {UITextureScaleMode::FrameStretch, 40, 20, {0, 0, 40, 20}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.mode) << " " << c.w << "x" << c.h);
    Window& w = NewWindow(100, 100, 200, 100);
    w.enableShadow = false;
    Panel& p = AddPanel(w, c.w, c.h, Colori(0, 0, 0, 0));
    p.mFrame.glyph = g;
    p.mFrame.glyphScaleMode = static_cast<uint8_t>(c.mode);
    p.mFrame.glyphColorShown = Colori(9, 8, 7, 255);
    Paint(w);
    const auto& R = p.mFrame.rect;
    const std::vector<Quad> q = QuadsOf(w);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_TRUE(QuadIs(q[0], {R[0] + c.at.p1.x, R[1] + c.at.p1.y, R[0] + c.at.p2.x, R[1] + c.at.p2.y}));
    EXPECT_TRUE(Same(q[0].uv, c.middle ? middle : g->innerTexCoords));
    EXPECT_EQ(q[0].color, 0xFF070809u);
  }
}

// The drop framing needs both the host naming this panel as target and the panel's own
// mDragHighlight; either one alone draws nothing. The selection framing is independent of it, so
// both can be present at once.
TEST_F(WindowDrawTest, DropTargetAndEditorSelectionEachGetAHighlightFraming)
{
  struct Case
  {
    bool target, dragHighlight, editorSelected;
    int framings;
  } cases[] = {{false, true, false, 0}, {true, true, false, 1}, {true, false, false, 0},
               {false, true, true, 1},  {true, true, true, 2}};
  const Colori& hover = Theme::Get().ButtonBgHover;
  const uint32_t word = uint32_t(hover.r) | uint32_t(hover.g) << 8 | uint32_t(hover.b) << 16 | uint32_t(hover.a) << 24;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.target << c.dragHighlight << c.editorSelected);
    Window& w = NewWindow(100, 100, 200, 100);
    w.enableShadow = false;
    // Room around the panel: the framing lies outside it, inside the window's clip.
    Panel& p = AddPanel(w, 50, 40, Colori(0, 0, 0, 0));
    p.mFrame.SetMarginOverride(Vec2f(10, 10));
    p.SetRounding(4.0f);
    p.mDragHighlight = c.dragHighlight;
    p.mSelected = c.editorSelected;
    sEditorOpen = c.editorSelected;
    sDropTarget = c.target ? &p : nullptr;
    Paint(w);
    int pieces = 0;
    for (const Quad& x : QuadsOf(w)) pieces += x.color == word;
    // One framing is a nine-slice without its centre, eight quads, so two framings add up to 16 in
    // the same colour.
    EXPECT_EQ(pieces, 8 * c.framings);
  }
}

TEST_F(WindowDrawTest, AWidgetsOwnDrawingFollowsItsBackgroundAndAMissingTextureIsSkipped)
{
  Window& w = NewWindow(100, 100, 200, 100);
  w.enableShadow = false;
  auto& p = *w.AddChild<CustomPanel>();
  p.mFrame.SetMarginOverride(Vec2f(0, 0));
  p.mFrame.SetSize(Vec2f(50, 40), UISizeType::Units, UISizeType::Units);
  p.mFrame.bgColor = Colori(255, 0, 0, 255);
  // A freshly generated id belongs to no asset. The frame has a texture set but none can be found,
  // and the count of two quads below shows that nothing is recorded in its place.
  p.texture.texture.mId = Guid::Generate();
  Paint(w);
  EXPECT_EQ(p.calls, 1);
  const auto& R = p.mFrame.rect;
  const std::vector<Quad> q = QuadsOf(w);
  ASSERT_EQ(q.size(), 2u);
  EXPECT_TRUE(QuadIs(q[0], {R[0], R[1], R[2], R[3]}));
  EXPECT_TRUE(QuadIs(q[1], {R[0] + 1, R[1] + 1, R[0] + 2, R[1] + 2}));
  // A hidden widget draws nothing, its own drawing included.
  p.SetVisible(false);
  Paint(w);
  EXPECT_EQ(p.calls, 1);
  EXPECT_TRUE(QuadsOf(w).empty());
}

TEST_F(WindowDrawTest, ACleanWindowKeepsItsListAndCountsItsTriangles)
{
  Window& w = NewWindow(100, 100, 200, 100);
  AddPanel(w, 50, 40, Colori(255, 0, 0, 255));
  Paint(w);
  // The first build records everything and clears both dirty flags; the next builds depend on that
  // clean state.
  EXPECT_TRUE(w.redrawn && w.fullRedraw && !w.layoutDirty && !w.redrawDirty);
  const uint64_t t = w.contentTriangles;
  ASSERT_GT(t, 0u);
  EXPECT_EQ(t, w.drawList->indices.size() / 3);
  EXPECT_EQ(w.trianglesBuilt, t);
  EXPECT_EQ(w.drawCommands, w.drawList->GetCommandCount());
  const uint32_t version = w.drawList->indicesVersion;

  // This counter adds up over builds and is not reset by them, so it is zeroed here. The skipped
  // build adds the window's t triangles, and the one with frame buffers adds 2 more, the two
  // triangles of one quad.
  w.trianglesDrawn = 0;
  w.BuildDrawList();
  EXPECT_FALSE(w.redrawn);
  // The version changes when a list is recorded again, so an equal version proves that the old
  // list was kept.
  EXPECT_EQ(w.drawList->indicesVersion, version);
  EXPECT_EQ(w.trianglesDrawn, t);
  // With frame buffers the composite quad is all that is counted.
  sFrameBuffers = true;
  w.BuildDrawList();
  EXPECT_EQ(w.trianglesDrawn, t + 2);
  sFrameBuffers = false;

  // A paint change re-records without a full redraw.
  w.InvalidatePaint();
  w.BuildDrawList();
  EXPECT_TRUE(w.redrawn);
  EXPECT_FALSE(w.fullRedraw);
  EXPECT_NE(w.drawList->indicesVersion, version);
  EXPECT_EQ(w.contentTriangles, t);
}

// Everything filled with a flat colour goes missing together, while the shadow and the text, which
// sample other glyphs, stay: eight quads and one letter.
TEST_F(WindowDrawTest, WithoutTheSolidGlyphBackgroundBorderAndPointerAreSkipped)
{
  sNoSolid = true;
  Window& w = NewWindow(100, 100, 200, 100);
  w.pointerSize = 6.0f;
  w.pointerColor = Colori(255, 255, 255, 255);
  w.borders = "tblr";
  Panel& p = AddPanel(w, 50, 40, Colori(255, 0, 0, 255));
  p.mFrame.borderColor = p.mFrame.borderColorShown = Colori(0, 255, 0, 255);
  Label& label = *w.AddChild<Label>();
  label.SetText("e");
  label.mFrame.text->CompileText();
  Paint(w);
  // The shadow (its own glyph) and the text's glyph are all that is drawn.
  const std::vector<Quad> q = QuadsOf(w);
  ASSERT_EQ(q.size(), 9u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(q[i].color, 0x80000000u);
  // Comparing a rectangle with itself fails only if a coordinate is NaN.
  EXPECT_TRUE(QuadIs(q[8], q[8].rect));
  EXPECT_GE(q[8].rect.p1.x, label.mFrame.rect[0]);

  // Without "framehl" there is no shadow, and a highlight framing says why it is missing.
  sNoSolid = false;
  sNoFrameHighlight = true;
  sEditorOpen = true;
  p.mSelected = true;
  // Created after the first paint, so it holds the lines of the second one alone.
  ke::test::LogCapture log;
  // The switches and mSelected are plain variables that notify nobody, so the window is marked for
  // a new recording by hand.
  w.InvalidateLayout();
  Paint(w);
  const std::vector<Quad> q2 = QuadsOf(w);
  for (const Quad& x : q2) EXPECT_NE(x.color, 0x80000000u);
  int lines = 0;
  for (const ke::test::LogLine& l : log.Lines())
    lines += l.text == "Window::DrawNiceFraming: no glyph frame highlight" && l.level == spdlog::level::err;
  // One message for the whole framing, not one for each of its eight pieces.
  EXPECT_EQ(lines, 1);
}

// A border is a single quad over the whole frame with a hole cut into it. Negative widths count as
// 1 px, zero means no border, and 0.2 is raised to 1 px. A width of 3 at scale 2 gives 6 px, and
// 100 is capped at 20 px, half the shorter side of the 60 × 40 frame.
TEST_F(WindowDrawTest, BorderWidthsGoToTheHoleOfTheBorderQuad)
{
  struct Case
  {
    float width;
    float scale;
    float px; // 0: no border quad
  } cases[] = {{-1.0f, 1.0f, 1.0f}, {0.0f, 1.0f, 0.0f}, {0.2f, 1.0f, 1.0f},
               {3.0f, 2.0f, 6.0f},  {100.0f, 1.0f, 20.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "width " << c.width << " scale " << c.scale);
    sScale = c.scale;
    Window& w = NewWindow(100, 100, 200, 100);
    w.enableShadow = false;
    Panel& p = AddPanel(w, 60, 40, Colori(0, 0, 0, 0));
    p.mFrame.borderWidth = c.width;
    p.mFrame.borderColor = p.mFrame.borderColorShown = Colori(0, 255, 0, 255);
    Paint(w);
    const auto& R = p.mFrame.rect;
    const std::vector<Quad> q = QuadsOf(w);
    std::vector<size_t> border;
    for (size_t i = 0; i < q.size(); ++i)
      if (q[i].color == 0xFF00FF00u) border.push_back(i);
    if (c.px == 0.0f) {
      EXPECT_TRUE(border.empty());
      continue;
    }
    ASSERT_EQ(border.size(), 1u);
    EXPECT_TRUE(QuadIs(q[border[0]], {R[0], R[1], R[2], R[3]}));
    // The draw of that quad names a record whose hole is the frame shrunk by the width.
    const UIMesh& mesh = *w.drawList->mesh;
    // A quad takes six indices, so quad n starts at index 6n. The draw command whose index range
    // holds that start is the one that painted the border.
    const uint32_t first = static_cast<uint32_t>(border[0] * 6);
    const UIDrawCommand* draw = nullptr;
    for (const UIDrawCommand& cmd : mesh.commands)
      if (cmd.kind == UIDrawCommand::kDraw && cmd.firstIndex <= first && first < cmd.firstIndex + cmd.indexCount)
        draw = &cmd;
    ASSERT_NE(draw, nullptr);
    const ClipRecord& rec = mesh.clipRecords.at(draw->clipIndex);
    ASSERT_TRUE(rec.hasHole);
    // The hole's z and w are half its width and height. At width 3 and scale 2 the frame is 120 ×
    // 80 px, giving 60 - 6 = 54 and 40 - 6 = 34. At the cap of 20 px the half height is 0, so the
    // hole closes.
    EXPECT_FLOAT_EQ(rec.hole.bounds.z, (R[2] - R[0]) / 2 - c.px);
    EXPECT_FLOAT_EQ(rec.hole.bounds.w, std::max((R[3] - R[1]) / 2 - c.px, 0.0f));
  }
}

TEST_F(WindowDrawTest, BorderLettersDrawEachLineOnceOnEveryWindowFrame)
{
  Window& w = NewWindow(100, 100, 200, 100);
  w.enableShadow = false;
  // The second "t" must not draw the top line twice, and "x" names no side and is ignored. Two
  // lines on two frames make the four expected below.
  w.borders = "tbtx";
  Paint(w);
  const Colori& c = Theme::Get().InputBorder;
  const uint32_t word = uint32_t(c.r) | uint32_t(c.g) << 8 | uint32_t(c.b) << 16 | uint32_t(c.a) << 24;
  std::vector<Rectf> lines;
  for (const Quad& q : QuadsOf(w))
    if (q.color == word) lines.push_back(q.rect);
  // The content frame's lines (a child, drawn first), then the window frame's; the header
  // is hidden.
  const auto& R = w.mFrame.rect;
  const auto& C = w.contentFrame->rect;
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(Same(lines[0], {C[0], C[1], C[2], C[1] + 1}));
  EXPECT_TRUE(Same(lines[1], {C[0], C[3] - 1, C[2], C[3]}));
  EXPECT_TRUE(Same(lines[2], {R[0], R[1], R[2], R[1] + 1}));
  EXPECT_TRUE(Same(lines[3], {R[0], R[3] - 1, R[2], R[3]}));
}

TEST_F(WindowDrawTest, TransformedFramesAndNestedWindowsReuseTheirLists)
{
  Window& w = NewWindow(100, 100, 300, 200);
  w.enableShadow = false;
  Panel& faded = AddPanel(w, 50, 40, Colori(255, 0, 0, 255));
  // An opacity below 1 gives the frame a draw list of its own, which is merged into the window's
  // list and can be reused while it stays clean.
  faded.mFrame.SetOpacity(0.5f);
  Panel& host = AddPanel(w, 100, 80, Colori(0, 0, 0, 0));
  auto* nested = static_cast<Window*>(host.AddByType(Window::kType));
  nested->SetHeader(false);
  nested->enableShadow = false;
  nested->mFrame.SetSize(Vec2f(60, 50), UISizeType::Units, UISizeType::Units);
  nested->mFrame.bgColor = Colori(0, 0, 255, 255);
  Paint(w);
  ASSERT_NE(faded.mFrame.drawList, nullptr);
  ASSERT_NE(nested->drawList, nullptr);
  const auto& F = faded.mFrame.rect;
  const std::vector<Quad> first = QuadsOf(w);
  const Quad* red = FindQuad(first, {F[0], F[1], F[2], F[3]});
  ASSERT_NE(red, nullptr);
  EXPECT_EQ(red->color, 0x7F0000FFu); // alpha 255 × 0.5, truncated
  const auto& N = nested->mFrame.rect;
  const Quad* blue = FindQuad(first, {N[0], N[1], N[2], N[3]});
  ASSERT_NE(blue, nullptr);
  EXPECT_EQ(blue->color, 0xFFFF0000u);
  // Versions of the two inner lists after the first paint; the builds below are judged by which of
  // them has moved.
  const uint32_t cacheVersion = faded.mFrame.drawList->indicesVersion;
  const uint32_t nestedVersion = nested->drawList->indicesVersion;
  const size_t quads = first.size();

  // A paint change elsewhere: the clean cache and the unchanged nested window are merged again.
  w.redrawDirty = true;
  w.BuildDrawList();
  EXPECT_EQ(faded.mFrame.drawList->indicesVersion, cacheVersion);
  EXPECT_EQ(nested->drawList->indicesVersion, nestedVersion);
  // Zero build time: the nested window skipped its recording in this pass, although its quads
  // still appear in the outer list.
  EXPECT_EQ(nested->buildSeconds, 0.0);
  EXPECT_EQ(QuadsOf(w).size(), quads);
  // A layout change re-records the cache; the nested window still decides by itself.
  w.layoutDirty = true;
  w.BuildDrawList();
  // A new layout may have moved the frame, so its cached quads cannot be reused. The nested window
  // has dirty flags of its own, which this change does not touch.
  EXPECT_NE(faded.mFrame.drawList->indicesVersion, cacheVersion);
  EXPECT_EQ(nested->drawList->indicesVersion, nestedVersion);
  EXPECT_EQ(QuadsOf(w).size(), quads);
}

} // namespace
} // namespace ke::ui
