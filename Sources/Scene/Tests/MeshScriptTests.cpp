// The Mesh script class: overload resolution of AddVertex, AddIndex and ClearShape, the
// topology and usage setters, AddShape's order of checks, identity and the destroyed
// component.
#include "ScriptApiTestUtil.h"

#include "Render/PreRender/Resources/VertexBuffer.h"

#include <cstring>
#include <gtest/gtest.h>

namespace ke::scene::test {
namespace {

using render::PrimitiveTopology;
using render::ResourceUsage;

// The message sol gives when no overload fits. It tells a failed overload match apart from an
// error raised inside a bound function.
constexpr const char* kNoOverload = "sol: no matching function call takes this number of arguments and the specified types";

// Offers the scripts three globals: m and m2 push the same mesh twice, and other is a second mesh
// on the same object, so that identity can be compared from Lua.
class MeshScriptTest : public ScriptApiTest
{
protected:
  void SetUp() override
  {
    // The base class goes first, because Push below needs the Lua state L.
    ScriptApiTest::SetUp();
    object = scene->CreateObject(nullptr, "o");
    mesh = std::static_pointer_cast<Mesh>(object->AddMesh());
    other = std::static_pointer_cast<Mesh>(object->AddMesh());
    Push("m", mesh);
    Push("m2", mesh);
    Push("other", other);
  }
  void Push(const char* name, const std::shared_ptr<Mesh>& m)
  {
    // PushToLua leaves the mesh on the Lua stack and lua_setglobal pops it again, so the stack
    // stays balanced.
    m->PushToLua(L);
    lua_setglobal(L, name);
  }
  ScenePtr scene = MakeScene();
  Object::Ref object;
  std::shared_ptr<Mesh> mesh, other;
};

TEST_F(MeshScriptTest, AddVertexOverloadsIndexFormsAndClearShape)
{
  EXPECT_EQ(CheckBindingDocs(L), std::vector<std::string>{});
  // AddVertex returns the index of the new vertex, counting from 0. Run yields an empty string on
  // success, so comparing with "" shows the Lua error text when a script fails.
  ASSERT_EQ(Run("assert(m:AddVertex(Vec3(0, 0, 0)) == 0 and m:AddVertex(Vec3(0, 0, 0)) == 1 and m.vertexCount == 2)"),
            "");
  struct Case
  {
    const char* call;
    float pos[3];
    float uv[2];
    uint8_t color[4];
  };
  // The types of the arguments choose their meaning: a second Vec3 is a colour with alpha 1, while
  // a Vec2 is the uv. A Color or Vec4 as the only argument is a position whose fourth component is
  // dropped. Without a colour the vertex is white, and an alpha of 0.5 is stored as 127.
  const Case cases[] = {
      {"m:AddVertex(Vec3(1, 2, 3), Vec2(0.5, 0.5))", {1, 2, 3}, {0.5f, 0.5f}, {255, 255, 255, 255}},
      {"m:AddVertex(Vec3(0, 0, 0), Color(1, 0, 0, 1))", {0, 0, 0}, {0, 0}, {255, 0, 0, 255}},
      {"m:AddVertex(Vec3(0, 0, 0), Vec3(1, 0, 0))", {0, 0, 0}, {0, 0}, {255, 0, 0, 255}},
      {"m:AddVertex(Vec3(0, 0, 0), Vec2(1, 0), Vec4(0, 1, 0, 0.5))", {0, 0, 0}, {1, 0}, {0, 255, 0, 127}},
      {"m:AddVertex(Color(1, 2, 3, 4))", {1, 2, 3}, {0, 0}, {255, 255, 255, 255}},
      {"m:AddVertex(Vec4(1, 2, 3, 4))", {1, 2, 3}, {0, 0}, {255, 255, 255, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    ASSERT_EQ(Run(c.call), "");
    // Fetched anew for each case, since adding a vertex may move the vector's storage.
    const MeshVertex& v = mesh->mGeometry.vertices.back();
    EXPECT_EQ(std::memcmp(v.position, c.pos, 12), 0);
    EXPECT_EQ(std::memcmp(v.uv, c.uv, 8), 0);
    EXPECT_EQ(std::memcmp(v.color, c.color, 4), 0);
  }
  // Indices can be added one, two or three at a time. A -1 is not refused: it is stored as the
  // unsigned value 0xFFFFFFFF.
  ASSERT_EQ(Run("m:AddIndex(0); m:AddIndex(1, 2); m:AddIndex(3, 4, 5); m:AddIndex(-1)"), "");
  EXPECT_EQ(mesh->mGeometry.indices, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 0xFFFFFFFFu}));
  // 1.0 is refused because Lua treats it as a float, not an integer. Four indices, a number as a
  // colour and a string as a topology have no overload either.
  for (const char* bad : {"m:AddIndex(1.0)", "m:AddIndex(0, 1, 2, 3)", "m:AddVertex(Vec3(), 5)", "m:ClearShape('x')"})
    ExpectError(bad, kNoOverload);
  // The refused calls added nothing: 1 + 2 + 3 + 1 = 7 indices remain.
  EXPECT_EQ(mesh->GetIndexCount(), 7u);

  // With an argument ClearShape also changes the topology; without one, as in the next script, it
  // empties the mesh and keeps the topology it had.
  ASSERT_EQ(Run("m:ClearShape(4)"), "");
  EXPECT_EQ(mesh->GetTopology(), PrimitiveTopology::TriangleFan);
  EXPECT_EQ(mesh->GetVertexCount() + mesh->GetIndexCount(), 0u);
  ASSERT_EQ(Run("m:AddVertex(Vec3(1, 1, 1)); m:ClearShape(); assert(m.topology == 4 and m.vertexCount == 0)"), "");
  // Every change queues the object's first mesh once.
  EXPECT_EQ(scene->GetDirtyMeshes().size(), 1u);
  EXPECT_TRUE(mesh->IsDirty());
}

TEST_F(MeshScriptTest, SettersShapesIdentityAndTheDestroyedComponent)
{
  // An unchanged topology does nothing; any usage assignment recreates the streams.
  ASSERT_EQ(Run("m.topology = 5"), "");
  EXPECT_FALSE(mesh->IsDirty());
  EXPECT_TRUE(scene->GetDirtyMeshes().empty());
  ASSERT_EQ(Run("m.topology = 1"), "");
  EXPECT_TRUE(mesh->IsDirty());
  // Reset by hand so that the next check sees the effect of the usage assignment alone.
  mesh->mDirty = false;
  ASSERT_EQ(Run("m.resourceUsageMode = 0"), "");
  EXPECT_TRUE(mesh->IsDirty());
  // The buffer and its index stream exist although the mesh has no vertices or indices yet.
  ASSERT_NE(mesh->GetVertexBuffer(), nullptr);
  EXPECT_NE(mesh->GetVertexBuffer()->indexStream, nullptr);
  ASSERT_EQ(Run("m.resourceUsageMode = 2; assert(m.resourceUsageMode == 2)"), "");
  // vertexCount can be read but not assigned, so the script has to end with an error.
  EXPECT_NE(Run("m.vertexCount = 3"), "");

  ASSERT_EQ(Run("m.material = nil; assert(m.assetMissing == false and m.material == nil)"), "");
  // Assigning nil empties the link but leaves its type in place, and an empty link does not count
  // as a missing asset.
  EXPECT_EQ(mesh->mMaterial.mType, 902);
  ExpectError("m.material = 5", "Material");

  // These show the order of checks: with a nil shape and a bad colour the colour is reported, so
  // both arguments are converted before the shape is tested for null.
  ExpectError("m:AddShape(nil, Color(1, 1, 1, 1))", "Shape is null");
  ExpectError("m:AddShape(5, Color(1, 1, 1, 1))", "Shape: cannot convert sol::object to Shape");
  ExpectError("m:AddShape(nil, 5)", "expected Color, Vec4 or Vec3");

  ASSERT_EQ(Run("assert(m == m2 and m ~= other and m ~= object)"), "");

  // The Lua globals and the shared pointer outlive the component. The counts then read as 0 and
  // assetMissing as false, while the calls in the loop below raise an error.
  scene->DestroyObject(object.get());
  ASSERT_EQ(Run("assert(m.vertexCount == 0 and m.indexCount == 0 and m.assetMissing == false)"), "");
  for (const char* call : {"m:AddIndex(0)", "m:AddVertex(Vec3())", "m:ClearShape()", "local t = m.topology",
                           "m.topology = 3", "m.resourceUsageMode = 1", "local x = m.material"})
    ExpectError(call, "Component is destroyed");
  // A null shape is reported ahead of the destroyed component, so that check comes first in
  // AddShape.
  ExpectError("m:AddShape(nil, Color(1, 1, 1, 1))", "Shape is null");
  EXPECT_EQ(mesh->GetTopology(), PrimitiveTopology::LineStrip);
}

} // namespace
} // namespace ke::scene::test
