#include "Render/PreRender/Resources/Textures/TextureTypeRegistration.h"

#include "Core/KEType.h"
#include "Core/KETypeHandlerSets.h"
#include "Core/Script/LuaArgs.h"
#include "Core/Script/LuaCore.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaTypeHandlers.h"
#include "Render/PreRender/Resources/Textures/LightProbeTexture.h"
#include "Render/PreRender/Resources/Textures/SkyboxTexture.h"
#include "Render/PreRender/Resources/Textures/Texture.h"
#include "Render/PreRender/Resources/Textures/TextureArray.h"


namespace {

using namespace ke;
using namespace ke::render;

// Tree form and asset links; no binary form (a binary read gives a default object).
// The footprint is the class's own, or the object's size where the class has none.
template <typename C, bool OwnFootprint>
void RegisterResource(uint16_t id)
{
  using H = types::TSharedHandlers<C>;
  KETypeInfo& info = H::RegisterNodeOnly(id);
  info.CollectAssetLinks = &H::CollectAssetLinks;
  info.GetFootprint = OwnFootprint ? &H::GetFootprint : &H::GetSizeFootprint;
  types::FillLuaSharedSlots<C>(info);
}

void RegisterLayerImage(uint16_t id)
{
  using H = types::TSharedHandlers<TextureArrayLayerImage>;
  KETypeInfo& info = H::RegisterNodeOnly(id);
  info.CollectAssetLinks = &H::CollectAssetLinks;
  types::FillLuaSharedSlots<TextureArrayLayerImage>(info);
}

// The script class "Texture": the type fields every engine class carries, nothing more.
void LuaRegTexture(lua_State* L, bool)
{
  Lua::NewUsertype<Texture>(L, "Texture", KETYPE_Texture);
  LuaDocClass("Texture", true, true, false).Register(L);
}

} // namespace

void KETypeInstallTextureRegistrars()
{
  SetLuaCoreRegistrar(LuaCoreSlot::Texture, &LuaRegTexture);
  KETypeSetRegistrar(Texture::kType, &RegisterResource<Texture, true>);
  KETypeSetRegistrar(LightProbeTexture::kType, &RegisterResource<LightProbeTexture, false>);
  KETypeSetRegistrar(SkyboxTexture::kType, &RegisterResource<SkyboxTexture, false>);
  KETypeSetRegistrar(HUNormalsTexture::kType, &RegisterResource<HUNormalsTexture, false>);
  KETypeSetRegistrar(TextureArray::kType, &RegisterResource<TextureArray, true>);
  KETypeSetRegistrar(TextureArrayLayerImage::kType, &RegisterLayerImage);
}
