// ke::studio::ChannelRendering: the composition of channel rendering. The voxel world draws
// into the layers of the channel render target; once per view this object draws a
// fullscreen triangle into its own output target, reading the colour and depth layers with
// one transparency per channel ("alpha-channel-1" onwards), and copies the result over the
// scene target. It records nothing while the studio's channel rendering is off.
#pragma once

#include "PostprocessEffect.h"

#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/Resources/VertexBuffer.h"

#include <cstdint>
#include <string>

namespace ke::studio {

inline constexpr Guid kChannelRenderingMaterialId{0x6df1f990684d44bdull, 0x7fe1c17192fb98a5ull};

// The composition's output: a colour texture (RGBA8, as the channel colour layers) as the
// Color0 of a target named `name`; an empty record when the texture cannot be made.
render::RenderTargetInfo CreateChannelOutputTarget(uint32_t width, uint32_t height, const std::string& name);

class ChannelRendering final : public PostprocessEffect
{
public:
  explicit ChannelRendering(SceneRendering& state);
  ~ChannelRendering() override;

  void SetChannelTarget(const render::RenderTargetInfo* target) { mChannelTarget = target; }
  void SetChannelCount(uint32_t count) { mChannelCount = count; }

  bool UseViewViewport(uint64_t view) override;
  bool Render() override;
  render::VertexBuffer* GetVertexBuffer() override { return &mVertexBuffer; }

  const render::RenderTargetInfo& GetOutputTarget() const { return mOutput; }
  const render::ResourceHandle& GetSampler() const { return mSampler; }

private:
  void BindChannelTexture(const char* property, uint64_t attachmentBit);

  SceneRendering& mState;
  const render::RenderTargetInfo* mChannelTarget = nullptr;
  uint32_t mChannelCount = 1;
  render::VertexBuffer mVertexBuffer;
  render::RenderTargetInfo mOutput;
  render::ResourceHandle mSampler;
};

} // namespace ke::studio
