// ke::TQuaternion<float>: the rotation value of the whole system ("Quat").
// Four packed floats x, y, z, w (w the scalar part); the identity is
// (0, 0, 0, 1). Nothing assumes unit length unless it says so, and nothing
// throws: degenerate input gives infinities or NaN.
//
// Conventions: a*b rotates by b first, then a (its matrix is M(b)*M(a));
// q*v = v + 2*(w*c + q.xyz x c) with c = q.xyz x v (KmQuatRotate); Euler
// (pitch, yaw, roll) is qz(roll)*qy(yaw)*qx(pitch). FromEulerRad and
// GetPitchRad work in radians, every other angle is in degrees.
#pragma once

#include "Core/Math/Matrix.h"
#include "Core/Math/Vector.h"
#include "KmQuatMath.h"

#include <cmath>

namespace ke {

template <typename T>
struct TQuaternion
{
  using value_type = T;

  T x{0};
  T y{0};
  T z{0};
  T w{1};

  constexpr TQuaternion() noexcept = default;
  // Components in storage order (the script constructor and Set take w first).
  constexpr TQuaternion(T x_, T y_, T z_, T w_) noexcept : x(x_), y(y_), z(z_), w(w_) {}
  explicit TQuaternion(const TMatrix3<T>& m) noexcept;
  // The upper-left 3x3 of m; row 4 and column 4 are ignored.
  explicit TQuaternion(const TMatrix4<T>& m) noexcept : TQuaternion(TMatrix3<T>(m)) {}

  void Set(T w_, T x_, T y_, T z_) noexcept { x = x_; y = y_; z = z_; w = w_; }
  constexpr TQuaternion Copy() const noexcept { return *this; }

  // Rotation by angle degrees about axis (used as given, not normalised).
  static TQuaternion AngleAxis(T angle, const TVector3<T>& axis) noexcept
  {
    const T h = angle * ke::math::kDegToRad * T(0.5);
    const T s = std::sin(h);
    return {axis.x * s, axis.y * s, axis.z * s, std::cos(h)};
  }

  static TQuaternion FromEulerRad(const TVector3<T>& a) noexcept
  {
    const T cp = std::cos(a.x * T(0.5)), sp = std::sin(a.x * T(0.5));
    const T cy = std::cos(a.y * T(0.5)), sy = std::sin(a.y * T(0.5));
    const T cr = std::cos(a.z * T(0.5)), sr = std::sin(a.z * T(0.5));
    return {sp * cy * cr - cp * sy * sr, cp * sy * cr + sp * cy * sr, cp * cy * sr - sp * sy * cr,
            cp * cy * cr + sp * sy * sr};
  }
  static TQuaternion Euler(T pitch, T yaw, T roll) noexcept
  {
    return FromEulerRad({pitch * ke::math::kDegToRad, yaw * ke::math::kDegToRad, roll * ke::math::kDegToRad});
  }
  static TQuaternion Euler(const TVector3<T>& angles) noexcept { return Euler(angles.x, angles.y, angles.z); }

  // The rotation that turns the direction of u onto the direction of v.
  static TQuaternion Axes(const TVector3<T>& u, const TVector3<T>& v) noexcept;
  // The rotation that turns -Z toward dir with +Y toward up.
  static TQuaternion LookAt(const TVector3<T>& dir, const TVector3<T>& up = TVector3<T>(T(0), T(1), T(0))) noexcept;

  T SqrLength() const noexcept { return x * x + y * y + z * z + w * w; }
  T Length() const noexcept { return std::sqrt(SqrLength()); }
  T Dot(const TQuaternion& o) const noexcept { return x * o.x + y * o.y + z * o.z + w * o.w; }
  bool IsZero() const noexcept { return x == 0 && y == 0 && z == 0 && w == 0; }
  constexpr bool operator==(const TQuaternion&) const noexcept = default;

  // Degrees; |w| > 1 gives NaN.
  T GetAngle() const noexcept { return T(2) * std::acos(w) * ke::math::kRadToDeg; }
  TVector3<T> GetAxis() const noexcept
  {
    const T s2 = T(1) - w * w;
    if (s2 <= T(0)) return {T(0), T(0), T(1)};
    const T k = T(1) / std::sqrt(s2);
    return {x * k, y * k, z * k};
  }

  T GetPitchRad() const noexcept
  {
    const T n = T(2) * (x * w + y * z);
    const T d = w * w - x * x - y * y + z * z;
    if (std::abs(d) <= ke::math::kFloatEpsilon && std::abs(n) <= ke::math::kFloatEpsilon) return T(2) * std::atan2(x, w);
    return std::atan2(n, d);
  }
  T GetYawRad() const noexcept
  {
    T s = T(-2) * (x * z - y * w);
    if (s < T(-1)) s = T(-1);
    if (s > T(1)) s = T(1);
    return std::asin(s);
  }
  T GetRollRad() const noexcept { return std::atan2(T(2) * (x * y + z * w), x * x + w * w - y * y - z * z); }
  T GetPitch() const noexcept { return GetPitchRad() * ke::math::kRadToDeg; }
  T GetYaw() const noexcept { return GetYawRad() * ke::math::kRadToDeg; }
  T GetRoll() const noexcept { return GetRollRad() * ke::math::kRadToDeg; }
  TVector3<T> GetEuler() const noexcept { return {GetPitch(), GetYaw(), GetRoll()}; }

  // A zero quaternion stays zero.
  TQuaternion& Normalize() noexcept
  {
    const T l = Length();
    if (l == T(0)) return *this;
    const T k = T(1) / l;
    x *= k; y *= k; z *= k; w *= k;
    return *this;
  }
  TQuaternion GetNormalized() const noexcept { return TQuaternion(*this).Normalize(); }
  TQuaternion GetConjugate() const noexcept { return {-x, -y, -z, w}; }
  // No zero test: the zero quaternion gives NaN.
  TQuaternion& Invert() noexcept
  {
    const T n = SqrLength();
    *this = {-x / n, -y / n, -z / n, w / n};
    return *this;
  }
  TQuaternion GetInversed() const noexcept { return TQuaternion(*this).Invert(); }

  // self = self * r, r the rotation by angle degrees about the normalised axis.
  void Rotate(T angle, const TVector3<T>& axis) noexcept
  {
    const T len = axis.Length();
    const T h = angle * ke::math::kDegToRad * T(0.5);
    const T s = std::sin(h);
    *this = *this * TQuaternion(axis.x / len * s, axis.y / len * s, axis.z / len * s, std::cos(h));
  }
  // As Rotate, but the axis is rescaled only when its length is off by more than 0.001.
  TQuaternion GetRotated(T angle, const TVector3<T>& axis) const noexcept
  {
    TVector3<T> a = axis;
    const T len = axis.Length();
    if (std::abs(len - T(1)) > T(0.001f)) a = a * (T(1) / len);
    const T h = angle * ke::math::kDegToRad * T(0.5);
    const T s = std::sin(h);
    return *this * TQuaternion(a.x * s, a.y * s, a.z * s, std::cos(h));
  }
  // self = Euler(ex, ey, ez) * self: the Euler turn comes after self.
  void RotateByEuler(T ex, T ey, T ez) noexcept { *this = Euler(ex, ey, ez) * *this; }

  static TQuaternion Pow(const TQuaternion& q, T e) noexcept;
  // (1 - t)*a + t*b; t unclamped, not normalised, no sign flip.
  static TQuaternion Lerp(const TQuaternion& a, const TQuaternion& b, T t) noexcept
  {
    return {(T(1) - t) * a.x + t * b.x, (T(1) - t) * a.y + t * b.y, (T(1) - t) * a.z + t * b.z,
            (T(1) - t) * a.w + t * b.w};
  }
  // Spherical, along the shorter arc; t unclamped, inputs not normalised. Nearly
  // equal rotations blend linearly (not normalised). Inline: it sits in animation loops.
  static TQuaternion Slerp(const TQuaternion& a, const TQuaternion& bIn, T t) noexcept
  {
    if constexpr (std::same_as<T, float>) {
      // The same operations four lanes at a time, Dot's sum in Dot's order.
      using namespace ke::math::detail::lanes;
      const Lane qa = LoadFloats(&a.x), qb = LoadFloats(&bIn.x);
      float c = SumInOrder(qa * qb);
      Lane b = qb;
      if (c < 0.0f) {
        b = FlipSigns(qb, Broadcast(-0.0f));
        c = -c;
      }
      TQuaternion r;
      if (c > ke::math::kOneMinusEpsilon) {
        StoreFloats(&r.x, qa * Broadcast(1.0f - t) + b * Broadcast(t));
        return r;
      }
      const float theta = std::acos(c);
      // sin(acos(c)) without a third sine (a few ulp from it); (1 - c)(1 + c)
      // rather than 1 - c*c, which would cancel near c = 1.
      const float s = std::sqrt((1.0f - c) * (1.0f + c));
      const Lane blend = qa * Broadcast(std::sin((1.0f - t) * theta)) + b * Broadcast(std::sin(t * theta));
      StoreFloats(&r.x, blend / Broadcast(s));
      return r;
    }
    T c = a.Dot(bIn);
    TQuaternion b = bIn;
    if (c < T(0)) {
      b = -bIn;
      c = -c;
    }
    if (c > ke::math::kOneMinusEpsilon) return a * (T(1) - t) + b * t;
    const T theta = std::acos(c);
    const T s = std::sqrt((T(1) - c) * (T(1) + c));
    const TQuaternion r = a * std::sin((T(1) - t) * theta) + b * std::sin(t * theta);
    return {r.x / s, r.y / s, r.z / s, r.w / s};
  }
  static TQuaternion Sterp(const TQuaternion& a, const TQuaternion& b, T t,
                           const TVector3<T>& twistAxis = TVector3<T>(T(0), T(1), T(0))) noexcept;
  // swing * twist = q, twist about axis (which need not be unit length).
  static void SwingTwist(const TQuaternion& q, const TVector3<T>& axis, TQuaternion& swing, TQuaternion& twist) noexcept;

  friend TQuaternion operator+(const TQuaternion& a, const TQuaternion& b) noexcept
  {
    return {a.x + b.x, a.y + b.y, a.z + b.z, a.w + b.w};
  }
  friend TQuaternion operator-(const TQuaternion& a, const TQuaternion& b) noexcept
  {
    return {a.x - b.x, a.y - b.y, a.z - b.z, a.w - b.w};
  }
  friend TQuaternion operator-(const TQuaternion& a) noexcept { return {-a.x, -a.y, -a.z, -a.w}; }
  friend TQuaternion operator*(const TQuaternion& a, T s) noexcept { return {a.x * s, a.y * s, a.z * s, a.w * s}; }
  friend TQuaternion operator*(T s, const TQuaternion& a) noexcept { return {s * a.x, s * a.y, s * a.z, s * a.w}; }
  friend TQuaternion operator/(const TQuaternion& a, T s) noexcept { return {a.x / s, a.y / s, a.z / s, a.w / s}; }

  // Hamilton product: b first, then a.
  friend TQuaternion operator*(const TQuaternion& a, const TQuaternion& b) noexcept
  {
    return {a.x * b.w + b.x * a.w + a.y * b.z - a.z * b.y, a.y * b.w + b.y * a.w + a.z * b.x - b.z * a.x,
            a.z * b.w + b.z * a.w + a.x * b.y - a.y * b.x, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
  }
  TQuaternion& operator*=(const TQuaternion& b) noexcept { return *this = *this * b; }

  friend TVector3<T> operator*(const TQuaternion& q, const TVector3<T>& v) noexcept requires std::same_as<T, float>
  {
    const float qa[4] = {q.x, q.y, q.z, q.w};
    const float va[3] = {v.x, v.y, v.z};
    float r[3];
    KmQuatRotate(r, qa, va);
    return {r[0], r[1], r[2]};
  }
  friend TVector4<T> operator*(const TQuaternion& q, const TVector4<T>& v) noexcept requires std::same_as<T, float>
  {
    const TVector3<T> r = q * TVector3<T>(v.x, v.y, v.z);
    return {r.x, r.y, r.z, v.w};
  }

  // Tree form: the "Vec4f" form, children "x", "y", "z", "w".
  static void XSer(ke::XNode& node, TQuaternion& q);
};

namespace Quat {

// The quaternion of a 3x3 rotation matrix (rows are the images of the axes) by
// the largest of the trace and the three diagonal differences; a later
// candidate wins only when strictly greater. Not normalised, no error.
TQuaternion<float> FromMatrix(const TMatrix3<float>& m) noexcept;

// The 4x4 rotation of q (rows are the images of the axes), zero translation.
inline TMatrix4<float> ToMatrix(const TQuaternion<float>& q) noexcept;

} // namespace Quat

template <typename T>
TQuaternion<T>::TQuaternion(const TMatrix3<T>& m) noexcept : TQuaternion(Quat::FromMatrix(m))
{
}

extern template struct TQuaternion<float>;

} // namespace ke

// The rotation matrix of q: rows are the images of the x, y and z axes.
template <typename T>
TMatrix3<T>::TMatrix3(const ke::TQuaternion<T>& q) noexcept
    : row{{T(1) - T(2) * (q.y * q.y + q.z * q.z), T(2) * (q.x * q.y + q.z * q.w), T(2) * (q.x * q.z - q.y * q.w)},
          {T(2) * (q.x * q.y - q.z * q.w), T(1) - T(2) * (q.x * q.x + q.z * q.z), T(2) * (q.y * q.z + q.x * q.w)},
          {T(2) * (q.x * q.z + q.y * q.w), T(2) * (q.y * q.z - q.x * q.w), T(1) - T(2) * (q.x * q.x + q.y * q.y)}}
{
}

using Quatf = ke::TQuaternion<float>;

inline TMatrix4<float> ke::Quat::ToMatrix(const ke::TQuaternion<float>& q) noexcept { return TMatrix4<float>(q); }
