// Material and sky asset descriptions (plexa files, so outside data): read into a material
// and a sky asset, written back and read again.
#include "FuzzCommon.h"

#include "Core/Asset/AssetServices.h"
#include "Core/Image/ImageScript.h"
#include "Core/XNode.h"
#include "Render/PreRender/RenderTypeRegistration.h"
#include "Render/PreRender/Resources/Material.h"
#include "Render/PreRender/Resources/ResourceTypeRegistration.h"
#include "Render/PreRender/Resources/SkyAsset.h"
#include "Render/PreRender/Resources/Textures/TextureTypeRegistration.h"
#include "Render/PreRender/Scene/Effect.h"

#include <mutex>

namespace {

void EnsureResourceTypes()
{
  static std::once_flag once;
  std::call_once(once, [] {
    KETypeInstallMathRegistrars();
    KETypeInstallAssetRegistrars();
    KETypeInstallImageRegistrars();
    KETypeInstallRenderRegistrars();
    KETypeInstallTextureRegistrars();
    ke::render::KETypeInstallEffectRegistrars();
    KETypeInstallResourceRegistrars();
    KETypeRegisterAll();
  });
}

void MarkLoading(ke::XNode& node)
{
  node.loading = true;
  node.cursor = 0;
  for (auto& child : node.children) MarkLoading(*child);
}

// Reads the root into a fresh object, writes it and reads that back into a second one
// (uniforms are kept unordered, so the written texts are not compared).
template <typename T>
void RoundTrip(ke::XNode& root, const char* type)
{
  T first;
  first.XSer(root);
  ke::XNode written;
  written.loading = false;
  first.XSer(written);
  std::string text;
  ke::fuzz::Require(ke::XNode::BuildXMLText(written, type, text), "a read object writes");
  MarkLoading(written);
  T second;
  second.XSer(written);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  EnsureResourceTypes();
  const std::string text = ke::fuzz::Text(data, size);
  ke::XNode document;
  if (!ke::XNode::LoadXMLFileStr(document, text, "fuzz.keMaterial")) return 0;
  if (ke::XNode* root = document.FindTypedRoot("Material")) RoundTrip<ke::render::Material>(*root, "Material");
  if (ke::XNode* root = document.FindTypedRoot("SkyAsset")) RoundTrip<ke::render::SkyAsset>(*root, "SkyAsset");
  return 0;
}
