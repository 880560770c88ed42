/*
 * Decides whether a point lies in a tree of solids joined by boolean operations.
 * VmvCsgNodeContains picks a function by the node's index from a table built at compile time; that
 * function snaps the point to the lattice, tests operand a, and looks at operand b only when the
 * operation still needs it. An operand that is itself a node goes back through VmvCsgNodeContains,
 * so call depth follows nesting depth and a node must not reach itself through its operands.
 */
#include "VmvCsg.h"

#include "VmCDMath.h"

#include <array>
#include <cmath>
#include <utility>

using namespace kmcd;

namespace {

// Coordinates from VmvCsgSnap convert back without rounding, because a truncated float is itself a
// float. Other integers are certain to be exact only up to 2^24 in magnitude.
V3 Lattice(const int32_t p[3]) { return {float(p[0]), float(p[1]), float(p[2])}; }

// The axis point of a capsule-like record nearest p, t clamped to [0, L].
V3 AxisPoint(const float start[3], const float dir[3], float length, const V3& p, float& t)
{
  const V3 s = Make(start), u = Make(dir);
  // With a unit dir, t is the distance along the axis; clamping it to the ends is what makes them
  // round.
  t = Dot(p - s, u);
  t = t < 0.0f ? 0.0f : (t > length ? length : t);
  return s + u * t;
}

// Membership at an already snapped point, by operand kind.
template <int Kind>
bool In(const VmvCsgSlot* slot, const int32_t p[3]);

template <>
bool In<CSG_SPHERE>(const VmvCsgSlot* slot, const int32_t p[3])
{
  const VmvSphf32& s = slot->sphere;
  const V3 d = Lattice(p) - V3{s.x, s.y, s.z};
  return Sq(d) <= s.r * s.r;
}
template <>
bool In<CSG_CAPSULE>(const VmvCsgSlot* slot, const int32_t p[3])
{
  return VmvCsgPointInCapsule(slot->capsule, p);
}
template <>
bool In<CSG_TCAPSULE>(const VmvCsgSlot* slot, const int32_t p[3])
{
  return VmvCsgPointInTCapsule(slot->tcapsule, p);
}
template <>
bool In<CSG_BOX>(const VmvCsgSlot* slot, const int32_t p[3])
{
  return VmvCsgPointInBox(slot->box, p);
}
template <>
bool In<CSG_HULL6>(const VmvCsgSlot* slot, const int32_t p[3])
{
  return VmvCsgPointInHull6(slot->hull, p);
}
template <>
bool In<CSG_CYLINDER>(const VmvCsgSlot* slot, const int32_t p[3])
{
  return VmvCsgPointInCylinder(slot->cylinder, p);
}
template <>
bool In<CSG_NODE>(const VmvCsgSlot* slot, const int32_t p[3])
{
  // Snapped values are exact floats: snapping again changes nothing.
  const float q[3] = {float(p[0]), float(p[1]), float(p[2])};
  return VmvCsgNodeContains(slot->node, q);
}

template <int Op, int KindB, int KindA>
bool Test(const VmvCsgSlot* a, const VmvCsgSlot* b, const float point[3])
{
  int32_t p[3];
  VmvCsgSnap(point, p);
  const bool inA = In<KindA>(a, p);
  if constexpr (Op == CSG_OP_UNION) return inA || In<KindB>(b, p);
  else if constexpr (Op == CSG_OP_SUBTRACT) return inA && !In<KindB>(b, p);
  else if constexpr (Op == CSG_OP_INTERSECT) return inA && In<KindB>(b, p);
  else if constexpr (Op == CSG_OP_XOR) return inA != In<KindB>(b, p);
  else return !inA;
}

template <int Index>
constexpr VmvCsgPointTestFn Entry()
{
  // Index 84 splits into operation 1, kind b 2 and kind a 4: a box with a capsule cut out. A zero
  // kind gives null, even for the negation.
  constexpr int op = Index / 64, kb = (Index / 8) % 8, ka = Index % 8;
  if constexpr (kb == 0 || ka == 0) return nullptr;
  // Every row of the negation block shares the function of its first kind.
  else if constexpr (op == CSG_OP_NOT) return &Test<CSG_OP_NOT, 1, ka>;
  else return &Test<op, kb, ka>;
}

template <int... I>
constexpr std::array<VmvCsgPointTestFn, sizeof...(I)> MakeTable(std::integer_sequence<int, I...>)
{
  return {Entry<I>()...};
}

constexpr std::array<VmvCsgPointTestFn, 320> kTable = MakeTable(std::make_integer_sequence<int, 320>{});

} // namespace

const VmvCsgPointTestFn VmvCsgPointTests[5 * 8 * 8] = {
#define KE_CSG_ROW(i) kTable[i], kTable[i + 1], kTable[i + 2], kTable[i + 3], kTable[i + 4], kTable[i + 5], \
                      kTable[i + 6], kTable[i + 7]
#define KE_CSG_BLOCK(b) KE_CSG_ROW(b), KE_CSG_ROW(b + 8), KE_CSG_ROW(b + 16), KE_CSG_ROW(b + 24), \
                        KE_CSG_ROW(b + 32), KE_CSG_ROW(b + 40), KE_CSG_ROW(b + 48), KE_CSG_ROW(b + 56)
    KE_CSG_BLOCK(0), KE_CSG_BLOCK(64), KE_CSG_BLOCK(128), KE_CSG_BLOCK(192), KE_CSG_BLOCK(256),
#undef KE_CSG_BLOCK
#undef KE_CSG_ROW
};

void VmvCsgSnap(const float p[3], int32_t out[3])
{
  // 2.9 becomes 2 and -2.9 becomes -2, so everything strictly between -1 and 1 lands on 0.
  for (int i = 0; i < 3; ++i) out[i] = KmCDTrunc(p[i]);
}

bool VmvCsgNodeContains(const VmvCsgNode* node, const float point[3])
{
  return VmvCsgPointTests[node->index](&node->a, &node->b, point);
}

bool VmvCsgPointInSphere(const VmvSphf32& s, const int32_t p[3])
{
  const V3 d = Lattice(p) - V3{s.x, s.y, s.z};
  return Sq(d) <= s.r * s.r;
}

bool VmvCsgPointInCapsule(const VmvCapsf32& c, const int32_t p[3])
{
  const float start[3] = {c.origin.x, c.origin.y, c.origin.z}, dir[3] = {c.dir.x, c.dir.y, c.dir.z};
  float t;
  const V3 pp = Lattice(p);
  const V3 q = AxisPoint(start, dir, c.length, pp, t);
  return Sq(pp - q) <= c.radius * c.radius;
}

bool VmvCsgPointInTCapsule(const VmvTCapsf32& c, const int32_t p[3])
{
  float t;
  const V3 pp = Lattice(p);
  const V3 q = AxisPoint(c.start, c.dir, c.length, pp, t);
  // The interpolated radius multiplied through by the length: no division.
  const float r = (c.length - t) * c.r0 + t * c.r1;
  // With length 10, r0 2, r1 4 and t 5, r is 30, ten times the true radius 3; the squared distance
  // is scaled by 100 to match.
  return r * r >= Sq(pp - q) * (c.length * c.length);
}

bool VmvCsgPointInCylinder(const VmvCylf32& c, const int32_t p[3])
{
  const V3 pp = Lattice(p), s = Make(c.start), u = Make(c.dir);
  const float t = Dot(pp - s, u);
  // No clamp here, unlike the capsules: a point past either end is rejected, which keeps the ends
  // flat. t equal to 0 or length is still inside.
  if (t < 0.0f || t > c.length) return false;
  return Sq(pp - (s + u * t)) <= c.radius * c.radius;
}

bool VmvCsgPointInBox(const VmvBoxf32& b, const int32_t p[3])
{
  const V3 v = Lattice(p) - Make(b.centre);
  V3 q = v;
  if (b.flags & 1u) {
    // M has the axes as columns; M^-1 v from the cofactors, formed per call.
    const V3 X = Make(b.axes[0]), Y = Make(b.axes[1]), Z = Make(b.axes[2]);
    const V3 yz = Cross(Y, Z), zx = Cross(Z, X), xy = Cross(X, Y);
    // The axes need be neither unit nor orthogonal. With X = (2, 0, 0), the other two axes unit
    // and v = (6, 0, 0), q.x is 3, so a half extent of 3 reaches 6 world units.
    const float inv = 1.0f / Dot(X, yz);
    q = {Dot(yz, v) * inv, Dot(zx, v) * inv, Dot(xy, v) * inv};
  }
  // min(hx - |qx|, hy - |qy|, hz - |qz|) >= 0; NaN (a degenerate frame) is outside.
  return b.halfExtents[0] - std::fabs(q.x) >= 0.0f && b.halfExtents[1] - std::fabs(q.y) >= 0.0f &&
         b.halfExtents[2] - std::fabs(q.z) >= 0.0f;
}

bool VmvCsgPointInHull6(const VmvHull6f32& h, const int32_t p[3])
{
  const V3 pp = Lattice(p);
  // Only the sign counts, so the planes need not be normalised, but their normals must point
  // inward.
  for (const auto& pl : h.plane)
    if (pl[0] * pp.x + pl[1] * pp.y + pl[2] * pp.z + pl[3] < 0.0f) return false;
  return true;
}
