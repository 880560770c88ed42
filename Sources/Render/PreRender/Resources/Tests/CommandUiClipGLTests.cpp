// The built-in command-UI texts on GL: a quad over the whole target drawn with one rounded
// clip shape, read back. A clip block without a transform (zero rows in the window's block,
// the unused rows of the material block) must cut at the shape itself; a translation moves
// the cut.
#define GL_GLEXT_PROTOTYPES 1

#include "MaterialFixture.h"

#include "Core/Asset/Assets.h"
#include "Core/File/FilePath.h"
#include "Render/Backend/OpenGL/GLEntryPoints.h"
#include "Render/Backend/OpenGL/Tests/GLTestContext.h"
#include "Render/Backend/OpenGL/Tests/GLTestPrograms.h"
#include "Render/PreRender/Scene/BuiltinShaderSources.h"
#include "Render/PreRender/Scene/ShaderFileLoader.h"

#include <array>

namespace ke::render {
namespace {

constexpr int kSize = 64;
const std::string kShaders = std::string(KE_SOURCE_ROOT) + "/Data/Shaders/";

class CommandUiClipGLTest : public test::GLContextTest
{
protected:
  static void SetUpTestSuite() { test::EnsureResourceTypes(); }

  void SetUp() override
  {
    test::GLContextTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(Assets::Get().AddSource(kShaders, "Common Assets", false, false, true, true));
    ShaderFileLoader::Get().SetIncludeDirectories({FilePath(kShaders)});
  }
  void TearDown() override
  {
    if (mProgram) glDeleteProgram(mProgram);
    if (mBuffer) glDeleteBuffers(1, &mBuffer);
    if (mVao) glDeleteVertexArrays(1, &mVao);
    if (mTexture) glDeleteTextures(1, &mTexture);
    Assets::Get().RemoveAllSources();
    ShaderFileLoader::Get().SetIncludeDirectories({});
    test::GLContextTest::TearDown();
  }

  // The program, a quad over the target in pixel coordinates and a white texel.
  void Build()
  {
    const std::shared_ptr<const BuiltinShaderSources> set = LoadBuiltinShaderSources(ShaderFileLoader::Get());
    ASSERT_TRUE(set);
    mProgram = test::LinkTestProgram(set->texts[0], set->texts[1]);
    ASSERT_NE(mProgram, 0u);
    glUseProgram(mProgram);

    const float s = float(kSize);
    const float quad[] = {0, 0, s, 0, s, s, 0, 0, s, s, 0, s};
    glGenVertexArrays(1, &mVao);
    glBindVertexArray(mVao);
    glGenBuffers(1, &mBuffer);
    glBindBuffer(GL_ARRAY_BUFFER, mBuffer);
    glBufferData(GL_ARRAY_BUFFER, sizeof quad, quad, GL_STATIC_DRAW);
    const GLint position = glGetAttribLocation(mProgram, "v_position0");
    ASSERT_GE(position, 0);
    glEnableVertexAttribArray(GLuint(position));
    glVertexAttribPointer(GLuint(position), 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    if (const GLint uv = glGetAttribLocation(mProgram, "v_texCoord0"); uv >= 0) glVertexAttrib4f(GLuint(uv), 0.5f, 0.5f, 0, 1);
    if (const GLint colour = glGetAttribLocation(mProgram, "v_color0"); colour >= 0)
      glVertexAttrib4f(GLuint(colour), 1, 1, 1, 1);
    // A plain quad's edge word is 0: an unset attribute reads (0, 0, 0, 1), a distance range.
    if (const GLint edge = glGetAttribLocation(mProgram, "v_color1"); edge >= 0) glVertexAttrib4f(GLuint(edge), 0, 0, 0, 0);

    // Pixels to clip space, column-major.
    const float mvp[16] = {2 / s, 0, 0, 0, 0, 2 / s, 0, 0, 0, 0, 1, 0, -1, -1, 0, 1};
    glUniformMatrix4fv(glGetUniformLocation(mProgram, "uiTransform"), 1, GL_FALSE, mvp);

    const uint8_t white[4] = {255, 255, 255, 255};
    glGenTextures(1, &mTexture);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, mTexture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, white);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glUniform1i(glGetUniformLocation(mProgram, "uiTexture"), 0);
  }

  // Draws with the block and returns the alpha (the clip coverage) of row 32.
  std::array<uint8_t, kSize> Draw(const std::array<float, 84>& block)
  {
    // The UI window pass's constants: the meta vector, four shape matrices, the transform's.
    glUniform4fv(glGetUniformLocation(mProgram, "uiClipMeta"), 1, block.data());
    const char* matrices[] = {"uiClip0", "uiClip1", "uiClip2", "uiClip3", "uiClipHole"};
    for (int m = 0; m < 5; ++m)
      glUniformMatrix4fv(glGetUniformLocation(mProgram, matrices[m]), 1, GL_FALSE, block.data() + 4 + 16 * m);
    GLEntryPoints.glBindFramebuffer(GL_FRAMEBUFFER, mContext.defaultFramebuffer);
    glViewport(0, 0, kSize, kSize);
    glDisable(GL_BLEND);
    glDisable(GL_DEPTH_TEST);
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    glDrawArrays(GL_TRIANGLES, 0, 6);
    std::array<uint8_t, kSize * 4> row{};
    glReadPixels(0, kSize / 2, kSize, 1, GL_RGBA, GL_UNSIGNED_BYTE, row.data());
    std::array<uint8_t, kSize> alpha{};
    for (int x = 0; x < kSize; ++x) alpha[size_t(x)] = row[size_t(x) * 4 + 3];
    return alpha;
  }

  GLuint mProgram = 0, mBuffer = 0, mVao = 0, mTexture = 0;
};

TEST_F(CommandUiClipGLTest, ABlockWithoutTransformCutsAtTheShape)
{
  ASSERT_NO_FATAL_FAILURE(Build());
  struct Case
  {
    const char* name;
    std::array<float, 16> transform; // vectors 17..20
    int firstInside, endInside;      // the columns of row 32 the clip keeps
  };
  const Case cases[] = {
    {"zero rows (window block)", {}, 16, 48},
    {"unused rows (material block)", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1}, 16, 48},
    {"identity", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, 16, 48},
    {"translated by 16 in x", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 16, 0, 0, 1}, 0, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<float, 84> block{};
    block[0] = 1;                                 // one shape
    block[4] = 32, block[5] = 32;                 // centre
    block[6] = 16, block[7] = 16;                 // half size; radii stay 0
    std::copy(c.transform.begin(), c.transform.end(), block.begin() + 17 * 4);
    const std::array<uint8_t, kSize> alpha = Draw(block);
    for (int x = 0; x < kSize; ++x)
      EXPECT_EQ(alpha[size_t(x)], x >= c.firstInside && x < c.endInside ? 255 : 0) << "column " << x;
  }
  // Without shapes nothing is cut.
  std::array<float, 84> none{};
  for (uint8_t a : Draw(none)) EXPECT_EQ(a, 255);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

} // namespace
} // namespace ke::render
