/*
 * Checks a changed voxel region against the stored geometry of one graph node. The region is
 * clipped to the node's cell grid, the R-atom state at time 0 is looked up with its sample chunks,
 * and the geometry elements are walked until one has a present texel over the first cell of the
 * range. GetVoxelFromRAtom runs these steps in that order and stops at the first that gives no
 * answer. What the walk finds reaches the caller only through the return code, the counters and
 * the debug drawing.
 */
#include "kmRendChangeDetector.h"
#include "kmRendKEVV.h"
#include "kmRendNodeGraph.h"
#include "kmRendCollision.h"
#include "kmRendGelm.h"
#include "kmRendStateData.h"
#include "kmRendVolumeVideo.h"

#include "Core/Log/Log.h"
#include "Database/Private/VoxelMaterials.h"
#include "km_t/TLogStream.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <cstring>
#include <string>

namespace KERendVolume {

// Stats keeps a pointer to the flag, so a change made through GetFlags takes effect at the next
// Print. The pointer leads into this very object, so a copied detector would still print by the
// old one's flag.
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
  // Efficiency is taken over the totals that survive ResetStats, while the other figures cover the
  // current pass. The divisor is at least 1, so an unused detector prints 0.0%; 3 negligible of 12
  // encountered gives 25.0%.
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
  // Up to level 6 a cell is one voxel; above that it doubles per level, so level 8 gives e = 2 and
  // a step of 4 voxels.
  const int32_t e = std::max(level - 6, 0);
  const int64_t step = int64_t(1) << e;
  const int32_t pos[3] = {node.x, node.y, node.z};
  for (int a = 0; a < 3; ++a) {
    // 64-bit: hostile regions span the whole i32 range.
    if (int64_t(region[3 + a]) - region[a] > 2 * step) return 1;
    const int64_t lo = std::max<int64_t>(region[a], pos[a]);
    const int64_t hi = std::min<int64_t>(region[3 + a], int64_t(pos[a]) + (int64_t(1) << level));
    if (hi <= lo) return 1;
    // The region's upper end is exclusive, so its last voxel is hi - 1. Being at most two steps
    // long is not enough: at step 4 the span 4 to 12 covers cells 1 and 2 and passes, while 5 to
    // 13 is just as long but touches cells 1, 2 and 3 and gets no verdict.
    const int64_t c0 = lo >> e, c1 = std::max(hi - 1, lo) >> e;
    if (c1 - c0 >= 2) return 1;
    cmin[a] = int32_t(c0 << e);
    cmax[a] = int32_t(c1 << e);
  }
  return 0;
}

int32_t RAtomChangeDetector::FindRAtomGeometry(const _RendKEVVGraphNode& node, const _RAtomStateRec*& state,
                                               std::vector<const uint8_t*>& samples) const
{
  state = nullptr;
  samples.clear();
  if (!ratomSource) return -1;
  const _RAtomTimelineMan& tls = ratomSource->timelines;
  const _RAtomPos pos(uint32_t(node.entityId), node.x, node.y, node.z, uint8_t(node.Sdp()), 0);
  const int32_t slot = tls.hash.Find(pos.x, pos.y, pos.z, pos.level);
  // A node without a stored timeline is an ordinary case: it returns 0 with state null, as does a
  // timeline without a state at time 0. The slot is checked against capacity and use before slots
  // is indexed.
  if (slot < 0 || uint32_t(slot) >= tls.capacity || !tls.IsUsed(uint32_t(slot))) return 0;
  const _RAtomTimeline& tl = tls.slots[slot];
  const int32_t s = tl.states ? FindStateAtTime(tl, 0) : -1;
  if (s < 0 || uint32_t(s) >= tl.count) return 0;
  const _RAtomStateRec& st = tl.states[s];
  // An empty state leaves here, before the null test below, so missing geometry data is an error
  // only for a state that claims segments or elements.
  if (TSegmHeader::Count(st.tsegm.header) < 1 && GeomHeader::GElmCount(st.geom.header) < 1) return 0;
  if (!st.geom.data) return -2;
  const uint32_t form = GeomHeader::Form(st.geom.header);
  if (form == 1 || form == 2) return -3;
  state = &st;
  const uint32_t count = TSegmHeader::Count(st.tsegm.header);
  // Entries start as null, so the early returns below and a list shorter than count leave null
  // chunks, which SampleGElm reports as not present. The vector keeps its full length because
  // TestCell treats an index beyond it as an error.
  samples.assign(count, nullptr);
  if (TSegmHeader::Form(st.tsegm.header) != 0) return 0;
  TSizedElmMan* man = TSegmElmMan(*ratomSource, st.tsegm);
  if (!man || uint64_t(man->elemSize) < TSegmHeader::ElmBytes(st.tsegm.header)) return 0;
  uint32_t k = 0;
  for (auto* t = static_cast<const _TSegmListElm*>(st.tsegm.data); t && k < count; t = t->next, ++k) {
    std::lock_guard<TSizedElmMan::Mutex> lock(man->mutex);
    // A handle outside the created range leaves its entry null, yet k still advances, so the
    // chunks after it stay at the position that tsegmIndex refers to.
    if (t->handle >= 0 && t->handle < man->numCreated) samples[k] = static_cast<const uint8_t*>(man->GetElm(t->handle));
  }
  return 0;
}

namespace {

// Row-vector transform: p * M, translation in the last row.
void Through(const float m[16], const float p[3], float out[3])
{
  for (int c = 0; c < 3; ++c) out[c] = p[0] * m[c] + p[1] * m[4 + c] + p[2] * m[8 + c] + m[12 + c];
}

// (u, v) of a cell on a plane axis and the compared coordinate's index.
struct PlaneAxes
{
  int u, v, n;
};
// Axis 0 lies in x and y and compares z, 1 lies in z and x and compares y, 2 lies in z and y and
// compares x. The order of u and v matters: u goes with size0 and tsegmX, v with size1 and tsegmY.
PlaneAxes AxesOf(int32_t axis)
{
  if (axis == 0) return {0, 1, 2};
  if (axis == 1) return {2, 0, 1};
  return {2, 1, 0};
}

CDReportLimiter gNotSerialized;

int64_t NowMs()
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(
           std::chrono::high_resolution_clock::now().time_since_epoch())
    .count();
}
std::mutex gNotSerializedMutex;

} // namespace

int32_t RAtomChangeDetector::TestCell(const _RendKEVVGraphNode& node, const _RAtomStateRec& state,
                                      const std::vector<const uint8_t*>& samples, const int32_t cell[3],
                                      int32_t lodIdx)
{
  const uint8_t* gh = state.geom.header;
  const uint32_t perChunk = GeomHeader::PerChunk(gh), gelmSize = GeomHeader::GElmSize(gh);
  TSizedElmMan* man = GChunkElmMan(*ratomSource, state.geom);
  // TestCell reads 8 bytes at k * gelmSize for each element, so a pool element must hold perChunk
  // of them. The product is formed in 64 bits so that large header values cannot wrap and pass the
  // test.
  if (!man || perChunk == 0 || (gelmSize != 8 && gelmSize != 16) ||
      uint64_t(man->elemSize) < uint64_t(perChunk) * gelmSize)
    return -4;
  const int32_t level = node.Sdp();
  const int32_t nodePos[3] = {node.x, node.y, node.z};
  const uint32_t format = state.tsegm.header[5];
  const uint32_t width = TSegmHeader::Width(state.tsegm.header);
  const size_t chunkBytes = TSegmHeader::ElmBytes(state.tsegm.header);
  const uint32_t edge = (width == 32 || width == 36) && TSegmHeader::Height(state.tsegm.header) == width ? width : 64;
  int64_t remaining = GeomHeader::GElmCount(gh);
  for (auto* c = static_cast<const _GChunkListElm*>(state.geom.data); c && remaining > 0; c = c->next) {
    const uint8_t* data = nullptr;
    {
      std::lock_guard<TSizedElmMan::Mutex> lock(man->mutex);
      if (c->handle >= 0 && c->handle < man->numCreated) data = static_cast<const uint8_t*>(man->GetElm(c->handle));
    }
    const uint32_t n = uint32_t(std::min<int64_t>(perChunk, remaining));
    remaining -= n;
    if (!data) return -4;
    for (uint32_t k = 0; k < n; ++k) {
      uint32_t words[2];
      std::memcpy(words, data + size_t(k) * gelmSize, 8);
      DecodedGElm g;
      DecodeGElm(g, words, 6, nodePos, uint32_t(level), int32_t(groupingMode));
      if (edge != 64) {
        // Texel codes were serialised for the state's own tsegm edge.
        const uint32_t code = (words[1] & 8191u) | ((words[1] >> 13) & 8191u) << 13;
        // The code counts texels row by row, then chunk by chunk. With edge 32, code 2083 = 2 *
        // 1024 + 1 * 32 + 3 gives x 3, y 1 in chunk 2.
        g.tsegmX = int32_t(code % edge);
        g.tsegmY = int32_t(code / edge % edge);
        g.tsegmIndex = int32_t(code / edge / edge);
      }
      if (g.tsegmIndex < 0 || size_t(g.tsegmIndex) >= samples.size()) {
        bool report;
        {
          std::lock_guard<std::mutex> lock(gNotSerializedMutex);
          report = gNotSerialized.Allow(NowMs(), 5000);
        }
        if (report) KE_LOG_ERROR("RAtomChangeDetector::GetVoxelFromGChunks: gelm is not serialized");
        return -4;
      }
      if (g.orientation > 2) continue;
      const PlaneAxes ax = AxesOf(g.orientation);
      const int32_t origin[3] = {g.x, g.y, g.z};
      const int32_t du = cell[ax.u] - origin[ax.u], dv = cell[ax.v] - origin[ax.v];
      if (cell[ax.n] != origin[ax.n] || du < 0 || du >= g.size0 || dv < 0 || dv >= g.size1) continue;
      const uint32_t tu = uint32_t(std::clamp(du, 0, std::max(g.size0 - 1, 0)) + g.tsegmX);
      const uint32_t tv = uint32_t(std::clamp(dv, 0, std::max(g.size1 - 1, 0)) + g.tsegmY);
      const GElmSample sample = SampleGElm(format, width, samples[size_t(g.tsegmIndex)], chunkBytes, tu, tv);
      // An absent texel is a hole in this element; a later element may still cover the cell.
      if (!sample.present) continue;
      if (debugDraw && mRenderer) {
        DebugDrawGElm(g, lodIdx);
        DebugDrawCell(node, g, cell, sample.colour);
      }
      return 0;
    }
  }
  // Running out of elements returns the same 0 as a hit, so the caller learns only that the state
  // could be read.
  return 0;
}

void RAtomChangeDetector::DebugDrawGElm(const DecodedGElm& g, int32_t lodIdx)
{
  GElmU3 world[4];
  _PtRendVertex::GetWorldCorners(g, world);
  float corners[4][3];
  for (int q = 0; q < 4; ++q) {
    // The corners wrap as u32; read back as signed they are the voxel positions.
    const float p[3] = {float(int32_t(world[q].x)), float(int32_t(world[q].y)), float(int32_t(world[q].z))};
    Through(transform, p, corners[q]);
  }
  static constexpr float kGreen[3] = {0, 1, 0};
  // GetWorldCorners gives the grid order: origin, +axis 0, +axis 1, +both.
  mRenderer->DebugDrawQuad(corners, true, 1.0f, kGreen, 180000);
  mRenderer->DebugDrawText(corners[0], fmt::format("LOD {}", lodIdx).c_str(), kGreen, 0, 180000, nullptr);
}

void RAtomChangeDetector::DebugDrawCell(const _RendKEVVGraphNode& node, const DecodedGElm& g, const int32_t cell[3],
                                        const float colour[3])
{
  const float step = std::ldexp(1.0f, std::max(node.Sdp() - 6, 0));
  const int32_t nodePos[3] = {node.x, node.y, node.z};
  float start[3];
  for (int a = 0; a < 3; ++a)
    start[a] = float(nodePos[a]) + (float(cell[a]) + float(g.normalPositive * g.normalAxis[a])) * step;
  float corners[4][3];
  for (int q = 0; q < 4; ++q) {
    float p[3];
    for (int a = 0; a < 3; ++a)
      p[a] = start[a] + ((q & 1) ? float(g.axis0[a]) * step : 0.0f) + ((q & 2) ? float(g.axis1[a]) * step : 0.0f);
    Through(transform, p, corners[q]);
  }
  mRenderer->DebugDrawQuad(corners, true, 1.0f, colour, 180000);
}

int32_t RAtomChangeDetector::GetVoxelFromRAtom(const _RendKEVVGraphNode& node, const int32_t region[6],
                                               bool& negligible)
{
  negligible = false;
  // A disabled detector and a source id of all ones both answer 0 with negligible false, which
  // reports the change as visible; a null source is an error instead.
  if (!enabled) return 0;
  if (!source) return -1;
  if (source->id == 0xFFFFFFFFu) return 0;
  if (source->count <= 0) return -2;

  const int32_t level = node.Sdp();
  const int32_t lodIdx = level - 6 - source->lodFirstLevel;
  // Counted before the clip, so the encountered figures include nodes whose region is then
  // rejected; fullyTestedRaCnt rises only when the steps below succeed.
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
  const _RAtomStateRec* state = nullptr;
  std::vector<const uint8_t*> samples;
  if (FindRAtomGeometry(node, state, samples) < 0) return -3;

  // The walk stops at the range's first cell, so one cell is tested, and whatever it
  // finds there the change shows: the verdict is never negligible.
  const uint32_t tested = 1;
  const bool verdict = false;
  if (state) {
    const int32_t e = std::max(level - 6, 0);
    const int32_t pos[3] = {node.x, node.y, node.z};
    int32_t cell[3];
    // cmin is in world voxels, while elements use cells inside the node: at level 8 with node x
    // 256, cmin 264 becomes (264 - 256) >> 2 = 2. The mask keeps the result in 0 to 63.
    for (int a = 0; a < 3; ++a) cell[a] = int32_t((int64_t(cmin[a]) - pos[a]) >> e) & 63;
    if (TestCell(node, *state, samples, cell, lodIdx) < 0) return -4;
  }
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
  // The top bits are repeated in the low ones so that the full range is reached: red 31 becomes
  // 248 | 7 = 255 and red 16 becomes 128 | 4 = 132.
  const uint32_t r = c >> 11 & 31, g = c >> 5 & 63, b = c & 31;
  return (r << 3 | r >> 2) | (g << 2 | g >> 4) << 8 | (b << 3 | b >> 2) << 16 | 0xFF000000u;
}

// Works on all four bytes, the opaque alpha included. The weights must add up to div, or a byte
// could exceed 255 and spill into the next one; 200 and 100 at weights 3 and 1 over 4 give 175.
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
    // Blocks cover 4 x 4 texels in 8 bytes: at width 64, texel (5, 9) is in block 1 + 16 * 2 = 33,
    // at byte 264.
    const uint64_t block = uint64_t(u >> 2) + uint64_t(width >> 2) * (v >> 2);
    if ((block + 1) * 8 > bytes) return out;
    uint64_t bits = 0;
    std::memcpy(&bits, chunk + block * 8, 8);
    const uint16_t e0 = uint16_t(bits), e1 = uint16_t(bits >> 16);
    const uint32_t c0 = Expand565(e0), c1 = Expand565(e1);
    // The order of the end colours selects the mode: e0 above e1 gives two blends at quarter
    // weights, otherwise entry 2 is the midpoint and entry 3 is 0, the absent texel.
    const uint32_t palette[4] = {c0, c1, e0 > e1 ? Blend(c0, c1, 3, 1, 4) : Blend(c0, c1, 1, 1, 2),
                                 e0 > e1 ? Blend(c0, c1, 1, 3, 4) : 0u};
    // Two bits per texel follow the end colours: texel (5, 9) has u & 3 = 1 and v & 3 = 1, so its
    // index starts at bit 32 + 8 + 2 = 42.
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
