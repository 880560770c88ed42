// ke::render::SkyboxTexture (type 907): the cube texture of a sky, from an image asset
// that is a cube already, a dome panorama (upper hemisphere) or a sphere panorama.
// Panoramas become a 1024 x 1024 x 6 cube image in the source's own format on the CPU
// (CubemapConversion.cpp); the cube is uploaded as a TextureCube and its CPU pixels
// released.
#pragma once

#include "Core/AssetLink.h"
#include "Core/Image/Image.h"
#include "Core/KETypeHandlers.h"
#include "Core/Math/Vector.h"
#include "Render/Backend/Common/ResourceHandle.h"
#include "Render/PreRender/RenderEnums.h"

#include <cstdint>

namespace ke {
struct PixelView2D;
}

namespace ke::render {

inline constexpr uint32_t kSkyboxFaceSize = 1024;

// Bilinear taps of an RGB32f / RGBA32f plane at (x, y) with mirrored-repeat addressing;
// four channels out (alpha at the float maximum for RGB32f).
void SampleBilinearRgb32f(const PixelView2D& view, float x, float y, float* out);
void SampleBilinearRgba32f(const PixelView2D& view, float x, float y, float* out);

// The unit direction of cube face `face` (0 +X, 1 -X, 2 +Y, 3 -Y, 4 +Z, 5 -Z) at the face
// coordinates u, v in [-1, 1]; the zero vector for any other face.
Vec3f CubeFaceDirection(float u, float v, int face) noexcept;

class SkyboxTexture
{
public:
  static constexpr uint16_t kType = 907;
  SkyboxTexture();

  void LoadFromAssetLink();
  bool LoadFromImage(Image source, SkyTextureType type, const Vec4f& color, float strength);
  // Creates the cube storage, or rewrites level 0 of all six faces of the existing one.
  bool CreateStorage();
  // A panorama as a cube image; `projection` is Dome or Sphere. Empty for a format
  // without a converter ("Unsupported image format") or a source without pixels.
  static Image ConvertToCubemap(const Image& source, const Vec4f& color, float strength, SkyTextureType projection);
  // The row ends of a 3- or 4-byte panorama blended towards their average over a band of
  // `bandFraction` / 2 of the width at each end, so the seam at azimuth 0 does not show.
  static Image BlendSeam(const Image& source, float bandFraction);
  // The linked sampler's handle (its storage made when missing); empty without one.
  ResourceHandle GetSamplerHandle();

  void XSer(XNode& node);
  void CollectAssetLinks(KEAssetLinkSet& links) const;

  // The converter of one source format (defined and used in CubemapConversion.cpp).
  template <PixelFormat F>
  static Image ConvertToCubemapTyped(const Image& source, const Vec4f& color, float strength, bool dome);

  AssetLink sampler;
  AssetLink image;
  ResourceHandle texture;
  ResourceUsage usage = ResourceUsage::Static;
  Image cubeImage;
  bool hasImage = false;
  bool loadRequested = false;
  SkyTextureType textureType = SkyTextureType::Unknown;
  Vec4f color{0, 0, 0, 0};
  float strength = 1.0f;
};

} // namespace ke::render
