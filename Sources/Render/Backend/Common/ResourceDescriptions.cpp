/*
 * Compares two pipeline descriptions by hand, field by field, without changing either. The
 * equality operator checks the shader lists first, then joins the plain fields with the helpers
 * for streams, blend, stencil and floats, and stops at the first difference. A field added to one
 * of the compared structs does not affect equality until it is named here too.
 */
#include "Render/Backend/Common/ResourceDescriptions.h"

#include <cstring>

namespace ke::render {

namespace {

bool SameFloat(float a, float b) noexcept
{
  // Copying the bits with memcpy avoids the undefined behaviour of reading a float through an
  // integer pointer. NaNs with different bits stay unequal.
  uint32_t x, y;
  std::memcpy(&x, &a, 4);
  std::memcpy(&y, &b, 4);
  if (x == 0x80000000u) x = 0;
  if (y == 0x80000000u) y = 0;
  return x == y;
}

bool SameStencil(const StencilParams& a, const StencilParams& b) noexcept
{
  return a.failOp == b.failOp && a.passOp == b.passOp && a.depthFailOp == b.depthFailOp && a.compareOp == b.compareOp &&
         a.compareMask == b.compareMask && a.writeMask == b.writeMask && a.reference == b.reference;
}

bool SameBlend(const PipelineBlendState& a, const PipelineBlendState& b) noexcept
{
  for (size_t i = 0; i < a.constants.size(); ++i)
    if (!SameFloat(a.constants[i], b.constants[i])) return false;
  // Factors and operations count even while blending is off, so two disabled states with different
  // factors are unequal.
  return a.enabled == b.enabled && a.writeRed == b.writeRed && a.writeGreen == b.writeGreen &&
         a.writeBlue == b.writeBlue && a.writeAlpha == b.writeAlpha && a.srcColorFactor == b.srcColorFactor &&
         a.dstColorFactor == b.dstColorFactor && a.colorOp == b.colorOp && a.srcAlphaFactor == b.srcAlphaFactor &&
         a.dstAlphaFactor == b.dstAlphaFactor && a.alphaOp == b.alphaOp;
}

bool SameStreams(const std::vector<PipelineVertexStream>& a, const std::vector<PipelineVertexStream>& b) noexcept
{
  // The loop indexes both lists up to the length of the first, so the sizes must match before it
  // runs.
  if (a.size() != b.size()) return false;
  for (size_t s = 0; s < a.size(); ++s) {
    const PipelineVertexStream& x = a[s];
    const PipelineVertexStream& y = b[s];
    // Slots are compared after resolving: at index 1, a stream left at kStreamSlotAtIndex equals
    // one whose slot is 1.
    if (x.stride != y.stride || x.perInstance != y.perInstance || StreamBufferSlot(x, s) != StreamBufferSlot(y, s) ||
        x.attributes.size() != y.attributes.size())
      return false;
    for (size_t i = 0; i < x.attributes.size(); ++i) {
      const VertexAttribute& p = x.attributes[i];
      const VertexAttribute& q = y.attributes[i];
      if (p.semantic != q.semantic || p.format != q.format || p.offset != q.offset || p.normalized != q.normalized)
        return false;
    }
  }
  return true;
}

} // namespace

bool operator==(const PipelineDescription& a, const PipelineDescription& b) noexcept
{
  if (a.shaders.size() != b.shaders.size()) return false;
  // Shaders match by position, so the same ids in another order are unequal. Serials and owning
  // tables are not compared.
  for (size_t i = 0; i < a.shaders.size(); ++i)
    if (a.shaders[i].GetId() != b.shaders[i].GetId()) return false;
  return a.renderTarget.GetId() == b.renderTarget.GetId() && a.flags == b.flags &&
         SameStreams(a.vertexStreams, b.vertexStreams) && a.depthBiasEnable == b.depthBiasEnable &&
         a.cullMode == b.cullMode && a.frontFace == b.frontFace &&
         SameFloat(a.depthBiasConstant, b.depthBiasConstant) && SameFloat(a.depthBiasClamp, b.depthBiasClamp) &&
         SameFloat(a.depthBiasSlopeScale, b.depthBiasSlopeScale) && SameBlend(a.blend, b.blend) &&
         a.stencilEnable == b.stencilEnable && SameStencil(a.stencilFront, b.stencilFront) &&
         SameStencil(a.stencilBack, b.stencilBack) && a.depthTestEnable == b.depthTestEnable &&
         a.depthWrite == b.depthWrite && a.depthCompare == b.depthCompare && a.topology == b.topology &&
         a.drawFlag == b.drawFlag && a.colorFormats == b.colorFormats && a.depthFormat == b.depthFormat &&
         a.targetWord == b.targetWord;
}

} // namespace ke::render
