// The 4x4 float operations that every subsystem shares, out of line: the
// in-place inverse and the view builder; and the 3x3 product.
#include "Core/Math/Matrix.h"

template <typename T>
TMatrix4<T>& TMatrix4<T>::Invert() noexcept requires std::same_as<T, float>
{
  *this = ke::math::detail::InvertedMat4(*this);
  return *this;
}

template <typename T>
TMatrix4<T> TMatrix4<T>::LookAt(const TVector3<T>& eye, const TVector3<T>& target, const TVector3<T>& up) noexcept
  requires std::same_as<T, float>
{
  TVector3<float> f = target - eye;
  f = f / std::sqrt(f.Dot(f));
  TVector3<float> r(up.z * f.y - up.y * f.z, up.x * f.z - up.z * f.x, up.y * f.x - up.x * f.y);
  r = r / std::sqrt(r.Dot(r));
  const TVector3<float> u = r.Cross(f);
  return {r.x,          u.x,          -f.x,      0.0f, r.y, u.y, -f.y, 0.0f, r.z, u.z, -f.z, 0.0f,
          -r.Dot(eye), -u.Dot(eye), f.Dot(eye), 1.0f};
}

template TMatrix4<float>& TMatrix4<float>::Invert() noexcept;
template TMatrix4<float> TMatrix4<float>::LookAt(const TVector3<float>&, const TVector3<float>&,
                                                 const TVector3<float>&) noexcept;

namespace ke::math {

void Mat3Multiply(TMatrix3<float>& out, const TMatrix3<float>& a, const TMatrix3<float>& b) noexcept
{
  const TMatrix3<float> x = a, y = b;  // out may be a or b
  for (int i = 0; i < 3; ++i) out.row[i] = y.row[0] * x.row[i].x + y.row[1] * x.row[i].y + y.row[2] * x.row[i].z;
}

} // namespace ke::math
