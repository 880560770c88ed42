// The Client script table's sky and lighting members: the client-local sky of the client
// scene, its look override, the sun direction (two named developer values) and the
// ambient tint of the voxel lighting. Nothing here reaches the server.
#include "Client.h"
#include "ClientLuaMembers.h"

#include "Core/Asset/Asset.h"
#include "Core/KEType.h"
#include "Core/Log/KELog.h"
#include "Core/Script/LuaArgs.h"
#include "Render/PreRender/Resources/SkyAsset.h"
#include "Scene/Scene.h"

#include <algorithm>
#include <array>
#include <optional>
#include <tuple>

namespace ke::studio {

namespace {

// Binds the sky, sun and ambient functions of the Client script table and supplies their
// documentation lines. The sky calls go through the client scene; without one the sky setters do
// nothing, apart from SetSky, which throws. The sun goes through two KELog values and the ambient
// tint through GetVoxelLightMultiplier, so neither needs a scene. A look travels as eight floats,
// and kLookKeys, ReadLook and the two vectors of SetSkyLook share one order: changing it in one
// place would silently swap fields. kSkyDocs and BindClientSkyMembers list the same functions and
// have to be kept in step by hand.
constexpr std::array<const char*, 8> kLookKeys = {"coverNear", "coverFar", "towers",   "cirrus",
                                                  "veil",      "haze",     "exposure", "seed"};

// A row holds the name, the arguments, the results and the description, with an empty string where
// a function takes or returns nothing.
constexpr LuaDocFnLine kSkyDocs[] = {
  {"SetSky", "sky : Asset|AssetLink", "", "Selects the client-local SkyAsset rendered for every scene view."},
  {"ClearSky", "", "", "Clears the client-local sky selection."},
  {"ResetSkyToDefault", "", "", "Goes back to the built-in default sky (ClearSky leaves no sky at all)."},
  {"SetSkyEnabled", "enabled : boolean", "", "Shows or hides the selected client-local sky without clearing its asset."},
  {"GetSkyEnabled", "", "boolean", "Returns whether a selected client-local sky is currently visible."},
  {"SetSkyLook", "look : table", "",
   "Sets NB Sky's clouds and atmosphere for this client: any of coverNear, coverFar, towers, cirrus, veil, haze, "
   "exposure, seed (mostly 0-1; fields left out keep their value). A change rebakes the sky and crossfades to it, so "
   "easing a value over seconds changes the sky smoothly (cover 0.1/0.6 is the default fair-weather sky, 0.9/1 "
   "overcast). Kept across sky changes until ResetSkyLook."},
  {"GetSkyLook", "assetOnly : boolean?", "table",
   "Returns the look the sky bakes with (coverNear, coverFar, towers, cirrus, veil, haze, exposure, seed); with "
   "assetOnly, the sky's own, ignoring SetSkyLook."},
  {"ResetSkyLook", "", "", "Goes back to the sky's own look (undoes SetSkyLook)."},
  {"SetSunDirection", "azimuth : float, altitude : float", "",
   "Places the scene's sun, in degrees (azimuth 0 = +Z, 90 = +X; altitude above the horizon, negative below): the sky, "
   "shadows, sea and lighting follow, and below the horizon the moon takes over. Sky.lua's day and night set it every "
   "frame while they run."},
  {"GetSunDirection", "", "azimuth : float, altitude : float", "Returns the scene's sun, in degrees."},
  {"SetAmbient", "color : Color, intensity : float?", "",
   "Multiplies the scene's own light on voxels (sky, sun, unlit color) by color times intensity (default 1); point "
   "lights are not affected. White 1 is the scene as lit without it; night is roughly a dark blue at 0.05-0.1, a cave "
   "near 0 (lit by its point lights only). Values above 1 brighten. Client-local, reset to white 1 when a scene loads. "
   "Sky.lua's day and night drive it from the sun while they run."},
  {"GetAmbient", "", "color : Color, intensity : float", "Returns the ambient tint and intensity set by SetAmbient."},
  {"ResetAmbient", "", "", "Back to white 1: the scene as lit without SetAmbient."},
  {"GetSkyInfo", "", "table",
   "Returns the active SkyAsset and its authored display, lighting, cubemap, or procedural properties."},
};

// The look as one array of eight (cover group, then atmosphere group).
std::optional<std::array<float, 8>> ReadLook(scene::Scene& scene, bool assetOnly)
{
  // a receives the first four keys and b the last four, so kLookKeys[5], "haze", is b.y.
  TVector4<float> a{0, 0, 0, 0}, b{0, 0, 0, 0};
  // nullopt keeps a missing look apart from a look of zeros: SetSkyLook then starts from zeros,
  // while GetSkyLook leaves its table empty.
  if (!scene.GetSkyLook(a, b, assetOnly)) return std::nullopt;
  return std::array<float, 8>{a.x, a.y, a.z, a.w, b.x, b.y, b.z, b.w};
}

// Fills the table in stages and returns early with what is known so far. "enabled" and "hasSky"
// are set on every path, the other fields only once the resource proves to be a loaded SkyAsset.
// hasSky can therefore be true while "asset" and the rest are nil.
lb::Table GetSkyInfo(Client& c, lua_State* L)
{
  lb::Table t = lb::NewTable(L, 0, 24);
  scene::Scene* scene = c.GetClientScene();
  t.Set("enabled", scene && scene->IsSkyShown());
  const AssetPtr asset = scene ? scene->GetSkyAsset() : nullptr;
  t.Set("hasSky", asset != nullptr);
  if (!asset || asset->mType != render::SkyAsset::kType) return t;
  // The result of Load is not looked at here; the checks on mResource that follow decide whether
  // it worked.
  if (!asset->mResource.HasValue()) asset->Load();
  const KEAny& resource = asset->mResource;
  // HasValue is tested first, so type and info are read only from a filled value. The type test
  // guards the AsRef below, which reads the resource as a SkyAsset.
  if (!resource.HasValue() || resource.GetType() != render::SkyAsset::kType || resource.info->byRef != 1) return t;
  const render::SkyAsset& sky = *asset->mResource.AsRef<render::SkyAsset>();
  const bool procedural = !sky.proceduralMaterial.mId.IsEmpty();
  t.Set("asset", asset);
  t.Set("name", asset->mName);
  t.Set("author", sky.author);
  // The procedural material wins when a sky has both it and an environment; "Shader" is left for a
  // sky with neither.
  t.Set("source", procedural ? "Procedural" : !sky.environment.mId.IsEmpty() ? "Cubemap" : "Shader");
  t.Set("procedural", procedural);
  t.Set("bakeResolution", static_cast<int64_t>(sky.bakeResolution));
  t.Set("cloudScale", sky.cloudScale);
  t.Set("cloudOffset", sky.cloudOffset);
  t.Set("cloudSlope", sky.cloudSlope);
  t.Set("sunAzimuth", sky.sunAzimuth);
  t.Set("sunAltitude", sky.sunAltitude);
  t.Set("rayleighCoeff", sky.rayleighCoeff);
  t.Set("mieCoeff", sky.mieCoeff);
  t.Set("useForLighting", sky.useForLighting);
  t.Set("followSceneSun", sky.followSceneSun);
  t.Set("shaderVariant", sky.shaderVariant);
  t.Set("yRotationAngle", sky.yRotationAngle);
  t.Set("tint", Colorf(sky.tint.x, sky.tint.y, sky.tint.z, sky.tint.w));
  t.Set("exposure", sky.exposure);
  return t;
}

} // namespace

// The span points at a constant array that lives as long as the program, so a caller may keep it.
std::span<const LuaDocFnLine> ClientSkyDocs() { return kSkyDocs; }

// The unary plus turns each lambda into a plain function pointer, so Fn is given an ordinary
// signature. That works only without captures: a member has to get its state from the Client
// argument or from global functions.
void BindClientSkyMembers(lb::Usertype<Client>& ut)
{
  ut.Fn("SetSky",
        +[](Client& c, lb::Object sky) {
          const AssetPtr asset = Lua::GetAssetArg(sky, render::SkyAsset::kType);
          scene::Scene* scene = c.GetClientScene();
          // A missing scene raises the same error as a failed load, so a script cannot tell the
          // two apart by the message.
          if (!scene || !scene->SetSkyAsset(asset))
            throw std::runtime_error("Client:SetSky failed to load the SkyAsset or its material");
        })
    .Fn("ClearSky",
        +[](Client& c) {
          if (scene::Scene* s = c.GetClientScene()) s->ClearSky();
        })
    .Fn("ResetSkyToDefault",
        +[](Client& c) {
          if (scene::Scene* s = c.GetClientScene()) s->ResetSkyToDefault();
        })
    .Fn("SetSkyEnabled",
        +[](Client& c, bool on) {
          if (scene::Scene* s = c.GetClientScene()) s->SetSkyEnabled(on);
        })
    .Fn("GetSkyEnabled",
        +[](Client& c) {
          scene::Scene* s = c.GetClientScene();
          return s && s->IsSkyShown();
        })
    .Fn("SetSkyLook",
        +[](Client& c, lb::Table look) {
          scene::Scene* s = c.GetClientScene();
          if (!s) return;
          // Starts from the look in effect, earlier SetSkyLook calls included, because all eight
          // values are written back at the end. A table with only haze = 0.4 changes v[5] and
          // hands the other seven back as they were.
          std::array<float, 8> v = ReadLook(*s, false).value_or(std::array<float, 8>{});
          for (size_t i = 0; i < kLookKeys.size(); ++i) {
            const lb::Object field = look.Field(kLookKeys[i]);
            // Only real Lua numbers count: nil, a boolean or a string such as "0.5" is skipped
            // without an error, and a misspelt key is simply not looked up.
            if (field.Type() == LUA_TNUMBER) v[i] = field.As<float>();
          }
          s->SetSkyLook(TVector4<float>{v[0], v[1], v[2], v[3]}, TVector4<float>{v[4], v[5], v[6], v[7]});
        })
    .Fn("GetSkyLook",
        +[](Client& c, lua_State* L, std::optional<bool> assetOnly) {
          // Returned empty when there is no scene or no look, so a script has to expect nil
          // fields.
          lb::Table t = lb::NewTable(L, 0, 8);
          scene::Scene* s = c.GetClientScene();
          if (!s) return t;
          if (const auto v = ReadLook(*s, assetOnly.value_or(false)))
            for (size_t i = 0; i < kLookKeys.size(); ++i) t.Set(kLookKeys[i], (*v)[i]);
          return t;
        })
    .Fn("ResetSkyLook",
        +[](Client& c) {
          if (scene::Scene* s = c.GetClientScene()) s->ResetSkyLook();
        })
    .Fn("SetSunDirection",
        +[](Client&, float azimuth, float altitude) {
          // GetSunDirection reads the same two names, so a rename has to be made in both places.
          // The angles are stored as given, without wrapping or clamping.
          KELog::SetValue("Dev/SunAzimuth", azimuth);
          KELog::SetValue("Dev/SunAltitude", altitude);
        })
    .Fn("GetSunDirection",
        +[](Client&) {
          // 0.0f is the fallback for a value that has not been set.
          return std::make_tuple(KELog::GetValue("Dev/SunAzimuth", 0.0f), KELog::GetValue("Dev/SunAltitude", 0.0f));
        })
    .Fn("SetAmbient",
        +[](Client&, const Colorf& color, std::optional<float> intensity) {
          // A missing intensity counts as 1. The test below asks for i > 0 because a NaN fails it;
          // a test for i < 0 would let NaN through.
          const float i = intensity.value_or(1.0f);
          // NaN and negative intensities both store 0.
          scene::GetVoxelLightMultiplier() = scene::VoxelLightMultiplier{color.r, color.g, color.b, i > 0.0f ? i : 0.0f};
        })
    .Fn("GetAmbient",
        +[](Client&) {
          const scene::VoxelLightMultiplier& m = scene::GetVoxelLightMultiplier();
          // The multiplier keeps no alpha, so the color comes back with alpha 1 whatever was
          // passed to SetAmbient.
          return std::make_tuple(Colorf(m.r, m.g, m.b, 1.0f), m.intensity);
        })
    .Fn("ResetAmbient", +[](Client&) { scene::GetVoxelLightMultiplier() = scene::VoxelLightMultiplier{}; })
    .Fn("GetSkyInfo", +[](Client& c, lua_State* L) { return GetSkyInfo(c, L); });
}

} // namespace ke::studio
