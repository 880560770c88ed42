// Mat4 product, Mat4 inverse and Quat slerp against the same operations on glm
// (header-only, its default configuration), side by side in one binary. Both
// sides work through the same arrays of well-conditioned inputs.
#include "Core/Math/Matrix.h"
#include "Core/Math/Quaternion.h"

#include <benchmark/benchmark.h>
#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>
#include <glm/gtc/type_ptr.hpp>

#include <vector>

namespace {

constexpr size_t kCount = 256;

std::vector<TMatrix4<float>> OurMatrices()
{
  std::vector<TMatrix4<float>> out;
  for (size_t i = 0; i < kCount; ++i) {
    const float a = 0.01f * static_cast<float>(i);
    out.push_back(TMatrix4<float>::RotationXYZ(a, 2 * a, 3 * a) * TMatrix4<float>::Scaling({1 + a, 2, 0.5f}) *
                  TMatrix4<float>::Translation(a, -a, 2 * a));
  }
  return out;
}

std::vector<glm::mat4> GlmMatrices()
{
  // The same sixteen floats: glm's columns are our rows, so glm holds the transpose.
  std::vector<glm::mat4> out;
  for (const auto& m : OurMatrices()) out.push_back(glm::make_mat4(&m.row[0].x));
  return out;
}

std::vector<ke::TQuaternion<float>> OurQuats()
{
  std::vector<ke::TQuaternion<float>> out;
  for (size_t i = 0; i < kCount; ++i) {
    const float a = static_cast<float>(i);
    out.push_back(ke::TQuaternion<float>::Euler(a, 2 * a, -a));
  }
  return out;
}

std::vector<glm::quat> GlmQuats()
{
  std::vector<glm::quat> out;
  for (const auto& q : OurQuats()) out.push_back(glm::quat(q.w, q.x, q.y, q.z));
  return out;
}

void BM_Mat4Multiply_Ours(benchmark::State& state)
{
  const auto m = OurMatrices();
  size_t i = 0;
  for (auto _ : state) {
    TMatrix4<float> r = m[i] * m[(i + 1) % kCount];
    benchmark::DoNotOptimize(r);
    i = (i + 1) % kCount;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Mat4Multiply_Glm(benchmark::State& state)
{
  const auto m = GlmMatrices();
  size_t i = 0;
  for (auto _ : state) {
    // glm is column-major: the same row-major product is the reversed column product.
    glm::mat4 r = m[(i + 1) % kCount] * m[i];
    benchmark::DoNotOptimize(r);
    i = (i + 1) % kCount;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Mat4Inverse_Ours(benchmark::State& state)
{
  const auto m = OurMatrices();
  size_t i = 0;
  for (auto _ : state) {
    TMatrix4<float> r = m[i].GetInverted();
    benchmark::DoNotOptimize(r);
    i = (i + 1) % kCount;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Mat4Inverse_Glm(benchmark::State& state)
{
  const auto m = GlmMatrices();
  size_t i = 0;
  for (auto _ : state) {
    glm::mat4 r = glm::inverse(m[i]);
    benchmark::DoNotOptimize(r);
    i = (i + 1) % kCount;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_QuatSlerp_Ours(benchmark::State& state)
{
  const auto q = OurQuats();
  size_t i = 0;
  float t = 0.0f;
  for (auto _ : state) {
    auto r = ke::TQuaternion<float>::Slerp(q[i], q[(i + 1) % kCount], t);
    benchmark::DoNotOptimize(r);
    i = (i + 1) % kCount;
    t = t > 0.99f ? 0.0f : t + 0.01f;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_QuatSlerp_Glm(benchmark::State& state)
{
  const auto q = GlmQuats();
  size_t i = 0;
  float t = 0.0f;
  for (auto _ : state) {
    glm::quat r = glm::slerp(q[i], q[(i + 1) % kCount], t);
    benchmark::DoNotOptimize(r);
    i = (i + 1) % kCount;
    t = t > 0.99f ? 0.0f : t + 0.01f;
  }
  state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_Mat4Multiply_Ours);
BENCHMARK(BM_Mat4Multiply_Glm);
BENCHMARK(BM_Mat4Inverse_Ours);
BENCHMARK(BM_Mat4Inverse_Glm);
BENCHMARK(BM_QuatSlerp_Ours);
BENCHMARK(BM_QuatSlerp_Glm);
