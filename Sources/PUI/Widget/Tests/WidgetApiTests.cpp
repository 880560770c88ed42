// The "Widget" script class driven from Lua: every property's kind, the value grammars
// and their refusals, the text tables, tree members, events, destroyed widgets, the base
// class and receiver rules, and the documentation records.
#include "Core/Script/LuaBind.h"
#include "Core/KEType.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaMath.h"
#include "PUI/UIText.h"
#include "PUI/Widget/UITypes.h"
#include "PUI/Widget/Widget.h"
#include "PUI/Widget/WidgetStyle.h"
#include "WidgetTestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

namespace ke::ui {
namespace {

// Reads any property value back as one comparable text.
constexpr const char* kFmt = R"(
function fmt(v)
  if math.type(v) == 'integer' then return tostring(v) end
  if type(v) == 'number' then return string.format('%g', v) end
  if type(v) == 'userdata' then
    if getmetatable(v).ketypestr == 'Color' then return string.format('%g %g %g %g', v.r, v.g, v.b, v.a) end
    if v.x ~= nil then return string.format('%g %g', v.x, v.y) end
    return v.type
  end
  return tostring(v)
end)";

// A record to read, never registered (an unregistered record ends the program).
LuaDocClass Doc(const std::string& className)
{
  LuaDocClass doc = Widget::LuaDocProperties(className);
  doc.registered = true;
  return doc;
}

// Fixture that gives each test a fresh script state and a small tree: a window (win) holding a
// panel (w), which holds a label (t). Tests drive these globals through Run, Error and Eval, then
// compare with what scripts read back or with the C++ fields behind panel, label and window. The
// panel has no text object and the label has one, so both paths of the text properties can be
// tested.
class WidgetApiTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { test::RegisterTypesOnce(); }
  void SetUp() override
  {
    lb::OpenLibraries(state, {lb::Lib::Base, lb::Lib::String, lb::Lib::Math, lb::Lib::Table});
    LuaDocClass::LuaDocBegin();
    // Registers a documentation record alone, with no script type behind it, so that documentation
    // naming Asset finds a class of that name.
    LuaDocClass("Asset", true, true, false).Register(state);
    LuaReg_Vec2(state);
    LuaReg_Vec3(state);
    LuaReg_Vec4(state);
    LuaReg_Color(state);
    LuaReg_Range(state);
    LuaRegEnum(state, KETYPE_UIPropertyMode);
    LuaRegWidgetTypes(state, true);
    LuaRegEnum(state, KETYPE_UISliderType); // named by the Slider, added after it as the UI does
    LuaDocClass::LuaDocEnd();
    // Defines the global fmt, which Eval wraps around every expression, so it must run before the
    // first Eval.
    Run(kFmt);
    window = test::MakeWindow();
    panel = window->AddChild<Panel>();
    panel->mName = "panel";
    label = panel->AddChild<Label>();
    label->mName = "label";
    label->SetTextColor(Colori(255, 255, 255, 255)); // gives it a text object
    Bind("w", panel);
    Bind("t", label);
    Bind("win", window.get());
  }
  void TearDown() override
  {
    // Script references go first, while the widgets and the state both still exist. x is the
    // scratch global that several tests assign.
    lb::RunText(state, "w, t, win, x = nil, nil, nil, nil; collectgarbage()", "test", lb::Object());
    // Widgets keep script functions assigned through the Ex properties; these references must be
    // dropped while the state is alive.
    for (Widget* w : Widget::GetLiveWidgets()) w->ReleaseLuaRefs();
    if (window) test::DestroyTop(*window);
    LuaDocClass::LuaDocBegin();
  }
  void Bind(const char* name, Widget* w) { state.Globals().Set(name, w->GetSelfIntoLuaObj(state)); }
  // "" when the chunk runs, else its error message.
  std::string Error(const std::string& code)
  {
    lb::ProtectedResult r = lb::RunText(state, code, "test", lb::Object());
    return r.Valid() ? "" : r.ErrorMessage();
  }
  // ASSERT_EQ leaves only this helper, so after a failing chunk the test is marked failed but
  // continues with its next line.
  void Run(const std::string& code) { ASSERT_EQ(Error(code), "") << code; }
  // Takes an expression, not a statement. A script error comes back as text starting with "error:
  // ", so it shows up in a comparison instead of stopping the test.
  std::string Eval(const std::string& expr)
  {
    lb::ProtectedResult r = lb::RunText(state, "return fmt(" + expr + ")", "test", lb::Object());
    if (!r.Valid()) return "error: " + r.ErrorMessage();
    // The chunk's single result is on top of the stack. fmt can return nil for an object without a
    // type member, and that reads as "?".
    const char* s = lua_tostring(state, -1);
    return s ? s : "?";
  }
  static bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

  // Members are destroyed in reverse order, so declaring the state before the window keeps it
  // alive until the window is gone.
  lb::State state;
  std::shared_ptr<test::CountingWindow> window;
  Panel* panel = nullptr;
  Label* label = nullptr;
};

TEST_F(WidgetApiTest, PropertiesReadBackWhatWasAssigned)
{
  // Many rows show a conversion, not a plain copy. One number fills both axes (5 gives "5 5"),
  // names of modes and sizings read back as numbers, and a Vec3 colour gets alpha 1. The largest
  // 64-bit integer must survive, which it would not if it passed through a double.
  static const struct
  {
    const char* target; // w: a panel without text, t: a label with a text object
    const char* property;
    const char* value;
    // The text fmt makes of the value. layers reads back as a count: an entry that is not a table
    // is skipped, giving 2, while a nil ends the list, giving 1.
    const char* readBack;
  } cases[] = {
    {"w", "name", "'renamed'", "renamed"},
    {"w", "tooltip", "'tip'", "tip"},
    {"w", "tooltipTitle", "'Title'", "Title"},
    {"w", "visible", "false", "false"},
    {"w", "enabled", "false", "false"},
    {"w", "intVar", "math.maxinteger", "9223372036854775807"},
    {"w", "showNoValue", "true", "true"},
    {"w", "size", "Vec2(3, 4)", "3 4"},
    {"w", "size", "5", "5 5"},
    {"w", "sizingX", "'bc'", "2"},
    {"w", "sizingY", "'ratio'", "3"},
    {"w", "sizingX", "1", "1"},
    {"w", "pos", "Vec2i(3, 5)", "3 5"},
    {"w", "posType", "'%'", "2"},
    {"w", "posType", "'Fixed'", "1"},
    {"w", "posType", "'fixed'", "1"},
    {"w", "overflow", "'wrap'", "Wrap"},
    {"w", "overflow", "'Hidden'", "Hidden"},
    {"w", "padding", "2", "2 2"},
    {"w", "paddingMode", "'Inherit'", "1"},
    {"w", "margin", "Vec2(1, 2)", "1 2"},
    {"w", "marginMode", "'Override'", "2"},
    {"w", "gap", "4", "4 4"},
    {"w", "gap", "Vec2i(3, 5)", "3 5"},
    {"w", "endLine", "true", "true"},
    {"w", "alignItems", "'center'", "center"},
    {"w", "alignItems", "'auto'", "auto"},
    {"w", "alignSelf", "'stretch'", "stretch"},
    {"w", "justifyContent", "'space-between'", "space-between"},
    {"w", "pixelSnap", "false", "false"},
    {"w", "translate", "Vec2(1, -2)", "1 -2"},
    {"w", "scale", "2", "2 2"},
    {"w", "scaleOrigin", "Vec2(0, 1)", "0 1"},
    {"w", "opacity", "0.5", "0.5"},
    {"w", "rounding", "6", "6"},
    {"w", "roundingMode", "'Inherit'", "1"},
    {"w", "roundCorners", "9", "9"},
    {"w", "roundCorners", "0", "0"},
    {"w", "cornerShape", "'round bevel scoop'", "round bevel scoop bevel"},
    {"w", "glyphFade", "false", "false"},
    {"w", "bgFrame", "false", "false"},
    {"w", "dragHighlight", "false", "false"},
    {"w", "cursor", "'ns-resize'", "ns-resize"},
    {"w", "cursor", "'ew-resize'", "ew-resize"},
    {"w", "bgColor", "Color(1, 0, 0, 1)", "1 0 0 1"},
    {"w", "bgColor", "Vec3(0, 1, 0)", "0 1 0 1"},
    {"w", "bgColor", "Vec4(0, 0, 1, 0)", "0 0 1 0"},
    {"w", "borderColor", "Color(0, 0, 1, 1)", "0 0 1 1"},
    {"w", "borderWidth", "2", "2"},
    {"w", "fontSize", "2", "2"},
    {"w", "fontSize", "0", "0"},
    {"w", "fontBold", "true", "true"},
    {"w", "fontName", "'mono'", "mono"},
    {"w", "textAlign", "Vec2(1, 0)", "1 0"},
    {"t", "textColor", "Color(0, 1, 0, 1)", "0 1 0 1"},
    {"t", "outline", "true", "true"},
    {"t", "outlineColor", "Color(1, 0, 0, 1)", "1 0 0 1"},
    {"t", "outlineWidth", "3", "3"},
    {"t", "outline2Color", "Color(0, 1, 0, 1)", "0 1 0 1"},
    {"t", "outline2Width", "4", "4"},
    {"t", "effectOutline", "true", "true"},
    {"t", "shadow", "true", "true"},
    {"t", "shadowColor", "Color(1, 1, 0, 1)", "1 1 0 1"},
    {"t", "shadowOffset", "3", "3 3"},
    {"t", "shadowSoftness", "1", "1"},
    {"t", "weight", "-1", "-1"},
    {"t", "ellipsis", "false", "false"},
    {"t", "layers", "{{d = 1}, 5, {soft = 2}}", "2"},
    {"t", "layers", "{{d = 1}, nil, {soft = 2}}", "1"},
    {"w", "onPress", "'Go'", "Go"},
    {"w", "onDragEnd", "'Dropped'", "Dropped"},
  };
  // The rows run in order on the same two widgets, so earlier assignments stay in effect for later
  // ones. A row placed in between must not depend on a fresh widget.
  for (const auto& c : cases) {
    const std::string lhs = std::string(c.target) + "." + c.property;
    SCOPED_TRACE(lhs + " = " + c.value);
    EXPECT_EQ(Error(lhs + " = " + c.value), "");
    EXPECT_EQ(Eval(lhs), c.readBack);
  }
}

// Every documented property, by its kind: reading works (or gives the write-only error),
// assigning what was read works and reads back the same (or gives the read-only error).
TEST_F(WidgetApiTest, EveryPropertyHasItsDocumentedKind)
{
  // Read-only properties are recognised by their definition text, write-only ones by this list. A
  // new write-only property has to be added here and to the same list in the test of destroyed
  // widgets.
  const std::set<std::string> writeOnly = {"sizing", "mp", "fx", "fill"};
  const LuaDocClass doc = Doc("Widget");
  // Makes any added or removed common property show up here. The documentation test relies on the
  // same number, both as a count and as the last index, 109.
  ASSERT_EQ(doc.properties.size(), 110u);
  // The three targets cover a widget without text, one with a text object, and the window at the
  // top of the tree.
  for (const char* target : {"w", "t", "win"}) {
    for (const LuaDocProperty& p : doc.properties) {
      // The definition has the form "type : string : readonly", and its first part is the name.
      const std::string name = LuaDocClass::CompileDefinition(p.definition)[0];
      const bool readOnly = Contains(p.definition, ": readonly");
      const std::string lhs = std::string(target) + "." + name;
      SCOPED_TRACE(lhs);
      if (writeOnly.count(name)) {
        EXPECT_EQ(Error("return " + lhs), "sol: cannot read from a writeonly property");
        continue;
      }
      const std::string before = Eval(lhs);
      EXPECT_FALSE(Contains(before, "error")) << before;
      // The value passes through a global so that the very object the getter returned is handed to
      // the setter. This catches a getter whose result its own setter refuses.
      const std::string write = "x = " + lhs + "; " + lhs + " = x";
      if (readOnly) {
        EXPECT_EQ(Error(write), "sol: cannot write to a readonly property");
      } else {
        EXPECT_EQ(Error(write), "");
        // Assigning a property its own value must leave it unchanged, including text properties of
        // a widget that has no text object.
        EXPECT_EQ(Eval(lhs), before);
      }
    }
  }
}

TEST_F(WidgetApiTest, RefusedValuesRaiseTheirTextAndChangeNothing)
{
  // Names are matched by exact case: 'FIXED' and 'inherit' are refused, though posType takes both
  // 'fixed' and 'Fixed'. Some rows expect the property's own message, others the general
  // conversion error for a wrong script type. w.shadowOffset shows that the type is checked even
  // where there is no text object to write to.
  static const struct
  {
    const char* code;
    const char* error; // a part of the message
    const char* probe; // reads the same before and after
  } cases[] = {
    {"w.gap = '4'", "Widget: 'gap' expects a Vec2 or number", "w.gap"},
    {"w.size = nil", "Widget: 'size' expects a Vec2 or number", "w.size"},
    {"w.pos = Vec3(1, 2, 3)", "Widget: 'pos' expects a Vec2 or number", "w.pos"},
    {"t.shadowOffset = 'x'", "Widget: 'shadowOffset' expects a Vec2 or number", "t.shadowOffset"},
    {"w.shadowOffset = {}", "Widget: 'shadowOffset' expects a Vec2 or number", "w.shadowOffset"},
    {"w.posType = 'FIXED'", "Widget: invalid posType 'FIXED' (expected 'inline', 'fixed', or '%')", "w.posType"},
    {"w.posType = 7", "Widget: invalid posType '7'", "w.posType"},
    {"w.posType = true", "not a numeric type", "w.posType"},
    {"w.paddingMode = 'inherit'", "Widget: invalid property mode: inherit", "w.paddingMode"},
    {"w.roundingMode = 'override'", "Widget: invalid property mode: override", "w.roundingMode"},
    {"w.marginMode = {}", "not a numeric type", "w.marginMode"},
    {"w.sizingX = 'Ratio'", "Widget: invalid sizing 'Ratio' (expected 'px', '%', 'bc', or 'r')", "w.sizingX"},
    {"w.sizingY = 9", "Widget: invalid sizing '9'", "w.sizingY"},
    {"w.sizing = ' % '", "Widget: invalid sizing ' % '", "w.sizingX"},
    {"w.alignItems = 'middle'", "Widget: invalid alignItems: middle", "w.alignItems"},
    {"w.alignSelf = 'Start'", "Widget: invalid alignSelf: Start", "w.alignSelf"},
    {"w.justifyContent = 'stretch'", "Widget: invalid justifyContent: stretch", "w.justifyContent"},
    {"w.overflow = 'scroll'", "Widget: invalid overflow 'scroll' (expected 'Hidden' or 'Wrap')", "w.overflow"},
    {"w.cursor = 'pointer'", "Widget.cursor: expected auto, ew-resize or ns-resize", "w.cursor"},
    {"w.cornerShape = '   '", "cornerShape: empty value", "w.cornerShape"},
    {"w.cornerShape = 'superellipse(3'",
     "cornerShape: unknown value 'superellipse(3' (round, squircle, bevel, scoop, notch, square, superellipse(k), or "
     "a number)",
     "w.cornerShape"},
    {"w.cornerShape = 'round a b c d'", "cornerShape: unknown value 'a'", "w.cornerShape"},
    {"w.cornerShape = 'inf'", "cornerShape: unknown value 'inf'", "w.cornerShape"},
    {"w.cornerShape = true",
     "cornerShape: expected a number or a string like 'squircle' / 'round squircle squircle round'", "w.cornerShape"},
    {"w.visible = 'yes'", "not a boolean", "w.visible"},
    {"w.name = 5", "not a string", "w.name"},
    {"w.fontSize = 'big'", "not a numeric type", "w.fontSize"},
    {"w.intVar = 1.5", "number maybe has significant decimals", "w.intVar"},
    {"w.bgColor = 5", "bad argument", "w.bgColor"},
    {"w.onPressEx = 42", "Widget::SetEventEx: invalid function type", "w.onPressEx"},
    {"w.type = 'Button'", "sol: cannot write to a readonly property", "w.type"},
    {"w.sizePx = Vec2(1, 1)", "sol: cannot write to a readonly property", "w.sizePx"},
    {"w.onRightPress = 'F'", "sol: cannot set (new_index) into this object", "w.name"},
    {"w:Set(5)", "bad argument", "w.name"},
    {"w:Set({cursor = 'hand'})", "Widget.cursor: expected auto, ew-resize or ns-resize", "w.cursor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // The probe is read before and after, so the test needs no knowledge of the current value and
    // still notices a setter that stores something before it raises.
    const std::string before = Eval(c.probe);
    const std::string error = Error(c.code);
    EXPECT_TRUE(Contains(error, c.error)) << error;
    EXPECT_EQ(Eval(c.probe), before);
  }
}

TEST_F(WidgetApiTest, SizingSetsOneOrTwoAxes)
{
  // One value sets both axes; two are split at the first comma, with spaces around it ignored. In
  // the last row 'px' is applied to x, the rest, '%, r', is refused as one word, and y keeps its
  // earlier value.
  static const struct
  {
    const char* value;
    const char* x;
    const char* y;
    const char* error;
  } cases[] = {
    {"'bc'", "2", "2", ""},
    {"'r, px'", "3", "0", ""},
    {"'px ,  %'", "0", "1", ""},
    {"'ratio'", "3", "3", ""},
    {"1", "1", "1", ""},
    // The horizontal part is applied before the vertical part is read.
    {"'px, %, r'", "0", "2", "Widget: invalid sizing '%, r'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Both axes start from 'bc', which reads as 2, so an axis the assignment did not reach can be
    // recognised.
    Run("w.sizingX = 'bc'; w.sizingY = 'bc'");
    EXPECT_TRUE(Contains(Error(std::string("w.sizing = ") + c.value), c.error));
    EXPECT_EQ(Eval("w.sizingX"), c.x);
    EXPECT_EQ(Eval("w.sizingY"), c.y);
  }
}

TEST_F(WidgetApiTest, CornerShapesReadBackCanonical)
{
  // Missing corners are filled in as in CSS shorthand: two values a b become a b a b, three values
  // a b c become a b c b. A fifth value is dropped, and four equal corners read back as one word.
  // The named shapes are points on one number scale: bevel is 0, round 1, squircle 2, with notch
  // and square at the far negative and positive ends.
  static const struct
  {
    const char* value;
    const char* readBack;
  } cases[] = {
    {"'squircle'", "squircle"},
    {"2", "squircle"},
    {"1.5", "1.5"},
    {"'superellipse(2)'", "squircle"},
    {"'round bevel'", "round bevel round bevel"},
    {"'round bevel scoop'", "round bevel scoop bevel"},
    {"'round bevel scoop notch square'", "round bevel scoop notch"},
    {"'  round   squircle '", "round squircle round squircle"},
    {"'1.5x'", "1.5"},
    {"'-0.25 10 3 superellipse(0.5)'", "-0.25 10 3 0.5"},
    {"1e9", "square"},
    {"-6e8", "notch"},
    // Values that print onto a named shape read back as that name.
    {"0.9999999", "round"},
    {"'-2.5e-10'", "bevel"},
    {"'0 1e-7 0 1e-7'", "bevel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Run(std::string("w.cornerShape = ") + c.value);
    EXPECT_EQ(Eval("w.cornerShape"), c.readBack);
  }
  // From here the helpers are called directly, without the property around them.
  EXPECT_EQ(CornerShapeToName(1.0e9f), "square");
  float k = 0.0f;
  // 1e99 does not fit in a float, whose largest value is about 3.4e38, so the token is refused
  // instead of becoming infinity.
  EXPECT_FALSE(ParseCornerShapeToken("1e99", k));
  EXPECT_FALSE(ParseCornerShapeToken("superellipse(", k));
  EXPECT_TRUE(ParseCornerShapeToken("superellipse(-1)", k));
  EXPECT_EQ(k, -1.0f);
}

TEST_F(WidgetApiTest, RoundCornersAndCornerShapeOnlyTouchChangedCorners)
{
  Run("w.roundCorners = 9");
  // 9 is 1 + 8, top left and bottom left. The array runs clockwise from the top left, so its first
  // and last entries get -1 and the other two 0.
  EXPECT_EQ(panel->mFrame.cornerRadius, (std::array<float, 4>{-1.0f, 0.0f, 0.0f, -1.0f}));
  Run("w.cornerShape = 'round squircle'");
  // Two values alternate around the corners: round (1) and squircle (2) become 1, 2, 1, 2.
  EXPECT_EQ(panel->mFrame.cornerShape, (std::array<float, 4>{1.0f, 2.0f, 1.0f, 2.0f}));
  const int layouts = window->layouts;
  // Both corner properties are assigned what they already hold, the shape in its longer spelling,
  // so the comparison must be made on the parsed corners and not on the text.
  Run("w.roundCorners = 9; w.cornerShape = 'round squircle round squircle'; w.rounding = 3; w.rounding = 3");
  EXPECT_EQ(window->layouts, layouts + 1); // only the first rounding changed anything
  // Assigning a rounding also switches its mode to Override.
  EXPECT_EQ(panel->mRoundingMode, static_cast<uint8_t>(UIPropertyMode::Override));
}

TEST_F(WidgetApiTest, PaintPropertiesRepaintWithoutLayout)
{
  const int layouts = window->layouts;
  const int paints = window->paints;
  Run("w.translate = Vec2(3, 4); w.scale = 2; w.scaleOrigin = 0; w.opacity = 0.25; w.glyphFade = false; "
      "w.pixelSnap = false; w.cursor = 'ew-resize'");
  EXPECT_EQ(window->layouts, layouts);
  // Seven assignments cause exactly four repaints and no layout, so a setter that repaints
  // needlessly fails here just like one that forgets to.
  EXPECT_EQ(window->paints, paints + 4);
  Run("w.pos = 3; w.pos = 3; w.bgColor = Color(1, 0, 0, 1); w.bgColor = Color(1, 0, 0, 1)");
  // Four assignments, two of them repeats, must add up to exactly two layouts.
  EXPECT_EQ(window->layouts, layouts + 2);
}

TEST_F(WidgetApiTest, SizesFromScriptsStayFiniteAndInsideTheLimits)
{
  // Script numbers can be infinite or not a number; in Lua 0/0 is a float division and gives NaN,
  // not an error. Infinity is clamped to the limit of its sign, NaN becomes 0, an oversized font
  // stops at its maximum and a negative one at 0.
  Run("w.size = math.huge; w.pos = -math.huge; w.gap = 0/0; w.fontSize = 1e30; t.fontSize = -3");
  EXPECT_EQ(panel->mFrame.size, Vec2f(kMaxStyleUnits, kMaxStyleUnits));
  EXPECT_EQ(panel->mFrame.pos, Vec2f(-kMaxStyleUnits, -kMaxStyleUnits));
  EXPECT_EQ(panel->mFrame.gap, Vec2f(0.0f, 0.0f));
  EXPECT_EQ(panel->mFontSize, kMaxFontSize);
  EXPECT_EQ(label->mFontSize, 0.0f);
  EXPECT_EQ(label->mFrame.text->pxSize, 0.0f); // 0 gives 0 px text, not the theme's size
  Run("w.opacity = 0/0; w.borderWidth = math.huge; w.cornerShape = 0/0");
  EXPECT_EQ(panel->mFrame.opacity, 0.0f);
  EXPECT_EQ(panel->mFrame.borderWidth, kMaxStyleUnits);
  // Only the absence of NaN is required; which shape results is left open.
  EXPECT_FALSE(std::isnan(panel->mFrame.cornerShape[0]));
}

TEST_F(WidgetApiTest, TextPropertiesWithoutTextObjectReadDefaultsAndIgnoreWrites)
{
  // Precondition for the test: a panel starts without a text object.
  ASSERT_EQ(panel->mFrame.text, nullptr);
  // The writes are accepted without an error but have nowhere to go. None of them may create the
  // text object, not even the tables with valid contents.
  Run("w.outline = true; w.outlineWidth = 5; w.shadow = true; w.weight = 2; w.ellipsis = false; "
      "w.fx = {melt = 1}; w.fill = {bottom = Color(1, 0, 0, 1)}; w.layers = {{d = 1}}; w.shadowOffset = 3");
  ASSERT_EQ(panel->mFrame.text, nullptr);
  // What the getters give without a text object. These are fixed fallback values, so none of the
  // values assigned above may appear here.
  static const std::pair<const char*, const char*> reads[] = {
    {"w.outline", "false"},     {"w.outlineColor", "0 0 0 1"}, {"w.outlineWidth", "0"}, {"w.outline2Color", "0 0 0 1"},
    {"w.shadow", "false"},      {"w.shadowOffset", "0 0"},     {"w.weight", "0"},       {"w.ellipsis", "true"},
    {"w.textColor", "1 1 1 1"}, {"w.layers", "0"},
  };
  for (const auto& [expr, value] : reads) EXPECT_EQ(Eval(expr), value) << expr;
  // White is what textColor already reads, yet assigning it must create the text object. A
  // shortcut for unchanged values would break this, and outline, assigned next, would then be
  // lost.
  Run("w.textColor = Color(1, 1, 1, 1); w.outline = true");
  ASSERT_NE(panel->mFrame.text, nullptr);
  EXPECT_TRUE(panel->mFrame.text->outline);
}

TEST_F(WidgetApiTest, TextEffectTablesReachTheTextObject)
{
  // The reference is used through the whole test, which requires the assignments to change this
  // text object in place and not replace it.
  UIText& t = *label->mFrame.text;
  // Sets every effect to a non-zero value first, so the checks can tell a field that was cleared
  // from one that was never touched.
  auto reset = [&] {
    Run("t.fx = {cornerRound = 1, bevel = 1, bevelLight = 1, melt = 1, glitch = 1, bend = 1, twist = 1, wave = 1,"
        " hollow = 1, reveal = {amount = 1, mask = 'linear', param = 1, edge = 1},"
        " pattern = {kind = 'contour', scale = 2, angle = 1}}");
  };
  reset();
  EXPECT_EQ(t.hollow, 1.0f);
  // Mask and pattern names are stored as numbers: 'linear' is mask 2, 'contour' is pattern 3.
  EXPECT_EQ(t.revealMode, 2u);
  EXPECT_EQ(t.patternKind, 3);
  Run("t.fx = nil");
  // These eight amounts were all 1 after the reset.
  EXPECT_EQ(t.cornerRound + t.bevel + t.melt + t.glitch + t.bend + t.twist + t.wave + t.hollow, 0.0f);
  // bevelLight goes back to a default of 0.125 and not to 0.
  EXPECT_EQ(t.bevelLight, 0.125f);
  EXPECT_EQ(t.revealAmount, 0.0f);
  EXPECT_EQ(t.revealMode, 0u);
  EXPECT_EQ(t.patternKind, 0);
  EXPECT_EQ(t.revealParam, 1.0f); // param, edge, scale and angle keep their values
  EXPECT_EQ(t.patternScale, 2.0f);

  reset();
  // A table replaces the whole set of effects: what it does not name is cleared. bevel has the
  // wrong type here and ends up cleared too, without an error.
  Run("t.fx = {melt = 0.5, bevel = 'x'}");
  EXPECT_EQ(t.melt, 0.5f);
  EXPECT_EQ(t.bevel + t.wave + t.cornerRound, 0.0f);
  EXPECT_EQ(t.bevelLight, 0.125f);
  EXPECT_EQ(t.revealAmount, 0.0f);
  EXPECT_EQ(t.patternKind, 0);

  static const struct
  {
    const char* fx;
    // 0 when the table gives no amount, or no reveal at all; a plain number for reveal is taken as
    // the amount.
    float amount;
    // A reveal without a usable mask name falls back to 1, and the number 7 lands on 3, the same
    // as 'radial'. In the pattern rows 2 is left from the reset: a table without a reveal clears
    // the amount but not the mode, unlike assigning nil.
    uint32_t mode;
    // The reset stores 1 and the default is 0.5, so the value tells which happened. A reveal table
    // without param restores the default, while a plain number or no reveal keeps 1.
    float param;
    int32_t kind;
    // Works like param: a pattern table without scale gives the default 0.5, and any other form
    // keeps the 2 from the reset. A plain string is not accepted as a kind, so 'halftone' leaves
    // kind 0.
    float scale;
  } cases[] = {
    {"{reveal = 0.3}", 0.3f, 1, 1.0f, 0, 2.0f},
    {"{reveal = {mask = 'radial', amount = 1}}", 1.0f, 3, 0.5f, 0, 2.0f},
    {"{reveal = {mask = 'noise'}}", 0.0f, 1, 0.5f, 0, 2.0f},
    {"{reveal = {mask = 7}}", 0.0f, 3, 0.5f, 0, 2.0f},
    {"{pattern = {kind = 'dither'}}", 0.0f, 2, 1.0f, 2, 0.5f},
    {"{pattern = 'halftone'}", 0.0f, 2, 1.0f, 0, 2.0f},
    {"{pattern = 1}", 0.0f, 2, 1.0f, 1, 2.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fx);
    reset();
    Run(std::string("t.fx = ") + c.fx);
    EXPECT_FLOAT_EQ(t.revealAmount, c.amount);
    EXPECT_EQ(t.revealMode, c.mode);
    EXPECT_EQ(t.revealParam, c.param);
    EXPECT_EQ(t.patternKind, c.kind);
    EXPECT_EQ(t.patternScale, c.scale);
  }
}

TEST_F(WidgetApiTest, FillAndLayerTablesReachTheTextObject)
{
  UIText& t = *label->mFrame.text;
  const Colori white(255, 255, 255, 255);
  // bottom is what turns the gradient on; without along it runs in direction 0.
  Run("t.fill = {bottom = Color(1, 0, 0, 1)}");
  EXPECT_TRUE(t.fill);
  EXPECT_EQ(t.fillColor2, Colori(255, 0, 0, 255));
  EXPECT_EQ(t.fillAlong, 0u);
  // Colours may also be given as Vec3 or Vec4. top is written to the text's ordinary colour, so it
  // has no field of its own.
  Run("t.fill = {top = Vec3(0, 0, 1), bottom = Vec4(0, 1, 0, 1), along = 'x'}");
  EXPECT_EQ(t.color, Colori(0, 0, 255, 255));
  EXPECT_EQ(t.fillColor2, Colori(0, 255, 0, 255));
  EXPECT_EQ(t.fillAlong, 1u);
  // With top alone there is nothing to blend to: the gradient is switched off and the second
  // colour returns to white, while the ordinary colour still changes.
  Run("t.fill = {top = Color(1, 0, 0, 1)}");
  EXPECT_EQ(t.color, Colori(255, 0, 0, 255));
  EXPECT_FALSE(t.fill);
  EXPECT_EQ(t.fillColor2, white);
  // nil removes the gradient that the statement before it has just set, so the two checks do not
  // pass merely because it was already off.
  Run("t.fill = {bottom = Color(1, 0, 0, 1)}; t.fill = nil");
  EXPECT_FALSE(t.fill);
  EXPECT_EQ(t.fillAlong, 0u);

  // The first entry sets every field. The second gives d as a string and off as a plain number,
  // which, unlike the offset properties, a layer does not accept.
  Run("t.layers = {{d = 1, soft = 2, hollow = 0.5, off = Vec2(1, 2), color = Color(1, 0, 0, 1),"
      " colorBottom = Vec3(0, 1, 0), along = 'x'}, {d = 'thick', off = 3, along = 'x'}}");
  ASSERT_EQ(t.layers.size(), 2u);
  EXPECT_EQ(t.layers[0], (UITextLayer{1.0f, 2.0f, 0.5f, Vec2f(1.0f, 2.0f), Colori(255, 0, 0, 255),
                                      Colori(0, 255, 0, 255), true, 1}));
  EXPECT_EQ(t.layers[1], UITextLayer{}); // wrong field types fall back; along needs colorBottom
  Run("t.layers = nil");
  EXPECT_TRUE(t.layers.empty());
  // A long list is cut at the limit without an error.
  Run("local many = {} for i = 1, 1000 do many[i] = {d = i} end t.layers = many");
  EXPECT_EQ(t.layers.size(), kMaxTextLayers);
}

TEST_F(WidgetApiTest, TreeMembers)
{
  // Completes the tree: the window holds panel and a Vectorbox; panel holds label, second and
  // inner; inner holds a further widget also named label.
  Label* second = panel->AddChild<Label>();
  second->mName = "second";
  Panel* inner = panel->AddChild<Panel>();
  inner->mName = "inner";
  Label* deep = inner->AddChild<Label>();
  deep->mName = "label"; // same name as the direct child, one level deeper
  Vectorbox* vector = window->AddChild<Vectorbox>();
  vector->AddChild<Label>();
  vector->AddChild<Label>();
  Bind("v", vector);
  Bind("d", deep);
  // A search by name goes below the receiver and does not include it, and the direct child wins
  // over the deeper one of the same name. prev and next follow the tree from top to bottom:
  // label's prev is its parent, and the last widget inside inner goes on to the Vectorbox. A
  // compound widget counts its parts in childCount but does not list them as children, so next
  // does not enter it.
  static const std::pair<const char*, const char*> reads[] = {
    {"w.parent", "Window"},
    {"w.window.id == win.id", "true"},
    {"d.window.id == win.id", "true"},
    {"win.window.id == win.id", "true"},
    {"win.parent", "nil"},
    {"#w.children", "3"},
    {"w.children[2].name", "second"},
    {"w.childCount", "3"},
    {"w:WidgetByName('label').id == t.id", "true"},
    {"w:WidgetByName('panel')", "nil"},
    {"w:WidgetByName('nothing')", "nil"},
    {"d:WidgetByName('label')", "nil"},
    {"t.prev.name", "panel"},
    {"t.next.name", "second"},
    {"d.next.type", "Vectorbox"},
    {"v.next", "nil"},
    {"w.children[3].siblingIndex", "3"},
    {"win.siblingIndex", "1"},
    {"v.childCount", "5"}, // its boxes i0, sp1 and i1 and the two labels
    {"v.hasChildren", "false"},
    {"#v.children", "0"},
    {"v.isContainer", "false"},
    {"w.isContainer", "true"},
    {"t.isContainer", "false"},
    {"w.isWindow", "false"},
    {"win.isWindow", "true"},
    {"w.hasChildren", "true"},
    {"w.type .. ' ' .. t.type .. ' ' .. win.type", "Panel Label Window"},
  };
  for (const auto& [expr, value] : reads) EXPECT_EQ(Eval(expr), value) << expr;

  Run("d.name = 'deep'");
  EXPECT_EQ(Eval("d.next.type"), "Vectorbox");
  // siblingIndex counts from 1, while GetChildIndex and mChildren count from 0.
  Run("w.children[3].siblingIndex = 1");
  EXPECT_EQ(panel->mChildren[0].get(), inner);
  // The frames form a second list beside the widgets and have to be moved with them, or layout
  // would keep the old order.
  EXPECT_EQ(panel->mFrame.children[0], &inner->mFrame);
  // 0 and 4 lie outside the three places and must not raise an error. The last assignment decides,
  // so script place 2 is index 1 here.
  Run("t.siblingIndex = 0; t.siblingIndex = 4; t.siblingIndex = 2");
  EXPECT_EQ(panel->GetChildIndex(label), 1);
  EXPECT_EQ(Eval("w.children[1].name .. w.children[2].name .. w.children[3].name"), "innerlabelsecond");
  // The window has no parent to be ordered in; the assignment must simply pass without an error.
  Run("win.siblingIndex = 3");
  // A part of a compound widget keeps its place.
  Widget* part = vector->mChildren[2].get();
  Bind("vp", part);
  Run("vp.siblingIndex = 1");
  // Index 2 is the second box, after i0 and sp1. Moving it would break the order of boxes and
  // spacers that the Vectorbox builds.
  EXPECT_EQ(vector->GetChildIndex(part), 2);
}

TEST_F(WidgetApiTest, EventProperties)
{
  // Assigning onPress again replaces its entry where it stands, so there are two entries after
  // three assignments and onPress is still the first.
  Run("w.onPress = 'Go'; w.onHover = 'Over'; w.onPress = 'Again'");
  ASSERT_EQ(panel->mLuaEvents.size(), 2u);
  EXPECT_EQ(panel->mLuaEvents[0], (WidgetLuaEvent{7, "Again"}));
  // An empty name removes the entry instead of storing an empty one, and the property then reads
  // as an empty string.
  Run("w.onPress = ''");
  ASSERT_EQ(panel->mLuaEvents.size(), 1u);
  EXPECT_EQ(Eval("w.onPress"), "");
  // Functions are kept in a list apart from the names. The getter must return the same function
  // that was assigned, since Lua compares functions by identity.
  Run("f = function() end; w.onPressEx = f; w.onRightPressEx = f; w.onDragSessionEx = f; assert(w.onPressEx == f)");
  EXPECT_EQ(panel->mEventsEx.size(), 3u);
  // nil removes just the one event; the other two keep their reference to f even after the global
  // is cleared.
  Run("w.onPressEx = nil; assert(w.onPressEx == nil and w.onRightPressEx == f); f = nil");
  EXPECT_EQ(panel->mEventsEx.size(), 2u);
  // A table with a __call metamethod is accepted as a handler just like a function.
  Run("local calls = {} w.onKeyDownEx = setmetatable({}, {__call = function() end})");
  EXPECT_EQ(panel->mEventsEx.size(), 3u);
}

TEST_F(WidgetApiTest, DestroyedWidgetAnswersOnlyItsIdentity)
{
  panel->RemoveChild(label); // the script object keeps the record alive
  // These can still be read on a destroyed widget. The exemption covers reading only:
  // dragHighlight is writable, and the write further down must be refused.
  const std::set<std::string> exempt = {"type", "id", "isDestroyed", "dragHighlight"};
  const std::set<std::string> writeOnly = {"sizing", "mp", "fx", "fill"};
  const LuaDocClass doc = Doc("Widget");
  for (const LuaDocProperty& p : doc.properties) {
    const std::string name = LuaDocClass::CompileDefinition(p.definition)[0];
    SCOPED_TRACE(name);
    // Written as an assignment because Lua does not allow a bare expression as a statement.
    const std::string read = Error("x = t." + name);
    if (exempt.count(name)) EXPECT_EQ(read, "");
    else if (writeOnly.count(name)) EXPECT_EQ(read, "sol: cannot read from a writeonly property");
    else EXPECT_EQ(read, "Object is destroyed");
    if (Contains(p.definition, ": readonly")) continue;
    // A value of the right kind, so the destroyed test is what refuses it.
    const std::string value = writeOnly.count(name) ? (name == "sizing" ? "'px'" : "{}") : "w." + name;
    EXPECT_EQ(Error("x = " + value + "; t." + name + " = x"), "Object is destroyed");
  }
  EXPECT_EQ(Eval("t.type .. tostring(t.isDestroyed) .. tostring(t.dragHighlight)"), "Labeltruetrue");
  // The two methods differ here: the search answers nil, as if nothing was found, while Set raises
  // the error.
  EXPECT_EQ(Eval("t:WidgetByName('x')"), "nil");
  EXPECT_EQ(Error("t:Set({})"), "Object is destroyed");
}

TEST_F(WidgetApiTest, BaseClassReceiverAndSet)
{
  // The rows run in order: the one calling Set changes name, visible and gap, and the next one
  // reads them back. Set returns the widget it was called on, so calls can be chained, and the
  // result keeps its own type, Label, not the base class.
  static const std::pair<const char*, const char*> reads[] = {
    {"getmetatable(t).ketypestr", "Label"},
    {"Widget.ketype .. ' ' .. Window.ketype .. ' ' .. InterpEdit.ketype", "300 302 336"},
    {"rawequal(Widget.WidgetByName, nil)", "false"},
    {"Widget.WidgetByName(w, 'label').id == t.id", "true"},
    {"win:WidgetByName('label').id == t.id", "true"},
    {"w:Set({name = 'set', visible = false, gap = 2}).id == w.id", "true"},
    {"w.name .. tostring(w.visible) .. fmt(w.gap)", "setfalse2 2"},
    {"t:Set({}).type", "Label"},
  };
  for (const auto& [expr, value] : reads) EXPECT_EQ(Eval(expr), value) << expr;
  const std::string receiver = "sol: received nil for 'self' argument (use ':' for accessing member functions, make "
                               "sure member variables are preceeded by the actual object with '.' syntax)";
  // Calling with '.' puts the first argument in the receiver's place. A string, a table or a Vec2
  // there is reported with the same text as nil, because none of them is a widget.
  for (const char* code : {"w.WidgetByName('label')", "Widget.WidgetByName(nil, 'x')", "w.Set({})",
                           "Widget.Set(Vec2(1, 1), {})"}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(Error(code), receiver);
  }
  EXPECT_TRUE(Contains(Error("for k in pairs(w) do end"), "it is not recognized as a container"));
}

TEST_F(WidgetApiTest, DocumentationRecords)
{
  // The check returns its findings as a list; comparing it with an empty one makes a failure print
  // the entries.
  EXPECT_EQ(CheckBindingDocs(state), std::vector<std::string>{});
  const LuaDocClass button = Doc("Button");
  EXPECT_EQ(button.name, "Button");
  EXPECT_TRUE(button.onServer && button.onClient && !button.isDeprecated);
  ASSERT_EQ(button.properties.size(), 110u);
  // Order matters: the first and the last common entry are used below to recognise widget records.
  EXPECT_EQ(button.properties.front().definition, "type : string : readonly");
  EXPECT_EQ(button.properties.back().definition, "onDragEnd : string");
  ASSERT_EQ(button.functions.size(), 2u);
  EXPECT_EQ(button.functions[0].name, "Set");
  EXPECT_EQ(button.functions[0].params, std::vector<std::string>{"properties : table"});
  // Set is documented as returning the class itself, WidgetByName as returning the base type,
  // since the widget found can be of any class.
  EXPECT_EQ(button.functions[0].returns, std::vector<std::string>{"Button"});
  EXPECT_EQ(button.functions[1].name, "WidgetByName");
  EXPECT_EQ(button.functions[1].returns, std::vector<std::string>{"Widget"});

  // Each registered widget class's record starts with the common entries.
  std::set<std::string> classes;
  for (const LuaDocClass& c : LuaDocClass::ClassList()) {
    // Skips records that are not widgets. The size is tested first, which keeps both this access
    // and the one to index 109 within bounds.
    if (c.properties.size() < 110 || c.properties[0].definition != "type : string : readonly") continue;
    classes.insert(c.name);
    // The common entries fill indexes 0 to 109; anything a class adds has to come after them.
    EXPECT_EQ(c.properties[109].definition, "onDragEnd : string") << c.name;
    EXPECT_EQ(c.functions[0].returns, std::vector<std::string>{c.name});
  }
  // A new widget class changes this number.
  EXPECT_EQ(classes.size(), 16u);

  // Looks a description up by property name. An unknown name gives an empty string, so a renamed
  // property fails the comparison instead of being passed over.
  auto sentence = [&](const std::string& name) {
    for (const LuaDocProperty& p : button.properties)
      if (LuaDocClass::CompileDefinition(p.definition)[0] == name) return p.description;
    return std::string();
  };
  // The exported sentences scripts' authors read, word for word.
  const struct
  {
    const char* name;
    const char* sentence;
  } kSentences[] = {
    {"type", "Widget type name (e.g. 'Button', 'Panel')."},
    {"isDestroyed", "True if the widget has been destroyed. Safe to read on a dead widget (every other property throws)."},
    {"tooltip", "Tooltip text shown after hovering for one second. Empty string disables the tooltip."},
    {"tooltipTitle", "Optional tooltip title line, shown bold and slightly larger above the tooltip text (which renders gray when a title is set)."},
    {"sizing", "Write-only shorthand for sizingX/Y: '%', 'px', 'bc', 'r', or two values like 'px, %'."},
    {"sizingX", "Horizontal sizing mode: '%' = percent, 'px' = units, 'bc' = by content, 'r'/'ratio' = ratio of the other axis (uses the size value as a percent)."},
    {"posType", "Position mode: 'fixed', '%', or 'inline'."},
    {"sizePx", "Computed rendered size in screen pixels (post-layout, pixel-snapped). size/sizing are the inputs; this is what layout produced. Reflects the last layout pass - reads 0 before a new widget's first layout."},
    {"overflow", "Overflow mode: 'Hidden' (default, children past the row edge are clipped) or 'Wrap' (children flow-wrap to the next line, CSS flex-wrap)."},
    {"endLine", "If true, forces a line break after this widget in flow layout."},
    {"paddingMode", "Padding inheritance: 'Default', 'Inherit', 'Override'."},
    {"roundCorners", "Bitmask of which corners round when rounding>0: TL=1, TR=2, BR=4, BL=8 (default 15=all, 0=none). Combine for sides: left=9, right=6, top=3, bottom=12. On/off only — every rounded corner shares the same radius (no per-corner radius). For segmented controls / grouped buttons / flat-edge cards."},
    {"glyphFade", "If false, this widget's icon/glyph colour changes are instant (no hover/state fade). Default true. Set false on dense list/tree rows to avoid fade lag while scrubbing."},
    {"gap", "Spacing inserted between this widget's children (x = between siblings in a line, y = between lines). Accounts for % sizing."},
    {"scale", "Paint-time scale of this widget and its whole subtree, pivoting on scaleOrigin. Does NOT affect layout (see translate). Text is MTSDF so it stays sharp at any scale. Clicks follow the scale. Default (1,1)."},
    {"scaleOrigin", "Pivot for scale, normalised inside the widget's rect: (0.5,0.5) = centre (default), (0,0) = top-left, (1,1) = bottom-right."},
    {"opacity", "0..1 paint-time opacity for this widget and its whole subtree, multiplied into every colour at composite time. Inherits multiplicatively through nested widgets. Default 1."},
    {"alignItems", "Cross-axis alignment of children (flexbox align-items): 'start'|'center'|'end'|'stretch'. Default 'start'."},
    {"alignSelf", "This child's own cross-axis override (flexbox align-self): 'auto'|'start'|'center'|'end'|'stretch'. Default 'auto' = use parent's alignItems."},
    {"justifyContent", "Main-axis distribution of children (flexbox justify-content): 'start'|'center'|'end'|'space-between'|'space-around'. Default 'start'."},
    {"mp", "Write-only: sets both margin and padding to the same value."},
    {"cursor", "Runtime mouse cursor override: 'auto' (widget default), 'ew-resize', or 'ns-resize'. Kept while the widget is pressed, including outside its bounds."},
    {"borderColor", "Border color. Decides whether an outline is drawn at all; borderWidth only sets how thick."},
    {"fontSize", "Font size override; 0 = use theme default."},
    {"textAlign", "Text alignment: x 0=left 0.5=center 1=right, y 0=top 0.5=center 1=bottom."},
    {"outlineWidth", "Outline thickness in SCREEN pixels (not logical units - don't divide by UI Scale). Default 2; capped at half the font's SDF range."},
    {"outline2Width", "Width of the second (outer) outline ring in screen px; 0 = no second ring (default). Drawn behind the first, so make it wider than outlineWidth for a double-outline look."},
    {"shadowColor", "Shadow colour. Default black at ~63% alpha."},
    {"shadowOffset", "Shadow offset in SCREEN pixels (not logical units). Default (2,2)."},
    {"shadowSoftness", "Shadow fade reach in SCREEN pixels outside the glyph edge. Default 2; 0 = a hard offset copy."},
    {"weight", "Fill edge dilation in SCREEN pixels: positive = bolder, negative = thinner. Default 0. Faux-bold/thin without swapping the font face."},
    {"fill", "Write-only 2-color fill gradient: { top=Color, bottom=Color, along='y'|'x' }."},
    {"pixelSnap", "Whether this widget's layout is snapped to whole pixels. Default true; set false on smoothly animated widgets so sub-pixel motion doesn't jitter."},
    {"ellipsis", "Truncate overflowing single-line text with '...'. Default true; false lets the text overflow freely."},
    {"intVar", "General-purpose integer tag for Lua use."},
    {"onDragOverEx", "Lua function called when another widget is dragged over this one. var/varList = the dragged payload(s), pos = position within the widget (0..1). Return false to reject the drop; anything else accepts."},
    {"onPress", "Name of the window-script function called when the widget is clicked (use onPressEx to assign a Lua function directly)."},
  };
  for (const auto& c : kSentences) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sentence(c.name), c.sentence);
  }
  // Only one quoted key name is looked for here, not the whole sentence.
  EXPECT_TRUE(Contains(sentence("onKeyDownEx"), "\"Return\""));
}

} // namespace
} // namespace ke::ui
