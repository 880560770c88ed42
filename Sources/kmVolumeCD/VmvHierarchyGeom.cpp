/*
 * Moves the primitives of an element hierarchy through a matrix, and computes boxes and sphere
 * hits over such hierarchies. All three walks loop over siblings through next and recurse into
 * firstChild, so recursion depth follows the depth of the tree and not the length of its lists. An
 * element with children may carry a primitive of its own; the box and hit queries can be told to
 * skip it, while the transform handles it like the rest.
 */
#include "KmCDVolume.h"
#include "VmCDMath.h"
#include "VmCDPrimitives.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

using namespace kmcd;

namespace {

// Row-vector convention: the translation sits in m[12] to m[14]. The fourth column is ignored, so
// there is no perspective divide.
V3 MapPoint(const float m[16], const V3& p)
{
  return {p.x * m[0] + p.y * m[4] + p.z * m[8] + m[12], p.x * m[1] + p.y * m[5] + p.z * m[9] + m[13],
          p.x * m[2] + p.y * m[6] + p.z * m[10] + m[14]};
}

V3 MapDir(const float m[16], const V3& d)
{
  return {d.x * m[0] + d.y * m[4] + d.z * m[8], d.x * m[1] + d.y * m[5] + d.z * m[9],
          d.x * m[2] + d.y * m[6] + d.z * m[10]};
}

// The longest basis column: radii scale by it.
float ScaleOf(const float m[16])
{
  // Lengths 1, 2 and 3 give 3, so a radius of 4 becomes 12. With orthogonal axes the scaled sphere
  // still covers its stretched image.
  float s = 0.0f;
  for (int c = 0; c < 3; ++c) {
    const V3 col = {m[4 * c], m[4 * c + 1], m[4 * c + 2]};
    s = std::max(s, std::sqrt(Sq(col)));
  }
  return s;
}

// Radius grows to |p - centre| + r when that is larger; the centre stays.
void Reach(float sphere[4], const V3& p, float r)
{
  // A sphere of radius 5 and a point 4 away with r 3 give radius 7.
  const float d = std::sqrt(Sq(p - Make(sphere))) + r;
  if (d > sphere[3]) sphere[3] = d;
}

// Writes into the primitive d already owns, which must be of the type e->Kind() names. Each input
// is read before its output is written, so e and d may be the same element. The bounding sphere
// grows only from elements without children in the destination, and not at all when sphere is
// null.
void TransformOne(const VmvHierarchyElm* e, VmvHierarchyElm* d, const float m[16], float s, float* sphere)
{
  const bool grow = sphere && !d->firstChild;
  switch (e->Kind()) {
    case VmvHierarchyElm::kSphf: {
      const auto* in = static_cast<const VmvSphf32*>(e->prim);
      auto* out = static_cast<VmvSphf32*>(d->prim);
      const V3 c = MapPoint(m, {in->x, in->y, in->z});
      *out = {c.x, c.y, c.z, s * in->r};
      if (grow) Reach(sphere, c, out->r);
      break;
    }
    case VmvHierarchyElm::kSphi: {
      const auto* in = static_cast<const VmvSphi32*>(e->prim);
      auto* out = static_cast<VmvSphi32*>(d->prim);
      const V3 c = MapPoint(m, {float(in->x), float(in->y), float(in->z)});
      *out = {Trunc(c.x), Trunc(c.y), Trunc(c.z), Trunc(s * float(in->r))};
      // Measured from the stored integers rather than from c, so the sphere bounds the primitive
      // as later code will read it.
      if (grow) Reach(sphere, {float(out->x), float(out->y), float(out->z)}, float(out->r));
      break;
    }
    case VmvHierarchyElm::kCaps: {
      const auto* in = static_cast<const VmvCapsf32*>(e->prim);
      auto* out = static_cast<VmvCapsf32*>(d->prim);
      const V3 p0 = Make(in->origin);
      // Both ends are mapped and the axis is derived again from them, so direction and length stay
      // right under uneven scaling.
      const V3 a = MapPoint(m, p0), b = MapPoint(m, p0 + Make(in->dir) * in->length);
      const V3 v = b - a;
      float len = std::sqrt(Sq(v));
      V3 u = {1.0f, 0.0f, 0.0f};
      // An axis shorter than 1e-6 cannot be normalised reliably; it becomes a stub along +X, which
      // keeps dir unit and length above zero.
      if (len >= 1e-6f) u = {v.x / len, v.y / len, v.z / len};
      else len = 1e-6f;
      const float r = s * in->radius;
      out->origin = ToVec(a);
      out->dir = ToVec(u);
      out->length = len;
      out->radius = r;
      if (grow) {
        Reach(sphere, a, r);
        Reach(sphere, a + u * len, r);
      }
      break;
    }
    case VmvHierarchyElm::kFace: {
      const auto* in = static_cast<const VmvFacef32*>(e->prim);
      auto* out = static_cast<VmvFacef32*>(d->prim);
      // The vertex count comes from the destination, so its quad flag must be set beforehand.
      const int n = out->quad ? 4 : 3;
      for (int i = n - 1; i >= 0; --i) {
        const V3 v = MapPoint(m, Make(in->vertex[i]));
        Store(out->vertex[i], v);
        const V3 e0 = Make(in->edgeDir[i]);
        // The tiny addend avoids dividing by zero: a zero edge stays zero, and an ordinary length
        // is unchanged in float precision.
        const float k = std::sqrt(Sq(e0)) + 1e-18f;
        Store(out->edgeDir[i], MapDir(m, {e0.x / k, e0.y / k, e0.z / k}));
        if (grow) {
          const float d2 = Sq(v - Make(sphere));
          // Bounding the corners bounds the whole flat face. The slack on the squared radius
          // spares a square root when a corner is outside only by rounding.
          if (d2 > sphere[3] * sphere[3] + 1e-5f) sphere[3] = std::sqrt(d2);
        }
      }
      const V3 nn = MapDir(m, Make(in->normal));
      const float k = std::sqrt(Sq(nn)) + 1e-18f;
      Store(out->normal, {nn.x / k, nn.y / k, nn.z / k});
      break;
    }
    default: break;
  }
}

void Transform(const VmvHierarchyElm* e, VmvHierarchyElm* d, const float m[16], float s, float* sphere)
{
  // Both lists advance together and the walk stops at the shorter one, so dst must already have
  // the shape of src.
  for (; e && d; e = e->next, d = d->next) {
    TransformOne(e, d, m, s, sphere);
    if (e->firstChild) Transform(e->firstChild, d->firstChild, m, s, sphere);
  }
}

bool SphereTouches(const VmvSphf32& q, float x, float y, float z, float r, float margin)
{
  // The comparison below is strict: radii 2 and 3 with margin 1 give R 6, and centres exactly 6
  // apart miss. The capsule test counts that contact as a hit.
  const float R = margin + q.r + r;
  const V3 d = V3{q.x, q.y, q.z} - V3{x, y, z};
  return R * R > Sq(d);
}

} // namespace

void VmvHierarchyElm::TransformToWC(const VmvHierarchyElm* src, VmvHierarchyElm* dst, const float m[16],
                                    float sphere[4])
{
  // The radius scale is worked out once for the whole tree. The caller supplies the sphere's
  // centre, in destination space, and its starting radius, which can only grow.
  Transform(src, dst, m, ScaleOf(m), sphere);
}

KmAabbF VmvHierarchyElm::GetElmAABB(const VmvHierarchyElm* elm)
{
  KmAabbF box = KmAabbF::Empty();
  switch (elm->Kind()) {
    case kSphf: {
      const auto* s = static_cast<const VmvSphf32*>(elm->prim);
      const float sph[4] = {s->x, s->y, s->z, s->r};
      KmAabbF::AddSphere(box, sph);
      break;
    }
    case kSphi: {
      const auto* s = static_cast<const VmvSphi32*>(elm->prim);
      const float sph[4] = {float(s->x), float(s->y), float(s->z), float(s->r)};
      KmAabbF::AddSphere(box, sph);
      break;
    }
    case kCaps: {
      const auto* c = static_cast<const VmvCapsf32*>(elm->prim);
      // A capsule is the convex hull of its two end spheres, so the box around both is exact.
      const V3 p0 = Make(c->origin), p1 = p0 + Make(c->dir) * c->length;
      const float a[4] = {p0.x, p0.y, p0.z, c->radius}, b[4] = {p1.x, p1.y, p1.z, c->radius};
      KmAabbF::AddSphere(box, a);
      KmAabbF::AddSphere(box, b);
      break;
    }
    case kFace: {
      const auto* f = static_cast<const VmvFacef32*>(elm->prim);
      const int n = f->quad ? 4 : 3;
      for (int i = 0; i < n; ++i)
        for (int a = 0; a < 3; ++a) {
          box.min[a] = std::min(box.min[a], f->vertex[i][a]);
          box.max[a] = std::max(box.max[a], f->vertex[i][a]);
        }
      break;
    }
    // A kind without a shape here, such as a group, leaves the box as Empty() made it; GetAABB
    // therefore checks Usable() before merging.
    default: break;
  }
  return box;
}

KmAabbF VmvHierarchyElm::GetAABB(const VmvHierarchyElm* list, bool leavesOnly)
{
  KmAabbF box = KmAabbF::Empty();
  for (const VmvHierarchyElm* e = list; e; e = e->next) {
    if (e->firstChild) {
      if (!leavesOnly) {
        const KmAabbF own = GetElmAABB(e);
        if (own.Usable()) box.Merge(own);
      }
      const KmAabbF children = GetAABB(e->firstChild, leavesOnly);
      if (children.Usable()) box.Merge(children);
    } else {
      const KmAabbF own = GetElmAABB(e);
      if (own.Usable()) box.Merge(own);
    }
  }
  return box;
}

bool VmvHierarchyElm::SphereHitsElm(const VmvSphf32& q, const VmvHierarchyElm* elm, float margin)
{
  switch (elm->Kind()) {
    case kSphf: {
      const auto* s = static_cast<const VmvSphf32*>(elm->prim);
      return SphereTouches(q, s->x, s->y, s->z, s->r, margin);
    }
    case kSphi: {
      const auto* s = static_cast<const VmvSphi32*>(elm->prim);
      return SphereTouches(q, float(s->x), float(s->y), float(s->z), float(s->r), margin);
    }
    case kCaps: {
      const auto* c = static_cast<const VmvCapsf32*>(elm->prim);
      // The capsule radius and the margin are each truncated before they add.
      const float W = float(int64_t(Trunc(c->radius)) + int64_t(Trunc(margin))) + q.r;
      // Radius 2.7, margin 1.6 and q.r 0.5 give W 3.5, not 4.8.
      const float W2 = W * W;
      const V3 p0 = Make(c->origin), u = Make(c->dir), centre = {q.x, q.y, q.z};
      const V3 d = centre - p0;
      // With u unit, the cross product's length is the distance to the endless axis line, so this
      // rejects most far spheres before the ends matter.
      if (Sq(Cross(d, u)) > W2) return false;
      float t = Dot(d, u);
      if (t < -W || t > c->length + W) return false;
      t = t < 0.0f ? 0.0f : (t > c->length ? c->length : t);
      return Sq(p0 + u * t - centre) <= W2;
    }
    case kFace:
      return VmVolumeCDTest(q, *static_cast<const VmvFacef32*>(elm->prim), Trunc(margin)) != 0;
    default: return false;
  }
}

const VmvHierarchyElm* VmvHierarchyElm::FindSphereHit(const VmvSphf32& q, const VmvHierarchyElm* list, bool leavesOnly,
                                                       float margin)
{
  for (const VmvHierarchyElm* e = list; e; e = e->next) {
    if (!e->firstChild) {
      if (SphereHitsElm(q, e, margin)) return e;
      continue;
    }
    // A miss on the parent's own primitive does not prune: its children are searched regardless.
    // The result is the first hit in list order, parent before children, not the nearest.
    if (!leavesOnly && e->Kind() != kGroup && SphereHitsElm(q, e, margin)) return e;
    if (const VmvHierarchyElm* hit = FindSphereHit(q, e->firstChild, leavesOnly, margin)) return hit;
  }
  return nullptr;
}
