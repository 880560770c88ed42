// The internal blit programs: WGSL for the colour, depth and stencil blits, and the
// pipelines made from them per destination format.
#include "Render/Backend/WebGPU/BlitPipelinesWebGPU.h"

#include "Render/Backend/WebGPU/BackendWebGPU.h"
#include "Render/Backend/WebGPU/WgpuTable.h"

#include <algorithm>

namespace ke::render {

using namespace wgpu;

namespace {

// Builds, on first demand, the render pipelines that copy colour, depth and stencil by drawing one
// full-target triangle. Each request first searches a list by destination format; on a miss it
// makes the program's shared module and layouts if needed, then the pipeline, with creation errors
// caught by error scopes. A refused pipeline is stored as null, so that format fails at once from
// then on, whereas a missing module or layout returns before anything is stored. The vertex stage
// below is shared by the three programs, each of which must declare blitParams with a rect.
// Indices 0, 1 and 2 give positions (-1, 1), (3, 1) and (-1, -3), which cover the whole viewport.
constexpr const char* kBlitVertex = "struct BlitVertex { @builtin(position) position : vec4f, @location(0) uv : vec2f };\n"
                                    "@vertex fn blitVertex(@builtin(vertex_index) index : u32) -> BlitVertex {\n"
                                    "  var out : BlitVertex;\n"
                                    "  let x = f32((index << 1u) & 2u);\n"
                                    "  let y = f32(index & 2u);\n"
                                    "  out.position = vec4f(x * 2.0 - 1.0, 1.0 - y * 2.0, 0.0, 1.0);\n"
                                    "  out.uv = blitParams.rect.xy + vec2f(x, y) * blitParams.rect.zw;\n"
                                    "  return out;\n"
                                    "}\n";

// The text is assembled once, on the first call, and lives until the program ends. The uniform
// sits at binding 2 here but at 1 in the other two programs, so the layouts differ accordingly.
const std::string& ColourBlitWgsl()
{
  static const std::string text = std::string("\n"
                                               "struct BlitParams { rect : vec4f };\n"
                                               "@group(0) @binding(0) var blitTexture : texture_2d<f32>;\n"
                                               "@group(0) @binding(1) var blitSampler : sampler;\n"
                                               "@group(0) @binding(2) var<uniform> blitParams : BlitParams;\n") +
                                   kBlitVertex +
                                   "@fragment fn blitFragment(in : BlitVertex) -> @location(0) vec4f {\n"
                                   "  return textureSample(blitTexture, blitSampler, in.uv);\n"
                                   "}\n";
  return text;
}

// Two fragment entry points share one module: one reads a depth texture at binding 0, the other
// the red channel of a float texture at binding 2. Texels are loaded by integer position, so depth
// is never blended between neighbours. With a width of 4, a coordinate of 0.6 gives floor(2.4) =
// 2, and 1.0 gives 4, which the clamp brings back to 3.
const std::string& DepthBlitWgsl()
{
  static const std::string text =
      std::string("\n"
                  "struct BlitParams { rect : vec4f };\n"
                  "@group(0) @binding(0) var depthTexture : texture_depth_2d;\n"
                  "@group(0) @binding(1) var<uniform> blitParams : BlitParams;\n") +
      kBlitVertex +
      "@fragment fn blitDepthFragment(in : BlitVertex) -> @builtin(frag_depth) f32 {\n"
      "  let size = vec2f(textureDimensions(depthTexture));\n"
      "  let texel = vec2i(clamp(floor(in.uv * size), vec2f(0.0), size - vec2f(1.0)));\n"
      "  return textureLoad(depthTexture, texel, 0);\n"
      "}\n"
      "@group(0) @binding(2) var floatTexture : texture_2d<f32>;\n"
      "@fragment fn blitDepthFromFloatFragment(in : BlitVertex) -> @builtin(frag_depth) f32 {\n"
      "  let size = vec2f(textureDimensions(floatTexture));\n"
      "  let texel = vec2i(clamp(floor(in.uv * size), vec2f(0.0), size - vec2f(1.0)));\n"
      "  return textureLoad(floatTexture, texel, 0).r;\n"
      "}\n";
  return text;
}

// The fragment stage outputs nothing; it only decides which pixels survive, and the pipeline's
// stencil operation does the writing. For a source value of 5, bits 1 and 4 let the pixel through
// and bit 2 discards it, while a bit of 0 lets every pixel through.
const std::string& StencilBlitWgsl()
{
  static const std::string text =
      std::string("\n"
                  "struct BlitParams { rect : vec4f, bit : u32, pad0 : u32, pad1 : u32, pad2 : u32 };\n"
                  "@group(0) @binding(0) var stencilTexture : texture_2d<u32>;\n"
                  "@group(0) @binding(1) var<uniform> blitParams : BlitParams;\n") +
      kBlitVertex +
      "@fragment fn blitStencilFragment(in : BlitVertex) {\n"
      "  let size = vec2f(textureDimensions(stencilTexture));\n"
      "  let texel = vec2i(clamp(floor(in.uv * size), vec2f(0.0), size - vec2f(1.0)));\n"
      "  let value = textureLoad(stencilTexture, texel, 0).r;\n"
      "  if (blitParams.bit != 0u && (value & blitParams.bit) == 0u) {\n"
      "    discard;\n"
      "  }\n"
      "}\n";
  return text;
}

WGPUBindGroupLayoutEntry TextureEntry(uint32_t binding, uint32_t sampleType)
{
  WGPUBindGroupLayoutEntry e;
  e.binding = binding;
  e.visibility = ShaderStage::Fragment;
  // The sample type has to agree with the texture's declaration in the WGSL, or pipeline creation
  // fails validation.
  e.texture.sampleType = sampleType;
  e.texture.viewDimension = TextureViewDimension::D2;
  return e;
}

WGPUBindGroupLayoutEntry UniformEntry(uint32_t binding, WGPUFlags visibility, uint64_t size)
{
  WGPUBindGroupLayoutEntry e;
  e.binding = binding;
  e.visibility = visibility;
  e.buffer.type = BufferBindingType::Uniform;
  // Stating the size lets a buffer range that is too small be rejected when the bind group is
  // made, not at the draw.
  e.buffer.minBindingSize = size;
  return e;
}

} // namespace

// The source and descriptor live on the stack and are only needed during the call. Callers wrap
// this in an error scope, since bad WGSL can yield a non-null error object.
WGPUShaderModule BlitPipelinesWebGPU::CreateInternalModule(const std::string& wgsl, const char* label)
{
  const WgpuTable& api = mBackend.Api();
  const WGPUDevice device = mBackend.Device();
  WGPUShaderSourceWGSL source;
  source.chain.sType = SType::ShaderSourceWGSL;
  source.code = WGPUStringView{wgsl.data(), wgsl.size()};
  WGPUShaderModuleDescriptor d;
  d.nextInChain = &source.chain;
  d.label = MakeView(label);
  return api.DeviceCreateShaderModule(device, &d);
}

// Returns the group layout and writes the pipeline layout, whose only group is that one, through
// the reference. If the group layout comes back null, the pipeline layout is left as it was. The
// caller owns both.
WGPUBindGroupLayout BlitPipelinesWebGPU::CreateInternalGroupLayout(const char* label,
                                                                   const WGPUBindGroupLayoutEntry* entries, size_t count,
                                                                   WGPUPipelineLayout& pipelineLayout)
{
  const WgpuTable& api = mBackend.Api();
  const WGPUDevice device = mBackend.Device();
  WGPUBindGroupLayoutDescriptor d;
  d.label = MakeView(label);
  d.entryCount = count;
  d.entries = entries;
  WGPUBindGroupLayout layout = api.DeviceCreateBindGroupLayout(device, &d);
  if (layout) {
    WGPUPipelineLayoutDescriptor p;
    p.bindGroupLayoutCount = 1;
    p.bindGroupLayouts = &layout;
    pipelineLayout = api.DeviceCreatePipelineLayout(device, &p);
  }
  return layout;
}

// Puts the object back in its initial state: handles become null and the lists empty, so a later
// request would build everything anew, including formats that were refused before. Null pipelines
// are skipped because failures are stored in the lists too.
void BlitPipelinesWebGPU::Release()
{
  const WgpuTable& api = mBackend.Api();
  for (auto& [format, pipeline] : mBlitPipelines)
    if (pipeline) api.RenderPipelineRelease(pipeline);
  for (auto* list : {&mDepthBlitPipelines, &mDepthWritePipelines})
    for (auto& [format, pipeline] : *list)
      if (pipeline) api.RenderPipelineRelease(pipeline);
  for (auto& record : mStencilBlitPipelines)
    for (WGPURenderPipeline p : record.second)
      if (p) api.RenderPipelineRelease(p);
  mBlitPipelines.clear(), mDepthBlitPipelines.clear(), mDepthWritePipelines.clear(), mStencilBlitPipelines.clear();
  for (WGPUPipelineLayout* l : {&mBlitPipelineLayout, &mDepthPipelineLayout, &mFloatPipelineLayout, &mStencilPipelineLayout})
    if (*l) api.PipelineLayoutRelease(*l), *l = nullptr;
  for (WGPUBindGroupLayout* l : {&mBlitGroupLayout, &mDepthGroupLayout, &mFloatGroupLayout, &mStencilGroupLayout})
    if (*l) api.BindGroupLayoutRelease(*l), *l = nullptr;
  for (WGPUShaderModule* m : {&mBlitModule, &mDepthBlitModule, &mStencilBlitModule})
    if (*m) api.ShaderModuleRelease(*m), *m = nullptr;
  for (WGPUSampler* s : {&mLinearSampler, &mNearestSampler})
    if (*s) api.SamplerRelease(*s), *s = nullptr;
}

// ---------------------------------------------------------------------------------------
// Internal pipelines

bool BlitPipelinesWebGPU::EnsureBlitPipeline(uint32_t format, WGPURenderPipeline& out)
{
  const WGPUDevice device = mBackend.Device();
  out = nullptr;
  // A stored null is an earlier refusal, so it answers false here without asking the device again.
  for (const auto& [f, p] : mBlitPipelines)
    if (f == format) return (out = p) != nullptr;
  if (!device) return false;
  const WgpuTable& api = mBackend.Api();
  const WGPUInstance instance = mBackend.Instance();
  if (!mBlitModule && CreateModuleOnce(mBlitModule, ColourBlitWgsl(), "Blit", "internal blit shader")) {
    ScopedErrorScope scope(api, device, "internal blit shader");
    // Only the vertex stage reads the rectangle, one vec4f of 16 bytes. The sampler entry in the
    // middle has no helper and is filled in below.
    WGPUBindGroupLayoutEntry entries[3] = {TextureEntry(0, TextureSampleType::Float), {},
                                           UniformEntry(2, ShaderStage::Vertex, 16)};
    entries[1].binding = 1;
    entries[1].visibility = ShaderStage::Fragment;
    // A filtering slot accepts the linear and the nearest sampler alike, so one layout serves
    // both. In return the source texture must have a filterable format.
    entries[1].sampler.type = SamplerBindingType::Filtering;
    mBlitGroupLayout = CreateInternalGroupLayout("Blit", entries, 3, mBlitPipelineLayout);
    for (uint32_t filter : {FilterMode::Linear, FilterMode::Nearest}) {
      WGPUSamplerDescriptor s;
      // Clamping keeps linear filtering at the texture's border from mixing in texels of the
      // opposite edge.
      s.addressModeU = s.addressModeV = s.addressModeW = AddressMode::ClampToEdge;
      s.magFilter = s.minFilter = filter;
      s.mipmapFilter = FilterMode::Nearest;
      (filter == FilterMode::Linear ? mLinearSampler : mNearestSampler) = api.DeviceCreateSampler(device, &s);
    }
    // The null layout left by this is what the check below recognises as failure; samplers already
    // made stay until Release.
    if (!scope.CloseAndWait(instance)) ReleaseLayouts(mBlitGroupLayout, mBlitPipelineLayout);
  }
  // Returning here stores nothing for the format, so a module that failed is tried again on the
  // next request.
  if (!mBlitModule || !mBlitPipelineLayout || !mLinearSampler || !mNearestSampler) return false;
  ScopedErrorScope scope(api, device, "internal blit pipeline");
  WGPURenderPipelineDescriptor d;
  d.label = MakeView("Blit");
  d.layout = mBlitPipelineLayout;
  d.vertex.module = mBlitModule;
  d.vertex.entryPoint = MakeView("blitVertex");
  d.primitive.topology = PrimitiveTopology::TriangleList;
  // Without culling, the winding of the triangle does not matter.
  d.primitive.cullMode = wgpu::CullMode::None;
  WGPUColorTargetState target;
  target.format = format;
  target.writeMask = ColorWriteMask::All;
  WGPUFragmentState fragment;
  fragment.module = mBlitModule;
  fragment.entryPoint = MakeView("blitFragment");
  fragment.targetCount = 1;
  fragment.targets = &target;
  d.fragment = &fragment;
  WGPURenderPipeline pipeline = api.DeviceCreateRenderPipeline(device, &d);
  if (!scope.CloseAndWait(instance) && pipeline) api.RenderPipelineRelease(pipeline), pipeline = nullptr;
  // Stored even when null, which is how a refused format is remembered.
  mBlitPipelines.emplace_back(format, pipeline);
  return (out = pipeline) != nullptr;
}

// Accepts handles that are already null and nulls the rest, so the Ensure methods can test the
// pipeline layout alone.
void BlitPipelinesWebGPU::ReleaseLayouts(WGPUBindGroupLayout& group, WGPUPipelineLayout& layout)
{
  const WgpuTable& api = mBackend.Api();
  if (layout) api.PipelineLayoutRelease(layout), layout = nullptr;
  if (group) api.BindGroupLayoutRelease(group), group = nullptr;
}

// A module the device refuses is released and made again at the next request; once one
// exists, its layouts are made once, and a layout that failed fails the program for good.
bool BlitPipelinesWebGPU::CreateModuleOnce(WGPUShaderModule& module, const std::string& wgsl, const char* label,
                                           const char* scopeLabel)
{
  const WgpuTable& api = mBackend.Api();
  ScopedErrorScope scope(api, mBackend.Device(), scopeLabel);
  module = CreateInternalModule(wgsl, label);
  if (!scope.CloseAndWait(mBackend.Instance()) && module) api.ShaderModuleRelease(module), module = nullptr;
  return module != nullptr;
}

bool BlitPipelinesWebGPU::EnsureDepthBlitPipeline(uint32_t format, bool depthSource, WGPURenderPipeline& out)
{
  const WGPUDevice device = mBackend.Device();
  out = nullptr;
  // One destination format may need a pipeline for each kind of source, so the two kinds are kept
  // in separate lists.
  auto& list = depthSource ? mDepthBlitPipelines : mDepthWritePipelines;
  for (const auto& [f, p] : list)
    if (f == format) return (out = p) != nullptr;
  if (!device) return false;
  const WgpuTable& api = mBackend.Api();
  const WGPUInstance instance = mBackend.Instance();
  // The first request of either kind sets up the module and both pairs of layouts, so the other
  // kind finds them ready.
  if (!mDepthBlitModule &&
      CreateModuleOnce(mDepthBlitModule, DepthBlitWgsl(), "Depth blit", "internal depth blit shader")) {
    ScopedErrorScope scope(api, device, "internal depth blit shader");
    const WGPUBindGroupLayoutEntry depthEntries[2] = {TextureEntry(0, TextureSampleType::Depth),
                                                      UniformEntry(1, ShaderStage::Vertex, 16)};
    mDepthGroupLayout = CreateInternalGroupLayout("Depth blit", depthEntries, 2, mDepthPipelineLayout);
    // Binding 2 matches floatTexture in the WGSL. The unfilterable type also admits formats such
    // as 32-bit float, which is enough because this entry point loads texels without a sampler.
    const WGPUBindGroupLayoutEntry floatEntries[2] = {TextureEntry(2, TextureSampleType::UnfilterableFloat),
                                                      UniformEntry(1, ShaderStage::Vertex, 16)};
    mFloatGroupLayout = CreateInternalGroupLayout("Depth write", floatEntries, 2, mFloatPipelineLayout);
    // One scope covers both pairs, so an error in either drops both, and depth blits of both kinds
    // fail from then on.
    if (!scope.CloseAndWait(instance)) {
      ReleaseLayouts(mDepthGroupLayout, mDepthPipelineLayout);
      ReleaseLayouts(mFloatGroupLayout, mFloatPipelineLayout);
    }
  }
  if (!mDepthBlitModule || !mDepthPipelineLayout || !mFloatPipelineLayout) return false;
  ScopedErrorScope scope(api, device, "internal depth blit pipeline");
  WGPURenderPipelineDescriptor d;
  d.label = MakeView(depthSource ? "Depth blit" : "Depth write");
  d.layout = depthSource ? mDepthPipelineLayout : mFloatPipelineLayout;
  d.vertex.module = mDepthBlitModule;
  d.vertex.entryPoint = MakeView("blitVertex");
  d.primitive.topology = PrimitiveTopology::TriangleList;
  d.primitive.cullMode = wgpu::CullMode::None;
  WGPUDepthStencilState depth;
  depth.format = format;
  depth.depthWriteEnabled = OptionalBool::True;
  // With Always, each covered pixel takes the shader's depth whatever the target held; a real
  // comparison would keep some old values.
  depth.depthCompare = CompareFunction::Always;
  depth.stencilFront = depth.stencilBack = WGPUStencilFaceState{CompareFunction::Always, StencilOperation::Keep,
                                                                StencilOperation::Keep, StencilOperation::Keep};
  depth.stencilReadMask = 0xFFFFFFFFu;
  // Together with the Keep operations, the zero mask leaves the stencil part of a combined
  // depth-stencil target untouched.
  depth.stencilWriteMask = 0;
  d.depthStencil = &depth;
  WGPUFragmentState fragment;
  fragment.module = mDepthBlitModule;
  // The entry point must follow the same choice as the layout above, since each layout lists just
  // the texture binding its own entry point reads.
  fragment.entryPoint = MakeView(depthSource ? "blitDepthFragment" : "blitDepthFromFloatFragment");
  d.fragment = &fragment;
  WGPURenderPipeline pipeline = api.DeviceCreateRenderPipeline(device, &d);
  if (!scope.CloseAndWait(instance) && pipeline) api.RenderPipelineRelease(pipeline), pipeline = nullptr;
  list.emplace_back(format, pipeline);
  return (out = pipeline) != nullptr;
}

// On success, out points at nine pipelines held by this object, so it must not be used after
// Release. It can also be set when the result is false, namely when some of the nine were refused;
// callers must go by the return value.
bool BlitPipelinesWebGPU::EnsureStencilBlitPipelines(uint32_t format, const std::array<WGPURenderPipeline, 9>*& out)
{
  const WGPUDevice device = mBackend.Device();
  out = nullptr;
  for (const auto& record : mStencilBlitPipelines)
    if (record.first == format) {
      out = &record.second;
      return std::all_of(record.second.begin(), record.second.end(), [](WGPURenderPipeline p) { return p != nullptr; });
    }
  if (!device) return false;
  const WgpuTable& api = mBackend.Api();
  const WGPUInstance instance = mBackend.Instance();
  if (!mStencilBlitModule &&
      CreateModuleOnce(mStencilBlitModule, StencilBlitWgsl(), "Stencil blit", "internal stencil blit shader")) {
    ScopedErrorScope scope(api, device, "internal stencil blit shader");
    // Here the fragment stage reads the uniform as well, for the bit to test. The size is 32
    // bytes: 16 for the rectangle, 4 for the bit and 12 of padding.
    const WGPUBindGroupLayoutEntry entries[2] = {TextureEntry(0, TextureSampleType::Uint),
                                                 UniformEntry(1, ShaderStage::Vertex | ShaderStage::Fragment, 32)};
    mStencilGroupLayout = CreateInternalGroupLayout("Stencil blit", entries, 2, mStencilPipelineLayout);
    if (!scope.CloseAndWait(instance)) ReleaseLayouts(mStencilGroupLayout, mStencilPipelineLayout);
  }
  if (!mStencilBlitModule || !mStencilPipelineLayout) return false;
  std::array<WGPURenderPipeline, 9> set{};
  for (uint32_t k = 0; k < 9; ++k) {
    ScopedErrorScope scope(api, device, "internal stencil blit pipeline");
    WGPURenderPipelineDescriptor d;
    d.label = MakeView("Stencil blit");
    d.layout = mStencilPipelineLayout;
    d.vertex.module = mStencilBlitModule;
    d.vertex.entryPoint = MakeView("blitVertex");
    d.primitive.topology = PrimitiveTopology::TriangleList;
    d.primitive.cullMode = wgpu::CullMode::None;
    WGPUDepthStencilState depth;
    depth.format = format;
    depth.depthWriteEnabled = OptionalBool::False;
    depth.depthCompare = CompareFunction::Always;
    // Replace writes the pass's stencil reference value, limited by the write mask below, wherever
    // the fragment was not discarded.
    depth.stencilFront = depth.stencilBack = WGPUStencilFaceState{CompareFunction::Always, StencilOperation::Replace,
                                                                  StencilOperation::Replace, StencilOperation::Replace};
    depth.stencilReadMask = 255;
    // Pipeline 0 writes all eight bits and pipelines 1 to 8 write one bit each: k = 3 gives mask
    // 4. A stencil value can thus be rebuilt bit by bit, with the uniform's bit equal to the mask
    // of the pipeline in use.
    depth.stencilWriteMask = k == 0 ? 255u : 1u << (k - 1);
    d.depthStencil = &depth;
    WGPUFragmentState fragment;
    fragment.module = mStencilBlitModule;
    fragment.entryPoint = MakeView("blitStencilFragment");
    d.fragment = &fragment;
    WGPURenderPipeline pipeline = api.DeviceCreateRenderPipeline(device, &d);
    // A refused pipeline leaves a null slot and the loop goes on; the check at the end turns one
    // such slot into a false result.
    if (!scope.CloseAndWait(instance) && pipeline) api.RenderPipelineRelease(pipeline), pipeline = nullptr;
    set[k] = pipeline;
  }
  // An incomplete set is stored too, so later requests for this format fail without building nine
  // pipelines again.
  mStencilBlitPipelines.emplace_back(format, set);
  out = &mStencilBlitPipelines.back().second;
  return std::all_of(set.begin(), set.end(), [](WGPURenderPipeline p) { return p != nullptr; });
}

} // namespace ke::render
