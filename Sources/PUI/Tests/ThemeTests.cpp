/*
 * Checks the theme's default values, its scaling, and the round trip between its fields and a
 * named value map, then drives that map from Lua. A theme writes its fields into its Config with
 * StoreValueMap and reads them back with ApplyValueMap, so edits to the map reach the fields at
 * the apply step. The changed flag on the map is shared state: stores raise it, and the tests
 * clear it by hand before checking it again. The Lua tests share one Config between the script and
 * the C++ side.
 */
#include "PUI/Theme.h"

#include "Core/Script/LuaMath.h"
#include "Core/Script/AnyVar.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaTypeHandlers.h"
#include "Render/PreRender/Resources/Tests/MaterialFixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

namespace ke::ui {
namespace {

void EnsureTypes()
{
  static std::once_flag once;
  std::call_once(once, [] {
    // The same registration as the other suites of this binary, once per process.
    render::test::EnsureResourceTypes();
    KETypeFillLuaHandlers();
  });
}

TEST(Theme, DefaultsAndScaledValues)
{
  const Theme t;
  EXPECT_EQ(t.Scale, 1.0f);
  EXPECT_EQ(t.Margin, Vec2f(3, 3));
  EXPECT_EQ(t.MarginSeparator, Vec2f(0, 3));
  EXPECT_EQ(t.PaddingWindow, Vec2f(8, 8));
  EXPECT_EQ(t.PaddingText, Vec2f(6, 0));
  EXPECT_EQ(t.PaddingVectorbox, Vec2f(0, 3));
  EXPECT_EQ(t.Rounding, 6.0f);
  EXPECT_EQ(t.RoundingWindow, 14.0f);
  EXPECT_EQ(t.ScrollBarWidth, 16.0f);
  EXPECT_EQ(t.MenuItemFont, 0.95f);
  EXPECT_EQ(t.WindowBg, Colori(0x20, 0x2A, 0x33, 0xFF));
  EXPECT_EQ(t.ButtonBgHover, Colori(0x2C, 0x9B, 0xF6, 0xFF));
  EXPECT_EQ(t.ColorError, Colori(0xF0, 0x48, 0x31, 0xFF));
  EXPECT_EQ(t.InputBg, Colori(0, 0, 0, 0));
  EXPECT_EQ(t.CheckboxBg, Colori(0, 0, 0, 0));
  EXPECT_TRUE(t.GetConfig().values.empty());
  EXPECT_FALSE(t.GetConfig().changed);

  Theme scaled;
  scaled.PaddingText = Vec2f(1, 1); // not one of the scaled values
  // The target comes first and the source last. Margin goes from 3 × 1.5 = 4.5 to 5, while a
  // member that is not scaled keeps what the target held: PaddingText stays at the (1, 1) set
  // above, neither the default (6, 0) nor (9, 0).
  Theme::ComputeScaled(scaled, 1.5f, t);
  EXPECT_EQ(scaled.Scale, 1.5f);
  EXPECT_EQ(scaled.Margin, Vec2f(5, 5)); // 4.5 rounds away from zero
  EXPECT_EQ(scaled.PaddingWindow, Vec2f(12, 12));
  EXPECT_EQ(scaled.PaddingInputbox, Vec2f(18, 18));
  EXPECT_EQ(scaled.MarginSeparator, Vec2f(0, 5));
  EXPECT_EQ(scaled.PaddingText, Vec2f(1, 1));
  EXPECT_EQ(scaled.Rounding, 6.0f);
}

TEST(Theme, ValueMapAppliesOnlyValuesOfTheirOwnType)
{
  EnsureTypes();
  Theme t;
  t.StoreValueMap();
  // The count is exact, so adding or removing a stored theme value means changing it here too.
  EXPECT_EQ(t.GetConfig().values.size(), 50u);
  EXPECT_TRUE(t.GetConfig().changed);
  EXPECT_EQ(t.GetConfig().Find("Margin")->As<Vec2f>(), Vec2f(3, 3));
  EXPECT_EQ(t.GetConfig().Find("InputBg")->As<Colori>(), Colori(0, 0, 0, 0));

  Config& map = t.GetConfig();
  AnyVar wrongType;
  wrongType.Set(Vec2f(9, 9), 105);
  map.Store("Rounding", wrongType); // a float value stored as a Vec2
  AnyVar margin;
  margin.Set(Vec2f(7, 1), 105);
  map.Store("Margin", margin);
  AnyVar extra;
  extra.Set(2.0f, 1);
  map.Store("NotATheme", extra);
  t.ApplyValueMap();
  // The mismatched entry is skipped, not converted, and it also stays in the map as the Vec2 that
  // was stored.
  EXPECT_EQ(t.Rounding, 6.0f);
  EXPECT_EQ(t.Margin, Vec2f(7, 1));
  EXPECT_EQ(t.GetConfig().Find("Rounding")->As<Vec2f>(), Vec2f(9, 9));

  // Every store marks the map, storing what it already holds too.
  t.GetConfig().changed = false;
  t.GetConfig().Store("Margin", margin);
  EXPECT_TRUE(t.GetConfig().changed);
  Theme same;
  same.StoreValueMap();
  same.GetConfig().changed = false;
  same.StoreValueMap();
  EXPECT_TRUE(same.GetConfig().changed);

  Theme fresh;
  Theme::ToValueMap(fresh, t); // a reset writes fresh values into the live map
  EXPECT_TRUE(t.GetConfig().changed);
  t.ApplyValueMap();
  EXPECT_EQ(t.Margin, Vec2f(3, 3));
  // The reset overwrites entries by name and does not clear the map, so a key that no theme field
  // owns survives it.
  EXPECT_NE(t.GetConfig().Find("NotATheme"), nullptr);
}

class ConfigScript : public ::testing::Test
{
protected:
  void SetUp() override
  {
    EnsureTypes();
    lb::OpenLibraries(state, {lb::Lib::Base, lb::Lib::String, lb::Lib::Table});
    LuaReg_Vec2(state);
    AnyVar::LuaReg(state);
    LuaDocClass::LuaDocBegin();
    Config::RegLua(state);
    config = std::make_shared<Config>();
    // The push leaves the object on the Lua stack and lua_setglobal pops it, so the script's cfg
    // and the member config are the same object and the tests can inspect in C++ what a script
    // did.
    lb::Push(state, config);
    lua_setglobal(state, "cfg");
  }
  void TearDown() override
  {
    lua_pushnil(state);
    lua_setglobal(state, "cfg");
    LuaDocClass::LuaDocBegin();
  }
  // Gives an empty string on success and the error text otherwise, so comparing with "" prints the
  // Lua message when an assert inside the script fails.
  std::string Run(const char* code)
  {
    lb::ProtectedResult r = lb::RunText(state, code, "test", lb::Object());
    return r.Valid() ? "" : r.ErrorMessage();
  }

  lb::State state;
  std::shared_ptr<Config> config;
};

TEST_F(ConfigScript, SetGetAndGetAll)
{
  EXPECT_EQ(Run("cfg:Set('b', 2.5); cfg:Set('a', Vec2(1, 2))\n"
                "assert(cfg:Get('b').value == 2.5 and cfg:Get('a').value.y == 2)\n"
                "assert(cfg:Get('none') == nil and cfg:Get('none', 5) == 5)\n"
                "local all = cfg:GetAll(); assert(all.a.value.x == 1 and all.b.value == 2.5)\n"
                "assert(getmetatable(cfg).ketype == 316 and getmetatable(cfg).ketypestr == 'UIConfig')"),
            "");
  EXPECT_TRUE(config->changed);
  ASSERT_EQ(config->values.size(), 2u);
  // 'b' was set first, yet 'a' comes first: the values are ordered by key, not by insertion.
  EXPECT_EQ(config->values.begin()->first, "a");

  // Cleared so that the next checks can show that a rejected Set neither marks the map nor adds an
  // entry.
  config->changed = false;
  const std::string err = Run("cfg:Set('c', function() end)");
  EXPECT_NE(err.find("Invalid value type"), std::string::npos) << err;
  EXPECT_FALSE(config->changed);
  EXPECT_EQ(config->values.size(), 2u);
}

} // namespace
} // namespace ke::ui
