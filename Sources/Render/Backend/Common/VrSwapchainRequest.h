// The VR runtimes' swap-chain and mirror arguments for the backend's VR operations
// (OculusCreateSwapchain, OculusCreateMirrorTexture, and the OpenXR format choice and
// swap chain). A backend that cannot make them answers 0 and leaves the outputs alone.
#pragma once

#include "Core/Image/PixelFormat.h"
#include "Render/Backend/Common/ResourceStorage.h"
#include "OvrApi.h"

#include <cstdint>
#include <vector>

namespace ke::render {

struct VrSwapchainRequest
{
  // Oculus: the runtime's API and session, the chain or mirror description, and whether
  // the chain is one two-layer multiview array.
  studio::OvrApi* ovr = nullptr;
  studio::OvrSession session = nullptr;
  studio::OvrTextureSwapChainDesc chainDesc;
  studio::OvrMirrorTextureDesc mirrorDesc;
  bool multiview = false;

  // OpenXR: the session, the requested formats in order of preference (format choice), or
  // the chosen format, size, sample count and array size (swap chain).
  uint64_t xrSession = 0;
  std::vector<PixelFormat> formats;
  PixelFormat format = PixelFormat::Unknown;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t sampleCount = 1;
  uint32_t arraySize = 1;

  // Outputs: the chain's image count and one texture per image, or the mirror texture.
  int32_t* imageCount = nullptr;
  std::vector<ResourceRef>* textures = nullptr;
  ResourceRef* texture = nullptr;
};

} // namespace ke::render
