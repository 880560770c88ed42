// The layout passes over small frame trees with explicit sizes: Percent shares that add
// up, far-edge anchoring, justification, wrapping, ByContent parents, the screen cut, and a
// frame sized by its laid-out text.
#include "PUI/Window/UILayout.h"

#include "PUI/UIEnums.h"
#include "PUI/Widget/UIFrame.h"

#include <gtest/gtest.h>

namespace ke::ui {
namespace {

// These values go straight into the uint8_t fields sizeTypeX and sizeTypeY, so they have to agree
// with the numbering the layout uses for its size types.
constexpr uint8_t kUnits = 0, kPercent = 1, kByContent = 2;

// A frame with override margin and padding of zero unless given.
void Shape(UIFrame& f, Vec2f size, uint8_t sx, uint8_t sy, Vec2f padding = Vec2f(0, 0), Vec2f margin = Vec2f(0, 0))
{
  f.size = size;
  f.sizeTypeX = sx;
  f.sizeTypeY = sy;
  f.padding = padding;
  // The override modes make the frame take the padding and margin given here. Otherwise default
  // spacing could shift the exact coordinates the tests compare.
  f.paddingMode = static_cast<uint8_t>(UIPropertyMode::Override);
  f.margin = margin;
  f.marginMode = static_cast<uint8_t>(UIPropertyMode::Override);
}

// The root has no shape of its own at first, so each test calls Shape on it before Layout.
struct Tree
{
  UIFrame root;
  // A null parent means the root. Each child goes through Shape, so it starts with zero padding
  // and margin.
  UIFrame* Add(Vec2f size, uint8_t sx = kUnits, uint8_t sy = kUnits, UIFrame* parent = nullptr)
  {
    UIFrame* f = (parent ? parent : &root)->AddChildFrame();
    Shape(*f, size, sx, sy);
    return f;
  }
  // Runs the whole pass from the root on a w × h screen. The results are read back from relPos,
  // pixelSize and rect of the frames, so nothing is worth checking before this call.
  void Layout(float scale = 1.0f, float w = 1000, float h = 800)
  {
    LayoutWindowFrame(LayoutContext::ForScreen(w, h, scale), root);
  }
};

TEST(UILayout, PercentWidthsShareTheFreeWidthAndAddUp)
{
  struct Case
  {
    const char* name;
    std::vector<float> percents;
    std::vector<float> widths;
  };
  // Three shares of 33.33 px have their edges near 33, 67 and 100, so the whole-pixel widths 33,
  // 34, 33 fill the parent, where rounding each share alone would give 99. Two of 60 % exceed 100
  // and shrink by 100 / 120 to 50 px each. 50 and 25 stay below 100, so they are not stretched and
  // 25 px remain free.
  const Case cases[] = {
      {"three thirds", {33.33f, 33.33f, 33.33f}, {33, 34, 33}},
      {"two of 60 %", {60, 60}, {50, 50}},
      {"a half and a quarter", {50, 25}, {50, 25}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    Shape(t.root, Vec2f(100, 50), kUnits, kUnits);
    std::vector<UIFrame*> items;
    for (float p : c.percents) items.push_back(t.Add(Vec2f(p, 20), kPercent, kUnits));
    t.Layout();
    // The expected left edge is the sum of the widths before it, so a gap or an overlap of a
    // single pixel between neighbours fails.
    float x = 0;
    for (size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(items[i]->pixelSize.x, c.widths[i]) << i;
      EXPECT_EQ(items[i]->relPos.x, x) << i;
      x += c.widths[i];
    }
  }
}

TEST(UILayout, FixedChildrenAnchorNegativePositionsToTheFarEdge)
{
  for (float scale : {1.0f, 2.0f}) {
    for (bool keep : {false, true}) {
      SCOPED_TRACE(testing::Message() << "scale " << scale << " keepNegativePos " << keep);
      Tree t;
      Shape(t.root, Vec2f(200, 100), kUnits, kUnits);
      UIFrame* f = t.Add(Vec2f(20, 10));
      f->posType = static_cast<uint8_t>(UIPosType::Fixed);
      f->pos = Vec2f(-10, -10);
      f->keepNegativePos = keep;
      t.Layout(scale);
      // At scale 2 the parent is 400 × 200 and the frame 40 × 20. The position -10 becomes 20 px
      // inward from the far edges, giving (400 - 40 - 20, 200 - 20 - 20) = (340, 160). With
      // keepNegativePos it stays a plain offset of (-20, -20).
      const float pw = 200 * scale, ph = 100 * scale, w = 20 * scale, h = 10 * scale;
      if (keep) {
        EXPECT_EQ(f->relPos, Vec2f(-10 * scale, -10 * scale));
      } else {
        EXPECT_EQ(f->relPos, Vec2f(pw - w - 10 * scale, ph - h - 10 * scale));
      }
    }
  }
}

TEST(UILayout, JustificationAndAlignmentOfALine)
{
  // The item leaves 80 px free in x: Center puts half of that before it, End all of it, and
  // SpaceAround also half, since there is only one item. SpaceBetween has no second item to push
  // away and acts like Start. The expected y is 0 in each case because alignment works within the
  // line, and the single item is as high as its line.
  struct Case
  {
    UIJustify justify;
    UIAlign align;
    float x, y;
  };
  // One 20 × 10 item in a 100 × 40 parent.
  const Case cases[] = {
      {UIJustify::Start, UIAlign::Start, 0, 0},
      {UIJustify::Center, UIAlign::Center, 40, 0},
      {UIJustify::End, UIAlign::End, 80, 0},
      {UIJustify::SpaceBetween, UIAlign::Start, 0, 0},
      {UIJustify::SpaceAround, UIAlign::Start, 40, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.justify));
    Tree t;
    Shape(t.root, Vec2f(100, 40), kUnits, kUnits);
    t.root.justifyContent = static_cast<uint8_t>(c.justify);
    t.root.alignItems = static_cast<uint8_t>(c.align);
    UIFrame* f = t.Add(Vec2f(20, 10));
    t.Layout();
    EXPECT_EQ(f->relPos, Vec2f(c.x, c.y));
  }

  // Items of one line align within the line's height.
  Tree t;
  Shape(t.root, Vec2f(100, 40), kUnits, kUnits);
  t.root.alignItems = static_cast<uint8_t>(UIAlign::Center);
  UIFrame* tall = t.Add(Vec2f(20, 30));
  UIFrame* flat = t.Add(Vec2f(20, 10));
  UIFrame* stretched = t.Add(Vec2f(20, 10));
  stretched->alignSelf = static_cast<uint8_t>(UIAlign::Stretch);
  t.Layout();
  EXPECT_EQ(tall->relPos, Vec2f(0, 0));
  EXPECT_EQ(flat->relPos, Vec2f(20, 10));
  EXPECT_EQ(stretched->pixelSize.y, 30);
}

TEST(UILayout, WrapMovesAnItemToTheNextLineAndHiddenOverflows)
{
  for (UIOverflow overflow : {UIOverflow::Wrap, UIOverflow::Hidden}) {
    SCOPED_TRACE(static_cast<int>(overflow));
    Tree t;
    Shape(t.root, Vec2f(100, 100), kUnits, kUnits);
    t.root.overflow = static_cast<uint8_t>(overflow);
    // 60 + 5 + 60 = 125 does not fit into 100. With Wrap the second item starts a new line at 20 +
    // 4 = 24, using the vertical gap. With Hidden it stays on the line at 60 + 5 = 65 and runs
    // past the edge.
    t.root.gap = Vec2f(5, 4);
    UIFrame* a = t.Add(Vec2f(60, 20));
    UIFrame* b = t.Add(Vec2f(60, 30));
    t.Layout();
    EXPECT_EQ(a->relPos, Vec2f(0, 0));
    if (overflow == UIOverflow::Wrap) EXPECT_EQ(b->relPos, Vec2f(0, 24));
    else EXPECT_EQ(b->relPos, Vec2f(65, 0));
  }
}

TEST(UILayout, ByContentParentsAndTheScreenCut)
{
  // A window frame sized by its content; a Percent child inside it counts as ByContent.
  Tree t;
  Shape(t.root, Vec2f(0, 0), kByContent, kByContent, Vec2f(4, 2));
  // A percentage of a parent that itself waits for its content would be circular, so this child
  // takes the 40 × 10 of its own child. The root adds its padding on both sides: 4 + 40 + 4 = 48
  // and 2 + 10 + 2 = 14.
  UIFrame* pct = t.Add(Vec2f(50, 50), kPercent, kByContent);
  UIFrame* inner = t.Add(Vec2f(40, 10), kUnits, kUnits, pct);
  UIFrame* hidden = t.Add(Vec2f(500, 500));
  hidden->visible = false;
  // An arbitrary rect that must survive the pass: a hidden frame is neither placed nor counted, or
  // its 500 × 500 would show in the root's size.
  hidden->rect = {1, 2, 3, 4};
  t.Layout();
  EXPECT_EQ(pct->pixelSize, Vec2f(40, 10));
  EXPECT_EQ(inner->rect, (std::array<float, 4>{4, 2, 44, 12}));
  EXPECT_EQ(t.root.pixelSize, Vec2f(48, 14));
  EXPECT_EQ(hidden->rect, (std::array<float, 4>{1, 2, 3, 4}));

  // A window larger than the screen is cut to it, and kept inside it.
  Tree big;
  Shape(big.root, Vec2f(0, 0), kByContent, kByContent);
  big.Add(Vec2f(3000, 50));
  big.root.posType = static_cast<uint8_t>(UIPosType::Fixed);
  // Cut to 1000 px, the window would still reach from 200 to 1200, so x moves back to 0. In y it
  // ends at 150, well within 800, and keeps its 100.
  big.root.pos = Vec2f(200, 100);
  big.Layout(1.0f, 1000, 800);
  EXPECT_EQ(big.root.pixelSize, Vec2f(1000, 50));
  EXPECT_EQ(big.root.rect, (std::array<float, 4>{0, 100, 1000, 150}));
}

TEST(UILayout, PercentHeightsShareTheFreeHeightAcrossLines)
{
  Tree t;
  Shape(t.root, Vec2f(100, 100), kUnits, kUnits);
  UIFrame* fixed = t.Add(Vec2f(100, 20));
  // endLine closes the line after this frame, so the three frames stack. The fixed one leaves 100
  // - 20 = 80 px, of which each 50 % share takes 40, and the last starts at 20 + 40 = 60.
  fixed->endLine = true;
  UIFrame* half = t.Add(Vec2f(100, 50), kUnits, kPercent);
  half->endLine = true;
  UIFrame* rest = t.Add(Vec2f(100, 50), kUnits, kPercent);
  t.Layout();
  EXPECT_EQ(half->pixelSize.y, 40);
  EXPECT_EQ(rest->pixelSize.y, 40);
  EXPECT_EQ(rest->relPos.y, 60);
}

} // namespace
} // namespace ke::ui

#include "PUI/Atlas.h"
#include "PUI/UIGlyph.h"
#include "PUI/UIText.h"
#include "PUI/UITextLayout.h"

namespace ke::ui {
namespace {

// Glyphs of a 40-px font advancing 10 px (5 for a space), 8 × 10 at bearing (1, -10).
struct TextFont
{
  Atlas atlas;
  std::unique_ptr<UIFont> font;
  TextFont()
  {
    atlas.size = {64, 64};
    for (uint32_t c = 32; c < 127; ++c) {
      UIGlyph* g = atlas.AddGlyph();
      g->name = "T";
      g->codePoint = c;
      g->advance = c == ' ' ? 5.0f : 10.0f;
      g->size = c == ' ' ? Vec2i{0, 0} : Vec2i{8, 10};
      g->bearing = {1.0f, -10.0f};
      g->descendY = -4.0f;
      g->mode = UIGlyph::kModeDistanceField;
      g->pxRange = 8.0f;
    }
    // Called once all glyphs are in, and before the font takes its glyphs from the atlas.
    atlas.FinishLoad();
    font = std::make_unique<UIFont>(0, 40, "T", L"");
    font->SetGlyphsFromAtlas(atlas);
  }
};
// GetFont dereferences this without a check, so it must point to a live TextFont for as long as
// the host is installed.
TextFont* gTextFont = nullptr;

struct TextFontHost : UITextLayoutHost
{
  const UIFont* GetFont(UITextFontKind) const override { return gTextFont->font.get(); }
};

TEST(UILayout, AFrameSizedByItsTextTakesTheLaidOutSize)
{
  TextFont font;
  gTextFont = &font;
  InstallTextLayout();
  TextFontHost host;
  InstallUITextLayoutHost(&host);

  Tree t;
  Shape(t.root, Vec2f(0, 0), kByContent, kByContent);
  UIFrame* label = t.Add(Vec2f(0, 0), kByContent, kByContent);
  Shape(*label, Vec2f(0, 0), kByContent, kByContent, Vec2f(4, 2));
  label->text = std::make_unique<UIText>(label);
  // Equal to the font's own 40 px, so the advances apply unscaled: 4 × 10 + 5 = 45.
  label->text->pxSize = 40.0f;
  label->text->SetText("ab cd");
  t.Layout(); // lays the text out
  const Vec2f ts = label->text->GetSize();
  EXPECT_EQ(ts.x, 45.0f) << "four glyphs and a space";
  EXPECT_GT(ts.y, 0.0f);
  EXPECT_EQ(label->pixelSize, Vec2f(45 + 8, ts.y + 4)) << "the text plus the padding on both sides";
  EXPECT_EQ(t.root.pixelSize, label->pixelSize) << "and the window around it";

  // The host goes first, because its GetFont would follow the pointer that is cleared next.
  RemoveUITextLayoutHost(&host);
  gTextFont = nullptr;
}

} // namespace
} // namespace ke::ui
