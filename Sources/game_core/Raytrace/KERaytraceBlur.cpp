// The HDR blur of the local tone mapping: a separable filter with a fixed
// Gaussian-shaped profile stretched over the radius, in place on the float
// working bitmap. Windows are cut at the image border (not the rectangle)
// and renormalised; pixels outside the rectangle are read as they stand.
// Large radii run on a grid of every f-th pixel (rows averaged in groups of f
// before the horizontal pass) and are rebuilt bicubically.
#include "KERaytrace.h"
#include "LegacyGraphics/KmCamState.h"

#include <algorithm>
#include <new>

using RT = _KERaytrace;

void* (*RT::sBlurAlloc)(size_t bytes) = nullptr;

namespace {

constexpr float kProfile[13] = {0.000003f, 0.000003f, 0.000229f, 0.005977f, 0.060598f, 0.24173f,  0.382925f,
                                0.24173f,  0.060598f, 0.005977f, 0.000229f, 0.000003f, 0.000003f};
constexpr int32_t kFixedRadius = 1024;
constexpr int32_t kFixedLine = 4096;

void* Alloc(size_t bytes)
{
  return RT::sBlurAlloc ? RT::sBlurAlloc(bytes) : ::operator new(bytes, std::nothrow);
}

// The weights and two line buffers: fixed ones for the common sizes,
// allocated ones beyond.
struct Work
{
  float fixedK[2 * kFixedRadius + 1];
  KmFloat3 fixedLine[kFixedLine];
  KmFloat3 fixedSums[kFixedLine];
  float* k = fixedK;
  KmFloat3* line = fixedLine;
  KmFloat3* sums = fixedSums;

  Work() = default;
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;
  ~Work()
  {
    if (k != fixedK) ::operator delete(k);
    if (line != fixedLine) ::operator delete(line);
    if (sums != fixedSums) ::operator delete(sums);
  }
  bool Get(int32_t r, int32_t side)
  {
    if (r > kFixedRadius && !(k = static_cast<float*>(Alloc(sizeof(float) * (2 * size_t(r) + 1))))) return false;
    if (side > kFixedLine) {
      if (!(line = static_cast<KmFloat3*>(Alloc(sizeof(KmFloat3) * size_t(side))))) return false;
      if (!(sums = static_cast<KmFloat3*>(Alloc(sizeof(KmFloat3) * size_t(side))))) return false;
    }
    std::fill_n(line, std::min(side, kFixedLine), KmFloat3{});
    return true;
  }
};

struct Area
{
  int32_t x0, y0, x1, y1; // x1, y1 clipped to the image
};

bool ClipArea(const _KmBitmapRGB32f& b, int32_t x0, int32_t y0, int32_t x1, int32_t y1, Area& a)
{
  a = {std::max(x0, 0), std::max(y0, 0), std::min(x1, b.width - 1), std::min(y1, b.height - 1)};
  return b.data && a.x0 <= a.x1 && a.y0 <= a.y1;
}

inline KmFloat3& Px(_KmBitmapRGB32f& b, int32_t x, int32_t y) { return b.data[int64_t(b.stride) * y + x]; }

// The weight total of the whole window, in the order every window sums it.
float FullTotal(const float* k, int32_t r, float scale)
{
  float t = 0.0f;
  for (int32_t i = 0; i <= 2 * r; ++i) t += scale * k[i];
  return t;
}

// One output of a window of taps lo..hi, summed tap by tap from the lowest.
inline KmFloat3 Window(const float* k, int32_t r, int32_t lo, int32_t hi, const KmFloat3* p, int64_t step, float full)
{
  float s0 = 0, s1 = 0, s2 = 0, t = 0;
  const bool inner = lo == -r && hi == r;
  for (int32_t j = lo; j <= hi; ++j) {
    const float wt = k[r + j];
    const float* q = p[j * step].c;
    s0 += wt * q[0], s1 += wt * q[1], s2 += wt * q[2];
    if (!inner) t += wt;
  }
  if (inner) t = full;
  return t != 0.0f ? KmFloat3{{s0 / t, s1 / t, s2 / t}} : p[0];
}

// The inner windows of many outputs at once: out[i] = sum over taps of
// k[tap] x in[i + tap x step], each output summed in tap order as Window does,
// so both give the same bits.
inline void Windows(float* out, const float* in, int32_t n, const float* k, int32_t taps, int64_t step, float full)
{
  constexpr int32_t kBlock = 96;
  for (int32_t i0 = 0; i0 < n; i0 += kBlock) {
    const int32_t m = std::min(kBlock, n - i0);
    float acc[kBlock] = {};
    for (int32_t j = 0; j < taps; ++j) {
      const float wt = k[j];
      const float* src = in + i0 + j * step;
      for (int32_t i = 0; i < m; ++i) acc[i] += wt * src[i];
    }
    for (int32_t i = 0; i < m; ++i) out[i0 + i] = acc[i] / full;
  }
}

int32_t BlurFull(_KmBitmapRGB32f& b, int32_t r, const Area& a, Work& w)
{
  const int32_t W = b.width, H = b.height;
  const float* k = w.k;
  const float full = FullTotal(k, r, 1.0f);
  const int32_t taps = 2 * r + 1;
  // Horizontal: the columns whose window lies inside the image at once, the
  // others one by one; the row is written back after it.
  const int32_t ia = std::max(a.x0, r), ib = std::min(a.x1, W - 1 - r); // inner columns ia..ib
  for (int32_t y = a.y0; y <= a.y1; ++y) {
    const KmFloat3* row = b.data + int64_t(b.stride) * y;
    for (int32_t x = a.x0; x <= a.x1; ++x) {
      if (x == ia && ia <= ib) {
        Windows(w.line[x - a.x0].c, row[x - r].c, 3 * (ib - ia + 1), k, taps, 3, full);
        x = ib;
        continue;
      }
      w.line[x - a.x0] = Window(k, r, std::max(-r, -x), std::min(r, W - 1 - x), row + x, 1, full);
    }
    std::copy(w.line, w.line + (a.x1 - a.x0 + 1), b.data + int64_t(b.stride) * y + a.x0);
  }
  // Vertical, in strips of columns: output rows wait in a ring of r + 1 rows
  // (both line buffers) until no later output reads their source row.
  const int64_t half = std::max(W, H) > kFixedLine ? std::max(W, H) : kFixedLine; // pixels per line buffer
  const int64_t perBuffer = (int64_t(r) + 2) / 2;                                    // ring rows per buffer
  const int32_t strip = int32_t(std::min<int64_t>(half / perBuffer, a.x1 - a.x0 + 1));
  if (strip < 1) {
    // A radius beyond the ring: column by column.
    for (int32_t x = a.x0; x <= a.x1; ++x) {
      for (int32_t y = a.y0; y <= a.y1; ++y)
        w.line[y - a.y0] = Window(k, r, std::max(-r, -y), std::min(r, H - 1 - y), &Px(b, x, y), b.stride, full);
      for (int32_t y = a.y0; y <= a.y1; ++y) Px(b, x, y) = w.line[y - a.y0];
    }
    return 0;
  }
  const auto slot = [&](int32_t y) {
    const int64_t i = y % (r + 1);
    return i < perBuffer ? w.line + i * strip : w.sums + (i - perBuffer) * strip;
  };
  for (int32_t x0 = a.x0; x0 <= a.x1; x0 += strip) {
    const int32_t n = std::min(strip, a.x1 - x0 + 1);
    const auto flush = [&](int32_t y) { std::copy(slot(y), slot(y) + n, &Px(b, x0, y)); };
    for (int32_t y = a.y0; y <= a.y1; ++y) {
      const int32_t lo = std::max(-r, -y), hi = std::min(r, H - 1 - y);
      KmFloat3* out = slot(y);
      if (lo == -r && hi == r) {
        Windows(out[0].c, Px(b, x0, y - r).c, 3 * n, k, taps, int64_t(b.stride) * 3, full);
      } else {
        for (int32_t i = 0; i < n; ++i) out[i] = Window(k, r, lo, hi, &Px(b, x0 + i, y), b.stride, full);
      }
      if (y - r >= a.y0) flush(y - r);
    }
    for (int32_t y = std::max(a.y0, a.y1 - r + 1); y <= a.y1; ++y) flush(y);
  }
  return 0;
}

int32_t BlurReduced(_KmBitmapRGB32f& b, int32_t f, int32_t r, const Area& a, Work& w)
{
  const int32_t W = b.width, H = b.height;
  const float* k = w.k;
  const int32_t gx0 = (a.x0 + f - 1) / f * f, gx1 = a.x1 / f * f;
  const int32_t gy0 = (a.y0 + f - 1) / f * f, gy1 = a.y1 / f * f;
  if (gx0 > gx1 || gy0 > gy1) return 0; // narrower than f: no grid to blur on
  const int32_t half = f / 2;

  // Horizontal, on the grid rows: each window column the sum of f rows.
  const float fullH = FullTotal(k, r, float(f));
  const int32_t c0 = std::max(0, gx0 - r), c1 = std::min(W - 1, gx1 + r);
  for (int32_t gy = gy0; gy <= gy1; gy += f) {
    for (int32_t c = c0; c <= c1; ++c) {
      float s0 = 0, s1 = 0, s2 = 0;
      for (int32_t yy = gy - half; yy <= gy + half - 1; ++yy) {
        const float* p = Px(b, c, std::clamp(yy, 0, H - 1)).c;
        s0 += p[0], s1 += p[1], s2 += p[2];
      }
      w.sums[c - c0] = {{s0, s1, s2}};
    }
    for (int32_t gx = gx0; gx <= gx1; gx += f) {
      const int32_t lo = std::max(-r, -gx), hi = std::min(r, W - 1 - gx);
      const bool inner = lo == -r && hi == r;
      float s0 = 0, s1 = 0, s2 = 0, t = 0;
      for (int32_t j = lo; j <= hi; ++j) {
        const float wt = k[r + j];
        const float* p = w.sums[gx + j - c0].c;
        s0 += wt * p[0], s1 += wt * p[1], s2 += wt * p[2];
        if (!inner) t += float(f) * wt;
      }
      if (inner) t = fullH;
      w.line[(gx - gx0) / f] = {{s0 / t, s1 / t, s2 / t}};
    }
    for (int32_t gx = gx0; gx <= gx1; gx += f) Px(b, gx, gy) = w.line[(gx - gx0) / f];
  }

  // Vertical, on the grid columns: only the taps on grid rows of the image.
  for (int32_t gx = gx0; gx <= gx1; gx += f) {
    for (int32_t gy = gy0; gy <= gy1; gy += f) {
      const int32_t lo = std::max(-r, -gy), hi = std::min(r, H - 1 - gy);
      const int32_t first = lo >= 0 ? (lo + f - 1) / f * f : -(-lo / f * f);
      float s0 = 0, s1 = 0, s2 = 0, t = 0;
      for (int32_t j = first; j <= hi; j += f) {
        const float wt = k[r + j];
        const float* p = Px(b, gx, gy + j).c;
        s0 += wt * p[0], s1 += wt * p[1], s2 += wt * p[2];
        t += wt;
      }
      w.line[(gy - gy0) / f] = t != 0.0f ? KmFloat3{{s0 / t, s1 / t, s2 / t}} : Px(b, gx, gy);
    }
    for (int32_t gy = gy0; gy <= gy1; gy += f) Px(b, gx, gy) = w.line[(gy - gy0) / f];
  }

  // Rebuild every pixel of the rectangle from the 4 x 4 grid samples around
  // its block; grid points get their own values back.
  const float inv = 1.0f / float(f);
  for (int32_t by = a.y0 / f * f; by <= a.y1; by += f)
    for (int32_t bx = a.x0 / f * f; bx <= a.x1; bx += f) {
      float g[4][4][3];
      for (int j = 0; j < 4; ++j) {
        const int32_t ry = std::clamp(by + (j - 1) * f, gy0, gy1);
        for (int i = 0; i < 4; ++i) {
          const float* p = Px(b, std::clamp(bx + (i - 1) * f, gx0, gx1), ry).c;
          g[j][i][0] = p[0], g[j][i][1] = p[1], g[j][i][2] = p[2];
        }
      }
      for (int32_t dy = 0; dy < f; ++dy) {
        const int32_t y = by + dy;
        if (y < a.y0 || y > a.y1) continue;
        for (int32_t dx = 0; dx < f; ++dx) {
          const int32_t x = bx + dx;
          if (x < a.x0 || x > a.x1) continue;
          KmBicubicRGB(Px(b, x, y).c, g, float(dx) * inv, float(dy) * inv);
        }
      }
    }
  return 0;
}

int32_t Blur(_KmBitmapRGB32f& b, int32_t f, int32_t r, int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
  Area a;
  if (r < 1 || !ClipArea(b, x0, y0, x1, y1, a)) return 0;
  Work w;
  if (!w.Get(r, std::max(b.width, b.height))) return -1;
  RT::_BlurKernel(w.k, r);
  return f <= 1 ? BlurFull(b, r, a, w) : BlurReduced(b, f, r, a, w);
}

} // namespace

void RT::_BlurKernel(float* k, int32_t r)
{
  const int32_t n = 2 * r;
  float sum = 0.0f;
  for (int32_t i = 0; i <= n; ++i) {
    const float u = float(i) / float(n) * 10.0f + 1.0f;
    const int32_t j = std::clamp(int32_t(u), 1, 10);
    const float a = u - float(j), a2 = a * a, a3 = a2 * a;
    const float h00 = 2 * a3 - 3 * a2 + 1, h10 = a3 - 2 * a2 + a, h01 = 3 * a2 - 2 * a3, h11 = a3 - a2;
    k[i] = h00 * kProfile[j] + h10 * (kProfile[j + 1] - kProfile[j - 1]) / 2 + h01 * kProfile[j + 1] +
           h11 * (kProfile[j + 2] - kProfile[j]) / 2;
    sum += k[i];
  }
  for (int32_t i = 0; i <= n; ++i) k[i] /= sum;
}

int32_t RT::_BlurHDR(_KmBitmapRGB32f& b, int32_t r, int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
  return Blur(b, 1, r, x0, y0, x1, y1);
}

int32_t RT::_BlurHDR2(_KmBitmapRGB32f& b, int32_t r, int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
  return Blur(b, 2, r, x0, y0, x1, y1);
}

int32_t RT::_BlurHDR4(_KmBitmapRGB32f& b, int32_t r, int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
  return Blur(b, 4, r, x0, y0, x1, y1);
}

int32_t RT::_BlurHDR8(_KmBitmapRGB32f& b, int32_t r, int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
  return Blur(b, 8, r, x0, y0, x1, y1);
}

int32_t RT::_BlurHDR16(_KmBitmapRGB32f& b, int32_t r, int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
  return Blur(b, 16, r, x0, y0, x1, y1);
}

int32_t RT::_BlurHDRBy(_KmBitmapRGB32f& b, int32_t f, int32_t r, int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
  switch (f) {
  case 2: return _BlurHDR2(b, r, x0, y0, x1, y1);
  case 4: return _BlurHDR4(b, r, x0, y0, x1, y1);
  case 8: return _BlurHDR8(b, r, x0, y0, x1, y1);
  case 16: return _BlurHDR16(b, r, x0, y0, x1, y1);
  default: return _BlurHDR(b, r, x0, y0, x1, y1);
  }
}

void KmCatmullRomRGB(float out[3], const float p0[3], const float p1[3], const float p2[3], const float p3[3],
                     float t)
{
  for (int i = 0; i < 3; ++i) out[i] = KmCatmullRom1(p0[i], p1[i], p2[i], p3[i], t);
}

void KmBicubicRGB(float out[3], const float rows[4][4][3], float tx, float ty)
{
  float c[4][3];
  for (int j = 0; j < 4; ++j) KmCatmullRomRGB(c[j], rows[j][0], rows[j][1], rows[j][2], rows[j][3], tx);
  KmCatmullRomRGB(out, c[0], c[1], c[2], c[3], ty);
}
