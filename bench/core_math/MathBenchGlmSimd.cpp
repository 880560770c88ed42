// glm's SIMD build, beside its default build (MathBench.cpp) in the same
// binary: GLM_FORCE_INTRINSICS, plus aligned default types, without which glm
// keeps its SIMD paths (inverse, vec4 arithmetic) off for mat4 and quat.
// Both builds instantiate the same inline functions under the same names; the
// linker would keep one of each and time one build twice, so this one lives
// in a namespace of its own (glm_simd).
#define GLM_FORCE_INTRINSICS
#define GLM_FORCE_DEFAULT_ALIGNED_GENTYPES
#define GLM_FORCE_SILENT_WARNINGS
#define glm glm_simd
#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>
#include <glm/gtc/type_ptr.hpp>
#undef glm

#include "MathBenchCheck.h"

#include <benchmark/benchmark.h>

#include <cstring>

namespace {

using namespace mathbench;

static_assert(GLM_CONFIG_SIMD == GLM_ENABLE, "glm's SIMD build is what this file measures");

std::vector<glm_simd::mat4> Matrices()
{
  std::vector<glm_simd::mat4> out;
  for (const auto& m : OurMatrices()) out.push_back(glm_simd::make_mat4(&m.row[0].x));
  return out;
}

std::vector<glm_simd::quat> Quats()
{
  std::vector<glm_simd::quat> out;
  for (const auto& q : OurQuats()) out.push_back(glm_simd::quat(q.w, q.x, q.y, q.z));
  return out;
}

bool SameAsOurs()
{
  const auto m = Matrices();
  const auto q = Quats();
  const Expected& e = Ours();
  for (size_t i = 0; i < kCount; ++i) {
    const glm_simd::mat4 p = m[(i + 1) % kCount] * m[i];
    const glm_simd::mat4 inv = glm_simd::inverse(m[i]);
    const glm_simd::quat s = glm_simd::slerp(q[i], q[(i + 1) % kCount], SlerpT(i));
    const float sq[4] = {s.x, s.y, s.z, s.w};
    if (!Near(&e.products[i].row[0].x, glm_simd::value_ptr(p), 16) ||
        !Near(&e.inverses[i].row[0].x, glm_simd::value_ptr(inv), 16) || !Near(&e.slerps[i].x, sq, 4))
      return false;
  }
  return true;
}

} // namespace

namespace {

// The passes the ratio benchmarks time; noinline as ours are, so every side is
// one call per pass with its operation inlined in the loop.
const std::vector<glm_simd::mat4>& PassMatrices()
{
  static const std::vector<glm_simd::mat4> m = Matrices();
  return m;
}

const std::vector<glm_simd::quat>& PassQuats()
{
  static const std::vector<glm_simd::quat> q = Quats();
  return q;
}

[[gnu::noinline]] void MultiplyPass(float* out)
{
  const auto& m = PassMatrices();
  for (size_t i = 0; i < kCount; ++i) {
    const glm_simd::mat4 r = m[(i + 1) % kCount] * m[i];
    std::memcpy(out + 16 * i, glm_simd::value_ptr(r), sizeof(r));
  }
}

[[gnu::noinline]] void InversePass(float* out)
{
  const auto& m = PassMatrices();
  for (size_t i = 0; i < kCount; ++i) {
    const glm_simd::mat4 r = glm_simd::inverse(m[i]);
    std::memcpy(out + 16 * i, glm_simd::value_ptr(r), sizeof(r));
  }
}

[[gnu::noinline]] void SlerpPass(float* out)
{
  const auto& q = PassQuats();
  for (size_t i = 0; i < kCount; ++i) {
    const glm_simd::quat r = glm_simd::slerp(q[i], q[(i + 1) % kCount], SlerpT(i));
    const float xyzw[4] = {r.x, r.y, r.z, r.w};
    std::memcpy(out + 4 * i, xyzw, sizeof(xyzw));
  }
}

} // namespace

mathbench::Passes mathbench::GlmSimdPasses()
{
  return {MultiplyPass, InversePass, SlerpPass};
}

namespace {

void BM_Mat4Multiply_GlmSimd(benchmark::State& state)
{
  if (!SameAsOurs()) state.SkipWithError("glm's SIMD results differ from ours");
  const auto m = Matrices();
  size_t i = 0;
  for (auto _ : state) {
    glm_simd::mat4 r = m[(i + 1) % kCount] * m[i];
    benchmark::DoNotOptimize(r);
    i = (i + 1) % kCount;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Mat4Inverse_GlmSimd(benchmark::State& state)
{
  if (!SameAsOurs()) state.SkipWithError("glm's SIMD results differ from ours");
  const auto m = Matrices();
  size_t i = 0;
  for (auto _ : state) {
    glm_simd::mat4 r = glm_simd::inverse(m[i]);
    benchmark::DoNotOptimize(r);
    i = (i + 1) % kCount;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_QuatSlerp_GlmSimd(benchmark::State& state)
{
  if (!SameAsOurs()) state.SkipWithError("glm's SIMD results differ from ours");
  const auto q = Quats();
  size_t i = 0;
  float t = 0.0f;
  for (auto _ : state) {
    glm_simd::quat r = glm_simd::slerp(q[i], q[(i + 1) % kCount], t);
    benchmark::DoNotOptimize(r);
    i = (i + 1) % kCount;
    t = t > 0.99f ? 0.0f : t + 0.01f;
  }
  state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_Mat4Multiply_GlmSimd);
BENCHMARK(BM_Mat4Inverse_GlmSimd);
BENCHMARK(BM_QuatSlerp_GlmSimd);
