// The Color argument rule, asset arguments and the custom event type.
#include "Core/AssetLink.h"
#include "Core/KEType.h"
#include "Core/Math/Color.h"
#include "Core/Math/Vector.h"
#include "Core/Script/LuaBind.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

namespace {

namespace lb = ke::lb;
using Vec3 = TVector3<float>;
using Vec4 = TVector4<float>;

// A small state with hand-registered vector classes. The script function rgba takes a Color and
// returns its four components, so a snippet can assert on what the argument conversion made of its
// value.
class LuaArgValues : public ::testing::Test
{
protected:
  void SetUp() override
  {
    L = S.L();
    // The base library is enough, as the snippets call only assert and print from it.
    lb::OpenLibraries(L, {lb::Lib::Base});
    lb::Usertype<Vec3> v3(L, "Vec3");
    v3.Constructors(lb::Overload(lb::Ctor<Vec3, float, float, float>()));
    lb::Usertype<Vec4> v4(L, "Vec4");
    v4.Constructors(lb::Overload(lb::Ctor<Vec4, float, float, float, float>()));
    lb::Usertype<ke::Colorf> c(L, "Color");
    // Vec4 is the base and Color the derived class, so a Vec4 passed for a Color goes against the
    // inheritance and needs the argument rule.
    c.Base<Vec4>().Constructors(lb::Overload(lb::Ctor<ke::Colorf, float, float, float, float>()));
    // Here only as a near miss: three components, but of int, which the Color rule must refuse.
    lb::Usertype<TVector3<int>> v3i(L, "Vec3i");
    v3i.Constructors(lb::Overload(lb::Ctor<TVector3<int>, int, int, int>()));
    // The tuple reaches the script as four separate results.
    lb::PushFunction(L, [](const ke::Colorf& c) { return std::tuple(c.r, c.g, c.b, c.a); });
    lua_setglobal(L, "rgba");
  }
  std::string Run(const std::string& code)
  {
    lb::ProtectedResult r = lb::RunText(L, code, "=test", {});
    // Success gives an empty string and failure the message, so a case needs to check only one
    // text.
    return r.Valid() ? std::string() : r.ErrorMessage();
  }
  lb::State S;
  lua_State* L = nullptr;
};

TEST_F(LuaArgValues, ColorArgumentTakesVec4AndVec3)
{
  struct Case
  {
    const char* code;
    const char* error; // substring; empty when the call passes
  };
  // A Vec4's fourth component becomes the alpha, while a Vec3 has none and gets 1. The fractions
  // used are exact in binary, so == is reliable.
  const Case cases[] = {
    {"local r, g, b, a = rgba(Color(0.5, 0.25, 1, 0.75)); assert(r == 0.5 and g == 0.25 and b == 1 and a == 0.75)",
     ""},
    {"local r, g, b, a = rgba(Vec4(1, 2, 3, 4)); assert(r == 1 and g == 2 and b == 3 and a == 4)", ""},
    {"local r, g, b, a = rgba(Vec3(1, 2, 3)); assert(r == 1 and g == 2 and b == 3 and a == 1)", ""},
    {"rgba(Vec3i(1, 2, 3))", "expected Color, Vec4 or Vec3"},
    {"rgba(1)", "expected Color, Vec4 or Vec3"},
    {"rgba()", "expected Color, Vec4 or Vec3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const std::string err = Run(c.code);
    // An empty error text means that the call must pass.
    if (*c.error)
      EXPECT_NE(err.find(c.error), std::string::npos) << err;
    else
      EXPECT_EQ(err, "");
  }
}

// Assets as the test's database sees them; the library only holds the pointers.
struct TestAsset
{
  uint16_t type = 0;
  bool deleted = false;
};
struct AssetBox
{
  std::shared_ptr<ke::Asset> asset;
};

// The result is a TestAsset under another type, so nothing may use it as a real ke::Asset; Of
// casts it back. The deleter does nothing because the objects are globals.
std::shared_ptr<ke::Asset> AsAsset(TestAsset& a)
{
  return std::shared_ptr<ke::Asset>(reinterpret_cast<ke::Asset*>(&a), [](ke::Asset*) {});
}
const TestAsset& Of(const ke::Asset& a)
{
  return *reinterpret_cast<const TestAsset*>(&a);
}

// The refusals name 901 as Texture and 902 as Material.
TestAsset gTexture{901, false};
TestAsset gMaterial{902, false};
TestAsset gDeleted{901, true};
// Keyed by the first half of a link's Guid. An id that is absent, such as 2, plays the asset that
// is not synced yet.
std::map<uint64_t, TestAsset*> gSynced = {{1, &gTexture}};

class LuaAssetArg : public LuaArgValues
{
protected:
  void SetUp() override
  {
    // Must come first: it sets L, which the registrations below use.
    LuaArgValues::SetUp();
    ke::Lua::AssetArgServices s;
    s.assetOf = [](lua_State* L, int i) -> std::shared_ptr<ke::Asset> {
      const AssetBox* box = lb::ClassPtr<AssetBox>(L, i);
      // Null both for a value that is no AssetBox and for a box that holds nothing, so GetAssetArg
      // cannot tell the two apart by this answer.
      return box ? box->asset : nullptr;
    };
    s.resolveLink = [](const ke::AssetLink& link) -> std::shared_ptr<ke::Asset> {
      auto it = gSynced.find(link.mId.first);
      return it == gSynced.end() ? nullptr : AsAsset(*it->second);
    };
    s.isDeleted = [](const ke::Asset& a) { return Of(a).deleted; };
    s.typeOf = [](const ke::Asset& a) { return Of(a).type; };
    ke::Lua::SetAssetArgServices(s);
    lb::Usertype<AssetBox> box(L, "AssetBox");
    lb::Usertype<ke::AssetLink> link(L, "AssetLink");
    lb::PushFunction(L, [](lb::Object o, int type) {
      ke::Lua::GetAssetArg(o, static_cast<uint16_t>(type));
      return true;
    });
    lua_setglobal(L, "needAsset");
  }
  // The services are set without a state, so these lambdas would otherwise stay in place for later
  // tests.
  void TearDown() override { ke::Lua::SetAssetArgServices({}); }

  void PushLink(uint64_t id)
  {
    ke::AssetLink l;
    l.mId = ke::Guid(id, 0);
    lb::PushNewValue<ke::AssetLink>(L, l);
  }
  // The refusal for the value on top, "" when accepted.
  std::string Refusal(uint16_t type)
  {
    std::string text;
    try {
      // Called straight from C++, so a refusal arrives as an exception. EXPECT_TRUE also catches a
      // null asset returned without one.
      EXPECT_TRUE(ke::Lua::GetAssetArg(L, lua_gettop(L), type));
    } catch (const std::runtime_error& e) {
      text = e.what();
    }
    // Reached on both outcomes, so each call takes off the value its caller pushed.
    lua_pop(L, 1);
    return text;
  }
};

TEST_F(LuaAssetArg, Refusals)
{
  struct Case
  {
    const char* code;
    uint16_t type;
    const char* text;
  };
  // Type 0 asks for any asset, and 901 adds Texture to the wanted text. A float with a whole value
  // is reported as int64, so 5.0 reads like 5 while 2.5 stays float. A function has no engine type
  // and gives Unknown.
  const Case cases[] = {
    {"return nil", 0, "expected an Asset, got nil"},
    {"return 5", 0, "expected an Asset, got int64"},
    {"return 5.0", 0, "expected an Asset, got int64"},
    {"return 2.5", 0, "expected an Asset, got float"},
    {"return 'a.png'", 0, "expected an Asset, got string"},
    {"return {}", 901, "expected a Texture Asset, got LuaTable"},
    {"return true", 0, "expected an Asset, got bool"},
    {"return print", 0, "expected an Asset, got Unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // The chunk leaves its one result on the stack, where Refusal expects it.
    ASSERT_EQ(luaL_dostring(L, c.code), LUA_OK);
    EXPECT_EQ(Refusal(c.type), c.text);
  }
}

TEST_F(LuaAssetArg, AssetsAndLinks)
{
  lb::PushNewValue<AssetBox>(L, AssetBox{AsAsset(gTexture)});
  EXPECT_EQ(Refusal(0), "");
  lb::PushNewValue<AssetBox>(L, AssetBox{AsAsset(gTexture)});
  EXPECT_EQ(Refusal(901), "");
  lb::PushNewValue<AssetBox>(L, AssetBox{AsAsset(gMaterial)});
  EXPECT_EQ(Refusal(901), "expected a Texture Asset, got a Material Asset");
  // gDeleted has the wanted type 901, so only its deleted mark can cause this refusal.
  lb::PushNewValue<AssetBox>(L, AssetBox{AsAsset(gDeleted)});
  EXPECT_EQ(Refusal(901), "expected a Texture Asset, got a deleted asset");
  lb::PushNewValue<AssetBox>(L, AssetBox{}); // an Asset value that holds nothing
  EXPECT_EQ(Refusal(0), "expected an Asset, got Unknown");

  PushLink(1); // synced
  EXPECT_EQ(Refusal(0), "");
  PushLink(2); // not synced yet
  EXPECT_EQ(Refusal(0), "expected an Asset, got an AssetLink that resolves to no asset (empty, or not synced yet)");

  // Through a binding the text reaches the script unchanged.
  lb::PushNewValue<AssetBox>(L, AssetBox{AsAsset(gMaterial)});
  lua_setglobal(L, "material");
  // The whole text is compared, so a script position or binding name put in front would fail here.
  EXPECT_EQ(Run("needAsset(material, 901)"), "expected a Texture Asset, got a Material Asset");
  EXPECT_EQ(Run("needAsset(nil, 0)"), "expected an Asset, got nil");
  // The same material passes once no particular type is asked for.
  EXPECT_EQ(Run("assert(needAsset(material, 0))"), "");
}

TEST(CustomEventType, RegisteredOnceWhenTheWindowLayerIsThere)
{
  // Holds only if nothing in the process has set a registrar before this test.
  EXPECT_EQ(ke::GetCustomEventType(), 0xFFFFFFFFu); // no window layer yet: not remembered
  // Static, so that the lambda can count its calls without a capture.
  static int calls = 0;
  // A second call would give 0x8001, so the repeated 0x8000 below shows that the first result is
  // kept.
  ke::SetCustomEventRegistrar([]() -> uint32_t { return 0x8000u + static_cast<uint32_t>(calls++); });
  EXPECT_EQ(ke::GetCustomEventType(), 0x8000u);
  EXPECT_EQ(ke::GetCustomEventType(), 0x8000u);
  EXPECT_EQ(calls, 1);
  // Taking the registrar away does not undo the type already registered.
  ke::SetCustomEventRegistrar(nullptr);
  EXPECT_EQ(ke::GetCustomEventType(), 0x8000u);
}

} // namespace
