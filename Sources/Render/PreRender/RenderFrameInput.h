// The frame data the shader constant provider captures before a draw: frame number and
// times, the scene uniform block, the frame's views, the light matrices and vectors and
// the VR user scale. The view record holds what the built-in uniforms read of a view.
#pragma once

#include "Core/Math/Frustum.h"
#include "Core/Math/Matrix.h"
#include "Core/Math/Vector.h"

#include <array>
#include <cstdint>

namespace ke::studio {

// One rendered view: viewport position and size, camera (eye: camera to world) and projection with
// their derived matrices, the head-mounted-display matrices, the camera frustum and the
// distance value that ends the record.
struct ViewRecord
{
  int32_t viewportX = 0;
  int32_t viewportY = 0;
  int32_t viewportWidth = 0;
  int32_t viewportHeight = 0;
  TMatrix4<float> eye;
  TMatrix4<float> projPersp;
  TMatrix4<float> eyeInv;
  TMatrix4<float> viewProjPersp;
  TMatrix4<float> viewProjPerspInv;
  TMatrix4<float> viewRotProjPersp;
  TMatrix4<float> projPerspInv;
  TMatrix4<float> hmd;
  TMatrix4<float> hmdInv;
  ke::Frustum frustum;
  float distance = 0.0f;
};

} // namespace ke::studio

namespace ke::render {

inline constexpr uint32_t kMaxFrameViews = 8;
inline constexpr uint32_t kMaxLightMatrices = 8;
inline constexpr uint32_t kLightProbeArraySize = 16;

struct SceneUniformBlock
{
  float brightness = 0.0f;
  float contrast = 0.0f;
  float input_brightness = 0.0f;
  float input_contrast = 0.0f;
  float input_gamma = 1.0f;
  float input_saturation = 1.0f;
  TMatrix4<float> user{0.0f};
  TVector3<float> fogParams{0.0f};
  TVector4<float> fogColor{1.0f, 1.0f, 1.0f, 1.0f};
  TVector4<float> ambient{1.0f, 1.0f, 1.0f, 1.0f};
  TVector4<float> intersectionTint{1.0f, 1.0f, 1.0f, 1.0f};
  TVector4<float> intersectionSphere{0.0f};
  TVector3<float> intersectionBoxMin{0.0f};
  TVector3<float> intersectionBoxMax{0.0f};
  TMatrix4<float> intersectionBoxTM;
  TVector4<float> lightProbeTexResInv{0.0f};
  TVector4<float> skyIBL{1.0f, 1.5f, 2.2f, 64.0f};
  std::array<TVector4<float>, kLightProbeArraySize> lightProbeUvw0Res{};
};

struct RenderFrameInput
{
  uint64_t frameNumber = 0;
  double totalTime = 0.0;
  double deltaTime = 0.0;
  SceneUniformBlock sceneUniforms;
  std::array<studio::ViewRecord, kMaxFrameViews> views{};
  std::array<TMatrix4<float>, kMaxLightMatrices> lightMatrices{};
  TVector3<float> lightPosition{0.0f};
  TVector3<float> lightDirection{0.0f}; // not normalised
  TVector4<float> cascadeIntervals{0.0f};
  uint64_t viewCount = 0;
  uint64_t currentView = 0;
  uint64_t lightMatrixCount = 0;
  float userScale = 1.0f;
};

} // namespace ke::render
