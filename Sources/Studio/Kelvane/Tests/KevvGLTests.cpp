// A KEVV world on GL (llvmpipe on headless EGL): bound through the renderer's source and
// entity calls, scanned and loaded through the voxel loader (tsegms into the object's
// texture, gchunks into its geometry buffer), collected into the pass array, drawn by the
// draw phase through the loader with the built-in voxel material into a render target and
// replayed; the pixels are the tsegm colour times the R-atom's multiply plus its add
// inside the world's square and empty around it. Skips when there is no GL.
#include "Studio/Kelvane/VPuzzleObject.h"
#include "Studio/Kelvane/VramDataLoader.h"

#include "Core/Asset/Assets.h"
#include "Core/File/FilePath.h"
#include "Core/Image/Image.h"
#include "Core/Log/KELog.h"
#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/RenderFrameInput.h"
#include "Render/PreRender/RenderTarget.h"
#include "Render/PreRender/Resources/Material.h"
#include "Render/PreRender/Resources/Tests/MaterialFixture.h"
#include "Render/PreRender/Resources/Textures/Tests/GLResourceFixture.h"
#include "Render/PreRender/Resources/Textures/Texture.h"
#include "Render/PreRender/Resources/VertexBuffer.h"
#include "Render/PreRender/Resources/VertexStream.h"
#include "Render/PreRender/Sampler.h"
#include "Render/PreRender/Scene/EnvironmentLighting.h"
#include "Render/PreRender/Scene/ShaderFileLoader.h"
#include "kmRendScene/Tests/KevvTestWorld.h"
#include "kmRendScene/Tests/RendTestSupport.h"
#include "kmRendScene/Tools/KevvWriter.h"
#include "kmRendScene/kmRendKEVV.h"
#include "kmRendScene/kmRendTimelineFile.h"
#include "kmRendScene/kmRendVScene.h"
#include "kmRendScene/kmRendVolumeVideo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <unistd.h>
#include <vector>

using namespace KERendVolume;
using Loader = ke::studio::VPuzzleObject::VRAMDataLoader;

namespace ke::studio {
namespace {

constexpr int32_t kCell = 1 << 16; // the world: 8 m a side
constexpr uint32_t kSize = 32;     // the target's side in pixels
constexpr uint32_t kTexture = 256; // the tsegm texture: 4 x 4 cells of 64 texels

uint32_t Rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a) { return r | g << 8 | b << 16 | a << 24; }

class KevvGLTest : public render::test::GLResourceTest
{
protected:
  static void SetUpTestSuite() { render::test::EnsureResourceTypes(); }

  void SetUp() override
  {
    GLResourceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Pre().InitDrawState();
    mRoot = std::filesystem::temp_directory_path() / ("ke_kevv_gl_" + std::to_string(::getpid()));
    std::filesystem::remove_all(mRoot);
    const std::filesystem::path data = std::filesystem::path(KE_SOURCE_ROOT) / "Data";
    std::filesystem::create_directories(mRoot / "Materials");
    std::filesystem::copy(data / "Shaders", mRoot / "Shaders", std::filesystem::copy_options::recursive);
    for (const char* folder : {"Voxel", "Samplers"})
      std::filesystem::copy(data / "Materials" / folder, mRoot / "Materials" / folder,
                            std::filesystem::copy_options::recursive);
    ASSERT_TRUE(Assets::Get().AddSource(mRoot.generic_string() + "/", "App Data", false, false, true, true));
    render::ShaderFileLoader::Get().SetIncludeDirectories({FilePath((mRoot / "Shaders").generic_string())});
    object = std::make_unique<VPuzzleObject>();
    ASSERT_TRUE(object->material);

    // Levels 16 and 15 over the cell; every R-atom one tsegm of one colour and four
    // gelms of 32 x 32 cells on its z = 0 face, so whichever level is drawn the face
    // covers the whole square.
    std::vector<kevvwrite::Timeline> tls;
    for (int32_t sdp = 15; sdp <= 16; ++sdp) {
      const int32_t n = 1 << (16 - sdp);
      for (int32_t x = 0; x < n; ++x)
        for (int32_t y = 0; y < n; ++y)
          for (int32_t z = 0; z < n; ++z) {
            kevvwrite::Timeline t;
            t.x = x, t.y = y, t.z = z, t.level = int8_t(sdp - 13);
            kevvwrite::State st;
            st.begin = 0, st.end = 1000;
            st.res = 32, st.bits = 32, st.format = 0;
            st.tsegms.resize(size_t(32) * 32 * 4);
            for (size_t i = 0; i < st.tsegms.size(); i += 4) {
              st.tsegms[i] = kTexel[0], st.tsegms[i + 1] = kTexel[1], st.tsegms[i + 2] = kTexel[2];
              st.tsegms[i + 3] = 255;
            }
            for (uint32_t j = 0; j < 2; ++j)
              for (uint32_t i = 0; i < 2; ++i) {
                const uint32_t w0 = (32 * i) | (32 * j) << 6 | 31u << 19; // normal z, 32 cells along x
                const uint32_t w1 = 31u << 26;                              // texels from (0, 0), 32 along y
                st.gelms.push_back(uint64_t(w1) << 32 | w0);
              }
            t.states.push_back(std::move(st));
            tls.push_back(std::move(t));
          }
    }
    stream = std::make_unique<_StreamRec>();
    const std::string path = dir.File("world.kevv", kevvwrite::Placement1File(tls, TIMING_US, 1000));
    ASSERT_EQ(OpenFile(*stream, path.c_str(), STREAM_READ_FILE, 0, 0), 0);
    ASSERT_EQ(_LoadFileHeader(*stream, 0, 0), 0);
    scene = std::make_unique<_KmRendVScene>();
    scene->tsegmMan.AddMat(0, TEXTURE_RGBA8888, {float(kTexture), float(kTexture), 1}, {64, 64, 1});
    scene->quadBuffers.SetDefaults();
    ASSERT_EQ(scene->quadBuffers.AllocBuffers(64 * 1024 * 8, false), 0);
    r = std::make_unique<_KEVVRenderer>();
    r->SetRenderContext(scene.get());
    kevvtest::TuneLod(*r);
    const int32_t source = kevvtest::AddTimelineSource(*r, *stream, {0, 0, 0, kCell, kCell, kCell}, 2, 3);
    e = r->GetEntity(r->CreateEntity(source, 16));
    ASSERT_NE(e, nullptr);
    r->activeClientMask = 1;
    r->clientIds[0] = _KEVVRenderer::kLocalClientId;

    // The object's VRAM as the world's allocation makes it, at the test's size.
    object->tsegmTextureDesc = {uint32_t(PixelFormat::RGBA8888), kTexture, kTexture, 1};
    // The upload tile is sized from the process's render context, not this world's scene.
    object->helperTSegmImage = std::make_unique<Image>(Vec2ui(64, 64), PixelFormat::RGBA8888);
    auto texture = std::make_unique<render::Texture>("ke_puzzle", render::SamplerParams(), 0,
                                                     Image(Vec2ui{kTexture, kTexture}, nullptr, 0, PixelFormat::RGBA8888),
                                                     false, false);
    texture->Update(false);
    ASSERT_TRUE(texture->GetResourceHandle().IsValid());
    object->textures.push_back(std::move(texture));
    object->geometryBuffer = std::make_unique<render::VertexBuffer>("ke_vpuzzle");
    object->geometryBuffer->topology = uint32_t(render::PrimitiveTopology::TriangleStrip);
    const std::vector<render::VertexStreamLayoutEntry> gelm{
        {2, uint32_t(render::GfxVertexComponentFormat::UInt32), 0, 0},
        {3, uint32_t(render::GfxVertexComponentFormat::UInt32), 4, 0}};
    ASSERT_EQ(object->geometryBuffer->AddDataStream(64 * 1024 * 8, 8, 0, false, true, gelm, nullptr), 0u);
    MakeTarget();
    ASSERT_TRUE(Replay());
  }
  void TearDown() override
  {
    KELog::SetValue("DevRend/AtomBatching", 1.0f); // the registry keeps values
    r.reset();
    scene.reset();
    stream.reset();
    object.reset();
    colour = target.handle = render::ResourceHandle();
    if (mGL) Pre().viewStack.back().assign(1, ViewRecord{});
    Assets::Get().RemoveAllSources();
    render::ShaderFileLoader::Get().SetIncludeDirectories({});
    std::error_code ec;
    if (!mRoot.empty()) std::filesystem::remove_all(mRoot, ec);
    GLResourceTest::TearDown();
  }

  void MakeTarget()
  {
    ASSERT_TRUE(MakeColourTarget(kSize, "voxel colour", colour, target));
  }

  // Scan and load frames through the loader, each replayed.
  void Load()
  {
    r->SetRAGroupingMode(0); // gelms stay as stored, without sibling grouping
    for (uint64_t frame = 1; frame <= 30; ++frame) {
      ClientCameraBlock& b = r->clientCameras[0];
      b = kevvtest::Camera(-kCell, kCell / 2, kCell / 2, true, 256);
      b.localCamera = 1;
      b.drawing = 1;
      {
        Loader l(*object);
        r->StartFrame(frame, frame * 16666);
        r->_Scan();
        r->LoadRenderData(&l);
      }
      ASSERT_TRUE(Replay());
    }
    e->SetAabb({{0, 0, 0}, {kCell, kCell, kCell}});
  }

  // One colour pass over the cell; the view maps the world's metres x, y in 0..8 to the
  // middle half of the target.
  void SetUpPasses()
  {
    RenderPassArr& arr = r->renderPassArr;
    arr.enabled = true;
    arr.ResetAll();
    ASSERT_EQ(arr.AllocColorPasses(1), 0);
    const float k = float(kCell);
    const TVector3<float> c[8] = {{0, 0, 0}, {0, 0, k}, {0, k, k}, {0, k, 0}, {k, 0, 0}, {k, 0, k}, {k, k, k}, {k, k, 0}};
    const int32_t res[2] = {int32_t(kSize), int32_t(kSize)};
    RenderPassView v;
    v.SetFromCorners(c, false, res, 1.0f);
    arr.GetPass(0).SetView(v);
  }

  // Draws pass 0 into the target until the pipeline is ready; the pixels read back.
  std::vector<uint8_t> DrawFrame()
  {
    ViewRecord view;
    view.viewportWidth = view.viewportHeight = int32_t(kSize);
    view.viewProjPersp = TMatrix4<float>();
    view.viewProjPersp(0, 0) = view.viewProjPersp(1, 1) = 1.0f / 8.0f;
    view.viewProjPersp(2, 2) = 1.0f / 16.0f;
    view.viewProjPersp(3, 0) = view.viewProjPersp(3, 1) = -0.5f;
    view.viewProjPersp(3, 2) = -0.25f;
    std::vector<uint8_t> pixels;
    for (int frame = 0; frame < 20; ++frame) {
      Pre().viewStack.back().assign(1, view);
      Pre().currentView = 0;
      Pre().SetRenderTarget(&target);
      Pre().SetViewport({0, 0, int32_t(kSize), int32_t(kSize)});
      const render::ClearValue clear[] = {render::MakeColorClearValue(0.0f, 0.0f, 0.0f, 0.0f)};
      EXPECT_TRUE(Pre().ClearTarget(&target, uint64_t(render::RTAttachmentFlags::Color0), clear));
      {
        Loader l(*object);
        object->currentPassIndex = 0;
        r->DrawCollectedRAs(0, &l);
      }
      Pre().SetRenderTarget(nullptr);
      EXPECT_TRUE(Replay());
      pixels = Read(colour, PixelFormat::RGBA8888);
      if (pixels.size() == size_t(kSize) * kSize * 4 && pixels[(size_t(kSize / 2) * kSize + kSize / 2) * 4 + 3] != 0)
        break;
    }
    return pixels;
  }

  static constexpr uint8_t kTexel[3] = {200, 100, 50};
  std::filesystem::path mRoot;
  rendtest::TempDir dir;
  std::unique_ptr<VPuzzleObject> object;
  std::unique_ptr<_StreamRec> stream;
  std::unique_ptr<_KmRendVScene> scene; // outlives the renderer
  std::unique_ptr<_KEVVRenderer> r;
  _Entity* e = nullptr;
  render::ResourceHandle colour;
  render::RenderTargetInfo target;
};

TEST_F(KevvGLTest, AKevvWorldRendersItsTSegmColourTimesMultiplyPlusAdd)
{
  ASSERT_NO_FATAL_FAILURE(Load());
  ASSERT_NO_FATAL_FAILURE(SetUpPasses());
  // A half-strength tint makes the R-atoms' multiply and add words other than white and
  // black.
  e->mGlobalColorTint = Rgba(0, 64, 255, 128);
  r->RenderCollectRAs(0);
  ASSERT_GT(r->renderPassArr.GetPass(0).EntryCount(), 1u);
  // Batched ranges with their per-range constants, and each R-atom drawn at once.
  for (const float batching : {1.0f, 0.0f}) {
    SCOPED_TRACE(::testing::Message() << "batching " << batching);
    KELog::SetValue("DevRend/AtomBatching", batching);
    const std::vector<uint8_t> pixels = DrawFrame();
    ASSERT_EQ(pixels.size(), size_t(kSize) * kSize * 4);
    ASSERT_TRUE(object->producer.lastState.valid);

    // texel x multiply + add per channel, clamped, with the R-atom's first colour words.
    const uint32_t mul = object->producer.lastState.firstMulColour, add = object->producer.lastState.firstAddColour;
    ASSERT_NE(mul, 0xFFFFFFFFu);
    ASSERT_NE(add, 0u);
    std::array<int, 4> lit{};
    for (int c = 0; c < 3; ++c) {
      const float m = float((mul >> (8 * c)) & 255u) / 255.0f, a = float((add >> (8 * c)) & 255u) / 255.0f;
      lit[size_t(c)] = int(std::lround(std::min(1.0f, float(kTexel[c]) / 255.0f * m + a) * 255.0f));
    }
    lit[3] = 255;
    const std::array<int, 4> none{0, 0, 0, 0};
    struct Probe
    {
      uint32_t x, y;
      std::array<int, 4> rgba;
    } probes[] = {{9, 9, lit}, {16, 16, lit}, {22, 22, lit}, {9, 22, lit}, // inside the square
                  {7, 16, none}, {24, 16, none}, {16, 7, none}, {2, 30, none}};
    for (const Probe& p : probes) {
      SCOPED_TRACE(::testing::Message() << "pixel " << p.x << "," << p.y);
      const size_t i = (size_t(p.y) * kSize + p.x) * 4;
      for (int c = 0; c < 4; ++c) EXPECT_NEAR(int(pixels[i + size_t(c)]), p.rgba[size_t(c)], 1) << "channel " << c;
    }
  }
}

TEST_F(KevvGLTest, OnceTheSkyEnvironmentIsBakedTheWorldDrawsWithTheSkyLitMaterial)
{
  ASSERT_NO_FATAL_FAILURE(Load());
  ASSERT_NO_FATAL_FAILURE(SetUpPasses());
  r->RenderCollectRAs(0);
  ASSERT_TRUE(object->skyIblMaterial);
  const std::vector<uint8_t> base = DrawFrame();
  object->UpdateSkyIblUsable();
  EXPECT_FALSE(object->skyIblUsable) << "no sky environment yet";

  // The sky pass's hand-over: a cube, baked over the frames that follow.
  render::EnvironmentLighting* sky =
      render::EnvironmentLighting::CreateInstance(render::BackendType::GL, &Pre(), &render::ShaderFileLoader::Get());
  ASSERT_NE(sky, nullptr);
  // A grey sky, bright on the +z face only: the square's faces (along z) see far more or
  // far less of it than the sky's mean.
  std::vector<uint8_t> faces;
  for (int f = 0; f < 6; ++f)
    for (int i = 0; i < 64; ++i) {
      const uint8_t v = f == 4 ? 255 : 40;
      faces.insert(faces.end(), {v, v, v, 255});
    }
  render::TextureDescription d;
  d.type = render::TextureType::TextureCube;
  d.format = PixelFormat::RGBA8888;
  d.width = d.height = 8;
  d.depth = 1;
  d.layers = 6;
  d.levelCount = 1;
  const render::ResourceHandle cube = Pre().CreateTexture(d, PixelFormat::RGBA8888, faces, false, "sky");
  ASSERT_TRUE(Replay());
  ASSERT_TRUE(sky->SetSkyCubemap(cube, false));
  // Mid-bake the sky is not ready: the base material keeps drawing.
  sky->Update();
  ASSERT_TRUE(Replay());
  object->UpdateSkyIblUsable();
  EXPECT_FALSE(object->skyIblUsable);
  for (int frame = 0; frame < 60 && !sky->GetSkyBox()->GetPublishedIrradiance().IsValid(); ++frame) {
    sky->Update();
    ASSERT_TRUE(Replay());
  }
  ASSERT_TRUE(sky->GetSkyBox()->GetPublishedIrradiance().IsValid());

  // Ready: the sky-lit material is chosen once its pipeline is, and it draws the world lit by the sky.
  bool usable = false;
  for (int frame = 0; frame < 20 && !usable; ++frame) {
    // Asked as the render asks: with the pass's target current.
    Pre().SetRenderTarget(&target);
    object->UpdateSkyIblUsable();
    usable = object->skyIblUsable;
    Pre().SetRenderTarget(nullptr);
    ASSERT_TRUE(Replay());
  }
  EXPECT_TRUE(usable) << "its pipeline for the geometry is ready";
  object->SelectMaterial();
  EXPECT_EQ(object->currentMaterial, object->skyIblMaterial);
  // Batched (its constant plans built for the new material) and drawn one by one.
  for (const float batching : {1.0f, 0.0f}) {
    SCOPED_TRACE(::testing::Message() << "batching " << batching);
    KELog::SetValue("DevRend/AtomBatching", batching);
    const std::vector<uint8_t> lit = DrawFrame();
    ASSERT_EQ(lit.size(), base.size());
    // Inside the square every colour channel moves the same way (the hue is kept) and
    // visibly; outside nothing is drawn.
    for (const uint32_t at : {9u, 16u, 22u}) {
      SCOPED_TRACE(::testing::Message() << "pixel " << at << "," << at);
      const size_t i = (size_t(at) * kSize + at) * 4;
      int up = 0, down = 0, largest = 0;
      for (int c = 0; c < 3; ++c) {
        const int change = int(lit[i + size_t(c)]) - int(base[i + size_t(c)]);
        up += change > 0, down += change < 0;
        largest = std::max(largest, std::abs(change));
      }
      EXPECT_GT(largest, 10) << "the sky's light shows";
      EXPECT_TRUE(up == 0 || down == 0) << "every channel moves one way";
      EXPECT_EQ(lit[i + 3], 255);
    }
    const size_t outside = (size_t(30) * kSize + 2) * 4;
    EXPECT_EQ(lit[outside + 3], 0);
  }
  // Switched off by the developer setting, the base material comes back.
  object->skyIblEnabled = false;
  object->UpdateSkyIblUsable();
  object->SelectMaterial();
  EXPECT_EQ(object->currentMaterial, object->material);
  render::EnvironmentLighting::DestroyInstance();
}

} // namespace
} // namespace ke::studio
