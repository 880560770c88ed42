/*
 * Compares, hashes and converts pipeline descriptions. PipelineDescEquals and PipelineDescHash
 * cover the same fields and both pass floats through FloatKey, so descriptions that compare equal
 * also hash equal. A new field that distinguishes pipelines belongs in both: only in the hash it
 * would separate equal keys, and in neither two different pipelines would share one cache entry.
 * ToPipelineDescription is not part of the key; it builds the backend's description from the same
 * source.
 */
#include "Render/PreRender/PipelineDesc.h"

#include <bit>

namespace ke::render {
namespace {

// -0 and +0 are one value; every other float is its bit pattern.
uint32_t FloatKey(float value) noexcept
{
  // 1.0f keeps its pattern 0x3F800000, while -0.0f, 0x80000000, becomes 0. Without this step the
  // two zeros would hash apart although they mean the same state.
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  return bits == 0x80000000u ? 0u : bits;
}

bool SameFloat(float a, float b) noexcept { return FloatKey(a) == FloatKey(b); }

bool SameStencil(const StencilParams& a, const StencilParams& b) noexcept
{
  return a.failOp == b.failOp && a.passOp == b.passOp && a.depthFailOp == b.depthFailOp &&
         a.compareOp == b.compareOp && a.compareMask == b.compareMask && a.writeMask == b.writeMask &&
         a.reference == b.reference;
}

// Order counts: the same attributes listed in another order make a different layout. Sizes are
// compared before each loop, so indexing b with a's count stays in range.
bool SameStreams(const std::vector<PipelineVertexStreamLayout>& a,
                 const std::vector<PipelineVertexStreamLayout>& b) noexcept
{
  if (a.size() != b.size()) return false;
  for (size_t s = 0; s < a.size(); ++s) {
    const PipelineVertexStreamLayout& x = a[s];
    const PipelineVertexStreamLayout& y = b[s];
    if (x.attributes.size() != y.attributes.size()) return false;
    for (size_t i = 0; i < x.attributes.size(); ++i) {
      const PipelineVertexAttribute& p = x.attributes[i];
      const PipelineVertexAttribute& q = y.attributes[i];
      if (p.semantic != q.semantic || p.format != q.format || p.offset != q.offset || p.flag != q.flag) return false;
    }
    if (x.stride != y.stride || x.streamWord != y.streamWord || x.perInstance != y.perInstance) return false;
  }
  return true;
}

// The cache key's hash: each field's bytes hashed with 64-bit FNV-1a and folded in order
// into a seed that starts at 0; 64-bit ids go in as their two 32-bit halves, floats by
// FloatKey, and each parameter block as the fold of its own fields.
class Fold
{
public:
  // T must have no padding, because every byte of the object is hashed and padding may differ
  // between equal values. The width counts as well: a one-byte 1 and a four-byte 1 hash
  // differently, so changing a field's type changes the key's hash.
  template <typename T>
  void Field(const T& value) noexcept
  {
    uint64_t h = 0xCBF29CE484222325ull;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&value);
    for (size_t i = 0; i < sizeof(T); ++i) {
      h ^= bytes[i];
      h *= 0x100000001B3ull;
    }
    Mix(h);
  }
  // The low half goes in first: 0x0000000500000007 is folded as 7, then 5.
  void Id(uint64_t id) noexcept
  {
    Field(uint32_t(id));
    Field(uint32_t(id >> 32));
  }
  void Float(float value) noexcept { Field(FloatKey(value)); }
  // The old seed feeds into the sum through its shifts, so the order of calls is part of the
  // result. That is what lets the vertex and fragment ids, or the front and back stencil faces,
  // normally hash differently when exchanged.
  void Mix(uint64_t h) noexcept { mSeed = h + 0x9e3779b9ull + (mSeed << 6) + (mSeed >> 2); }
  uint64_t Value() const noexcept { return mSeed; }

private:
  uint64_t mSeed = 0;
};

// A fresh Fold makes the result depend on this face's fields alone; the caller then mixes it in as
// a single value.
uint64_t StencilHash(const StencilParams& s) noexcept
{
  Fold f;
  f.Field(s.failOp);
  f.Field(s.passOp);
  f.Field(s.depthFailOp);
  f.Field(s.compareOp);
  f.Field(s.compareMask);
  f.Field(s.writeMask);
  f.Field(s.reference);
  return f.Value();
}

uint64_t BlendHash(const BlendParameters& b) noexcept
{
  Fold f;
  f.Field(b.blendEnable);
  f.Field(b.colorWriteMaskR);
  f.Field(b.colorWriteMaskG);
  f.Field(b.colorWriteMaskB);
  f.Field(b.colorWriteMaskA);
  f.Field(b.srcColorBlendFactor);
  f.Field(b.dstColorBlendFactor);
  f.Field(b.colorBlendOp);
  f.Field(b.srcAlphaBlendFactor);
  f.Field(b.dstAlphaBlendFactor);
  f.Field(b.alphaBlendOp);
  // Float rather than Field, to match the SameFloat comparison in BlendParamsEqual.
  for (float c : b.blendConstants) f.Float(c);
  return f.Value();
}

uint64_t DepthStencilHash(const DepthStencilParameters& s) noexcept
{
  Fold f;
  f.Field(s.stencilTestEnable);
  f.Mix(StencilHash(s.frontBufferStencilParams));
  f.Mix(StencilHash(s.backBufferStencilParams));
  f.Field(s.depthTestEnable);
  f.Field(s.depthWriteEnable);
  f.Field(s.depthCompareOp);
  return f.Value();
}

} // namespace

// Factors, operations and constants are compared even when blendEnable is off on both sides, just
// as BlendHash folds them regardless.
bool BlendParamsEqual(const BlendParameters& ba, const BlendParameters& bb) noexcept
{
  if (ba.blendEnable != bb.blendEnable || ba.colorWriteMaskR != bb.colorWriteMaskR ||
      ba.colorWriteMaskG != bb.colorWriteMaskG || ba.colorWriteMaskB != bb.colorWriteMaskB ||
      ba.colorWriteMaskA != bb.colorWriteMaskA || ba.srcColorBlendFactor != bb.srcColorBlendFactor ||
      ba.dstColorBlendFactor != bb.dstColorBlendFactor || ba.colorBlendOp != bb.colorBlendOp ||
      ba.srcAlphaBlendFactor != bb.srcAlphaBlendFactor || ba.dstAlphaBlendFactor != bb.dstAlphaBlendFactor ||
      ba.alphaBlendOp != bb.alphaBlendOp)
    return false;
  for (size_t i = 0; i < 4; ++i)
    if (!SameFloat(ba.blendConstants[i], bb.blendConstants[i])) return false;
  return true;
}

bool PipelineDescEquals(const PipelineDesc& a, const PipelineDesc& b) noexcept
{
  // The ids and the mask come first, so a mismatch there returns before the vertex streams are
  // walked.
  if (a.shaders != b.shaders || a.target != b.target || a.attachmentMask != b.attachmentMask) return false;
  if (!SameStreams(a.vertexStreams, b.vertexStreams)) return false;

  const PipelineRasterizerState& ra = a.rasterizer;
  const PipelineRasterizerState& rb = b.rasterizer;
  if (ra.polygonOffsetEnable != rb.polygonOffsetEnable || ra.cullMode != rb.cullMode ||
      ra.frontFace != rb.frontFace || !SameFloat(ra.polygonOffsetFactor, rb.polygonOffsetFactor) ||
      !SameFloat(ra.polygonOffsetClamp, rb.polygonOffsetClamp) ||
      !SameFloat(ra.polygonOffsetUnits, rb.polygonOffsetUnits))
    return false;

  if (!BlendParamsEqual(a.blend, b.blend)) return false;

  const DepthStencilParameters& da = a.depthStencil;
  const DepthStencilParameters& db = b.depthStencil;
  // Parameters of a disabled test still count: two descriptions with the stencil test off but
  // different reference values are two keys. The hash follows the same rule.
  if (da.stencilTestEnable != db.stencilTestEnable ||
      !SameStencil(da.frontBufferStencilParams, db.frontBufferStencilParams) ||
      !SameStencil(da.backBufferStencilParams, db.backBufferStencilParams) ||
      da.depthTestEnable != db.depthTestEnable || da.depthWriteEnable != db.depthWriteEnable ||
      da.depthCompareOp != db.depthCompareOp)
    return false;

  return a.topology == b.topology && a.drawFlag == b.drawFlag && a.colorFormats == b.colorFormats &&
         a.depthFormat == b.depthFormat && a.targetWord == b.targetWord;
}

size_t PipelineDescHash::operator()(const PipelineDesc& d) const noexcept
{
  Fold f;
  f.Id(d.shaders[0]);
  f.Id(d.shaders[1]);
  f.Id(d.target);
  f.Field(d.attachmentMask);
  // Stream and attribute counts are not folded in themselves. Should two layouts ever collide,
  // PipelineDescEquals still tells them apart by size.
  for (const PipelineVertexStreamLayout& s : d.vertexStreams) {
    for (const PipelineVertexAttribute& a : s.attributes) {
      f.Field(a.semantic);
      f.Field(a.format);
      f.Field(a.offset);
      f.Field(a.flag);
    }
    f.Field(s.stride);
    f.Field(s.streamWord);
    f.Field(s.perInstance);
  }
  const PipelineRasterizerState& r = d.rasterizer;
  f.Field(r.polygonOffsetEnable);
  f.Field(r.cullMode);
  f.Field(r.frontFace);
  f.Float(r.polygonOffsetFactor);
  f.Float(r.polygonOffsetClamp);
  f.Float(r.polygonOffsetUnits);
  f.Mix(BlendHash(d.blend));
  f.Mix(DepthStencilHash(d.depthStencil));
  f.Field(d.topology);
  f.Field(d.drawFlag);
  for (uint32_t c : d.colorFormats) f.Field(c);
  f.Field(d.depthFormat);
  f.Field(d.targetWord);
  // Where size_t has 32 bits, this keeps the low half of the hash.
  return static_cast<size_t>(f.Value());
}

// The render target comes in as a handle because desc holds only its id, which is enough for the
// key but not for creating the pipeline.
PipelineDescription ToPipelineDescription(const PipelineDesc& desc, const ResourceHandle& renderTarget)
{
  PipelineDescription out;
  out.vertexStreams.reserve(desc.vertexStreams.size());
  for (const PipelineVertexStreamLayout& s : desc.vertexStreams) {
    PipelineVertexStream stream;
    stream.attributes.reserve(s.attributes.size());
    for (const PipelineVertexAttribute& a : s.attributes) {
      VertexAttribute attribute;
      attribute.semantic = a.semantic;
      attribute.format = a.format;
      attribute.offset = a.offset;
      attribute.normalized = a.flag;
      stream.attributes.push_back(attribute);
    }
    // The stride is 64 bits wide in the key and 32 in the output, so it saturates: 0x100000010
    // becomes 0xFFFFFFFF, where a bare cast would give 16.
    stream.stride = s.stride > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(s.stride);
    stream.perInstance = s.perInstance;
    out.vertexStreams.push_back(std::move(stream));
  }
  out.renderTarget = renderTarget;
  out.topology = desc.topology;
  out.cullMode = desc.rasterizer.cullMode;
  out.frontFace = desc.rasterizer.frontFace;
  const DepthStencilParameters& ds = desc.depthStencil;
  // With the depth test off, the stored compare function and write flag are ignored: a description
  // with depthWriteEnable 1 and depthTestEnable 0 yields Always and 0.
  out.depthCompare = ds.depthTestEnable ? ds.depthCompareOp : CompareFunc::Always;
  out.depthWrite = ds.depthTestEnable && ds.depthWriteEnable ? 1 : 0;
  // With the stencil test off, both faces keep the defaults of PipelineDescription, so leftover
  // parameters in desc do not reach the output.
  if (ds.stencilTestEnable) {
    out.stencilFront = ds.frontBufferStencilParams;
    out.stencilBack = ds.backBufferStencilParams;
  }
  return out;
}

} // namespace ke::render
