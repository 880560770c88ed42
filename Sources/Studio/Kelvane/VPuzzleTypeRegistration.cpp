/*
 * Hooks the voxel texture array into the type registry. Installing passes on only a function
 * pointer; the handler slots are filled when that function is later called with the type's id.
 */
#include "VPuzzleTypeRegistration.h"

#include "VPuzzleObject.h"

#include "Core/KEType.h"
#include "Core/KETypeHandlerSets.h"
#include "Core/Script/LuaTypeHandlers.h"

namespace {

using ke::studio::VPuzzleTextureArray;

struct VPuzzleTextureArrayOps : ke::types::TMemberOps<VPuzzleTextureArray>
{
  static uint64_t Footprint(const VPuzzleTextureArray& a)
  {
    // The sizeof difference covers just the bytes this class adds to ke::render::TextureArray.
    return a.GetMemoryFootprint() + (sizeof(VPuzzleTextureArray) - sizeof(ke::render::TextureArray));
  }
};

void RegisterVPuzzleTextureArray(uint16_t id)
{
  using H = ke::types::TSharedHandlers<VPuzzleTextureArray, VPuzzleTextureArrayOps>;
  KETypeInfo& info = H::RegisterNodeOnly(id);
  info.CollectAssetLinks = &H::CollectAssetLinks;
  info.GetFootprint = &H::GetFootprint;
  ke::types::FillLuaSharedSlots<VPuzzleTextureArray>(info);
}

} // namespace

void KETypeInstallVPuzzleRegistrars()
{
  KETypeSetRegistrar(KETYPE_VPuzzleTextureArray, &RegisterVPuzzleTextureArray);
}
