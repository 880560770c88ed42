// The billboard and sphere sprite objects on the GL backend with the built-in studio
// materials: drawn through the pre-render's own draw path into a colour target, replayed
// and read back. The camera stands at the origin looking down -Z with a 60 degree field of
// view, so a point on the view axis lands on the target's centre.
#include "Studio/Render/BillboardObjects.h"
#include "Studio/Render/ChannelRendering.h"
#include "Studio/Render/DebugObject.h"
#include "Studio/Render/SceneRendering.h"

#include "Core/Asset/Assets.h"
#include "Core/File/FilePath.h"
#include "Core/Log/KELog.h"
#include "Render/Backend/Common/DrawCapture.h"
#include "Render/PreRender/Resources/Material.h"
#include "Render/PreRender/RenderParams.h"
#include "Render/PreRender/Scene/Effect.h"
#include "Render/PreRender/Resources/Tests/MaterialFixture.h"
#include "Render/PreRender/Resources/Textures/Tests/GLResourceFixture.h"
#include "Render/PreRender/Scene/ShaderFileLoader.h"

#include <atomic>
#include <filesystem>
#include <unistd.h>

namespace ke::studio {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kSize = 64;

class BillboardGLTest : public render::test::GLResourceTest {
protected:
  static void SetUpTestSuite() { render::test::EnsureResourceTypes(); }

  void SetUp() override
  {
    GLResourceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    static std::atomic<int> counter{0};
    const fs::path base =
        fs::temp_directory_path() / ("ke_billboard_gl_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    fs::remove_all(base);
    fs::create_directories(base);
    mRoot = base.generic_string() + "/";
    const fs::path data = fs::path(KE_SOURCE_ROOT) / "Data";
    fs::copy(data / "Shaders", base / "Shaders", fs::copy_options::recursive);
    fs::copy(data / "Materials" / "Studio", base / "Materials", fs::copy_options::recursive);
    fs::copy(data / "Materials" / "Lines", base / "Lines", fs::copy_options::recursive); // the labels' material
    render::ShaderFileLoader::Get().SetIncludeDirectories({FilePath(mRoot + "Shaders")});
    ASSERT_NE(Assets::Get().AddSource(mRoot, "App Data", false, false, true, true), nullptr);
    render::SetDrawCaptureService(&mCapture);
    Pre().InitDrawState();
    MakeSceneTarget();

    const TMatrix4<float> view =
        TMatrix4<float>::LookAt({0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, -1.0f}, {0.0f, 1.0f, 0.0f});
    const TMatrix4<float> proj = TMatrix4<float>::Perspective(60.0f, 1.0f, 0.5f, 50.0f);
    Pre().viewStack.back().assign(1, ViewRecord{});
    ViewRecord& v = Pre().viewStack.back()[0];
    v.viewportWidth = v.viewportHeight = kSize;
    v.eye = TMatrix4<float>::Identity();
    v.eyeInv = view;
    v.viewProjPersp = view * proj;
    v.projPersp = proj;
    v.projPerspInv = proj.GetInverted();
    Pre().currentView = 0;
  }
  void TearDown() override
  {
    Pre().scenePassState.sceneTarget = nullptr;
    mObjects.clear();
    mDepth = mColour = mNormal = render::ResourceHandle();
    mTarget = render::RenderTargetInfo();
    Pre().viewStack.back().assign(1, ViewRecord{});
    render::SetDrawCaptureService(nullptr);
    Assets::Get().RemoveAllSources();
    render::ShaderFileLoader::Get().SetIncludeDirectories({});
    std::error_code ec;
    if (!mRoot.empty()) fs::remove_all(mRoot, ec);
    GLResourceTest::TearDown();
  }

  // The studio's main target: depth, colour and normals.
  void MakeSceneTarget()
  {
    const auto attachment = [](PixelFormat format, uint32_t usage, const char* name) {
      render::TextureDescription d;
      d.type = render::TextureType::Texture2D;
      d.format = format;
      d.usageFlags = usage;
      d.width = d.height = kSize;
      d.depth = 1;
      d.layers = 1;
      d.levelCount = 1;
      return Pre().CreateTexture(d, PixelFormat::Unknown, {}, false, name);
    };
    mDepth = attachment(PixelFormat::Depth24Stencil8, 1 | 2 | 4 | 32, "depth");
    mColour = attachment(PixelFormat::RGBA8888, 1 | 2 | 4 | 16, "colour");
    mNormal = attachment(PixelFormat::RGBA16f, 1 | 2 | 4 | 16, "normal");
    render::RenderTargetSize size;
    size.width = size.height = kSize;
    size.attachmentMask = 4 | 8 | 16;
    mTarget = Pre().CreateRenderTargetFromAttachments(size, {mDepth, mColour, mNormal}, "billboard target");
    ASSERT_TRUE(Replay());
    mTarget = Pre().GetRenderTargetInfo(mTarget.handle);
    ASSERT_TRUE(mTarget.handle.IsValid());
  }

  // One frame: the clear, then `record` with the target bound; replayed and read back.
  template <typename F>
  std::vector<uint8_t> Frame(F&& record)
  {
    Pre().SetViewport({0, 0, int32_t(kSize), int32_t(kSize)});
    Pre().SetRenderTarget(&mTarget);
    const render::ClearValue clear[] = {render::MakeDepthClearValue(1.0f),
                                        render::MakeColorClearValue(0.0f, 0.0f, 0.0f, 1.0f)};
    EXPECT_TRUE(Pre().ClearTarget(
        &mTarget, uint64_t(render::RTAttachmentFlags::Color0) | uint64_t(render::RTAttachmentFlags::DepthAndStencil),
        clear));
    record();
    Pre().SetRenderTarget(nullptr);
    EXPECT_TRUE(Replay());
    return Read(mColour, PixelFormat::RGBA8888);
  }
  static std::array<uint8_t, 3> At(const std::vector<uint8_t>& pixels, uint32_t x, uint32_t y)
  {
    const size_t i = (size_t(y) * kSize + x) * 4;
    return {pixels[i], pixels[i + 1], pixels[i + 2]};
  }

  render::FrameDrawRecording mCapture;
  std::string mRoot;
  render::ResourceHandle mDepth, mColour, mNormal;
  render::RenderTargetInfo mTarget;
  std::vector<std::unique_ptr<SceneRenderObject>> mObjects;
};

constexpr std::array<uint8_t, 3> kBlack = {0, 0, 0};

TEST_F(BillboardGLTest, TheAtlasCellTheSpheresAndACubeLandOnTheirProjectedCentres)
{
  const float white[4] = {1, 1, 1, 1}, green[4] = {0, 1, 0, 1}, blue[4] = {0, 0, 1, 1};
  // Four units ahead, the view plane spans +-2.31 there: a size 1 quad covers about 14
  // pixels around the centre, the spheres sit left and right of it.
  const float centre[3] = {0, 0, -4}, left[3] = {-1.4f, 0, -4}, right[3] = {1.4f, 0, -4};
  auto billboards = std::make_unique<BillboardObject>();
  auto sprites = std::make_unique<SphereSpriteObject>(SphereSpriteObject::Kind::PointSprite, "PointSpriteSphereObject");
  auto shaded = std::make_unique<SphereSpriteObject>(SphereSpriteObject::Kind::Billboard, "BillboardSphereObject");
  auto cubeObject = std::make_unique<ParticleCubeObject>();
  ASSERT_TRUE(billboards->material && sprites->material && shaded->material && cubeObject->material);
  BillboardObject& b = *billboards;
  SphereSpriteObject &p = *sprites, &s = *shaded;
  ParticleCubeObject& cubes = *cubeObject;
  mObjects.push_back(std::move(billboards));
  mObjects.push_back(std::move(sprites));
  mObjects.push_back(std::move(shaded));
  mObjects.push_back(std::move(cubeObject));
  // Above the billboard, unturned: its front face is lit at 0.6.
  const float above[3] = {0, 1.2f, -4}, unturned[4] = {0, 0, 0, 1};
  const std::vector<SceneRenderObject*> all = {&b, &p, &s, &cubes};

  const auto drawAll = [&] {
    b.AddBillboard(1, centre, 1.0f, white, 0.0f);
    p.AddSphere(left, 0.3f, green, 0, 1);
    s.AddSphere(right, 0.3f, blue, 0, 1);
    cubes.AddCube(above, 0.6f, white, unturned);
    for (SceneRenderObject* o : all)
      if (o->UseViewViewport(0)) o->Render();
  };
  // The pipelines and the atlas become ready over the first frames.
  std::vector<uint8_t> pixels;
  for (int frame = 0; frame < 12; ++frame) {
    pixels = Frame(drawAll);
    if (At(pixels, 32, 32) != kBlack && At(pixels, 12, 32) != kBlack && At(pixels, 51, 32) != kBlack &&
        At(pixels, 32, 48) != kBlack)
      break;
  }
  const std::array<uint8_t, 3> red = {255, 0, 0};
  EXPECT_EQ(At(pixels, 32, 32), red) << "atlas cell 1";
  EXPECT_EQ(At(pixels, 28, 28), red);
  // 1.4 / 2.309 of the half width right and left of the centre.
  EXPECT_EQ(At(pixels, 12, 32)[1], 255) << "point sprite sphere";
  EXPECT_EQ(At(pixels, 51, 32)[2], 255) << "billboard sphere";
  // 1.2 / 2.309 of the half height above the centre (rows count from the bottom).
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(At(pixels, 32, 48)[k], 153, 2) << "particle cube face";
  for (auto [x, y] : {std::pair{2u, 2u}, {32u, 60u}, {60u, 10u}, {32u, 12u}})
    EXPECT_EQ(At(pixels, x, y), kBlack) << x << "," << y;

  // Nothing added: the next frame is the background alone.
  pixels = Frame([&] {
    for (SceneRenderObject* o : all)
      if (o->UseViewViewport(0)) o->Render();
  });
  for (auto [x, y] : {std::pair{32u, 32u}, {12u, 32u}, {51u, 32u}, {32u, 48u}}) EXPECT_EQ(At(pixels, x, y), kBlack) << x << "," << y;
}

// The window depth of a point `distance` in front of the camera (near 0.5, far 50).
float WindowDepth(float distance)
{
  const float n = 0.5f, f = 50.0f;
  const float ndc = (f + n) / (f - n) - 2.0f * f * n / ((f - n) * distance);
  return ndc * 0.5f + 0.5f;
}

TEST_F(BillboardGLTest, ParticleQuadsBlendInModeOrderFadeNearTheSceneAndHideBehindIt)
{
  Pre().scenePassState.sceneTarget = &mTarget;
  auto owned = std::make_unique<ParticleBillboardObject>();
  ParticleBillboardObject& particles = *owned;
  mObjects.push_back(std::move(owned));
  for (uint8_t mode = 0; mode < 5; ++mode) ASSERT_TRUE(particles.GetBlendMaterial(mode)) << int(mode);
  const std::shared_ptr<render::Texture> atlas = MakeBillboardAtlas();
  const auto cell = [](uint32_t i, float rect[4]) {
    rect[0] = float(i % 4) * 0.25f + 0.0625f; // the middle of the cell, clear of its neighbours
    rect[1] = float(i / 4) * 0.25f + 0.0625f;
    rect[2] = rect[3] = 0.125f;
  };
  float red[4], blue[4], white[4];
  cell(1, red);
  cell(3, blue);
  cell(0, white);
  const float opaque[4] = {1, 1, 1, 1};
  // Left above: an Additive red quad opened before an opaque Alpha blue one at the same
  // place; drawn after it, it adds up to magenta. Right above: white, 0.25 in front of the
  // scene with a softness of 0.5, so half faded. Right below: behind the scene, hidden.
  // Left below: a horizontal streak of the built-in shape.
  const float upLeft[3] = {-1.2f, 0.8f, -4}, upRight[3] = {1.2f, 0.8f, -4}, downRight[3] = {1.2f, -0.8f, -5};
  const float head[3] = {-1.5f, -0.8f, -4}, stretch[3] = {1.0f, 0, 0};
  const auto record = [&] {
    const render::ClearValue depth[] = {render::MakeDepthClearValue(WindowDepth(4.25f))};
    Pre().ClearTarget(&mTarget, uint64_t(render::RTAttachmentFlags::DepthAndStencil), depth);
    particles.AddBillboardParticle(atlas, 1, upLeft, 0.6f, opaque, 0.0f, red, 0.0f);
    particles.AddBillboardParticle(atlas, 0, upLeft, 0.6f, opaque, 0.0f, blue, 0.0f);
    particles.AddBillboardParticle(atlas, 0, upRight, 0.6f, opaque, 0.0f, white, 0.5f);
    particles.AddBillboardParticle(atlas, 0, downRight, 0.6f, opaque, 0.0f, white, 0.0f);
    particles.AddStretchedParticle(particles.GetStreakTexture(), 1, head, stretch, 0.4f, opaque, white, 0.0f, 0.0f);
    if (particles.UseViewViewport(0)) particles.Render();
  };
  // 13.86 pixels per unit four units ahead; rows count from the bottom.
  const std::pair<uint32_t, uint32_t> left{15, 43}, right{49, 43}, below{49, 21}, streak{18, 21};
  std::vector<uint8_t> pixels;
  for (int frame = 0; frame < 12; ++frame) {
    pixels = Frame(record);
    if (At(pixels, left.first, left.second) != kBlack && At(pixels, right.first, right.second) != kBlack &&
        At(pixels, streak.first, streak.second) != kBlack)
      break;
  }
  EXPECT_EQ(At(pixels, left.first, left.second), (std::array<uint8_t, 3>{255, 0, 255})) << "Additive after Alpha";
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(At(pixels, right.first, right.second)[k], 128, 4) << "soft, half faded";
  EXPECT_EQ(At(pixels, below.first, below.second), kBlack) << "behind the scene";
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(At(pixels, streak.first, streak.second)[k], 239, 10) << "streak middle";
  for (auto [x, y] : {std::pair{32u, 32u}, {2u, 2u}, {32u, 60u}, {18u, 26u}})
    EXPECT_EQ(At(pixels, x, y), kBlack) << x << "," << y;

  // Nothing added: the next frame is the background alone.
  pixels = Frame([&] {
    if (particles.UseViewViewport(0)) particles.Render();
  });
  for (auto [x, y] : {left, right, streak}) EXPECT_EQ(At(pixels, x, y), kBlack) << x << "," << y;
}

TEST_F(BillboardGLTest, DebugBoxesLandWhereTheirPositionAndMatrixPutThem)
{
  DebugObject debug;
  ASSERT_TRUE(debug.material);
  // One solid box on the view axis, one moved up 1.2 by its matrix's translation row: the
  // instance matrix reaches the vertex stage in the row-vector convention.
  const float centre[3] = {0, 0, -4}, size[3] = {0.5f, 0.5f, 0.5f};
  TMatrix4<float> up;
  up.row[3] = {0.0f, 1.2f, 0.0f, 1.0f};
  ASSERT_TRUE(debug.AddBox(centre, size, TMatrix4<float>(), DebugObject::kPermanent, true));
  ASSERT_TRUE(debug.AddBox(centre, size, up, DebugObject::kPermanent, true));
  std::vector<uint8_t> pixels;
  for (int frame = 0; frame < 12; ++frame) {
    pixels = Frame([&] {
      if (debug.UseViewViewport(0)) debug.Render();
    });
    if (At(pixels, 32, 32) != kBlack && At(pixels, 32, 48) != kBlack) break;
  }
  for (auto [x, y] : {std::pair{32u, 32u}, {32u, 48u}}) {
    const std::array<uint8_t, 3> p = At(pixels, x, y);
    EXPECT_TRUE(p[0] > 200 && p[1] > 200 && p[2] < 50) << x << "," << y << " in the default yellow: " << int(p[0])
                                                       << " " << int(p[1]) << " " << int(p[2]);
  }
  for (auto [x, y] : {std::pair{2u, 2u}, {32u, 12u}, {60u, 32u}}) EXPECT_EQ(At(pixels, x, y), kBlack) << x << "," << y;
}

TEST_F(BillboardGLTest, ALabelShowsInItsColourUntilItsLifetimeEnds)
{
  TextLabelList labels;
  ASSERT_TRUE(labels.material);
  // The renderer's diagnostics stand over the scene; the lines material they share their
  // shaders with tests depth, for a script's boxes.
  ASSERT_TRUE(labels.material->GetEffect());
  EXPECT_FALSE(labels.material->GetEffect()->GetDepthStencilParams().depthTestEnable);
  const std::shared_ptr<render::Material> lines = render::GetMaterialAsset(LinesObject::kMaterialId);
  ASSERT_TRUE(lines && lines->GetEffect());
  EXPECT_TRUE(lines->GetEffect()->GetDepthStencilParams().depthTestEnable);
  const float at[3] = {0, 0, -4};
  labels.AddLabel(at, "8", 0xFF00FF00u, 1000); // green
  const double added = labels.Labels().begin()->second.expiresAt - 1.0;
  // The figure's middle stroke crosses the view axis; its outline spans a few pixels.
  auto lit = [](const std::vector<uint8_t>& pixels) {
    int green = 0, other = 0;
    for (uint32_t y = 24; y < 40; ++y)
      for (uint32_t x = 24; x < 40; ++x) {
        const std::array<uint8_t, 3> p = At(pixels, x, y);
        if (p == kBlack) continue;
        (p[1] > 200 && p[0] < 50 && p[2] < 50 ? green : other)++;
      }
    return std::pair{green, other};
  };
  std::vector<uint8_t> pixels;
  for (int frame = 0; frame < 12; ++frame) {
    pixels = Frame([&] {
      if (labels.UseViewViewport(0)) labels.Render();
    });
    if (lit(pixels).first > 0) break;
  }
  const auto [green, other] = lit(pixels);
  EXPECT_GT(green, 3) << "the label's strokes";
  EXPECT_EQ(other, 0);
  for (auto [x, y] : {std::pair{2u, 2u}, {60u, 60u}}) EXPECT_EQ(At(pixels, x, y), kBlack) << x << "," << y;
  labels.ExpireLabelsAt(added + 1.001);
  EXPECT_TRUE(labels.Labels().empty());
  pixels = Frame([&] {
    if (labels.UseViewViewport(0)) labels.Render();
  });
  EXPECT_EQ(lit(pixels).first, 0) << "gone after its lifetime";
}

TEST_F(BillboardGLTest, ChannelRenderingComposesItsLayersOverTheScene)
{
  // A one-layer channel target cleared red: the composition copies it over the black scene
  // at channel 1's transparency, read back from the developer values each frame.
  const auto array = [](PixelFormat format, uint32_t usage, const char* name) {
    render::TextureDescription d;
    d.type = render::TextureType::Texture2DArray;
    d.format = format;
    d.usageFlags = usage;
    d.width = d.height = kSize;
    d.depth = 1;
    d.layers = 1;
    d.levelCount = 1;
    return Pre().CreateTexture(d, PixelFormat::Unknown, {}, false, name);
  };
  const render::ResourceHandle depth = array(PixelFormat::Depth24, 1 | 2 | 4 | 32, "Channel Depth Attachment");
  const render::ResourceHandle colour = array(PixelFormat::RGBA8888, 1 | 2 | 4 | 16, "Channel Color 0 Attachment");
  render::RenderTargetSize size;
  size.width = size.height = kSize;
  size.attachmentMask = 2 | 8;
  const std::vector<uint32_t> words{0, 0};
  render::RenderTargetInfo layer = Pre().CreateRenderTargetFromAttachments(size, {depth, colour}, "Channel", &words);
  ASSERT_TRUE(Replay());
  layer = Pre().GetRenderTargetInfo(layer.handle);
  ASSERT_TRUE(layer.handle.IsValid());
  SceneRendering state;
  state.mChannelRendering = 1;
  ChannelRendering channels(state);
  ASSERT_TRUE(channels.material);
  channels.SetChannelTarget(&layer);
  channels.SetChannelCount(1);
  Pre().scenePassState.sceneTarget = &mTarget;
  const auto compose = [&] {
    const uint64_t both = uint64_t(render::RTAttachmentFlags::Color0) | uint64_t(render::RTAttachmentFlags::Depth);
    const render::ClearValue red[] = {render::MakeDepthClearValue(1.0f),
                                      render::MakeColorClearValue(1.0f, 0.0f, 0.0f, 1.0f)};
    Pre().ClearTarget(&layer, both, red);
    if (channels.UseViewViewport(0)) channels.Render();
  };
  std::vector<uint8_t> pixels;
  for (int frame = 0; frame < 12; ++frame) {
    pixels = Frame(compose);
    if (At(pixels, 32, 32) != kBlack) break;
  }
  EXPECT_EQ(At(pixels, 32, 32), (std::array<uint8_t, 3>{255, 0, 0}));
  KELog::SetValue("alpha-channel-1", 0.5f);
  pixels = Frame(compose);
  EXPECT_NEAR(At(pixels, 32, 32)[0], 128, 2) << "channel 1 at half";
  state.mChannelRendering = 0;
  pixels = Frame(compose);
  EXPECT_EQ(At(pixels, 32, 32), kBlack) << "off: the scene is left alone";
  Pre().scenePassState.sceneTarget = nullptr;
}

} // namespace
} // namespace ke::studio
