// The cylinder radius map of a wheel: per azimuth bin (column) and height bin
// (row) the largest distance from the wheel's axis at which it has voxels, at
// up to four levels of resolution in one byte image, with two rows of derived
// values (column maxima, angular spread) below each level's rectangle. A byte
// is a radius in cells; 0 means no sample. The operations keep no state.
#pragma once

#include "kmRendScene/Shared/KmRendShared.h"

#include <cstdint>
#include <vector>

struct KmCylRadiusMap
{
  static constexpr int32_t kLevels = 4;
  struct Rect
  {
    int32_t x, y, width, height;
  };

  uint64_t stride = 0;
  uint8_t* bytes = nullptr;
  // Each rectangle and its two rows below lie inside the image.
  Rect levels[kLevels] = {};
  float cellSize = 1.0f;
  float heightScale = 1.0f;

  // Keeps the larger radius of the point's cell; a point on the axis is ignored.
  void Splat(const int32_t point[3], const int32_t centre[3], int32_t level);
  // n x n points across the box, in the plane through its centre facing the
  // axis; the box centre alone when n < 2.
  void SplatBoxGrid(const KmAabbI& box, const int32_t centre[3], int32_t n, int32_t level);
  // The same, also giving small boxes (0.15 of the step) around the points.
  void SplatBoxGridDebug(const KmAabbI& box, const int32_t centre[3], int32_t n, int32_t level,
                         std::vector<KmAabbI>& marks);
  // Level (>= 1) from the level below: the maximum of each 2 x 2 block.
  void Downsample(int32_t level);
  // Per column the maximum over the level's rows, at least 1, into the first row below it.
  void ColumnMax(int32_t level);
  // Per column the cosine-weighted maximum of a coarser level's column maxima
  // around it, into the second row below the level.
  void AngularSpread(int32_t level, int32_t maxWidth);
  // Each pass: the maximum of every byte's 3 x 3 neighbourhood, columns
  // wrapping and rows clamped; nothing outside the level changes.
  void Dilate(int32_t passes, int32_t level);

  uint8_t& At(int32_t level, int32_t column, int32_t row) const
  {
    const Rect& r = levels[level];
    return bytes[uint64_t(r.y + row) * stride + uint64_t(r.x + column)];
  }

private:
  bool Usable(int32_t level) const;
  void SplatGrid(const KmAabbI& box, const int32_t centre[3], int32_t n, int32_t level, std::vector<KmAabbI>* marks);
};
