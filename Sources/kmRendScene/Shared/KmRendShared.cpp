/*
 * Does the integer-box arithmetic, the mapping of boxes and planes through matrices, bit scans,
 * byte packing, gradient noise and draws from the random table. Box scaling, sphere bounds,
 * packing and noise cells share TruncI32 for their float conversions, so extreme input saturates.
 * The noise hashes a lattice cell by feeding table entries back in as indices; it reads the same
 * table as the cursors but never moves them. KmNoiseOctaves must be filled by Init before
 * KmFractalNoise3 reads it, and each call writes its octave values back into that record.
 */
#include "KmRendShared.h"

#include "KmObb.h"

#include "Core/Math/Matrix.h"
#include "km_t/KmRandTable.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Float to i32 by truncation, saturating; NaN gives 0. Boxes and packed
// records come from scripts and files, so no conversion may be undefined.
int32_t TruncI32(double v)
{
  // NaN fails both comparisons below and would reach the cast, so it is caught first.
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return INT_MAX;
  if (v <= -2147483648.0) return INT_MIN;
  return int32_t(v);
}

float Dot3(const float* a, const float* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

void Normalize3(float* v)
{
  const float len = std::sqrt(Dot3(v, v));
  if (len > 0.0f) v[0] /= len, v[1] /= len, v[2] /= len;
}

void Cross3(const float* a, const float* b, float* out)
{
  // Computed into locals first, so out may be a or b.
  const float x = a[1] * b[2] - a[2] * b[1], y = a[2] * b[0] - a[0] * b[2], z = a[0] * b[1] - a[1] * b[0];
  out[0] = x, out[1] = y, out[2] = z;
}

// floor(log2 b) per byte, 0 for 0 (callers skip zero bytes).
struct ByteTables
{
  int8_t high[256];
  // Index of the lowest set bit: byte 40 (binary 101000) has high 5 and low 3.
  int8_t low[256];
  constexpr ByteTables() : high(), low()
  {
    // Starts at 1 because the search for a lowest set bit would find none in 0.
    for (int b = 1; b < 256; ++b) {
      int h = 0;
      while ((b >> (h + 1)) != 0) ++h;
      int l = 0;
      while (((b >> l) & 1) == 0) ++l;
      high[b] = int8_t(h), low[b] = int8_t(l);
    }
  }
};
constexpr ByteTables kBytes;

// Twelve cube-edge directions; the last four rows repeat earlier ones so that a 4-bit hash can
// index the table directly.
constexpr int8_t kGrad[16][3] = {{1, 1, 0},  {-1, 1, 0}, {1, -1, 0}, {-1, -1, 0}, {1, 0, 1},  {-1, 0, 1},
                                 {1, 0, -1}, {-1, 0, -1}, {0, 1, 1}, {0, -1, 1},  {0, 1, -1}, {0, -1, -1},
                                 {1, 1, 0},  {-1, 1, 0}, {0, -1, 1}, {0, -1, -1}};

// The raw bits of a table float serve as a hash value; the index wraps at 4096, so any u32 may be
// passed.
uint32_t TableBits(uint32_t i)
{
  uint32_t bits;
  std::memcpy(&bits, &_KmRandTable::sFloats[i & 4095u], 4);
  return bits;
}

// Runs from 0 to 1 with zero first and second derivatives at both ends, so neighbouring noise
// cells join without a crease.
float Fade(float t) { return t * t * t * (t * (t * 6.0f - 15.0f) + 10.0f); }

int32_t Cell(float p)
{
  const int32_t i = TruncI32(p);
  // Truncation rounds toward zero, so a negative fraction steps down to give the floor: -1.5
  // becomes -2, while -2.0 stays.
  return (p < 0.0f && float(i) != p) ? i - 1 : i;
}

} // namespace

// ---- boxes

void KmAabbI::Scale(float factor)
{
  if (IsEmpty()) return;
  for (int a = 0; a < 3; ++a) {
    // The difference of two i32 values can need 33 bits, hence the subtraction in 64.
    const double extent = double(int64_t(max[a]) - int64_t(min[a]));
    // An extent of 10 with factor 1.5 gives 2.5, truncated to 2, so the extent becomes 14; a
    // factor below 1 makes d negative.
    const int64_t d = TruncI32(extent * double(factor - 1.0f) * 0.5);
    min[a] = int32_t(std::clamp<int64_t>(int64_t(min[a]) - d, INT_MIN, INT_MAX));
    max[a] = int32_t(std::clamp<int64_t>(int64_t(max[a]) + d, INT_MIN, INT_MAX));
  }
}

void KmAabbI::AddSphere(const float centre[3], float radius)
{
  for (int a = 0; a < 3; ++a) {
    const int32_t lo = TruncI32(double(centre[a] - radius)), hi = TruncI32(double(centre[a] + radius));
    // Both ends go into both bounds, so a negative radius, where lo exceeds hi, still grows the
    // box correctly.
    min[a] = std::min({min[a], lo, hi});
    max[a] = std::max({max[a], lo, hi});
  }
}

KmAabbI KmAabbI::Intersect(const KmAabbI& a, const KmAabbI& b)
{
  KmAabbI r;
  for (int i = 0; i < 3; ++i) {
    r.min[i] = std::max(a.min[i], b.min[i]);
    r.max[i] = std::min(a.max[i], b.max[i]);
  }
  // A miss on one axis empties all three, so the result compares equal to Empty() and can be grown
  // again by min and max.
  return r.IsEmpty() ? Empty() : r;
}

void KmAabbI::ToFloat(float out[6]) const
{
  for (int i = 0; i < 3; ++i) out[i] = float(min[i]), out[3 + i] = float(max[i]);
}

void KmTransformPoint(const float m[16], const float p[3], float out[3])
{
  for (int i = 0; i < 3; ++i) out[i] = p[0] * m[i] + p[1] * m[4 + i] + p[2] * m[8 + i] + m[12 + i];
}

namespace {

// Edge a of the image is e_a times matrix row a; the box keeps its length and
// direction (row a itself for a zero-length edge).
KmObb ObbFromEdges(const float corner[3], const float extent[3], const float m[16])
{
  KmObb r;
  for (int i = 0; i < 3; ++i) r.origin[i] = corner[i];
  for (int a = 0; a < 3; ++a) {
    float edge[3];
    for (int i = 0; i < 3; ++i) edge[i] = extent[a] * m[4 * a + i];
    // The size is a length, so a negative extent shows up as a reversed axis, not as a negative
    // size.
    const float len = std::sqrt(Dot3(edge, edge));
    r.size[a] = len;
    for (int i = 0; i < 3; ++i) r.axis[a][i] = len > 0.0f ? edge[i] / len : m[4 * a + i];
  }
  return r;
}

} // namespace

KmObb KmTransformAabbF(const float box[6], const float m[16])
{
  float corner[3];
  KmTransformPoint(m, box, corner);
  const float extent[3] = {box[3] - box[0], box[4] - box[1], box[5] - box[2]};
  return ObbFromEdges(corner, extent, m);
}

KmObb KmTransformAabbI(const KmAabbI& box, const float m[16])
{
  const float p[3] = {float(box.min[0]), float(box.min[1]), float(box.min[2])};
  float corner[3];
  KmTransformPoint(m, p, corner);
  float extent[3];
  for (int a = 0; a < 3; ++a) extent[a] = float(int64_t(box.max[a]) - int64_t(box.min[a]));
  return ObbFromEdges(corner, extent, m);
}

void KmTransformPlanes6(const float in[6][4], float out[6][4], const float m[16])
{
  for (int k = 0; k < 6; ++k) {
    const float* n = in[k];
    // The point -d n lies on the plane only if n has unit length. For n = (1, 0, 0) and d = -5 it
    // is (5, 0, 0); a shift of 2 along x moves it to 7, so the new d is -7.
    const float p0[3] = {-in[k][3] * n[0], -in[k][3] * n[1], -in[k][3] * n[2]};
    float n1[3], p1[3];
    for (int i = 0; i < 3; ++i) n1[i] = n[0] * m[i] + n[1] * m[4 + i] + n[2] * m[8 + i];
    KmTransformPoint(m, p0, p1);
    out[k][0] = n1[0], out[k][1] = n1[1], out[k][2] = n1[2];
    out[k][3] = -Dot3(n1, p1);
  }
}

void KmMat4OrthonormalizeAxes(float m[16], int32_t first)
{
  // Any index other than 1 or 2 counts as 0; b and c follow a cyclically.
  const int a = (first == 1 || first == 2) ? first : 0, b = (a + 1) % 3, c = (a + 2) % 3;
  float* ra = m + 4 * a;
  float* rb = m + 4 * b;
  float* rc = m + 4 * c;
  const float ab = Dot3(ra, rb), ac = Dot3(ra, rc);
  for (int i = 0; i < 3; ++i) ra[i] -= rb[i] * ab + rc[i] * ac;
  Normalize3(ra);
  // Uses row a as already corrected above, so the two steps cannot be swapped.
  const float ba = Dot3(rb, ra), bc = Dot3(rb, rc);
  for (int i = 0; i < 3; ++i) rb[i] -= ra[i] * ba + rc[i] * bc;
  Normalize3(rb);
  // The third row is rebuilt as a cross product in cyclic order, so its old length is dropped and
  // a mirrored basis comes out right-handed.
  if (a == 0)
    Cross3(m, m + 4, m + 8);
  else if (a == 1)
    Cross3(m + 4, m + 8, m);
  else
    Cross3(m + 8, m, m + 4);
}

void KmMat4fInverseRigid(const float m[16], float out[16])
{
  // Built in a local so that out may be m itself.
  float r[16];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[4 * i + j] = m[4 * j + i];
  // Reads the transposed rows just written, so it must follow the loop above. Transposing inverts
  // a pure rotation only, so m must carry no scale.
  for (int j = 0; j < 3; ++j) r[12 + j] = -(m[12] * r[j] + m[13] * r[4 + j] + m[14] * r[8 + j]);
  r[3] = m[3];
  r[7] = m[7];
  r[11] = m[11];
  r[15] = m[15];
  std::memcpy(out, r, sizeof r);
}

void KmEulerToMat3(const float a[3], float out[9])
{
  const float cx = std::cos(a[0]), sx = std::sin(a[0]), cy = std::cos(a[1]), sy = std::sin(a[1]),
              cz = std::cos(a[2]), sz = std::sin(a[2]);
  const TMatrix3<float> rx(1, 0, 0, 0, cx, -sx, 0, sx, cx);
  const TMatrix3<float> ry(cy, 0, sy, 0, 1, 0, -sy, 0, cy);
  const TMatrix3<float> rz(cz, -sz, 0, sz, cz, 0, 0, 0, 1);
  TMatrix3<float> zx, r;
  ke::math::Mat3Multiply(zx, rz, rx);
  ke::math::Mat3Multiply(r, zx, ry);
  for (int i = 0; i < 9; ++i) out[i] = r(i / 3, i % 3);
}

// ---- bits

int32_t KmFloorLog2(uint32_t v)
{
  // The highest non-zero byte decides: 0x1234 has 0x12 in byte 1, whose top bit is 4, giving 12.
  for (int byte = 3; byte >= 0; --byte) {
    const uint32_t b = (v >> (8 * byte)) & 0xFFu;
    if (b) return 8 * byte + kBytes.high[b];
  }
  return 32;
}

uint32_t KmRoundUpPow2(uint32_t v)
{
  if (v == 0 || (v & (v - 1)) == 0) return v;
  const int32_t h = KmFloorLog2(v);
  // 5 has top bit 2 and gives 8. With top bit 31 the next power does not fit, and the shift by 32
  // would be undefined.
  return h >= 31 ? 0 : uint32_t(1) << (h + 1);
}

int32_t KmBitMask64::FindFirst(uint64_t mask)
{
  for (int byte = 0; byte < 8; ++byte) {
    const uint32_t b = uint32_t(mask >> (8 * byte)) & 0xFFu;
    if (b) return 8 * byte + kBytes.low[b];
  }
  return -1;
}

int32_t KmBitMask64::FindNext(uint64_t mask, int32_t from)
{
  if (from >= 64) return -1;
  // Drops the bits below from; the test above keeps the shift under 64, and a negative from
  // searches the whole mask.
  if (from > 0) mask &= ~uint64_t(0) << from;
  return FindFirst(mask);
}

void KmPackChildCodes(uint16_t& out, uint8_t a, uint8_t b, uint8_t c)
{
  uint16_t w = 0;
  for (int i = 0; i < 8; ++i) {
    // c takes precedence over b, and b over a: a = 3, b = 2, c = 0 gives code 1 for child 0 and 2
    // for child 1, so the word is 9.
    const uint16_t code = ((c >> i) & 1) ? 3 : ((b >> i) & 1) ? 2 : ((a >> i) & 1);
    w |= uint16_t(code << (2 * i));
  }
  out = w;
}

uint32_t PackColorRGBA8(const float rgb[3])
{
  uint32_t word = 0;
  for (int i = 0; i < 3; ++i) {
    const int32_t c = std::clamp(TruncI32(double(rgb[i] * 255.0f + 0.5f)), 0, 255);
    word |= uint32_t(c) << (8 * i);
  }
  // Tests the floats, not the bytes: a red of 0.001 packs to 0 yet still gets alpha 255.
  if (std::max({rgb[0], rgb[1], rgb[2]}) > 0.0f) word |= 0xFF000000u;
  return word;
}

void PackLightOccluder(const float o[8], uint8_t out[17])
{
  // The tiny term keeps a zero direction from dividing by zero; its bytes become 0.
  const float len = std::sqrt(o[3] * o[3] + o[4] * o[4] + o[5] * o[5]) + 1e-18f;
  for (int i = 0; i < 3; ++i) {
    // The stored point is the middle of the axis. It uses the direction as given, so that must
    // already have unit length.
    const uint32_t c = uint32_t(TruncI32(double(o[i] + o[3 + i] * o[6] / 2.0f)));
    for (int k = 0; k < 4; ++k) out[4 * i + k] = uint8_t(c >> (8 * k));
    out[12 + i] = uint8_t(int8_t(std::clamp(TruncI32(double(o[3 + i] / len * 126.0f)), -128, 127)));
  }
  out[15] = uint8_t(int8_t(std::clamp(TruncI32(double(o[7] * 10.0f / 8192.0f)), -128, 127)));
  const int32_t l = TruncI32(double(o[6] * 10.0f / 8192.0f));
  out[16] = l > 255 ? 255 : uint8_t(l);
}

// ---- noise

float KmGradNoise2(const float p[2], const uint32_t* wrap)
{
  int32_t c[2];
  float t[2];
  for (int a = 0; a < 2; ++a) c[a] = Cell(p[a]), t[a] = p[a] - float(c[a]);
  float corner[2][2];
  for (int j = 0; j < 2; ++j)
    for (int i = 0; i < 2; ++i) {
      uint32_t x = uint32_t(c[0] + i), y = uint32_t(c[1] + j);
      // Masked after the corner offset is added, so noise tiles: with mask 7 the corner at 8 folds
      // onto 0. Masks must be a power of two minus 1.
      if (wrap) x &= wrap[0], y &= wrap[1];
      const uint32_t h = TableBits(TableBits(x) + y) & 15u;
      // The gradient dotted with the offset from its corner, which makes the noise 0 at every
      // lattice point.
      corner[j][i] = kGrad[h][0] * (t[0] - float(i)) + kGrad[h][1] * (t[1] - float(j));
    }
  const float u = Fade(t[0]), v = Fade(t[1]);
  const float a = corner[0][0] + u * (corner[0][1] - corner[0][0]);
  const float b = corner[1][0] + u * (corner[1][1] - corner[1][0]);
  return a + v * (b - a);
}

float KmGradNoise3(const float p[3], const uint32_t* wrap)
{
  int32_t c[3];
  float t[3];
  for (int a = 0; a < 3; ++a) c[a] = Cell(p[a]), t[a] = p[a] - float(c[a]);
  float corner[2][2][2];
  for (int k = 0; k < 2; ++k)
    for (int j = 0; j < 2; ++j)
      for (int i = 0; i < 2; ++i) {
        uint32_t x = uint32_t(c[0] + i), y = uint32_t(c[1] + j), z = uint32_t(c[2] + k);
        if (wrap) x &= wrap[0], y &= wrap[1], z &= wrap[2];
        // Nested lookups make the hash depend on the order of the coordinates, not just on their
        // sum.
        const uint32_t h = TableBits(TableBits(TableBits(x) + y) + z) & 15u;
        corner[k][j][i] = kGrad[h][0] * (t[0] - float(i)) + kGrad[h][1] * (t[1] - float(j)) +
                          kGrad[h][2] * (t[2] - float(k));
      }
  const float u = Fade(t[0]), v = Fade(t[1]), w = Fade(t[2]);
  float plane[2];
  for (int k = 0; k < 2; ++k) {
    const float a = corner[k][0][0] + u * (corner[k][0][1] - corner[k][0][0]);
    const float b = corner[k][1][0] + u * (corner[k][1][1] - corner[k][1][0]);
    plane[k] = a + v * (b - a);
  }
  return plane[0] + w * (plane[1] - plane[0]);
}

void KmNoiseOctaves::Init(uint32_t count, float gain, float f0, float f1, float f2, float f3)
{
  const float f[4] = {f0, f1, f2, f3};
  octaveCount = count;
  // Init clears the wrap masks, so set them afterwards.
  wrap[0] = wrap[1] = 0;
  amplitude[0] = 1.0f;
  for (float& v : frequency[0]) v = 1.0f;
  for (int i = 1; i < 16; ++i) {
    amplitude[i] = amplitude[i - 1] * gain;
    // The factor is chosen by octave, not by component: octave 1 uses f1, octave 4 uses f0, and
    // the four components stay equal.
    for (int k = 0; k < 4; ++k) frequency[i][k] = frequency[i - 1][k] * f[i % 4];
  }
  std::fill(std::begin(lastOctaveValue), std::end(lastOctaveValue), 0.0f);
}

float KmFractalNoise3(const float p[3], KmNoiseOctaves& o)
{
  if (o.octaveCount < 1) return 0.0f;
  const uint32_t wrap3[3] = {o.wrap[0], o.wrap[1], o.wrap[0]};
  // One non-zero mask turns wrapping on for all axes, and a mask left at 0 then folds its axis
  // onto cell 0. The z axis shares the x mask.
  const bool wrapped = o.wrap[0] != 0 || o.wrap[1] != 0;
  float sum = 0.0f;
  for (uint32_t i = 0; i < o.octaveCount && i < 16; ++i) {
    const float q[3] = {p[0] * o.frequency[i][0], p[1] * o.frequency[i][1], p[2] * o.frequency[i][2]};
    // Absolute values are summed, so the result is never negative.
    const float v = std::fabs(KmGradNoise3(q, wrapped ? wrap3 : nullptr) * o.amplitude[i]);
    o.lastOctaveValue[i] = v;
    sum += v;
  }
  return sum;
}

// ---- random-table cursors

float KmRendRandCursors::GetFloat(int32_t channel, int32_t index)
{
  std::atomic<uint32_t>& cursor = mChannels[uint32_t(channel) & 15u];
  // Steps before reading, so the first draw after Reset is entry 1. An index of 10 returns entry
  // 10, and the next plain draw returns 11.
  uint32_t at = (cursor.load(std::memory_order_relaxed) + 1) & 4095u;
  if (index >= 0) at = uint32_t(index) & 4095u;
  cursor.store(at, std::memory_order_relaxed);
  return _KmRandTable::sFloats[at];
}

const float* KmRendRandCursors::NextDir()
{
  // The cursor wraps here, so it never indexes past the table however long
  // the process draws.
  uint32_t at = mDir.load(std::memory_order_relaxed);
  // A failed exchange reloads at with the current cursor, so concurrent draws each take their own
  // step.
  while (!mDir.compare_exchange_weak(at, (at + 1) & 4095u, std::memory_order_relaxed)) {
  }
  // Here at still holds the value before the step, so the first direction after Reset is entry 0.
  at &= 4095u;
  return &_KmRandTable::GetDir(at).x;
}

void KmRendRandCursors::Reset()
{
  for (auto& c : mChannels) c.store(0, std::memory_order_relaxed);
  mDir.store(0, std::memory_order_relaxed);
}

KmRendRandCursors& KmRendRand()
{
  static KmRendRandCursors sCursors;
  return sCursors;
}

// ---- box texts and tests of the streamed entities

bool KmAabbI::ContainsAabb(const KmAabbI& outer, const KmAabbI& inner)
{
  // The canonical empty box is never inside, as its INT_MAX minimum is not below any maximum.
  for (int a = 0; a < 3; ++a)
    for (int32_t v : {inner.min[a], inner.max[a]})
      if (v < outer.min[a] || v >= outer.max[a]) return false;
  return true;
}

std::string KmAabbI::ToText(const KmAabbI& b)
{
  if (b.min[0] > b.max[0]) return "(invalid)";
  char t[160];
  std::snprintf(t, sizeof t, "(%d..%d, %d..%d, %d..%d)", b.min[0], b.max[0], b.min[1], b.max[1], b.min[2], b.max[2]);
  return t;
}

std::string KmAabbI::ToTextMetres(const KmAabbI& b, int32_t decimals)
{
  if (b.min[0] > b.max[0]) return "(invalid)";
  const int d = std::clamp(decimals, 0, 9);
  // Whole metres are cut off before printing, so 12288 with two decimals prints as 1.00.
  const auto m = [](int32_t v) { return double(int64_t(float(v) * 0.00012207031f)); };
  char t[256];
  std::snprintf(t, sizeof t, "(%.*f..%.*f, %.*f..%.*f, %.*f..%.*f)", d, m(b.min[0]), d, m(b.max[0]), d, m(b.min[1]), d,
                m(b.max[1]), d, m(b.min[2]), d, m(b.max[2]));
  return t;
}

bool KmSphereOverlapsAabbI(float cx, float cy, float cz, float r, const KmAabbI& box)
{
  const float c[3] = {cx, cy, cz}, r2 = r * r;
  float d = 0.0f;
  // Sums the squared distance from the centre to the box, stopping once it is too large. For a box
  // side 0 to 10 and radius 2, a centre at -2 overlaps but one at 12 does not.
  for (int a = 0; a < 3; ++a) {
    const float lo = float(box.min[a]), hi = float(box.max[a]);
    if (lo > c[a]) {
      d += (c[a] - lo) * (c[a] - lo);
      if (d > r2) return false;
    } else if (c[a] > hi) {
      d += (c[a] - hi) * (c[a] - hi);
      if (d >= r2) return false;
    }
  }
  return true;
}
