// Matrix values: TMatrix3 (3x3), TMatrix3x4 (3 rows of 4) and TMatrix4 (4x4),
// in float and double. Row-major and packed; rows are vectors, so the address
// of a row may be used as that vector.
//
// Conventions: vectors are rows multiplied on the left (p' = x*row1 + y*row2 +
// z*row3 + row4); A*B applies A first; LookAt looks along -Z with +Y up;
// projections give clip depth -1..+1. Rotation builders take radians.
// Nothing here throws or reports: degenerate input gives infinities or NaN.
//
// The float 4x4 product and inverse are inline (MatrixLanes.h), LookAt is out
// of line (Matrix.cpp); the double and 3x4 forms are only constructed, copied
// and stored.
#pragma once

#include "Core/Math/Vector.h"

#include <cmath>
#include <concepts>
#include <utility>

namespace ke {
class XNode;
template <typename T> struct TQuaternion;
}

template <typename T> struct TMatrix4;
namespace ke::math::detail {
// The inverse of m (MatrixLanes.h, inline); Invert and GetInverted both use it,
// so the copy GetInverted returns is written once, straight from the registers.
inline TMatrix4<float> InvertedMat4(const TMatrix4<float>& m) noexcept;
} // namespace ke::math::detail

template <typename T>
struct TMatrix3
{
  using value_type = T;

  TVector3<T> row[3];

  constexpr TMatrix3() noexcept : row{{T(1), T(0), T(0)}, {T(0), T(1), T(0)}, {T(0), T(0), T(1)}} {}
  constexpr explicit TMatrix3(T s) noexcept : row{{s, T(0), T(0)}, {T(0), s, T(0)}, {T(0), T(0), s}} {}
  constexpr TMatrix3(T e0, T e1, T e2, T e3, T e4, T e5, T e6, T e7, T e8) noexcept
      : row{{e0, e1, e2}, {e3, e4, e5}, {e6, e7, e8}} {}
  constexpr TMatrix3(const TVector3<T>& r1, const TVector3<T>& r2, const TVector3<T>& r3) noexcept : row{r1, r2, r3} {}
  constexpr TMatrix3(const TVector3<int>& r1, const TVector3<int>& r2, const TVector3<int>& r3) noexcept
    requires(!std::same_as<T, int>)
      : row{TVector3<T>(r1), TVector3<T>(r2), TVector3<T>(r3)} {}
  // The upper-left 3x3 of m.
  constexpr explicit TMatrix3(const TMatrix4<T>& m) noexcept;
  // The rotation matrix of q (not normalised first).
  explicit TMatrix3(const ke::TQuaternion<T>& q) noexcept;

  constexpr T& operator()(int r, int c) noexcept { return row[r][c]; }
  constexpr const T& operator()(int r, int c) const noexcept { return row[r][c]; }
  TVector3<T>* GetRow3Ptr() noexcept { return &row[2]; }
  const TVector3<T>* GetRow3Ptr() const noexcept { return &row[2]; }

  static constexpr TMatrix3 Identity() noexcept { return TMatrix3(); }

  T GetDeterminant() const noexcept
  {
    const auto& m = *this;
    return m(0, 0) * (m(2, 2) * m(1, 1) - m(2, 1) * m(1, 2)) - m(0, 1) * (m(2, 2) * m(1, 0) - m(2, 0) * m(1, 2)) +
           m(0, 2) * (m(2, 1) * m(1, 0) - m(2, 0) * m(1, 1));
  }

  // out = adjugate * (1 / det): one division, no singularity test.
  void Inverse(TMatrix3& out) const noexcept
  {
    const auto m = *this;  // out may be this matrix
    const T r = T(1) / m.GetDeterminant();
    out.row[0] = {(m(1, 1) * m(2, 2) - m(1, 2) * m(2, 1)) * r, (m(0, 2) * m(2, 1) - m(0, 1) * m(2, 2)) * r,
                  (m(0, 1) * m(1, 2) - m(0, 2) * m(1, 1)) * r};
    out.row[1] = {(m(1, 2) * m(2, 0) - m(1, 0) * m(2, 2)) * r, (m(0, 0) * m(2, 2) - m(0, 2) * m(2, 0)) * r,
                  (m(0, 2) * m(1, 0) - m(0, 0) * m(1, 2)) * r};
    out.row[2] = {(m(1, 0) * m(2, 1) - m(1, 1) * m(2, 0)) * r, (m(0, 1) * m(2, 0) - m(0, 0) * m(2, 1)) * r,
                  (m(0, 0) * m(1, 1) - m(0, 1) * m(1, 0)) * r};
  }
  TMatrix3& Invert() noexcept { Inverse(*this); return *this; }
  [[nodiscard]] TMatrix3 GetInverted() const noexcept { TMatrix3 r; Inverse(r); return r; }

  TMatrix3& Transpose() noexcept
  {
    std::swap(row[0].y, row[1].x);
    std::swap(row[0].z, row[2].x);
    std::swap(row[1].z, row[2].y);
    return *this;
  }
  [[nodiscard]] TMatrix3 GetTransposed() const noexcept { return TMatrix3(*this).Transpose(); }
  constexpr TMatrix3 Copy() const noexcept { return *this; }

  // The largest absolute difference from the identity is at most 1e-20; a NaN
  // element makes it false.
  bool IsIdentity() const noexcept
  {
    T largest = T(0);
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) {
        const T d = std::abs((*this)(r, c) - (r == c ? T(1) : T(0)));
        if (!(d <= largest)) largest = d;
      }
    return largest <= T(1e-20f);
  }
  bool IsZero() const noexcept { return row[0].IsZero() && row[1].IsZero() && row[2].IsZero(); }
  bool IsSingular() const noexcept { return GetDeterminant() == T(0); }
  bool IsAnyNaN() const noexcept
  {
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c)
        if ((*this)(r, c) != (*this)(r, c)) return true;
    return false;
  }

  constexpr bool operator==(const TMatrix3&) const noexcept = default;

  template <typename F>
  static constexpr TMatrix3 Zip(const TMatrix3& a, const TMatrix3& b, F f) noexcept
  {
    TMatrix3 r;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) r(i, j) = f(a(i, j), b(i, j));
    return r;
  }

  // Tree form: children "row1".."row3", each in its row vector's form.
  static void XSer(ke::XNode& node, TMatrix3& m);
};

template <typename T>
struct TMatrix3x4
{
  using value_type = T;

  TVector4<T> row[3];

  constexpr TMatrix3x4() noexcept
      : row{{T(1), T(0), T(0), T(0)}, {T(0), T(1), T(0), T(0)}, {T(0), T(0), T(1), T(0)}} {}
  constexpr TMatrix3x4(const TVector4<T>& r1, const TVector4<T>& r2, const TVector4<T>& r3) noexcept : row{r1, r2, r3} {}

  constexpr T& operator()(int r, int c) noexcept { return row[r][c]; }
  constexpr const T& operator()(int r, int c) const noexcept { return row[r][c]; }
  constexpr bool operator==(const TMatrix3x4&) const noexcept = default;

  static void XSer(ke::XNode& node, TMatrix3x4& m);
};

template <typename T>
struct TMatrix4
{
  using value_type = T;

  TVector4<T> row[4];

  constexpr TMatrix4() noexcept
      : row{{T(1), T(0), T(0), T(0)}, {T(0), T(1), T(0), T(0)}, {T(0), T(0), T(1), T(0)}, {T(0), T(0), T(0), T(1)}} {}
  constexpr explicit TMatrix4(T s) noexcept
      : row{{s, T(0), T(0), T(0)}, {T(0), s, T(0), T(0)}, {T(0), T(0), s, T(0)}, {T(0), T(0), T(0), s}} {}
  constexpr TMatrix4(T e0, T e1, T e2, T e3, T e4, T e5, T e6, T e7, T e8, T e9, T e10, T e11, T e12, T e13, T e14,
                     T e15) noexcept
      : row{{e0, e1, e2, e3}, {e4, e5, e6, e7}, {e8, e9, e10, e11}, {e12, e13, e14, e15}} {}
  constexpr TMatrix4(const TVector4<T>& r1, const TVector4<T>& r2, const TVector4<T>& r3, const TVector4<T>& r4) noexcept
      : row{r1, r2, r3, r4} {}
  constexpr explicit TMatrix4(const TMatrix3<T>& m) noexcept
      : row{{m.row[0], T(0)}, {m.row[1], T(0)}, {m.row[2], T(0)}, {T(0), T(0), T(0), T(1)}} {}
  // The rotation matrix of q (not normalised first), row 4 = (0, 0, 0, 1).
  explicit TMatrix4(const ke::TQuaternion<T>& q) noexcept : TMatrix4(TMatrix3<T>(q)) {}

  constexpr T& operator()(int r, int c) noexcept { return row[r][c]; }
  constexpr const T& operator()(int r, int c) const noexcept { return row[r][c]; }

  static constexpr TMatrix4 Identity() noexcept { return TMatrix4(); }

  // Inverts in place from the adjugate and one division by the determinant; no
  // singularity test (a singular matrix gives infinities and NaN).
  TMatrix4& Invert() noexcept requires std::same_as<T, float>;
  // A copy, inverted; this matrix is unchanged.
  [[nodiscard]] TMatrix4 GetInverted() const noexcept requires std::same_as<T, float>
  {
    return ke::math::detail::InvertedMat4(*this);
  }
  // result = a x b^-1, b left as it is; result may be a or b. A singular b
  // is not detected: the product takes whatever the inversion gives.
  static TMatrix4& MulInverted(TMatrix4& result, const TMatrix4& a, const TMatrix4& b) noexcept
    requires std::same_as<T, float>
  {
    const TMatrix4 inverse = b.GetInverted();
    result = a * inverse;
    return result;
  }

  T GetDeterminant() const noexcept
  {
    const auto& m = *this;
    const T A = m(2, 2) * m(3, 3) - m(2, 3) * m(3, 2);
    const T B = m(2, 1) * m(3, 3) - m(3, 1) * m(2, 3);
    const T C = m(2, 1) * m(3, 2) - m(3, 1) * m(2, 2);
    const T D = m(2, 0) * m(3, 1) - m(3, 0) * m(2, 1);
    const T E = m(2, 0) * m(3, 2) - m(3, 0) * m(2, 2);
    const T F = m(2, 0) * m(3, 3) - m(3, 0) * m(2, 3);
    return m(0, 0) * (m(1, 1) * A - m(1, 2) * B + m(1, 3) * C) - m(0, 1) * (m(1, 0) * A - m(1, 2) * F + m(1, 3) * E) +
           m(0, 2) * (m(1, 0) * B - m(1, 1) * F + m(1, 3) * D) - m(0, 3) * (m(1, 0) * C - m(1, 1) * E + m(1, 2) * D);
  }

  TMatrix4& Transpose() noexcept
  {
    for (int r = 0; r < 4; ++r)
      for (int c = r + 1; c < 4; ++c) std::swap((*this)(r, c), (*this)(c, r));
    return *this;
  }
  [[nodiscard]] TMatrix4 GetTransposed() const noexcept { return TMatrix4(*this).Transpose(); }
  constexpr TMatrix4 Copy() const noexcept { return *this; }

  // Per element: e - 1e-20 <= v <= e + 1e-20 (near 1 the diagonal must be exact).
  bool IsIdentity() const noexcept
  {
    constexpr T eps = T(1e-20f);
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) {
        const T e = r == c ? T(1) : T(0);
        const T v = (*this)(r, c);
        if (!(v >= e - eps && e + eps >= v)) return false;
      }
    return true;
  }
  bool IsZero() const noexcept { return row[0].IsZero() && row[1].IsZero() && row[2].IsZero() && row[3].IsZero(); }
  bool IsSingular() const noexcept { return GetDeterminant() == T(0); }
  bool IsAnyNaN() const noexcept
  {
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c)
        if ((*this)(r, c) != (*this)(r, c)) return true;
    return false;
  }

  static constexpr TMatrix4 Translation(T x, T y, T z) noexcept
  {
    TMatrix4 m;
    m.row[3] = {T(0) + x, T(0) + y, T(0) + z, T(1)};
    return m;
  }
  static constexpr TMatrix4 Translation(const TVector3<T>& v) noexcept { return Translation(v.x, v.y, v.z); }

  // diag(s.x, s.y, s.z, 1), built as identity(r, c) * s_c so that the signs of
  // zeros and NaN follow each column's factor.
  static constexpr TMatrix4 Scaling(const TVector3<T>& s) noexcept
  {
    const T f[4] = {s.x, s.y, s.z, T(1)};
    TMatrix4 m;
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) m(r, c) = (r == c ? T(1) : T(0)) * f[c];
    return m;
  }

  static TMatrix4 RotationX(T a) noexcept
  {
    const T c = std::cos(a), s = std::sin(a);
    return {T(1), T(0), T(0), T(0), T(0), c, s, T(0), T(0), -s, c, T(0), T(0), T(0), T(0), T(1)};
  }
  static TMatrix4 RotationY(T a) noexcept
  {
    const T c = std::cos(a), s = std::sin(a);
    return {c, T(0), -s, T(0), T(0), T(1), T(0), T(0), s, T(0), c, T(0), T(0), T(0), T(0), T(1)};
  }
  static TMatrix4 RotationZ(T a) noexcept
  {
    const T c = std::cos(a), s = std::sin(a);
    return {c, s, T(0), T(0), -s, c, T(0), T(0), T(0), T(0), T(1), T(0), T(0), T(0), T(0), T(1)};
  }
  // Z first, then Y, then X.
  static TMatrix4 RotationXYZ(T x, T y, T z) noexcept requires std::same_as<T, float>
  {
    return RotationZ(z) * RotationY(y) * RotationX(x);
  }
  // Roll about Z first, then pitch about X, then yaw about Y.
  static TMatrix4 RotationYawPitchRoll(T yaw, T pitch, T roll) noexcept requires std::same_as<T, float>
  {
    return RotationZ(roll) * RotationX(pitch) * RotationY(yaw);
  }

  // Right-handed view matrix looking from eye to target; no zero tests.
  static TMatrix4 LookAt(const TVector3<T>& eye, const TVector3<T>& target, const TVector3<T>& up) noexcept
    requires std::same_as<T, float>;

  // fovY in degrees; clip depth -1 at zNear, +1 at zFar.
  static TMatrix4 Perspective(T fovY, T aspect, T zNear, T zFar) noexcept requires std::same_as<T, float>
  {
    const T t = std::tan(fovY * ke::math::kDegToRad * T(0.5));
    TMatrix4 m(T(0));
    m(0, 0) = T(1) / (t * aspect);
    m(1, 1) = T(1) / t;
    m(2, 2) = -(zNear + zFar) / (zFar - zNear);
    m(2, 3) = T(-1);
    m(3, 2) = -((zFar + zFar) * zNear) / (zFar - zNear);
    return m;
  }

  static TMatrix4 Ortho(T l, T r, T b, T t, T n, T f) noexcept
  {
    TMatrix4 m(T(0));
    m(0, 0) = T(2) / (r - l);
    m(1, 1) = T(2) / (t - b);
    m(2, 2) = T(-2) / (f - n);
    m(3, 0) = -(l + r) / (r - l);
    m(3, 1) = -(b + t) / (t - b);
    m(3, 2) = -(n + f) / (f - n);
    m(3, 3) = T(1);
    return m;
  }

  constexpr bool operator==(const TMatrix4&) const noexcept = default;

  template <typename F>
  static constexpr TMatrix4 Zip(const TMatrix4& a, const TMatrix4& b, F f) noexcept
  {
    TMatrix4 r;
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) r(i, j) = f(a(i, j), b(i, j));
    return r;
  }

  // Tree form: children "row1".."row4", each in its row vector's form.
  static void XSer(ke::XNode& node, TMatrix4& m);
};

template <typename T>
constexpr TMatrix3<T>::TMatrix3(const TMatrix4<T>& m) noexcept
    : row{TVector3<T>(m.row[0]), TVector3<T>(m.row[1]), TVector3<T>(m.row[2])}
{
}

extern template TMatrix4<float>& TMatrix4<float>::Invert() noexcept;
extern template TMatrix4<float> TMatrix4<float>::LookAt(const TVector3<float>&, const TVector3<float>&,
                                                        const TVector3<float>&) noexcept;

// a*b: a applied first (MatrixLanes.h, inline).
inline TMatrix4<float> operator*(const TMatrix4<float>& a, const TMatrix4<float>& b) noexcept;

namespace ke::math {

// out = a*b; every element of a and b is read before out is written.
void Mat3Multiply(TMatrix3<float>& out, const TMatrix3<float>& a, const TMatrix3<float>& b) noexcept;

template <typename M> struct IsArithMatrix : std::false_type {};
template <> struct IsArithMatrix<TMatrix3<float>> : std::true_type {};
template <> struct IsArithMatrix<TMatrix4<float>> : std::true_type {};

template <typename M>
concept ArithMatrix = IsArithMatrix<M>::value;

} // namespace ke::math

inline TMatrix3<float> operator*(const TMatrix3<float>& a, const TMatrix3<float>& b) noexcept
{
  TMatrix3<float> r;
  ke::math::Mat3Multiply(r, a, b);
  return r;
}

// Row vector times matrix: v.x*row1 + v.y*row2 + v.z*row3.
inline TVector3<float> operator*(const TVector3<float>& v, const TMatrix3<float>& m) noexcept
{
  return {v.x * m(0, 0) + v.y * m(1, 0) + v.z * m(2, 0), v.x * m(0, 1) + v.y * m(1, 1) + v.z * m(2, 1),
          v.x * m(0, 2) + v.y * m(1, 2) + v.z * m(2, 2)};
}
inline TVector3<float> operator/(const TVector3<float>& v, const TMatrix3<float>& m) noexcept { return v * m.GetInverted(); }

template <ke::math::ArithMatrix M>
inline M operator/(const M& a, const M& b) noexcept { return a * b.GetInverted(); }

// Element-wise: a + b, a - b, and with a scalar on either side (keeping the
// operand order: s - m is s - m(r, c)); m / s and s / m have no zero test.
#define KE_MAT_ELEMENT_OPERATOR(op)                                                                          \
  template <ke::math::ArithMatrix M>                                                                         \
  constexpr M operator op(const M& a, typename M::value_type s) noexcept                                     \
  {                                                                                                          \
    return M::Zip(a, a, [s](auto e, auto) { return e op s; });                                               \
  }                                                                                                          \
  template <ke::math::ArithMatrix M>                                                                         \
  constexpr M operator op(typename M::value_type s, const M& a) noexcept                                     \
  {                                                                                                          \
    return M::Zip(a, a, [s](auto e, auto) { return s op e; });                                               \
  }
KE_MAT_ELEMENT_OPERATOR(+)
KE_MAT_ELEMENT_OPERATOR(-)
KE_MAT_ELEMENT_OPERATOR(*)
KE_MAT_ELEMENT_OPERATOR(/)
#undef KE_MAT_ELEMENT_OPERATOR

template <ke::math::ArithMatrix M>
constexpr M operator+(const M& a, const M& b) noexcept { return M::Zip(a, b, [](auto p, auto q) { return p + q; }); }
template <ke::math::ArithMatrix M>
constexpr M operator-(const M& a, const M& b) noexcept { return M::Zip(a, b, [](auto p, auto q) { return p - q; }); }
template <ke::math::ArithMatrix M>
constexpr M operator-(const M& a) noexcept { return M::Zip(a, a, [](auto p, auto) { return -p; }); }

using Mat3f = TMatrix3<float>;
using Mat3d = TMatrix3<double>;
using Mat3x4f = TMatrix3x4<float>;
using Mat3x4d = TMatrix3x4<double>;
using Mat4f = TMatrix4<float>;
using Mat4d = TMatrix4<double>;

#include "Core/Math/MatrixLanes.h"
