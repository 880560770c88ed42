// ke::ui::UI, the single UI manager of a side: it owns the top-level windows and keeps
// them in a three-layer stacking order, knows the hovered, focused and active widgets and
// the editor selection, holds the live theme and its scaled copy and the glyph atlas, and
// hands window scripts the client's Lua state. Its state is made of parts, each with its
// own header and accessor: UIWindowList (windows and stacking), UIInputFocus (input and
// focus), UIDragDrop, UIOverlays (tooltip, bubble, scrub), UIServerWindowQueues, UIScale
// (scale inputs), UIPlatform (platform hooks), UIThemeValues (theme values by name),
// UIScriptFiles (window scripts in the editor) and the touch scroll (UITouchScroll); the
// rest (effective scale, fonts, atlas, the pointer state and the hosts) is listed below.
// All of it is the frame thread's.
//
// Callers: the client (constructs it, starts it with Init, empties it with Reset, hands it
// the server windows' RPCs), the widget base, the text layout and the Inputbox through
// the hosts the manager installs (UIWidgetHost.h), the window scripts. Depends on the widget base and the window operations
// (PUI/Window), the asset layer (the glyph atlas) and the input object (relative mouse).
#pragma once

#include "Core/Guid.h"
#include "Core/Math/Color.h"
#include "Core/Math/Vector.h"
#include "Core/Script/AnyVar.h"
#include "PUI/PUIServerContext.h"
#include "PUI/Theme.h"
#include "PUI/UITextLayout.h"
#include "PUI/Manager/UIDragDrop.h"
#include "PUI/Manager/UIInputFocus.h"
#include "PUI/Manager/UIOverlays.h"
#include "PUI/Manager/UIPlatform.h"
#include "PUI/Manager/UIScale.h"
#include "PUI/Manager/UIScriptFiles.h"
#include "PUI/Manager/UIServerWindowQueues.h"
#include "PUI/Manager/UIThemeValues.h"
#include "PUI/Manager/UITouchScroll.h"
#include "PUI/Manager/UIWidgetHost.h"
#include "PUI/Manager/UIWindowList.h"
#include "PUI/Widget/Widget.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct lua_State;

namespace ke {
class Asset;
class KEAny;
class LuaDocClass;
class LuaState;
struct InputEvent;
union Event;
namespace lb {
class Object;
template <typename T>
class Usertype;
}
namespace studio {
struct MemoryStatsRecord;
}
} // namespace ke

namespace ke::ui {

class Atlas;
class DrawList;
class UI;
class UIFont;
class UIGlyph;

// The 1-based number of the first line of text (split at line feeds) that contains
// needle; -1 when none does.
int32_t FindLineContaining(std::string_view text, std::string_view needle);

// The text of an RGBA8 colour: "r,g,b,a" in decimal.
std::string ColorToText(const Colori& colour);

// An RPC waiting for the client's next UI message.
using ServerWindowMessage = PuiRpcMessage;

// The current manager; null before the client creates one and after it is gone.
extern UI* g_UI;

// Installs the registrations of the manager (314 "UI") and its no-value sentinel (323
// "UINoValue"): held by shared reference, crossing to scripts as their classes. Call with
// RegisterUITypes, before KETypeRegisterAll.
void RegisterUIScriptTypes();

class UI
{
public:
  // Rectangles are (x0, y0, x1, y1) pixels.
  using Rectf = std::array<float, 4>;
  using Recti = std::array<int, 4>;

  // One axis of a popup beside its anchor span.
  struct PopupAxisPlacement
  {
    float position = 0.0f;
    float size = 0.0f;
    bool before = false;
    bool shrunk = false;
  };

  // The manager installs its widget host and becomes g_UI while none is current; its
  // destruction deletes its windows and gives both back.
  explicit UI(LuaState* luaState);
  ~UI();
  UI(const UI&) = delete;
  UI& operator=(const UI&) = delete;

  // The atlas asset the fonts bind and the font files the atlas stands in for (never
  // opened: the atlas carries the glyphs).
  static constexpr const char* kAtlasId = "03674e442574f2f91f8c4ecc170b8523";
  struct FontRow
  {
    const char* name;
    const char* file;
    bool bold;
  };
  static constexpr std::array<FontRow, 3> kFonts{{
    {"Inter", "DevOnly/NewUI/Fonts/Inter_24pt-Regular.ttf", false},
    {"InterB", "DevOnly/NewUI/Fonts/Inter_24pt-Bold.ttf", true},
    {"Game", "DevOnly/NewUI/Fonts/Sui Generis Rg.otf", false},
  }};
  static constexpr uint32_t kFontSize = 40;

  // --- Start-up, reset, scale and memory. ---
  // Becomes g_UI, keeps the base path (also process-wide), refreshes the theme, loads the
  // fonts and atlas (a failure is logged and start-up goes on) and stacks the windows.
  void Init(const std::wstring& basePath);
  bool LoadFonts();
  void LoadUI();
  void RefreshTheme();
  // Destroys every window and forgets fonts, atlas and every reference, without hover or
  // focus end events; ends relative mouse mode with the cursor back where it was.
  void Reset();
  // Drops everything that refers to the script state: script objects and event handlers.
  void ResetLua();
  void GetMemoryStats(studio::MemoryStatsRecord& report) const;
  // The UI base path Init was given, read by the font loading.
  static std::wstring& BasePath();
  // The atlas id text as an id: hex digits of either case, '-' skipped, text after the
  // 32nd digit ignored; anything else, or fewer digits, gives the empty id.
  static Guid ParseAtlasId(std::string_view text);

  // --- Server windows and script-facing members. ---
  // One RPC from a window's server part to its client object: ignored for an unknown id,
  // a window without client object or a field that is no function; bad argument bytes
  // and script errors never reach the caller.
  void ReceiveRpc(const Guid& windowId, const std::string& function, const std::vector<uint8_t>& bytes);
  // The first Window of widget's subtree (depth first, widget itself first) with that GUID.
  static Window* FindWindowByGuid(Widget* widget, const Guid& windowId)
  {
    return UIWindowList::FindByGuid(widget, windowId);
  }
  // The atlas's glyph names as a script array (empty without an atlas).
  lb::Object GetUIGlyphs(lua_State* L) const;
  // One row of nine texts per window: each top-level window, then its sub-windows at
  // their nesting depth.
  lb::Object GetUIStats(lua_State* L) const;
  // Appends the row of window at depth to the table on top of L's stack.
  void PushWindowStatsRow(lua_State* L, const Window& window, int depth) const;
  bool GetDebugFrame() const { return mDebugFrame; }
  // --- Window definitions (UIDefinitions.cpp). ---
  // Rebuilds the name -> script map from the LuaFile assets' "UIWindows" lists (lowest id
  // first wins a name) and makes a hidden window for every name no window has; the
  // number made. refresh: a running UI (reports new windows, not metadata problems).
  uint32_t RefreshLuaWindowDefinitions(bool refresh = false);
  // The first top-level window (in creation order) of exactly that name that scripts may
  // see; null for none.
  Window* FindWindowByName(const std::string& name) const { return mWindowList.FindByName(name); }
  void ToggleWindowByName(const std::string& name);
  // The UI folder and the window scripts made from templates or opened in the editor.
  UIScriptFiles& ScriptFiles() { return mScriptFiles; }
  const UIScriptFiles& ScriptFiles() const { return mScriptFiles; }
  // The last update of a window's server part in seconds (the server contexts' table).
  double GetServerWindowSeconds(const Guid& windowId) const;

  // --- Server-driven windows (UIServerWindows.cpp). ---
  // The request queue (open, close, visible) and the RPC queue of the windows' server
  // parts; the client takes both once per UI message it builds.
  UIServerWindowQueues& ServerWindowQueues() { return mServerWindowQueues; }
  // Hovered, focused and active widgets, the selection, held keys, touch press and the
  // virtual pointer of relative mouse mode.
  UIInputFocus& InputFocus() { return mInputFocus; }
  const UIInputFocus& InputFocus() const { return mInputFocus; }

  // --- Hover inspection (UIInspect.cpp): label/value rows of the hovered frame or
  // widget, its parent while Shift is held; empty when nothing is hovered. ---
  lb::Object DebugFrameInfo(lua_State* L) const;
  lb::Object DebugWidgetInfo(lua_State* L) const;

  // --- Windows. ---
  // The owned windows, their stacking, the window definitions and the move and resize
  // grabs.
  UIWindowList& WindowList() { return mWindowList; }
  const UIWindowList& WindowList() const { return mWindowList; }
  // A top-level window named and titled `name`, at the top of the stack without
  // restacking (the caller restacks when needed).
  Window* CreateWindow(const std::string& name);
  // A nameless window running the asset's script; null for an asset that is no LuaFile.
  Window* CreateWindowFromLuaFile(std::shared_ptr<Asset> asset);
  void HideWindow(Window* window);
  void HidePopups();
  void ShowWindow(Window* window, bool activate, bool bringToFront);
  void DeleteWindow(Window* window);
  // Deletes every window a script made, newest first.
  void DeleteScriptWindows();
  // A window inside `parent` (its first child) running the script; null unless the
  // link is a LuaFile and the parent may hold children.
  Window* CreateSubWindow(const std::string& name, AssetLink luaFile, Widget* parent);
  Window* CreateSubWindow(std::shared_ptr<Asset> asset, Widget* parent);

  // --- Widgets. ---
  // Removes a widget from its parent, keeping hover, focus and the selection sound;
  // false (with an error line) for a null widget or one without parent.
  bool DeleteWidget(Widget* widget);
  // A copy of a script window, or of a widget with its children as a sibling after it.
  Widget* CloneWidget(Widget* widget);
  Widget* AddWidgetByType(uint16_t type, Widget* widget, bool asChild, bool flag);
  // What the manager forgets when a widget is destroyed (through the widget host).
  void OnWidgetDestroyed(Widget* widget);

  // --- Window and widget management for window scripts (UIManage.cpp). ---
  // The script class "UI" on a state with these members and its documentation record;
  // without UI (the server's state) nothing is registered.
  static void LuaReg(lua_State* L, bool withUI);
  // The widget a script value holds (none for nil, a missing value or any other value),
  // and the same restricted to windows. A destroyed widget counts as none unless
  // allowDestroyed: nothing may be added to, moved into or shown from a dead subtree.
  // A widget of a window hidden from scripts (the client's notices) counts as none too.
  static Widget* WidgetArg(const lb::Object& value, bool allowDestroyed = false);
  static Window* WindowArg(const lb::Object& value);
  // True for a widget whose top-level window is hidden from scripts.
  static bool IsHiddenFromScripts(const Widget* widget);
  // The deepest a script may nest a widget below its root window (the widget record
  // loader's bound): adding, moving or nesting a sub-window past it throws "...: widget
  // tree too deep".
  static constexpr int kMaxScriptWidgetDepth = 256;
  // The operations below check first and change afterwards: a failed check throws
  // std::runtime_error with the text scripts see and leaves the UI as it was. A null
  // pointer stands for an empty script value.
  // A script window at the top of the stack: named, unnamed, or running a LuaFile asset.
  Window* AddWindow(const std::string& name);
  Window* AddWindow(std::shared_ptr<Asset> luaFile);
  // The sub-window form follows the kind of `source`: a Window, a registered name or a
  // LuaFile asset; null for a name without definition. `open` makes it fill the parent's
  // width, inline and without chrome.
  Window* AddSubWindow(const lb::Object& source, const lb::Object& parent, bool open);
  // Inside `target` (first or last child) or beside it (before or after it); null when
  // nothing was made. By name, an unknown type is refused before the target is read.
  Widget* AddWidget(uint16_t type, const lb::Object& target, bool putInside, bool front);
  Widget* AddWidget(const std::string& typeName, const lb::Object& target, bool putInside, bool front);
  // The typed adders: the last child of `parent`, named when `name` is not empty.
  Widget* AddTypedWidget(uint16_t type, const lb::Object& parent, const std::string& name);
  // Charges the ledger of L's state (a world's scripts) for the widgets of the tree made
  // roots that no call was charged for yet; past the cap the tree is deleted and the call
  // raises, naming the script. made as it is without a ledger.
  Widget* ChargeMadeWidgets(lua_State* L, Widget* made, const char* what);
  // Charges the name a script gave the widget it just made; past the cap the widget goes.
  void ChargeMadeName(lua_State* L, Widget* made, std::size_t bytes, const char* what);
  void OpenWindow(Window* window);
  void OpenWindow(Window* window, bool focus, bool animate);
  void OpenWindow(const std::string& name);
  void OpenWindow(const std::string& name, bool focus, bool animate);
  // Only hides: focus, stacking and opener stay.
  void CloseWindow(Window* window);
  void CloseAllWindows();
  void CloseAllWindowsExcept(Window* except);
  void BringToFront(Window* window);
  void FocusWindow(Window* window);
  // `pos` picks a point of the anchor's last layout rectangle by fractions from its
  // bottom-left corner; `size` offsets it in unscaled units.
  void PopupWindow(Window* window, Widget* anchor, Vec2f pos, Vec2f size);
  void PopupWindowFrom(Window* window, Widget* fromWindow);
  bool CanMoveWidgetInto(Widget* widget, Widget* target) const;
  // Makes widget the first child of target when CanMoveWidgetInto allows it.
  bool MoveWidgetInto(Widget* widget, Widget* target);
  bool MoveWidgetBy(Widget* widget, Widget* target);
  // Deletes the children front to back; a deletion that leaves the count unchanged is
  // logged and ends the loop.
  void DeleteWidgets(Widget* parent);
  // Null clears keyboard focus.
  void FocusWidget(Widget* widget);
  // A left click at the centre of the widget's last layout rectangle through the real
  // pointer path; false when it would not land on the widget.
  bool ClickWidget(Widget* widget);
  // The picked colour to the widget that opened the colour picker, through its script
  // `value` setter on L, then its value-change event.
  void OnColorPick(lua_State* L, const Colorf& color);
  // Script results: the windows in list order, the hovered widget (nil for none).
  lb::Object GetWindows(lua_State* L) const;
  lb::Object HoveredWidget(lua_State* L) const;

  // --- Queries. ---
  UIFrame* FindFrameAt(Vec2f point);
  Rectf GetUIRect() const;
  Rectf GetWindowBounds(const UIFrame* frame) const;
  Widget* GetViewPanel() const;
  bool IsViewPanelFocused() const;
  bool IsViewPanelHovered() const;
  bool IsViewPanelVisible() const;
  Recti GetViewPanelRect() const;
  const UIGlyph* FindAtlasGlyph(const std::string& name) const;
  // The font text of a kind is laid out with (null before the fonts are loaded).
  const UIFont* GetFont(UITextFontKind kind) const
  {
    return kind == UITextFontKind::Bold ? mFontBold.get() : kind == UITextFontKind::Game ? mFontGame.get()
                                                                                          : mFontRegular.get();
  }
  LuaState* GetLuaState() const { return mLuaState; }
  // Whether a frame's size on axis (0 x, 1 y) is known without measuring content.
  static bool HasDefiniteSize(const UIFrame* frame, int axis);
  static PopupAxisPlacement PlacePopupAxis(float anchorStart, float anchorEnd, float size, float extent, float gap,
                                           float margin, float minSize);
  static std::string GetAssetTypeName(const Asset* asset);
  static std::string GetWidgetTypeName(const Widget* widget);

  // --- Recursive frame walks of the per-frame update. ---
  static bool UpdateGlyphFades(UIFrame* frame, float dt, float rate);
  static bool StepSmoothScrolls(UIFrame* frame, float dt);

  // --- The rest of the state, in declaration order; start values are the construction's. ---
  Vec2f mScreenSize{0.0f, 0.0f};
  float mScale = 1.0f;
  Rectf mUIRect{0.0f, 0.0f, 0.0f, 0.0f};
  Recti mViewRect{0, 0, 0, 0}; // the 3D view's rectangle at the last layout
  std::shared_ptr<Atlas> mAtlas;
  const UIGlyph* mSolidGlyph = nullptr;
  const UIGlyph* mFrameHighlightGlyph = nullptr;
  LuaState* mLuaState = nullptr;
  uint8_t mCursor = 1; // so the first update sets the platform cursor
  bool useFrameBuffers = false;
  bool alwaysRedraw = false;
  bool mEditorMode = false;
  bool mDebugFrame = false;
  std::unique_ptr<UIFont> mFontRegular;
  std::unique_ptr<UIFont> mFontBold;
  std::unique_ptr<UIFont> mFontGame;
  // The pressed widget, the drag payload and items and the scroll-thumb drag, which the
  // widget notifications read and write through mWidgetHost.
  UIPointerState mPointer;
  // What the widget base, the text layout and the Inputbox reach while this manager is
  // current.
  UIWidgetHost mWidgetHost{*this};
  UITextHost mTextHost{*this};
  UIInputboxHost mInputboxHost{*this};

  // --- Scale (UIScale.cpp): the user, display and adaptive inputs leave a pending scale,
  // applied once a frame. ---
  UIScale& Scale() { return mScaleInputs; }
  const UIScale& Scale() const { return mScaleInputs; }
  // Always clears the pending scale, so a pending value equal to the effective scale
  // cannot block the recompute on a resize; a scale that is not positive is refused.
  void ApplyScale(float s);
  // The late update's scale step: stores the screen size (each side at least 1), then
  // applies the pending scale, or recomputes it when the screen size changed.
  void UpdateScale(Vec2f windowSize);
  float GetUIScale() const { return mScale; }
  // Units to pixels and back at ui's effective scale, halves away from zero.
  static float ToPx(const UI& ui, float units);
  static float FromPx(const UI& ui, float px);
  // The same against the current manager (scale 1 without one).
  static float ScalePx(float units);
  static float UnscalePx(float px);
  // Each component as ScalePx / UnscalePx.
  static Vec2f ScalePxVec2(Vec2f units);
  static Vec2f UnscalePxVec2(Vec2f px);

  // --- Manager services (UIServices.cpp). ---
  // One entry per window of the stacking list, back to front, hidden ones included. The
  // window owns its content draw list, cached target and composite-quad list, which the
  // render step reads from it.
  struct RenderWindowEntry
  {
    Window* window = nullptr;
    bool visible = false;
  };
  // Shows a hidden window as an ordinary one (opener cleared, active, restacked) or
  // hides a visible one; false for no window.
  bool ToggleWindow(Window* window);
  // Visible, on top, owned by `owner` when it is a window, at `pos` (pixels, Fixed,
  // relative to the application window), restacked.
  void PopupWindow(Window* popup, Widget* owner, Vec2f pos);
  void PopupWindowAtMouse(Window* popup, Widget* owner);
  void ShowOnlyDockSpace();
  void ReloadWindowScripts();
  // The first two steps of the frame's layout: closed popups that no definition holds are
  // deleted, and windows placed relative to the 3D view are laid out again when it moves.
  void DeleteHiddenPopups();
  void TrackViewRect();
  // Moves widget into target's parent directly after target; false (a log line, nothing
  // changed) for every refused move.
  bool MoveWidgetAfter(Widget* widget, Widget* target);
  // The UI editor's Shift + right-button gesture: the selected widget goes beside or into
  // the hovered one (the moves above, their refusals included).
  bool EditorMoveWidgetNextTo(Widget* selected, Widget* target) { return MoveWidgetAfter(selected, target); }
  bool EditorMoveWidgetInto(Widget* selected, Widget* target) { return MoveWidgetToFront(selected, target); }
  bool MoveWidgetToFront(Widget* widget, Widget* container);
  std::vector<RenderWindowEntry> CollectRenderWindows();
  // The quad that draws a window's cached target: its position and whole-pixel size,
  // uv (0,0)-(1,1), white.
  static void AddCompositeQuad(DrawList& quads, const Window& window);
  bool SetSafeArea(const Recti& rect);
  const Rectf& GetSafeArea() const { return mSafeArea; }
  void SetDebugFrame(bool enable) { mDebugFrame = enable; }
  // The late update's cursor step: the pending id is cleared only when the platform ran
  // the change.
  void ApplyPendingCursor();
  static std::string FormatVec2(Vec2f v);
  static std::string FormatRect(const Rectf& r);

  Rectf mSafeArea{0.0f, 0.0f, 0.0f, 0.0f};
  // Relative mouse mode, text input, cursors and the display scale of the platform.
  UIPlatform& Platform() { return mPlatform; }

  // --- Input events, the resize hover and the theme glue (UIInput.cpp, UIFocus.cpp,
  // UIGlue.cpp). ---
  // One input event of the frame, read with the input object's UI state (held buttons and
  // keys, pointer); true when the UI consumed it. An event given here is the user's own:
  // while it is handled the clipboard is open to the handlers (a press or key writes, a
  // paste key reads; ke::system::UserGestureScope). A script's injected InputEvent opens
  // nothing, and neither does ClickWidget.
  bool Update(const Event& event);
  bool Update(const InputEvent& event);
  // The cursor id of the resizable window edge under point (0 for none, a covered edge or
  // an axis the window's percent size fixes); keeps mResizeWindow and mResizeEdge.
  uint8_t UpdateResizeHover(Vec2f point);
  // The theme functions on the UI class (UIGlue.cpp), callable with '.' or ':'.
  static void LuaRegGlue(lb::Usertype<UI>& ut);
  // The live theme and its scaled copy, with the values by name.
  UIThemeValues& ThemeValues() { return mThemeValues; }
  const UIThemeValues& ThemeValues() const { return mThemeValues; }

  // --- Frame update (UIFrameUpdate.cpp; the touch gestures are mTouchScroll's). ---
  // The client's late step of a frame, after Update: scale, theme, new definitions,
  // window scripts, fades and scroll animations, long press, fling, drag preview,
  // layout and where the widgets stand, cursor. dt of the animations is at most 0.1 s.
  void LateUpdate(Vec2f windowSize);
  // Runs the Update of every visible window in widget's subtree, depth first; a window
  // its own script destroyed ends the walk there.
  void TickWidgetTree(Widget* widget);

  static constexpr double kLongPressSeconds = 0.45;
  static constexpr double kMaxAnimationStep = 0.1;

  // Touch scrolling (UITouchScroll.h): the candidate, the pan, the fling and its samples.
  UITouchScroll mTouchScroll{*this};
  double mAnimationLastTime = 0.0;
  // The clock of the frame update and the gestures (ke::GetAppTime); replaceable by tests.
  std::function<double()> mNow;
  // Called with each late-update step number (1 to 16) as it starts; empty normally.
  std::function<void(int)> mLateUpdateTrace;

  // --- Drag and drop (UIDragDrop.cpp): the session, its previews and drops from outside.
  UIDragDrop& DragDrop() { return mDragDrop; }
  const UIDragDrop& DragDrop() const { return mDragDrop; }

  // --- Overlay windows (UIOverlays.cpp): tooltip, slider bubble, scrub cursor, colour
  // picker.
  UIOverlays& Overlays() { return mOverlays; }
  const UIOverlays& Overlays() const { return mOverlays; }

  // --- UI script table (UIScriptTable.cpp). ---
  // Safe-area insets (left, top, right, bottom) in window pixels.
  std::array<float, 4> GetSafeAreaInsets() const;
  // The global enum tables of the UI enums (the texture scale mode has none); without
  // withUI only their documentation.
  static void LuaRegEnumTables(lua_State* L, bool withUI);

private:
  void InstallHosts();
  bool HandleInput(const Event& event);

  UIWindowList mWindowList;
  UIDragDrop mDragDrop{*this};
  UIOverlays mOverlays{*this};
  UIInputFocus mInputFocus{*this};
  UIServerWindowQueues mServerWindowQueues;
  UIScale mScaleInputs{*this};
  UIPlatform mPlatform;
  UIThemeValues mThemeValues{*this};
  UIScriptFiles mScriptFiles;
};

} // namespace ke::ui
