// The documentation entries of the members every widget object has; each widget class's
// record starts with them and adds its own.
#include "Widget.h"

#include "Core/Script/LuaDoc.h"

namespace ke::ui {

namespace {

// The first string of an entry is structured text, name : type with an optional : readonly, and
// the second is the description. Fifteen entries carry the readonly mark, matching the members
// bound with Readonly. There is no such mark for write-only members, so sizing, mp, fx and fill
// say it in their description. The type names what a script assigns, which may differ from what it
// reads: layers takes a table and reads as a count, posType takes a string and reads as a number.
// Adjacent string literals join without a separator, so a wrapped line must keep its trailing
// space.
constexpr LuaDocPropLine kCommonProperties[] = {
  {"type : string : readonly", "Widget type name (e.g. 'Button', 'Panel')."},
  {"id : int : readonly", "Unique id of the widget."},
  {"isDestroyed : bool : readonly",
   "True if the widget has been destroyed. Safe to read on a dead widget (every other property throws)."},
  {"parent : Widget : readonly", "The parent widget; nil at the root."},
  {"window : Window : readonly", "The window this widget is in (the widget itself for a window); nil when none."},
  {"children : table : readonly",
   "A new array of the child widgets in order; empty for a compound widget, whose children are its own parts."},
  {"childCount : int : readonly", "Number of child widgets, parts of a compound widget included."},
  {"hasChildren : bool : readonly", "True when the widget has children; false for a compound widget."},
  {"next : Widget : readonly",
   "The next sibling; for a last child the next sibling of the nearest ancestor that has one; nil when none."},
  {"prev : Widget : readonly", "The previous sibling; for a first child its parent; nil at the root."},
  {"isWindow : bool : readonly", "True if the widget is a Window."},
  {"isContainer : bool : readonly", "True if other widgets can be put inside this one."},
  {"isSelected : bool : readonly", "True if the widget is selected in the UI editor."},
  {"name : string", "Widget name, used to find it among its ancestors' descendants (WidgetByName)."},
  {"tooltip : string", "Tooltip text shown after hovering for one second. Empty string disables the tooltip."},
  {"tooltipTitle : string",
   "Optional tooltip title line, shown bold and slightly larger above the tooltip text (which renders gray when a "
   "title is set)."},
  {"visible : bool", "Whether the widget is shown."},
  {"enabled : bool", "Whether the widget reacts to input; a disabled widget also leaves its hover state."},
  {"size : Vec2", "Size in the units of sizingX/sizingY; a number sets both components."},
  {"sizing : string", "Write-only shorthand for sizingX/Y: '%', 'px', 'bc', 'r', or two values like 'px, %'."},
  {"sizingX : string",
   "Horizontal sizing mode: '%' = percent, 'px' = units, 'bc' = by content, 'r'/'ratio' = ratio of the other axis "
   "(uses the size value as a percent)."},
  {"sizingY : string", "Vertical sizing mode, as sizingX. Reads back as a number."},
  {"pos : Vec2", "Position, interpreted by posType; a number sets both components."},
  {"posType : string", "Position mode: 'fixed', '%', or 'inline'."},
  {"sizePx : Vec2 : readonly",
   "Computed rendered size in screen pixels (post-layout, pixel-snapped). size/sizing are the inputs; this is what "
   "layout produced. Reflects the last layout pass - reads 0 before a new widget's first layout."},
  {"posPx : Vec2 : readonly", "Top-left corner of the rendered rectangle in absolute screen pixels (last layout)."},
  {"overflow : string",
   "Overflow mode: 'Hidden' (default, children past the row edge are clipped) or 'Wrap' (children flow-wrap to the "
   "next line, CSS flex-wrap)."},
  {"endLine : bool", "If true, forces a line break after this widget in flow layout."},
  {"siblingIndex : int", "1-based position among the parent's children; setting it moves the widget."},
  {"padding : Vec2", "Inner spacing; setting it switches paddingMode to 'Override'."},
  {"paddingMode : string", "Padding inheritance: 'Default', 'Inherit', 'Override'."},
  {"rounding : float", "Corner radius; setting it switches roundingMode to 'Override'."},
  {"roundingMode : string", "Rounding inheritance: 'Default', 'Inherit', 'Override'."},
  {"cornerShape : string",
   "Corner CURVE, independent of its size - CSS `corner-shape`. `rounding` sets how big a corner is, this sets which "
   "curve fills it, and like CSS it does nothing when rounding is 0. Values: 'round' (default, a circular arc), "
   "'squircle' (iOS-style, curvature-continuous - no visible seam where the straight edge meets the arc), 'bevel' "
   "(straight cut), 'scoop'/'notch' (concave), 'square', or superellipse(k) / a bare number (k=1 round, 2 squircle, "
   "0 bevel, <0 concave; the exponent is 2^k). Accepts 1-4 values like border-radius: one for all, or 'TL TR BR BL' "
   "clockwise. Reads back canonicalised. Squircles pay off at LARGE radii - on a 4px button corner the difference is "
   "invisible, and rounding=1000 only gives a true circle at 'round'."},
  {"roundCorners : int",
   "Bitmask of which corners round when rounding>0: TL=1, TR=2, BR=4, BL=8 (default 15=all, 0=none). Combine for "
   "sides: left=9, right=6, top=3, bottom=12. On/off only — every rounded corner shares the same radius (no "
   "per-corner radius). For segmented controls / grouped buttons / flat-edge cards."},
  {"glyphFade : bool",
   "If false, this widget's icon/glyph colour changes are instant (no hover/state fade). Default true. Set false on "
   "dense list/tree rows to avoid fade lag while scrubbing."},
  {"margin : Vec2", "Outer spacing; setting it switches marginMode to 'Override'."},
  {"marginMode : string", "Margin inheritance: 'Default', 'Inherit', 'Override'."},
  {"gap : Vec2",
   "Spacing inserted between this widget's children (x = between siblings in a line, y = between lines). Accounts "
   "for % sizing."},
  {"translate : Vec2",
   "Paint-time offset of this widget and its subtree. Does NOT affect layout, so animating it is cheap."},
  {"scale : Vec2",
   "Paint-time scale of this widget and its whole subtree, pivoting on scaleOrigin. Does NOT affect layout (see "
   "translate). Text is MTSDF so it stays sharp at any scale. Clicks follow the scale. Default (1,1)."},
  {"scaleOrigin : Vec2",
   "Pivot for scale, normalised inside the widget's rect: (0.5,0.5) = centre (default), (0,0) = top-left, (1,1) = "
   "bottom-right."},
  {"opacity : float",
   "0..1 paint-time opacity for this widget and its whole subtree, multiplied into every colour at composite time. "
   "Inherits multiplicatively through nested widgets. Default 1."},
  {"alignItems : string",
   "Cross-axis alignment of children (flexbox align-items): 'start'|'center'|'end'|'stretch'. Default 'start'."},
  {"alignSelf : string",
   "This child's own cross-axis override (flexbox align-self): 'auto'|'start'|'center'|'end'|'stretch'. Default "
   "'auto' = use parent's alignItems."},
  {"justifyContent : string",
   "Main-axis distribution of children (flexbox justify-content): "
   "'start'|'center'|'end'|'space-between'|'space-around'. Default 'start'."},
  {"mp : Vec2", "Write-only: sets both margin and padding to the same value."},
  {"bgFrame : bool", "Whether the widget draws its background frame."},
  {"cursor : string",
   "Runtime mouse cursor override: 'auto' (widget default), 'ew-resize', or 'ns-resize'. Kept while the widget is "
   "pressed, including outside its bounds."},
  {"dragHighlight : bool", "Whether the widget is highlighted while something is dragged over it."},
  {"bgColor : Color", "Background color."},
  {"borderColor : Color", "Border color. Decides whether an outline is drawn at all; borderWidth only sets how thick."},
  {"borderWidth : float", "Border thickness."},
  {"textColor : Color", "Text color; setting it gives the widget a text object if it has none."},
  {"fontSize : float", "Font size override; 0 = use theme default."},
  {"fontBold : bool", "Whether the text is bold."},
  {"fontName : string", "Font name override; empty = theme font."},
  {"textAlign : Vec2", "Text alignment: x 0=left 0.5=center 1=right, y 0=top 0.5=center 1=bottom."},
  {"outline : bool", "Whether the text has an outline."},
  {"outlineColor : Color", "Outline color."},
  {"outlineWidth : float",
   "Outline thickness in SCREEN pixels (not logical units - don't divide by UI Scale). Default 2; capped at half the "
   "font's SDF range."},
  {"outline2Color : Color", "Color of the second (outer) outline ring."},
  {"outline2Width : float",
   "Width of the second (outer) outline ring in screen px; 0 = no second ring (default). Drawn behind the first, so "
   "make it wider than outlineWidth for a double-outline look."},
  {"effectOutline : bool", "Whether the outline follows the text effects (fx)."},
  {"shadow : bool", "Whether the text has a drop shadow."},
  {"shadowColor : Color", "Shadow colour. Default black at ~63% alpha."},
  {"shadowOffset : Vec2", "Shadow offset in SCREEN pixels (not logical units). Default (2,2)."},
  {"shadowSoftness : float",
   "Shadow fade reach in SCREEN pixels outside the glyph edge. Default 2; 0 = a hard offset copy."},
  {"weight : float",
   "Fill edge dilation in SCREEN pixels: positive = bolder, negative = thinner. Default 0. Faux-bold/thin without "
   "swapping the font face."},
  {"fx : table",
   "Grouped niche MTSDF text effects (write-only; unlisted keys reset to default, so `fx = {...}` sets the complete "
   "warp state; nil clears all). Fields, all 0..1 unless noted: cornerRound, bevel, bevelLight (light azimuth "
   "0..2pi), melt, glitch, bend, twist, wave, hollow; reveal = { amount, mask='noise'|'linear'|'radial', param, edge "
   "}; pattern = { kind='halftone'|'dither'|'contour', scale, angle }. See the FX Playground editor tool."},
  {"fill : table", "Write-only 2-color fill gradient: { top=Color, bottom=Color, along='y'|'x' }."},
  {"layers : table",
   "Array of stacked text layers, each { d=dilate, soft=glow, hollow=hollowness (0 solid..1 thin tube), off=Vec2 "
   "shadow offset, color=, colorBottom=, along='y'|'x' }. When set, the layer stack REPLACES the base "
   "fill/outline/shadow."},
  {"pixelSnap : bool",
   "Whether this widget's layout is snapped to whole pixels. Default true; set false on smoothly animated widgets so "
   "sub-pixel motion doesn't jitter."},
  {"ellipsis : bool",
   "Truncate overflowing single-line text with '...'. Default true; false lets the text overflow freely."},
  {"intVar : int", "General-purpose integer tag for Lua use."},
  {"showNoValue : bool", "Shows the widget's value as indeterminate (mixed selection)."},
  {"onHoverEx : fun(widget : Widget, ...)", "Lua function called when the mouse enters the widget."},
  {"onHoverEndEx : fun(widget : Widget, ...)", "Lua function called when the mouse leaves the widget."},
  {"onFocusEx : fun(widget : Widget, ...)", "Lua function called when the widget gets the keyboard focus."},
  {"onFocusEndEx : fun(widget : Widget, ...)", "Lua function called when the widget loses the keyboard focus."},
  {"onPressStartEx : fun(widget : Widget, ...)", "Lua function called when a press on the widget starts."},
  {"onPressCancelEx : fun(widget : Widget, ...)", "Lua function called when a press on the widget is cancelled."},
  {"onPressEx : fun(widget : Widget, ...)", "Lua function called when the widget is clicked."},
  {"onRightPressEx : fun(widget : Widget, ...)", "Lua function called when the widget is right-clicked."},
  {"onMouseMoveEx : fun(widget : Widget, ...)", "Lua function called when the mouse moves over the widget."},
  {"onKeyDownEx : fun(widget : Widget, key : string)",
   "Lua function called with the key name when a key goes down while the widget has focus, e.g. key == \"Return\"."},
  {"onKeyUpEx : fun(widget : Widget, key : string)",
   "Lua function called with the key name when a key goes up while the widget has focus."},
  {"onValueChangeEx : fun(widget : Widget, ...)", "Lua function called when the widget's value changes."},
  {"onValueCommitEx : fun(widget : Widget, value : any, oldValue : any)",
   "Lua function called when an edit of the widget's value is committed, with the new and the old value."},
  {"onDragStartEx : fun(widget : Widget) : any",
   "Lua function called when a drag starts on the widget; the value it returns is the dragged payload."},
  {"onDragOverEx : fun(widget : Widget, var : any, varList : table, pos : Vec2) : boolean?",
   "Lua function called when another widget is dragged over this one. var/varList = the dragged payload(s), pos = "
   "position within the widget (0..1). Return false to reject the drop; anything else accepts."},
  {"onDragLeaveEx : fun(widget : Widget)", "Lua function called when a drag leaves the widget."},
  {"onDragEndEx : fun(widget : Widget, var : any, varList : table, pos : Vec2) : boolean?",
   "Lua function called when a drag is dropped on the widget, with the payload(s) and the position (0..1)."},
  {"onDragSessionEx : fun(widget : Widget, active : boolean, var : any, varList : table)",
   "Lua function called when a drag session that this widget could accept starts or ends."},
  {"onPress : string",
   "Name of the window-script function called when the widget is clicked (use onPressEx to assign a Lua function "
   "directly)."},
  {"onPressStart : string", "Name of the window-script function called when a press on the widget starts."},
  {"onPressCancel : string", "Name of the window-script function called when a press on the widget is cancelled."},
  {"onMouseMove : string", "Name of the window-script function called when the mouse moves over the widget."},
  {"onHover : string", "Name of the window-script function called when the mouse enters the widget."},
  {"onHoverEnd : string", "Name of the window-script function called when the mouse leaves the widget."},
  {"onFocus : string", "Name of the window-script function called when the widget gets the keyboard focus."},
  {"onFocusEnd : string", "Name of the window-script function called when the widget loses the keyboard focus."},
  {"onKeyDown : string",
   "Name of the window-script function called with the key name when a key goes down while the widget has focus, "
   "e.g. \"Return\"."},
  {"onKeyUp : string", "Name of the window-script function called when a key goes up while the widget has focus."},
  {"onValueChange : string", "Name of the window-script function called when the widget's value changes."},
  {"onValueCommit : string", "Name of the window-script function called when an edit of the value is committed."},
  {"onDragStart : string", "Name of the window-script function called when a drag starts on the widget."},
  {"onDragOver : string", "Name of the window-script function called when something is dragged over the widget."},
  {"onDragLeave : string", "Name of the window-script function called when a drag leaves the widget."},
  {"onDragEnd : string", "Name of the window-script function called when a drag is dropped on the widget."},
};
// Makes an added or removed entry a deliberate step: the build stops until the number is changed
// too. It adds up from the bindings in WidgetLuaApi.cpp: 21 identity, 20 layout, 15 painting and
// 20 text properties make 76, and the events add 16 name and 18 function properties, 34 more, for
// 110. The test covers the count alone. A misspelt name, or one entry swapped for another, still
// compiles, so names have to be compared with the Bind functions by hand.
static_assert(std::size(kCommonProperties) == 110);

} // namespace

// Builds the shared start of a widget class's documentation under the name it is given.
// Widget::LuaReg calls it with "Widget" for the base class, and a concrete class passes its own
// name and then adds its own members to the result. The members are thus repeated in each record
// even though the script finds them through the base class. An edit to the table above changes the
// documentation of each class that starts from this record.
LuaDocClass Widget::LuaDocProperties(const std::string& className)
{
  // A new record on each call, so entries that one caller adds do not appear in the record of
  // another class.
  LuaDocClass doc(className, true, true, false);
  // Added before the record is handed out, so the common properties come ahead of whatever the
  // caller appends. The table itself is constant and shared by the calls; nothing about it depends
  // on className.
  doc.AddProperties(kCommonProperties);
  // The two return types differ on purpose of meaning: Set gives back the object it was called on,
  // so its type is className and a chained call on a "Button" is still documented as a Button.
  // WidgetByName may find a widget of any class, so it promises no more than "Widget". These
  // entries mirror the functions bound in BindFunctions and, unlike the properties, have no count
  // test, so a function added there must be added here by hand.
  doc.AddFunctions({
    {"Set", {"properties : table"}, {className}, "Sets widget properties from a table and returns the widget for chaining."},
    {"WidgetByName", {"name : string"}, {"Widget"}, "Finds a descendant widget by name. Returns nil if not found."},
  });
  // Returned by value and not yet registered, which leaves the caller free to add entries first;
  // Widget::LuaReg adds none and calls Register on the result at once.
  return doc;
}

} // namespace ke::ui
