/*
 * Fills the inner texels of specular blocks from the shells around them and derives diffuse
 * blocks, using lookup tables built on first use. A Gaussian kernel shapes the sample tables,
 * which list for an inner texel the weighted texels one shell further out. A sweep over a fixed
 * set of directions yields the solid-angle grids behind the cosine rule in ReconstructTexelMDR.
 * Blocks are rebuilt in place, so shells have to be processed from the outside in.
 */
#include "LProbeSubprobes.h"

#include "KmGeometry.h"

#include "km_t/TLogStream.h"
#include "km_t/tSampleAttr.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr float kPi = 3.14159265358979323846f;

// Masses of a unit normal distribution on the unit intervals centred on
// -5 .. 5, with the end values repeated.
constexpr float kGaussProfile[13] = {3e-6f,    3e-6f,   0.000229f, 0.005977f, 0.060598f, 0.24173f, 0.382925f,
                                     0.24173f, 0.060598f, 0.005977f, 0.000229f, 3e-6f,    3e-6f};

// Sums weighted texels as floats with every field scaled to 0 .. 1, so rounding to the packed
// format happens once, in Pack, and not per sample.
struct Channels
{
  float r = 0, g = 0, b = 0, a = 0;
  void Add(uint32_t w, float k)
  {
    r += k * float((w >> 22) & 1023u) / 1023.0f;
    g += k * float((w >> 12) & 1023u) / 1023.0f;
    b += k * float((w >> 2) & 1023u) / 1023.0f;
    a += k * float(w & 3u) / 3.0f;
  }
  static uint32_t Quantise(float v, uint32_t top)
  {
    // Written as a negated test so that NaN also ends as 0.
    if (!(v > 0.0f)) return 0;
    // Rounds to nearest: 0.4 in the two-bit field gives trunc(0.4 * 3 + 0.5) = 1.
    const float q = std::trunc(v * float(top) + 0.5f);
    return q >= float(top) ? top : uint32_t(q);
  }
  uint32_t Pack() const
  {
    return Quantise(r, 1023) << 22 | Quantise(g, 1023) << 12 | Quantise(b, 1023) << 2 | Quantise(a, 3);
  }
};

// x runs fastest, then y, then z: in a 7-block (1, 2, 3) is (3 * 7 + 2) * 7 + 1 = 162.
inline int32_t Index(int32_t N, int32_t x, int32_t y, int32_t z) { return (z * N + y) * N + x; }

// The plain average of the 26 texels of the centred 3 x 3 x 3 shell of an
// odd N-block, written to its centre.
void CentreFromInnerShell(uint32_t* dst, int32_t D, const uint32_t* src, int32_t S)
{
  // For a 7-block c is 3 and indices 2 .. 4 are read. The centre itself is skipped, so dst and src
  // may be the same block.
  const int32_t c = (S - 1) / 2;
  Channels sum;
  for (int32_t z = c - 1; z <= c + 1; ++z)
    for (int32_t y = c - 1; y <= c + 1; ++y)
      for (int32_t x = c - 1; x <= c + 1; ++x)
        if (x != c || y != c || z != c) sum.Add(src[Index(S, x, y, z)], 1.0f / 26.0f);
  const int32_t cd = (D - 1) / 2;
  dst[Index(D, cd, cd, cd)] = sum.Pack();
}

void Warn(const char* text, int32_t value, const char* tail)
{
  gLog.SetAttr(KM_ATTR_YELLOW) << text << value << tail;
  gLog.SetAttr(KM_ATTR_GREY);
}

} // namespace

int32_t LProbeShellSize(int32_t N, int32_t x, int32_t y, int32_t z)
{
  const int32_t h = N / 2;
  int32_t m = 0;
  for (const int32_t a : {x, y, z}) {
    // An odd block has one middle index, an even block two, and the farther of the two counts so
    // that shells stay symmetric. For N = 8, index 0 gives distance 4 and size 8, index 3 gives 1
    // and size 2; for N = 7, index 0 gives 3 and size 7.
    const int32_t d = (N & 1) ? std::abs(a - h) : std::max(std::abs(a - h), std::abs(a - (h - 1)));
    m = std::max(m, d);
  }
  return (N & 1) ? 2 * m + 1 : 2 * m;
}

// Resamples the profile to 2r + 1 points with a cubic through neighbouring entries, then scales
// them to sum to 1. A radius below 1 leaves out untouched.
void MakeGaussKernel1D(float* out, int32_t r)
{
  if (r < 1) return;
  const float* P = kGaussProfile;
  float sum = 0.0f;
  for (int32_t i = 0; i <= 2 * r; ++i) {
    // x runs from 1 to 11 over the profile's indices. For r = 8 the middle point i = 8 lands on 6,
    // the peak.
    const float x = float(i) / float(2 * r) * 10.0f + 1.0f;
    // The last point has x = 11; holding k at 10 makes t 1 there, which yields P[11] and keeps the
    // read of P[k + 2] within the 13 entries.
    const int32_t k = std::clamp(int32_t(x), 1, 10);
    const float t = x - float(k), t2 = t * t, t3 = t2 * t;
    const float v = (P[k + 1] - P[k - 1]) * 0.5f * (t3 - 2.0f * t2 + t) + (2.0f * t3 - 3.0f * t2 + 1.0f) * P[k] +
                    (3.0f * t2 - 2.0f * t3) * P[k + 1] + (P[k + 2] - P[k]) * 0.5f * (t3 - t2);
    // A cubic can dip below zero between samples, and a negative weight would subtract light.
    out[i] = std::max(0.0f, v);
    sum += out[i];
  }
  for (int32_t i = 0; i <= 2 * r; ++i) out[i] /= sum;
}

void MakeGaussKernel3D(float* out, int32_t r)
{
  if (r < 1) return;
  const int32_t n = 2 * r + 1;
  // Room for a radius of up to 64; a larger one returns with out untouched.
  float k[2 * 64 + 1];
  if (n > int32_t(sizeof k / sizeof k[0])) return;
  MakeGaussKernel1D(k, r);
  // Summed in double because thousands of small products are added, 4913 of them for r = 8.
  double sum = 0.0;
  for (int32_t z = 0; z < n; ++z)
    for (int32_t y = 0; y < n; ++y)
      for (int32_t x = 0; x < n; ++x) {
        const float v = k[z] * k[y] * k[x];
        out[(z * n + y) * n + x] = v;
        sum += v;
      }
  for (int32_t i = 0; i < n * n * n; ++i) out[i] = float(out[i] / sum);
}

// Interpolates linearly between the eight kernel points around u, with u from 0 to 1 spanning the
// kernel on each axis.
float SampleKernelLUT(const float* kernel, const float u[3])
{
  constexpr int32_t n = _LProbeSubprobeTables::kKernelSide;
  int32_t i[3];
  float f[3];
  for (int a = 0; a < 3; ++a) {
    // u = 0.5 lands on grid point 8, the peak of a kernel of radius 8.
    const float X = 16.0f * u[a];
    const float fl = std::floor(X);
    // Far outside the grid every corner reads 0; keep the index arithmetic small.
    if (!(fl > -2.0f && fl < float(n + 1))) return 0.0f;
    i[a] = int32_t(fl);
    f[a] = X - fl;
  }
  auto at = [&](int32_t x, int32_t y, int32_t z) -> float {
    // Corners beyond the grid count as 0, so the weight fades out over one cell past the edge
    // instead of stopping abruptly.
    if (x < 0 || y < 0 || z < 0 || x >= n || y >= n || z >= n) return 0.0f;
    return kernel[(z * n + y) * n + x];
  };
  float v = 0.0f;
  for (int dz = 0; dz < 2; ++dz)
    for (int dy = 0; dy < 2; ++dy)
      for (int dx = 0; dx < 2; ++dx) {
        const float w = (dx ? f[0] : 1.0f - f[0]) * (dy ? f[1] : 1.0f - f[1]) * (dz ? f[2] : 1.0f - f[2]);
        v += w * at(i[0] + dx, i[1] + dy, i[2] + dz);
      }
  return v;
}

_LProbeSubprobeTables& _LProbeSubprobeTables::Get()
{
  static _LProbeSubprobeTables sTables;
  return sTables;
}

void _LProbeSubprobeTables::EnsureInit()
{
  if (!Get().initialised) Init();
}

void _LProbeSubprobeTables::Init()
{
  _LProbeSubprobeTables& t = Get();
  if (t.initialised) return;
  // Has to come first, because building the sample tables looks weights up in this kernel.
  MakeGaussKernel3D(t.kernel, 8);
  // The outermost shells get no entries, as they are the input and have no shell beyond them. The
  // centre of a 7-block is filled by CentreFromInnerShell instead.
  for (const int32_t s : {5, 3}) t.BuildSubprobeSampleTable(7, s, 2.5f);
  for (const int32_t s : {6, 4, 2}) t.BuildSubprobeSampleTable(8, s, 2.5f);
  if (!KE_SAMPLE_ATTR::_HUSet::IsReady()) {
    // Without the direction set every solid angle stays 0 and diffuse probes come out black.
    gLog.SetAttr(KM_ATTR_YELLOW) << "Warning: _LProbeSubprobeTables::Init: the HU set is not initialised; the shell "
                                    "weights stay 0.\n";
    gLog.SetAttr(KM_ATTR_GREY);
  }
  // BuildShellSolidAngles adds to its cells, so the grid is cleared once before the shells, which
  // occupy separate cells, are accumulated.
  std::fill(std::begin(t.oddWeights), std::end(t.oddWeights), 0.0f);
  for (const int32_t s : {9, 7, 5, 3, 1}) t.BuildShellSolidAngles(9, s);
  std::fill(std::begin(t.evenWeights), std::end(t.evenWeights), 0.0f);
  for (const int32_t s : {10, 8, 6, 4, 2}) t.BuildShellSolidAngles(10, s);
  // Set whether or not the direction set was ready, so that set has to be initialised before the
  // first call that needs these tables.
  t.initialised = 1;
}

// For every texel of shell s, finds the texels of the next shell out that lie in a similar
// direction from the centre, weights them by the kernel and keeps the strongest, normalised to sum
// to 1.
void _LProbeSubprobeTables::BuildSubprobeSampleTable(int32_t N, int32_t s, float w)
{
  if (N != 7 && N != 8) return;
  _LProbeSampleEntry* table = N == 7 ? odd : even;
  const float c = float(N) / 2.0f;
  const int32_t r = searchRadius;
  for (int32_t z = 0; z < N; ++z)
    for (int32_t y = 0; y < N; ++y)
      for (int32_t x = 0; x < N; ++x) {
        if (LProbeShellSize(N, x, y, z) != s) continue;
        _LProbeSampleEntry& entry = table[Index(N, x, y, z)];
        entry = {};
        const TVector3<float> pc(float(x) + 0.5f, float(y) + 0.5f, float(z) + 0.5f);
        TVector3<float> n(pc.x - c, pc.y - c, pc.z - c);
        const float len = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
        n = TVector3<float>(n.x / len, n.y / len, n.z / len);
        // The plane passes through the texel's centre at right angles to its direction. Candidates
        // are projected onto it from the block centre, so their distance is measured at the
        // texel's own depth.
        const float planeD = -(n.x * pc.x + n.y * pc.y + n.z * pc.z);
        const TVector3<float> centre(c, c, c);
        for (int32_t dz = -r; dz <= r; ++dz)
          for (int32_t dy = -r; dy <= r; ++dy)
            for (int32_t dx = -r; dx <= r; ++dx) {
              const int32_t qx = x + dx, qy = y + dy, qz = z + dz;
              if (qx < 0 || qy < 0 || qz < 0 || qx >= N || qy >= N || qz >= N) continue;
              // Shell sizes step by 2 in both parities, so s + 2 is the neighbouring shell, which
              // is already filled when the block is rebuilt from the outside in.
              if (LProbeShellSize(N, qx, qy, qz) != s + 2) continue;
              TVector3<float> d(float(qx) + 0.5f - c, float(qy) + 0.5f - c, float(qz) + 0.5f - c);
              const float dl = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
              d = TVector3<float>(d.x / dl, d.y / dl, d.z / dl);
              TVector3<float> hit;
              float t = 0.0f;
              // The hit must lie in front of the centre, which drops candidates facing away from
              // the plane.
              if (KmLinePlaneIntersect(n, planeD, centre, d, &hit, &t) != 1 || !(t > 0.0f)) continue;
              // Offsets of -w .. w map to 0 .. 1: with w = 2.5 an offset of 0 gives 0.5, the
              // kernel's peak, and 1.25 gives 0.75.
              const float u[3] = {(hit.x - pc.x) / w * 0.5f + 0.5f, (hit.y - pc.y) / w * 0.5f + 0.5f,
                                  (hit.z - pc.z) / w * 0.5f + 0.5f};
              const float weight = SampleKernelLUT(kernel, u);
              if (weight < 0.0005f) continue;
              // Finds the place that keeps the list sorted by falling weight; a sample equal to an
              // earlier one goes behind it.
              int32_t at = 0;
              while (at < _LProbeSampleEntry::kMaxSamples && at < entry.count && entry.samples[at].weight >= weight)
                ++at;
              if (at >= _LProbeSampleEntry::kMaxSamples) continue;
              // Moves entries back starting from the end so none is overwritten early. In a full
              // list the weakest sample drops out.
              for (int32_t i = std::min(entry.count, _LProbeSampleEntry::kMaxSamples - 1); i > at; --i)
                entry.samples[i] = entry.samples[i - 1];
              entry.samples[at] = {int8_t(dx), int8_t(dy), int8_t(dz), 0, weight};
              entry.count = std::min(entry.count + 1, _LProbeSampleEntry::kMaxSamples);
            }
        // Weights were dropped by the threshold and the sample limit, so the rest is scaled back
        // to 1 to keep a uniform shell's brightness unchanged.
        float sum = 0.0f;
        for (int32_t i = 0; i < entry.count; ++i) sum += entry.samples[i].weight;
        if (entry.count > 0)
          for (int32_t i = 0; i < entry.count; ++i) entry.samples[i].weight /= sum;
      }
}

// Estimates the share of the sphere each cell of shell s covers by counting how many directions of
// the set fall into it.
void _LProbeSubprobeTables::BuildShellSolidAngles(int32_t G, int32_t s)
{
  if (G != 9 && G != 10) return;
  float* grid = G == 9 ? oddWeights : evenWeights;
  // A single cell covers the whole sphere.
  if (s == 1) {
    if (G == 9) grid[Index(9, 4, 4, 4)] = 1.0f;
    return;
  }
  if (s < 2 || s > G) return;
  if (!KE_SAMPLE_ATTR::_HUSet::IsReady()) return;
  const int32_t h = G / 2, hs = s / 2;
  // Bounds of the shell inside the grid: G = 9 with s = 5 gives 2 .. 6, and G = 10 with s = 4
  // gives 3 .. 6.
  const int32_t lo = h - hs, hi = G == 9 ? h + hs : h + hs - 1;
  const float c = float(G) / 2.0f;
  const float scale = float(s) / 2.0f - 0.5f;
  const float share = 1.0f / 65535.0f;
  for (uint32_t k = 0; k < 65535; ++k) {
    // The table's own decoding, so every reader agrees on each direction's sign.
    float v[3];
    KE_SAMPLE_ATTR::_HUSet::DecodeSample(KE_SAMPLE_ATTR::_HUSet::sSamples[k], k, v);
    const float m = std::max(std::abs(v[0]), std::max(std::abs(v[1]), std::abs(v[2])));
    if (!(m > 0.0f)) continue;
    int32_t cell[3];
    // Dividing by the largest component moves the direction onto a cube, which is then scaled to
    // the shell. For G = 9 and s = 5 the scale is 2 and c is 4.5, so -1, 0 and 1 fall into cells
    // 2, 4 and 6. The clamp catches rounding at the faces.
    for (int a = 0; a < 3; ++a) cell[a] = std::clamp(int32_t(v[a] / m * scale + c), lo, hi);
    grid[Index(G, cell[0], cell[1], cell[2])] += share;
  }
}

void ReconstructSubprobeTexel(uint32_t* block, int32_t N, int32_t x, int32_t y, int32_t z)
{
  if (N != 7 && N != 8) return;
  _LProbeSubprobeTables::EnsureInit();
  const _LProbeSubprobeTables& t = _LProbeSubprobeTables::Get();
  const _LProbeSampleEntry& entry = (N == 7 ? t.odd : t.even)[Index(N, x, y, z)];
  Channels sum;
  for (int32_t i = 0; i < entry.count; ++i) {
    const _LProbeSample& s = entry.samples[i];
    // The stored offsets were checked against the block's bounds when the table was built, so no
    // test is needed here; the offsets fit just the texel they were built for.
    sum.Add(block[Index(N, x + s.dx, y + s.dy, z + s.dz)], s.weight);
  }
  // The samples come from the next shell out, so writing here does not disturb the input of other
  // texels in the same shell.
  block[Index(N, x, y, z)] = sum.Pack();
}

void ReconstructSpecSubprobes3(uint32_t* block)
{
  _LProbeSubprobeTables::EnsureInit();
  CentreFromInnerShell(block, 3, block, 3);
}

namespace {

// The shells of an N-probe from the outside in, by the sample tables, and the
// innermost one (size `inner`) by the table, the cosine rule or not at all.
void ReconstructShells(uint32_t* block, int32_t N, const int32_t* shells, int32_t shellCount, int32_t inner,
                       uint8_t noDiffuse, uint32_t step, uint8_t keepInner)
{
  _LProbeSubprobeTables::EnsureInit();
  for (int32_t k = 0; k < shellCount; ++k)
    for (int32_t z = 0; z < N; ++z)
      for (int32_t y = 0; y < N; ++y)
        for (int32_t x = 0; x < N; ++x)
          if (LProbeShellSize(N, x, y, z) == shells[k]) ReconstructSubprobeTexel(block, N, x, y, z);
  const int32_t last = N * N * N - 1;
  for (int32_t z = 0; z < N; ++z)
    for (int32_t y = 0; y < N; ++y)
      for (int32_t x = 0; x < N; ++x) {
        if (LProbeShellSize(N, x, y, z) != inner) continue;
        // Three outcomes for the innermost shell: the sample table when noDiffuse is 0, the cosine
        // rule when it is set, and the existing texels when keepInner is set as well.
        if (!noDiffuse) {
          ReconstructSubprobeTexel(block, N, x, y, z);
        } else if (!keepInner) {
          const int32_t i = Index(N, x, y, z);
          // ReconstructTexelMDR also writes the texel opposite, at last - i, so visiting the lower
          // half covers the shell. With step 1 the window is 3 + 2 = 5 for a 7-block and 2 + 2 = 4
          // for an 8-block.
          if (i < last - i) ReconstructTexelMDR(block, N, x, y, z, block, N, uint32_t(inner) + 2u * step);
        }
      }
}

} // namespace

void ReconstructSpecSubprobes7(uint32_t* block, uint8_t noDiffuse, uint32_t step, uint8_t keepInner)
{
  const int32_t shells[] = {5};
  ReconstructShells(block, 7, shells, 1, 3, noDiffuse, step, keepInner);
  // Must come last, since it averages the size 3 shell that the call above may just have
  // rewritten.
  CentreFromInnerShell(block, 7, block, 7);
}

void ReconstructSpecSubprobes8(uint32_t* block, uint8_t noDiffuse, uint32_t step, uint8_t keepInner)
{
  // Shell 4 samples shell 6, so this order matters; the inner 2-shell follows from shell 4.
  const int32_t shells[] = {6, 4};
  ReconstructShells(block, 8, shells, 2, 2, noDiffuse, step, keepInner);
}

// Gathers a window shell of src into one texel and its opposite, weighting each source texel by
// its solid angle and the cosine to the texel's direction. Returns false, with dst unchanged, for
// a pair of sizes it does not handle.
bool ReconstructTexelMDR(uint32_t* dst, int32_t D, int32_t x, int32_t y, int32_t z, const uint32_t* src, int32_t S,
                         uint32_t param)
{
  const bool pairKnown = ((D == 3 || D == 4) && (S == 3 || S == 4 || S == 7 || S == 8)) || (D == 7 && S == 7) ||
                         (D == 8 && S == 8);
  if (!pairKnown) return false;
  _LProbeSubprobeTables::EnsureInit();
  const _LProbeSubprobeTables& t = _LProbeSubprobeTables::Get();
  const bool oddS = (S & 1) != 0;
  // The centre has no direction to take a cosine with, so it gets a plain average.
  if ((D == 3 || D == 7) && S == D && x == (D - 1) / 2 && y == x && z == x) {
    CentreFromInnerShell(dst, D, src, S);
    return true;
  }
  // The source window: the shell of size w, param rounded to S's parity and capped at S.
  uint32_t w = param;
  // A param of 4 becomes 5 for S = 7, while for S = 3 it becomes 5 and is then capped at 3.
  if (oddS ? (w % 2 == 0) : (w % 2 == 1)) ++w;
  w = std::min(w, uint32_t(S));
  const int32_t h = int32_t(w / 2);
  int32_t lo, hi;
  if (oddS) {
    // For S = 7 and w = 5 this gives 1 .. 5; the even branch gives 2 .. 5 for S = 8 and w = 4.
    lo = (S - 1) / 2 - h;
    hi = (S - 1) / 2 + h;
  } else {
    lo = S / 2 - h;
    hi = S / 2 + h - 1;
  }
  lo = std::max(lo, 0);
  hi = std::min(hi, S - 1);
  const float* grid = oddS ? t.oddWeights : t.evenWeights;
  const int32_t G = oddS ? 9 : 10;
  // Lines the block's centre up with the grid's: 3 + 1 and 1 + 3 both give 4 for sizes 7 and 3,
  // and 3.5 + 1 and 1.5 + 3 give 4.5 for sizes 8 and 4.
  const int32_t gridOffset = (S == 3 || S == 4) ? 3 : 1;
  const float cS = float(S - 1) / 2.0f, cD = float(D - 1) / 2.0f;
  float n[3] = {float(x) - cD, float(y) - cD, float(z) - cD};
  // The tiny term keeps a texel at the exact centre from dividing by zero; its direction then
  // stays zero.
  const float nl = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]) + 1e-18f;
  for (float& v : n) v /= nl;
  Channels front, back;
  for (int32_t qz = lo; qz <= hi; ++qz)
    for (int32_t qy = lo; qy <= hi; ++qy)
      for (int32_t qx = lo; qx <= hi; ++qx) {
        const bool onBorder = qx == lo || qx == hi || qy == lo || qy == hi || qz == lo || qz == hi;
        if (!onBorder) continue;
        const float d[3] = {float(qx) - cS, float(qy) - cS, float(qz) - cS};
        const float dl = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        if (!(dl > 0.0f)) continue;
        const float cosine = (d[0] * n[0] + d[1] * n[1] + d[2] * n[2]) / dl;
        const float W = grid[Index(G, qx + gridOffset, qy + gridOffset, qz + gridOffset)];
        // The opposite texel looks along -n, where the cosine has the same size and the other
        // sign. The absolute value therefore serves both sums, and the sign picks the one that
        // receives the sample.
        const float weight = 2.0f * kPi * std::abs(cosine) * W;
        (cosine > 0.0f ? front : back).Add(src[Index(S, qx, qy, qz)], weight);
      }
  // Both results are stored after the gathering loop, so src and dst may be the same block.
  dst[Index(D, x, y, z)] = front.Pack();
  dst[Index(D, D - 1 - x, D - 1 - y, D - 1 - z)] = back.Pack();
  return true;
}

// Fills the shell of a diffuse block in opposite pairs and leaves its inner texels alone.
// Unsupported sizes return without writing.
void ReconstructDiffuseSubprobeMDR(uint32_t* dst, int32_t D, const uint32_t* src, int32_t S, uint32_t param)
{
  if (D != 3 && D != 4) return;
  if (S != 3 && S != 4 && S != 7 && S != 8) {
    static bool sWarned[2] = {false, false};
    // One flag per diffuse size, so sizes 3 and 4 can each warn once.
    if (!sWarned[D - 3]) {
      sWarned[D - 3] = true;
      Warn("Warning: ReconstructDiffuseSubprobeMDR called with a src_probe_res=", S, " which is not supported.\n");
    }
    return;
  }
  _LProbeSubprobeTables::EnsureInit();
  const int32_t last = D * D * D - 1;
  for (int32_t z = 0; z < D; ++z)
    for (int32_t y = 0; y < D; ++y)
      for (int32_t x = 0; x < D; ++x) {
        const bool shell = x == 0 || y == 0 || z == 0 || x == D - 1 || y == D - 1 || z == D - 1;
        const int32_t i = Index(D, x, y, z);
        // For D = 3 last is 26, so texel 0 also writes texel 26 and the pass ends at 12.
        if (shell && i < last - i) ReconstructTexelMDR(dst, D, x, y, z, src, S, param);
      }
}
