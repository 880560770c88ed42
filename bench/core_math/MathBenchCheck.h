// Inputs and result checks shared by the math benchmarks' translation units:
// the glm sides are built twice (default and SIMD), and each checks its
// results against ours before it is timed.
#pragma once

#include "Core/Math/Matrix.h"
#include "Core/Math/Quaternion.h"

#include <cmath>
#include <vector>

namespace mathbench {

constexpr size_t kCount = 256;

inline std::vector<TMatrix4<float>> OurMatrices()
{
  std::vector<TMatrix4<float>> out;
  for (size_t i = 0; i < kCount; ++i) {
    const float a = 0.01f * static_cast<float>(i);
    out.push_back(TMatrix4<float>::RotationXYZ(a, 2 * a, 3 * a) * TMatrix4<float>::Scaling({1 + a, 2, 0.5f}) *
                  TMatrix4<float>::Translation(a, -a, 2 * a));
  }
  return out;
}

inline std::vector<ke::TQuaternion<float>> OurQuats()
{
  std::vector<ke::TQuaternion<float>> out;
  for (size_t i = 0; i < kCount; ++i) {
    const float a = static_cast<float>(i);
    out.push_back(ke::TQuaternion<float>::Euler(a, 2 * a, -a));
  }
  return out;
}

inline float SlerpT(size_t i) { return static_cast<float>(i % 100) * 0.01f; }

// Same values within float rounding of two different operation orders.
inline bool Near(const float* a, const float* b, int n, float tolerance = 2e-4f)
{
  for (int k = 0; k < n; ++k)
    if (!(std::fabs(a[k] - b[k]) <= tolerance * (1.0f + std::fabs(a[k])))) return false;
  return true;
}

// Ours for every input pair, in glm's storage order (glm's columns are our
// rows, so glm holds the transpose and the row-major product a*b is glm's
// b*a); quaternions as x, y, z, w.
struct Expected {
  std::vector<TMatrix4<float>> products, inverses;
  std::vector<ke::TQuaternion<float>> slerps;
};

inline const Expected& Ours()
{
  static const Expected e = [] {
    Expected r;
    const auto m = OurMatrices();
    const auto q = OurQuats();
    for (size_t i = 0; i < kCount; ++i) {
      r.products.push_back(m[i] * m[(i + 1) % kCount]);
      r.inverses.push_back(m[i].GetInverted());
      r.slerps.push_back(ke::TQuaternion<float>::Slerp(q[i], q[(i + 1) % kCount], SlerpT(i)));
    }
    return r;
  }();
  return e;
}

// One pass of one side over all inputs (OurMatrices(), OurQuats() and SlerpT,
// each side in its own copies), results in out in glm's storage order: kCount
// matrices of 16 floats for the product and the inverse, kCount quaternions of
// 4 floats (x, y, z, w) for slerp. The ratio benchmarks run ours and both glm
// builds in turn, in every order, inside one loop.
using Pass = void (*)(float* out);
struct Passes
{
  Pass multiply, inverse, slerp;
};
Passes GlmSimdPasses(); // MathBenchGlmSimd.cpp

} // namespace mathbench
