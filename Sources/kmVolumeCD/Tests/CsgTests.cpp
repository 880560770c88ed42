/*
 * Tests whether a point lies in a CSG node, which combines two operands, A and B, by one
 * operation. VmvCsgNodeContains is given a float point, which is snapped to integers by
 * truncation, and the node's index selects a function from VmvCsgPointTests for the operation and
 * the two operand kinds. The tests go from the snapping and the table through the single
 * primitives to whole nodes and nested ones. Several of them plant a null node or garbage in B to
 * prove that it is not read when A already decides the answer.
 */
#include "kmVolumeCD/VmvCsg.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>

namespace {

// The kind of B comes before the kind of A, as in the index itself. Only the index is set here;
// the caller fills in the operands that the operation will read.
VmvCsgNode Node(VmvCsgOp op, VmvCsgKind kb, VmvCsgKind ka)
{
  VmvCsgNode n;
  n.index = VmvCsgNode::Index(op, kb, ka);
  return n;
}

void SetSphere(VmvCsgSlot& s, float x, float y, float z, float r) { s.sphere = {x, y, z, r}; }

bool Contains(const VmvCsgNode& n, float x, float y, float z)
{
  const float p[3] = {x, y, z};
  return VmvCsgNodeContains(&n, p);
}

} // namespace

TEST(CsgPointTests, Snapping)
{
  struct Case
  {
    float in;
    int32_t out;
  } cases[] = {{-0.7f, 0},
               {0.5f, 0},
               {2.99f, 2},
               {-1.5f, -1},
               {std::numeric_limits<float>::quiet_NaN(), INT32_MIN},
               {3.0e9f, INT32_MIN},
               {-3.0e9f, INT32_MIN},
               {std::numeric_limits<float>::infinity(), INT32_MIN}};
  for (const Case& c : cases) {
    const float p[3] = {c.in, 0, 0};
    int32_t q[3];
    VmvCsgSnap(p, q);
    EXPECT_EQ(q[0], c.out) << c.in;
  }
  // The snapped point is what the sphere sees: (-0.7, 0.5, 2.99) is (0, 0, 2).
  VmvCsgNode n = Node(CSG_OP_NOT, CSG_SPHERE, CSG_SPHERE);
  // A sphere of radius 0 holds just its own centre, so the negated node is false at one snapped
  // point and true elsewhere. That makes it an exact probe of the snapping.
  SetSphere(n.a, 0, 0, 2, 0);
  EXPECT_FALSE(Contains(n, -0.7f, 0.5f, 2.99f));
  EXPECT_TRUE(Contains(n, -1.5f, 0, 2)) << "-1.5 is -1, not on the zero-radius sphere";
}

TEST(CsgPointTests, TableLayout)
{
  int filled = 0;
  std::set<VmvCsgPointTestFn> distinct;
  // The table has 5 operations of 8 x 8 kinds, with B's kind in the middle digit and A's in the
  // lowest. Kind 0 has no function on either side, which leaves 5 x 7 x 7 = 245 entries.
  for (int i = 0; i < 320; ++i) {
    const int kb = (i / 8) % 8, ka = i % 8;
    if (kb == 0 || ka == 0) {
      EXPECT_EQ(VmvCsgPointTests[i], nullptr) << i;
      continue;
    }
    ASSERT_NE(VmvCsgPointTests[i], nullptr) << i;
    ++filled;
    distinct.insert(VmvCsgPointTests[i]);
  }
  EXPECT_EQ(filled, 245);
  // Four operations have 49 functions each, but NOT ignores B and needs just one for each kind of
  // A: 4 x 49 + 7 = 203.
  EXPECT_EQ(distinct.size(), 203u);
  // The block from 256 on is NOT: its rows for B kinds 2 to 7 must repeat the row for kind 1.
  for (int kb = 2; kb < 8; ++kb)
    for (int ka = 1; ka < 8; ++ka) EXPECT_EQ(VmvCsgPointTests[256 + kb * 8 + ka], VmvCsgPointTests[256 + 8 + ka]);
  EXPECT_EQ(VmvCsgNode::Index(CSG_OP_SUBTRACT, CSG_NODE, CSG_HULL6), 64 + 7 * 8 + 5);
}

TEST(CsgPointTests, PrimitivesAndTheirBoundaries)
{
  // The buffer is static so that the returned pointer outlives the call. The next call overwrites
  // it, so use one point at a time.
  const auto at = [](int32_t x, int32_t y, int32_t z) {
    static int32_t p[3];
    p[0] = x, p[1] = y, p[2] = z;
    return p;
  };

  const VmvSphf32 sphere{0, 0, 0, 5};
  // The surface counts as inside: 9 + 16 = 25 equals 5 squared, and one more unit in z makes 26.
  EXPECT_TRUE(VmvCsgPointInSphere(sphere, at(3, 4, 0)));
  EXPECT_FALSE(VmvCsgPointInSphere(sphere, at(3, 4, 1)));

  VmvCapsf32 caps;
  caps.origin = TVector3<float>(0, 0, 0);
  caps.dir = TVector3<float>(1, 0, 0);
  caps.length = 10;
  caps.radius = 2;
  // The rounded end reaches length + radius = 12.
  EXPECT_TRUE(VmvCsgPointInCapsule(caps, at(12, 0, 0)));
  EXPECT_TRUE(VmvCsgPointInCapsule(caps, at(5, 2, 0)));
  EXPECT_FALSE(VmvCsgPointInCapsule(caps, at(13, 0, 0)));
  caps.length = 0; // the sphere around the start
  EXPECT_TRUE(VmvCsgPointInCapsule(caps, at(0, -2, 0)));
  EXPECT_FALSE(VmvCsgPointInCapsule(caps, at(2, 1, 0)));

  // The radius grows from 1 at the start to 3 at the far end, so an offset of 2 from the axis is
  // outside at x = 0 but inside at x = 5.
  VmvTCapsf32 tc{{0, 0, 0}, {1, 0, 0}, 10, 1, 3};
  EXPECT_TRUE(VmvCsgPointInTCapsule(tc, at(10, 3, 0)));
  EXPECT_FALSE(VmvCsgPointInTCapsule(tc, at(0, 2, 0)));
  EXPECT_TRUE(VmvCsgPointInTCapsule(tc, at(5, 2, 0)));
  tc.r1 = 1; // equal radii: the capsule of radius 1
  EXPECT_TRUE(VmvCsgPointInTCapsule(tc, at(11, 0, 0)));
  EXPECT_FALSE(VmvCsgPointInTCapsule(tc, at(5, 2, 0)));
  tc.length = 0; // 0 >= 0 everywhere
  EXPECT_TRUE(VmvCsgPointInTCapsule(tc, at(1000, -1000, 7)));

  VmvCylf32 cyl{{0, 0, 0}, {0, 0, 1}, 10, 2};
  EXPECT_TRUE(VmvCsgPointInCylinder(cyl, at(2, 0, 10)));
  EXPECT_FALSE(VmvCsgPointInCylinder(cyl, at(0, 0, 11))) << "no rounded end";
  EXPECT_FALSE(VmvCsgPointInCylinder(cyl, at(0, 0, -1)));
  // A cylinder of length 0 is a flat disc: (1, 1, 0) is within radius 2, but one step along the
  // axis is out.
  cyl.length = 0;
  EXPECT_TRUE(VmvCsgPointInCylinder(cyl, at(1, 1, 0)));
  EXPECT_FALSE(VmvCsgPointInCylinder(cyl, at(0, 0, 1)));

  VmvBoxf32 box{};
  box.centre[0] = 10;
  box.halfExtents[0] = 2, box.halfExtents[1] = 3, box.halfExtents[2] = 4;
  for (auto& a : box.axes)
    for (float& v : a) v = std::numeric_limits<float>::quiet_NaN(); // not read while bit 0 is clear
  EXPECT_TRUE(VmvCsgPointInBox(box, at(12, -3, 4)));
  EXPECT_FALSE(VmvCsgPointInBox(box, at(13, 0, 0)));
  box.flags = 1;
  // A bare dot product would give 4 x 2 = 8 for the point at 14 and refuse it against a half
  // extent of 2, so the axis's length has to count in the limit too.
  const float axes[3][3] = {{2, 0, 0}, {0, 1, 0}, {0, 0, 1}}; // X of length 2 reaches 2 hx
  std::memcpy(box.axes, axes, sizeof axes);
  EXPECT_TRUE(VmvCsgPointInBox(box, at(14, 0, 0)));
  EXPECT_FALSE(VmvCsgPointInBox(box, at(15, 0, 0)));
  const float rotated[3][3] = {{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}}; // X along world y
  std::memcpy(box.axes, rotated, sizeof rotated);
  // Relative to the centre this is (3, 2, 0): 2 along the box's x and -3 along its y, both exactly
  // at the limit. The next point, (2, 3, 0), has 3 along x and is out.
  EXPECT_TRUE(VmvCsgPointInBox(box, at(13, 2, 0)));
  EXPECT_FALSE(VmvCsgPointInBox(box, at(12, 3, 0)));

  VmvHull6f32 hull{};
  for (int i = 0; i < 6; ++i) {
    // Planes come in pairs, one pair to an axis, with opposite signs and the same distance.
    hull.plane[i][i / 2] = i % 2 ? -1.0f : 1.0f; // |x|, |y|, |z| <= 3
    hull.plane[i][3] = 3;
  }
  EXPECT_TRUE(VmvCsgPointInHull6(hull, at(3, -3, 3)));
  EXPECT_FALSE(VmvCsgPointInHull6(hull, at(0, 4, 0)));
}

TEST(CsgPointTests, OperationsAndWhatTheyRead)
{
  struct Case
  {
    VmvCsgOp op;
    bool inA, inB, expect;
  } cases[] = {{CSG_OP_UNION, true, false, true},     {CSG_OP_UNION, false, true, true},
               {CSG_OP_UNION, false, false, false},   {CSG_OP_SUBTRACT, true, true, false},
               {CSG_OP_SUBTRACT, true, false, true},  {CSG_OP_SUBTRACT, false, true, false},
               {CSG_OP_INTERSECT, true, true, true},  {CSG_OP_INTERSECT, true, false, false},
               {CSG_OP_XOR, true, true, false},       {CSG_OP_XOR, false, true, true},
               {CSG_OP_NOT, true, false, false},      {CSG_OP_NOT, false, true, true}};
  for (const Case& c : cases) {
    // An operand holds the point when its sphere sits at 0 and misses it at 100. The x of 0.5
    // snaps to 0, so the sphere's centre is what gets tested.
    VmvCsgNode n = Node(c.op, CSG_SPHERE, CSG_SPHERE);
    SetSphere(n.a, c.inA ? 0.0f : 100.0f, 0, 0, 1);
    SetSphere(n.b, c.inB ? 0.0f : 100.0f, 0, 0, 1);
    EXPECT_EQ(Contains(n, 0.5f, 0, 0), c.expect) << c.op << " " << c.inA << c.inB;
  }

  // A shape with itself.
  VmvCsgNode self = Node(CSG_OP_SUBTRACT, CSG_SPHERE, CSG_SPHERE);
  SetSphere(self.a, 0, 0, 0, 3);
  self.b = self.a;
  // Subtract and xor of equal shapes must be empty even at x = 3: the surface belongs to both
  // operands, so no thin shell is left over.
  for (VmvCsgOp op : {CSG_OP_SUBTRACT, CSG_OP_XOR, CSG_OP_UNION, CSG_OP_INTERSECT})
    for (float x : {0.0f, 3.0f, 4.0f}) {
      self.index = VmvCsgNode::Index(op, CSG_SPHERE, CSG_SPHERE);
      const bool inside = x <= 3.0f && (op == CSG_OP_UNION || op == CSG_OP_INTERSECT);
      EXPECT_EQ(Contains(self, x, 0, 0), inside) << op << " " << x;
    }

  // A second operand that must not be read: a nested node at null, which
  // would fault if followed.
  VmvCsgNode unread = Node(CSG_OP_UNION, CSG_NODE, CSG_SPHERE);
  SetSphere(unread.a, 0, 0, 0, 2);
  unread.b.node = nullptr;
  EXPECT_TRUE(Contains(unread, 1, 1, 0));
  for (VmvCsgKind kb : {CSG_SPHERE, CSG_BOX, CSG_NODE}) {
    VmvCsgNode neg = Node(CSG_OP_NOT, kb, CSG_SPHERE);
    SetSphere(neg.a, 0, 0, 0, 2);
    // All bits set reads as NaN in a float and as a wild address in a node pointer, so any use of
    // B would show for each of the three kinds.
    std::memset(neg.b.f, 0xff, sizeof neg.b.f);
    EXPECT_FALSE(Contains(neg, 1, 1, 0)) << kb;
    EXPECT_TRUE(Contains(neg, 5, 0, 0)) << kb;
  }
}

TEST(CsgPointTests, NestedNodes)
{
  // (sphere r 5 minus sphere r 2) as A of a union with a far box.
  VmvCsgNode shell = Node(CSG_OP_SUBTRACT, CSG_SPHERE, CSG_SPHERE);
  SetSphere(shell.a, 0, 0, 0, 5);
  SetSphere(shell.b, 0, 0, 0, 2);
  VmvCsgNode root = Node(CSG_OP_UNION, CSG_BOX, CSG_NODE);
  // The slot holds a pointer, so the nested node has to outlive the root.
  root.a.node = &shell;
  // Zeroing the box also clears its flags, so its axes are not needed.
  root.b.box = {};
  root.b.box.centre[0] = 100;
  root.b.box.halfExtents[0] = root.b.box.halfExtents[1] = root.b.box.halfExtents[2] = 1;
  // Truncation decides these: 4.9 becomes 4, between the two radii, and 1.9 becomes 1, inside the
  // sphere that is cut away.
  EXPECT_TRUE(Contains(root, 4.9f, 0, 0));
  EXPECT_FALSE(Contains(root, 1.9f, 0, 0));
  EXPECT_TRUE(Contains(root, 100.5f, 0.5f, -0.5f));
  EXPECT_FALSE(Contains(root, 50, 0, 0));

  // The hull minus a nested node, three levels deep; the innermost node's
  // second operand is never reached when its A already holds the point.
  VmvCsgNode inner = Node(CSG_OP_UNION, CSG_NODE, CSG_SPHERE);
  SetSphere(inner.a, 0, 0, 0, 1);
  inner.b.node = nullptr;
  VmvCsgNode hullMinus = Node(CSG_OP_SUBTRACT, CSG_NODE, CSG_HULL6);
  for (int i = 0; i < 6; ++i) {
    hullMinus.a.hull.plane[i][i / 2] = i % 2 ? -1.0f : 1.0f;
    hullMinus.a.hull.plane[i][3] = 3;
  }
  hullMinus.b.node = &inner;
  // 0.9 snaps to 0, which is in the hull and also in the inner sphere, so the subtraction removes
  // it without following the null pointer.
  EXPECT_FALSE(Contains(hullMinus, 0.9f, 0, 0));
  EXPECT_FALSE(Contains(hullMinus, 9, 0, 0)) << "outside the hull, B unread";
}
