// Image-based lighting from the sky's cube texture: the BRDF lookup table (baked once per
// process) and, per sky cube, an irradiance cube and a five-level prefiltered specular cube,
// recorded one cube face per frame so a bake never costs more than one pass in a frame.
//
// The scene's sky pass hands over the cube (SetSkyCubemap), steps the bake once per frame
// (Update) and clears it when its sky has no cube (Reset); the built-in uniforms read the
// baked lookup texture and the published cubes.
#pragma once

#include "Core/Guid.h"
#include "Render/Backend/Common/BackendEnums.h"
#include "Render/Backend/Common/ResourceHandle.h"
#include "Render/PreRender/PreRender.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ke {
class CommandLine;
}

namespace ke::render {

class ShaderFileLoader;

// The bake switch as read from a command line (null: none); logs "RenderEnvironmentBake".
struct EnvironmentBakeSwitch
{
  bool on = true;
  const char* source = "platform default";
};
EnvironmentBakeSwitch ReadEnvironmentBakeSwitch(const CommandLine* commandLine);
// The command line EnvironmentBakeEnabled reads; start-up sets it before video starts.
void SetEnvironmentBakeCommandLine(const CommandLine* commandLine);
// Read once per process, on first use.
bool EnvironmentBakeEnabled();

// Loads a built-in shader text by asset id; the loader's LoadAsset unless replaced.
using ShaderTextSource = std::function<bool(const Guid& assetId, std::string& out)>;

// The asset ids of the five built-in shaders.
extern const Guid kBrdfVertexShaderId;
extern const Guid kBrdfFragmentShaderId;
extern const Guid kSkyVertexShaderId;
extern const Guid kIrradianceFragmentShaderId;
extern const Guid kPrefilterFragmentShaderId;

inline constexpr uint32_t kSkyIrradianceSize = 32;
inline constexpr uint32_t kSkyPrefilterSize = 128;
inline constexpr uint32_t kSkyPrefilterLevels = 5;
inline constexpr uint32_t kSkyFaceCount = 6 + kSkyPrefilterLevels * 6; // 36

class SkyBox
{
public:
  // Only for the backends that replay recorded work (OpenGL / ES, WebGPU); else null.
  static std::unique_ptr<SkyBox> Create(BackendType backendType, PreRender* preRender, ShaderFileLoader* loader);

  // Starts a new bake of `texture` (a cube); the published results stay until it ends.
  bool UpdateCubemap(const ResourceHandle& texture);
  // One step of the current bake.
  void Update();
  bool EnsureResources();
  // True once the 36th face has been recorded.
  bool RecordNextFace();
  RenderTargetInfo CreateFaceTarget(const ResourceHandle& texture, uint32_t size, uint32_t level, uint32_t face);
  static void ResetFaceTargets(RenderTargetInfo* targets, size_t count);
  // Back to idle: source, bake and published results released, the counter at 0.
  void Reset();

  void SetShaderTextSource(ShaderTextSource source) { mTexts = std::move(source); }

  uint32_t GetFaceCounter() const noexcept { return mFaceCounter; }
  const ResourceHandle& GetSource() const noexcept { return mSource; }
  const ResourceHandle& GetIrradiance() const noexcept { return mIrradiance; }
  const ResourceHandle& GetPrefilter() const noexcept { return mPrefilter; }
  const ResourceHandle& GetPublishedSource() const noexcept { return mPublishedSource; }
  const ResourceHandle& GetPublishedIrradiance() const noexcept { return mPublishedIrradiance; }
  const ResourceHandle& GetPublishedPrefilter() const noexcept { return mPublishedPrefilter; }
  const std::array<RenderTargetInfo, 6>& GetIrradianceTargets() const noexcept { return mIrradianceTargets; }
  const std::array<RenderTargetInfo, 30>& GetPrefilterTargets() const noexcept { return mPrefilterTargets; }

private:
  SkyBox(PreRender* preRender, ShaderFileLoader* loader);
  bool CreateMissingTargets();

  PreRender* mPreRender = nullptr;
  ShaderFileLoader* mLoader = nullptr;
  ShaderTextSource mTexts;
  std::string mVertexText;
  std::string mIrradianceText;
  std::string mPrefilterText;
  uint32_t mFaceCounter = 0;
  ResourceHandle mSource;
  ResourceHandle mIrradiance;
  ResourceHandle mPrefilter;
  std::array<RenderTargetInfo, 6> mIrradianceTargets;
  std::array<RenderTargetInfo, 30> mPrefilterTargets; // level x 6 + face
  ResourceHandle mPublishedSource;
  ResourceHandle mPublishedIrradiance;
  ResourceHandle mPublishedPrefilter;
};

class EnvironmentLighting
{
public:
  EnvironmentLighting(BackendType backendType, PreRender* preRender, ShaderFileLoader* loader);
  ~EnvironmentLighting();

  // The process-wide object: video start-up makes it once the renderer exists (replacing
  // an old one) and destroys it with the renderer; null in between.
  static EnvironmentLighting* CreateInstance(BackendType backendType, PreRender* preRender, ShaderFileLoader* loader);
  static EnvironmentLighting* GetInstance() noexcept;
  static void DestroyInstance();

  // Hands a sky cube to the sky box (made on first use); false when the bake switch is
  // off, the backend cannot bake or the texture is not a cube.
  bool SetSkyCubemap(const ResourceHandle& texture, bool vertexBake);
  // One bake step per rendered frame: the lookup table, then the sky box.
  void Update();
  void BakeBrdfLut();
  // The sky has no cube: inactive, the sky box's source and published cubes released.
  void Reset();

  void SetShaderTextSource(ShaderTextSource source);

  bool IsActive() const noexcept { return mActive; }
  bool IsVertexBake() const noexcept { return mVertexBake; }
  BackendType GetBackendType() const noexcept { return mBackendType; }
  SkyBox* GetSkyBox() const noexcept { return mSkyBox.get(); }
  const ResourceHandle& GetBakedLookupTexture() const noexcept { return mBakedLookupTexture; }
  const ResourceHandle& GetLookupTexture() const noexcept { return mLookupTexture; }
  const RenderTargetInfo& GetLookupTarget() const noexcept { return mLookupTarget; }

private:
  BackendType mBackendType = BackendType::Unknown;
  PreRender* mPreRender = nullptr;
  ShaderFileLoader* mLoader = nullptr;
  std::unique_ptr<SkyBox> mSkyBox;
  bool mActive = false;
  bool mVertexBake = false;
  ResourceHandle mLookupTexture;
  ResourceHandle mBakedLookupTexture;
  RenderTargetInfo mLookupTarget;
  ShaderTextSource mTexts;
};

} // namespace ke::render
