// The debug lines on GL: boxes, quads and rays drawn through the renderer's front ends
// reach the lines object through the scene's sink, and the built-in lines material's
// texts draw its vertex layout in the lines' own colours (headless EGL).
#define GL_GLEXT_PROTOTYPES 1

#include "Studio/Kelvane/FirstSceneDebugSink.h"
#include "Studio/Kelvane/LinesObject.h"
#include "Studio/Kelvane/VoxelFirstScene.h"

#include "Core/Asset/Assets.h"
#include "Core/File/FilePath.h"
#include "Render/Backend/OpenGL/GLEntryPoints.h"
#include "Render/Backend/OpenGL/Tests/GLTestContext.h"
#include "Render/Backend/OpenGL/Tests/GLTestPrograms.h"
#include "Render/PreRender/Resources/Material.h"
#include "Render/PreRender/Resources/Tests/MaterialFixture.h"
#include "Render/PreRender/Scene/Effect.h"
#include "Render/PreRender/Scene/ShaderFileLoader.h"
#include "game_core/KmProjCore.h"
#include "game_volume/kmVolumePlotterHead.h"
#include "kmRendScene/kmRendKEVV.h"

#include <array>
#include <filesystem>
#include <vector>

namespace ke::studio {
namespace {

// Draws a box, a quad and a ray through the renderer's debug calls, then renders the collected
// lines on a real GL context and probes single pixels. The shapes go in as voxel units, pass
// through the sink into the scene's lines object and come back out as vertices for a GL buffer.
// The fixture copies the shaders and the lines material to a temporary folder and registers it as
// an asset source, which must happen before Draw asks for the material. Shapes are placed on pixel
// centres so that exact colours can be expected.
constexpr int kSize = 64;
// One pixel is 8192 / 8 = 1024 units, so the 64 pixels of the target span 8 metres.
constexpr float kPixel = 8192.0f / 8.0f; // voxel units per pixel: 8 pixels a metre

class LinesGLTest : public render::test::GLContextTest
{
protected:
  static void SetUpTestSuite() { render::test::EnsureResourceTypes(); }

  void SetUp() override
  {
    render::test::GLContextTest::SetUp();
    // The base may skip the test when it has no context; the folder is then left unmade.
    if (IsSkipped()) return;
    mRoot = std::filesystem::temp_directory_path() / ("ke_lines_gl_" + std::to_string(::getpid()));
    std::filesystem::remove_all(mRoot);
    const std::filesystem::path data = std::filesystem::path(KE_SOURCE_ROOT) / "Data";
    std::filesystem::create_directories(mRoot / "Materials");
    std::filesystem::copy(data / "Shaders", mRoot / "Shaders", std::filesystem::copy_options::recursive);
    std::filesystem::copy(data / "Materials" / "Lines", mRoot / "Materials" / "Lines",
                          std::filesystem::copy_options::recursive);
    ASSERT_TRUE(Assets::Get().AddSource(mRoot.generic_string() + "/", "App Data", false, false, true, true));
    render::ShaderFileLoader::Get().SetIncludeDirectories({FilePath((mRoot / "Shaders").generic_string())});
  }
  void TearDown() override
  {
    // TearDown also runs after a skip or an early assertion, so names still at 0 are passed over.
    if (mProgram) glDeleteProgram(mProgram);
    if (mBuffer) glDeleteBuffers(1, &mBuffer);
    if (mVao) glDeleteVertexArrays(1, &mVao);
    Assets::Get().RemoveAllSources();
    render::ShaderFileLoader::Get().SetIncludeDirectories({});
    std::error_code ec;
    std::filesystem::remove_all(mRoot, ec);
    render::test::GLContextTest::TearDown();
  }

  // The lines material's program over the object's vertices, in their stream layout.
  void Draw(const LinesObject& lines)
  {
    const std::shared_ptr<render::Material> material = render::GetMaterialAsset(LinesObject::kMaterialId);
    ASSERT_TRUE(material);
    render::Effect* effect = material->GetEffect();
    ASSERT_NE(effect, nullptr);
    EXPECT_EQ(effect->GetAttachmentMaskBits(), uint64_t(render::RTAttachmentFlags::Color0));
    std::string_view vertexText, fragmentText;
    ASSERT_TRUE(effect->GetVertexAndFragmentSource(vertexText, fragmentText));
    mProgram = render::test::LinkTestProgram(vertexText, fragmentText);
    ASSERT_NE(mProgram, 0u);
    glUseProgram(mProgram);

    // GL_LINES pairs consecutive vertices, so both ends are stored side by side: 17 lines give 34
    // vertices.
    std::vector<LinesObject::Vertex> vertices;
    for (int32_t i = 0; i < lines.GetLineCount(); ++i) {
      LinesObject::Vertex a, b;
      uint32_t lifetime = 0;
      ASSERT_TRUE(lines.GetLine(i, a, b, lifetime));
      vertices.push_back(a);
      vertices.push_back(b);
    }
    glGenVertexArrays(1, &mVao);
    glBindVertexArray(mVao);
    glGenBuffers(1, &mBuffer);
    glBindBuffer(GL_ARRAY_BUFFER, mBuffer);
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(vertices.size() * sizeof(LinesObject::Vertex)), vertices.data(),
                 GL_STATIC_DRAW);
    const GLint position = glGetAttribLocation(mProgram, "v_position0");
    const GLint colour = glGetAttribLocation(mProgram, "v_color0");
    ASSERT_GE(position, 0);
    ASSERT_GE(colour, 0);
    glEnableVertexAttribArray(GLuint(position));
    // A vertex is 16 bytes: three floats in bytes 0 to 11, then four colour bytes from 12,
    // normalised so that 255 reads as 1.0.
    glVertexAttribPointer(GLuint(position), 3, GL_FLOAT, GL_FALSE, 16, nullptr);
    glEnableVertexAttribArray(GLuint(colour));
    glVertexAttribPointer(GLuint(colour), 4, GL_UNSIGNED_BYTE, GL_TRUE, 16, reinterpret_cast<void*>(12));
    // Metres to clip space: 8 metres across the target, column-major.
    const float mvp[16] = {0.25f, 0, 0, 0, 0, 0.25f, 0, 0, 0, 0, 1, 0, -1, -1, 0, 1};
    // Clip x is 0.25 * x - 1. The centre of pixel 8 lies at 8.5 / 8 = 1.0625 m, giving -0.734,
    // which the 64-pixel viewport maps back to 8.5.
    glUniformMatrix4fv(glGetUniformLocation(mProgram, "h_modelViewProjPersp"), 1, GL_FALSE, mvp);

    render::GLEntryPoints.glBindFramebuffer(GL_FRAMEBUFFER, mContext.defaultFramebuffer);
    glViewport(0, 0, kSize, kSize);
    // With blending and depth testing off, a covered pixel holds exactly the line's colour and an
    // untouched one the cleared zeros.
    glDisable(GL_BLEND);
    glDisable(GL_DEPTH_TEST);
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    glDrawArrays(GL_LINES, 0, GLsizei(vertices.size()));
    glReadPixels(0, 0, kSize, kSize, GL_RGBA, GL_UNSIGNED_BYTE, mPixels.data());
  }

  std::array<uint8_t, 4> At(int x, int y) const
  {
    // Row 0 is the bottom row, as glReadPixels delivers it, so y grows in the same direction as
    // the world's y.
    const size_t i = (size_t(y) * kSize + size_t(x)) * 4;
    return {mPixels[i], mPixels[i + 1], mPixels[i + 2], mPixels[i + 3]};
  }

  std::filesystem::path mRoot;
  GLuint mProgram = 0, mBuffer = 0, mVao = 0;
  std::array<uint8_t, kSize * kSize * 4> mPixels{};
};

TEST_F(LinesGLTest, BoxesQuadsAndRaysReadBackInTheirColours)
{
  // The world needs four plotter heads; heads made by an earlier test are kept and the missing
  // ones added.
  KmPlotterHeadSet& heads = KmGetProjCore()->mHeads;
  while (heads.mCount < 4) heads.mHeads[heads.mCount] = new _KmVPlotterHead(heads.mCount), ++heads.mCount;
  VoxelFirstScene scene(false, false, VoxelWorldSetup{});
  KERendVolume::_KEVVRenderer& r = KERendVolume::KevvRenderer();
  r.SetDebugDraw(std::make_unique<FirstSceneDebugSink>(&scene));

  // Pixel centres, in voxel units.
  auto at = [](float px) { return (px + 0.5f) * kPixel; };
  const float red[3] = {1, 0, 0}, green[3] = {0, 1, 0}, blue[3] = {0, 0, 1};
  // A box without depth: x and y run from 8.5 * 1024 = 8704 to 24.5 * 1024 = 25088. It still
  // yields twelve edges.
  const int32_t box[6] = {int32_t(at(8)), int32_t(at(8)), 0, int32_t(at(24)), int32_t(at(24)), 0};
  r.DebugDrawMarkerI(box, 1, red, 10000);
  const float quad[4][3] = {{at(40), at(8), 0}, {at(56), at(8), 0}, {at(56), at(24), 0}, {at(40), at(24), 0}};
  r.DebugDrawQuad(quad, false, 1, green, 10000);
  KERendVolume::_KEVVRenderer::Ray ray{{at(8), at(48), 0}, {1, 0, 0}, 48 * kPixel};
  r.DebugDrawRay(ray, 1, blue, 10000);
  // Twelve box edges, four quad sides and one ray.
  ASSERT_EQ(scene.debugLines->GetLineCount(), 12 + 4 + 1);

  ASSERT_NO_FATAL_FAILURE(Draw(*scene.debugLines));
  struct Probe
  {
    int x, y;
    // Six points on the outlines, then three off them: inside the box, inside the quad and below
    // the ray. The last three would catch filled shapes.
    std::array<uint8_t, 4> rgba;
  } probes[] = {
      {8, 16, {255, 0, 0, 255}},  {24, 16, {255, 0, 0, 255}}, {16, 8, {255, 0, 0, 255}},
      {40, 16, {0, 255, 0, 255}}, {48, 24, {0, 255, 0, 255}}, {32, 48, {0, 0, 255, 255}},
      {16, 16, {0, 0, 0, 0}},     {48, 16, {0, 0, 0, 0}},     {32, 40, {0, 0, 0, 0}},
  };
  for (const Probe& p : probes) {
    SCOPED_TRACE(::testing::Message() << "pixel " << p.x << "," << p.y);
    EXPECT_EQ(At(p.x, p.y), p.rgba);
  }
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  // The sink was given the address of the local scene, so the renderer is told to drop it while
  // that scene still exists.
  r.SetDebugSink(nullptr);
}

} // namespace
} // namespace ke::studio
