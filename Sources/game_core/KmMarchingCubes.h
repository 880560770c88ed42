// Iso-surface polygons of one cube cell: for every cube case whose surface in
// the cell is one polygon of three to six vertices (except the skewed
// four-corner hexagons), an emitter writes that polygon as a triangle fan,
// spread about its centroid, from the one process-wide cell record. A grid
// walker fills the cell, looks the case up in KmMCCaseTable (null: nothing to
// emit) and advances mOut by 3 (n - 2) records after each call. Corner k sits
// at (k & 1, (k >> 1) & 1, (k >> 2) & 1); bit k of a case is corner k's side.
//
// The cell is shared and unlocked: one thread at a time, the one that filled it.
#pragma once

#include <array>
#include <cstdint>

// Position x, y, z, then the secondary triple, interpolated alike.
struct KmMCVertex
{
  float pos[3];
  float aux[3];
};
static_assert(sizeof(KmMCVertex) == 24);

// The two corners of an edge differ in the edge's axis coordinate only, in
// both triples: only that coordinate is interpolated.
struct _KmMCCell
{
  int32_t mCornerPos[8][3];
  float mCornerValue[8];
  int32_t mCornerAux[8][3];
  float mCentroid[3]; // of the last polygon written
  KmMCVertex* mOut;   // room for 3 (n - 2) records; 12 cover every case
};

extern _KmMCCell gKmMCCell;

// Returns the polygon's vertex count n and writes 3 (n - 2) records at mOut;
// mOut itself is not moved. Spread s moves every position by (p - centroid) s.
using KmMCPolygonFn = int32_t (*)(float spread);

// Case c and 255 - c share an emitter and write the same polygon.
extern const std::array<KmMCPolygonFn, 256> KmMCCaseTable;
