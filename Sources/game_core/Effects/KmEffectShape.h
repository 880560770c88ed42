// The effect shapes of the instant-edit cache: a cube map of byte radii made
// once from fractal turbulence, sampled by direction (optionally turned by one
// of 64 shared random rotations), which gives a painted crater its ragged
// edge. Also the turbulence noise itself and the sphere-against-box tests the
// sphere kernel and the mask loading share.
#pragma once

#include "km_t/KmBase.h"

#include <cstdint>
#include <vector>

// Fractal turbulence: the sum over octaves of |gradient noise| at the point
// times the octave's frequency, times the octave's amplitude. The gradient
// noise is this engine's own (a fixed permutation); it is 0 at lattice points.
class KmTurbulence
{
public:
  static constexpr int kMaxOctaves = 16;

  // Octaves are kept in 1..16. Octave 0 has amplitude 1 and frequency 1;
  // octave k has amplitude gain^k and the frequency of octave k - 1 times
  // multipliers[k mod 4].
  void Setup(int32_t octaves, float gain, const float multipliers[4]);
  float Sample(float x, float y, float z) const;
  int32_t GetOctaves() const { return mOctaves; }

  // The gradient noise at a point, in about -1..1.
  static float GradientNoise(float x, float y, float z);

private:
  int32_t mOctaves = 1;
  float mAmplitude[kMaxOctaves] = {1.0f};
  float mFrequency[kMaxOctaves] = {1.0f};
};

class EffectShape
{
public:
  struct Face
  {
    int32_t resolution = 0;
    std::vector<uint8_t> texels; // row-major, row = v, column = u
  };

  // Per face: u axis, v axis, major axis, sign.
  static const int32_t kFaceU[6], kFaceV[6], kFaceMajor[6], kFaceSign[6];
  // The face of a direction by 2 * major axis + (1 when the component is negative).
  static const int32_t kFaceOfDirection[6];

  // Empty faces; Generate fills them.
  EffectShape() = default;
  EffectShape(int32_t n, float radius, int32_t octaveOffset) { Generate(n, radius, octaveOffset); }

  // Does nothing when N and the radius are the current ones. N is kept in 1..1024.
  void Generate(int32_t n, float radius, int32_t octaveOffset);
  // The byte of the face a direction points at; 0 before Generate.
  uint8_t Sample(const float d[3], uint32_t rotationIndex) const;

  // max(1, trunc(ln((N / radius) / ln 2)) + offset), kept in 1..16.
  static int32_t OctavesFor(int32_t n, float radius, int32_t octaveOffset);
  // Entry k of the 64 shared rotations (row-major 3x3), built on first use.
  static const float* Rotation(uint32_t k);

  int32_t mN = -1;
  float mRadius = 0.0f;
  Face mFaces[6];
  KmTurbulence mTurbulence;
};

// The name the game core's explosion code calls the shape by.
using EffectNoiseCube = EffectShape;

// The sphere is centre x, y, z and radius in finest-level voxels; the box is
// [min, max] in the same units.
bool SphereOverlapsBox(const Box3<int>& box, const float sphere[4]);
bool BoxInsideSphere(const Box3<int>& box, const float sphere[4]);
// A finite centre inside the 32-bit range and a finite radius above 0.
bool KmSphereIsUsable(const float sphere[4]);
