// The HDR blur of the local tone mapping on a 1920 x 1080 float image, and
// key path evaluation.
// - _BlurHDR at r = 16 and _BlurHDR16 at r = 384 over the whole image; with
//   KE_BENCH_OPENCV against cv::GaussianBlur (sigma r / 5, 2r + 1 taps, one
//   thread), interior pixels compared first (1e-3 at r = 16, 2 % at 384);
// - _KmKeyPath::Evaluate on a 64-key path with the intermediate frustum
//   refreshes skipped and done, and their ratio.
//   build/release/bench/bench_game_core --benchmark_filter='Blur|KeyPath'
#include "game_core/Raytrace/KERaytrace.h"
#include "LegacyGraphics/KmCamState.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if KE_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using RT = _KERaytrace;
using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

constexpr int kW = 1920, kH = 1080;

// Smooth content with some detail, values within 0..1.
float Value(int x, int y, int c)
{
  return 0.5f + 0.2f * std::sin(float(x) * 0.013f + float(c)) * std::cos(float(y) * 0.011f) +
         0.1f * std::sin(float(x + 2 * y) * 0.05f + float(c));
}

// Pixels are interleaved RGB floats in tightly packed rows, so component c of (x, y) sits at (y *
// 1920 + x) * 3 + c.
struct Source
{
  std::vector<float> px = std::vector<float>(size_t(kW) * kH * 3);
  Source()
  {
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x)
        for (int c = 0; c < 3; ++c) px[(size_t(y) * kW + x) * 3 + c] = Value(x, y, c);
  }
  // A single memcpy is right only if b was created at kW x kH with rows kW pixels apart and three
  // floats per pixel.
  void CopyTo(_KmBitmapRGB32f& b) const { std::memcpy(b.data, px.data(), px.size() * sizeof(float)); }
};

// The image is built on the first call and shared by both blur benchmarks, so the sines never run
// inside a timed span.
const Source& Image()
{
  static Source s;
  return s;
}

// Each iteration blurs a fresh copy of the shared image with radius r. The tolerance and its kind
// (relative or absolute) matter only in the OpenCV build, which checks one result before any
// timing.
void BlurBench(benchmark::State& state, int r, int f, [[maybe_unused]] double tolerance, [[maybe_unused]] bool relative)
{
  const Source& src = Image();
  _KmBitmapRGB32f b;
  b.Create(kW, kH, true, nullptr);
  double ours = 0;
  int runs = 0;
#if KE_BENCH_OPENCV
  cv::setNumThreads(1);
  const cv::Mat in(kH, kW, CV_32FC3, const_cast<float*>(src.px.data()));
  cv::Mat out;
  src.CopyTo(b);
  RT::_BlurHDRBy(b, f, r, 0, 0, kW - 1, kH - 1);
  cv::GaussianBlur(in, out, cv::Size(2 * r + 1, 2 * r + 1), double(r) / 5.0, double(r) / 5.0, cv::BORDER_REPLICATE);
  double worst = 0;
  // A kernel of 2r + 1 taps reaches r pixels to each side, so pixels at least r from the edge do
  // not depend on border handling. At r = 384 this leaves rows 384 to 695 and columns 384 to 1535.
  for (int y = r; y < kH - r; ++y)
    for (int x = r; x < kW - r; ++x)
      for (int c = 0; c < 3; ++c) {
        const double a = b.data[size_t(y) * b.stride + x].c[c], p = out.at<cv::Vec3f>(y, x)[c];
        // The floor of 1e-6 keeps the relative error finite where the peer's value is zero.
        worst = std::max(worst, relative ? std::fabs(a - p) / std::max(std::fabs(p), 1e-6) : std::fabs(a - p));
      }
  state.counters["worst_interior_difference"] = worst;
  if (worst > tolerance) {
    b.Create(0, 0, true, nullptr);
    return state.SkipWithError(("interior differs from the peer by " + std::to_string(worst)).c_str());
  }
  double peer = 0;
#endif
  for (auto _ : state) {
    // The blur overwrites b, so the source is restored each time, before the clock starts.
    src.CopyTo(b);
    auto a = Clock::now();
    if (RT::_BlurHDRBy(b, f, r, 0, 0, kW - 1, kH - 1) != 0) state.SkipWithError("blur failed");
    ours += Seconds(a, Clock::now());
#if KE_BENCH_OPENCV
    a = Clock::now();
    cv::GaussianBlur(in, out, cv::Size(2 * r + 1, 2 * r + 1), double(r) / 5.0, double(r) / 5.0, cv::BORDER_REPLICATE);
    peer += Seconds(a, Clock::now());
#endif
    ++runs;
  }
  b.Create(0, 0, true, nullptr);
  state.counters["ms"] = ours / runs * 1e3;
#if KE_BENCH_OPENCV
  state.counters["opencv_ms"] = peer / runs * 1e3;
  // A ratio below 1 means the local blur took less time than OpenCV's.
  state.counters["ratio_to_opencv"] = ours / peer;
#endif
}

void BM_BlurHDR_r16(benchmark::State& state) { BlurBench(state, 16, 1, 1e-3, false); }
BENCHMARK(BM_BlurHDR_r16)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_BlurHDR16_r384(benchmark::State& state) { BlurBench(state, 384, 16, 0.02, true); }
BENCHMARK(BM_BlurHDR16_r384)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_KeyPathEvaluate64(benchmark::State& state)
{
  using CamState = _KmProjBatchParam::_CamState;
  std::vector<CamState> keys(64);
  // The keys advance 8192 units in x and weave by up to 4096 in z, while the yaw grows to 6.3 at
  // key 63, just past a full turn.
  for (int i = 0; i < 64; ++i) {
    keys[size_t(i)].mTransform[12] = 8192.0f * float(i);
    keys[size_t(i)].mTransform[14] = 4096.0f * std::sin(float(i));
    keys[size_t(i)].mYaw = 0.1f * float(i);
    keys[size_t(i)].Normalize(1);
  }
  _KmKeyPath path;
  // The path borrows the vector's storage. The pointer is cleared again at the end, before either
  // object is destroyed.
  path.mKeys = keys.data();
  path.mCapacity = 64;
  path.mCount = 64;
  path.mLoopMode = 2;
  path.mRotationMode = 1;
  double times[2] = {};
  const int n = 20000;
  for (auto _ : state) {
    // Pass 0 skips the refreshes and pass 1 does them, and the pass number indexes times. Running
    // both in each iteration exposes them to similar machine load.
    for (int refresh = 0; refresh < 2; ++refresh) {
      KmCamStateSetRefreshIntermediates(refresh != 0);
      CamState out;
      const auto a = Clock::now();
      for (int i = 0; i < n; ++i) {
        // The parameter runs from 0 to 0.99995 and does not reach 1.
        path.Evaluate(out, float(i) / float(n));
        benchmark::DoNotOptimize(out.mTransform[12]);
      }
      times[refresh] += Seconds(a, Clock::now());
    }
  }
  // The switch is set through a free function and not on the path, so it is left off for whatever
  // runs next.
  KmCamStateSetRefreshIntermediates(false);
  path.mKeys = nullptr;
  const double it = double(state.iterations()) * n;
  state.counters["ns_per_evaluate_skipped"] = times[0] / it * 1e9;
  state.counters["ns_per_evaluate_refreshed"] = times[1] / it * 1e9;
  state.counters["ratio_refreshed_to_skipped"] = times[1] / times[0];
}
BENCHMARK(BM_KeyPathEvaluate64)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
