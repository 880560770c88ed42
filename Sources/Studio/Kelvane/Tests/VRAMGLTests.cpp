// The VRAM budget on GL (llvmpipe on headless EGL, where VRAM is host memory, so the
// budget is small): the textures and the geometry buffer the budget asks for exist
// with the sizes GL reports, and a server announcing another texel format replaces
// them with the same counts.
#define GL_GLEXT_PROTOTYPES 1

#include "Studio/Kelvane/KmStreaming.h"
#include "Studio/Kelvane/VPuzzleObject.h"
#include "Studio/Kelvane/VoxelFirstScene.h"

#include "Core/Text/CommandLine.h"
#include "Render/Backend/OpenGL/BackendGL.h"
#include "Render/PreRender/Resources/Textures/Tests/GLResourceFixture.h"
#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/Resources/Tests/MaterialFixture.h"
#include "Render/PreRender/Resources/Textures/Texture.h"
#include "Render/PreRender/Resources/VertexBuffer.h"
#include "game_core/KmProjCore.h"
#include "game_volume/kmVolumePlotterHead.h"
#include "kmRendScene/kmRendKEVV.h"
#include "kmRendScene/kmRendVScene.h"
#include "km_t/Tests/KmTestLog.h"

#include <GL/gl.h>
#include <gtest/gtest.h>

namespace ke::studio {
namespace {

// Creations land in the recorded frame and exist in GL once it is replayed.
class VRAMGLTest : public render::test::GLResourceTest
{
protected:
  // The registration the other suites of this binary use: types register once per process.
  static void SetUpTestSuite() { render::test::EnsureResourceTypes(); }
  void SetUp() override
  {
    render::test::GLResourceTest::SetUp();
    if (IsSkipped()) return;
    KmPlotterHeadSet& heads = KmGetProjCore()->mHeads;
    while (heads.mCount < 4) heads.mHeads[heads.mCount] = new _KmVPlotterHead(heads.mCount), ++heads.mCount;
  }
  void TearDown() override
  {
    mScene.reset();
    KERendVolume::KevvRenderer().RemoveAllEntities();
    render::test::GLResourceTest::TearDown();
  }

  // GL's own answer for a texture: width, height and whether it is a texture at all.
  bool TextureSize(render::Texture& texture, GLint& width, GLint& height)
  {
    auto* storage = static_cast<render::TextureGL*>(mGL->TextureStorageOf(texture.GetResourceHandle()));
    if (!storage || !glIsTexture(storage->GLName())) return false;
    glBindTexture(GL_TEXTURE_2D, storage->GLName());
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
    glBindTexture(GL_TEXTURE_2D, 0);
    return true;
  }
  GLint BufferSize(render::VertexBuffer& buffer)
  {
    if (buffer.dataStreams.empty() || !buffer.dataStreams[0]) return -1;
    auto* storage = static_cast<render::BufferGL*>(mGL->BufferStorageOf(buffer.dataStreams[0]->storage));
    if (!storage) return -1;
    GLint size = -1;
    glBindBuffer(GL_ARRAY_BUFFER, storage->GLName());
    glGetBufferParameteriv(GL_ARRAY_BUFFER, GL_BUFFER_SIZE, &size);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    return size;
  }

  std::unique_ptr<VoxelFirstScene> mScene;
};

TEST_F(VRAMGLTest, TexturesAndGeometryBufferMatchTheBudget)
{
  CommandLine cmd("-client-vram-mb 64", "/bin/test");
  VoxelWorldSetup setup;
  setup.commandLine = &cmd;
  setup.appDataFolder = FilePath(KE_SOURCE_ROOT "/Data"); // read only: the shipped HU set
  setup.nullBackend = false;
  setup.dxt1Supported = render::PreRender::Get().IsPixelFormatSupported(PixelFormat::DXT1_with_ALPHA);
  std::string exitReason;
  setup.requestExit = [&exitReason](const std::string& reason) { exitReason = reason; };
  mScene = std::make_unique<VoxelFirstScene>(true, false, setup);
  VoxelFirstScene& scene = *mScene;

  kmtest::ProcessLogCapture log;
  KERendVolume::RenderContext().pbrMode = 1u;
  kmstreaming::KmGetStreaming().initialServerInfoReceived.Emit();
  std::string errors;
  for (const auto& e : log.Entries()) errors += e.text + "\n";
  ASSERT_TRUE(exitReason.empty()) << exitReason << "\n" << errors;
  ASSERT_TRUE(Replay());
  const VRAMBudget pbr = VoxelFirstScene::ComputeVRAMBudget(false, true, setup.dxt1Supported, false, 64);
  ASSERT_EQ(scene.voxelObject->textures.size(), pbr.textureCount);
  for (auto& texture : scene.voxelObject->textures) {
    GLint w = 0, h = 0;
    ASSERT_TRUE(TextureSize(*texture, w, h));
    EXPECT_EQ(w, 8192);
    EXPECT_EQ(h, 8192);
  }
  ASSERT_TRUE(scene.voxelObject->geometryBuffer);
  EXPECT_EQ(BufferSize(*scene.voxelObject->geometryBuffer), GLint(pbr.geometryBytes));

  // Another texel format: released and made again with the other budget's counts.
  KERendVolume::RenderContext().pbrMode = 0u;
  kmstreaming::KmGetStreaming().initialServerInfoReceived.Emit();
  ASSERT_TRUE(exitReason.empty()) << exitReason;
  ASSERT_TRUE(Replay());
  const VRAMBudget plain = VoxelFirstScene::ComputeVRAMBudget(false, false, setup.dxt1Supported, false, 64);
  EXPECT_FALSE(scene.allocatedPbr);
  ASSERT_EQ(scene.voxelObject->textures.size(), plain.textureCount);
  GLint w = 0, h = 0;
  ASSERT_TRUE(TextureSize(*scene.voxelObject->textures[0], w, h));
  EXPECT_EQ(w, 8192);
  EXPECT_EQ(BufferSize(*scene.voxelObject->geometryBuffer), GLint(plain.geometryBytes));
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  KERendVolume::RenderContext().pbrMode = 0xFFFFFFFFu;
}

TEST_F(VRAMGLTest, ASoftwareDeviceWithoutTheOptionGetsTheSmallBudgetAndSaysSoOnce)
{
  const std::string device = mGL->Capabilities().deviceName;
  if (!VoxelFirstScene::IsSoftwareRasteriser(device)) GTEST_SKIP() << "a hardware device: " << device;
  CommandLine cmd("", "/bin/test");
  VoxelWorldSetup setup;
  setup.commandLine = &cmd;
  setup.appDataFolder = FilePath(KE_SOURCE_ROOT "/Data"); // read only: the shipped HU set
  setup.nullBackend = false;
  setup.deviceName = device;
  std::string exitReason;
  setup.requestExit = [&exitReason](const std::string& reason) { exitReason = reason; };
  mScene = std::make_unique<VoxelFirstScene>(true, false, setup);

  kmtest::ProcessLogCapture log;
  const std::string notice = "AllocVRAMResources: '" + device +
                             "' is a software rasteriser, whose VRAM is system memory: the voxel texture budget "
                             "defaults to 256 MB (set it with -client-vram-mb <MB>)";
  size_t notices = 0;
  for (const uint32_t pbr : {1u, 0u}) {
    KERendVolume::RenderContext().pbrMode = pbr;
    kmstreaming::KmGetStreaming().initialServerInfoReceived.Emit();
    ASSERT_TRUE(exitReason.empty()) << exitReason;
    ASSERT_TRUE(Replay());
    // 256 MiB is one 8192 x 8192 texture at 32 bits per texel (both layouts without DXT1).
    EXPECT_EQ(mScene->voxelObject->textures.size(), 1u);
  }
  for (const auto& e : log.Entries()) notices += e.text == notice ? 1 : 0;
  EXPECT_EQ(notices, 1u);
  EXPECT_TRUE(log.Contains("AllocVRAMResources: allocating 256 of VRAM MBytes for TSegms"));
  KERendVolume::RenderContext().pbrMode = 0xFFFFFFFFu;
}

} // namespace
} // namespace ke::studio
