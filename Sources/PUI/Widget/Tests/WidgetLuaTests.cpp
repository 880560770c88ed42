/*
 * Checks from Lua scripts that the widget bindings match their documentation and that a script
 * object stays usable, in a restricted way, after its widget is destroyed. The fixture registers
 * the types in a new state, then builds a window with one label. The tests publish that label as
 * the global w and run snippets through Error, where an empty string means success.
 */
#include "Core/KEType.h"
#include "Core/Script/LuaBind.h"
#include "Core/KEType.h"
#include "Core/Script/LuaDoc.h"
#include "PUI/Widget/UITypes.h"
#include "PUI/Widget/Widget.h"
#include "WidgetTestUtil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ke::ui {
namespace {

class WidgetLuaTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { test::RegisterTypesOnce(); }
  void SetUp() override
  {
    lb::OpenLibraries(state, {lb::Lib::Base, lb::Lib::String});
    LuaDocClass::LuaDocBegin();
    // Named by the Window documentation; the studio registers them with the core classes.
    LuaDocClass("Asset", true, true, false).Register(state);
    LuaDocClass("Vec2", true, true, false).Register(state);
    LuaDocClass("Color", true, true, false).Register(state);
    for (const char* name : {"Range", "Vec3", "Vec4", "Vec2i", "Vec3i", "Vec4i"})
      LuaDocClass(name, true, true, false).Register(state);
    LuaRegEnum(state, KETYPE_UIPropertyMode);
    LuaRegWidgetTypes(state, true);
    LuaRegEnum(state, KETYPE_UISliderType); // named by the Slider, added after it as the UI does
    LuaDocClass::LuaDocEnd();
    window = test::MakeWindow();
    label = window->AddChild<Label>();
    label->mName = "caption";
  }
  void TearDown() override
  {
    // Dropping the global and collecting lets the script object go while the state is still open
    // and before the window is destroyed.
    state.Globals().Set("w", lb::Object());
    lb::RunText(state, "collectgarbage()", "test", lb::Object());
    if (window) test::DestroyTop(*window);
    LuaDocClass::LuaDocBegin();
  }
  // A failed assert in the snippet comes back as text too, so script checks are compared with ""
  // and expected failures are searched for their message.
  std::string Error(const char* code)
  {
    lb::ProtectedResult r = lb::RunText(state, code, "test", lb::Object());
    return r.Valid() ? "" : r.ErrorMessage();
  }

  lb::State state;
  std::shared_ptr<test::CountingWindow> window;
  // Owned by the window: after RemoveChild it stays valid only while something else, such as a
  // script object, holds the widget.
  Label* label = nullptr;
};

TEST_F(WidgetLuaTest, EveryClassIsBoundAsDocumented)
{
  EXPECT_EQ(CheckBindingDocs(state), std::vector<std::string>{});
  state.Globals().Set("w", label->GetSelfIntoLuaObj(state));
  EXPECT_EQ(Error("assert(getmetatable(w).ketype == 307 and getmetatable(w).ketypestr == 'Label' and w.type == 'Label')\n"
                  "assert(Widget.ketype == 300 and Window.ketypestr == 'Window' and InterpEdit.ketype == 336)\n"
                  "assert(w.name == 'caption' and not w.isDestroyed and w.id > 0)\n"
                  "w.name = 'renamed'; w.intVar = 9; w.onPress = 'Go'"),
            "");
  // The script's writes are read back from the C++ fields; assigning onPress leaves one binding
  // that stores the function's name.
  EXPECT_EQ(label->mName, "renamed");
  EXPECT_EQ(label->mIntVar, 9);
  ASSERT_EQ(label->mLuaEvents.size(), 1u);
  EXPECT_EQ(label->mLuaEvents[0].function, "Go");
}

TEST_F(WidgetLuaTest, DestroyedWidgetRefusesMembersButItsIdentity)
{
  state.Globals().Set("w", label->GetSelfIntoLuaObj(state));
  window->RemoveChild(label); // the script object keeps the record alive
  EXPECT_EQ(Error("assert(w.isDestroyed and w.type == 'Label' and w.id > 0)"), "");
  // Reads and writes are both tried, since a getter and its setter can refuse separately.
  for (const char* code : {"return w.name", "w.name = 'x'", "return w.visible",
                           "w.visible = false", "return w.enabled", "w.enabled = true", "return w.intVar",
                           "w.intVar = 1", "w.onPress = 'F'"}) {
    SCOPED_TRACE(code);
    EXPECT_NE(Error(code).find("Object is destroyed"), std::string::npos) << Error(code);
  }
}

} // namespace
} // namespace ke::ui
