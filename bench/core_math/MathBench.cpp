// Mat4 product, Mat4 inverse and Quat slerp against the same operations on glm
// (header-only), side by side in one binary: glm's default (scalar) build
// here, its SIMD build in MathBenchGlmSimd.cpp. All sides work through the
// same arrays of well-conditioned inputs, and each glm side checks that it
// gives our values before it is timed.
#include "MathBenchCheck.h"

#include <benchmark/benchmark.h>
#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>
#include <glm/gtc/type_ptr.hpp>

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

void OurInverseAll(const std::vector<TMatrix4<float>>& m, float* out)
{
  for (size_t i = 0; i < kCount; ++i) {
    const TMatrix4<float> r = m[i].GetInverted();
    std::memcpy(out + 16 * i, &r.row[0].x, sizeof(r));
  }
}

// Ours and glm's SIMD build in turn, a pass over all matrices each, inside one loop: the
// counter "ratio" is ours / glm's time, less at the mercy of a shared machine's load
// than two separate runs.
void BM_Mat4Inverse_RatioGlmSimd(benchmark::State& state)
{
  const auto m = OurMatrices();
  std::vector<float> ours(16 * kCount), peer(16 * kCount);
  OurInverseAll(m, ours.data());
  GlmSimdInverseAll(peer.data());
  // glm holds the transpose, and its inverse's storage is the transpose of the transpose.
  for (size_t i = 0; i < kCount; ++i)
    if (!Near(&ours[16 * i], &peer[16 * i], 16)) return state.SkipWithError("glm's SIMD inverse differs from ours");
  using Clock = std::chrono::steady_clock;
  double oursSeconds = 0.0, peerSeconds = 0.0;
  bool oursFirst = true; // the order swaps every round, so neither side always runs warm
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      const bool runOurs = (side == 0) == oursFirst;
      const auto t0 = Clock::now();
      if (runOurs) OurInverseAll(m, ours.data());
      else GlmSimdInverseAll(peer.data());
      benchmark::ClobberMemory();
      const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
      (runOurs ? oursSeconds : peerSeconds) += seconds;
    }
    oursFirst = !oursFirst;
  }
  state.counters["ratio"] = peerSeconds > 0.0 ? oursSeconds / peerSeconds : 0.0;
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kCount));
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
BENCHMARK(BM_Mat4Inverse_RatioGlmSimd);
BENCHMARK(BM_QuatSlerp_Ours);
BENCHMARK(BM_QuatSlerp_Glm);
