#include "kmRendChangeDetector.h"
#include "kmRendKEVV.h"
#include "kmRendNodeGraph.h"

#include "Core/Log/Log.h"
#include "km_t/TLogStream.h"

#include <fmt/format.h>

#include <algorithm>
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

} // namespace KERendVolume
