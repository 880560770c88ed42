/*
 * Copies the voxel BTs of one source LOD into one destination LOD, as a _CopySpec describes.
 * _CopyLOD turns the runtime transform and constraint test into template arguments, _CopyLODTempl
 * walks the source BTs, and _CopyBTTempl either copies a BT's 64 bytes whole or hands it to
 * _CopyBTVoxels, which picks the voxel loop for the layer's bit width. Counters and the error code
 * travel by reference in one _OpStats, which _CopyLOD returns. Text output and debug drawing are
 * serialized by the agent's log mutex.
 */
#include "kmVolumeAgentGeometryCopy.h"

#include "kmRendScene/Shared/KmColourTexels.h"
#include "kmRendScene/Shared/KmObb.h"
#include "kmRendScene/Shared/KmRendShared.h"

#include "Database/Private/ImportExport/KmSceneExport.h"
#include "Database/Private/LayerManager.h"
#include "Database/Private/VoxelAccess.h"
#include "km_t/TLogStream.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>

using ke::database::BtKey;
using ke::database::LayerLod;

namespace KEPlotterAgent {

namespace {

// Bit positions one voxel takes per axis, as a shift, for exponent k.
constexpr uint32_t Gx(uint32_t k) { return k / 3; }
// The three shifts add up to k, with z taking the first spare bit and y the second. For k = 4 they
// are 1, 1 and 2, so a BT holds 4 x 4 x 2 voxels of 16 bits, which is 512 bits.
constexpr uint32_t Gy(uint32_t k) { return (k + 1) / 3; }
constexpr uint32_t Gz(uint32_t k) { return (k + 2) / 3; }

// Rounds down and gives 0 for 0; the voxel widths passed in are powers of two, so the result is
// exact for them.
constexpr uint32_t Log2(uint32_t v) { return v <= 1 ? 0 : 1 + Log2(v >> 1); }

// Takes the log mutex itself, and that mutex is not recursive: code that already holds it has to
// write to gLog directly.
void LogLine(_GeometryCopyAgent& agent, const std::string& text)
{
  std::lock_guard<std::mutex> lock(agent.mLogMutex);
  gLog << text.c_str();
}

// Writes one letter per stage without a line break, so the letters in the log spell the path a BT
// took. Limited to source LOD indices 4 to 6.
void Trace(_GeometryCopyAgent& agent, const _CopySpec& spec, uint32_t flags, const char* mark)
{
  if (!(flags & _GeometryCopyAgent::kLogDebug)) return;
  if (spec.srcLodIndex < 4 || spec.srcLodIndex > 6) return;
  LogLine(agent, mark);
}

// Half-open on each axis, so a box with min equal to max contains nothing. The 64-bit arguments
// let positions beyond the int range compare correctly.
inline bool InBox(const Box3<int>& b, int64_t x, int64_t y, int64_t z)
{
  return x >= b.min.x && x < b.max.x && y >= b.min.y && y < b.max.y && z >= b.min.z && z < b.max.z;
}

std::atomic<bool> gFinerNote{true};

} // namespace

// Copies the non-zero voxels of one source block one at a time. The return value is 0 even when a
// store fails; failures are recorded in stats.code, and the loop goes on with the next voxel.
template <uint32_t VxBits, uint32_t T, uint32_t C>
int32_t _GeometryCopyAgent::_CopyBTVoxelsSized(_GeometryCopyAgent& agent, const _CopySpec& spec,
                                              const TVector3<int>& bt, const uint8_t* block, _OpStats& stats)
{
  constexpr uint32_t k = Log2(VxBits);
  constexpr uint32_t gx = Gx(k), gy = Gy(k), gz = Gz(k);
  constexpr int32_t nx = 8 >> gx, ny = 8 >> gy, nz = 8 >> gz;
  constexpr bool kOffset = T == _CopySpec::LOGPOS || T == _CopySpec::WCPOS;
  static std::atomic<bool> sStoreNote{true}, sAlignNote{true};
  const LayerLod& src = *spec.srcLod;
  const uint32_t s = src.GetLevel(), E = src.GetBtEdgeExponent();
  // Low corner of the BT in finest voxels. Wider voxels leave fewer of them per BT, so its extent
  // shrinks by the axis shift: with E = 5 and 16-bit voxels, BT (1, 1, 1) starts at (16, 16, 8).
  // Widening before the shift avoids int overflow.
  const int64_t bx = (int64_t(bt.x) << E) >> gx, by = (int64_t(bt.y) << E) >> gy, bz = (int64_t(bt.z) << E) >> gz;
  // Sets the code on each failure but logs only the first one. The flag is a static of a function
  // template, so each combination of width, transform and constraint has its own.
  auto failure = [&](int32_t result) {
    stats.code = -1;
    if (sStoreNote.exchange(false))
      LogLine(agent, "Error: _GeometryCopyAgent::_CopyBTVoxelsSized: ErrCode(" + std::to_string(result) +
                       "): Failed to copy voxel with vx_bits=" + std::to_string(VxBits) +
                       ", SDP=" + std::to_string(spec.SDP) + " at src/dest lod_i:" + std::to_string(spec.srcLodIndex) +
                       ":" + std::to_string(spec.dstLodIndex) + "!\n");
  };
  // Tests the low corner of the voxel at its source position, before any offset is added. A coarse
  // voxel that straddles the box border is therefore taken or dropped as a whole.
  auto passes = [&](int64_t x, int64_t y, int64_t z) {
    if constexpr (C == 2) return InBox(spec.worldBox, x, y, z);
    else if constexpr (C == 4) return !InBox(spec.worldBox, x, y, z);
    else return true;
  };
  // A 512-bit voxel fills its BT, so there is nothing to split here: one that passes the test is
  // reported as an error, one that fails it is skipped quietly.
  if constexpr (VxBits == 512) {
    if (passes(bx, by, bz)) {
      stats.code = -1;
      if (sAlignNote.exchange(false))
        LogLine(agent, "Error: _GeometryCopyAgent::_CopyBTVoxelsSized: shouldn't get here if transf correctly "
                       "voxel-aligned because it would be BT aligned, too!\n");
      failure(-1);
    }
    return 0;
  } else {
    if (!spec.dstLod) {
      failure(-1);
      return 0;
    }
    const LayerLod& dst = *spec.dstLod;
    const uint32_t sd = dst.GetLevel(), Ed = dst.GetBtEdgeExponent();
    for (int32_t l = 0; l < nz; ++l)
      for (int32_t j = 0; j < ny; ++j)
        for (int32_t i = 0; i < nx; ++i) {
          const int64_t px = bx + (int64_t(i) << s), py = by + (int64_t(j) << s), pz = bz + (int64_t(l) << s);
          if (!passes(px, py, pz)) continue;
          const uint32_t index = ke::database::MortonIndex(uint32_t(i), uint32_t(j), uint32_t(l));
          uint8_t value[VxBits >= 8 ? VxBits / 8 : 1];
          if constexpr (VxBits < 8) {
            const uint32_t pos = index * VxBits;
            // Voxels narrower than a byte are packed from the low bit up. For 4-bit voxels, index
            // 5 starts at bit 20, which is the high half of byte 2.
            value[0] = uint8_t((block[pos >> 3] >> (pos & 7)) & ((1u << VxBits) - 1));
            // Empty voxels are skipped rather than written, so this path merges into the
            // destination and leaves what is already there.
            if (!value[0]) continue;
          } else {
            std::memcpy(value, block + index * (VxBits / 8), VxBits / 8);
            bool any = false;
            for (uint8_t b : value) any |= b != 0;
            if (!any) continue;
          }
          ++stats.store_sep_vx_c;
          int64_t qx = px, qy = py, qz = pz;
          if constexpr (kOffset) qx += spec.dPosWc.x, qy += spec.dPosWc.y, qz += spec.dPosWc.z;
          // Right shifts round towards minus infinity, so negative positions land correctly. With
          // Ed = 5, gx = 1 and sd = 2, qx = -4 gives BT -1 and voxel (-1 & 3) = 3, the last one in
          // x. Each source voxel goes to the destination voxel that holds its shifted low corner.
          const BtKey key{int32_t(qx >> (Ed - gx)), int32_t(qy >> (Ed - gy)), int32_t(qz >> (Ed - gz))};
          const uint32_t di = ke::database::MortonIndex(uint32_t((qx >> sd) & (nx - 1)),
                                                        uint32_t((qy >> sd) & (ny - 1)),
                                                        uint32_t((qz >> sd) & (nz - 1)));
          if constexpr (VxBits < 8) {
            ke::database::BtHandle h;
            dst.GetBtForWrite(h, key);
            uint8_t* m = h.GetMaskForWrite();
            if (!m) {
              failure(-1);
              continue;
            }
            const uint32_t pos = di * VxBits;
            const uint8_t fieldMask = uint8_t(((1u << VxBits) - 1) << (pos & 7));
            // Clears the voxel's own bits before setting them, because neighbouring voxels share
            // the byte. For 2-bit voxels, index 3 has the field mask 0xC0.
            m[pos >> 3] = uint8_t((m[pos >> 3] & ~fieldMask) | (value[0] << (pos & 7)));
          } else {
            ke::database::BtHandle& h = ke::database::VoxelWriter::GetCachedBt(dst, key);
            uint8_t* m = h.GetMaskForWrite();
            if (!m) {
              failure(-1);
              continue;
            }
            std::memcpy(m + di * (VxBits / 8), value, VxBits / 8);
          }
        }
    return 0;
  }
}

// Maps the layer's bit exponent, 0 to 9, to a voxel width of 1 to 512 bits. A spec without a
// source layer ends in the default case. _CopyLODTempl drops the return value, so stats.code is
// what carries the error upwards.
template <uint32_t T, uint32_t C>
int32_t _GeometryCopyAgent::_CopyBTVoxels(_GeometryCopyAgent& agent, const _CopySpec& spec, const TVector3<int>& bt,
                                         const uint8_t* block, _OpStats& stats)
{
  const int32_t code = spec.sourceLayer ? int32_t(spec.sourceLayer->GetAttribBitExponent()) : -1;
  switch (code) {
  case 0: return _CopyBTVoxelsSized<1, T, C>(agent, spec, bt, block, stats);
  case 1: return _CopyBTVoxelsSized<2, T, C>(agent, spec, bt, block, stats);
  case 2: return _CopyBTVoxelsSized<4, T, C>(agent, spec, bt, block, stats);
  case 3: return _CopyBTVoxelsSized<8, T, C>(agent, spec, bt, block, stats);
  case 4: return _CopyBTVoxelsSized<16, T, C>(agent, spec, bt, block, stats);
  case 5: return _CopyBTVoxelsSized<32, T, C>(agent, spec, bt, block, stats);
  case 6: return _CopyBTVoxelsSized<64, T, C>(agent, spec, bt, block, stats);
  case 7: return _CopyBTVoxelsSized<128, T, C>(agent, spec, bt, block, stats);
  case 8: return _CopyBTVoxelsSized<256, T, C>(agent, spec, bt, block, stats);
  case 9: return _CopyBTVoxelsSized<512, T, C>(agent, spec, bt, block, stats);
  default:
    LogLine(agent, "Error: _GeometryCopyAgent::_CopyBTVoxels: Invalid voxel size spec (" + std::to_string(code) +
                     ")!\n");
    stats.code = -1;
    return -1;
  }
}

bool _GeometryCopyAgent::_IsHLODDataPresent(_GeometryCopyAgent& agent, const _CopySpec& spec)
{
  if (!spec.finer) return false;
  if (gFinerNote.exchange(false)) {
    // Held across both attribute changes, so that a line written through LogLine by another thread
    // can't come out in attribute 12.
    std::lock_guard<std::mutex> lock(agent.mLogMutex);
    gLog.SetAttr(12) << "TODO: _GeometryCopyAgent::_IsHLODDataPresent: the check works only for 1-bit voxels and "
                        "must be fixed before it is used on variable-LOD data.\n";
    gLog.SetAttr(7);
  }
  return true;
}

// Handles one source BT. The BT tests come first and return before any counter moves, which
// _CopyLODTempl relies on to tell a skipped BT from a copied one.
template <uint32_t T, uint32_t C>
int32_t _GeometryCopyAgent::_CopyBTTempl(_GeometryCopyAgent& agent, const _CopySpec& spec, const TVector3<int>& bt,
                                        const uint8_t* block, void* dstHandle, _OpStats& stats, uint32_t flags)
{
  Trace(agent, spec, flags, "a");
  if constexpr (C == 0 || C == 3 || C == 4 || C == 5) {
    Trace(agent, spec, flags, "b");
    // btBox is in BT units. Constraint 4 still tests the remaining BTs voxel by voxel, but a BT
    // inside this box is dropped without looking at its voxels.
    if constexpr (C == 3 || C == 4)
      if (InBox(spec.btBox, bt.x, bt.y, bt.z)) return 0;
    Trace(agent, spec, flags, "c");
  }
  if (spec.finer) {
    Trace(agent, spec, flags, "d");
    if (_IsHLODDataPresent(agent, spec)) return 0;
  }
  if constexpr (T == _CopySpec::CUSTOM) {
    return 0;
  } else {
    const uint32_t k = spec.sourceLayer ? spec.sourceLayer->GetAttribBitExponent() : 0;
    // Voxels in one BT: 512 for k = 0, 32 for k = 4, 1 for k = 9. A larger exponent counts as 0.
    const uint64_t perBt = k <= 9 ? uint64_t(512) >> k : 0;
    stats.load_bt_vx_c += perBt;
    // A whole copy needs a move by full BTs and a constraint that can't cut through one. WCPOS
    // offsets are in finest voxels and constraints 2 and 4 test single voxels, so these go through
    // the voxel loop.
    constexpr bool kWhole = (T == _CopySpec::NONE || T == _CopySpec::LOGPOS) && (C == 0 || C == 1 || C == 3 || C == 5);
    if constexpr (kWhole) {
      BtKey to{bt.x, bt.y, bt.z};
      if constexpr (T == _CopySpec::NONE) {
        Trace(agent, spec, flags, "f");
        Trace(agent, spec, flags, "g");
      } else {
        Trace(agent, spec, flags, "h");
        Trace(agent, spec, flags, "i");
        // This offset is in BT units, unlike dPosWc, which the voxel loop adds to finest-voxel
        // positions.
        to = {bt.x + spec.scaledDPosLog.x, bt.y + spec.scaledDPosLog.y, bt.z + spec.scaledDPosLog.z};
      }
      auto& h = *static_cast<ke::database::BtHandle*>(dstHandle);
      // The caller keeps one handle open for the whole LOD and it is moved from BT to BT here, so
      // dstHandle must point to a BtHandle.
      h.MoveTo(to);
      uint8_t* m = h.GetMaskForWrite();
      if (!m) {
        stats.code = -1;
        return 0;
      }
      // Replaces the destination BT including its empty voxels, unlike the voxel loop. The raw
      // bytes keep their meaning only if both layers use the same voxel width.
      std::memcpy(m, block, 64);
      stats.store_bt_vx_c += perBt;
      ++stats.store_bt_c;
      return 0;
    } else {
      Trace(agent, spec, flags, T == _CopySpec::WCPOS ? "j" : T == _CopySpec::LOGPOS ? "h" : "f");
      return _CopyBTVoxels<T, C>(agent, spec, bt, block, stats);
    }
  }
}

// Runs the copy over the BTs of one LOD. A missing source or destination LOD copies nothing and
// still returns 0, with stats unchanged.
template <uint32_t T, uint32_t C>
int32_t _GeometryCopyAgent::_CopyLODTempl(_GeometryCopyAgent& agent, const _CopySpec& spec, _OpStats& stats,
                                         uint32_t flags)
{
  static std::atomic<bool> sOpNote{true};
  if (!spec.srcLod || !spec.dstLod) return 0;
  // Constraints 3 and 4 keep what lies outside a box, so they have to walk the whole LOD; 1 and 2
  // can limit the walk to the box.
  const bool boxed = C == 1 || C == 2 || (C == 5 && spec.boxFlag);
  Box3<int> rounded{true};
  {
    ke::database::BtHandle handle;
    ke::database::BtIterator it;
    if (boxed) {
      // The box is widened to multiples of e, a power of two, by masking with -e. For e = 32, a
      // minimum of -5 becomes -32 and a maximum of 33 becomes 64. The upper bound is capped at the
      // largest multiple that fits an int, 2147483616 here.
      const int64_t e = int64_t(1) << spec.srcLod->GetBtEdgeExponent();
      auto down = [e](int32_t v) { return int32_t(int64_t(v) & -e); };
      auto up = [e](int32_t v) { return int32_t(std::min<int64_t>((int64_t(v) + e - 1) & -e, INT32_MAX & -e)); };
      rounded.min = {down(spec.scaledBox.min.x), down(spec.scaledBox.min.y), down(spec.scaledBox.min.z)};
      rounded.max = {up(spec.scaledBox.max.x), up(spec.scaledBox.max.y), up(spec.scaledBox.max.z)};
      const uint32_t de = spec.dstLod->GetBtEdgeExponent();
      spec.dstLod->GetBtForWrite(handle, {rounded.min.x >> de, rounded.min.y >> de, rounded.min.z >> de});
      spec.srcLod->BtIteratorAabb(it, &rounded, false);
    } else {
      spec.dstLod->GetBtForWrite(handle, {0, 0, 0});
      spec.srcLod->BtIterator(it, false);
    }
    bool first = true;
    for (; it.IsValid(); it.Next()) {
      const BtKey k = it.GetBtPosition();
      const TVector3<int> bt{k.x, k.y, k.z};
      // The box is passed with the first BT only, so it is drawn once per LOD.
      if (flags & kLogDebug) _DebugDrawBt(agent, *spec.srcLod, bt, spec.drawTransform, boxed && first ? &rounded : nullptr);
      first = false;
      uint8_t block[64];
      const uint8_t* mask = it.GetMask();
      if (!mask) continue;
      // The bytes are taken before any destination write, so the copy doesn't depend on what those
      // writes do to the source mask.
      std::memcpy(block, mask, 64);
      // Snapshots of the running totals: the difference after the call shows what happened to this
      // one BT.
      const int32_t codeBefore = stats.code;
      const uint64_t wholeBefore = stats.store_bt_c, loadBefore = stats.load_bt_vx_c;
      _CopyBTTempl<T, C>(agent, spec, bt, block, &handle, stats, flags);
      // Only a source BT copied in full may go: whole, or per voxel without a
      // voxel test and without a failure.
      const bool whole = stats.store_bt_c > wholeBefore;
      // The load counter rules out BTs that were skipped early. stats.code is not reset between
      // BTs, so after one failure no further BT of this LOD counts as fully copied by the voxel
      // path.
      const bool perVoxelFull = T == _CopySpec::WCPOS && C != 2 && C != 4 && stats.load_bt_vx_c > loadBefore &&
                                codeBefore == 0 && stats.code == 0;
      if (spec.SrcBtOp() == 1 && (whole || perVoxelFull)) {
        it.EraseCurrentBt();
        ++stats.erase_src_bt_c;
      }
    }
  }
  if (spec.SrcBtOp() == 1 && sOpNote.exchange(false) && flags != 0) {
    std::lock_guard<std::mutex> lock(agent.mLogMutex);
    gLog.SetAttr(12) << "TODO: _GeometryCopyAgent::_CopyLODTempl: Nonzero spec.src_BT_op should invoke hash elm "
                        "deletion (use the appropriate iterator).\n";
    gLog.SetAttr(7);
  }
  return 0;
}

// Draws one BT as a wireframe through the transform m, or untransformed when m is null, and
// optionally the box of the walk. The mutex is held throughout, which keeps the lines of
// concurrent calls apart; without a sink nothing is drawn.
void _GeometryCopyAgent::_DebugDrawBt(_GeometryCopyAgent& agent, const LayerLod& lod, const TVector3<int>& bt,
                                      const float* m, const Box3<int>* box)
{
  std::lock_guard<std::mutex> lock(agent.mLogMutex);
  ke::studio::FirstSceneDebugDraw* sink = ke::studio::FirstSceneDebugDraw::Get();
  if (!sink) return;
  static const float kColours[6][4] = {{1, 0, 0, 1}, {0.7f, 0.7f, 0, 1}, {0, 1, 0, 1},
                                       {0, 0, 1, 1}, {1, 0, 1, 1}, {0, 1, 1, 1}};
  static const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  // The two corners of an edge differ in exactly one index bit: bit 0 in the first four pairs, bit
  // 2 in the next four, bit 1 in the last four.
  static constexpr int kEdges[12][2] = {{0, 1}, {2, 3}, {4, 5}, {6, 7}, {0, 4}, {1, 5},
                                        {2, 6}, {3, 7}, {0, 2}, {1, 3}, {4, 6}, {5, 7}};
  const float* colour = kColours[lod.GetLodIndex() % 6];
  const float* matrix = m ? m : kIdentity;
  // The oriented box of an integer box through the record's matrix, as the
  // renderer's oriented-box lines: corner k adds edge a, b, c by its bits.
  const auto draw = [&](const KmAabbI& b, const float* c) {
    const KmObb o = KmTransformAabbI(b, matrix);
    float corners[8][3];
    for (int k = 0; k < 8; ++k)
      for (int a = 0; a < 3; ++a) {
        float v = o.origin[a];
        for (int e = 0; e < 3; ++e)
          if ((k >> e) & 1) v += o.axis[e][a] * o.size[e];
        corners[k][a] = v;
      }
    for (const auto& e : kEdges) sink->DrawLine(corners[e[0]], corners[e[1]], c, c, 1.0f, 1000000);
  };
  // The BT's corners scaled into the bit grid, y and z exchanged after the
  // scaling for the widths that keep them so; each face moves in by the
  // truncated 1% of the box's extent.
  const ke::database::Layer* layer = lod.GetLayer();
  // The cap on the exponent keeps the count at 32768 or less; without a layer the corners are
  // scaled as for one cell.
  const uint32_t n = layer ? uint32_t(1) << std::min<uint32_t>(layer->GetAttribBitExponent(), 15) : 1;
  const uint32_t sdp = lod.GetBtEdgeExponent();
  const auto corner = [&](const TVector3<int>& p, int32_t out[3]) {
    const int32_t in[3] = {int32_t(int64_t(p.x) << sdp), int32_t(int64_t(p.y) << sdp), int32_t(int64_t(p.z) << sdp)};
    ke::database::ScaleExtentByCellCount(out, in, int32_t(n));
    // These widths belong to exponents 1, 4 and 7, where Gz is one more than Gx and Gy.
    if (n == 2 || n == 16 || n == 128) std::swap(out[1], out[2]);
  };
  int32_t lo[3], hi[3];
  corner(bt, lo);
  corner({bt.x + 1, bt.y + 1, bt.z + 1}, hi);
  KmAabbI cell;
  for (int a = 0; a < 3; ++a) {
    // Truncation means an extent of 32 is not inset at all, while 256 moves in by 2 on each side.
    const int32_t inset = int32_t(0.01 * double(hi[a] - lo[a]));
    cell.min[a] = lo[a] + inset;
    cell.max[a] = hi[a] - inset;
  }
  draw(cell, colour);
  if (box) {
    KmAabbI second{{box->min.x, box->min.y, box->min.z}, {box->max.x, box->max.y, box->max.z}};
    second.Scale(0.99f);
    const float dim[4] = {colour[0] * 0.7f, colour[1] * 0.7f, colour[2] * 0.7f, 1.0f};
    draw(second, dim);
  }
}

namespace {

// Second half of the dispatch: the transform is fixed by now and the constraint becomes a template
// argument too. The range check in _CopyLOD keeps the default case from being reached.
template <uint32_t T>
int32_t DispatchC(_GeometryCopyAgent& agent, const _CopySpec& spec, _GeometryCopyAgent::_OpStats& stats,
                  uint32_t flags)
{
  switch (spec.constraintTest) {
  case 0: return _GeometryCopyAgent::_CopyLODTempl<T, 0>(agent, spec, stats, flags);
  case 1: return _GeometryCopyAgent::_CopyLODTempl<T, 1>(agent, spec, stats, flags);
  case 2: return _GeometryCopyAgent::_CopyLODTempl<T, 2>(agent, spec, stats, flags);
  case 3: return _GeometryCopyAgent::_CopyLODTempl<T, 3>(agent, spec, stats, flags);
  case 4: return _GeometryCopyAgent::_CopyLODTempl<T, 4>(agent, spec, stats, flags);
  case 5: return _GeometryCopyAgent::_CopyLODTempl<T, 5>(agent, spec, stats, flags);
  default: return -1;
  }
}

} // namespace

_GeometryCopyAgent::_OpStats _CopyLOD(_GeometryCopyAgent& agent, const _CopySpec& spec, uint32_t flags)
{
  _GeometryCopyAgent::_OpStats stats;
  int32_t r = -1;
  if (spec.constraintTest <= 5) {
    switch (spec.transf) {
    case _CopySpec::NONE: r = DispatchC<_CopySpec::NONE>(agent, spec, stats, flags); break;
    case _CopySpec::LOGPOS: r = DispatchC<_CopySpec::LOGPOS>(agent, spec, stats, flags); break;
    case _CopySpec::WCPOS: r = DispatchC<_CopySpec::WCPOS>(agent, spec, stats, flags); break;
    case _CopySpec::CUSTOM: r = DispatchC<_CopySpec::CUSTOM>(agent, spec, stats, flags); break;
    default: break;
    }
  }
  // A negative r comes from a transform or constraint out of range. Failures inside a copy leave r
  // at 0 and reach the caller through stats.code alone. If both values are out of range, the
  // transform is the one reported.
  if (r < 0) {
    stats.code = -1;
    if (spec.transf > 3)
      LogLine(agent, "Error: _DemoAtlasAgent::_CopyLOD: Invalid transform!\n");
    else if (spec.constraintTest > 5)
      LogLine(agent, "Error: _DemoAtlasAgent::_CopyLODTransfTempl: Invalid constraint test!\n");
    else
      LogLine(agent, "Error: _GeometryCopyAgent::_CopyLOD: copying source LOD #" + std::to_string(spec.srcLodIndex) + " failed (" +
                         std::to_string(r) + ")!\n");
    return stats;
  }
  // Marks the destination LOD only if something was stored: index 5 sets 0x20. The bound keeps the
  // shift within the 32-bit mask.
  if (stats.store_bt_vx_c + stats.store_sep_vx_c > 0 && spec.dstLodIndex < 32) stats.lod_mask |= 1u << spec.dstLodIndex;
  return stats;
}

} // namespace KEPlotterAgent
