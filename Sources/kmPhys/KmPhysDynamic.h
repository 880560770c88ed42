// The mass distribution of a simulated legacy object: its mass and its inverse
// inertia in the cheapest of three forms (isotropic, diagonal, full tensor).
// Records live in the physics world's dynamic-properties table; the game
// core's object set-up fills them, the springs read the mass, the rigid-body
// component the inertia.
#pragma once

#include "km_t/TContLabel.h"

#include <cstdint>
#include <string>

struct KmSlotTable;

struct _KmPhysDynamicProps
{
  enum : uint32_t { kMassKindMask = 0x3, kNone = 0, kIsotropic = 1, kDiagonal = 2, kTensor = 3 };

  uint32_t flags; // bits 0-1 the mass kind; the others belong to the game core
  float mass;     // kilograms
  // The game core's object set-up and vehicles.
  float invMass;
  float volume; // cubic metres
  uint32_t shapeCode;
  float size;
  float scale; // also the rigid body's gravity scale
  uint32_t hasOffset;
  float comOffset[3];
  // Kind 1: element 0; kind 2: elements 0-2; kind 3: the inverse tensor, row by row.
  float invInertia[9];

  uint32_t massKind() const { return flags & kMassKindMask; }

  // A free id of the table with a new record from the pool (zeroed when
  // asked); -1, the table as it was, when no id or record can be had.
  static int32_t Alloc(KmSlotTable& table, bool clear);
  // T row by row; the game core passes 0.05 and 0.1.
  static void SetFromMassProps(_KmPhysDynamicProps* dyn, const float tensor[9], float offDiagTol, float diagTol);
  static void GetInertiaDiagonal(const _KmPhysDynamicProps* dyn, float out[3]);
  static std::string MassToString(const _KmPhysDynamicProps* dyn);
};
template <>
struct TContLabel<_KmPhysDynamicProps>
{
  static constexpr const char* kName = "KmPhysDynamicProps";
};
