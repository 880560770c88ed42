// ke::render::SkyAsset (type 915): the authored description of a scene's sky, a passive
// record. It names the sky material, the environment cube and the procedural sky's
// material, and holds the procedural sky's parameters, two lighting flags, a rotation
// about the vertical axis, a tint and an exposure. The sky pass reads it.
#pragma once

#include "Core/AssetLink.h"
#include "Core/KETypeHandlers.h"
#include "Core/Math/Vector.h"

#include <cstdint>
#include <memory>
#include <string>

namespace ke {
class XNode;
} // namespace ke

namespace ke::render {

class Material;
class SkyboxTexture;

class SkyAsset
{
public:
  static constexpr uint16_t kType = 915;

  SkyAsset();

  // One child per field, in field order (both directions by node.loading); a missing
  // child keeps the field.
  void XSer(XNode& node);
  // The material's id always; the environment's and the procedural material's when set.
  void CollectAssetLinks(KEAssetLinkSet& links) const;

  std::shared_ptr<Material> GetMaterial();
  std::shared_ptr<Material> GetProceduralMaterial();
  // Null when the link resolves to no sky-box texture.
  SkyboxTexture* GetEnvironmentTexture();

  AssetLink material;
  AssetLink environment;
  AssetLink proceduralMaterial;
  std::string author;
  int32_t bakeResolution = 512;
  float cloudScale = 0.15f;
  float cloudOffset = -0.5f;
  float cloudSlope = 5.0f;
  float sunAzimuth = 45.0f;
  float sunAltitude = 45.0f;
  Vec3f rayleighCoeff{5.5e-6f, 1.3e-5f, 2.24e-5f};
  float mieCoeff = 4e-5f;
  bool useForLighting = true;
  bool followSceneSun = false;
  float shaderVariant = -1.0f;
  float yRotationAngle = 0.0f;
  Vec4f tint{1.0f, 1.0f, 1.0f, 1.0f};
  float exposure = 1.0f;
};

} // namespace ke::render
