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
  // The input gate: enabled (with every ancestor), shown and not destroyed.
  bool PassesInputGate() const;

  // --- Drag and drop (WidgetNotify.cpp). ---
  bool HasDragOverHandler() const;
  Widget* FindDragOverWidget();
  bool NotifyDragStart(Widget** source);
  bool NotifyDragOver(std::shared_ptr<Widget>* target, const Vec2f& pointer);
  void NotifyDragLeave();
  bool NotifyDragDrop(const Vec2f& pointer);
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
  // Moves this widget to the zero-based position among its parent's children; positions
  // outside the list and its own position leave it in place.
  void MoveToSiblingIndex(int64_t index);

  // --- Script objects (WidgetScript.cpp). ---
  lb::Object GetSelfIntoLuaObj(lua_State* L) const;
  static Widget* GetWidgetFromLuaObj(lb::Object object);
  static void CreateLuaUsertype(lua_State* L, const std::string& className);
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

protected:
  // Places a widget made for this parent at index: self reference, children list, frames.
  void PlaceChild(const std::shared_ptr<Widget>& child, size_t index);
  int InsertIndex(Widget* relativeTo, bool before) const;
};

// A piece of text and nothing else (Label.cpp). Its text, multiLine, maxWidth and
// centerInkY live in the frame's text object; labelType selects the theme colour.
class Label : public Widget
{
public:
  static constexpr uint16_t kType = 307;
  static constexpr uint16_t kVersion = 3;
  explicit Label(Widget* parent = nullptr);
  uint64_t GetMemoryUsage() const override;
  uint16_t GetType() const override { return kType; }
  // The shared re-application, then bold once fontBold is set (never cleared here).
  void ApplyStyle() override;
  void Save(XFile& file) const override;
  void Load(XFile& file) override;
  void Serialize(XNode& node) override;
  void RefreshTheme() override;

  // Forward to the text object, without the destroyed check (the manager's own labels).
  void SetMultiLine(bool v);
  void SetMaxWidth(float v);
  void SetCenterInkY(bool v);
  // Stores the value and re-applies the theme colour, always.
  void SetLabelType(uint8_t v);
  bool GetMultiLine() const;
  float GetMaxWidth() const;
  bool GetCenterInkY() const;

  // The script type on the base "Widget" (members only when bindMembers) and its
  // documentation record.
  static void LuaReg(lua_State* L, bool bindMembers = true);

  uint8_t labelType = static_cast<uint8_t>(UILabelType::Normal);
};

// The general container (Panel.cpp): children over an optional texture, glyph or
// background, edge lines, and scroll bars that exist while either scroll flag is set
// (after the next UpdateScrollBars).
class Panel : public Widget
{
public:
  static constexpr uint16_t kType = 303;
  static constexpr uint16_t kVersion = 2;
  explicit Panel(Widget* parent = nullptr);
  ~Panel() override;

  void OnHoverPart(UIFrame* frame) override;
  void OnHoverPartEnd(UIFrame* frame) override;
  void OnPressStart(UIFrame* frame, const Vec2f& pos, uint8_t button) override;
  void OnPressCancel() override;
  void OnPress(UIFrame* frame, const Vec2f& pos) override;
  void OnMouseMove(UIFrame* frame, const Vec2f& pos) override;
  bool OnMouseWheel(UIFrame* frame, const Vec2f& wheel, bool precise) override;
  uint64_t GetMemoryUsage() const override;
  uint16_t GetType() const override { return kType; }
  float GetDefaultRounding(const Theme& theme) const override;
  UIFrame* GetContentFrame() override;
  ScrollBars* GetScrollBars() override { return mScrollBars.get(); }
  bool OnLayoutDone(UIFrame* frame) override;
  // The shared re-application, the scroll bars, the own glyph, then every child.
  void ApplyStyle() override;
  void Save(XFile& file) const override;
  void Load(XFile& file) override;
  void Serialize(XNode& node) override;
  // Turning the background off puts the panel's own glyph back.
  void SetBgFrame(bool on) override;
  UIFrameTexture* GetFrameTexture(UIFrame* frame) override;
  void CollectAssetIds(std::unordered_set<AssetLink*>& ids) override;
  void RefreshTheme() override;

  // The drag thumbnail's road: the record's mode only; the asset's type is not checked.
  void SetTexture(std::shared_ptr<Asset> asset, UITextureScaleMode mode);
  void ClearTexture();
  void SetTextureColor(const Colorf& c);
  void UpdateScrollBars();
  // A script widget value; nothing without scroll bars or for a non-object value.
  void ScrollYToWidget(const lb::Object& widget);
  void SetBorders(const std::string& v);
  void SetGlyph(const std::string& name);
  void SetGlyphScaleMode(UITextureScaleMode mode);
  void SetTextureScaleMode(UITextureScaleMode mode);
  float GetScrollPosY() const;
  float GetScrollSpaceY() const;
  void SetScrollPosY(float y);
  // Made on first need: empty Texture link, white, the panel's texture scale mode.
  UIFrameTexture& EnsureTexture();

  static void LuaReg(lua_State* L, bool bindMembers = true);

  std::unique_ptr<UIFrameTexture> mTexture;
  uint8_t mTextureScaleMode = static_cast<uint8_t>(UITextureScaleMode::Stretch);
  std::string mGlyphName;
  uint8_t mGlyphScaleMode = static_cast<uint8_t>(UITextureScaleMode::Fit);
  std::unique_ptr<ScrollBars> mScrollBars;
  bool mScrollX = false;
  bool mScrollY = false;
  std::string mBorders;
};

// A one-unit rule across its line, ending the line (Separator.cpp): the frame glyph
// "solid" in the theme's InputBorder, with the background frame off.
class Separator : public Widget
{
public:
  static constexpr uint16_t kType = 334;
  static constexpr uint16_t kVersion = 1;
  explicit Separator(Widget* parent = nullptr);
  uint64_t GetMemoryUsage() const override;
  uint16_t GetType() const override { return kType; }
  Vec2f GetDefaultPadding(const Theme& scaled) const override;
  Vec2f GetDefaultMargin(const Theme& scaled) const override;
  // The shared re-application clears the frame glyph with the background frame; the line
  // is put back so a rebuilt or duplicated Separator still draws.
  void ApplyStyle() override;
  void Save(XFile& file) const override;
  void Load(XFile& file) override;
  void RefreshTheme() override;

  // The script type on the base "Widget" (members only when bindMembers) and its
  // documentation record.
  static void LuaReg(lua_State* L, bool bindMembers = true);

private:
  void ApplyLine();
};

// The pressable widget (Button.cpp): a label with an optional icon in front, a style
// that picks the theme's idle, hover and press colours, and a toggle value for the
// Toggle style. Select-box rows are Buttons with the row fields set.
class Button : public Widget
{
public:
  static constexpr uint16_t kType = 301;
  static constexpr uint16_t kVersion = 1;
  explicit Button(Widget* parent = nullptr);

  void OnHoverStart() override;
  void OnHoverEnd() override;
  void OnPressStart(UIFrame* frame, const Vec2f& pos, uint8_t button) override;
  void OnPressCancel() override;
  // Toggle flips and notifies its value before the base raises OnPress.
  void OnPress(UIFrame* frame, const Vec2f& pos) override;
  uint64_t GetMemoryUsage() const override;
  uint16_t GetType() const override { return kType; }
  void ApplyStyle() override;
  // The record only stores the fields; the next ApplyStyle shows them.
  void Save(XFile& file) const override;
  void Load(XFile& file) override;
  void Serialize(XNode& node) override;
  void ShowNoValueText(bool show) override;
  // The text style goes to the label frame, not to the own frame.
  void SetTextColor(const Colori& c) override;
  Colori GetTextColor() const override;
  void SetFontSize(float size) override;
  void SetFontBold(bool bold) override;
  void SetFontName(const std::string& name) override;
  void SetTextAlign(const Vec2f& align) override;
  // Sizes the icon from the previous pass's height.
  void PrepareLayout(UIFrame* frame) override;
  // Only the type colour; the children are not visited.
  void RefreshTheme() override;
  lb::Object GetValue(lua_State* L) const override;
  void SetValue(const lb::Object& v) override;

  void SetButtonType(uint8_t type);
  void SetValue(bool v);
  void SetText(const std::string& text);
  void SetIcon(const std::string& name);
  void SetIcon2(const std::string& name);
  void SetIconSize(float v);
  void SetIconMargin(float v);
  void RefreshIcon();
  void UpdateContentLayout();
  void ApplyIconMargin();
  // Made on first need, in front of the label frame.
  UIFrame* GetIconFrame();
  void ApplyTypeColor();
  void ApplyHoverColor();

  static void LuaReg(lua_State* L, bool bindMembers = true);

  std::string text;
  uint8_t buttonType = static_cast<uint8_t>(UIButtonType::Normal);
  bool value = false;
  std::string icon;
  std::string icon2;
  float iconSize = 0.0f;
  bool mIconTextCentered = false;
  float iconMargin = 0.0f;
  bool closeWindow = false;
  UIFrame* mIconFrame = nullptr;
  UIFrame* mTextFrame = nullptr;
  bool mIsSelectRow = false;

private:
  void ApplyStateColor();
};

// A container that behaves as one button (ButtonPanel.cpp): Button styles and toggle
// value; hover comes from its own flag, which its descendants' hovers also set.
class ButtonPanel : public Widget
{
public:
  static constexpr uint16_t kType = 312;
  static constexpr uint16_t kVersion = 1;
  explicit ButtonPanel(Widget* parent = nullptr);

  void OnHoverStart() override;
  void OnHoverEnd() override;
  void OnPressStart(UIFrame* frame, const Vec2f& pos, uint8_t button) override;
  void OnPressCancel() override;
  void OnPress(UIFrame* frame, const Vec2f& pos) override;
  uint64_t GetMemoryUsage() const override;
  uint16_t GetType() const override { return kType; }
  UIFrame* GetContentFrame() override { return &mFrame; }
  void ApplyStyle() override;
  void Save(XFile& file) const override;
  void Load(XFile& file) override;
  void Serialize(XNode& node) override;
  void RefreshTheme() override;
  lb::Object GetValue(lua_State* L) const override;
  void SetValue(const lb::Object& v) override;

  void SetButtonType(uint8_t type);
  void SetValue(bool v);
  void ApplyTypeColor();
  void ApplyHoverColor();

  static void LuaReg(lua_State* L, bool bindMembers = true);

  uint8_t buttonType = static_cast<uint8_t>(UIButtonType::Normal);
  bool value = false;
  // Kept in the records: a panel saved while hovered loads hovered until the pointer
  // has entered and left it once.
  bool mHovered = false;

private:
  void ApplyStateColor();
};

// The collapsible section (Header.cpp): a bar with the arrow, an optional switch, the
// label and an optional icon button above the content frame that holds the children.
class Header : public Widget
{
public:
  static constexpr uint16_t kType = 304;
  static constexpr uint16_t kVersion = 5;
  static constexpr float kMinHeight = 18.0f;
  static constexpr float kMaxHeight = 1000.0f;
  explicit Header(Widget* parent = nullptr);

  void OnHoverPart(UIFrame* frame) override;
  void OnHoverPartEnd(UIFrame* frame) override;
  void OnPressStart(UIFrame* frame, const Vec2f& pos, uint8_t button) override;
  void OnPressCancel() override;
  void OnPress(UIFrame* frame, const Vec2f& pos) override;
  uint64_t GetMemoryUsage() const override;
  uint16_t GetType() const override { return kType; }
  UIFrame* GetContentFrame() override { return mContentFrame; }
  void ApplyStyle() override;
  void Save(XFile& file) const override;
  void Load(XFile& file) override;
  void Serialize(XNode& node) override;
  // Font changes reach the label's text with a relayout, so it takes the new size.
  void SetFontSize(float size) override;
  void SetFontBold(bool bold) override;
  void SetFontName(const std::string& name) override;
  // The switch knob's animation step.
  void PrepareLayout(UIFrame* frame) override;
  void DrawCustom(Window* window, UIFrame* frame) override;
  void RefreshTheme() override;

  void UpdateArrow();
  void UpdateSwitchColor();
  void SetButtonIcon(const std::string& name);
  // Clamped to [kMinHeight, kMaxHeight]; the parts stay centred in the bar.
  void SetHeaderHeight(float h);
  void SetCollapsed(bool v);
  void SetBorder(bool v);
  void SetShowSwitch(bool v);
  // No event; the knob jumps to its end.
  void SetSwitchValue(bool v);
  void SetHeaderColor(const Colori& c);
  void SetHeaderHoverColor(const Colori& c);
  bool IsCollapsed() const { return mCollapsed; }
  bool IsHeaderFrame(const UIFrame* f) const;
  Colori HeaderColor() const;
  Colori HoverColor() const;
  Colori PressColor() const;
  Colori SwitchColor() const;

  static void LuaReg(lua_State* L, bool bindMembers = true);

  bool mBarPressed = false;
  bool mButtonPressed = false;
  bool mCollapsed = false;
  bool mBorder = false;
  float mHeaderHeight = 30.0f;
  bool mShowSwitch = false;
  bool mSwitchValue = false;
  bool mSwitchPressed = false;
  bool mSwitchHovered = false;
  float mKnobPos = 0.0f;
  float mPressAmount = 0.0f;
  double mLastAnimTime = 0.0;
  std::string mButtonIcon;
  Colori mHeaderColor{0, 0, 0, 0};
  bool mHeaderColorSet = false;
  Colori mHeaderHoverColor{0, 0, 0, 0};
  bool mHeaderHoverColorSet = false;
  UIFrame* mBarFrame = nullptr;
  UIFrame* mArrowFrame = nullptr;
  UIFrame* mSwitchFrame = nullptr;
  UIFrame* mKnobFrame = nullptr;
  UIFrame* mLabelFrame = nullptr;
  UIFrame* mIconFrame = nullptr;
  UIFrame* mContentFrame = nullptr;

private:
  void ApplySwitchState(bool v);
  void SyncSiblings();
  bool mAnimating = false;
};

// The on/off widget (Checkbox.cpp): a box with a check mark and a label, or a switch
// whose knob eases between the ends and can be dragged.
class Checkbox : public Widget
{
public:
  static constexpr uint16_t kType = 305;
  static constexpr uint16_t kVersion = 2;
  static constexpr uint8_t kNormal = 0;
  static constexpr uint8_t kSwitch = 1;
  explicit Checkbox(Widget* parent = nullptr);

  void OnHoverStart() override;
  void OnHoverEnd() override;
  void OnPressStart(UIFrame* frame, const Vec2f& pos, uint8_t button) override;
  void OnPressCancel() override;
  void OnPress(UIFrame* frame, const Vec2f& pos) override;
  void OnMouseMove(UIFrame* frame, const Vec2f& pos) override;
  uint64_t GetMemoryUsage() const override;
  uint16_t GetType() const override { return kType; }
  void ApplyStyle() override;
  void Save(XFile& file) const override;
  void Load(XFile& file) override;
  void Serialize(XNode& node) override;
  void ShowNoValueText(bool show) override;
  void SetFontSize(float size) override;
  void SetFontBold(bool bold) override;
  void SetFontName(const std::string& name) override;
  // The switch's easing and knob placement.
  void PrepareLayout(UIFrame* frame) override;
  void DrawCustom(Window* window, UIFrame* frame) override;
  void RefreshTheme() override;
  lb::Object GetValue(lua_State* L) const override;
  void SetValue(const lb::Object& v) override;

  bool IsSwitch() const { return checkboxType == kSwitch; }
  void SetCheckboxType(uint8_t type);
  void SetChecked(bool v);
  void SetLabelText(const std::string& text);
  // Ignored unless h > 0 and finite: the widget becomes round(h × 25/14) × round(h) units.
  void SetSwitchHeight(float h);
  void ApplyCheckboxType();
  void ApplySwitchColors(bool hovered);
  void RefreshCheck();

  static void LuaReg(lua_State* L, bool bindMembers = true);

  bool checked = false;
  uint8_t checkboxType = kNormal;
  UIFrame* mBoxFrame = nullptr;
  UIFrame* mCheckFrame = nullptr;
  UIFrame* mTextFrame = nullptr;
  float mKnobPos = 0.0f;
  float mPressAmount = 0.0f;
  double mLastAnimTime = 0.0;
  bool mDragging = false;
  float mDragStartX = 0.0f;

private:
  void EndPress(bool completed);
  bool IsPressed() const;
  // The last knob placement: an unfinished animation, or a placement made before the
  // frame had its final size, asks for another pass.
  bool mAnimating = false;
  Vec2f mPlacedFor{0.0f, 0.0f};
};

// The top-level widget: chrome frames (a header row with icon, title and close button,
// and the content frame holding the children), placement, resize zones, the hit test and
// the window record (type 302, version 7, a runtime clone format). The widget base creates
// windows by type, so the class, its overrides and setters live here; the operations only
// the UI manager calls (placement, resize zones, hit test) are defined by the window
// library (PUI/Window).
class Window : public Widget
{
public:
  static constexpr uint16_t kType = 302;
  static constexpr uint16_t kVersion = 7;
  explicit Window(Widget* parent = nullptr);
  ~Window() override;

  // --- Overrides. ---
  void OnHoverPart(UIFrame* frame) override;
  void OnHoverPartEnd(UIFrame* frame) override;
  void OnFocus() override;
  void OnFocusEnd() override;
  void OnPressStart(UIFrame* frame, const Vec2f& pos, uint8_t button) override;
  void OnPressCancel() override;
  void OnPress(UIFrame* frame, const Vec2f& pos) override;
  void OnMouseMove(UIFrame* frame, const Vec2f& pos) override;
  bool OnMouseWheel(UIFrame* frame, const Vec2f& wheel, bool precise) override;
  uint16_t GetType() const override { return kType; }
  uint64_t GetMemoryUsage() const override;
  UIFrame* GetContentFrame() override;
  bool IsCompound() const override;
  Vec2f GetDefaultPadding(const Theme& scaled) const override;
  Vec2f GetDefaultMargin(const Theme& scaled) const override;
  float GetDefaultRounding(const Theme& theme) const override;
  void InvalidateLayout() override;
  void InvalidatePaint() override;
  ScrollBars* GetScrollBars() override { return scrollBars.get(); }
  bool OnLayoutDone(UIFrame* frame) override;
  void ApplyStyle() override;
  void Save(XFile& file) const override;
  void Load(XFile& file) override;
  void SetPadding(const Vec2f& v) override;
  void SetPaddingType(UIPropertyMode mode) override;
  void SetTextColor(const Colori& c) override;
  void SetFontSize(float size) override;
  void SetFontBold(bool bold) override;
  void SetFontName(const std::string& name) override;
  void SetTextAlign(const Vec2f& align) override;
  void CollectAssetIds(std::unordered_set<AssetLink*>& ids) override;
  void RefreshTheme() override;

  // The function `name` of this window's script, or of its opener's when it has none:
  // fn and the window whose script supplied it. False when there is no such function.
  bool GetScriptFunction(const std::string& name, bool useOpener, lb::Object& fn, Window*& owner);
  // The same without a registry reference: pushes the function on the state it belongs to
  // and returns that state, or pushes nothing and returns null.
  virtual lua_State* PushScriptFunction(const std::string& name, bool useOpener, Window*& owner);
  // The script object of this window's script; null when it has none.
  virtual const lb::Object* GetScriptObject() const;

  // --- The window script: a LuaFile asset returning the script object `obj`. ---
  // Sets the script (Init runs again only for another asset) and loads it.
  void SetLuaFile(AssetLink link);
  // SetLuaFile with the current id only, so the asset is looked up anew.
  void ReloadLuaFile();
  // Runs luaFile into obj on the manager's state; Init once per asset.
  void LoadScript();
  // Drops obj and the started mark; Init's mark stays.
  void ResetScript();
  void LuaStart();
  // Start on the first call, then Update, timed into updateSeconds.
  void LuaUpdate();
  void RequestServerOpen();
  void SyncServerVisibility();
  void OnDestroy() override;
  void ReleaseLuaRefs() override;
  bool HasScriptObject() const;

  // Makes scrollBars agree with scrollX and scrollY: created for the content frame while
  // either is set (taking its children), destroyed (giving them back) when neither is.
  void UpdateScrollBars();

  void SetHeader(bool on);
  void SetTitle(const std::string& title);
  const std::string& GetTitle() const;
  void SetIcon(const std::string& name);
  void SetScrollX(bool on);
  void SetScrollY(bool on);
  void SetStayOnBottom(bool on);
  void SetStayOnTop(bool on);
  void SetRelativeTo(UIRelativeTo to);
  void MarkLayoutDirty();
  bool IsPopup() const { return !opener.expired(); }
  void Close();

  // --- The operations only the UI manager calls (PUI/Window). ---
  // Placement against the reference rectangle R and the application rectangle A
  // (x0, y0, x1, y1 pixels), which the UI manager supplies.
  void ApplyPlaceAtPercent(const std::array<float, 4>& R);
  void ClampIntoView(const std::array<float, 4>& A);
  void ClampDragPosition(const std::array<float, 4>& R, const std::array<float, 4>& A);
  // 0 none, 1 left, 2 right, 3 top, 4 bottom, 5 top-left, 6 top-right, 7 bottom-left,
  // 8 bottom-right; uiScale turns the 30-pixel corners and 5-pixel bands into pixels.
  uint8_t GetResizeZone(Vec2f p, float uiScale = 1.0f) const;
  // The frame of the window's tree under p (the last child hit wins); null for none.
  UIFrame* FindFrameAt(Vec2f p, float uiScale = 1.0f);

  // --- Painting into the draw list (PUI/Window/WindowDraw.cpp). ---
  // Once per frame for a visible top-level window: re-records drawList when the dirty flags
  // (or the manager's always-redraw flag) ask for it, with shadow and pointer.
  void BuildDrawList();
  // One frame and its subtree into the current list.
  void BuildFrame(UIFrame* frame);
  // A window nested in another's tree: brings its own list up to date, merges it into parentList.
  void BuildNestedWindow(DrawList& parentList);
  // A frame with a paint-time transform, through its draw cache.
  void BuildTransformedFrame(UIFrame* frame);
  // The frame's rounded shape shrunk by inset pixels.
  UIClipShape GetFrameShape(const UIFrame* frame, float inset) const;
  void DrawFrameGlyph(UIFrame* frame);
  void DrawFrameTexture(UIFrame* frame, UIFrameTexture* frameTexture);
  void DrawFrameText(UIFrame* frame);
  void DrawBorderLines(UIFrame* frame);
  // The colour a frame of a disabled widget is drawn in: each of r, g, b mixed with the
  // theme's WindowBg as (c × 77 + bg × 179 + 128) >> 8, alpha kept.
  static Colori BlendDisabledColor(const UIFrame* frame, const Colori& colour);
  // Eight quads around rect (l, t, r, b), size × scale wide; the middle is not drawn.
  void DrawNineSlice(const UIGlyph* glyph, const std::array<float, 4>& rect, float size, const Colori& colour);
  void DrawNiceFraming(UIFrame* frame, float size, const Colori& colour);
  void DrawNiceFraming(UIFrame* frame, const Colori& colour);

  // --- Fields. ---
  // The list being recorded: the window's own, or a frame's cache while that is recorded.
  // Shared so this library can hold it without the draw list's definition; made on the
  // first paint.
  std::shared_ptr<DrawList> drawList;
  std::unique_ptr<lb::Object> obj;
  AssetLink luaFile{"LuaFile"};
  bool scriptStarted = false;
  bool scriptInitDone = false;
  bool updatedSinceSync = false;
  bool sentVisible = true;
  Guid windowId;
  UIFrame* headerFrame = nullptr;
  UIFrame* titleFrame = nullptr;
  UIFrame* closeFrame = nullptr;
  UIFrame* iconFrame = nullptr;
  UIFrame* contentFrame = nullptr;
  std::string icon;
  bool header = true;
  bool stayOnBottom = false;
  bool stayOnTop = false;
  UIRelativeTo relativeTo = UIRelativeTo::Viewport;
  bool resizable = true;
  bool scriptCreated = false;
  bool fromDefinition = false;
  bool noInput = false;
  bool enableShadow = true;
  bool placeByOpener = true;
  bool allowOffscreen = false;
  bool placeAtPercentPending = false;
  Vec2f placeAtPercent{50.0f, 50.0f};
  float pointerSize = 0.0f;
  Colori pointerColor{0, 0, 0, 0};
  std::unique_ptr<ScrollBars> scrollBars;
  bool scrollX = false;
  bool scrollY = false;
  bool layoutDirty = true;
  bool redrawn = false;
  bool redrawDirty = false;
  bool fullRedraw = true;
  std::array<float, 4> cachedRect{0.0f, 0.0f, 0.0f, 0.0f};
  std::array<float, 4> cachedClip{0.0f, 0.0f, 0.0f, 0.0f};
  Vec2f minSize{50.0f, 50.0f};
  std::string borders;
  std::weak_ptr<Window> opener;
  uint64_t trianglesBuilt = 0;
  uint64_t trianglesDrawn = 0;
  uint64_t contentTriangles = 0;
  uint64_t drawCommands = 0;
  double buildSeconds = 0.0;
  double updateSeconds = 0.0;

private:
  void BuildChrome();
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

// Made once in the widget library (WidgetCasts.cpp) for the classes the manager builds
// its own windows from.
extern template Button* Widget::AddChild<Button>(Widget*, bool);
extern template Window* Widget::AddChild<Window>(Widget*, bool);
extern template Panel* Widget::AddChild<Panel>(Widget*, bool);
extern template Header* Widget::AddChild<Header>(Widget*, bool);
extern template Label* Widget::AddChild<Label>(Widget*, bool);

} // namespace ke::ui

// The classes with headers of their own; each includes this one first.
#include "Colorbox.h"
#include "Graph.h"
#include "Inputbox.h"
#include "InterpEdit.h"
#include "Selectbox.h"
#include "Slider.h"
#include "Vectorbox.h"
