// The pre-render's draw state: the pipeline description with its pipeline-state cache and
// the built-in uniform provider, which reads the pre-render's frame data through the
// state's scene view. The pre-render owns it through a deleter this library installs
// (InitDrawState), since its type is not known below this library.
#pragma once

#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/Scene/PipelineStateObject.h"
#include "Render/PreRender/Scene/ShaderConstantProvider.h"

#include <memory>
#include <vector>

namespace ke::render {

// The provider's view of the pre-render: the frame capture, the shadow targets and lists,
// the point-light grid and the environment lighting's textures.
class PreRenderConstantScene final : public ShaderConstantScene
{
public:
  explicit PreRenderConstantScene(PreRender& preRender) : mPreRender(preRender) {}

  bool FillViewUniforms(RenderFrameInput& out) override { return mPreRender.FillViewUniforms(out); }
  const RenderTargetInfo* GetShadowMapTarget() override;
  const RenderTargetInfo* GetPointShadowTarget() override;
  bool AreShadowViewsActive() override { return mPreRender.scenePassState.shadowViewsActive != 0; }
  std::span<const TMatrix4<float>> GetPointShadowMatrices() override
  {
    return mPreRender.scenePassState.pointShadowMatrices;
  }
  std::span<const TVector4<float>> GetPointShadowOrigins() override
  {
    return mPreRender.scenePassState.pointShadowOrigins;
  }
  const PointLightGrid* GetPointLightGrid() override { return &mPreRender.scenePassState.pointLights; }
  // The BRDF table whenever its handle is alive; the two cubes while the process-wide
  // environment lighting is active and has a sky box.
  bool GetBuiltinTexture(BuiltinTextureSlot slot, TextureBindingValue& out) override;

private:
  PreRender& mPreRender;
};

struct PreRender::DrawState
{
  explicit DrawState(PreRender& preRender);
  ~DrawState();

  // The managed targets are kept in the pre-render's own list (GetManagedRenderTargets),
  // because their creation is the lower library's; ReleaseResources drops them with this.
  GraphicsPipelineStateObject pipeline;
  std::unique_ptr<ShaderConstantProvider> constants;
  PreRenderConstantScene scene;
  // Scratch of the draw operations: the vertex buffer's streams as the recorder takes them.
  std::vector<StreamDescription> streams;
  std::vector<VertexAttribute> attributes;
};

} // namespace ke::render
