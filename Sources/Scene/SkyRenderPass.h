// ke::scene::SkyRenderPass: draws the scene's sky from a sky asset (915) in one of three
// ways: a procedural sky baked over several frames into cube maps that are cross-faded
// as they are replaced (SkyBake.cpp), a cube-map sky from the asset's environment
// skybox, or a shader sky drawn by the display material alone. It derives the sun and
// the look vectors, feeds the environment lighting, publishes the shown cube for
// reflections and reports "Client/SkyPending" while the sky is incomplete.
//
// Frame thread only.
#pragma once

#include "Core/Math/Vector.h"
#include "Render/Backend/Common/ResourceHandle.h"
#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/Resources/SceneRenderObject.h"
#include "Render/PreRender/Resources/VertexBuffer.h"

#include <cstdint>
#include <memory>
#include <string>

namespace ke {
class Asset;
}

namespace ke::render {
class Material;
class SkyAsset;
} // namespace ke::render

namespace ke::scene {

using Vec4 = TVector4<float>;

// The two look vectors: uVsLookA = (coverNear, coverFar, towers, cirrus), uVsLookB =
// (veil, haze, exposure, seed).
struct SkyLook
{
  Vec4 a{0, 0, 0, 0};
  Vec4 b{0, 0, 0, 0};
};

// One cube and its bake state.
struct SkyBakeTarget
{
  render::ResourceHandle cube;
  render::RenderTargetInfo faces[6];
  uint32_t resolution = 0;
  bool complete = false;
  int32_t cursor = -1;
  int32_t bandsPerFace[6] = {1, 1, 1, 1, 1, 1};
  TVector3<float> bakeSun{0, 0, 0};
  SkyLook bakeLook;
  double startTime = 0.0;
  TVector3<float> committedSun{0, 0, 0};
  SkyLook committedLook;
  uint32_t pixelFormat = 0;
  std::string name;
  uint32_t failuresInARow = 0;
  int32_t retryCountdown = 0;
};

// The video start-up options the bake reads every frame: the resolution cap (0 = the
// asset's) and the preview faces per frame (0 = all six).
struct SkyBakeOptions
{
  int32_t maxResolution = 0;
  int32_t facesPerFrame = 0;
};
SkyBakeOptions& GetSkyBakeOptions();

// The frame's sky cube for reflections; cleared at the start of every sky frame.
struct SkyReflectionSource
{
  render::ResourceHandle cube;
  int64_t frameStamp = -1;
  float strength = 0.0f;
};
SkyReflectionSource& GetSkyReflectionSource();

class SkyRenderPass : public studio::SceneRenderObject
{
public:
  enum : int { kPreview = 0, kMiddleA, kMiddleB, kFullA, kFullB, kFullC, kTargetCount };
  static constexpr int32_t kFramesSinceEnvironmentStart = 0x100000;
  static constexpr const char* kPendingValue = "Client/SkyPending";

  SkyRenderPass();
  ~SkyRenderPass() override;

  bool Render() override;
  render::VertexBuffer* GetVertexBuffer() override;
  uint64_t GetSizeInBytes() const override { return GetMemoryFootprint(); }
  uint64_t GetMemoryFootprint() const;

  bool SetAsset(std::shared_ptr<Asset> asset);
  void SetSunLightOverride(bool set, const Vec4& lookA, const Vec4& lookB);
  bool GetSunLight(SkyLook& out, bool forceAsset);
  static TVector3<float> GetSunDirection(const render::SkyAsset& sky);
  void Release();
  render::SkyAsset* GetSkyAsset();
  bool RefreshMaterial();
  bool ResolveSource();

  // --- procedural bake (SkyBake.cpp)
  static float EstimateFaceCost(int face, uint32_t resolution, const SkyLook& look);
  uint32_t GetBakeFormat();
  void StartBake(SkyBakeTarget& t, const TVector3<float>& sun, const SkyLook& look, float budget, double time);
  float BakeStep(SkyBakeTarget& t, float budget);
  bool BakeBands(SkyBakeTarget& t, float quality, int32_t first, int32_t count);
  void SetBakeUniforms(render::Material& m, const TVector3<float>& sun, const SkyLook& look, float quality);
  void BeginBlendTo(SkyBakeTarget* t, float duration);
  void UpdateEnvironment(const render::ResourceHandle& cube, bool banded);
  bool EnsureBakeTarget(SkyBakeTarget& t, uint32_t resolution, const char* name);
  void ReleaseBakeTarget(SkyBakeTarget& t);
  void ReleaseAllTargets();
  void ResetBakeState();
  void RecoverFailedTargets();
  bool IsFree(const SkyBakeTarget& t) const;
  // One draw of the sky cube with an identity transform through the render objects'
  // draw path.
  bool DrawSkyCube(const std::shared_ptr<render::Material>& m);

  // --- state
  std::shared_ptr<Asset> asset;
  render::VertexBuffer vertexBuffer{"VB-SkyPass"};
  std::shared_ptr<render::Material> proceduralMaterial;
  render::ResourceHandle bakeSampler;
  SkyBakeTarget targets[kTargetCount];
  int32_t assetRevision = -1;
  int32_t previewFace = 0;
  int32_t previewFacesDone = 0;
  uint32_t previewFaceMask = 0;
  bool sourceDirty = true;
  uint32_t effectRevision = 0;
  bool vertexBufferBuilt = false;
  SkyBakeTarget* fromTarget = nullptr;
  SkyBakeTarget* toTarget = nullptr;
  float blend = 1.0f;
  float blendDuration = 1.0f;
  bool fullShown = false;
  SkyBakeTarget* fullInProgress = nullptr;
  SkyBakeTarget* pendingFull = nullptr;
  SkyBakeTarget* lastFull = nullptr;
  SkyBakeTarget* middleInProgress = nullptr;
  SkyBakeTarget* lastMiddle = nullptr;
  float fullBakeEstimate = 6.0f;
  int64_t lastTime = 0;
  bool hasPrevious = false;
  TVector3<float> previousSun{0, 0, 0};
  SkyLook previousLook;
  TVector3<float> sunVelocity{0, 0, 0};
  bool sunOverrideSet = false;
  SkyLook sunOverride;
  SkyBakeTarget* environmentSource = nullptr;
  TVector3<float> environmentSun{0, 0, 0};
  SkyLook environmentLook;
  int32_t framesSinceEnvironment = kFramesSinceEnvironmentStart;
  // The monotonic clock in nanoseconds; tests step it.
  int64_t (*clock)() = &SteadyNanoseconds;

  static int64_t SteadyNanoseconds();

private:
  // The procedural part of ResolveSource.
  bool ProceduralFrame();
  // The display material's bindings of a procedural sky.
  bool BindProceduralDisplay(const TVector3<float>& sun, const SkyLook& look);
  void ClearDisplayBindings();
  std::shared_ptr<render::Material> GetDisplayMaterial() const { return material; }
};

} // namespace ke::scene
