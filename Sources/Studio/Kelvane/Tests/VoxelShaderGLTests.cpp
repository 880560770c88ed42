// The built-in voxel materials' texts on GL (headless EGL): one gelm instance expands
// into its quad at the R-atom's corner, samples its tsegm texels from the gelm's texel
// corner and colours them as texel x multiply + add; texels below half alpha are holes.
#define GL_GLEXT_PROTOTYPES 1

#include "Studio/Kelvane/VPuzzleObject.h"

#include "Core/Asset/Assets.h"
#include "Core/File/FilePath.h"
#include "Database/Private/VoxelMaterials.h"
#include "Render/Backend/OpenGL/GLEntryPoints.h"
#include "Render/Backend/OpenGL/Tests/GLTestContext.h"
#include "Render/Backend/OpenGL/Tests/GLTestPrograms.h"
#include "Render/PreRender/RenderEnums.h"
#include "Render/PreRender/Resources/Material.h"
#include "Render/PreRender/Resources/Tests/MaterialFixture.h"
#include "Render/PreRender/Scene/Effect.h"
#include "Render/PreRender/Scene/ShaderFileLoader.h"

#include <array>
#include <cmath>
#include <filesystem>
#include <vector>

namespace ke::studio {
namespace {

constexpr int kSize = 64;

class VoxelShaderGLTest : public render::test::GLContextTest
{
protected:
  static void SetUpTestSuite() { render::test::EnsureResourceTypes(); }

  void SetUp() override
  {
    render::test::GLContextTest::SetUp();
    if (IsSkipped()) return;
    mRoot = std::filesystem::temp_directory_path() / ("ke_voxel_gl_" + std::to_string(::getpid()));
    std::filesystem::remove_all(mRoot);
    const std::filesystem::path data = std::filesystem::path(KE_SOURCE_ROOT) / "Data";
    std::filesystem::create_directories(mRoot / "Materials");
    std::filesystem::copy(data / "Shaders", mRoot / "Shaders", std::filesystem::copy_options::recursive);
    std::filesystem::copy(data / "Materials" / "Voxel", mRoot / "Materials" / "Voxel",
                          std::filesystem::copy_options::recursive);
    ASSERT_TRUE(Assets::Get().AddSource(mRoot.generic_string() + "/", "App Data", false, false, true, true));
    render::ShaderFileLoader::Get().SetIncludeDirectories({FilePath((mRoot / "Shaders").generic_string())});
  }
  void TearDown() override
  {
    if (mProgram) glDeleteProgram(mProgram);
    if (mBuffer) glDeleteBuffers(1, &mBuffer);
    if (mBlock) glDeleteBuffers(1, &mBlock);
    if (mVao) glDeleteVertexArrays(1, &mVao);
    if (mTexture) glDeleteTextures(1, &mTexture);
    Assets::Get().RemoveAllSources();
    render::ShaderFileLoader::Get().SetIncludeDirectories({});
    std::error_code ec;
    std::filesystem::remove_all(mRoot, ec);
    render::test::GLContextTest::TearDown();
  }

  // The material's program for the renderer-state flags, linked.
  void Link(const Guid& materialId, uint64_t attachments, uint64_t rendererFlags = 0)
  {
    const std::shared_ptr<render::Material> material = render::GetMaterialAsset(materialId);
    ASSERT_TRUE(material);
    render::Effect* effect = material->GetEffect();
    ASSERT_NE(effect, nullptr);
    EXPECT_EQ(effect->GetAttachmentMaskBits(), attachments);
    const auto& sources = effect->GetSources();
    ASSERT_EQ(sources.count(render::ShaderType::Vertex), 1u);
    ASSERT_EQ(sources.count(render::ShaderType::Fragment), 1u);
    const uint64_t flags = effect->EffectiveFlags(rendererFlags);
    std::string vertexText, fragmentText;
    effect->BuildShaderSource(vertexText, flags, sources.at(render::ShaderType::Vertex));
    effect->BuildShaderSource(fragmentText, flags, sources.at(render::ShaderType::Fragment));
    if (mProgram) glDeleteProgram(mProgram);
    mProgram = render::test::LinkTestProgram(vertexText, fragmentText);
    ASSERT_NE(mProgram, 0u);
  }

  // One gelm instance of an R-atom at corner, drawn as a strip of four vertices over a
  // 64 x 64 RGBA tsegm texture; units to clip space: 32 units across the target.
  // With pbr0 the texels are PBR0 words of an unsigned integer texture.
  void Draw(uint64_t gelm, const int32_t corner[4], uint32_t mul, uint32_t add, const std::vector<uint32_t>& texels,
            bool pbr0 = false)
  {
    glUseProgram(mProgram);
    glGenTextures(1, &mTexture);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, mTexture);
    if (pbr0)
      glTexImage2D(GL_TEXTURE_2D, 0, GL_R32UI, 64, 64, 0, GL_RED_INTEGER, GL_UNSIGNED_INT, texels.data());
    else
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 64, 64, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glUniform1i(glGetUniformLocation(mProgram, "VPuzzleTex"), 0);
    // The per-draw block in its std140 layout: matrix, corner, colour words.
    struct Block
    {
      float mvp[16];
      int32_t corner[4];
      uint32_t colours[4];
    } block = {{1.0f / 16, 0, 0, 0, 0, 1.0f / 16, 0, 0, 0, 0, 1, 0, -1, -1, 0, 1},
               {corner[0], corner[1], corner[2], corner[3]},
               {mul, add, 0, 0}};
    const GLuint blockIndex = glGetUniformBlockIndex(mProgram, "VoxelAtomObjectDraw");
    ASSERT_NE(blockIndex, GL_INVALID_INDEX);
    glUniformBlockBinding(mProgram, blockIndex, 0);
    glGenBuffers(1, &mBlock);
    glBindBuffer(GL_UNIFORM_BUFFER, mBlock);
    glBufferData(GL_UNIFORM_BUFFER, sizeof block, &block, GL_STATIC_DRAW);
    glBindBufferBase(GL_UNIFORM_BUFFER, 0, mBlock);

    glGenVertexArrays(1, &mVao);
    glBindVertexArray(mVao);
    glGenBuffers(1, &mBuffer);
    glBindBuffer(GL_ARRAY_BUFFER, mBuffer);
    glBufferData(GL_ARRAY_BUFFER, 8, &gelm, GL_STATIC_DRAW);
    // The geometry buffer's two 32-bit attributes, one per gelm instance.
    for (int w = 0; w < 2; ++w) {
      const GLint at = glGetAttribLocation(mProgram, w ? "v_position1" : "v_position0");
      ASSERT_GE(at, 0);
      glEnableVertexAttribArray(GLuint(at));
      glVertexAttribIPointer(GLuint(at), 1, GL_UNSIGNED_INT, 8, reinterpret_cast<void*>(uintptr_t(w * 4)));
      glVertexAttribDivisor(GLuint(at), 1);
    }

    render::GLEntryPoints.glBindFramebuffer(GL_FRAMEBUFFER, mContext.defaultFramebuffer);
    glViewport(0, 0, kSize, kSize);
    glDisable(GL_BLEND);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    glDrawArraysInstanced(GL_TRIANGLE_STRIP, 0, 4, 1);
    glReadPixels(0, 0, kSize, kSize, GL_RGBA, GL_UNSIGNED_BYTE, mPixels.data());
  }

  std::array<uint8_t, 4> At(int x, int y) const
  {
    const size_t i = (size_t(y) * kSize + size_t(x)) * 4;
    return {mPixels[i], mPixels[i + 1], mPixels[i + 2], mPixels[i + 3]};
  }

  std::filesystem::path mRoot;
  GLuint mProgram = 0, mBuffer = 0, mVao = 0, mTexture = 0, mBlock = 0;
  std::array<uint8_t, kSize * kSize * 4> mPixels{};
};

// A gelm word: cell (x, y, z), orientation, sides and texel corner.
uint64_t Gelm(uint32_t x, uint32_t y, uint32_t z, uint32_t orientation, uint32_t size0, uint32_t size1, uint32_t u,
              uint32_t v)
{
  const uint32_t w0 = x | y << 6 | z << 12 | (size0 - 1) << 19 | orientation << 24;
  const uint32_t w1 = u | v << 13 | (size1 - 1) << 26;
  return uint64_t(w1) << 32 | w0;
}

uint32_t Rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a) { return r | g << 8 | b << 16 | a << 24; }

TEST_F(VoxelShaderGLTest, AGelmQuadShowsItsTexelsTimesMultiplyPlusAdd)
{
  // Texels: columns 0-7 a colour, 8-15 holes, 16 on another colour.
  std::vector<uint32_t> texels(64 * 64);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x)
      texels[size_t(y) * 64 + size_t(x)] = x < 8 ? Rgba(200, 100, 50, 255) : x < 16 ? 0u : Rgba(0, 255, 0, 255);
  const uint32_t mul = Rgba(128, 255, 64, 255), add = Rgba(64, 0, 10, 0);
  // Level 7: cells of two units, two pixels a unit. Cell (4, 0, 0) starts the quad 8 units
  // (16 pixels) in; its 8 x 16 cells cover units 8..24 along x and 0..32 along y, one
  // texel a cell from (0, 0), so all of them lit.
  const int32_t corner[4] = {0, 0, 0, 7};
  Link(VPuzzleObject::kBaseMaterialId, uint64_t(render::RTAttachmentFlags::Color0));
  ASSERT_NO_FATAL_FAILURE(Draw(Gelm(4, 0, 0, 0, 8, 16, 0, 0), corner, mul, add, texels));
  const std::array<uint8_t, 4> lit7 = At(40, 30);
  glDeleteTextures(1, &mTexture);
  glDeleteBuffers(1, &mBuffer);
  glDeleteBuffers(1, &mBlock);
  glDeleteVertexArrays(1, &mVao);
  // Level 6: cells of one unit. Cell (8, 0, 0), 16 x 32 cells from texel (0, 0): units
  // 8..24 along x, texels 0-7 lit (pixels 16..32) and 8-15 holes (pixels 32..48).
  const int32_t corner6[4] = {0, 0, 0, 6};
  ASSERT_NO_FATAL_FAILURE(Draw(Gelm(8, 0, 0, 0, 16, 32, 0, 0), corner6, mul, add, texels));

  // texel x mul + add per channel, clamped.
  const auto colour = [](float t, float m, float a) {
    return uint8_t(std::lround(std::min(1.0f, t / 255.0f * m / 255.0f + a / 255.0f) * 255.0f));
  };
  const std::array<uint8_t, 4> lit = {colour(200, 128, 64), colour(100, 255, 0), colour(50, 64, 10), 255};
  struct Probe
  {
    int x, y;
    std::array<uint8_t, 4> rgba;
  } probes[] = {
      {17, 1, lit}, {30, 62, lit}, // texels 0-7
      {40, 30, {0, 0, 0, 0}},      // texels 8-15: holes
      {10, 30, {0, 0, 0, 0}},      // before the quad's start
      {50, 30, {0, 0, 0, 0}},      // past its end
  };
  for (int c = 0; c < 4; ++c) EXPECT_NEAR(int(lit7[size_t(c)]), int(lit[size_t(c)]), 1) << "level 7, channel " << c;
  for (const Probe& p : probes) {
    SCOPED_TRACE(::testing::Message() << "pixel " << p.x << "," << p.y);
    const std::array<uint8_t, 4> got = At(p.x, p.y);
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(int(got[size_t(c)]), int(p.rgba[size_t(c)]), 1) << "channel " << c;
  }
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST_F(VoxelShaderGLTest, WithPbrOnTheTSegmIsSampledAsPbrZeroWords)
{
  // Texels 0-7 of each row one PBR0 word (5-bit colour, level 7), the rest holes.
  const uint32_t word = KE_VOLUME_MAT::PackColor555(Rgba(200, 100, 48, 255), 7, 0);
  ASSERT_NE(word, 0u);
  std::vector<uint32_t> texels(64 * 64, 0u);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 8; ++x) texels[size_t(y) * 64 + size_t(x)] = word;
  Link(VPuzzleObject::kBaseMaterialId, uint64_t(render::RTAttachmentFlags::Color0),
       uint64_t(render::RendererStateFlags::PBR));
  const int32_t corner6[4] = {0, 0, 0, 6};
  const uint32_t mul = Rgba(255, 255, 255, 255), add = Rgba(0, 0, 0, 0);
  ASSERT_NO_FATAL_FAILURE(Draw(Gelm(8, 0, 0, 0, 16, 32, 0, 0), corner6, mul, add, texels, true));
  // Each 5-bit channel widened by repeating its top bits: 200 -> 25 -> 206, 100 -> 12 ->
  // 99, 48 -> 6 -> 49.
  const std::array<uint8_t, 4> lit = {206, 99, 49, 255}, none = {0, 0, 0, 0};
  const std::pair<int, std::array<uint8_t, 4>> probes[] = {{20, lit}, {40, none}};
  for (const auto& [x, rgba] : probes)
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(int(At(x, 30)[size_t(c)]), int(rgba[size_t(c)]), 1) << x << " " << c;
  // The shadow variant links with the same sampler.
  ASSERT_NO_FATAL_FAILURE(Link(VPuzzleObject::kShadowMaterialId, uint64_t(render::RTAttachmentFlags::Depth),
                               uint64_t(render::RendererStateFlags::PBR)));
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST_F(VoxelShaderGLTest, EveryBuiltinMaterialLinksAndTheShadowOneWritesDepth)
{
  struct Case
  {
    Guid id;
    render::RTAttachmentFlags attachments;
  };
  const Case cases[] = {{VPuzzleObject::kBaseMaterialId, render::RTAttachmentFlags::Color0},
                        {VPuzzleObject::kAuxMaterialId, render::RTAttachmentFlags::Color0},
                        {VPuzzleObject::kIntersectionMaterialId, render::RTAttachmentFlags::Color0},
                        {VPuzzleObject::kSkyIblMaterialId, render::RTAttachmentFlags::Color0},
                        {VPuzzleObject::kShadowMaterialId, render::RTAttachmentFlags::Depth}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id.ToString());
    ASSERT_NO_FATAL_FAILURE(Link(c.id, uint64_t(c.attachments)));
  }
}

} // namespace
} // namespace ke::studio
