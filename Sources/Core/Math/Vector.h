// The 2-, 3- and 4-component vectors of the whole system: TVector2, TVector3
// and TVector4 over float, int, unsigned int, double and bool. Plain packed
// values (the binary form copies their bytes); the float and int forms carry
// the arithmetic and geometry, the others are held, copied and stored.
//
// Numeric rules callers rely on: float to int truncates toward zero (NaN and
// out-of-range give -2147483648); int + - * negation and << wrap at 32 bits;
// int / and % need non-zero divisors and must not meet INT_MIN / -1 (both stop
// the process on x86-64, so callers that can meet them test first); % has the
// sign of the dividend.
#pragma once

#include "Core/Math/MathScalar.h"
#include "Core/Math/VectorOps.h"

#include <cstdint>
#include <functional>
#include <string>

namespace ke {
// Named only by reference in the XSer declarations below, so the forward declaration is enough and
// this header needs no XNode include.
class XNode;
}

namespace ke::math {

// Text forms ("Vec3(1,0.5,-2)"); out of line to keep fmt out of this header.
std::string FormatVector(const char* className, const float* c, int n);
// The two overloads differ only in element type: ToString passes a T array, so T alone picks the
// float or the int form.
std::string FormatVector(const char* className, const int* c, int n);

// One step of the critically damped spring for one component; smoothTime is
// already raised to its minimum.
inline void SmoothDampComponent(float& c, float g, float& v, float smoothTime, float deltaTime, float maxSpeed) noexcept
{
  // smoothTime is a divisor here, which is why callers pass it through SmoothDampTime first. With
  // smoothTime 0.5 and deltaTime 0.1, omega is 4 and k is 0.4.
  const float omega = 2.0f / smoothTime;
  const float k = omega * deltaTime;
  // A rational approximation of exp(-k) that stays between 0 and 1 for k >= 0. For k = 0.4 it
  // gives 1 / 1.49184, about 0.6703, close to the exact decay.
  const float e = 1.0f / ((k * 0.48f * k + (k + 1.0f)) + k * 0.235f * k * k);
  // Limits speed by limiting the distance the spring sees. With smoothTime 0.5 and maxSpeed 4 the
  // limit is 2, so from c = 0 towards g = 10 change becomes -2 and the spring aims at c - change =
  // 2 for this step.
  const float maxChange = smoothTime * maxSpeed;
  float change = c - g;
  // A NaN change fails both comparisons and passes through unclamped.
  if (-maxChange > change)
    change = -maxChange;
  else if (maxChange < change)
    change = maxChange;
  // temp uses the velocity from before the step, so it must be computed before v is overwritten.
  // From c = 0, g = 10, v = 0 with omega 4 and deltaTime 0.1: temp is -4, v becomes 16 * 0.6703 =
  // 10.7 and out is -14 * 0.6703 + 10, about 0.62.
  const float temp = (omega * change + v) * deltaTime;
  v = (v - omega * temp) * e;
  float out = (temp + change) * e + (c - change);
  // Compares against the real target g, not the limited one, and reads c before it is updated.
  // When rising, out > g is an overshoot; when falling, out <= g is, so landing exactly on the
  // target from above also takes this branch.
  if ((g - c > 0.0f) == (out > g)) {  // overshot: stop at the target
    out = g;
    v = (g - g) / deltaTime;
  }
  // Written last because both the limited target and the overshoot test need the old position.
  c = out;
}

// Keeps 2 / smoothTime finite: zero and negative times become 0.0001, giving omega 20000, which is
// close to a jump to the target. NaN fails the comparison and is returned as it is.
inline float SmoothDampTime(float smoothTime) noexcept { return smoothTime < 0.0001f ? 0.0001f : smoothTime; }

// Lerp's parameter: clamped to 0..1, NaN passes.
inline float LerpParam(float t) noexcept { return t > 1.0f ? 1.0f : (t < 0.0f ? 0.0f : t); }

} // namespace ke::math

// Two components of one element type. Operations that make sense for some element types only are
// constrained member by member, so the template still instantiates for the others; calling
// Normalize on an int vector, for example, is a compile error rather than an integer division.
template <typename T>
struct TVector2
{
  using value_type = T;
  static constexpr int kSize = 2;

  // The initialisers make a default-constructed vector zero. The components are the whole object
  // and their declaration order is its byte layout, so adding, reordering or widening a member
  // changes the binary form.
  T x{};
  T y{};

  constexpr TVector2() noexcept = default;
  // Sets both components to v. Being explicit, it keeps a plain scalar from turning into a vector
  // unnoticed in a call or comparison.
  constexpr explicit TVector2(T v) noexcept : x(v), y(v) {}
  constexpr TVector2(T x_, T y_) noexcept : x(x_), y(y_) {}
  // Changing the element type must be spelled out because it can lose data: Vec2i(Vec2f(1.9f,
  // -1.9f)) is (1, -1). Copies of the same type stay with the implicit copy constructor.
  template <typename U>
    requires(!std::same_as<U, T>)
  constexpr explicit TVector2(const TVector2<U>& o) noexcept
      : x(ke::math::ConvertElement<T>(o.x)), y(ke::math::ConvertElement<T>(o.y)) {}
  // Drops z. TVector3 is completed only further down, which works because this template's body is
  // not instantiated until it is used.
  template <typename U>
  constexpr explicit TVector2(const TVector3<U>& o) noexcept
      : x(ke::math::ConvertElement<T>(o.x)), y(ke::math::ConvertElement<T>(o.y)) {}
  template <typename U>
  constexpr explicit TVector2(const TVector4<U>& o) noexcept
      : x(ke::math::ConvertElement<T>(o.x)), y(ke::math::ConvertElement<T>(o.y)) {}

  // Applies f to matching components, so Zip((1, 2), (3, 4), add) is (4, 6). The braced return
  // rejects narrowing: an f that returns float will not compile for an int vector.
  template <typename F>
  static constexpr TVector2 Zip(const TVector2& a, const TVector2& b, F f) noexcept { return {f(a.x, b.x), f(a.y, b.y)}; }
  // The one-operand counterpart of Zip, with the same ban on narrowing results.
  template <typename F>
  static constexpr TVector2 Map(const TVector2& a, F f) noexcept { return {f(a.x), f(a.y)}; }

  // There is no range check: index 0 is x and every other value, negative ones included, is y.
  // Loops should run to kSize.
  constexpr T& operator[](int i) noexcept { return i == 0 ? x : y; }
  constexpr const T& operator[](int i) const noexcept { return i == 0 ? x : y; }

  // IEEE equality for float: NaN never equal, 0 equals -0.
  constexpr bool operator==(const TVector2&) const noexcept = default;

  // Not a strict weak ordering (true when either component is smaller): kept for
  // scripts. Never use it as a comparator; containers get std::less below and
  // sorting takes TVector2LexLess.
  constexpr bool operator<(const TVector2& o) const noexcept { return x < o.x || y < o.y; }
  // True when either component is smaller or equal, so (1, 5) <= (2, 3) and (2, 3) <= (1, 5) both
  // hold. It is not the negation of a reversed operator<.
  constexpr bool operator<=(const TVector2& o) const noexcept { return x <= o.x || y <= o.y; }

  // The int form also squares in float, so large components do not wrap before the root: (50000,
  // 0) has length 50000 although its square exceeds 32 bits. The root is then truncated, so int
  // (1, 1) has length 1.
  T Length() const noexcept requires ke::math::VecScalar<T>
  {
    const float fx = static_cast<float>(x), fy = static_cast<float>(y);
    const float l = std::sqrt(fx * fx + fy * fy);
    if constexpr (std::same_as<T, int>) return ke::math::TruncToInt(l); else return l;
  }

  // For int this can differ from Dot with itself, because the sum passes through float, which is
  // exact only up to 2^24. For (4097, 0) it gives 16785408, while Dot gives 16785409. A sum beyond
  // the int range follows the out-of-range rule above.
  T SqrLength() const noexcept requires ke::math::VecScalar<T>
  {
    const float fx = static_cast<float>(x), fy = static_cast<float>(y);
    const float s = fx * fx + fy * fy;
    if constexpr (std::same_as<T, int>) return ke::math::TruncToInt(s); else return s;
  }

  // int: exact 32-bit products and sum, wrapping.
  constexpr T Dot(const TVector2& o) const noexcept requires ke::math::VecScalar<T>
  {
    return ke::math::Add(ke::math::Mul(x, o.x), ke::math::Mul(y, o.y));
  }
  // Mixed float and int operands are computed in float.
  template <typename U>
    requires(ke::math::VecScalar<T> && ke::math::VecScalar<U> && !std::same_as<U, T>)
  constexpr float Dot(const TVector2<U>& o) const noexcept
  {
    // The result is float whichever side is int, so (3, 4) . (0.5, 2) is 9.5 and not a truncated
    // 9.
    return static_cast<float>(x) * static_cast<float>(o.x) + static_cast<float>(y) * static_cast<float>(o.y);
  }

  float DistanceTo(const TVector2& p) const noexcept requires std::same_as<T, float> { return (p - *this).Length(); }

  // A zero length is replaced by 1, so a zero vector stays zero instead of becoming NaN. The same
  // happens to a vector so small that its squares underflow to 0: it is returned unscaled. Returns
  // this vector so that GetNormalized can chain on a copy.
  TVector2& Normalize() noexcept requires std::same_as<T, float>
  {
    const float len = Length();
    const float d = len == 0.0f ? 1.0f : len;
    x /= d;
    y /= d;
    return *this;
  }
  TVector2 GetNormalized() const noexcept requires std::same_as<T, float> { return TVector2(*this).Normalize(); }

  // The weighted form returns the end points exactly for finite components, which x + t * (o.x -
  // x) would not guarantee. From 2 to 10 with t = 0.25 it is 2.5 + 1.5 = 4; a t beyond 0..1 stops
  // at the nearer end.
  TVector2 Lerp(const TVector2& o, float t) const noexcept requires std::same_as<T, float>
  {
    t = ke::math::LerpParam(t);
    return {t * o.x + x * (1.0f - t), t * o.y + y * (1.0f - t)};
  }

  // Each component is limited to its own range, so the direction of the vector can change.
  void Clamp(const TVector2& lo, const TVector2& hi) noexcept requires ke::math::VecScalar<T>
  {
    x = ke::math::ClampComponent(x, lo.x, hi.x);
    y = ke::math::ClampComponent(y, lo.y, hi.y);
  }
  void Clamp(T lo, T hi) noexcept requires ke::math::VecScalar<T> { Clamp(TVector2(lo), TVector2(hi)); }

  TVector2 GetAbs() const noexcept requires ke::math::VecScalar<T> { return {ke::math::Abs(x), ke::math::Abs(y)}; }

  void Ceil() noexcept requires std::same_as<T, float> { x = std::ceil(x); y = std::ceil(y); }
  void Floor() noexcept requires std::same_as<T, float> { x = std::floor(x); y = std::floor(y); }
  // Halves go away from zero: 2.5 becomes 3 and -2.5 becomes -3.
  void Round() noexcept requires std::same_as<T, float> { x = std::round(x); y = std::round(y); }
  TVector2 GetCeiled() const noexcept requires std::same_as<T, float> { TVector2 r(*this); r.Ceil(); return r; }
  TVector2 GetFloored() const noexcept requires std::same_as<T, float> { TVector2 r(*this); r.Floor(); return r; }
  TVector2 GetRounded() const noexcept requires std::same_as<T, float> { TVector2 r(*this); r.Round(); return r; }

  // An exact test without tolerance: -0 counts as zero, NaN and tiny values do not.
  constexpr bool IsZero() const noexcept requires ke::math::VecScalar<T> { return x == 0 && y == 0; }
  bool IsAnyNaN() const noexcept requires std::same_as<T, float> { return std::isnan(x) || std::isnan(y); }

  // Degrees from -180 to 180.
  float GetAngle() const noexcept requires std::same_as<T, float> { return std::atan2(y, x) * ke::math::kRadToDeg; }

  // Counter-clockwise by angle degrees.
  void Rotate(float angle) noexcept requires std::same_as<T, float>
  {
    const float r = angle * ke::math::kDegToRad;
    const float c = std::cos(r), s = std::sin(r);
    const float nx = x * c - y * s;
    const float ny = y * c + x * s;
    x = nx;
    y = ny;
  }
  // Rotates a copy; this vector keeps its value.
  TVector2 GetRotated(float angle) const noexcept requires std::same_as<T, float>
  {
    TVector2 r(*this);
    r.Rotate(angle);
    return r;
  }

  // Advances this vector and velocity by one step, both in place. The caller must keep velocity
  // between calls, since the spring's state lives there. The axes are solved independently, so
  // maxSpeed bounds each axis and not the length of the combined motion.
  void SmoothDamp(const TVector2& target, TVector2& velocity, float smoothTime, float deltaTime,
                  float maxSpeed = ke::math::kFloatMax) noexcept requires std::same_as<T, float>
  {
    const float st = ke::math::SmoothDampTime(smoothTime);
    ke::math::SmoothDampComponent(x, target.x, velocity.x, st, deltaTime, maxSpeed);
    ke::math::SmoothDampComponent(y, target.y, velocity.y, st, deltaTime, maxSpeed);
  }

  constexpr TVector2 Copy() const noexcept { return *this; }

  // The element type chooses both the name and the FormatVector overload, so an int vector prints
  // as Vec2i.
  std::string ToString() const requires ke::math::VecScalar<T>
  {
    const T c[2] = {x, y};
    return ke::math::FormatVector(std::same_as<T, float> ? "Vec2" : "Vec2i", c, 2);
  }

  // Tree form: children "x", "y"; a missing child leaves its component as it is.
  static void XSer(ke::XNode& node, TVector2& v);
};

// Follows TVector2's conventions with two differences to watch: Dot on an int vector gives a wider
// integer computed through float instead of a wrapping int, and no operator< is declared.
template <typename T>
struct TVector3
{
  using value_type = T;
  static constexpr int kSize = 3;

  T x{};
  T y{};
  T z{};

  constexpr TVector3() noexcept = default;
  constexpr explicit TVector3(T v) noexcept : x(v), y(v), z(v) {}
  constexpr TVector3(T x_, T y_, T z_) noexcept : x(x_), y(y_), z(z_) {}
  // The pair fills the components in argument order, so here it supplies x and y; in the next
  // constructor it supplies y and z.
  constexpr TVector3(const TVector2<T>& xy, T z_) noexcept : x(xy.x), y(xy.y), z(z_) {}
  constexpr TVector3(T x_, const TVector2<T>& yz) noexcept : x(x_), y(yz.x), z(yz.y) {}
  template <typename U>
    requires(!std::same_as<U, T>)
  constexpr explicit TVector3(const TVector3<U>& o) noexcept
      : x(ke::math::ConvertElement<T>(o.x)), y(ke::math::ConvertElement<T>(o.y)), z(ke::math::ConvertElement<T>(o.z)) {}
  // Drops w without dividing by it, so a homogeneous point must be divided by w beforehand.
  template <typename U>
  constexpr explicit TVector3(const TVector4<U>& o) noexcept
      : x(ke::math::ConvertElement<T>(o.x)), y(ke::math::ConvertElement<T>(o.y)), z(ke::math::ConvertElement<T>(o.z)) {}

  template <typename F>
  static constexpr TVector3 Zip(const TVector3& a, const TVector3& b, F f) noexcept
  {
    return {f(a.x, b.x), f(a.y, b.y), f(a.z, b.z)};
  }
  template <typename F>
  static constexpr TVector3 Map(const TVector3& a, F f) noexcept { return {f(a.x), f(a.y), f(a.z)}; }

  // Unchecked: 0 is x, 1 is y, and any other index is z.
  constexpr T& operator[](int i) noexcept { return i == 0 ? x : (i == 1 ? y : z); }
  constexpr const T& operator[](int i) const noexcept { return i == 0 ? x : (i == 1 ? y : z); }

  constexpr bool operator==(const TVector3&) const noexcept = default;

  void Set(T x_, T y_, T z_) noexcept { x = x_; y = y_; z = z_; }
  void SetFrom(const TVector3& o) noexcept { *this = o; }

  // Summed in float and truncated for int, with the same loss above 2^24 as in TVector2.
  T SqrLength() const noexcept requires ke::math::VecScalar<T>
  {
    const float fx = static_cast<float>(x), fy = static_cast<float>(y), fz = static_cast<float>(z);
    const float s = fx * fx + fy * fy + fz * fz;
    if constexpr (std::same_as<T, int>) return ke::math::TruncToInt(s); else return s;
  }

  T Length() const noexcept requires ke::math::VecScalar<T>
  {
    const float fx = static_cast<float>(x), fy = static_cast<float>(y), fz = static_cast<float>(z);
    const float l = std::sqrt(fx * fx + fy * fy + fz * fz);
    if constexpr (std::same_as<T, int>) return ke::math::TruncToInt(l); else return l;
  }

  // float: a float. int: products summed in float, truncated to 64 bits.
  auto Dot(const TVector3& o) const noexcept requires ke::math::VecScalar<T> { return DotImpl(o); }
  template <typename U>
    requires(ke::math::VecScalar<T> && ke::math::VecScalar<U> && !std::same_as<U, T>)
  auto Dot(const TVector3<U>& o) const noexcept { return DotImpl(o); }

  // self x other, right-handed; an int operand is converted to float.
  TVector3 Cross(const TVector3& o) const noexcept requires std::same_as<T, float>
  {
    return {y * o.z - z * o.y, z * o.x - x * o.z, x * o.y - y * o.x};
  }
  // Converts the int operand first and reuses the float version. The constraint leaves int vectors
  // without a Cross of their own.
  template <typename U>
    requires(std::same_as<T, float> && std::same_as<U, int>)
  TVector3 Cross(const TVector3<U>& o) const noexcept { return Cross(TVector3(o)); }

  float DistanceTo(const TVector3& p) const noexcept requires std::same_as<T, float> { return (p - *this).Length(); }
  // Saves the square root when only comparing distances; compare it with the squared radius.
  float DistSqr(const TVector3& p) const noexcept requires std::same_as<T, float> { return (p - *this).SqrLength(); }

  // As in TVector2, a zero vector stays zero because its length is replaced by 1.
  TVector3& Normalize() noexcept requires std::same_as<T, float>
  {
    const float len = Length();
    const float d = len == 0.0f ? 1.0f : len;
    x /= d;
    y /= d;
    z /= d;
    return *this;
  }
  TVector3 GetNormalized() const noexcept requires std::same_as<T, float> { return TVector3(*this).Normalize(); }

  TVector3 Lerp(const TVector3& o, float t) const noexcept requires std::same_as<T, float>
  {
    t = ke::math::LerpParam(t);
    return {t * o.x + x * (1.0f - t), t * o.y + y * (1.0f - t), t * o.z + z * (1.0f - t)};
  }

  void Clamp(const TVector3& lo, const TVector3& hi) noexcept requires ke::math::VecScalar<T>
  {
    x = ke::math::ClampComponent(x, lo.x, hi.x);
    y = ke::math::ClampComponent(y, lo.y, hi.y);
    z = ke::math::ClampComponent(z, lo.z, hi.z);
  }
  void Clamp(T lo, T hi) noexcept requires ke::math::VecScalar<T> { Clamp(TVector3(lo), TVector3(hi)); }

  TVector3 GetAbs() const noexcept requires ke::math::VecScalar<T>
  {
    return {ke::math::Abs(x), ke::math::Abs(y), ke::math::Abs(z)};
  }

  void Ceil() noexcept requires std::same_as<T, float> { x = std::ceil(x); y = std::ceil(y); z = std::ceil(z); }
  void Floor() noexcept requires std::same_as<T, float> { x = std::floor(x); y = std::floor(y); z = std::floor(z); }
  void Round() noexcept requires std::same_as<T, float> { x = std::round(x); y = std::round(y); z = std::round(z); }
  TVector3 GetCeiled() const noexcept requires std::same_as<T, float> { TVector3 r(*this); r.Ceil(); return r; }
  TVector3 GetFloored() const noexcept requires std::same_as<T, float> { TVector3 r(*this); r.Floor(); return r; }
  TVector3 GetRounded() const noexcept requires std::same_as<T, float> { TVector3 r(*this); r.Round(); return r; }

  // Comparisons with NaN are false, so the place of a NaN matters: one in x or z is passed over,
  // one in y is returned. Max behaves the same way; use IsAnyNaN first where that matters.
  constexpr T Min() const noexcept requires ke::math::VecScalar<T>
  {
    const T m = x < y ? x : y;
    return z < m ? z : m;
  }
  constexpr T Max() const noexcept requires ke::math::VecScalar<T>
  {
    const T m = x > y ? x : y;
    return z > m ? z : m;
  }

  constexpr bool IsZero() const noexcept requires ke::math::VecScalar<T> { return x == 0 && y == 0 && z == 0; }
  bool IsAnyNaN() const noexcept requires std::same_as<T, float> { return std::isnan(x) || std::isnan(y) || std::isnan(z); }

  // Copies; 180 over the float pi is one ulp below the nearest float to 180/pi.
  TVector3 ToDeg() const noexcept requires std::same_as<T, float> { return *this * ke::math::kRadToDegLow; }
  TVector3 ToRad() const noexcept requires std::same_as<T, float> { return *this * ke::math::kDegToRad; }

  // Same contract as the TVector2 form: velocity carries over between calls, and each axis has its
  // own speed limit.
  void SmoothDamp(const TVector3& target, TVector3& velocity, float smoothTime, float deltaTime,
                  float maxSpeed = ke::math::kFloatMax) noexcept requires std::same_as<T, float>
  {
    const float st = ke::math::SmoothDampTime(smoothTime);
    ke::math::SmoothDampComponent(x, target.x, velocity.x, st, deltaTime, maxSpeed);
    ke::math::SmoothDampComponent(y, target.y, velocity.y, st, deltaTime, maxSpeed);
    ke::math::SmoothDampComponent(z, target.z, velocity.z, st, deltaTime, maxSpeed);
  }

  constexpr TVector3 Copy() const noexcept { return *this; }

  std::string ToString() const requires ke::math::VecScalar<T>
  {
    const T c[3] = {x, y, z};
    return ke::math::FormatVector(std::same_as<T, float> ? "Vec3" : "Vec3i", c, 3);
  }

  static void XSer(ke::XNode& node, TVector3& v);

private:
  // Shared by both public Dot overloads; the return type depends on T, the left operand.
  // Vec3f(0.5, 0.5, 0.75) . Vec3i(1, 1, 1) is 1.75, but with the operands swapped the left side is
  // int and the result is 1.
  template <typename U>
  auto DotImpl(const TVector3<U>& o) const noexcept
  {
    if constexpr (std::same_as<T, float> && std::same_as<U, float>) {
      return x * o.x + y * o.y + z * o.z;
    } else {
      // Multiplying in float avoids 32-bit wrapping: int (100000, 0, 0) with itself gives
      // 10000000000, which the 64-bit result holds. The price is rounding once a value needs more
      // than 24 significant bits.
      const float d = static_cast<float>(x) * static_cast<float>(o.x) + static_cast<float>(y) * static_cast<float>(o.y) +
                      static_cast<float>(z) * static_cast<float>(o.z);
      if constexpr (std::same_as<T, int>) return ke::math::TruncToInt64(d); else return d;
    }
  }
};

// Also serves as a plane: MakePlane with pos (0, 5, 0) and dir (0, 2, 0) stores (0, 1, 0, -5). Dot
// with a point extended by w = 1 then gives its signed distance, so (0, 8, 0, 1) gives 3.
template <typename T>
struct TVector4
{
  using value_type = T;
  static constexpr int kSize = 4;

  T x{};
  T y{};
  T z{};
  T w{};

  constexpr TVector4() noexcept = default;
  constexpr explicit TVector4(T v) noexcept : x(v), y(v), z(v), w(v) {}
  constexpr TVector4(T x_, T y_, T z_, T w_) noexcept : x(x_), y(y_), z(z_), w(w_) {}
  // This and the next four constructors place their parts in argument order; the position of the
  // smaller vector decides which components it fills.
  constexpr TVector4(const TVector3<T>& xyz, T w_) noexcept : x(xyz.x), y(xyz.y), z(xyz.z), w(w_) {}
  constexpr TVector4(T x_, const TVector3<T>& yzw) noexcept : x(x_), y(yzw.x), z(yzw.y), w(yzw.z) {}
  constexpr TVector4(const TVector2<T>& xy, T z_, T w_) noexcept : x(xy.x), y(xy.y), z(z_), w(w_) {}
  constexpr TVector4(T x_, const TVector2<T>& yz, T w_) noexcept : x(x_), y(yz.x), z(yz.y), w(w_) {}
  constexpr TVector4(T x_, T y_, const TVector2<T>& zw) noexcept : x(x_), y(y_), z(zw.x), w(zw.y) {}
  template <typename U>
    requires(!std::same_as<U, T>)
  constexpr explicit TVector4(const TVector4<U>& o) noexcept
      : x(ke::math::ConvertElement<T>(o.x)), y(ke::math::ConvertElement<T>(o.y)), z(ke::math::ConvertElement<T>(o.z)),
        w(ke::math::ConvertElement<T>(o.w)) {}

  template <typename F>
  static constexpr TVector4 Zip(const TVector4& a, const TVector4& b, F f) noexcept
  {
    return {f(a.x, b.x), f(a.y, b.y), f(a.z, b.z), f(a.w, b.w)};
  }
  template <typename F>
  static constexpr TVector4 Map(const TVector4& a, F f) noexcept { return {f(a.x), f(a.y), f(a.z), f(a.w)}; }

  // Unchecked: 0 to 2 are x, y and z, and any other index is w.
  constexpr T& operator[](int i) noexcept { return i == 0 ? x : (i == 1 ? y : (i == 2 ? z : w)); }
  constexpr const T& operator[](int i) const noexcept { return i == 0 ? x : (i == 1 ? y : (i == 2 ? z : w)); }

  constexpr bool operator==(const TVector4&) const noexcept = default;

  void Set(T x_, T y_, T z_, T w_) noexcept { x = x_; y = y_; z = z_; w = w_; }

  // w counts like the other components. For the length of the xyz part alone, convert to TVector3
  // first.
  T SqrLength() const noexcept requires ke::math::VecScalar<T>
  {
    const float fx = static_cast<float>(x), fy = static_cast<float>(y), fz = static_cast<float>(z),
                fw = static_cast<float>(w);
    const float s = fx * fx + fy * fy + fz * fz + fw * fw;
    if constexpr (std::same_as<T, int>) return ke::math::TruncToInt(s); else return s;
  }

  T Length() const noexcept requires ke::math::VecScalar<T>
  {
    const float fx = static_cast<float>(x), fy = static_cast<float>(y), fz = static_cast<float>(z),
                fw = static_cast<float>(w);
    const float l = std::sqrt(fx * fx + fy * fy + fz * fz + fw * fw);
    if constexpr (std::same_as<T, int>) return ke::math::TruncToInt(l); else return l;
  }

  // int: exact 32-bit products and sum, wrapping.
  constexpr T Dot(const TVector4& o) const noexcept requires ke::math::VecScalar<T>
  {
    using namespace ke::math;
    return Add(Add(Add(Mul(x, o.x), Mul(y, o.y)), Mul(z, o.z)), Mul(w, o.w));
  }

  // w is limited too, also by the scalar overload below, which matters when it holds a plane
  // offset or a homogeneous coordinate.
  void Clamp(const TVector4& lo, const TVector4& hi) noexcept requires ke::math::VecScalar<T>
  {
    x = ke::math::ClampComponent(x, lo.x, hi.x);
    y = ke::math::ClampComponent(y, lo.y, hi.y);
    z = ke::math::ClampComponent(z, lo.z, hi.z);
    w = ke::math::ClampComponent(w, lo.w, hi.w);
  }
  void Clamp(T lo, T hi) noexcept requires ke::math::VecScalar<T> { Clamp(TVector4(lo), TVector4(hi)); }

  TVector4 GetAbs() const noexcept requires ke::math::VecScalar<T>
  {
    return {ke::math::Abs(x), ke::math::Abs(y), ke::math::Abs(z), ke::math::Abs(w)};
  }

  // Needs w to be zero as well, so (0, 0, 0, 1) is not zero.
  constexpr bool IsZero() const noexcept requires ke::math::VecScalar<T> { return x == 0 && y == 0 && z == 0 && w == 0; }

  // The plane through pos with normal dir: (n, -(n . pos)). A zero dir gives NaN.
  void MakePlane(const TVector3<float>& pos, const TVector3<float>& dir) noexcept requires std::same_as<T, float>
  {
    const float len = dir.Length();
    const TVector3<float> n(dir.x / len, dir.y / len, dir.z / len);
    x = n.x;
    y = n.y;
    z = n.z;
    w = -(n.x * pos.x + n.y * pos.y + n.z * pos.z);
  }

  constexpr TVector4 Copy() const noexcept { return *this; }

  std::string ToString() const requires ke::math::VecScalar<T>
  {
    const T c[4] = {x, y, z, w};
    return ke::math::FormatVector(std::same_as<T, float> ? "Vec4" : "Vec4i", c, 4);
  }

  static void XSer(ke::XNode& node, TVector4& v);
};

// Mixed TVector2 forms. float (op) int converts the int operand and gives a
// float vector; int (op) float truncates the float operand toward zero and gives
// an int vector (+ - * / only).
#define KE_VEC2_MIXED(op, Op)                                                                              \
  inline TVector2<float> operator op(const TVector2<float>& a, const TVector2<int>& b) noexcept            \
  {                                                                                                        \
    return TVector2<float>::Zip(a, TVector2<float>(b), ke::math::Op{});                                    \
  }
KE_VEC2_MIXED(+, AddOp)
KE_VEC2_MIXED(-, SubOp)
KE_VEC2_MIXED(*, MulOp)
KE_VEC2_MIXED(/, DivOp)
KE_VEC2_MIXED(%, RemOp)
#undef KE_VEC2_MIXED

#define KE_VEC2_MIXED_INT(op, Op)                                                                          \
  inline TVector2<int> operator op(const TVector2<int>& a, const TVector2<float>& b) noexcept              \
  {                                                                                                        \
    return TVector2<int>::Zip(a, TVector2<int>(b), ke::math::Op{});                                        \
  }
KE_VEC2_MIXED_INT(+, AddOp)
KE_VEC2_MIXED_INT(-, SubOp)
KE_VEC2_MIXED_INT(*, MulOp)
KE_VEC2_MIXED_INT(/, DivOp)
#undef KE_VEC2_MIXED_INT

inline TVector2<float> Pow(const TVector2<float>& a, const TVector2<int>& b) noexcept
{
  // Raises component by component, with the exponents converted to float: (2, 3) to the power (3,
  // 2) is (8, 9).
  return TVector2<float>::Zip(a, TVector2<float>(b), ke::math::PowOp{});
}

// C++20 also uses this for the swapped operands and for !=. The int side is rounded to float
// first, so 16777217 compares equal to 16777216.0f.
inline bool operator==(const TVector2<float>& a, const TVector2<int>& b) noexcept { return a == TVector2<float>(b); }

// Lexicographic order (x, then y) for sorting and ordered containers.
struct TVector2LexLess
{
  // The call operator is the template, not the struct, so one comparator object serves every
  // element type.
  template <typename T>
  constexpr bool operator()(const TVector2<T>& a, const TVector2<T>& b) const noexcept
  {
    // Built from < alone: y decides only when neither x is smaller. (1, 5) comes before (2, 3) and
    // not the reverse. Keep NaN out of sorted data, since it compares as equivalent to everything
    // and breaks the ordering; 0 and -0 count as the same key.
    return a.x < b.x || (!(b.x < a.x) && a.y < b.y);
  }
};

// Makes std::map and std::set with TVector2 keys use the lexicographic order by default. It must
// be visible before such a container is instantiated. The transparent std::less<> and std::sort
// without a comparator do not come through here and would use operator<, so pass TVector2LexLess
// to them.
template <typename T>
struct std::less<TVector2<T>> : TVector2LexLess {};

using Vec2f = TVector2<float>;
using Vec2i = TVector2<int>;
using Vec2ui = TVector2<unsigned int>;
using Vec2d = TVector2<double>;
using Vec2b = TVector2<bool>;
using Vec3f = TVector3<float>;
using Vec3i = TVector3<int>;
using Vec3ui = TVector3<unsigned int>;
using Vec3d = TVector3<double>;
using Vec3b = TVector3<bool>;
using Vec4f = TVector4<float>;
using Vec4i = TVector4<int>;
using Vec4ui = TVector4<unsigned int>;
using Vec4d = TVector4<double>;
using Vec4b = TVector4<bool>;
