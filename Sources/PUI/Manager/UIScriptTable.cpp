// The rest of the script class "UI": the drag, lookup, selection, debug, script-file,
// scale, theme and statistics members, the NoValue sentinel with the name and enum
// tables hung on the class, the global enum tables, and the class's documentation.
#include "UIScriptTable.h"

#include "PUI/Widget/UIKeys.h"

#include "Core/Asset/AssetPathCheck.h"
#include "Core/Asset/AssetSource.h"
#include "Core/Asset/Assets.h"
#include "Core/Asset/SidecarGathering.h"
#include "Core/Asset/WorldCaller.h"
#include "Core/KEType.h"
#include "Core/KETypeHandlerSets.h"
#include "Core/ProgramSettings.h"
#include "Core/Log/Log.h"
#include "Core/Script/LuaArgs.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaTypeHandlers.h"
#include "Core/Script/ScriptObjectCaps.h"
#include "Core/System/SystemServices.h"

#include <lua.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>

namespace ke::ui {

// The type of UI.NoValue, the "no value / mixed values" sentinel.
struct UINoValue
{
  // The struct has no members, so the defaulted comparison is true for any two sentinels,
  // whichever call made them.
  bool operator==(const UINoValue&) const = default;
};

namespace {

// The window script files these members make or change are the program's own (its UI
// folder) unless they are in the client's plexa folder: a world's script made one file a
// window name there, and wrote handlers into the program's window scripts.
bool InWorldFolder(const std::string& file)
{
  // The source is looked up on every call. Without a source of that name the answer is false, so
  // the caller refuses the write.
  const AssetSource* plexa = Assets::Get().FindSourceByName("Plexa-Client");
  return plexa && IsPathInsideRoot(file, plexa->mRootFolder);
}

// The thrown lb::RaiseError carries the member's name and the calling script, so the script's
// author can find the call. It never returns, which lets callers use it as a plain statement
// before the code it guards.
[[noreturn]] void RefuseWorldWrite(lua_State* L, const char* what)
{
  throw lb::RaiseError{std::string(what) + ": a world's scripts may not write window scripts outside the world's "
                       "folder, in '" + ScriptObjectCaps::CallingScript(L) + "'"};
}

// A joined world's call opens the user's code editor only while the UI handles the user's
// own press or key, one program per press; the studio's own scripts open it when they ask.
bool MayStartEditor(lua_State* L, const char* caller)
{
  // The short circuit matters: a call from the user's own scripts is let through without reaching
  // TakeWorldProgramStart. For a world's call this is more than a question, so it belongs right
  // before the editor is opened, not in a check made in advance.
  return !IsWorldCaller(L) || system::TakeWorldProgramStart(caller);
}

// A null widget becomes the empty lb::Object, which scripts read as nil, so lookups can pass their
// result on without testing it.
lb::Object Result(lua_State* L, const Widget* w) { return w ? w->GetSelfIntoLuaObj(L) : lb::Object(); }

// Widgets with an OnDragOver binding hear of the session, window by window, depth first.
void NotifySession(Widget* w, bool active)
{
  // A destroyed widget is skipped with its whole subtree.
  if (!w || w->mDestroyed) return;
  // The handler called below is script code and may delete this very widget; the copied shared
  // pointer keeps it alive until its children have been visited.
  const std::shared_ptr<Widget> hold = w->mSelf;
  if (w->HasDragOverHandler()) w->NotifyDragSession(active);
  // The size is read again on every round and each child is held by a copy, because a handler may
  // add or remove children while the walk runs. Iterators into the vector would not survive that.
  for (size_t i = 0; i < w->mChildren.size(); ++i) {
    const std::shared_ptr<Widget> child = w->mChildren[i];
    NotifySession(child.get(), active);
  }
}

// Starts the session for a drag from outside. A drag already running, in-app or external, is left
// untouched, and an empty list starts nothing; otherwise the payloads are stored, the flags set
// and the windows told, in that order.
void BeginExternalDrag(UI& ui, std::vector<AnyVar> payloads)
{
  if (ui.DragDrop().mDragActive || payloads.empty()) return;
  // The first payload is copied before the whole list is moved away on the next line; the other
  // way round, front() would read an emptied vector.
  ui.mPointer.mDragPayload = std::make_shared<AnyVar>(payloads.front());
  ui.mPointer.mDragItems = std::move(payloads);
  // An external drag has no source widget, so one left from an earlier drag is dropped.
  ui.DragDrop().mDragSource.reset();
  ui.DragDrop().mDragActive = true;
  // This flag is what ExternalDragMove and ExternalDragEnd ask for besides mDragActive. Both are
  // set before the widgets are notified, so a handler that asks already sees the drag as running.
  ui.DragDrop().mDragExternal = true;
  // The window list is copied because a handler may open or close windows during the walk, which
  // would change the list being walked; the copied shared pointers also keep each window alive
  // until its turn.
  const std::vector<std::shared_ptr<Window>> windows = ui.WindowList().mWindows;
  for (const std::shared_ptr<Window>& w : windows) NotifySession(w.get(), true);
}

// The widget under point that accepts the payload (bubbling to the first accepting
// ancestor) becomes the drop target; the one left is told.
void MoveExternalDrag(UI& ui, Vec2f point)
{
  // Stays empty when the point is over no frame or no widget on the way up accepts. The old target
  // is then left without a new one, and the session goes on.
  std::shared_ptr<Widget> target;
  UIFrame* frame = ui.FindFrameAt(point);
  // The climb ends as soon as NotifyDragOver fills target. With a label inside an accepting panel,
  // the label is asked first, then the panel, and the panel's ancestors are not asked.
  for (Widget* w = frame ? frame->owner : nullptr; w && !target; w = w->mParent)
    if (!w->mDestroyed) w->NotifyDragOver(&target, point);
  // Moving within the same target ends here, so the leave notice and the layout invalidation
  // happen on a change of target and not on each move.
  if (target == ui.DragDrop().mDropTarget) return;
  // The new target is stored before the old one hears that it was left, so a handler that looks at
  // the drag state finds the new target. The local pointer keeps the old widget alive through its
  // own handler.
  if (const std::shared_ptr<Widget> old = std::exchange(ui.DragDrop().mDropTarget, target)) {
    old->InvalidateLayout();
    old->NotifyDragLeave();
  }
  // std::exchange copied target rather than moving it, so the pointer is still set here.
  if (target) target->InvalidateLayout();
}

// A real Lua false, unlike the empty lb::Object, which scripts would read as nil. The object
// refers to the value by itself, so the stack is left as it was found.
lb::Object False(lua_State* L)
{
  lua_pushboolean(L, 0);
  lb::Object o(L, -1);
  lua_pop(L, 1);
  return o;
}

// One row of an enum as scripts see it. The same rows can feed NameTable, ReverseTable and
// NameList, so a name or value changed here changes in all the tables made from them.
struct NameValue
{
  const char* name;
  int value;
};

// Served as a name table without a name array, so the order of the rows does not show in scripts;
// the values do.
constexpr NameValue kPropertyMode[] = {{"Default", 0}, {"Inherit", 1}, {"Override", 2}};
// Feeds two tables: WidgetEvent.OnPress is 7 and WidgetEventName[7] is "OnPress". The values must
// stay distinct, or one name would be lost in the reverse table.
constexpr NameValue kWidgetEvent[] = {
  {"OnHover", 1},       {"OnHoverEnd", 2},  {"OnFocus", 3},        {"OnFocusEnd", 4},     {"OnPressStart", 5},
  {"OnPressCancel", 6}, {"OnPress", 7},     {"OnMouseMove", 8},    {"OnKeyDown", 9},      {"OnKeyUp", 10},
  {"OnValueChange", 11}, {"OnDragStart", 12}, {"OnDragOver", 13}, {"OnDragEnd", 14},     {"OnDragLeave", 15},
  {"OnRightPress", 16}, {"OnValueCommit", 17},
};
// The name array counts from 1 while these values count from 0: PosTypeList[1] is "Inline", whose
// value is 0. A position in the array is therefore not the enum value.
constexpr NameValue kPosType[] = {{"Inline", 0}, {"Fixed", 1}, {"Percent", 2}};
// Its two tables are stored with the statics but are not in kStaticNames; scripts reach them
// through the unknown-key lookup set in RegisterStatics.
constexpr NameValue kRelativeTo[] = {{"Viewport", 0}, {"Window", 1}};
constexpr NameValue kSizeType[] = {{"Units", 0}, {"Percent", 1}, {"ByContent", 2}, {"Ratio", 3}};
constexpr NameValue kTextAlign[] = {{"Left", 0}, {"Center", 1}, {"Right", 2}, {"Stretch", 3}};
// The values start at 1 in row order, so here a position in InputTypeList equals the enum value:
// InputTypeList[2] is "Int", which is 2. A row put in the middle with a new highest value would
// end that.
constexpr NameValue kInputType[] = {{"Text", 1}, {"Int", 2}, {"Float", 3}};
// The one style table served in all three shapes: by name, by value and as an array.
constexpr NameValue kButtonType[] = {{"Gray", 1},        {"Normal", 2}, {"Suggest", 3},
                                     {"Transparent", 4}, {"Silent", 5}, {"Toggle", 6}};
constexpr NameValue kSliderType[] = {{"Normal", 1}, {"Transparent", 2}};
// Counts from 0, unlike the button and slider styles: LabelTypeList[1] is "Normal", whose value is
// 0.
constexpr NameValue kLabelType[] = {{"Normal", 0}, {"Label", 1}};
// Only the names are served, as TextureScaleModeList; these values reach no table made here.
constexpr NameValue kTextureScaleMode[] = {
  {"Stretch", 0}, {"Fit", 1}, {"FitWidth", 2}, {"FitHeight", 3}, {"FrameStretch", 4}};

// The order is the order of the script's array, from index 1, so a new type put in the middle
// shifts the positions of those after it.
constexpr const char* kWidgetTypes[] = {"Window",   "Button",   "Panel",       "Header",    "Checkbox",
                                        "Inputbox", "Label",    "Vectorbox",   "Slider",    "Selectbox",
                                        "Colorbox", "ButtonPanel", "Separator", "Graph",     "InterpEdit"};

// Scripts see this as an array in this order, "name" being PropertyNames[1].
constexpr const char* kPropertyNames[] = {
  "name",          "visible",        "enabled",        "size",           "sizingX",       "sizingY",
  "pos",           "posType",        "padding",        "paddingMode",    "margin",        "marginMode",
  "gap",           "endLine",        "siblingIndex",   "alignItems",     "alignSelf",     "justifyContent",
  "bgFrame",       "bgColor",        "borderColor",    "borderWidth",    "rounding",      "roundingMode",
  "cornerShape",   "textColor",      "fontSize",       "textAlign",      "glyphFade",     "roundCorners",
  "outline",       "outlineColor",   "outlineWidth",   "outline2Color",  "outline2Width", "effectOutline",
  "shadow",        "shadowColor",    "shadowOffset",   "shadowSoftness", "weight",        "fill",
  "fx",            "layers",         "pixelSnap",      "ellipsis",       "text",          "multiLine",
  "value",         "buttonType",     "inputType",      "scalars",        "integer",       "sliderType",
  "valueStr",      "values",         "range",          "collapsed",      "trackColor",    "trackHeight",
  "trackRounding", "fillColor",      "thumbColor",     "thumbBorderColor", "thumbBorderWidth", "thumbSize",
  "hoverColor",    "showValue",      "scrollX",        "scrollY",        "header",        "luaFile",
  "stayOnTop",     "stayOnBottom",   "resizable",      "texture",        "textureColor",  "textureScaleMode",
  "icon",          "icon2",          "closeWindow",    "intVar",         "undoSystem",    "showNoValue"};
// A name added or removed stops the build until the count is changed with it, so the list does not
// change by accident.
static_assert(std::size(kPropertyNames) == 84);

// N is deduced from the array, so the table is sized for exactly its rows. The values are widened
// to int64_t, which makes them Lua integers.
template <size_t N>
lb::Object NameTable(lua_State* L, const NameValue (&rows)[N])
{
  lb::Table t = lb::NewTable(L, 0, static_cast<int>(N));
  for (const NameValue& r : rows) t.Set(r.name, static_cast<int64_t>(r.value));
  return t;
}

// The enum value is the key. The space is asked for as hash entries, since an enum may start at 0,
// which is no array position in Lua. Of two rows with the same value, the later one would win.
template <size_t N>
lb::Object ReverseTable(lua_State* L, const NameValue (&rows)[N])
{
  lb::Table t = lb::NewTable(L, 0, static_cast<int>(N));
  for (const NameValue& r : rows) t.Set(static_cast<int64_t>(r.value), std::string(r.name));
  return t;
}

// Positions come from the row order, counted from 1 as Lua arrays are, and the enum values are
// ignored.
template <size_t N>
lb::Object NameList(lua_State* L, const NameValue (&rows)[N])
{
  lb::Table t = lb::NewTable(L, static_cast<int>(N), 0);
  int64_t i = 1;
  for (const NameValue& r : rows) t.Set(i++, std::string(r.name));
  return t;
}

// The same array shape as NameList, for lists that have no enum value behind them.
template <size_t N>
lb::Object StringList(lua_State* L, const char* const (&names)[N])
{
  lb::Table t = lb::NewTable(L, static_cast<int>(N), 0);
  int64_t i = 1;
  for (const char* n : names) t.Set(i++, std::string(n));
  return t;
}

// Text for the documentation, handed over by RegisterDoc. A row here binds nothing, and a property
// bound elsewhere gets no row by itself, so the two are to be changed together.
constexpr LuaDocPropLine kProperties[] = {
  {"Key : table<string, boolean>",
   "Current key-held state, indexed by key name (e.g. UI.Key.Ctrl, UI.Key.Shift). Read-only."},
  {"KeyDown : table<string, boolean>",
   "True on the frame a key was pressed, indexed by key name (e.g. UI.KeyDown.Enter). Read-only."},
  {"KeyUp : table<string, boolean>", "True on the frame a key was released, indexed by key name. Read-only."},
  {"alwaysRedraw : boolean", "Force the UI to redraw every frame instead of only when dirty."},
  {"useFrameBuffers : boolean", "Whether windows render into cached framebuffers."},
  {"NoValue : any : readonly",
   "Sentinel meaning 'no value / mixed values' (e.g. multi-selection editing). Test with UI.IsNoValue(v)."},
  {"WidgetTypes : table : readonly", "Array of widget type name strings ('Button', 'Panel', ...)."},
  {"PropertyNames : table : readonly", "Array of the widget property names editable in UI Widget Edit."},
  {"PropertyMode : table<string, int> : readonly",
   "Property inheritance mode name -> enum value ('Default', 'Inherit', 'Override')."},
  {"WidgetEvent : table<string, int> : readonly",
   "Widget event name -> enum value ('OnPress', ...); WidgetEventName is the reverse mapping."},
  {"WidgetEventName : table<int, string> : readonly", "Widget event enum value -> name."},
  {"PosType : table<string, int> : readonly", "Position mode name -> enum value; PosTypeList is the name array."},
  {"PosTypeList : table : readonly", "Array of position mode names ('Inline', 'Fixed', 'Percent')."},
  {"SizeType : table<string, int> : readonly",
   "Sizing mode name -> enum value ('Units', 'Percent', 'ByContent', 'Ratio')."},
  {"TextAlign : table<string, int> : readonly", "Text alignment name -> enum value."},
  {"InputType : table<string, int> : readonly",
   "Inputbox type name -> enum value ('Text', 'Int', 'Float'); InputTypeList is the name array."},
  {"InputTypeList : table : readonly", "Array of Inputbox type names."},
  {"ButtonType : table<string, int> : readonly",
   "Button style name -> enum value ('Gray', 'Normal', 'Suggest', 'Transparent', 'Silent', 'Toggle'); "
   "ButtonTypeName is the reverse, ButtonTypeList the name array."},
  {"ButtonTypeName : table<int, string> : readonly", "Button style enum value -> name."},
  {"ButtonTypeList : table : readonly", "Array of button style names."},
  {"SliderType : table<string, int> : readonly",
   "Slider style name -> enum value ('Normal', 'Transparent'); SliderTypeList is the name array."},
  {"SliderTypeList : table : readonly", "Array of slider style names."},
  {"LabelType : table<string, int> : readonly",
   "Label style name -> enum value ('Normal', 'Label'); LabelTypeList is the name array."},
  {"LabelTypeList : table : readonly", "Array of label style names."},
  {"TextureScaleModeList : table : readonly",
   "Array of texture scale mode names ('Stretch', 'Fit', 'FitWidth', 'FitHeight', 'FrameStretch')."},
};
// 25 is the 20 names of kStaticNames plus the five members bound with them: Key, KeyDown, KeyUp,
// alwaysRedraw and useFrameBuffers. The relative-to tables are documented under __index instead.
static_assert(std::size(kProperties) == 25);

// The exported texts as they stand, though some describe the calls otherwise than they
// behave (the move calls' results and places, DeleteWidget's result, DebugWidgetInfo,
// ResetLua, which keeps the state open): the calls behave as the manager's code says.

// The lookup that serves RelativeTo and RelativeToList is bound, and every bound member
// has its entry (the binding check of the documentation).
constexpr LuaDocFnLine kOperators[] = {
  {"__index", "key : string", "table?",
   "Reads UI.RelativeTo (window anchoring name -> enum value) and UI.RelativeToList (the name array)."},
};
// Each row holds the name, the parameters, the result and the text. An empty result column means
// that the entry states no result, and a "?" after a type marks what may be left out or come back
// as nil.
constexpr LuaDocFnLine kFunctions[] = {
  {"AddPanel", "parent : Widget, name : string?", "Panel", "Adds a Panel widget as a child of parent."},
  {"AddButton", "parent : Widget, name : string?", "Button", "Adds a Button widget."},
  {"AddButtonPanel", "parent : Widget, name : string?", "ButtonPanel", "Adds a ButtonPanel widget."},
  {"AddLabel", "parent : Widget, name : string?", "Label", "Adds a Label widget."},
  {"AddHeader", "parent : Widget, name : string?", "Header", "Adds a Header widget."},
  {"AddCheckbox", "parent : Widget, name : string?", "Checkbox", "Adds a Checkbox widget."},
  {"AddInputbox", "parent : Widget, name : string?", "Inputbox", "Adds an Inputbox widget."},
  {"AddVectorbox", "parent : Widget, name : string?", "Vectorbox", "Adds a Vectorbox widget."},
  {"AddSlider", "parent : Widget, name : string?", "Slider", "Adds a Slider widget."},
  {"AddSelectbox", "parent : Widget, name : string?", "Selectbox", "Adds a Selectbox widget."},
  {"AddColorbox", "parent : Widget, name : string?", "Colorbox", "Adds a Colorbox widget."},
  {"AddSeparator", "parent : Widget, name : string?", "Separator", "Adds a horizontal separator."},
  {"AddGraph", "parent : Widget, name : string?", "Graph", "Adds a Graph widget."},
  {"AddInterpEdit", "parent : Widget, name : string?", "InterpEdit",
   "Adds an InterpEdit (Interp curve editor) widget."},
  {"AddWidget", "type : string, parent : Widget, putInside : bool?, front : bool?", "Widget",
   "Adds a widget by type name string. putInside (default true) adds as a child of parent (else as its sibling); "
   "front (default false) inserts as first child."},
  {"CloneWidget", "widget : Widget", "Widget?",
   "Creates a fresh definition instance for a scripted window. Otherwise copies widget properties and non-window "
   "children in memory, without Lua closures; private children cannot be cloned."},
  {"DeleteWidget", "widget : Widget", "", "Destroys a widget and all its children."},
  {"DeleteWidgets", "parent : Widget", "", "Destroys all children of parent."},
  {"SelectedWidget", "", "Widget", "Returns the currently selected widget in the editor."},
  {"HoveredWidget", "", "Widget",
   "Returns the widget currently under the mouse cursor, or nil (nil means the mouse is over the 3D world, not the "
   "UI)."},
  {"SelectWidget", "widget : Widget", "", "Selects a widget in the editor."},
  {"FocusWidget", "widget : Widget?", "",
   "Focuses a widget - there is one focus, and it is where key/text input goes; nil clears it. Works regardless of "
   "mouse focus or relative-mouse mode (mouse routing is untouched), so an in-game field like the chat input can take "
   "typing while the mouse stays captured by the game. Focusing an unfocused Inputbox also puts the caret after its "
   "text."},
  {"ClickWidget", "widget : Widget", "bool",
   "Synthesises a left click on a widget and returns whether it landed. Hit-tests the widget's centre and runs the "
   "same focus/press/release path a real mouse click does, so an occluded, hidden, disabled or never-laid-out widget "
   "returns false instead of firing - which is what makes it usable as a test assertion. The press resolves to the "
   "deepest widget at that point and bubbles like a real click, so clicking a Button works whether or not it has inner "
   "panels. Uses no OS cursor state: it does not move the user's mouse and is not defeated by it."},
  {"CanMoveWidgetInto", "widget : Widget, target : Widget", "bool", "Returns whether widget can be moved into target."},
  {"MoveWidgetInto", "widget : Widget, target : Widget", "", "Moves widget to become the last child of target."},
  {"MoveWidgetBy", "widget : Widget, delta : int", "", "Shifts widget by delta positions among its siblings."},
  {"AddWindow", "nameOrLuaAsset : string|Asset?", "Window",
   "Creates a new runtime top-level window (ad-hoc). Pass a string to set its name+title, or a LuaFile Asset (or "
   "AssetLink) to create the window running that script; any other value is a Lua error."},
  {"DeleteWindow", "window : Window", "", "Destroys a window."},
  {"GetWindows", "", "table", "Returns array of all windows."},
  {"ExternalDragBegin", "mimes : table", "",
   "Starts a drag that came from OUTSIDE the app (a file dragged in from the OS or the browser), given one MIME type "
   "string per dragged file - that is all a hovering drag can know, since the files themselves are withheld until "
   "the drop. Drop targets receive the normal onDragSession/onDragOver events with a descriptor payload (see "
   "AnyVar:IsExternalFile) and can light up before the file is released. Does nothing while an in-app drag is in "
   "progress. Only the browser reports a hover phase; on desktop this exists so the routing can be tested without a "
   "web deploy."},
  {"ExternalDragMove", "x : number, y : number", "",
   "Moves the external drag started by ExternalDragBegin, in the same coordinate space as posPx. Off-widget "
   "coordinates clear the hover state while keeping the session alive - which is what leaving the window means."},
  {"ExternalDragEnd", "", "",
   "Ends the external drag started by ExternalDragBegin, clearing every target's highlight. Ignored if no external "
   "drag is running, so it cannot disturb an in-app one. A drop ends the session by itself - this is for the "
   "cancelled case, which the browser does not report reliably."},
  {"SetDragLabel", "name : string, type : string?", "",
   "Sets what the drag preview SAYS for the drag being started - call it from an onDragStart handler. The dragged "
   "payload is identity (an AssetLink is a guid plus a type), so the name recoverable from it depends on what this "
   "client holds; a source that is already displaying a name should pass it here so the preview shows the same "
   "thing. Display only: it never changes what gets dropped. Cleared automatically at the start of every drag."},
  {"SetDragPreview", "show : bool", "",
   "Whether the drag that is being started shows the preview plate or picture next to the pointer - call it from an "
   "onDragStart handler. Pass false when the source marks the drop itself (a reorder line in a list). Reset to true "
   "at the start of every drag."},
  {"WindowByName", "name : string", "Window", "Finds a window by name."},
  {"AddSubWindow", "name : string, parent : Widget, open : bool?", "Window",
   "Creates a named sub-window inside parent."},
  {"OpenWindow", "window : Window|string, focus : bool?, animate : bool?", "", "Opens (shows) a window."},
  {"CloseWindow", "window : Window", "", "Closes (hides) a window."},
  {"ToggleWindow", "window : Window", "", "Opens the window if it's closed, closes it if it's open."},
  {"CloseAllWindows", "except : Window?", "",
   "Closes all open windows. When a window is given, every window except that one is closed."},
  {"ClosePopups", "", "", "Closes all popup windows."},
  {"FocusWindow", "window : Window", "", "Brings a window into focus."},
  {"BringToFront", "window : Window", "", "Brings a window to the front of the z-order."},
  {"PopupWindow", "window : Window, anchor : Widget, pos : Vec2?, size : Vec2?", "",
   "Shows window as a popup near anchor widget."},
  {"GetCfg", "name : string", "any", "Returns a UIConfig value by name (float, Vec2, or Color)."},
  {"GetCfgAll", "", "table", "Returns all UIConfig values as a table."},
  {"SetCfg", "name : string, value : float|Vec2|Color", "",
   "Sets a UIConfig value by name; applies live. Not persisted - resets on restart."},
  {"ResetCfg", "", "", "Resets all UIConfig values to their factory defaults; applies live."},
  {"SetUserScale", "scale : float", "",
   "Sets the user's global UI scale preference (clamped 0.1-10)."
   " Saved with the settings; on a client joined to a world over the network the change lasts for the session"
   " and is not saved."},
  {"GetUserScale", "", "float", "Returns the user's global UI scale preference."},
  {"GetUIScale", "", "float",
   "Returns the effective (computed) UI scale currently in use. Read-only; set via SetUserScale."},
  {"SetUseDisplayScale", "enable : bool", "",
   "Enables/disables factoring the OS display scale into the UI scale. On by default; when off, only the user scale "
   "applies."
   " Saved with the settings; on a client joined to a world over the network the change lasts for the session"
   " and is not saved."},
  {"GetUseDisplayScale", "", "bool", "Returns whether the OS display scale is factored into the UI scale."},
  {"GetSafeAreaInsets", "", "left : float, top : float, right : float, bottom : float",
   "Safe-area insets in window pixels - how far notches, camera cutouts or system UI eat into each window edge; all "
   "zero when the whole window is safe. HUD (viewport-relative) windows and floating-window clamping already respect "
   "the safe area automatically; use this only for custom layout that anchors to the raw window edges."},
  {"GetUIStats", "", "table",
   "Returns per-window UI performance stats (Update/Sv Update/Prerender times, etc.) as an array of rows."},
  {"GetUIGlyphs", "", "table", "Returns the list of glyph (icon) names available in the UI atlas."},
  {"LoadUI", "", "", "Registers windows declared in Lua asset metadata; retains existing windows."},
  {"ResetLua", "", "", "Closes and reopens the Lua state, hot-reloading all UI scripts."},
  {"OpenLuaFile", "path : string", "",
   "Opens a Lua file in the IDE."
   " On a client joined to a world over the network it works only while the script handles the user's own press or "
   "key on the UI (a widget event), one program started per press; otherwise nothing is opened and the log says so "
   "once a session."},
  {"OpenWindowLuaFile", "window : Window", "",
   "Opens the Lua script file associated with a window. With create true a window without one gets a copy of the "
   "window template in the program's UI folder first; a world's scripts (on a client joined to a world over the "
   "network) may not ask for that: the call raises an error."
   " On a client joined to a world over the network it works only while the script handles the user's own press or "
   "key on the UI (a widget event), one program started per press; otherwise nothing is opened and the log says so "
   "once a session."},
  {"DebugWidgetInfo", "widget : Widget", "", "Logs debug info for a widget to the console."},
  {"DebugFrameInfo", "", "table", "Returns debug info about the currently hovered UI frame (rect, widget, scissors)."},
  {"GetDebugFrame", "", "bool", "Returns whether frame-debug visualization is enabled."},
  {"SetDebugFrame", "enable : bool", "", "Enables/disables frame-debug visualization."},
  {"OpenLuaFileAtWidgetFunction", "widget : Widget, func : string, eventType : string", "",
   "Opens the window's Lua file in the IDE at the given event handler function, creating the handler stub if "
   "missing. A world's scripts (on a client joined to a world over the network) may write the stub only into a "
   "window script in the world's own folder; for any other the call raises an error."
   " On a client joined to a world over the network it works only while the script handles the user's own press or "
   "key on the UI (a widget event), one program started per press; otherwise nothing is opened or written and the log "
   "says so once a session."},
  {"AutoCreateLuaFileForWindow", "window : Window", "",
   "Creates and assigns a Lua script file for the window if it has none yet: a copy of the window template in the "
   "program's UI folder. A world's scripts (on a client joined to a world over the network) may not call it: the "
   "call raises an error."},
  {"OnColorPick", "color : Color", "",
   "Delivers a picked color to the widget that opened the color picker (internal picker callback)."},
  {"IsNoValue", "value : any", "bool|any",
   "Tests for the UI.NoValue sentinel: returns the sentinel itself if value is one, false otherwise."},
};
// Adding a function's entry means raising this count as well; a row lost in a merge stops the
// build.
static_assert(std::size(kFunctions) == 68);

} // namespace

// Turns the safe rectangle (left, top, right, bottom) into distances from the four window edges.
// With a 1000 x 500 screen and a safe area of {40, 0, 1000, 480} the result is 40, 0, 0, 20.
std::array<float, 4> UI::GetSafeAreaInsets() const
{
  const float w = mScreenSize.x, h = mScreenSize.y;
  Rectf safe{0.0f, 0.0f, w, h};
  const Rectf& a = mSafeArea;
  // An area without width or height counts as not given: safe stays the whole screen and the four
  // insets are 0.
  if (a[2] > a[0] && a[3] > a[1]) {
    const Rectf cut{std::max(a[0], 0.0f), std::max(a[1], 0.0f), std::min(a[2], w), std::min(a[3], h)};
    // The area is cut to the screen first, so no inset is negative. If nothing is left, because
    // the area lies wholly outside the screen, the whole screen stands again.
    if (cut[2] > cut[0] && cut[3] > cut[1]) safe = cut;
  }
  return {safe[0], safe[1], w - safe[2], h - safe[3]};
}

namespace {

// The class's static values, in their order; each is made once per state, kept in the
// registry and read through the class or the manager object.
constexpr const char* kStaticNames[] = {
  "NoValue",        "WidgetTypes",    "PropertyNames",  "PropertyMode", "WidgetEvent",
  "WidgetEventName", "PosType",        "PosTypeList",    "SizeType",
  "TextAlign",      "InputType",       "InputTypeList",  "ButtonType",     "ButtonTypeName", "ButtonTypeList",
  "SliderType",     "SliderTypeList",  "LabelType",      "LabelTypeList",  "TextureScaleModeList"};
// The registry key of the table that RegisterStatics fills. StaticValueOf and the unknown-key
// lookup both read it, so a state has one copy of each static table and a script that changes a
// field changes it for the others.
constexpr const char* kStaticsKey = "ke.ui.UI.statics";

// The position in kStaticNames is a template argument, so every name gets a plain function of its
// own and nothing has to be captured.
template <size_t I>
lb::Object StaticValueOf(lua_State* L)
{
  // The statics table must already be in the registry: on a nil here, the next field read would
  // raise. Two values are pushed and two popped, and the returned object keeps its own reference.
  lua_getfield(L, LUA_REGISTRYINDEX, kStaticsKey);
  lua_getfield(L, -1, kStaticNames[I]);
  lb::Object o(L, -1);
  lua_pop(L, 2);
  return o;
}

// The fold over the comma operator binds the names from left to right, so they are registered in
// the order of the index sequence.
template <size_t... I>
void BindStatics(lb::Usertype<UI>& ut, std::index_sequence<I...>)
{
  (ut.Static(kStaticNames[I], &StaticValueOf<I>), ...);
}

// Shifts a sequence by K: with K = 1 and the indices 0 to 18 it gives 1 to 19. RegisterStatics
// uses it to bind the names after the first.
template <size_t K, size_t... I>
constexpr std::index_sequence<(K + I)...> OffsetSequence(std::index_sequence<I...>)
{
  return {};
}

} // namespace

namespace script_table {

// Describes the constructor and the typeStr property that RegisterStatics binds for the sentinel's
// type; a member added there needs its row here.
void RegisterNoValueDoc(lua_State* L)
{
  LuaDocClass doc("UINoValue", true, true, false);
  static constexpr LuaDocPropLine kNoValueProps[] = {{"typeStr : string : readonly", "The type name, \"UINoValue\"."}};
  static constexpr LuaDocFnLine kNoValueCtor[] = {{"UINoValue", "", "UINoValue", "Creates a no-value sentinel."}};
  doc.AddConstructors(kNoValueCtor).AddProperties(kNoValueProps);
  doc.Register(L);
}

// The order of the steps counts. The sentinel's type is registered before its first value is
// pushed, and the table is filled and stored before the names are bound to it. NoValue is bound
// first, then IsNoValue, then the other 19 names.
void RegisterStatics(lb::Usertype<UI>& ut)
{
  lua_State* L = ut.State();
  // UINoValue() makes another sentinel; an argument is refused (a one-form overload set).
  Lua::NewTypedUsertype<UINoValue>(L, "UINoValue", KETYPE_UINoValue)
    .Constructors(lb::Overload(+[] { return UINoValue{}; }))
    .Readonly("typeStr", +[](UINoValue&) { return std::string("UINoValue"); });
  RegisterNoValueDoc(L);

  // The size is a hint and no limit: the table gets the 20 bound names and the two relative-to
  // tables on top.
  lua_createtable(L, 0, static_cast<int>(std::size(kStaticNames)));
  // An absolute index, because the values pushed below would shift a relative one.
  const int t = lua_gettop(L);
  // Pushes the value and lets lua_setfield pop it, so after each call the statics table is on top
  // again, as the store into the registry needs.
  const auto set = [&](const char* name, const lb::Object& value) {
    lb::Push(L, value);
    lua_setfield(L, t, name);
  };
  // Pushed as a value of its class and not through the helper, which takes an lb::Object.
  lb::Push(L, UINoValue{});
  lua_setfield(L, t, "NoValue");
  set("WidgetTypes", StringList(L, kWidgetTypes));
  set("PropertyNames", StringList(L, kPropertyNames));
  set("PropertyMode", NameTable(L, kPropertyMode));
  set("WidgetEvent", NameTable(L, kWidgetEvent));
  set("WidgetEventName", ReverseTable(L, kWidgetEvent));
  set("PosType", NameTable(L, kPosType));
  set("PosTypeList", NameList(L, kPosType));
  set("SizeType", NameTable(L, kSizeType));
  set("TextAlign", NameTable(L, kTextAlign));
  set("InputType", NameTable(L, kInputType));
  set("InputTypeList", NameList(L, kInputType));
  set("ButtonType", NameTable(L, kButtonType));
  set("ButtonTypeName", ReverseTable(L, kButtonType));
  set("ButtonTypeList", NameList(L, kButtonType));
  set("SliderType", NameTable(L, kSliderType));
  set("SliderTypeList", NameList(L, kSliderType));
  set("LabelType", NameTable(L, kLabelType));
  set("LabelTypeList", NameList(L, kLabelType));
  set("TextureScaleModeList", NameList(L, kTextureScaleMode));
  set("RelativeTo", NameTable(L, kRelativeTo));
  set("RelativeToList", NameList(L, kRelativeTo));
  // Pops the table into the registry. From here on the static getters and the lookup below can
  // find it.
  lua_setfield(L, LUA_REGISTRYINDEX, kStaticsKey);
  // The relative-to tables have no property entries: read through the manager object's
  // lookup of unknown keys, which gives nil for every other name.
  ut.Index(+[](UI&, lua_State* S, const std::string& key) -> lb::Object {
    // The lookup gets every key the class does not know. Letting other names through to the table
    // would serve nothing but what the bound statics already give, so they end here.
    if (key != "RelativeTo" && key != "RelativeToList") return lb::Object();
    // S is the calling Lua thread, which may be a coroutine; the registry is shared by all threads
    // of a state, so the table is found from there too.
    lua_getfield(S, LUA_REGISTRYINDEX, kStaticsKey);
    lua_getfield(S, -1, key.c_str());
    lb::Object o(S, -1);
    lua_pop(S, 2);
    return o;
  });
  // Index 0 is "NoValue". It is bound apart from the rest so that IsNoValue comes right after it.
  BindStatics(ut, std::index_sequence<0>{});
  ut.StaticFn("IsNoValue", +[](lb::Variadic a) -> lb::Object {
    lua_State* S = a.L;
    // UI.IsNoValue(v) and UI:IsNoValue(v) alike: a leading manager object is skipped.
    int at = a.count > 1 && lb::ClassPtr(S, a.Index(0), lb::ClassOf<UI>()) != nullptr ? a.Index(1)
                                                                                     : (a.count ? a.Index(0) : 0);
    // 0 stands for a call without arguments. UI:IsNoValue() has one argument, the manager object,
    // which is then tested itself and is no sentinel, so it also gives false.
    if (at == 0) return False(S);
    // The class of the value decides, not its identity, so a sentinel made by UINoValue() is
    // recognised as well as UI.NoValue.
    const bool sentinel = lb::ClassPtr(S, at, lb::ClassOf<UINoValue>()) != nullptr;
    if (!sentinel) return False(S);
    // The argument itself is returned, not true. A userdata counts as true in Lua, so the result
    // works in a condition as well.
    lua_pushvalue(S, at);
    lb::Object o(S, -1);
    lua_pop(S, 1);
    return o;
  });
  // A free function read through the manager object as well: the values' member table
  // gets the same function (it takes no object, so a dot call works on both).
  lb::PushClassRecords(L);
  // Walks the list of class records from 1 and picks the one named like this class. Every round
  // must leave the stack as it was, since the list is addressed as -1 again in the next.
  for (lua_Integer i = 1, n = static_cast<lua_Integer>(lua_rawlen(L, -1)); i <= n; ++i) {
    lua_rawgeti(L, -1, i);
    lua_getfield(L, -1, "name");
    // The name is copied into a std::string before the pop below, after which Lua's own pointer
    // should not be used.
    const bool isUI = lua_isstring(L, -1) && std::string(lua_tostring(L, -1)) == ut.Name();
    lua_pop(L, 1);
    if (isUI) {
      // With members, class and the function pushed in turn, members lies at -3, where the store
      // puts the function and pops it. The two tables left are removed by the pop of 2.
      lua_getfield(L, -1, "members");
      lua_getfield(L, -2, "class");
      lua_getfield(L, -1, "IsNoValue");
      lua_setfield(L, -3, "IsNoValue");
      lua_pop(L, 2);
    }
    // Removes the record, whether it matched or not.
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  // Names 1 to 19, everything after "NoValue".
  BindStatics(ut, OffsetSequence<1>(std::make_index_sequence<std::size(kStaticNames) - 1>{}));
}

} // namespace script_table

// With withUI the enums become tables in the Lua state; without it their documentation alone is
// registered and L is not used. Both ways go through the same list of ids, so an enum added here
// is covered in both.
void UI::LuaRegEnumTables(lua_State* L, bool withUI)
{
  for (uint16_t id : {KETYPE_UIPosType, KETYPE_UISizeType, KETYPE_UIPropertyMode, KETYPE_UITextAlign,
                      KETYPE_UIInputType, KETYPE_UIButtonType, KETYPE_UISliderType, KETYPE_UILabelType,
                      KETYPE_WidgetEvent, KETYPE_UIRelativeTo}) {
    if (withUI) LuaRegEnum(L, id);
    else LuaDocEnum(id);
  }
}

namespace script_table {

// The external drag calls form one session: ExternalDragBegin opens it, and ExternalDragMove and
// ExternalDragEnd do nothing unless an external drag is running.
void BindDragAndLookup(lb::Usertype<UI>& ut)
{
  // Without a type the label gets an empty one, so both forms end in the same call.
  ut.Fn("SetDragLabel", lb::Overload(
                          +[](UI& ui, const std::string& name) { ui.DragDrop().SetDragLabel(name, std::string()); },
                          +[](UI& ui, const std::string& name, const std::string& type) { ui.DragDrop().SetDragLabel(name, type); }))
    .Fn("SetDragPreview", +[](UI& ui, bool show) { ui.DragDrop().SetDragPreview(show); })
    .Fn("ExternalDragBegin",
        +[](UI& ui, lua_State* S, lb::Table mimes) {
          lb::Push(S, mimes);
          // An absolute index, which stays right while elements are pushed and popped above the
          // list.
          const int t = lua_gettop(S);
          // The length is read once: a list whose __len and __index make up elements would
          // otherwise have the program copy them until the frame's clock ran out. A length
          // that is no integer is refused as a C++ error, so no Lua error jumps over the list.
          lua_len(S, t);
          // Tells a true 0 from a failed conversion, as both return 0. A __len giving 3.0 counts
          // as 3, one giving 2.5 is refused.
          int isInteger = 0;
          const lua_Integer length = lua_tointegerx(S, -1, &isInteger);
          lua_pop(S, 1);
          if (!isInteger) throw std::runtime_error("UI::ExternalDragBegin: object length is not an integer");
          // Checked before the reserve, so a huge length made up by __len allocates nothing.
          if (length > static_cast<lua_Integer>(kMaxExternalDragItems))
            throw std::runtime_error(fmt::format("UI::ExternalDragBegin: a drag of {} files ({} at most)", length,
                                                 kMaxExternalDragItems));
          std::vector<AnyVar> payloads;
          // A __len may give a negative number: cast straight to size_t it would ask for an
          // enormous reserve. It counts as 0 here, the loop does not run, and BeginExternalDrag
          // ignores the empty list.
          payloads.reserve(static_cast<size_t>(std::max<lua_Integer>(length, 0)));
          for (lua_Integer i = 1; i <= length; ++i) {
            lua_geti(S, t, i);
            size_t n = 0;
            // The type is tested first because lua_tolstring would also take a number and turn it
            // into text. Anything but a string leaves n at 0 and becomes a payload with an empty
            // MIME type, so {"image/png", 5} still makes two payloads, one per file.
            const char* s = lua_type(S, -1) == LUA_TSTRING ? lua_tolstring(S, -1, &n) : nullptr;
            if (n > kMaxExternalDragMimeBytes)
              throw std::runtime_error(fmt::format("UI::ExternalDragBegin: a MIME type of {} bytes ({} at most)", n,
                                                   kMaxExternalDragMimeBytes));
            // The string_view points into the Lua string, so the element stays on the stack until
            // the payload is made and is popped after it.
            payloads.push_back(AnyVar::MakeExternalFile(s ? std::string_view(s, n) : std::string_view(), true));
            lua_pop(S, 1);
          }
          // Takes the list pushed at the start off the stack before script handlers run.
          lua_settop(S, t - 1);
          BeginExternalDrag(ui, std::move(payloads));
        })
    .Fn("ExternalDragMove",
        +[](UI& ui, float x, float y) {
          // mDragActive alone would let the call move a drag that began inside the program;
          // mDragExternal limits it to one that ExternalDragBegin started.
          if (ui.DragDrop().mDragActive && ui.DragDrop().mDragExternal) MoveExternalDrag(ui, Vec2f(x, y));
        })
    .Fn("ExternalDragEnd",
        +[](UI& ui) {
          // The same pair of tests as in ExternalDragMove, so a late end does not cancel an in-app
          // drag.
          if (ui.DragDrop().mDragActive && ui.DragDrop().mDragExternal) ui.DragDrop().EndDrag();
        })
    .Fn("WindowByName",
        +[](UI& ui, lua_State* S, const std::string& name) { return Result(S, ui.FindWindowByName(name)); });
}

void BindToggleWindow(lb::Usertype<UI>& ut)
{
  ut.Fn("ToggleWindow", +[](UI& ui, lb::Object w) {
    Window* window = UI::WindowArg(w);
    // A missing argument or one that is no window becomes a script error instead of a null pointer
    // passed on.
    if (!window) throw std::runtime_error("UI::ToggleWindow: must specify window");
    ui.ToggleWindow(window);
  });
}

void BindPopupsAndSelection(lb::Usertype<UI>& ut)
{
  ut.Fn("ClosePopups", +[](UI& ui) { ui.HidePopups(); })
    .Fn("SelectedWidget", +[](UI& ui, lua_State* S) {
      // With several widgets selected the script gets the first. A first widget that is hidden
      // from scripts gives nil, the same answer as an empty selection, and the later ones are not
      // tried.
      const auto& sel = ui.InputFocus().GetSelection();
      return sel.empty() || UI::IsHiddenFromScripts(sel.front().get()) ? lb::Object() : Result(S, sel.front().get());
    });
}

void BindSelectWidget(lb::Usertype<UI>& ut)
{
  ut.Fn("SelectWidget", +[](UI& ui, lb::Variadic args) {
    // A call without an argument or with nil clears the selection. This is settled before the
    // conversion below, which would otherwise end in the "invalid widget" error for nil.
    if (args.count == 0 || lua_isnil(args.L, args.Index(0))) return ui.InputFocus().SelectWidget(nullptr);
    Widget* w = UI::WidgetArg(lb::Object(args.L, args.Index(0)));
    if (!w) throw std::runtime_error("UI::SelectWidget: invalid widget");
    ui.InputFocus().SelectWidget(w);
  });
}

void BindDebugAndScripts(lb::Usertype<UI>& ut)
{
  ut.Fn("DebugFrameInfo", +[](UI& ui, lua_State* S) { return ui.DebugFrameInfo(S); })
    .Fn("DebugWidgetInfo", +[](UI& ui, lua_State* S) { return ui.DebugWidgetInfo(S); })
    .Fn("GetDebugFrame", +[](UI& ui) { return ui.GetDebugFrame(); })
    .Fn("SetDebugFrame", +[](UI& ui, bool enable) { ui.SetDebugFrame(enable); })
    // The manager's own reset only drops what refers to the state (the client also runs it
    // before closing the state); the script call then starts every window script again.
    .Fn("ResetLua",
        +[](UI& ui) {
          // The order matters: the reset drops what the manager holds of the Lua state, and the
          // scripts are started after it. Started before, they would have their fresh objects
          // dropped.
          ui.ResetLua();
          ui.ReloadWindowScripts();
        })
    .Fn("OpenLuaFileAtWidgetFunction",
        +[](UI& ui, lua_State* L, lb::Object widget, const std::string& func, const std::string& eventType) {
          // The user's own scripts take this short way, without the press, the folder check or the
          // quota; all that follows is for a world's call.
          if (!IsWorldCaller(L)) return ui.ScriptFiles().OpenLuaFile(widget, func, eventType, false);
          // Outside the user's press nothing is written: a world's calls grew its window
          // script by a handler each, uncounted, every frame. The gate comes first, so that
          // outside a press the call returns quietly, whatever it names.
          if (!MayStartEditor(L, "UI:OpenLuaFileAtWidgetFunction")) return;
          // The handler is written into the window's script: a world's only into its own folder.
          Widget* w = Widget::GetWidgetFromLuaObj(widget);
          // A widget that does not resolve, or one without a window, gives a null script here and
          // no error; OpenLuaFile gets the argument as it came and makes its own checks.
          Window* window = w ? w->GetWindow() : nullptr;
          const Asset* script = window ? window->luaFile.GetAsset() : nullptr;
          // Comes before OpenLuaFile, which may write the handler, so a refused call leaves the
          // file as it was.
          if (script && !InWorldFolder(script->mFilePath)) RefuseWorldWrite(L, "UI::OpenLuaFileAtWidgetFunction");
          // What the handler adds to the world's file counts in the world's quota.
          const std::shared_ptr<AssetSync::UploadQuota> quota = GatheredSidecars::Get().WorldQuota();
          // OpenLuaFile calls this with the number of bytes the handler adds, before it writes
          // them; the throw stops the write. The lambda refers to locals of this call, so it must
          // not be kept beyond it.
          const auto take = [&](uint64_t bytes) {
            // Without a quota nothing is counted. Otherwise a failed TakeStored refuses the whole
            // handler, and the message gives the stored bytes, the limit and the bytes asked for.
            if (quota && !quota->TakeStored(bytes))
              throw lb::RaiseError{fmt::format("UI::OpenLuaFileAtWidgetFunction: world '{}' is over its storage quota "
                                               "({} of {} bytes stored, {} more asked), in '{}'",
                                               quota->mWorldName, quota->mStoredBytes, quota->mStoredBytesLimit,
                                               bytes, ScriptObjectCaps::CallingScript(L))};
          };
          ui.ScriptFiles().OpenLuaFile(widget, func, eventType, true, take);
        })
    .Fn("OpenWindowLuaFile",
        +[](UI& ui, lua_State* L, lb::Object w, std::optional<bool> create) {
          // A destroyed window is passed on, so the script hears "Object is destroyed".
          Widget* widget = UI::WidgetArg(w, true);
          // The type is tested before the cast, so a button or a missing argument becomes null and
          // goes on to OpenLuaFile as no window.
          Window* window = widget && widget->GetType() == Window::kType ? static_cast<Window*>(widget) : nullptr;
          // Made in the program's UI folder when missing.
          if (create.value_or(false) && IsWorldCaller(L)) RefuseWorldWrite(L, "UI::OpenWindowLuaFile");
          // The editor gate is asked only with a window in hand. A call with a wrong argument
          // passes by it and reaches OpenLuaFile, so its error is heard even outside a press.
          if (window && !MayStartEditor(L, "UI:OpenWindowLuaFile")) return;
          ui.ScriptFiles().OpenLuaFile(window, create.value_or(false), IsWorldCaller(L));
        })
    .Fn("AutoCreateLuaFileForWindow",
        +[](UI& ui, lua_State* L, lb::Object w) {
          // Refused before the argument is looked at, so a world's script gets the same error
          // whatever it passes.
          if (IsWorldCaller(L)) RefuseWorldWrite(L, "UI::AutoCreateLuaFileForWindow");
          ui.ScriptFiles().AutoCreateLuaFileForWindow(UI::WindowArg(w));
        })
    .Fn("OpenLuaFile", +[](UI& ui, lua_State* L, const std::string& path, std::optional<int64_t> line) {
      if (!MayStartEditor(L, "UI:OpenLuaFile")) return;
      // A line left out counts as 0, and a negative one is raised to 0 before the cast, since -1
      // as a uint32_t would be 4294967295.
      const int64_t l = line.value_or(0);
      ui.ScriptFiles().LuaOpenLuaFile(path, static_cast<uint32_t>(l < 0 ? 0 : l), IsWorldCaller(L));
    });
}

void BindScaleThemeAndStats(lb::Usertype<UI>& ut)
{
  ut.Fn("GetUIScale", +[](UI& ui) { return ui.GetUIScale(); })
    .Fn("SetUserScale",
        +[](UI& ui, float scale) {
          // Made before the setter and alive until the call ends, because SetUserScale writes the
          // setting on its way and that write has to fall within the script call.
          const ProgramSettings::ScriptCall call;
          ui.Scale().SetUserScale(scale);
        })
    .Fn("GetUserScale", +[](UI& ui) { return ui.Scale().GetUserScale(); })
    .Fn("SetUseDisplayScale",
        +[](UI& ui, bool enable) {
          // Needed here too: SetUseDisplayScale writes its setting as its last step, still within
          // this object's life.
          const ProgramSettings::ScriptCall call;
          ui.Scale().SetUseDisplayScale(enable);
        })
    .Fn("GetUseDisplayScale", +[](UI& ui) { return ui.Scale().GetUseDisplayScale(); })
    .Fn("GetSafeAreaInsets",
        +[](UI& ui, lua_State* S) {
          // Pushes left, top, right and bottom in that order. The count in StackResults must match
          // the four values pushed.
          for (float v : ui.GetSafeAreaInsets()) lua_pushnumber(S, v);
          return lb::StackResults{4};
        });
  // The theme functions (UIGlue.cpp) sit between the safe area and the key tables.
  UI::LuaRegGlue(ut);
  // Every read makes a new value of the type and ignores the manager object, so the binding itself
  // holds no key state. KeyDown, Key and KeyUp are told apart by their types.
  ut.Readonly("KeyDown", +[](UI&) { return UIKeyDown{}; })
    .Readonly("Key", +[](UI&) { return UIKey{}; })
    .Readonly("KeyUp", +[](UI&) { return UIKeyUp{}; })
    .Fn("LoadUI", +[](UI& ui) { ui.LoadUI(); })
    .Prop("useFrameBuffers", &UI::useFrameBuffers)
    .Prop("alwaysRedraw", &UI::alwaysRedraw)
    .Fn("GetUIStats", +[](UI& ui, lua_State* S) { return ui.GetUIStats(S); })
    .Fn("GetUIGlyphs", +[](UI& ui, lua_State* S) { return ui.GetUIGlyphs(S); });
}

// Hands over the three tables of this file in one go. It touches no binding, so it can describe a
// member correctly only as long as its row is kept in step.
void RegisterDoc(lua_State* L)
{
  LuaDocClass doc("UI", true, true, false);
  doc.AddProperties(kProperties).AddFunctions(kFunctions).AddOperators(kOperators);
  doc.Register(L);
}

} // namespace script_table

namespace {

// Scripts hold the sentinel by value (UI.NoValue, UINoValue()), so any block of its class
// gives a sentinel of its own; all sentinels are alike.
bool NoValueFromLua(void** out, lb::Object object)
{
  // Stays false for an object without a Lua state, which then ends as a type mismatch like any
  // other wrong value.
  bool sentinel = false;
  if (lua_State* L = object.State()) {
    lb::StackGuard guard(L);
    luaL_checkstack(L, 1, "not enough space left on Lua stack to push valuees");
    object.Push(L);
    const int at = lua_gettop(L);
    // The value must be a full userdata before its class is asked for; tables, numbers and nil
    // fail at the first test.
    sentinel = lua_type(L, at) == LUA_TUSERDATA && lb::ClassPtr(L, at, lb::ClassOf<UINoValue>()) != nullptr;
  }
  // The reference is given up on both ways out, after the stack guard has restored the stack.
  object.Reset();
  if (!sentinel) {
    // On a mismatch out is not written, so the caller must go by the returned false and not read
    // it.
    kelogerr("Type Mismatch - KETypeFromLuaObjSharedImpl");
    return false;
  }
  *out = new std::shared_ptr<UINoValue>(std::make_shared<UINoValue>());
  // Behind the void pointer is a shared_ptr<UINoValue> made with new. It now belongs to the
  // caller, who has to delete it as that type.
  return true;
}

} // namespace

// Ties the two script types of this file to their type ids. The manager takes the standard shared
// handlers in both directions, while the sentinel needs its own way back from Lua.
void RegisterUIScriptTypes()
{
  KETypeSetRegistrar(KETYPE_UI, [](uint16_t id) {
    types::FillLuaSharedSlots<UI>(types::TSharedHandlers<UI>::RegisterReference(id));
  });
  KETypeSetRegistrar(KETYPE_UINoValue, [](uint16_t id) {
    // A reference to the registered record, so the two slots set below take effect in the registry
    // and not in a copy.
    KETypeInfo& info = types::TSharedHandlers<UINoValue>::RegisterReference(id);
    info.ToLua = &KETypeToLuaObjSharedImpl<UINoValue>;
    // NoValueFromLua replaces the usual reading because scripts hold the sentinel by value: there
    // is no shared pointer in the userdata to take over, so a new one is made.
    info.FromLua = &NoValueFromLua;
  });
}

} // namespace ke::ui
