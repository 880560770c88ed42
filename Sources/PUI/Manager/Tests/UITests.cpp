// The UI manager: its start values, stacking, hit tests, the UI and window rectangles,
// popup placement, definite sizes, deleting and cloning windows and widgets, sub-windows,
// the small window and selection services and the widget base's seam.
#include "PUI/Manager/UI.h"

#include "Core/XFile.h"

#include "PUI/Widget/Tests/WidgetTestUtil.h"

#include "Core/Asset/Asset.h"
#include "Core/KEType.h"
#include "Core/Tests/LogCapture.h"
#include "PUI/Atlas.h"

#include <gtest/gtest.h>

namespace ke::ui {
namespace {

// Gives each test a new manager without a script state and with an 800x600 screen, the size that
// the rectangle tests use in their expected values. The helpers replace what a running program
// would supply: Place sets rectangles without a layout pass, and MakeAsset builds assets that
// belong to no source. StackNames turns the window stack into names, so a whole order can be
// compared at once.
class UITest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { test::RegisterTypesOnce(); }
  void SetUp() override
  {
    ui = std::make_unique<UI>(nullptr);
    ui->mScreenSize = Vec2f(800, 600);
  }
  void TearDown() override
  {
    ui.reset();
  }
  // A laid-out window at (l, t, r, b) whose content fills it.
  static void Place(Window& w, float l, float t, float r, float b)
  {
    // The header is hidden so that a hit test inside the window has only the content frame to
    // find.
    w.headerFrame->visible = false;
    w.mFrame.rect = {l, t, r, b};
    // The size has to agree with the rectangle, since no layout pass works it out here: (40, 40,
    // 60, 60) gives 20 by 20.
    w.mFrame.pixelSize = Vec2f(r - l, b - t);
    w.contentFrame->rect = {l, t, r, b};
  }
  static std::shared_ptr<Asset> MakeAsset(uint16_t type)
  {
    auto a = std::make_shared<Asset>();
    a->mType = type;
    // A fresh id keeps two assets made in the same test apart.
    a->mId = Guid::Generate();
    return a;
  }
  // Names come in stack order, from the rearmost window to the front-most.
  std::vector<std::string> StackNames() const
  {
    std::vector<std::string> out;
    for (const Window* w : ui->WindowList().mWindowStack) out.push_back(w->mName);
    return out;
  }

  std::unique_ptr<UI> ui;
};

TEST_F(UITest, StartValuesAndTheSeam)
{
  // Reading through a const reference makes the test use the const versions of the accessors.
  const UI& m = *ui;
  EXPECT_EQ(g_UI, ui.get());
  EXPECT_EQ(m.mScale, 1.0f);
  EXPECT_EQ(m.Scale().mUserScale, 1.0f);
  EXPECT_EQ(m.Scale().mDisplayScale, 1.0f);
  EXPECT_EQ(m.Scale().mTargetScale, 0.0f);
  EXPECT_TRUE(m.Scale().mUseDisplayScale);
  EXPECT_FALSE(m.Scale().mScaleByScreenSize);
  EXPECT_EQ(m.mCursor, 1);
  EXPECT_TRUE(m.DragDrop().mDragPreview);
  EXPECT_TRUE(m.DragDrop().mDragLabel.empty() && m.DragDrop().mDragLabelType.empty());
  EXPECT_TRUE(m.ScriptFiles().mUIFolder.empty());
  EXPECT_FALSE(m.useFrameBuffers || m.alwaysRedraw || m.mDebugFrame || m.InputFocus().mRelativeMouse || m.InputFocus().mInputCaptured);
  EXPECT_TRUE(m.WindowList().mWindows.empty() && m.WindowList().mWindowStack.empty() && m.WindowList().mSubWindows.empty() && m.InputFocus().mSelection.empty());
  EXPECT_TRUE(m.WindowList().mWindowDefinitions.empty());
  EXPECT_EQ(m.mUIRect, (UI::Rectf{0, 0, 0, 0}));
  EXPECT_EQ(m.mAtlas, nullptr);
  EXPECT_EQ(m.mLuaState, nullptr);

  // Both theme records hold the factory defaults with an empty, unmarked value map.
  for (const Theme* t : {&m.ThemeValues().mConfig, &m.ThemeValues().mScaledConfig}) {
    EXPECT_TRUE(t->GetConfig().values.empty());
    EXPECT_FALSE(t->GetConfig().changed);
    // The map is written into a separate theme, so the manager's own record stays empty as checked
    // above.
    Theme start, defaults;
    Theme::ToValueMap(*t, start);
    Theme::ToValueMap(Theme(), defaults);
    // With equal sizes and each name looked up with at(), which throws for a missing one, the two
    // maps must hold the same names.
    ASSERT_EQ(start.mConfig.values.size(), defaults.mConfig.values.size());
    for (const auto& [name, value] : start.mConfig.values) {
      // Values are compared through their saved bytes, so the same comparison serves every type of
      // theme value.
      XFile a, b;
      value.XSave(a);
      defaults.mConfig.values.at(name).XSave(b);
      EXPECT_EQ(a.data, b.data) << "a start value differs from the theme's default: " << name;
    }
  }
  // Widened to double, 0.95f is about 0.949999988 and not 0.95. The two checks together pin the
  // default to the float value, which a default written in double precision would miss.
  EXPECT_EQ(static_cast<double>(m.ThemeValues().mConfig.MenuItemFont), static_cast<double>(0.95f));
  EXPECT_NE(static_cast<double>(m.ThemeValues().mConfig.MenuItemFont), 0.95);
  EXPECT_EQ(m.ThemeValues().mConfig.CheckboxBg, Colori(0, 0, 0, 0));
  EXPECT_EQ(m.ThemeValues().mConfig.InputBg, Colori(0, 0, 0, 0));
  EXPECT_EQ(m.ThemeValues().mConfig.MarginSeparator, Vec2f(0, 3));
  EXPECT_EQ(m.ThemeValues().mConfig.PaddingText, Vec2f(6, 0));
  // The widgets read the live theme.
  EXPECT_EQ(&Theme::Get(), &ui->ThemeValues().mConfig);

  // A second manager leaves the first in charge; the last one gives the host back.
  {
    // The second manager is created and destroyed inside this block. Neither step may touch the
    // global pointer or the widget host while the first manager lives.
    UI other(nullptr);
    EXPECT_EQ(g_UI, ui.get());
    EXPECT_EQ(&GetUIHost(), &ui->mWidgetHost);
  }
  EXPECT_EQ(g_UI, ui.get());
  EXPECT_EQ(&GetUIHost(), &ui->mWidgetHost);
  // Destroying the manager in charge clears the global pointer. From here on GetUIHost returns a
  // host without a manager, which answers with null, zero or false.
  ui.reset();
  EXPECT_EQ(g_UI, nullptr);
  // Nothing the widgets ask afterwards reaches the manager that went.
  UIHost& host = GetUIHost();
  EXPECT_FALSE(host.IsManager());
  EXPECT_EQ(host.CreateWindow("list"), nullptr);
  EXPECT_EQ(host.GetScreenSize(), Vec2f(0, 0));
  // With a manager this call would find room for the popup; a size of 0 shows that nothing was
  // placed.
  EXPECT_EQ(host.PlacePopup(0, 10, 50, 600, 5, 8, 20).size, 0.0f);
  EXPECT_EQ(host.FindGlyph("solid"), nullptr);
  EXPECT_NE(&Theme::Get(), nullptr);
}

TEST_F(UITest, WidgetHostAnswersWithTheManagersState)
{
  UIHost& host = GetUIHost();
  ASSERT_TRUE(host.IsManager());
  // A window made through the host belongs to the manager like any other and is the last entry of
  // its list.
  Window* w = host.CreateWindow("list");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(ui->WindowList().mWindows.back().get(), w);
  Label* l = w->AddChild<Label>();
  ui->InputFocus().SetHovered(l, &l->mFrame);
  ui->InputFocus().SetFocus(l, &l->mFrame);
  ui->mScale = 2.0f;
  EXPECT_TRUE(host.IsHovered(l) && host.IsFocused(l));
  // Hover belongs to the label alone and not to the window around it. Asking about null gives
  // false even while something has the focus.
  EXPECT_FALSE(host.IsHovered(w) || host.IsFocused(nullptr));
  EXPECT_EQ(host.GetHoveredFrame(), &l->mFrame);
  EXPECT_EQ(host.GetScale(), 2.0f);
  EXPECT_EQ(host.GetScreenSize(), Vec2f(800, 600));
  // The host hands out the manager's own pointer state, so what a widget changes there is changed
  // for the manager too.
  EXPECT_EQ(&host.Pointer(), &ui->mPointer);
  // The drop target is framed only while a drag runs.
  ui->DragDrop().mDropTarget = l->mSelf;
  // The drop target is set but no drag is active, so the host reports none.
  EXPECT_EQ(host.GetDragDropTarget(), nullptr);
  ui->DragDrop().mDragActive = true;
  EXPECT_EQ(host.GetDragDropTarget(), l);
  ui->DragDrop().mDragActive = false;
  ui->mEditorMode = ui->useFrameBuffers = true;
  EXPECT_TRUE(host.IsEditorOpen() && host.UseFrameBuffers());
  EXPECT_FALSE(host.AlwaysRedraw());
  host.StartWindowDrag(w, Vec2f(5, 6), Vec2f(1, 2));
  EXPECT_TRUE(ui->WindowList().mMovingWindow);
  // The first position is where the window was grabbed and the second where it stood. They have
  // the same type, so the test uses different numbers to catch a swap.
  EXPECT_EQ(ui->WindowList().mMoveGrabPos, Vec2f(5, 6));
  EXPECT_EQ(ui->WindowList().mMoveStartPos, Vec2f(1, 2));
  host.DeleteWindow(w);
  EXPECT_TRUE(ui->WindowList().mWindows.empty());
}

TEST_F(UITest, CreatedWindowShowsTheWindowDefaults)
{
  Window* w = ui->CreateWindow("Inventory");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->mName, "Inventory");
  EXPECT_EQ(w->GetTitle(), "Inventory");
  // A new top-level window is placed by its own position and not by a parent's layout.
  EXPECT_EQ(w->mFrame.posType, static_cast<uint8_t>(UIPosType::Fixed));
  EXPECT_EQ(w->mSelf.get(), w);
  EXPECT_TRUE(w->header && w->resizable && w->enableShadow);
  EXPECT_FALSE(w->stayOnTop || w->stayOnBottom || w->noInput || w->allowOffscreen || w->scriptCreated);
  // The link already carries the LuaFile type while its id is empty, so the id and not the type
  // tells whether a window has a script.
  EXPECT_EQ(w->luaFile.mType, KETYPE_LuaFile);
  EXPECT_TRUE(w->luaFile.mId.IsEmpty());
  EXPECT_EQ(ui->WindowList().mWindows.size(), 1u);
  EXPECT_EQ(ui->WindowList().mWindowStack, (std::vector<Window*>{w}));

  // From a LuaFile asset: nameless and untitled; any other asset type makes nothing.
  Window* fromLua = ui->CreateWindowFromLuaFile(MakeAsset(KETYPE_LuaFile));
  ASSERT_NE(fromLua, nullptr);
  EXPECT_TRUE(fromLua->mName.empty());
  EXPECT_EQ(fromLua->GetTitle(), "");
  EXPECT_FALSE(fromLua->luaFile.mId.IsEmpty());
  // The type is checked before a window is made: the refused call leaves no entry behind, and the
  // count below stays at 2.
  EXPECT_EQ(ui->CreateWindowFromLuaFile(MakeAsset(Atlas::kType)), nullptr);
  EXPECT_EQ(ui->WindowList().mWindows.size(), 2u);
}

// The stack is kept in three layers: stay-on-bottom windows first, then normal ones, then
// stay-on-top ones at the end. Restack takes a window out and puts it back at the front-most place
// of its layer, except that a stay-on-bottom window goes to the very start.
TEST_F(UITest, RestackKeepsTheThreeLayers)
{
  struct Case
  {
    const char* what;
    bool bottom, top;
    std::vector<std::string> expected; // after restacking "x" into B(bottom) N1 N2 T(top) x
  };
  const Case cases[] = {
    {"normal goes before the first stay-on-top", false, false, {"B", "N1", "N2", "x", "T"}},
    {"stay-on-top goes to the end", false, true, {"B", "N1", "N2", "T", "x"}},
    {"stay-on-bottom goes to index 0", true, false, {"x", "B", "N1", "N2", "T"}},
    {"both flags: the bottom wins", true, true, {"x", "B", "N1", "N2", "T"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The new manager is constructed while the previous one is still alive and in charge. The
    // checks in this test therefore go through ui and not through the global pointer.
    ui = std::make_unique<UI>(nullptr);
    // Writing the flag directly does not move the window, unlike SetStayOnTop, so the order
    // changes only when Restack is called.
    ui->CreateWindow("B")->stayOnBottom = true;
    ui->CreateWindow("N1");
    ui->CreateWindow("N2");
    ui->CreateWindow("T")->stayOnTop = true;
    Window* x = ui->CreateWindow("x");
    x->stayOnBottom = c.bottom;
    x->stayOnTop = c.top;
    ui->WindowList().Restack(x);
    EXPECT_EQ(StackNames(), c.expected);
    ui->WindowList().Restack(ui->WindowList().FindByName("N1"));
    // Restacking moves the entry. A count of 6 would mean that it was added again, and 4 that it
    // was lost.
    EXPECT_EQ(ui->WindowList().mWindowStack.size(), 5u);
  }
  // Without a stay-on-top window a normal one goes to the end; an unknown one changes nothing.
  ui = std::make_unique<UI>(nullptr);
  Window* a = ui->CreateWindow("a");
  ui->CreateWindow("b");
  ui->WindowList().Restack(a);
  EXPECT_EQ(StackNames(), (std::vector<std::string>{"b", "a"}));
  // This window was never given to the manager, so Restack must not add it to the stack. The test
  // owns it and has to destroy it itself.
  Window stranger;
  ui->WindowList().Restack(&stranger);
  ui->WindowList().Restack(nullptr);
  EXPECT_EQ(StackNames(), (std::vector<std::string>{"b", "a"}));
  test::DestroyTop(stranger);
}

TEST_F(UITest, FindFrameAtSkipsHiddenAndInputlessWindows)
{
  Window* back = ui->CreateWindow("back");
  Window* hidden = ui->CreateWindow("hidden");
  Window* inputless = ui->CreateWindow("inputless");
  // All three windows cover the same square, and the two later ones lie in front. The hit at (50,
  // 50) reaches the rearmost window only if both are skipped.
  for (Window* w : {back, hidden, inputless}) Place(*w, 0, 0, 100, 100);
  hidden->SetVisible(false);
  inputless->noInput = true;
  EXPECT_EQ(ui->FindFrameAt(Vec2f(50, 50)), back->contentFrame);
  EXPECT_EQ(ui->FindFrameAt(Vec2f(150, 50)), nullptr);
  // The front-most of two candidates wins.
  Window* front = ui->CreateWindow("front");
  // The small window covers 40 to 60 on both axes, so (50, 50) hits it while (20, 20) falls
  // through to the window behind.
  Place(*front, 40, 40, 60, 60);
  EXPECT_EQ(ui->FindFrameAt(Vec2f(50, 50)), front->contentFrame);
  EXPECT_EQ(ui->FindFrameAt(Vec2f(20, 20)), back->contentFrame);
}

// The rectangle is cut to the 800x600 screen, and if nothing is left the whole screen is used. For
// example, -50 to 1000 becomes 0 to 800, while 900 to 1000 lies wholly to the right of the screen
// and gives the full screen. Callers thus never get an empty rectangle for a screen that has a
// size.
TEST_F(UITest, UIRectIsClippedToTheScreen)
{
  struct Case
  {
    const char* what;
    UI::Rectf set, expected;
  };
  const Case cases[] = {
    {"unset", {0, 0, 0, 0}, {0, 0, 800, 600}},
    {"inverted", {100, 100, 50, 200}, {0, 0, 800, 600}},
    {"wholly off-screen", {900, 100, 1000, 200}, {0, 0, 800, 600}},
    {"partly off-screen", {-50, 100, 1000, 200}, {0, 100, 800, 200}},
    {"inside", {10, 20, 30, 40}, {10, 20, 30, 40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ui->mUIRect = c.set;
    EXPECT_EQ(ui->GetUIRect(), c.expected);
  }
}

TEST_F(UITest, WindowBoundsFollowTheViewPanel)
{
  Window* dock = ui->CreateWindow("UI Dock Space");
  // The view panel sits two levels below the dock window, so finding it takes a search through the
  // descendants and not only the direct children.
  Panel* view = dock->AddChild<Panel>()->AddChild<Panel>();
  view->mName = "wView";
  view->mFrame.rect = {100.7f, 50.2f, 0, 0};
  view->mFrame.pixelSize = Vec2f(400.9f, 300.5f);
  Window* w = ui->CreateWindow("w");
  const UI::Rectf screen{0, 0, 800, 600};

  EXPECT_EQ(ui->GetViewPanel(), view);
  // Position and size are cut to whole numbers separately and then added: 100.7 and 400.9 give 100
  // + 400 = 500. Adding first would give 501.6 and a right edge of 501.
  EXPECT_EQ(ui->GetViewPanelRect(), (UI::Recti{100, 50, 500, 350}));
  EXPECT_EQ(ui->GetWindowBounds(&w->mFrame), (UI::Rectf{100, 50, 500, 350}));
  EXPECT_EQ(ui->GetWindowBounds(nullptr), screen);
  EXPECT_EQ(ui->GetWindowBounds(&view->mFrame), screen); // not a window's frame
  // Cut to the UI rectangle where they overlap, the panel alone where they do not.
  ui->mUIRect = {0, 0, 300, 600};
  EXPECT_EQ(ui->GetWindowBounds(&w->mFrame), (UI::Rectf{100, 50, 300, 350}));
  // This rectangle starts at 600, to the right of the panel's edge at 500. The cut would be empty,
  // so the panel's rectangle is used whole.
  ui->mUIRect = {600, 0, 800, 600};
  EXPECT_EQ(ui->GetWindowBounds(&w->mFrame), (UI::Rectf{100, 50, 500, 350}));
  ui->mUIRect = {0, 0, 0, 0};
  // relativeTo window ignores the panel; a hidden panel counts as none.
  w->relativeTo = UIRelativeTo::Window;
  EXPECT_EQ(ui->GetWindowBounds(&w->mFrame), screen);
  // The setting is put back first, so that the full screen in the next check is due to the hidden
  // panel alone.
  w->relativeTo = UIRelativeTo::Viewport;
  // The parent is hidden and not the panel itself: the panel counts as visible only if everything
  // above it is visible too.
  view->mParent->SetVisible(false);
  EXPECT_EQ(ui->GetWindowBounds(&w->mFrame), screen);
  EXPECT_EQ(ui->GetViewPanelRect(), (UI::Recti{0, 0, 0, 0}));
  EXPECT_FALSE(ui->IsViewPanelVisible());
  // The dock's name is matched exactly.
  dock->mName = "UI Dock Space ";
  EXPECT_EQ(ui->GetViewPanel(), nullptr);
  EXPECT_FALSE(ui->IsViewPanelFocused() || ui->IsViewPanelHovered());
}

// Places a popup along one axis. It goes after the anchor if it fits there, else before it, else
// on the side with more room; the margins bound the position in all cases.
TEST_F(UITest, PlacePopupAxis)
{
  struct Case
  {
    const char* what;
    // The gap separates the popup from its anchor, and the margin from the ends of the extent.
    // With an anchor from 100 to 120, a gap of 4 and an extent of 600, the popup starts at 124,
    // and a size of 50 ends well before the limit of 600 - 8 = 592.
    float anchorStart, anchorEnd, size, extent, gap, margin, minSize;
    // The shrunk flag says that neither side had room, not that the size changed: with a minSize
    // of 0 the size is kept and the flag is still set.
    UI::PopupAxisPlacement expected;
  };
  // For the anchor 100 to 150 the space after it is 592 - 154 = 438 and before it 100 - 4 - 8 =
  // 88. A minSize of 50 lets the size drop from 700 to 438. A minSize of 500 is more than the
  // space, so the size stops at 500 and the position moves back to 592 - 500 = 92, over the
  // anchor.
  const Case cases[] = {
    {"room after", 100, 120, 50, 600, 4, 8, 0, {124, 50, false, false}},
    {"room only before", 500, 560, 100, 600, 4, 8, 0, {396, 100, true, false}},
    {"no room, minSize 0: size kept, clamped into the margins", 100, 150, 700, 600, 4, 8, 0, {8, 700, false, true}},
    {"no room, more before: shrunk to that side", 400, 450, 500, 600, 4, 8, 0, {8, 500, true, true}},
    {"no room, minSize: the after side's space", 100, 150, 700, 600, 4, 8, 50, {154, 438, false, true}},
    {"no room, minSize above the space", 100, 150, 700, 600, 4, 8, 500, {92, 500, false, true}},
    {"anchor left of the screen is clamped too", -200, -150, 50, 600, 4, 8, 0, {8, 50, false, false}},
    {"margin wins over the far limit", 0, 0, 100, 50, 0, 10, 0, {10, 100, false, true}},
  };
  // In the last row the far limit would put the popup at 50 - 10 - 100 = -60. The near margin is
  // applied after it, so the result is 10 and the popup runs past the far end.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const UI::PopupAxisPlacement r =
      UI::PlacePopupAxis(c.anchorStart, c.anchorEnd, c.size, c.extent, c.gap, c.margin, c.minSize);
    EXPECT_FLOAT_EQ(r.position, c.expected.position);
    EXPECT_FLOAT_EQ(r.size, c.expected.size);
    EXPECT_EQ(r.before, c.expected.before);
    EXPECT_EQ(r.shrunk, c.expected.shrunk);
  }
}

// A size is definite if it can be known without measuring content. Units always are and by-content
// never is; percent asks the parent on the same axis, and ratio asks the same frame on its other
// axis. A root in percent counts as definite, and a frame with ratio on both axes gives false,
// since each axis would ask the other without end.
TEST_F(UITest, HasDefiniteSize)
{
  constexpr auto U = UISizeType::Units, P = UISizeType::Percent, C = UISizeType::ByContent, R = UISizeType::Ratio;
  struct Case
  {
    const char* what;
    // Each pair holds the x type and then the y type. In the last row, {U, U} and {R, P} on axis
    // 0, the ratio leads to y, its percent to the parent's y, and the units there give true.
    std::vector<std::pair<UISizeType, UISizeType>> chain; // root first, the tested frame last
    int axis;
    bool expected;
  };
  const Case cases[] = {
    {"units", {{U, C}}, 0, true},
    {"by content", {{U, C}}, 1, false},
    {"ratio follows the other axis", {{U, R}}, 1, true},
    {"ratio to a by-content axis", {{R, C}}, 0, false},
    {"ratio on both axes ends", {{R, R}}, 0, false},
    {"ratio on both axes ends (y)", {{R, R}}, 1, false},
    {"percent up to the root", {{P, P}, {P, P}, {P, P}}, 0, true},
    {"percent of a by-content parent", {{U, U}, {C, C}, {P, P}}, 0, false},
    {"percent of a ratio parent", {{U, U}, {R, U}, {P, P}}, 0, true},
    {"percent of a double-ratio parent", {{U, U}, {R, R}, {P, P}}, 1, false},
    {"ratio then percent then units", {{U, U}, {R, P}}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Children keep raw pointers to their parents. Holding each frame through its own allocation
    // keeps those pointers valid when the vector grows.
    std::vector<std::unique_ptr<UIFrame>> frames;
    for (const auto& [x, y] : c.chain) {
      frames.push_back(std::make_unique<UIFrame>());
      frames.back()->sizeTypeX = static_cast<uint8_t>(x);
      frames.back()->sizeTypeY = static_cast<uint8_t>(y);
      if (frames.size() > 1) frames.back()->parent = frames[frames.size() - 2].get();
    }
    EXPECT_EQ(UI::HasDefiniteSize(frames.back().get(), c.axis), c.expected);
  }
  // Null counts as not definite, so a caller need not check for a frame first.
  EXPECT_FALSE(UI::HasDefiniteSize(nullptr, 0));
}

TEST_F(UITest, DeleteWindowClearsActiveHoverAndFocus)
{
  Window* a = ui->CreateWindow("a");
  Window* b = ui->CreateWindow("b");
  Label* inA = a->AddChild<Label>();
  Label* inB = b->AddChild<Label>();
  // A weak reference can show that the window was really freed and not only taken off the lists.
  std::weak_ptr<Widget> watchA = a->mSelf;

  // Focusing a widget also makes its window the active one, so the deletion below has all three to
  // clear.
  ui->InputFocus().SetFocus(inA, &inA->mFrame);
  EXPECT_EQ(ui->InputFocus().GetActiveWindow(), a);
  EXPECT_TRUE(inA->IsFocused());
  ui->InputFocus().SetHovered(inB, &inB->mFrame);
  EXPECT_TRUE(inB->IsHovered());
  ui->InputFocus().SelectWidget(inA);

  // Focus, active window and selection all lie in this window and must go with it, while hover
  // lies in the other one.
  ui->DeleteWindow(a);
  EXPECT_EQ(ui->InputFocus().GetActiveWindow(), nullptr);
  EXPECT_EQ(ui->InputFocus().GetFocused(), nullptr);
  EXPECT_EQ(ui->InputFocus().mFocusedFrame, nullptr);
  EXPECT_EQ(ui->InputFocus().GetHovered(), inB); // another window's hover stays
  EXPECT_TRUE(ui->InputFocus().GetSelection().empty());
  EXPECT_TRUE(watchA.expired());
  EXPECT_EQ(StackNames(), (std::vector<std::string>{"b"}));
  EXPECT_EQ(ui->WindowList().mWindows.size(), 1u);

  ui->DeleteWindow(b);
  EXPECT_EQ(ui->InputFocus().GetHovered(), nullptr);
  EXPECT_EQ(GetUIHost().GetHoveredFrame(), nullptr);
  EXPECT_TRUE(ui->WindowList().mWindows.empty() && ui->WindowList().mWindowStack.empty());
  // Unknown windows are left alone.
  Window stranger;
  // Deleting a window that is not in the manager's list, or null, must do nothing; in particular
  // the stranger is not destroyed.
  ui->DeleteWindow(&stranger);
  ui->DeleteWindow(nullptr);
  EXPECT_FALSE(stranger.mDestroyed);
  test::DestroyTop(stranger);
}

TEST_F(UITest, DeleteScriptWindowsRemovesOnlyScriptWindows)
{
  ui->CreateWindow("kept1");
  // Script windows alternate with kept ones, so a loop that skipped an entry after an erase, or
  // stopped at the first match, would show in the remaining names.
  ui->CreateWindow("script1")->scriptCreated = true;
  ui->CreateWindow("kept2");
  ui->CreateWindow("script2")->scriptCreated = true;
  ui->DeleteScriptWindows();
  EXPECT_EQ(StackNames(), (std::vector<std::string>{"kept1", "kept2"}));
  EXPECT_EQ(ui->WindowList().mWindows.size(), 2u);
}

TEST_F(UITest, DeleteWidgetErrorsAndSelection)
{
  ke::test::LogCapture log;
  EXPECT_FALSE(ui->DeleteWidget(nullptr));
  Window* w = ui->CreateWindow("w");
  // A top-level window has no parent to remove it from, so this call refuses and leaves it intact.
  // Windows are deleted through DeleteWindow.
  EXPECT_FALSE(ui->DeleteWidget(w));
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "UI::DeleteWidget: widget is nullptr");
  EXPECT_EQ(lines[1].text, "UI::DeleteWidget: widget has no parent");
  EXPECT_EQ(lines[0].level, spdlog::level::err);
  EXPECT_FALSE(w->mDestroyed);

  // The next selection: the next sibling, else the previous one, else the parent.
  Panel* parent = w->AddChild<Panel>();
  Label* first = parent->AddChild<Label>();
  Label* middle = parent->AddChild<Label>();
  Label* last = parent->AddChild<Label>();
  struct Step
  {
    Widget* deleted;
    Widget* selectedAfter;
  };
  // The order matters, since each step removes a label. Deleting the middle one selects the next
  // sibling, the last one has only a previous sibling left, and the first one is then alone, so
  // the parent is selected.
  const Step steps[] = {{middle, last}, {last, first}, {first, parent}};
  for (const Step& s : steps) {
    ui->InputFocus().SelectWidget(s.deleted);
    ui->InputFocus().SetHovered(s.deleted, &s.deleted->mFrame);
    // The focus is set without a frame here, so clearing it must go by the widget and not by its
    // frame.
    ui->InputFocus().SetFocus(s.deleted, nullptr);
    EXPECT_TRUE(ui->DeleteWidget(s.deleted));
    EXPECT_EQ(ui->InputFocus().GetHovered(), nullptr);
    EXPECT_EQ(ui->InputFocus().GetFocused(), nullptr);
    ASSERT_EQ(ui->InputFocus().GetSelection().size(), 1u);
    EXPECT_EQ(ui->InputFocus().GetSelection()[0].get(), s.selectedAfter);
    // The flag on the widget has to agree with the selection list, which is why both are checked.
    EXPECT_TRUE(s.selectedAfter->mSelected);
  }
  EXPECT_TRUE(parent->mChildren.empty());

  // Deleting a widget that is not the first selection keeps the selection.
  Label* other = parent->AddChild<Label>();
  ui->InputFocus().SelectWidget(parent);
  EXPECT_TRUE(ui->DeleteWidget(other));
  EXPECT_EQ(ui->InputFocus().GetSelection()[0].get(), parent);
  // A selected widget inside the deleted one leaves the selection.
  Label* inner = parent->AddChild<Label>();
  ui->InputFocus().SelectWidget(inner);
  // The window is put in front, so the selection is {w, inner}. The first entry is not the deleted
  // widget, so no new one is chosen, and only the label inside the deleted panel drops out.
  ui->InputFocus().mSelection.insert(ui->InputFocus().mSelection.begin(), w->mSelf);
  EXPECT_TRUE(ui->DeleteWidget(parent));
  EXPECT_EQ(ui->InputFocus().GetSelection().size(), 1u);
  EXPECT_EQ(ui->InputFocus().GetSelection()[0].get(), w);
}

TEST_F(UITest, DeleteWidgetOnADestroyedWidgetIsDone)
{
  Window* w = ui->CreateWindow("w");
  Label* l = w->AddChild<Label>();
  // This reference keeps the label's memory valid after RemoveChild, so the call below gets a
  // destroyed widget and not a dangling pointer.
  std::shared_ptr<Widget> keep = l->mSelf;
  w->RemoveChild(l);
  // The widget is already gone, which is what the caller wanted, so the answer is true and not an
  // error.
  EXPECT_TRUE(ui->DeleteWidget(l));
}

TEST_F(UITest, CloneWidget)
{
  Window* w = ui->CreateWindow("w");
  Panel* panel = w->AddChild<Panel>();
  panel->mName = "group";
  panel->AddChild<Label>()->mName = "leaf";
  Label* after = w->AddChild<Label>();

  // A widget with its children becomes the sibling right after it.
  Widget* copy = ui->CloneWidget(panel);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->GetType(), Panel::kType);
  // The original stays at 0, the copy takes 1, and the label that stood at 1 moves to 2.
  EXPECT_EQ(w->GetChildIndex(copy), 1);
  EXPECT_EQ(w->GetChildIndex(after), 2);
  EXPECT_EQ(copy->mName, "group");
  ASSERT_EQ(copy->mChildren.size(), 1u);
  EXPECT_EQ(copy->mChildren[0]->mName, "leaf");

  // A window without script becomes a script-made top-level window; the record gives it
  // the name back.
  w->SetStayOnTop(true);
  Widget* windowCopy = ui->CloneWidget(w);
  ASSERT_NE(windowCopy, nullptr);
  auto* wc = static_cast<Window*>(windowCopy);
  EXPECT_TRUE(wc->scriptCreated);
  EXPECT_EQ(wc->mName, "w");
  EXPECT_TRUE(wc->stayOnTop);
  // The three children are the panel, its copy from above and the label after them.
  EXPECT_EQ(wc->mChildren.size(), 3u);
  EXPECT_EQ(ui->WindowList().mWindows.size(), 2u);

  // A script window is made anew from its script under the same name.
  Window* scripted = ui->CreateWindowFromLuaFile(MakeAsset(KETYPE_LuaFile));
  scripted->mName = "tool";
  // This child is there to show that it is not copied: a window with a script gets its content
  // from running the script again.
  scripted->AddChild<Label>();
  auto* sc = static_cast<Window*>(ui->CloneWidget(scripted));
  ASSERT_NE(sc, nullptr);
  EXPECT_EQ(sc->mName, "tool");
  EXPECT_TRUE(sc->scriptCreated);
  EXPECT_EQ(sc->luaFile.mId, scripted->luaFile.mId);
  EXPECT_TRUE(sc->mChildren.empty());
  EXPECT_TRUE(sc->scriptStarted);

  // Parts of a compound widget, null and top-level-less widgets are not cloned.
  Vectorbox* compound = w->AddChild<Vectorbox>();
  Label* part = compound->AddChild<Label>();
  ASSERT_NE(part, nullptr);
  // A compound widget looks after its own parts, so cloning one of them would add a child it does
  // not expect.
  EXPECT_EQ(ui->CloneWidget(part), nullptr);
  EXPECT_EQ(ui->CloneWidget(nullptr), nullptr);
  auto orphan = std::make_shared<Label>();
  // A widget holds a shared reference to itself, which AddChild or the manager normally sets. Made
  // by hand, it must be set here and ended through DestroyTop below.
  orphan->mSelf = orphan;
  EXPECT_EQ(ui->CloneWidget(orphan.get()), nullptr);
  test::DestroyTop(*orphan);
  // Script windows go, the others stay.
  ui->DeleteScriptWindows();
  // Four windows exist by now. The two clones are marked as script-created and go; the two
  // originals stay, even the one that was made from a script file.
  EXPECT_EQ(ui->WindowList().mWindows.size(), 2u);
}

TEST_F(UITest, SubWindowsAreFirstChildren)
{
  Window* top = ui->CreateWindow("top");
  Panel* holder = top->AddChild<Panel>();
  Label* existing = holder->AddChild<Label>();
  const auto lua = MakeAsset(KETYPE_LuaFile);
  // The first form of the call takes a name and a link, the second an asset alone, which leaves
  // the sub-window nameless.
  AssetLink link(lua);

  Window* sub = ui->CreateSubWindow("inner", link, holder);
  ASSERT_NE(sub, nullptr);
  // The sub-window is inserted at the front, which moves the label already there to index 1.
  EXPECT_EQ(holder->GetChildIndex(sub), 0);
  EXPECT_EQ(holder->GetChildIndex(existing), 1);
  EXPECT_EQ(sub->mName, "inner");
  EXPECT_FALSE(sub->header);
  EXPECT_TRUE(sub->IsVisible());
  EXPECT_TRUE(sub->scriptStarted);
  EXPECT_EQ(sub->luaFile.mId, lua->mId);
  EXPECT_EQ(ui->WindowList().mSubWindows, (std::vector<Window*>{sub}));
  EXPECT_EQ(ui->WindowList().FindByName("inner"), nullptr); // not a top-level window
  // Only the top-level window is in the stack. Sub-windows are kept in a list of their own and
  // cannot be found by name here.
  EXPECT_EQ(ui->WindowList().mWindowStack.size(), 1u);

  Window* second = ui->CreateSubWindow(lua, holder);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(second->mName.empty());
  // The newest sub-window takes index 0 again and pushes the earlier one back.
  EXPECT_EQ(holder->GetChildIndex(second), 0);

  // Refusals: another asset type, no asset, no parent, a parent without children or compound.
  struct Refusal
  {
    const char* what;
    std::shared_ptr<Asset> asset;
    Widget* parent;
  };
  Label* leaf = holder->AddChild<Label>();
  Vectorbox* compound = holder->AddChild<Vectorbox>();
  const Refusal refusals[] = {
    {"not a LuaFile", MakeAsset(Atlas::kType), holder},
    {"no asset", nullptr, holder},
    {"no parent", lua, nullptr},
    {"a parent without child container", lua, leaf},
    {"a compound parent", lua, compound},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    // The parent is checked as well as the asset, because a sub-window needs a parent that accepts
    // ordinary children. The count after the loop shows that no refusal left an entry behind.
    EXPECT_EQ(ui->CreateSubWindow(r.asset, r.parent), nullptr);
  }
  EXPECT_EQ(ui->WindowList().mSubWindows.size(), 2u);
  // A removed sub-window leaves the list.
  EXPECT_TRUE(ui->DeleteWidget(sub));
  // The list holds raw pointers, so a sub-window has to leave it when it is destroyed.
  EXPECT_EQ(ui->WindowList().mSubWindows, (std::vector<Window*>{second}));
  // The second sub-window is destroyed with its top-level window and must leave the list on this
  // path as well.
  ui->DeleteWindow(top);
  EXPECT_TRUE(ui->WindowList().mSubWindows.empty());
}

TEST_F(UITest, ShowFindAndSelect)
{
  Window* first = ui->CreateWindow("Inventory");
  // Two windows may share a name. The lookup then gives the one created first, and it compares
  // case and spaces exactly.
  Window* twin = ui->CreateWindow("Inventory");
  Window* other = ui->CreateWindow("Other");
  EXPECT_EQ(ui->WindowList().FindByName("Inventory"), first);
  EXPECT_EQ(ui->WindowList().FindByName("inventory"), nullptr);
  EXPECT_EQ(ui->WindowList().FindByName("Inventory "), nullptr);
  (void)twin;

  // Show: visible, no opener; activation and the stack as asked.
  first->SetVisible(false);
  first->opener = std::static_pointer_cast<Window>(other->mSelf);
  // With both flags false the window becomes visible and loses its opener, so it is no longer a
  // popup, but it keeps its place at the back and does not become active.
  ui->ShowWindow(first, false, false);
  EXPECT_TRUE(first->IsVisible());
  EXPECT_FALSE(first->IsPopup());
  EXPECT_EQ(ui->WindowList().mWindowStack.front(), first);
  EXPECT_EQ(ui->InputFocus().GetActiveWindow(), nullptr);
  ui->ShowWindow(first, true, true);
  EXPECT_EQ(ui->WindowList().mWindowStack.back(), first);
  EXPECT_EQ(ui->InputFocus().GetActiveWindow(), first);
  other->stayOnBottom = true;
  ui->ShowWindow(other, false, false); // a layered window is always restacked
  EXPECT_EQ(ui->WindowList().mWindowStack.front(), other);

  // Popups hide together.
  twin->opener = std::static_pointer_cast<Window>(first->mSelf);
  // Only windows with an opener are hidden. The opener itself is an ordinary window and stays.
  ui->HidePopups();
  EXPECT_FALSE(twin->IsVisible());
  EXPECT_TRUE(first->IsVisible());

  // Selecting a part of a compound widget selects the compound widget.
  Vectorbox* compound = first->AddChild<Vectorbox>();
  Label* part = compound->AddChild<Label>();
  ui->InputFocus().SelectWidget(part);
  ASSERT_EQ(ui->InputFocus().GetSelection().size(), 1u);
  EXPECT_EQ(ui->InputFocus().GetSelection()[0].get(), compound);
  EXPECT_TRUE(compound->mSelected);
  EXPECT_FALSE(part->mSelected);
  // Selecting null is the way to clear the selection. It also takes the selected flag off the
  // widget.
  ui->InputFocus().SelectWidget(nullptr);
  EXPECT_TRUE(ui->InputFocus().GetSelection().empty());
  EXPECT_FALSE(compound->mSelected);
}

// The update returns whether a fade is still running somewhere in the tree, and it must visit
// every frame to move them all.
TEST_F(UITest, GlyphFadesStepEveryFrame)
{
  UIFrame root;
  UIFrame* a = root.AddChildFrame();
  UIFrame* b = root.AddChildFrame();
  // One fading frame is a direct child and the other a grandchild under a later sibling. A walk
  // that stopped at the first running fade would leave the deeper one unchanged.
  UIFrame* deep = b->AddChildFrame();
  for (UIFrame* f : {a, deep}) {
    f->glyphColor = Colori(255, 255, 255, 255);
    f->glyphColorShown = Colori(0, 0, 0, 255);
  }
  // A step that moves both part of the way: both still fade, and both moved.
  EXPECT_TRUE(UI::UpdateGlyphFades(&root, 0.01f, 40.0f));
  EXPECT_NE(a->glyphColorShown, Colori(0, 0, 0, 255));
  EXPECT_NE(deep->glyphColorShown, Colori(0, 0, 0, 255));
  // A long step ends every fade.
  EXPECT_FALSE(UI::UpdateGlyphFades(&root, 10.0f, 40.0f));
  EXPECT_EQ(deep->glyphColorShown, deep->glyphColor);
  EXPECT_FALSE(UI::UpdateGlyphFades(nullptr, 1.0f, 1.0f));
  // No frame here has a scroll in progress, so there is nothing left to step.
  EXPECT_FALSE(UI::StepSmoothScrolls(&root, 1.0f));
}

TEST_F(UITest, WindowsReachTheManagerThroughTheSeam)
{
  Window* a = ui->CreateWindow("a");
  Window* b = ui->CreateWindow("b");
  // The setter, unlike writing the flag, restacks the window at once through the widget host.
  a->SetStayOnTop(true);
  EXPECT_EQ(StackNames(), (std::vector<std::string>{"b", "a"}));
  a->Close();
  EXPECT_FALSE(a->IsVisible());
  // A destroyed hovered widget is forgotten even when its window stays.
  Label* l = b->AddChild<Label>();
  ui->InputFocus().SetHovered(l, &l->mFrame);
  // The pressed widget is held by a shared reference. If it were not cleared, the removed label
  // would be kept alive and could still receive the release.
  ui->mPointer.mPressed = l->mSelf;
  b->RemoveChild(l);
  EXPECT_EQ(ui->InputFocus().GetHovered(), nullptr);
  EXPECT_EQ(ui->mPointer.mPressed, nullptr);
}

} // namespace
} // namespace ke::ui
