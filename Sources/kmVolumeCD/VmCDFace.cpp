// Tests of primitives against hierarchy faces (triangles and quads with a
// feature mask of the vertices and edges where contacts are allowed).
#include "VmCDMath.h"
#include "VmCDPrimitives.h"

#include "km_t/TLogStream.h"

#include <cmath>

using namespace kmcd;

namespace {

// A view of a face record with its normal and its vertex count; it keeps a reference, so the
// record has to outlive it. Heights and sides are distances only if the normal and the edge
// directions have unit length. Edge i runs from vertex i to the next one, and the vertices go
// round clockwise seen from the side the normal points to: with normal +z and an edge along +y, a
// point towards +x gives a negative side and is inside.
struct Face
{
  const VmvFacef32& f;
  V3 n;
  int count;

  explicit Face(const VmvFacef32& face) : f(face), n(Make(face.normal)), count(face.quad ? 4 : 3) {}
  V3 Vertex(int i) const { return Make(f.vertex[i]); }
  V3 Edge(int i) const { return Make(f.edgeDir[i]); }
  float Height(const V3& p) const { return Dot(n, p) - Dot(n, Vertex(0)); }
  // How far p lies outside edge i, in the face plane (positive: outside).
  float Side(int i, const V3& p) const { return Dot(n, Cross(Edge(i), p - Vertex(i))); }
  // Strict, so a point exactly on an edge line counts as inside.
  bool Outside(int i, const V3& p) const { return Side(i, p) > 0.0f; }
  // Bits 24 to 27 of the features allow contacts at vertices 0 to 3 and bits 28 to 31 at edges 0
  // to 3; 0xff000000 allows all of them.
  bool VertexAllowed(int i) const { return (f.features >> (24 + i)) & 1u; }
  bool EdgeAllowed(int i) const { return (f.features >> (28 + i)) & 1u; }
};

// The feature of the face that lies nearest a centre; the index is that of the vertex or edge, and
// has no meaning for kInside.
enum class Region { kVertex, kEdge, kInside };
struct Where
{
  Region region;
  int index;
};

// At an obtuse corner the wedge outside both edge lines is wider than the
// corner's own region: a centre there may lie nearest the inside of an edge.
// Such a centre goes to that edge (whose test also covers its end points);
// at right and acute corners nothing changes.
Where RefineVertex(const Face& f, const V3& c, int k)
{
  const V3 v = f.Vertex(k);
  // The edge that ends at vertex k. Adding the count first keeps the remainder from going
  // negative: for k = 0 a triangle gives 2.
  const int in = (k + f.count - 1) % f.count;
  // Before the end of the incoming edge, so the nearest point lies on that edge and not at the
  // corner. The next line does the same for the edge that leaves the corner.
  if (Dot(f.Edge(in), c - v) < 0.0f) return {Region::kEdge, in};
  if (Dot(f.Edge(k), c - v) > 0.0f) return {Region::kEdge, k};
  return {Region::kVertex, k};
}

Where ClassifyByEdges(const Face& f, const V3& c);

// The feature region of a centre above the face.
Where Classify(const Face& f, const V3& c)
{
  const Where w = ClassifyByEdges(f, c);
  return w.region == Region::kVertex ? RefineVertex(f, c, w.index) : w;
}

// The regions by the sides of the edge lines, in the fixed order of tests.
Where ClassifyByEdges(const Face& f, const V3& c)
{
  const bool quad = f.count == 4;
  // The edge that closes the loop into vertex 0, which is 2 for a triangle and 3 for a quad.
  const int last = f.count - 1;
  const bool o0 = f.Outside(0, c);
  if (o0) {
    // Outside two neighbouring edges means the corner they share: edges 0 and 1 meet at vertex 1,
    // the last edge and edge 0 at vertex 0.
    if (f.Outside(1, c)) return {Region::kVertex, 1};
    if (f.Outside(last, c)) return {Region::kVertex, 0};
    return {Region::kEdge, 0};
  }
  const bool o1 = f.Outside(1, c);
  const bool o2 = f.Outside(2, c);
  if (o1) return o2 ? Where{Region::kVertex, 2} : Where{Region::kEdge, 1};
  if (o2) {
    // Only a quad has this corner. In a triangle edges 2 and 0 meet at vertex 0, which has been
    // dealt with under o0.
    if (quad && f.Outside(3, c)) return {Region::kVertex, 3};
    return {Region::kEdge, 2};
  }
  if (quad && f.Outside(3, c)) return {Region::kEdge, 3};
  return {Region::kInside, 0};
}

// Yes-or-no test of a sphere against a face, with the swell added to the radius. The face has one
// side: a centre below its plane never overlaps. Distances equal to the grown radius still count,
// unlike in SphereFaceContact.
int SphereFaceOverlap(const V3& c, float r, const VmvFacef32& face, int swell)
{
  const Face f(face);
  const float R = float(swell) + r, R2 = R * R;
  const float h = f.Height(c);
  if (h > R || h < 0.0f) return 0;
  const Where w = Classify(f, c);
  if (w.region == Region::kInside) return 1;
  if (w.region == Region::kVertex) return f.VertexAllowed(w.index) && Sq(c - f.Vertex(w.index)) <= R2 ? 1 : 0;
  const int i = w.index;
  const V3 a = f.Vertex(i), b = f.Vertex((i + 1) % f.count), e = f.Edge(i);
  // With a unit edge direction the cross product's length is the distance to the edge's line, so
  // the squares can be compared without a root.
  if (!f.EdgeAllowed(i) || Sq(Cross(e, c - a)) > R2) return 0;
  // Past an end of the edge the distance to that end vertex decides. Only the edge's own feature
  // bit is asked here, not the vertex's.
  if (Dot(e, c - a) < 0.0f) return Sq(c - a) > R2 ? 0 : 1;
  if (Dot(e, c - b) > 0.0f) return Sq(c - b) > R2 ? 0 : 1;
  return 1;
}

// Finds the face point nearest the centre and records a contact there, with strict limits at the
// grown radius. Vertex and edge cases go on to the point against sphere test; the inside case
// records the contact itself. The face point stands first in those calls and the sphere second,
// the reverse of the arguments here, hence 1 - orie.
int SphereFaceContact(const V3& c, float r, const VmvFacef32& face, VmCDRec& rec, int orie)
{
  const Face f(face);
  const float R = float(rec.mSwellInt) + r, R2 = R * R;
  const float h = f.Height(c);
  if (h >= R || h < 0.0f) return 0;
  const Where w = Classify(f, c);
  float cc[3];
  Store(cc, c);
  if (w.region == Region::kVertex) {
    if (!f.VertexAllowed(w.index)) return 0;
    return _VmVolumeCDPointSphereIsect(ToVec(f.Vertex(w.index)), cc, r, rec, 1 - orie);
  }
  if (w.region == Region::kEdge) {
    const int i = w.index;
    const V3 a = f.Vertex(i), b = f.Vertex((i + 1) % f.count), e = f.Edge(i);
    if (!f.EdgeAllowed(i) || Sq(Cross(e, c - a)) >= R2) return 0;
    const float along = Dot(e, c - a);
    V3 q;
    // Clamps the foot of the perpendicular to the edge's ends, so q is the nearest point of the
    // edge itself and not of its line.
    if (along <= 0.0f) q = a;
    else if (Dot(e, c - b) > 0.0f) q = b;
    else q = a + e * along;
    return _VmVolumeCDPointSphereIsect(ToVec(q), cc, r, rec, 1 - orie);
  }
  ++VmCDStats[kVmCDStatPointSphTests];
  const V3 q = c - f.n * h;
  ++VmCDStats[kVmCDStatPointSphContacts];
  // With radius 5, swell 1 and height 4 the depth is 2. The negated comparison below drops a depth
  // at or under the floor, and a NaN too.
  const float depth = R - h;
  if (!(depth > rec.mDepthFloor)) return 0;
  // The face point lies straight below the centre, also for h = 0.
  float qq[3], n[3], down[3];
  Store(qq, q);
  // The face normal as it is for orie 1, turned round otherwise.
  Store(n, orie == 1 ? f.n : -f.n);
  Store(down, -f.n);
  KmCDRecordPointContact(rec, qq, cc, r, down, depth, n, 1 - orie);
  return 1;
}

// The notice of an overload without a test: on the 1st call and every
// 1000th after it.
void Notice(int& countdown, const char* text)
{
  // A countdown starting at 0 prints at once and is set to 1000; the next 999 calls are silent.
  // Each caller has its own static counter, so one notice does not hold back another.
  if (--countdown > 0) return;
  countdown = 1000;
  gLog << text;
}

} // namespace

int VmVolumeCDIsect(const VmvSphf32& s, const VmvFacef32& face, VmCDRec& rec, int orie)
{
  return SphereFaceContact({s.x, s.y, s.z}, s.r, face, rec, orie);
}

int VmVolumeCDIsect(const VmvSphi32& s, const VmvFacef32& face, VmCDRec& rec, int orie)
{
  return SphereFaceContact({float(s.x), float(s.y), float(s.z)}, float(s.r), face, rec, orie);
}

int VmVolumeCDIsect(const Capsulef& caps, const VmvFacef32& face, VmCDRec& rec, int orie)
{
  const V3 p0 = Make(caps.origin);
  const int a = SphereFaceContact(p0, caps.radius, face, rec, orie);
  const int b = SphereFaceContact(p0 + Make(caps.dir) * caps.length, caps.radius, face, rec, orie);
  static int sCountdown = 0;
  Notice(sCountdown, "VmVolumeCDIsect(Capsulef& prim, VmvFacef32& face, VmCDRec& cd_rec, int orie) not implemented yet!\n");
  return a | b;
}

int VmVolumeCDIsect(const VmCDRay& ray, const VmvFacef32& face, VmCDRec& rec, int /*orie*/)
{
  const Face f(face);
  const V3 o = Make(ray.origin), d = Make(ray.dir);
  const float dn = Dot(d, f.n);
  // Rays from behind and rays almost parallel to the plane end here, which also keeps the later
  // division by dn away from zero.
  if (dn > -0.00001f) return 0;
  const float h = f.Height(o);
  if (h < 0.0f) return 0;
  const float reach = ray.length < rec.mNearestT ? ray.length : rec.mNearestT;
  // The same as asking whether t is beyond the reach, but before dividing: height 10 and dn -0.5
  // give t = 20. The reach is cut to the nearest hit so far, so farther faces do not replace it.
  if (h > reach * -dn) return 0;
  const float t = -h / dn;
  const V3 p = o + d * t;
  for (int i = 0; i < f.count; ++i)
    if (f.Outside(i, p)) return 0;
  ++VmCDStats[kVmCDStatRayFaceHits];
  VmCDRec::RecordRayHit(rec, ray, t > 0.0f ? t : 0.0f);
  Store(rec.mHitNormal, f.n);
  return 1;
}

int VmVolumeCDIsect(const Vec3f&, const VmvFacef32&, VmCDRec&, int)
{
  static int sCountdown = 0;
  Notice(sCountdown, "VmVolumeCDIsect(Vec3f& prim, VmvFacef32& face, VmCDRec& cd_rec, int orie) not implemented yet!\n");
  return 0;
}

int VmVolumeCDIsect(const VmCDOBBm4&, const VmvFacef32&, VmCDRec&, int)
{
  static int sCountdown = 0;
  Notice(sCountdown,
         "VmVolumeCDIsect(VmCDOBBm4& prim, VmvFacef32& face, VmCDRec& cd_rec, int orie) not implemented yet!\n");
  return 0;
}

int VmVolumeCDIsect(const VmvFacef32&, const VmvFacef32&, VmCDRec&, int)
{
  static int sCountdown = 0;
  Notice(sCountdown,
         "VmVolumeCDIsect(VmvFacef32& prim, VmvFacef32& face, VmCDRec& cd_rec, int orie) not implemented yet!\n");
  return 0;
}

int VmVolumeCDTest(const VmvSphf32& s, const VmvFacef32& face, int swell)
{
  return SphereFaceOverlap({s.x, s.y, s.z}, s.r, face, swell);
}

int VmVolumeCDTest(const VmvSphi32& s, const VmvFacef32& face, int swell)
{
  return SphereFaceOverlap({float(s.x), float(s.y), float(s.z)}, float(s.r), face, swell);
}

int VmVolumeCDTest(const VmCDRay& ray, const VmvFacef32& face, int swell)
{
  const Face f(face);
  const V3 o = Make(ray.origin), d = Make(ray.dir);
  const float dn = Dot(d, f.n);
  if (dn > -0.00001f) return 0;
  const float h = f.Height(o);
  // The swell lowers the height the ray must cover: with height 10, swell 2 and dn -0.5, a length
  // of 16 is just enough.
  if (h < 0.0f || h - float(swell) > -dn * ray.length) return 0;
  const V3 p = o + d * (-h / dn);
  for (int i = 0; i < f.count; ++i)
    if (f.Side(i, p) > float(swell)) return 0;
  return 1;
}

int VmVolumeCDTest(const Vec3f& p, const VmvFacef32& face, int swell)
{
  const Face f(face);
  const V3 q = Make(p);
  const float h = f.Height(q), m = float(swell);
  // Points are accepted on both sides of the plane, unlike spheres and rays; with a swell of 0
  // only points exactly in the plane pass.
  if (h > m || -h > m) return 0;
  for (int i = 0; i < f.count; ++i)
    if (f.Side(i, q) > m) return 0;
  return 1;
}

int VmVolumeCDTest(const Capsulef&, const VmvFacef32&, int)
{
  static int sCountdown = 0;
  Notice(sCountdown, "VmVolumeCDTest(Capsulef& prim, VmvFacef32& face, int swell) not implemented yet!\n");
  return 0;
}

int VmVolumeCDTest(const VmOBBm4&, const VmvFacef32&, int)
{
  static int sCountdown = 0;
  Notice(sCountdown, "VmVolumeCDTest(VmOBBm4& prim, VmvFacef32& face, int swell) not implemented yet!\n");
  return 0;
}

int VmVolumeCDTest(const VmvFacef32&, const VmvFacef32&, int)
{
  static int sCountdown = 0;
  Notice(sCountdown, "VmVolumeCDTest(VmvFacef32& prim, VmvFacef32& face, int swell) not implemented yet!\n");
  return 0;
}
