// A small scene on the GL backend through the front end's recorders: a floor and a box drawn
// with their materials and depth into the scene target, then the occlusion passes and the
// fog composite with the sky cube from the built-in shader assets, replayed and read back. The expected
// pixels come from the scene's geometry: the camera stands 1 above the floor at the origin
// looking down -Z with a 60 degree field of view.
#include "MaterialFixture.h"
#include "Render/PreRender/Resources/Textures/Tests/GLResourceFixture.h"

#include "Core/Asset/Assets.h"
#include "Core/File/FilePath.h"
#include "Render/Backend/Common/DrawCapture.h"
#include "Render/PreRender/RenderParams.h"
#include "Render/PreRender/RenderStats.h"
#include "Render/PreRender/Resources/Material.h"
#include "Render/PreRender/Resources/VertexBuffer.h"
#include "Render/PreRender/AmbientOcclusion.h"
#include "Render/PreRender/Scene/EnvironmentLighting.h"
#include "Render/PreRender/Scene/ShaderFileLoader.h"

#include <atomic>
#include <cmath>
#include <filesystem>
#include <unistd.h>

namespace ke::render {
namespace {

constexpr uint32_t kSize = 64;
constexpr float kNear = 0.5f, kFar = 50.0f;
constexpr float kFocal = 1.7320508f; // 1 / tan(30 degrees)
constexpr float kFogStart = 5.0f, kFogEnd = 13.0f, kFogStrength = 0.8f;
constexpr float kFogTint[3] = {1.0f, 1.0f, 0.5f};
constexpr float kFloor[3] = {0.6f, 0.6f, 0.6f};
constexpr float kBox[3] = {0.8f, 0.2f, 0.2f};
// Sky cube faces +X, -X, +Y, -Y, +Z, -Z: every view ray of this camera leaves through -Z.
constexpr uint8_t kSkyFaces[6][3] = {{255, 0, 0},   {0, 255, 0},   {0, 0, 255},
                                     {255, 255, 0}, {0, 255, 255}, {200, 150, 100}};

const std::string kShaders = std::string(KE_SOURCE_ROOT) + "/Data/Shaders/";

// The scene objects' effect: the built-in model-view-projection and a material colour.
const char* kDrawVertex = R"(
in vec3 v_position0;
uniform mat4 h_modelViewProjPersp;
void main() { gl_Position = h_modelViewProjPersp * vec4(v_position0, 1.0); }
)";
const char* kDrawFragment = R"(
uniform vec4 u_colour;
out vec4 outColor;
void main() { outColor = u_colour; }
)";

// Triangles of an axis-aligned quad spanning corners a and b in the plane where they agree.
void Quad(std::vector<float>& out, TVector3<float> a, TVector3<float> b)
{
  TVector3<float> c = a, d = b;
  if (a.x == b.x) c.y = b.y, d.y = a.y;      // x plane
  else if (a.y == b.y) c.x = b.x, d.x = a.x; // y plane
  else c.x = b.x, d.x = a.x;                 // z plane
  for (const TVector3<float>& p : {a, c, b, a, b, d}) out.insert(out.end(), {p.x, p.y, p.z});
}

struct Hit
{
  bool box = false, floor = false;
  float distance = 0.0f; // from the camera
  float depth = 0.0f;    // along the view axis
  float worldX = 0.0f;
};

// What the view ray through pixel (x, y) meets first (rows from the bottom, as GL stores).
Hit Cast(uint32_t x, uint32_t y)
{
  const float nx = (float(x) + 0.5f) / float(kSize) * 2.0f - 1.0f;
  const float ny = (float(y) + 0.5f) / float(kSize) * 2.0f - 1.0f;
  const TVector3<float> d(nx / kFocal, ny / kFocal, -1.0f);
  const float length = std::sqrt(d.x * d.x + d.y * d.y + 1.0f);
  Hit h;
  // The box's front face at z = -4, |x| <= 0.75, 0 <= y <= 2.
  const float bx = 4.0f * d.x, by = 1.0f + 4.0f * d.y;
  if (std::abs(bx) <= 0.75f && by >= 0.0f && by <= 2.0f) {
    h.box = true;
    h.depth = 4.0f;
  } else if (d.y < 0.0f) {
    h.floor = true;
    h.depth = -1.0f / d.y;
  }
  h.distance = h.depth * length;
  h.worldX = h.depth * d.x;
  return h;
}

float Fog(float distance)
{
  return std::clamp((distance - kFogStart) / (kFogEnd - kFogStart), 0.0f, 1.0f) * kFogStrength;
}

class SceneGLTest : public test::GLResourceTest
{
protected:
  static void SetUpTestSuite() { test::EnsureResourceTypes(); }

  void SetUp() override
  {
    GLResourceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(Assets::Get().AddSource(kShaders, "Common Assets", false, false, true, true));
    ShaderFileLoader::Get().SetIncludeDirectories({FilePath(kShaders)});
    SetDrawCaptureService(&mCapture);
    Pre().InitDrawState();
    static std::atomic<int> counter{0};
    const auto base = std::filesystem::temp_directory_path() /
                      ("ke_scene_gl_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base);
    mRoot = base.generic_string() + "/";
  }
  void TearDown() override
  {
    // Everything that names backend resources goes before the backend.
    mMaterials.clear();
    mFloorMesh.reset();
    mBoxMesh.reset();
    mColour = mDepth = mTargetHandle = mSky = ResourceHandle();
    mTarget = RenderTargetInfo();
    Pre().viewStack.back().assign(1, studio::ViewRecord{});
    SetDrawCaptureService(nullptr);
    Assets::Get().RemoveAllSources();
    std::error_code ec;
    if (!mRoot.empty()) std::filesystem::remove_all(mRoot, ec);
    ShaderFileLoader::Get().SetIncludeDirectories({});
    GLResourceTest::TearDown();
  }

  std::string Text(const Guid& id)
  {
    std::string text;
    EXPECT_TRUE(ShaderFileLoader::Get().LoadAsset(id, text)) << id.ToString();
    return text;
  }

  // An asset file of the test folder with its sidecar.
  void Write(const std::string& name, const std::string& bytes, const Guid& id, uint16_t type) const
  {
    ASSERT_TRUE(FileStream::WriteFile(FilePath(mRoot + name), bytes)) << name;
    AssetSidecar sidecar;
    sidecar.mId = id;
    sidecar.mFile = name;
    sidecar.mType = type;
    ASSERT_TRUE(sidecar.WriteFile(mRoot + name + ".qva", false, false));
  }
  static std::string Link(const Guid& id, const char* type)
  {
    return "<id>" + id.ToString() + "</id><type>" + type + "</type>";
  }

  ResourceHandle MakeTexture(TextureType type, PixelFormat format, uint32_t layers, std::span<const uint8_t> data,
                             const char* name, uint32_t size = kSize)
  {
    TextureDescription d;
    d.type = type;
    d.format = format;
    d.width = d.height = size;
    d.depth = 1;
    d.layers = layers;
    d.levelCount = 1;
    return Pre().CreateTexture(d, format, data, false, name);
  }

  // Everything the scene draws with, made in one frame and replayed.
  void CreateScene()
  {
    mColour = MakeTexture(TextureType::Texture2D, PixelFormat::RGBA8888, 1, {}, "scene colour");
    mDepth = MakeTexture(TextureType::Texture2D, PixelFormat::Depth24Stencil8, 1, {}, "scene depth");
    RenderTargetDescription t;
    t.width = t.height = kSize;
    t.attachments = {{uint64_t(RTAttachmentFlags::Color0), PixelFormat::RGBA8888, 0, 0},
                     {uint64_t(RTAttachmentFlags::DepthAndStencil), PixelFormat::Depth24Stencil8, 0, 0}};
    mTargetHandle = Pre().CreateRenderTarget(t, {mColour, mDepth}, "scene");
    std::vector<uint8_t> faces;
    for (const auto& face : kSkyFaces)
      for (int i = 0; i < 16; ++i) faces.insert(faces.end(), {face[0], face[1], face[2], 255});
    mSky = MakeTexture(TextureType::TextureCube, PixelFormat::RGBA8888, 6, faces, "sky", 4);

    std::vector<float> floor, box;
    Quad(floor, {-20.0f, 0.0f, 0.5f}, {20.0f, 0.0f, -40.0f});
    Quad(box, {-0.75f, 0.0f, -4.0f}, {0.75f, 2.0f, -4.0f});  // front
    Quad(box, {-0.75f, 2.0f, -4.0f}, {0.75f, 2.0f, -6.0f});  // top
    Quad(box, {-0.75f, 0.0f, -4.0f}, {-0.75f, 2.0f, -6.0f}); // left
    Quad(box, {0.75f, 0.0f, -4.0f}, {0.75f, 2.0f, -6.0f});   // right
    const std::vector<VertexStreamLayoutEntry> positions{
        {uint32_t(GfxVertexComponent::Position0), uint32_t(GfxVertexComponentFormat::FloatVec3), 0, 0}};
    mFloorMesh = std::make_unique<VertexBuffer>("floor");
    mBoxMesh = std::make_unique<VertexBuffer>("box");
    for (auto [mesh, buffer] : {std::pair{&floor, mFloorMesh.get()}, std::pair{&box, mBoxMesh.get()}}) {
      const uint64_t bytes = mesh->size() * sizeof(float);
      ASSERT_EQ(buffer->AddDataStream(bytes, 12, 0, false, false, positions, "scene mesh"), 0u);
      ASSERT_TRUE(buffer->UpdateStreamRaw(0, 0, mesh->data(), bytes, true));
      buffer->UpdateVertexCount();
    }

    // One effect over the draw texts, a material per object colour.
    const Guid vs = Guid::Generate(), fs = Guid::Generate(), fx = Guid::Generate(), depth = Guid::Generate();
    Write("SceneObject.vert", kDrawVertex, vs, KETYPE_ShaderFile);
    Write("SceneObject.frag", kDrawFragment, fs, KETYPE_ShaderFile);
    Write("Depth.keDepthStencilParameters",
          "<kelvane type=\"DepthStencilParameters\"><depthStencilParams><depthTestEnable>true</depthTestEnable>"
          "</depthStencilParams></kelvane>",
          depth, DepthStencilParameters::kType);
    Write("SceneObject.keEffect",
          "<kelvane type=\"Effect\"><shaderFiles><p><key>Vertex</key><val>" + Link(vs, "ShaderFile") +
              "</val></p><p><key>Fragment</key><val>" + Link(fs, "ShaderFile") + "</val></p></shaderFiles>"
              "<attachmentMask><v>Color0</v><v>Depth</v></attachmentMask><depthStencilParams>" + Link(depth, "DepthStencilParameters") + "</depthStencilParams></kelvane>",
          fx, KETYPE_Effect);
    std::vector<Guid> materials;
    for (const float* colour : {kFloor, kBox}) {
      materials.push_back(Guid::Generate());
      Write("Object" + std::to_string(materials.size()) + ".keMaterial",
            "<kelvane type=\"Material\"><effect>" + Link(fx, "Effect") +
                "</effect><uniforms><p><key>u_colour</key><val type=\"Vec4f\"><x>" + std::to_string(colour[0]) +
                "</x><y>" + std::to_string(colour[1]) + "</y><z>" + std::to_string(colour[2]) +
                "</z><w>1</w></val></p></uniforms></kelvane>",
            materials.back(), KETYPE_Material);
    }
    ASSERT_NE(Assets::Get().AddSource(mRoot, "App Data", false, false, true, true), nullptr);
    for (const Guid& id : materials) {
      mMaterials.push_back(GetMaterialAsset(id));
      ASSERT_TRUE(mMaterials.back());
      ASSERT_NE(mMaterials.back()->GetEffect(), nullptr);
    }
    ASSERT_TRUE(Replay());
    mTarget = Pre().GetRenderTargetInfo(mTargetHandle);
    ASSERT_TRUE(mTarget.handle.IsValid());
  }

  // The scene's draws: each object's vertex buffer with its material. While the effect's
  // shaders and pipeline are still being made a draw records nothing.
  bool RecordDraws()
  {
    Pre().viewStack.back().assign(1, studio::ViewRecord{});
    Pre().viewStack.back()[0].viewProjPersp = mViewProj;
    Pre().currentView = 0;
    const TMatrix4<float> model;
    bool all = true;
    all &= Pre().DrawVertexBuffer(*mFloorMesh, mMaterials[0].get(), model);
    all &= Pre().DrawVertexBuffer(*mBoxMesh, mMaterials[1].get(), model);
    return all;
  }

  // One frame: clear, the draws, the occlusion and fog passes; replayed.
  FullscreenPassResult RenderFrame(const SsaoPassSources& sources, const SsaoSettings& settings)
  {
    Pre().SetViewport({0, 0, int32_t(kSize), int32_t(kSize)});
    Pre().SetRenderTarget(&mTarget);
    // One value per mask bit, lowest first: depth-stencil (4) before colour 0 (8).
    const ClearValue values[] = {MakeDepthClearValue(1.0f), MakeColorClearValue(1.0f, 0.0f, 1.0f, 1.0f)};
    const uint64_t mask = uint64_t(RTAttachmentFlags::Color0) | uint64_t(RTAttachmentFlags::DepthAndStencil);
    EXPECT_TRUE(Pre().ClearTarget(&mTarget, mask, values));
    mDrawn = RecordDraws();
    const FullscreenPassResult result = Pre().RenderSSAO(mTarget, sources, settings);
    Pre().SetRenderTarget(nullptr);
    EXPECT_TRUE(Replay());
    return result;
  }

  FrameDrawRecording mCapture;
  std::string mRoot;
  ResourceHandle mColour, mDepth, mTargetHandle, mSky;
  std::unique_ptr<VertexBuffer> mFloorMesh, mBoxMesh;
  std::vector<std::shared_ptr<Material>> mMaterials;
  bool mDrawn = false;
  RenderTargetInfo mTarget;
  TMatrix4<float> mViewProj;
};

// The three composites over the same scene: fog tinted by the sky cube with the sky where
// nothing is drawn (kind 18), plain fog (8) and the occlusion alone (7).
TEST_F(SceneGLTest, OcclusionFogAndTheSkyLandOnTheScene)
{
  CreateScene();
  ASSERT_FALSE(HasFatalFailure());
  const std::string vertex = Text(kFullscreenPassVertexShaderId), ssao = Text(kSsaoFragmentShaderId),
                    blur = Text(kSsaoBlurFragmentShaderId), plain = Text(kSsaoCompositeFragmentShaderId),
                    fog = Text(kSsaoFogCompositeFragmentShaderId), sky = Text(kSsaoFogSkyCompositeFragmentShaderId);

  const TVector3<float> eye(0.0f, 1.0f, 0.0f);
  const TMatrix4<float> view = TMatrix4<float>::LookAt(eye, {0.0f, 1.0f, -1.0f}, {0.0f, 1.0f, 0.0f});
  const TMatrix4<float> proj = TMatrix4<float>::Perspective(60.0f, 1.0f, kNear, kFar);
  mViewProj = view * proj;
  SsaoSettings s;
  s.vtw = view.GetInverted();
  s.proj = proj;
  s.near = kNear;
  s.far = kFar;
  s.radius = 0.5f;
  s.intensity = 5.0f;
  s.viewProjPersp = mViewProj;
  s.viewProjPerspInv = mViewProj.GetInverted();
  s.cameraPos = eye;
  s.fogParams = {kFogStart, kFogEnd, 0.0f};
  s.fogColor = {kFogTint[0], kFogTint[1], kFogTint[2], kFogStrength};
  s.ssaoEnabled = 1;

  const float skyFace[3] = {kSkyFaces[5][0] / 255.0f, kSkyFaces[5][1] / 255.0f, kSkyFaces[5][2] / 255.0f};
  struct Case
  {
    const char* what;
    bool fog, sky;
    float skyPixels[3]; // where nothing is drawn
    float fogColour[3];
    bool viewDepth = false;  // fog by depth along the view axis, not by distance
    bool underWater = false; // the camera below the water level: the water's tint
  };
  const float water[3] = {0.0f, 0.2f, 0.4f};
  s.totalTime = 0.25f;
  const Case cases[] = {
      {"fog with the sky cube",
       true,
       true,
       {skyFace[0], skyFace[1], skyFace[2]},
       {skyFace[0] * kFogTint[0], skyFace[1] * kFogTint[1], skyFace[2] * kFogTint[2]}},
      // Without the sky variant nothing drawn keeps the magenta clear.
      {"fog without a sky", true, false, {1.0f, 0.0f, 1.0f}, {kFogTint[0], kFogTint[1], kFogTint[2]}},
      {"occlusion only", false, false, {1.0f, 0.0f, 1.0f}, {}},
      {"view-depth fog", true, false, {1.0f, 0.0f, 1.0f}, {kFogTint[0], kFogTint[1], kFogTint[2]}, true},
      {"under water", true, false, {1.0f, 0.0f, 1.0f}, {water[0], water[1], water[2]}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SsaoPassSources sources;
    sources.ssaoVertex = sources.blurVertex = sources.compositeVertex = vertex;
    sources.ssaoFragment = ssao;
    sources.blurFragment = blur;
    sources.compositeFragment = c.fog ? fog : plain;
    sources.skyCompositeFragment = c.sky ? std::string_view(sky) : std::string_view();
    sources.skyTexture = c.sky ? &mSky : nullptr;
    s.fogEnabled = c.fog ? 1 : 0;
    s.fogParams.z = c.viewDepth ? 1.0f : 0.0f;
    s.ocean = {water[0], water[1], water[2], c.underWater ? 1.5f : -100.0f};

    // The built-in pipelines and the occlusion textures become ready over the first frames.
    FullscreenPassResult result = FullscreenPassResult::Skipped;
    for (int frame = 0;
         frame < 12 && !(mDrawn && result == FullscreenPassResult::Recorded && Pre().compositeRecorded); ++frame)
      result = RenderFrame(sources, s);
    ASSERT_TRUE(mDrawn);
    ASSERT_EQ(result, FullscreenPassResult::Recorded);
    ASSERT_TRUE(Pre().compositeRecorded);
    // One more frame, so the sky variant (it waits for the composite to be ready) is in use.
    ASSERT_EQ(RenderFrame(sources, s), FullscreenPassResult::Recorded);
    ASSERT_TRUE(mDrawn);
    EXPECT_EQ(mGL->FrameStats().skippedOperations, 0u);
    // The texts declare the engine's vertex locations: the source reflection takes them.
    for (const std::string& line : log.Texts())
      EXPECT_EQ(line.find("source reflection failed"), std::string::npos) << line;

    const std::vector<uint8_t> pixels = Read(mColour, PixelFormat::RGBA8888);
    ASSERT_EQ(pixels.size(), size_t(kSize * kSize * 4));
    const auto at = [&](uint32_t x, uint32_t y, int k) { return float(pixels[(y * kSize + x) * 4 + k]) / 255.0f; };
    const auto expectColour = [&](uint32_t x, uint32_t y, const float (&rgb)[3], float tolerance, const char* what) {
      for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(at(x, y, k), rgb[k], tolerance) << what << " at " << x << "," << y << " channel " << k;
    };

    // Nothing drawn: the sky cube along the view ray (its -Z face), else the clear left alone.
    for (uint32_t x : {0u, 20u, 63u})
      for (uint32_t y : {40u, 63u}) {
        ASSERT_FALSE(Cast(x, y).box || Cast(x, y).floor);
        expectColour(x, y, c.skyPixels, 2.5f / 255.0f, "sky");
      }

    // Near the camera, before the fog starts and away from the box: the floor as drawn.
    for (uint32_t x : {5u, 32u, 58u}) {
      ASSERT_LT(Cast(x, 2).distance, kFogStart);
      expectColour(x, 2, kFloor, 2.5f / 255.0f, "open floor");
    }
    // The box's face, one above the floor and in front of the fog: untouched too.
    ASSERT_TRUE(Cast(32, 40).box);
    expectColour(32, 40, kBox, 2.5f / 255.0f, "box face");

    // Far floor, away from the box: mixed towards the fog colour by its distance.
    for (auto [x, y] : {std::pair{6u, 25u}, std::pair{58u, 27u}, std::pair{10u, 29u}}) {
      const Hit h = Cast(x, y);
      ASSERT_TRUE(h.floor);
      const float f = c.fog ? Fog(c.viewDepth ? h.depth : h.distance) : 0.0f;
      ASSERT_TRUE(!c.fog || f > 0.3f);
      // Under water the tint ripples with the time and the point's x.
      const float ripple = c.underWater ? 0.95f + 0.05f * std::sin(s.totalTime * 2.0f + h.worldX) : 1.0f;
      float expected[3];
      for (int k = 0; k < 3; ++k) expected[k] = kFloor[k] * (1 - f) + c.fogColour[k] * ripple * f;
      expectColour(x, y, expected, 4.0f / 255.0f, "far floor");
    }

    // The crease where the box stands on the floor is darker than open floor at the same
    // distance (no fog there), on the floor in front of it and on the face just above it.
    const uint32_t creaseFloor = 17, creaseFace = 18;
    ASSERT_TRUE(Cast(32, creaseFloor).floor && Cast(32, creaseFace).box);
    ASSERT_LT(Cast(3, creaseFloor).distance, kFogStart);
    const float openFloor = at(3, creaseFloor, 0), floorInCrease = at(32, creaseFloor, 0);
    EXPECT_NEAR(openFloor, kFloor[0], 4.0f / 255.0f);
    EXPECT_GT(floorInCrease, openFloor * 0.5f);
    EXPECT_LT(floorInCrease, openFloor * 0.9f) << "floor in the crease " << floorInCrease << ", open " << openFloor;
    EXPECT_LT(at(32, creaseFace, 0), at(32, 40, 0) * 0.9f)
        << "face at the crease " << at(32, creaseFace, 0) << ", above " << at(32, 40, 0);
    // Occlusion darkens; it does not tint.
    EXPECT_NEAR(at(32, creaseFloor, 1), floorInCrease, 2.5f / 255.0f);
  }
}

// The sky colour along d: the face of its major axis (+X, -X, +Y, -Y, +Z, -Z).
std::array<float, 3> SkyAlong(double x, double y, double z)
{
  const double ax = std::abs(x), ay = std::abs(y), az = std::abs(z);
  const int face = ax >= ay && ax >= az ? (x > 0 ? 0 : 1) : ay >= az ? (y > 0 ? 2 : 3) : (z > 0 ? 4 : 5);
  return {kSkyFaces[face][0] / 255.0f, kSkyFaces[face][1] / 255.0f, kSkyFaces[face][2] / 255.0f};
}

// The cosine-weighted mean of the sky over the hemisphere around the axis `face`, finely
// integrated over solid angle.
std::array<float, 3> Irradiance(int face)
{
  const int axis = face / 2;
  const double sign = face % 2 ? -1.0 : 1.0;
  std::array<double, 3> sum{};
  double weight = 0.0;
  constexpr int kSteps = 256;
  for (int i = 0; i < kSteps; ++i)
    for (int j = 0; j < 2 * kSteps; ++j) {
      const double theta = (i + 0.5) / kSteps * 1.5707963267948966, phi = (j + 0.5) / kSteps * 3.141592653589793;
      const double t[3] = {std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)};
      double d[3];
      d[axis] = sign * t[2], d[(axis + 1) % 3] = t[0], d[(axis + 2) % 3] = t[1];
      const double w = std::cos(theta) * std::sin(theta);
      const std::array<float, 3> c = SkyAlong(d[0], d[1], d[2]);
      for (int k = 0; k < 3; ++k) sum[k] += c[k] * w;
      weight += w;
    }
  return {float(sum[0] / weight), float(sum[1] / weight), float(sum[2] / weight)};
}

// The render statistics of a GL frame say what its recording holds: its draws, their
// vertices and instances, and one replay; the frames before it count for nothing.
TEST_F(SceneGLTest, RenderStatsCountTheDrawsTheRecordedFrameHolds)
{
  CreateScene();
  ASSERT_FALSE(HasFatalFailure());
  mViewProj = TMatrix4<float>::Perspective(60.0f, 1.0f, kNear, kFar);
  const auto record = [&] {
    Pre().SetViewport({0, 0, int32_t(kSize), int32_t(kSize)});
    Pre().SetRenderTarget(&mTarget);
    const ClearValue values[] = {MakeDepthClearValue(1.0f), MakeColorClearValue(0.0f, 0.0f, 0.0f, 1.0f)};
    EXPECT_TRUE(Pre().ClearTarget(
        &mTarget, uint64_t(RTAttachmentFlags::Color0) | uint64_t(RTAttachmentFlags::DepthAndStencil), values));
    const bool drawn = RecordDraws();
    Pre().SetRenderTarget(nullptr);
    return drawn;
  };
  // The effect's pipeline becomes ready over the first frames, which draw and count too.
  bool drawn = false;
  for (int frame = 0; frame < 12 && !drawn; ++frame) {
    drawn = record();
    ASSERT_TRUE(Replay());
  }
  ASSERT_TRUE(drawn);

  RenderStats& stats = Pre().GetRenderStats();
  stats.Reset();
  struct ResetAtEnd
  {
    RenderStats& stats;
    ~ResetAtEnd() { stats.Reset(); }
  } resetAtEnd{stats};
  BackendBaseDiagnostics diag(*mGL);
  stats.SetEnabled(true);
  for (int frame = 0; frame < 2; ++frame) {
    SCOPED_TRACE(frame);
    stats.BeginFrame(diag);
    ASSERT_TRUE(record());
    const FrameRecording& recording = Pre().GetRecorder().GetFrameState().mRecording;
    uint64_t draws = 0, vertices = 0, instances = 0;
    for (size_t d = 0; d < recording.mDrawsInUse; ++d)
      for (uint32_t r = 0; r < recording.mDraws[d].rangeCount; ++r) {
        ++draws;
        vertices += recording.mDraws[d].ranges[r].count;
        instances += std::max(recording.mDraws[d].ranges[r].instanceCount, 1u);
      }
    ASSERT_EQ(draws, 2u);
    ASSERT_TRUE(Replay());
    stats.PublishFrame(diag);
    const std::shared_ptr<const RenderStatsSnapshot> s = stats.GetSnapshot();
    EXPECT_EQ(s->drawCalls, draws);
    EXPECT_EQ(s->vertices, vertices);
    EXPECT_EQ(s->instances, instances);
    EXPECT_EQ(s->replayAttempts, 1u);
    EXPECT_EQ(s->replayFailures, 0u);
  }
}

// The environment bake on GL from the built-in texts: the BRDF table, then one cube face a
// frame into the irradiance and prefiltered cubes, read back against their integrals.
TEST_F(SceneGLTest, TheSkyBakeConvolvesTheCubeFromTheBuiltinTexts)
{
  std::vector<uint8_t> faces;
  for (const auto& face : kSkyFaces)
    for (int i = 0; i < 64; ++i) faces.insert(faces.end(), {face[0], face[1], face[2], 255});
  const ResourceHandle cube = MakeTexture(TextureType::TextureCube, PixelFormat::RGBA8888, 6, faces, "sky", 8);
  ASSERT_TRUE(Replay());
  EnvironmentLighting lighting(BackendType::GL, &Pre(), &ShaderFileLoader::Get());
  ASSERT_TRUE(lighting.SetSkyCubemap(cube, false));
  SkyBox* sky = lighting.GetSkyBox();
  ASSERT_NE(sky, nullptr);
  for (int frame = 0; frame < 60 && !sky->GetPublishedIrradiance().IsValid(); ++frame) {
    lighting.Update();
    ASSERT_TRUE(Replay());
  }
  ASSERT_TRUE(sky->GetPublishedIrradiance().IsValid());
  EXPECT_EQ(sky->GetFaceCounter(), kSkyFaceCount);
  EXPECT_EQ(mGL->FrameStats().skippedOperations, 0u);
  for (const std::string& line : log.Texts())
    EXPECT_EQ(line.find("source reflection failed"), std::string::npos) << line;

  // Each face's centre texel looks straight along its axis.
  const auto centre = [](const std::vector<float>& texels, uint32_t size, int face, int k) {
    return texels[((size_t(face) * size + size / 2) * size + size / 2) * 4 + size_t(k)];
  };
  const auto asFloats = [](const std::vector<uint8_t>& bytes) {
    std::vector<float> f(bytes.size() / 4);
    std::memcpy(f.data(), bytes.data(), f.size() * 4);
    return f;
  };
  const std::vector<float> irradiance = asFloats(Read(sky->GetPublishedIrradiance(), PixelFormat::RGBA32f));
  const std::vector<float> sharp = asFloats(Read(sky->GetPublishedPrefilter(), PixelFormat::RGBA32f));
  ASSERT_EQ(irradiance.size(), size_t(6 * kSkyIrradianceSize * kSkyIrradianceSize * 4));
  ASSERT_EQ(sharp.size(), size_t(6 * kSkyPrefilterSize * kSkyPrefilterSize * 4));
  for (int face = 0; face < 6; ++face) {
    const std::array<float, 3> expected = Irradiance(face);
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(centre(irradiance, kSkyIrradianceSize, face, k), expected[k], 0.02f) << "face " << face << " " << k;
      // Roughness 0: the sky itself along the texel's direction.
      EXPECT_NEAR(centre(sharp, kSkyPrefilterSize, face, k), kSkyFaces[face][k] / 255.0f, 0.01f)
          << "face " << face << " " << k;
    }
  }

  // The BRDF table at the smoothest row: no spread, so scale and bias are the Fresnel split
  // at n.v itself, 1 - (1 - n.v)^5 and (1 - n.v)^5.
  ASSERT_TRUE(lighting.GetBakedLookupTexture().IsValid());
  const std::vector<float> table = asFloats(Read(lighting.GetBakedLookupTexture(), PixelFormat::RGBA32f));
  ASSERT_EQ(table.size(), size_t(512 * 512 * 4));
  for (uint32_t x : {51u, 256u, 500u}) {
    const float nv = (float(x) + 0.5f) / 512.0f, fresnel = std::pow(1.0f - nv, 5.0f);
    EXPECT_NEAR(table[x * 4 + 0], 1.0f - fresnel, 0.01f) << "n.v " << nv;
    EXPECT_NEAR(table[x * 4 + 1], fresnel, 0.01f) << "n.v " << nv;
  }
}

} // namespace
} // namespace ke::render
