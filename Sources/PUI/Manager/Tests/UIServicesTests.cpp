// The manager services: toggling and popping up windows, the dock-space start, sibling
// moves and their refusals, forgetting a destroyed widget, the input-active clean-up,
// the text input and cursor hand-offs to the main thread, the render-window list, the
// safe area, theme values by name and the text helpers.
#include "PUI/Manager/UI.h"

#include "PUI/Widget/Tests/WidgetTestUtil.h"

#include "Core/Asset/Asset.h"
#include "Core/AssetLink.h"
#include "Core/KEType.h"
#include "Core/Script/LuaArgs.h"
#include "Core/Tests/LogCapture.h"
#include "Core/UI/Input.h"
#include "Core/UI/PlatformEvents.h"
#include "PUI/UIMeshObject.h"
#include "PUI/UIRenderer.h"
#include "PUI/Window/DrawList.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace ke::ui {
namespace {

// Runs main-thread work at once, or refuses it, and counts the hand-offs.
struct Runner
{
  // When false, Run refuses the work, which lets a test see what the services do when a hand-off
  // fails.
  bool accept = true;
  int calls = 0;
  // The count rises before the refusal check, so a refused hand-off is counted as well. An
  // accepted callable runs before Run returns, so a test can check its effect on the very next
  // line.
  static bool Run(void* self, void (*invoke)(void*), void* callable)
  {
    auto* r = static_cast<Runner*>(self);
    ++r->calls;
    if (!r->accept) return false;
    invoke(callable);
    return true;
  }
};

// Each test gets a fresh UI and a fresh Runner, so the counts start at zero. What lives outside
// the fixture, such as the Input singleton, carries over between tests and has to be put back by
// the test that changes it.
class UIServicesTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { test::RegisterTypesOnce(); }
  void SetUp() override
  {
    ui = std::make_unique<UI>(nullptr);
    // No platform text input in these tests unless one replaces the hooks.
    ui->Platform().mIsTextInputActive = [] { return false; };
    ui->Platform().mSetTextInput = [](bool) {};
    // The runner is registered with a raw pointer to a fixture member. It must therefore be taken
    // out again in TearDown, or later hand-offs would go through a dead object.
    SetMainThreadRunner({&runner, &Runner::Run});
  }
  void TearDown() override
  {
    // Runs before the UI goes, so nothing done while the UI is destroyed reaches this Runner.
    SetMainThreadRunner({});
    ui.reset();
  }
  // A counting window placed in the manager's lists the way CreateWindow places one.
  test::CountingWindow* AddCountingWindow(const std::string& name)
  {
    auto w = test::MakeWindow();
    w->mName = name;
    // mWindows holds the shared ownership and the stack only a raw pointer. The window needs to be
    // in both, and the returned pointer is good for as long as mWindows keeps its entry.
    ui->WindowList().mWindows.push_back(w);
    ui->WindowList().mWindowStack.push_back(w.get());
    return w.get();
  }
  // The names read from the bottom of the stack to the top, because the last entry is the topmost
  // window.
  std::vector<std::string> StackNames() const
  {
    std::vector<std::string> out;
    for (const Window* w : ui->WindowList().mWindowStack) out.push_back(w->mName);
    return out;
  }
  // The names are joined without a separator, so children a, b, c give "abc". A child without a
  // name adds nothing to the string.
  static std::string ChildNames(const Widget& parent)
  {
    std::string s;
    for (const auto& c : parent.mChildren) s += c->mName;
    return s;
  }
  // The cast is unchecked but holds, since the argument already is a Window. The result shares
  // ownership with mSelf, which a weak reference such as opener needs.
  static std::shared_ptr<Window> Shared(Window* w) { return std::static_pointer_cast<Window>(w->mSelf); }

  Runner runner;
  std::unique_ptr<UI> ui;
};

TEST_F(UIServicesTest, ToggleShowsAHiddenPopupAsAnOrdinaryWindow)
{
  Window* owner = ui->CreateWindow("owner");
  Window* popup = ui->CreateWindow("popup");
  Window* last = ui->CreateWindow("last");
  // The opener is what would make this window a popup. The toggle has to drop it, which is why
  // IsPopup is false afterwards.
  popup->opener = Shared(owner);
  popup->SetVisible(false);
  EXPECT_TRUE(ui->ToggleWindow(popup));
  EXPECT_TRUE(popup->IsVisible());
  EXPECT_FALSE(popup->IsPopup());
  EXPECT_EQ(ui->InputFocus().GetActiveWindow(), popup);
  // popup was created between the other two, so its place at the end shows that the toggle also
  // raised it.
  EXPECT_EQ(StackNames(), (std::vector<std::string>{"owner", "last", "popup"}));
  // The return value says that a window was toggled, not that it is now visible: hiding returns
  // true too, and only the null window gives false.
  EXPECT_TRUE(ui->ToggleWindow(popup));
  EXPECT_FALSE(popup->IsVisible());
  EXPECT_FALSE(ui->ToggleWindow(nullptr));
  (void)last;
}

TEST_F(UIServicesTest, ReloadWindowScriptsLooksEveryScriptUpAnew)
{
  // A cached asset pointer is dropped and only the id kept: the next load resolves it
  // again (no script state here, so nothing runs).
  auto asset = std::make_shared<Asset>();
  asset->mType = KETYPE_LuaFile;
  // The id is what has to survive the reload. It is compared with each window's link at the end.
  asset->mId = Guid::Generate();
  Window* top = ui->CreateWindow("top");
  Panel* host = top->AddChild<Panel>();
  Window* sub = host->AddChild<Window>();
  // The nested window is entered in mSubWindows by hand, so the reload is checked for a window
  // inside a panel as well as for a top-level one.
  ui->WindowList().mSubWindows.push_back(sub);
  for (Window* w : {top, sub}) w->luaFile = AssetLink(asset);
  ui->ReloadWindowScripts();
  for (Window* w : {top, sub}) {
    EXPECT_EQ(w->luaFile.mAsset, nullptr);
    EXPECT_EQ(w->luaFile.mId, asset->mId);
  }
}

TEST_F(UIServicesTest, PopupAtTheMouse)
{
  Window* owner = ui->CreateWindow("owner");
  Window* popup = ui->CreateWindow("popup");
  ui->CreateWindow("after");
  popup->SetVisible(false);
  // Input is a singleton that outlives the fixture, so the position set here is put back to zero
  // at the end of the test.
  Input::Get().mUIMousePosF = Vec2f(120.0f, 80.0f);
  ui->PopupWindowAtMouse(popup, owner);
  EXPECT_TRUE(popup->IsVisible());
  EXPECT_TRUE(popup->stayOnTop);
  EXPECT_EQ(popup->opener.lock().get(), owner);
  EXPECT_EQ(popup->mFrame.pos, Vec2f(120.0f, 80.0f));
  EXPECT_EQ(popup->mFrame.posType, static_cast<uint8_t>(UIPosType::Fixed));
  EXPECT_EQ(popup->relativeTo, UIRelativeTo::Window);
  // "after" was created later than the popup, so finding the popup at the back of the stack proves
  // it was raised.
  EXPECT_EQ(ui->WindowList().mWindowStack.back(), popup);

  // An owner that is no window leaves the popup without opener.
  Label* label = owner->AddChild<Label>();
  // The popup still has the opener from the first call. IsPopup being false shows that the old
  // opener is cleared, not kept, when the new owner is a Label.
  ui->PopupWindow(popup, label, Vec2f(5.0f, 6.0f));
  EXPECT_FALSE(popup->IsPopup());
  EXPECT_EQ(popup->mFrame.pos, Vec2f(5.0f, 6.0f));
  Input::Get().mUIMousePosF = Vec2f(0.0f, 0.0f);
}

TEST_F(UIServicesTest, ShowOnlyDockSpace)
{
  Window* other = ui->CreateWindow("Other");
  Window* dock = ui->CreateWindow("UI Dock Space");
  Window* top = ui->CreateWindow("Top");
  dock->SetVisible(false);
  dock->opener = Shared(other);
  // This writes the field directly, which restacks nothing by itself. The move to the front of the
  // stack has to come from ShowOnlyDockSpace.
  dock->stayOnBottom = true;
  ui->ShowOnlyDockSpace();
  EXPECT_TRUE(dock->IsVisible());
  EXPECT_FALSE(dock->IsPopup());
  EXPECT_FALSE(other->IsVisible());
  EXPECT_FALSE(top->IsVisible());
  EXPECT_EQ(ui->WindowList().mWindowStack.front(), dock); // restacked into its layer
}

// The index is the place the widget has after the move. Moving a to 1 in "abc" first leaves "bc",
// then inserts a at 1, giving "bac". The parent's content frame keeps its own list of child
// frames, which must be reordered in step with mChildren.
TEST_F(UIServicesTest, SetSiblingIndex)
{
  const struct
  {
    const char* move;
    int32_t index;
    // False covers two cases that both leave the order alone: an index outside 0 to 2, and the
    // index the widget already has.
    bool moved;
    const char* order;
  } cases[] = {
    {"c", 0, true, "cab"}, {"a", 2, true, "bca"}, {"a", 1, true, "bac"}, {"a", 0, false, "abc"},
    {"c", 2, false, "abc"}, {"a", -1, false, "abc"}, {"a", 3, false, "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.move << " to " << c.index);
    // A new window for every case, so each one starts from "abc" and does not depend on the case
    // before it.
    Window* w = ui->CreateWindow("w");
    Panel* panel = w->AddChild<Panel>();
    for (const char* n : {"a", "b", "c"}) panel->AddChild<Label>()->mName = n;
    Widget* moving = panel->FindChildByName(c.move);
    EXPECT_EQ(Widget::SetSiblingIndex(moving, c.index), c.moved);
    EXPECT_EQ(ChildNames(*panel), c.order);
    EXPECT_EQ(moving->mParent, panel);
    // The frames follow the widgets.
    for (size_t i = 0; i < panel->mChildren.size(); ++i)
      EXPECT_EQ(panel->GetContentFrame()->children[i], &panel->mChildren[i]->mFrame);
    ui->DeleteWindow(w);
  }

  ke::test::LogCapture log;
  Window* w = ui->CreateWindow("w");
  Label* only = w->AddChild<Label>();
  // With a single child, 0 is the only index in range, so 1 is refused.
  EXPECT_FALSE(Widget::SetSiblingIndex(only, 1));
  EXPECT_TRUE(log.Texts().empty()); // a refusal, no error
  EXPECT_FALSE(Widget::SetSiblingIndex(nullptr, 0));
  EXPECT_FALSE(Widget::SetSiblingIndex(w, 0)); // no parent
  Vectorbox* compound = w->AddChild<Vectorbox>();
  // Index 1 would be in range once the second label is there, so the refusal below comes from the
  // kind of parent and not from the number.
  Label* p0 = compound->AddChild<Label>();
  compound->AddChild<Label>();
  EXPECT_FALSE(Widget::SetSiblingIndex(p0, 1)); // a part of a compound widget stays put
}

TEST_F(UIServicesTest, MoveWidgetAfterAndToFront)
{
  Window* w = ui->CreateWindow("w");
  Window* other = ui->CreateWindow("other");
  Panel* left = w->AddChild<Panel>();
  Panel* right = w->AddChild<Panel>();
  left->mName = "left";
  right->mName = "right";
  Label* a = left->AddChild<Label>();
  Label* b = left->AddChild<Label>();
  Label* x = right->AddChild<Label>();
  Label* y = right->AddChild<Label>();
  a->mName = "a";
  b->mName = "b";
  x->mName = "x";
  y->mName = "y";
  // inner sits in left and deep sits in inner. That gives the two-level chain needed to try moving
  // a widget behind something in its own subtree.
  Panel* inner = left->AddChild<Panel>();
  inner->mName = "inner";
  Label* deep = inner->AddChild<Label>();
  Vectorbox* compound = right->AddChild<Vectorbox>();
  Label* part = compound->AddChild<Label>();

  ke::test::LogCapture log;
  // Every row breaks one condition of MoveWidgetAfter. The subtree rows matter most: moving left
  // behind deep would make left a descendant of itself and cut the branch off from the window.
  const struct
  {
    const char* name;
    Widget* widget;
    Widget* target;
  } refused[] = {
    {"missing widget", nullptr, a},
    {"missing target", a, nullptr},
    {"same widget", a, a},
    {"target's parent is the widget", left, a},
    {"target inside the widget", left, deep},
    {"target without parent", a, other},
    {"widget is a window", other, a},
    {"widget inside a compound widget", part, x},
    {"target's parent is compound", a, part},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // Reset per row, so the size of one below counts the message of this call alone.
    log.Reset();
    EXPECT_FALSE(ui->MoveWidgetAfter(c.widget, c.target));
    EXPECT_EQ(log.Texts().size(), 1u);
  }
  // left holds a, b and inner, hence "abinner". right also holds the Vectorbox, but that has no
  // name and so does not show in "xy".
  EXPECT_EQ(ChildNames(*left), "abinner");
  EXPECT_EQ(ChildNames(*right), "xy");

  // A move between parents has to update both child lists and mParent. The window stays w, as both
  // panels belong to it.
  EXPECT_TRUE(ui->MoveWidgetAfter(a, x));
  EXPECT_EQ(ChildNames(*left), "binner");
  EXPECT_EQ(ChildNames(*right), "xay");
  EXPECT_EQ(a->mParent, right);
  EXPECT_EQ(a->GetWindow(), w);
  // Taking x out of "xay" leaves "ay", and putting it behind y gives "ayx". The target's index
  // shifts from 2 to 1 on the way, so an index taken before the removal would be off by one.
  EXPECT_TRUE(ui->MoveWidgetAfter(x, y)); // within one parent
  EXPECT_EQ(ChildNames(*right), "ayx");

  // Front means the first child, so b arrives at index 0 of right.
  EXPECT_TRUE(ui->MoveWidgetToFront(b, right));
  EXPECT_EQ(ChildNames(*right), "bayx");
  log.Reset();
  // The four refusals are listed in the order of their messages below. A compound widget and a
  // Label are turned down with the same text.
  EXPECT_FALSE(ui->MoveWidgetToFront(left, left));
  EXPECT_FALSE(ui->MoveWidgetToFront(left, inner));
  EXPECT_FALSE(ui->MoveWidgetToFront(b, compound));
  EXPECT_FALSE(ui->MoveWidgetToFront(b, a)); // a Label takes no children
  EXPECT_EQ(log.Texts(), (std::vector<std::string>{"UI::MoveWidgetToFront: widget and container are the same",
                                                   "UI::MoveWidgetToFront: widget would move into itself",
                                                   "UI::MoveWidgetToFront: the container takes no children",
                                                   "UI::MoveWidgetToFront: the container takes no children"}));
  EXPECT_EQ(ChildNames(*right), "bayx");
}

TEST_F(UIServicesTest, ADestroyedWidgetLeavesNoReference)
{
  Window* w = ui->CreateWindow("w");
  Panel* panel = w->AddChild<Panel>();
  Label* label = panel->AddChild<Label>();
  Button* keep = w->AddChild<Button>();
  // This reference keeps the memory alive after the widget is destroyed. Without it, reading
  // label->mDestroyed below would touch a freed object.
  const std::shared_ptr<Widget> held = label->mSelf; // outlives the destruction
  ui->InputFocus().SetHovered(label, &label->mFrame);
  ui->InputFocus().SetFocus(label, &label->mFrame);
  ui->InputFocus().SelectWidget(label);
  // From here on the references are written straight into the services' fields, so one destruction
  // is checked against every place at once without playing real presses and drags.
  ui->mPointer.mPressed = held;
  ui->InputFocus().mTouchPressWidget = held;
  ui->Overlays().mTooltipSource = held;
  ui->DragDrop().mDragSource = held;
  ui->DragDrop().mDropTarget = held;
  ui->mTouchScroll.target = held;

  // The parent goes: the label is destroyed with it.
  w->RemoveChild(panel);
  EXPECT_TRUE(label->mDestroyed);
  EXPECT_EQ(ui->InputFocus().GetHovered(), nullptr);
  EXPECT_EQ(ui->InputFocus().mHoveredFrame, nullptr);
  EXPECT_EQ(ui->InputFocus().GetFocused(), nullptr);
  EXPECT_EQ(ui->mPointer.mPressed, nullptr);
  for (const auto* ref :
       {&ui->InputFocus().mTouchPressWidget, &ui->Overlays().mTooltipSource, &ui->DragDrop().mDragSource, &ui->DragDrop().mDropTarget, &ui->mTouchScroll.target})
    EXPECT_EQ(*ref, nullptr);
  // The selection empties without another widget being selected.
  EXPECT_TRUE(ui->InputFocus().GetSelection().empty());
  EXPECT_FALSE(keep->mSelected);
  // Only held is left, so the widget has given up its own mSelf too. A strong reference forgotten
  // in any service would raise the count and keep the destroyed widget in memory.
  EXPECT_EQ(held.use_count(), 1);
}

TEST_F(UIServicesTest, InputInactiveCleansUpOnce)
{
  Window* main = ui->CreateWindow("main");
  Window* popup = ui->CreateWindow("popup");
  Label* label = main->AddChild<Label>();
  int relativeOff = 0;
  std::vector<Vec2f> warps;
  // Only the calls that switch relative mode off are counted, so the value 1 below means that the
  // clean-up did it exactly once.
  ui->Platform().mSetRelativeMouseMode = [&](bool on) { relativeOff += on ? 0 : 1; };
  ui->Platform().mWarpMouse = [&](Vec2f p) { warps.push_back(p); };

  ui->InputFocus().SetInputActive(false); // already off: nothing
  ui->InputFocus().SetInputActive(true);
  popup->opener = Shared(main);
  ui->InputFocus().SetFocus(label, &label->mFrame);
  // Set directly and not through the hooks, so every hook call recorded later stems from the
  // clean-up.
  ui->InputFocus().mRelativeMouse = true;
  ui->InputFocus().mWrappedMousePos = Vec2f(400.0f, 300.0f);
  ui->InputFocus().SetInputActive(true); // no change: nothing
  EXPECT_EQ(ui->InputFocus().GetFocused(), label);

  ui->InputFocus().SetInputActive(false);
  EXPECT_FALSE(ui->InputFocus().GetInputActive());
  EXPECT_EQ(ui->InputFocus().GetFocused(), nullptr);
  EXPECT_EQ(ui->InputFocus().GetActiveWindow(), nullptr);
  // The clean-up hides the window that has an opener. main has none and stays visible.
  EXPECT_FALSE(popup->IsVisible());
  EXPECT_TRUE(main->IsVisible());
  EXPECT_FALSE(ui->InputFocus().mRelativeMouse);
  EXPECT_EQ(relativeOff, 1);
  EXPECT_EQ(warps, std::vector<Vec2f>{Vec2f(400.0f, 300.0f)}); // where the scrub cursor stood

  // A second false runs no clean-up.
  popup->SetVisible(true);
  ui->InputFocus().SetInputActive(false);
  EXPECT_TRUE(popup->IsVisible());
}

// Either of the two codes 0x400000E1 and 0x400000E5 is enough, whatever else is held. 0x400000E0
// does not count, although it lies next to them.
TEST_F(UIServicesTest, ShiftFromTheHeldKeys)
{
  const struct
  {
    std::set<uint32_t> held;
    bool shift;
  } cases[] = {
    {{}, false}, {{0x400000E1u}, true}, {{0x400000E5u}, true}, {{0x400000E0u, 'a'}, false}, {{'a', 0x400000E5u}, true},
  };
  for (const auto& c : cases) {
    ui->InputFocus().mHeldKeys = c.held;
    EXPECT_EQ(ui->InputFocus().IsShiftDown(), c.shift);
  }
}

TEST_F(UIServicesTest, TextInputFollowsTheFocusOnTheMainThread)
{
  bool active = false;
  std::vector<bool> calls;
  // The two hooks share one flag and so act like a platform with a real state: what the setter
  // switches, the next query reports.
  ui->Platform().mIsTextInputActive = [&] { return active; };
  ui->Platform().mSetTextInput = [&](bool on) {
    calls.push_back(on);
    active = on;
  };
  Window* w = ui->CreateWindow("w");
  Inputbox* box = w->AddChild<Inputbox>();
  Inputbox* box2 = w->AddChild<Inputbox>();
  Label* label = w->AddChild<Label>();

  // The steps build on each other. Going from box to box2 makes no call because text input is
  // already on, and going from label to nothing makes none because it is already off.
  const struct
  {
    Widget* focus;
    std::vector<bool> calls;
  } steps[] = {
    {box, {true}}, {box2, {}}, {label, {false}}, {nullptr, {}}, {box, {true}}, {nullptr, {false}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.focus ? UI::GetWidgetTypeName(s.focus) : std::string("none"));
    calls.clear();
    const int before = runner.calls;
    ui->InputFocus().SetFocus(s.focus, s.focus ? &s.focus->mFrame : nullptr);
    EXPECT_EQ(calls, s.calls);
    // One hand-off per focus change, also on the steps where the hook is not called: the work goes
    // to the main thread even when there is nothing to switch.
    EXPECT_EQ(runner.calls, before + 1);
  }

  // Work the main thread refuses is not done here instead.
  runner.accept = false;
  calls.clear();
  // The last step left no focus and text input off, so this change would have recorded a true, as
  // the first step did, had the work been accepted.
  ui->InputFocus().SetFocus(box, &box->mFrame);
  EXPECT_TRUE(calls.empty());
}

TEST_F(UIServicesTest, RenderWindowsInStackingOrder)
{
  Window* a = ui->CreateWindow("a");
  Window* bottom = ui->CreateWindow("bottom");
  Window* hidden = ui->CreateWindow("hidden");
  // Moves the window below a in the stack although it was created later, which is why it comes
  // first in the expected order.
  bottom->SetStayOnBottom(true);
  hidden->SetVisible(false);
  Panel* host = a->AddChild<Panel>();
  Window* sub = host->AddChild<Window>();
  ui->WindowList().mSubWindows.push_back(sub);
  // A value other than zero, so that the reset of the counters can be seen. sub gets it too: it is
  // reset like the others but has no entry of its own.
  for (Window* w : {a, bottom, hidden, sub}) w->trianglesBuilt = w->trianglesDrawn = 7;

  const std::vector<UI::RenderWindowEntry> entries = ui->CollectRenderWindows();
  // An assertion and not an expectation, because the loop below uses the entry index on arrays of
  // three.
  ASSERT_EQ(entries.size(), 3u);
  const Window* order[] = {bottom, a, hidden};
  const bool visible[] = {true, true, false};
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].window, order[i]);
    EXPECT_EQ(entries[i].visible, visible[i]);
  }
  // Testing the sum is enough: the counters start at 7 each and both have to reach zero.
  for (Window* w : {a, bottom, hidden, sub}) EXPECT_EQ(w->trianglesBuilt + w->trianglesDrawn, 0u);
  // Visible windows paint their list; a hidden one paints nothing and its list (once it has
  // one) is marked not visible.
  for (Window* w : {a, bottom}) {
    ASSERT_NE(w->drawList, nullptr);
    EXPECT_TRUE(w->drawList->visible);
  }
  // A window that was hidden at every collection so far has had no list made for it. It is shown
  // for one collection below to get one, then hidden again to see the list marked.
  EXPECT_EQ(hidden->drawList, nullptr);
  hidden->SetVisible(true);
  ui->CollectRenderWindows();
  ASSERT_NE(hidden->drawList, nullptr);
  hidden->SetVisible(false);
  ui->CollectRenderWindows();
  EXPECT_FALSE(hidden->drawList->visible);
  ui->WindowList().mSubWindows.clear();
}

TEST_F(UIServicesTest, ADeletedWindowReleasesItsRenderObject)
{
  Window* w = ui->CreateWindow("w");
  // Collecting creates the draw list of a visible window. The renderer below needs that list to
  // prepare a mesh from.
  ui->CollectRenderWindows();
  ASSERT_NE(w->drawList, nullptr);
  UIRenderer renderer;
  std::vector<DrawList*> lists = {w->drawList.get()};
  renderer.PrepareMeshes(lists);
  // The count comes from a free function and not from this renderer, so the test compares it
  // before and after and does not expect a fixed number.
  const size_t before = GetUiRenderObjectCount();
  ASSERT_GE(before, 1u);
  ui->DeleteWindow(w);
  // The renderer is still alive here, so the one object less is due to the window's deletion and
  // not to the renderer's end.
  EXPECT_EQ(GetUiRenderObjectCount(), before - 1);
}

// The fractions are cut off: the right edge 110.7 becomes 110 and the bottom edge 70.2 becomes 70.
// The corners run top left, bottom left, bottom right, top right, and the two triangles share the
// diagonal from corner 0 to corner 2.
TEST_F(UIServicesTest, CompositeQuadCoversTheWindowInWholePixels)
{
  Window* w = ui->CreateWindow("w");
  w->mFrame.rect = {10.0f, 20.0f, 110.7f, 70.2f};
  w->mFrame.pixelSize = Vec2f(100.7f, 50.2f);
  DrawList quads;
  quads.EnsureMesh();
  UI::AddCompositeQuad(quads, *w);
  const std::vector<Vec2f> positions{{10, 20}, {10, 70}, {110, 70}, {110, 20}};
  const std::vector<Vec2f> uv{{0, 0}, {0, 1}, {1, 1}, {1, 0}};
  EXPECT_EQ(quads.positions, positions);
  EXPECT_EQ(quads.texCoords, uv);
  EXPECT_EQ(quads.colors, std::vector<uint32_t>(4, 0xFFFFFFFFu));
  EXPECT_EQ(quads.indices, (std::vector<uint32_t>{0, 1, 2, 2, 3, 0}));
}

// Ids 1 to 9 each have a cursor, and the other ids tried, 0 included, fall back to the arrow. This
// holds for a direct call. As the pending id, 0 means that no change is waiting.
TEST_F(UIServicesTest, CursorPerIdOnTheMainThread)
{
  std::vector<int> set;
  ui->Platform().mSetSystemCursor = [&](int c) { set.push_back(c); };
  const struct
  {
    uint8_t id;
    SDL_SystemCursor cursor;
  } cases[] = {
    {1, SDL_SYSTEM_CURSOR_ARROW},    {2, SDL_SYSTEM_CURSOR_CROSSHAIR}, {3, SDL_SYSTEM_CURSOR_IBEAM},
    {4, SDL_SYSTEM_CURSOR_HAND},     {5, SDL_SYSTEM_CURSOR_SIZEALL},   {6, SDL_SYSTEM_CURSOR_SIZENWSE},
    {7, SDL_SYSTEM_CURSOR_SIZENESW}, {8, SDL_SYSTEM_CURSOR_SIZENS},    {9, SDL_SYSTEM_CURSOR_SIZEWE},
    {0, SDL_SYSTEM_CURSOR_ARROW},    {10, SDL_SYSTEM_CURSOR_ARROW},    {11, SDL_SYSTEM_CURSOR_ARROW},
    {17, SDL_SYSTEM_CURSOR_ARROW},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.id));
    set.clear();
    EXPECT_TRUE(ui->Platform().UpdateMouseCursor(c.id));
    EXPECT_EQ(set, std::vector<int>{c.cursor});
  }

  // The pending id is cleared only when the main thread ran the change.
  ui->mCursor = 3;
  runner.accept = false;
  set.clear();
  // The refused hand-off leaves 3 in mCursor, so the next call can try the same change again.
  ui->ApplyPendingCursor();
  EXPECT_EQ(ui->mCursor, 3);
  EXPECT_TRUE(set.empty());
  runner.accept = true;
  ui->ApplyPendingCursor();
  EXPECT_EQ(ui->mCursor, 0);
  EXPECT_EQ(set, std::vector<int>{SDL_SYSTEM_CURSOR_IBEAM});
  ui->ApplyPendingCursor(); // nothing pending
  EXPECT_EQ(set.size(), 1u);
}

TEST_F(UIServicesTest, SystemCursorsWithoutVideoAndOnTheOffscreenDriver)
{
  ui->Platform().UpdateMouseCursor(4); // no video subsystem: nothing to set
  EXPECT_EQ(ui->Platform().mSystemCursors, nullptr);

  // SDL picks its video driver when the video subsystem starts, so the variable has to be set
  // before InitSubsystems. The offscreen driver needs no display.
  setenv("SDL_VIDEODRIVER", "offscreen", 1);
  ASSERT_TRUE(platform::InitSubsystems(true, false)) << platform::GetError();
  for (uint8_t id : {1, 3, 9, 17}) EXPECT_TRUE(ui->Platform().UpdateMouseCursor(id));
  EXPECT_NE(ui->Platform().mSystemCursors, nullptr);
  // TearDown destroys the UI only after the Shutdown below. Cursors still held then would be freed
  // with SDL already closed, so they have to go first.
  ui->Platform().mSystemCursors.reset(); // freed while SDL is up
  platform::Shutdown();
}

TEST_F(UIServicesTest, SafeArea)
{
  test::CountingWindow* w = AddCountingWindow("w");
  // The four numbers are left, top, right and bottom. A rectangle without positive width and
  // height is stored as zeros, and a change is judged by the stored value: {5, 5, 0, 0} after a
  // zero-width one changes nothing. The steps therefore depend on their order.
  const struct
  {
    UI::Recti in;
    UI::Rectf stored;
    bool changed;
  } steps[] = {
    {{0, 20, 800, 580}, {0, 20, 800, 580}, true},
    {{0, 20, 800, 580}, {0, 20, 800, 580}, false},
    {{10, 0, 10, 600}, {0, 0, 0, 0}, true}, // zero width
    {{5, 5, 0, 0}, {0, 0, 0, 0}, false},    // inverted, still zeros
    {{0, 30, 800, 20}, {0, 0, 0, 0}, false},
    {{1, 2, 3, 4}, {1, 2, 3, 4}, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(testing::Message() << s.in[0] << "," << s.in[1] << "," << s.in[2] << "," << s.in[3]);
    // Taken before each call, because the counter keeps running over the steps. A change lays the
    // window out once, within the call itself.
    const int before = w->layouts;
    EXPECT_EQ(ui->SetSafeArea(s.in), s.changed);
    EXPECT_EQ(ui->GetSafeArea(), s.stored);
    EXPECT_EQ(w->layouts - before, s.changed ? 1 : 0);
  }
}

TEST_F(UIServicesTest, ThemeValuesByName)
{
  AnyVar nine;
  nine.Set(9.0f, KETYPE_float);
  // SetCfg only records the value and marks the configuration as changed. Readers of mConfig go on
  // seeing 6 until ApplyThemeIfChanged takes the value over and clears the mark.
  ui->ThemeValues().SetCfg("Rounding", nine);
  EXPECT_TRUE(ui->ThemeValues().mConfig.GetConfig().changed);
  EXPECT_EQ(ui->ThemeValues().mConfig.Rounding, 6.0f); // applied at the next late update
  EXPECT_TRUE(ui->ThemeValues().ApplyThemeIfChanged());
  EXPECT_EQ(ui->ThemeValues().mConfig.Rounding, 9.0f);
  EXPECT_FALSE(ui->ThemeValues().mConfig.GetConfig().changed);

  ui->ThemeValues().SetCfg("Rounding", nine); // the same value: marked all the same
  EXPECT_TRUE(ui->ThemeValues().mConfig.GetConfig().changed);
  EXPECT_TRUE(ui->ThemeValues().ApplyThemeIfChanged());
  // The call before it has cleared the mark, so there is nothing left to apply.
  EXPECT_FALSE(ui->ThemeValues().ApplyThemeIfChanged());

  ke::test::LogCapture log;
  // An empty value is refused with a log line and leaves no mark, so no later update is triggered
  // by it.
  ui->ThemeValues().SetCfg("Rounding", AnyVar());
  EXPECT_FALSE(ui->ThemeValues().mConfig.GetConfig().changed);
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"UI::SetCfg: no value for Rounding"});

  AnyVar pad;
  pad.Set(Vec2f(20.0f, 20.0f), KETYPE_Vec2f);
  ui->ThemeValues().SetCfg("PaddingWindow", pad);
  ui->ApplyScale(2.0f);
  // The 20 set above leaves no trace: the padding is back at 8, and the scaled theme holds 8 * 2 =
  // 16, so the scale itself survives the reset. No ApplyThemeIfChanged call is needed in between.
  ui->ThemeValues().ResetCfg(); // at once, scaled theme included
  EXPECT_EQ(ui->ThemeValues().mConfig.Rounding, 6.0f);
  EXPECT_EQ(ui->ThemeValues().mConfig.PaddingWindow, Vec2f(8.0f, 8.0f));
  EXPECT_EQ(ui->ThemeValues().mScaledConfig.PaddingWindow, Vec2f(16.0f, 16.0f));
  EXPECT_FALSE(ui->ThemeValues().mConfig.GetConfig().changed);
}

TEST_F(UIServicesTest, TextHelpers)
{
  // Each number is written with six decimals, whole numbers too.
  EXPECT_EQ(UI::FormatVec2({1.5f, -2.0f}), "1.500000, -2.000000");
  EXPECT_EQ(UI::FormatRect({0.0f, 1.0f, 2.25f, 3.0f}), "0.000000, 1.000000, 2.250000, 3.000000");
  const struct
  {
    const char* text;
    const char* needle;
    int32_t line;
  } cases[] = {
    {"alpha\nbeta\ngamma", "beta", 2}, {"alpha\nbeta\ngamma", "mm", 3}, {"alpha\nbeta", "delta", -1},
    {"", "x", -1},                     {"a\n\nb", "b", 3},               {"one\ntwo", "", 1},
    {"x\ny", "x\ny", -1}, // a needle never spans a line feed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.needle);
    EXPECT_EQ(FindLineContaining(c.text, c.needle), c.line);
  }
}

} // namespace
} // namespace ke::ui
