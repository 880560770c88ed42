// A named, layered render target made from attachment formats: one array texture per
// attachment, and one backend target per layer drawing into that layer of every texture.
#pragma once

#include "Render/PreRender/PreRender.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace ke::render {

// The attachment entry of a render target description, as the backend takes it.
using RenderTargetAttachmentDesc = RenderTargetAttachmentDescription;

// Colour attachments a render target takes at most: the named bits Color0 to Color3, the
// only colour bits a backend accepts.
inline constexpr uint32_t kMaxRenderTargetColorAttachments = 4;

// "{target} {kind} Attachment"; empty when formatting fails.
std::string FormatAttachmentName(const std::string& targetName, const char* kind);

class RenderTarget
{
public:
  // Null on failure; everything made so far is released. `formats` are PixelFormat values.
  static std::unique_ptr<RenderTarget> Create(PreRender& preRender, const std::string& name, uint32_t textureType,
                                              uint32_t width, uint32_t height, uint32_t layerCount,
                                              std::span<const uint32_t> formats);
  // Create with Texture2DArray attachment textures.
  static std::unique_ptr<RenderTarget> CreateArray(PreRender& preRender, const std::string& name, uint32_t width,
                                                   uint32_t height, uint32_t layerCount,
                                                   std::span<const uint32_t> formats);

  // One target clear per layer, in layer order; false when any clear fails.
  bool ClearAllLayers(uint64_t mask, std::span<const ClearValue> values);

  // The texture of the attachment with `bit` (RTAttachmentFlags; every layer draws into
  // the same textures), or a process-wide empty handle.
  const ResourceHandle& GetAttachment(uint64_t bit) const;

  const std::string& Name() const noexcept { return mName; }
  const std::vector<RenderTargetInfo>& Layers() const noexcept { return mLayers; }
  uint32_t Width() const noexcept { return mWidth; }
  uint32_t Height() const noexcept { return mHeight; }

private:
  RenderTarget(PreRender& preRender, std::string name, uint32_t width, uint32_t height)
      : mPreRender(&preRender), mName(std::move(name)), mWidth(width), mHeight(height)
  {
  }

  PreRender* mPreRender;
  std::string mName;
  std::vector<RenderTargetInfo> mLayers;
  uint32_t mWidth = 0;
  uint32_t mHeight = 0;
};

} // namespace ke::render
