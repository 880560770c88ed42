// The conversions' boundaries: first and last rows, and the values just outside each table.
#include "Render/Backend/OpenGL/EnumsGL.h"
#include "Render/Backend/OpenGL/GLEntryPoints.h"

#include <gtest/gtest.h>

#include <string>

namespace ke::render {
namespace {

// Checks that engine enums, indices and masks turn into the right OpenGL constants, and that GL's
// own type and debug values turn back into engine types and names. The expectations call plain
// functions with literal inputs and share no state, so the tests can run in any order. An input
// without a counterpart must give a neutral result: 0 for numbers and enums, an empty string for
// names. Engine values are often written as raw numbers cast to the enum, so renumbering an enum
// breaks these rows.
TEST(EnumsGL, IndexTablesAndTheirEnds)
{
  EXPECT_EQ(GLBufferTarget(0), uint32_t(GL_UNIFORM_BUFFER));
  EXPECT_EQ(GLBufferTarget(1), uint32_t(GL_SHADER_STORAGE_BUFFER));
  EXPECT_EQ(GLBufferTarget(6), uint32_t(GL_PIXEL_UNPACK_BUFFER));
  EXPECT_EQ(GLBufferTarget(7), 0u);
  EXPECT_EQ(GLTextureTarget(2), uint32_t(GL_TEXTURE_2D));
  EXPECT_EQ(GLTextureTarget(6), uint32_t(GL_TEXTURE_CUBE_MAP_ARRAY));
  EXPECT_EQ(GLTextureTarget(7), 0u);
  // The cast gives 4294967295, so the bound has to hold for the largest index too, not just for 7.
  EXPECT_EQ(GLTextureTarget(uint32_t(-1)), 0u);
  EXPECT_EQ(GLObjectLabelIdentifier(0), uint32_t(GL_SHADER));
  EXPECT_EQ(GLObjectLabelIdentifier(1), uint32_t(GL_PROGRAM));
  EXPECT_EQ(GLObjectLabelIdentifier(4), uint32_t(GL_FRAMEBUFFER));
  EXPECT_EQ(GLObjectLabelIdentifier(5), 0u);
  EXPECT_EQ(GLShaderType(ShaderType::Compute), uint32_t(GL_COMPUTE_SHADER));
  EXPECT_EQ(GLShaderType(ShaderType::RayGen), 0u);
  EXPECT_EQ(GLPrecisionType(ShaderPrecisionType::HighInt), uint32_t(GL_HIGH_INT));
  EXPECT_EQ(GLPrecisionType(ShaderPrecisionType(6)), 0u);
  EXPECT_EQ(GLAttachmentPoint(uint64_t(RTAttachmentFlags::DepthAndStencil)), uint32_t(GL_DEPTH_STENCIL_ATTACHMENT));
  EXPECT_EQ(GLAttachmentPoint(uint64_t(RTAttachmentFlags::Color3)), uint32_t(GL_COLOR_ATTACHMENT3));
  // 8 | 16 is 24, two bits at once; a mask that matches no single attachment point gives 0.
  EXPECT_EQ(GLAttachmentPoint(8 | 16), 0u);
  EXPECT_EQ(GLBlendFactor(BlendFactor(18)), uint32_t(GL_ONE_MINUS_SRC1_ALPHA));
  EXPECT_EQ(GLBlendFactor(BlendFactor(19)), 0u);
  EXPECT_EQ(GLCompareFunc(CompareFunc(7)), uint32_t(GL_ALWAYS));
  EXPECT_EQ(GLStencilOp(StencilOp(4)), uint32_t(GL_INCR_WRAP));
  EXPECT_EQ(GLBlendOp(BlendOp(5)), 0u);
}

// The low 32 bits select drawing and the high 32 bits reading; a half counts only when all its
// bits are set.
TEST(EnumsGL, FramebufferMaskNeedsWholeHalves)
{
  EXPECT_EQ(GLFramebufferTarget(0x00000000FFFFFFFFull), uint32_t(GL_DRAW_FRAMEBUFFER));
  EXPECT_EQ(GLFramebufferTarget(0xFFFFFFFF00000000ull), uint32_t(GL_READ_FRAMEBUFFER));
  EXPECT_EQ(GLFramebufferTarget(~0ull), uint32_t(GL_FRAMEBUFFER));
  EXPECT_EQ(GLFramebufferTarget(0x00000000FFFF0000ull), 0u);
  // The low half is complete, yet one stray high bit turns the result into 0 instead of the draw
  // target.
  EXPECT_EQ(GLFramebufferTarget(0x00000001FFFFFFFFull), 0u);
  EXPECT_EQ(GLFramebufferTarget(0), 0u);
}

TEST(EnumsGL, VertexAndReflectionTypes)
{
  struct Case { int format; uint32_t gl; };
  // Rows sit where the component type changes: 25 and 37 are both float, 38 starts double, and 0
  // and 51 give no type.
  for (Case c : {Case{0, 0}, Case{1, GL_BYTE}, Case{4, GL_BYTE}, Case{5, GL_SHORT}, Case{12, GL_INT},
                 Case{13, GL_UNSIGNED_BYTE}, Case{20, GL_UNSIGNED_SHORT}, Case{24, GL_UNSIGNED_INT},
                 Case{25, GL_FLOAT}, Case{37, GL_FLOAT}, Case{38, GL_DOUBLE}, Case{50, GL_DOUBLE}, Case{51, 0}})
    EXPECT_EQ(VertexFormatComponentTypeGL(GfxVertexComponentFormat(c.format)), c.gl) << c.format;

  EXPECT_EQ(GLAttribTypeToVertexFormat(GL_FLOAT_MAT3x4), GfxVertexComponentFormat(34));
  EXPECT_EQ(GLAttribTypeToVertexFormat(GL_DOUBLE_MAT4), GfxVertexComponentFormat(50));
  // GL_BOOL has no vertex format, though the next line accepts it as a uniform type.
  EXPECT_EQ(GLAttribTypeToVertexFormat(GL_BOOL), GfxVertexComponentFormat(0));
  EXPECT_EQ(GLUniformTypeToShaderDataType(GL_BOOL), GfxShaderResourceType::Bool);
  EXPECT_EQ(GLUniformTypeToShaderDataType(GL_FLOAT_MAT4), GfxShaderResourceType::FloatMat4x4);
  EXPECT_EQ(GLUniformTypeToShaderDataType(GL_DOUBLE_MAT4), GfxShaderResourceType::DoubleMat4x4);
  EXPECT_EQ(GLUniformTypeToShaderDataType(GL_SAMPLER_2D_SHADOW), GfxShaderResourceType::Texture);
  EXPECT_EQ(GLUniformTypeToShaderDataType(GL_UNSIGNED_INT_SAMPLER_BUFFER), GfxShaderResourceType::Texture);
  EXPECT_EQ(GLUniformTypeToShaderDataType(GL_UNSIGNED_INT_SAMPLER_2D_MULTISAMPLE_ARRAY),
            GfxShaderResourceType::Texture);
  EXPECT_EQ(GLUniformTypeToShaderDataType(GL_IMAGE_2D), GfxShaderResourceType::Image);
  EXPECT_EQ(GLUniformTypeToShaderDataType(GL_UNSIGNED_INT_ATOMIC_COUNTER), GfxShaderResourceType(0));
}

TEST(EnumsGL, DebugNames)
{
  // Wrapping in std::string compares the characters; two const char pointers would be compared by
  // address.
  EXPECT_EQ(std::string(DebugSourceName(GL_DEBUG_SOURCE_API)), "GL_DEBUG_SOURCE_API");
  EXPECT_EQ(std::string(DebugTypeName(GL_DEBUG_TYPE_PUSH_GROUP)), "GL_DEBUG_TYPE_PUSH_GROUP");
  EXPECT_EQ(std::string(DebugSeverityName(GL_DEBUG_SEVERITY_NOTIFICATION)), "GL_DEBUG_SEVERITY_NOTIFICATION");
  // A valid GL enum of another family, the value right after the last debug source. The result
  // must be empty and not null, as std::string cannot be built from null.
  EXPECT_EQ(std::string(DebugSourceName(GL_DEBUG_TYPE_ERROR)), "");
  EXPECT_EQ(std::string(DebugSeverityName(0)), "");
}

}  // namespace
}  // namespace ke::render
