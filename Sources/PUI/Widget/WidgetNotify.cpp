// The manager's notifications to a widget: the input gate, the class's hook and the widget
// event, with the two forwarding rules of composite widgets (a Label or Panel inside a
// ButtonPanel presses it too; the parts of a compound widget report through it), the value
// edit cycle, and the widget side of drag and drop.
#include "Core/Script/AnyVar.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaWorldCall.h"
#include "Core/UI/Input.h"
#include "Core/UI/PlatformEvents.h"
#include "UIHost.h"
#include "Widget.h"
#include "WidgetEvents.h"

namespace ke::ui {

namespace {

constexpr uint16_t Ev(WidgetEvent e) { return static_cast<uint16_t>(e); }
constexpr uint16_t kOnDragSession = 18;

// The ButtonPanel a Label or Panel passes its presses and hovers to.
Widget* ButtonPanelTarget(const Widget& w)
{
  if (!w.mParent) return nullptr;
  if (w.mParent->GetType() == ButtonPanel::kType) return w.mParent;
  return w.mParent->FindButtonPanelAncestor();
}

bool ForwardsPresses(const Widget& w) { return w.GetType() == Label::kType || w.GetType() == Panel::kType; }

// The script state an event of this widget runs on: the manager's, else the state of the
// binding that will run (its Ex function, else its window's script).
lua_State* ScriptStateFor(const Widget& w, uint16_t event)
{
  if (lua_State* L = w.GetLuaState()) return L;
  for (const WidgetEventEx& e : w.mEventsEx)
    if (e.event == event && e.function && e.function->Valid()) return e.function->Target().State();
  if (const Window* window = w.GetWindow())
    if (const lb::Object* script = window->GetScriptObject())
      if (script->Valid()) return script->State();
  return nullptr;
}

// Lifts a widget to its outermost compound widget.
Widget* LiftCompound(Widget* w)
{
  while (Widget* receiver = w->GetEventReceiver()) w = receiver;
  return w;
}

// Steps 1 and 2 of resolving: compound, then ButtonPanel, until neither lifts.
Widget* ResolveSource(Widget* w)
{
  while (true) {
    w = LiftCompound(w);
    Widget* panel = ButtonPanelTarget(*w);
    if (!panel) return w;
    w = panel;
  }
}

// Drop targets also climb to the nearest widget with a drag-over binding.
Widget* ResolveTarget(Widget* w)
{
  while (w) {
    w = ResolveSource(w);
    if (w->HasDragOverHandler()) return w;
    w = w->mParent ? w->mParent->FindDragOverWidget() : nullptr;
  }
  return nullptr;
}

// The pointer relative to the frame's last laid-out rectangle: 0 and 1 at its edges.
Vec2f RelativeTo(const UIFrame& frame, const Vec2f& p)
{
  const auto& r = frame.rect;
  const float w = r[2] - r[0];
  const float h = r[3] - r[1];
  // A frame not laid out yet has no extent; its corner stands for it.
  return Vec2f(w != 0.0f ? (p.x - r[0]) / w : 0.0f, h != 0.0f ? (p.y - r[1]) / h : 0.0f);
}

// The manager's payload and items as fresh script values for one event call.
struct DragArgs
{
  std::shared_ptr<AnyVar> payload;
  lb::Object items;
};

DragArgs MakeDragArgs(const Widget& target, uint16_t event)
{
  const UIPointerState& m = GetUIHost().Pointer();
  DragArgs args;
  if (m.mDragPayload) args.payload = std::make_shared<AnyVar>(*m.mDragPayload);
  if (lua_State* L = ScriptStateFor(target, event)) {
    std::vector<lb::Object> values;
    values.reserve(m.mDragItems.size());
    for (const AnyVar& item : m.mDragItems) values.push_back(item.ToLuaObj(L));
    args.items = Widget::MakeLuaTable(values, L);
  }
  return args;
}

bool AcceptedDrag(Widget* target, uint16_t event, const Vec2f& pointer)
{
  DragArgs args = MakeDragArgs(*target, event);
  lb::ProtectedResult result;
  const bool ran = TriggerEventRes(target, event, result, args.payload, args.items, RelativeTo(target->mFrame, pointer));
  return ran && result.Valid() && !IsResultFalse(result);
}

// The handler's second result as payload items: each entry that converts, in the order
// the script state enumerates them.
void CollectItems(const lb::Object& list, std::vector<AnyVar>& items)
{
  lua_State* L = list.State();
  if (!L) return;
  luaL_checkstack(L, 6, "not enough space left on Lua stack to push valuees");
  const int top = lua_gettop(L);
  list.Push(L);
  if (lua_istable(L, -1)) {
    const int t = lua_gettop(L);
    lua_pushnil(L);
    while (lua_next(L, t) != 0) {
      AnyVar v;
      if (v.FromLua(lb::Object(L, -1))) items.push_back(std::move(v));
      lua_pop(L, 1);
    }
  } else if (lua_isuserdata(L, -1) && luaL_getmetafield(L, -1, "__pairs") != LUA_TNIL) {
    // A container object enumerates through its __pairs; one that refuses gives no items.
    lua_pushvalue(L, -2);
    lb::WorldCall call(L);
    if (call.PCall(1, 3, 0) == LUA_OK) {
      const int f = lua_gettop(L) - 2;
      while (true) {
        lua_pushvalue(L, f);
        lua_pushvalue(L, f + 1);
        lua_pushvalue(L, f + 2);
        if (call.PCall(2, 2, 0) != LUA_OK || lua_isnil(L, -2)) break;
        AnyVar v;
        if (v.FromLua(lb::Object(L, -1))) items.push_back(std::move(v));
        lua_pop(L, 1);
        lua_replace(L, f + 2); // the key continues the walk
      }
    }
  }
  lua_settop(L, top);
}

// The key events carry key codes; the input system names key positions.
std::string KeyEventName(uint32_t key)
{
  return Input::KeyName(static_cast<uint16_t>(platform::GetScancodeFromKey(key)));
}

} // namespace

// --- Input ---

// Enabled up the hierarchy only: a hidden or removed widget that held the focus still gets
// its focus end (an Inputbox commits its edit there).
bool Widget::PassesInputGate() const { return IsEnabledInHierarchy(); }

void Widget::NotifyHoverStart()
{
  if (!PassesInputGate()) return;
  std::shared_ptr<Widget> hold = mSelf;
  OnHoverStart();
  TriggerEvent(this, Ev(WidgetEvent::OnHover));
  if (GetType() != ButtonPanel::kType)
    if (Widget* panel = ButtonPanelTarget(*this)) panel->NotifyHoverStart();
}

void Widget::NotifyHoverEnd()
{
  if (!PassesInputGate()) return;
  std::shared_ptr<Widget> hold = mSelf;
  OnHoverEnd();
  TriggerEvent(this, Ev(WidgetEvent::OnHoverEnd));
  if (GetType() != ButtonPanel::kType)
    if (Widget* panel = ButtonPanelTarget(*this)) panel->NotifyHoverEnd();
}

void Widget::NotifyFocus()
{
  if (!PassesInputGate()) return;
  OnFocus();
  Widget* receiver = GetEventReceiver();
  Widget* owner = receiver ? receiver : this;
  if (owner->mShowNoValue) owner->ShowNoValueText(false);
  TriggerEvent(this, Ev(WidgetEvent::OnFocus));
}

void Widget::NotifyFocusEnd()
{
  if (!PassesInputGate()) return;
  std::shared_ptr<Widget> hold = mSelf;
  OnFocusEnd();
  Widget* receiver = GetEventReceiver();
  Widget* owner = receiver ? receiver : this;
  if (owner->mShowNoValue) owner->ShowNoValueText(true);
  TriggerEvent(this, Ev(WidgetEvent::OnFocusEnd));
}

void Widget::NotifyPressStart(UIFrame* frame, Vec2f position, uint8_t clicks)
{
  if (!PassesInputGate()) return;
  std::shared_ptr<Widget> hold = mSelf;
  if (frame) position = frame->ScreenToLocal(position);
  GetUIHost().Pointer().mPressed = mSelf;
  OnPressStart(frame, position, clicks);
  TriggerEventComplete(this, Ev(WidgetEvent::OnPressStart), frame, position, clicks);
  if (ForwardsPresses(*this))
    if (Widget* panel = ButtonPanelTarget(*this)) {
      panel->OnPressStart(frame, position, clicks);
      TriggerEventComplete(panel, Ev(WidgetEvent::OnPressStart), frame, position, clicks);
    }
}

void Widget::NotifyPressCancel()
{
  if (!PassesInputGate()) return;
  std::shared_ptr<Widget>& pressed = GetUIHost().Pointer().mPressed;
  if (pressed.get() != this) return;
  std::shared_ptr<Widget> hold = pressed;
  OnPressCancel();
  TriggerEvent(this, Ev(WidgetEvent::OnPressCancel));
  GetUIHost().Pointer().mPressed.reset();
  if (ForwardsPresses(*this))
    if (Widget* panel = FindButtonPanelAncestor()) {
      panel->OnPressCancel();
      TriggerEvent(panel, Ev(WidgetEvent::OnPressCancel));
    }
}

void Widget::NotifyPress(UIFrame* frame, const Vec2f& position)
{
  if (!PassesInputGate()) return;
  std::shared_ptr<Widget>& pressed = GetUIHost().Pointer().mPressed;
  if (pressed.get() != this) return;
  std::shared_ptr<Widget> hold = pressed;
  OnPress(frame, position);
  TriggerEventComplete(this, Ev(WidgetEvent::OnPress), position);
  GetUIHost().Pointer().mPressed.reset();
  if (ForwardsPresses(*this))
    if (Widget* panel = FindButtonPanelAncestor()) {
      panel->OnPress(frame, position);
      TriggerEventComplete(panel, Ev(WidgetEvent::OnPress), position);
    }
}

void Widget::NotifyRightPress(UIFrame* frame, const Vec2f& position)
{
  if (!PassesInputGate()) return;
  std::shared_ptr<Widget> hold = mSelf;
  OnRightPress(frame, position);
  TriggerEventComplete(this, kWidgetEventOnRightPress, position);
  if (ForwardsPresses(*this))
    if (Widget* panel = ButtonPanelTarget(*this)) {
      panel->OnRightPress(frame, position);
      TriggerEventComplete(panel, kWidgetEventOnRightPress, position);
    }
}

void Widget::NotifyMouseMove(UIFrame* frame, Vec2f position)
{
  if (!PassesInputGate()) return;
  std::shared_ptr<Widget> hold = mSelf;
  if (frame) position = frame->ScreenToLocal(position);
  OnMouseMove(frame, position);
  TriggerEvent(this, Ev(WidgetEvent::OnMouseMove), position);
}

void Widget::NotifyKeyDown(uint32_t key)
{
  if (!PassesInputGate()) return;
  std::shared_ptr<Widget> hold = mSelf;
  OnKeyDown(key);
  TriggerEvent(this, Ev(WidgetEvent::OnKeyDown), KeyEventName(key));
}

void Widget::NotifyKeyUp(uint32_t key)
{
  if (!PassesInputGate()) return;
  std::shared_ptr<Widget> hold = mSelf;
  OnKeyUp(key);
  TriggerEvent(this, Ev(WidgetEvent::OnKeyUp), KeyEventName(key));
}

void Widget::NotifyTextInput(const std::string& text)
{
  if (!PassesInputGate()) return;
  OnTextInput(text);
}

bool Widget::FireEventResult(uint16_t event)
{
  if (!PassesInputGate()) return false;
  std::shared_ptr<Widget> hold = mSelf;
  return TriggerEventComplete(this, event);
}

bool Widget::FireEventResult(uint16_t event, bool flag)
{
  if (!PassesInputGate()) return false;
  std::shared_ptr<Widget> hold = mSelf;
  return TriggerEventComplete(this, event, flag);
}

// --- Values ---

lb::Object Widget::GetValue(lua_State*) const { return lb::Object(); }

void Widget::FireValueChange()
{
  const uint16_t event = Ev(WidgetEvent::OnValueChange);
  TriggerEvent(this, event, GetValue(ScriptStateFor(*this, event)));
}

void Widget::NotifyValueChanged()
{
  std::shared_ptr<Widget> hold = mSelf;
  FireValueChange();
  if (Widget* receiver = GetEventReceiver()) receiver->NotifyValueChanged();
}

void Widget::FireValueCommit()
{
  std::shared_ptr<Widget> hold = mSelf;
  lb::Object current = GetValue(ScriptStateFor(*this, kWidgetEventOnValueCommit));
  const lb::Object previous = mEditStartValue ? *mEditStartValue : lb::Object();
  TriggerEvent(this, kWidgetEventOnValueCommit, current, previous);
  mEditStartValue = std::make_shared<lb::Object>(std::move(current));
}

void Widget::NotifyValueCommitted()
{
  std::shared_ptr<Widget> hold = mSelf;
  FireValueCommit();
  if (Widget* receiver = GetEventReceiver()) receiver->NotifyValueCommitted();
}

void Widget::BeginValueEdit()
{
  for (Widget* w = this; w; w = w->GetEventReceiver())
    w->mEditStartValue = std::make_shared<lb::Object>(w->GetValue(ScriptStateFor(*w, kWidgetEventOnValueCommit)));
}

void Widget::FireValueChangeChecked()
{
  if (mDestroyed) throw std::runtime_error("Object is destroyed");
  FireValueChange();
}

// --- Drag and drop ---

bool Widget::HasDragOverHandler() const
{
  const uint16_t over = Ev(WidgetEvent::OnDragOver);
  for (const WidgetLuaEvent& e : mLuaEvents)
    if (e.event == over) return true;
  for (const WidgetEventEx& e : mEventsEx)
    if (e.event == over) return true;
  return false;
}

Widget* Widget::FindDragOverWidget()
{
  for (Widget* w = this; w; w = w->mParent)
    if (w->HasDragOverHandler()) return w;
  return nullptr;
}

bool Widget::NotifyDragStart(Widget** source)
{
  Widget* s = ResolveSource(this);
  std::shared_ptr<Widget> hold = s->mSelf;
  s->OnDragStart();
  UIHost& host = GetUIHost();
  UIPointerState& m = host.Pointer();
  host.ResetDragPreview();
  lb::ProtectedResult result;
  if (!TriggerEventRes(s, Ev(WidgetEvent::OnDragStart), result) || !result.Valid()) return false;
  AnyVar payload;
  if (result.Count() >= 1 && payload.FromLua(result.Value(0))) {
    std::vector<AnyVar> items;
    if (result.Count() >= 2) CollectItems(result.Value(1), items);
    result = lb::ProtectedResult(); // the handler's values leave the stack before the session starts
    m.mDragPayload = std::make_shared<AnyVar>(payload);
    m.mDragItems = items;
    host.StartDragNow(s, payload, items);
  }
  if (source) *source = s;
  return true;
}

bool Widget::NotifyDragOver(std::shared_ptr<Widget>* target, const Vec2f& pointer)
{
  Widget* t = ResolveTarget(this);
  if (!t) return false;
  std::shared_ptr<Widget> hold = t->mSelf;
  t->OnDragOver(pointer);
  const bool accepted = AcceptedDrag(t, Ev(WidgetEvent::OnDragOver), pointer);
  if (accepted && target) *target = hold;
  return accepted;
}

void Widget::NotifyDragLeave()
{
  Widget* t = ResolveTarget(this);
  if (!t) return;
  std::shared_ptr<Widget> hold = t->mSelf;
  t->OnDragLeave();
  lb::ProtectedResult discarded;
  TriggerEventRes(t, Ev(WidgetEvent::OnDragLeave), discarded);
}

bool Widget::NotifyDragDrop(const Vec2f& pointer)
{
  Widget* t = ResolveTarget(this);
  if (!t) return false;
  std::shared_ptr<Widget> hold = t->mSelf;
  t->OnDragDrop(pointer);
  if (!AcceptedDrag(t, Ev(WidgetEvent::OnDragOver), pointer)) return false;
  return AcceptedDrag(t, Ev(WidgetEvent::OnDragEnd), pointer);
}

void Widget::NotifyDragSession(bool active)
{
  DragArgs args = MakeDragArgs(*this, kOnDragSession);
  lb::ProtectedResult discarded;
  TriggerEventRes(this, kOnDragSession, discarded, active, args.payload, args.items);
}

} // namespace ke::ui
