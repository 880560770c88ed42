// The screen-space ambient occlusion recorder's inputs: the per-frame settings, the shader
// texts of its passes, and the fixed kernel the "SSAO kernel" texture is made from.
#pragma once

#include "Core/Guid.h"
#include "Core/Math/Matrix.h"
#include "Core/Math/Vector.h"
#include "Render/Backend/Common/ResourceHandle.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace ke::render {

struct SsaoSettings
{
  TMatrix4<float> vtw;
  TMatrix4<float> proj;
  float near = 0.0f;
  float far = 0.0f;
  float radius = 0.0f;
  float intensity = 0.0f;
  TMatrix4<float> viewProjPerspInv;
  TMatrix4<float> viewProjPersp;
  TVector3<float> cameraPos;
  TVector3<float> fogParams;
  TVector4<float> fogColor;
  float totalTime = 0.0f;
  TVector4<float> ocean;
  TMatrix4<float> user;
  uint32_t ssaoEnabled = 0; // 0 or 1
  uint32_t fogEnabled = 0;  // 0 or 1
};
static_assert(sizeof(SsaoSettings) == 404);

struct SsaoPassSources
{
  std::string_view ssaoVertex, ssaoFragment;           // pass 6
  std::string_view blurVertex, blurFragment;           // pass 5
  std::string_view compositeVertex, compositeFragment; // pass 7, or 8 with fog
  std::string_view skyCompositeFragment;               // pass 18 with compositeVertex; may be empty
  const ResourceHandle* skyTexture = nullptr;          // the sky cube; may be null
};

// The asset ids of the built-in texts of these passes (Data/Shaders/Builtin): one vertex text
// for all of them, the evaluation, the blur and the three composites.
extern const Guid kFullscreenPassVertexShaderId;
extern const Guid kSsaoFragmentShaderId;
extern const Guid kSsaoBlurFragmentShaderId;
extern const Guid kSsaoCompositeFragmentShaderId;
extern const Guid kSsaoFogCompositeFragmentShaderId;
extern const Guid kSsaoFogSkyCompositeFragmentShaderId;

inline constexpr uint32_t kSsaoKernelSize = 64;
// Unit vectors over the whole sphere (SsaoKernel.cpp, written by GenerateSsaoKernel.py).
extern const std::array<std::array<float, 3>, kSsaoKernelSize> kSsaoKernel;

// The 256 bytes of the 8 x 8 RGBA "SSAO noise" texture: the low bytes of MT19937 seeded
// with 5489, freshly seeded on every call.
std::array<uint8_t, 256> MakeSsaoNoise();

} // namespace ke::render
