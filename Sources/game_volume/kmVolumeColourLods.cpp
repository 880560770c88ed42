// Colour and normal LOD rules: the plain C4 and C32 colour means, the 16-bit
// means (N16 normals and C16 colours, optionally deeper or over a sphere),
// the brightness- and gradient-weighted C32 and N16 means, and the
// brightness rebuild of the C32 and N16 layers.
#include "KmBoxI.h"
#include "kmRendScene/Shared/KmColourTexels.h"
#include "kmVolumePlotterHead.h"

#include "Core/Log/Log.h"
#include "Core/Thread/ThreadPool.h"
#include "Database/Private/KmVBTCache.h"
#include "Database/Private/LayerManager.h"
#include "Database/Private/VoxelAccess.h"
#include "km_t/Direction15.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <future>

using ke::database::BtKey;
using ke::database::ILayer;
using ke::database::LayerLod;

// Fills a coarser LOD of a colour or normal layer from the finer LODs below it, and re-encodes
// 32-bit colour blocks as 4-bit cells. The public methods check layer and LOD numbers, turn the
// caller's boxes into pieces or block keys, and run a per-block body over them, on the thread pool
// when the work is large enough or on the calling thread. A zero word marks an empty voxel in the
// 16- and 32-bit layers, so means divide by what was found, not by eight. Finer LODs must be
// complete before a coarser one is computed from them.
Box3<int> KmScaleBoxToLayerGrid(const Box3<int>& box, uint32_t attribBitExponent, uint32_t btEdgeExponent);

namespace {

// A level-0 box in the iterator grid of a layer's LOD, widened to whole blocks
// (the iterator would otherwise round a partial block away).
Box3<int> BlockBox(const ILayer& layer, const LayerLod& lod, const Box3<int>& box)
{
  Box3<int> b = KmScaleBoxToLayerGrid(box, layer.GetAttribBitExponent(), lod.GetBtEdgeExponent());
  KmBoxIAlign(b, uint64_t(1) << lod.GetBtEdgeExponent());
  return b;
}

// Null when the application has no frame pool; callers then do the work on their own thread.
ke::ThreadPool* Pool()
{
  ke::FramePool* pools = ke::GetAppFramePool();
  return pools ? &pools->GetPool(false) : nullptr;
}

// At least 1, with or without a pool, so it can be used as a divisor when work is cut into chunks.
uint64_t ThreadCount()
{
  ke::ThreadPool* pool = Pool();
  return pool ? uint64_t(std::max<int64_t>(pool->GetThreadCount(), 1)) : 1;
}

const Box3<int> kWholeLod = KmBoxIMake(0, 0, 0, -1, -1, -1);

// Runs body(piece) for every piece, as pool tasks when a pool exists; waits
// for all of them before a failure is raised again, and ORs the results.
template <class Body>
int32_t RunPieces(const std::vector<Box3<int>>& pieces, Body body)
{
  ke::ThreadPool* pool = Pool();
  int32_t result = 0;
  if (!pool) {
    for (const Box3<int>& p : pieces) result |= body(p);
    return result;
  }
  std::vector<std::future<int32_t>> futures;
  futures.reserve(pieces.size());
  for (const Box3<int>& p : pieces) futures.push_back(pool->TaskWithResultAndArguments(body, p));
  std::exception_ptr error;
  // Each future is collected even after one has failed, so no task is still running when the
  // caller's locals go out of scope. The first exception is kept and later ones are dropped.
  for (auto& f : futures) {
    try {
      result |= f.get();
    } catch (...) {
      if (!error) error = std::current_exception();
    }
  }
  if (error) std::rethrow_exception(error);
  return result;
}

// The lowest corner of a block in the layer's own axis order, level-0 units.
TVector3<int> BlockOrigin(const LayerLod& lod, const BtKey& k, uint32_t elementExponent)
{
  // A block holds 512 >> elementExponent voxels, so m is the number of position bits inside it,
  // dealt out to x first, then y, then z. Exponent 4 gives m = 5 and a 4 x 4 x 2 block; exponent 5
  // gives m = 4 and 4 x 2 x 2. The edge exponent less 3 is the voxel size as a power of two, so
  // with e = 3 and exponent 5, key x = 3 starts at 12.
  const int32_t m = 9 - int32_t(std::min(elementExponent, 9u));
  const uint32_t bx = uint32_t((m + 2) / 3), by = uint32_t(m >= 1 ? (m + 1) / 3 : 0), bz = uint32_t(m >= 2 ? m / 3 : 0);
  const uint32_t e = lod.GetBtEdgeExponent(), base = e >= 3 ? e - 3 : 0;
  return {int32_t(int64_t(k.x) * (int64_t(1) << (base + bx))), int32_t(int64_t(k.y) * (int64_t(1) << (base + by))),
          int32_t(int64_t(k.z) * (int64_t(1) << (base + bz)))};
}

// The box is half-open: a point on max lies outside, so boxes that touch do not both claim a
// voxel.
inline bool Inside(const Box3<int>& b, const TVector3<int>& p)
{
  return p.x >= b.min.x && p.x < b.max.x && p.y >= b.min.y && p.y < b.max.y && p.z >= b.min.z && p.z < b.max.z;
}

// The block split shared by both plain colour means.
template <class Body>
int32_t SplitAndRun(ILayer* layer, int32_t p, const _KmVPlotterHead::SpatialList& list, bool inlineSingleBox,
                    Body body)
{
  // Callers must have checked that LOD p exists, because scaling a box dereferences it. mKind 1
  // means a list of boxes; other kinds cover the whole LOD.
  const uint64_t T = ThreadCount();
  LayerLod* lod = layer->GetLod(uint32_t(p));
  const uint32_t e = lod ? lod->GetBtEdgeExponent() : 0;
  auto scaled = [&](const Box3<int>& b) { return BlockBox(*layer, *lod, b); };
  bool big = false;
  if (list.mKind == 1 && list.mBoxes.size() == 1) {
    const Box3<int>& b = list.mBoxes[0];
    const int64_t n = ((int64_t(b.max.x) - b.min.x) >> e) * ((int64_t(b.max.y) - b.min.y) >> e) *
                      ((int64_t(b.max.z) - b.min.z) >> e);
    // A single box is worth splitting from 16 blocks per thread upwards. A 64-wide cube with e = 3
    // counts 8 * 8 * 8 = 512 blocks, which passes the limit of 128 for 8 threads. Lists of several
    // boxes are not split further: each box becomes one piece.
    big = n >= int64_t(16 * T);
  }
  std::vector<Box3<int>> pieces;
  if (list.mKind == 1 && !big) {
    // A small single box runs directly on the calling thread when the caller allows it, which
    // saves a round trip through the pool.
    if (inlineSingleBox && list.mBoxes.size() == 1) return body(scaled(list.mBoxes[0]));
    for (const Box3<int>& b : list.mBoxes) pieces.push_back(scaled(b));
  } else {
    int32_t floor = p;
    _KmVPlotterHead::SplitIntoBtPieces(pieces, layer, floor, T,
                                       list.mKind == 1 ? scaled(list.mBoxes[0]) : kWholeLod);
  }
  return RunPieces(pieces, body);
}

void OpenIterator(ke::database::BtIterator& it, LayerLod* lod, const Box3<int>& box)
{
  if (box.min.x <= box.max.x) lod->BtIteratorAabb(it, &box, true);
  else lod->BtIterator(it, true);
}

// Bits are numbered from the lowest bit of each byte.
inline bool Bit(const uint8_t* m, uint32_t i) { return (m[i >> 3] >> (i & 7)) & 1; }

// ---- C32

inline void DecodeC32(uint32_t w, float out[3])
{
  // Red is the low 11 bits, green the next 11 and blue the top 10. Green and blue are masked but
  // not shifted down; their factors include the shift, for example 1 / (2047 * 2048) for green, so
  // a full field decodes to about 1.
  out[0] = float(w & 0x7FFu) * 4.885198e-4f;
  out[1] = float(w & 0x3FF800u) * 2.3853505e-7f;
  out[2] = float(w & 0xFFC00000u) * 2.3305824e-10f;
}

// Rounds to the nearest step and clamps, so a field cannot carry into its neighbour; NaN becomes
// 0. Red 0.5 gives 0.5 * 2047 + 0.5 = 1024.
inline uint32_t PackC32(float r, float g, float b)
{
  auto q = [](float v, int top) {
    const float t = v * float(top) + 0.5f;
    return uint32_t(std::clamp(std::isnan(t) ? 0.0f : t, 0.0f, float(top)));
  };
  const uint32_t w = q(r, 2047) + (q(g, 2047) << 11) + (q(b, 1023) << 22);
  // Zero means an empty voxel, so true black is stored as the smallest red step instead; otherwise
  // a black voxel would vanish from the next LOD's mean.
  return w == 0 ? 1 : w;
}

// Brightness with the Rec. 601 weights, computed straight from the packed word with the same field
// factors as DecodeC32.
inline float LumaC32(uint32_t w)
{
  return float(w & 0x7FFu) * 4.885198e-4f * 0.299f + float(w & 0x3FF800u) * 2.3853505e-7f * 0.587f +
         float(w & 0xFFC00000u) * 2.3305824e-10f * 0.114f;
}

int32_t C32Body(LayerLod* src, LayerLod* dst, const Box3<int>& box)
{
  ke::database::ReadBtHandle child;
  // Ties the handle to the source LOD; the position is a placeholder that MoveTo replaces.
  src->GetBt(child, {0, 0, 0});
  std::vector<BtKey> orphans;
  {
    ke::database::BtIterator it;
    OpenIterator(it, dst, box);
    for (; it.IsValid(); it.Next()) {
      const BtKey k = it.GetBtPosition();
      if (!it.HasBtOrChildren(true)) {
        // A destination block that still exists with nothing to average under it is stale and is
        // queued for removal.
        if (it.Exists()) orphans.push_back(k);
        continue;
      }
      float sum[16][3] = {};
      int count[16] = {};
      for (int c = 0; c < 8; ++c) {
        // Block keys double from one LOD to the next finer, so the eight child blocks sit at 2k
        // plus one bit per axis.
        child.MoveTo({2 * k.x + (c & 1), 2 * k.y + ((c >> 1) & 1), 2 * k.z + (c >> 2)});
        if (!child.Exists() || child.HasNoMaskData()) continue;
        uint32_t words[16];
        std::memcpy(words, child.GetMask(), 64);
        for (int h = 0; h < 2; ++h) {
          // A child block is 4 x 2 x 2 voxels and so covers two parent voxels side by side in x.
          // Words 0 to 7 belong to the first and 8 to 15 to the second: child c = 1 with h = 1
          // lands on parent voxel x = 3, y = 0, z = 0.
          const uint32_t pv = ke::database::MortonIndex(uint32_t(2 * (c & 1) + h), uint32_t((c >> 1) & 1),
                                                        uint32_t(c >> 2));
          for (int t = 0; t < 8; ++t) {
            const uint32_t w = words[8 * h + t];
            // Empty children are left out of both sum and count, so a parent with two coloured
            // children gets their mean, not a quarter of it.
            if (!w) continue;
            float f[3];
            DecodeC32(w, f);
            sum[pv][0] += f[0], sum[pv][1] += f[1], sum[pv][2] += f[2];
            ++count[pv];
          }
        }
      }
      uint32_t out[16] = {};
      for (int v = 0; v < 16; ++v)
        if (count[v]) out[v] = PackC32(sum[v][0] / count[v], sum[v][1] / count[v], sum[v][2] / count[v]);
      // The whole block is replaced, so parent voxels without a coloured child are reset to empty.
      if (uint8_t* m = it.GetMaskForWrite()) std::memcpy(m, out, 64);
    }
  }
  // Erased after the walk, so the iterator never sees its own position vanish.
  for (const BtKey& k : orphans) {
    ke::database::BtHandle h;
    dst->GetBtForWrite(h, k);
    h.Erase();
  }
  return 0;
}

// ---- C4

inline uint64_t Cell(const uint8_t* block, int c)
{
  uint64_t v;
  std::memcpy(&v, block + 8 * c, 8);
  return v;
}

// Encodes the present parent voxels of one cell (numbers in increasing order)
// and spreads the indices over the 16 voxel numbers.
uint64_t EncodeCell(const float colours[16][3], const bool present[16])
{
  float list[16][3];
  int n = 0;
  for (int t = 0; t < 16; ++t)
    if (present[t]) list[n][0] = colours[t][0], list[n][1] = colours[t][1], list[n][2] = colours[t][2], ++n;
  // The compressor sees a dense list of n colours and returns its 32 colour bits low, followed by
  // one 2-bit index per list entry. n must be above 0, which callers ensure by encoding when some
  // voxel is present.
  const uint64_t packed = KmCompressC4Cell(&list[0][0], n);
  uint64_t cell = packed & 0xFFFFFFFFull;
  int i = 0;
  for (int t = 0; t < 16; ++t) {
    if (!present[t]) continue;
    // Moves index i of the dense list to its voxel number t. With voxels 3 and 9 present, index 0
    // goes from bit 32 to bit 38 and index 1 from bit 34 to bit 50. Absent voxels keep index 0.
    cell |= ((packed >> (32 + 2 * i)) & 3ull) << (32 + 2 * t);
    ++i;
  }
  return cell;
}

// The 16 parent voxels (2b + v) of one child C4 block; counts(b, v, dx, dy, dz, colour) picks children.
template <class Counts>
bool AverageChildBlock(const uint8_t* childBlock, float parent[16][3], bool present[16], Counts counts)
{
  bool any = false;
  for (int b = 0; b < 8; ++b) {
    float colours[16][3];
    KmDecodeC4Cell(Cell(childBlock, b), colours);
    for (int v = 0; v < 2; ++v) {
      float sum[3] = {0, 0, 0};
      int n = 0;
      for (int dz = 0; dz < 2; ++dz)
        for (int dy = 0; dy < 2; ++dy)
          for (int dx = 0; dx < 2; ++dx) {
            // A cell is 4 x 2 x 2 voxels numbered x + 4y + 8z; v picks its left or right 2 x 2 x 2
            // half.
            const float* c = colours[2 * v + dx + 4 * dy + 8 * dz];
            if (!counts(b, v, dx, dy, dz, c)) continue;
            sum[0] += c[0], sum[1] += c[1], sum[2] += c[2];
            ++n;
          }
      // For b = 5 and v = 1 the parent voxel is x = 3, y = 0, z = 1, and 3 + 8 = 11 = 2 * 5 + 1,
      // so this matches the x + 4y + 8z numbering of the cell that EncodeCell builds.
      const int t = 2 * b + v;
      present[t] = n > 0;
      if (n > 0) {
        parent[t][0] = sum[0] / float(n), parent[t][1] = sum[1] / float(n), parent[t][2] = sum[2] / float(n);
        any = true;
      }
    }
  }
  return any;
}

// Computes LOD p of the 4-bit layer from LOD p - 1. With occupancy, a child voxel counts when it
// is on the surface; without it, when its colour is not black.
int32_t C4Body(ILayer* c4, ILayer* occupancy, int32_t p, const Box3<int>& box)
{
  LayerLod* src = c4->GetLod(uint32_t(p - 1));
  LayerLod* dst = c4->GetLod(uint32_t(p));
  if (!src || !dst) return 0;
  ke::database::ReadBtHandle cursor;
  src->GetBt(cursor, {0, 0, 0});
  _KmVBTCache<4> cache;
  // An occupancy layer that lacks LOD p - 1 is treated as none, and the black test takes over.
  const bool useOccupancy = occupancy && occupancy->GetLod(uint32_t(p - 1));
  if (useOccupancy) cache.Bind(occupancy, uint32_t(p - 1), true);
  ke::database::BtIterator it;
  OpenIterator(it, dst, box);
  for (; it.IsValid(); it.Next()) {
    const BtKey k = it.GetBtPosition();
    uint8_t* out = nullptr;
    auto store = [&](int cellIndex, uint64_t cell) {
      // The block is opened for writing at the first cell that has a result, so a block without
      // any is left alone. Cells that get no result keep their old contents.
      if (!out) out = it.GetMaskForWrite();
      if (out) std::memcpy(out + 8 * cellIndex, &cell, 8);
    };
    float parent[16][3];
    bool present[16];
    if (useOccupancy) {
      for (int i = 0; i < 2; ++i) {
        uint8_t surface[64];
        // One parent block spans 16 x 8 x 8 child voxels, which is two occupancy blocks of 8 x 8 x
        // 8 side by side in x. Each of these covers four child colour blocks, stacked two by two
        // in y and z.
        cache.SetOrigin({2 * k.x + i, k.y, k.z}, true);
        if (!cache.GetSurfaceMask({0, 0, 0}, surface)) continue;
        for (int j = 0; j < 4; ++j) {
          cursor.MoveTo({2 * k.x + i, 2 * k.y + (j & 1), 2 * k.z + (j >> 1)});
          if (!cursor.Exists()) continue;
          // A present block without data is all clear: its voxels are black, and black
          // counts wherever the occupancy makes a surface voxel.
          uint8_t block[64] = {};
          if (!cursor.HasNoMaskData()) std::memcpy(block, cursor.GetMask(), 64);
          const bool any = AverageChildBlock(block, parent, present, [&](int b, int v, int dx, int dy, int dz,
                                                                          const float*) {
            // Position of the child voxel inside the 8 x 8 x 8 surface mask. For j = 1, b = 6, v =
            // 1 and dx, dy, dz = 1, 0, 1 it is x = 3, y = 6, z = 3.
            const uint32_t x = uint32_t(4 * (b & 1) + 2 * v + dx), y = uint32_t(4 * (j & 1) + 2 * ((b >> 1) & 1) + dy),
                           z = uint32_t(4 * (j >> 1) + 2 * (b >> 2) + dz);
            return Bit(surface, ke::database::MortonIndex(x, y, z));
          });
          // Child block (i, j) fills cell i + 2j, the same number c that the branch without
          // occupancy uses.
          if (any) store(i + 2 * j, EncodeCell(parent, present));
        }
      }
    } else {
      for (int c = 0; c < 8; ++c) {
        cursor.MoveTo({2 * k.x + (c & 1), 2 * k.y + ((c >> 1) & 1), 2 * k.z + (c >> 2)});
        // Without occupancy a block without data has nothing but black to offer, which would not
        // count, so it can be skipped here.
        if (!cursor.Exists() || cursor.HasNoMaskData()) continue;
        uint8_t block[64];
        std::memcpy(block, cursor.GetMask(), 64);
        const bool any = AverageChildBlock(block, parent, present, [](int, int, int, int, int, const float* col) {
          return col[0] != 0.0f || col[1] != 0.0f || col[2] != 0.0f;
        });
        if (any) store(c, EncodeCell(parent, present));
      }
    }
  }
  if (useOccupancy) cache.Reset();
  return 0;
}

} // namespace

// Returns -1 for p below 1 or a missing layer or LOD, and 0 with nothing done for an empty box
// list. The occupancy layer is optional.
int32_t _KmVPlotterHead::CalcAverage4bitRGB(ILayer* c4, ILayer* occupancy, int32_t p, const SpatialList& list)
{
  if (p < 1) {
    KE_LOG_ERROR("Can't read from lod <0");
    return -1;
  }
  if (!c4 || !c4->GetLod(uint32_t(p)) || !c4->GetLod(uint32_t(p - 1))) return -1;
  if (list.mKind == 1 && list.mBoxes.empty()) return 0;
  return SplitAndRun(c4, p, list, false,
                     [c4, occupancy, p](const Box3<int>& b) { return C4Body(c4, occupancy, p, b); });
}

// Same checks as the 4-bit mean, but both LODs are resolved once here and handed to the pieces,
// and a small single box stays on the calling thread.
int32_t _KmVPlotterHead::_CalcAverage32bitRGBFast(ILayer* c32, int32_t p, const SpatialList& list)
{
  if (p < 1) {
    KE_LOG_ERROR("Can't read from lod <0");
    return -1;
  }
  if (!c32) return -1;
  if (list.mKind == 1 && list.mBoxes.empty()) return 0;
  LayerLod* src = c32->GetLod(uint32_t(p - 1));
  LayerLod* dst = c32->GetLod(uint32_t(p));
  if (!src || !dst) return -1;
  return SplitAndRun(c32, p, list, true, [src, dst](const Box3<int>& b) { return C32Body(src, dst, b); });
}

// ---- 16-bit means

namespace {

struct V3
{
  float x = 0, y = 0, z = 0;
  V3& operator+=(const V3& o) { return x += o.x, y += o.y, z += o.z, *this; }
  V3 operator*(float s) const { return {x * s, y * s, z * s}; }
  float Length() const { return std::sqrt(x * x + y * y + z * z); }
};

// Type 22 is a packed direction. Other types are read as 5-6-5 colour with red in the low bits,
// each field masked in place and divided by its own mask, so full fields give 1.
template <int kType>
V3 Decode16(uint16_t w)
{
  if constexpr (kType == 22) {
    const ke::math::Direction3f d = ke::math::UnpackDirection15(w);
    return {d.x, d.y, d.z};
  } else {
    return {float(w & 31u) / 31.0f, float(w & 2016u) / 2016.0f, float(w & 63488u) / 63488.0f};
  }
}

} // namespace

// A running sum and the weight gathered with it; w of 0 means that nothing was found, and then v
// has no meaning.
struct _KmVPlotterHead::Weighted16
{
  V3 v;
  float w = 0;
};
using Weighted = _KmVPlotterHead::Weighted16;

// Set up once per call and then only read, so the tasks can share it by reference.
struct _KmVPlotterHead::AverageContext
{
  LayerLod* dst = nullptr;
  std::vector<LayerLod*> lods; // LOD d - 1, d - 2, ...
  int32_t s = 1;               // voxel size of LOD d - 1
  // Radius in level-0 units; 0 selects the plain mean over the children.
  float sphere = 0.0f;
};

namespace {

// Copies the eight child words under parent voxel p, given in the layer's own axis order. False
// when there is no element or all eight are empty, so a true result promises at least one non-zero
// word.
bool ReadChildren16(const LayerLod& lod, const TVector3<int>& p, uint16_t out[8])
{
  const KmBTVolume::Located loc = KmBTVolume::LocateVoxel(lod, p);
  if (!loc.element) return false;
  std::memcpy(out, loc.element, 16);
  for (int k = 0; k < 8; ++k)
    if (out[k]) return true;
  return false;
}

// Lowest corner of child k, where bit 0 of k steps in x, bit 1 in y and bit 2 in z, and s is the
// child's size.
inline TVector3<int> ChildPos(const TVector3<int>& p, int k, int32_t s)
{
  return {p.x + (k & 1) * s, p.y + ((k >> 1) & 1) * s, p.z + (k >> 2) * s};
}

} // namespace

// Recurses through lods, taking each non-empty child's value from the next finer LOD when that has
// any, and from the child's own word otherwise.
template <int kType>
Weighted _KmVPlotterHead::_AverageChildren(const AverageContext& ctx, const TVector3<int>& p, size_t i)
{
  uint16_t w[8];
  if (!ReadChildren16(*ctx.lods[i], p, w)) return {};
  const int32_t si = int32_t(1) << ctx.lods[i]->GetLevel();
  Weighted r;
  int nonzero = 0;
  for (int k = 0; k < 8; ++k) {
    if (!w[k]) continue;
    ++nonzero;
    if (i + 1 < ctx.lods.size()) {
      const Weighted sub = _AverageChildren<kType>(ctx, ChildPos(p, k, si), i + 1);
      if (sub.w > 0) {
        r.v += sub.v, r.w += sub.w;
        continue;
      }
    }
    r.v += Decode16<kType>(w[k]);
    r.w += 1.0f;
  }
  // The result is normalised at each depth, so a child counts once however many finer voxels lie
  // behind it. A child averaging 0.8 from eight finer voxels and one with a plain 0.4 give 0.6,
  // while w becomes 9; callers just test w against 0. The tiny term keeps opposing normals that
  // cancel out from dividing by zero.
  if constexpr (kType == 22) r.v = r.v * float(1.0 / (double(r.v.Length()) + 1e-18));
  else r.v = r.v * (1.0f / float(std::max(1, nonzero)));
  return r;
}

namespace {

// Distance to the middle of the voxel at corner; the lower limit keeps the inverse cube weights
// finite.
inline float Distance(const V3& c, const TVector3<int>& corner, float half)
{
  const float dx = c.x - (float(corner.x) + half), dy = c.y - (float(corner.y) + half),
              dz = c.z - (float(corner.z) + half);
  return std::max(std::sqrt(dx * dx + dy * dy + dz * dz), 1e-6f);
}

} // namespace

// Returns an unnormalised sum with its weight, so the outermost caller has to divide by w. The
// neighbourhood is searched at the deepest LOD; the levels above pass on the sums of their
// children.
template <int kType>
Weighted _KmVPlotterHead::_AverageChildrenInSphere(const AverageContext& ctx, const TVector3<int>& p, size_t i,
                                                   const float c3[3], float radius)
{
  const V3 centre{c3[0], c3[1], c3[2]};
  uint16_t w[8];
  // A parent whose own eight children are empty stays empty even if neighbours inside the sphere
  // have values, so the mean does not grow the surface.
  if (!ReadChildren16(*ctx.lods[i], p, w)) return {};
  const int32_t si = int32_t(1) << ctx.lods[i]->GetLevel();
  const float s3 = float(si) * float(si) * float(si), half = 0.5f * float(si);
  Weighted r;
  if (i + 1 < ctx.lods.size()) {
    for (int k = 0; k < 8; ++k) {
      if (!w[k]) continue;
      const TVector3<int> c = ChildPos(p, k, si);
      const float sNext = half;
      const float subCentre[3] = {float(c.x) + sNext, float(c.y) + sNext, float(c.z) + sNext};
      // The child becomes the centre of its own smaller sphere. half is the voxel size of the next
      // finer LOD, so the radius keeps the ratio of 2.6 voxels.
      const Weighted sub = _AverageChildrenInSphere<kType>(ctx, c, i + 1, subCentre, 2.6f * sNext);
      if (sub.w > 0) {
        r.v += sub.v, r.w += sub.w;
        continue;
      }
      // The finer LOD had nothing for this child, so its own word stands in, weighted by inverse
      // cubed distance.
      const float d = Distance(centre, c, half);
      const float wt = s3 / (d * d * d);
      r.v += Decode16<kType>(w[k]) * wt;
      r.w += wt;
    }
    return r;
  }
  // Visits the 27 parent cells around p. With voxel size 1 and radius 2.6, child centres lie 0.5,
  // 1.5 or 2.5 from the centre per axis; offset (2.5, 0.5, 0.5) is 2.598 away and just counts. Its
  // weight is about 0.057, against 1.54 for the nearest children.
  for (int c3 = -1; c3 <= 1; ++c3)
    for (int b3 = -1; b3 <= 1; ++b3)
      for (int a3 = -1; a3 <= 1; ++a3) {
        const TVector3<int> q{p.x + a3 * 2 * si, p.y + b3 * 2 * si, p.z + c3 * 2 * si};
        uint16_t qw[8];
        if (!ReadChildren16(*ctx.lods[i], q, qw)) continue;
        for (int k = 0; k < 8; ++k) {
          if (!qw[k]) continue;
          const float d = Distance(centre, ChildPos(q, k, si), half);
          if (d > radius) continue;
          const float wt = s3 / (d * d * d);
          r.v += Decode16<kType>(qw[k]) * wt;
          r.w += wt;
        }
      }
  return r;
}

// One destination block to compute. box points into the caller's list, which must outlive the
// work, and is null when the whole LOD is processed.
struct _KmVPlotterHead::AverageItem
{
  BtKey key;
  const Box3<int>* box;
};

template <int kType>
int32_t _KmVPlotterHead::_CalcLodAverageRGBBlock(const AverageContext& ctx, const AverageItem& item)
{
  // Exponent 4 makes this a block of 4 x 4 x 2 voxels in layer order, hence four steps in z and
  // two in y below.
  const TVector3<int> o = BlockOrigin(*ctx.dst, item.key, 4);
  const int32_t step = int32_t(1) << ctx.dst->GetLevel();
  // Each block dithers from its own table position, so the result does not
  // depend on which thread runs it.
  KERendVolume::DitherState dither{
    uint32_t(item.key.x * 73856093u ^ item.key.y * 19349663u ^ item.key.z * 83492791u) & 4095u};
  for (int z = 0; z < 4; ++z)
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 4; ++x) {
        // Layer order: the second axis is the voxel's z, the third its y.
        const TVector3<int> pl{o.x + x * step, o.y + z * step, o.z + y * step};
        // The box is in voxel axis order, so y and z are exchanged back before the test.
        if (item.box && !Inside(*item.box, {pl.x, pl.z, pl.y})) continue;
        Weighted r;
        if (ctx.sphere > 0.0f) {
          // The parent voxel is two child voxels wide, so adding one child size to its corner
          // gives its centre.
          const float centre[3] = {float(pl.x + ctx.s), float(pl.y + ctx.s), float(pl.z + ctx.s)};
          r = _AverageChildrenInSphere<kType>(ctx, pl, 0, centre, ctx.sphere);
          if (r.w > 0) r.v = r.v * (1.0f / r.w);
        } else {
          r = _AverageChildren<kType>(ctx, pl, 0);
        }
        // A voxel without any source value is not written and keeps what it held.
        if (r.w <= 0) continue;
        uint16_t word;
        if constexpr (kType == 22) {
          word = ke::math::PackDirection15(r.v.x, r.v.y, r.v.z);
        } else {
          const float c[3] = {r.v.x, r.v.y, r.v.z};
          word = KERendVolume::PackRGB565Dithered(dither, c, 1);
        }
        KmWriteVoxel16(*ctx.dst, pl, word);
      }
  return 0;
}

template <int kType>
int32_t _KmVPlotterHead::_CalcLodAverageRGB(const _KmRendVolumeSettings*, ke::database::ILayerManager* manager,
                                            int32_t layerId, int32_t d, int32_t depth, const SpatialList& list,
                                            float radius)
{
  if (list.mKind == 1 && list.mBoxes.empty()) return 0;
  ILayer* layer = manager ? manager->GetLayerSafe(layerId) : nullptr;
  if (!layer || d < 1) return -1;
  AverageContext ctx;
  ctx.dst = layer->GetLod(uint32_t(d));
  if (!ctx.dst) return -1;
  const int32_t D = std::clamp(depth, 1, 14);
  // Collects LOD d - 1 downwards and stops at LOD 0 or at the first missing one, so the chain has
  // no gaps. d = 3 with depth 2 reads LODs 2 and 1.
  for (int32_t i = 0; i < D && d - 1 - i >= 0; ++i) {
    LayerLod* l = layer->GetLod(uint32_t(d - 1 - i));
    if (!l) break;
    ctx.lods.push_back(l);
  }
  if (ctx.lods.empty()) return -1;
  ctx.s = int32_t(1) << ctx.lods[0]->GetLevel();
  ctx.sphere = radius > 0.0f ? radius * 2.6f * float(ctx.s) : 0.0f;

  std::vector<AverageItem> items;
  ke::database::ReadBtIterator it;
  // The block keys are collected before anything is written, so the walk does not overlap with the
  // writes to the same LOD.
  if (list.mKind != 1) {
    ctx.dst->ReadBtIterator(it, true);
    for (; it.IsValid(); it.Next()) items.push_back({it.GetBtPosition(), nullptr});
  } else {
    for (const Box3<int>& b : list.mBoxes) {
      const Box3<int> scaled = BlockBox(*layer, *ctx.dst, b);
      ke::database::ReadBtIterator bi;
      ctx.dst->ReadBtIteratorAabb(bi, &scaled, true);
      // Keeps the unscaled box with the key: the iterator's box was widened to whole blocks, and
      // the voxel test later cuts it back.
      for (; bi.IsValid(); bi.Next()) items.push_back({bi.GetBtPosition(), &b});
    }
  }
  it = ke::database::ReadBtIterator();
  const size_t N = items.size();
  ke::ThreadPool* pool = Pool();
  // Below 50 blocks, or without a pool, the calling thread does the work.
  if (N < 50 || !pool) {
    for (const AverageItem& item : items) _CalcLodAverageRGBBlock<kType>(ctx, item);
    return 0;
  }
  // Rounded up, so T chunks cover all items: 100 blocks on 8 threads give chunks of 13 and a last
  // one of 9. The loop stops early when rounding leaves no items for the remaining threads.
  const size_t T = size_t(ThreadCount()), chunk = (N + T - 1) / T;
  std::vector<std::future<int32_t>> futures;
  for (size_t t = 0; t < T && t * chunk < N; ++t)
    futures.push_back(pool->TaskWithResult([&ctx, &items, t, chunk, N]() {
      for (size_t i = t * chunk; i < std::min(N, (t + 1) * chunk); ++i) _CalcLodAverageRGBBlock<kType>(ctx, items[i]);
      return int32_t(0);
    }));
  std::exception_ptr error;
  // The tasks hold references to ctx and items on this stack, so all of them have to finish before
  // an exception may leave the method.
  for (auto& f : futures) {
    try {
      f.get();
    } catch (...) {
      if (!error) error = std::current_exception();
    }
  }
  if (error) std::rethrow_exception(error);
  return 0;
}

// The template body lives in this source file, so other sources can link to these two types alone;
// a further type needs its own line here.
template int32_t _KmVPlotterHead::_CalcLodAverageRGB<14>(const _KmRendVolumeSettings*, ke::database::ILayerManager*,
                                                         int32_t, int32_t, int32_t, const SpatialList&, float);
template int32_t _KmVPlotterHead::_CalcLodAverageRGB<22>(const _KmRendVolumeSettings*, ke::database::ILayerManager*,
                                                         int32_t, int32_t, int32_t, const SpatialList&, float);

// ---- weighted means

namespace {

// The eight child words of a parent voxel, in voxel child order (bit 0 x, bit 1 y, bit 2 z).
bool ReadChildren32(const LayerLod* lod, const TVector3<int>& p, uint32_t out[8])
{
  if (!lod) return false;
  const ke::database::VoxelAddress a =
    ke::database::LocateVoxel(p.x, p.y, p.z, lod->GetLevel(), lod->GetBtEdgeExponent(), 5);
  ke::database::ReadBtHandle& h = ke::database::VoxelReader::GetCachedBt(*lod, a.bt);
  if (!h.Exists() || h.HasNoMaskData()) return false;
  std::memcpy(out, h.GetMask() + 4 * a.element, 32);
  for (int k = 0; k < 8; ++k)
    if (out[k]) return true;
  return false;
}

bool ReadChildrenN16(const LayerLod* lod, const TVector3<int>& p, uint16_t out[8])
{
  if (!lod) return false;
  uint16_t layerOrder[8];
  if (!ReadChildren16(*lod, {p.x, p.z, p.y}, layerOrder)) return false;
  // The layer is addressed with y and z exchanged, so bits 1 and 2 of the child number trade
  // places too: child 2 comes from layer word 4, and child 5 from layer word 3.
  for (int k = 0; k < 8; ++k) out[k] = layerOrder[(k & 1) | (((k >> 2) & 1) << 1) | (((k >> 1) & 1) << 2)];
  return true;
}

uint16_t ReadN16(const LayerLod* lod, const TVector3<int>& p)
{
  if (!lod) return 0;
  return ke::database::VoxelReader::GetAttrib16(*lod, p.x, p.z, p.y, 0);
}

// Share of set bits in one occupancy block of 512 voxels; a missing block counts as 0.
float Density(ke::database::ReadBtHandle& h, const BtKey& k)
{
  h.MoveTo(k);
  if (!h.Exists() || h.HasNoMaskData()) return 0.0f;
  const uint8_t* m = h.GetMask();
  int bits = 0;
  for (int i = 0; i < 64; i += 8) {
    uint64_t w;
    std::memcpy(&w, m + i, 8);
    bits += std::popcount(w);
  }
  return float(bits) / 512.0f;
}

} // namespace

const _KmVPlotterHead::LodRecord* _KmVPlotterHead::RecordAtLevel(uint32_t level) const
{
  for (int32_t j = 0; j < mRecordCount; ++j)
    if (mRecords[j].slots[0].lod && mRecords[j].slots[0].level == level) return &mRecords[j];
  return nullptr;
}

// Weights each child by how well its normal agrees with a reference direction: the brightest
// child's normal, or with kGradient the direction in which occupancy thins out. Needs a box list
// (mKind 1), and the gradient form also needs the occupancy layer at LOD p - 1; otherwise it
// returns -1.
template <int kType, bool kGradient>
int32_t _KmVPlotterHead::WeightedAverage(int32_t layerId, int32_t p, int32_t depth, const SpatialList& list)
{
  if (list.mKind != 1) {
    if (kGradient) KE_LOG_ERROR("CalcLodWeightedAverage currently supports only SpatialList::Type::ALL_SPACE");
    else KE_LOG_ERROR("CalcLodBrightnessWeightedAverage currently supports only SpatialList::Type::ALL_SPACE");
    return -1;
  }
  if (list.mBoxes.empty()) return 0;
  (void)depth; // only LOD p - 1 is read
  ILayer* layer = mManager ? mManager->GetLayerSafe(layerId) : nullptr;
  if (!layer || p < 1) return -1;
  LayerLod* dst = layer->GetLod(uint32_t(p));
  LayerLod* src = layer->GetLod(uint32_t(p - 1));
  if (!dst || !src) return -1;
  ILayer* occupancy = mSlots[0] >= 0 ? mManager->GetLayerSafe(mSlots[0]) : nullptr;
  LayerLod* occLod = occupancy ? occupancy->GetLod(uint32_t(p - 1)) : nullptr;
  if (kGradient && !occLod) return -1;
  ke::database::ReadBtHandle densityHandle;
  if (kGradient) occLod->GetBt(densityHandle, {0, 0, 0});

  auto slotLod = [&](int32_t slot) -> LayerLod* {
    ILayer* l = mSlots[slot] >= 0 ? mManager->GetLayerSafe(mSlots[slot]) : nullptr;
    return l ? l->GetLod(uint32_t(p - 1)) : nullptr;
  };
  // The layer being averaged supplies its own kind of data; the other kind comes from the head's
  // slot and may be missing.
  LayerLod* c32Src = kType == 15 ? src : slotLod(kSlotColor32);
  LayerLod* n16Src = kType == 22 ? src : slotLod(kSlotN16);
  const LodRecord* record = RecordAtLevel(src->GetLevel());
  const int32_t child = int32_t(1) << src->GetLevel(), parent = 2 * child;

  // Prefers the stored normal and falls back to one computed from neighbouring voxels. Without a
  // record for this level the result is the zero vector, which later earns the minimum weight.
  auto childNormal = [&](const TVector3<int>& c) {
    const uint16_t w = ReadN16(n16Src, c);
    if (w) return Decode16<22>(w);
    TVector3<float> n{0, 0, 0};
    if (record) CalcVoxelNormalFromNeighbours(*record, n, c, true, nullptr);
    return V3{n.x, n.y, n.z};
  };
  auto childPos = [&](const TVector3<int>& P, int k) { return ChildPos(P, k, child); };

  auto processVoxel = [&](const TVector3<int>& P) {
    uint32_t c32[8] = {};
    uint16_t n16[8] = {};
    bool have = false;
    if (kType == 15) have = ReadChildren32(c32Src, P, c32);
    else have = ReadChildrenN16(n16Src, P, n16);
    V3 ref;
    bool uniform = false;
    if (!kGradient) {
      uint32_t bright[8] = {};
      const bool haveBright = kType == 15 ? have : ReadChildren32(c32Src, P, bright);
      const uint32_t* words = kType == 15 ? c32 : bright;
      if (!haveBright) {
        if (kType == 15) return;
        // Normals without any colour to judge by are still averaged, with equal weights.
        uniform = true;
      } else {
        int best = -1;
        float bestL = 0;
        for (int k = 0; k < 8; ++k) {
          if (!words[k]) continue;
          const float l = LumaC32(words[k]);
          // The strict comparison keeps the lowest child number on a tie. best is valid
          // afterwards, because ReadChildren32 succeeded and so at least one word is non-zero.
          if (best < 0 || l > bestL) best = k, bestL = l;
        }
        ref = childNormal(childPos(P, best));
      }
      if (kType == 22 && !have) return;
    } else {
      if (!have) return;
      const uint32_t s = occLod->GetBtEdgeExponent();
      const int64_t B = int64_t(1) << s, h = B / 2, d = child;
      const int64_t a[3] = {P.x, P.y, P.z};
      float f[3];
      int32_t key[3][2];
      for (int ax = 0; ax < 3; ++ax) {
        // Finds the two occupancy blocks per axis whose centres enclose the voxel, and its
        // fraction between them. With B = 8, a child size of 1 and P.x = 6, the keys are 0 and 1,
        // the first centre is 4 and f = (6 + 1 - 4) / 8 = 0.375. The shifts round down, so
        // negative positions work too: P.x = -2 gives keys -1 and 0 and again 0.375.
        key[ax][0] = int32_t((a[ax] - h) >> s);
        key[ax][1] = int32_t((a[ax] + h) >> s);
        const int64_t c = (((a[ax] - h) >> s) << s) + h;
        f[ax] = float(a[ax] + d - c) / float(B);
      }
      float D[2][2][2];
      for (int k = 0; k < 2; ++k)
        for (int j = 0; j < 2; ++j)
          for (int i = 0; i < 2; ++i) D[i][j][k] = Density(densityHandle, {key[0][i], key[1][j], key[2][k]});
      // Trilinear blend of the eight block densities at a fractional position.
      auto V = [&](float u, float v, float w) {
        float y0[2];
        for (int k = 0; k < 2; ++k) {
          const float x0 = D[0][0][k] * (1 - u) + D[1][0][k] * u, x1 = D[0][1][k] * (1 - u) + D[1][1][k] * u;
          y0[k] = x0 * (1 - v) + x1 * v;
        }
        return y0[0] * (1 - w) + y0[1] * w;
      };
      const float v0 = V(f[0], f[1], f[2]);
      // Value here minus the value a tenth of a block further along, so the vector points from
      // dense towards empty. With 0.75 on the low x side and 0.25 on the high side, g.x is 0.05.
      V3 g{v0 - V(f[0] + 0.1f, f[1], f[2]), v0 - V(f[0], f[1] + 0.1f, f[2]), v0 - V(f[0], f[1], f[2] + 0.1f)};
      const float len = g.Length();
      // Equal densities all round (inside solid matter) leave no direction:
      // every child then counts alike.
      ref = len > 0 ? g * (1.0f / len) : V3{};
      if (kType == 15) {
        if (ke::studio::FirstSceneDebugDraw* sink = ke::studio::FirstSceneDebugDraw::Get()) {
          const float from[3] = {float(P.x), float(P.y), float(P.z)};
          const float scale = 3.0f * float(parent);
          const float to[3] = {from[0] + scale * ref.x, from[1] + scale * ref.y, from[2] + scale * ref.z};
          const float red[4] = {1, 0, 0, 1};
          sink->DrawLine(from, to, red, red, 0.0f, 1000);
        }
      }
    }
    Weighted acc;
    for (int k = 0; k < 8; ++k) {
      const bool nz = kType == 15 ? c32[k] != 0 : n16[k] != 0;
      if (!nz) continue;
      const V3 n = kType == 22 ? Decode16<22>(n16[k]) : childNormal(childPos(P, k));
      float w = 1.0f;
      // The floor keeps children that face away from the reference in the mean with a small say,
      // and keeps the total weight above 0. Agreements of 1, 0.5 and -0.3 become weights 1, 0.5
      // and 0.01.
      if (!uniform) w = std::max(n.x * ref.x + n.y * ref.y + n.z * ref.z, 0.01f);
      if (kType == 15) {
        float c[3];
        DecodeC32(c32[k], c);
        acc.v += V3{c[0], c[1], c[2]} * w;
      } else {
        acc.v += n * w;
      }
      acc.w += w;
    }
    if (acc.w <= 0) return;
    const V3 mean = acc.v * (1.0f / acc.w);
    if (kType == 15) KmWriteVoxel32(*dst, P, PackC32(mean.x, mean.y, mean.z));
    else KmWriteVoxel16(*dst, {P.x, P.z, P.y}, ke::math::PackDirection15(mean.x, mean.y, mean.z));
  };

  const uint32_t exponent = kType == 15 ? 5 : 4;
  auto runBox = [&](const Box3<int>* box) {
    // Keys are gathered in an inner scope, so the iterator is gone before processVoxel writes to
    // the same LOD.
    std::vector<BtKey> keys;
    {
      ke::database::ReadBtIterator it;
      if (box) {
        const Box3<int> scaled = BlockBox(*layer, *dst, *box);
        dst->ReadBtIteratorAabb(it, &scaled, true);
      } else {
        dst->ReadBtIterator(it, true);
      }
      for (; it.IsValid(); it.Next()) keys.push_back(it.GetBtPosition());
    }
    for (const BtKey& k : keys) {
      const TVector3<int> lo = BlockOrigin(*dst, k, exponent);
      // The block origin comes in layer order. A normal block of 4 x 4 x 2 becomes 4 x 2 x 4 in
      // voxel order, hence four z steps for it and two for a colour block.
      const TVector3<int> o = kType == 15 ? lo : TVector3<int>{lo.x, lo.z, lo.y};
      const int nz = 2, ny = 2, nx = 4;
      const int nzv = kType == 15 ? nz : 4;
      for (int z = 0; z < nzv; ++z)
        for (int y = 0; y < ny; ++y)
          for (int x = 0; x < nx; ++x) {
            const TVector3<int> P{o.x + x * parent, o.y + y * parent, o.z + z * parent};
            if (box && !Inside(*box, P)) continue;
            processVoxel(P);
          }
    }
  };
  for (const Box3<int>& b : list.mBoxes) runBox(&b);
  return 0;
}

template <int kType>
int32_t _KmVPlotterHead::CalcLodBrightnessWeightedAverage(int32_t layer, int32_t lod, int32_t depth,
                                                          const SpatialList& list)
{
  return WeightedAverage<kType, false>(layer, lod, depth, list);
}

template <int kType>
int32_t _KmVPlotterHead::CalcLodGradientWeightedAverage(int32_t layer, int32_t lod, int32_t depth,
                                                        const SpatialList& list)
{
  return WeightedAverage<kType, true>(layer, lod, depth, list);
}

template int32_t _KmVPlotterHead::CalcLodBrightnessWeightedAverage<15>(int32_t, int32_t, int32_t, const SpatialList&);
template int32_t _KmVPlotterHead::CalcLodBrightnessWeightedAverage<22>(int32_t, int32_t, int32_t, const SpatialList&);
template int32_t _KmVPlotterHead::CalcLodGradientWeightedAverage<15>(int32_t, int32_t, int32_t, const SpatialList&);
template int32_t _KmVPlotterHead::CalcLodGradientWeightedAverage<22>(int32_t, int32_t, int32_t, const SpatialList&);

// ---- C32 to C4

int32_t _KmVPlotterHead::_CompressLodC32ToC4(const LodRecord*, const Box3<int>* box, LayerLod* src, LayerLod* dst)
{
  if (!src || !dst) return -1;
  const uint32_t L = src->GetLevel(), s = src->GetBtEdgeExponent();
  ke::database::ReadBtIterator it;
  if (box) src->ReadBtIteratorAabb(it, box, false);
  else src->ReadBtIterator(it, false);
  for (; it.IsValid(); it.Next()) {
    if (!it.Exists() || it.HasNoMaskData()) continue;
    const BtKey k = it.GetBtPosition();
    // Level-0 origin of the block: with the edge exponent at level + 3, a block is 4 voxels wide
    // in x and 2 in y and z.
    const int64_t x0 = int64_t(k.x) << (s - 1), y0 = int64_t(k.y) << (s - 2), z0 = int64_t(k.z) << (s - 2);
    uint32_t words[16];
    std::memcpy(words, it.GetMask(), 64);
    float list[16][3];
    bool present[16] = {};
    int n = 0;
    for (int z = 0; z < 2; ++z)
      for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) {
          // Source words are in Morton order while the cell is numbered x + 4y + 8z. Looping x
          // fastest fills the list in rising cell number, the order in which the indices are
          // spread below.
          const uint32_t w = words[ke::database::MortonIndex(uint32_t(x), uint32_t(y), uint32_t(z))];
          if (!w) continue;
          float f[4];
          KERendVolume::DecodeR11G11B10Unorm(w, f);
          list[n][0] = f[0], list[n][1] = f[1], list[n][2] = f[2];
          ++n;
          present[x + 4 * y + 8 * z] = true;
        }
    if (n == 0) continue;
    const uint64_t packed = KmCompressC4Cell(&list[0][0], n);
    uint64_t cell = packed & 0xFFFFFFFFull;
    for (int t = 0, i = 0; t < 16; ++t)
      if (present[t]) cell |= ((packed >> (32 + 2 * i++)) & 3ull) << (32 + 2 * t);
    // A 4-bit block is 8 x 4 x 4 voxels, twice the source block per axis, and the next lower bit
    // of each axis picks the cell. At level 0 with s = 3, source key (3, 1, 0) has origin (12, 2,
    // 0), which goes to block (1, 0, 0), cell 1 + 2 = 3.
    const BtKey c4{int32_t(x0 >> (L + 3)), int32_t(y0 >> (L + 2)), int32_t(z0 >> (L + 2))};
    const int number = int((x0 >> (L + 2)) & 1) + 2 * int((y0 >> (L + 1)) & 1) + 4 * int((z0 >> (L + 1)) & 1);
    ke::database::BtHandle& h = ke::database::VoxelWriter::GetCachedBt(*dst, c4);
    if (uint8_t* m = h.GetMaskForWrite()) std::memcpy(m + 8 * number, &cell, 8);
  }
  return 0;
}

// Compresses LODs firstLod to lastLod inclusive. Returns -1 when a layer is missing or, with no
// box given, when the source has no blocks; a reversed range does nothing and returns 0.
int32_t _KmVPlotterHead::CompressC32ToC4(int32_t source, int32_t destination, int32_t firstLod, int32_t lastLod,
                                         bool clearSource, const Box3<int>* box)
{
  ILayer* src = mManager ? mManager->GetLayerSafe(source) : nullptr;
  ILayer* dst = mManager ? mManager->GetLayerSafe(destination) : nullptr;
  if (!src || !dst) {
    KE_LOG_ERROR("_KmVPlotterHead::CompressC32ToC4: no such layer ({} -> {})", source, destination);
    return -1;
  }
  // Emptiness is the block count: a layer too small to split is still compressed.
  if (!box) {
    uint64_t blocks = 0;
    for (uint32_t l = 0; l < src->GetLodCount(); ++l) blocks += src->GetBtCount(l);
    if (blocks == 0) return -1;
  }
  const uint64_t T = ThreadCount();
  std::vector<Box3<int>> pieces;
  int32_t floor = 0;
  // The pieces come with the LOD they were cut at, returned in floor; they can divide the work for
  // that LOD and the finer ones.
  SplitIntoBtPieces(pieces, src, floor, T, box ? *box : kWholeLod);
  if (floor == 0) pieces.clear(); // nothing coarse enough to split: one pass on this thread
  if (firstLod > lastLod) return 0;
  for (int32_t l = firstLod; l <= lastLod; ++l) {
    LayerLod* s = l >= 0 ? src->GetLod(uint32_t(l)) : nullptr;
    LayerLod* d = l >= 0 ? dst->GetLod(uint32_t(l)) : nullptr;
    const LodRecord* record = RecordAtLevel(s ? s->GetLevel() : 0);
    // LODs coarser than the pieces, or all of them when nothing was split, are done in one pass on
    // this thread.
    if (pieces.empty() || l > floor) {
      const int32_t r = _CompressLodC32ToC4(record, box, s, d);
      if (r < 0) return r;
    } else if (s && d) {
      std::vector<Box3<int>> work = pieces;
      if (l == floor) {
        // A piece is one C32 block of this LOD, an eighth of a C4 block: the
        // eight pieces of one C4 block become one task, so no C4 block is
        // written by two tasks.
        const uint64_t edge = uint64_t(2) << s->GetBtEdgeExponent();
        for (Box3<int>& b : work) KmBoxIAlign(b, edge);
        std::sort(work.begin(), work.end(), [](const Box3<int>& a, const Box3<int>& b) {
          return std::tie(a.min.x, a.min.y, a.min.z) < std::tie(b.min.x, b.min.y, b.min.z);
        });
        // Aligned pieces of the same destination block now have equal corners. unique removes
        // adjacent repeats only, which is why the sort comes first.
        work.erase(std::unique(work.begin(), work.end(),
                               [](const Box3<int>& a, const Box3<int>& b) {
                                 return a.min.x == b.min.x && a.min.y == b.min.y && a.min.z == b.min.z;
                               }),
                   work.end());
      }
      RunPieces(work, [record, s, d](const Box3<int>& piece) { return _CompressLodC32ToC4(record, &piece, s, d); });
    } else {
      continue; // a missing LOD on the task path: nothing written, nothing cleared
    }
    // Runs after the LOD has been compressed and its tasks have been waited for, so nothing is
    // still reading the source; an exception leaves the source uncleared.
    if (clearSource && s) s->Clear();
  }
  return 0;
}
