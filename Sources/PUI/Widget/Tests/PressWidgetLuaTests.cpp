// The script types of Button, ButtonPanel, Header and Checkbox: their documentation, the
// Header's colour and event-function members, and the destroyed-widget table.
#include "PressWidgetTestUtil.h"

namespace ke::ui {
namespace {

using namespace test;

// One live widget of each class sits in the window, reachable from script by a one-letter global
// and from C++ by the pointer of the same name. A test can therefore write through script and
// check the frames directly. The pointers are borrowed; the window holds the widgets.
class PressLuaTest : public PressWidgetTest
{
protected:
  void SetUp() override
  {
    PressWidgetTest::SetUp();
    b = Add<Button>(window.get(), "b");
    p = Add<ButtonPanel>(window.get(), "p");
    h = Add<Header>(window.get(), "h");
    c = Add<Checkbox>(window.get(), "c");
    Global("b", b);
    Global("p", p);
    Global("h", h);
    Global("c", c);
  }
  void TearDown() override
  {
    // The globals are overwritten before the base tears down, so that none of the four names still
    // refers to a widget by then.
    for (const char* g : {"b", "p", "h", "c"}) state.Globals().Set(g, lb::Object());
    PressWidgetTest::TearDown();
  }
  Button* b = nullptr;
  ButtonPanel* p = nullptr;
  Header* h = nullptr;
  Checkbox* c = nullptr;
};

TEST_F(PressLuaTest, TypesSitOnTheWidgetBaseAndMatchTheirDocumentation)
{
  // Comparing with an empty list, rather than testing a flag, makes a failure print the entries
  // that do not match.
  EXPECT_EQ(CheckBindingDocs(state), std::vector<std::string>{});
  // Error gives back the message of a failed script and "" for one that ran through, so a failing
  // Lua assert shows up here as text. The ketype numbers are the same ids that open the classes'
  // saved records.
  EXPECT_EQ(Error("assert(getmetatable(b).ketype == 301 and b.type == 'Button')\n"
                  "assert(getmetatable(p).ketype == 312 and p.type == 'ButtonPanel')\n"
                  "assert(getmetatable(h).ketype == 304 and h.type == 'Header')\n"
                  "assert(getmetatable(c).ketype == 305 and c.type == 'Checkbox')\n"
                  "b.name = 'x'; h.visible = false; assert(b.name == 'x' and not h.visible)"),
            "");
}

TEST_F(PressLuaTest, HeaderMembers)
{
  // The default values are asserted before the first write in the same script; moving an
  // assignment up would make those checks meaningless.
  EXPECT_EQ(Error("assert(h.text == 'Header' and not h.collapsed and not h.border and h.headerHeight == 30)\n"
                  "assert(not h.showSwitch and not h.switchValue and h.buttonIcon == '')\n"
                  "assert(h.onSwitchChangeEx == nil and h.onButtonPressEx == nil)\n"
                  "h.text = 'Options'; h.collapsed = true; h.border = true; h.showSwitch = true\n"
                  "h.buttonIcon = 'gear'\n"
                  "assert(h.text == 'Options' and h.collapsed and h.border and h.showSwitch and h.buttonIcon == 'gear')"),
            "");
  // The writes must reach the frames as well as the fields: collapsed turns the arrow to the right
  // and showSwitch brings the switch into view.
  EXPECT_EQ(GlyphOf(h->mArrowFrame), "arrow right");
  EXPECT_TRUE(h->mSwitchFrame->visible);
  // Colours: a Color, Vec4 or Vec3, in 8 bits; the hover colour shows at the next hover.
  const struct
  {
    const char* code;
    // Both colours are checked after each row, and the rows build on one another. Setting
    // headerColor also replaces the hover colour, while setting headerHoverColor leaves the header
    // at the green of the row before. Alpha 0.5 is 127.5 of 255 and is stored as 128; a Vec3 has
    // no alpha and gets 255.
    Colori header, hover;
  } colours[] = {
    {"h.headerColor = Color(1, 0, 0, 1)", {255, 0, 0, 255}, {255, 0, 0, 255}},
    {"h.headerColor = Vec4(0, 1, 0, 0.5)", {0, 255, 0, 128}, {0, 255, 0, 128}},
    {"h.headerHoverColor = Vec3(0, 0, 1)", {0, 255, 0, 128}, {0, 0, 255, 255}},
  };
  for (const auto& k : colours) {
    SCOPED_TRACE(k.code);
    EXPECT_EQ(Error(k.code), "");
    EXPECT_EQ(h->HeaderColor(), k.header);
    EXPECT_EQ(h->HoverColor(), k.hover);
    EXPECT_EQ(h->mBarFrame->glyphColor, k.header);
    EXPECT_EQ(h->mFrame.borderColor, k.header); // the border is on
  }
  EXPECT_EQ(Error("local k = h.headerHoverColor; assert(k.b == 1 and k.r == 0)"), "");
  // Nil is refused like any other wrong type; it does not bring back a default colour.
  EXPECT_EQ(Error("h.headerColor = 5"), "expected Color, Vec4 or Vec3");
  EXPECT_EQ(Error("h.headerColor = nil"), "expected Color, Vec4 or Vec3");

  // Event functions: read back, called on the user's action, refused when not functions.
  EXPECT_EQ(Error("h.onSwitchChangeEx = function(w, v) note('switch ' .. tostring(v)) end\n"
                  "h.onButtonPressEx = function(w) note('button ' .. w.name) end\n"
                  "assert(type(h.onSwitchChangeEx) == 'function' and type(h.onButtonPressEx) == 'function')"),
            "");
  // The switch was off, so the first click reports true. Its handler receives the widget and the
  // new value, the button's handler the widget alone.
  Click(h, h->mSwitchFrame);
  Click(h, h->mIconFrame);
  EXPECT_EQ(TakeLog(), (Strings{"switch true", "button h"}));
  EXPECT_NE(Error("h.onButtonPressEx = 5"), "");
}

TEST_F(PressLuaTest, DestroyedWidgetsRefuseEveryMember)
{
  // The casts give the list one element type. After this loop the C++ pointers must not be used,
  // so the rest of the test goes through the script globals.
  for (Widget* w : {static_cast<Widget*>(b), static_cast<Widget*>(p), static_cast<Widget*>(h),
                    static_cast<Widget*>(c)})
    window->RemoveChild(w);
  EXPECT_EQ(Error("assert(b.isDestroyed and p.isDestroyed and h.isDestroyed and c.isDestroyed)"), "");
  // Some rows assign odd values such as 'Bogus' or nil and must still get the destroyed text, so
  // the check on the widget has to come before any check on the value.
  const char* refused[] = {
    "return b.text", "b.text = 'x'", "return b.multiLine", "b.multiLine = true", "return b.buttonType",
    "b.buttonType = 'Gray'", "b.buttonType = 3", "return b.value", "b.value = true", "b.value = nil",
    "return b.icon", "b.icon = 'x'", "return b.icon2", "b.icon2 = 'x'", "return b.iconMargin",
    "b.iconMargin = 2", "return b.iconSize", "b.iconSize = 2", "return b.closeWindow", "b.closeWindow = true",
    "return p.buttonType", "p.buttonType = 'Bogus'", "return p.value", "p.value = true",
    "return h.text", "h.text = 'x'", "return h.collapsed", "h.collapsed = true", "return h.border",
    "h.border = true", "return h.headerHeight", "h.headerHeight = 40", "return h.headerColor",
    "h.headerColor = Color(1, 1, 1, 1)", "return h.headerHoverColor", "h.headerHoverColor = Color(1, 1, 1, 1)",
    "return h.showSwitch", "h.showSwitch = true", "return h.switchValue", "h.switchValue = true",
    "return h.onSwitchChangeEx", "h.onSwitchChangeEx = function() end", "return h.buttonIcon",
    "h.buttonIcon = 'x'", "return h.onButtonPressEx", "h.onButtonPressEx = function() end",
    "return c.text", "c.text = 'x'", "return c.value", "c.value = true", "return c.checkboxType",
    "c.checkboxType = 'Switch'", "c.checkboxType = 1", "return c.switchHeight", "c.switchHeight = 40",
  };
  for (const char* code : refused) {
    SCOPED_TRACE(code);
    EXPECT_EQ(Error(code), "Object is destroyed");
  }
}

} // namespace
} // namespace ke::ui
