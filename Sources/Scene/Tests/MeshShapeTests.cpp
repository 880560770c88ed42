// Mesh geometry built from shapes: counts per kind and topology, windings, normals,
// colours, the capsule's profiles and the builders' errors.
#include "Scene/Mesh.h"
#include "Scene/Shape.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <gtest/gtest.h>

namespace ke::scene {
namespace {

using render::PrimitiveTopology;
using V3 = TVector3<float>;

const Colorf kWhite{1, 1, 1, 1};

struct Counts
{
  size_t vertices, indices;
};

// The topology has to be set before the shape is added, because it decides which indices are
// written.
Counts Build(const ShapePtr& shape, PrimitiveTopology t = PrimitiveTopology::Triangles)
{
  MeshDataBuilder b;
  b.topology = t;
  b.AddShapeGeometry(shape, kWhite);
  return {b.vertices.size(), b.indices.size()};
}

// Returns the message of a runtime_error, or an empty string when nothing is thrown. An exception
// of another type passes through and fails the test.
std::string Error(const ShapePtr& shape)
{
  MeshDataBuilder b;
  try {
    b.AddShapeGeometry(shape, kWhite);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// Each plane is a point followed by its outward normal. For axis 1 and sign -1 that is the point
// (0, -0.5, 0) with the normal (0, -1, 0).
PolyhedronShape UnitCube()
{
  PolyhedronShape p;
  for (int a = 0; a < 3; ++a)
    for (float s : {1.0f, -1.0f}) {
      float n[3] = {0, 0, 0};
      n[a] = s;
      p.AddPlane(n[0] * 0.5f, n[1] * 0.5f, n[2] * 0.5f, n[0], n[1], n[2]);
    }
  return p;
}

TEST(MeshShapeTest, VertexFormsAndColours)
{
  // Fixes the byte layout of a vertex: position 12 and uv 8 put the colour at 20, its 4 bytes put
  // the normal at 24, and the normal's 12 bring the total to 36.
  static_assert(sizeof(MeshVertex) == 36 && offsetof(MeshVertex, color) == 20 && offsetof(MeshVertex, normal) == 24);
  MeshDataBuilder b;
  // An empty builder already reports 80 bytes. Each vertex adds 36, so the two added here bring it
  // to 80 + 72.
  EXPECT_EQ(b.GetMemorySize(), 80u);
  EXPECT_EQ(b.AddVertex(V3{1, 2, 3}, TVector2<float>{0.5f, 0.25f}, Colorf{1, 0.5f, 0, 1}, V3{0, 0, -1}), 0u);
  // This reference is used only before the next AddVertex, which may move the storage.
  const MeshVertex& v = b.vertices[0];
  EXPECT_EQ(v.uv[1], 0.25f);
  EXPECT_EQ(v.normal[2], -1.0f);
  const uint8_t want[4] = {255, 127, 0, 255};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(v.color[i], want[i]) << i;
  b.AddVertex(V3{0, 0, 0}, TVector2<float>{0, 0}, Colorf{2, 0, 0, 1}, V3{0, 1, 0});
  // Colours above 1 wrap instead of being clamped: 2 * 255 = 510, and its low byte is 510 - 256 =
  // 254.
  EXPECT_EQ(b.vertices[1].color[0], 254);
  EXPECT_EQ(b.boundsMax[2], 3.0f);
  EXPECT_EQ(b.GetMemorySize(), 80u + 72u);
}

TEST(MeshShapeTest, CountsPerKindAndTopology)
{
  auto polygon = std::make_shared<PolygonShape>();
  polygon->points = {{0, 0, 0}, {1, 0, 0}, {0, 0, 1}};
  // A box has 6 faces of 4 vertices, so 6 * 2 * 3 = 36 triangle indices, or 6 * 4 * 2 = 48 as
  // lines, with shared edges drawn twice. The default sphere's 336 is 12 segments * 2 profiles * 2
  // columns * 7 points. Polygons and polyhedra are written in both windings, which gives the cube
  // 6 * 2 * 3 * 2 = 72. Points and fans have no indices.
  const struct
  {
    const char* name;
    ShapePtr shape;
    PrimitiveTopology topology;
    size_t vertices, indices;
  } cases[] = {
      {"box", std::make_shared<BoxShape>(), PrimitiveTopology::Triangles, 24, 36},
      {"box lines", std::make_shared<BoxShape>(), PrimitiveTopology::Lines, 24, 48},
      {"box points", std::make_shared<BoxShape>(), PrimitiveTopology::Points, 24, 0},
      {"sphere", std::make_shared<SphereShape>(), PrimitiveTopology::Triangles, 336, 864},
      {"sphere r10", std::make_shared<SphereShape>(V3{0, 0, 0}, 10.0f), PrimitiveTopology::Triangles,
       48 * 2 * 2 * 25, 48 * 2 * 24 * 6},
      {"cylinder", std::make_shared<CylinderShape>(V3{0, 0, 0}, V3{0, 2, 0}, 0.5f), PrimitiveTopology::Triangles,
       144, 216},
      {"capsule", std::make_shared<CapsuleShape>(V3{0, 0, 0}, V3{2, 0, 0}, 0.5f), PrimitiveTopology::Triangles,
       12 * 2 * (13 + 13 + 2), 12 * (12 + 12 + 1) * 2 * 3},
      {"polygon", polygon, PrimitiveTopology::Triangles, 3, 6},
      {"polygon lines", polygon, PrimitiveTopology::Lines, 3, 6},
      {"polygon fan", polygon, PrimitiveTopology::TriangleFan, 3, 0},
      {"cube", std::make_shared<PolyhedronShape>(UnitCube()), PrimitiveTopology::Triangles, 8, 72},
      {"cube lines", std::make_shared<PolyhedronShape>(UnitCube()), PrimitiveTopology::Lines, 8, 48},
      {"cube points", std::make_shared<PolyhedronShape>(UnitCube()), PrimitiveTopology::Points, 8, 0},
      {"empty holder", nullptr, PrimitiveTopology::Triangles, 0, 0},
  };
  for (const auto& c : cases) {
    // The last case passes a null shape, which adds nothing and does not throw.
    const Counts n = Build(c.shape, c.topology);
    EXPECT_EQ(n.vertices, c.vertices) << c.name;
    EXPECT_EQ(n.indices, c.indices) << c.name;
  }
}

TEST(MeshShapeTest, BoxFacesAndAppendOffsets)
{
  MeshDataBuilder b;
  // This vertex takes index 0, so the box starts at 1 and an index written without the offset
  // would show.
  b.AddVertex(V3{9, 9, 9});
  b.AddBox(BoxShape(), kWhite);
  // The first four box vertices are the +x face, at x = 0.5 with the normal (1, 0, 0).
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(b.vertices[size_t(i)].position[0], 0.5f);
    EXPECT_EQ(b.vertices[size_t(i)].normal[0], 1.0f);
  }
  EXPECT_EQ(b.indices[0], 1u) << "indices offset by the vertices already held";
  // A turned box turns its normals with it.
  MeshDataBuilder t;
  // The quaternion is a quarter turn about z, since sin and cos of 45 degrees are both the root of
  // 0.5. It turns the first face's normal from +x to +y.
  t.AddBox(BoxShape(V3{0, 0, 0}, TQuaternion<float>{0, 0, std::sqrt(0.5f), std::sqrt(0.5f)}, V3{1, 1, 1}), kWhite);
  EXPECT_NEAR(t.vertices[0].normal[1], 1.0f, 1e-6f);
}

TEST(MeshShapeTest, InvertedSphereReversesWinding)
{
  MeshDataBuilder a, b;
  a.AddSphere(SphereShape(V3{0, 0, 0}, 0.5f), kWhite);
  // A negative radius asks for the inverted sphere. Vertex and index counts stay the same, and the
  // heights still match vertex by vertex.
  b.AddSphere(SphereShape(V3{0, 0, 0}, -0.5f), kWhite);
  ASSERT_EQ(a.indices.size(), b.indices.size());
  for (size_t i = 0; i < a.vertices.size(); ++i) EXPECT_EQ(a.vertices[i].position[1], b.vertices[i].position[1]);
  // (aj, bj, aj+1) becomes (aj, aj+1, bj).
  EXPECT_EQ(a.indices[0], b.indices[0]);
  EXPECT_EQ(a.indices[1], b.indices[2]);
  EXPECT_EQ(a.indices[2], b.indices[1]);
  for (const auto& v : a.vertices) {
    const float r = std::sqrt(v.position[0] * v.position[0] + v.position[1] * v.position[1] +
                              v.position[2] * v.position[2]);
    EXPECT_NEAR(r, 0.5f, 1e-5f);
  }
}

TEST(MeshShapeTest, RevolvedColumnsFollowTheirProfiles)
{
  // Two profiles about a tilted axis: vertex (segment i, profile p, column A at theta1 then
  // B at theta0, point j) sits at origin + h axis + r radial with the radial as its normal.
  ProfileSet set;
  // A profile point is a height along the axis and a radius. The two profiles have 3 and 2 points,
  // so a column pair takes 2 * 5 vertices, and the radius of -2 covers points on the far side of
  // the axis.
  set.count = 2;
  set.profiles[0].Add(0, 0.5f);
  set.profiles[0].Add(1, 0.25f);
  set.profiles[0].Add(2, 0);
  set.profiles[1].Add(-1, 3);
  set.profiles[1].Add(0.5f, -2);
  // The axis has length 3 on purpose. MakeAxisFrame takes both vectors by reference and fills in
  // the perpendicular; the positions expected below need the resulting frame to be of unit length.
  V3 axis{1, 2, 2}, perpendicular{0, 0, 0};
  ASSERT_TRUE(MakeAxisFrame(axis, perpendicular));
  const V3 origin{5, -1, 0.5f};
  const int n = 5;
  MeshDataBuilder b;
  b.AddVertex(V3{100, 100, 100});
  b.AddRevolvedProfiles(set, n, origin, axis, perpendicular, Colorf{0.5f, 1, 0, 1}, false);
  // One vertex was there before, and 5 segments * 2 columns * 5 points add 50, for 51 in all.
  ASSERT_EQ(b.vertices.size(), 1u + size_t(n) * 2 * 5);
  // The third direction of the frame, the cross product of axis and perpendicular. Its order
  // matters, because swapping the two would turn the expected circle the other way.
  const V3 w{axis.y * perpendicular.z - axis.z * perpendicular.y, axis.z * perpendicular.x - axis.x * perpendicular.z,
             axis.x * perpendicular.y - axis.y * perpendicular.x};
  const float step = 6.2831855f / float(n);
  size_t at = 1;
  // Seeded with the vertex added first, because the builder's bounds cover it as well; the high
  // side stays at 100.
  float lo[3] = {100, 100, 100}, hi[3] = {100, 100, 100};
  // The loops follow the order in which vertices are written. For segment 0, the first profile has
  // indices 1 to 3 at the later angle and 4 to 6 at the earlier one. The second profile has 7 to 8
  // and 9 to 10, so segment 1 starts at 11.
  for (int i = 0; i < n; ++i)
    for (int p = 0; p < 2; ++p)
      for (float theta : {float(i + 1) * step, float(i) * step})
        for (int j = 0; j < set.profiles[p].count; ++j, ++at) {
          const MeshVertex& v = b.vertices[at];
          const float h = set.profiles[p].points[j].x, r = set.profiles[p].points[j].y;
          for (int k = 0; k < 3; ++k) {
            // At angle 0 the radial is w, and a quarter turn later it is the perpendicular. The
            // normal stays this radial even where the radius is negative.
            const float radial = std::sin(theta) * perpendicular[k] + std::cos(theta) * w[k];
            EXPECT_NEAR(v.position[k], origin[k] + h * axis[k] + r * radial, 1e-5f) << at;
            EXPECT_NEAR(v.normal[k], radial, 1e-6f) << at;
            lo[k] = std::min(lo[k], v.position[k]);
            hi[k] = std::max(hi[k], v.position[k]);
          }
          EXPECT_EQ(v.uv[0], 0.0f);
          EXPECT_EQ(v.uv[1], 0.0f);
          const uint8_t colour[4] = {127, 255, 0, 255};
          for (int k = 0; k < 4; ++k) EXPECT_EQ(v.color[k], colour[k]) << at;
        }
  for (int k = 0; k < 3; ++k) {
    // Exact equality is right here, since both sides come from the same stored positions.
    EXPECT_EQ(b.boundsMin[k], lo[k]);
    EXPECT_EQ(b.boundsMax[k], hi[k]);
  }

  // An infinite radius leaves uv at 0 and the bounds untouched by the NaN lanes it makes.
  ProfileSet wild;
  wild.count = 1;
  // The radial has no component along the axis, and infinity times 0 is NaN, so the y lane of the
  // positions is affected. A NaN must not reach the bounds.
  wild.profiles[0].Add(0, std::numeric_limits<float>::infinity());
  MeshDataBuilder c;
  V3 up{0, 1, 0}, side{0, 0, 0};
  MakeAxisFrame(up, side);
  c.AddRevolvedProfiles(wild, 12, V3{0, 0, 0}, up, side, kWhite, false);
  ASSERT_EQ(c.vertices.size(), 24u);
  for (const auto& v : c.vertices) EXPECT_EQ(v.uv[0], 0.0f);
  EXPECT_FALSE(std::isnan(c.boundsMin[1]));
}

TEST(MeshShapeTest, CapsuleProfiles)
{
  // Equal ends collapse to a sphere of the larger radius.
  EXPECT_EQ(Build(std::make_shared<CapsuleShape>(V3{1, 1, 1}, V3{1, 1, 1}, 0.5f, 2.0f)).vertices,
            24u * 2 * 2 * 13);

  // The cone branch: every vertex lies on the round cone's surface.
  MeshDataBuilder cone;
  // The radii differ by 0.8 and the centres by 2, so neither end sphere contains the other and a
  // cone joins them.
  cone.AddCapsule(CapsuleShape(V3{0, 0, 0}, V3{2, 0, 0}, 1.0f, 0.2f), kWhite);
  ASSERT_FALSE(cone.vertices.empty());
  for (const auto& v : cone.vertices) {
    // The axis is x, so a vertex reduces to its x and its distance from that axis, the two
    // coordinates the distance function takes.
    const float r = std::sqrt(v.position[1] * v.position[1] + v.position[2] * v.position[2]);
    EXPECT_NEAR(RoundConeDistance2D(2, 1, 0.2f, {v.position[0], r}), 0.0f, 1e-3f);
  }
  // The ends reach one radius beyond their centres: 0 - 1 = -1 and 2 + 0.2 = 2.2.
  EXPECT_NEAR(cone.boundsMin[0], -1.0f, 1e-4f);
  EXPECT_NEAR(cone.boundsMax[0], 2.2f, 1e-4f);

  // Shell positions: the ends move inward by their radii.
  MeshDataBuilder shell;
  CapsuleShape s(V3{0, 0, 0}, V3{4, 0, 0}, 1.0f);
  // With shell positions the given points are the outer tips. For 0 to 4 and radius 1 the sphere
  // centres move to 1 and 3, so the bounds stay at 0 and 4.
  s.useShellPositions = true;
  shell.AddCapsule(s, kWhite);
  EXPECT_NEAR(shell.boundsMin[0], 0.0f, 1e-5f);
  EXPECT_NEAR(shell.boundsMax[0], 4.0f, 1e-5f);
  EXPECT_NEAR(shell.boundsMax[1], 1.0f, 1e-5f);
  // A radius of 5 does not fit between tips 4 apart and is cut to 4 / 2 = 2.
  CapsuleShape big(V3{0, 0, 0}, V3{4, 0, 0}, 5.0f);
  big.useShellPositions = true;
  MeshDataBuilder limited;
  limited.AddCapsule(big, kWhite);
  EXPECT_NEAR(limited.boundsMax[1], 2.0f, 1e-5f) << "radius limited to half the distance";

  // The point lies 3 before the first centre, whose radius is 1, so the distance is 3 - 1 = 2. In
  // the next line the radii are equal and the point is beside the shaft: 2 - 0.5 = 1.5.
  EXPECT_NEAR(RoundConeDistance2D(2, 1, 0.2f, {-3, 0}), 2.0f, 1e-6f);
  EXPECT_NEAR(RoundConeDistance2D(2, 0.5f, 0.5f, {1, 2}), 1.5f, 1e-6f);
  EXPECT_NEAR(RoundConeDistance2D(0, 1, 3, {5, 0}), 3.0f, 1e-6f);
}

TEST(MeshShapeTest, BuilderErrors)
{
  auto two = std::make_shared<PolygonShape>();
  two->points = {{0, 0, 0}, {1, 0, 0}};
  auto bow = std::make_shared<PolygonShape>();
  // The corners are ordered so that two edges cross, which no triangulation can cut up.
  bow->points = {{0, 0, 0}, {1, 1, 0}, {1, 0, 0}, {0, 1, 0}};
  auto tiny = std::make_shared<PolygonShape>();
  // Edges of 0.05 are long enough to be distinct points but still count as zero edges.
  tiny->points = {{0, 0, 0}, {0.05f, 0, 0}, {0.05f, 0.05f, 0}};
  auto bent = std::make_shared<PolygonShape>();
  // The last corner is lifted 0.5 out of the plane of the other three, so the normals at the
  // corners disagree.
  bent->points = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0.5f}};
  auto bad = std::make_shared<PolyhedronShape>(UnitCube());
  // Three of the six planes remain, one below the minimum of 4. The next shape is padded with
  // copies of its first plane to 129, one above the limit of 128.
  bad->sides.resize(3);
  auto many = std::make_shared<PolyhedronShape>(UnitCube());
  many->sides.resize(129, many->sides[0]);
  const struct
  {
    ShapePtr shape;
    const char* message;
  } cases[] = {
      {std::make_shared<CylinderShape>(V3{1, 1, 1}, V3{1, 1, 1}), "AddCylinder : direction error, pos equals pos2"},
      {two, "AddPolygon : not enough vertices"},
      {tiny, "AddPolygon : zero edge found"},
      {bent, "AddPolygon : large normal differences"},
      {bow, "AddPolygon : triangulation failed"},
      {bad, "AddPolyhedron : invalid polyhedron - Too few planes (need at least 4)"},
      {many, "AddPolyhedron : invalid polyhedron - Too many planes (at most 128)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Error(c.shape), c.message);

  // Nothing is rolled back: the two vertices stay.
  MeshDataBuilder b;
  // Called on a builder of its own, since Error discards the one it uses. The vertices are
  // appended before the check that throws, so a caller that catches the error still has them.
  EXPECT_THROW(b.AddPolygon(*two, kWhite), std::runtime_error);
  EXPECT_EQ(b.vertices.size(), 2u);
  // A loop given up on keeps its vertices and the triangles cut before (both windings).
  PolygonShape crossing;
  // Two triangles, (0, 1, 2) and (0, 2, 3), are cut before the loop gives up. Each is followed by
  // its reverse, which makes the 12 indices expected below.
  crossing.points = {{3, 4, 0}, {1, 2, 0}, {1, 1, 0}, {3, 2, 0}, {0, 3, 0}};
  MeshDataBuilder c;
  EXPECT_THROW(c.AddPolygon(crossing, kWhite), std::runtime_error);
  EXPECT_EQ(c.vertices.size(), 5u);
  EXPECT_EQ(c.indices, (std::vector<uint32_t>{0, 1, 2, 0, 2, 1, 0, 2, 3, 0, 3, 2}));
}

} // namespace
} // namespace ke::scene
