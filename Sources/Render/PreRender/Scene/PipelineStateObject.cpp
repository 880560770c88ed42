/*
 * Collects the state of the next draw in one description and turns that description into a backend
 * pipeline on request. Setters write into mDesc and raise mDirty; GetPipeline looks the
 * description up in a hash map, creates and stores a pipeline on a miss, then lowers the flag.
 * While the flag is down, mCurrent points straight at the map entry. Shader and target handles are
 * held beside their ids, because the description used as the key carries ids only.
 */
#include "Render/PreRender/Scene/PipelineStateObject.h"

#include "Core/Log/Log.h"
#include "Render/PreRender/PreRender.h"

namespace ke::render {
namespace {

const ResourceHandle& EmptyPipeline()
{
  // GetPipeline returns a reference, so the empty result needs an object that outlives the call.
  static const ResourceHandle empty;
  return empty;
}

} // namespace

GraphicsPipelineStateObject::GraphicsPipelineStateObject(std::string name, PreRender* preRender)
    : mName(std::move(name)), mPreRender(preRender), mCache(8)
{
  mCache.max_load_factor(1.0f);
}

GraphicsPipelineStateObject::~GraphicsPipelineStateObject() = default; // the cache's handles release themselves

PreRender& GraphicsPipelineStateObject::Pre() const { return mPreRender ? *mPreRender : PreRender::Get(); }

bool GraphicsPipelineStateObject::Hold(ResourceHandle& slot, uint64_t& id, const ResourceHandle& handle)
{
  // Ids are compared together with their owner, so an equal id from another owner still counts as
  // a change.
  if (slot.GetId() == handle.GetId() && slot.GetOwner() == handle.GetOwner()) return false;
  // The new reference is taken before the old one is dropped, and the id is read back from the
  // slot, so a refused handle is recorded as 0.
  ResourceHandle held(handle); // empty when the owner refuses the count
  slot.Reset();
  slot = std::move(held);
  id = slot.IsValid() ? slot.GetId() : 0;
  mDirty = true;
  return true;
}

void GraphicsPipelineStateObject::SetShader(uint32_t stage, const ResourceHandle& handle)
{
  // The handle and id arrays have two entries, so this is also their bounds check.
  if (stage > 1) return;
  Hold(mShaderHandles[stage], mDesc.shaders[stage], handle);
}

void GraphicsPipelineStateObject::SetRenderTarget(const ResourceHandle& handle)
{
  Hold(mTargetHandle, mDesc.target, handle);
}

void GraphicsPipelineStateObject::SetVertexLayout(std::span<const StreamDescription> streams)
{
  // A stream with null attributes counts as having none, whatever its attributeCount says. The
  // copy below uses the same rule, so setting that layout again compares equal.
  auto same = [&] {
    if (streams.size() != mDesc.vertexStreams.size()) return false;
    for (size_t s = 0; s < streams.size(); ++s) {
      const StreamDescription& in = streams[s];
      const PipelineVertexStreamLayout& held = mDesc.vertexStreams[s];
      const uint32_t count = in.attributes ? in.attributeCount : 0;
      if (held.attributes.size() != count) return false;
      for (uint32_t i = 0; i < count; ++i) {
        const VertexAttribute& a = in.attributes[i];
        const PipelineVertexAttribute& b = held.attributes[i];
        if (a.semantic != b.semantic || a.format != b.format || a.offset != b.offset ||
            uint8_t(a.normalized) != b.flag)
          return false;
      }
      if (held.stride != in.stride || held.streamWord != in.streamWord || held.perInstance != uint8_t(in.perInstance))
        return false;
    }
    return true;
  };
  if (same()) return;
  mDesc.vertexStreams.resize(streams.size());
  for (size_t s = 0; s < streams.size(); ++s) {
    const StreamDescription& in = streams[s];
    PipelineVertexStreamLayout& out = mDesc.vertexStreams[s];
    const uint32_t count = in.attributes ? in.attributeCount : 0;
    // The attributes are copied in full, since the description and its cached copies outlive the
    // caller's arrays.
    out.attributes.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
      const VertexAttribute& a = in.attributes[i];
      out.attributes[i] = {a.semantic, a.format, a.offset, uint8_t(a.normalized)};
    }
    out.stride = in.stride;
    out.streamWord = in.streamWord;
    out.perInstance = uint8_t(in.perInstance);
  }
  mDirty = true;
}

void GraphicsPipelineStateObject::SetTargetFormats(const RenderTargetInfo* targetInfo)
{
  std::array<uint32_t, 4> colors{};
  uint32_t depth = 0;
  uint32_t word = 0;
  if (targetInfo) {
    auto find = [&](uint64_t bit) -> const RenderTargetAttachmentInfo* {
      for (const RenderTargetAttachmentInfo& a : targetInfo->attachmentInfos)
        if (a.attachmentBit == bit) return &a;
      return nullptr;
    };
    // The word comes from the last attachment found in this order.
    const uint64_t colorBits[4] = {uint64_t(RTAttachmentFlags::Color0), uint64_t(RTAttachmentFlags::Color1),
                                   uint64_t(RTAttachmentFlags::Color2), uint64_t(RTAttachmentFlags::Color3)};
    // Slots keep their position: Color0 and Color2 alone give {f0, 0, f2, 0}. With a depth
    // attachment as well, the word is depth's, because it is written last.
    for (int i = 0; i < 4; ++i)
      if (const RenderTargetAttachmentInfo* a = find(colorBits[i])) {
        colors[i] = uint32_t(a->description.format);
        word = a->description.flags;
      }
    const RenderTargetAttachmentInfo* d = find(uint64_t(RTAttachmentFlags::DepthAndStencil));
    if (!d) d = find(uint64_t(RTAttachmentFlags::Depth));
    if (d) {
      depth = uint32_t(d->description.format);
      word = d->description.flags;
    }
  }
  if (colors == mDesc.colorFormats && depth == mDesc.depthFormat && word == mDesc.targetWord) return;
  mDesc.colorFormats = colors;
  mDesc.depthFormat = depth;
  mDesc.targetWord = word;
  mDirty = true;
}

void GraphicsPipelineStateObject::SetBlendParams(const BlendParameters& params)
{
  if (BlendParamsEqual(params, mDesc.blend)) return; // the cache's own float rule
  mDesc.blend = params;
  mDirty = true;
}

void GraphicsPipelineStateObject::SetDepthStencilParams(const DepthStencilParameters& params)
{
  if (params == mDesc.depthStencil) return;
  mDesc.depthStencil = params;
  mDirty = true;
}

void GraphicsPipelineStateObject::SetAttachmentMask(uint64_t mask)
{
  if (mask == mDesc.attachmentMask) return;
  mDesc.attachmentMask = mask;
  mDirty = true;
}

void GraphicsPipelineStateObject::SetCullMode(CullMode mode)
{
  if (mode == mDesc.rasterizer.cullMode) return;
  mDesc.rasterizer.cullMode = mode;
  mDirty = true;
}

void GraphicsPipelineStateObject::SetTopology(PrimitiveTopology topology)
{
  if (topology == mDesc.topology) return;
  mDesc.topology = topology;
  mDirty = true;
}

void GraphicsPipelineStateObject::SetDrawFlag(uint8_t flag)
{
  if (flag == mDesc.drawFlag) return;
  mDesc.drawFlag = flag;
  mDirty = true;
}

// With the name "Scene" and shaders "a" and "b" this gives "Scene a;b;". A shader whose
// description cannot be read adds nothing.
std::string GraphicsPipelineStateObject::BuildPipelineName() const
{
  std::string name = mName + " ";
  PreRender& pre = Pre();
  for (const ResourceHandle& shader : mShaderHandles) {
    ShaderDescription d;
    if (pre.GetShaderDesc(shader, d)) name += d.name + ";";
  }
  return name;
}

const ResourceHandle& GraphicsPipelineStateObject::GetPipeline()
{
  // The pointer survives later insertions because unordered_map does not move its elements on a
  // rehash; only erasing the entry ends it.
  if (!mDirty) return mCurrent ? *mCurrent : EmptyPipeline();
  PreRender& pre = Pre();
  PipelineInputs inputs;
  inputs.shaders = {mShaderHandles[0], mShaderHandles[1]};
  // A failed validation leaves the dirty flag up, so the next call checks the inputs again.
  if (!pre.ValidatePipelineInputs(inputs)) return EmptyPipeline();

  if (auto it = mCache.find(mDesc); it != mCache.end()) {
    mCurrent = &it->second;
    mDirty = false;
    return it->second;
  }

  const std::string name = BuildPipelineName();
  ResourceHandle pipeline = pre.CreatePipeline(ToPipelineDescription(mDesc, mTargetHandle),
                                               {mShaderHandles[0], mShaderHandles[1]}, name.c_str());
  // A failure is not cached: while the description stays the same, each further call tries the
  // creation and logs again.
  if (!pipeline.IsValid()) {
    KE_LOG_ERROR("Failed to create pipeline"); // the source location names the function
    return EmptyPipeline();
  }
  auto [it, inserted] = mCache.emplace(mDesc, std::move(pipeline));
  mCurrent = &it->second;
  mDirty = false;
  return it->second;
}

size_t GraphicsPipelineStateObject::ReleaseTargetPipelines(const ResourceHandle& target)
{
  const uint64_t id = target.GetId();
  size_t removed = 0;
  for (auto it = mCache.begin(); it != mCache.end();) {
    if (it->first.target == id) {
      it = mCache.erase(it); // the entry's handle releases the pipeline through its owner
      ++removed;
    } else {
      ++it;
    }
  }
  // mCurrent may point at an entry just erased, so it is cleared even when nothing matched, and
  // the raised flag sends the next GetPipeline back to the map.
  mCurrent = nullptr;
  mDirty = true;
  return removed;
}

} // namespace ke::render
