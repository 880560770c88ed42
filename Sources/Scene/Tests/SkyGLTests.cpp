// The procedural sky on the GL backend (llvmpipe under EGL surfaceless): the pass bakes
// its cubes with a procedural material that writes each direction as a colour, then draws
// the sky with a display material sampling the shown cube; the screenshot matches the
// directions through its pixels within a tolerance. Skips when there is no GL.
#include "SceneTestUtil.h"

#include "Render/PreRender/Resources/Textures/Tests/GLResourceFixture.h"

#include "Core/Asset/AssetSource.h"
#include "Core/AssetImage/AssetImage.h"
#include "Core/Asset/Assets.h"
#include "Core/File/FileStream.h"
#include "Core/Log/KELog.h"
#include "Render/PreRender/RenderFrameInput.h"
#include "Render/PreRender/Resources/Material.h"
#include "Render/PreRender/Resources/SkyAsset.h"
#include "Render/PreRender/Resources/Textures/SkyboxTexture.h"
#include "Render/PreRender/Scene/ShaderFileLoader.h"
#include "Scene/SkyRenderPass.h"

#include <atomic>
#include <cmath>
#include <filesystem>
#include <unistd.h>

namespace ke::scene::test {
namespace {

constexpr uint32_t kSize = 32;
// The focal length is 1 / tan(45 degrees) = 1. It has to agree with the 90 degrees given to
// Perspective, or the expected directions drift from the drawn ones towards the edges.
constexpr float kFocal = 1.0f; // 90 degrees field of view

// The direction is the cube's own corner position, taken before the face matrix is applied. The
// baked colour therefore depends on the world direction alone, and a wrong face matrix puts
// colours in the wrong place.
const char* kBakeVertex = R"(
in vec3 v_position0;
uniform mat4 cubeFaceView;
out vec3 direction;
void main() { direction = v_position0; gl_Position = cubeFaceView * vec4(v_position0, 1.0); }
)";
// Maps each component from -1..1 to 0..1, so that an 8-bit target can hold it: straight ahead, (0,
// 0, -1), becomes (0.5, 0.5, 0).
const char* kBakeFragment = R"(
in vec3 direction;
out vec4 outColor;
void main() { outColor = vec4(normalize(direction) * 0.5 + 0.5, 1.0); }
)";
const char* kDisplayVertex = R"(
in vec3 v_position0;
uniform mat4 h_modelViewProjPersp;
out vec3 direction;
void main() { direction = v_position0; gl_Position = h_modelViewProjPersp * vec4(v_position0, 1.0); }
)";
const char* kDisplayFragment = R"(
in vec3 direction;
uniform samplerCube skyboxTex;
out vec4 outColor;
void main() { outColor = texture(skyboxTex, direction); }
)";

class SkyGLTest : public render::test::GLResourceTest
{
protected:
  static void SetUpTestSuite() { EnsureSceneTypes(); }
  void SetUp() override
  {
    GLResourceTest::SetUp();
    // A skip or fatal failure inside the base SetUp only returns from that function, so it has to
    // be checked here before the renderer is touched.
    if (IsSkipped() || HasFatalFailure()) return;
    Pre().InitDrawState();
    // Process id and counter together give each test a folder of its own, also when several test
    // processes run at once.
    static std::atomic<int> counter{0};
    const auto base = std::filesystem::temp_directory_path() /
                      ("ke_sky_gl_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base);
    root = base.generic_string() + "/";
    GetSkyBakeOptions() = {};
  }
  void TearDown() override
  {
    // The order matters: the pass and the target handles go while the renderer still exists, the
    // asset sources go before the folder they read from, and the base class shuts down last.
    pass.reset();
    colour = target.handle = render::ResourceHandle();
    Pre().viewStack.back().assign(1, studio::ViewRecord{});
    Assets::Get().RemoveAllSources();
    std::error_code ec;
    // root is still empty when SetUp stopped early. The error code form keeps a failed delete from
    // throwing out of TearDown.
    if (!root.empty()) std::filesystem::remove_all(root, ec);
    GLResourceTest::TearDown();
  }
  void Write(const std::string& name, const std::string& bytes, const Guid& id, uint16_t type) const
  {
    // A failed ASSERT here only leaves Write. The calling test goes on and fails later, when the
    // asset is not found.
    ASSERT_TRUE(FileStream::WriteFile(FilePath(root + name), bytes)) << name;
    // The sidecar next to the file carries the id and type by which links and FindAssetById reach
    // it.
    AssetSidecar sidecar;
    sidecar.mId = id;
    sidecar.mFile = name;
    sidecar.mType = type;
    ASSERT_TRUE(sidecar.WriteFile(root + name + ".qva", false, false));
  }
  static std::string Link(const Guid& id, const char* type)
  {
    return "<id>" + id.ToString() + "</id><type>" + type + "</type>";
  }
  // An effect over two shader texts and a material of it.
  Guid Material(const std::string& stem, const char* vertex, const char* fragment, const std::string& uniforms = "")
  {
    // Four assets in a chain: the material links the effect and the effect links both shaders. The
    // returned id is the material's, the one a sky asset links to.
    const Guid vs = Guid::Generate(), fs = Guid::Generate(), fx = Guid::Generate(), mat = Guid::Generate();
    Write(stem + ".vert", vertex, vs, KETYPE_ShaderFile);
    Write(stem + ".frag", fragment, fs, KETYPE_ShaderFile);
    Write(stem + ".keEffect",
          "<kelvane type=\"Effect\"><shaderFiles><p><key>Vertex</key><val>" + Link(vs, "ShaderFile") +
              "</val></p><p><key>Fragment</key><val>" + Link(fs, "ShaderFile") +
              "</val></p></shaderFiles><attachmentMask><v>Color0</v></attachmentMask></kelvane>",
          fx, KETYPE_Effect);
    Write(stem + ".keMaterial",
          "<kelvane type=\"Material\"><effect>" + Link(fx, "Effect") + "</effect>" + uniforms + "</kelvane>", mat,
          KETYPE_Material);
    return mat;
  }

  std::string root;
  std::unique_ptr<SkyRenderPass> pass = std::make_unique<SkyRenderPass>();
  render::ResourceHandle colour;
  render::RenderTargetInfo target;
};

TEST_F(SkyGLTest, BakedSkyMatchesItsDirectionsOnScreen)
{
  const Guid bake = Material("Bake", kBakeVertex, kBakeFragment);
  const Guid display = Material("Display", kDisplayVertex, kDisplayFragment);
  const Guid skyId = Guid::Generate();
  Write("Sky.keSkyAsset",
        "<kelvane type=\"SkyAsset\"><material>" + Link(display, "Material") + "</material><proceduralMaterial>" +
            Link(bake, "Material") + "</proceduralMaterial><bakeResolution>64</bakeResolution></kelvane>",
        skyId, KETYPE_SkyAsset);
  // The files have to be on disk before the source is added, since the sky is looked up by its id
  // straight after.
  ASSERT_NE(Assets::Get().AddSource(root, "App Data", false, false, true, true), nullptr);
  ASSERT_TRUE(pass->SetAsset(Assets::Get().FindAssetById(skyId)));

  ASSERT_TRUE(MakeColourTarget(kSize, "sky screen", colour, target));

  const TMatrix4<float> view = TMatrix4<float>::LookAt({0, 0, 0}, {0, 0, -1}, {0, 1, 0});
  const TMatrix4<float> proj = TMatrix4<float>::Perspective(90.0f, 1.0f, 0.1f, 10.0f);
  // Until the pipelines exist draws record nothing; a complete sky reports 0.
  for (int frame = 0; frame < 60 && !(KELog::GetValue(SkyRenderPass::kPendingValue, 1.0f) == 0.0f && frame > 10);
       ++frame) {
    // At least 11 and at most 60 frames run. The minimum keeps a 0 that is already among the log
    // values from ending the loop before the sky is baked.
    Pre().viewStack.back().assign(1, studio::ViewRecord{});
    Pre().viewStack.back()[0].viewportWidth = kSize;
    Pre().viewStack.back()[0].viewportHeight = kSize;
    Pre().viewStack.back()[0].viewProjPersp = view * proj;
    Pre().currentView = 0;
    Pre().SetRenderTarget(&target);
    // Magenta cannot pass for sky here: looking along -Z the blue channel stays between 0 and
    // about 54, while the clear colour has 255.
    const render::ClearValue clear[] = {render::MakeColorClearValue(1.0f, 0.0f, 1.0f, 1.0f)};
    EXPECT_TRUE(Pre().ClearTarget(&target, uint64_t(render::RTAttachmentFlags::Color0), clear));
    pass->Render();
    Pre().SetRenderTarget(nullptr);
    ASSERT_TRUE(Replay());
  }
  // Tells a finished sky from a loop that merely ran out of frames, before any pixel is compared.
  ASSERT_EQ(KELog::GetValue(SkyRenderPass::kPendingValue, 1.0f), 0.0f);
  ASSERT_NE(pass->toTarget, nullptr);

  const std::vector<uint8_t> pixels = Read(colour, PixelFormat::RGBA8888);
  ASSERT_EQ(pixels.size(), size_t(kSize * kSize * 4));
  int worst = 0;
  for (uint32_t y = 0; y < kSize; ++y)
    for (uint32_t x = 0; x < kSize; ++x) {
      const float nx = (float(x) + 0.5f) / float(kSize) * 2.0f - 1.0f;
      // Row 0 is the bottom of the picture, so y is not flipped. The half pixel aims at the pixel
      // centre: for index 0 this gives 0.5 / 32 * 2 - 1 = -0.96875.
      const float ny = (float(y) + 0.5f) / float(kSize) * 2.0f - 1.0f;
      const float l = std::sqrt(nx * nx / (kFocal * kFocal) + ny * ny / (kFocal * kFocal) + 1.0f);
      const float dir[3] = {nx / kFocal / l, ny / kFocal / l, -1.0f / l};
      for (int c = 0; c < 3; ++c) {
        // The same mapping as the bake shader, in 8 bits. For pixel (0, 0) the length is about
        // 1.696 and the direction (-0.571, -0.571, -0.590), so the colour expected is (55, 55,
        // 52).
        const int expected = int(std::lround((dir[c] * 0.5f + 0.5f) * 255.0f));
        worst = std::max(worst, std::abs(int(pixels[(y * kSize + x) * 4 + c]) - expected));
      }
    }
  // The sky passes through a 64-texel cube, filtering and 8-bit rounding, so an exact match cannot
  // be asked for.
  EXPECT_LE(worst, 3) << "largest channel difference against the directions";
}

// The shipped default sky (a copy of its files: tests leave the checkout alone) through a
// client scene's render: found by its fixed id, its dome image converted and shown.
TEST_F(SkyGLTest, ShippedDefaultSkyShowsInAClientScene)
{
  const std::string data = std::string(KE_SOURCE_ROOT) + "/Data/";
  for (const char* folder : {"Textures/skybox", "Materials/Sky", "Shaders/Sky", "Shaders/Include"}) {
    // The folder names are nested, and copy does not create missing parents.
    std::filesystem::create_directories(root + folder);
    std::filesystem::copy(data + folder, root + folder, std::filesystem::copy_options::recursive);
  }
  InstallAssetImageResources(); // the image decoder, as start-up installs it
  ASSERT_NE(Assets::Get().AddSource(root, "App Data", false, false, true, false), nullptr);
  // As video start-up points the shader includes at the data folder's shaders.
  auto& loader = render::ShaderFileLoader::Get();
  const std::vector<FilePath> includes = loader.GetIncludeDirectories();
  loader.SetIncludeDirectories({FilePath(root + "Shaders")});
  // A destructor puts the include folders back even when an ASSERT leaves the test early. It holds
  // only a reference to the saved list, which is declared earlier and so outlives it.
  struct Restore
  {
    render::ShaderFileLoader& loader;
    const std::vector<FilePath>& includes;
    ~Restore() { loader.SetIncludeDirectories(includes); }
  } restore{loader, includes};
  ScenePtr scene = MakeScene("ClientScene");

  ASSERT_TRUE(MakeColourTarget(kSize, "sky screen", colour, target));

  // Looking at the horizon: the lower half of the view below it.
  const TMatrix4<float> view = TMatrix4<float>::LookAt({0, 0, 0}, {0, 0, -1}, {0, 1, 0});
  const TMatrix4<float> proj = TMatrix4<float>::Perspective(90.0f, 1.0f, 0.1f, 10.0f);
  for (int frame = 0; frame < 30; ++frame) {
    Pre().viewStack.back().assign(1, studio::ViewRecord{});
    auto& v = Pre().viewStack.back()[0];
    v.viewportWidth = v.viewportHeight = kSize;
    // The camera sits at the origin, so the matrix with and the one without its translation are
    // the same.
    v.viewProjPersp = v.viewRotProjPersp = view * proj;
    Pre().currentView = 0;
    Pre().SetRenderTarget(&target);
    const render::ClearValue clear[] = {render::MakeColorClearValue(1.0f, 0.0f, 1.0f, 1.0f)};
    EXPECT_TRUE(Pre().ClearTarget(&target, uint64_t(render::RTAttachmentFlags::Color0), clear));
    scene->RenderScene(0);
    Pre().SetRenderTarget(nullptr);
    ASSERT_TRUE(Replay());
  }
  ASSERT_TRUE(scene->IsSkyShown());
  ASSERT_TRUE(scene->GetSkyAsset());
  EXPECT_EQ(scene->GetSkyAsset()->mId, Scene::kDefaultSkyAssetId);
  EXPECT_EQ(KELog::GetValue(SkyRenderPass::kPendingValue, 1.0f), 0.0f);

  const std::vector<uint8_t> pixels = Read(colour, PixelFormat::RGBA8888);
  ASSERT_EQ(pixels.size(), size_t(kSize * kSize * 4));
  int cleared = 0, black = 0;
  for (uint32_t p = 0; p < kSize * kSize; ++p) {
    const uint8_t* c = &pixels[p * 4];
    if (c[0] == 255 && c[1] == 0 && c[2] == 255) ++cleared;
    if (c[0] + c[1] + c[2] == 0) ++black;
  }
  EXPECT_EQ(cleared, 0) << "the sky covers the view";
  // The clear colour being gone only proves that something was drawn. A sky without its image
  // could come out black, so at least one pixel must not be.
  EXPECT_LT(black, int(kSize * kSize)) << "the image reached the cube";
  // The dome's gradient from the horizon up: the view's top and bottom rows differ.
  const uint8_t* top = &pixels[((kSize - 1) * kSize + kSize / 2) * 4];
  // The middle pixel of row 0, the lowest row; top is the same column in row 31.
  const uint8_t* bottom = &pixels[kSize / 2 * 4];
  EXPECT_GT(std::abs(int(top[0]) - int(bottom[0])) + std::abs(int(top[1]) - int(bottom[1])) +
                std::abs(int(top[2]) - int(bottom[2])),
            20);
}

} // namespace
} // namespace ke::scene::test
