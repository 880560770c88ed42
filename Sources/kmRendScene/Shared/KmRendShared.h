// Small numeric and bit helpers shared by the voxel renderer and the volume
// agents below it: integer boxes and their oriented images, plane transforms,
// axis re-orthonormalisation, power-of-two and 64-bit-mask operations, the
// packing of a colour, a child-code word and a light occluder, gradient noise
// over the stored random table, the renderer's random-table cursors and the
// release and resize rules of its chained hash tables (KmChainHashTable.h).
//
// Depends only on the engine library (km_t), the legacy graphics helpers and
// the voxel database, so game_volume links it without the renderer. Pure
// functions except the table cursors, which are relaxed atomics: the agents'
// worker threads draw from them too.
//
// Matrices are 4x4 f32 in row-vector form (p' = p.x row0 + p.y row1 + p.z row2
// + row3; translation in elements 12 to 14).
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <string>

struct KmCapsule;
struct KmAabbIXf;
template <typename T>
struct TMatrix4;

// Integer box, min x, y, z then max x, y, z; empty when min > max on an axis.
struct KmAabbI
{
  int32_t min[3];
  int32_t max[3];

  // The canonical empty box.
  static constexpr KmAabbI Empty() { return {{INT_MAX, INT_MAX, INT_MAX}, {INT_MIN, INT_MIN, INT_MIN}}; }
  bool IsEmpty() const { return min[0] > max[0] || min[1] > max[1] || min[2] > max[2]; }
  bool operator==(const KmAabbI&) const = default;

  // Grows (factor > 1) or shrinks about the centre by trunc(extent (factor - 1) / 2)
  // per side. Empty boxes stay as they are.
  void Scale(float factor);
  // Grows the box to hold the truncated extremes of a sphere.
  void AddSphere(const float centre[3], float radius);
  // The overlap, or the canonical empty box; touching boxes keep a zero-thick face.
  static KmAabbI Intersect(const KmAabbI& a, const KmAabbI& b);
  void ToFloat(float out[6]) const;

  // With capsules and matrices (KmObb.h).
  // The bounding sphere of b, mapped by a.m (centre truncated, radius times
  // the longest row, truncated), against a.box: touching a lower face counts,
  // touching an upper face does not.
  static bool OverlapsTransformedSphere(const KmAabbIXf& a, const KmAabbI& b);
  static KmAabbI FromCapsule(const KmCapsule& capsule);
  // The eight corners mapped by m, truncated toward zero.
  static KmAabbI TransformBox(const KmAabbI& box, const TMatrix4<float>& m);
  // Octant i: the lower or upper half per axis split at (min + max) >> 1,
  // chosen by bits 0 (x), 1 (y) and 2 (z).
  static KmAabbI Octant(const KmAabbI& box, int32_t i);
  // Each of inner's six coordinates in outer's [min, max) on its axis: the max corner
  // too must lie below outer's max, so a box that reaches outer's max face is not inside.
  static bool ContainsAabb(const KmAabbI& outer, const KmAabbI& inner);
  // "(x0..x1, y0..y1, z0..z1)", or "(invalid)" when min x > max x; the metres
  // form divides by 8192, truncates and prints the given decimals.
  static std::string ToText(const KmAabbI& box);
  static std::string ToTextMetres(const KmAabbI& box, int32_t decimals);
};

// The sphere against the box, axis by axis: touching a minimum face counts as
// overlap, touching a maximum face does not.
bool KmSphereOverlapsAabbI(float cx, float cy, float cz, float r, const KmAabbI& box);
static_assert(sizeof(KmAabbI) == 24);

// The oriented box: a corner, three unit axes and the edge lengths (KmObb.h).
struct KmObb;

// Maps a point through a row-vector matrix.
void KmTransformPoint(const float m[16], const float p[3], float out[3]);
KmObb KmTransformAabbI(const KmAabbI& box, const float m[16]);
KmObb KmTransformAabbF(const float box[6], const float m[16]);
// Planes (n, d) with n.p + d = 0 brought through the matrix.
void KmTransformPlanes6(const float in[6][4], float out[6][4], const float m[16]);
// Re-orthonormalises the three axis rows, keeping the direction of row first.
void KmMat4OrthonormalizeAxes(float m[16], int32_t first);
// Inverse of a rigid transform (column-major, translation in 12-14):
// transposed rotation, translation brought back, bottom row copied as it is.
void KmMat4fInverseRigid(const float m[16], float out[16]);
// Row-major 3 x 3 rotation Rz x Rx x Ry of Euler angles in radians; the
// renderer's view and the legacy transform records share it.
void KmEulerToMat3(const float angles[3], float out[9]);

// 0 for 0; v for a power of two; else the next power of two (0 above 2^31).
uint32_t KmRoundUpPow2(uint32_t v);
// Index of the highest set bit, 32 for 0.
int32_t KmFloorLog2(uint32_t v);

struct KmBitMask64
{
  static void Set(uint64_t& mask, int32_t n) { mask |= uint64_t(1) << (n & 63); }
  // Lowest set bit, -1 for 0.
  static int32_t FindFirst(uint64_t mask);
  // Lowest set bit at or above from; -1 when none or from >= 64.
  static int32_t FindNext(uint64_t mask, int32_t from);
};

// Per child i the 2-bit code 3 (bit i of c), 2 (bit i of b) or bit i of a, at bits 2i.
void KmPackChildCodes(uint16_t& out, uint8_t a, uint8_t b, uint8_t c);

// r, g, b at bits 0, 8, 16, each clamp(trunc(c 255 + 0.5)); alpha 255 unless all are 0.
uint32_t PackColorRGBA8(const float rgb[3]);

// Origin, unit direction, length, radius (finest voxels) into 17 bytes: i32
// centre x, y, z (little-endian), i8 direction x, y, z, i8 radius and u8 length
// in tenths of a metre.
void PackLightOccluder(const float occluder[8], uint8_t out[17]);

// Gradient noise over the stored random table; wrap masks are optional.
float KmGradNoise2(const float p[2], const uint32_t* wrap = nullptr);
float KmGradNoise3(const float p[3], const uint32_t* wrap = nullptr);

struct KmNoiseOctaves
{
  float amplitude[16];
  float frequency[16][4];
  uint32_t octaveCount;
  uint32_t wrap[2];
  float lastOctaveValue[16];

  void Init(uint32_t octaveCount, float gain, float f0, float f1, float f2, float f3);
};
float KmFractalNoise3(const float p[3], KmNoiseOctaves& octaves);

// The renderer's cursors over the stored random table (km_t/KmRandTable.h):
// 16 float channels and one direction cursor, all wrapping at the table size.
class KmRendRandCursors
{
public:
  // Channel taken modulo 16; the cursor steps by one, or jumps to index & 4095.
  float GetFloat(int32_t channel, int32_t index);
  // The direction at the cursor; the cursor steps by one and wraps.
  const float* NextDir();
  uint32_t DirCursor() const { return mDir.load(std::memory_order_relaxed); }
  void Reset();

private:
  std::atomic<uint32_t> mChannels[16] = {};
  std::atomic<uint32_t> mDir{0};
};

// The process-wide cursors.
KmRendRandCursors& KmRendRand();

// A once-only message switch; true for the first caller only, on any thread.
class KmOnceSwitch
{
public:
  bool First() { return !mDone.exchange(true, std::memory_order_relaxed); }
  void Rearm() { mDone.store(false, std::memory_order_relaxed); }

private:
  std::atomic<bool> mDone{false};
};
