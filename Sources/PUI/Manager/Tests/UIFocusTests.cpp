// Hover and focus event orders, the tooltip timer, the resize edge under the pointer,
// drags over drop targets and drags from outside the application, and the drag-state
// notice to every drop target.
#include "PUI/Manager/UI.h"

#include "PUI/Widget/Tests/WidgetTestUtil.h"

#include "Core/Asset/Asset.h"
#include "Core/AssetLink.h"
#include "Core/KEAny.h"
#include "Core/KEType.h"
#include "Core/KETypeStubs.h"
#include "Core/Script/AnyVar.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaMath.h"
#include "PUI/Window/UILayout.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <string>
#include <vector>

namespace ke::ui {
namespace {

// Recording widgets and Lua handlers append short strings to one global log, and the tests drive
// the UI object directly, then compare that log with the exact sequence they expect. The fixture
// lays out two 300 by 200 windows side by side, with buttons that record their events. Take
// empties the log as it reads it, so a comparison covers just what happened since the previous
// Take. Widgets that are added or moved later need another Layout call before a test aims at their
// rectangles.
std::vector<std::string> gLog;
using Strings = std::vector<std::string>;

// Writes to the same log as the C++ overrides, so the order between script handlers and widget
// events can be checked in one sequence.
int Note(lua_State* L)
{
  gLog.push_back(luaL_checkstring(L, 1));
  return 0;
}

// Logs events as "name.event" for whichever widget class it wraps. The part hover, part hover end,
// focus and focus end overrides call the base class first and log afterwards; the others replace
// the base behaviour entirely. mName is read when the event fires, so a widget has to be named
// before that.
template <typename TBase>
class Rec : public TBase
{
public:
  using TBase::TBase;
  void Log(const char* what) { gLog.push_back(this->mName + "." + what); }
  void OnHoverStart() override { Log("hover"); }
  void OnHoverEnd() override { Log("hoverEnd"); }
  void OnHoverPart(UIFrame* f) override
  {
    TBase::OnHoverPart(f);
    Log("frameHover");
  }
  void OnHoverPartEnd(UIFrame* f) override
  {
    TBase::OnHoverPartEnd(f);
    Log("frameHoverEnd");
  }
  void OnFocus() override
  {
    TBase::OnFocus();
    Log("focus");
  }
  void OnFocusEnd() override
  {
    TBase::OnFocusEnd();
    Log("focusEnd");
  }
  void OnFrameFocus(UIFrame*) override { Log("frameFocus"); }
  void OnFrameFocusEnd(UIFrame*) override { Log("frameFocusEnd"); }
  void OnDragLeave() override { Log("dragLeave"); }
};
using RecWindow = Rec<Window>;
using RecButton = Rec<Button>;
using RecPanel = Rec<Panel>;

// The fixture's window and button pointers do not own anything: the UI's window list keeps the
// windows alive, so they dangle once TearDown resets ui.
class UIFocusTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { test::RegisterTypesOnce(); }
  void SetUp() override
  {
    // The log is a global and would otherwise carry events over from the previous test.
    gLog.clear();
    lb::OpenLibraries(state, {lb::Lib::Base, lb::Lib::String, lb::Lib::Table});
    LuaReg_Vec2(state);
    lua_register(state, "note", &Note);
    LuaDocClass::LuaDocBegin();
    LuaRegWidgetTypes(state, true);
    ui = std::make_unique<UI>(nullptr);
    ui->mScreenSize = Vec2f(800, 600);
    // Stubs replace the text input query and switch, so focus changes here do not depend on a real
    // keyboard or platform.
    ui->Platform().mIsTextInputActive = [] { return false; };
    ui->Platform().mSetTextInput = [](bool) {};
    a = AddWindow("A", 0, 0);
    b = AddWindow("B", 400, 0);
    a1 = a->AddChild<RecButton>();
    a1->mName = "a1";
    a2 = a->AddChild<RecButton>();
    a2->mName = "a2";
    b1 = b->AddChild<RecButton>();
    b1->mName = "b1";
    Layout();
  }
  void TearDown() override
  {
    // Lua references are dropped while the state still exists; the state is a fixture member and
    // goes away only after TearDown.
    for (Widget* w : Widget::GetLiveWidgets()) w->ReleaseLuaRefs();
    ui.reset();
    LuaDocClass::LuaDocBegin();
  }
  // Builds the window by hand because the recording subclass is needed, which means setting mSelf
  // and filling both lists here. mWindows shares ownership, while mWindowStack holds plain
  // pointers with the topmost window at the back, so B starts above A.
  RecWindow* AddWindow(const char* name, float x, float y)
  {
    auto w = std::make_shared<RecWindow>();
    w->mSelf = w;
    w->mName = name;
    w->SetPosType(UIPosType::Fixed);
    w->SetPos(Vec2f(x, y));
    w->SetSize(Vec2f(300, 200), 0);
    ui->WindowList().mWindows.push_back(w);
    ui->WindowList().mWindowStack.push_back(w.get());
    return w.get();
  }
  // Fills in the frame rectangles that hit tests and Centre read.
  void Layout() { LayoutWindows(LayoutContext::ForScreen(800, 600), ui->WindowList().mWindowStack); }
  // The rectangle holds left, top, right and bottom: window A with 0, 0, 300, 200 gives the point
  // (150, 100).
  static Vec2f Centre(const Widget* w)
  {
    const auto& r = w->mFrame.rect;
    return Vec2f((r[0] + r[2]) * 0.5f, (r[1] + r[3]) * 0.5f);
  }
  // Returns the chunk's first result, so code of the form "return function ..." yields the
  // function itself, ready to be set as a handler.
  lb::Object Eval(const std::string& code)
  {
    lb::ProtectedResult r = lb::RunText(state, code, "test", lb::Object());
    EXPECT_TRUE(r.Valid()) << r.ErrorMessage();
    return r.Value(0);
  }
  // A drag-over handler that logs and accepts.
  void Accepting(Widget* w)
  {
    // The handler returns nothing, and that is enough for the widget to become the drop target.
    w->SetEventEx(static_cast<uint16_t>(WidgetEvent::OnDragOver),
                  Eval("return function(w) note(w.name .. '.over') end"));
    w->SetEventEx(static_cast<uint16_t>(WidgetEvent::OnDragEnd),
                  Eval("return function(w) note(w.name .. '.drop') end"));
    // NotifyDragState fires this event. The entry shows the flag and the number of items, for
    // example "t.state true 2".
    w->SetEventEx(18, Eval("return function(w, on, var, list) note(w.name .. '.state ' .. tostring(on) .. ' ' .. "
                           "#list) end"));
  }
  static Strings Take()
  {
    Strings s;
    s.swap(gLog);
    return s;
  }

  lb::State state;
  std::unique_ptr<UI> ui;
  RecWindow* a = nullptr;
  RecWindow* b = nullptr;
  RecButton* a1 = nullptr;
  RecButton* a2 = nullptr;
  RecButton* b1 = nullptr;
};

// The rows form a chain: each starts from the focus the previous one left, so they cannot be
// reordered or run alone. Window events appear only when the active window changes.
TEST_F(UIFocusTest, FocusEventOrders)
{
  // Belongs to no widget; it only supplies a different frame address while the widget stays the
  // same. Later rows move the focus off it before it goes out of scope.
  UIFrame other;
  ui->InputFocus().SetFocus(a1, &a1->mFrame);
  EXPECT_EQ(Take(), (Strings{"a1.frameFocus", "a1.focus", "A.focus"}));
  EXPECT_EQ(ui->WindowList().mWindowStack.back(), a);

  // The last two rows pass no frame, so B's button logs no frame focus on the way in and no frame
  // focus end on the way out.
  struct Case
  {
    const char* what;
    Widget* widget;
    UIFrame* frame;
    Strings events;
    // Clearing the focus does not deactivate the window: B stays active in the last row.
    Window* active;
  } cases[] = {
    {"the same frame again", a1, &a1->mFrame, {}, a},
    {"another frame of the same widget", a1, &other, {"a1.frameFocusEnd", "a1.frameFocus"}, a},
    {"a widget of the same window", a2, &a2->mFrame, {"a1.focusEnd", "a1.frameFocusEnd", "a2.frameFocus", "a2.focus"}, a},
    {"a widget of another window", b1, nullptr, {"a2.focusEnd", "a2.frameFocusEnd", "b1.focus", "A.focusEnd", "B.focus"}, b},
    {"cleared", nullptr, nullptr, {"b1.focusEnd"}, b},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ui->InputFocus().SetFocus(c.widget, c.frame);
    EXPECT_EQ(Take(), c.events);
    EXPECT_EQ(ui->InputFocus().GetFocused(), c.widget);
    EXPECT_EQ(ui->InputFocus().GetActiveWindow(), c.active);
  }
  EXPECT_EQ(ui->WindowList().mWindowStack.back(), b);
}

// These rows are chained too. On entry the frame event comes before the widget event, and on
// leaving the widget event comes first. The windows log no hover events of their own.
TEST_F(UIFocusTest, HoverEventOrdersAndTheTooltipTimer)
{
  UIFrame other;
  a2->mTooltip = "tip";
  b1->mTooltipTitle = "title";
  struct Case
  {
    const char* what;
    Widget* widget;
    UIFrame* frame;
    Strings events;
    Widget* tooltipSource;
  } cases[] = {
    {"first hover", a1, &a1->mFrame, {"a1.frameHover", "a1.hover"}, nullptr},
    {"the same frame again", a1, &a1->mFrame, {}, nullptr},
    {"another frame of the same widget", a1, &other, {"a1.frameHoverEnd", "a1.frameHover"}, nullptr},
    {"a widget with a tooltip", a2, &a2->mFrame, {"a1.hoverEnd", "a1.frameHoverEnd", "a2.frameHover", "a2.hover"}, a2},
    {"a widget with only a title", b1, &b1->mFrame, {"a2.hoverEnd", "a2.frameHoverEnd", "b1.frameHover", "b1.hover"}, b1},
    {"nothing", nullptr, nullptr, {"b1.hoverEnd", "b1.frameHoverEnd"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Reset for each row, so a positive value below proves that this very call started the timer
    // and not an earlier one.
    ui->Overlays().mTooltipHoverStart = 0.0;
    ui->InputFocus().SetHovered(c.widget, c.frame);
    EXPECT_EQ(Take(), c.events);
    EXPECT_EQ(ui->InputFocus().GetHovered(), c.widget);
    EXPECT_EQ(ui->Overlays().mTooltipSource.get(), c.tooltipSource);
    if (c.tooltipSource) { EXPECT_GT(ui->Overlays().mTooltipHoverStart, 0.0); }
  }
}

// Cursor 9 belongs to the left and right edges, 8 to top and bottom, 6 and 7 to the two diagonals.
// A percent size blocks only its own axis: with a percent width the right edge gives 0 while the
// bottom edge still gives 8. A corner needs both axes, so one percent size is enough to block it.
TEST_F(UIFocusTest, ResizeHoverCursors)
{
  // A spans (0, 0) to (300, 200); B (400, 0) to (700, 200).
  ASSERT_EQ(a->mFrame.rect[2], 300.0f);
  struct Case
  {
    const char* what;
    Vec2f point;
    uint8_t percentAxes; // bit 0 x, bit 1 y
    uint8_t cursor;
    uint8_t edge;
  } cases[] = {
    {"left", {1, 100}, 0, 9, 1},
    {"right", {299, 100}, 0, 9, 2},
    {"top", {150, 1}, 0, 8, 3},
    {"bottom", {150, 199}, 0, 8, 4},
    {"top-left", {2, 2}, 0, 6, 5},
    {"top-right", {298, 2}, 0, 7, 6},
    {"bottom-left", {2, 198}, 0, 7, 7},
    {"bottom-right", {298, 198}, 0, 6, 8},
    {"inside", {150, 100}, 0, 0, 0},
    {"right with a percent width", {299, 100}, 1, 0, 2},
    {"bottom with a percent width", {150, 199}, 1, 8, 4},
    {"corner with a percent width", {298, 198}, 1, 0, 8},
    {"bottom with a percent height", {150, 199}, 2, 0, 4},
    {"right with a percent height", {299, 100}, 2, 9, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    a->mFrame.sizeTypeX = (c.percentAxes & 1) ? static_cast<uint8_t>(UISizeType::Percent) : 0;
    a->mFrame.sizeTypeY = (c.percentAxes & 2) ? static_cast<uint8_t>(UISizeType::Percent) : 0;
    EXPECT_EQ(ui->UpdateResizeHover(c.point), c.cursor);
    EXPECT_EQ(ui->WindowList().mResizeEdge, c.edge);
    // The edge number is still reported where a percent size blocks the resize, so only the window
    // pointer and the cursor tell that case from a usable edge.
    EXPECT_EQ(ui->WindowList().mResizeWindow.get(), c.cursor ? a : nullptr);
  }
  // Back to fixed sizes, so the results below depend on stacking alone.
  a->mFrame.sizeTypeX = a->mFrame.sizeTypeY = 0;
  // B moved over A's right edge covers it; B's own left edge is then offered instead.
  b->SetPos(Vec2f(250, 50));
  // B now spans x from 250 to 550. The point at 299 is one unit from A's right edge but 49 units
  // inside B, while 251 is one unit from B's left edge.
  Layout();
  EXPECT_EQ(ui->UpdateResizeHover(Vec2f(299, 100)), 0);
  EXPECT_EQ(ui->UpdateResizeHover(Vec2f(251, 100)), 9);
  EXPECT_EQ(ui->WindowList().mResizeWindow.get(), b);
  a->resizable = false;
  b->resizable = false;
  EXPECT_EQ(ui->UpdateResizeHover(Vec2f(251, 100)), 0);
  EXPECT_EQ(ui->WindowList().mResizeWindow, nullptr);
}

TEST_F(UIFocusTest, DragTargetsAndCursors)
{
  RecPanel* target = a->AddChild<RecPanel>();
  target->mName = "t";
  target->SetSize(Vec2f(100, 50), 0);
  Layout();
  Accepting(target);
  // The session is faked through the flag alone, without StartDragNow, so no payload or preview
  // takes part.
  ui->DragDrop().mDragActive = true; // an inside drag
  ui->DragDrop().UpdateDrag(Centre(target));
  EXPECT_EQ(ui->DragDrop().mDropTarget.get(), target);
  // Cursor 17 marks an accepting target and 11 a drag over anything else; B's button has no
  // drag-over handler.
  EXPECT_EQ(ui->mCursor, 17);
  ui->DragDrop().UpdateDrag(Centre(b1));
  EXPECT_EQ(ui->DragDrop().mDropTarget, nullptr);
  EXPECT_EQ(ui->mCursor, 11);
  EXPECT_EQ(Take(), (Strings{"t.over", "t.dragLeave"}));
  // Without a running drag nothing is kept.
  ui->DragDrop().mDragActive = false;
  ui->DragDrop().UpdateDrag(Centre(target));
  EXPECT_EQ(ui->DragDrop().mDropTarget, nullptr);
}

TEST_F(UIFocusTest, OutsideDragBeginsMovesEndsAndDrops)
{
  RecPanel* target = a->AddChild<RecPanel>();
  target->mName = "t";
  target->SetSize(Vec2f(100, 50), 0);
  RecPanel* nested = target->AddChild<RecPanel>();
  nested->mName = "n";
  Layout();
  Accepting(target);
  Accepting(nested);
  AnyVar payload;
  payload.Set(std::string("text/uri-list"), KETYPE_string);
  std::vector<AnyVar> items(2);
  for (AnyVar& i : items) i.Set(1.0, KETYPE_double);

  ui->DragDrop().ExternalDragBegin(payload, items);
  // An accepted begin takes the items out of the caller's vector. An ignored one leaves the vector
  // as it was, which is how the second call below is told apart.
  EXPECT_TRUE(items.empty());
  EXPECT_TRUE(ui->DragDrop().mDragActive && ui->DragDrop().mDragExternal);
  EXPECT_EQ(ui->mPointer.mDragItems.size(), 2u);
  // The notice reaches a parent before its children.
  EXPECT_EQ(Take(), (Strings{"t.state true 2", "n.state true 2"}));
  std::vector<AnyVar> more(1);
  ui->DragDrop().ExternalDragBegin(payload, more); // a second begin is ignored
  EXPECT_EQ(more.size(), 1u);

  ui->DragDrop().MoveDragIfActive(Centre(b1));
  EXPECT_EQ(ui->DragDrop().mDropTarget, nullptr);
  const Vec2f onTarget(target->mFrame.rect[0] + 2, target->mFrame.rect[1] + 2);
  // Guards the setup: the point two units inside the panel's corner must hit the panel and not the
  // nested one, or the checks below would test the wrong target.
  ASSERT_EQ(ui->FindFrameAt(onTarget), &target->mFrame) << target->mFrame.rect[0] << "," << target->mFrame.rect[1] << " "
                                                         << nested->mFrame.rect[0] << "," << nested->mFrame.rect[1];
  ui->DragDrop().MoveDragIfActive(onTarget);
  EXPECT_EQ(ui->DragDrop().mDropTarget.get(), target);
  EXPECT_EQ(ui->mCursor, 1); // outside drags leave the cursor to the platform
  // Discards the drag-over entries, so the next Take shows only what ending the drag causes.
  Take();
  ui->DragDrop().EndDragIfActive();
  EXPECT_FALSE(ui->DragDrop().mDragActive || ui->DragDrop().mDragExternal);
  EXPECT_EQ(ui->DragDrop().mDropTarget, nullptr);
  EXPECT_EQ(ui->mPointer.mDragPayload, nullptr);
  EXPECT_TRUE(ui->mPointer.mDragItems.empty());
  // The notices still report two items, so the payload has to be cleared after they are sent. The
  // target's leave event comes after both notices.
  EXPECT_EQ(Take(), (Strings{"t.state false 2", "n.state false 2", "t.dragLeave"}));

  // A drop that arrives without a begin: delivered, then left, nothing kept.
  std::vector<AnyVar> dropped(3);
  for (AnyVar& i : dropped) i.Set(1.0, KETYPE_double);
  EXPECT_TRUE(ui->DragDrop().DropExternalAssets(onTarget, payload, dropped));
  EXPECT_TRUE(dropped.empty());
  // Without a begin there is no session, so no drag-state entries appear around the drop.
  EXPECT_EQ(Take(), (Strings{"t.over", "t.drop", "t.dragLeave"}));
  EXPECT_EQ(ui->mPointer.mDragPayload, nullptr);
  EXPECT_TRUE(ui->mPointer.mDragItems.empty());
  EXPECT_FALSE(ui->DragDrop().DropExternalAssets(Centre(b1), payload, dropped));

  // A begun drag dropped: the session ends.
  std::vector<AnyVar> again(1);
  ui->DragDrop().ExternalDragBegin(payload, again);
  const Vec2f onNested(nested->mFrame.rect[0] + 2, nested->mFrame.rect[1] + 2);
  // The begin has already emptied this vector, so the drop is passed an empty list and still
  // succeeds.
  EXPECT_TRUE(ui->DragDrop().DropExternalAssets(onNested, payload, again));
  EXPECT_FALSE(ui->DragDrop().mDragActive);
  // While an inside drag runs an outside drop is refused.
  ui->DragDrop().mDragActive = true;
  // Clears the events of the previous drop, so the empty log below proves that the refused drop
  // reached no handler.
  Take();
  EXPECT_FALSE(ui->DragDrop().DropExternalAssets(onNested, payload, again));
  EXPECT_EQ(Take(), Strings{});
  ui->DragDrop().mDragActive = false;
}

TEST_F(UIFocusTest, DragStateSkipsDestroyedSubtrees)
{
  RecPanel* p = a->AddChild<RecPanel>();
  p->mName = "p";
  RecPanel* inner = p->AddChild<RecPanel>();
  inner->mName = "inner";
  RecPanel* q = b->AddChild<RecPanel>();
  q->mName = "q";
  for (Widget* w : {static_cast<Widget*>(p), static_cast<Widget*>(inner), static_cast<Widget*>(q)}) Accepting(w);
  ui->DragDrop().NotifyDragState(true);
  // The count is 0 because no items were set. Widgets of A come before those of B, and the buttons
  // stay silent since they have no handler.
  EXPECT_EQ(Take(), (Strings{"p.state true 0", "inner.state true 0", "q.state true 0"}));
  // Only the outer panel is marked. The inner panel's own flag stays false, yet it is skipped as
  // well, because the walk does not descend into a destroyed widget.
  p->mDestroyed = true;
  ui->DragDrop().NotifyDragState(false);
  EXPECT_EQ(Take(), (Strings{"q.state false 0"}));
  p->mDestroyed = false;
}

TEST_F(UIFocusTest, ClickWidgetRefusesCoveredWidgets)
{
  b->SetPos(Vec2f(0, 0));
  Layout();
  ui->WindowList().Restack(b); // B covers A's buttons
  // Both windows now share one position and size, so B is what lies at the button's place. The
  // refused click fires no event at all.
  EXPECT_FALSE(ui->ClickWidget(a1));
  EXPECT_EQ(Take(), Strings{});
  EXPECT_TRUE(ui->ClickWidget(b1));
  EXPECT_EQ(ui->InputFocus().GetFocused(), b1);
  // A click includes the release, so no widget is left pressed.
  EXPECT_EQ(ui->mPointer.mPressed, nullptr);
}

TEST(UIDragPayload, DescriptionOfEachHeldValue)
{
  // This test has no fixture, so it must register the types itself.
  test::RegisterTypesOnce();
  auto asset = std::make_shared<Asset>();
  asset->mType = KETYPE_LuaFile;
  asset->mName = "Main";
  KEAny held, link, number, empty, object, component;
  held.SetShared(asset, KETYPE_Asset);
  link.Set(AssetLink(asset), KETYPE_AssetLink);
  number.Set(1.0, KETYPE_double);
  // The server's proxies as the registry holds them before the server's own types.
  typestub::ServerObject crate;
  crate.name = "Crate";
  object.Set(crate, KETYPE_ServerObject);
  typestub::ServerComponent part;
  part.type = KETYPE_LuaFile;
  component.Set(part, KETYPE_ServerComponent);
  const struct
  {
    const char* what;
    const KEAny* value;
    // Type text first, then the name; the name is empty when the value has none to give.
    std::pair<std::string, std::string> description;
  } cases[] = {
    {"an asset", &held, {"LuaFile", "Main"}},
    {"a link to it", &link, {"LuaFile", "Main"}},
    {"a server object", &object, {"Object", "Crate"}},
    {"a server component", &component, {"LuaFile", ""}},
    {"a number", &number, {"Unknown", ""}},
    {"nothing", &empty, {"Unknown", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(UIDragDrop::DescribeDragPayload(*c.value), c.description);
  }
  // A namer of the layers above answers for the types it knows.
  UIDragDrop::SetPayloadNamer([](const KEAny& v, std::pair<std::string, std::string>& out) {
    // Returning false hands the value back to the built-in description, which is why the component
    // below still reads "LuaFile".
    if (v.GetType() != KETYPE_ServerObject) return false;
    out = {"Object", "named above"};
    return true;
  });
  EXPECT_EQ(UIDragDrop::DescribeDragPayload(object), (std::pair<std::string, std::string>{"Object", "named above"}));
  EXPECT_EQ(UIDragDrop::DescribeDragPayload(component), (std::pair<std::string, std::string>{"LuaFile", ""}));
  // The namer is set on the class and not on a UI object, so leaving it in place would change the
  // answers in later tests.
  UIDragDrop::SetPayloadNamer(nullptr);
}

} // namespace
} // namespace ke::ui
