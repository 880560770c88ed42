#include "Render/PreRender/PipelineDesc.h"

#include <bit>

namespace ke::render {
namespace {

// -0 and +0 are one value; every other float is its bit pattern.
uint32_t FloatKey(float value) noexcept
{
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

// 64-bit FNV-1a over the words equality compares.
class Hasher
{
public:
  void Add(uint64_t value) noexcept
  {
    for (int i = 0; i < 8; ++i) {
      mHash ^= (value >> (i * 8)) & 0xFF;
      mHash *= 0x100000001B3ull;
    }
  }
  void AddFloat(float value) noexcept { Add(FloatKey(value)); }
  template <typename TEnum>
  void AddEnum(TEnum value) noexcept
  {
    Add(static_cast<uint64_t>(static_cast<uint32_t>(value)));
  }
  void AddStencil(const StencilParams& s) noexcept
  {
    AddEnum(s.failOp);
    AddEnum(s.passOp);
    AddEnum(s.depthFailOp);
    AddEnum(s.compareOp);
    Add(uint64_t(s.compareMask) << 32 | s.writeMask);
    Add(s.reference);
  }
  uint64_t Value() const noexcept { return mHash; }

private:
  uint64_t mHash = 0xCBF29CE484222325ull;
};

} // namespace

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
  Hasher h;
  h.Add(d.shaders[0]);
  h.Add(d.shaders[1]);
  h.Add(d.target);
  h.Add(d.attachmentMask);
  h.Add(d.vertexStreams.size());
  for (const PipelineVertexStreamLayout& s : d.vertexStreams) {
    h.Add(s.attributes.size());
    for (const PipelineVertexAttribute& a : s.attributes) {
      h.Add(uint64_t(uint32_t(a.semantic)) << 32 | uint32_t(a.format));
      h.Add(uint64_t(a.offset) << 8 | a.flag);
    }
    h.Add(s.stride);
    h.Add(uint64_t(s.streamWord) << 8 | s.perInstance);
  }
  const PipelineRasterizerState& r = d.rasterizer;
  h.Add(r.polygonOffsetEnable);
  h.AddEnum(r.cullMode);
  h.AddEnum(r.frontFace);
  h.AddFloat(r.polygonOffsetFactor);
  h.AddFloat(r.polygonOffsetClamp);
  h.AddFloat(r.polygonOffsetUnits);
  const BlendParameters& b = d.blend;
  h.Add(uint64_t(b.blendEnable) | uint64_t(b.colorWriteMaskR) << 1 | uint64_t(b.colorWriteMaskG) << 2 |
        uint64_t(b.colorWriteMaskB) << 3 | uint64_t(b.colorWriteMaskA) << 4);
  h.AddEnum(b.srcColorBlendFactor);
  h.AddEnum(b.dstColorBlendFactor);
  h.AddEnum(b.colorBlendOp);
  h.AddEnum(b.srcAlphaBlendFactor);
  h.AddEnum(b.dstAlphaBlendFactor);
  h.AddEnum(b.alphaBlendOp);
  for (float c : b.blendConstants) h.AddFloat(c);
  const DepthStencilParameters& s = d.depthStencil;
  h.Add(s.stencilTestEnable);
  h.AddStencil(s.frontBufferStencilParams);
  h.AddStencil(s.backBufferStencilParams);
  h.Add(uint64_t(s.depthTestEnable) | uint64_t(s.depthWriteEnable) << 1);
  h.AddEnum(s.depthCompareOp);
  h.AddEnum(d.topology);
  h.Add(d.drawFlag);
  for (uint32_t f : d.colorFormats) h.Add(f);
  h.Add(uint64_t(d.depthFormat) << 32 | d.targetWord);
  return static_cast<size_t>(h.Value());
}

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
    stream.stride = s.stride > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(s.stride);
    stream.perInstance = s.perInstance;
    out.vertexStreams.push_back(std::move(stream));
  }
  out.renderTarget = renderTarget;
  out.flags = desc.attachmentMask & kPipelineColorWriteBits;
  out.topology = desc.topology;
  out.drawFlag = desc.drawFlag;
  const PipelineRasterizerState& r = desc.rasterizer;
  out.depthBiasEnable = r.polygonOffsetEnable ? 1 : 0;
  out.cullMode = r.cullMode;
  out.frontFace = r.frontFace;
  out.depthBiasSlopeScale = r.polygonOffsetFactor;
  out.depthBiasClamp = r.polygonOffsetClamp;
  out.depthBiasConstant = r.polygonOffsetUnits;
  const BlendParameters& b = desc.blend;
  out.blend.enabled = b.blendEnable ? 1 : 0;
  out.blend.writeRed = b.colorWriteMaskR ? 1 : 0;
  out.blend.writeGreen = b.colorWriteMaskG ? 1 : 0;
  out.blend.writeBlue = b.colorWriteMaskB ? 1 : 0;
  out.blend.writeAlpha = b.colorWriteMaskA ? 1 : 0;
  out.blend.srcColorFactor = b.srcColorBlendFactor;
  out.blend.dstColorFactor = b.dstColorBlendFactor;
  out.blend.colorOp = b.colorBlendOp;
  out.blend.srcAlphaFactor = b.srcAlphaBlendFactor;
  out.blend.dstAlphaFactor = b.dstAlphaBlendFactor;
  out.blend.alphaOp = b.alphaBlendOp;
  out.blend.constants = b.blendConstants;
  const DepthStencilParameters& ds = desc.depthStencil;
  out.depthTestEnable = ds.depthTestEnable ? 1 : 0;
  out.depthCompare = ds.depthTestEnable ? ds.depthCompareOp : CompareFunc::Always;
  out.depthWrite = ds.depthTestEnable && ds.depthWriteEnable ? 1 : 0;
  out.stencilEnable = ds.stencilTestEnable ? 1 : 0;
  if (ds.stencilTestEnable) {
    out.stencilFront = ds.frontBufferStencilParams;
    out.stencilBack = ds.backBufferStencilParams;
  }
  // A format the engine does not know stays Unknown rather than reaching a backend's tables.
  auto format = [](uint32_t f) { return f < kPixelFormatCount ? PixelFormat(f) : PixelFormat::Unknown; };
  for (size_t i = 0; i < out.colorFormats.size(); ++i) out.colorFormats[i] = format(desc.colorFormats[i]);
  out.depthFormat = format(desc.depthFormat);
  out.targetWord = desc.targetWord;
  return out;
}

} // namespace ke::render
