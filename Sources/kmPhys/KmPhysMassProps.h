// Mass, centre of mass and inertia of a legacy object, sampled from its
// collision shape: the object's box in its own coordinates is cut into a grid
// of about the requested number of equal cells, and every cell centre found
// inside the shape adds one equal element of mass. An object whose complex
// type is V_COMPLEX_HOCOMBI is sampled against its hierarchy in object
// coordinates; any other through the one-object probes (KmPhysCD.h), the
// cell centres moved to world coordinates with the object's local matrix.
//
// The game core's object set-up builds the record with the material's
// density, the world's massPropsOption as the use-centre flag and a sphere
// radius of 0. Results are in metres, kilograms and kg m^2. Frame thread only.
#pragma once

#include "km_t/KmLegacyScene.h"

#include <cstdint>
#include <vector>

// A set of cells of a box of the integer grid, one bit each.
struct Bitmask3D
{
  int32_t min[3] = {INT32_MAX, INT32_MAX, INT32_MAX};
  int32_t end[3] = {INT32_MIN, INT32_MIN, INT32_MIN};
  std::vector<uint64_t> words;

  // 0, or -1 (logged, the words unchanged) above 2^34 cells.
  static int32_t Alloc(Bitmask3D& mask, int32_t x, int32_t y, int32_t z, int32_t dx, int32_t dy, int32_t dz);
  // False outside the box.
  static bool Get(const Bitmask3D& mask, const int32_t cell[3]);
  // Cells outside the box are ignored.
  static void Set(Bitmask3D& mask, const int32_t cell[3]);
};

struct _KmPhysMassProps
{
  uint8_t useCentre = 0;
  float centre[3] = {};   // metres, object coordinates
  float centreOc[3] = {}; // object units
  float density = 0;
  float volume = 0;
  uint64_t totalSamples = 0;
  uint64_t hits = 0;
  float sampleSize[3] = {}; // metres
  uint32_t representation = 0; // 2: sampled
  float mass = 0;
  float diagonal[3] = {};
  float inertia[3][3] = {};

  // A null object gives the initialised record (flag and density) only.
  // sphereRadius in object units: 0 takes half the smallest cell edge, a
  // negative value (or NaN) probes points on the world-coordinate path.
  _KmPhysMassProps(const VmObj2* object, float density, uint64_t samples, uint8_t useCentre, float sphereRadius,
                   const char* materialName);

  // The sample sphere's radius for the radius argument and the cell edges in
  // metres; negative means points.
  static float SampleRadius(float argument, float dx, float dy, float dz);
};
