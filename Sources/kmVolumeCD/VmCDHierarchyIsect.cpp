/*
 * Finds contacts between a subject and the leaves of a bounding hierarchy, or between the leaves
 * of two hierarchies. The Inner and Leaf overloads adapt each pairing of subject and element to a
 * kernel: Inner says whether a subtree may be entered, Leaf runs the test that records into rec.
 * Traverse walks a sibling list and picks the element type, and Visit chooses Leaf or Inner and
 * calls Traverse again for the children. Pairs descends two trees and hands over to Traverse once
 * one side is a leaf. orie travels along and becomes 1 - orie in calls that swap the two sides.
 */
#include "VmCDHierarchy.h"

#include "VmCDMath.h"

#include <cmath>
#include <cstdint>
#include <type_traits>

using namespace kmcd;

namespace {

V3 C(const VmvSphf32& s) { return {s.x, s.y, s.z}; }
// A float holds 24 significant bits, so coordinates beyond 16777216 in size can round here.
V3 C(const VmvSphi32& s) { return {float(s.x), float(s.y), float(s.z)}; }
VmvSphf32 F(const VmvSphi32& s) { return {float(s.x), float(s.y), float(s.z), float(s.r)}; }

float Swell(const VmCDRec& rec) { return float(rec.mSwellInt); }

// A sphere pair's contact: mDist and mDepth as the recorder expects, the
// subject first.
int SphereContact(const V3& a, float ra, const V3& b, float rb, float d2, float R, VmCDRec& rec, int orie)
{
  // The negated compare also turns a NaN distance into no contact. Spheres that just touch, with
  // d2 equal to R * R, pass.
  if (!(d2 <= R * R)) return 0;
  // The small addend keeps mDist above zero when both centres coincide. Radii 3 and 4, swell 1 and
  // centres 5 apart give R 8, mDist 5.0001 and mDepth 2.9999.
  VmCDResult.mDist = std::sqrt(d2) + 0.0001f;
  VmCDResult.mDepth = R - VmCDResult.mDist;
  float ca[3], cb[3];
  Store(ca, a);
  Store(cb, b);
  VmCDRec::RecordSphereContact(ca, ra, cb, rb, rec, orie);
  return 1;
}

// ---- Capsulef subject
bool Inner(const Capsulef& s, const VmvSphf32& e, const VmCDRec& rec)
{
  const float c[3] = {e.x, e.y, e.z};
  return _VmVolumeCDSphereCapsTestDirect(c, e.r + Swell(rec), s) != 0;
}
int Leaf(const Capsulef& s, const VmvSphf32& e, VmCDRec& rec, int orie)
{
  const float c[3] = {e.x, e.y, e.z};
  // The kernel takes the sphere first and orie names the side of that first argument. Here the
  // sphere is the element, so a capsule of object 0 passes 1.
  return _VmVolumeCDSphereCapsIsectDirect(c, e.r, s, rec, 1 - orie) != 0;
}
bool Inner(const Capsulef& s, const VmvSphi32& e, const VmCDRec& rec) { return Inner(s, F(e), rec); }
int Leaf(const Capsulef& s, const VmvSphi32& e, VmCDRec& rec, int orie) { return Leaf(s, F(e), rec, orie); }
bool Inner(const Capsulef& s, const Capsulef& e, const VmCDRec& rec)
{
  return _VmVolumeCDCapsCapsDistTest(s, e, rec.mSwellInt, false) != 0;
}
int Leaf(const Capsulef& s, const Capsulef& e, VmCDRec& rec, int orie)
{
  // The gate uses mSwellLeftInt, the swell still open after earlier contacts, while mDepth below
  // counts the full swell. Mixing them up would make depths of different contacts incomparable.
  if (!_VmVolumeCDCapsCapsDistTest(s, e, rec.mSwellLeftInt, true)) return 0;
  VmCDResult.mDist = std::sqrt(VmCDResult.mSqDist) + 1e-8f;
  VmCDResult.mDepth = e.radius + s.radius + Swell(rec) - VmCDResult.mDist;
  // The points are copied out of the shared VmCDResult, so the recorder's arguments do not alias
  // the block it works with.
  const float a[3] = {VmCDResult.mClosestA[0], VmCDResult.mClosestA[1], VmCDResult.mClosestA[2]};
  const float b[3] = {VmCDResult.mClosestB[0], VmCDResult.mClosestB[1], VmCDResult.mClosestB[2]};
  VmCDRec::RecordSphereContact(a, s.radius, b, e.radius, rec, orie);
  return 1;
}

// ---- Sphere<int> subject
bool Inner(const VmvSphi32& s, const VmvSphf32& e, const VmCDRec& rec)
{
  ++VmCDStats[kVmCDStatSphSphTests];
  const float R = float(s.r) + Swell(rec) + e.r;
  // The compare is strict: an element that only touches the swollen subject is not entered.
  return R * R > Sq(C(s) - C(e));
}
int Leaf(const VmvSphi32& s, const VmvSphf32& e, VmCDRec& rec, int orie)
{
  ++VmCDStats[kVmCDStatSphSphTests];
  const float R = float(s.r) + e.r + Swell(rec);
  return SphereContact(C(s), float(s.r), C(e), e.r, Sq(C(s) - C(e)), R, rec, orie);
}
// Integer radii sum in integers; the sum may pass the i32 range.
float SumRadii(const VmvSphi32& s, const VmvSphi32& e, const VmCDRec& rec)
{
  return float(int64_t(e.r) + int64_t(s.r) + int64_t(rec.mSwellInt));
}
float SqDist(const VmvSphi32& a, const VmvSphi32& b)
{
  // Subtracting in 64 bits before converting keeps small gaps between large coordinates:
  // 2000000001 - 2000000000 gives 1, while both values round to the same float. It also avoids
  // overflow of a 32-bit difference.
  const float dx = float(int64_t(a.x) - b.x), dy = float(int64_t(a.y) - b.y), dz = float(int64_t(a.z) - b.z);
  return dx * dx + dy * dy + dz * dz;
}
bool Inner(const VmvSphi32& s, const VmvSphi32& e, const VmCDRec& rec)
{
  ++VmCDStats[kVmCDStatSphSphTests];
  const float R = SumRadii(s, e, rec);
  // Touching counts as overlap for the integer pair, unlike the float and mixed pairs: radii 3 and
  // 4 with swell 1 give R 8, and centres exactly 8 apart still open the subtree.
  return R * R >= SqDist(s, e);
}
int Leaf(const VmvSphi32& s, const VmvSphi32& e, VmCDRec& rec, int orie)
{
  ++VmCDStats[kVmCDStatSphSphTests];
  return SphereContact(C(s), float(s.r), C(e), float(e.r), SqDist(s, e), SumRadii(s, e, rec), rec, orie);
}
bool Inner(const VmvSphi32& s, const Capsulef& e, const VmCDRec& rec)
{
  float c[3];
  Store(c, C(s));
  return _VmVolumeCDSphereCapsTestDirect(c, Swell(rec) + float(s.r), e) != 0;
}
int Leaf(const VmvSphi32& s, const Capsulef& e, VmCDRec& rec, int orie)
{
  float c[3];
  Store(c, C(s));
  // The subject itself is the kernel's first argument here, so orie passes unchanged.
  return _VmVolumeCDSphereCapsIsectDirect(c, float(s.r), e, rec, orie) != 0;
}

// ---- Sphere<float> subject
bool Inner(const VmvSphf32& s, const VmvSphf32& e, const VmCDRec& rec)
{
  ++VmCDStats[kVmCDStatSphSphTests];
  const float R = Swell(rec) + s.r + e.r;
  return R * R > Sq(C(s) - C(e));
}
int Leaf(const VmvSphf32& s, const VmvSphf32& e, VmCDRec& rec, int orie)
{
  ++VmCDStats[kVmCDStatSphSphTests];
  const float R = e.r + s.r + Swell(rec);
  return SphereContact(C(s), s.r, C(e), e.r, Sq(C(s) - C(e)), R, rec, orie);
}
bool Inner(const VmvSphf32& s, const VmvSphi32& e, const VmCDRec& rec)
{
  ++VmCDStats[kVmCDStatSphSphTests];
  const float R = Swell(rec) + s.r + float(e.r);
  return R * R > Sq(C(s) - C(e));
}
int Leaf(const VmvSphf32& s, const VmvSphi32& e, VmCDRec& rec, int orie)
{
  ++VmCDStats[kVmCDStatSphSphTests];
  const float R = float(e.r) + s.r + Swell(rec);
  return SphereContact(C(s), s.r, C(e), float(e.r), Sq(C(s) - C(e)), R, rec, orie);
}
bool Inner(const VmvSphf32& s, const Capsulef& e, const VmCDRec& rec)
{
  const float c[3] = {s.x, s.y, s.z};
  return _VmVolumeCDSphereCapsTestDirect(c, Swell(rec) + s.r, e) != 0;
}
int Leaf(const VmvSphf32& s, const Capsulef& e, VmCDRec& rec, int orie)
{
  const float c[3] = {s.x, s.y, s.z};
  return _VmVolumeCDSphereCapsIsectDirect(c, s.r, e, rec, orie) != 0;
}

// ---- VmCDRay subject
bool Inner(const VmCDRay& s, const VmvSphf32& e, const VmCDRec& rec)
{
  return _VmVolumeCDRaySphfTest(s, e, rec.mSwellInt) != 0;
}
int Leaf(const VmCDRay& s, const VmvSphf32& e, VmCDRec& rec, int orie)
{
  return _VmVolumeCDRaySphfIsect(s, e, rec, orie) != 0;
}
bool Inner(const VmCDRay& s, const VmvSphi32& e, const VmCDRec& rec)
{
  return _VmVolumeCDRaySphiTest(s, e, rec.mSwellInt) != 0;
}
int Leaf(const VmCDRay& s, const VmvSphi32& e, VmCDRec& rec, int orie)
{
  return _VmVolumeCDRaySphiIsect(s, e, rec, orie) != 0;
}
bool Inner(const VmCDRay& s, const Capsulef& e, const VmCDRec& rec)
{
  // Counted as a ray-capsule test, not as the capsule pair it runs.
  ++VmCDStats[kVmCDStatRayCapsTests];
  --VmCDStats[kVmCDStatCapsCapsTests];
  // The ray becomes a capsule of radius 0, which adds no thickness of its own to the test.
  Capsulef segment;
  segment.origin = s.origin;
  segment.dir = s.dir;
  segment.length = s.length;
  segment.radius = 0.0f;
  return _VmVolumeCDCapsCapsDistTest(e, segment, rec.mSwellInt, false) != 0;
}
int Leaf(const VmCDRay& s, const Capsulef& e, VmCDRec& rec, int orie)
{
  return _VmVolumeCDRayCapsIsect(s, e, rec, orie) != 0;
}

// ---- Vec3f subject
bool Inner(const Vec3f& p, const VmvSphf32& e, const VmCDRec& rec)
{
  ++VmCDStats[kVmCDStatPointSphTests];
  const float R = Swell(rec) + e.r;
  return R * R > Sq(Make(p) - C(e));
}
int Leaf(const Vec3f& p, const VmvSphf32& e, VmCDRec& rec, int orie)
{
  const float c[3] = {e.x, e.y, e.z};
  return _VmVolumeCDPointSphereIsect(p, c, e.r, rec, orie) != 0;
}
bool Inner(const Vec3f& p, const VmvSphi32& e, const VmCDRec& rec)
{
  ++VmCDStats[kVmCDStatPointSphTests];
  const float R = float(e.r) + Swell(rec);
  return R * R > Sq(Make(p) - C(e));
}
int Leaf(const Vec3f& p, const VmvSphi32& e, VmCDRec& rec, int orie) { return Leaf(p, F(e), rec, orie); }
bool Inner(const Vec3f& p, const Capsulef& e, const VmCDRec& rec)
{
  const float c[3] = {p.x, p.y, p.z};
  return _VmVolumeCDSphereCapsTestDirect(c, Swell(rec), e) != 0;
}
int Leaf(const Vec3f& p, const Capsulef& e, VmCDRec& rec, int orie)
{
  const float c[3] = {p.x, p.y, p.z};
  // A point is passed as a sphere of radius 0. Its tests and contacts therefore count in the
  // sphere-capsule statistics, not in the point ones.
  return _VmVolumeCDSphereCapsIsectDirect(c, 0.0f, e, rec, orie) != 0;
}

// ---- VmCDOBBm4 subject
bool Inner(const VmCDOBBm4& b, const VmvSphf32& e, const VmCDRec& rec)
{
  return _VmVolumeCDSphfBoxTest(e, b, rec.mSwellInt) != 0;
}
int Leaf(const VmCDOBBm4& b, const VmvSphf32& e, VmCDRec& rec, int orie)
{
  // The box is the subject but the sphere goes first, so the side is flipped.
  return _VmVolumeCDSphfBoxIsect(e, b, rec, 1 - orie) != 0;
}
bool Inner(const VmCDOBBm4& b, const VmvSphi32& e, const VmCDRec& rec) { return Inner(b, F(e), rec); }
int Leaf(const VmCDOBBm4& b, const VmvSphi32& e, VmCDRec& rec, int orie) { return Leaf(b, F(e), rec, orie); }
bool Inner(const VmCDOBBm4& b, const Capsulef& e, const VmCDRec& rec)
{
  return _VmVolumeCDCapsBoxTest(e, b, rec.mSwellInt) != 0;
}
int Leaf(const VmCDOBBm4& b, const Capsulef& e, VmCDRec& rec, int /*orie*/)
{
  return _VmVolumeCDCapsBoxIsect(e, b, rec) != 0;
}

// ---- VmvFacef32 subject: the element's primitive goes first.
template <typename E>
bool InnerOnFace(const VmvFacef32& f, const E& e, const VmCDRec& rec)
{
  // Only a yes or no comes back and nothing is recorded, so the swapped order needs no orie.
  return VmVolumeCDTest(e, f, rec.mSwellInt) != 0;
}
bool Inner(const VmvFacef32& f, const VmvSphf32& e, const VmCDRec& rec) { return InnerOnFace(f, e, rec); }
bool Inner(const VmvFacef32& f, const VmvSphi32& e, const VmCDRec& rec) { return InnerOnFace(f, e, rec); }
bool Inner(const VmvFacef32& f, const Capsulef& e, const VmCDRec& rec) { return InnerOnFace(f, e, rec); }
int Leaf(const VmvFacef32& f, const VmvSphf32& e, VmCDRec& rec, int orie)
{
  // The element takes the first place, so its side is passed: a face of object 0 gives 1.
  return VmVolumeCDIsect(e, f, rec, 1 - orie) != 0;
}
int Leaf(const VmvFacef32& f, const VmvSphi32& e, VmCDRec& rec, int orie)
{
  return VmVolumeCDIsect(e, f, rec, 1 - orie) != 0;
}
int Leaf(const VmvFacef32& f, const Capsulef& e, VmCDRec& rec, int orie)
{
  return VmVolumeCDIsect(e, f, rec, 1 - orie) != 0;
}

// ---- every subject against a face leaf: the subject goes first.
template <typename S>
int Leaf(const S& s, const VmvFacef32& face, VmCDRec& rec, int orie)
{
  // The second parameter is fixed to a face, so overload resolution picks this template for face
  // elements with any subject, another face included.
  return VmVolumeCDIsect(s, face, rec, orie) != 0;
}

// Declared ahead because Traverse and Visit call each other.
template <typename S, typename E>
int Visit(const S& s, const VmvHierarchyElm* e, VmCDRec& rec, int orie);

// A null list gives 0. rec changes while the siblings are visited, so their order can matter: for
// a point subject, a later sphere leaf that is no deeper than the contact already recorded returns
// 0 and is not counted.
template <typename S>
int Traverse(const S& s, const VmvHierarchyElm* list, VmCDRec& rec, int orie)
{
  int n = 0;
  for (const VmvHierarchyElm* e = list; e; e = e->next) {
    switch (e->Kind()) {
      // Each case must name the type its kind stands for, because Visit casts prim without a
      // check.
      case VmvHierarchyElm::kSphf: n += Visit<S, VmvSphf32>(s, e, rec, orie); break;
      case VmvHierarchyElm::kSphi: n += Visit<S, VmvSphi32>(s, e, rec, orie); break;
      case VmvHierarchyElm::kCaps: n += Visit<S, Capsulef>(s, e, rec, orie); break;
      case VmvHierarchyElm::kFace: n += Visit<S, VmvFacef32>(s, e, rec, orie); break;
      default: break; // no primitive: neither tested nor entered
    }
  }
  return n;
}

// The face case is cut at compile time because no Inner overload takes a face element; a plain if
// would not compile.
template <typename S, typename E>
int Visit(const S& s, const VmvHierarchyElm* e, VmCDRec& rec, int orie)
{
  const E& prim = *static_cast<const E*>(e->prim);
  // An element without children is a leaf and goes straight to the recording test. With children,
  // its primitive serves only as a bound and is never recorded itself.
  if (!e->firstChild) return Leaf(s, prim, rec, orie);
  // A face bounds nothing: its subtree is never entered, as in the pair walk.
  if constexpr (std::is_same_v<E, VmvFacef32>) return 0;
  else return Inner(s, prim, rec) ? Traverse(s, e->firstChild, rec, orie) : 0;
}

// The element's primitive against a list, by the element's kind.
int PrimAgainst(const VmvHierarchyElm* e, const VmvHierarchyElm* list, VmCDRec& rec, int orie)
{
  // orie is the side of e here, since e becomes the subject of the walk.
  switch (e->Kind()) {
    case VmvHierarchyElm::kSphf: return Traverse(*static_cast<const VmvSphf32*>(e->prim), list, rec, orie);
    case VmvHierarchyElm::kSphi: return Traverse(*static_cast<const VmvSphi32*>(e->prim), list, rec, orie);
    case VmvHierarchyElm::kCaps: return Traverse(*static_cast<const Capsulef*>(e->prim), list, rec, orie);
    case VmvHierarchyElm::kFace: return Traverse(*static_cast<const VmvFacef32*>(e->prim), list, rec, orie);
    default: return 0;
  }
}

// A range check, so it depends on the enum order: kSphi must stay between kSphf and kCaps, and
// kFace and the empty kind outside them.
bool Bounding(uint32_t k) { return k >= VmvHierarchyElm::kSphf && k <= VmvHierarchyElm::kCaps; }

// The bounding-volume test of two inner primitives (spheres and capsules).
bool BoundsOverlap(const VmvHierarchyElm* a, const VmvHierarchyElm* b, const VmCDRec& rec)
{
  // Both elements must pass Bounding() first. The casts below treat whatever is neither capsule
  // nor integer sphere as a float sphere.
  const uint32_t ka = a->Kind(), kb = b->Kind();
  const void* pa = a->prim;
  const void* pb = b->prim;
  using H = VmvHierarchyElm;
  if (ka == H::kCaps && kb == H::kCaps)
    return _VmVolumeCDCapsCapsDistTest(*static_cast<const Capsulef*>(pa), *static_cast<const Capsulef*>(pb),
                                       rec.mSwellInt, false) != 0;
  if (ka == H::kCaps || kb == H::kCaps) {
    // The test is symmetric, so the sphere is picked out whichever side it came from, and an
    // integer one is converted to reach the same kernel.
    const H* sphere = ka == H::kCaps ? b : a;
    const Capsulef& caps = *static_cast<const Capsulef*>(ka == H::kCaps ? pa : pb);
    const VmvSphf32 s = sphere->Kind() == H::kSphf ? *static_cast<const VmvSphf32*>(sphere->prim)
                                                   : F(*static_cast<const VmvSphi32*>(sphere->prim));
    const float c[3] = {s.x, s.y, s.z};
    return _VmVolumeCDSphereCapsTestDirect(c, s.r + Swell(rec), caps) != 0;
  }
  if (ka == H::kSphi) {
    const auto& s = *static_cast<const VmvSphi32*>(pa);
    return kb == H::kSphi ? Inner(s, *static_cast<const VmvSphi32*>(pb), rec)
                          : Inner(s, *static_cast<const VmvSphf32*>(pb), rec);
  }
  const auto& s = *static_cast<const VmvSphf32*>(pa);
  return kb == H::kSphi ? Inner(s, *static_cast<const VmvSphi32*>(pb), rec)
                        : Inner(s, *static_cast<const VmvSphf32*>(pb), rec);
}

// The default case reads the primitive as a capsule, so a face or an empty element must not get
// here; Pairs filters them out beforehand.
float RadiusOf(const VmvHierarchyElm* e)
{
  switch (e->Kind()) {
    case VmvHierarchyElm::kSphf: return static_cast<const VmvSphf32*>(e->prim)->r;
    case VmvHierarchyElm::kSphi: return float(static_cast<const VmvSphi32*>(e->prim)->r);
    default: return static_cast<const Capsulef*>(e->prim)->radius;
  }
}

bool LargerRadius(const VmvHierarchyElm* a, const VmvHierarchyElm* b)
{
  // Two integer radii are compared as integers: 16777217 and 16777216 would be equal as floats. On
  // a tie the answer is false, and Pairs then splits b.
  if (a->Kind() == VmvHierarchyElm::kSphi && b->Kind() == VmvHierarchyElm::kSphi)
    return static_cast<const VmvSphi32*>(a->prim)->r > static_cast<const VmvSphi32*>(b->prim)->r;
  return RadiusOf(a) > RadiusOf(b);
}

// firstOnly holds listA to its first element. The recursion needs this to set one inner element
// against the other's children without dragging in its siblings, which the outer loops visit
// themselves. Example: a with radius 10 over b with radius 4 recurses with b held alone against
// the children of a, and orie flips because b's tree is now listA.
int Pairs(const VmvHierarchyElm* listA, bool firstOnly, const VmvHierarchyElm* listB, VmCDRec& rec, int orie)
{
  int n = 0;
  for (const VmvHierarchyElm* a = listA; a; a = firstOnly ? nullptr : a->next) {
    // A leaf on side A needs no bound test of its own: it walks the whole of listB as a subject,
    // and Traverse does the culling.
    if (!a->firstChild) {
      n += PrimAgainst(a, listB, rec, orie);
      continue;
    }
    for (const VmvHierarchyElm* b = listB; b; b = b->next) {
      if (!Bounding(a->Kind()) || !Bounding(b->Kind())) continue;
      if (!BoundsOverlap(a, b, rec)) continue;
      // b is a leaf under an overlapping a, so b becomes the subject against a's children and the
      // side flips with it.
      if (!b->firstChild)
        n += PrimAgainst(b, a->firstChild, rec, 1 - orie);
      else if (LargerRadius(a, b))
        n += Pairs(b, true, a->firstChild, rec, 1 - orie);
      else
        n += Pairs(a, true, b->firstChild, rec, orie);
    }
  }
  return n;
}

} // namespace

// The overloads for single subjects differ only in the Traverse they instantiate. None of them
// resets rec, so contacts add to what it already holds.
int VmVolumeCDIsect(const Capsulef& s, const VmvHierarchyElm* list, VmCDRec& rec, int orie)
{
  return Traverse(s, list, rec, orie);
}
int VmVolumeCDIsect(const VmvSphi32& s, const VmvHierarchyElm* list, VmCDRec& rec, int orie)
{
  return Traverse(s, list, rec, orie);
}
int VmVolumeCDIsect(const VmvSphf32& s, const VmvHierarchyElm* list, VmCDRec& rec, int orie)
{
  return Traverse(s, list, rec, orie);
}
int VmVolumeCDIsect(const VmCDRay& s, const VmvHierarchyElm* list, VmCDRec& rec, int orie)
{
  return Traverse(s, list, rec, orie);
}
int VmVolumeCDIsect(const Vec3f& s, const VmvHierarchyElm* list, VmCDRec& rec, int orie)
{
  return Traverse(s, list, rec, orie);
}
int VmVolumeCDIsect(const VmCDOBBm4& s, const VmvHierarchyElm* list, VmCDRec& rec, int orie)
{
  return Traverse(s, list, rec, orie);
}
int VmVolumeCDIsect(const VmvFacef32& s, const VmvHierarchyElm* list, VmCDRec& rec, int orie)
{
  return Traverse(s, list, rec, orie);
}
int VmVolumeCDIsect(const VmvHierarchyElm* listA, const VmvHierarchyElm* listB, VmCDRec& rec, int orie)
{
  // Passing false walks all siblings of listA. A null list on either side gives 0.
  return Pairs(listA, false, listB, rec, orie);
}
