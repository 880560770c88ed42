/*
 * Produces the texels of specular and diffuse light probes and gives back the probe references of
 * a segment. RaytraceLProbe sends one ray per shell texel through KmRaytraceRun and packs the
 * returned colours, ReconstructSpecLProbe works inward from that shell, and ReconstructDiffLProbe
 * derives a diffuse shell from a specular block. The stages have to run in that order, because
 * each reads texels the earlier one wrote. A texel holds three 10-bit channels above two low bits.
 */
#include "LProbeCompiler.h"

#include "LProbeSubprobes.h"

#include "km_t/TLogStream.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

bool SupportedRes(int32_t N) { return N == 3 || N == 4 || N == 7 || N == 8; }

// Once per process and operation, without colour.
void WarnOnce(bool& done, const char* text, int32_t value)
{
  if (done) return;
  done = true;
  gLog << text << value << "\n";
}

uint32_t Quantise(float v)
{
  if (!(v > 0.0f)) return 0; // a negative or NaN colour must not spill into the other channels
  // Rounds to nearest, so 0.5 gives 511.5 + 0.5 = 512. The cap is applied while the value is still
  // a float, because converting one too large for the integer type is undefined.
  const float q = std::trunc(v * 1023.0f + 0.5f);
  return q >= 1023.0f ? 1023u : uint32_t(q);
}

bool sWarnedTrace = false, sWarnedSpec = false, sWarnedDiff = false, sWarnedDarken = false;
int32_t sCleanupBudget = 0;

} // namespace

KmRaytraceRun::Fn& KmRaytraceRun::Installed()
{
  // A function-local static is set up on first use, so the tracer can assign its entry through the
  // returned reference during start-up.
  static Fn sFn = nullptr;
  return sFn;
}

int32_t KmRaytraceRun::Run(KmRayRecord* rays, int32_t count, const void* settings)
{
  if (count < 1 || count > kMaxRays || !rays) {
    static bool sReported = false;
    if (!sReported) {
      sReported = true;
      gLog << "Error: Raytrace started with " << count << " rays (must be within <1, " << kMaxRays
           << ">), job_size=" << kJobBytes << "B.. \n";
    }
    return -1;
  }
  Fn fn = Installed();
  if (!fn) return -1;
  return fn(rays, count, settings);
}

void SegmLFInfo::Reset()
{
  kind = 0;
  std::memset(cells, 0x80, sizeof cells);
  std::fill(std::begin(refs), std::end(refs), -1);
  std::memset(payload, 0, sizeof payload);
}

int32_t SegmLFInfo::RefCount(uint8_t kind)
{
  static constexpr int32_t kRefs[9] = {0, 8, 1, 8, 4, 4, 4, 8, 27};
  // An unknown kind yields 0, so CleanupSegmLFInfo visits none of that record's references and
  // just resets it.
  return kind < 9 ? kRefs[kind] : 0;
}

int32_t _LProbeCompiler::RaytraceLProbe(const int32_t centre[3], uint32_t level, uint32_t* block, int32_t N,
                                        uint32_t, const int32_t*, const void* settings)
{
  if (!SupportedRes(N)) {
    WarnOnce(sWarnedTrace, "Warning: _LProbeCompiler::RaytraceLProbe: Cannot raytrace LP with spec_lprobe_res=", N);
    return -1;
  }
  if (!block || !centre) return -1;
  // Level 6 gives a span of 64, so an 8-block has cells of 8 and a half of 32. The cap keeps a
  // huge unsigned level from turning negative in the cast to int.
  const double span = std::ldexp(1.0, int(std::min(level, 60u)));
  const double cell = span / N, half = span / 2.0;
  const double c = (N - 1) / 2.0;
  const double floorY = 4.0 * std::ldexp(1.0, int(std::min(level, 60u)) - 6);
  std::vector<KmRayRecord> rays;
  std::vector<int32_t> texels;
  // Reserves for the full cube although just the shell is traced: an 8-block sends 512 - 216 = 296
  // rays, well below kMaxRays.
  rays.reserve(size_t(N * N * N));
  for (int32_t z = 0; z < N; ++z)
    for (int32_t y = 0; y < N; ++y)
      for (int32_t x = 0; x < N; ++x) {
        if (x != 0 && y != 0 && z != 0 && x != N - 1 && y != N - 1 && z != N - 1) continue;
        // The ray starts a tenth of the way from the centre to the texel. A shell texel never
        // coincides with the centre, so len is above 0.
        const double off[3] = {(x - c) * cell * 0.1, (y - c) * cell * 0.1, (z - c) * cell * 0.1};
        const double len = std::sqrt(off[0] * off[0] + off[1] * off[1] + off[2] * off[2]);
        KmRayRecord r;
        // Origin and direction must both be set before the floor step, which reads their y values.
        // At level 6, with origin y 0 and direction y -1, the point at half a block is -32, the
        // floor is 4, and the origin rises by 36.
        for (int a = 0; a < 3; ++a) {
          r.v[3 + a] = float(off[a] / len);
          r.v[a] = float(centre[a] + off[a]);
        }
        // The point half a block along the ray stays above the floor.
        r.v[1] += float(std::max(0.0, floorY - (double(r.v[1]) + double(r.v[4]) * half)));
        r.v[6] = 327680.0f;
        r.v[7] = float(half);
        rays.push_back(r);
        // Skipped inner texels make ray numbers and block indices diverge, so the target index is
        // kept beside the ray.
        texels.push_back((z * N + y) * N + x);
      }
  if (KmRaytraceRun::Run(rays.data(), int32_t(rays.size()), settings) != 0) return -1;
  for (size_t i = 0; i < rays.size(); ++i) {
    const float* v = rays[i].v;
    block[texels[i]] = Quantise(v[0]) << 22 | Quantise(v[1]) << 12 | Quantise(v[2]) << 2;
  }
  return 0;
}

void _LProbeCompiler::ReconstructSpecLProbe(uint32_t* block, int32_t N, uint8_t noDiffuse, uint32_t,
                                            const int32_t*, uint32_t, uint8_t keepInner)
{
  switch (N) {
  case 3: ReconstructSpecSubprobes3(block); break;
  case 4: break; // no sample table for size 4: the inner 2^3 texels stay as they are
  case 7: ReconstructSpecSubprobes7(block, noDiffuse, 1, keepInner); break;
  case 8: ReconstructSpecSubprobes8(block, noDiffuse, 1, keepInner); break;
  default:
    WarnOnce(sWarnedSpec,
             "Warning: _LProbeCompiler::ReconstructSpecLProbe: Cannot reconstruct spec LP with spec_lprobe_res=", N);
  }
}

void _LProbeCompiler::ReconstructDiffLProbe(uint32_t* dst, int32_t D, const uint32_t* src, int32_t S, uint32_t,
                                            const int32_t*, uint32_t)
{
  switch (D) {
  // The last argument is the source window before ReconstructTexelMDR fits it to the source: 4
  // becomes 5 for a 7-block and stays 4 for an 8-block.
  case 3: ReconstructDiffuseSubprobeMDR(dst, 3, src, S, 4); break;
  case 4: ReconstructDiffuseSubprobeMDR(dst, 4, src, S, 5); break;
  default:
    WarnOnce(sWarnedDiff,
             "Warning: _LProbeCompiler::ReconstructDiffLProbe: Cannot reconstruct diff LP with diff_lprobe_res=", D);
  }
}

void _LProbeCompiler::DarkenSpecLProbeBottom(uint32_t* block, int32_t N, float lightness, float exponent)
{
  if (!SupportedRes(N)) {
    WarnOnce(sWarnedDarken,
             "Warning: _LProbeCompiler::DarkenSpecLProbeBottom: Cannot darken spec LP with specLProbeRes=", N);
    return;
  }
  const float c = float(N - 1) / 2.0f;
  const float halfPi = 1.57079632679489662f;
  auto darken = [&](uint32_t& w, float f) {
    auto ch = [&](uint32_t v) {
      const float q = std::trunc(float(v) / 1023.0f * f * 1023.0f + 0.5f);
      return q <= 0.0f ? 0u : q >= 1023.0f ? 1023u : uint32_t(q);
    };
    w = ch((w >> 22) & 1023u) << 22 | ch((w >> 12) & 1023u) << 12 | ch((w >> 2) & 1023u) << 2 | (w & 3u);
  };
  for (int32_t z = 0; z < N; ++z)
    for (int32_t y = 0; y < N / 2; ++y) {
      // Rows with y or z on the border lie wholly in the shell; other rows have shell texels at
      // their two ends. For odd N the middle layer is left out by N / 2, its direction being
      // level.
      const bool border = y == 0 || z == 0 || z == N - 1;
      for (int32_t x = 0; x < N; ++x) {
        if (!border && x != 0 && x != N - 1) continue;
        // dirY: the y of the texel's unit direction from the block centre.
        const float dx = float(x) - c, dy = float(y) - c, dz = float(z) - c;
        const float dirY = dy / std::sqrt(dx * dx + dy * dy + dz * dz);
        if (!(dirY < 0.0f)) continue;
        // t rises from 0 at the horizon toward 1 straight down. The factor 0.98 keeps rounding
        // from pushing asin out of its domain; looking straight down with exponent 1, t is about
        // 0.87, so a lightness of 0 leaves about 13 percent.
        const float t = std::pow(std::asin(0.98f * -dirY) / halfPi, exponent);
        darken(block[(z * N + y) * N + x], t * lightness + (1.0f - t));
      }
    }
}

void _LProbeCompiler::CleanupSegmLFInfo(_LProbeInstanceTable& table, SegmLFInfo& info)
{
  const int32_t n = SegmLFInfo::RefCount(info.kind);
  for (int32_t i = 0; i < n; ++i) {
    const int32_t ref = info.refs[i];
    if (ref == -1) continue;
    // A count already at 0 is a double release: wrapping it would keep the
    // instance referenced for ever, so it stays 0 and counts as a failure.
    if (ref >= 0 && ref < table.count && table.instances && table.instances[ref].refCount > 0) {
      --table.instances[ref].refCount;
      continue;
    }
    // The budget starts at 0, so the first failure logs at once. It is shared by all calls, not
    // kept per table.
    if (--sCleanupBudget <= 0) {
      sCleanupBudget = 100;
      gLog.SetAttr(KM_ATTR_RED) << "Error: _LProbeCompiler::CleanupSegmLFInfo: Failed \n";
      gLog.SetAttr(KM_ATTR_GREY);
    }
  }
  // With kind 0 and the references at -1, a second cleanup of the same record releases nothing.
  info.Reset();
}
