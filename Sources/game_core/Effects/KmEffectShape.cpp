/*
 * Builds a six-face cube texture of byte values from layered gradient noise on a sphere, looks it
 * up by direction, and tests spheres against integer boxes. EffectShape::Generate sets up the
 * turbulence, samples it once per texel and scales the result by the largest sample.
 * EffectShape::Sample then picks a face and texel for a direction, optionally rotated, and returns
 * 0 until Generate has succeeded. Both go through the same face tables, so their layouts must
 * change together. The permutation and the rotation matrices are shared by all shapes, and the
 * sphere tests use neither.
 */
#include "KmEffectShape.h"

#include "km_t/KmRandTable.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>

namespace {

// The permutation of the gradient noise, shuffled once from a fixed seed.
struct Permutation
{
  uint8_t p[512];
  Permutation()
  {
    uint8_t base[256];
    for (int i = 0; i < 256; ++i) base[i] = uint8_t(i);
    uint32_t s = 0x2545F491u;
    for (int i = 255; i > 0; --i) {
      s = s * 1664525u + 1013904223u;
      // The index comes from the higher bits because the low bits of such a generator repeat after
      // short periods. Changing the seed or this draw order changes every generated shape.
      std::swap(base[i], base[(s >> 8) % uint32_t(i + 1)]);
    }
    // The second copy lets GradientNoise index without wrapping: a hash of 255 plus a coordinate
    // of 255 plus 1 is 511, the last entry.
    for (int i = 0; i < 512; ++i) p[i] = base[i & 255];
  }
};
// Built during static initialization, so noise must not be sampled from static initializers in
// other source files.
const Permutation sPerm;

// First and second derivatives are zero at 0 and 1, so neighbouring noise cells join without
// creases.
float Fade(float t) { return t * t * t * (t * (t * 6.0f - 15.0f) + 10.0f); }
float Lerp(float t, float a, float b) { return a + t * (b - a); }
float Grad(int h, float x, float y, float z)
{
  // The low four bits choose among twelve edge directions, four of them repeated. For example, 0
  // gives x + y and 13 gives z - y.
  h &= 15;
  const float u = h < 8 ? x : y;
  const float v = h < 4 ? y : (h == 12 || h == 14 ? x : z);
  return ((h & 1) ? -u : u) + ((h & 2) ? -v : v);
}

// A float to an index in 0..n-1 without the undefined conversion of NaN or
// out-of-range values.
int32_t ToIndex(float f, int32_t n)
{
  if (!(f >= 0.0f)) return 0;
  if (f >= float(n - 1)) return n - 1;
  return int32_t(f);
}

std::array<float, 9 * 64> sRotations;
std::once_flag sRotationsOnce;

// Fills 64 row-major matrices from three table values each, so the table needs at least 192
// entries. Each is the product rz * rx * ry, which turns a column vector about y first, then x,
// then z.
void BuildRotations()
{
  const float pi = 3.14159265358979f;
  for (int k = 0; k < 64; ++k) {
    const float r0 = _KmRandTable::sFloats[3 * k], r1 = _KmRandTable::sFloats[3 * k + 1],
                r2 = _KmRandTable::sFloats[3 * k + 2];
    const float a = pi * r0, b = pi * r2, c = pi * r1;
    const float rz[9] = {std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a), 0, 0, 0, 1};
    const float rx[9] = {1, 0, 0, 0, std::cos(b), -std::sin(b), 0, std::sin(b), std::cos(b)};
    const float ry[9] = {std::cos(c), 0, std::sin(c), 0, 1, 0, -std::sin(c), 0, std::cos(c)};
    float t[9], m[9];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) t[3 * i + j] = rz[3 * i] * rx[j] + rz[3 * i + 1] * rx[3 + j] + rz[3 * i + 2] * rx[6 + j];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) m[3 * i + j] = t[3 * i] * ry[j] + t[3 * i + 1] * ry[3 + j] + t[3 * i + 2] * ry[6 + j];
    std::copy(m, m + 9, sRotations.begin() + 9 * k);
  }
}

} // namespace

// ---- turbulence

float KmTurbulence::GradientNoise(float x, float y, float z)
{
  const float fx = std::floor(x), fy = std::floor(y), fz = std::floor(z);
  // This must precede the integer conversion below, which is undefined for NaN and huge values.
  if (!std::isfinite(fx) || !std::isfinite(fy) || !std::isfinite(fz) || std::fabs(fx) > 1e9f ||
      std::fabs(fy) > 1e9f || std::fabs(fz) > 1e9f)
    return 0.0f;
  // Masking repeats the lattice every 256 units and stays continuous below zero: a floor of -1
  // becomes 255, the neighbour of 0.
  const int X = int(int64_t(fx) & 255), Y = int(int64_t(fy) & 255), Z = int(int64_t(fz) & 255);
  x -= fx, y -= fy, z -= fz;
  const float u = Fade(x), v = Fade(y), w = Fade(z);
  const uint8_t* p = sPerm.p;
  const int A = p[X] + Y, AA = p[A] + Z, AB = p[A + 1] + Z, B = p[X + 1] + Y, BA = p[B] + Z, BB = p[B + 1] + Z;
  return Lerp(w,
              Lerp(v, Lerp(u, Grad(p[AA], x, y, z), Grad(p[BA], x - 1, y, z)),
                   Lerp(u, Grad(p[AB], x, y - 1, z), Grad(p[BB], x - 1, y - 1, z))),
              Lerp(v, Lerp(u, Grad(p[AA + 1], x, y, z - 1), Grad(p[BA + 1], x - 1, y, z - 1)),
                   Lerp(u, Grad(p[AB + 1], x, y - 1, z - 1), Grad(p[BB + 1], x - 1, y - 1, z - 1))));
}

void KmTurbulence::Setup(int32_t octaves, float gain, const float multipliers[4])
{
  mOctaves = std::clamp(octaves, 1, kMaxOctaves);
  mAmplitude[0] = 1.0f;
  mFrequency[0] = 1.0f;
  for (int k = 1; k < mOctaves; ++k) {
    mAmplitude[k] = mAmplitude[k - 1] * gain;
    // Octave k uses multipliers[k % 4], so entry 0 is not read before octave 4. With the values
    // from Generate, the frequencies start 1, 1.93, 3.80, 7.79.
    mFrequency[k] = mFrequency[k - 1] * multipliers[k % 4];
  }
}

float KmTurbulence::Sample(float x, float y, float z) const
{
  float sum = 0.0f;
  for (int k = 0; k < mOctaves; ++k) {
    const float f = mFrequency[k];
    // The absolute value makes the sum non-negative and leaves creases where the noise changes
    // sign.
    sum += mAmplitude[k] * std::fabs(GradientNoise(x * f, y * f, z * f));
  }
  return sum;
}

// ---- shapes

const int32_t EffectShape::kFaceU[6] = {1, 1, 0, 0, 0, 0};
const int32_t EffectShape::kFaceV[6] = {2, 2, 2, 2, 1, 1};
const int32_t EffectShape::kFaceMajor[6] = {0, 0, 1, 1, 2, 2};
const int32_t EffectShape::kFaceSign[6] = {-1, 1, -1, 1, -1, 1};
const int32_t EffectShape::kFaceOfDirection[6] = {1, 0, 3, 2, 5, 4};

const float* EffectShape::Rotation(uint32_t k)
{
  std::call_once(sRotationsOnce, BuildRotations);
  return sRotations.data() + 9 * (k & 63);
}

int32_t EffectShape::OctavesFor(int32_t n, float radius, int32_t octaveOffset)
{
  const double v = std::log((double(n) / double(radius)) / std::log(2.0));
  // A zero radius makes v non-finite and counts as 0; the clamp keeps the later integer cast
  // defined.
  const double t = std::isfinite(v) ? std::trunc(std::clamp(v, -64.0, 64.0)) : 0.0;
  return std::clamp(int32_t(t) + octaveOffset, 1, KmTurbulence::kMaxOctaves);
}

void EffectShape::Generate(int32_t n, float radius, int32_t octaveOffset)
{
  (void)Rotation(0);
  if (n == mN && radius == mRadius) return;
  // Rejected input leaves the previous texture and its size untouched; the negated comparison also
  // catches a NaN radius.
  if (n < 1 || n > 1024 || !(radius > 0.0f) || !std::isfinite(radius)) return;
  mN = n;
  mRadius = radius;
  const float multipliers[4] = {2.3f, 1.93f, 1.97f, 2.05f};
  mTurbulence.Setup(OctavesFor(n, radius, octaveOffset), 0.3f, multipliers);
  std::vector<float> samples(size_t(6) * size_t(n) * size_t(n));
  const float h = float(n - 1) / 2.0f;
  float largest = 0.0f;
  for (int f = 0; f < 6; ++f)
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) {
        float p[3];
        p[kFaceU[f]] = float(i) - h;
        p[kFaceV[f]] = float(j) - h;
        p[kFaceMajor[f]] = float(kFaceSign[f]) * h;
        const float len = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
        // Projects the cube point onto the sphere of the given radius. With n = 1 the length is
        // zero, so the noise is taken at the origin.
        const float k = len > 0.0f ? radius / len : 0.0f;
        const float s = mTurbulence.Sample(p[0] * k, p[1] * k, p[2] * k);
        samples[(size_t(f) * n + j) * n + i] = s;
        largest = std::max(largest, s);
      }
  for (int f = 0; f < 6; ++f) {
    mFaces[f].resolution = n;
    mFaces[f].texels.assign(size_t(n) * size_t(n), 255);
    // With no positive sample, as for n = 1, the face keeps its fill of 255 and the division by
    // zero is avoided.
    if (!(largest > 0.0f)) continue;
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) {
        // Inverts the noise: a sample of 0 stores 255, half the largest stores 127, and the
        // largest stores 0.
        const float v = (1.0f - samples[(size_t(f) * n + j) * n + i] / largest) * 255.0f;
        mFaces[f].texels[size_t(j) * n + i] = uint8_t(ToIndex(v, 256));
      }
  }
}

uint8_t EffectShape::Sample(const float din[3], uint32_t rotationIndex) const
{
  if (mN < 1) return 0;
  float d[3] = {din[0], din[1], din[2]};
  // Index 0 means unrotated here, although Rotation(0) returns a real matrix.
  if (rotationIndex != 0) {
    const float* r = Rotation(rotationIndex & 63);
    const float x = d[0], y = d[1], z = d[2];
    d[0] = r[0] * x + r[1] * y + r[2] * z;
    d[1] = r[3] * x + r[4] * y + r[5] * z;
    d[2] = r[6] * x + r[7] * y + r[8] * z;
  }
  const float ax = std::fabs(d[0]), ay = std::fabs(d[1]), az = std::fabs(d[2]);
  int major;
  // Ties between the largest components go to z when it takes part, otherwise to y.
  if (ax > ay && ax > az) major = 0;
  else if (ax > ay) major = 2;
  else if (az >= ay) major = 2;
  else major = 1;
  const int face = kFaceOfDirection[2 * major + (d[major] < 0.0f ? 1 : 0)];
  // The floor keeps a zero direction finite; it reads the centre texel of face 5.
  const float t = 1.0f / std::max(0.001f, std::fabs(d[major]));
  const float half = float(mN) / 2.0f;
  // Maps -1..1 to 0..mN: with mN = 64, a ratio of 0.5 gives column 48, and a ratio of 1 gives 64,
  // which ToIndex lowers to 63.
  const int32_t col = ToIndex(t * d[kFaceU[face]] * half + half, mN);
  const int32_t row = ToIndex(t * d[kFaceV[face]] * half + half, mN);
  const Face& fc = mFaces[face];
  if (fc.texels.size() != size_t(mN) * size_t(mN)) return 0;
  return fc.texels[size_t(row) * size_t(mN) + size_t(col)];
}

// ---- sphere tests

bool KmSphereIsUsable(const float s[4])
{
  for (int a = 0; a < 3; ++a)
    if (!std::isfinite(s[a]) || std::fabs(s[a]) > 2.0e9f) return false;
  return std::isfinite(s[3]) && s[3] > 0.0f;
}

bool SphereOverlapsBox(const Box3<int>& box, const float s[4])
{
  if (!KmSphereIsUsable(s)) return false;
  const int64_t lo[3] = {box.min.x, box.min.y, box.min.z}, hi[3] = {box.max.x, box.max.y, box.max.z};
  double d2 = 0.0;
  for (int a = 0; a < 3; ++a) {
    const int64_t c = std::clamp<int64_t>(int64_t(s[a]), lo[a], std::max(lo[a], hi[a]));
    const double d = double(s[a]) - double(c);
    d2 += d * d;
  }
  // The strict comparison excludes a sphere that merely touches the box from outside.
  return double(s[3]) * double(s[3]) > d2;
}

bool BoxInsideSphere(const Box3<int>& box, const float s[4])
{
  if (!KmSphereIsUsable(s)) return false;
  const int64_t lo[3] = {box.min.x, box.min.y, box.min.z}, hi[3] = {box.max.x, box.max.y, box.max.z};
  int64_t sum = 0;
  for (int a = 0; a < 3; ++a) {
    const int64_t mid = (lo[a] + hi[a]) >> 1;
    // Picks the farther corner on each axis, since the box is inside once that corner is. For a
    // box 0..4 and centre 1 on every axis, the corner is 4 and the sum 27, so radius 6 passes and
    // 5 fails.
    const int64_t corner = double(mid) - double(s[a]) > 0.0 ? hi[a] : lo[a];
    const int64_t d = int64_t(double(corner) - double(s[a]));
    sum += d * d;
  }
  return double(s[3]) * double(s[3]) >= double(sum);
}
