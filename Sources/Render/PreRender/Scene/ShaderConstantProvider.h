// The built-in uniforms: the value of every uniform a shader declares by one of the
// built-in names (camera and view matrices, per-view arrays, shadow and light data, time,
// viewport, sky and light-probe textures, the hyperuniform normal array and the voxel
// material table), computed on the calling thread from the frame input captured with the
// draw's model matrix. Draw capture asks through ShaderConstantSource.
//
// What the provider reads of the scene beyond the captured frame input (the pre-render's
// shadow targets and point-shadow lists, the point-light grid, the environment lighting
// and built-in textures, the voxel material table) comes through ShaderConstantScene, which
// the draw state installs; without one every capture is refused.
#pragma once

#include "Core/AssetLink.h"
#include "Render/Backend/Common/DrawCapture.h"
#include "Render/PreRender/RenderFrameInput.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ke::render {

class Material;
class PointLightGrid;
struct RenderTargetInfo;
class ShaderConstantProvider;

// Writes one built-in uniform: provider, array size (1 for a non-array), the caller's
// reject flag (0 on entry) and the destination.
using UniformHandler = void (*)(const ShaderConstantProvider& provider, uint32_t arraySize, uint8_t* reject,
                                void* destination);

// A texture binding value: texture id and second word, then the sampler's two words.
using TextureBindingValue = std::array<uint64_t, 4>;

// Textures other folders own: the environment lighting's baked lookup and cube maps and
// the two built-in textures.
enum class BuiltinTextureSlot : uint32_t { BrdfLut, IrradianceMap, PrefilterMap, LightProbe, HuNormals };

class ShaderConstantScene
{
public:
  virtual ~ShaderConstantScene() = default;
  // Copies the pre-render's frame data into `out`; viewCount and lightMatrixCount are the
  // sizes of the pre-render's lists (the first 8 entries copied). False when refused.
  virtual bool FillViewUniforms(RenderFrameInput& out) = 0;
  virtual const RenderTargetInfo* GetShadowMapTarget() { return nullptr; }
  virtual const RenderTargetInfo* GetPointShadowTarget() { return nullptr; }
  virtual bool AreShadowViewsActive() { return false; }
  virtual std::span<const TMatrix4<float>> GetPointShadowMatrices() { return {}; }
  virtual std::span<const TVector4<float>> GetPointShadowOrigins() { return {}; }
  virtual const PointLightGrid* GetPointLightGrid() { return nullptr; }
  // The texture and sampler halves of a texture the scene owns; false leaves the value
  // as it was (the environment lighting is not active, the texture is missing).
  virtual bool GetBuiltinTexture(BuiltinTextureSlot, TextureBindingValue&) { return false; }
  // The voxel material table's packed GPU entries, two 32-bit words each.
  virtual std::span<const std::array<uint32_t, 2>> GetVoxelMaterialEntries() { return {}; }
};

// {key, index} of a constant block's version.
struct ConstantVersion
{
  uint64_t key = 0;
  uint32_t index = 0;
};

class ShaderConstantProvider : public ShaderConstantSource
{
public:
  ShaderConstantProvider();
  ~ShaderConstantProvider() override;

  void SetScene(ShaderConstantScene* scene) noexcept { mScene = scene; }
  ShaderConstantScene* GetScene() const noexcept { return mScene; }
  void SetMaterial(const Material* material) noexcept { mMaterial = material; }
  const Material* GetMaterial() const noexcept { return mMaterial; }

  // The model matrix and its inverse, both versions advanced, then the frame input
  // captured; false (logged) when the capture is refused.
  bool SetLocalToWorldMatrix(const TMatrix4<float>& matrix);
  // The same without the capture; the result of the last capture.
  bool SetModelMatrix(const TMatrix4<float>& matrix);

  // A built-in uniform's value; false when the name is not built in, nothing has been
  // captured, or the handler rejects the query.
  bool GetShaderConstant(std::string_view name, uint32_t type, uint32_t arraySize, uint8_t& flag,
                         void* destination);
  bool GetConstantVersion(uint32_t index, uint32_t frequency, ConstantVersion& out) const;
  static bool IsObjectDependent(std::string_view name) noexcept;
  // The handler of a built-in name; null for any other.
  static UniformHandler FindHandler(std::string_view name);
  static size_t BuiltinCount();

  // ShaderConstantSource
  bool GetShaderConstant(const PipelineConstant& constant, uint32_t type, int32_t count, uint8_t& implicitState,
                         void* destination) override;
  bool AllocateConstantBlock(uint32_t, uint32_t, uint32_t, bool&, ResourceIdPair&, uint32_t&) override
  {
    return false;
  }
  void GetBindingPlan(std::shared_ptr<const ConstantBindingPlan>& plan, const std::shared_ptr<const PipelineLayout>&,
                      bool& builtNow) override
  {
    plan.reset();
    builtNow = false;
  }
  bool GetBlockKey(uint32_t blockId, uint32_t updateFrequency, uint64_t& key, uint32_t& keyDetail) override;
  bool IsPerObjectConstant(const PipelineConstant& constant) override { return IsObjectDependent(constant.name); }

  // --- what the handlers read
  const RenderFrameInput& GetFrameInput() const noexcept { return mFrameInput; }
  const studio::ViewRecord& CurrentView() const noexcept { return mFrameInput.views[mFrameInput.currentView]; }
  const TMatrix4<float>& GetModel() const noexcept { return mModel; }
  const TMatrix4<float>& GetModelInverse() const noexcept { return mModelInverse; }
  bool IsCaptured() const noexcept { return mCaptured; }
  uint64_t GetModelVersion() const noexcept { return mModelVersion; }
  uint32_t GetDrawVersion() const noexcept { return mDrawVersion; }
  // The sampler words of the built-in sampler assets; zeros when missing.
  std::array<uint64_t, 2> IblSampler() const;
  std::array<uint64_t, 2> PrefilterSampler() const;
  std::array<uint64_t, 2> ShadowSampler() const;

private:
  RenderFrameInput mFrameInput;
  bool mCaptured = false;
  const Material* mMaterial = nullptr;
  TMatrix4<float> mModel;
  TMatrix4<float> mModelInverse;
  uint64_t mModelVersion = 0;
  uint32_t mDrawVersion = 0;
  mutable AssetLink mIblSampler;
  mutable AssetLink mPrefilterSampler;
  mutable AssetLink mShadowSampler;
  mutable AssetLink mLightProbeTexture;
  mutable AssetLink mNormalsTexture;
  ShaderConstantScene* mScene = nullptr;
};

// The six cube-face matrices "viewprojs" gives, built once per process.
const std::array<TMatrix4<float>, 6>& SystemUniformCubeFaces();

} // namespace ke::render
