/*
 * Blends the layers of the channel target into one picture and lays it over the scene. The
 * constructor makes what stays fixed: the triangle, the nearest sampler and the starting alphas in
 * KELog. UseViewViewport then keeps the output target at the view's size and has to run before
 * Render, which draws into that target with the same viewport. Render rebinds the channel textures
 * and reads the alphas afresh, so a changed value shows on the next draw. The channel target is
 * only borrowed through a pointer, so it must outlive its use here.
 */
#include "ChannelRendering.h"

#include "SceneRendering.h"

#include "Core/Log/KELog.h"
#include "Core/Log/Log.h"
#include "Render/Backend/Common/BackendEnums.h"
#include "Render/PreRender/RenderEnums.h"
#include "Render/PreRender/RenderParams.h"
#include "Render/PreRender/Resources/Material.h"

#include <algorithm>
#include <cstring>

namespace ke::studio {

namespace {

constexpr const char* kAlphaKeys[8] = {"alpha-channel-1", "alpha-channel-2", "alpha-channel-3", "alpha-channel-4",
                                       "alpha-channel-5", "alpha-channel-6", "alpha-channel-7", "alpha-channel-8"};

const std::vector<render::VertexStreamLayoutEntry>& TriangleLayout()
{
  using C = render::GfxVertexComponent;
  using F = render::GfxVertexComponentFormat;
  // Two floats at byte 0 and two at byte 8 make the 16-byte stride given to AddDataStream; this
  // layout, that stride and kTriangle have to change together.
  static const std::vector<render::VertexStreamLayoutEntry> layout{
    {uint32_t(C::Position0), uint32_t(F::FloatVec2), 0, 1}, {uint32_t(C::TexCoord0), uint32_t(F::FloatVec2), 8, 1}};
  return layout;
}

// The fullscreen triangle: position then texture coordinate per vertex.
constexpr float kTriangle[12] = {-1, -1, 0, 0, 3, -1, 2, 0, -1, 3, 0, 2};

} // namespace

render::RenderTargetInfo CreateChannelOutputTarget(uint32_t width, uint32_t height, const std::string& name)
{
  render::PreRender& pre = render::PreRender::Get();
  render::TextureDescription d;
  d.name = name + " Color 0 Attachment";
  d.type = render::TextureType::Texture2D;
  // Transfer destination, sampled and colour attachment: a target refuses a texture that
  // is no attachment.
  d.usageFlags = 2 | 4 | 16;
  d.format = PixelFormat::RGBA8888;
  d.width = width;
  d.height = height;
  d.depth = 1;
  d.layers = 1;
  d.levelCount = 1;
  const render::ResourceHandle colour = pre.CreateTexture(d, d.format, {}, false, d.name.c_str());
  if (!colour.IsValid()) {
    KE_LOG_ERROR("Failed to create color attachment");
    return {};
  }
  render::RenderTargetSize size;
  size.width = width;
  size.height = height;
  size.attachmentMask = uint64_t(render::RTAttachmentFlags::Color0);
  return pre.CreateRenderTargetFromAttachments(size, {colour}, name.c_str());
}

ChannelRendering::ChannelRendering(SceneRendering& state)
  : PostprocessEffect("ChannelRendering", render::GetMaterialAsset(kChannelRenderingMaterialId)), mState(state),
    mVertexBuffer("ChannelRendering_vb")
{
  // Three vertices as a strip give exactly one triangle. It reaches to 3, past the clip edge at 1,
  // so it covers the whole view; the edge x = 1 lies halfway from -1 to 3, where the texture
  // coordinate, running from 0 to 2, is exactly 1.
  mVertexBuffer.topology = uint32_t(render::PrimitiveTopology::TriangleStrip);
  const uint32_t stream = mVertexBuffer.AddDataStream(sizeof kTriangle, 16, 0, false, false, TriangleLayout(), nullptr);
  if (stream != ~0u) mVertexBuffer.UpdateStreamRaw(stream, 0, kTriangle, sizeof kTriangle, true);
  render::SamplerParams params;
  params.wrappingModeS = params.wrappingModeT = params.wrappingModeR = render::TextureWrap::ClampToEdge;
  // Without filtering a sample is one stored texel; blending neighbouring depths would give values
  // that no surface has.
  params.filtering = render::TextureFiltering::None;
  params.maxAnisotropy = 1.0f;
  params.compareEnable = false;
  params.compareOp = render::CompareFunc::Always;
  mSampler = render::PreRender::Get().CreateSampler(params, "ChannelRendering nearest sampler");
  if (!mSampler.IsValid()) KE_LOG_ERROR("Failed to create nereast sampler for post process effects");
  // Channel 1 starts at full weight and the other seven at 0.2. This happens on each construction,
  // replacing values set earlier under these keys.
  KELog::SetValue(kAlphaKeys[0], 1.0f);
  for (int i = 1; i < 8; ++i) KELog::SetValue(kAlphaKeys[i], 0.2f);
}

ChannelRendering::~ChannelRendering() = default;

bool ChannelRendering::UseViewViewport(uint64_t view)
{
  if (!SceneRenderObject::UseViewViewport(view)) return false;
  // A negative extent becomes 0 first, since the cast alone would turn -1 into 4294967295.
  const uint32_t width = uint32_t(std::max(viewport.width, 0)), height = uint32_t(std::max(viewport.height, 0));
  render::PreRender& pre = render::PreRender::Get();
  if (mOutput.handle.IsValid()) {
    if (mOutput.width == width && mOutput.height == height) return true;
    if (pre.ResizeRenderTarget(mOutput, width, height)) return true;
    // The assignment below overwrites the handle, so the pipelines tied to it are released while
    // it is still known.
    pre.ReleaseRenderTargetPipelines(mOutput.handle);
  }
  mOutput = CreateChannelOutputTarget(width, height, name);
  return true;
}

// With no channel target, or no attachment for the bit, the handle stays empty and is bound as
// such, so the material does not keep the texture of an earlier target.
void ChannelRendering::BindChannelTexture(const char* property, uint64_t attachmentBit)
{
  render::ResourceHandle texture;
  if (mChannelTarget)
    for (const render::RenderTargetAttachmentInfo& a : mChannelTarget->attachmentInfos)
      if (a.attachmentBit == attachmentBit) texture = a.texture;
  // Skips the update when both the texture and the sampler are already the bound ones, the usual
  // case from one view to the next.
  if (const render::MaterialProperty* current = material->FindProperty(property);
      current && current->tag == render::MaterialProperty::TextureSampler &&
      current->textureRef.Handle().SameResource(texture) && current->samplerRef.Handle().SameResource(mSampler))
    return;
  material->SetTexture(property, render::ResourceRef(texture, nullptr), render::ResourceRef(mSampler, nullptr));
}

bool ChannelRendering::Render()
{
  // Being switched off counts as success, while a missing material below is a failure.
  if (mState.mChannelRendering == 0) return true;
  if (!material) return false;
  BindChannelTexture("c_colorChannels", uint64_t(render::RTAttachmentFlags::Color0));
  BindChannelTexture("c_depthChannels", uint64_t(render::RTAttachmentFlags::Depth));
  float alphas[8];
  for (int i = 0; i < 8; ++i) alphas[i] = KELog::GetValue(kAlphaKeys[i], 0.0f);
  // The eight floats go in with a count of 2, four channels to an element.
  material->SetProperty("c_alphas", render::MaterialProperty::FromArray(render::MaterialProperty::FloatArray + 3,
                                                                         alphas, 2));
  render::MaterialProperty count;
  count.tag = render::MaterialProperty::Int;
  const int32_t channels = int32_t(mChannelCount);
  std::memcpy(count.bytes.data(), &channels, sizeof channels);
  material->SetProperty("c_channelCount", std::move(count));
  render::PreRender& pre = render::PreRender::Get();
  const render::RenderTargetInfo* scene = pre.scenePassState.sceneTarget;
  pre.BeginDebugRegion("ChannelRendering");
  pre.SetViewport(viewport);
  pre.SetRenderTarget(&mOutput);
  pre.DrawVertexBuffer(mVertexBuffer, material.get(), TMatrix4<float>());
  const std::array<int32_t, 4> rect{viewport.x, viewport.y, viewport.width, viewport.height};
  // Source and destination use the same rectangle, so pixels are copied one to one. Only colour is
  // copied, which leaves the scene's depth as it was.
  pre.BlitRenderTarget(&mOutput, rect, scene, rect, uint64_t(render::RTAttachmentFlags::Color0));
  pre.SetRenderTarget(scene);
  pre.EndDebugRegion();
  return true;
}

} // namespace ke::studio
