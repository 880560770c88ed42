// The widget base of the UI toolkit: identity, the widget tree, state flags, text style,
// event bindings and the virtual interface through which the UI manager, the window and
// the concrete widget classes cooperate. Each widget embeds its layout frame (UIFrame.h).
// The manager is reached through the installed UIHost (UIHost.h): nothing here needs
// one, and what it would add is skipped without it.
#pragma once

#include "Core/AssetLink.h"
#include "Core/Guid.h"
#include "Core/Math/Color.h"
#include "Core/Math/Vector.h"
#include "Core/Script/ScriptObjectCaps.h"
#include "PUI/Theme.h"
#include "PUI/UIEnums.h"
#include "UIFrame.h"

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace ke {
class AnyVar;
class LuaDocClass;
class XFile;
class XNode;
class AssetLink;
class Asset;
} // namespace ke

namespace ke::lb {
class Object;
class ProtectedFunction;
template <typename T>
class Usertype;
} // namespace ke::lb

struct lua_State;

namespace ke::ui {

class UIGlyph;
class UIFrameTexture;
class DrawList;
struct UIClipShape;
class ScrollBars;
class Widget;
class Window;
class Label;
class Panel;
class Inputbox;

// A named binding: the event and the window-script function to call.
struct WidgetLuaEvent
{
  static constexpr uint16_t kType = 326;
  static constexpr uint16_t kVersion = 1;

  uint16_t event = 0;
  std::string function;
  bool operator==(const WidgetLuaEvent&) const = default;

  // Record: type 326 version 1, the event id's low byte, the function name.
  void Save(XFile& file) const;
  void Load(XFile& file);
  // One item of a widget's "Events": "Event" (registered name) and "Func".
  void Serialize(XNode& node);
};

// An Ex binding: the event and a protected script function (callable and error handler),
// both references into the script state that handed the function over.
struct WidgetEventEx
{
  uint16_t event = 0;
  std::shared_ptr<lb::ProtectedFunction> function;
};

class Widget
{
public:
  static constexpr uint16_t kType = 300;

  explicit Widget(Widget* parent = nullptr);
  virtual ~Widget();
  Widget(const Widget&) = delete;
  Widget& operator=(const Widget&) = delete;

  // The live widgets, from construction to destruction.
  static std::set<Widget*>& GetLiveWidgets();
  static std::set<Widget*>& WidgetRegistry() { return GetLiveWidgets(); }

  // --- The virtual interface, in its fixed order. ---
  virtual void OnHoverStart() {}
  virtual void OnHoverEnd() {}
  virtual void OnHoverPart(UIFrame*) {}
  virtual void OnHoverPartEnd(UIFrame*) {}
  // A frame of the widget becomes, or stops being, the focused frame; no class acts yet.
  virtual void OnFrameFocus(UIFrame*) {}
  virtual void OnFrameFocusEnd(UIFrame*) {}
  virtual void OnFocus() {}
  virtual void OnFocusEnd() {}
  virtual void OnPressStart(UIFrame*, const Vec2f&, uint8_t) {}
  virtual void OnPressCancel() {}
  virtual void OnPress(UIFrame*, const Vec2f&) {}
  virtual void OnRightPress(UIFrame*, const Vec2f&) {}
  virtual void OnMouseMove(UIFrame*, const Vec2f&) {}
  virtual bool OnMouseWheel(UIFrame*, const Vec2f&, bool) { return false; }
  virtual void OnKeyDown(uint32_t) {}
  virtual void OnKeyUp(uint32_t) {}
  virtual void OnTextInput(const std::string&) {}
  virtual void FireValueChange();
  virtual void OnDragStart() {}
  virtual void OnDragOver(const Vec2f&) {}
  virtual void OnDragLeave() {}
  virtual void OnDragDrop(const Vec2f&) {}
  virtual uint64_t GetMemoryUsage() const { return 0; }
  virtual uint16_t GetType() const { return kType; }
  virtual Vec2f GetDefaultPadding(const Theme& scaled) const { return scaled.Padding; }
  virtual Vec2f GetDefaultMargin(const Theme& scaled) const { return scaled.Margin; }
  virtual float GetDefaultRounding(const Theme& theme) const { return theme.Rounding; }
  virtual uint8_t GetCursor(UIFrame*) const { return 1; }
  virtual void InvalidateLayout();
  virtual void InvalidatePaint();
  virtual UIFrame* GetContentFrame() { return nullptr; }
  virtual bool IsCompound() const { return false; }
  virtual ScrollBars* GetScrollBars() { return nullptr; }
  virtual bool OnLayoutDone(UIFrame*) { return false; }
  virtual void OnDestroy();
  virtual void ReleaseLuaRefs();
  virtual void ApplyStyle();
  // The widget record (type 300); a class writes and reads its own record first.
  virtual void Save(XFile& file) const;
  virtual void Load(XFile& file);
  // The key/value form; a class calls SerializeCommon first, then adds its keys.
  virtual void Serialize(XNode& node);
  virtual void ShowNoValueText(bool) {}
  virtual void SetSizeTypeY(uint8_t t) { mFrame.SetSizeTypeY(static_cast<UISizeType>(t)); }
  virtual void SetPadding(const Vec2f& v) { mFrame.SetPaddingOverride(v); }
  virtual void SetPaddingType(UIPropertyMode mode) { mFrame.SetPaddingType(mode); }
  virtual void SetBgFrame(bool on);
  virtual void SetTextColor(const Colori& c);
  virtual Colori GetTextColor() const { return mFrame.GetTextColor(); }
  virtual void SetFontSize(float size);
  virtual void SetFontBold(bool bold);
  virtual void SetFontName(const std::string& name);
  virtual void SetTextAlign(const Vec2f& align);
  virtual Vec2f GetTextAlign() const { return mTextAlign; }
  virtual UIFrameTexture* GetFrameTexture(UIFrame*) { return nullptr; }
  virtual void PrepareLayout(UIFrame*) {}
  virtual void DrawCustom(Window*, UIFrame*) {}
  virtual void CollectAssetIds(std::unordered_set<AssetLink*>&) {}
  virtual void RefreshTheme();
  virtual void FireValueCommit();
  virtual lb::Object GetValue(lua_State* L) const;
  virtual void SetValue(const lb::Object&) {}

  // Aliases kept beside their owners for the manager's and the painter's names.
  void RefreshStyle() { ApplyStyle(); }
  void ApplyTheme() { RefreshTheme(); }
  void OnFrameHover(UIFrame* f) { OnHoverPart(f); }
  void OnFrameHoverEnd(UIFrame* f) { OnHoverPartEnd(f); }
  UIFrame* GetChildContainer() { return GetContentFrame(); }
  bool IsComposite() const { return IsCompound(); }

  // --- Records (WidgetRecord.cpp). ---
  void SerializeCommon(XNode& node);
  // A list of binding records closed by a u16 0; loading appends.
  static void SaveLuaEvents(XFile& file, const std::vector<WidgetLuaEvent>& list);
  static void LoadLuaEvents(XFile& file, std::vector<WidgetLuaEvent>& list);

  // --- Notifications from the manager (WidgetNotify.cpp): gates, hook, event. ---
  void NotifyHoverStart();
  void NotifyHoverEnd();
  void NotifyHoverPartEnd(UIFrame* frame) { OnHoverPartEnd(frame); }
  void NotifyFocus();
  void NotifyFocusEnd();
  void NotifyPressStart(UIFrame* frame, Vec2f position, uint8_t clicks);
  void NotifyPressCancel();
  void NotifyPress(UIFrame* frame, const Vec2f& position);
  void NotifyRightPress(UIFrame* frame, const Vec2f& position);
  void NotifyMouseMove(UIFrame* frame, Vec2f position);
  void NotifyKeyDown(uint32_t key);
  void NotifyKeyUp(uint32_t key);
  void NotifyTextInput(const std::string& text);
  bool FireEventResult(uint16_t event);
  bool FireEventResult(uint16_t event, bool flag);
  void NotifyValueChanged();
  void NotifyValueCommitted();
  void BeginValueEdit();
  void FireValueChangeChecked();
  // The input gate: enabled, with every ancestor.
  bool PassesInputGate() const;

  // --- Drag and drop (WidgetNotify.cpp). ---
  bool HasDragOverHandler() const;
  Widget* FindDragOverWidget();
  bool NotifyDragStart(Widget** source);
  bool NotifyDragOver(std::shared_ptr<Widget>* target, const Vec2f& pointer);
  void NotifyDragLeave();
  bool NotifyDragDrop(const Vec2f& pointer);

  // --- The input handler's names for the notifications above (the manager's UIInput.cpp). ---
  void PressStart(UIFrame* frame, Vec2f position, uint8_t clicks) { NotifyPressStart(frame, position, clicks); }
  void Release(UIFrame* frame, const Vec2f& position) { NotifyPress(frame, position); }
  void CancelPress() { NotifyPressCancel(); }
  void PointerMove(UIFrame* frame, Vec2f position) { NotifyMouseMove(frame, position); }
  void ContextClick(UIFrame* frame, const Vec2f& position) { NotifyRightPress(frame, position); }
  void KeyDown(uint32_t key) { NotifyKeyDown(key); }
  void KeyUp(uint32_t key) { NotifyKeyUp(key); }
  void TextInput(const std::string& text) { NotifyTextInput(text); }
  bool TryStartDrag() { return NotifyDragStart(nullptr); }
  bool Drop(const Vec2f& pointer) { return NotifyDragDrop(pointer); }
  ScrollBars* GetScrollInfo() { return GetScrollBars(); }
  // The next (previous) sibling that passes the input gate; null when there is none.
  Widget* NextFocusable();
  Widget* PrevFocusable();
  void NotifyDragSession(bool active);
  void NotifyDragState(bool active) { NotifyDragSession(active); }

  // --- Creating children. ---
  Widget* AddByType(uint16_t type, Widget* relativeTo = nullptr, bool before = false);
  template <typename T>
  T* AddChild(Widget* relativeTo = nullptr, bool before = false);
  template <typename T>
  std::shared_ptr<T> As() const
  {
    return GetType() == T::kType ? std::static_pointer_cast<T>(mSelf) : nullptr;
  }
  template <typename T>
  bool Is() const { return GetType() == T::kType; }
  // The typed views the manager needs; the type id must match exactly, so a subclass
  // with an id of its own is refused (WidgetCasts.cpp).
  std::shared_ptr<Label> AsLabel() const;
  std::shared_ptr<Panel> AsPanel() const;
  Inputbox* AsInputbox();

  // --- Tree operations and queries. ---
  bool InsertChild(Widget* child, Widget* after);
  bool DetachChild(Widget* child);
  // Moves widget among its siblings so it ends at index (WidgetSiblings.cpp); false, with
  // a log line for an index out of range, when refused.
  static bool SetSiblingIndex(Widget* widget, int32_t index);
  void RemoveChild(Widget* child);
  void SetWindowRecursive(Widget* window);
  void ClearSelectionRecursive();
  void CollectSelected(std::vector<std::shared_ptr<Widget>>& out) const;
  bool HasDescendant(const Widget* w) const;
  Widget* FindChildByName(const std::string& name) const;
  int GetChildIndex(const Widget* child) const;
  Widget* GetNextSibling() const;
  Widget* GetPrevSibling() const;
  Widget* GetPrevSiblingOrParent() const;
  Widget* GetNextAfterSubtree() const;
  Widget* GetRoot();
  Window* GetWindow() const;
  bool IsVisible() const { return mVisible; }
  bool IsVisibleInHierarchy() const;
  bool IsEnabledInHierarchy() const;
  bool HasAncestorWithFlag() const;
  Widget* GetEventReceiver() const;
  Widget* FindButtonPanelAncestor() const;
  bool IsFocused() const;
  bool IsHovered() const;
  bool IsDestroyed() const { return mDestroyed; }
  // The manager's script state; null without a manager.
  lua_State* GetLuaState() const;

  // --- Rounding and memory. ---
  UIPropertyMode GetRoundingMode() const { return static_cast<UIPropertyMode>(mRoundingMode); }
  float GetRounding() const;
  uint64_t GetCommonMemoryUsage() const;

  // --- Own setters (compare, change hook, store) and the frame's forwarders. ---
  void SetVisible(bool v);
  void SetSelected(bool v);
  void SetShowNoValue(bool v);
  void SetRounding(float v);
  void SetScrollBarStyle(uint8_t v);
  void SetEventFunction(uint16_t event, const std::string& name);

  // --- Event bindings (WidgetEvents.cpp); the setters raise script errors as exceptions. ---
  void SetEvent(const std::string& eventName, const std::string& functionName);
  void SetEventEx(const uint16_t& event, const lb::Object& fn);
  lb::ProtectedFunction GetEventHandler(uint16_t event) const;
  // Drops the handlers that hold script functions; the named bindings are record data
  // (function names looked up in the window script) and stay.
  void ClearEvents() { mEventsEx.clear(); }

  // --- The script class "Widget" (WidgetLuaApi.cpp) and its documentation record
  // (WidgetLuaDoc.cpp), with which every widget class's record begins. ---
  static void LuaReg(lua_State* L);
  static LuaDocClass LuaDocProperties(const std::string& className);

  // --- Script objects (WidgetScript.cpp). ---
  lb::Object GetSelfIntoLuaObj(lua_State* L) const;
  static Widget* GetWidgetFromLuaObj(lb::Object object);
  // The base's script type under className, without a constructor; LuaReg binds its members.
  static lb::Usertype<Widget> CreateLuaUsertype(lua_State* L, const std::string& className);
  // A script value that is a Vec2, a Vec2i or a number for both components, read as the
  // style properties read one; another value raises "Widget: '<name>' expects a Vec2 or number".
  static Vec2f LuaVec2Arg(const lb::Object& value, const char* name);
  lb::Object FindChildLuaObj(const std::string& name, lua_State* L) const;
  // A new table with the values at 1, 2, ... in order.
  static lb::Object MakeLuaTable(const std::vector<lb::Object>& values, lua_State* L);
  // Pushes what GetSelfIntoLuaObj refers to (nil for none) without a registry reference.
  void PushSelfLuaObj(lua_State* L) const;
  void SetBgColor(const Colori& c);
  void SetGlyphColor(const Colori& c);
  void SetMargin(const Vec2f& v) { mFrame.SetMarginOverride(v); }
  void SetPos(const Vec2f& v) { mFrame.SetPos(v); }
  void SetPosType(UIPosType t) { mFrame.SetPosType(t); }
  void SetSizeOnly(const Vec2f& v) { mFrame.SetSizeOnly(v); }
  // Size types as one pair: x in the low byte, y in the high byte.
  void SetSize(const Vec2f& v, uint16_t types);
  void SetSizeXY(float x, float y, uint16_t types) { SetSize(Vec2f(x, y), types); }
  void SetSizeType(uint16_t types);
  void SetSizeTypeX(UISizeType t) { mFrame.SetSizeTypeX(t); }
  void SetEndLine(bool v) { mFrame.SetEndLine(v); }
  void SetText(const std::string& text);
  // Charges a world's script (L's ledger, when it has one) for a text it sets on this
  // widget: oldBytes of the text it replaces go, newBytes come. Past the cap it raises
  // before anything changed.
  void ChargeScriptText(lua_State* L, std::size_t oldBytes, std::size_t newBytes, const char* what);
  void SetEllipsis(bool v);
  void SetOutline(bool v);
  void SetOutlineColor(const Colori& c);
  void SetOutlineWidth(float v);
  void SetShadow(bool v);
  void SetShadowColor(const Colori& c);
  void SetShadowOffset(const Vec2f& v);
  void SetShadowSoftness(float v);
  bool GetBgFrame() const { return mBgFrame; }
  float GetFontSize() const { return mFontSize; }
  const std::string& GetFontName() const { return mFontName; }
  uint16_t GetSizeTypes() const { return static_cast<uint16_t>(mFrame.sizeTypeX | (mFrame.sizeTypeY << 8)); }
  const std::string& GetText() const { return mFrame.GetText(); }

  // --- The record, in declaration order. ---
  std::string mName;
  uint32_t mId = 0;
  std::shared_ptr<Widget> mSelf;
  UIFrame mFrame;
  Widget* mParent = nullptr;
  Widget* mWindow = nullptr;
  std::vector<std::shared_ptr<Widget>> mChildren;
  bool mVisible = true;
  bool mEnabled = true;
  bool mSelected = false;
  bool mBgFrame = true;
  bool mDragHighlight = true;
  uint8_t mCursor = 0;
  std::vector<WidgetLuaEvent> mLuaEvents;
  std::vector<WidgetEventEx> mEventsEx;
  std::shared_ptr<lb::Object> mEditStartValue; // empty: no value remembered
  int64_t mIntVar = 0;
  bool mShowNoValue = false;
  std::shared_ptr<Widget> mLinkedWidget;
  float mRounding = 0.0f;
  uint8_t mRoundingMode = 0;
  float mFontSize = 1.0f;
  bool mFontBold = false;
  std::string mFontName;
  Vec2f mTextAlign{0.0f, 0.5f};
  Colori mTextColor{255, 255, 255, 255};
  std::string mTooltip;
  std::string mTooltipTitle;
  uint8_t mScrollBarStyle = 0;
  bool mDestroyed = false;
  // What a world's script was charged for this widget and for the texts it set on it;
  // both go when the widget is destroyed.
  ScriptObjectCaps::Charge mScriptCharge;
  ScriptObjectCaps::Charge mTextCharge;
  // Not of the record: where the manager last saw the widget on the screen, since when on
  // the UI's clock, and in which of its looks (UIInputFocus::NoteStanding).
  std::array<float, 4> mStoodRect{0.0f, 0.0f, 0.0f, 0.0f};
  double mStoodSince = 0.0;
  uint64_t mStoodLook = 0;

protected:
  // Places a widget made for this parent at index: self reference, children list, frames.
  void PlaceChild(const std::shared_ptr<Widget>& child, size_t index);
  int InsertIndex(Widget* relativeTo, bool before) const;
};

// True for the widget classes that can be created: 301 to 312 and 334 to 336.
bool IsWidgetType(uint16_t id);

// The colour argument of script setters: a Color as it is, a Vec4 as (r, g, b, a), a Vec3
// with alpha 1; anything else throws "expected Color, Vec4 or Vec3" (a script error once
// the binding's guard turns it into one). Widgets store it through Colorf::ToColori.
Colorf LuaToColor(lua_State* L, int index);

template <typename T>
T* Widget::AddChild(Widget* relativeTo, bool before)
{
  if (!GetContentFrame() && !IsCompound()) return nullptr;
  const int index = InsertIndex(relativeTo, before);
  if (index < 0) return nullptr;
  auto child = std::make_shared<T>(this);
  PlaceChild(child, static_cast<size_t>(index));
  return child.get();
}

} // namespace ke::ui

// Every widget class has its own header, which includes this one first; they come in here
// so that a caller of any widget needs this header only.
#include "Button.h"
#include "ButtonPanel.h"
#include "Checkbox.h"
#include "Header.h"
#include "Label.h"
#include "Panel.h"
#include "Separator.h"
#include "Window.h"
#include "Colorbox.h"
#include "Graph.h"
#include "Inputbox.h"
#include "InterpEdit.h"
#include "Selectbox.h"
#include "Slider.h"
#include "Vectorbox.h"
