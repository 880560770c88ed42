// The key tables and UISize on a script state: aliases on either side, SDL's key names,
// the three key sets of one event pass, and the refused writes and names.
#include "PUI/Widget/UIKeys.h"

#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"
#include "Core/UI/Input.h"

#include "WidgetTestUtil.h"

#include <gtest/gtest.h>

#include <set>

namespace ke::ui {
namespace {

constexpr uint32_t kLeftCtrl = 0x400000E0u, kRightCtrl = 0x400000E4u, kRightShift = 0x400000E5u;
constexpr uint32_t kLeftAlt = 0x400000E2u, kEscape = 0x1Bu, kReturn = 0x0Du, kA = 'a';

class UIKeysTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { test::RegisterTypesOnce(); }
  void SetUp() override
  {
    lb::OpenLibraries(state, {lb::Lib::Base, lb::Lib::String});
    LuaDocClass::LuaDocBegin();
    LuaDocClass("UISizeType", true, true, false).Register(state);
    RegLuaKeyTypes(state, true);
    LuaDocClass::LuaDocEnd();
    state.Globals().Set("Key", UIKey{});
    state.Globals().Set("KeyDown", UIKeyDown{});
    state.Globals().Set("KeyUp", UIKeyUp{});
    state.Globals().Set("a", UISize{});
    state.Globals().Set("b", UISize{});
    Clear();
  }
  void TearDown() override
  {
    Clear();
    LuaDocClass::LuaDocBegin();
  }
  static void Clear()
  {
    Input& in = Input::Get();
    in.mUIKeysDown.clear();
    in.mUIKeysPressed.clear();
    in.mUIKeysReleased.clear();
  }
  std::string Eval(const std::string& code)
  {
    lb::ProtectedResult r = lb::RunText(state, "return tostring(" + code + ")", "test", lb::Object());
    if (!r.Valid()) return "error: " + r.ErrorMessage();
    return lua_tostring(state, r.Index());
  }

  lb::State state;
};

TEST_F(UIKeysTest, FieldsAnswerFromTheirKeySet)
{
  struct Case {
    std::set<uint32_t> held, pressed, released;
    const char* code;
    const char* expected;
  } cases[] = {
    // Aliases take either side; the SDL names stay exact.
    {{kRightCtrl}, {}, {}, "Key.Ctrl", "true"},
    {{kRightCtrl}, {}, {}, "Key['Left Ctrl']", "false"},
    {{kRightCtrl}, {}, {}, "Key['Right Ctrl']", "true"},
    {{kLeftCtrl}, {}, {}, "Key.Ctrl", "true"},
    {{kRightShift}, {}, {}, "Key.Shift", "true"},
    {{kLeftAlt}, {}, {}, "Key.Alt and not Key.Shift", "true"},
    // Lower-case "ctrl" is no alias: SDL's lookup names no such key.
    {{kLeftCtrl}, {}, {}, "Key.ctrl", "error: UIKey: Unknown key name: ctrl"},
    {{kReturn}, {}, {}, "Key.Return", "true"},
    {{}, {}, {}, "Key.Enter", "error: UIKey: Unknown key name: Enter"},
    {{}, {}, {}, "KeyDown.Enter", "error: UIKeyDown: Unknown key name: Enter"},
    {{kA}, {}, {}, "Key.a and Key.A", "true"},
    // A key that went down in this pass is in both the held and the pressed set; after
    // the rewind only held; once its key-up is taken only released.
    {{kEscape}, {kEscape}, {}, "Key.Escape and KeyDown.Escape and not KeyUp.Escape", "true"},
    {{kEscape}, {}, {}, "Key.Escape and not KeyDown.Escape", "true"},
    {{}, {}, {kEscape}, "KeyUp.Escape and not Key.Escape and not KeyDown.Escape", "true"},
    {{}, {kLeftCtrl}, {kRightShift}, "KeyDown.Ctrl and KeyUp.Shift and not Key.Ctrl", "true"},
  };
  Input& in = Input::Get();
  for (const Case& c : cases) {
    in.mUIKeysDown = c.held;
    in.mUIKeysPressed = c.pressed;
    in.mUIKeysReleased = c.released;
    EXPECT_EQ(Eval(c.code), c.expected) << c.code;
  }
}

TEST_F(UIKeysTest, TablesAreReadOnlyAndSizesCompareBothAxes)
{
  const struct {
    const char* code;
    const char* expected;
  } cases[] = {
    {"(function() KeyDown.Shift = true end)()", "error: UIKeyDown: can't set value"},
    {"(function() Key.A = 1 end)()", "error: UIKey: can't set value"},
    {"(function() KeyUp.Escape = false end)()", "error: UIKeyUp: can't set value"},
    {"Key.Shift", "false"},
    {"a == b", "true"},
    {"(function() a.x = 1 b.x = 1 return a == b end)()", "true"},
    {"(function() a.x = 1 b.x = 1 b.y = 3 return a == b end)()", "false"},
    {"(function() a.y = 2 return a.y end)()", "2"},
    {"pcall(function() a.x = 9 end)", "false"},
    {"a.x", "1"}, // the refused 9 left the earlier value
  };
  for (const auto& c : cases) EXPECT_EQ(Eval(c.code), c.expected) << c.code;
}

} // namespace
} // namespace ke::ui
