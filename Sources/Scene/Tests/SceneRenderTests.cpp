// Scene rendering on the Null backend: culling through the mesh index, static batches
// after 30 renders within their limits, draw order by keys and material, a moved mesh
// leaving its batch at once, element counts of unbatched meshes, and the sky controls.
#include "SceneTestUtil.h"

#include "Core/Asset/Asset.h"
#include "Core/Log/KELog.h"
#include "Render/Backend/Common/Tests/RecordingFakes.h"
#include "Render/Backend/Null/BackendNull.h"
#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/Resources/Material.h"
#include "Render/PreRender/Resources/SkyAsset.h"
#include "Render/PreRender/Resources/VertexBuffer.h"
#include "Scene/MeshIndex.h"
#include "Scene/SkyRenderPass.h"
#include "Scene/Transform.h"

#include <gtest/gtest.h>

namespace ke::scene::test {
namespace {

using render::PrimitiveTopology;

// Wraps a resource made in memory as an asset with a fresh id. The type goes on both the asset and
// its shared resource, so the two have to agree.
template <typename T>
std::shared_ptr<Asset> SharedAsset(uint16_t type, std::shared_ptr<T> value)
{
  auto a = std::make_shared<Asset>();
  a->mId = Guid::Generate();
  a->mType = type;
  a->mResource.SetShared(std::move(value), type);
  return a;
}

// Runs a client scene against a Null backend connected to the process-wide PreRender. The scene is
// a member initializer, so it exists before SetUp connects the backend, and what SetUp changes in
// PreRender outlives the fixture unless TearDown undoes it.
class SceneRenderTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { EnsureSceneTypes(); }
  void SetUp() override
  {
    render::RenderDeviceSettings settings;
    settings.deviceKind = render::BackendType::Null;
    backend = std::make_unique<render::BackendNull>(settings);
    render::PreRender::Get().ConnectBackend(*backend);
    // The recorder's frame is opened on the fake backend, while PreRender is connected to the Null
    // one. If this fails, the test body is skipped but TearDown still runs.
    ASSERT_TRUE(render::test::BeginTestFrame(render::PreRender::Get().GetRecorder(), admission));
    // The identity view: the visible volume is the cube -1..1.
    render::PreRender::Get().viewStack.back().assign(1, studio::ViewRecord{});
    for (auto& m : materials) m = SharedAsset(render::Material::kType, std::make_shared<render::Material>());
  }
  void TearDown() override
  {
    // The scene is released while the recorder and backend are still in place. Disconnecting comes
    // before the backend member is destroyed, because PreRender was connected to that very object.
    scene.reset();
    render::PreRender::Get().GetRecorder().Reset();
    render::PreRender::Get().Disconnect();
  }
  // An indexed triangle mesh of `vertices` vertices around the object at (x, 0, 0).
  std::shared_ptr<Mesh> Add(float x, int material, uint32_t vertices = 3, uint16_t key = 16384)
  {
    auto o = scene->CreateObject(nullptr, "m" + std::to_string(objects.size()));
    o->mTransform->SetWorldPosition({x, 0, 0});
    auto mesh = std::static_pointer_cast<Mesh>(o->AddMesh());
    mesh->mMaterial = AssetLink(materials[size_t(material)]);
    mesh->mSortKey1 = key;
    // The positions repeat every six vertices and stay within 0.2 by 0.1, so the vertex count can
    // grow to a limit without changing where the mesh is seen. The indices stay at one triangle,
    // which is 3 elements whatever the count.
    for (uint32_t i = 0; i < vertices; ++i) mesh->mGeometry.AddVertex({0.1f * float(i % 3), 0.1f * float(i % 2), 0});
    mesh->mGeometry.AddIndex(0, 1, 2);
    mesh->MarkGeometryChanged();
    // Registered last, once position, material, key and geometry are set. An EXPECT is needed
    // because a fatal ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(scene->OnMeshAdded(mesh));
    objects.push_back(o);
    return mesh;
  }
  void Render(int times = 1)
  {
    for (int i = 0; i < times; ++i) scene->RenderScene(0);
  }
  // Counts the draws of the last render that came from a static batch; meshes drawn on their own
  // carry a null batch.
  size_t DrawnBatches() const
  {
    size_t n = 0;
    for (const auto& d : scene->GetLastDraws()) n += d.batch != nullptr;
    return n;
  }

  render::test::FakeBackend admission;
  std::unique_ptr<render::BackendNull> backend;
  ScenePtr scene = MakeScene("ClientScene");
  std::shared_ptr<Asset> materials[2];
  std::vector<Object::Ref> objects;
};

// a and b share material and key and so can merge; c differs in both and ends up in a batch of its
// own.
TEST_F(SceneRenderTest, SettledMeshesBatchSortedAndAMovedMeshLeavesAtOnce)
{
  auto a = Add(0, 0, 3, 200);
  auto b = Add(0.5f, 0, 3, 200);
  auto c = Add(-0.5f, 1, 3, 100);
  auto hidden = Add(5, 0, 3, 200); // outside the view

  // One render short of the 30 that form batches, so each of the three visible meshes still has
  // its own draw.
  Render(29);
  EXPECT_TRUE(scene->GetStaticBatches().empty());
  ASSERT_EQ(scene->GetLastDraws().size(), 3u);
  EXPECT_EQ(scene->GetLastDraws()[0].mesh, c.get()) << "the lower key first";
  EXPECT_EQ(KELog::GetValue("Scene Render/Visible Meshes", -1), 3.0f);
  EXPECT_EQ(hidden->mBatchEligibility, 0u) << "never visible";

  Render();
  ASSERT_EQ(scene->GetStaticBatches().size(), 2u);
  EXPECT_EQ(DrawnBatches(), 2u);
  EXPECT_EQ(scene->GetLastDraws()[0].sortKey1, 100);
  EXPECT_EQ(scene->GetLastDraws()[1].elementCount, 6u) << "a and b merged";
  EXPECT_EQ(a->mStaticBatch, b->mStaticBatch);
  EXPECT_EQ(KELog::GetValue("Scene Render/Batched Meshes", -1), 3.0f);

  // Shifted view (x from 0.6 on; flat meshes get half-unit bounds): only b is seen, and its batch draws a with it.
  auto& view = render::PreRender::Get().viewStack.back()[0];
  // With this offset a point is visible when x - 1.6 lies in -1..1, which is x from 0.6 to 2.6.
  // The mesh at 5 stays outside. The reference edits the live view, so the offset is set back to 0
  // before the later counts.
  view.eyeInv(3, 0) = -1.6f;
  Render();
  EXPECT_EQ(KELog::GetValue("Scene Render/Visible Meshes", -1), 1.0f);
  ASSERT_EQ(scene->GetLastDraws().size(), 1u);
  EXPECT_EQ(scene->GetLastDraws()[0].elementCount, 6u);
  view.eyeInv(3, 0) = 0;

  // The two checks after the move run without a render in between: the move itself takes a out and
  // restarts its count.
  a->GetObject()->mTransform->SetWorldPosition({0.25f, 0, 0});
  EXPECT_EQ(a->mStaticBatch, -1) << "out of the batch at once";
  EXPECT_EQ(a->mBatchEligibility, 0u);
  Render();
  EXPECT_EQ(scene->GetLastDraws().size(), 3u) << "two batches and a on its own";
  // The old batch is kept with b alone in it rather than being dissolved.
  EXPECT_EQ(scene->GetStaticBatches()[size_t(b->mStaticBatch)]->meshes.size(), 1u);

  // Together with the single render above this makes 30 since the move.
  Render(29);
  EXPECT_EQ(a->mStaticBatch, b->mStaticBatch) << "30 renders after the move a rejoins";
  // Unlike a move, a material change is noticed only while rendering. b then stays unbatched, as
  // it has to settle again.
  b->mMaterial = AssetLink(materials[1]);
  Render();
  EXPECT_EQ(b->mStaticBatch, -1) << "another material leaves at the next render";
}

// Thirty renders would be enough for each mesh here to settle, so those still at -1 were kept out
// by their size, topology or indices.
TEST_F(SceneRenderTest, BatchLimitsAndUnbatchedElementCounts)
{
  // The vertex limit is inclusive: 65536 vertices still batch, one more does not.
  auto big = Add(0, 0, 65536);
  auto tooBig = Add(0, 1, 65537);
  auto fan = Add(0, 0);
  fan->SetTopology(PrimitiveTopology::TriangleFan);
  fan->mGeometry.ResetGeometry();
  for (int i = 0; i < 5; ++i) fan->mGeometry.AddVertex({0.1f * float(i), 0.1f, 0});
  // Five fan indices give 5 - 2 = 3 triangles, counted as 9 elements in the draw.
  fan->mGeometry.indices = {0, 1, 2, 3, 4};
  fan->MarkGeometryChanged();
  auto loose = Add(0, 0);
  // Without indices the element count comes from the three vertices.
  loose->mGeometry.indices.clear();
  loose->MarkGeometryChanged();
  auto wild = Add(0, 1);
  wild->mGeometry.indices = {0, 1, 7};
  wild->MarkGeometryChanged();

  Render(30);
  EXPECT_GE(big->mStaticBatch, 0);
  for (Mesh* m : {tooBig.get(), fan.get(), loose.get(), wild.get()}) EXPECT_EQ(m->mStaticBatch, -1) << m->GetObject()->mName;
  for (const auto& d : scene->GetLastDraws()) {
    if (d.mesh == fan.get()) { EXPECT_EQ(d.elementCount, 9u); }
    if (d.mesh == loose.get()) { EXPECT_EQ(d.elementCount, 3u); }
    EXPECT_NE(d.mesh, wild.get()) << "indices past its vertices fail to upload";
  }
}

// All 97 meshes share material and key, and their 291 vertices are far below the vertex limit, so
// it is the limit of 96 meshes that opens the second batch.
TEST_F(SceneRenderTest, The97thMeshStartsASecondBatch)
{
  std::vector<std::shared_ptr<Mesh>> meshes;
  for (int i = 0; i < 97; ++i) meshes.push_back(Add(0, 0));
  Render(30);
  ASSERT_EQ(scene->GetStaticBatches().size(), 2u);
  EXPECT_EQ(scene->GetStaticBatches()[0]->meshes.size(), 96u);
  EXPECT_EQ(meshes.back()->mStaticBatch, 1);
}

TEST_F(SceneRenderTest, SkyControls)
{
  // An asset of another type is refused and the scene stays on its default sky.
  EXPECT_FALSE(scene->SetSkyAsset(materials[0]));
  EXPECT_TRUE(scene->IsDefaultSky());
  Render();
  EXPECT_EQ(scene->GetSkyPass(), nullptr) << "no default sky asset: none, and looked up again";

  // Set to 1 by hand so that a 0 afterwards proves the reset; the fallback of -1 would show a
  // missing value.
  KELog::SetValue("Client/SkyPending", 1);
  scene->SetSkyEnabled(false);
  EXPECT_EQ(KELog::GetValue("Client/SkyPending", -1), 0.0f) << "reset without a pass";

  auto sky = std::make_shared<render::SkyAsset>();
  sky->material = AssetLink(materials[0]);
  auto skyAsset = SharedAsset(render::SkyAsset::kType, sky);
  scene->SetSkyAsset(skyAsset);
  EXPECT_FALSE(scene->IsDefaultSky());
  EXPECT_EQ(scene->GetSkyAsset(), skyAsset);
  scene->SetSkyEnabled(true);
  EXPECT_TRUE(scene->IsSkyShown());
  Add(0, 0);
  Render();
  EXPECT_TRUE(scene->WasSkyDrawnLast());

  TVector4<float> a, b;
  scene->SetSkyLook({1, 2, 3, 4}, {5, 6, 7, 8});
  ASSERT_TRUE(scene->GetSkyLook(a, b, false));
  EXPECT_EQ(a.y, 2.0f);
  // Checked only if the asset supplies a look, since a still holds the override's 2 from the call
  // before.
  if (scene->GetSkyLook(a, b, true)) { EXPECT_NE(a.y, 2.0f) << "assetOnly ignores the override"; }
  scene->ClearSky();
  EXPECT_FALSE(scene->IsSkyShown());

  ScenePtr server = MakeScene("ServerScene");
  server->RenderScene(0);
  EXPECT_EQ(server->GetSkyPass(), nullptr);
}

TEST_F(SceneRenderTest, SkyResetsReleaseThePass)
{
  auto sky = std::make_shared<render::SkyAsset>();
  sky->material = AssetLink(materials[0]);
  const auto skyAsset = SharedAsset(render::SkyAsset::kType, sky);
  const std::pair<const char*, void (*)(Scene&)> resets[] = {
      {"ResetSkyToDefault", [](Scene& s) { s.ResetSkyToDefault(); }},
      {"Reset", [](Scene& s) { s.Reset(true); }},
      {"Shutdown", [](Scene& s) { s.Shutdown(); }},
  };
  // Each reset gets a new scene, so none depends on the state another one left behind.
  for (const auto& [name, reset] : resets) {
    SCOPED_TRACE(name);
    ScenePtr client = MakeScene("ClientScene");
    client->SetSkyAsset(skyAsset);
    // The pass exists as soon as the asset is set, without a render, so the null check after the
    // reset shows a real release.
    ASSERT_NE(client->GetSkyPass(), nullptr);
    KELog::SetValue(SkyRenderPass::kPendingValue, 1);
    reset(*client);
    EXPECT_EQ(client->GetSkyPass(), nullptr);
    EXPECT_TRUE(client->IsDefaultSky());
    EXPECT_EQ(KELog::GetValue(SkyRenderPass::kPendingValue, -1), 0.0f);
  }
}

} // namespace
} // namespace ke::scene::test
