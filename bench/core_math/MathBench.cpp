// Mat4 product, Mat4 inverse and Quat slerp against the same operations on glm
// (header-only), side by side in one binary: glm's default (scalar) build
// here, its SIMD build in MathBenchGlmSimd.cpp. All sides work through the
// same arrays of well-conditioned inputs, and each glm side checks that it
// gives our values before it is timed. The *_Ratio benchmarks are the ones to
// quote: ours and both glm builds in turn inside one loop, with the ratio to
// the faster build as the counter "ratio".
#include "MathBenchCheck.h"

#include <benchmark/benchmark.h>
#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>
#include <glm/gtc/type_ptr.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace {

using namespace mathbench;

std::vector<glm::mat4> GlmMatrices()
{
  // The same sixteen floats: glm's columns are our rows, so glm holds the transpose.
  std::vector<glm::mat4> out;
  for (const auto& m : OurMatrices()) out.push_back(glm::make_mat4(&m.row[0].x));
  return out;
}

std::vector<glm::quat> GlmQuats()
{
  std::vector<glm::quat> out;
  for (const auto& q : OurQuats()) out.push_back(glm::quat(q.w, q.x, q.y, q.z));
  return out;
}

bool GlmSameAsOurs()
{
  const auto m = GlmMatrices();
  const auto q = GlmQuats();
  const Expected& e = Ours();
  for (size_t i = 0; i < kCount; ++i) {
    const glm::mat4 p = m[(i + 1) % kCount] * m[i];
    const glm::mat4 inv = glm::inverse(m[i]);
    const glm::quat s = glm::slerp(q[i], q[(i + 1) % kCount], SlerpT(i));
    const float sq[4] = {s.x, s.y, s.z, s.w};
    if (!Near(&e.products[i].row[0].x, glm::value_ptr(p), 16) ||
        !Near(&e.inverses[i].row[0].x, glm::value_ptr(inv), 16) || !Near(&e.slerps[i].x, sq, 4))
      return false;
  }
  return true;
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
  if (!GlmSameAsOurs()) state.SkipWithError("glm's results differ from ours");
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
  if (!GlmSameAsOurs()) state.SkipWithError("glm's results differ from ours");
  const auto m = GlmMatrices();
  size_t i = 0;
  for (auto _ : state) {
    glm::mat4 r = glm::inverse(m[i]);
    benchmark::DoNotOptimize(r);
    i = (i + 1) % kCount;
  }
  state.SetItemsProcessed(state.iterations());
}

// The passes of ours and of glm's default build for the ratio benchmarks (the
// SIMD build's are in MathBenchGlmSimd.cpp); each is one call with its
// operation inlined in the loop, over its own copies of the inputs.
[[gnu::noinline]] void OurMultiplyPass(float* out)
{
  static const auto m = OurMatrices();
  for (size_t i = 0; i < kCount; ++i) {
    const TMatrix4<float> r = m[i] * m[(i + 1) % kCount];
    std::memcpy(out + 16 * i, &r.row[0].x, sizeof(r));
  }
}

[[gnu::noinline]] void OurInversePass(float* out)
{
  static const auto m = OurMatrices();
  for (size_t i = 0; i < kCount; ++i) {
    const TMatrix4<float> r = m[i].GetInverted();
    std::memcpy(out + 16 * i, &r.row[0].x, sizeof(r));
  }
}

[[gnu::noinline]] void OurSlerpPass(float* out)
{
  static const auto q = OurQuats();
  for (size_t i = 0; i < kCount; ++i) {
    const auto r = ke::TQuaternion<float>::Slerp(q[i], q[(i + 1) % kCount], SlerpT(i));
    const float xyzw[4] = {r.x, r.y, r.z, r.w};
    std::memcpy(out + 4 * i, xyzw, sizeof(xyzw));
  }
}

[[gnu::noinline]] void GlmMultiplyPass(float* out)
{
  static const auto m = GlmMatrices();
  for (size_t i = 0; i < kCount; ++i) {
    const glm::mat4 r = m[(i + 1) % kCount] * m[i];
    std::memcpy(out + 16 * i, glm::value_ptr(r), sizeof(r));
  }
}

[[gnu::noinline]] void GlmInversePass(float* out)
{
  static const auto m = GlmMatrices();
  for (size_t i = 0; i < kCount; ++i) {
    const glm::mat4 r = glm::inverse(m[i]);
    std::memcpy(out + 16 * i, glm::value_ptr(r), sizeof(r));
  }
}

[[gnu::noinline]] void GlmSlerpPass(float* out)
{
  static const auto q = GlmQuats();
  for (size_t i = 0; i < kCount; ++i) {
    const glm::quat r = glm::slerp(q[i], q[(i + 1) % kCount], SlerpT(i));
    const float xyzw[4] = {r.x, r.y, r.z, r.w};
    std::memcpy(out + 4 * i, xyzw, sizeof(xyzw));
  }
}

// Ours, glm's default build and glm's SIMD build in turn inside one loop, a
// pass over all inputs each, the order changing every round through all six
// orders so that no side always runs first or warm. Counters: ours / each glm
// build's time, and "ratio", ours / the faster glm build's time — less at the
// mercy of a shared machine's load than separate runs.
void RunRatio(benchmark::State& state, Pass ours, Pass glmDefault, Pass glmSimd, size_t floatsPerItem)
{
  const size_t n = floatsPerItem * kCount;
  std::vector<float> out[3] = {std::vector<float>(n), std::vector<float>(n), std::vector<float>(n)};
  const Pass pass[3] = {ours, glmDefault, glmSimd};
  for (int side = 0; side < 3; ++side) pass[side](out[side].data());
  for (int side = 1; side < 3; ++side)
    for (size_t i = 0; i < kCount; ++i)
      if (!Near(&out[0][floatsPerItem * i], &out[side][floatsPerItem * i], int(floatsPerItem)))
        return state.SkipWithError("glm's results differ from ours");
  static constexpr int kOrders[6][3] = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}, {0, 2, 1}, {2, 1, 0}, {1, 0, 2}};
  constexpr int kPassesPerSample = 4;  // keeps the clock reads a small part of each sample
  using Clock = std::chrono::steady_clock;
  double seconds[3] = {};
  int round = 0;
  for (auto _ : state) {
    for (int side : kOrders[round]) {
      const auto t0 = Clock::now();
      for (int k = 0; k < kPassesPerSample; ++k) {
        pass[side](out[side].data());
        benchmark::ClobberMemory();
      }
      seconds[side] += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    round = (round + 1) % 6;
  }
  const auto ratio = [](double a, double b) { return b > 0.0 ? a / b : 0.0; };
  state.counters["glm"] = ratio(seconds[0], seconds[1]);
  state.counters["glm_simd"] = ratio(seconds[0], seconds[2]);
  state.counters["ratio"] = ratio(seconds[0], std::min(seconds[1], seconds[2]));
  state.SetItemsProcessed(int64_t(state.iterations()) * kPassesPerSample * int64_t(kCount));
}

void BM_Mat4Multiply_Ratio(benchmark::State& state)
{
  RunRatio(state, OurMultiplyPass, GlmMultiplyPass, GlmSimdPasses().multiply, 16);
}

void BM_Mat4Inverse_Ratio(benchmark::State& state)
{
  RunRatio(state, OurInversePass, GlmInversePass, GlmSimdPasses().inverse, 16);
}

void BM_QuatSlerp_Ratio(benchmark::State& state)
{
  RunRatio(state, OurSlerpPass, GlmSlerpPass, GlmSimdPasses().slerp, 4);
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
  if (!GlmSameAsOurs()) state.SkipWithError("glm's results differ from ours");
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
BENCHMARK(BM_Mat4Multiply_Ratio);
BENCHMARK(BM_Mat4Inverse_Ratio);
BENCHMARK(BM_QuatSlerp_Ratio);
