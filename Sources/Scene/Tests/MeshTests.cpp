// The mesh component: defaults, colour bytes, world bounds, records and the legacy
// MeshRenderer fold-in, and Upload into its vertex buffer against the Null backend
// (fans, the index checks, the move to dynamic streams).
#include "SceneTestUtil.h"

#include "Core/XFile.h"
#include "Core/XNode.h"
#include "Render/Backend/Common/Tests/RecordingFakes.h"
#include "Render/Backend/Null/BackendNull.h"
#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/Resources/VertexBuffer.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <gtest/gtest.h>

namespace ke::scene::test {
namespace {

using render::PrimitiveTopology;
using render::ResourceUsage;

// Runs a Mesh through defaults, bounds, saved forms and uploads, with expected results worked out
// by hand. The fixture gives each test a fresh scene holding one object with one mesh, which the
// tests change directly and then read back. Saved records are cut or patched before loading, to
// reach old versions and failures. The upload tests add a Null backend and an open recorder frame,
// and must mark geometry as changed after writing to it, because Upload goes by the dirty flag.
class MeshTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { EnsureSceneTypes(); }
  void SetUp() override
  {
    object = scene->CreateObject(nullptr, "m");
    mesh = std::static_pointer_cast<Mesh>(object->AddMesh());
  }
  ScenePtr scene = MakeScene();
  Object::Ref object;
  std::shared_ptr<Mesh> mesh;
};

void ExpectBounds(const Mesh::Bounds& b, float lo, float hi)
{
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(b.min[i], lo, 1e-6f) << i;
    EXPECT_NEAR(b.max[i], hi, 1e-6f) << i;
  }
}

TEST_F(MeshTest, DefaultsColourBytesAndWorldBounds)
{
  EXPECT_EQ(mesh->GetTopology(), PrimitiveTopology::Triangles);
  EXPECT_EQ(mesh->mRenderFlags, 7u);
  EXPECT_EQ(mesh->mMaterial.mType, 902);
  EXPECT_EQ(mesh->GetVertexCount() + mesh->GetIndexCount(), 0u);
  EXPECT_EQ(mesh->GetResourceUsage(), ResourceUsage::Static);
  ExpectBounds(mesh->GetWorldBounds(), 0, 0);
  EXPECT_FALSE(mesh->IsOnePerObject());

  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The expected bytes fit scaling by 255, dropping the fraction and keeping the low eight bits
  // instead of clamping: 0.5 gives 127.5 and so 127, 2.0 gives 510 - 256 = 254, and -1.0 gives
  // -255 + 256 = 1.
  const struct
  {
    float channel;
    uint8_t byte;
  } bytes[] = {{1.0f, 255}, {0.5f, 127}, {0.0f, 0}, {2.0f, 254}, {-1.0f, 1}, {nan, 0}, {1e30f, 0}, {-1e30f, 0}};
  for (const auto& c : bytes) EXPECT_EQ(MeshColorByte(c.channel), c.byte) << c.channel;
  mesh->mGeometry.AddVertex({0, 0, 0}, Colorf{1.0f, 0.5f, 0.0f, 1.0f});
  const uint8_t expected[4] = {255, 127, 0, 255};
  EXPECT_EQ(std::memcmp(mesh->mGeometry.vertices[0].color, expected, 4), 0);
  EXPECT_EQ(mesh->mGeometry.vertices[0].normal[1], 1.0f);

  // A single point gives the unit cube at the object; no object gives +-0.1.
  mesh->UpdateWorldBounds();
  ExpectBounds(mesh->GetWorldBounds(), -0.5f, 0.5f);
  object->GetTransform()->SetLocalPos({10, 0, 0});
  object->GetTransform()->SetLocalScale(2.0f);
  // A second point ends the single-point case: with local corners (0, 0, 0) and (1, 1, 1), scale 2
  // and position x 10, the box runs from 10 to 10 + 2 = 12 in x and up to 2 in z.
  mesh->mGeometry.AddVertex({1, 1, 1});
  mesh->UpdateWorldBounds();
  EXPECT_FLOAT_EQ(mesh->GetWorldBounds().min[0], 10.0f);
  EXPECT_FLOAT_EQ(mesh->GetWorldBounds().max[0], 12.0f);
  EXPECT_FLOAT_EQ(mesh->GetWorldBounds().max[2], 2.0f);
  Mesh loose;
  loose.UpdateWorldBounds();
  ExpectBounds(loose.GetWorldBounds(), -0.1f, 0.1f);
  // ResetGeometry empties the bounds and keeps the topology.
  mesh->SetTopology(PrimitiveTopology::Lines);
  mesh->mGeometry.ResetGeometry();
  EXPECT_FALSE(mesh->mGeometry.HasValidBounds());
  EXPECT_EQ(mesh->GetTopology(), PrimitiveTopology::Lines);
}

TEST_F(MeshTest, RecordsTreeFormAndLegacyRendererUpgrade)
{
  mesh->SetTopology(PrimitiveTopology::TriangleFan);
  mesh->mRenderFlags = 5;
  XFile record;
  mesh->XSave(record);
  ASSERT_EQ(record.data.size(), 33u);
  Mesh back;
  back.XLoad(record);
  EXPECT_EQ(back.GetTopology(), PrimitiveTopology::TriangleFan);
  EXPECT_EQ(back.mRenderFlags, 5u);
  EXPECT_FALSE(back.IsDirty());

  struct Case
  {
    const char* label;
    uint16_t type, version;
    // Leading bytes kept from the 33-byte record: 29 cuts off the last four, which version 1 does
    // without, while 30 leaves version 2 too short.
    size_t keep;
    const char* error; // null: loads with flags 7
  };
  const Case cases[] = {
      {"version 1 keeps the constructor's flags", 704, 1, 29, nullptr},
      {"legacy type where a Mesh is expected", 705, 2, 33, "XFile: LoadTypeVer: Serializable type mismatch."},
      {"newer version", 704, 3, 33, "XFile: LoadTypeVer: Serializable version mismatch."},
      {"short", 704, 2, 30, "XFile: File data load failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    XFile f(record.data.data(), c.keep);
    // The record opens with two bytes of type and two of version, so overwriting these four turns
    // a good record into each case.
    std::memcpy(f.data.data(), &c.type, 2);
    std::memcpy(f.data.data() + 2, &c.version, 2);
    Mesh target;
    target.mRenderFlags = 7;
    if (!c.error) {
      target.XLoad(f);
      EXPECT_EQ(target.mRenderFlags, 7u);
      EXPECT_EQ(target.GetTopology(), PrimitiveTopology::TriangleFan);
      continue;
    }
    try {
      target.XLoad(f);
      ADD_FAILURE();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }

  XNode node;
  mesh->XSer(node);
  EXPECT_EQ(std::string(std::string_view(XNode::EnsureParsed(node.FindChild("topology")->value).text)),
            "TriangleFan");
  XNode partial;
  XNode::SetBool(partial.AddChild("Enabled").value, false);
  partial.AddChild("topology").SetString("NoSuchTopology");
  // XSer works in both directions: with loading set it reads the node, and without it the call
  // above wrote one.
  partial.loading = true;
  Mesh tree;
  tree.XSer(partial);
  // Enabled = false clears the lowest bit of the default 7, giving 6. Flags absent from the node
  // keep their defaults, and an unknown topology name leaves Triangles in place.
  EXPECT_EQ(tree.mRenderFlags, 6u);
  EXPECT_EQ(tree.GetTopology(), PrimitiveTopology::Triangles);

  // A 705 record after the Mesh in an object record becomes the first Mesh's flags; a
  // MeshRenderer node with only "Enabled" gives 1.
  XFile objectRecord;
  object->XSave(objectRecord, false);
  ASSERT_GE(objectRecord.data.size(), 4u);
  objectRecord.data.resize(objectRecord.data.size() - 4); // before the two end markers
  objectRecord.SaveTypeVer(705, 1);
  objectRecord.SaveTypeVer(700, 1);
  Guid().Save(objectRecord);
  objectRecord.WriteU8(1);
  // This value becomes the flags. The mesh was saved with 5, so finding 2 in the copy shows that
  // the later legacy record wins.
  objectRecord.WriteU32(2);
  objectRecord.WriteU16(0);
  objectRecord.WriteU16(0);
  auto copy = Object::CreateFromRecord(objectRecord);
  ASSERT_TRUE(copy);
  EXPECT_EQ(static_cast<Mesh*>(copy->FindComponentOfType(704))->mRenderFlags, 2u);
  copy->OnDestroy();

  XNode legacy;
  XNode::SetBool(legacy.AddChild("Enabled").value, true);
  legacy.loading = true;
  // Unlike in Mesh::XSer, flags absent from the node count as off, so the result is 1 and not 7.
  EXPECT_EQ(Mesh::XSerLegacyRenderer(legacy), 1u);
}

class MeshUploadTest : public MeshTest
{
protected:
  void SetUp() override
  {
    MeshTest::SetUp();
    render::RenderDeviceSettings settings;
    settings.deviceKind = render::BackendType::Null;
    backend = std::make_unique<render::BackendNull>(settings);
    render::PreRender::Get().ConnectBackend(*backend);
    ASSERT_TRUE(render::test::BeginTestFrame(render::PreRender::Get().GetRecorder(), admission));
  }
  void TearDown() override
  {
    // The buffer is released while the backend is still connected; the backend member itself is
    // destroyed only after TearDown, so it outlives Disconnect.
    mesh->mVertexBuffer.reset();
    render::PreRender::Get().GetRecorder().Reset();
    render::PreRender::Get().Disconnect();
  }
  // Replaces the geometry with points at x = 0, 1, 2 and so on, in one line, since only counts and
  // indices matter here. The vertices and indices are written directly, so the mesh has to be told
  // that they changed.
  void Quad(PrimitiveTopology t, uint32_t vertices, std::vector<uint32_t> indices)
  {
    mesh->mGeometry.ResetGeometry();
    mesh->SetTopology(t);
    for (uint32_t i = 0; i < vertices; ++i) mesh->mGeometry.AddVertex({float(i), 0, 0});
    mesh->mGeometry.indices = std::move(indices);
    mesh->MarkGeometryChanged();
  }
  uint32_t UploadedIndices() const { return mesh->GetVertexBuffer()->indexStream->GetView().elementCount; }

  render::test::FakeBackend admission;
  std::unique_ptr<render::BackendNull> backend;
  ke::test::LogCapture log;
};

TEST_F(MeshUploadTest, FansIndicesAndTheirFailures)
{
  const std::string indexFailure = "Failed to update index stream for 'm'";
  EXPECT_TRUE(mesh->Upload()) << "clean";
  mesh->MarkGeometryChanged();
  EXPECT_TRUE(mesh->Upload()) << "dirty without vertices";
  EXPECT_FALSE(mesh->IsDirty());
  EXPECT_EQ(mesh->GetVertexBuffer(), nullptr);

  Quad(PrimitiveTopology::TriangleFan, 5, {});
  // A fan of n vertices becomes n - 2 triangles around the first: 5 vertices give 3 triangles and
  // 9 indices. The buffer therefore reports Triangles although the mesh stays a fan.
  EXPECT_EQ(mesh->BuildFanTriangleList(), (std::vector<uint32_t>{0, 1, 2, 0, 2, 3, 0, 3, 4}));
  ASSERT_TRUE(mesh->Upload());
  EXPECT_EQ(mesh->GetVertexBuffer()->name, "VB m");
  EXPECT_EQ(mesh->GetVertexBuffer()->topology, uint32_t(PrimitiveTopology::Triangles));
  EXPECT_EQ(UploadedIndices(), 9u);
  EXPECT_EQ(mesh->GetVertexBuffer()->vertexCount, 5u);
  EXPECT_EQ(mesh->GetVertexBuffer()->dataStreams[0]->layout.size(), 4u);
  EXPECT_EQ(mesh->GetVertexBuffer()->dataStreams[0]->layout[2].offset, 20u);
  // With indices of its own, the fan turns around the vertex named by the first index, here 3.
  Quad(PrimitiveTopology::TriangleFan, 4, {3, 2, 1, 0});
  EXPECT_EQ(mesh->BuildFanTriangleList(), (std::vector<uint32_t>{3, 2, 1, 3, 1, 0}));

  struct Case
  {
    const char* label;
    PrimitiveTopology topology;
    uint32_t vertices;
    std::vector<uint32_t> indices;
  };
  const Case failing[] = {
      {"two-vertex fan", PrimitiveTopology::TriangleFan, 2, {}},
      {"triangles without indices", PrimitiveTopology::Triangles, 3, {}},
  };
  for (const Case& c : failing) {
    SCOPED_TRACE(c.label);
    const size_t before = CountLine(log, indexFailure);
    Quad(c.topology, c.vertices, c.indices);
    EXPECT_FALSE(mesh->Upload());
    // A failed upload leaves the mesh dirty, so a later call tries again.
    EXPECT_TRUE(mesh->IsDirty());
    EXPECT_EQ(CountLine(log, indexFailure), before + 1);
  }

  // An index past the vertices never reaches the stream; logged once for the mesh.
  const size_t before = CountLine(log, indexFailure);
  Quad(PrimitiveTopology::Triangles, 3, {0, 1, 3});
  EXPECT_FALSE(mesh->Upload());
  EXPECT_FALSE(mesh->Upload());
  // New geometry and another topology do not bring back the log line, as the expected count of one
  // shows.
  Quad(PrimitiveTopology::TriangleFan, 3, {0, 1, 7});
  EXPECT_FALSE(mesh->Upload());
  EXPECT_EQ(CountLine(log, indexFailure), before + 1);
  Quad(PrimitiveTopology::Triangles, 3, {0, 1, 2});
  EXPECT_TRUE(mesh->Upload());
  EXPECT_EQ(UploadedIndices(), 3u);
}

TEST_F(MeshUploadTest, KeepsChangingMeshesMoveToDynamicStreams)
{
  // The creating upload does not count; the fifth dirty upload in a row (count 4) moves.
  const ResourceUsage expected[] = {ResourceUsage::Static, ResourceUsage::Static, ResourceUsage::Static,
                                    ResourceUsage::Static, ResourceUsage::Dynamic};
  for (int i = 0; i < 5; ++i) {
    Quad(PrimitiveTopology::Triangles, 3, {0, 1, 2});
    ASSERT_TRUE(mesh->Upload());
    EXPECT_EQ(mesh->GetResourceUsage(), expected[i]) << i;
  }
  // A clean call restarts the count; a script may set Static again.
  Mesh& m = *mesh;
  EXPECT_TRUE(m.Upload());
  EXPECT_EQ(m.mConsecutiveUploads, 0u);
  m.SetResourceUsage(ResourceUsage::Static);
  EXPECT_TRUE(m.IsDirty());
  // The buffer exists already, so this upload counts as 1 after the restart. The two in the loop
  // make 2 and 3, still Static, and the one after them reaches 4 and moves the mesh to Dynamic.
  ASSERT_TRUE(m.Upload());
  for (int i = 0; i < 2; ++i) {
    Quad(PrimitiveTopology::Triangles, 3, {0, 1, 2});
    ASSERT_TRUE(m.Upload());
  }
  EXPECT_EQ(m.GetResourceUsage(), ResourceUsage::Static);
  Quad(PrimitiveTopology::Triangles, 3, {0, 1, 2});
  ASSERT_TRUE(m.Upload());
  EXPECT_EQ(m.GetResourceUsage(), ResourceUsage::Dynamic);
  // The last terms are three vertices of 36 bytes and three indices of 4 bytes, 120 bytes in all.
  EXPECT_GT(m.GetMemoryFootprint(), sizeof(Mesh) + 80 + 3 * 36 + 3 * 4);
}

} // namespace
} // namespace ke::scene::test
