// The cluster fit of the BC1 quality encoder: every split of the colours, sorted along
// their principal axis, into four runs, each solved for its least-squares endpoints on
// the 5:6:5 grid; the split with the smallest error gives the endpoints.
//
// Four splits are taken per step as four lanes, each with its own running minimum; the
// lanes are compared only at the end and the highest lane wins a tie. The result depends
// on that (not only on the smallest error), so the scalar loop keeps the four lanes.
#include "Core/Image/Bc1.h"

#include <cfloat>
#include <cmath>

namespace ke::Bc1 {

uint8_t ClusterOrderings[968][4];
uint32_t ClusterTotals[16];

namespace {

constexpr float kOneThird = 1.0f / 3.0f;
constexpr float kTwoThirds = 2.0f / 3.0f;
constexpr float kOneNinth = 1.0f / 9.0f;
constexpr float kFourNinths = 4.0f / 9.0f;
constexpr float kTwoNinths = 2.0f / 9.0f;

struct Sum4
{
  float r, g, b, w;
};

Sum4 SumAt(const ClusterSums& s, int boundary)
{
  if (boundary == 0) return {0, 0, 0, 0};
  const int i = boundary - 1;
  return {s.R[i], s.G[i], s.B[i], s.W[i]};
}

float Clamp01(float v)
{
  v = v > 0.0f ? v : 0.0f; // a NaN becomes 0
  return v < 1.0f ? v : 1.0f;
}

float Snap(float v, float steps, float inverse) { return std::trunc(v * steps + 0.5f) * inverse; }

} // namespace

void InitClusterTables()
{
  uint32_t count = 0;
  for (int n = 1; n <= 16; ++n) {
    // The splits of n - 1 colours are those whose last boundary is below n; only the ones
    // reaching n are new.
    for (int c0 = 0; c0 <= n; ++c0)
      for (int c1 = 0; c1 <= n - c0; ++c1)
        for (int c2 = 0; c2 <= n - c0 - c1; ++c2) {
          if (c0 == 0 && c1 == 0 && c2 == 0) continue;
          if (c0 + c1 + c2 != n) continue;
          uint8_t* e = ClusterOrderings[count++];
          e[0] = uint8_t(c0);
          e[1] = uint8_t(c0 + c1);
          e[2] = uint8_t(c0 + c1 + c2);
          e[3] = 0;
        }
    ClusterTotals[n - 1] = count;
  }
}

int ComputeClusterSums(const float (*colours)[3], int n, ClusterSums& sums)
{
  float centroid[3] = {0, 0, 0};
  for (int i = 0; i < n; ++i)
    for (int ch = 0; ch < 3; ++ch) centroid[ch] += colours[i][ch];
  const float inv = 1.0f / float(n);
  for (float& c : centroid) c *= inv;

  float xx = 0, xy = 0, xz = 0, yy = 0, yz = 0, zz = 0;
  for (int i = 0; i < n; ++i) {
    const float a = colours[i][0] - centroid[0], b = colours[i][1] - centroid[1], c = colours[i][2] - centroid[2];
    xx += a * a;
    xy += a * b;
    xz += a * c;
    yy += b * b;
    yz += b * c;
    zz += c * c;
  }

  float axis[3] = {0, 0, 0};
  if (!(xx == 0 && yy == 0 && zz == 0)) {
    const float rows[3][3] = {{xx, xy, xz}, {xy, yy, yz}, {xz, yz, zz}};
    float len[3];
    for (int r = 0; r < 3; ++r) len[r] = rows[r][0] * rows[r][0] + rows[r][1] * rows[r][1] + rows[r][2] * rows[r][2];
    const int start = (len[0] > len[1] && len[0] > len[2]) ? 0 : (len[1] > len[2] ? 1 : 2);
    float v[3] = {rows[start][0], rows[start][1], rows[start][2]};
    for (int it = 0; it < 6; ++it) {
      float w[3];
      for (int r = 0; r < 3; ++r) w[r] = rows[r][0] * v[0] + rows[r][1] * v[1] + rows[r][2] * v[2];
      const float m = std::fmax(w[0], std::fmax(w[1], w[2]));
      for (int r = 0; r < 3; ++r) v[r] = w[r] / m;
    }
    axis[0] = v[0], axis[1] = v[1], axis[2] = v[2];
  }

  // Stable insertion sort by the projection on the axis.
  int order[16];
  float key[16];
  for (int i = 0; i < n; ++i) {
    const float k = (axis[0] * colours[i][0] + axis[1] * colours[i][1]) + axis[2] * colours[i][2];
    int j = i;
    while (j > 0 && k < key[j - 1]) {
      key[j] = key[j - 1];
      order[j] = order[j - 1];
      --j;
    }
    key[j] = k;
    order[j] = i;
  }

  float r = 0, g = 0, b = 0;
  for (int i = 0; i < 16; ++i) {
    if (i < n) {
      const float* c = colours[order[i]];
      r += c[0], g += c[1], b += c[2];
      sums.R[i] = r, sums.G[i] = g, sums.B[i] = b, sums.W[i] = float(i + 1);
    } else {
      sums.R[i] = sums.G[i] = sums.B[i] = sums.W[i] = FLT_MAX;
    }
  }
  return n;
}

void SearchFourClusters(const ClusterSums& sums, int n, float* start, float* end)
{
  const Sum4 t = SumAt(sums, n);
  const uint32_t total = ClusterTotals[n - 1];
  const uint32_t positions = (total + 3) / 4 * 4;

  float laneError[4] = {FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX};
  float laneStart[4][3] = {}, laneEnd[4][3] = {};
  for (uint32_t k = 0; k < positions; ++k) {
    const uint8_t* split = ClusterOrderings[k];
    const Sum4 x0 = SumAt(sums, split[0]), x1 = SumAt(sums, split[1]), x2 = SumAt(sums, split[2]);

    const float w1 = x1.w - x0.w, w2 = x2.w - x1.w, w3 = t.w - x2.w;
    const float alpha2 = (kFourNinths * w1 + x0.w) + kOneNinth * w2;
    const float beta2 = (kFourNinths * w2 + w3) + kOneNinth * w1;
    const float ab = (w1 + w2) * kTwoNinths;
    const float factor = 1.0f / (beta2 * alpha2 - ab * ab);

    const float a[3] = {(kTwoThirds * (x1.r - x0.r) + x0.r) + kOneThird * (x2.r - x1.r),
                        (kTwoThirds * (x1.g - x0.g) + x0.g) + kOneThird * (x2.g - x1.g),
                        (kTwoThirds * (x1.b - x0.b) + x0.b) + kOneThird * (x2.b - x1.b)};
    const float tot[3] = {t.r, t.g, t.b};
    float s[3], e[3], err[3];
    for (int ch = 0; ch < 3; ++ch) {
      const float bx = tot[ch] - a[ch];
      s[ch] = Clamp01((a[ch] * beta2 - bx * ab) * factor);
      e[ch] = Clamp01((bx * alpha2 - a[ch] * ab) * factor);
      const bool green = ch == 1;
      s[ch] = Snap(s[ch], green ? 63.0f : 31.0f, green ? 1.0f / 63.0f : 1.0f / 31.0f);
      e[ch] = Snap(e[ch], green ? 63.0f : 31.0f, green ? 1.0f / 63.0f : 1.0f / 31.0f);
      err[ch] = (((e[ch] * ab - a[ch]) * s[ch] - e[ch] * bx) * 2.0f + e[ch] * e[ch] * beta2 + s[ch] * s[ch] * alpha2) *
                1.0f;
    }
    const float error = (err[1] + err[0]) + err[2];

    const uint32_t lane = k & 3;
    if (error < laneError[lane]) {
      laneError[lane] = error;
      for (int ch = 0; ch < 3; ++ch) laneStart[lane][ch] = s[ch], laneEnd[lane][ch] = e[ch];
    }
  }

  int best = 0;
  for (int lane = 1; lane < 4; ++lane)
    if (laneError[lane] <= laneError[best]) best = lane;
  for (int ch = 0; ch < 3; ++ch) start[ch] = laneStart[best][ch], end[ch] = laneEnd[best][ch];
}

} // namespace ke::Bc1
