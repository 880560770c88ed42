// Shape values: text forms, bounds, transforms, polyhedra from planes, polygon
// projection and triangulation, and the stored forms through the type registry.
#include "SceneTestUtil.h"

#include "Core/KEType.h"
#include "Core/XFile.h"
#include "Core/XNode.h"
#include "Scene/Shape.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <gtest/gtest.h>

namespace ke::scene::test {
namespace {

using V3 = TVector3<float>;

std::string Text(const Shape& s)
{
  std::ostringstream out;
  out << s;
  return out.str();
}

void ExpectBox(const Box3<int>& b, TVector3<int> lo, TVector3<int> hi)
{
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(b.min[i], lo[i]) << "axis " << i;
    EXPECT_EQ(b.max[i], hi[i]) << "axis " << i;
  }
}

// The sides come in the order +X, -X, +Y, -Y, +Z, -Z with outward normals, and half is half the
// edge length. Tests index into this order (sides[2] is +Y). The w of a side is minus its distance
// along the normal, so the default +X side is [1, 0, 0, -0.5].
PolyhedronShape Cube(float half = 0.5f, V3 c = {0, 0, 0})
{
  PolyhedronShape p;
  p.AddPlane(c.x + half, c.y, c.z, 1, 0, 0);
  p.AddPlane(c.x - half, c.y, c.z, -1, 0, 0);
  p.AddPlane(c.x, c.y + half, c.z, 0, 1, 0);
  p.AddPlane(c.x, c.y - half, c.z, 0, -1, 0);
  p.AddPlane(c.x, c.y, c.z + half, 0, 0, 1);
  p.AddPlane(c.x, c.y, c.z - half, 0, 0, -1);
  return p;
}

// Tree nodes made for writing read back once the whole tree is flipped.
void SetLoading(XNode& node)
{
  node.loading = true;
  // Each node carries its own flag, so setting only the root would leave the children in writing
  // mode.
  for (auto& c : node.children) SetLoading(*c);
}

// --- Values -------------------------------------------------------------------------

TEST(ShapeValueTest, TextForms)
{
  EXPECT_EQ(Text(BoxShape()), "Box(pos=[0, 0, 0], size=[1, 1, 1], rot={ 1, [0, 0, 0] })");
  EXPECT_EQ(Text(PolygonShape()), "Polygon([  ])");
  PolygonShape poly;
  poly.points = {{1, 2, 3}, {0.5f, 0, 0}};
  EXPECT_EQ(Text(poly), "Polygon([ [1, 2, 3], [0.5, 0, 0] ])");
  CapsuleShape cap;
  // radius2 is unset here and the text shows the effective 0.5. The text cannot tell an unset
  // second radius from an equal one that was set, so other tests look at has_value() as well.
  EXPECT_EQ(Text(cap), "Capsule(pos1=[0, 0, 0], pos2=[2, 0, 0], radius1=0.5, radius2=0.5, useShellPositions=0)");
  EXPECT_EQ(Text(SphereShape()), "Sphere(pos=[0, 0, 0], radius=0.5)");
  PolyhedronShape ph;
  ph.sides = {Plane{1, 0, 0, -0.5}};
  EXPECT_EQ(Text(ph), "Polyhedron([ [1, 0, 0, -0.5] ])");
}

TEST(ShapeValueTest, ConstructorsRefuseNaNButPassInfinity)
{
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  try {
    BoxShape b(V3{1, nan, 0});
    FAIL() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Shape: NaN in constructor arguments");
  }
  EXPECT_THROW(CapsuleShape(V3{0, 0, 0}, V3{1, 0, 0}, 0.5f, nan), std::runtime_error);
  EXPECT_THROW(BoxShape(V3{0, 0, 0}, TQuaternion<float>{0, 0, nan, 1}, V3{1, 1, 1}), std::runtime_error);
  EXPECT_NO_THROW(BoxShape(V3{inf, 0, 0}));
  // Even a negative infinite radius gets through, so code that reads the fields cannot assume
  // finite or positive values.
  EXPECT_NO_THROW(SphereShape(V3{0, 0, 0}, -inf));
}

TEST(ShapeValueTest, EffectiveSecondRadiusFollowsFirstUntilSet)
{
  CapsuleShape c;
  EXPECT_EQ(c.GetRadius2(), 0.5f);
  c.radius1 = 2;
  EXPECT_EQ(c.GetRadius2(), 2.0f);
  c.SetRadius2(1);
  c.radius1 = 3;
  EXPECT_EQ(c.GetRadius2(), 1.0f);
  ShapePtr clone = CapsuleShape().Clone();
  // A clone has to copy the unset state, not the effective 0.5, or the copy would stop following
  // its first radius.
  EXPECT_FALSE(static_cast<CapsuleShape&>(*clone).radius2.has_value());
  // Bounds read the effective radius too.
  CylinderShape cyl(V3{0, 0, 0}, V3{0, 0, 0}, 1.0f);
  ExpectBox(cyl.ComputeAabb(1), {-1, -1, -1}, {1, 1, 1});
}

TEST(ShapeValueTest, Bounds)
{
  // The argument is the number of integer units per world unit: half of the unit box is 0.5 * 8192
  // = 4096.
  ExpectBox(BoxShape().ComputeAabb(8192), {-4096, -4096, -4096}, {4096, 4096, 4096});
  ExpectBox(BoxShape().ComputePaddedAabb(), {-5120, -5120, -5120}, {5120, 5120, 5120});
  // Half of 3 is 1.5 and truncates towards zero on both sides, giving -1 and 1; rounding down
  // would give -2 for the minimum.
  ExpectBox(BoxShape().ComputeAabb(3), {-1, -1, -1}, {1, 1, 1});
  // A nearly identical rotation takes the corner path, which truncates each rotated corner.
  BoxShape turned;
  turned.rot = {0, 0, 0, 0.9999999f};
  const Box3<int> tb = turned.ComputeAabb(8192);
  EXPECT_NEAR(tb.max.x, 4096, 1);
  EXPECT_NEAR(tb.min.x, -4096, 1);

  const Box3<int> empty = PolygonShape().ComputePaddedAabb();
  EXPECT_TRUE(empty.IsEmpty());
  // Padding has to leave an empty box untouched, since moving its corners could turn the mark for
  // emptiness into a real box.
  EXPECT_EQ(empty.min.x, PolygonShape().ComputeAabb(8192).min.x);

  PolygonShape tri;
  tri.points = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  // A polygon's box grows by 512 units on each side. Without that this triangle, flat at z = 0,
  // would have no thickness; with it z runs from -512 to 512.
  ExpectBox(tri.ComputeAabb(8192), {-512, -512, -512}, {8192 + 512, 8192 + 512, 512});

  ExpectBox(Cube().ComputeAabb(8192), {-4096, -4096, -4096}, {4096, 4096, 4096});
}

TEST(ShapeValueTest, FarBoundsSaturate)
{
  const int32_t hi = std::numeric_limits<int32_t>::max(), lo = std::numeric_limits<int32_t>::min();
  // 1e6 * 8192 is about 8.2e9, well past the int32 maximum of about 2.1e9. The centre is clamped
  // first and the radius applied after it, so the box keeps a width of 8192 at the limit instead
  // of collapsing to a single value; the outer side is clamped again.
  ExpectBox(SphereShape(V3{1e6f, -1e6f, 0}, 1).ComputeAabb(8192), {hi - 8192, lo, -8192}, {hi, lo + 8192, 8192});
  ExpectBox(BoxShape(V3{1e6f, 0, 0}).ComputePaddedAabb(), {hi - 5120, -5120, -5120}, {hi, 5120, 5120});
  PolygonShape far;
  far.points = {{-1e6f, 0, 0}, {1e6f, 0, 0}, {0, 1, 0}};
  const Box3<int> fb = far.ComputeAabb(8192);
  EXPECT_EQ(fb.min.x, lo);
  EXPECT_EQ(fb.max.x, hi);
  // Converting NaN to an integer is undefined in C++, so the helper has to choose a value itself,
  // and that value is 0.
  EXPECT_EQ(SaturateToInt(std::numeric_limits<double>::quiet_NaN()), 0);
}

TEST(ShapeValueTest, ApplyTransformScalesAndTurns)
{
  TMatrix4<float> m(2.0f);
  // The scale must not touch the homogeneous corner, so that goes back to 1. Points are row
  // vectors, which puts the translation in row 3.
  m(3, 3) = 1;
  m(3, 0) = 1; // translate x by 1
  SphereShape s;
  s.ApplyTransform(m);
  EXPECT_FLOAT_EQ(s.radius, 1.0f);
  EXPECT_FLOAT_EQ(s.pos.x, 1.0f);
  CapsuleShape c;
  c.ApplyTransform(m);
  EXPECT_FALSE(c.radius2.has_value());
  EXPECT_FLOAT_EQ(c.GetRadius2(), 1.0f);
  EXPECT_FLOAT_EQ(c.pos2.x, 5.0f);
  BoxShape b;
  b.ApplyTransform(m);
  EXPECT_FLOAT_EQ(b.size.y, 2.0f);
  EXPECT_FLOAT_EQ(b.rot.w, 1.0f);

  // Scale 2 and a quarter turn about z (row vectors: x goes to y).
  TMatrix4<float> r(0, 2, 0, 0, -2, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1);
  BoxShape rb;
  rb.ApplyTransform(r);
  // The angle comes from w alone: w is about 0.7071, acos gives 45 degrees and doubling gives 90.
  // The absolute value is needed because q and -q are the same rotation and either may come back.
  const float angle = 2.0f * std::acos(std::fabs(rb.rot.w)) * 180.0f / 3.14159265f;
  EXPECT_NEAR(angle, 90.0f, 1e-3f);
  EXPECT_NEAR(std::fabs(rb.rot.z), std::sqrt(0.5f), 1e-5f);
  EXPECT_FLOAT_EQ(rb.size.x, 2.0f);
}

// --- Polyhedra ----------------------------------------------------------------------

TEST(PolyhedronTest, CubeFromPlanes)
{
  PolyhedronShape cube = Cube();
  std::vector<TVector3<double>> v;
  // Six planes give 20 triples. Twelve of them contain an opposite, parallel pair and share no
  // point, which leaves the 8 corners.
  PolyhedronValidation r = ComputePolyhedronVertices(cube.sides, &v);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "OK");
  EXPECT_EQ(v.size(), 8u);
  // A repeated +Y side must stay valid. Its four corners now come from more than one triple of
  // planes and must be counted once. The same vector is passed in again, so old vertices must not
  // remain in it either.
  cube.sides.push_back(cube.sides[2]);
  r = ComputePolyhedronVertices(cube.sides, &v);
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(v.size(), 8u);
}

TEST(PolyhedronTest, ValidationMessages)
{
  PolyhedronShape three = Cube();
  three.sides.resize(3);
  // Open along z: any three of these four planes include a parallel pair, so there is no vertex at
  // all although the plane count is enough.
  PolyhedronShape column;
  column.AddPlane(1, 0, 0, 1, 0, 0);
  column.AddPlane(-1, 0, 0, -1, 0, 0);
  column.AddPlane(0, 1, 0, 0, 1, 0);
  column.AddPlane(0, -1, 0, 0, -1, 0);
  PolyhedronShape zeros;
  zeros.SetSideCount(4);
  PolyhedronShape zeroNormal = Cube();
  zeroNormal.AddPlane(0, 0, 0, 0, 0, 0);
  PolyhedronShape many;
  for (int i = 0; i < 129; ++i) {
    const float a = float(i) * 0.1f, b = float(i) * 0.37f;
    many.AddPlane(std::cos(a) * std::cos(b), std::sin(a) * std::cos(b), std::sin(b), std::cos(a) * std::cos(b),
                  std::sin(a) * std::cos(b), std::sin(b));
  }
  const struct
  {
    PolyhedronShape shape;
    const char* message;
  } cases[] = {
      {three, "Too few planes (need at least 4)"},
      {column, "No intersection volume (fewer than 4 vertices)"},
      {zeros, "Plane with zero-length normal"},
      {zeroNormal, "Plane with zero-length normal"},
      {Cube(30), "Polyhedron is too large"},
      {Cube(2.5e-5f), "Polyhedron too small (almost a point)"},
      {Cube(0.5f, {2e6f, 0, 0}), "Vertices too far away (likely unbounded or bad planes)"},
      {many, "Too many planes (at most 128)"},
  };
  for (const auto& c : cases) {
    const PolyhedronValidation r = c.shape.IsValid();
    EXPECT_FALSE(r.ok) << c.message;
    // The text is compared as well, since a shape can be bad in more than one way and the order of
    // the checks decides which message comes out.
    EXPECT_EQ(r.message, c.message);
  }
  // AddPlane stores a plane with a zero normal as it is; the refusal comes later, from IsValid.
  EXPECT_EQ(zeroNormal.sides.back().x, 0.0);
  EXPECT_TRUE(many.ComputeAabb(8192).IsEmpty());
}

TEST(PolyhedronTest, SidesEditingAndTransform)
{
  PolyhedronShape p = Cube();
  // Six sides have the indices 0 to 5. Reading index 6 yields a zero plane, and writing to it
  // changes nothing and adds no side.
  EXPECT_EQ(p.GetSide(6).x, 0.0f);
  const auto before = p.sides;
  p.SetSide(6, {1, 1, 1, 1});
  EXPECT_EQ(p.sides, before);
  PolyhedronShape n;
  // Four numbers make a side, so ten give two sides and the last two numbers are dropped. The
  // three numbers below make none, and the earlier sides are cleared.
  n.SetFromNumbers({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  EXPECT_EQ(n.sides.size(), 2u);
  n.SetFromNumbers({1, 2, 3});
  EXPECT_TRUE(n.sides.empty());

  const PolyhedronShape moved = Cube().Transform({1, 0, 0}, {0, 0, 0, 1}, 2);
  ExpectBox(moved.ComputeAabb(1), {0, -1, -1}, {2, 1, 1});
  // A plane's w scales with the shape and then loses the translation along its normal. For +X that
  // is 2 * -0.5 - 1 = -2, the plane x = 2; for -X it is 2 * -0.5 + 1 = 0, the plane x = 0.
  for (size_t i = 0; i < before.size(); ++i) EXPECT_DOUBLE_EQ(moved.sides[i].w, 2 * before[i].w - before[i].x);

  // The matrix form moves points as row vectors, the planes follow.
  PolyhedronShape m = Cube();
  TMatrix4<float> t;
  t(3, 2) = 3;
  m.ApplyTransform(t);
  ExpectBox(m.ComputeAabb(2), {-1, -1, 5}, {1, 1, 7});
}

// --- Polygon projection and triangulation -------------------------------------------

TEST(PolygonTest, ProjectionErrors)
{
  using E = PolygonShape::PlaneError;
  const struct
  {
    std::vector<V3> points;
    std::optional<E> error;
  } cases[] = {
      {{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, std::nullopt},
      {{{0, 0, 0}, {0.05f, 0, 0}, {0.05f, 0.05f, 0}, {0, 0.05f, 0}}, E::ZeroEdge},
      {{{0, 0, 0}, {0.5f, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, E::ZeroEdge},
      {{{0, 0, 0}, {1, 0, 0}}, E::NotEnoughVertices},
      {{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0.5f}}, E::LargeNormalDifferences},
  };
  for (const auto& c : cases) {
    PolygonShape p;
    p.points = c.points;
    std::vector<TVector2<float>> flat;
    EXPECT_EQ(p.ProjectToPlane(flat), c.error) << c.points.size();
    // Error and output exclude each other: a failed projection leaves no points that a caller
    // could go on with.
    EXPECT_EQ(flat.empty(), c.error.has_value());
  }
  PolygonShape sq;
  sq.points = cases[0].points;
  std::vector<TVector2<float>> flat;
  sq.ProjectToPlane(flat);
  const float want[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(flat[i].x, want[i][0], 1e-6f);
    // The first point becomes the origin and the first edge the x axis. The sign of y depends on
    // which way the plane's second axis points, so only its size is compared.
    EXPECT_NEAR(std::fabs(flat[i].y), want[i][1], 1e-6f);
  }
}

std::vector<std::array<int, 3>> Cut(const std::vector<TVector2<float>>& pts, bool& ok)
{
  std::vector<std::array<int, 3>> out;
  ok = TriangulatePolygon2D(pts, [&](int a, int b, int c) { out.push_back({a, b, c}); });
  return out;
}

TEST(PolygonTest, Triangulation)
{
  bool ok = false;
  auto tris = Cut({{0, 0}, {1, 0}, {1, 1}, {0, 1}}, ok);
  EXPECT_TRUE(ok);
  ASSERT_EQ(tris.size(), 2u);
  EXPECT_EQ(tris[0], (std::array<int, 3>{0, 1, 2}));

  // The L: cutting off the reflex corner at (1, 1) would cover area outside the loop.
  const std::vector<TVector2<float>> l = {{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}};
  tris = Cut(l, ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(tris.size(), 4u);
  float area = 0;
  for (const auto& t : tris) {
    const auto &a = l[size_t(t[0])], &b = l[size_t(t[1])], &c = l[size_t(t[2])];
    // Twice the signed area, positive for a counter-clockwise triangle. The L covers 2 * 1 + 1 * 1
    // = 3, so a triangle reaching outside the loop or over another one would show in the sum.
    const float twice = (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
    EXPECT_GT(twice, 0.0f) << "every triangle wound as the loop";
    area += 0.5f * twice;
  }
  EXPECT_FLOAT_EQ(area, 3.0f);

  // A bow-tie runs out of ears after one: that one is reported before it gives up.
  tris = Cut({{0, 0}, {1, 1}, {1, 0}, {0, 1}}, ok);
  EXPECT_FALSE(ok);
  ASSERT_EQ(tris.size(), 1u);
  // The corners 0-1-2 and 1-2-3 turn clockwise and are no ears; 2-3-0 turns counter-clockwise and
  // is cut. What is left, 0-1-2, is clockwise again, so no further ear can be found.
  EXPECT_EQ(tris[0], (std::array<int, 3>{2, 3, 0}));

  // More points than the iteration limit can cut: the thousand ears cut until then are
  // reported, then it gives up.
  std::vector<TVector2<float>> circle;
  for (int i = 0; i < 1002; ++i)
    circle.push_back({std::cos(float(i) * 6.2831853f / 1002), std::sin(float(i) * 6.2831853f / 1002)});
  tris = Cut(circle, ok);
  EXPECT_FALSE(ok);
  // A loop of n points takes n - 2 triangles, so 1002 points reach 1000 of them and the result is
  // still false. With one point fewer, 999 cuts are enough and it is true.
  EXPECT_EQ(tris.size(), 1000u);
  circle.pop_back();
  tris = Cut(circle, ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(tris.size(), 999u);
  EXPECT_TRUE(TriangulatePolygon2D({}, [](int, int, int) {}));
}

// --- Stored forms -------------------------------------------------------------------

class ShapeRecordTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { EnsureSceneTypes(); }

  // Save through the registry's handler for the id, load back through it.
  static ShapePtr RoundTrip(uint16_t id, const ShapePtr& shape, size_t* bytes = nullptr)
  {
    KETypeInfo* info = KETypeGetInfo(id);
    XFile f;
    // The registered type is the shared pointer, not the shape, so the handler gets the address of
    // a ShapePtr.
    info->XSave(&shape, f);
    if (bytes) *bytes = f.data.size();
    void* out = nullptr;
    info->XLoad(&out, f);
    // XLoad hands back a ShapePtr it made. Copying it keeps the shape alive when Destroy disposes
    // of that holder.
    ShapePtr result = *static_cast<ShapePtr*>(out);
    info->Destroy(out);
    return result;
  }
};

TEST_F(ShapeRecordTest, RecordSizesAndRoundTrips)
{
  auto polygon = std::make_shared<PolygonShape>();
  polygon->points = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
  auto poly = std::make_shared<PolyhedronShape>(Cube());
  poly->sides[0].w = 0.1; // not a float value: must survive bit for bit
  auto capSet = std::make_shared<CapsuleShape>(V3{1, 2, 3}, V3{4, 5, 6}, 0.5f, 0.25f);
  capSet->useShellPositions = true;
  const struct
  {
    ShapePtr shape;
    // Each size includes a 4-byte header. Setting the second radius adds exactly one float, 34 to
    // 38 for the capsule and 33 to 37 for the cylinder. The polygon stores a 4-byte count and 12
    // bytes per point, the polyhedron 32 bytes per side for four doubles.
    size_t bytes;
  } cases[] = {
      {std::make_shared<BoxShape>(V3{1, 2, 3}, TQuaternion<float>{0, 0.6f, 0, 0.8f}, V3{4, 5, 6}), 44},
      {std::make_shared<SphereShape>(V3{1, 2, 3}, 7.0f), 20},
      {std::make_shared<CapsuleShape>(), 34},
      {capSet, 38},
      {std::make_shared<CylinderShape>(), 33},
      {std::make_shared<CylinderShape>(V3{0, 0, 0}, V3{0, 1, 0}, 1.0f, 2.0f), 37},
      {polygon, 8 + 12 * 3},
      {poly, 20 + 32 * 6},
  };
  for (const auto& c : cases) {
    size_t bytes = 0;
    ShapePtr back = RoundTrip(c.shape->GetType(), c.shape, &bytes);
    EXPECT_EQ(bytes, c.bytes) << Text(*c.shape);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->GetType(), c.shape->GetType());
    EXPECT_EQ(Text(*back), Text(*c.shape));
  }
  EXPECT_EQ(static_cast<PolyhedronShape&>(*RoundTrip(720, poly)).sides, poly->sides);
  EXPECT_TRUE(static_cast<CapsuleShape&>(*RoundTrip(717, capSet)).useShellPositions);
}

TEST_F(ShapeRecordTest, BoxRecordLayout)
{
  XFile f;
  BoxShape().XSave(f);
  ASSERT_EQ(f.data.size(), 44u);
  // Type id 715 (0x02CB) and version 1, both as 16-bit little-endian numbers.
  const uint8_t head[4] = {0xCB, 0x02, 0x01, 0x00};
  EXPECT_EQ(std::memcmp(f.data.data(), head, 4), 0);
  float rest[10];
  std::memcpy(rest, f.data.data() + 4, 40);
  const float want[10] = {0, 0, 0, 0, 0, 0, 1, 1, 1, 1};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(rest[i], want[i]) << i;
  // Rotation before size: a size of (2, 3, 4) lands in the last 12 bytes.
  XFile g;
  BoxShape(V3{0, 0, 0}, V3{2, 3, 4}).XSave(g);
  float size[3];
  // Offset 32 is the header of 4, the position of 12 and the rotation of 16 bytes.
  std::memcpy(size, g.data.data() + 32, 12);
  EXPECT_EQ(size[1], 3.0f);
}

TEST_F(ShapeRecordTest, BadRecordsFailWithTheirTexts)
{
  auto expectError = [](const std::string& bytes, Shape& into, const char* message) {
    XFile f(bytes.data(), bytes.size());
    try {
      if (auto* b = dynamic_cast<BoxShape*>(&into)) b->XLoad(f);
      else if (auto* p = dynamic_cast<PolygonShape*>(&into)) p->XLoad(f);
      else if (auto* c = dynamic_cast<CapsuleShape*>(&into)) c->XLoad(f);
      ADD_FAILURE() << "no throw for " << message;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), message);
    }
  };
  XFile box;
  BoxShape().XSave(box);
  std::string v2 = box.data;
  v2[2] = 2;
  BoxShape b;
  expectError(v2, b, "XFile: LoadTypeVer: Serializable version mismatch.");
  XFile sphere;
  SphereShape().XSave(sphere);
  expectError(sphere.data, b, "XFile: LoadTypeVer: Serializable type mismatch.");

  // A count of 1000 points in a record that holds only a few: nothing is sized.
  XFile poly;
  poly.SaveTypeVer(719, 1);
  poly.WriteU32(1000);
  // Twelve bytes are one point. The count has to be checked against what is left in the record
  // before the vector is resized; the old point staying in place and the small capacity show that
  // it is.
  poly.WriteRaw("0123456789ab", 12);
  PolygonShape p;
  p.points = {{1, 1, 1}};
  expectError(poly.data, p, "XFile: File data load failed.");
  EXPECT_EQ(p.points.size(), 1u);
  EXPECT_LT(p.points.capacity(), 1000u);

  // Version 0 reads as version 1; an unset second radius clears a set one.
  XFile cap;
  CapsuleShape().XSave(cap);
  cap.data[2] = 0;
  CapsuleShape c(V3{0, 0, 0}, V3{1, 0, 0}, 1.0f, 2.0f);
  XFile capFile(cap.data.data(), cap.data.size());
  c.XLoad(capFile);
  EXPECT_FALSE(c.radius2.has_value());
  // Twenty bytes end inside the second position, which starts at byte 16.
  expectError(cap.data.substr(0, 20), c, "XFile: File data load failed.");
}

TEST_F(ShapeRecordTest, TreeForms)
{
  CapsuleShape cap(V3{1, 2, 3}, V3{4, 5, 6}, 0.5f, 0.25f);
  XNode node;
  cap.XSer(node);
  std::vector<std::string> names;
  for (auto& c : node.children) names.emplace_back(std::string(c->name));
  EXPECT_EQ(names, (std::vector<std::string>{"Pos", "Pos2", "Radius", "Radius2", "UseShellPositions"}));
  SetLoading(node);
  CapsuleShape read;
  read.XSer(node);
  EXPECT_EQ(Text(read), Text(cap));
  ASSERT_TRUE(read.radius2.has_value());
  EXPECT_EQ(*read.radius2, 0.25f);

  XNode plain;
  CapsuleShape().XSer(plain);
  EXPECT_EQ(plain.children.size(), 4u) << "Radius2 only when set";
  SetLoading(plain);
  // read still holds radius2 = 0.25 from the tree above, so a missing child has to reset the
  // value, not leave it alone.
  read.XSer(plain);
  EXPECT_FALSE(read.radius2.has_value());

  // Lists: written as "v" items, and a tree without the list empties it.
  PolygonShape poly;
  poly.points = {{1, 2, 3}, {4, 5, 6}};
  XNode pn;
  poly.XSer(pn);
  SetLoading(pn);
  PolygonShape pr;
  pr.XSer(pn);
  EXPECT_EQ(Text(pr), Text(poly));
  XNode none;
  none.loading = true;
  pr.XSer(none);
  EXPECT_TRUE(pr.points.empty());

  PolyhedronShape ph = Cube();
  ph.pos = {1, 2, 3};
  XNode hn;
  ph.XSer(hn);
  SetLoading(hn);
  PolyhedronShape hr;
  hr.XSer(hn);
  EXPECT_EQ(hr.sides, ph.sides);
  // The text of a polyhedron shows only its sides, so the position needs a check of its own.
  EXPECT_EQ(hr.pos.z, 3.0f);

  BoxShape box(V3{1, 2, 3}, TQuaternion<float>{0, 0.6f, 0, 0.8f}, V3{4, 5, 6});
  XNode bn;
  box.XSer(bn);
  SetLoading(bn);
  BoxShape br;
  br.XSer(bn);
  EXPECT_EQ(Text(br), Text(box));
}

} // namespace
} // namespace ke::scene::test
