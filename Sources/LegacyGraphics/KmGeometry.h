// Geometry helpers of the legacy engine: view frustums, planes, lines,
// segments, capsules and quads, on plain records that callers own. Users: the
// voxel renderer and its client (frustums, capsule queries against R-atom
// faces), the raytracer (view rays), physics (sphere-box overlap, segment
// distances), the game core (frustums, orthonormalisation, debug text) and the
// light-probe tables (line-plane intersection).
//
// Thresholds, precision (float, or double for the capsule-versus-quad tests)
// and the order of tests are part of the contract: callers rely on the exact
// early-outs and on which point of a pair comes back. Nothing allocates,
// locks or logs; KmCapsuleToString returns temporary text (km_t/TmpStr.h).
#pragma once

#include "Core/Math/Matrix.h"
#include "Core/Math/Vector.h"

#include <cstdint>

// n . p + d >= 0 on the inner side; planes made here have unit normals.
struct KmPlane
{
  TVector3<float> n;
  float d = 0;
};

// flag 0 for a valid line, -1 for the fallback line of parallel planes.
struct KmLine
{
  TVector3<float> point;
  TVector3<float> dir;
  float flag = 0;
};

// The axis runs from origin to origin + length * dir (dir of unit length).
struct Capsulef
{
  TVector3<float> origin;
  TVector3<float> dir;
  float length = 0;
  float radius = 0;
};

// p0 and p3 are opposite corners; the boundary runs p0, p1, p3, p2.
struct KmQuad
{
  TVector3<double> p[4];
};

struct KmCapsuleContact
{
  TVector3<float> point;
  TVector3<float> normal; // unit
  float depth = 0;
};

struct KmFrustumCounts
{
  int32_t corners = 0;
  int32_t edges = 0;
};

// Six planes with normals into the frustum.
struct _KmFrustum
{
  enum { kLeft, kRight, kBottom, kTop, kNear, kFar, kPlaneCount };
  KmPlane planes[kPlaneCount];

  // eye, axes (rows X right, Y up, Z back), near and far distance, fields of
  // view in radians (<= 0: derived), aspect (<= 0: 16/9). outFov receives the
  // horizontal and vertical fields of view and the aspect used.
  void SetFromCamera(TVector3<float>& outFov, const TVector3<float>& eye, const TMatrix3<float>& axes, float nearDist,
                     float farDist, float fovH, float fovV, float aspect) noexcept;
  // The corner of the chosen side planes; 0, or -1 when they meet in no point.
  int32_t GetCorner(bool right, bool top, bool nearSide, TVector3<float>& out) const noexcept;
  // Up to 8 corners; mask byte k holds the planes through corner k.
  int32_t ComputeCorners(TVector3<float> corners[8], uint64_t* mask) const noexcept;
  // Corners as above and every pair sharing exactly two planes as an edge
  // (first index in the low half of the u64), at most 12.
  void ComputeEdges(KmFrustumCounts& counts, TVector3<float> corners[8], uint64_t edges[12], uint64_t* mask) const noexcept;
  // out gets these planes with every signed distance of p multiplied by f.
  void ScaleAboutPoint(_KmFrustum& out, const TVector3<float>& p, float f) const noexcept;
  // Each opposite pair's normals have a dot product within tolerance of -1.
  bool HasParallelSides(float tolerance) const noexcept;
  // Unit view direction at (u, v): u left to right, v bottom to top (top to
  // bottom with flip).
  void GetRayDirection(TVector3<float>& out, float u, float v, bool flip) const noexcept;
};

// Divides by the length, no zero test.
TVector3<float>& KmVec3Normalize(TVector3<float>& v) noexcept;
// Re-orthonormalises rows k, k+1 (mod 3) in that order and rebuilds the third
// as their cross product; k other than 0 or 1 means 2.
void KmMat3Orthonormalize(TMatrix3<float>& m, int32_t k) noexcept;
void KmPlaneFromNormalPoint(KmPlane& out, const TVector3<float>& normal, const TVector3<float>& point) noexcept;
void KmPlaneFromPoints(KmPlane& out, const TVector3<float>& a, const TVector3<float>& b, const TVector3<float>& c) noexcept;

// 1 hit (point and t written), 2 line in the plane (t = 0, point = o), 0
// parallel (nothing written). Threshold 1e-5.
int32_t KmLinePlaneIntersect(const TVector3<float>& n, float d, const TVector3<float>& o, const TVector3<float>& r,
                             TVector3<float>* outPoint, float* outT) noexcept;
// Plane through q with normal n. 1 hit (distance 0); otherwise t = 0, point =
// o, distance = |(q - o) . n|, and 2 when that is below epsilon, else 0.
int32_t KmLinePlaneIntersectD(const TVector3<double>& q, const TVector3<double>& n, const TVector3<double>& o,
                              const TVector3<double>& r, double* outT, TVector3<double>* outPoint, double epsilon,
                              double* outDistance) noexcept;
// 0 and the line of both planes; -1 for parallel planes (the line record then
// holds (0, 0, 0), (0, 1, 0), flag -1) or when no point of the line is found
// (record untouched).
int32_t KmPlanesIntersect(const KmPlane& p0, const KmPlane& p1, KmLine& out) noexcept;

void KmClosestPointOnSegment(TVector3<float>& out, const TVector3<float>& a, const TVector3<float>& b,
                             const TVector3<float>& p) noexcept;
// Segments as origin, unit direction and length; the squared distance of the
// two points returned.
float KmSegmentClosestPoints(const TVector3<float>& a, const TVector3<float>& u, float lu, const TVector3<float>& b,
                             const TVector3<float>& w, float lw, TVector3<float>& outA, TVector3<float>& outB) noexcept;
// Segments by their ends; outA on the first, outB (when given) on the second.
void KmSegmentClosestPointsD(TVector3<double>& outA, const TVector3<double>& a0, const TVector3<double>& a1,
                             const TVector3<double>& b0, const TVector3<double>& b1, TVector3<double>* outB) noexcept;

bool KmSphereAabbOverlap(const TVector3<float>& boxMin, const TVector3<float>& boxMax, const TVector3<float>& centre,
                         float radius) noexcept;
// Inside or on the boundary p0, p1, p3, p2.
bool KmPointInQuad(const TVector3<double>& p0, const TVector3<double>& p1, const TVector3<double>& p2,
                   const TVector3<double>& p3, const TVector3<double>& q) noexcept;
// The radius grows by swell. prefilter: a bounding-sphere test first.
int32_t KmCapsuleQuadContact(const Capsulef& capsule, const KmQuad& quad, int32_t swell, bool prefilter,
                             KmCapsuleContact& out) noexcept;
int32_t KmCapsuleQuadOverlap(const Capsulef& capsule, const KmQuad& quad, int32_t swell, bool prefilter) noexcept;

// "o(x,y,z),d(x,y,z),L<length>,r<radius>": origin times scale and direction with
// two decimals, length and radius times scale with six.
const char* KmCapsuleToString(const Capsulef& capsule, float scale);
// Index of the highest set bit of the 64-bit value (low word first); 64 for 0.
int32_t KmHighestBit64(uint32_t low, uint32_t high) noexcept;
