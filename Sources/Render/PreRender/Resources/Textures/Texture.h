// ke::render::Texture (type 901): the CPU-side texture resource. Made from a texture
// description asset (links to an image and a sampler, a usage, an optional pixel format)
// or by code that holds an image; backend storage is created lazily through the
// process-wide pre-render, and the CPU pixels are dropped once uploaded (level sizes and
// format stay, so size queries keep answering). A replaced image file makes the next
// handle request release the storage and load again.
#pragma once

#include "Core/AssetLink.h"
#include "Core/Image/Image.h"
#include "Core/KETypeHandlers.h"
#include "Render/Backend/Common/ResourceHandle.h"
#include "Render/PreRender/RenderEnums.h"
#include "Render/PreRender/RenderParams.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace ke::render {

class Sampler;

class Texture
{
public:
  static constexpr uint16_t kType = 901;

  Texture();
  Texture(std::string name, const SamplerParams& samplerParams, uint32_t usage, Image image, bool uploadNow,
          bool generateMipmaps);
  ~Texture();
  Texture(const Texture&) = delete;
  Texture& operator=(const Texture&) = delete;

  // (Re)loads the image of imageLink and creates storage from it.
  void LoadFromImageLink();
  // Creates storage from the image, or rewrites existing storage with it.
  bool Update(bool generateMipmaps);
  // Writes a whole image into existing storage at a pixel offset; neither converts nor clips.
  bool UpdateByImage(const Image& source, uint32_t x, uint32_t y, uint32_t z);
  // The storage handle, made on demand (possibly still empty).
  ResourceHandle& GetResourceHandle();
  // Own sampler, else the linked sampler asset, else a default made once; never null.
  Sampler* GetSampler();
  // The sampler handle's id and serial; its storage is made first when missing.
  std::pair<uint64_t, uint64_t> GetSamplerHandle();
  // The sampler's resource record, or null when it has no valid storage.
  const Sampler* GetSamplerRecord();
  // The top level's size; (0, 0) without levels even after one load.
  std::pair<uint32_t, uint32_t> GetSize();
  bool HasImageData();

  void XSer(XNode& node);
  void CollectAssetLinks(KEAssetLinkSet& links) const;
  uint64_t GetMemoryFootprint() const;

  std::string name;
  Image image;
  AssetLink imageLink;
  uint32_t usage = uint32_t(ResourceUsage::Static);
  uint32_t pixelFormat = 0;
  AssetLink samplerLink;
  std::unique_ptr<Sampler> ownSampler;
  std::unique_ptr<Sampler> defaultSampler;
  bool valid = true;
  ResourceHandle handle;
  uint64_t gpuByteSize = 0;
  uint32_t imageVersion = 0xFFFFFFFFu;

private:
  void LoadDdsBytes(Asset& asset);
};

} // namespace ke::render
