// The layer copy around the per-LOD routines: layer lookup and checks, the LOD
// range, the per-LOD transform and constraint records, dispatch and totals.
#include "kmVolumeAgentGeometryCopy.h"
#include "kmVolumePlotterHead.h"

#include "Core/Log/Log.h"
#include "Core/Thread/Thread.h"
#include "Database/Private/ImportExport/KmSceneExport.h"
#include "Database/Private/LayerManager.h"
#include "km_t/TLogStream.h"

#include <algorithm>
#include <climits>
#include <sstream>
#include <thread>

using ke::database::ILayer;
using ke::database::ILayerManager;
using ke::database::LayerLod;

namespace KEPlotterAgent {

namespace {

// The y/z exchange of the bit grid for the widths whose odd cell factor would fall on z.
bool Exchanged(uint32_t n) { return n == 2 || n == 16 || n == 128; }

// Gives the voxel width in bits as a power of two, so an exponent of 4 means 16 bits. The clamp to
// 15 keeps the shift in range, and a null layer counts as 1 bit, so callers can ask before they
// check the layer.
uint32_t VoxelBits(const ILayer* layer)
{
  return layer ? uint32_t(1) << std::min<uint32_t>(layer->GetAttribBitExponent(), 15) : 1;
}

// Exchanges y and z before scaling when the width calls for it and does not swap them back.
// Offsets and box corners both pass through here, so they share one axis order and can be compared
// with each other.
TVector3<int> ScaleToBitGrid(const TVector3<int>& v, uint32_t n)
{
  int32_t in[3] = {v.x, v.y, v.z};
  if (Exchanged(n)) std::swap(in[1], in[2]);
  int32_t out[3];
  ke::database::ScaleExtentByCellCount(out, in, int32_t(n));
  return {out[0], out[1], out[2]};
}

// The shift rounds towards minus infinity, not towards zero: -1 shifted by 3 gives -1, so negative
// coordinates land in the BT below the origin.
int32_t ShiftDown(int32_t v, uint32_t s) { return int32_t(int64_t(v) >> std::min<uint32_t>(s, 63)); }
// Tells whether ShiftDown lost anything. With a shift of 3, 24 gives 3 and shifts back to 24,
// which is exact; 20 gives 2 and shifts back to 16, which is not.
bool ShiftsBack(int32_t g, int32_t v, uint32_t s) { return s < 63 && (int64_t(g) << s) == int64_t(v); }

// Codes are OR-ed, so a negative code from one LOD keeps the total negative whatever the other
// LODs return; the counters are summed.
void Add(_GeometryCopyAgent::_OpStats& to, const _GeometryCopyAgent::_OpStats& from)
{
  to.code |= from.code;
  to.lod_mask |= from.lod_mask;
  to.load_sep_vx_c += from.load_sep_vx_c;
  to.store_sep_vx_c += from.store_sep_vx_c;
  to.erase_src_bt_c += from.erase_src_bt_c;
  to.load_bt_vx_c += from.load_bt_vx_c;
  to.store_bt_vx_c += from.store_bt_vx_c;
  to.store_bt_c += from.store_bt_c;
  to.spare_c += from.spare_c;
}

std::string VectorText(const TVector3<int>& v)
{
  return "(" + std::to_string(v.x) + "," + std::to_string(v.y) + "," + std::to_string(v.z) + ")";
}

// The LOD of the layer with number L, and its list position; null when absent.
LayerLod* LodOfNumber(const ILayer* layer, int32_t L, uint32_t& position)
{
  LayerLod* first = layer ? layer->GetLod(0) : nullptr;
  if (!first) return nullptr;
  // The position follows from the distance to the first LOD's number: with a first number of 3,
  // number 5 sits at position 2. The subtraction is done in 64 bits so that it cannot overflow.
  const int64_t p = int64_t(L) - int64_t(first->GetLevel());
  if (p < 0 || p > UINT32_MAX) return nullptr;
  LayerLod* lod = layer->GetLod(uint32_t(p));
  // The arithmetic above assumes consecutive numbers, so the LOD found must confirm its own. The
  // position is written only on success.
  if (!lod || int64_t(lod->GetLevel()) != L) return nullptr;
  position = uint32_t(p);
  return lod;
}

} // namespace

// Packs offsets the caller has already worked out. During a layer copy, _PrepareLodTransform
// derives the mode and the scaled offsets afresh for each LOD from dPosWc.
_CopyTransform _GeometryCopyAgent::MakeWcPosTransform(const TVector3<int>& scaledDPosLog,
                                                      const TVector3<int>& scaledDPosWc, const TVector3<int>& dPosWc)
{
  _CopyTransform t;
  t.mode = _CopySpec::WCPOS;
  t.scaledDPosLog = scaledDPosLog;
  t.scaledDPosWc = scaledDPosWc;
  t.dPosWc = dPosWc;
  return t;
}

// Divides the edge 8 << L by the cell factor of each axis to get the BT's extent, then asks that
// each offset component be a multiple of it. At L = 2 the edge is 32; an axis with factor 2 has
// extent 16, so 48 passes and 40 fails. A zero offset is a multiple of any extent, and negative
// multiples pass too.
bool _GeometryCopyAgent::_IsBtAligned(int32_t L, uint32_t N, bool exchange, const TVector3<int>& p)
{
  // The limit keeps the shift below well inside 64 bits.
  if (L < 0 || L > 40) return false;
  const int32_t one[3] = {1, 1, 1};
  int32_t f[3];
  ke::database::ScaleExtentByCellCount(f, one, int32_t(N));
  const int64_t s = int64_t(8) << L;
  int64_t e[3] = {s / f[0], s / f[1], s / f[2]};
  if (exchange && Exchanged(N)) std::swap(e[1], e[2]);
  const int64_t c[3] = {p.x, p.y, p.z};
  // A factor larger than the edge divides to 0, so the extent is tested before it is used as a
  // divisor.
  for (int i = 0; i < 3; ++i)
    if (e[i] <= 0 || c[i] % e[i] != 0) return false;
  return true;
}

// Needs srcLod and sourceLayer to be set. Starts from NONE with zero offsets, which is also the
// result when there is no source LOD or the offset rounds away.
void _GeometryCopyAgent::_PrepareLodTransform(_CopySpec& spec, const TVector3<int>& d)
{
  spec.transf = _CopySpec::NONE;
  spec.dPosWc = spec.scaledDPosWc = spec.scaledDPosLog = {0, 0, 0};
  if (!spec.srcLod) return;
  const uint32_t level = std::min<uint32_t>(spec.srcLod->GetLevel(), 62);
  const int64_t v = int64_t(1) << level;
  // Rounds to the nearest multiple of the LOD's voxel size, with ties going up. At level 3 the
  // size is 8: 11 becomes 8, 12 becomes 16 and -12 becomes -8.
  auto round = [v](int32_t c) { return int32_t((int64_t(c) + v / 2) & ~(v - 1)); };
  const TVector3<int> r{round(d.x), round(d.y), round(d.z)};
  // An offset below half a voxel on all axes vanishes at this LOD: 3 at level 3 rounds to 0, and
  // the LOD is copied unmoved.
  if (r.x == 0 && r.y == 0 && r.z == 0) return;
  const uint32_t sdp = spec.srcLod->GetBtEdgeExponent();
  const TVector3<int> s = ScaleToBitGrid(r, VoxelBits(spec.sourceLayer));
  const TVector3<int> g{ShiftDown(s.x, sdp), ShiftDown(s.y, sdp), ShiftDown(s.z, sdp)};
  spec.dPosWc = r;
  spec.scaledDPosWc = s;
  spec.scaledDPosLog = g;
  // One axis with a remainder is enough to rule out whole-BT moves. With sdp 5, a scaled 64 is
  // exactly 2 BTs, while 48 shifts down to 1 and back to 32, which makes the LOD WCPOS.
  const bool whole = ShiftsBack(g.x, s.x, sdp) && ShiftsBack(g.y, s.y, sdp) && ShiftsBack(g.z, s.z, sdp);
  spec.transf = whole ? _CopySpec::LOGPOS : _CopySpec::WCPOS;
}

// Sets constraintTest to 0 for no box, 2 for a box that cuts through BTs and 1 for a box whose
// faces all lie on BT borders. With sdp 3, a scaled range of 16 to 32 becomes BTs 2 to 4 and gives
// 1; 16 to 30 stays at 2. Only with 1 does btBox describe the box exactly, because otherwise its
// corners have been rounded down.
void _GeometryCopyAgent::_PrepareConstraint(_CopySpec& spec, const _CopyParams& params)
{
  spec.constraintTest = 0;
  spec.worldBox = spec.scaledBox = spec.btBox = Box3<int>(true);
  if (!params.constraintEnabled || !spec.srcLod) return;
  spec.worldBox = params.box;
  spec.constraintTest = 2;
  const uint32_t n = VoxelBits(spec.sourceLayer), sdp = spec.srcLod->GetBtEdgeExponent();
  const TVector3<int> lo = ScaleToBitGrid({params.box.min.x, params.box.min.y, params.box.min.z}, n);
  const TVector3<int> hi = ScaleToBitGrid({params.box.max.x, params.box.max.y, params.box.max.z}, n);
  spec.scaledBox.min = {lo.x, lo.y, lo.z};
  spec.scaledBox.max = {hi.x, hi.y, hi.z};
  const Box3<int>& s = spec.scaledBox;
  spec.btBox.min = {ShiftDown(s.min.x, sdp), ShiftDown(s.min.y, sdp), ShiftDown(s.min.z, sdp)};
  spec.btBox.max = {ShiftDown(s.max.x, sdp), ShiftDown(s.max.y, sdp), ShiftDown(s.max.z, sdp)};
  const Box3<int>& b = spec.btBox;
  if (ShiftsBack(b.min.x, s.min.x, sdp) && ShiftsBack(b.min.y, s.min.y, sdp) && ShiftsBack(b.min.z, s.min.z, sdp) &&
      ShiftsBack(b.max.x, s.max.x, sdp) && ShiftsBack(b.max.y, s.max.y, sdp) && ShiftsBack(b.max.z, s.max.z, sdp))
    spec.constraintTest = 1;
}

std::string _GeometryCopyAgent::_TransformText(const _CopyTransform& t)
{
  static const char* const kNames[] = {"NONE", "LOGPOS", "WCPOS", "CUSTOM"};
  return std::string(t.mode <= 3 ? kNames[t.mode] : "ERROR") + ": dPosWc=" + VectorText(t.dPosWc) +
         " scaledDPosWc=" + VectorText(t.scaledDPosWc) + " scaledDPosLog=" + VectorText(t.scaledDPosLog) + "\n";
}

void _GeometryCopyAgent::_PrintTransform(const _CopyTransform& t)
{
  std::lock_guard<std::mutex> lock(mLogMutex);
  gLog << _TransformText(t).c_str();
}

// Returns 0 only when both layers exist. With the destination missing, createPolicy merely selects
// the message; the result is -1 for each policy, whether or not the message is logged.
int32_t _GeometryCopyAgent::_CheckSrcDst(const _CopyJob& job, uint32_t flags)
{
  const char* text = nullptr;
  uint32_t mask = 0;
  if (job.dstLayer) {
    if (job.srcLayer) return 0;
    text = "Source layer doesn't exist, nothing to copy.\n", mask = kLogProgress;
  } else if (job.createPolicy == 0) {
    text = "Warning: Destination layer doesn't exist and is not allowed to be created.\n";
    mask = kLogWarnings | kLogProgress;
  } else if (!job.srcLayer && job.createPolicy == 1) {
    text = "Warning: Both source and destination layers don't exist.\n", mask = kLogWarnings | kLogProgress;
  } else {
    text = "ERROR: Layer-creating code not yet implemented!\n", mask = kLogErrors | kLogWarnings | kLogProgress;
  }
  // One shared bit suffices, so a warning also appears when only progress logging is on.
  if (flags & mask) {
    std::lock_guard<std::mutex> lock(mLogMutex);
    gLog << text;
  }
  return -1;
}

// Clears the record first so that nothing from an earlier LOD survives. Returns false when either
// layer lacks LOD number L; the record is then only partly filled and must not be copied from.
bool _GeometryCopyAgent::_BuildLodSpec(_CopySpec& spec, const _CopyJob& job, const _CopyParams& params,
                                       const _CopyTransform& transform, int32_t L) const
{
  spec = _CopySpec{};
  spec.job = job;
  spec.sourceLayer = job.srcLayer;
  // The whole packed word is stored, but SrcBtOp masks off the low 4 bits, where the operation
  // sits.
  spec.options = job.packed;
  std::copy(std::begin(job.matrix), std::end(job.matrix), spec.drawTransform);
  spec.SDP = uint32_t(L);
  spec.srcLod = LodOfNumber(job.srcLayer, L, spec.srcLodIndex);
  spec.dstLod = LodOfNumber(job.dstLayer, L, spec.dstLodIndex);
  if (!spec.srcLod || !spec.dstLod) return false;
  // Both steps read srcLod and sourceLayer, so they have to follow the lookups above.
  _PrepareConstraint(spec, params);
  _PrepareLodTransform(spec, transform.dPosWc);
  return true;
}

// Walks the LOD numbers upwards and adds up the results. A LOD that is missing on one side is
// skipped, and a failure code from one LOD does not stop the ones after it.
_GeometryCopyAgent::_OpStats _GeometryCopyAgent::_CopyLayerLods(const _CopyJob& job, const _CopyParams& params,
                                                                const _CopyTransform& transform, uint32_t flags)
{
  _OpStats out;
  const uint32_t srcBits = VoxelBits(job.srcLayer), dstBits = VoxelBits(job.dstLayer);
  const bool traced = (flags & kLogProgress) && job.srcLayer->GetName().find("volume") != std::string::npos;
  const int64_t srcBase = job.srcLayer->GetLod(0) ? int64_t(job.srcLayer->GetLod(0)->GetLevel()) : 0;
  for (int64_t L = job.firstLod; L <= job.lastLod; ++L) {
    _CopySpec spec, finer;
    if (!_BuildLodSpec(spec, job, params, transform, int32_t(L))) continue;
    // The finer record lives in this iteration only, so spec.finer is valid until _CopyLOD returns
    // and must not be kept.
    if (params.PrepareFiner() && L != job.firstLod && _BuildLodSpec(finer, job, params, transform, int32_t(L - 1)))
      spec.finer = &finer;
    // Past the first LOD, only offsets that stay whole BTs on both sides, and at most three LODs.
    const bool srcGood = _IsBtAligned(int32_t(L), srcBits, true, transform.dPosWc) && L <= job.firstLod + 2;
    const bool dstGood = _IsBtAligned(int32_t(L), dstBits, true, transform.dPosWc);
    // The first LOD is exempt, since it can be copied voxel by voxel. With no offset and firstLod
    // 1, LODs 1, 2 and 3 are copied and 4 ends the loop. The exemption belongs to the number
    // firstLod, so it does not pass to the next LOD if that one is absent.
    if ((!srcGood || !dstGood) && L != job.firstLod) break;
    if (traced) {
      _CopyTransform t{spec.transf, spec.dPosWc, spec.scaledDPosWc, spec.scaledDPosLog};
      // The lock ends with this block, before _CopyLOD receives the agent; a std::mutex must not
      // be locked twice by one thread.
      std::lock_guard<std::mutex> lock(mLogMutex);
      gLog << (" vlod#" + std::to_string(L - srcBase) + ": " + _TransformText(t)).c_str();
    }
    Add(out, _CopyLOD(*this, spec, flags));
  }
  if (flags & kLogProgress) {
    std::lock_guard<std::mutex> lock(mLogMutex);
    gLog << (" .. " + job.srcLayer->GetName() + "\n").c_str();
  }
  return out;
}

_GeometryCopyAgent::_OpStats _GeometryCopyAgent::_CopyLayer(_KmVPlotterHead* dst, int32_t dstLayerIndex,
                                                            uint32_t createPolicy, uint32_t srcSlot,
                                                            int32_t srcLayerIndex, const _CopyParams& params,
                                                            const _CopyTransform& transform, uint32_t flags,
                                                            uint64_t passThrough)
{
  _CopyJob job;
  job.createPolicy = createPolicy;
  job.srcSlot = srcSlot;
  // A slot outside 0 to 3 leaves the head and thus the source layer null, which _CheckSrcDst then
  // refuses.
  job.srcHead = srcSlot < 4 ? mSources[srcSlot].head : nullptr;
  job.srcLayerIndex = srcLayerIndex;
  const ILayerManager* sm = job.srcHead ? job.srcHead->GetLayerManager() : nullptr;
  job.srcLayer = sm ? sm->GetLayer(srcLayerIndex) : nullptr;
  // Packs the range as requested, before it is narrowed below. Operation 1, start 2, first 1 and
  // last 3 give 1 + 32 + 512 + 393216 = 393761.
  job.packed = params.SrcBtOp() | (params.SrcLodStart() << 4) | (uint32_t(params.firstLod) << 9) |
               (uint32_t(params.lastLod) << 17);
  job.dstHead = dst;
  job.dstLayerIndex = dstLayerIndex;
  const ILayerManager* dm = dst ? dst->GetLayerManager() : nullptr;
  job.dstLayer = dm ? dm->GetLayer(dstLayerIndex) : nullptr;
  job.passThrough = passThrough;

  _OpStats out;
  // Has to come before anything below, which uses both layer pointers without further tests.
  if (_CheckSrcDst(job, flags) < 0) {
    out.code = -1;
    return out;
  }
  if (flags & kLogProgress) {
    std::lock_guard<std::mutex> lock(mLogMutex);
    gLog << "Source and destination layers seem to be O.K.\n";
  }
  // LOD number 0 takes no part in the range.
  int64_t lo = INT32_MAX, hi = -INT32_MAX;
  // Starts from an inverted range and widens it to the union of both layers. If neither has a LOD
  // number above 0, the range stays inverted and the copy returns with empty statistics and code
  // 0.
  auto widen = [&](const ILayer* layer, uint32_t from) {
    for (uint32_t p = from; p < layer->GetLodCount(); ++p)
      if (const LayerLod* lod = layer->GetLod(p); lod && lod->GetLevel() > 0) {
        lo = std::min<int64_t>(lo, lod->GetLevel());
        hi = std::max<int64_t>(hi, lod->GetLevel());
      }
  };
  widen(job.srcLayer, params.SrcLodStart());
  widen(job.dstLayer, 0);
  // With source LODs 1 to 6, destination LODs 3 to 8 and a request for 0 to 4, the union 1 to 8
  // narrows to 1 to 4; the loop then skips 1 and 2, which the destination lacks.
  job.firstLod = int32_t(std::max<int64_t>(lo, params.firstLod));
  job.lastLod = int32_t(std::min<int64_t>(hi, params.lastLod));
  if (job.firstLod > job.lastLod) return out;

  if (flags & kLogProgress) {
    std::ostringstream id;
    id << std::this_thread::get_id();
    KE_LOG_INFO("Thread #{} ({}) copying from {} ({}/{}) to {} ({}/{})", id.str(), ke::Thread::GetCurrentThreadName(),
                job.srcLayer->GetName(), job.srcLayerIndex, static_cast<const void*>(job.srcLayer), job.dstLayer->GetName(),
                job.dstLayerIndex, static_cast<const void*>(job.dstLayer));
  }
  Add(out, _CopyLayerLods(job, params, transform, flags));
  if (flags & kLogProgress)
    KE_LOG_INFO("Copy stats (dest = {}) : code={}, store_bt_c={}, store_bt_vx_c={}, store_sep_vx_c={}",
                job.dstLayer->GetName(), out.code, out.store_bt_c, out.store_bt_vx_c, out.store_sep_vx_c);
  return out;
}

// Resolves the name separately on each side, so the two indices may differ. A side without a
// manager gets -1 and has no layer in _CopyLayer either, which leaves the refusal and its message
// to _CheckSrcDst.
_GeometryCopyAgent::_OpStats _GeometryCopyAgent::CopyLayerByName(_KmVPlotterHead* dst, const char* name,
                                                                 uint32_t srcSlot, uint32_t matchMode,
                                                                 uint32_t createPolicy, _CopyParams params,
                                                                 _CopyTransform transform, uint32_t flags,
                                                                 uint64_t passThrough)
{
  // Building a std::string from a null pointer is undefined, so null is replaced before the log
  // line below.
  const char* n = name ? name : "";
  const _KmVPlotterHead* src = srcSlot < 4 ? mSources[srcSlot].head : nullptr;
  const ILayerManager* sm = src ? src->GetLayerManager() : nullptr;
  const ILayerManager* dm = dst ? dst->GetLayerManager() : nullptr;
  const int32_t si = sm ? sm->FindLayerId(n, matchMode) : -1;
  const int32_t di = dm ? dm->FindLayerId(n, matchMode) : -1;
  if (flags & kLogProgress) {
    // Released before _CopyLayer, which locks the same mutex for its own messages.
    std::lock_guard<std::mutex> lock(mLogMutex);
    gLog << ("Copying layer '" + std::string(n) + "', src=#" + std::to_string(si) + " dst=#" + std::to_string(di) +
             "\n")
              .c_str();
  }
  return _CopyLayer(dst, di, createPolicy, srcSlot, si, params, transform, flags, passThrough);
}

} // namespace KEPlotterAgent
