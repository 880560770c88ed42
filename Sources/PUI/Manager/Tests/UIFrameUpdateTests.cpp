// The late update and the touch gestures: the order of its steps, the editor flag, the
// definitions refresh on a new asset count, the long-press timing, the pan threshold and
// direction rule, the fling's release speeds, decay, end stops and step cap.
#include "PUI/Manager/UI.h"

#include "PUI/Widget/ScrollBars.h"
#include "PUI/Widget/Tests/WidgetTestUtil.h"

#include "Core/Asset/Assets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace ke::ui {
namespace {

class UIFrameUpdateTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { test::RegisterTypesOnce(); }
  void SetUp() override
  {
    ui = std::make_unique<UI>(nullptr);
    ui->mNow = [this] { return now; };
    ui->Platform().mSetSystemCursor = [](int) {};
    list = ui->CreateWindow("list");
    list->SetScrollY(true);
    list->SetScrollX(true);
    bars = list->GetScrollBars();
    ASSERT_NE(bars, nullptr);
    bars->enabledX = bars->enabledY = true;
    bars->maxOffset = Vec2f(300.0f, 500.0f);
  }
  void TearDown() override
  {
    ui.reset();
  }
  // A pan over `list` started at start (the press Update would record).
  void Track(Vec2f start)
  {
    ui->mTouchScroll.ResetTouchScroll();
    bars->SetOffsetX(0.0f);
    bars->SetOffsetY(0.0f);
    ui->mTouchScroll.tracking = true;
    ui->mTouchScroll.target = list->mSelf;
    ui->mTouchScroll.startPoint = start;
    ui->mTouchScroll.startScroll = bars->offset;
  }

  double now = 10.0;
  std::unique_ptr<UI> ui;
  Window* list = nullptr;
  ScrollBars* bars = nullptr;
};

TEST_F(UIFrameUpdateTest, StepsRunInOrderAndTheEditorFlagFollowsItsWindow)
{
  std::vector<int> steps;
  ui->mLateUpdateTrace = [&](int s) { steps.push_back(s); };
  ui->LateUpdate(Vec2f(0.0f, 0.0f));
  std::vector<int> expected;
  for (int i = 1; i <= 16; ++i) expected.push_back(i);
  EXPECT_EQ(steps, expected);
  EXPECT_EQ(ui->mScreenSize.x, 1.0f); // each side at least 1
  EXPECT_EQ(ui->mScreenSize.y, 1.0f);

  EXPECT_FALSE(ui->mEditorMode);
  Window* editor = ui->CreateWindow("UI Editor");
  ui->LateUpdate(Vec2f(800.0f, 600.0f));
  EXPECT_TRUE(ui->mEditorMode);
  editor->SetVisible(false);
  ui->LateUpdate(Vec2f(800.0f, 600.0f));
  EXPECT_FALSE(ui->mEditorMode);
}

TEST_F(UIFrameUpdateTest, ViewRelativeWindowsFollowTheViewPanel)
{
  Window* dock = ui->CreateWindow("UI Dock Space");
  dock->relativeTo = UIRelativeTo::Window;
  dock->mFrame.SetPosAndType(Vec2f(0.0f, 0.0f), UIPosType::Fixed);
  dock->mFrame.SetSize(Vec2f(800.0f, 600.0f), UISizeType::Units, UISizeType::Units);
  Panel* view = dock->AddChild<Panel>();
  view->mName = "wView";
  view->mFrame.SetPosAndType(Vec2f(100.0f, 50.0f), UIPosType::Fixed);
  view->mFrame.SetSize(Vec2f(400.0f, 300.0f), UISizeType::Units, UISizeType::Units);
  Window* hud = ui->CreateWindow("hud");
  hud->mFrame.SetPosAndType(Vec2f(10.0f, 20.0f), UIPosType::Fixed);
  hud->mFrame.SetSize(Vec2f(50.0f, 30.0f), UISizeType::Units, UISizeType::Units);
  const auto frames = [&] {
    // The view moves in one frame's layout; the next one sees it.
    for (int i = 0; i < 2; ++i) ui->LateUpdate(Vec2f(800.0f, 600.0f));
  };
  frames();
  const auto offset = [&] {
    return Vec2f(hud->mFrame.rect[0] - view->mFrame.rect[0], hud->mFrame.rect[1] - view->mFrame.rect[1]);
  };
  EXPECT_EQ(offset(), Vec2f(10.0f, 20.0f));
  const auto before = view->mFrame.rect;

  // The dock's layout moves and shrinks the panel; nothing touches the HUD window itself.
  view->mFrame.SetPos(Vec2f(220.0f, 90.0f));
  view->mFrame.SetSizeOnly(Vec2f(300.0f, 200.0f));
  dock->InvalidateLayout();
  frames();
  ASSERT_NE(view->mFrame.rect[0], before[0]);
  ASSERT_NE(view->mFrame.rect[1], before[1]);
  EXPECT_EQ(offset(), Vec2f(10.0f, 20.0f));
}

TEST_F(UIFrameUpdateTest, NewAssetCountRefreshesTheDefinitions)
{
  ui->WindowList().mWindowDefinitionsVersion = Assets::Get().GetAssetCount() + 7;
  ui->LateUpdate(Vec2f(800.0f, 600.0f));
  EXPECT_EQ(ui->WindowList().mWindowDefinitionsVersion, Assets::Get().GetAssetCount());
}

TEST_F(UIFrameUpdateTest, LongPressWaitsItsTimeAndYieldsToAPan)
{
  struct Case
  {
    double held;
    bool panning;
    bool candidateLeft;
  };
  const Case cases[] = {
    {0.44, false, true},  // too early: still a candidate
    {0.45, false, false}, // time: taken (no drag handler, so no drag)
    {0.10, true, false},  // a pan drops it at once
  };
  for (const Case& c : cases) {
    ui->InputFocus().mTouchPressWidget = list->mSelf;
    ui->InputFocus().mTouchPressTime = 100.0;
    ui->mTouchScroll.panning = c.panning;
    now = 100.0 + c.held;
    ui->LateUpdate(Vec2f(800.0f, 600.0f));
    EXPECT_EQ(ui->InputFocus().mTouchPressWidget != nullptr, c.candidateLeft) << c.held;
    EXPECT_FALSE(ui->DragDrop().mDragActive);
  }
}

TEST_F(UIFrameUpdateTest, PanStartsPastTheScaledThreshold)
{
  struct Case
  {
    float scale;
    bool onlyY;
    Vec2f to;
    bool pans;
  };
  const Case cases[] = {
    {1.0f, false, {100.0f, 92.0f}, false}, // exactly round(8 × 1) = 8
    {1.0f, false, {100.0f, 91.0f}, true},  // one more
    {1.5f, false, {100.0f, 88.0f}, false}, // round(12)
    {1.5f, false, {100.0f, 87.0f}, true},
    {1.0f, false, {80.0f, 100.0f}, true},  // sideways over a two-axis target
    {1.0f, true, {80.0f, 95.0f}, false},   // mostly sideways over a vertical-only target
    {1.0f, true, {95.0f, 80.0f}, true},
  };
  for (const Case& c : cases) {
    ui->mScale = c.scale;
    bars->enabledX = !c.onlyY;
    Track(Vec2f(100.0f, 100.0f));
    EXPECT_EQ(ui->mTouchScroll.UpdateTouchScroll(c.to), c.pans) << c.to.x << "," << c.to.y;
    EXPECT_EQ(ui->mTouchScroll.panning, c.pans);
    if (c.pans) {
      EXPECT_EQ(bars->offset.y, 100.0f - c.to.y);
    }
  }
  bars->enabledX = true;
  // No scroll bars to move: the gesture ends.
  Track(Vec2f(0.0f, 0.0f));
  bars->maxOffset = Vec2f(0.0f, 0.0f);
  EXPECT_FALSE(ui->mTouchScroll.UpdateTouchScroll(Vec2f(0.0f, 50.0f)));
  EXPECT_EQ(ui->mTouchScroll.target, nullptr);
}

TEST_F(UIFrameUpdateTest, ReleaseSpeedDecidesTheFling)
{
  struct Case
  {
    float pixelsPerStep; // finger moves up this much every 10 ms
    bool flings;
    float speed;
  };
  const Case cases[] = {
    {0.3f, false, 0.0f},     // 30 px/s: below 40, reset
    {5.0f, true, 500.0f},    // 500 px/s
    {200.0f, true, 8000.0f}, // 20 000 px/s, capped
  };
  for (const Case& c : cases) {
    Track(Vec2f(100.0f, 400.0f));
    ui->mTouchScroll.panning = true;
    Vec2f p(100.0f, 400.0f);
    for (int i = 0; i < 5; ++i) {
      now += 0.01;
      p.y -= c.pixelsPerStep;
      ui->mTouchScroll.UpdateTouchScroll(p);
    }
    now += 0.01;
    p.y -= c.pixelsPerStep;
    EXPECT_EQ(ui->mTouchScroll.ReleasePan(p), c.flings) << c.pixelsPerStep;
    EXPECT_EQ(ui->mTouchScroll.flinging, c.flings);
    EXPECT_NEAR(std::hypot(ui->mTouchScroll.velocity.x, ui->mTouchScroll.velocity.y), c.speed, c.speed * 1e-3f + 1e-3f);
    if (c.flings) {
      EXPECT_GT(ui->mTouchScroll.velocity.y, 0.0f); // the content keeps moving the finger's way
    }
  }
}

TEST_F(UIFrameUpdateTest, FlingDecaysStopsAtTheEndAndStepsAtMostATenth)
{
  Track(Vec2f(0.0f, 0.0f));
  ui->mTouchScroll.flinging = true;
  ui->mTouchScroll.velocity = Vec2f(1000.0f, 2000.0f);
  ui->mTouchScroll.flingLastTime = now;
  now += 0.05;
  ui->mTouchScroll.UpdateFling();
  EXPECT_NEAR(bars->offset.x, 50.0f, 1e-3f);
  EXPECT_NEAR(bars->offset.y, 100.0f, 1e-3f);
  EXPECT_NEAR(ui->mTouchScroll.velocity.y, 2000.0f * std::exp(-6.0 * 0.05), 0.05f);

  // A long pause moves by at most 0.1 s worth.
  const float vy = ui->mTouchScroll.velocity.y;
  now += 5.0;
  ui->mTouchScroll.UpdateFling();
  EXPECT_NEAR(bars->offset.y, 100.0f + vy * 0.1f, 0.01f);

  // y reaches its end and stops there; x keeps moving.
  bars->SetOffsetY(500.0f);
  const float x = bars->offset.x;
  now += 0.02;
  ui->mTouchScroll.UpdateFling();
  EXPECT_EQ(ui->mTouchScroll.velocity.y, 0.0f);
  EXPECT_GT(bars->offset.x, x);
  EXPECT_TRUE(ui->mTouchScroll.flinging);

  // Slower than 40 px/s: the gesture ends.
  ui->mTouchScroll.velocity = Vec2f(30.0f, 0.0f);
  now += 0.01;
  ui->mTouchScroll.UpdateFling();
  EXPECT_FALSE(ui->mTouchScroll.flinging);
  EXPECT_EQ(ui->mTouchScroll.target, nullptr);
}

// The frame tick runs the scripts of windows inside a Header only while it is expanded.
TEST_F(UIFrameUpdateTest, ACollapsedHeaderStopsTheWindowTick)
{
  Header* header = list->AddChild<Header>();
  Window* inner = header->AddChild<Window>();
  ASSERT_NE(inner, nullptr);
  header->SetCollapsed(true);
  ui->TickWidgetTree(list);
  EXPECT_FALSE(inner->scriptStarted);
  header->SetCollapsed(false);
  ui->TickWidgetTree(list);
  EXPECT_TRUE(inner->scriptStarted);
}

} // namespace
} // namespace ke::ui
