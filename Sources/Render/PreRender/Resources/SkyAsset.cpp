/*
 * Saves and loads a sky description as one child node per field, and resolves its links to live
 * resources. The helpers take their direction from node.loading: loading looks a child up by key,
 * saving appends one. The getters go from link to asset to resource and give null when a step
 * finds nothing.
 */
#include "Render/PreRender/Resources/SkyAsset.h"

#include "Core/Asset/Asset.h"
#include "Core/KEType.h"
#include "Core/XNode.h"
#include "Render/PreRender/Resources/Material.h"
#include "Render/PreRender/Resources/Textures/SkyboxTexture.h"

namespace ke::render {

namespace {

void SerLink(XNode& node, const char* key, AssetLink& link)
{
  if (node.loading) {
    if (XNode* child = node.FindChild(key)) {
      // The nested XSer receives only the child, so the direction has to be copied onto it first.
      child->loading = true;
      link.XSer(*child);
    }
    return;
  }
  XNode& child = node.AddChild(key);
  child.loading = false;
  link.XSer(child);
}

void SerText(XNode& node, const char* key, std::string& text)
{
  if (node.loading) {
    if (XNode* child = node.FindChild(key)) text = XNode::EnsureParsed(child->value).text;
    return;
  }
  XNode::SetString(node.AddChild(key).value, text);
}

// Loading 4294967301 (2^32 + 5) stores 5.
void SerInt(XNode& node, const char* key, int32_t& v)
{
  if (node.loading) {
    // Cut to 32 bits: only the low half of a wider number is kept.
    if (XNode* child = node.FindChild(key)) v = int32_t(uint32_t(uint64_t(XNode::GetInt(child->value))));
    return;
  }
  XNode::SetInt(node.AddChild(key).value, v);
}

void SerFloat(XNode& node, const char* key, float& v)
{
  if (node.loading) {
    if (XNode* child = node.FindChild(key)) v = float(XNode::GetDouble(child->value));
    return;
  }
  // Widening to double is exact, so the value handed over equals the field.
  XNode::SetDouble(node.AddChild(key).value, double(v));
}

void SerBool(XNode& node, const char* key, bool& v)
{
  if (node.loading) {
    if (XNode* child = node.FindChild(key)) v = XNode::GetBool(child->value);
    return;
  }
  XNode::SetBool(node.AddChild(key).value, v);
}

template <typename V>
void SerVector(XNode& node, const char* key, V& v)
{
  if (node.loading) {
    if (XNode* child = node.FindChild(key)) {
      child->loading = true;
      V::XSer(*child, v);
    }
    return;
  }
  XNode& child = node.AddChild(key);
  child.loading = false;
  V::XSer(child, v);
}

} // namespace

SkyAsset::SkyAsset()
{
  material.mType = KETYPE_Material;
  environment.mType = KETYPE_SkyboxTexture;
  proceduralMaterial.mType = KETYPE_Material;
}

// The keys are the stored format. If one is renamed, older data no longer matches and the field
// silently keeps its default, for example 1.0 for exposure. Order matters for the saved layout
// only, as loading searches by key.
void SkyAsset::XSer(XNode& node)
{
  SerLink(node, "material", material);
  SerLink(node, "environment", environment);
  SerLink(node, "proceduralMaterial", proceduralMaterial);
  SerText(node, "author", author);
  SerInt(node, "bakeResolution", bakeResolution);
  SerFloat(node, "cloudScale", cloudScale);
  SerFloat(node, "cloudOffset", cloudOffset);
  SerFloat(node, "cloudSlope", cloudSlope);
  SerFloat(node, "sunAzimuth", sunAzimuth);
  SerFloat(node, "sunAltitude", sunAltitude);
  SerVector(node, "rayleighCoeff", rayleighCoeff);
  SerFloat(node, "mieCoeff", mieCoeff);
  SerBool(node, "useForLighting", useForLighting);
  SerBool(node, "followSceneSun", followSceneSun);
  SerFloat(node, "shaderVariant", shaderVariant);
  SerFloat(node, "yRotationAngle", yRotationAngle);
  SerVector(node, "tint", tint);
  SerFloat(node, "exposure", exposure);
}

void SkyAsset::CollectAssetLinks(KEAssetLinkSet& links) const
{
  // Inserted without the id test used below, so a sky without a material still adds its link.
  links.insert(material);
  if (environment.mId != Guid()) links.insert(environment);
  if (proceduralMaterial.mId != Guid()) links.insert(proceduralMaterial);
}

std::shared_ptr<Material> SkyAsset::GetMaterial()
{
  Asset* asset = material.Resolve().GetAsset();
  return asset ? GetMaterialOfAsset(*asset) : nullptr;
}

std::shared_ptr<Material> SkyAsset::GetProceduralMaterial()
{
  Asset* asset = proceduralMaterial.Resolve().GetAsset();
  return asset ? GetMaterialOfAsset(*asset) : nullptr;
}

SkyboxTexture* SkyAsset::GetEnvironmentTexture()
{
  Asset* asset = environment.Resolve().GetAsset();
  if (!asset) return nullptr;
  // Loads on first use. The value is tested again afterwards because a load need not leave one.
  if (!asset->mResource.HasValue()) asset->Load();
  const KEAny& resource = asset->mResource;
  // AsRef below needs a value that is present, of the sky-box type and held by reference.
  if (!resource.HasValue() || resource.GetType() != SkyboxTexture::kType || resource.info->byRef != 1) return nullptr;
  // The raw pointer takes no share in ownership: it lasts only as long as something else holds the
  // texture.
  return asset->mResource.AsRef<SkyboxTexture>().get();
}

} // namespace ke::render
