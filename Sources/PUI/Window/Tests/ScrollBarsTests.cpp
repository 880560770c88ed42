// Scroll bars: the frame tree they build and give back, the offset range, the animation,
// the wheel and the bar presses, and a scrolled window laid out end to end.
#include "PUI/Widget/Tests/WidgetTestUtil.h"

#include "PUI/Widget/ScrollBars.h"
#include "PUI/Window/UILayout.h"

#include <gtest/gtest.h>

namespace ke::ui {
namespace {

// Drives a ScrollBars on a bare host frame with no window around it, so the tests supply the sizes
// that a layout pass would measure.
class ScrollBarsTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { test::RegisterTypesOnce(); }
  void SetUp() override
  {
    bars = std::make_unique<ScrollBars>(&host);
    bars->SetAxes(false, true);
    View(Vec2f(100, 100), Vec2f(100, 300));
  }
  // Stands in for measuring: Layout() reads both sizes from scrollFrame, so they must be set
  // before it runs.
  void View(Vec2f view, Vec2f content)
  {
    bars->scrollFrame->innerSize = view;
    bars->scrollFrame->contentExtent = content;
    bars->Layout();
  }
  // Declared before bars, which is built on its address, so that it is destroyed after them.
  UIFrame host;
  std::unique_ptr<ScrollBars> bars;
};

TEST_F(ScrollBarsTest, OffsetsStayInTheContentRange)
{
  EXPECT_EQ(bars->maxOffset, Vec2f(0, 200));
  // The thumb takes the view's share of the bar: 100 × 100 / 300 = 33.3.
  EXPECT_NEAR(bars->vThumb->size.y, 100.0f / 3.0f, 1e-4);
  EXPECT_TRUE(bars->vBar->visible);
  EXPECT_FALSE(bars->hBar->visible);
  struct Case
  {
    float set, offset;
  };
  // Offset and target are clamped together to 0..200, so no animation is left pending. The last
  // case leaves 120 for the next step.
  for (const Case& c : {Case{500, 200}, Case{-5, 0}, Case{120, 120}}) {
    bars->SetOffsetY(c.set);
    EXPECT_EQ(bars->offset.y, c.offset) << c.set;
    EXPECT_EQ(bars->target.y, c.offset) << c.set;
  }
  // A smaller content lowers the offset and hides the bar.
  View(Vec2f(100, 100), Vec2f(100, 150));
  // The new maximum is 150 - 100 = 50, which pulls the old 120 down.
  EXPECT_EQ(bars->offset.y, 50);
  View(Vec2f(100, 100), Vec2f(100, 80));
  EXPECT_EQ(bars->maxOffset.y, 0);
  EXPECT_FALSE(bars->vBar->visible);
}

TEST_F(ScrollBarsTest, AnimationStepsAndSnaps)
{
  // Only the target moves here; the offset follows in Animate().
  bars->ScrollToY(100);
  EXPECT_EQ(bars->offset.y, 0);
  EXPECT_TRUE(bars->Animate(0.016f));
  EXPECT_FLOAT_EQ(bars->offset.y, 24.0f); // max(140 × dt, 15 × dt × 100)
  // With 0.4 left, even the slower step of 140 × 0.016 = 2.24 would overshoot, so the offset lands
  // on the target. That call still returns true; the next has nothing to move.
  bars->offset.y = 99.6f;
  EXPECT_TRUE(bars->Animate(0.016f));
  EXPECT_EQ(bars->offset.y, 100.0f);
  EXPECT_FALSE(bars->Animate(0.016f));
}

TEST_F(ScrollBarsTest, WheelCarriesFractionsAndLeavesTheEndsToAncestors)
{
  // Each event is less than a pixel yet counts as handled; the fractions add up to 5 × 0.4 = 2.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(bars->OnMouseWheel(Vec2f(0, -0.4f), true));
  EXPECT_EQ(bars->offset.y, 2);

  // With false the wheel moves the target, 2 + 30 = 32, and leaves the offset to the animation.
  EXPECT_TRUE(bars->OnMouseWheel(Vec2f(0, -30), false));
  EXPECT_EQ(bars->target.y, 32);
  bars->SetOffsetY(200);
  EXPECT_FALSE(bars->OnMouseWheel(Vec2f(0, -30), false)); // at the bottom already
  EXPECT_FALSE(bars->OnMouseWheel(Vec2f(-30, 0), false)); // no horizontal scrolling
}

TEST_F(ScrollBarsTest, BarPressesPageAndThumbsDrag)
{
  // Placed by hand, spanning y 0 to 33. The press at 60 falls below it and pages by one view
  // height, 100.
  bars->vThumb->rect = {0, 0, 16, 33};
  bars->OnPressStart(bars->vBar, Vec2f(5, 60));
  EXPECT_EQ(bars->target.y, 100);
  EXPECT_EQ(bars->offset.y, 0); // smoothly

  // In the thin style a press within the thumb's span on the bar drags.
  bars->SetStyle(1);
  bars->OnPressStart(bars->vBar, Vec2f(5, 10));
  EXPECT_TRUE(GetUIHost().Pointer().mScrollThumbDrag.y);
  bars->OnMouseMove(bars->vBar, Vec2f(5, 20));
  EXPECT_EQ(bars->offset.y, 30); // content ÷ view × 10 pixels
  // The drag flag lives in the host's pointer state, outside the fixture, so it has to be cleared
  // here.
  bars->OnPressEnd();
  EXPECT_FALSE(GetUIHost().Pointer().mScrollThumbDrag.y);
}

TEST_F(ScrollBarsTest, ScrolledWindowGivesItsChildrenBack)
{
  auto w = std::make_shared<Window>();
  w->mSelf = w;
  Label* a = w->AddChild<Label>();
  Label* b = w->AddChild<Label>();
  w->contentFrame->SetPaddingOverride(Vec2f(4, 4));
  w->SetScrollY(true);
  ScrollBars* made = w->scrollBars.get();
  ASSERT_NE(made, nullptr);
  EXPECT_TRUE(made->enabledY && !made->enabledX);
  EXPECT_EQ(w->GetContentFrame(), made->scrollFrame);
  EXPECT_EQ(a->mFrame.parent, made->scrollFrame);
  EXPECT_EQ(made->scrollFrame->padding, Vec2f(4, 4));
  w->SetScrollX(true);
  EXPECT_EQ(w->scrollBars.get(), made);
  EXPECT_TRUE(made->enabledX);
  // A style set on the window restyles the bars it already has.
  w->SetScrollBarStyle(1);
  EXPECT_EQ(made->style, 1);
  w->SetScrollX(false);
  w->SetScrollY(false);
  // The bars are gone once both axes are off, so made must not be used from here on.
  EXPECT_EQ(w->scrollBars, nullptr);
  EXPECT_EQ(w->contentFrame->children, (std::vector<UIFrame*>{&a->mFrame, &b->mFrame}));
  EXPECT_EQ(a->mFrame.parent, w->contentFrame);
  EXPECT_EQ(w->contentFrame->padding, Vec2f(4, 4));
  test::DestroyTop(*w);
}

TEST_F(ScrollBarsTest, LayoutShiftsTheScrolledContent)
{
  auto w = std::make_shared<Window>();
  w->mSelf = w;
  w->mFrame.SetSize(Vec2f(200, 166), UISizeType::Units, UISizeType::Units);
  w->mFrame.SetMarginOverride(Vec2f(0, 0));
  Panel* tall = w->AddChild<Panel>();
  tall->mFrame.SetSize(Vec2f(100, 300), UISizeType::Units, UISizeType::Units);
  tall->mFrame.SetMarginOverride(Vec2f(0, 0));
  w->SetScrollY(true);
  const LayoutContext ctx = LayoutContext::ForScreen(1000, 800);
  LayoutWindowFrame(ctx, w->mFrame);
  // 300 - 200 leaves a view 100 high; the other 66 units of the window lie around it.
  EXPECT_EQ(w->scrollBars->maxOffset.y, 200);
  // The first pass had to set the range, or 50 would be clamped; the second pass turns the offset
  // into the child's position.
  w->scrollBars->SetOffsetY(50);
  LayoutWindowFrame(ctx, w->mFrame);
  EXPECT_EQ(tall->mFrame.relPos.y, -50);
  test::DestroyTop(*w);
}

} // namespace
} // namespace ke::ui
