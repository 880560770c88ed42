#include "kmRendChangeDetector.h"
#include "kmRendKEVV.h"
#include "kmRendNodeGraph.h"

#include "Core/Log/Log.h"
#include "Database/Private/VoxelMaterials.h"
#include "km_t/TLogStream.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace KERendVolume {

RAtomChangeDetector::RAtomChangeDetector() { stats.printStats = &printStats; }

int32_t RAtomChangeDetector::BindEntity(const _Entity*) { return -1; }

void RAtomChangeDetector::ResetStats(uint32_t mode, bool print)
{
  stats.encounteredRaCnt = 0;
  stats.fullyTestedRaCnt = 0;
  stats.testedVoxelCnt = 0;
  stats.negligibleRaCnt = 0;
  stats.testedVoxelCntNegligible = 0;
  stats.minEncounteredLodIdx = stats.minNegligibleLodIdx = 1000;
  stats.maxEncounteredLodIdx = stats.maxNegligibleLodIdx = -1;
  groupingMode = mode;
  printStats = print ? 1 : 0;
}

void RAtomChangeDetector::Stats::Print() const
{
  if (!printStats || !*printStats) return;
  const float efficiency =
      float(100.0 * double(negligibleRaTotal) / double(std::max<uint64_t>(encounteredRaTotal, 1)));
  const std::string lines[2] = {
      fmt::format("Stats 1: totalEfficiency {:.1f}%, negligibleRaCnt {}, min/maxNegligibleLodIdx ({},{}), "
                  "avgTestedVoxelCntPerNegligibleRa {:.1f}",
                  efficiency, negligibleRaCnt, minNegligibleLodIdx, maxNegligibleLodIdx,
                  float(testedVoxelCntNegligible) / float(std::max<uint32_t>(negligibleRaCnt, 1))),
      fmt::format("Stats 2: fullyTestedRaCnt {}, avgTestedVoxelCntPerRa {:.1f}, encounteredRaCnt {}, "
                  "min/maxEncounteredLodIdx ({},{})",
                  fullyTestedRaCnt, float(testedVoxelCnt) / float(std::max<uint32_t>(fullyTestedRaCnt, 1)),
                  encounteredRaCnt, minEncounteredLodIdx, maxEncounteredLodIdx)};
  // The logger and the engine's text log both carry the renderer's printouts.
  for (const std::string& line : lines) {
    KE_LOG_INFO("{}", line);
    gLog << (line + "\n").c_str();
  }
}

int32_t RAtomChangeDetector::ClipRegionToNode(const _RendKEVVGraphNode& node, const int32_t region[6],
                                              int32_t cmin[3], int32_t cmax[3]) const
{
  const int32_t level = node.Sdp();
  const int32_t e = std::max(level - 6, 0);
  const int64_t step = int64_t(1) << e;
  const int32_t pos[3] = {node.x, node.y, node.z};
  for (int a = 0; a < 3; ++a) {
    // 64-bit: hostile regions span the whole i32 range.
    if (int64_t(region[3 + a]) - region[a] > 2 * step) return 1;
    const int64_t lo = std::max<int64_t>(region[a], pos[a]);
    const int64_t hi = std::min<int64_t>(region[3 + a], int64_t(pos[a]) + (int64_t(1) << level));
    if (hi <= lo) return 1;
    const int64_t c0 = lo >> e, c1 = std::max(hi - 1, lo) >> e;
    if (c1 - c0 >= 2) return 1;
    cmin[a] = int32_t(c0 << e);
    cmax[a] = int32_t(c1 << e);
  }
  return 0;
}

int32_t RAtomChangeDetector::FindRAtomGeometry(const _RendKEVVGraphNode&, bool& hasState) const
{
  hasState = false;
  if (!ratomSource) return -1;
  // Nothing binds a stream record, so no state is ever found and the node
  // stays invalidated.
  return 0;
}

int32_t RAtomChangeDetector::GetVoxelFromRAtom(const _RendKEVVGraphNode& node, const int32_t region[6],
                                               bool& negligible)
{
  negligible = false;
  if (!enabled) return 0;
  if (!source) return -1;
  if (source->id == 0xFFFFFFFFu) return 0;
  if (source->count <= 0) return -2;

  const int32_t level = node.Sdp();
  const int32_t lodIdx = level - 6 - source->lodFirstLevel;
  ++stats.encounteredRaCnt;
  ++stats.encounteredRaTotal;
  stats.minEncounteredLodIdx = std::min(stats.minEncounteredLodIdx, lodIdx);
  stats.maxEncounteredLodIdx = std::max(stats.maxEncounteredLodIdx, lodIdx);

  if (debugDraw && mRenderer) {
    _KEVVRenderer::CenteredBox box{};
    for (int a = 0; a < 3; ++a) {
      box.centre[a] = float((int64_t(region[a]) + region[3 + a]) / 2);
      box.halfSize[a] = float(double(int64_t(region[3 + a]) - region[a]) * 0.5);
    }
    box.transform = transform;
    const float blue[3] = {0, 0, 1};
    mRenderer->DebugDrawCenteredBox(box, 1.0f, blue, 180000);
  }

  int32_t cmin[3], cmax[3];
  if (ClipRegionToNode(node, region, cmin, cmax) != 0) return 0;
  bool hasState = false;
  if (FindRAtomGeometry(node, hasState) < 0) return -3;

  // The walk stops at the range's first cell, so one cell is tested; with no
  // state found that cell shows the change.
  const uint32_t tested = 1;
  const bool verdict = false;
  ++stats.fullyTestedRaCnt;
  stats.testedVoxelCnt += tested;
  if (verdict) {
    ++stats.negligibleRaCnt;
    ++stats.negligibleRaTotal;
    stats.minNegligibleLodIdx = std::min(stats.minNegligibleLodIdx, lodIdx);
    stats.maxNegligibleLodIdx = std::max(stats.maxNegligibleLodIdx, lodIdx);
    stats.testedVoxelCntNegligible += tested;
  }
  negligible = verdict;
  return 0;
}

namespace {

void ColourOfWord(uint32_t word, float out[3])
{
  out[0] = float(word & 0xFF) / 255.0f;
  out[1] = float(word & 0xFF00) / 65280.0f;
  out[2] = float(word & 0xFF0000) / 16711680.0f;
}

// RGB565 to a packed word (r low), opaque so that a black end colour stays present.
uint32_t Expand565(uint16_t c)
{
  const uint32_t r = c >> 11 & 31, g = c >> 5 & 63, b = c & 31;
  return (r << 3 | r >> 2) | (g << 2 | g >> 4) << 8 | (b << 3 | b >> 2) << 16 | 0xFF000000u;
}

uint32_t Blend(uint32_t a, uint32_t b, uint32_t wa, uint32_t wb, uint32_t div)
{
  uint32_t out = 0;
  for (int s = 0; s < 32; s += 8) out |= ((((a >> s) & 0xFF) * wa + ((b >> s) & 0xFF) * wb) / div) << s;
  return out;
}

} // namespace

RAtomChangeDetector::GElmSample RAtomChangeDetector::SampleGElm(uint32_t format, uint32_t width,
                                                                const uint8_t* chunk, size_t bytes, uint32_t u,
                                                                uint32_t v)
{
  GElmSample out;
  out.format = format;
  if (!chunk) return out;
  const auto word = [&](uint64_t index, uint32_t& w) {
    if ((index + 1) * 4 > bytes) return false;
    std::memcpy(&w, chunk + index * 4, 4);
    return true;
  };
  uint32_t w = 0;
  switch (format) {
  case 0:
    if (!word(uint64_t(u) + uint64_t(v) * width, w) || w == 0) return out;
    out.present = true;
    ColourOfWord(w, out.colour);
    return out;
  case 1: {
    if (!word(uint64_t(u) + uint64_t(v) * width, w) || w == 0) return out;
    KE_VOLUME_MAT::DecodedMaterial m{};
    KE_VOLUME_MAT::DecodeMaterialWord(m, w);
    out.present = true;
    if (m.paletteIndex < 0) {
      std::copy(m.secondColour, m.secondColour + 3, out.colour); // a colour word carries its colour here
    } else {
      out.material = int32_t(uint32_t(m.paletteIndex) & ~15u);
    }
    return out;
  }
  case 2: {
    const uint64_t block = uint64_t(u >> 2) + uint64_t(width >> 2) * (v >> 2);
    if ((block + 1) * 8 > bytes) return out;
    uint64_t bits = 0;
    std::memcpy(&bits, chunk + block * 8, 8);
    const uint16_t e0 = uint16_t(bits), e1 = uint16_t(bits >> 16);
    const uint32_t c0 = Expand565(e0), c1 = Expand565(e1);
    const uint32_t palette[4] = {c0, c1, e0 > e1 ? Blend(c0, c1, 3, 1, 4) : Blend(c0, c1, 1, 1, 2),
                                 e0 > e1 ? Blend(c0, c1, 1, 3, 4) : 0u};
    const uint32_t entry = palette[bits >> (32 + 8 * (v & 3) + 2 * (u & 3)) & 3];
    if (entry == 0) return out;
    out.present = true;
    ColourOfWord(entry, out.colour);
    return out;
  }
  default:
    return out;
  }
}

} // namespace KERendVolume
