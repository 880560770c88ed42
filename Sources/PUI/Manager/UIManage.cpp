// What window scripts do to windows and widgets through the `UI` object: create, open,
// close, stack, pop up and delete windows; create, move, copy, focus, click and delete
// widgets. Each operation checks its arguments before it changes anything, so a refused
// call leaves the UI as it was; the script class binds them with their documentation.
#include "UI.h"
#include "PUI/Widget/UIKeys.h"
#include "UIScriptTable.h"

#include "PUI/Widget/UITypes.h"

#include "Core/Asset/Asset.h"
#include "Core/KEType.h"
#include "Core/Log/Log.h"
#include "Core/Script/LuaArgs.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaWorldCall.h"
#include "Core/Script/ScriptObjectCaps.h"
#include "Core/UI/Input.h"

#include <lua.hpp>

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>

namespace ke::ui {

namespace {

constexpr uint16_t kLuaFileType = 152;

[[noreturn]] void Fail(const std::string& text) { throw std::runtime_error(text); }

// Hands the pointer back so that a check can sit inside the expression that uses the value. The
// argument helpers return null for a bad script value, and here that null becomes an error with
// the caller's own text.
template <typename T>
T* Require(T* p, const char* text)
{
  if (!p) Fail(text);
  return p;
}

// A container holds children of its own: a content frame and not compound.
bool IsContainer(Widget* w) { return w && w->GetChildContainer() && !w->IsCompound(); }

// True when w lies inside a compound widget (one of its ancestors is compound).
bool InsideCompound(const Widget* w)
{
  for (const Widget* p = w ? w->mParent : nullptr; p; p = p->mParent)
    if (p->IsCompound()) return true;
  return false;
}

// Tells whether widget may become a child of target. Windows stay where they are, and parts of a
// compound widget can't be pulled out of it, though the compound widget itself can move. The last
// test keeps the tree free of cycles: a panel put inside its own grandchild would end up owning
// itself.
bool CanMoveInto(Widget* widget, Widget* target)
{
  return widget != target && widget->GetType() != Window::kType && !InsideCompound(widget) && IsContainer(target) &&
         !widget->HasDescendant(target);
}

// Levels above w to its root (a top-level window has none).
int DepthOf(const Widget* w)
{
  int depth = 0;
  for (const Widget* p = w->mParent; p; p = p->mParent) ++depth;
  return depth;
}

// Levels of the tree w roots: 1 for a leaf.
int HeightOf(const Widget* w)
{
  // Takes the tallest child and adds one for w itself, so a panel that holds a panel that holds a
  // label gives 3.
  int below = 0;
  for (const auto& c : w->mChildren)
    if (c) below = std::max(below, HeightOf(c.get()));
  return below + 1;
}

// A script may nest widgets only so deep: the frame update, the layout, the drawing and
// the tear-down all recurse through the tree, and a world that nested 100,000 panels
// overflowed the update worker's stack on every join. The record loader has the same bound.
void RequireDepthWithin(int deepest, const char* operation)
{
  // The limit itself is allowed. Callers pass the level their deepest widget would have after the
  // change, and do so before they make it.
  if (deepest > UI::kMaxScriptWidgetDepth) Fail(std::string(operation) + ": widget tree too deep");
}

// Script numbers that become positions: a NaN or an infinity counts as 0.
float Finite(float v) { return std::isfinite(v) ? v : 0.0f; }

// The pushed form of a widget result: its own class, nil for none.
lb::Object Result(lua_State* L, const Widget* w) { return w ? w->GetSelfIntoLuaObj(L) : lb::Object(); }

// Widgets of the tree made roots that no call was charged for yet: a window's definition
// and a clone bring whole trees, and a window's own script charged what it added.
void CollectUncharged(Widget* w, std::vector<Widget*>& out)
{
  // A destroyed widget is skipped with all that lies below it. A charged widget isn't listed, yet
  // its children are still visited, since it may hold uncharged ones.
  if (!w || w->mDestroyed) return;
  if (w->mScriptCharge.Empty()) out.push_back(w);
  for (const auto& c : w->mChildren) CollectUncharged(c.get(), out);
}

// The bindings call this before they create anything, so a script without room is refused before a
// tree is built. How many widgets a window definition or a clone brings is known only afterwards,
// when ChargeMadeWidgets counts them.
void RequireWidgetRoom(lua_State* L, const char* what)
{
  ScriptObjectCaps::RequireRoom(L, ScriptObjectCaps::Kind::Widgets, what);
}

// The assignment runs the value setter of the target's class, which may raise.
int SetValueField(lua_State* L)
{
  // Slot 1 is the widget's script object and slot 2 the new value. OnColorPick runs this function
  // in a protected call, so an error from the setter comes back there as a status.
  lua_settop(L, 2);
  lua_setfield(L, 1, "value");
  return 0;
}

} // namespace

// Charges the script for the widgets of a new tree that have no charge yet, or removes the tree
// again and raises. A null widget and a state without a ledger pass straight through, so the
// bindings can wrap any result in it.
Widget* UI::ChargeMadeWidgets(lua_State* L, Widget* made, const char* what)
{
  if (!made || !ScriptObjectCaps::Of(L)) return made;
  std::vector<Widget*> fresh;
  CollectUncharged(made, fresh);
  ScriptObjectCaps::Charge all;
  std::string refusal;
  // The whole tree is taken in one step: a clone of 12 widgets with room for 10 is refused as a
  // whole, not left with 10 paid and 2 unpaid.
  if (!ScriptObjectCaps::TryTake(L, ScriptObjectCaps::Kind::Widgets, fresh.size(), what, all, &refusal)) {
    // Nothing of a refused call stays.
    const std::shared_ptr<Widget> keep = made->mSelf;
    // A subwindow has a parent and goes through DeleteWidget; only a root window goes through
    // DeleteWindow. The reference above keeps the object valid meanwhile.
    if (made->mParent) DeleteWidget(made);
    else if (made->GetType() == Window::kType) DeleteWindow(static_cast<Window*>(made));
    throw lb::RaiseError{std::move(refusal)};
  }
  // One unit goes to each widget, which is also the mark that stops CollectUncharged from listing
  // it a second time.
  for (Widget* w : fresh) w->mScriptCharge = all.Split(1);
  return made;
}

// Charges the bytes of a name to a widget that already exists. When that is refused, the widget is
// removed as in ChargeMadeWidgets and the same exception goes on to the caller.
void UI::ChargeMadeName(lua_State* L, Widget* made, std::size_t bytes, const char* what)
{
  try {
    made->ChargeScriptText(L, 0, bytes, what);
  } catch (...) {
    const std::shared_ptr<Widget> keep = made->mSelf;
    if (made->mParent) DeleteWidget(made);
    else if (made->GetType() == Window::kType) DeleteWindow(static_cast<Window*>(made));
    throw;
  }
}

// The flag sits on the root window, so the walk goes to the top and the answer holds for every
// widget inside it. Null, or a tree whose root is no window, counts as not hidden.
bool UI::IsHiddenFromScripts(const Widget* widget)
{
  const Widget* root = widget;
  while (root && root->mParent) root = root->mParent;
  return root && root->GetType() == Window::kType && static_cast<const Window*>(root)->hiddenFromScripts;
}

// The common gate for widgets that come from a script: null stands for no widget, a destroyed one
// or a hidden one, and the caller decides whether that is an error. The ClickWidget and
// DeleteWidget bindings set allowDestroyed, so a widget that is already gone still reaches those
// methods.
Widget* UI::WidgetArg(const lb::Object& value, bool allowDestroyed)
{
  Widget* w = Widget::GetWidgetFromLuaObj(value);
  // A world that got hold of the client's notices window could delete or restack it and
  // hide every later notice: such a widget is refused as no widget.
  return w && (allowDestroyed || !w->mDestroyed) && !IsHiddenFromScripts(w) ? w : nullptr;
}

// A live widget of another class gives null just like a bad value. The type test is what makes the
// cast valid.
Window* UI::WindowArg(const lb::Object& value)
{
  Widget* w = WidgetArg(value);
  return w && w->GetType() == Window::kType ? static_cast<Window*>(w) : nullptr;
}

// --- Creating windows and widgets. ---

Window* UI::AddWindow(const std::string& name)
{
  Window* w = CreateWindow(name);
  w->scriptCreated = true;
  return w;
}

Window* UI::AddWindow(std::shared_ptr<Asset> luaFile)
{
  Window* w = CreateWindowFromLuaFile(std::move(luaFile));
  if (!w) Fail("UI::AddWindow: failed to create a window from the LuaFile asset");
  w->scriptCreated = true;
  return w;
}

// Creates a window inside a container from a registered name, from an existing window whose Lua
// definition is reused, or from a LuaFile asset. A name that isn't registered gives null; other
// bad arguments throw.
Window* UI::AddSubWindow(const lb::Object& source, const lb::Object& parentValue, bool open)
{
  lua_State* L = source.State();
  const int kind = source.Type();
  bool isWindow = false;
  bool isAsset = false;
  if (L && kind == LUA_TUSERDATA) {
    // Windows and assets are both userdata, so the Lua type can't separate them. The value is
    // pushed only for the two class tests and popped again.
    source.Push(L);
    isWindow = lb::ClassPtr(L, -1, lb::ClassOf<Window>()) != nullptr;
    isAsset = !isWindow && lb::ClassPtr(L, -1, lb::ClassOf<Asset>()) != nullptr;
    lua_pop(L, 1);
  }
  if (!isWindow && !isAsset && kind != LUA_TSTRING)
    Fail("UI::AddSubWindow: expected a window, registered name, or LuaFile asset");

  // A lambda, so that each branch picks the moment of the parent check. For a window or an asset
  // the source is checked first and its error wins; for a name the parent comes first, so a bad
  // parent throws even when the name is unknown.
  auto parentOf = [&parentValue]() {
    Widget* parent = Require(WidgetArg(parentValue), "UI::AddSubWindow: must specify target widget");
    if (!IsContainer(parent)) Fail("UI::AddSubWindow: target widget must be container");
    RequireDepthWithin(DepthOf(parent) + 1, "UI::AddSubWindow");
    return parent;
  };

  Window* sub = nullptr;
  if (kind == LUA_TSTRING) {
    const std::string name = source.As<std::string>();
    Widget* parent = parentOf();
    const auto def = mWindowList.mWindowDefinitions.find(name);
    if (def == mWindowList.mWindowDefinitions.end() || !def->second) return nullptr;
    std::shared_ptr<Widget> keep = parent->mSelf;
    sub = CreateSubWindow(name, AssetLink(def->second), parent);
    if (!sub) return nullptr;
  } else if (isWindow) {
    Window* from = Require(WindowArg(source), "UI::AddSubWindow: must specify window");
    std::shared_ptr<Widget> keepFrom = from->mSelf;
    // CreateSubWindow receives only the name and the definition, not the source window itself, so
    // a window without a definition offers nothing to build from.
    if (!from->luaFile.Resolve().mAsset) Fail("UI::AddSubWindow: source window has no Lua definition: " + from->mName);
    Widget* parent = parentOf();
    std::shared_ptr<Widget> keep = parent->mSelf;
    sub = Require(CreateSubWindow(from->mName, from->luaFile, parent), "UI::AddSubWindow: failed to add subwindow");
  } else {
    std::shared_ptr<Asset> asset = source.As<std::shared_ptr<Asset>>();
    if (!asset) Fail("UI::AddSubWindow: must specify lua file asset");
    if (asset->mType != kLuaFileType)
      Fail(std::string("UI::AddSubWindow: expected a LuaFile asset, got ") + GetAssetTypeName(asset.get()));
    Widget* parent = parentOf();
    std::shared_ptr<Widget> keep = parent->mSelf;
    sub = Require(CreateSubWindow(std::string(), AssetLink(asset), parent),
                  "UI::AddSubWindow: failed to add subwindow");
  }

  if (open) {
    sub->SetPosType(UIPosType::Inline);
    // The two size types share one 16-bit value: Percent in the low byte and ByContent in the high
    // byte.
    sub->SetSize(Vec2f(100.0f, 100.0f),
                 static_cast<uint16_t>(static_cast<uint16_t>(UISizeType::Percent) |
                                       (static_cast<uint16_t>(UISizeType::ByContent) << 8)));
    sub->SetMargin(Vec2f(0.0f, 0.0f));
    sub->SetPadding(Vec2f(0.0f, 0.0f));
    sub->SetHeader(false);
    sub->SetVisible(true);
    sub->SetScrollX(false);
    sub->SetScrollY(false);
  }
  return sub;
}

Widget* UI::AddWidget(uint16_t type, const lb::Object& targetValue, bool putInside, bool front)
{
  Widget* target = Require(WidgetArg(targetValue), "UI::AddWidget: must specify target widget");
  if (putInside && !IsContainer(target))
    Fail("UI::AddWidget: target widget must be container when 'putInside' was specified");
  // A child of target lies one level deeper and a sibling on the same level: for a target at depth
  // 4 the levels tested are 5 and 4. A root target isn't tested when nothing goes inside it.
  if (putInside || target->mParent) RequireDepthWithin(DepthOf(target) + (putInside ? 1 : 0), "UI::AddWidget");
  std::shared_ptr<Widget> keep = target->mSelf;
  return AddWidgetByType(type, target, putInside, front);
}

Widget* UI::AddWidget(const std::string& typeName, const lb::Object& target, bool putInside, bool front)
{
  const uint16_t type = KETypeGetIdByName(typeName.c_str());
  // The lookup covers more types than widgets, so a known type that is no widget is turned away
  // here along with an unknown name.
  if (!IsWidgetType(type)) Fail("UI::AddWidget: invalid widget type: " + typeName);
  return AddWidget(type, target, putInside, front);
}

Widget* UI::AddTypedWidget(uint16_t type, const lb::Object& parent, const std::string& name)
{
  Widget* w = AddWidget(type, parent, true, false);
  // AddTypedCharged passes an empty name and sets the real one itself, once its bytes are charged.
  if (w && !name.empty()) w->mName = name;
  return w;
}

// --- Opening, closing and stacking. ---

void UI::OpenWindow(Window* window)
{
  // Shows the window, makes it active and restacks it. The opener link is dropped, so a link from
  // an earlier opening doesn't linger. The reference keeps the window valid if a visibility hook
  // deletes it halfway.
  Require(window, "UI::OpenWindow: must specify window");
  std::shared_ptr<Widget> keep = window->mSelf;
  window->SetVisible(true);
  window->opener.reset();
  mInputFocus.SetActiveWindow(window);
  mWindowList.Restack(window);
}

void UI::OpenWindow(Window* window, bool focus, bool animate)
{
  Require(window, "UI::OpenWindow: must specify window");
  std::shared_ptr<Widget> keep = window->mSelf;
  ShowWindow(window, focus, animate);
}

void UI::OpenWindow(const std::string& name)
{
  Window* w = FindWindowByName(name);
  if (!w) Fail("UI::OpenWindow: invalid window name: " + name);
  OpenWindow(w);
}

void UI::OpenWindow(const std::string& name, bool focus, bool animate)
{
  Window* w = FindWindowByName(name);
  if (!w) Fail("UI::OpenWindow: invalid window name: " + name);
  OpenWindow(w, focus, animate);
}

void UI::CloseWindow(Window* window)
{
  Require(window, "UI::CloseWindow: must specify window")->SetVisible(false);
}

void UI::CloseAllWindows()
{
  // A visibility hook may change the list: walk a copy that keeps each window alive.
  const std::vector<std::shared_ptr<Window>> windows = mWindowList.mWindows;
  for (const auto& w : windows)
    if (!w->hiddenFromScripts) w->SetVisible(false);
}

void UI::CloseAllWindowsExcept(Window* except)
{
  // Null is refused rather than read as no exception; otherwise a script whose window variable is
  // nil would close everything.
  Require(except, "UI::CloseAllWindows: the except window is nil (omit the argument to close all windows)");
  const std::vector<std::shared_ptr<Window>> windows = mWindowList.mWindows;
  for (const auto& w : windows)
    if (w.get() != except && !w->hiddenFromScripts) w->SetVisible(false);
}

void UI::BringToFront(Window* window)
{
  mWindowList.Restack(Require(window, "UI::BringToFront: must specify window"));
}

void UI::FocusWindow(Window* window)
{
  mInputFocus.SetActiveWindow(Require(window, "UI::FocusWindow: must specify window"));
}

// --- Popups. ---

void UI::PopupWindow(Window* window, Widget* anchor, Vec2f pos, Vec2f size)
{
  Require(window, "UI::PopupWindow: must specify window");
  Require(anchor, "UI::PopupWindow: must specify from widget");
  const std::array<float, 4>& r = anchor->mFrame.rect;
  const float s = mScale;
  // pos is a fraction of the anchor's rectangle, with y counted from r[3] back to r[1], and size
  // is an offset multiplied by the scale. For a rectangle of 100, 50, 300, 90 at scale 2, pos (0,
  // 0) and size (0, 4) give x 100 and y 50 + 40 + 8 = 98.
  const Vec2f point(r[0] + (r[2] - r[0]) * Finite(pos.x) + Finite(size.x) * s,
                    r[1] + (1.0f - Finite(pos.y)) * (r[3] - r[1]) + Finite(size.y) * s);
  PopupWindow(window, anchor->GetWindow(), point);
}

void UI::PopupWindowFrom(Window* window, Widget* fromWindow)
{
  Require(window, "UI::PopupWindow: must specify window");
  if (!fromWindow || fromWindow->GetType() != Window::kType) Fail("UI::PopupWindow: must specify from window");
  PopupWindowAtMouse(window, fromWindow);
}

// --- Moving widgets. ---

bool UI::CanMoveWidgetInto(Widget* widget, Widget* target) const
{
  // Answers by the same rule MoveWidgetInto starts with. The depth limit isn't part of the answer;
  // MoveWidgetInto tests it on its own and throws.
  Require(widget, "UI::CanMoveWidgetInto: must specify widget");
  Require(target, "UI::CanMoveWidgetInto: must specify target widget");
  return CanMoveInto(widget, target);
}

// A move the rules forbid returns false, while a null argument or too deep a result throws. All of
// this is settled before the widget leaves its old parent.
bool UI::MoveWidgetInto(Widget* widget, Widget* target)
{
  Require(widget, "UI::MoveWidgetInto: must specify widget");
  Require(target, "UI::MoveWidgetInto: must specify target widget");
  if (!CanMoveInto(widget, target)) return false;
  // A target at depth 3 and a widget tree of height 2 give 5: the widget lands on level 4 and its
  // child on level 5.
  RequireDepthWithin(DepthOf(target) + HeightOf(widget), "UI::MoveWidgetInto");
  // The old parent's child list holds the widget, so DetachChild could drop the last reference
  // before InsertChild runs. This one carries it across.
  std::shared_ptr<Widget> keep = widget->mSelf;
  std::shared_ptr<Widget> keepTarget = target->mSelf;
  if (widget->mParent) widget->mParent->DetachChild(widget);
  return target->InsertChild(widget, nullptr);
}

bool UI::MoveWidgetBy(Widget* widget, Widget* target)
{
  Require(widget, "UI::MoveWidgetBy: must specify widget");
  Require(target, "UI::MoveWidgetBy: must specify target widget");
  // The widget lands beside target and takes its level, hence one less than in MoveWidgetInto:
  // depth 3 and height 2 give 4. A target that is the widget itself or lies inside it has no
  // meaningful depth, so that case goes straight to MoveWidgetAfter.
  if (widget != target && !widget->HasDescendant(target))
    RequireDepthWithin(DepthOf(target) + HeightOf(widget) - 1, "UI::MoveWidgetBy");
  return MoveWidgetAfter(widget, target);
}

// --- Deleting, focusing, clicking. ---

void UI::DeleteWidgets(Widget* parent)
{
  Require(parent, "UI::DeleteWidgets: invalid widget");
  std::shared_ptr<Widget> keep = parent->mSelf;
  // The child count seen before the last deletion. Each round must find a different one, as in 3,
  // 2, 1. If DeleteWidget removes nothing, or a child is added as another goes, the count stands
  // still and the loop stops with an error in the log.
  std::optional<size_t> remembered;
  while (!parent->mChildren.empty()) {
    const size_t count = parent->mChildren.size();
    if (remembered && *remembered == count) {
      ::ke::Log(__FILE__, __LINE__, "ke::ui::UI::DeleteWidgets", static_cast<uint32_t>(CoreMessageLevel::Error),
                "UI::DeleteWidgets: a child widget could not be removed, aborting to avoid an infinite loop");
      break;
    }
    remembered = count;
    // Taking the front of the live list each time stays valid when a deletion changes the list,
    // which a held iterator would not.
    DeleteWidget(parent->mChildren.front().get());
  }
}

void UI::FocusWidget(Widget* widget)
{
  if (!widget) {
    mInputFocus.SetFocus(nullptr, nullptr);
    return;
  }
  std::shared_ptr<Widget> keep = widget->mSelf;
  // Read before SetFocus, which changes it. The caret moves to the end only when the box gains the
  // focus, so focusing a box already in use leaves its caret alone. The later test makes sure the
  // box really holds the focus.
  const bool hadFocus = mInputFocus.mFocused.get() == widget;
  mInputFocus.SetFocus(widget, &widget->mFrame);
  if (!hadFocus)
    if (Inputbox* box = widget->AsInputbox(); box && mInputFocus.mFocused.get() == widget) box->MoveCaretToEnd();
}

// Plays a full press at the widget's centre and tells whether it could. Only what a pointer would
// reach is clicked: a destroyed, hidden, disabled, empty or covered widget gives false, and
// nothing has changed by then.
bool UI::ClickWidget(Widget* widget)
{
  if (!widget || widget->mDestroyed || !widget->IsVisibleInHierarchy() || !widget->IsEnabledInHierarchy())
    return false;
  const std::array<float, 4>& r = widget->mFrame.rect;
  if (!(r[2] > r[0]) || !(r[3] > r[1])) return false;
  const Vec2f centre((r[0] + r[2]) * 0.5f, (r[1] + r[3]) * 0.5f);
  UIFrame* frame = FindFrameAt(centre);
  Widget* hit = frame ? frame->owner : nullptr;
  // The widget found at the centre may be a descendant, such as a label in a panel, and then that
  // descendant receives the click. Anything else there means the widget is covered.
  if (!hit || (hit != widget && !widget->HasDescendant(hit))) return false;
  Widget* root = hit->GetRoot();
  if (!root) return false;
  // The notifications below may run code that deletes widgets; these references keep both pointers
  // valid to the end.
  std::shared_ptr<Widget> keepHit = hit->mSelf;
  std::shared_ptr<Widget> keepRoot = root->mSelf;
  Window* rootWindow = root->GetType() == Window::kType ? static_cast<Window*>(root) : nullptr;
  if (!rootWindow || !rootWindow->IsPopup()) HidePopups();
  if (rootWindow) {
    mInputFocus.SetActiveWindow(rootWindow);
    mWindowList.Restack(rootWindow);
  }
  if (mInputFocus.mFocused.get() != hit) mInputFocus.SetHovered(hit, frame);
  mInputFocus.SetFocus(hit, frame);
  hit->NotifyPressStart(frame, centre, 1);
  std::shared_ptr<Widget>& pressed = mPointer.mPressed;
  // The press completes only if hit still has the focus and is still the pressed widget after
  // NotifyPressStart. Otherwise whatever is pressed gets a cancel, through a local copy that
  // survives a reset of mPressed.
  if (mInputFocus.mFocused.get() == hit && pressed.get() == hit) {
    hit->NotifyPress(mInputFocus.mFocusedFrame, centre);
  } else if (pressed) {
    std::shared_ptr<Widget> p = pressed;
    p->NotifyPressCancel();
  }
  mPointer.mPressed.reset();
  // The click may have moved, closed or covered things, so the hover is found anew at the same
  // point.
  UIFrame* now = FindFrameAt(centre);
  mInputFocus.SetHovered(now ? now->owner : nullptr, now);
  return true;
}

// Writes the picked colour to the widget remembered by StartColorPick, through its script property
// so that the class's own setter runs, and then fires the value change. A target that is gone, or
// a null state, only clears the memory.
void UI::OnColorPick(lua_State* L, const Colorf& color)
{
  std::shared_ptr<Widget> target = mOverlays.mColorPickTarget;
  if (!target || target->mDestroyed || !L) {
    mOverlays.mColorPickTarget.reset();
    return;
  }
  lb::StackGuard guard(L);
  luaL_checkstack(L, 4, "not enough space left on Lua stack to push valuees");
  lb::WorldCall call(L);
  lua_pushcfunction(L, SetValueField);
  target->PushSelfLuaObj(L);
  lb::Push(L, color);
  // The message is copied to a std::string before Fail throws, because the stack guard drops it
  // from the Lua stack on the way out. An error that isn't a string gets the fixed text.
  if (call.PCall(2, 0, 0) != LUA_OK) {
    std::string error = lua_tostring(L, -1) ? lua_tostring(L, -1) : "error in the value setter";
    Fail(error);
  }
  target->FireValueChangeChecked();
}

lb::Object UI::GetWindows(lua_State* L) const
{
  std::vector<lb::Object> values;
  values.reserve(mWindowList.mWindows.size());
  for (const auto& w : mWindowList.mWindows)
    if (!w->hiddenFromScripts) values.push_back(w->GetSelfIntoLuaObj(L));
  return Widget::MakeLuaTable(values, L);
}

lb::Object UI::HoveredWidget(lua_State* L) const
{
  const Widget* hovered = mInputFocus.mHovered.get();
  // Hovering a hidden window reads as hovering nothing, in line with WidgetArg, which would refuse
  // the widget anyway.
  return Result(L, IsHiddenFromScripts(hovered) ? nullptr : hovered);
}

// --- The script class. ---

namespace {

// A typed adder of a world's script: the widget and its name are charged to its ledger.
template <uint16_t TType>
lb::Object AddTypedCharged(UI& ui, lua_State* L, const lb::Object& parent, const std::string& widgetName)
{
  const std::string what = std::string("UI:Add") + KETypeGetName(TType);
  // The order matters: room is tested before anything is made, the widget is charged once it
  // exists, and the name is set only after its bytes are charged. A refused charge therefore
  // leaves no widget behind.
  RequireWidgetRoom(L, what.c_str());
  Widget* w = ui.ChargeMadeWidgets(L, ui.AddTypedWidget(TType, parent, std::string()), what.c_str());
  if (w && !widgetName.empty()) {
    ui.ChargeMadeName(L, w, widgetName.size(), what.c_str());
    w->mName = widgetName;
  }
  return Result(L, w);
}

// The type is a template parameter so that the lambdas capture nothing and the unary plus can turn
// them into plain function pointers.
template <uint16_t TType>
void BindTypedAdder(lb::Usertype<UI>& ut, const char* name)
{
  ut.Fn(name, lb::Overload(
                +[](UI& ui, lua_State* L, lb::Object parent) {
                  return AddTypedCharged<TType>(ui, L, parent, std::string());
                },
                +[](UI& ui, lua_State* L, lb::Object parent, const std::string& widgetName) {
                  return AddTypedCharged<TType>(ui, L, parent, widgetName);
                }));
}

} // namespace

// Registers the script side of the UI. The bindings are a thin layer: they turn script values into
// pointers with WidgetArg and WindowArg, test and charge room where widgets are made, and leave
// many null checks to the methods they call.
void UI::LuaReg(lua_State* L, bool withUI)
{
  AnyVar::LuaReg(L);
  if (!withUI) {
    // A side without UI still documents all of it, in the order the client registers it,
    // so its documentation can name every UI class and enum; nothing UI is bound.
    script_table::RegisterDoc(L);
    script_table::RegisterNoValueDoc(L);
    RegLuaKeyTypes(L, false);
    LuaRegWidgetTypes(L, false);
    LuaRegEnumTables(L, false);
    return;
  }
  auto ut = Lua::NewTypedUsertype<UI>(L, "UI", KETYPE_UI);
  ut.Fn("AddWindow",
        +[](UI& ui, lua_State* S, lb::Variadic args) {
          constexpr const char* kWhat = "UI:AddWindow";
          // Standing first, this test covers all three forms: no argument, a name, or an asset.
          // Any argument that isn't a string, nil included, goes to GetAssetArg.
          RequireWidgetRoom(S, kWhat);
          if (args.count == 0) return Result(S, ui.ChargeMadeWidgets(S, ui.AddWindow(std::string()), kWhat));
          const int at = args.Index(0);
          if (lua_type(S, at) == LUA_TSTRING) {
            const std::string name = lb::Get<std::string>(S, at);
            Widget* w = ui.ChargeMadeWidgets(S, ui.AddWindow(name), kWhat);
            ui.ChargeMadeName(S, w, name.size(), kWhat);
            return Result(S, w);
          }
          return Result(S, ui.ChargeMadeWidgets(S, ui.AddWindow(Lua::GetAssetArg(S, at, kLuaFileType)), kWhat));
        })
    .Fn("DeleteWindow",
        +[](UI& ui, lb::Object w) { ui.DeleteWindow(Require(WindowArg(w), "UI::DeleteWindow: must specify window")); })
    .Fn("GetWindows", +[](UI& ui, lua_State* S) { return ui.GetWindows(S); });
  script_table::BindDragAndLookup(ut);
  ut.Fn("PopupWindow",
        lb::Overload(
          +[](UI& ui, lb::Object w, lb::Object anchor, const Vec2f& pos, const Vec2f& size) {
            ui.PopupWindow(WindowArg(w), WidgetArg(anchor), pos, size);
          },
          +[](UI& ui, lb::Object w, lb::Object from) { ui.PopupWindowFrom(WindowArg(w), WidgetArg(from)); }))
    .Fn("BringToFront", +[](UI& ui, lb::Object w) { ui.BringToFront(WindowArg(w)); })
    .Fn("OpenWindow",
        lb::Overload(
          +[](UI& ui, const std::string& name, bool focus, bool animate) { ui.OpenWindow(name, focus, animate); },
          +[](UI& ui, const std::string& name) { ui.OpenWindow(name); },
          +[](UI& ui, lb::Object w) { ui.OpenWindow(WindowArg(w)); },
          +[](UI& ui, lb::Object w, bool focus, bool animate) { ui.OpenWindow(WindowArg(w), focus, animate); }));
  script_table::BindToggleWindow(ut);
  ut.Fn("CloseWindow", +[](UI& ui, lb::Object w) { ui.CloseWindow(WindowArg(w)); })
    .Fn("FocusWindow", +[](UI& ui, lb::Object w) { ui.FocusWindow(WindowArg(w)); })
    .Fn("CloseAllWindows",
        +[](UI& ui, lb::Variadic args) {
          // The argument count decides, not the value: CloseAllWindows() closes all, while
          // CloseAllWindows(nil) reaches the except form and throws.
          if (args.count == 0) return ui.CloseAllWindows();
          ui.CloseAllWindowsExcept(WindowArg(lb::Object(args.L, args.Index(0))));
        })
    .Fn("AddSubWindow",
        +[](UI& ui, lua_State* S, lb::Object source, lb::Object parent, std::optional<bool> open) {
          RequireWidgetRoom(S, "UI:AddSubWindow");
          // An unregistered name yields null, which ChargeMadeWidgets and Result both let through,
          // so the script receives nil.
          return Result(S, ui.ChargeMadeWidgets(S, ui.AddSubWindow(source, parent, open.value_or(false)),
                                                "UI:AddSubWindow"));
        });
  script_table::BindPopupsAndSelection(ut);
  ut.Fn("HoveredWidget", +[](UI& ui, lua_State* S) { return ui.HoveredWidget(S); });
  script_table::BindSelectWidget(ut);
  ut.Fn("FocusWidget",
        +[](UI& ui, lb::Variadic args) {
          // Only a missing or nil argument clears the focus. A value that is no usable widget
          // throws, so a mistake can't silently drop the focus.
          if (args.count == 0 || lua_isnil(args.L, args.Index(0))) return ui.FocusWidget(nullptr);
          ui.FocusWidget(Require(WidgetArg(lb::Object(args.L, args.Index(0))), "UI::FocusWidget: invalid widget"));
        })
    .Fn("ClickWidget",
        +[](UI& ui, lb::Object w) {
          return ui.ClickWidget(Require(WidgetArg(w, true), "UI::ClickWidget: invalid widget"));
        })
    .Fn("DeleteWidget",
        +[](UI& ui, lb::Object w) {
          return ui.DeleteWidget(Require(WidgetArg(w, true), "UI::DeleteWidget: invalid widget"));
        })
    .Fn("DeleteWidgets", +[](UI& ui, lb::Object w) { ui.DeleteWidgets(WidgetArg(w)); })
    .Fn("AddWidget",
        lb::Overload(
          +[](UI& ui, lua_State* S, const std::string& type, lb::Object parent) {
            RequireWidgetRoom(S, "UI:AddWidget");
            return Result(S, ui.ChargeMadeWidgets(S, ui.AddWidget(type, parent, true, false), "UI:AddWidget"));
          },
          +[](UI& ui, lua_State* S, const std::string& type, lb::Object parent, bool putInside, bool front) {
            RequireWidgetRoom(S, "UI:AddWidget");
            return Result(S,
                          ui.ChargeMadeWidgets(S, ui.AddWidget(type, parent, putInside, front), "UI:AddWidget"));
          }));
  BindTypedAdder<Panel::kType>(ut, "AddPanel");
  BindTypedAdder<Button::kType>(ut, "AddButton");
  BindTypedAdder<ButtonPanel::kType>(ut, "AddButtonPanel");
  BindTypedAdder<Label::kType>(ut, "AddLabel");
  BindTypedAdder<Header::kType>(ut, "AddHeader");
  BindTypedAdder<Checkbox::kType>(ut, "AddCheckbox");
  BindTypedAdder<Inputbox::kType>(ut, "AddInputbox");
  BindTypedAdder<Vectorbox::kType>(ut, "AddVectorbox");
  BindTypedAdder<Slider::kType>(ut, "AddSlider");
  BindTypedAdder<Selectbox::kType>(ut, "AddSelectbox");
  BindTypedAdder<Colorbox::kType>(ut, "AddColorbox");
  BindTypedAdder<Separator::kType>(ut, "AddSeparator");
  BindTypedAdder<Graph::kType>(ut, "AddGraph");
  BindTypedAdder<InterpEdit::kType>(ut, "AddInterpEdit");
  ut.Fn("CloneWidget",
        +[](UI& ui, lua_State* S, lb::Object w) {
          // Checked before the room, so a bad argument is reported as such even when the script
          // has no room left.
          Widget* from = Require(WidgetArg(w), "UI::CloneWidget: must specify widget");
          RequireWidgetRoom(S, "UI:CloneWidget");
          return Result(S, ui.ChargeMadeWidgets(S, ui.CloneWidget(from), "UI:CloneWidget"));
        })
    .Fn("CanMoveWidgetInto",
        +[](UI& ui, lb::Object w, lb::Object target) { return ui.CanMoveWidgetInto(WidgetArg(w), WidgetArg(target)); })
    .Fn("MoveWidgetInto",
        +[](UI& ui, lb::Object w, lb::Object target) { return ui.MoveWidgetInto(WidgetArg(w), WidgetArg(target)); })
    .Fn("MoveWidgetBy",
        +[](UI& ui, lb::Object w, lb::Object target) { return ui.MoveWidgetBy(WidgetArg(w), WidgetArg(target)); });
  script_table::BindDebugAndScripts(ut);
  ut.Fn("OnColorPick", +[](UI& ui, lua_State* S, const Colorf& color) { ui.OnColorPick(S, color); });
  script_table::BindScaleThemeAndStats(ut);
  script_table::RegisterDoc(L);
  script_table::RegisterStatics(ut);
  // The other UI classes follow the UI class; its members push their objects only when called.
  RegLuaKeyTypes(L, true);
  LuaRegWidgetTypes(L, true);
  LuaRegEnumTables(L, true);
}

} // namespace ke::ui
