// The GL backend on a headless context: start-up and its answers, every supported format,
// buffers, samplers, refusals, and the leak check at teardown.
#define GL_GLEXT_PROTOTYPES 1
#include "Render/Backend/OpenGL/BackendGL.h"

#include "Core/Log/KELog.h"
#include "Core/Tests/LogCapture.h"
#include "Render/Backend/Common/ShaderSourceSet.h"
#include "Render/Backend/OpenGL/GLEntryPoints.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

namespace ke::render {
namespace {

GLint Get(GLenum e)
{
  GLint v = -1;
  glGetIntegerv(e, &v);
  return v;
}

bool Logged(const ke::test::LogCapture& log, std::string_view text)
{
  const auto texts = log.Texts();
  return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(text) != t.npos; });
}

RenderDeviceSettings Settings(uint8_t debugLevel = 0)
{
  RenderDeviceSettings s;
  s.deviceKind = BackendType::GL;
  s.debugLevel = debugLevel;
  s.stateCache = 1;
  return s;
}

class BackendGLTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    mBackend = CreateBackendGL(Settings());
    if (!mBackend) GTEST_SKIP() << "no GL context available (EGL surfaceless failed)";
    mGL = static_cast<BackendGL*>(mBackend.get());
  }
  void TearDown() override
  {
    if (!mGL) return;
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    // Teardown releases everything the backend made: the leak check reports nothing.
    ke::test::LogCapture log;
    mBackend.reset();
    EXPECT_FALSE(Logged(log, "not removed"));
  }

  TextureDescription Texture(TextureType type, PixelFormat f, uint32_t w, uint32_t h, uint32_t layers = 1,
                             uint32_t levels = 1)
  {
    TextureDescription d;
    d.type = type, d.format = f, d.width = w, d.height = h, d.depth = 1, d.layers = layers, d.levelCount = levels;
    return d;
  }

  std::unique_ptr<BackendBase> mBackend;
  BackendGL* mGL = nullptr;
};

TEST_F(BackendGLTest, StartUpPublishesLimitsAndAnswers)
{
  EXPECT_EQ(KELog::GetText("Renderer/TypeGL"), "Linux GL");
  EXPECT_GT(KELog::GetValue("Renderer/Limits/Max Vertex Attribs", 0), 0.0f);
  EXPECT_GT(KELog::GetValue("Renderer/Limits/Max Texture Unit Count", 0), 0.0f);
  EXPECT_GT(KELog::GetValue("Renderer/Limits/Uniform Buffer Bindings", 0), 0.0f);
  EXPECT_EQ(mGL->DeviceKind(), BackendType::GL);
  EXPECT_TRUE(mGL->IsGpuBackend());
  EXPECT_TRUE(mGL->IsRenderOwnerThread());
  EXPECT_EQ(mGL->DefaultTargetAttachmentMask(), 12u);
  EXPECT_EQ(mGL->ShaderVersionHeader(), "#version 330 core\n");
  EXPECT_FALSE(mGL->IsDebugOutputEnabled());
  EXPECT_EQ(Get(GL_VERTEX_ARRAY_BINDING) != 0, true);

  const BackendCapabilities& caps = mGL->Capabilities();
  const bool gl42 = mGL->IsVersionAtLeast(true, 4, 2) || mGL->HasExtension("GL_ARB_base_instance");
  EXPECT_EQ(caps.drawingCommands, gl42 ? 7u : 1u);
  EXPECT_EQ(caps.clampToBorder, 1);
  EXPECT_GE(caps.uniformBufferAlignment, 1u);
  EXPECT_FALSE(mGL->IsPixelFormatSupported(PixelFormat::BGR888));
  EXPECT_FALSE(mGL->IsPixelFormatSupported(PixelFormat::LA88));
  EXPECT_TRUE(mGL->IsPixelFormatSupported(PixelFormat::Depth24Stencil8));
  EXPECT_FALSE(mGL->IsPixelFormatSupported(PixelFormat(47)));

  SwapChainInfo info;
  EXPECT_TRUE(mGL->QuerySwapChainInfo(info));
  EXPECT_GT(info.width, 0u);
}

// The include-directive capability is the driver's compile of the set's test shader; the
// studio's own test text requires the extension, so the answer follows the driver.
TEST_F(BackendGLTest, IncludeDirectivesFollowTheTestShadersCompile)
{
  std::ifstream in(std::string(KE_SOURCE_ROOT) + "/Data/Shaders/Builtin/IncludeTest.vert");
  const std::string studioText((std::istreambuf_iterator<char>(in)), {});
  ASSERT_FALSE(studioText.empty());
  const bool driverHasInclude = mGL->HasExtension("GL_ARB_shading_language_include");
  const struct
  {
    const char* name;
    std::optional<std::string> entry; // no set at all without one
    bool expected;
  } cases[] = {
      {"no set", std::nullopt, false},
      {"empty entry", std::string(), false},
      {"does not compile", std::string("void main() { undeclared = 1; }\n"), false},
      {"plain shader", std::string("void main() { gl_Position = vec4(0.0); }\n"), true},
      {"the studio's test shader", studioText, driverHasInclude},
  };
  const std::string includeLines = "#extension GL_ARB_shading_language_include : enable\n"
                                   "#extension GL_GOOGLE_include_directive : enable\n"
                                   "#extension GL_GOOGLE_cpp_style_line_directive : enable\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RenderDeviceSettings s = Settings();
    if (c.entry) {
      auto set = std::make_shared<ShaderSourceSet>();
      set->texts[ShaderSourceSet::kIncludeTest] = *c.entry;
      s.shaderSources = set;
    }
    mGL = nullptr;
    mBackend.reset();
    mBackend = CreateBackendGL(s);
    ASSERT_NE(mBackend, nullptr);
    mGL = static_cast<BackendGL*>(mBackend.get());
    EXPECT_EQ(mGL->Capabilities().includeDirectives, c.expected ? 1 : 0);
    // With the capability the shader header enables the include extensions, and the
    // driver and the parser before it still take the shader.
    ShaderDescription d;
    d.stage = ShaderType::Vertex;
    const std::string source = "void main() { gl_Position = vec4(0.0); }\n";
    const std::unique_ptr<ShaderBase> shader =
        mGL->CreateShaderStorage(d, source.c_str(), source.size(), "include header");
    ASSERT_NE(shader, nullptr);
    EXPECT_EQ(static_cast<ShaderGL*>(shader.get())->Source().find(includeLines) != std::string::npos, c.expected);
  }
}

TEST_F(BackendGLTest, EverySupportedFormatCreatesWithoutAGLError)
{
  for (uint32_t f = 1; f < kPixelFormatCount; ++f) {
    const PixelFormat format = PixelFormat(f);
    if (!mGL->IsPixelFormatSupported(format)) continue;
    for (TextureType type : {TextureType::Texture2D, TextureType::TextureCube, TextureType::Texture2DArray}) {
      auto t = mGL->CreateTextureStorage(Texture(type, format, 8, 8, type == TextureType::TextureCube ? 6 : 2, 2),
                                         PixelFormat::Unknown, nullptr, false, "format test");
      ASSERT_NE(t, nullptr) << f;
      EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR)) << "format " << f << " type " << uint32_t(type);
    }
  }
}

TEST_F(BackendGLTest, DepthTexturesMakeCompleteTargets)
{
  for (PixelFormat f : {PixelFormat::Depth16, PixelFormat::Depth24, PixelFormat::Depth32,
                        PixelFormat::Depth24Stencil8, PixelFormat::Depth32Stencil8X24}) {
    auto t = mGL->CreateTextureStorage(Texture(TextureType::Texture2D, f, 16, 16), PixelFormat::Unknown, nullptr, false,
                                       nullptr);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(glGetError(), GLenum(GL_NO_ERROR)) << uint32_t(f);
    GLuint fb = 0;
    glGenFramebuffers(1, &fb);
    glBindFramebuffer(GL_FRAMEBUFFER, fb);
    const bool stencil = f == PixelFormat::Depth24Stencil8 || f == PixelFormat::Depth32Stencil8X24;
    glFramebufferTexture2D(GL_FRAMEBUFFER, stencil ? GL_DEPTH_STENCIL_ATTACHMENT : GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D,
                           static_cast<TextureGL*>(t.get())->GLName(), 0);
    glDrawBuffer(GL_NONE);
    glReadBuffer(GL_NONE);
    EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), GLenum(GL_FRAMEBUFFER_COMPLETE)) << uint32_t(f);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &fb);
  }
}

TEST_F(BackendGLTest, TextureRefusals)
{
  ke::test::LogCapture log;
  EXPECT_EQ(mGL->CreateTextureStorage(Texture(TextureType::Texture2D, PixelFormat::BGR888, 4, 4),
                                      PixelFormat::Unknown, nullptr, false, nullptr),
            nullptr);
  EXPECT_TRUE(Logged(log, "is not supported by this device"));
  EXPECT_EQ(mGL->CreateTextureStorage(Texture(TextureType(0), PixelFormat::RGBA8888, 4, 4), PixelFormat::Unknown,
                                      nullptr, false, nullptr),
            nullptr);
  EXPECT_EQ(mGL->CreateTextureStorage(Texture(TextureType(8), PixelFormat::RGBA8888, 4, 4), PixelFormat::Unknown,
                                      nullptr, false, nullptr),
            nullptr);
  log.Reset();
  EXPECT_EQ(mGL->CreateTextureStorage(Texture(TextureType::Texture2D, PixelFormat::RGBA8888, 1u << 30, 4),
                                      PixelFormat::Unknown, nullptr, false, nullptr),
            nullptr);
  EXPECT_TRUE(Logged(log, "exceeds the device limits"));
  EXPECT_EQ(mGL->CreateTextureStorage(Texture(TextureType::TextureCubeArray, PixelFormat::RGBA8888, 4, 4, 7),
                                      PixelFormat::Unknown, nullptr, false, nullptr),
            nullptr);
  EXPECT_TRUE(Logged(log, "multiple of 6 layers"));
  EXPECT_EQ(mGL->CreateExternalTextureStorage(Texture(TextureType::Texture2D, PixelFormat::RGBA8888, 4, 4), 0, nullptr),
            nullptr);
  EXPECT_TRUE(Logged(log, "refusing to adopt GL texture name 0"));
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));

  std::unique_ptr<TextureBase> offOwner;
  std::thread([&] {
    offOwner = mGL->CreateTextureStorage(Texture(TextureType::Texture2D, PixelFormat::RGBA8888, 4, 4),
                                         PixelFormat::Unknown, nullptr, false, nullptr);
  }).join();
  EXPECT_EQ(offOwner, nullptr);
  EXPECT_TRUE(Logged(log, "RenderResourceOwner: GPU creation requires the render owner"));
}

TEST_F(BackendGLTest, UploadsFollowTheFormatTable)
{
  // An sRGB texture fed RGBA bytes; a cube reads face f at f slices into the level.
  std::vector<uint8_t> cube(6 * 2 * 2 * 4);
  for (size_t face = 0; face < 6; ++face)
    std::fill(cube.begin() + long(face * 16), cube.begin() + long(face * 16 + 16), uint8_t(10 + face));
  auto t = mGL->CreateTextureStorage(Texture(TextureType::TextureCube, PixelFormat::RGBA8888, 2, 2, 6),
                                     PixelFormat::Unknown, cube.data(), false, nullptr);
  ASSERT_NE(t, nullptr);
  uint8_t px[16] = {};
  glGetTexImage(GL_TEXTURE_CUBE_MAP_POSITIVE_X + 3, 0, GL_RGBA, GL_UNSIGNED_BYTE, px);
  EXPECT_EQ(px[0], 13);
  EXPECT_EQ(px[15], 13);

  // Partial blocks count whole: 6 x 6 DXT1 is 2 x 2 blocks of 8 bytes; 2 x 2 is one block.
  if (mGL->IsPixelFormatSupported(PixelFormat::DXT1)) {
    std::vector<uint8_t> blocks(4 * 8 + 8 + 8, 0);
    auto c = mGL->CreateTextureStorage(Texture(TextureType::Texture2D, PixelFormat::DXT1, 6, 6, 1, 3),
                                       PixelFormat::Unknown, blocks.data(), false, nullptr);
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  }

  // Generated mipmaps only when the description asks for one level.
  auto m = mGL->CreateTextureStorage(Texture(TextureType::Texture2D, PixelFormat::RGBA8888, 8, 8, 1, 1),
                                     PixelFormat::Unknown, nullptr, true, nullptr);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Description().levelCount, 4u);
  auto s = mGL->CreateTextureStorage(Texture(TextureType::Texture2D, PixelFormat::SRGB888A8, 4, 4),
                                     PixelFormat::RGBA8888, nullptr, false, nullptr);
  if (mGL->IsPixelFormatSupported(PixelFormat::SRGB888A8)) {
    ASSERT_NE(s, nullptr);
    GLint internal = 0;
    glBindTexture(GL_TEXTURE_2D, static_cast<TextureGL*>(s.get())->GLName());
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &internal);
    EXPECT_EQ(internal, GLint(GL_SRGB8_ALPHA8));
    glBindTexture(GL_TEXTURE_2D, 0);
  }
}

TEST_F(BackendGLTest, BuffersBindByTheirKind)
{
  struct Case { uint32_t flags; GLenum binding; };
  const uint32_t vertex = uint32_t(GfxIBufferUsage::UsageVertexBufferBIT);
  const uint32_t index = uint32_t(GfxIBufferUsage::UsageIndexBufferBIT);
  const uint32_t uniform = uint32_t(GfxIBufferUsage::UsageUniformBufferBIT);
  for (Case c : {Case{vertex | index, GL_ARRAY_BUFFER_BINDING}, Case{0, GL_ARRAY_BUFFER_BINDING},
                 Case{index, GL_ELEMENT_ARRAY_BUFFER_BINDING}, Case{uniform, GL_UNIFORM_BUFFER_BINDING}}) {
    BufferDescription d;
    d.size = 64;
    d.usageFlags = c.flags;
    auto b = mGL->CreateBufferStorage(d, nullptr, "buffer");
    ASSERT_NE(b, nullptr);
    uint32_t counted = 0;
    for (const auto& n : mGL->ResourceStatistics()->bufferCount) counted += n.load();
    EXPECT_EQ(counted, 1u);
    EXPECT_EQ(Get(c.binding), GLint(static_cast<BufferGL*>(b.get())->GLName())) << c.flags;
  }
  EXPECT_EQ(Get(GL_ARRAY_BUFFER_BINDING), 0) << "a deleted buffer is forgotten by the cache";
  uint32_t live = 0;
  for (const auto& c : mGL->ResourceStatistics()->bufferCount) live += c.load();
  EXPECT_EQ(live, 0u) << "released buffers leave the accounting";
  ke::test::LogCapture log;
  BufferDescription empty;
  EXPECT_EQ(mGL->CreateBufferStorage(empty, nullptr, nullptr), nullptr);
  BufferDescription huge;
  huge.size = uint64_t(1) << 63;
  EXPECT_EQ(mGL->CreateBufferStorage(huge, nullptr, nullptr), nullptr);
  EXPECT_TRUE(log.Lines().empty());
  BufferDescription odd;
  odd.size = 4;
  odd.usage = ResourceUsage(9);
  EXPECT_NE(mGL->CreateBufferStorage(odd, nullptr, nullptr), nullptr);
  EXPECT_TRUE(Logged(log, "unknown resource usage, using GL_DYNAMIC_DRAW"));
}

TEST_F(BackendGLTest, SamplersSetWrapFilterAndAnisotropy)
{
  SamplerDescription d;
  d.wrapU = TextureWrap::ClampToBorder;
  d.wrapV = TextureWrap::MirroredRepeat;
  d.filter = TextureFiltering::Bilinear;
  auto s = mGL->CreateSamplerStorage(d, nullptr);
  ASSERT_NE(s, nullptr);
  const GLuint name = static_cast<SamplerGL*>(s.get())->GLName();
  GLint v = 0;
  glGetSamplerParameteriv(name, GL_TEXTURE_WRAP_S, &v);
  EXPECT_EQ(v, GLint(GL_CLAMP_TO_BORDER));
  glGetSamplerParameteriv(name, GL_TEXTURE_WRAP_T, &v);
  EXPECT_EQ(v, GLint(GL_MIRRORED_REPEAT));
  glGetSamplerParameteriv(name, GL_TEXTURE_MIN_FILTER, &v);
  EXPECT_EQ(v, GLint(GL_LINEAR_MIPMAP_NEAREST));
  d.filter = TextureFiltering::Anisotropic;
  d.maxAnisotropy = 4.0f;
  auto a = mGL->CreateSamplerStorage(d, nullptr);
  ASSERT_NE(a, nullptr);
  GLfloat aniso = 0;
  glGetSamplerParameterfv(static_cast<SamplerGL*>(a.get())->GLName(), 0x84FE, &aniso);
  if (mGL->HasExtension("GL_EXT_texture_filter_anisotropic")) {
    EXPECT_EQ(aniso, 4.0f);
  }
}

TEST(BackendGLLifecycle, LeakedTextureIsReportedAndDeleted)
{
  ke::test::LogCapture log;
  auto backend = CreateBackendGL(Settings());
  if (!backend) GTEST_SKIP() << "no GL context available (EGL surfaceless failed)";
  GLuint leaked = 0;
  glGenTextures(1, &leaked);
  glBindTexture(GL_TEXTURE_2D, leaked);
  glBindTexture(GL_TEXTURE_2D, 0);
  backend.reset();
  EXPECT_TRUE(Logged(log, "texture not removed, ID = " + std::to_string(leaked)));
}

TEST(BackendGLLifecycle, RefusedStartUpAndDebugLevels)
{
  ke::test::LogCapture log;
  RenderDeviceSettings s = Settings();
  int window = 0;
  s.nativeWindow = &window;
  EXPECT_EQ(CreateBackendGL(s), nullptr);
  EXPECT_TRUE(Logged(log, "Failed to initialize OpenGL adapter"));

  auto debug = CreateBackendGL(Settings(3));
  if (!debug) GTEST_SKIP() << "no GL context available (EGL surfaceless failed)";
  auto* gl = static_cast<BackendGL*>(debug.get());
  EXPECT_EQ(gl->IsDebugOutputEnabled(), GLEntryPoints.glObjectLabel != nullptr);
  // Labels and groups longer than GL takes are cut, not refused.
  const std::string label(100000, 'x');
  EXPECT_TRUE(gl->BeginRegion(label.c_str()));
  EXPECT_TRUE(gl->InsertMarker(label.c_str()));
  EXPECT_TRUE(gl->EndRegion());
  BufferDescription d;
  d.size = 16;
  auto b = gl->CreateBufferStorage(d, nullptr, label.c_str());
  EXPECT_NE(b, nullptr);
  b.reset();
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

}  // namespace
}  // namespace ke::render
