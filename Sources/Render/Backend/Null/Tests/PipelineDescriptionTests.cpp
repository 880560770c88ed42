// The backend's pipeline description: every fixed-function field survives describe and
// deferred creation, and equality tells descriptions apart by each field a backend builds from.
#include "NullTestBackend.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace ke::render {
namespace {

using test::NullSettings;
using test::OwnedNullBackend;

// A description whose fields all differ from their defaults.
PipelineDescription Described()
{
  // A field lost in a copy would come back with its default and break the equality check. The
  // second test's cases also start from these values, so each must stay different from what its
  // case sets: writeGreen is 0 here and 1 there.
  PipelineDescription d;
  d.name = "blended";
  // The stream offset case writes to vertexStreams[0].attributes[0], so at least one stream with
  // one attribute has to stay.
  d.vertexStreams.push_back({{{VertexSemantic::Position0, GfxVertexComponentFormat::FloatVec3, 4, 1}}, 16, 1});
  d.flags = uint64_t(RTAttachmentFlags::Color1) | uint64_t(RTAttachmentFlags::Color3);
  d.topology = PrimitiveTopology::TriangleStrip;
  d.drawFlag = 3;
  d.depthBiasEnable = 1;
  d.cullMode = CullMode::Back;
  d.frontFace = GfxFrontFaceWinding::Clockwise;
  d.depthBiasConstant = 2.0f;
  d.depthBiasClamp = 0.25f;
  d.depthBiasSlopeScale = 1.5f;
  d.blend.enabled = 1;
  d.blend.writeGreen = 0;
  d.blend.srcColorFactor = BlendFactor::One;
  d.blend.dstColorFactor = BlendFactor::DstColor;
  d.blend.colorOp = BlendOp::Max;
  d.blend.srcAlphaFactor = BlendFactor::Zero;
  d.blend.dstAlphaFactor = BlendFactor::ConstantAlpha;
  d.blend.alphaOp = BlendOp::ReverseSubtract;
  d.blend.constants = {0.5f, 0.25f, 1.0f, 0.0f};
  d.depthTestEnable = 0;
  d.depthCompare = CompareFunc::Gequal;
  d.depthWrite = 0;
  d.stencilEnable = 1;
  // Front and back differ in each member, so swapping the two faces cannot go unnoticed.
  d.stencilFront = {StencilOp::Replace, StencilOp::IncrementWrap, StencilOp::Invert, CompareFunc::Equal, 0x0F, 0xF0, 7};
  d.stencilBack = {StencilOp::Zero, StencilOp::Keep, StencilOp::Decrement, CompareFunc::Never, 0x3, 0x1, 2};
  // Slots 1 and 3 are left Unknown between and after used ones, so a copy that packed the formats
  // together would compare unequal.
  d.colorFormats = {PixelFormat::RGBA8888, PixelFormat::Unknown, PixelFormat::RGBA8888, PixelFormat::Unknown};
  d.depthFormat = PixelFormat::Depth24Stencil8;
  d.targetWord = 9;
  return d;
}

TEST(PipelineDescription, EveryFieldSurvivesDescribeAndDeferredCreation)
{
  OwnedNullBackend backend;
  const PipelineDescription d = Described();
  ResourceHandle reserved = backend.ReservePipeline(d);
  ASSERT_TRUE(reserved.IsValid());
  PipelineDescription out;
  ASSERT_TRUE(backend.DescribePipeline(reserved, out));
  EXPECT_TRUE(out == d);
  // Equality skips the name, so it needs a check of its own. The fields below are read directly as
  // well, because a field that operator== overlooked could be lost without failing the line above.
  EXPECT_EQ(out.name, "blended");
  EXPECT_EQ(out.blend.dstAlphaFactor, BlendFactor::ConstantAlpha);
  EXPECT_EQ(out.stencilBack.depthFailOp, StencilOp::Decrement);
  EXPECT_EQ(out.depthFormat, PixelFormat::Depth24Stencil8);

  // The storage a backend makes keeps the same copy.
  ResourceHandle deferred = backend.CreatePipelineDeferred(d);
  ASSERT_TRUE(deferred.IsValid());
  // Runs on the thread that built the backend, which IsRenderOwnerThread takes for the owner. It
  // has to come before the lookup, since the storage is made when the queued creation is carried
  // out.
  backend.DrainPendingQueue();
  const PipelineBase* storage = backend.PipelineStorageOf(deferred);
  ASSERT_NE(storage, nullptr);
  EXPECT_TRUE(storage->Description() == d);
  ASSERT_TRUE(backend.DescribePipeline(deferred, out));
  EXPECT_TRUE(out == d);
}

TEST(PipelineDescription, EqualityTellsEachBuildingFieldApart)
{
  BackendNull backend(NullSettings());
  // A real handle for the shader id case, whose lambda captures it by reference; the base
  // description lists no shaders.
  ResourceHandle shader = backend.CreateShader({ShaderType::Vertex, "x", "vs"}, nullptr);
  const PipelineDescription base = Described();
  const struct
  {
    const char* field;
    std::function<void(PipelineDescription&)> change;
  } cases[] = {
      {"blend source factor", [](PipelineDescription& d) { d.blend.srcColorFactor = BlendFactor::SrcAlpha; }},
      {"blend alpha destination", [](PipelineDescription& d) { d.blend.dstAlphaFactor = BlendFactor::One; }},
      {"blend enable", [](PipelineDescription& d) { d.blend.enabled = 0; }},
      {"write flag", [](PipelineDescription& d) { d.blend.writeGreen = 1; }},
      {"blend constant", [](PipelineDescription& d) { d.blend.constants[3] = 1.0f; }},
      {"colour-write flags", [](PipelineDescription& d) { d.flags = kPipelineColorWriteBits; }},
      {"depth test", [](PipelineDescription& d) { d.depthTestEnable = 1; }},
      {"depth bias", [](PipelineDescription& d) { d.depthBiasSlopeScale = 1.0f; }},
      {"stencil enable", [](PipelineDescription& d) { d.stencilEnable = 0; }},
      {"stencil write mask", [](PipelineDescription& d) { d.stencilFront.writeMask = 0xFF; }},
      {"colour format", [](PipelineDescription& d) { d.colorFormats[1] = PixelFormat::RGBA8888; }},
      {"depth format", [](PipelineDescription& d) { d.depthFormat = PixelFormat::Depth32; }},
      {"target word", [](PipelineDescription& d) { d.targetWord = 0; }},
      {"draw flag", [](PipelineDescription& d) { d.drawFlag = 0; }},
      {"stream offset", [](PipelineDescription& d) { d.vertexStreams[0].attributes[0].offset = 0; }},
      {"shader id", [&](PipelineDescription& d) { d.shaders = {shader}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    // A fresh copy for each case, so changes do not pile up and a failure points to one field.
    PipelineDescription changed = base;
    c.change(changed);
    EXPECT_FALSE(changed == base);
    // Asked both ways round, so a comparison that looks at only one side's contents is caught.
    EXPECT_FALSE(base == changed);
  }

  // Not compared: the name and the sampled request. -0 is +0 and a NaN matches itself.
  PipelineDescription same = base;
  same.name = "other";
  same.sampledRequest = std::make_shared<SampledPipelineRequest>();
  EXPECT_TRUE(same == base);
  PipelineDescription zero = base, negativeZero = base;
  zero.blend.constants[3] = 0.0f;
  // The two zeros are equal as floats but differ in their sign bit, so comparing the raw bytes
  // would wrongly tell these descriptions apart.
  negativeZero.blend.constants[3] = -0.0f;
  EXPECT_TRUE(zero == negativeZero);
  PipelineDescription nan = base;
  // Plain float comparison has the opposite problem: a NaN is unequal to itself, and a description
  // holding one would never match its own copy. Equality therefore needs a rule that covers both
  // cases. The check uses a separate copy, so an address shortcut cannot pass it.
  nan.depthBiasClamp = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(nan == PipelineDescription(nan));
}

} // namespace
} // namespace ke::render
