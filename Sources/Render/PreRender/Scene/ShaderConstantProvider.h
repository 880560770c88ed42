// The built-in uniforms: the value of every uniform a shader declares by one of the
// built-in names (camera and view matrices, per-view arrays, shadow and light data, time,
// viewport, sky and light-probe textures, the hyperuniform normal array and the voxel
// material table), computed on the calling thread from the frame input captured with the
// draw's model matrix. Draw capture asks through ShaderConstantSource.
//
// What the provider reads of the scene beyond the captured frame input (the pre-render's
// shadow targets and point-shadow lists, the point-light grid, the environment lighting's
// textures, the voxel material table) comes through ShaderConstantScene, which the draw
// state installs; without one every capture is refused. The built-in samplers and the
// light-probe and normals textures are assets the provider links by their fixed ids. A name that is not built
// in is the bound material's (ShaderConstantMaterial): its typed property, else its
// description value converted by the uniform's type.
#pragma once

#include "Core/AssetLink.h"
#include "Core/KEAny.h"
#include "Render/Backend/Common/DrawCapture.h"
#include "Render/PreRender/RenderFrameInput.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ke::render {

class PointLightGrid;
struct RenderTargetInfo;
class ShaderConstantProvider;

// Writes one built-in uniform: provider, array size (1 for a non-array), the caller's
// reject flag (0 on entry) and the destination.
using UniformHandler = void (*)(const ShaderConstantProvider& provider, uint32_t arraySize, uint8_t* reject,
                                void* destination);

// A texture binding value: texture id and second word, then the sampler's two words.
using TextureBindingValue = std::array<uint64_t, 4>;

// Textures the scene owns: the environment lighting's baked lookup and cube maps. The
// light-probe and hyperuniform normals textures are assets the provider links itself.
enum class BuiltinTextureSlot : uint32_t { BrdfLut, IrradianceMap, PrefilterMap };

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

// What the constant queries read of the material bound for a draw. The material type
// lives in a library above this one and implements it.
class ShaderConstantMaterial
{
public:
  enum class PropertyResult : uint8_t { Missing, Written, Failed };

  virtual ~ShaderConstantMaterial() = default;
  // Writes the typed property `name` (the material's own, then its effect's default) to
  // `destination`, never more than `capacity` bytes; a texture value only into a texture
  // uniform (a 32-byte binding), any other value only into another uniform.
  virtual PropertyResult WritePropertyConstant(const std::string& name, bool textureUniform, uint32_t capacity,
                                               void* destination) = 0;
  // The description's value of `name`, or null.
  virtual const KEAny* FindUniformValue(const std::string& name) const = 0;
};

// A constant layout resolved against the built-in names once: per constant the query
// function, the built-in handler it calls (the UniformHandler stored in the built-in
// table, as context) and whether one was found (valid).
using ResolvedHandlerSet = ConstantBindingPlan;

// The resolved sets of the last 64 layouts, forgotten in insertion order.
class ResolvedHandlerCache
{
public:
  static constexpr size_t kRingSize = 64;

  std::shared_ptr<const ResolvedHandlerSet> Find(const std::shared_ptr<const PipelineLayout>& layout) const;
  // Ignored unless the set covers its layout and the layout is not cached yet.
  void Insert(const std::shared_ptr<const ResolvedHandlerSet>& set);
  size_t Size() const noexcept { return mSets.size(); }

private:
  std::unordered_map<uint64_t, std::shared_ptr<const ResolvedHandlerSet>> mSets;
  std::array<uint64_t, kRingSize> mRing{};
  uint64_t mNext = 0;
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
  void SetMaterial(ShaderConstantMaterial* material) noexcept { mMaterial = material; }
  ShaderConstantMaterial* GetMaterial() const noexcept { return mMaterial; }

  // The model matrix and its inverse, both versions advanced, then the frame input
  // captured; false (logged) when the capture is refused.
  bool SetLocalToWorldMatrix(const TMatrix4<float>& matrix);
  // The same without the capture; the result of the last capture.
  bool SetModelMatrix(const TMatrix4<float>& matrix);

  // One uniform's value: from `handler` when given, else from the bound material. False
  // (destination as it was, a texture binding zeroed) when nothing is captured, a texture
  // uniform is an array or the material has no usable value. `type` is the uniform's
  // GfxShaderResourceType; the destination holds arraySize elements of it.
  bool QueryWithHandler(const std::string& name, uint32_t type, uint32_t arraySize, uint8_t& flag,
                        void* destination, UniformHandler handler);
  // QueryWithHandler with the built-in handler of `name`, or none.
  bool GetShaderConstant(const std::string& name, uint32_t type, uint32_t arraySize, uint8_t& flag,
                         void* destination);
  // QueryWithHandler with the constant's name and the handler a resolved entry refers to.
  bool QueryResolved(const UniformHandler* handler, const PipelineConstant& constant, uint32_t type,
                     uint32_t arraySize, uint8_t& flag, void* destination);
  // The cached or new set of `layout` (empty for no layout); `created` when built now.
  void ResolveHandlers(const std::shared_ptr<const PipelineLayout>& layout,
                       std::shared_ptr<const ResolvedHandlerSet>& set, bool& created);
  bool GetConstantVersion(uint32_t index, uint32_t frequency, ConstantVersion& out) const;
  static bool IsObjectDependent(std::string_view name) noexcept;
  // The handler of a built-in name; null for any other.
  static UniformHandler FindHandler(std::string_view name);
  // The handler as stored in the built-in table (its address stable); null for any other.
  static const UniformHandler* FindStoredHandler(std::string_view name);
  static size_t BuiltinCount();

  // ShaderConstantSource
  bool GetShaderConstant(const PipelineConstant& constant, uint32_t type, int32_t count, uint8_t& implicitState,
                         void* destination) override;
  bool AllocateConstantBlock(uint32_t, uint32_t, uint32_t, bool&, ResourceIdPair&, uint32_t&) override
  {
    return false;
  }
  void GetBindingPlan(std::shared_ptr<const ConstantBindingPlan>& plan,
                      const std::shared_ptr<const PipelineLayout>& layout, bool& builtNow) override
  {
    ResolveHandlers(layout, plan, builtNow);
  }
  bool GetBlockKey(uint32_t blockId, uint32_t updateFrequency, uint64_t& key, uint32_t& keyDetail) override;
  bool IsPerObjectConstant(const PipelineConstant& constant) override { return IsObjectDependent(constant.name); }

  // --- what the handlers read
  const RenderFrameInput& GetFrameInput() const noexcept { return mFrameInputs[mFrameInputIndex]; }
  const studio::ViewRecord& CurrentView() const noexcept
  {
    return GetFrameInput().views[GetFrameInput().currentView];
  }
  const TMatrix4<float>& GetModel() const noexcept { return mModel; }
  // Inverted on first use after the model changed: most draws never read it.
  const TMatrix4<float>& GetModelInverse() const noexcept
  {
    if (!mModelInverseValid) {
      mModelInverse = mModel.GetInverted();
      mModelInverseValid = true;
    }
    return mModelInverse;
  }
  bool IsCaptured() const noexcept { return mCaptured; }
  uint64_t GetModelVersion() const noexcept { return mModelVersion; }
  uint32_t GetDrawVersion() const noexcept { return mDrawVersion; }
  // The sampler words of the built-in sampler assets; zeros when missing.
  std::array<uint64_t, 2> IblSampler() const;
  std::array<uint64_t, 2> PrefilterSampler() const;
  std::array<uint64_t, 2> ShadowSampler() const;
  // The built-in light-probe and hyperuniform normals textures with each texture's own
  // sampler, their storage made when it has none; all zero when the asset is missing or
  // holds another type.
  TextureBindingValue LightProbeBinding() const;
  TextureBindingValue NormalsBinding() const;

private:
  bool QueryMaterial(const std::string& name, uint32_t type, uint32_t arraySize, void* destination);

  ResolvedHandlerCache mResolved;
  std::array<RenderFrameInput, 2> mFrameInputs{}; // the current one and the next capture's
  uint32_t mFrameInputIndex = 0;
  bool mCaptured = false;
  ShaderConstantMaterial* mMaterial = nullptr;
  TMatrix4<float> mModel;
  mutable TMatrix4<float> mModelInverse;
  mutable bool mModelInverseValid = true; // the identity's inverse is the identity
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
