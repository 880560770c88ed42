/*
 * Turns translated shaders and pipeline descriptions into the layouts, keys and enum values that
 * WebGPU pipelines are built from. BuildBindingLayout and BuildConstantLayout read the same shader
 * plan, one for bind group entries and the other for constants and their blocks.
 * BuildWebGPUVertexLayout converts vertex streams, and the layout held in the pipeline storage
 * goes with the fixed-function state into MakeVariantCacheKey. The builders report bad input
 * through their results, not by exceptions. An error scope is pushed by its constructor and popped
 * either by CloseAndWait, which blocks for the verdict, or by the destructor, which does not.
 */
#include "Render/Backend/WebGPU/PipelineWebGPU.h"

#include "Render/Backend/Common/DrawCapture.h"
#include "Render/Backend/WebGPU/BackendWebGPU.h"
#include "Render/Backend/WebGPU/WgpuTable.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace ke::render {

using namespace wgpu;

// ---------------------------------------------------------------------------------------
// Binding layout

bool BuildBindingLayout(const TranslatedShaderPair& result, uint32_t dynamicLimit, BindingLayout& layout,
                        std::string& error)
{
  // Starts from an empty layout, so nothing from an earlier call survives. After a false return
  // the layout may be partly filled and only the error text is meaningful.
  layout = BindingLayout{};
  const ShaderBindingPlan& plan = result.plan;
  for (const WebGPUBinding& d : result.bindings) {
    if (d.added) continue;
    BindingLayoutEntry e;
    e.name = d.name;
    e.binding = d.binding;
    e.unit = d.slot;
    if (d.kind == uint8_t(WebGPUBindingKind::UniformBlock) || d.kind == uint8_t(WebGPUBindingKind::LooseUniformBlock)) {
      const ShaderConstantBlock* block = nullptr;
      for (const ShaderConstantBlock& b : plan.blocks)
        if (b.binding == d.slot) block = &b;
      // The size of a uniform entry comes from the reflected block with the same slot, so a
      // missing or empty block leaves nothing to bind and ends the build.
      if (!block || block->size == 0) {
        error = fmt::format("uniform block '{}' (slot {}) has no reflected block", d.name, d.slot);
        return false;
      }
      e.kind = uint8_t(BindingEntryKind::UniformBuffer);
      e.size = block->size;
      ++layout.uniformBufferCount;
    } else if (d.kind == uint8_t(WebGPUBindingKind::Texture) || d.kind == uint8_t(WebGPUBindingKind::Sampler)) {
      // Texture and sampler bindings both look up the texture constant of their unit, because
      // shape and sample kind are reflected there and not in the binding itself.
      const ShaderConstant* constant = nullptr;
      for (const ShaderConstant& c : plan.constants)
        if (c.type == kShaderTypeTexture && c.textureUnit == d.slot) constant = &c;
      if (!constant) {
        error = fmt::format("sampler '{}' (unit {}) has no reflected constant", d.name, d.slot);
        return false;
      }
      e.kind = uint8_t(d.kind == uint8_t(WebGPUBindingKind::Texture) ? BindingEntryKind::Texture
                                                                      : BindingEntryKind::Sampler);
      // Codes 2 and 3 mark integer samples and 0 the rest. Code 1 is set further down for the
      // comparison shapes, where it replaces the value chosen here.
      e.sampleKind = constant->sampleKind == uint8_t(ShaderSampleKind::Int)    ? 2
                     : constant->sampleKind == uint8_t(ShaderSampleKind::UInt) ? 3
                                                                                : 0;
      switch (constant->shape) {
      case 0:
      case 1: e.viewDimension = 1; break;
      case 2: e.viewDimension = 2; break;
      case 3: e.viewDimension = 5; break;
      case 4: e.viewDimension = 3; break;
      case 5: e.viewDimension = 4; break;
      case 6:
      case 7:
      case 8:
        // The comparison shapes 6, 7 and 8 map to 1, 2 and 3, the same view dimensions that shapes
        // 1, 2 and 4 get: shape 7 gives 7 - 5 = 2.
        e.viewDimension = uint8_t(constant->shape - 5);
        e.sampleKind = 1;
        e.comparison = true;
        break;
      default:
        error = fmt::format("sampler '{}' has a kind WebGPU cannot bind", d.name);
        return false;
      }
    } else {
      continue; // no other kind is declared
    }
    layout.entries.push_back(std::move(e));
  }
  // Binding order matters to all that follows: the duplicate test compares neighbours only, and
  // WebGPU reads dynamic offsets in order of increasing binding number.
  std::stable_sort(layout.entries.begin(), layout.entries.end(),
                   [](const BindingLayoutEntry& a, const BindingLayoutEntry& b) { return a.binding < b.binding; });
  for (size_t i = 1; i < layout.entries.size(); ++i)
    if (layout.entries[i - 1].binding == layout.entries[i].binding) {
      error = fmt::format("binding {} is declared twice ('{}' and '{}')", layout.entries[i].binding,
                          layout.entries[i - 1].name, layout.entries[i].name);
      return false;
    }
  // The first uniform buffers in binding order become dynamic until dynamicLimit is reached, and
  // the others keep a fixed offset. With a limit of 8 and ten buffers, the last two are not
  // dynamic. Textures are numbered from 0 in the same walk.
  for (BindingLayoutEntry& e : layout.entries) {
    if (e.kind == uint8_t(BindingEntryKind::UniformBuffer) && layout.dynamicUniformBufferCount < dynamicLimit) {
      e.dynamic = true;
      ++layout.dynamicUniformBufferCount;
    }
    if (e.kind == uint8_t(BindingEntryKind::Texture)) e.textureOrdinal = layout.textureCount++;
  }
  // Needs its own loop, because a sampler can sort before its texture and the ordinals must all be
  // assigned first. The sampler takes over the ordinal and sample properties of the texture on its
  // unit, so the two entries of a pair always agree.
  for (BindingLayoutEntry& e : layout.entries) {
    if (e.kind != uint8_t(BindingEntryKind::Sampler)) continue;
    const auto texture = std::find_if(layout.entries.begin(), layout.entries.end(), [&](const BindingLayoutEntry& t) {
      return t.kind == uint8_t(BindingEntryKind::Texture) && t.unit == e.unit;
    });
    if (texture == layout.entries.end()) {
      error = fmt::format("sampler '{}' (unit {}) has no texture binding", e.name, e.unit);
      return false;
    }
    e.textureOrdinal = texture->textureOrdinal;
    e.viewDimension = texture->viewDimension;
    e.sampleKind = texture->sampleKind;
    e.comparison = texture->comparison;
  }
  if (layout.textureCount > 16) {
    error = fmt::format("{} sampled textures exceed WebGPU's 16 per stage", layout.textureCount);
    return false;
  }
  return true;
}

// Converts the plan into the layout of constants and blocks. Returns null, not a partial layout,
// if a texture range goes past kMaxDrawTextures or a block names a constant that does not exist.
std::shared_ptr<const PipelineLayout> BuildConstantLayout(const ShaderBindingPlan& plan)
{
  auto layout = std::make_shared<PipelineLayout>();
  // The plan carries the pipeline's flag word: its low byte's bit 3 (colour writes to
  // target 0) makes a counted draw a colour draw in the capture statistics.
  layout->flags = uint8_t(plan.pipelineId & 0xFF);
  layout->constants.reserve(plan.constants.size());
  uint32_t textures = 0;
  // Each plan constant yields exactly one entry in the same order. The block members below are
  // indices into this list, so skipping or reordering one would make them point at the wrong
  // constant.
  for (const ShaderConstant& c : plan.constants) {
    PipelineConstant p;
    p.name = c.name;
    p.type = c.type;
    p.arrayCount = c.count;
    // Only a constant inside a block has a meaningful offset; a standalone one gets 0 and is
    // marked used from the start.
    p.offset = c.standalone ? 0 : c.offset;
    p.baseSlot = c.type == kShaderTypeTexture ? c.textureUnit : 0;
    p.used = c.standalone ? 1 : 0;
    if (c.type == kShaderTypeTexture) {
      // A count of 0 still takes one texture unit. Two limits apply: the end of this range, such
      // as unit 4 + count 3 = 7, and the running total over all textures.
      const uint32_t count = uint32_t(std::max(c.count, 1));
      textures += count;
      if (c.textureUnit + count > kMaxDrawTextures || textures > kMaxDrawTextures) return nullptr;
    }
    layout->constants.push_back(std::move(p));
  }
  layout->blocks.reserve(plan.blocks.size());
  for (const ShaderConstantBlock& b : plan.blocks) {
    PipelineConstantBlock p;
    p.name = b.name;
    p.size = b.size;
    p.bindingSlot = b.binding;
    p.blockId = b.layoutId;
    p.updateFrequency = b.updateFrequency;
    for (uint32_t m : b.members) {
      // A member index outside the constant list rejects the whole layout, so the indices stored
      // here can be used without another range test.
      if (m >= layout->constants.size()) return nullptr;
      p.constantIndices.push_back(int32_t(m));
    }
    layout->blocks.push_back(std::move(p));
  }
  return layout;
}

// ---------------------------------------------------------------------------------------
// Vertex layout

namespace {

// Fixed shader location of each vertex semantic; -1 means it cannot be an attribute. Locations 9
// to 11 stay free after Data0 because a matrix takes one location per column: four columns on
// Data0 fill 8 to 11.
int32_t SemanticLocation(GfxVertexComponent semantic)
{
  switch (semantic) {
  case GfxVertexComponent::Position0: return 0;
  case GfxVertexComponent::Position1: return 1;
  case GfxVertexComponent::Position2: return 2;
  case GfxVertexComponent::Normal0: return 3;
  case GfxVertexComponent::Normal1: return 4;
  case GfxVertexComponent::TexCoord0: return 5;
  case GfxVertexComponent::Color0: return 6;
  case GfxVertexComponent::Color1: return 7;
  case GfxVertexComponent::Data0: return 8;
  case GfxVertexComponent::Data1: return 12;
  case GfxVertexComponent::Data2: return 13;
  case GfxVertexComponent::Data3: return 14;
  case GfxVertexComponent::Data4: return 15;
  default: return -1;
  }
}

// How one engine vertex format is expressed in WebGPU. A default-constructed value has plain 0 and
// thus means unsupported.
struct FormatInfo
{
  uint32_t plain = 0;      // 0: no WebGPU form
  uint32_t normalised = 0; // the same as plain where the flag is ignored
  uint8_t widened = 0;     // 1: three 8-bit components read as four; 2: three 16-bit ones
  uint32_t columns = 1;    // matrices: one attribute per column
  // Bytes from one matrix column to the next. It can stay 0 for other formats, as their only
  // column has index 0.
  uint32_t columnStride = 0;
};

// Maps a vertex format to its plain and normalised WebGPU forms. WebGPU has no three-component
// 8-bit or 16-bit formats, so these are read as four components and marked widened, which obliges
// the caller to check the extra bytes. 32-bit formats give the same value twice, so the normalised
// flag has no effect on them.
FormatInfo VertexFormatInfo(GfxVertexComponentFormat format)
{
  using F = GfxVertexComponentFormat;
  namespace V = VertexFormat;
  switch (format) {
  case F::Int8: return {V::Sint8, V::Snorm8};
  case F::Int8Vec2: return {V::Sint8x2, V::Snorm8x2};
  case F::Int8Vec3: return {V::Sint8x4, V::Snorm8x4, 1};
  case F::Int8Vec4: return {V::Sint8x4, V::Snorm8x4};
  case F::Int16: return {V::Sint16, V::Snorm16};
  case F::Int16Vec2: return {V::Sint16x2, V::Snorm16x2};
  case F::Int16Vec3: return {V::Sint16x4, V::Snorm16x4, 2};
  case F::Int16Vec4: return {V::Sint16x4, V::Snorm16x4};
  case F::Int32: return {V::Sint32, V::Sint32};
  case F::Int32Vec2: return {V::Sint32x2, V::Sint32x2};
  case F::Int32Vec3: return {V::Sint32x3, V::Sint32x3};
  case F::Int32Vec4: return {V::Sint32x4, V::Sint32x4};
  case F::UInt8: return {V::Uint8, V::Unorm8};
  case F::UInt8Vec2: return {V::Uint8x2, V::Unorm8x2};
  case F::UInt8Vec3: return {V::Uint8x4, V::Unorm8x4, 1};
  case F::UInt8Vec4: return {V::Uint8x4, V::Unorm8x4};
  case F::UInt16: return {V::Uint16, V::Unorm16};
  case F::UInt16Vec2: return {V::Uint16x2, V::Unorm16x2};
  case F::UInt16Vec3: return {V::Uint16x4, V::Unorm16x4, 2};
  case F::UInt16Vec4: return {V::Uint16x4, V::Unorm16x4};
  case F::UInt32: return {V::Uint32, V::Uint32};
  case F::UInt32Vec2: return {V::Uint32x2, V::Uint32x2};
  case F::UInt32Vec3: return {V::Uint32x3, V::Uint32x3};
  case F::UInt32Vec4: return {V::Uint32x4, V::Uint32x4};
  case F::Float: return {V::Float32, V::Float32};
  case F::FloatVec2: return {V::Float32x2, V::Float32x2};
  case F::FloatVec3: return {V::Float32x3, V::Float32x3};
  case F::FloatVec4: return {V::Float32x4, V::Float32x4};
  default: break;
  }
  const int32_t v = int32_t(format);
  // Relies on the nine matrix formats being consecutive, with rows counting fastest. The sixth one
  // has distance 5, so columns = 2 + 5 / 3 = 3 and rows = 2 + 5 % 3 = 4: three Float32x4
  // attributes, 16 bytes apart.
  if (v >= int32_t(F::FloatMat2x2) && v <= int32_t(F::FloatMat4x4)) {
    const uint32_t columns = 2 + uint32_t(v - int32_t(F::FloatMat2x2)) / 3;
    const uint32_t rows = 2 + uint32_t(v - int32_t(F::FloatMat2x2)) % 3;
    const uint32_t column = rows == 2 ? V::Float32x2 : rows == 3 ? V::Float32x3 : V::Float32x4;
    return {column, column, 0, columns, rows * 4};
  }
  return {};
}

// Number of attributes a format expands to. It must agree with the columns value of
// VertexFormatInfo, because the attribute array is reserved from this count.
uint32_t AttributeCount(GfxVertexComponentFormat format)
{
  const int32_t v = int32_t(format);
  if (v >= int32_t(GfxVertexComponentFormat::FloatMat2x2) && v <= int32_t(GfxVertexComponentFormat::FloatMat4x4))
    return 2 + uint32_t(v - int32_t(GfxVertexComponentFormat::FloatMat2x2)) / 3;
  return 1;
}

// Marks the layout invalid and returns false so that callers can return the call directly. Only
// the pointer to the message is kept, so it has to be a string literal or live as long as the
// layout.
bool Fail(WebGPUVertexLayout& out, const char* message)
{
  out.valid = false;
  out.error = message;
  return false;
}

} // namespace

bool BuildWebGPUVertexLayout(const std::vector<PipelineVertexStream>& streams, const ShaderBindingPlan& plan,
                             WebGPUVertexLayout& out)
{
  out.valid = false;
  out.error = nullptr;
  uint32_t highest = 0;
  size_t attributeCount = 0;
  // The first walk only validates slots and strides and counts attributes. The limits are WebGPU's
  // defaults: eight vertex buffers and a stride of at most 2048 that is a multiple of 4.
  for (size_t s = 0; s < streams.size(); ++s) {
    const PipelineVertexStream& stream = streams[s];
    const uint32_t slot = StreamBufferSlot(stream, s);
    if (slot >= 8) return Fail(out, "vertex buffer slot beyond 8");
    if (stream.stride == 0 || stream.stride % 4 != 0 || stream.stride > 2048)
      return Fail(out, "vertex stride is not a multiple of 4");
    highest = std::max(highest, slot);
    for (const VertexAttribute& a : stream.attributes) attributeCount += AttributeCount(a.format);
  }
  out.attributes.clear();
  // The layouts filled below keep pointers into this vector. Reserving the full count first
  // prevents a reallocation, which would leave the pointers of earlier streams dangling.
  out.attributes.reserve(attributeCount);
  // The array is indexed by buffer slot, so gaps need entries too: streams in slots 0 and 3 give
  // four layouts, of which 1 and 2 stay unused and without attributes.
  out.layouts.assign(streams.empty() ? 0 : highest + 1, WGPUVertexBufferLayout{});
  if (streams.empty()) {
    out.valid = true;
    return true;
  }
  for (size_t s = 0; s < streams.size(); ++s) {
    const PipelineVertexStream& stream = streams[s];
    WGPUVertexBufferLayout& layout = out.layouts[StreamBufferSlot(stream, s)];
    // A step mode that is already set means an earlier stream has claimed this slot.
    if (layout.stepMode != VertexStepMode::Unused) return Fail(out, "two streams share a vertex buffer slot");
    layout.stepMode = stream.perInstance ? VertexStepMode::Instance : VertexStepMode::Vertex;
    layout.arrayStride = stream.stride;
    const size_t first = out.attributes.size();
    for (const VertexAttribute& a : stream.attributes) {
      const int32_t location = SemanticLocation(a.semantic);
      if (location < 0) return Fail(out, "a stream component is not a vertex attribute");
      const FormatInfo info = VertexFormatInfo(a.format);
      if (info.widened != 0) {
        // The fourth component is read from the buffer even if the shader ignores it, so it must
        // fit in the stride. With stride 16 and offset 12, three 8-bit components pass (12 + 4 =
        // 16), but three 16-bit ones fail (12 + 8 = 20).
        const uint32_t read = info.widened == 1 ? 4 : 8;
        if (a.offset % 4 != 0 || uint64_t(a.offset) + read > stream.stride)
          return Fail(out, "a three-component 8/16-bit attribute is not 4-byte aligned or ends its vertex (WebGPU "
                           "reads it as four components)");
        // The extra component holds whatever bytes follow the attribute, not a default value, so a
        // shader input at this location with more than three components is refused.
        for (const ShaderVertexInput& input : plan.vertexInputs)
          if (input.location == uint32_t(location) &&
              VertexFormatComponentCount(GfxVertexComponentFormat(input.format)) > 3)
            return Fail(out, "the shader reads a fourth component of a three-component 8/16-bit attribute");
      }
      if (info.plain == 0) return Fail(out, "attribute format has no WebGPU form (doubles)");
      const uint32_t size = VertexFormatSize(a.format);
      if (size == 0 || uint64_t(a.offset) + size > stream.stride)
        return Fail(out, "attribute lies outside its vertex stride");
      const uint32_t format = a.normalized ? info.normalised : info.plain;
      // A matrix becomes one attribute per column at consecutive locations. A four by four matrix
      // on Data0 at offset 16 gives locations 8 to 11 at offsets 16, 32, 48 and 64.
      for (uint32_t c = 0; c < info.columns; ++c)
        out.attributes.push_back(
            WGPUVertexAttribute{nullptr, format, uint64_t(a.offset) + uint64_t(c) * info.columnStride, uint32_t(location) + c});
    }
    layout.attributeCount = out.attributes.size() - first;
    // Points into out.attributes, so that vector must not grow once the layout is built.
    layout.attributes = layout.attributeCount ? out.attributes.data() + first : nullptr;
  }
  out.valid = true;
  return true;
}

// ---------------------------------------------------------------------------------------
// Records and storage

PipelineVariantRecord::~PipelineVariantRecord()
{
  // The record owns one reference to each of these handles. A null handle is skipped, so a record
  // that was only partly built can be destroyed too.
  if (renderPipeline) api.RenderPipelineRelease(renderPipeline);
  if (pipelineLayout) api.PipelineLayoutRelease(pipelineLayout);
  if (bindGroupLayout) api.BindGroupLayoutRelease(bindGroupLayout);
}

PipelineStorageWebGPU::PipelineStorageWebGPU(BackendWebGPU& backend, const PipelineDescription& description,
                                             ResourceStorage* vertexShader, ResourceStorage* fragmentShader,
                                             ResourceStorage* target, const char* name, uint64_t key)
    : PipelineBase(backend, description, vertexShader, fragmentShader, target, name), translationKey(key),
      mOwner(backend)
{
}

PipelineStorageWebGPU::~PipelineStorageWebGPU()
{
  // Runs first, while this object is still whole, because the backend is handed its address. The
  // variants are then dropped before the shader modules are released.
  mOwner.ForgetPendingTranslation(this);
  variants.clear();
  sampledPipeline.reset();
  if (vertexModule) mOwner.Api().ShaderModuleRelease(vertexModule);
  if (fragmentModule) mOwner.Api().ShaderModuleRelease(fragmentModule);
}

namespace {

// Appends the raw bytes of a value. Callers name T explicitly, which fixes the width of each field
// whatever the type of the argument. Floats go in by bit pattern, so 0.0 and -0.0 give different
// keys.
template <typename T>
void Put(std::string& out, T value)
{
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T)); // this machine is little-endian
  out.append(bytes, sizeof(T));
}

} // namespace

// Builds a binary key from the translation key, the fixed-function state, the vertex layout and
// the variant's formats. Fields are written one at a time, so struct padding never gets in. State
// that changes the pipeline has to be added here, or two different pipelines would share one key.
std::string MakeVariantCacheKey(const PipelineStorageWebGPU& storage, const PipelineVariantKey& key)
{
  const PipelineDescription& d = storage.Description();
  std::string out;
  out.reserve(256);
  Put<uint64_t>(out, storage.translationKey);
  Put<uint32_t>(out, uint32_t(d.topology));
  Put<uint64_t>(out, d.flags);
  Put<uint32_t>(out, d.frontFace == GfxFrontFaceWinding::Clockwise ? 1u : 0u);
  Put<uint32_t>(out, uint32_t(d.cullMode));
  Put<uint8_t>(out, d.depthBiasEnable);
  Put<float>(out, d.depthBiasConstant);
  Put<float>(out, d.depthBiasSlopeScale);
  Put<float>(out, d.depthBiasClamp);
  Put<uint8_t>(out, d.depthTestEnable);
  Put<uint8_t>(out, d.depthWrite);
  Put<uint32_t>(out, uint32_t(d.depthCompare));
  Put<uint8_t>(out, d.stencilEnable);
  // Both faces are written even when stencil is disabled, so descriptions that differ only in
  // unused stencil values still get different keys. The same goes for depth bias and blend.
  for (const StencilParams* face : {&d.stencilFront, &d.stencilBack}) {
    Put<uint32_t>(out, uint32_t(face->compareOp));
    Put<uint32_t>(out, uint32_t(face->failOp));
    Put<uint32_t>(out, uint32_t(face->depthFailOp));
    Put<uint32_t>(out, uint32_t(face->passOp));
    Put<uint32_t>(out, face->compareMask);
    Put<uint32_t>(out, face->writeMask);
  }
  const PipelineBlendState& b = d.blend;
  Put<uint8_t>(out, b.enabled);
  Put<uint32_t>(out, uint32_t(b.colorOp));
  Put<uint32_t>(out, uint32_t(b.srcColorFactor));
  Put<uint32_t>(out, uint32_t(b.dstColorFactor));
  Put<uint32_t>(out, uint32_t(b.alphaOp));
  Put<uint32_t>(out, uint32_t(b.srcAlphaFactor));
  Put<uint32_t>(out, uint32_t(b.dstAlphaFactor));
  // Packs the write mask into four bits: red and alpha alone give 1 + 8 = 9.
  Put<uint64_t>(out, uint64_t(b.writeRed ? 1 : 0) | (b.writeGreen ? 2 : 0) | (b.writeBlue ? 4 : 0) |
                         (b.writeAlpha ? 8 : 0));
  for (const WGPUVertexBufferLayout& layout : storage.vertexLayout.layouts) {
    Put<uint32_t>(out, layout.stepMode);
    Put<uint64_t>(out, layout.arrayStride);
    // The count goes before the attributes because their number varies; it keeps the end of one
    // buffer's attributes from being read as the start of the next buffer.
    Put<uint64_t>(out, uint64_t(layout.attributeCount));
    for (size_t i = 0; i < layout.attributeCount; ++i) {
      Put<uint32_t>(out, layout.attributes[i].format);
      Put<uint64_t>(out, layout.attributes[i].offset);
      Put<uint32_t>(out, layout.attributes[i].shaderLocation);
    }
  }
  for (uint32_t f : key.colorFormats) Put<uint32_t>(out, f);
  Put<uint32_t>(out, key.depthFormat);
  Put<uint32_t>(out, key.sampleCount);
  Put<uint16_t>(out, key.unfilterableMask);
  Put<uint32_t>(out, key.stripIndexFormat);
  return out;
}

// ---------------------------------------------------------------------------------------
// Error scope

ScopedErrorScope::ScopedErrorScope(const WgpuTable& api, WGPUDevice device, std::string label)
    : mApi(api), mDevice(device), mLabel(std::move(label))
{
  // Without a device the object stays closed, and both the destructor and CloseAndWait then do
  // nothing. WebGPU keeps error scopes on a stack, so nested objects must close in reverse order.
  if (!mDevice) return;
  mApi.DevicePushErrorScope(mDevice, ErrorFilter::Validation);
  mOpen = true;
}

namespace {

// Copies the label with its terminator. The callback may run after the scope object and its mLabel
// are gone, so it cannot be given a pointer into the string.
char* HeapLabel(const std::string& label)
{
  char* copy = new char[label.size() + 1];
  std::memcpy(copy, label.c_str(), label.size() + 1);
  return copy;
}

} // namespace

ScopedErrorScope::~ScopedErrorScope()
{
  // This way of closing does not wait. The pop is only started here, and its callback is delivered
  // later, when events are processed.
  if (!mOpen) return;
  WGPUPopErrorScopeCallbackInfo info;
  info.mode = CallbackMode::AllowProcessEvents;
  info.callback = &BackendWebGPU::OnErrorScope;
  info.userdata1 = HeapLabel(mLabel);
  mApi.DevicePopErrorScope(mDevice, info);
}

// Pops the scope and blocks until its result is known. Returns true if the scope caught no error
// or was not open, and false on an error or if the wait itself did not complete.
bool ScopedErrorScope::CloseAndWait(WGPUInstance instance)
{
  if (!mOpen) return true;
  // Cleared before the pop so that the destructor does not pop a second time and close an
  // enclosing scope.
  mOpen = false;
  bool clean = true;
  WGPUPopErrorScopeCallbackInfo info;
  info.mode = CallbackMode::WaitAnyOnly;
  // The lambda captures nothing, as a C callback pointer requires; the verdict goes out through
  // userdata2. The result is then passed to the same handler that the destructor uses.
  info.callback = [](uint32_t status, uint32_t type, WGPUStringView message, void* label, void* verdict) {
    *static_cast<bool*>(verdict) = status == PopErrorScopeStatus::Success && type == ErrorType::NoError;
    BackendWebGPU::OnErrorScope(status, type, message, label, nullptr);
  };
  info.userdata1 = HeapLabel(mLabel);
  info.userdata2 = &clean;
  WGPUFutureWaitInfo wait{mApi.DevicePopErrorScope(mDevice, info), 0};
  // UINT64_MAX means no time limit. A failed wait returns false, since an unknown result must not
  // pass as success.
  if (mApi.InstanceWaitAny(instance, 1, &wait, UINT64_MAX) != WaitStatus::Success || !wait.completed) return false;
  return clean;
}

// ---------------------------------------------------------------------------------------
// Enum maps

uint32_t ToWGPUStencilOperation(StencilOp op) noexcept
{
  // The plain increment and decrement stop at the limits of the stencil value, and only the Wrap
  // forms roll over. Keep and any unknown value end in the default.
  switch (op) {
  case StencilOp::Zero: return StencilOperation::Zero;
  case StencilOp::Replace: return StencilOperation::Replace;
  case StencilOp::Increment: return StencilOperation::IncrementClamp;
  case StencilOp::IncrementWrap: return StencilOperation::IncrementWrap;
  case StencilOp::Decrement: return StencilOperation::DecrementClamp;
  case StencilOp::DecrementWrap: return StencilOperation::DecrementWrap;
  case StencilOp::Invert: return StencilOperation::Invert;
  default: return StencilOperation::Keep;
  }
}

uint32_t ToWGPUBlendFactor(ke::render::BlendFactor factor) noexcept
{
  namespace W = wgpu::BlendFactor;
  using E = ke::render::BlendFactor;
  switch (factor) {
  case E::Zero: return W::Zero;
  case E::One: return W::One;
  case E::SrcColor: return W::Src;
  case E::OneMinusSrcColor: return W::OneMinusSrc;
  case E::DstColor: return W::Dst;
  case E::OneMinusDstColor: return W::OneMinusDst;
  case E::SrcAlpha: return W::SrcAlpha;
  case E::OneMinusSrcAlpha: return W::OneMinusSrcAlpha;
  case E::DstAlpha: return W::DstAlpha;
  case E::OneMinusDstAlpha: return W::OneMinusDstAlpha;
  // WebGPU has a single constant factor, so the colour and alpha forms both map to it. The Src1
  // factors below need the device's dual-source blending feature.
  case E::ConstantColor:
  case E::ConstantAlpha: return W::Constant;
  case E::OneMinusConstantColor:
  case E::OneMinusConstantAlpha: return W::OneMinusConstant;
  case E::SrcAlphaSaturate: return W::SrcAlphaSaturated;
  case E::Src1Color: return W::Src1;
  case E::OneMinusSrc1Color: return W::OneMinusSrc1;
  case E::Src1Alpha: return W::Src1Alpha;
  case E::OneMinusSrc1Alpha: return W::OneMinusSrc1Alpha;
  default: return W::One;
  }
}

uint32_t ToWGPUBlendOperation(BlendOp op) noexcept
{
  // Add is both the ordinary case and the fallback for unknown values.
  switch (op) {
  case BlendOp::Subtract: return BlendOperation::Subtract;
  case BlendOp::ReverseSubtract: return BlendOperation::ReverseSubtract;
  case BlendOp::Min: return BlendOperation::Min;
  case BlendOp::Max: return BlendOperation::Max;
  default: return BlendOperation::Add;
  }
}

uint32_t ToWGPUCullMode(ke::render::CullMode mode) noexcept
{
  // Both namespaces have a CullMode, so each use is spelt out in full.
  switch (mode) {
  case ke::render::CullMode::Front: return wgpu::CullMode::Front;
  case ke::render::CullMode::Back: return wgpu::CullMode::Back;
  default: return wgpu::CullMode::None; // FrontAndBack has no WebGPU form and culls nothing
  }
}

uint32_t ToWGPUPrimitiveTopology(ke::render::PrimitiveTopology topology) noexcept
{
  using T = ke::render::PrimitiveTopology;
  switch (topology) {
  case T::Points: return wgpu::PrimitiveTopology::PointList;
  case T::LineStrip: return wgpu::PrimitiveTopology::LineStrip;
  case T::Lines: return wgpu::PrimitiveTopology::LineList;
  case T::TriangleStrip: return wgpu::PrimitiveTopology::TriangleStrip;
  case T::Triangles: return wgpu::PrimitiveTopology::TriangleList;
  // 0 means that there is no WebGPU topology for the value. Unlike the maps above, no usable
  // default is put in its place.
  default: return 0;
  }
}

} // namespace ke::render
