// What the backend is handed for a front-end pipeline description: the blend block, the
// attachment mask's colour bits as write flags, depth and stencil enables, bias and formats.
#include "Render/PreRender/PipelineDesc.h"

#include <gtest/gtest.h>

namespace ke::render {
namespace {

// Neighbouring fields get different values, such as the bias floats 1.5, 0.25 and 4, so a value
// copied from the wrong source shows up in the comparisons. The same input is later converted
// again, once changed and once as it was, to pin down equality.
TEST(ToPipelineDescription, CarriesTheFixedFunctionBlocksAndFormats)
{
  PipelineDesc desc;
  // The mask mixes a colour bit with the depth and stencil bits. Only Color2 may come out in
  // flags.
  desc.attachmentMask = uint64_t(RTAttachmentFlags::Color2) | uint64_t(RTAttachmentFlags::DepthAndStencil);
  desc.topology = PrimitiveTopology::Lines;
  desc.drawFlag = 2;
  // The values land, in order, in depthBiasEnable, cullMode, frontFace, depthBiasSlopeScale,
  // depthBiasClamp and depthBiasConstant.
  desc.rasterizer = {1, CullMode::Front, GfxFrontFaceWinding::Clockwise, 1.5f, 0.25f, 4.0f};
  desc.blend.blendEnable = true;
  // Only blue is switched off. The other three masks are left alone, so the expected 1, 1, 0, 1
  // also checks that they start switched on.
  desc.blend.colorWriteMaskB = false;
  desc.blend.srcColorBlendFactor = BlendFactor::One;
  desc.blend.dstColorBlendFactor = BlendFactor::OneMinusDstAlpha;
  desc.blend.colorBlendOp = BlendOp::Subtract;
  desc.blend.srcAlphaBlendFactor = BlendFactor::Zero;
  desc.blend.dstAlphaBlendFactor = BlendFactor::DstColor;
  desc.blend.alphaBlendOp = BlendOp::Min;
  desc.blend.blendConstants = {0.1f, 0.2f, 0.3f, 0.4f};
  desc.depthStencil.depthTestEnable = true;
  desc.depthStencil.depthWriteEnable = false;
  desc.depthStencil.depthCompareOp = CompareFunc::Greater;
  desc.depthStencil.stencilTestEnable = true;
  desc.depthStencil.frontBufferStencilParams.passOp = StencilOp::Replace;
  // The four slots hold a known format, zero, a number outside the enum and a depth format. The
  // last comes through as Depth16, so the conversion does not judge whether a format suits a
  // colour slot.
  desc.colorFormats = {uint32_t(PixelFormat::RGBA8888), 0, 9999, uint32_t(PixelFormat::Depth16)};
  desc.depthFormat = uint32_t(PixelFormat::Depth24Stencil8);
  desc.targetWord = 5;

  const PipelineDescription out = ToPipelineDescription(desc, {});
  EXPECT_EQ(out.flags, uint64_t(RTAttachmentFlags::Color2));
  EXPECT_EQ(out.topology, PrimitiveTopology::Lines);
  EXPECT_EQ(out.drawFlag, 2u);
  EXPECT_EQ(out.depthBiasEnable, 1u);
  EXPECT_EQ(out.cullMode, CullMode::Front);
  EXPECT_EQ(out.frontFace, GfxFrontFaceWinding::Clockwise);
  EXPECT_EQ(out.depthBiasSlopeScale, 1.5f);
  EXPECT_EQ(out.depthBiasClamp, 0.25f);
  EXPECT_EQ(out.depthBiasConstant, 4.0f);
  EXPECT_EQ(out.blend.enabled, 1u);
  // The extra parentheses are needed because the preprocessor would otherwise split the macro's
  // arguments at the commas inside the braces.
  EXPECT_EQ((std::array<int, 4>{out.blend.writeRed, out.blend.writeGreen, out.blend.writeBlue, out.blend.writeAlpha}),
            (std::array<int, 4>{1, 1, 0, 1}));
  EXPECT_EQ(out.blend.srcColorFactor, BlendFactor::One);
  EXPECT_EQ(out.blend.dstColorFactor, BlendFactor::OneMinusDstAlpha);
  EXPECT_EQ(out.blend.colorOp, BlendOp::Subtract);
  EXPECT_EQ(out.blend.srcAlphaFactor, BlendFactor::Zero);
  EXPECT_EQ(out.blend.dstAlphaFactor, BlendFactor::DstColor);
  EXPECT_EQ(out.blend.alphaOp, BlendOp::Min);
  EXPECT_EQ(out.blend.constants, desc.blend.blendConstants);
  EXPECT_EQ(out.depthTestEnable, 1u);
  EXPECT_EQ(out.depthWrite, 0u);
  EXPECT_EQ(out.depthCompare, CompareFunc::Greater);
  EXPECT_EQ(out.stencilEnable, 1u);
  EXPECT_EQ(out.stencilFront.passOp, StencilOp::Replace);
  // A format number the engine does not know stays Unknown.
  EXPECT_EQ(out.colorFormats,
            (std::array<PixelFormat, 4>{PixelFormat::RGBA8888, PixelFormat::Unknown, PixelFormat::Unknown,
                                        PixelFormat::Depth16}));
  EXPECT_EQ(out.depthFormat, PixelFormat::Depth24Stencil8);
  EXPECT_EQ(out.targetWord, 5u);

  // A new description writes every colour target, tests nothing and blends nothing.
  const PipelineDescription plain = ToPipelineDescription(PipelineDesc{}, {});
  EXPECT_EQ(plain.flags, kPipelineColorWriteBits);
  EXPECT_EQ(plain.blend.enabled, 0u);
  EXPECT_EQ(plain.depthTestEnable, 0u);
  EXPECT_EQ(plain.stencilEnable, 0u);
  // Descriptions that differ only in their blend block reach the backend as different pipelines.
  PipelineDesc other = desc;
  other.blend.dstAlphaBlendFactor = BlendFactor::One;
  EXPECT_FALSE(ToPipelineDescription(other, {}) == out);
  // Converting the same input twice must compare equal, or one front-end description could count
  // as two pipelines.
  EXPECT_TRUE(ToPipelineDescription(desc, {}) == out);
}

} // namespace
} // namespace ke::render
