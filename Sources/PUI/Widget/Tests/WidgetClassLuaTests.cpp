// The script types of Label, Separator and Panel: members on the base "Widget", the
// integer labelType, the scale-mode names, the scroll members, ScrollYToWidget, and the
// destroyed-widget table (every member refuses but the Panel's texture members and the
// glyphScaleMode read).
#include "Core/AssetLink.h"
#include "Core/Math/Color.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaMath.h"
#include "Core/KEType.h"
#include "PUI/Theme.h"
#include "PUI/UIText.h"
#include "PUI/Widget/ScrollBars.h"
#include "PUI/Widget/UIFrameTexture.h"
#include "PUI/Widget/UITypes.h"
#include "PUI/Widget/Widget.h"
#include "WidgetTestUtil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ke::ui {
namespace {

// Checks that script code and the C++ widgets agree: a snippet uses a member through Lua, and the
// test compares the result with the widget's own fields or with an expected error. The fixture
// builds a fresh script state and a window with one child of each type, and publishes the children
// as the globals l, s and p. Snippets go through Error, which turns a failed assert or a refused
// write into text. Types are registered before the widgets become script objects, and those
// objects are dropped before the window is destroyed.
class WidgetClassLuaTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { test::RegisterTypesOnce(); }
  void SetUp() override
  {
    // The snippets need assert and getmetatable, and TearDown needs collectgarbage; all three come
    // from the base library.
    lb::OpenLibraries(state, {lb::Lib::Base, lb::Lib::String, lb::Lib::Math});
    LuaDocClass::LuaDocBegin();
    LuaDocClass("Asset", true, true, false).Register(state);
    LuaReg_Vec2(state);
    LuaReg_Vec3(state);
    LuaReg_Vec4(state);
    LuaReg_Color(state);
    AssetLink::LuaReg(state);
    LuaReg_Range(state);
    LuaRegEnum(state, KETYPE_UIPropertyMode);
    LuaRegWidgetTypes(state, true);
    LuaRegEnum(state, KETYPE_UISliderType); // named by the Slider, added after it as the UI does
    LuaDocClass::LuaDocEnd();
    window = test::MakeWindow();
    label = window->AddChild<Label>();
    sep = window->AddChild<Separator>();
    panel = window->AddChild<Panel>();
    // The globals are handles to children of the window, so script and test work on the same
    // widgets.
    state.Globals().Set("l", label->GetSelfIntoLuaObj(state));
    state.Globals().Set("s", sep->GetSelfIntoLuaObj(state));
    state.Globals().Set("p", panel->GetSelfIntoLuaObj(state));
  }
  void TearDown() override
  {
    // c and o are set by the scroll test alone; clearing a global that was never set does no harm.
    // After this loop none of these globals refers to a widget, so the collection below can
    // release the script objects while the window still stands.
    for (const char* g : {"l", "s", "p", "c", "o"}) state.Globals().Set(g, lb::Object());
    lb::RunText(state, "collectgarbage()", "test", lb::Object());
    // The window is null if SetUp stopped before making it.
    if (window) test::DestroyTop(*window);
    LuaDocClass::LuaDocBegin();
  }
  // Runs code as a chunk of its own and returns an empty string on success, otherwise the error
  // message. Locals end with the chunk, while globals and widget changes carry over to the next
  // call, so the order of calls within a test matters.
  std::string Error(const std::string& code)
  {
    lb::ProtectedResult r = lb::RunText(state, code, "test", lb::Object());
    return r.Valid() ? "" : r.ErrorMessage();
  }

  // Declared before window, so it is destroyed after it.
  lb::State state;
  std::shared_ptr<test::CountingWindow> window;
  // These three point at children of the window. The destroyed-widget test goes through the script
  // globals alone once it has removed them.
  Label* label = nullptr;
  Separator* sep = nullptr;
  Panel* panel = nullptr;
};

TEST_F(WidgetClassLuaTest, TypesSitOnTheWidgetBaseAndMatchTheirDocumentation)
{
  EXPECT_EQ(CheckBindingDocs(state), std::vector<std::string>{});
  // The ketype numbers are the same class ids that the binary records start with. Setting name on
  // each type shows that a base member is reached through the derived types.
  EXPECT_EQ(Error("assert(getmetatable(l).ketype == 307 and l.type == 'Label')\n"
                  "assert(getmetatable(s).ketype == 334 and s.type == 'Separator')\n"
                  "assert(getmetatable(p).ketype == 303 and p.type == 'Panel')\n"
                  "l.name = 'a'; s.name = 'b'; p.name = 'c'\n"
                  "assert(l.name == 'a' and s.name == 'b' and p.name == 'c')"),
            "");
}

TEST_F(WidgetClassLuaTest, LabelMembers)
{
  EXPECT_EQ(Error("assert(l.text == '' and l.labelType == 0 and not l.multiLine and l.maxWidth == 0 and not l.centerInkY)\n"
                  "l.text = 'Hi'; l.multiLine = true; l.maxWidth = 120; l.centerInkY = true\n"
                  "assert(l.text == 'Hi' and l.multiLine and l.maxWidth == 120 and l.centerInkY)"),
            "");
  // The write has to arrive in the frame's text object, not just in what the getter returns.
  EXPECT_EQ(label->mFrame.text->text, "Hi");
  // The rows run in order on one label: after 1 has set the theme colour, 0 must bring white back.
  // 263 is 256 + 7 and is stored as 7, coloured like 0; 257 is 256 + 1 and is stored as 1, so it
  // takes the theme colour again.
  const struct
  {
    const char* code;
    int stored;
    Colori colour;
  } types[] = {
    {"l.labelType = 1", 1, Theme::Get().TextLabel},
    {"l.labelType = 0", 0, Colori(255, 255, 255, 255)},
    {"l.labelType = 263", 7, Colori(255, 255, 255, 255)}, // the low eight bits, no range check
    {"l.labelType = 257", 1, Theme::Get().TextLabel},
  };
  for (const auto& c : types) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(Error(c.code), "");
    EXPECT_EQ(label->labelType, c.stored);
    EXPECT_EQ(label->mFrame.text->color, c.colour);
  }
  // The getter returns the stored 1, not the 257 written last. The two writes of a wrong type
  // below must raise an error and leave that 1 in place.
  EXPECT_EQ(Error("assert(l.labelType == 1)"), "");
  EXPECT_NE(Error("l.labelType = 'Label'"), "");
  EXPECT_NE(Error("l.labelType = nil"), "");
  EXPECT_EQ(label->labelType, 1);
}

TEST_F(WidgetClassLuaTest, PanelScaleModesBordersAndGlyph)
{
  EXPECT_EQ(Error("assert(p.textureScaleMode == 'Stretch' and p.glyphScaleMode == 'Fit' and p.borders == '')\n"
                  "p.textureScaleMode = 'FitHeight'; p.glyphScaleMode = 'FrameStretch'; p.borders = 'tlx'\n"
                  "p.glyph = 'cross'\n"
                  "assert(p.textureScaleMode == 'FitHeight' and p.glyphScaleMode == 'FrameStretch')\n"
                  "assert(p.borders == 'tlx' and p.glyph == 'cross')"),
            "");
  EXPECT_EQ(panel->mTextureScaleMode, static_cast<uint8_t>(UITextureScaleMode::FitHeight));
  EXPECT_EQ(panel->mTexture, nullptr); // a mode alone makes no texture record
  // Mode names are case-sensitive: 'Fit' and 'Stretch' are valid, and these differ from them in
  // case alone. The refused writes must leave both modes as the snippet above set them.
  EXPECT_EQ(Error("p.textureScaleMode = 'fit'"), "Panel::SetTextureScaleMode - invalid mode: fit");
  EXPECT_EQ(Error("p.glyphScaleMode = 'STRETCH'"), "Panel::SetGlyphScaleMode - invalid mode: STRETCH");
  EXPECT_EQ(panel->mTextureScaleMode, static_cast<uint8_t>(UITextureScaleMode::FitHeight));
  EXPECT_EQ(panel->mGlyphScaleMode, static_cast<uint8_t>(UITextureScaleMode::FrameStretch));

  // Without a glyph on the frame the colour goes to the texture record, which it makes.
  EXPECT_EQ(Error("local c = p.textureColor; assert(c.r == 0 and c.a == 0)\n"
                  "p.textureColor = Color(1, 0, 0, 1)\n"
                  "c = p.textureColor; assert(c.r == 1 and c.g == 0 and c.a == 1)"),
            "");
  ASSERT_NE(panel->mTexture, nullptr);
  // The mode was set before the record existed, so the new record has to pick it up from the
  // panel.
  EXPECT_EQ(panel->mTexture->scaleMode, static_cast<uint8_t>(UITextureScaleMode::FitHeight));
  EXPECT_EQ(Error("p.textureColor = 5"), "expected Color, Vec4 or Vec3");
  // Clearing an empty texture keeps the record and its tint.
  EXPECT_EQ(Error("p.texture = nil; assert(p.texture == nil)"), "");
  ASSERT_NE(panel->mTexture, nullptr);
  EXPECT_EQ(panel->mTexture->color, Colori(255, 0, 0, 255));
  // A bad value can fail at three points, each with its own text: 5 is no userdata, a LuaFile link
  // is a link to the wrong kind of asset, and a Label is userdata of another type.
  EXPECT_EQ(Error("p.texture = 5"), "value is not a userdata");
  EXPECT_EQ(Error("p.texture = AssetLink('LuaFile')"), "Panel::SetTexture - specified asset link is not a texture");
  EXPECT_EQ(Error("p.texture = AssetLink('Texture')"), ""); // the record's own empty link: no change
  EXPECT_EQ(panel->mTexture->texture.mType, KETYPE_Texture);
  EXPECT_EQ(Error("p.texture = l"), "value is a userdata but is not the correct unique usertype");
}

TEST_F(WidgetClassLuaTest, PanelScrollMembersFollowTheFlags)
{
  // With both flags off there are no scroll bars, so the write is dropped without an error and
  // both members read 0.
  EXPECT_EQ(Error("assert(p.scrollPosY == 0 and p.scrollSpaceY == 0)\n"
                  "p.scrollPosY = 50; assert(p.scrollPosY == 0)"),
            "");
  // scroll sets both axes at once, and the bars exist as soon as the write returns.
  EXPECT_EQ(Error("p.scroll = true; assert(p.scrollX and p.scrollY)"), "");
  ASSERT_NE(panel->mScrollBars, nullptr);
  EXPECT_EQ(panel->GetScrollBars(), panel->mScrollBars.get());
  // Turning one axis off keeps the bars for the other; they go when the second is turned off at
  // the end of the test.
  EXPECT_EQ(Error("p.scrollX = false"), "");
  ASSERT_NE(panel->mScrollBars, nullptr);
  EXPECT_FALSE(panel->mScrollBars->enabledX);
  EXPECT_TRUE(panel->mScrollBars->enabledY);

  // Offsets are clamped to [0, scrollSpaceY].
  panel->mScrollBars->maxOffset = Vec2f(0.0f, 80.0f);
  // The scroll space was set by hand above. 1e9 is brought down to 80 and -5 up to 0.
  EXPECT_EQ(Error("p.scrollPosY = 1e9; assert(p.scrollPosY == p.scrollSpaceY and p.scrollSpaceY == 80)\n"
                  "p.scrollPosY = -5; assert(p.scrollPosY == 0)"),
            "");
  // Three refusals: a value of the wrong type, a write to the read-only scrollSpaceY and a read of
  // the write-only scroll.
  EXPECT_NE(Error("p.scrollPosY = 'x'"), "");
  EXPECT_NE(Error("p.scrollSpaceY = 1"), "");
  EXPECT_NE(Error("return p.scroll"), "");

  EXPECT_EQ(Error("p.scrollY = false; assert(p.scrollPosY == 0)"), "");
  EXPECT_EQ(panel->mScrollBars, nullptr);
}

TEST_F(WidgetClassLuaTest, ScrollYToWidgetCentresAHiddenChildOnly)
{
  Label* near = panel->AddChild<Label>();
  Label* far = panel->AddChild<Label>();
  state.Globals().Set("c", far->GetSelfIntoLuaObj(state));
  EXPECT_EQ(Error("p:ScrollYToWidget(c)"), ""); // no scroll bars: nothing
  // Setting the field directly makes no bars, so UpdateScrollBars has to run before mScrollBars is
  // dereferenced below.
  panel->mScrollY = true;
  panel->UpdateScrollBars();
  ScrollBars& bars = *panel->mScrollBars;
  bars.maxOffset = Vec2f(0.0f, 500.0f);
  // The geometry is set by hand. The view is 100 high, near covers 10 to 30 and far covers 300 to
  // 320, outside the view while the offset is 0.
  panel->mFrame.pixelSize = Vec2f(100.0f, 100.0f);
  near->mFrame.relPos = Vec2f(0.0f, 10.0f);
  near->mFrame.pixelSize = Vec2f(50.0f, 20.0f);
  far->mFrame.relPos = Vec2f(0.0f, 300.0f);
  far->mFrame.pixelSize = Vec2f(50.0f, 20.0f);
  state.Globals().Set("o", near->GetSelfIntoLuaObj(state));
  EXPECT_EQ(Error("p:ScrollYToWidget(o)"), "");
  EXPECT_EQ(bars.offset.y, 0.0f); // fully visible: the view stays
  EXPECT_EQ(Error("p:ScrollYToWidget(c)"), "");
  // The middle of far is 300 + 10 = 310; less half the view, 50, that gives 260, which lies within
  // the scroll space of 500.
  EXPECT_EQ(bars.offset.y, 300.0f + 10.0f - 50.0f); // centred
  // Numbers, strings and nil are ignored without an error, but a table raises one.
  EXPECT_EQ(Error("p:ScrollYToWidget(5); p:ScrollYToWidget('x'); p:ScrollYToWidget(nil)"), "");
  EXPECT_EQ(Error("p:ScrollYToWidget({})"), "Panel::ScrollYToWidget: invalid widget");
  // Any widget is a widget: one outside the panel, or the panel itself, is measured the same
  // way, and the offset stays inside the scroll space.
  EXPECT_EQ(Error("p:ScrollYToWidget(s)"), "");
  EXPECT_EQ(Error("p:ScrollYToWidget(p)"), "");
  EXPECT_GE(bars.offset.y, 0.0f);
  EXPECT_LE(bars.offset.y, 500.0f);
}

TEST_F(WidgetClassLuaTest, DestroyedWidgetsRefuseEveryMemberButThePanelsTextureMembers)
{
  // The globals outlive the removal, so the script still holds objects whose widgets are gone.
  window->RemoveChild(label);
  window->RemoveChild(sep);
  window->RemoveChild(panel);
  EXPECT_EQ(Error("assert(l.isDestroyed and s.isDestroyed and p.isDestroyed)"), "");
  const char* refused[] = {
    "return l.text", "l.text = 'x'", "return l.labelType", "l.labelType = 1", "return l.multiLine",
    "l.multiLine = true", "return l.maxWidth", "l.maxWidth = 3", "return l.centerInkY", "l.centerInkY = true",
    "return s.name", "s.visible = false",
    "return p.scrollX", "p.scrollX = true", "return p.scrollY", "p.scrollY = true", "p.scroll = true",
    "return p.scrollPosY", "p.scrollPosY = 1", "return p.scrollSpaceY", "p:ScrollYToWidget(l)",
    "return p.borders", "p.borders = 'l'", "return p.glyph", "p.glyph = 'x'", "p.glyphScaleMode = 'Fit'",
  };
  for (const char* code : refused) {
    SCOPED_TRACE(code);
    // Looks for the shared phrase inside the message, so the text around it may differ. The second
    // call to Error reruns the snippet and happens just when the check fails.
    EXPECT_NE(Error(code).find("Object is destroyed"), std::string::npos) << Error(code);
  }
  // The order counts: the colour and the texture mode are written first and then read back, which
  // shows that these writes still take effect on a destroyed panel.
  const char* allowed[] = {
    "assert(p.texture == nil)", "p.texture = nil", "p.textureColor = Color(0, 1, 0, 1)",
    "assert(p.textureColor.g == 1)", "p.textureScaleMode = 'Fit'", "assert(p.textureScaleMode == 'Fit')",
    "assert(p.glyphScaleMode == 'Fit')",
  };
  for (const char* code : allowed) {
    SCOPED_TRACE(code);
    EXPECT_EQ(Error(code), "");
  }
}

} // namespace
} // namespace ke::ui
