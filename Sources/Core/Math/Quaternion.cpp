// The longer quaternion operations: direction pairs, look rotation, power,
// the interpolations and the swing-twist split, and the matrix conversion.
#include "Core/Math/Quaternion.h"

#include <bit>

namespace ke {

namespace Quat {

// For a rotation matrix the four sums in t are 4w²-1, 4x²-1, 4y²-1 and 4z²-1. They add up to zero,
// so the largest is not negative, s is at least about 0.5 and the division is well conditioned. A
// half turn about x, diagonal (1, -1, -1), gives t[1] = 3, s = 1 and the result (1, 0, 0, 0).
TQuaternion<float> FromMatrix(const TMatrix3<float>& m) noexcept
{
  const float e0 = m(0, 0), e1 = m(0, 1), e2 = m(0, 2);
  const float e3 = m(1, 0), e4 = m(1, 1), e5 = m(1, 2);
  const float e6 = m(2, 0), e7 = m(2, 1), e8 = m(2, 2);
  const float t[4] = {e0 + e4 + e8, e0 - e4 - e8, e4 - e0 - e8, e8 - e0 - e4};
  int pick = 0;
  for (int i = 1; i < 4; ++i)
    if (t[i] > t[pick]) pick = i;
  const float s = std::sqrt(t[pick] + 1.0f) * 0.5f;
  const float k = 0.25f / s;
  switch (pick) {
  case 0: return {(e5 - e7) * k, (e6 - e2) * k, (e1 - e3) * k, s};
  case 1: return {s, (e3 + e1) * k, (e6 + e2) * k, (e5 - e7) * k};
  case 2: return {(e3 + e1) * k, s, (e7 + e5) * k, (e6 - e2) * k};
  default: return {(e6 + e2) * k, (e7 + e5) * k, s, (e1 - e3) * k};
  }
}

} // namespace Quat

template <typename T>
TQuaternion<T> TQuaternion<T>::Axes(const TVector3<T>& u, const TVector3<T>& v) noexcept
{
  // Product of both lengths, so u and v need not be unit: (cross, dot + m) points along the
  // half-angle quaternion.
  const T m = std::sqrt(u.Dot(u) * v.Dot(v));
  TQuaternion q;
  q.w = u.Dot(v) + m;
  if (m * std::bit_cast<float>(0x358637BDu) > q.w) {  // 1e-6: opposite directions, any perpendicular axis
    q.w = T(0);
    // Dropping the smaller of x and z keeps the perpendicular axis nonzero, even for u along y.
    if (std::abs(u.x) > std::abs(u.z)) {
      q.x = -u.y; q.y = u.x; q.z = T(0);
    } else {
      q.x = T(0); q.y = -u.z; q.z = u.y;
    }
  } else {
    const TVector3<T> c = u.Cross(v);
    q.x = c.x; q.y = c.y; q.z = c.z;
  }
  const T len = q.Length();
  return {q.x / len, q.y / len, q.z / len, q.w / len};
}

template <typename T>
TQuaternion<T> TQuaternion<T>::LookAt(const TVector3<T>& dir, const TVector3<T>& upIn) noexcept
{
  constexpr T kTiny = T(1e-6f);
  TVector3<T> up = upIn;
  // Not scaled by length: a dir with every component well under 0.001 fails against both fallback
  // axes and yields the identity.
  if (dir.Cross(up).SqrLength() < kTiny) {
    up = {T(1), T(0), T(0)};
    if (dir.Cross(up).SqrLength() < kTiny) {
      up = {T(0), T(0), T(1)};
      if (dir.Cross(up).SqrLength() < kTiny) return TQuaternion();
    }
  }
  const TVector3<T> back = -dir / dir.Length();
  TVector3<T> right = up.Cross(back);
  right = right / right.Length();
  const TVector3<T> upAxis = back.Cross(right);
  // The rows are the images of +X, +Y and +Z; back is the +Z image, which sends -Z to dir.
  return Quat::FromMatrix(TMatrix3<T>(right, upAxis, back));
}

template <typename T>
TQuaternion<T> TQuaternion<T>::Pow(const TQuaternion& q, T e) noexcept
{
  if (-ke::math::kFloatEpsilon < e && e < ke::math::kFloatEpsilon) return TQuaternion();
  const T m = q.Length();
  const T c = q.w / m;
  const T ac = std::abs(c);
  // Near the poles sin(theta) vanishes and k would be 0/0, so only w is raised.
  if (ke::math::kOneMinusEpsilon < ac && ac < std::bit_cast<float>(0x3F800001u)) return {T(0), T(0), T(0), std::pow(q.w, e)};
  const T theta = std::acos(c);
  const T k = std::sin(theta * e) / std::sin(theta);
  const T g = std::pow(m, e - T(1));
  // The length becomes m^e and the half angle theta * e: (0, 0, 0.707, 0.707) squared gives (0, 0,
  // 1, 0).
  return {q.x * k * g, q.y * k * g, q.z * k * g, std::cos(theta * e) * m * g};
}

// The general steps also cover a rotation with a (nearly) zero vector part: the
// projection is zero, the twist becomes (0, 0, 0, +-1) and swing * twist is
// still q, so no special branch is needed there.
template <typename T>
void TQuaternion<T>::SwingTwist(const TQuaternion& q, const TVector3<T>& axis, TQuaternion& swing,
                                TQuaternion& twist) noexcept
{
  const T n = axis.Dot(axis);
  TVector3<T> p;
  // Dividing by the squared length makes the projection independent of the axis length.
  if (!(n < ke::math::kFloatEpsilon)) p = axis * ((q.x * axis.x + q.y * axis.y + q.z * axis.z) / n);
  const T len = std::sqrt(p.Dot(p) + q.w * q.w);
  twist = {p.x / len, p.y / len, p.z / len, q.w / len};
  swing = q * twist.GetInversed();
}

template <typename T>
TQuaternion<T> TQuaternion<T>::Sterp(const TQuaternion& a, const TQuaternion& b, T t, const TVector3<T>& twistAxis) noexcept
{
  // The turn still to be applied after a to reach b.
  const TQuaternion d = b * a.GetInversed();
  TQuaternion swing, twist;
  SwingTwist(d, twistAxis, swing, twist);
  const TQuaternion s = Slerp(TQuaternion(), swing, t);
  const TQuaternion r = Slerp(TQuaternion(), twist, t);
  // Right to left: a, then the partial twist, then the partial swing.
  return (s * r) * a;
}

// Emits the members that the header's extern template leaves to this one place.
template struct TQuaternion<float>;

} // namespace ke
