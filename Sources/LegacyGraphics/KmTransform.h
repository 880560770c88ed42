// _KmTransform, the legacy placement record of voxel volumes, entities and hit
// targets, and _KmTransformRec, which puts an integer address in front of one.
// Callers: the volume plotter, the voxel renderer and its client, the world
// driver, the streaming sender, the raytracer and the game core.
//
// A transform is the identity (kind 0), a full 4x4 matrix (kind 1, row-vector
// convention: p' = p * M, translation in row 3) or a pure integer offset in
// voxel units (kind 2, held in the storage of the matrix's first three
// elements). Kind 1 arithmetic is single-precision, per output component
// (a*m[i] + b*m[i+4]) + c*m[i+8], then + m[i+12]; float-to-integer conversions
// truncate toward zero; integer offsets wrap at 32 bits. Nothing here
// allocates, locks or logs.
#pragma once

#include "Core/Math/Matrix.h"
#include "Core/Math/Vector.h"

#include <cstdint>

// All four components compare equal as floats (NaN never equal, +0 == -0).
bool KmVec4Equal(const TVector4<float>& a, const TVector4<float>& b) noexcept;

struct _KmTransform
{
  static constexpr uint32_t kNoId = 0xFFFFFFFFu;
  enum : uint32_t { kIdentity = 0, kMatrix = 1, kTranslation = 2 };

  union
  {
    TMatrix4<float> m{};
    // Kind 2: the integer offset over the first three matrix elements.
    struct
    {
      int32_t x, y, z;
    };
  };
  uint32_t id = kNoId; // owner or frame of the placement; never compared
  uint32_t kind = kIdentity;

  void SetIdentity() noexcept;
  // Kind 1, whatever the matrix holds.
  void SetMatrix(uint32_t newId, const TMatrix4<float>& matrix) noexcept;
  // Kind 1; id unchanged.
  void AssignMatrix(const TMatrix4<float>& matrix) noexcept;
  // Kind 2, or kind 0 for the zero offset (which is still written).
  void SetTranslation(uint32_t newId, const TVector3<int>& offset) noexcept;
  // Copies the matrix storage and kind, keeps this id; returns the kind.
  uint32_t Assign(const _KmTransform& source) noexcept;

  void GetMatrix(TMatrix4<float>& out) const noexcept;
  // Same kind and the same matrix (kind 1, NaN never equal) or offset (kind 2).
  bool Equals(const _KmTransform& other) const noexcept;

  // Kind 1: v * R, v * R^-1 (general 3x3 inverse, no zero-determinant test);
  // other kinds copy the input.
  void RotateVector(TVector3<float>& out, const TVector3<float>& v) const noexcept;
  void InverseRotateVector(TVector3<float>& out, const TVector3<float>& v) const noexcept;

  // Maps p - origin through the transform.
  void TransformPointInt(TVector3<int>& out, const TVector3<int>& p, const TVector3<int>& origin) const noexcept;
  void TransformPoint(TVector3<float>& out, const TVector3<float>& p, const TVector3<int>& origin) const noexcept;
  // The inverse of TransformPoint with the same origin (kind 1 through the
  // general 4x4 inverse).
  void InverseTransformPoint(TVector3<float>& out, const TVector3<float>& p, const TVector3<int>& origin) const noexcept;

  // Afterwards the transform first subtracts v from a point, then applies
  // what it applied before. Kind 0 becomes kind 2, also for a zero v.
  void TranslateLocalInt(const TVector3<int>& v) noexcept;
  // Kind 1 uses v as it is; kinds 0 and 2 truncate it toward zero first.
  void TranslateLocal(const TVector3<float>& v) noexcept;

  TVector3<int> Offset() const noexcept { return {x, y, z}; }
};

struct _KmTransformRec
{
  TVector3<int> pos;          // voxel address of the thing placed
  int16_t collection_id = -1; // its voxel collection
  int8_t lod_i = -1;          // its level of detail
  uint8_t spare = 0;
  _KmTransform xf;

  // Header and transform to their empty values (identity, no id).
  void Reset() noexcept;
  // The header alone; xf untouched.
  void ResetHeader() noexcept;
};

static_assert(sizeof(_KmTransform) == 72);
static_assert(sizeof(_KmTransformRec) == 88);
