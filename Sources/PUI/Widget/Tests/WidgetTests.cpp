/*
 * Drives the widget tree through GoogleTest: creation by type id, insertion order, moves between
 * windows, destruction, queries, rounding lookup, setters and event bindings. Most tests build a
 * window with MakeWindow, hang children on it with AddChild or AddByType, and compare the widget
 * list with the frame list kept beside it. Such windows are taken down with test::DestroyTop
 * before their owning pointer goes away. Tests that check for leftover widgets compare
 * GetLiveWidgets with a count taken at their start. LoggingPanel and the destroy test share
 * gDestroyLog, which is set for that one test.
 */
#include "PUI/Widget/Widget.h"

#include "Core/Tests/LogCapture.h"
#include "PUI/UIText.h"
#include "WidgetTestUtil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ke::ui {
namespace {

using test::MakeWindow;

// One window receives the whole table, so a row also shows that its widget can sit beside the
// earlier ones. A new widget class needs a row here with its type id and theme defaults.
TEST(Widget, ClassTable)
{
  const Theme& t = Theme::Get();
  struct Row
  {
    uint16_t id;
    // Checked through GetContentFrame: a container has a content frame, and the other widgets
    // return null.
    bool container;
    // Set for 308 alone in this table. The Queries test shows such a widget acting as the event
    // receiver for a part inside it.
    bool compound;
    Vec2f padding;
    Vec2f margin;
    float rounding;
  };
  const Row rows[] = {
    {301, false, false, t.Padding, t.Margin, t.Rounding},
    {302, true, false, t.Padding, t.Margin, t.RoundingWindow},
    {303, true, false, t.Padding, t.Margin, t.RoundingPanel},
    {304, true, false, t.Padding, t.Margin, t.Rounding},
    {305, false, false, t.Padding, t.Margin, t.Rounding},
    {306, false, false, t.PaddingInputbox, t.Margin, t.RoundingInputbox},
    {307, false, false, t.Padding, t.Margin, t.Rounding},
    {308, true, true, t.PaddingVectorbox, t.Margin, t.Rounding},
    {309, false, false, t.Padding, t.Margin, t.Rounding},
    {310, false, false, t.Padding, t.Margin, t.Rounding},
    {311, false, false, t.Padding, t.Margin, t.Rounding},
    {312, true, false, t.Padding, t.Margin, t.Rounding},
    {334, false, false, Vec2f(0, 0), t.MarginSeparator, t.Rounding},
    {335, false, false, t.Padding, t.Margin, t.Rounding},
    {336, false, false, t.Padding, t.Margin, t.Rounding},
  };
  auto root = MakeWindow();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    Widget* w = root->AddByType(r.id);
    // Fatal on purpose: the checks below dereference w.
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->GetType(), r.id);
    EXPECT_EQ(w->GetContentFrame() != nullptr, r.container);
    EXPECT_EQ(w->IsCompound(), r.compound);
    EXPECT_EQ(w->GetDefaultPadding(t).x, r.padding.x);
    EXPECT_EQ(w->GetDefaultPadding(t).y, r.padding.y);
    EXPECT_EQ(w->GetDefaultMargin(t).y, r.margin.y);
    EXPECT_EQ(w->GetDefaultRounding(t), r.rounding);
    // The back pointer is what carries a frame's layout notifications to its widget, so a wrong
    // owner would send them elsewhere.
    EXPECT_EQ(w->mFrame.owner, w);
    EXPECT_GT(w->GetMemoryUsage(), 0u);
  }
  // Fifteen rows must give fifteen children, so no creation was dropped or doubled.
  EXPECT_EQ(root->mChildren.size(), std::size(rows));
  test::DestroyTop(*root);
}

TEST(Widget, AddByTypeRefusesNonWidgetIds)
{
  ke::test::LogCapture log;
  auto root = MakeWindow();
  // 300 and 313 lie just outside the run 301 to 312 that the class table accepts, which pins both
  // ends of the range.
  for (uint16_t id : {uint16_t(300), uint16_t(313), uint16_t(314), uint16_t(400), uint16_t(0)}) {
    SCOPED_TRACE(id);
    // Clearing the log per id lets the comparison below demand exactly one message for this id.
    log.Reset();
    EXPECT_EQ(root->AddByType(id), nullptr);
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"Widget::AddByType: not a widget type!"});
  }
  // A refused id must leave no half-added child behind.
  EXPECT_TRUE(root->mChildren.empty());
  // A label holds no children and says nothing about it.
  Widget* label = root->AddByType(307);
  log.Reset();
  // Both ways of adding are tried, since the typed and the by-id call could differ in what they
  // log.
  EXPECT_EQ(label->AddChild<Button>(), nullptr);
  EXPECT_EQ(label->AddByType(301), nullptr);
  EXPECT_TRUE(log.Texts().empty());
  test::DestroyTop(*root);
}

// Checks where a new child lands and that the frame list follows the widget list.
TEST(Widget, InsertionIndexFollowsRelativeAndBefore)
{
  struct Case
  {
    const char* name;
    int relative; // index of relativeTo among three children, -1 none
    bool before;
    int expected;
  };
  const Case cases[] = {
    {"after second", 1, false, 2},
    {"before second", 1, true, 1},
    {"front", -1, true, 0},
    {"back", -1, false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto root = MakeWindow();
    // The three labels take indexes 0 to 2. In the "after second" case the button goes to index 2
    // and the old third label moves to 3.
    for (int i = 0; i < 3; ++i) root->AddChild<Label>();
    Widget* rel = c.relative >= 0 ? root->mChildren[static_cast<size_t>(c.relative)].get() : nullptr;
    Widget* added = root->AddChild<Button>(rel, c.before);
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(root->GetChildIndex(added), c.expected);
    // Fatal because the loop below indexes up to 3.
    ASSERT_EQ(root->GetContentFrame()->children.size(), 4u);
    // Layout walks the frames and not the widgets, so both lists must hold the same order or a
    // child would be placed in the wrong spot.
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(root->GetContentFrame()->children[i], &root->mChildren[i]->mFrame);
    EXPECT_EQ(added->mFrame.parent, root->GetContentFrame());
    test::DestroyTop(*root);
  }
  // relativeTo that is no child refuses.
  auto a = MakeWindow();
  auto b = MakeWindow();
  Widget* stranger = b->AddChild<Label>();
  // stranger is a live widget, but its parent is b, so it gives no position inside a.
  EXPECT_EQ(a->AddChild<Label>(stranger), nullptr);
  test::DestroyTop(*a);
  test::DestroyTop(*b);
}

// mWindow is a cached pointer, so moving a subtree has to refresh it in the descendants and stop
// at a nested window.
TEST(Widget, WindowCacheAndMoves)
{
  const size_t liveBefore = Widget::GetLiveWidgets().size();
  auto w1 = MakeWindow();
  auto w2 = MakeWindow();
  Panel* panel = w1->AddChild<Panel>();
  Label* deep = panel->AddChild<Label>();
  // Type 302 is a window even when it sits inside a panel, so it is its own mWindow and its
  // children point to it.
  Widget* nested = panel->AddByType(302);
  Label* inNested = nested->AddChild<Label>();
  EXPECT_EQ(deep->mWindow, w1.get());
  EXPECT_EQ(nested->mWindow, nested);
  EXPECT_EQ(inNested->mWindow, nested);
  EXPECT_EQ(deep->GetWindow(), w1.get());

  ASSERT_TRUE(w1->DetachChild(panel));
  // The second call finds nothing to detach and reports that by its result.
  EXPECT_FALSE(w1->DetachChild(panel));
  EXPECT_TRUE(w1->GetContentFrame()->children.empty());
  // The raw pointer is used again after detaching, so DetachChild must not destroy the panel.
  ASSERT_TRUE(w2->InsertChild(panel, nullptr));
  EXPECT_EQ(w2->mChildren.front().get(), panel);
  EXPECT_EQ(panel->mParent, w2.get());
  // deep was not moved itself; its cached window changes because its parent was moved.
  EXPECT_EQ(deep->mWindow, w2.get());
  EXPECT_EQ(inNested->mWindow, nested); // a nested window keeps its own subtree
  Label* other = w2->AddChild<Label>();
  EXPECT_FALSE(w2->InsertChild(other, deep)); // deep is no direct child
  test::DestroyTop(*w1);
  test::DestroyTop(*w2);
  // Both owners are released before the count, because a window is a widget too.
  w1.reset();
  w2.reset();
  EXPECT_EQ(Widget::GetLiveWidgets().size(), liveBefore);
}

// Records the order in which widgets are destroyed.
std::vector<std::string>* gDestroyLog = nullptr;

// A panel that reports its name on destruction. It stays silent while gDestroyLog is null.
class LoggingPanel : public Panel
{
public:
  using Panel::Panel;
  void OnDestroy() override
  {
    // Logging before the base call puts a parent ahead of any children that the base call takes
    // down.
    if (gDestroyLog) gDestroyLog->push_back(mName);
    Panel::OnDestroy();
  }
};

// Covers three ways a child can go: removal from its parent, removal after it was already
// destroyed, and the teardown of the top window.
TEST(Widget, DestroyWalksSubtreeOnceAndEmptiesRegistry)
{
  const size_t liveBefore = Widget::GetLiveWidgets().size();
  std::vector<std::string> order;
  gDestroyLog = &order;
  {
    auto root = MakeWindow();
    LoggingPanel* a = root->AddChild<LoggingPanel>();
    a->mName = "a";
    a->AddChild<LoggingPanel>()->mName = "a1";
    a->AddChild<LoggingPanel>()->mName = "a2";
    LoggingPanel* b = root->AddChild<LoggingPanel>();
    b->mName = "b";
    // A weak pointer observes the panel without keeping it alive, so it can show that RemoveChild
    // released the last owner.
    std::weak_ptr<Widget> keep = a->mSelf;
    root->RemoveChild(a);
    // The parent comes first, then its children in insertion order, with no name twice.
    EXPECT_EQ(order, (std::vector<std::string>{"a", "a1", "a2"}));
    EXPECT_TRUE(keep.expired());
    // An already destroyed child is erased without a second destruction step.
    b->mDestroyed = true;
    b->OnDestroy(); // as the manager's deletion does
    // The direct OnDestroy call added "b" as the fourth entry. The count must still be four after
    // RemoveChild, which shows that mDestroyed suppresses a second call.
    ASSERT_EQ(order.size(), 4u);
    root->RemoveChild(b);
    EXPECT_EQ(order.size(), 4u);
    EXPECT_TRUE(root->mChildren.empty());
    LoggingPanel* c = root->AddChild<LoggingPanel>();
    c->mName = "c";
    test::DestroyTop(*root);
    EXPECT_EQ(order.back(), "c");
    EXPECT_TRUE(root->mChildren.empty());
    EXPECT_EQ(root->mParent, nullptr);
    EXPECT_EQ(root->mWindow, nullptr);
  }
  // order is a local vector, so the global pointer must be cleared before it goes out of scope.
  gDestroyLog = nullptr;
  EXPECT_EQ(Widget::GetLiveWidgets().size(), liveBefore);
}

// The tree is root with p, directX and vec as children; deepX sits in p and part sits in vec.
TEST(Widget, Queries)
{
  auto root = MakeWindow();
  Panel* p = root->AddChild<Panel>();
  Label* deepX = p->AddChild<Label>();
  deepX->mName = "x";
  Label* directX = root->AddChild<Label>();
  directX->mName = "x";
  root->mName = "root";
  Widget* vec = root->AddByType(308);
  Widget* part = vec->AddByType(306);

  // deepX has the same name and comes earlier in a depth-first walk, so this would fail if the
  // search went down into p first.
  EXPECT_EQ(root->FindChildByName("x"), directX);
  // The search does not match the widget it starts from.
  EXPECT_EQ(root->FindChildByName("root"), nullptr);
  EXPECT_EQ(root->FindChildByName("X"), nullptr);
  EXPECT_EQ(root->GetChildIndex(deepX), -1);
  EXPECT_EQ(deepX->GetNextAfterSubtree(), directX);
  // part is the last widget of the tree, so nothing follows it.
  EXPECT_EQ(part->GetNextAfterSubtree(), nullptr);
  EXPECT_EQ(directX->GetPrevSibling(), p);
  EXPECT_EQ(p->GetPrevSiblingOrParent(), root.get());
  EXPECT_EQ(part->GetEventReceiver(), vec);
  EXPECT_TRUE(part->HasAncestorWithFlag());
  EXPECT_EQ(deepX->GetEventReceiver(), nullptr);
  EXPECT_TRUE(root->HasDescendant(deepX));
  EXPECT_EQ(deepX->GetRoot(), root.get());
  p->mVisible = false;
  // IsVisible reads the widget's own state. Hiding p shows up in the hierarchy query alone.
  EXPECT_TRUE(deepX->IsVisible());
  EXPECT_FALSE(deepX->IsVisibleInHierarchy());
  EXPECT_TRUE(deepX->As<Label>());
  EXPECT_FALSE(deepX->As<Button>());

  p->mSelected = deepX->mSelected = vec->mSelected = true;
  std::vector<std::shared_ptr<Widget>> sel;
  root->CollectSelected(sel);
  ASSERT_EQ(sel.size(), 3u);
  // Depth-first order gives p, deepX, vec. A breadth-first walk would put vec at index 1.
  EXPECT_EQ(sel[1].get(), deepX);
  sel.clear();
  root->ClearSelectionRecursive();
  root->CollectSelected(sel);
  EXPECT_TRUE(sel.empty());
  test::DestroyTop(*root);
}

// Covers id numbering and the lookup of an inherited rounding from the parent.
TEST(Widget, IdsAndRounding)
{
  auto root = MakeWindow();
  EXPECT_EQ(root->mId, 0u); // built without a parent
  Widget* first = root->AddChild<Panel>();
  Widget* second = root->AddChild<Label>();
  EXPECT_NE(first->mId, 0u);
  EXPECT_EQ(second->mId, first->mId + 1);

  const Theme& t = Theme::Get();
  second->mRoundingMode = static_cast<uint8_t>(UIPropertyMode::Inherit);
  EXPECT_EQ(second->GetRounding(), t.RoundingWindow);
  Widget* inPanel = first->AddChild<Label>();
  inPanel->mRoundingMode = static_cast<uint8_t>(UIPropertyMode::Inherit);
  EXPECT_EQ(inPanel->GetRounding(), t.RoundingPanel);
  // With no parent to inherit from, the label falls back to its own theme default.
  Label orphan;
  orphan.mRoundingMode = static_cast<uint8_t>(UIPropertyMode::Inherit);
  EXPECT_EQ(orphan.GetRounding(), t.Rounding);
  // Zero is a real value here and not a sign for "unset", so the mode must become Override.
  first->SetRounding(0.0f);
  EXPECT_EQ(first->GetRoundingMode(), UIPropertyMode::Override);
  // The child follows without being touched, so the inherited value is looked up on request and
  // not copied.
  EXPECT_EQ(inPanel->GetRounding(), 0.0f);
  test::DestroyTop(*root);
}

// The rows run in order on one label and each builds on the state left by the row before.
// "rounding 0 again" expects no hook because the previous row already stored 0 as an override, so
// rows can't be reordered freely.
TEST(Widget, OwnSettersRunHookBeforeStoring)
{
  auto root = MakeWindow();
  Label* w = root->AddChild<Label>();
  struct Case
  {
    const char* name;
    void (*call)(Widget&);
    int hooks;
  };
  const Case cases[] = {
    {"visible unchanged", [](Widget& x) { x.SetVisible(true); }, 0},
    {"hide", [](Widget& x) { x.SetVisible(false); }, 1},
    {"select", [](Widget& x) { x.SetSelected(true); }, 1},
    {"rounding 0 from Default", [](Widget& x) { x.SetRounding(0.0f); }, 1},
    {"rounding 0 again", [](Widget& x) { x.SetRounding(0.0f); }, 0},
    {"same bg colour", [](Widget& x) { x.SetBgColor({0, 0, 0, 0}); }, 0},
    {"new bg colour", [](Widget& x) { x.SetBgColor({0, 0, 0, 1}); }, 1},
    {"glyph colour always", [](Widget& x) { x.SetGlyphColor({255, 255, 255, 255}); }, 1},
    {"scroll bar style, no hook", [](Widget& x) { x.SetScrollBarStyle(1); }, 0},
    {"no-value placeholder", [](Widget& x) { x.SetShowNoValue(true); }, 1},
    {"no-value unchanged", [](Widget& x) { x.SetShowNoValue(true); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The label's layout calls arrive at the window's counter, which is reset so that a row counts
    // its own calls.
    root->layouts = 0;
    c.call(*w);
    EXPECT_EQ(root->layouts, c.hooks);
  }
  // The label has been hidden since the second row, so the later rows also show that a hidden
  // widget still runs its hook.
  EXPECT_FALSE(w->mVisible);
  test::DestroyTop(*root);
}

TEST(Widget, TextSettersAndStyle)
{
  auto root = MakeWindow();
  Separator* w = root->AddChild<Separator>(); // starts without a text object
  w->SetOutline(true);
  w->SetShadowOffset({1, 1});
  EXPECT_EQ(w->mFrame.text, nullptr); // text-object setters create nothing
  w->SetFontSize(1.5f);
  w->SetText("hello");
  ASSERT_NE(w->mFrame.text, nullptr);
  // A font size of 1.5 gives 30 pixels, so one unit is 20 pixels in this setup.
  EXPECT_EQ(w->mFrame.text->pxSize, 30.0f);
  EXPECT_EQ(w->GetText(), "hello");
  w->SetTextColor({1, 2, 3, 4});
  EXPECT_EQ(w->GetTextColor(), Colori(1, 2, 3, 4));
  const std::vector<UITextLayer> layers(2);
  w->mFrame.text->SetLayers(layers);
  EXPECT_EQ(w->mFrame.text->layers.size(), 2u);
  w->mFrame.text->SetLayers({});
  EXPECT_TRUE(w->mFrame.text->layers.empty());
  w->SetEllipsis(false);
  EXPECT_FALSE(w->mFrame.text->ellipsis);
  EXPECT_EQ(w->GetLuaState(), nullptr);
  // The low byte holds the X size type and the next byte the Y type: 1 | (3 << 8) is 769, which
  // splits into 1 and 3.
  w->SetSize({10, 20}, static_cast<uint16_t>(1 | (3 << 8)));
  EXPECT_EQ(w->mFrame.sizeTypeX, 1);
  EXPECT_EQ(w->mFrame.sizeTypeY, 3);
  EXPECT_EQ(w->GetSizeTypes(), 1 | (3 << 8));
  test::DestroyTop(*root);
}

// Needs no window: the bindings live in the widget itself.
TEST(Widget, EventFunctionsKeepFirstBindingOrder)
{
  Label w;
  const uint16_t press = static_cast<uint16_t>(WidgetEvent::OnPress);
  const uint16_t hover = static_cast<uint16_t>(WidgetEvent::OnHover);
  w.SetEventFunction(press, "A");
  w.SetEventFunction(hover, "B");
  w.SetEventFunction(press, "C");
  // Binding press again replaces "A" by "C" in its old slot, so press stays ahead of hover.
  EXPECT_EQ(w.mLuaEvents, (std::vector<WidgetLuaEvent>{{press, "C"}, {hover, "B"}}));
  w.SetEventFunction(press, "");
  EXPECT_EQ(w.mLuaEvents, (std::vector<WidgetLuaEvent>{{hover, "B"}}));
}

} // namespace
} // namespace ke::ui
