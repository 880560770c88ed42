// The LOD rebuild driver, its spatial work list, the box clearing, the piece
// splitter and the occupancy logical sum.
#include "KmBoxI.h"
#include "kmVolumeBlockShape.h"
#include "kmVolumePlotterHead.h"

#include "Core/Log/Log.h"
#include "Core/Thread/ThreadPool.h"
#include "Database/Private/LayerManager.h"
#include "km_t/TLogStream.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <future>

using ke::database::BtKey;
using ke::database::ILayer;
using ke::database::LayerLod;

namespace {

// The frame-task pool, or null when none is installed (work stays on the caller).
ke::ThreadPool* FramePool()
{
  ke::FramePool* pools = ke::GetAppFramePool();
  return pools ? &pools->GetPool(false) : nullptr;
}

// At least 1, so the BT threshold and the wanted piece count derived from it cannot become zero.
uint64_t FrameThreadCount()
{
  ke::ThreadPool* pool = FramePool();
  return pool ? uint64_t(std::max<int64_t>(pool->GetThreadCount(), 1)) : 1;
}

} // namespace

// ---- SpatialList

void _KmVPlotterHead::SpatialList::AddBox(const Box3<int>& box)
{
  // Dropping an empty box can leave a box list without entries. That means no area at all, unlike
  // kind 0, which means the whole LOD.
  if (KmBoxIIsEmpty(box)) return;
  mBoxes.push_back(box);
}

// Rebuilds the list so that no two boxes overlap, which keeps the per-box rules from handling the
// same voxels twice. A box is compared with those already kept, so the cost grows roughly with the
// square of the count.
void _KmVPlotterHead::SpatialList::Merge()
{
  if (mKind != 1) return;
  if (mBoxes.size() > 500)
    KE_LOG_INFO("SpatialList::Merge : list is too big to merge ({})", mBoxes.size());
  std::vector<Box3<int>> old;
  old.swap(mBoxes);
  for (const Box3<int>& b : old) InsertDisjoint(mBoxes, b);
}

// Expects boxes to be disjoint already and keeps them so: existing boxes stay as they are and the
// new one loses whatever they cover. With [0, 16) present, [8, 24) adds just [16, 24) when the
// other axes match.
void _KmVPlotterHead::SpatialList::InsertDisjoint(std::vector<Box3<int>>& boxes, const Box3<int>& box)
{
  size_t first = 0;
  while (first < boxes.size() && !KmBoxIOverlaps(boxes[first], box)) ++first;
  if (first == boxes.size()) {
    boxes.push_back(box);
    return;
  }
  std::vector<Box3<int>> pieces{box};
  // Boxes before first do not touch the new one and need no cut. If nothing is left of it, nothing
  // is inserted.
  for (size_t i = first; i < boxes.size() && !pieces.empty(); ++i) pieces = SubtractBox(pieces, boxes[i]);
  boxes.insert(boxes.end(), pieces.begin(), pieces.end());
}

namespace {

// Lo and Hi return references, so SplitAxis can both read and move a side. Axis 0 is x, 1 is y and
// anything else z.
int32_t& Lo(Box3<int>& b, int axis) { return axis == 0 ? b.min.x : axis == 1 ? b.min.y : b.min.z; }
int32_t& Hi(Box3<int>& b, int axis) { return axis == 0 ? b.max.x : axis == 1 ? b.max.y : b.max.z; }

// Splits every box along one axis against [lo, hi): the outside pieces go to
// out, the inside ones are returned.
std::vector<Box3<int>> SplitAxis(const std::vector<Box3<int>>& in, int axis, int32_t lo, int32_t hi,
                                 std::vector<Box3<int>>& out)
{
  std::vector<Box3<int>> inside;
  for (Box3<int> b : in) {
    // Sides are half-open, so a box that merely touches the slab lies outside it.
    if (Hi(b, axis) <= lo || Lo(b, axis) >= hi) {
      out.push_back(b);
      continue;
    }
    if (Lo(b, axis) < lo) {
      Box3<int> below = b;
      Hi(below, axis) = lo;
      out.push_back(below);
    }
    if (Hi(b, axis) > hi) {
      Box3<int> above = b;
      Lo(above, axis) = hi;
      out.push_back(above);
    }
    // What remains is the part within the slab. For [0, 20) against [8, 16), out gets [0, 8) and
    // [16, 20), and [8, 16) is returned.
    Lo(b, axis) = std::max(Lo(b, axis), lo);
    Hi(b, axis) = std::min(Hi(b, axis), hi);
    if (!KmBoxIIsEmpty(b)) inside.push_back(b);
  }
  return inside;
}

} // namespace

std::vector<Box3<int>> _KmVPlotterHead::SpatialList::SubtractBox(const std::vector<Box3<int>>& pieces,
                                                                 const Box3<int>& cutter)
{
  // Each axis splits only what the axis before found inside, so the pieces in out cannot overlap
  // if the input did not. One box leaves at most six.
  std::vector<Box3<int>> out;
  std::vector<Box3<int>> inX = SplitAxis(pieces, 0, cutter.min.x, cutter.max.x, out);
  std::vector<Box3<int>> inY = SplitAxis(inX, 1, cutter.min.y, cutter.max.y, out);
  // The returned part lies inside the cutter on all three axes. It is the overlap to be removed,
  // so it is dropped.
  SplitAxis(inY, 2, cutter.min.z, cutter.max.z, out);
  std::erase_if(out, [](const Box3<int>& b) { return KmBoxIIsEmpty(b); });
  return out;
}

// ---- rebuild

int32_t _KmVPlotterHead::RebuildLodsInAabb(int32_t layerId, int32_t startLod, int32_t endLod, bool clear,
                                           const Box3<int>* box, bool weighted, int32_t logLevel)
{
  SpatialList list;
  // An empty box gives a list of kind 1 without entries: absent LODs are still added, but the
  // rules that run per box do nothing.
  if (box) {
    list.mKind = 1;
    list.AddBox(*box);
  }
  return RebuildLods(layerId, startLod, endLod, clear, list, weighted, logLevel);
}

// Returns null when the rule for this data type can run, otherwise the reason as text for the log.
// It changes nothing, so RebuildLods can ask before it erases. Its tests have to follow what the
// rules in ApplyRule need.
const char* _KmVPlotterHead::RuleRefuses(ILayer* layer, int32_t d, bool weighted) const
{
  switch (layer->GetDataType()) {
  case 0:
  case 1:
    return nullptr;
  case 110: {
    ILayer* occupancy = mManager && mSlots[0] >= 0 ? mManager->GetLayerSafe(mSlots[0]) : nullptr;
    if (!occupancy || !occupancy->GetLod(uint32_t(d)) || !occupancy->GetLod(uint32_t(d - 1)))
      return "the occupancy layer lacks the LODs the surface test reads";
    return nullptr;
  }
  case 120:
    if (d - 1 < 0 || d >= mRecordCount) return "the LOD lies outside the head's records";
    if (mSlots[kSlotSkin128] < 0) return "no skin layer is prepared";
    return nullptr;
  case 15:
  case 22:
    // Only the weighted rule is tied to the occupancy here; the plain averages of these types pass
    // without a test.
    if (weighted) {
      ILayer* occupancy = mManager && mSlots[0] >= 0 ? mManager->GetLayerSafe(mSlots[0]) : nullptr;
      if (!occupancy || !occupancy->GetLod(uint32_t(d - 1))) return "the occupancy layer lacks the LOD the gradient reads";
    }
    return nullptr;
  default:
    return nullptr;
  }
}

void _KmVPlotterHead::ApplyRule(ILayer* layer, int32_t layerId, int32_t d, const SpatialList& list, bool weighted,
                                int32_t logLevel)
{
  const uint32_t type = layer->GetDataType();
  const int32_t depth = AverageDepth();
  // For rules that take one box: a null pointer stands for the whole LOD, otherwise the rule runs
  // once per box. The averaging rules further down receive the list itself.
  auto perBox = [&](auto&& rule) {
    if (list.mKind == 0) rule(static_cast<const Box3<int>*>(nullptr));
    else
      for (const Box3<int>& b : list.mBoxes) rule(&b);
  };
  switch (type) {
  case 1: perBox([&](const Box3<int>* b) { _CalcLodLogicalSum(layer, d, false, b, logLevel); }); break;
  case 110: perBox([&](const Box3<int>* b) { _CalcLodMaterial4bit(layerId, d, 0, b); }); break;
  case 120: perBox([&](const Box3<int>* b) { _CalcLodSkin(layerId, d, b); }); break;
  case 12: {
    ILayer* occupancy = mManager && mSlots[0] >= 0 ? mManager->GetLayerSafe(mSlots[0]) : nullptr;
    CalcAverage4bitRGB(layer, occupancy, d, list);
    break;
  }
  case 14: _CalcLodAverageRGB<14>(mSettings, mManager, layerId, d, depth, list, mSmoothingRadius); break;
  // Type 17 shares the averaging code of type 14, but with a depth of 1 in place of
  // AverageDepth().
  case 17: _CalcLodAverageRGB<14>(mSettings, mManager, layerId, d, 1, list, mSmoothingRadius); break;
  case 15:
    if (weighted) CalcLodGradientWeightedAverage<15>(layerId, d, depth, list);
    else _CalcAverage32bitRGBFast(layer, d, list);
    break;
  case 22:
    if (weighted) CalcLodGradientWeightedAverage<22>(layerId, d, depth, list);
    else _CalcLodAverageRGB<22>(mSettings, mManager, layerId, d, 1, list, 0.0f);
    break;
  default: break;
  }
}

// Builds each LOD from the one below it, in rising order, so a finished LOD is the source of the
// next: start 0 and end 3 build 1, 2 and 3. Returns 0, or -3 without a layer, -2 without a source
// LOD, -4 if a LOD cannot be added and -5 if a LOD was refused. After -5 the loop goes on, and a
// later -2 or -4 replaces it.
int32_t _KmVPlotterHead::RebuildLods(int32_t layerId, int32_t startLod, int32_t endLod, bool clear,
                                     const SpatialList& list, bool weighted, int32_t logLevel)
{
  ILayer* layer = mManager ? mManager->GetLayerSafe(layerId) : nullptr;
  if (!layer) return -3;
  SpatialList work = list;
  int32_t result = 0;
  for (int32_t d = startLod + 1; d <= endLod; ++d) {
    // d is tested first, so d - 1 is not negative when it is cast to unsigned.
    if (d < 1 || !layer->GetLod(uint32_t(d - 1))) {
      result = -2;
      break;
    }
    bool clearThis = clear;
    LayerLod* lod = layer->GetLod(uint32_t(d));
    if (!lod) {
      layer->AddNextLod();
      lod = layer->GetLod(uint32_t(d));
      if (!lod) {
        result = -4;
        break;
      }
      // This LOD and every later one are new and empty.
      clear = clearThis = false;
    }
    if (work.mKind == 1) {
      // Boxes grow to whole BTs of this LOD, for example [5, 20) to [0, 32) with exponent 4.
      // Neighbours may overlap after that, hence the merge. The growth carries over to the coarser
      // LODs.
      for (Box3<int>& b : work.mBoxes) KmBoxIAlign(b, uint64_t(1) << lod->GetBtEdgeExponent());
      work.Merge();
    }
    // The rule's preconditions are checked before anything is erased: clearing
    // first would wipe a LOD that the refusing rule then leaves empty, and the
    // call would report success over the lost blocks (-5 says it was left).
    if (const char* why = RuleRefuses(layer, d, weighted)) {
      // A new LOD has nothing to lose and is only ensured.
      if (clearThis) {
        KE_LOG_ERROR("_KmVPlotterHead::RebuildLods: layer {} (data type {}) LOD {} left as it was ({})", layerId,
                     layer->GetDataType(), d, why);
        result = -5;
      }
      // The next LOD is still tried and reads this one as it stands.
      continue;
    }
    // Type 15 without weighting keeps its old blocks when it enters the fast average; the other
    // types start from an emptied area.
    if (clearThis && (layer->GetDataType() != 15 || weighted)) {
      if (work.mKind == 0) lod->Clear();
      else
        for (const Box3<int>& b : work.mBoxes) ClearLodInBox(layer, uint32_t(d), b);
    }
    ApplyRule(layer, layerId, d, work, weighted, logLevel);
  }
  // Ends the line of progress text that the logical sum writes without a break, one entry per
  // call.
  if (logLevel != 0) gLog << "\n";
  return result;
}

int32_t _KmVPlotterHead::RebuildC32N16LodsInAabb(int32_t startLod, int32_t endLod, bool clear, const Box3<int>* box)
{
  SpatialList list;
  if (box) {
    list.mKind = 1;
    list.AddBox(*box);
  }
  return RebuildC32N16Lods(startLod, endLod, clear, list);
}

// Rebuilds the two layers in step: LOD d is ensured and cleared in both before either average for
// d runs. An error returns at once, and LODs finished before it stay rebuilt.
int32_t _KmVPlotterHead::RebuildC32N16Lods(int32_t startLod, int32_t endLod, bool clear, const SpatialList& list)
{
  ILayer* c32 = mManager && mSlots[kSlotColor32] >= 0 ? mManager->GetLayerSafe(mSlots[kSlotColor32]) : nullptr;
  ILayer* n16 = mManager && mSlots[kSlotN16] >= 0 ? mManager->GetLayerSafe(mSlots[kSlotN16]) : nullptr;
  if (!c32 || !n16) return -3;
  SpatialList work = list;
  const int32_t depth = AverageDepth();
  for (int32_t d = startLod + 1; d <= endLod; ++d) {
    for (ILayer* layer : {c32, n16}) {
      if (d < 1 || !layer->GetLod(uint32_t(d - 1))) return -2;
      LayerLod* lod = layer->GetLod(uint32_t(d));
      bool clearThis = clear;
      if (!lod) {
        layer->AddNextLod();
        lod = layer->GetLod(uint32_t(d));
        if (!lod) return -4;
        clear = clearThis = false;
      }
      if (work.mKind == 1) {
        // One list serves both layers, so its boxes grow to the BT edges of each in turn.
        for (Box3<int>& b : work.mBoxes) KmBoxIAlign(b, uint64_t(1) << lod->GetBtEdgeExponent());
        work.Merge();
      }
      if (clearThis) {
        if (work.mKind == 0) lod->Clear();
        else
          for (const Box3<int>& b : work.mBoxes) ClearLodInBox(layer, uint32_t(d), b);
      }
    }
    CalcLodBrightnessWeightedAverage<22>(mSlots[kSlotN16], d, depth, work);
    CalcLodBrightnessWeightedAverage<15>(mSlots[kSlotColor32], d, depth, work);
  }
  return 0;
}

namespace {

int32_t ClampScaled(int64_t v, uint32_t exponent)
{
  // The upper limit is the largest multiple of 2^exponent that fits an int: exponent 3 gives
  // 2147483640. A box aligned later therefore cannot round up past the int range. INT_MIN already
  // is such a multiple.
  const int64_t top = exponent < 31 ? (int64_t(1) << 31) - (int64_t(1) << exponent) : INT_MAX;
  return int32_t(std::clamp<int64_t>(v, INT_MIN, top));
}

} // namespace

// A level-0 voxel box in the iterator grid of a layer: exchanged axes swapped,
// each key axis scaled by 8 / its element edge, in 64 bits and clamped.
Box3<int> KmScaleBoxToLayerGrid(const Box3<int>& box, uint32_t attribBitExponent, uint32_t btEdgeExponent)
{
  const KmBlockShape s = KmBlockShapeOf(attribBitExponent);
  // 64 bits, because a coordinate can be multiplied by up to 8. The swap comes before scaling as
  // the edges are listed in key axes.
  int64_t mn[3] = {box.min.x, box.min.y, box.min.z}, mx[3] = {box.max.x, box.max.y, box.max.z};
  if (s.exchanged) std::swap(mn[1], mn[2]), std::swap(mx[1], mx[2]);
  Box3<int> r;
  int32_t* rmin[3] = {&r.min.x, &r.min.y, &r.min.z};
  int32_t* rmax[3] = {&r.max.x, &r.max.y, &r.max.z};
  for (int a = 0; a < 3; ++a) {
    // Elements per 8 voxels: an edge of 4 gives 2, so the side [0, 16) becomes [0, 32). An edge of
    // 8 leaves it unchanged.
    const int64_t f = 8 / s.edge[a];
    *rmin[a] = ClampScaled(mn[a] * f, btEdgeExponent);
    *rmax[a] = ClampScaled(mx[a] * f, btEdgeExponent);
  }
  return r;
}

// Returns -1, with nothing erased, when the LOD is absent or the data type is not listed. A box
// that is empty after scaling counts as success.
int32_t _KmVPlotterHead::ClearLodInBox(ILayer* layer, uint32_t lod, const Box3<int>& box)
{
  LayerLod* l = layer ? layer->GetLod(lod) : nullptr;
  if (!l) return -1;
  switch (layer->GetDataType()) {
  case 1: case 12: case 110: case 13: case 16: case 21: case 14: case 22: case 15: case 23: case 17: case 120: break;
  default: return -1;
  }
  // The factors follow the layer's own element layout, whatever its data type
  // says: a fixed table by data type would erase the wrong blocks of a layer
  // whose width does not match its type, and of the skin layers, whose 128-bit
  // cells are stored with y and z exchanged like every 128-bit layer.
  Box3<int> scaled = KmScaleBoxToLayerGrid(box, layer->GetAttribBitExponent(), l->GetBtEdgeExponent());
  // Rounds outwards, so a BT that the box covers only in part is erased whole.
  KmBoxIAlign(scaled, uint64_t(1) << l->GetBtEdgeExponent());
  if (KmBoxIIsEmpty(scaled)) return 0;
  l->EraseBtsInAabb(scaled);
  return 0;
}

// Searches from the coarsest LOD down to lodFloor + 1 for the first with at least wanted BTs, and
// returns one box per BT with lodFloor set to that LOD. With 5000, 700, 90 and 12 BTs in LODs 0 to
// 3 and 16 wanted, LOD 2 gives 90 pieces. If no LOD qualifies, out holds the given box and
// lodFloor is unchanged. An inverted x range means no limit.
std::vector<Box3<int>>& _KmVPlotterHead::SplitIntoBtPieces(std::vector<Box3<int>>& out, ILayer* layer,
                                                           int32_t& lodFloor, uint64_t wanted, const Box3<int>& box)
{
  out.clear();
  const bool hasBox = box.min.x <= box.max.x;
  const int32_t last = layer ? int32_t(layer->GetLodCount()) - 1 : -1;
  for (int32_t L = last; L > lodFloor && L >= 0; --L) {
    LayerLod* lod = layer->GetLod(uint32_t(L));
    const uint32_t s = lod->GetBtEdgeExponent();
    // The shift rounds down for negative corners too. hi is compared inclusively, so a BT that
    // begins right at the upper side still counts.
    const BtKey lo{box.min.x >> s, box.min.y >> s, box.min.z >> s}, hi{box.max.x >> s, box.max.y >> s,
                                                                         box.max.z >> s};
    // With parents: positions grown by an edit below a stale coarse LOD count too.
    std::vector<BtKey> keys;
    ke::database::ReadBtIterator it;
    lod->ReadBtIterator(it, true);
    for (; it.IsValid(); it.Next()) {
      const BtKey k = it.GetBtPosition();
      if (hasBox && (k.x < lo.x || k.x > hi.x || k.y < lo.y || k.y > hi.y || k.z < lo.z || k.z > hi.z)) continue;
      keys.push_back(k);
    }
    if (keys.size() < wanted) continue;
    for (const BtKey& k : keys) {
      Box3<int> b;
      // Shifted in 64 bits and then clamped, since the far side of a BT at the edge of the int
      // range would overflow.
      auto lo32 = [s](int32_t v) { return ClampScaled(int64_t(v) << s, 0); };
      auto hi32 = [s](int32_t v) { return ClampScaled((int64_t(v) + 1) << s, 0); };
      b.min = {lo32(k.x), lo32(k.y), lo32(k.z)};
      b.max = {hi32(k.x), hi32(k.y), hi32(k.z)};
      out.push_back(b);
    }
    lodFloor = L;
    break;
  }
  if (out.empty()) out.push_back(box);
  return out;
}

// ---- occupancy logical sum

namespace {

// Octant word of a child mask: bit b set when byte b is non-zero.
inline uint64_t OctantWord(const uint8_t* m)
{
  // A byte covers 2 x 2 x 2 child voxels and becomes one parent voxel, set if any of them is.
  // Bytes 0 and 9 non-zero give 0x201.
  uint64_t w = 0;
  for (int b = 0; b < 64; ++b) w |= uint64_t(m[b] != 0) << b;
  return w;
}

} // namespace

uint64_t _KmVPlotterHead::_CalcLodLogicalSumPiece(LayerLod* src, LayerLod* dst, const Box3<int>& piece)
{
  uint64_t count = 0;
  ke::database::ReadBtHandle read;
  src->GetBt(read, {0, 0, 0});
  ke::database::BtIterator it;
  if (piece.min.x <= piece.max.x) dst->BtIteratorAabb(it, &piece, true);
  else dst->BtIterator(it, true);
  for (; it.IsValid(); it.Next()) {
    const BtKey k = it.GetBtPosition();
    uint64_t words[8];
    for (int o = 0; o < 8; ++o) {
      // Bit 0 of o steps x, bit 1 y and bit 2 z: octant 5 is the child (2x + 1, 2y, 2z + 1).
      const int i = o & 1, j = (o >> 1) & 1, kk = o >> 2;
      read.MoveTo({2 * k.x + i, 2 * k.y + j, 2 * k.z + kk});
      words[o] = 0;
      if (read.Exists()) {
        words[o] = read.HasNoMaskData() ? 0 : OctantWord(read.GetMask());
        ++count;
      }
    }
    // The eight words are the whole 64-byte mask, so old content is replaced and octants without a
    // child become zero. Copying words as bytes matches the mask's bit order on little-endian
    // machines.
    if (uint8_t* m = it.GetMaskForWrite()) std::memcpy(m, words, 64);
  }
  return count;
}

int32_t _KmVPlotterHead::_CalcLodLogicalSum(ILayer* layer, int32_t d, bool, const Box3<int>* box, int32_t logLevel)
{
  if (!layer || d < 1) return -1;
  LayerLod* src = layer->GetLod(uint32_t(d - 1));
  if (!src) return -1;
  LayerLod* dst = layer->GetLod(uint32_t(d));
  if (!dst) {
    layer->AddNextLod();
    dst = layer->GetLod(uint32_t(d));
    if (!dst) return -1;
  }
  uint64_t count = 0;
  if (!box) {
    const uint64_t T = FrameThreadCount();
    const uint64_t N = src->GetBtCount();
    const Box3<int> whole = KmBoxIMake(0, 0, 0, -1, -1, -1);
    ke::ThreadPool* pool = FramePool();
    // Up to 100 source BTs per thread the work stays on the caller: with 8 threads, up to 800.
    if (N <= 100 * T || !pool) {
      count = _CalcLodLogicalSumPiece(src, dst, whole);
    } else {
      std::vector<Box3<int>> pieces;
      // Starting the search above d makes every piece a BT of a coarser LOD, so it covers whole
      // destination BTs and no two tasks write the same one.
      int32_t floor = d;
      SplitIntoBtPieces(pieces, layer, floor, T, whole);
      std::vector<std::future<uint64_t>> futures;
      futures.reserve(pieces.size());
      for (const Box3<int>& p : pieces)
        futures.push_back(pool->TaskWithResultAndArguments(
          [src, dst](const Box3<int>& piece) { return _CalcLodLogicalSumPiece(src, dst, piece); }, p));
      // Every task is waited for before a failure is raised again: they use this frame's accessors.
      std::exception_ptr error;
      for (auto& f : futures) {
        try {
          count += f.get();
        } catch (...) {
          if (!error) error = std::current_exception();
        }
      }
      if (error) std::rethrow_exception(error);
    }
  } else {
    if (box->min.x > box->max.x) return 0;
    const uint32_t e = src->GetBtEdgeExponent();
    ke::database::ReadBtHandle read;
    src->GetBt(read, {0, 0, 0});
    // Every destination BT the box touches; the octant test below keeps the rest of a BT.
    Box3<int> touched = *box;
    KmBoxIAlign(touched, uint64_t(1) << dst->GetBtEdgeExponent());
    ke::database::BtIterator it;
    dst->BtIteratorAabb(it, &touched, true);
    for (; it.IsValid(); it.Next()) {
      const BtKey k = it.GetBtPosition();
      // Taken before GetMaskForWrite is called. It decides whether the old words are kept as a
      // base.
      const bool existed = it.Exists();
      uint64_t words[8];
      if (existed) std::memcpy(words, it.GetMask(), 64);
      for (int o = 0; o < 8; ++o) {
        const int i = o & 1, j = (o >> 1) & 1, kk = o >> 2;
        const int64_t cx = int64_t(2 * int64_t(k.x) + i), cy = int64_t(2 * int64_t(k.y) + j),
                      cz = int64_t(2 * int64_t(k.z) + kk);
        // Half-open test in 64 bits, so that cx + 1 cannot overflow when shifted. With e = 3,
        // child 2 covers [16, 24) and a box ending at 16 does not touch it.
        const bool overlaps = (cx << e) < box->max.x && ((cx + 1) << e) > box->min.x && (cy << e) < box->max.y &&
                              ((cy + 1) << e) > box->min.y && (cz << e) < box->max.z && ((cz + 1) << e) > box->min.z;
        // A BT that did not exist has no old words to keep, so all its octants are computed,
        // including those outside the box; words would otherwise hold unset values.
        if (existed && !overlaps) continue;
        read.MoveTo({int32_t(cx), int32_t(cy), int32_t(cz)});
        if (read.Exists() && !read.HasNoMaskData()) {
          words[o] = OctantWord(read.GetMask());
          ++count;
        } else {
          // A child that is gone or has no mask clears its octant, which is how removed voxels
          // reach the coarser LOD.
          words[o] = 0;
        }
      }
      if (uint8_t* m = it.GetMaskForWrite()) std::memcpy(m, words, 64);
    }
  }
  if (logLevel >= 1) {
    const std::string text = fmt::format("{}/{}BTs@LOD#{} ", count, src->GetBtCount(), d - 1);
    gLog << text.c_str() << " ";
    KE_LOG_INFO("Downsampled {}/{} BTs from LOD {}", count, src->GetBtCount(), d - 1);
  }
  return 0;
}
