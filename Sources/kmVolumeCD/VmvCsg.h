// Point tests against boolean combinations of solids. A node combines two
// operands (primitives or nested nodes) by one operation; its index selects
// the test function specialised for the operation and both operand kinds in
// the read-only table VmvCsgPointTests. Points snap to the integer lattice
// (truncation toward zero) before any test, and every boundary is inside.
// Pure functions over caller-owned records: any thread may evaluate.
#pragma once

#include "KmCDVolume.h"

#include <cstdint>

enum VmvCsgOp : int32_t {
  CSG_OP_UNION = 0,
  CSG_OP_SUBTRACT = 1,
  CSG_OP_INTERSECT = 2,
  CSG_OP_XOR = 3,
  CSG_OP_NOT = 4, // the second operand is never read
};

enum VmvCsgKind : int32_t {
  CSG_SPHERE = 1,   // VmvSphf32
  CSG_CAPSULE = 2,  // VmvCapsf32
  CSG_TCAPSULE = 3, // VmvTCapsf32
  CSG_BOX = 4,      // VmvBoxf32
  CSG_HULL6 = 5,    // VmvHull6f32
  CSG_CYLINDER = 6, // VmvCylf32
  CSG_NODE = 7,     // a pointer to a nested VmvCsgNode
};

// A capsule whose radius runs linearly from r0 at the start to r1 at the end.
struct VmvTCapsf32
{
  float start[3];
  float dir[3]; // unit
  float length;
  float r0, r1;
};

// The image of the cube of the half extents under the matrix whose columns
// are the axes (when bit 0 of flags is set; otherwise axis-aligned).
struct VmvBoxf32
{
  float centre[3];
  uint8_t flags;
  float axes[3][3]; // local X, Y, Z in world coordinates
  float halfExtents[3];
};

// Six planes (a, b, c, d); inside where a x + b y + c z + d >= 0 for all six.
struct VmvHull6f32
{
  float plane[6][4];
};

// A cylinder with flat ends.
struct VmvCylf32
{
  float start[3];
  float dir[3]; // unit
  float length;
  float radius;
};

struct VmvCsgNode;

// One operand; its kind is known only from the owning node's index.
union VmvCsgSlot
{
  VmvCsgSlot() : f{} {}

  float f[24];
  const VmvCsgNode* node;
  VmvSphf32 sphere;
  VmvCapsf32 capsule;
  VmvTCapsf32 tcapsule;
  VmvBoxf32 box;
  VmvHull6f32 hull;
  VmvCylf32 cylinder;
};
static_assert(sizeof(VmvCsgSlot) == 24 * sizeof(float));

struct VmvCsgNode
{
  int32_t index; // operation * 64 + kind of b * 8 + kind of a
  VmvCsgSlot a;
  VmvCsgSlot b;

  static constexpr int32_t Index(VmvCsgOp op, VmvCsgKind kindB, VmvCsgKind kindA)
  {
    return int32_t(op) * 64 + int32_t(kindB) * 8 + int32_t(kindA);
  }
};

using VmvCsgPointTestFn = bool (*)(const VmvCsgSlot* a, const VmvCsgSlot* b, const float point[3]);

// [operation][kind of b][kind of a]; row 0 and column 0 of every block are null.
extern const VmvCsgPointTestFn VmvCsgPointTests[5 * 8 * 8];

// The node's index must name an operation 0-4 and two kinds 1-7.
bool VmvCsgNodeContains(const VmvCsgNode* node, const float point[3]);

// The lattice point of p: each coordinate truncated toward zero; NaN and
// values outside the i32 range give INT32_MIN.
void VmvCsgSnap(const float p[3], int32_t out[3]);

bool VmvCsgPointInSphere(const VmvSphf32& s, const int32_t p[3]);
bool VmvCsgPointInCapsule(const VmvCapsf32& c, const int32_t p[3]);
bool VmvCsgPointInTCapsule(const VmvTCapsf32& c, const int32_t p[3]);
bool VmvCsgPointInBox(const VmvBoxf32& b, const int32_t p[3]);
bool VmvCsgPointInHull6(const VmvHull6f32& h, const int32_t p[3]);
bool VmvCsgPointInCylinder(const VmvCylf32& c, const int32_t p[3]);
