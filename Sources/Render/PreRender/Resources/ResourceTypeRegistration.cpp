/*
 * Hooks the Material and SkyAsset types into the type registry, and Material also into the script
 * layer. The install function at the end only stores callbacks; the registrars above it do their
 * work when start-up later runs its registration. The two Arg specialisations teach the script
 * binder to tell a Vec4 from a Vec3 or a Color, which lets the single script name SetProperty
 * reach either the four-component or the three-component setter.
 */
#include "Render/PreRender/Resources/ResourceTypeRegistration.h"

#include "Core/KEType.h"
#include "Core/KETypeHandlerSets.h"
#include "Core/Math/Color.h"
#include "Core/Math/Vector.h"
#include "Core/Script/LuaArgs.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaCore.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaTypeHandlers.h"
#include "Render/PreRender/Resources/Material.h"
#include "Render/PreRender/Resources/SkyAsset.h"

namespace ke::render {
namespace {

// The two forms of the script's SetProperty: a Vec4 that is not a Color (tag 3), and a
// Vec3 or a Color (tag 2). Anything else matches neither.
struct StrictVec4
{
  TVector4<float> v;
};
struct Vec3OrColor
{
  TVector3<float> v;
};

} // namespace
} // namespace ke::render

// Check chooses the overload and Get then fetches the value. Get reads through the class pointer
// without testing it, so it belongs after a Check that returned true.
template <>
struct ke::lb::Arg<ke::render::StrictVec4>
{
  static constexpr int kSlots = 1;
  static constexpr bool kOptional = false;
  using Holder = ke::render::StrictVec4;
  static bool Check(lua_State* L, int i, ArgFail* f)
  {
    // The second test turns a Color away even where it would pass as a Vec4. SetProperty(name,
    // Color) therefore lands in the Vec3OrColor form and sets three components.
    if (lb::IsClass<TVector4<float>>(L, i) && !lb::IsClass<ke::Colorf>(L, i)) return true;
    // The failure text is written only if the caller supplied a place for it.
    if (f) *f = {"Vec4", "expected Vec4"};
    return false;
  }
  static Holder Get(lua_State* L, int i) { return {*lb::ClassPtr<TVector4<float>>(L, i)}; }
  static const Holder& Pass(const Holder& h) noexcept { return h; }
};

template <>
struct ke::lb::Arg<ke::render::Vec3OrColor>
{
  static constexpr int kSlots = 1;
  static constexpr bool kOptional = false;
  using Holder = ke::render::Vec3OrColor;
  static bool Check(lua_State* L, int i, ArgFail* f)
  {
    if (lb::IsClass<TVector3<float>>(L, i) || lb::IsClass<ke::Colorf>(L, i)) return true;
    if (f) *f = {"Vec3", "expected Vec3 or Color"};
    return false;
  }
  // Yields three components for both accepted types, so a Color's alpha goes no further than this
  // point.
  static Holder Get(lua_State* L, int i) { return {ke::Lua::GetVec3Arg(L, i)}; }
  static const Holder& Pass(const Holder& h) noexcept { return h; }
};

namespace ke::render {
namespace {

LuaDocFunction DocFn(std::string fnName, std::vector<std::string> params, std::vector<std::string> returns)
{
  LuaDocFunction f;
  f.name = std::move(fnName);
  f.params = std::move(params);
  f.returns = std::move(returns);
  return f;
}

void LuaRegMaterial(lua_State* L, bool)
{
  auto ut = Lua::NewUsertype<Material>(L, "Material", KETYPE_Material);
  ut.Fn("HasProperty", +[](Material& m, const std::string& n) { return m.HasProperty(n); })
    .Fn("GetPropertyVec3", +[](const Material& m, const std::string& n) { return m.GetUniformVec3(n); })
    .Fn("SetPropertyVec3", +[](Material& m, const std::string& n, const TVector3<float>& v) {
      m.SetPropertyVec3(n, v.x, v.y, v.z);
    })
    .Fn("GetPropertyVec4", +[](const Material& m, const std::string& n) { return m.GetUniformVec4(n); })
    .Fn("SetPropertyVec4", +[](Material& m, const std::string& n, const TVector4<float>& v) {
      m.SetPropertyVec4(n, v.x, v.y, v.z, v.w);
    })
    .Fn("SetProperty",
        lb::Overload(+[](Material& m, const std::string& n, const StrictVec4& a) {
                       m.SetPropertyVec4(n, a.v.x, a.v.y, a.v.z, a.v.w);
                     },
                     +[](Material& m, const std::string& n, const Vec3OrColor& a) {
                       m.SetPropertyVec3(n, a.v.x, a.v.y, a.v.z);
                     }));

  // The documentation is a separate hand-written list. Binding a function above does not add it
  // here, so the two have to be changed together.
  LuaDocClass doc("Material", true, true, false);
  doc.AddFunctions({
      DocFn("HasProperty", {"name : string"}, {"boolean"}),
      DocFn("GetPropertyVec3", {"name : string"}, {"Vec3"}),
      DocFn("SetPropertyVec3", {"name : string", "vec:Vec3"}, {}),
      DocFn("GetPropertyVec4", {"name : string"}, {"Vec4"}),
      DocFn("SetPropertyVec4", {"name : string", "vec:Vec4"}, {}),
      DocFn("SetProperty", {"name : string", "vec : Vec3 | Vec4"}, {}),
  });
  doc.Register(L);
}

void RegisterMaterial(uint16_t id)
{
  using H = types::TSharedHandlers<Material>;
  // Held by reference, so the slot assignments below reach the record that RegisterNodeOnly
  // returns; a copy here would lose them.
  KETypeInfo& info = H::RegisterNodeOnly(id);
  info.CollectAssetLinks = &H::CollectAssetLinks;
  info.GetFootprint = &H::GetFootprint;
  types::FillLuaSharedSlots<Material>(info);
}

void RegisterSkyAsset(uint16_t id)
{
  using H = types::TSharedHandlers<SkyAsset>;
  KETypeInfo& info = H::RegisterNodeOnly(id);
  info.CollectAssetLinks = &H::CollectAssetLinks;
  // This slot takes another handler than the material's record does; apart from the type, the two
  // registrars are otherwise the same.
  info.GetFootprint = &H::GetSizeFootprint;
  types::FillLuaSharedSlots<SkyAsset>(info);
}

} // namespace
} // namespace ke::render

// Material gets two callbacks, one for its script class and one for its type record. SkyAsset gets
// the record alone, so no script class is installed for it here.
void KETypeInstallResourceRegistrars()
{
  using namespace ke;
  SetLuaCoreRegistrar(LuaCoreSlot::Material, &render::LuaRegMaterial);
  KETypeSetRegistrar(render::Material::kType, &render::RegisterMaterial);
  KETypeSetRegistrar(render::SkyAsset::kType, &render::RegisterSkyAsset);
}
