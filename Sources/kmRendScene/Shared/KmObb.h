// The renderer's oriented box, capsule and transform pair, with the distance
// and overlap primitives that the scan, the render graph and the capsule and
// ray queries call. Pure functions on caller-owned records, single precision,
// in finest voxel units; the only state is the capsule test's two debug
// globals. Box axes are unit rows, as in the row-vector matrices of
// KmRendShared.h; the collision code's CDBox is the same record.
#pragma once

#include "KmRendShared.h"

#include "Core/Math/Matrix.h"
#include "LegacyGraphics/KmGeometry.h"

#include <cstdint>

// Start point, unit direction, length, radius; rays and segments use the same
// record and ignore the radius.
struct KmCapsule : Capsulef
{
  // True when the capsule comes closer to the box's bounding sphere than the
  // two radii; counts the test and keeps the nearest axis point for debugging.
  static bool OverlapsAabbSphere(const KmCapsule& capsule, const KmAabbI& box);
  // The ray (capsule record, radius ignored) against the box's bounding sphere.
  static bool RayOverlapsAabbSphere(const KmCapsule& ray, const KmAabbI& box);
  // The capsule brought into the space whose matrix is m (through m's inverse);
  // the radius scales with the axis length.
  static KmCapsule ToLocal(const KmCapsule& capsule, const TMatrix4<float>& m);

  // The test counter and the last nearest point of OverlapsAabbSphere.
  static uint64_t sTestCount;
  static float sLastPoint[3];
};

struct KmObb
{
  float origin[3];   // one corner
  float axis[3][3];  // unit edge directions
  float size[3];     // full edge lengths along the axes

  // Origin 0, identity axes, size 0.
  KmObb();

  static KmObb Make(const float origin[3], const float axes[9], const float size[3]);
  // The box of an integer box mapped by m; axes are m's rows made orthonormal
  // keeping axis 1.
  static KmObb FromTransformedAabb(const KmAabbI& box, const TMatrix4<float>& m);
  static void BoundingSphere(const KmObb& box, float centre[3], float& radius);
  // Octant i: half the size, the origin moved along axis k when bit k is set.
  static KmObb Child(const KmObb& box, int32_t octant);
  // About the centre.
  static KmObb Scale(const KmObb& box, const float factor[3]);
  static void Corner(const KmObb& box, int32_t bits, float out[3]);
  void Centre(float out[3]) const;
  // The edge vector along axis a (axis times size).
  void Edge(int32_t a, float out[3]) const;

  // Signed: the largest (negative) face distance inside, the Euclidean
  // distance outside.
  static float DistanceToPoint(const KmObb& box, const float p[3]);
  static float FarCornerDistance(const KmObb& box, const float p[3]);
  // Measured from the capsule axis point nearest the box centre; the radius
  // is not subtracted.
  static float CapsuleDistance(const KmObb& box, const KmCapsule& capsule);
  static float CapsuleFarCornerDistance(const KmObb& box, const KmCapsule& capsule);
  // Separating-axis test of a segment against the box with its half sizes
  // grown by margin.
  static bool OverlapsSegment(const KmCapsule& segment, const KmObb& box, float margin);
  // The segment against the box grown by the radius on every side (square
  // edges, not rounded).
  static bool OverlapsCapsule(const KmCapsule& capsule, const KmObb& box);
};
using CDBox = KmObb;

// No capsule, ray or face adapters for a geometry chunk's box: the collision queries
// test each gelm's quad and samples (kmRendCollision), so such adapters would have no caller.

// The point at box-relative coordinates u (0..1 per axis).
struct KmMat34
{
  static void TransformPoint(const KmObb& box, const float u[3], float out[3]);
};

// An integer box with a 3x4 matrix (3x3 rows, then the translation).
struct KmAabbIXf
{
  KmAabbI box;
  float m[12];
};

struct KmTransformPair
{
  double position[3];
  TMatrix4<float> matrix;
  TMatrix4<float> inverse;

  void Set(const double position[3], const TMatrix4<float>& m);
};

// CDBox names of the collision code.
inline KmObb CDBoxChildOctant(const KmObb& box, int32_t octant) { return KmObb::Child(box, octant); }
KmObb CDBoxFromMatrix(const KmAabbI& box, const TMatrix4<float>& m);
KmObb CDBoxFromAxes(const float corner[3], const float axes[3][3], const float size[3]);
