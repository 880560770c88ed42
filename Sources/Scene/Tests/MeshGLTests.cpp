// Meshes on the GL backend (llvmpipe under EGL surfaceless) into an RGBA8888 target, their
// pixels read back in the vertex colour: one built through its script-facing builder,
// uploaded and drawn through the pre-render, and a client scene's mesh rendered through
// RenderScene, on its own and then from its static batch. Skips when there is no GL.
#include "SceneTestUtil.h"

#include "Render/PreRender/Resources/Textures/Tests/GLResourceFixture.h"

#include "Core/Asset/AssetSource.h"
#include "Core/Asset/Assets.h"
#include "Core/File/FileStream.h"
#include "Render/PreRender/RenderFrameInput.h"
#include "Render/PreRender/Resources/Material.h"
#include "Render/PreRender/Resources/VertexBuffer.h"
#include "Render/PreRender/Scene/ShaderFileLoader.h"
#include "Scene/Shape.h"

#include <atomic>
#include <filesystem>
#include <unistd.h>

namespace ke::scene::test {
namespace {

// With a 16-pixel side the tests that sample pixels look at indices 0, 136 and 255. Index 136 is
// 16*16/2 + 16/2, which is pixel (8, 8) near the middle, and the other two are opposite corners.
constexpr uint32_t kSize = 16;

// Passes the vertex colour through unlit, so a covered pixel should hold the vertex bytes exactly.
// Positions are given in clip space, which works as long as the matrix handed to the draw leaves
// them unchanged.
const char* kVertex = R"(
in vec3 v_position0;
in vec4 v_color0;
uniform mat4 h_modelViewProjPersp;
out vec4 colour;
void main() { colour = v_color0; gl_Position = h_modelViewProjPersp * vec4(v_position0, 1.0); }
)";
const char* kFragment = R"(
in vec4 colour;
out vec4 outColor;
void main() { outColor = colour; }
)";

// Keeps the scene objects and GL handles as members so that TearDown can release them even when an
// ASSERT ends a test early. The asset directory belongs to one test, because each test gets a
// fresh fixture.
class MeshGLTest : public render::test::GLResourceTest
{
protected:
  // Runs before the first fixture is constructed, which matters because the scene member is
  // already built by MakeScene in its initialiser, ahead of SetUp.
  static void SetUpTestSuite() { EnsureSceneTypes(); }
  void SetUp() override
  {
    GLResourceTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // tested here before Pre() is used. Leaving early keeps root empty, which TearDown checks.
    if (IsSkipped() || HasFatalFailure()) return;
    Pre().InitDrawState();
    static std::atomic<int> counter{0};
    // The process id separates test binaries running at the same time and the counter separates
    // tests within one process. Process 1234 would use ke_mesh_gl_1234_0, then ke_mesh_gl_1234_1.
    const auto base = std::filesystem::temp_directory_path() /
                      ("ke_mesh_gl_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    // Process ids are reused, so a directory of the same name may remain from a run that ended
    // before its TearDown.
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base);
    // The trailing slash is needed because Write forms its paths by plain concatenation of root
    // and name.
    root = base.generic_string() + "/";
  }
  void TearDown() override
  {
    // The object, the material and the handles are given up before the base TearDown at the end.
    // The scene itself lives on until the fixture is destroyed.
    if (object) scene->DestroyObject(object.get());
    material.reset();
    colour = target.handle = render::ResourceHandle();
    // The frame loops reset the view record at the start of a frame, so the last frame's record is
    // still in place here and is replaced before the base tears down.
    Pre().viewStack.back().assign(1, studio::ViewRecord{});
    Assets::Get().RemoveAllSources();
    // With an error_code, remove_all reports a filesystem error through ec instead of throwing, so
    // a failed cleanup does not fail the test.
    std::error_code ec;
    if (!root.empty()) std::filesystem::remove_all(root, ec);
    GLResourceTest::TearDown();
  }
  // Stores a file and the sidecar that ties it to its id and type; the links between assets name
  // ids, not files. An ASSERT here leaves this helper only, so callers look at HasFatalFailure
  // afterwards.
  void Write(const std::string& name, const std::string& bytes, const Guid& id, uint16_t type) const
  {
    ASSERT_TRUE(FileStream::WriteFile(FilePath(root + name), bytes)) << name;
    AssetSidecar sidecar;
    sidecar.mId = id;
    sidecar.mFile = name;
    sidecar.mType = type;
    // The sidecar's name is the full file name plus the suffix, for example Mesh.vert.qva beside
    // Mesh.vert.
    ASSERT_TRUE(sidecar.WriteFile(root + name + ".qva", false, false));
  }
  static std::string Link(const Guid& id, const char* type)
  {
    return "<id>" + id.ToString() + "</id><type>" + type + "</type>";
  }

  // The effect and material over the two shader texts, in a source of their own; the material's id.
  void WriteMaterial(Guid& mat, const char* vertex = kVertex, const char* fragment = kFragment)
  {
    // The ids are chosen before anything is written because the effect's text links to both
    // shaders and the material's text links to the effect.
    const Guid vs = Guid::Generate(), fs = Guid::Generate(), fx = Guid::Generate();
    mat = Guid::Generate();
    Write("Mesh.vert", vertex, vs, KETYPE_ShaderFile);
    Write("Mesh.frag", fragment, fs, KETYPE_ShaderFile);
    // The shader map is keyed by stage name, and the attachment mask names Color0, the same
    // attachment that the tests clear and read back.
    Write("Mesh.keEffect",
          "<kelvane type=\"Effect\"><shaderFiles><p><key>Vertex</key><val>" + Link(vs, "ShaderFile") +
              "</val></p><p><key>Fragment</key><val>" + Link(fs, "ShaderFile") +
              "</val></p></shaderFiles><attachmentMask><v>Color0</v></attachmentMask></kelvane>",
          fx, KETYPE_Effect);
    Write("Mesh.keMaterial", "<kelvane type=\"Material\"><effect>" + Link(fx, "Effect") + "</effect></kelvane>",
          mat, KETYPE_Material);
    // The source is added last, when the four files and their four sidecars are on disk, so it is
    // never given a half-written directory.
    ASSERT_NE(Assets::Get().AddSource(root, "App Data", false, false, true, true), nullptr);
  }
  // The RGBA8888 colour texture and its target, kSize square.
  void MakeTarget(uint32_t size = kSize)
  {
    ASSERT_TRUE(MakeColourTarget(size, "mesh colour", colour, target));
  }

  std::string root;
  // Declared before object and material, so it is destroyed after them.
  ScenePtr scene = MakeScene("ClientScene");
  Object::Ref object;
  std::shared_ptr<render::Material> material;
  render::ResourceHandle colour;
  render::RenderTargetInfo target;
};

TEST_F(MeshGLTest, UploadedFanDrawsInItsVertexColour)
{
  Guid mat;
  WriteMaterial(mat);
  if (HasFatalFailure()) return;

  object = scene->CreateObject(nullptr, "quad");
  auto mesh = std::static_pointer_cast<Mesh>(object->AddMesh());
  // The material is assigned as a link to the asset's id. GetMaterial then resolves it, and the
  // fixture keeps the result so that TearDown can drop it.
  mesh->mMaterial = AssetLink(Assets::Get().FindAssetById(mat));
  material = mesh->GetMaterial();
  ASSERT_TRUE(material);
  ASSERT_NE(material->GetEffect(), nullptr);
  // A fan over the clip-space square: four vertices, no indices.
  mesh->SetTopology(render::PrimitiveTopology::TriangleFan);
  // The corners run round the square in order, so the fan gives triangles (0, 1, 2) and (0, 2, 3),
  // which together cover the whole target. Equal colours at the corners leave nothing to
  // interpolate.
  for (auto [x, y] : {std::pair{-1.0f, -1.0f}, {1.0f, -1.0f}, {1.0f, 1.0f}, {-1.0f, 1.0f}})
    mesh->mGeometry.AddVertex({x, y, 0.0f}, Colorf{1.0f, 0.5f, 0.0f, 1.0f});
  // The vertices were added straight to mGeometry, so the mesh is told of the change before the
  // upload.
  mesh->MarkGeometryChanged();

  MakeTarget();
  if (HasFatalFailure()) return;

  bool drawn = false;
  // DrawVertexBuffer may return false while the effect is still compiling. The loop stops at the
  // first frame that draws, and 20 frames is the limit before the test fails.
  for (int frame = 0; frame < 20 && !drawn; ++frame) {
    // Upload runs again on later passes although the geometry has not changed, so it must also
    // return true when there is nothing new.
    ASSERT_TRUE(mesh->Upload());
    Pre().viewStack.back().assign(1, studio::ViewRecord{});
    Pre().currentView = 0;
    Pre().SetRenderTarget(&target);
    Pre().SetViewport({0, 0, int32_t(kSize), int32_t(kSize)});
    // Clearing to blue makes an uncovered pixel differ from the orange fan in both red and blue,
    // so a missing draw cannot pass. Clearing in every pass also stops an earlier frame from
    // showing through.
    const render::ClearValue clear[] = {render::MakeColorClearValue(0.0f, 0.0f, 1.0f, 1.0f)};
    EXPECT_TRUE(Pre().ClearTarget(&target, uint64_t(render::RTAttachmentFlags::Color0), clear));
    drawn = Pre().DrawVertexBuffer(*mesh->GetVertexBuffer(), material.get(), TMatrix4<float>());
    Pre().SetRenderTarget(nullptr);
    ASSERT_TRUE(Replay());
  }
  ASSERT_TRUE(drawn);
  // The mesh was given no indices, yet its buffer holds an index view: a fan of 4 vertices becomes
  // 4 - 2 = 2 triangles, or 6 indices.
  EXPECT_EQ(mesh->GetVertexBuffer()->indexView->elementCount, 6u);
  const std::vector<uint8_t> pixels = Read(colour, PixelFormat::RGBA8888);
  ASSERT_EQ(pixels.size(), size_t(kSize * kSize * 4));
  for (uint32_t p : {0u, kSize * kSize / 2 + kSize / 2, kSize * kSize - 1}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(pixels[p * 4 + 0], 255);
    // The vertex colour is stored as bytes by truncation: 0.5 * 255 = 127.5 becomes 127, not 128.
    EXPECT_EQ(pixels[p * 4 + 1], 127);
    EXPECT_EQ(pixels[p * 4 + 2], 0);
    EXPECT_EQ(pixels[p * 4 + 3], 255);
  }
}

TEST_F(MeshGLTest, AMeshDrawsAloneThenFromItsBatch)
{
  Guid mat;
  WriteMaterial(mat);
  if (HasFatalFailure()) return;

  object = scene->CreateObject(nullptr, "quad");
  auto mesh = std::static_pointer_cast<Mesh>(object->AddMesh());
  mesh->mMaterial = AssetLink(Assets::Get().FindAssetById(mat));
  material = mesh->GetMaterial();
  ASSERT_TRUE(material);
  for (auto [x, y] : {std::pair{-1.0f, -1.0f}, {1.0f, -1.0f}, {1.0f, 1.0f}, {-1.0f, 1.0f}})
    mesh->mGeometry.AddVertex({x, y, 0.0f}, Colorf{1.0f, 0.5f, 0.0f, 1.0f});
  // No topology is set here, so the mesh keeps its default, and the square is spelled out as two
  // indexed triangles.
  mesh->mGeometry.AddIndex(0, 1, 2);
  mesh->mGeometry.AddIndex(0, 2, 3);
  mesh->MarkGeometryChanged();
  // Hands the mesh to the scene once its geometry is ready. From here on the test calls neither
  // Upload nor DrawVertexBuffer itself; RenderScene has to do that work.
  ASSERT_TRUE(scene->OnMeshAdded(mesh));

  MakeTarget();
  if (HasFatalFailure()) return;

  // One complete frame, from a fresh view record to the replay. It returns Replay's result so that
  // the caller can assert on it, since an ASSERT inside a lambda that returns bool would not
  // compile.
  auto frame = [&] {
    Pre().viewStack.back().assign(1, studio::ViewRecord{});
    Pre().currentView = 0;
    Pre().SetRenderTarget(&target);
    Pre().SetViewport({0, 0, int32_t(kSize), int32_t(kSize)});
    const render::ClearValue clear[] = {render::MakeColorClearValue(0.0f, 0.0f, 1.0f, 1.0f)};
    EXPECT_TRUE(Pre().ClearTarget(&target, uint64_t(render::RTAttachmentFlags::Color0), clear));
    scene->RenderScene(0);
    Pre().SetRenderTarget(nullptr);
    return Replay();
  };
  // A failed ASSERT leaves this lambda but not the test, and the label tells which of the two
  // phases the failure belongs to.
  auto expectOrange = [&](const char* label) {
    SCOPED_TRACE(label);
    const std::vector<uint8_t> pixels = Read(colour, PixelFormat::RGBA8888);
    ASSERT_EQ(pixels.size(), size_t(kSize * kSize * 4));
    for (uint32_t p : {0u, kSize * kSize / 2 + kSize / 2, kSize * kSize - 1}) {
      SCOPED_TRACE(p);
      EXPECT_EQ(pixels[p * 4 + 0], 255);
      EXPECT_EQ(pixels[p * 4 + 1], 127);
      EXPECT_EQ(pixels[p * 4 + 2], 0);
    }
  };
  // The effect compiles over the first frames; the mesh waits 30 renders for its batch.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(frame());
  // After 20 renders the mesh is still short of the 30 it waits for, so the single draw must be
  // the mesh's own.
  ASSERT_EQ(scene->GetLastDraws().size(), 1u);
  EXPECT_EQ(scene->GetLastDraws()[0].mesh, mesh.get());
  expectOrange("alone");
  // These bring the total to 32 renders, past the wait of 30. The draw count must stay 1: the
  // batch replaces the mesh's own draw instead of adding to it.
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(frame());
  ASSERT_EQ(scene->GetLastDraws().size(), 1u);
  ASSERT_NE(scene->GetLastDraws()[0].batch, nullptr);
  // The 33rd frame is rendered after the batch was seen in the draw list, so the pixels read next
  // come from a batched draw.
  ASSERT_TRUE(frame());
  expectOrange("batched");
}

// A camera on +x looking along -x, orthographic: screen x is world -z, screen y world y;
// the shade is the normal's turn toward the camera, and faces turned away are dropped.
const char* kShadedVertex = R"(
in vec3 v_position0;
in vec4 v_color0;
in vec3 v_normal0;
uniform mat4 h_modelViewProjPersp;
out vec4 colour;
out float shade;
void main()
{
  shade = dot(normalize(v_normal0), vec3(1.0, 0.0, 0.0));
  colour = v_color0;
  gl_Position = vec4(-v_position0.z, v_position0.y, -0.5 * v_position0.x, 1.0);
}
)";
// A normal of (0.6, 0.8, 0) gives a shade of 0.6 and turns orange (1, 0.5, 0) into (0.6, 0.3, 0).
// A normal along -x gives -1 and is discarded, as is one exactly edge-on at 0.
const char* kShadedFragment = R"(
in vec4 colour;
in float shade;
out vec4 outColor;
void main()
{
  if (shade <= 0.0) discard;
  outColor = vec4(colour.rgb * shade, 1.0);
}
)";

TEST_F(MeshGLTest, ShapesDrawShadedAndWithinTheirBounds)
{
  // At 64 pixels across a clip range of 2, a pixel is 0.03125 wide, so the one-pixel tolerance
  // below is about 0.03 in world units.
  constexpr uint32_t kShot = 64;
  Guid mat;
  WriteMaterial(mat, kShadedVertex, kShadedFragment);
  if (HasFatalFailure()) return;
  MakeTarget(kShot);
  if (HasFatalFailure()) return;

  object = scene->CreateObject(nullptr, "shapes");
  auto mesh = std::static_pointer_cast<Mesh>(object->AddMesh());
  mesh->mMaterial = AssetLink(Assets::Get().FindAssetById(mat));
  material = mesh->GetMaterial();
  ASSERT_TRUE(material);

  // Draws one shape with the shared mesh and returns the pixels. ASSERT cannot be used in a lambda
  // returning a vector, so a failure returns an empty one, which the callers' size checks catch.
  auto draw = [&](const ShapePtr& shape) {
    // The mesh is reused, so the previous shape must go first; the box reaches 0.5 and would hide
    // the capsule's edge at 0.3.
    mesh->mGeometry.ResetGeometry();
    mesh->mGeometry.AddShapeGeometry(shape, Colorf{1.0f, 0.5f, 0.0f, 1.0f});
    mesh->MarkGeometryChanged();
    bool drawn = false;
    for (int frame = 0; frame < 20 && !drawn; ++frame) {
      if (!mesh->Upload()) return std::vector<uint8_t>();
      Pre().viewStack.back().assign(1, studio::ViewRecord{});
      Pre().currentView = 0;
      Pre().SetRenderTarget(&target);
      Pre().SetViewport({0, 0, int32_t(kShot), int32_t(kShot)});
      const render::ClearValue clear[] = {render::MakeColorClearValue(0.0f, 0.0f, 1.0f, 1.0f)};
      EXPECT_TRUE(Pre().ClearTarget(&target, uint64_t(render::RTAttachmentFlags::Color0), clear));
      drawn = Pre().DrawVertexBuffer(*mesh->GetVertexBuffer(), material.get(), TMatrix4<float>());
      Pre().SetRenderTarget(nullptr);
      if (!Replay()) return std::vector<uint8_t>();
    }
    EXPECT_TRUE(drawn);
    return Read(colour, PixelFormat::RGBA8888);
  };
  // The pointer refers into the caller's vector and is valid only while that vector lives. Pixel
  // (32, 32) starts at byte (32 * 64 + 32) * 4 = 8320.
  auto pixel = [&](const std::vector<uint8_t>& px, uint32_t x, uint32_t y) { return &px[(y * kShot + x) * 4]; };

  // The default box: its +x face, turned straight at the camera, in full colour.
  const std::vector<uint8_t> box = draw(std::make_shared<BoxShape>());
  ASSERT_EQ(box.size(), size_t(kShot * kShot * 4));
  const uint8_t* centre = pixel(box, kShot / 2, kShot / 2);
  EXPECT_NEAR(centre[0], 255, 1);
  EXPECT_NEAR(centre[1], 127, 1);
  EXPECT_NEAR(centre[2], 0, 1);
  // The box spans -0.5 to 0.5, which is pixels 16 to 48, so (2, 2) is well outside it.
  EXPECT_EQ(pixel(box, 2, 2)[2], 255) << "outside the box stays the clear colour";

  // A capsule along y: its silhouette fills its bounds (z within 0.3, y within 0.7).
  const std::vector<uint8_t> capsule = draw(std::make_shared<CapsuleShape>(
      TVector3<float>{0, -0.4f, 0}, TVector3<float>{0, 0.4f, 0}, 0.3f));
  ASSERT_EQ(capsule.size(), size_t(kShot * kShot * 4));
  // Maps clip -1..1 to 0..64: -0.3 gives 22.4 and 0.3 gives 41.6, while -0.7 gives 9.6 and 0.7
  // gives 54.4.
  auto toPixel = [&](float clip) { return (clip + 1.0f) * 0.5f * float(kShot); };
  const float loX = toPixel(-0.3f), hiX = toPixel(0.3f), loY = toPixel(-0.7f), hiY = toPixel(0.7f);
  // The limits start inverted, so an image with nothing drawn leaves them at 1e9 and fails the
  // checks below.
  float minX = 1e9f, maxX = -1e9f, minY = 1e9f, maxY = -1e9f;
  for (uint32_t y = 0; y < kShot; ++y)
    for (uint32_t x = 0; x < kShot; ++x) {
      const uint8_t* p = pixel(capsule, x, y);
      // Drawn pixels have blue 0, because the shape's colour has none. A rim pixel shaded almost
      // to black therefore still counts as part of the silhouette.
      if (p[2] == 255 && p[0] == 0) continue; // the clear colour
      minX = std::min(minX, float(x));
      // Adding 1 turns a pixel's index into its far edge: if the last column drawn is 41, the
      // extent is 42, to be compared with 41.6.
      maxX = std::max(maxX, float(x) + 1);
      minY = std::min(minY, float(y));
      maxY = std::max(maxY, float(y) + 1);
    }
  EXPECT_NEAR(minX, loX, 1.0f);
  EXPECT_NEAR(maxX, hiX, 1.0f);
  EXPECT_NEAR(minY, loY, 1.0f);
  EXPECT_NEAR(maxY, hiY, 1.0f);
}

} // namespace
} // namespace ke::scene::test
