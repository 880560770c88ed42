// The entity root grid: 8 x 8 x 8 root nodes of edge 2^rootSdp, placed around
// the whole data when it fits, else around the first active camera. Slots are
// addressed by cell coordinates modulo 8, so a grid moving by one cell
// rebuilds only the entering plane of 64 slots.
#include "kmRendKEVV.h"

#include "kmRendLog.h"

#include "Database/Private/LayerManager.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>

namespace KERendVolume {

using namespace detail;

namespace {

// Root cells past 2^28 would put the grid's corners outside i32.
constexpr int32_t kMaxRootSdp = 28;

// Cell corners can pass the int32_t range: with an edge of 2^28, cell 8 starts at 2^31 and is held
// at INT_MAX here.
int32_t SatI32(int64_t v) { return int32_t(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

std::string Metres(const KmAabbI& b, double scale)
{
  char text[256];
  std::snprintf(text, sizeof text, "%.2f,%.2f,%.2f..%.2f,%.2f,%.2f", b.min[0] * scale, b.min[1] * scale,
                b.min[2] * scale, b.max[0] * scale, b.max[1] * scale, b.max[2] * scale);
  return text;
}

int64_t SteadyMs()
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

} // namespace

// Releases the old roots, fixes the root size and fills all 512 slots before
// UpdateEntityRootPosByPoint places them. If an allocation fails, the roots made so far are
// released and nothing is placed.
void _KEVVRenderer::_PrepareRoot(_Entity& e, const int32_t point[3], uint32_t hint)
{
  _ReleaseEntityRoots(e);
  // The hint 0xFFFFFFFF means none and selects rootSdpMax. Capping at INT32_MAX first keeps a huge
  // hint from turning negative: 0x80000000 ends as 28, not 0.
  const int32_t wanted = hint != 0xFFFFFFFFu ? int32_t(std::min<uint32_t>(hint, INT32_MAX)) : rootSdpMax;
  e.mRootSdp = uint8_t(std::clamp(wanted, 0, kMaxRootSdp));
  if (hint != 0xFFFFFFFFu)
    KM_REND_LOG(Info, "_PrepareRoot: Preparing root of entity #{} based on root node SDP hint={}", e.mId, hint);
  else
    KM_REND_LOG(Info, "_PrepareRoot: Preparing root of entity #{} with default root node SDP=", e.mId);
  e.mPreparedAabb = KmAabbI::Empty();
  for (int32_t i = 0; i < 512; ++i) {
    _RendKEVVGraphNode* root = _AllocRootNode(e, i);
    if (!root) {
      _ReleaseEntityRoots(e);
      return;
    }
    // A corner that matches no cell of an ordinary placement, so the call below replaces these
    // nodes with placed ones.
    root->x = root->y = root->z = INT_MIN;
    e.mRoots[i].box = {{INT_MIN, INT_MIN, INT_MIN}, {INT_MIN, INT_MIN, INT_MIN}};
  }
  ++stats.rootsPrepared;
  UpdateEntityRootPosByPoint(e, point, false);
}

// Centres the grid near p and rebuilds the slots whose cell changed. With expectStable true, a
// change to a placed grid is warned about and freezeRoots holds the grid still; with false it
// moves even while freezeRoots is set.
void _KEVVRenderer::UpdateEntityRootPosByPoint(_Entity& e, const int32_t p[3], bool expectStable)
{
  static bool sLogged = false;
  static int64_t sLogMs = 0;

  const bool wasPlaced = expectStable && e.mRootPrepared;
  if (freezeRoots && wasPlaced) {
    ++stats.rootsSkipped;
    return;
  }
  ++stats.rootPosCalls;
  const KmAabbI before = e.mPreparedAabb;
  e.mPreparedAabb = KmAabbI::Empty();
  const int32_t sdp = e.mRootSdp;
  const int64_t s = int64_t(1) << sdp, h = s >> 1;
  int64_t c[3];
  // Rounds to the nearest cell corner, the middle of the new grid. With sdp 13 and p = 5000, (5000
  // + 4096) >> 13 is 1, so cells -3 to 4 are covered, from -24576 up to 40960.
  for (int a = 0; a < 3; ++a) c[a] = (int64_t(p[a]) + h) >> sdp;
  bool changed = false;
  for (int32_t i = 0; i < 512; ++i) {
    const int64_t cell[3] = {c[0] + (i & 7) - 4, c[1] + ((i >> 3) & 7) - 4, c[2] + (i >> 6) - 4};
    int32_t m[3], mx[3];
    for (int a = 0; a < 3; ++a) {
      m[a] = SatI32(cell[a] * s);
      mx[a] = SatI32(cell[a] * s + s);
      e.mPreparedAabb.min[a] = std::min(e.mPreparedAabb.min[a], m[a]);
      e.mPreparedAabb.max[a] = std::max(e.mPreparedAabb.max[a], mx[a]);
    }
    // Eight neighbouring cells have eight different remainders, so no two share a slot, and the
    // mask suits negative cells too: -3 & 7 is 5. When cells -3 to 4 become -2 to 5, only slot 5
    // changes hands.
    const int32_t j = int32_t(((cell[2] & 7) << 6) | ((cell[1] & 7) << 3) | (cell[0] & 7));
    _RootSlot& slot = e.mRoots[j];
    // Only the lower corner is compared, so the root size must not change under a placed grid;
    // _PrepareRoot resets the boxes when it sets one.
    if (slot.box.min[0] == m[0] && slot.box.min[1] == m[1] && slot.box.min[2] == m[2] && slot.node) continue;
    if (auto* old = static_cast<_RendKEVVGraphNode*>(slot.node)) _CleanupNode(old, true, false, j);
    changed = true;
    _RendKEVVGraphNode* root = _AllocRootNode(e, j);
    // Without a node the slot keeps an empty box, so the next move covering
    // the cell tries again.
    if (!root) continue;
    root->x = m[0], root->y = m[1], root->z = m[2];
    slot.box = {{m[0], m[1], m[2]}, {mx[0], mx[1], mx[2]}};
  }
  e.mRootPrepared = 1;
  if (changed) ++stats.rootsUpdated;
  const bool boxChanged = !(before == e.mPreparedAabb);
  if (wasPlaced && (boxChanged || changed)) {
    const int64_t now = SteadyMs();
    if (!sLogged || now - sLogMs >= 1000) {
      sLogged = true;
      sLogMs = now;
      Warning("UpdateEntityRootPosByPoint: inconsistency found in entity #" + std::to_string(e.mId) + " (root aabb " +
              (boxChanged ? "" : "NOT") + " changed)\n");
    }
  }
}

// Data that fits into eight cells per axis is covered whole and cameras play no part; larger or
// unknown data makes the grid follow a camera, whose movement is expected and so not warned about.
void _KEVVRenderer::Prerender(_Entity& e, const KmAabbI& camerasBox)
{
  static int32_t sCountdown = 2000;

  const int32_t sdp = e.mRootSdp;
  const int64_t s = int64_t(1) << sdp;
  const KmAabbI box = GetEntityAabb(e.mId, true, true);
  if (!box.IsEmpty()) {
    int64_t lo[3], hi[3], largest = 0;
    for (int a = 0; a < 3; ++a) {
      lo[a] = (int64_t(box.min[a]) >> sdp) << sdp;
      hi[a] = ((int64_t(box.max[a]) - 1 + s) >> sdp) << sdp;
      largest = std::max(largest, hi[a] - lo[a]);
    }
    // An odd span fits too: seven cells from 0 have their centre at 3.5 edges, which
    // UpdateEntityRootPosByPoint rounds to 4, giving cells 0 to 7.
    if (largest <= 8 * s) {
      const int32_t centre[3] = {SatI32((lo[0] + hi[0]) >> 1), SatI32((lo[1] + hi[1]) >> 1),
                                 SatI32((lo[2] + hi[2]) >> 1)};
      UpdateEntityRootPosByPoint(e, centre, true);
      return;
    }
  }
  // The lowest active camera with a view this frame.
  for (uint64_t m = activeClientMask; m; m &= m - 1)
    if (const EntityCameraRecord& cam = mEntityCameras[__builtin_ctzll(m)]; cam.valid) {
      UpdateEntityRootPosByPoint(e, cam.pos, false);
      break;
    }
  // No active camera, no hot volume: the empty box (min INT_MAX, max INT_MIN) would fail the
  // test below and warn every 2000th frame about a volume that does not exist.
  if (camerasBox.IsEmpty()) return;
  const KmAabbI& r = e.mPreparedAabb;
  bool inside = true;
  for (int a = 0; a < 3; ++a)
    inside = inside && camerasBox.min[a] >= r.min[a] && camerasBox.min[a] < r.max[a] &&
             camerasBox.max[a] >= r.min[a] && camerasBox.max[a] < r.max[a];
  // The counter runs down only on calls that fail the test and is shared by all entities, so the
  // first warning comes on the 2000th failure.
  if (inside || --sCountdown > 0) return;
  sCountdown = 2000;
  const double m = 0.00012207031;
  Warning("Warning: _KEVVRenderer::Prerender: Hot volume extends beyond volume covered by root nodes!\n");
  Plain("         root_aabb_dc_m=" + Metres(r, m) + "\n");
  Plain("         all_cam_pos_aabb_wc=" + Metres(camerasBox, 1.0) + "\n");
  Plain("         all_cam_pos_aabb_wc[m]=" + Metres(camerasBox, m) + "\n");
}

// Works in three steps: safe follows from the box's extent but is at least range[1] + 1, better
// tries one size smaller, and optimal caps that at rootSdpMax. If the cap leaves the box wider
// than the grid, Prerender follows a camera. Returns -1 for an invalid box.
int32_t _KEVVRenderer::CalculateOptimalVVEntityRootNodeSdp(const KmAabbI& box, const int32_t range[2], bool log) const
{
  if (box.min[0] > box.max[0]) {
    if (log) {
      Warning("Warning: CalculateOptimalVVEntityRootNodeSdp: Cannot calculate optimal entity root node size because "
              "AABB is not valid\n");
      KM_REND_LOG(Warn, "Warning: CalculateOptimalVVEntityRootNodeSdp: Cannot calculate optimal entity root node size "
                        "because AABB is not known");
    }
    return -1;
  }
  const int32_t lo = range[0], hi = range[1];
  int64_t g = 0;
  for (int a = 0; a < 3; ++a) g = std::max(g, int64_t(box.max[a]) - int64_t(box.min[a]));
  int64_t r = 0;
  // A box under 8 units keeps r = 0; the mask -q is then 0, the rounded extent 0, and safe falls
  // back to hi + 1.
  if (g / 8 > 0) {
    r = 1;
    while (r < g / 8) r <<= 1;
  }
  auto roundedExtent = [&](int64_t q) {
    int64_t e = 0;
    for (int a = 0; a < 3; ++a) e = std::max(e, ((int64_t(box.max[a]) + q - 1) & -q) - (int64_t(box.min[a]) & -q));
    return e;
  };
  const int64_t e = roundedExtent(r);
  // Doubling before the floored logarithm gives 2^k above e / 8. A box from 0 to 64000 on each
  // axis has r = 8192, e = 65536, t = 16384 and k = 14.
  const int64_t t = 2 * (e / 8);
  int32_t k = -1;
  for (int64_t v = t; v > 0; v >>= 1) ++k;
  const int32_t safe = std::max(k, hi + 1);
  int32_t better = safe;
  if (safe > hi + 1 && safe - 1 < 62) {
    const int64_t q = int64_t(1) << (safe - 1);
    // The smaller size is taken if the box, widened to whole cells, spans at most eight. With hi =
    // 10 the box above gives 65536 / 8192 = 8, so better is 13; one reaching 66000 needs 9 cells
    // and keeps 14.
    if (roundedExtent(q) / q < 9) better = safe - 1;
  }
  const int32_t optimal = std::min(rootSdpMax, better);
  if (log) {
    Plain("CalculateOptimalVVEntityRootNodeSdp: Optimal entity root node calculated based on AABB as follows:\n");
    // The logged mSDP values are relative to one metre: 2^13 = 8192 internal units, so SDP 13
    // prints as 0.
    Plain("    in: geomSize=" + std::to_string(g) + " RAST-mSDP-range=" + std::to_string(lo - 13) + ".." +
          std::to_string(hi - 13) + " root-mSDP-hints=" + std::to_string(rootSdpMin - 13) + ".." +
          std::to_string(rootSdpMax - 13) + "\n");
    Plain("   out: safe->better->optimal mSDP: " + std::to_string(safe - 13) + " -> " + std::to_string(better - 13) +
          " -> " + std::to_string(optimal - 13) + "\n");
    KM_REND_LOG(Info,
                "CalculateOptimalVVEntityRootNodeSdp: Optimal entity root node calculated based on AABB as "
                "follows:\n    in: geomSize={} RAST-mSDP-range={}..{} root-mSDP-hints={}..{}\n   out: "
                "safe->better->optimal mSDP: {} -> {} -> {}",
                g, lo - 13, hi - 13, rootSdpMin - 13, rootSdpMax - 13, safe - 13, better - 13, optimal - 13);
  }
  return optimal;
}

// A summary passed as info takes precedence over the one stored in the source. Its metre-based
// range is shifted by 13 to match the box's internal units.
int32_t _KEVVRenderer::CalculateOptimalVVEntityRootNodeSdp(int32_t sourceId, const StreamInfo::Summary* info) const
{
  const _Source* s = GetSource(sourceId);
  if (!s) {
    Error("Error: _KEVVRenderer::CalculateOptimalVVEntityRootNodeSdp: Invalid source_id == " +
          std::to_string(sourceId) + "\n");
    return -1;
  }
  const StreamInfo::Summary& si = info ? *info : s->sourceInfo;
  Plain("CalculateOptimalVVEntityRootNodeSdp: Calculating optimal entity root node size for stream entity (source #" +
        std::to_string(sourceId) + ", coder #" + std::to_string(s->rAtomStreamId) + ") ...\n");
  KM_REND_LOG(Info,
              "CalculateOptimalVVEntityRootNodeSdp: Calculating optimal entity root node size for stream entity "
              "(source #{}, coder #{}) ...",
              sourceId, s->rAtomStreamId);
  const KmAabbI box{{si.aabb[0], si.aabb[1], si.aabb[2]}, {si.aabb[3], si.aabb[4], si.aabb[5]}};
  const int32_t range[2] = {si.mSdpMin + 13, si.mSdpMax + 13};
  return CalculateOptimalVVEntityRootNodeSdp(box, range, true);
}

// The size follows from the layer's LOD level alone, one above the v + 4 data node: level 9 gives
// 14, an edge of 16384 units. The box only feeds the log. Returns -1 if the layer or the LOD is
// missing.
int32_t _KEVVRenderer::CalculateOptimalAtlasEntityRootNodeSdp(const ke::database::ILayer* layer,
                                                              const uint8_t element[4], const KmAabbI& box,
                                                              bool log) const
{
  const int32_t lodIndex = int32_t(element[2]) - 4;
  const ke::database::LayerLod* lod = layer && lodIndex >= 0 ? layer->GetLod(uint32_t(lodIndex)) : nullptr;
  if (!lod) {
    Error("Error: _KEVVRenderer::CalculateOptimalAtlasEntityRootNodeSdp: the layer has no LOD " +
          std::to_string(lodIndex) + "\n");
    return -1;
  }
  const int32_t v = int32_t(lod->GetLevel());
  if (log) {
    std::string size = "invalid";
    if (!box.IsEmpty()) {
      char t[128];
      const double m = 0.00012207031;
      std::snprintf(t, sizeof t, "(%.2f,%.2f,%.2f)", (double(box.max[0]) - box.min[0]) * m,
                    (double(box.max[1]) - box.min[1]) * m, (double(box.max[2]) - box.min[2]) * m);
      size = t;
    }
    const std::string text = "tightGeometryAABBDc size[m]=" + size + " elm_entry_sdp=" + std::to_string(element[1]) +
                             " wholeRootBTElmLodI=" + std::to_string(lodIndex) +
                             " wholeRootBTElmVxSdp=" + std::to_string(v) + " wholeRootBTElmSdp=" +
                             std::to_string(v + 4) + " safeEntryDataNodeSdp=" + std::to_string(v + 4) +
                             " safeRootSupernodeSdp=" + std::to_string(v + 5);
    KM_REND_LOG(Info, "CalculateOptimalAtlasEntityRootNodeSdp: {}", text);
    Plain("CalculateOptimalAtlasEntityRootNodeSdp: " + text + "\n");
  }
  return v + 5;
}

} // namespace KERendVolume
