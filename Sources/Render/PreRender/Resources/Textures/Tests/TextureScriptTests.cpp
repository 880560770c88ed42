// The script class "Texture": registered with the core block, carrying its type fields.
#include "RenderResourceFixture.h"

#include "Core/KEAny.h"
#include "Core/Script/LuaCore.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/Tests/LuaStateFixture.h"
#include "Render/PreRender/Resources/Textures/Texture.h"

namespace ke::render {
namespace {

class TextureScript : public ke::test::LuaStateTest
{
protected:
  static void SetUpTestSuite() { test::EnsureRenderTypes(); }
  void SetUp() override
  {
    // A fatal assertion inside the base set-up returns from that function only, so the failure is
    // checked here before the Lua state is used.
    LuaStateTest::SetUp();
    if (HasFatalFailure()) return;
    LuaDocClass::LuaDocBegin();
    LuaReg_Core(L(), true);
    RunLuaCoreSlot(LuaCoreSlot::Texture, L(), true);
    LuaDocClass("Box", true, true, false).Register(L()); // named by the Random documentation
    LuaDocClass::LuaDocEnd();
  }
};

TEST_F(TextureScript, TheClassCarriesItsTypeFields)
{
  // Eval hands results back as text, so the numeric type id is compared with a string.
  EXPECT_EQ(Eval("return Texture.ketype"), "901");
  EXPECT_EQ(Eval("return Texture.ketypestr"), "Texture");
  KEAny value;
  // The instance goes through the KEAny conversion, so its metatable, not just the class table,
  // has to carry the type name.
  value.SetShared(std::make_shared<Texture>(), KETYPE_Texture);
  lb::Object o = value.ToLuaObj(L());
  o.Push(L());
  lua_setglobal(L(), "t");
  EXPECT_EQ(Eval("return getmetatable(t).ketypestr"), "Texture");
}

} // namespace
} // namespace ke::render
