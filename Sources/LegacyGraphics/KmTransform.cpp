/*
 * Builds, applies and edits placements that are an identity, a float matrix or an integer offset,
 * with the operations branching on kind. The offset shares storage with the first three matrix
 * elements, so kind decides which of the two may be read, and the setters write storage and kind
 * together. Matrix cases go through MapRows on a flat view of the elements, while pure offsets
 * stay in wrapping integer arithmetic for as long as possible.
 */
#include "KmTransform.h"

#include "Core/Math/MathScalar.h"

namespace {

using ke::math::TruncToInt;
using ke::math::WrapAdd;
using ke::math::WrapNeg;
using ke::math::WrapSub;

// Views the four rows as one run of floats, which needs them to be contiguous: e[0] to e[3] is row
// 0 and e[12] to e[14] the translation.
const float* Elements(const TMatrix4<float>& m) noexcept { return &m.row[0].x; }
float* Elements(TMatrix4<float>& m) noexcept { return &m.row[0].x; }

// q * R + t (with translation) or q * R, in the stored evaluation order.
TVector3<float> MapRows(const float* e, const TVector3<float>& q, bool translate) noexcept
{
  TVector3<float> r;
  for (int i = 0; i < 3; ++i) {
    // Dots q with column i of the upper 3x3. Float addition is not associative, so regrouping the
    // terms could change the last bits of the result.
    float s = (q.x * e[i] + q.y * e[i + 4]) + q.z * e[i + 8];
    if (translate) s = s + e[i + 12];
    r[i] = s;
  }
  return r;
}

TVector3<float> ToFloat(const TVector3<int>& v) noexcept
{
  return {static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z)};
}

TVector3<int> Sub(const TVector3<int>& a, const TVector3<int>& b) noexcept
{
  return {WrapSub(a.x, b.x), WrapSub(a.y, b.y), WrapSub(a.z, b.z)};
}

} // namespace

bool KmVec4Equal(const TVector4<float>& a, const TVector4<float>& b) noexcept
{
  return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w;
}

void _KmTransform::SetIdentity() noexcept
{
  m = TMatrix4<float>();
  id = kNoId;
  kind = kIdentity;
}

void _KmTransform::SetMatrix(uint32_t newId, const TMatrix4<float>& matrix) noexcept
{
  m = matrix;
  id = newId;
  kind = kMatrix;
}

void _KmTransform::AssignMatrix(const TMatrix4<float>& matrix) noexcept
{
  m = matrix;
  kind = kMatrix;
}

void _KmTransform::SetTranslation(uint32_t newId, const TVector3<int>& offset) noexcept
{
  // The remaining matrix elements keep their old contents; the code for kinds 0 and 2 does not
  // compute with them.
  x = offset.x;
  y = offset.y;
  z = offset.z;
  id = newId;
  // The OR is zero only when all three components are, so (0, 0, -4) gives kTranslation and (0, 0,
  // 0) gives kIdentity.
  kind = (offset.x | offset.y | offset.z) != 0 ? kTranslation : kIdentity;
}

uint32_t _KmTransform::Assign(const _KmTransform& source) noexcept
{
  // Also carries a kind 2 offset across, because x, y and z lie inside the storage of m.
  m = source.m;
  kind = source.kind;
  return kind;
}

void _KmTransform::GetMatrix(TMatrix4<float>& out) const noexcept
{
  if (kind == kIdentity) {
    out = TMatrix4<float>();
  } else if (kind == kMatrix) {
    out = m;
  } else {
    out = TMatrix4<float>();
    out.row[3] = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z), 1.0f};
  }
}

bool _KmTransform::Equals(const _KmTransform& other) const noexcept
{
  // Kinds are compared before values, so a zero offset of kind 2, which TranslateLocalInt can
  // leave behind, differs from the identity although both map points alike.
  if (kind != other.kind) return false;
  if (kind == kIdentity) return true;
  if (kind == kMatrix) {
    for (int r = 0; r < 4; ++r)
      if (!KmVec4Equal(m.row[r], other.m.row[r])) return false;
    return true;
  }
  return x == other.x && y == other.y && z == other.z;
}

void _KmTransform::RotateVector(TVector3<float>& out, const TVector3<float>& v) const noexcept
{
  out = kind == kMatrix ? MapRows(Elements(m), v, false) : v;
}

void _KmTransform::InverseRotateVector(TVector3<float>& out, const TVector3<float>& v) const noexcept
{
  if (kind != kMatrix) {
    out = v;
    return;
  }
  const float* e = Elements(m);
  const float m0 = e[0], m1 = e[1], m2 = e[2], m4 = e[4], m5 = e[5], m6 = e[6], m8 = e[8], m9 = e[9], m10 = e[10];
  const float det = m0 * (m5 * m10 - m9 * m6) - m1 * (m4 * m10 - m8 * m6) + m2 * (m4 * m9 - m8 * m5);
  const float r = 1.0f / det;
  const TVector3<float> in = v; // out may be v
  // Each component uses one column of the inverse, taken as cofactors times 1 / det. For a uniform
  // scale of 2, det is 8 and the diagonal cofactors are 4, so an x of 6 becomes 4 * 6 / 8 = 3.
  out.x = r * ((m5 * m10 - m6 * m9) * in.x + (m6 * m8 - m4 * m10) * in.y + (m4 * m9 - m5 * m8) * in.z);
  out.y = r * ((m2 * m9 - m1 * m10) * in.x + (m0 * m10 - m2 * m8) * in.y + (m1 * m8 - m0 * m9) * in.z);
  out.z = r * ((m1 * m6 - m2 * m5) * in.x + (m2 * m4 - m0 * m6) * in.y + (m0 * m5 - m1 * m4) * in.z);
}

void _KmTransform::TransformPointInt(TVector3<int>& out, const TVector3<int>& p, const TVector3<int>& origin) const noexcept
{
  // Subtracting as integers first keeps small distances exact far from zero: 16777217 - 16777216
  // is 1 here, while both values would become 16777216 as floats.
  const TVector3<int> d = Sub(p, origin);
  if (kind == kIdentity) {
    out = d;
  } else if (kind == kMatrix) {
    const TVector3<float> f = MapRows(Elements(m), ToFloat(d), true);
    out = {TruncToInt(f.x), TruncToInt(f.y), TruncToInt(f.z)};
  } else {
    out = {WrapAdd(d.x, x), WrapAdd(d.y, y), WrapAdd(d.z, z)};
  }
}

void _KmTransform::TransformPoint(TVector3<float>& out, const TVector3<float>& p, const TVector3<int>& origin) const noexcept
{
  const TVector3<float> o = ToFloat(origin);
  if (kind == kIdentity) {
    out = {p.x - o.x, p.y - o.y, p.z - o.z};
  } else if (kind == kMatrix) {
    out = MapRows(Elements(m), {p.x - o.x, p.y - o.y, p.z - o.z}, true);
  } else {
    // Offset and origin are combined as integers, so two large values that nearly cancel lose
    // nothing before the single float addition.
    const TVector3<float> shift = ToFloat(Sub(Offset(), origin));
    out = {p.x + shift.x, p.y + shift.y, p.z + shift.z};
  }
}

void _KmTransform::InverseTransformPoint(TVector3<float>& out, const TVector3<float>& p,
                                         const TVector3<int>& origin) const noexcept
{
  const TVector3<float> o = ToFloat(origin);
  if (kind == kIdentity) {
    out = {p.x + o.x, p.y + o.y, p.z + o.z};
  } else if (kind == kMatrix) {
    // The inverse is not cached, so every matrix call pays for a full inversion.
    const TMatrix4<float> inverse = m.GetInverted();
    const TVector3<float> q = MapRows(Elements(inverse), p, true);
    out = {q.x + o.x, q.y + o.y, q.z + o.z};
  } else {
    const TVector3<float> shift = ToFloat(Sub(origin, Offset()));
    out = {p.x + shift.x, p.y + shift.y, p.z + shift.z};
  }
}

void _KmTransform::TranslateLocalInt(const TVector3<int>& v) noexcept
{
  if (kind == kMatrix) {
    TranslateLocal(ToFloat(v));
  } else if (kind == kTranslation) {
    // Subtracting v from the offset equals subtracting it from the point: with offset 10 and v 3
    // the offset becomes 7, and point 5 maps to 12, the same as (5 - 3) + 10.
    x = WrapSub(x, v.x);
    y = WrapSub(y, v.y);
    z = WrapSub(z, v.z);
  } else {
    // An identity's storage holds matrix elements, not an offset, so the old x, y and z must not
    // enter the result.
    x = WrapNeg(v.x);
    y = WrapNeg(v.y);
    z = WrapNeg(v.z);
    kind = kTranslation;
  }
}

void _KmTransform::TranslateLocal(const TVector3<float>& v) noexcept
{
  if (kind != kMatrix) {
    TranslateLocalInt({TruncToInt(v.x), TruncToInt(v.y), TruncToInt(v.z)});
    return;
  }
  float* e = Elements(m);
  // (p - v) * R + t equals p * R + (t - v * R), so just the translation row changes and the 3x3
  // part stays as it is.
  const TVector3<float> rotated = MapRows(e, v, false); // v . column i of R
  e[12] = e[12] - rotated.x;
  e[13] = e[13] - rotated.y;
  e[14] = e[14] - rotated.z;
}

void _KmTransformRec::Reset() noexcept
{
  ResetHeader();
  xf.SetIdentity();
}

void _KmTransformRec::ResetHeader() noexcept
{
  pos = {0, 0, 0};
  collection_id = -1;
  lod_i = -1;
  spare = 0;
}
