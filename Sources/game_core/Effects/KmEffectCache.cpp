// The instant-edit cache's arena, binding and loading: Begin, LoadMask and
// the lazy colour-group loads.
#include "KmEffectCache.h"

#include "KmEffectLayerGeometry.h"

#include "Core/Log/KELog.h"
#include "Database/Private/LayerManager.h"
#include "Database/Private/SurfaceStats.h"
#include "game_volume/KmBoxI.h"
#include "game_volume/kmVolumePlotterHead.h"
#include "km_t/TLogStream.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

using ke::database::BtKey;
using ke::database::LayerLod;

namespace {

// Slots of the five read cursors, in cursor order.
constexpr int kCursorSlots[5] = {3, 7, _KmVPlotterHead::kSlotColor32, _KmVPlotterHead::kSlotColor32Bck,
                                 _KmVPlotterHead::kSlotN16};
// The values index kCursorSlots, mCursors and mCursorLods alike, so they must follow the order of
// kCursorSlots.
enum Cursor
{
  kC4 = 0,
  kC4Bck = 1,
  kC32 = 2,
  kC32Bck = 3,
  kN16 = 4
};

// Scales and rounds to the nearest step, clamped to 0..top: 0.5 at scale 2047 gives 1024. The
// negated comparison also catches NaN, whose conversion to an integer would be undefined.
uint32_t Channel(float c, float scale, uint32_t top)
{
  const float v = c * scale + 0.5f;
  if (!(v >= 0.0f)) return 0;
  if (v >= float(top)) return top;
  return uint32_t(v);
}

// Restores a scope on every way out, exceptions included.
struct StatsScope
{
  // Only the pointer is kept, so the string must outlive the scope.
  const char* name;
  explicit StatsScope(const char* n) : name(n) { ke::KELog::ScopeBegin(name); }
  ~StatsScope() { ke::KELog::ScopeEnd(name); }
};

} // namespace

// ---- colour words

uint32_t KmEncodeC32(float r, float g, float b)
{
  // Red takes the low 11 bits, green the next 11 and blue the top 10.
  const uint32_t w = Channel(r, 2047.0f, 2047) | Channel(g, 2047.0f, 2047) << 11 | Channel(b, 1023.0f, 1023) << 22;
  const float largest = std::max({std::isfinite(r) ? r : 0.0f, std::isfinite(g) ? g : 0.0f, std::isfinite(b) ? b : 0.0f});
  // A zero word means no colour to LoadColorGroup, so a colour that is positive but rounds to zero
  // becomes 1. Red 0.0001 scales to 0.2, rounds to 0 and is stored as 1; exact black stays 0.
  return w == 0 && largest > 0.0f ? 1u : w;
}

void KmDecodeC32(uint32_t w, float out[3])
{
  out[0] = float(w & 0x7FF) / 2047.0f;
  out[1] = float((w >> 11) & 0x7FF) / 2047.0f;
  out[2] = float(w >> 22) / 1023.0f;
}

// The low 32 bits hold two endpoints with 5, 6 and 5 bits for red, green and blue, red lowest;
// above them lie sixteen 2-bit palette indices. The four palette words are encoded once and then
// only looked up.
void DecodeC4Block(uint64_t block, uint32_t out[16])
{
  auto unpack = [](uint32_t c, float rgb[3]) {
    rgb[0] = float(c & 31) / 31.0f;
    rgb[1] = float((c >> 5) & 63) / 63.0f;
    rgb[2] = float((c >> 11) & 31) / 31.0f;
  };
  float a[3], b[3];
  unpack(uint32_t(block & 0xFFFF), a);
  unpack(uint32_t((block >> 16) & 0xFFFF), b);
  auto luma = [](const float c[3]) { return 0.299f * c[0] + 0.587f * c[1] + 0.114f * c[2]; };
  const bool brighter = luma(b) > luma(a);
  // The inner weights depend on which endpoint is brighter, so swapping the endpoints does not
  // mirror the palette. From black to white the inner greys are about 0.30 and 0.70; from white to
  // black they are about 0.63 and 0.37. Equal brightness takes the second pair.
  const float w1 = brighter ? 8.0f / 27.0f : 10.0f / 27.0f, w2 = brighter ? 19.0f / 27.0f : 17.0f / 27.0f;
  uint32_t palette[4];
  palette[0] = KmEncodeC32(a[0], a[1], a[2]);
  palette[1] = KmEncodeC32(a[0] + (b[0] - a[0]) * w1, a[1] + (b[1] - a[1]) * w1, a[2] + (b[2] - a[2]) * w1);
  palette[2] = KmEncodeC32(a[0] + (b[0] - a[0]) * w2, a[1] + (b[1] - a[1]) * w2, a[2] + (b[2] - a[2]) * w2);
  palette[3] = KmEncodeC32(b[0], b[1], b[2]);
  for (int k = 0; k < 16; ++k) out[k] = palette[(block >> (32 + 2 * k)) & 3];
}

KmMaterialPrecedenceTable& KmMaterialPrecedenceTable::Get()
{
  // The first call constructs the table, and the language guarantees one construction even if
  // several threads arrive together.
  static KmMaterialPrecedenceTable table;
  return table;
}

// ---- tables and arena

template <int kEntries>
void TEffectTable<kEntries>::Clear()
{
  std::fill(std::begin(handle), std::end(handle), 0xFFFFFFFFu);
  std::memset(flags, 0, sizeof(flags));
  // MaskOf returns zero for an empty block and LoadMask copies ones for a full one, so both must
  // be filled before the table is used.
  std::memset(zero, 0, 64);
  std::memset(ones, 0xFF, 64);
}
// Clear is defined in this source file, so other files can link it only for the sizes instantiated
// here.
template struct TEffectTable<512>;
template struct TEffectTable<2048>;
template struct TEffectTable<8192>;
template struct TEffectTable<16384>;

EffectCacheBase::EffectCacheBase()
{
  // A failed allocation leaves the list empty, and Alloc then tries again.
  if (auto* b = static_cast<uint8_t*>(std::malloc(kBlockBytes))) mBlocks.push_back(b);
}

EffectCacheBase::~EffectCacheBase()
{
  for (uint8_t* b : mBlocks) std::free(b);
}

// Hands out arena space by advancing mNext, whose low 20 bits are the offset in a block and whose
// upper bits are the block number; kBlockBytes must therefore be 1 << 20. An allocation does not
// straddle blocks: with mNext at 0xFFFE0, 64 bytes do not fit, so they start at 0x100000 and mNext
// becomes 0x100040. Failure returns null data, which callers have to test.
EffectCacheBase::Allocation EffectCacheBase::Alloc(uint32_t size)
{
  if (size == 0 || size > kBlockBytes) return {};
  uint64_t block = mNext >> 20;
  if ((mNext & (kBlockBytes - 1)) + size > kBlockBytes) block += 1;
  // A full block moves the counter to the next block that exists; only past
  // the last one is a block appended, so the blocks serve every later cell.
  if (block >= mBlocks.size()) {
    if (block >= kMaxBlocks) return {};
    auto* b = static_cast<uint8_t*>(std::malloc(kBlockBytes));
    if (!b) return {};
    mBlocks.push_back(b);
    block = mBlocks.size() - 1;
  }
  const uint64_t start = block == (mNext >> 20) ? mNext : block << 20;
  mNext = start + size;
  return {uint32_t(start), mBlocks[size_t(block)] + (start & (kBlockBytes - 1))};
}

uint8_t* EffectCacheBase::Resolve(uint32_t handle) const
{
  const size_t block = handle >> 20;
  // A handle at or past mNext lies beyond what has been handed out, so it resolves to null even if
  // its block exists.
  if (block >= mBlocks.size() || uint64_t(handle) >= mNext) return nullptr;
  return mBlocks[block] + (handle & (kBlockBytes - 1));
}

// ---- the cache

EffectCache<64>::EffectCache()
{
  // Each table keeps a pointer to this cache, so the object must stay at one address for its whole
  // life.
  for (auto* t : {&mOccupancy, &mSurface}) t->owner = this;
  mColour.owner = mAlbedo.owner = this;
  mNormal.owner = this;
  mMetallicity.owner = mRoughness.owner = this;
  std::memset(mPyramidCells, 0, sizeof(mPyramidCells));
}

EffectCache<64>::~EffectCache()
{
  for (auto& p : mPyramids) p.Reset();
  mFine.Reset();
  mCoarse.Reset();
  for (auto& c : mCursors) c = {};
  mMaterialMasks.clear();
}

// Tables are made on first request and then kept; Begin clears those that exist. An index past the
// list gives null.
BtTable* EffectCache<64>::GetMaterialMaskTable(uint32_t index)
{
  if (index >= mMaterialMasks.size()) return nullptr;
  if (!mMaterialMasks[index]) {
    mMaterialMasks[index] = std::make_unique<BtTable>();
    mMaterialMasks[index]->owner = this;
  }
  return mMaterialMasks[index].get();
}

// Null means not loaded, or a handle that does not resolve. An empty block gives the table's zero
// mask instead, so callers can tell the two apart.
const uint8_t* EffectCache<64>::MaskOf(const BtTable& t, int bt) const
{
  const uint8_t s = t.State(bt);
  if (s == BtTable::kEmpty) return t.zero;
  if (s == BtTable::kNotLoaded) return nullptr;
  return Resolve(t.handle[bt]);
}

void EffectCache<64>::BindLayers(_KmVPlotterHead& head, int32_t lod)
{
  const _KmVPlotterHead::LodRecord& r = head.GetLodRecord(lod);
  ke::database::ILayer* volume = r.slots[0].layer;
  const LayerLod* fine = r.slots[0].lod;
  const _KmVPlotterHead::LodRecord* next = lod + 1 < head.GetRecordCount() ? &head.GetLodRecord(lod + 1) : nullptr;
  // The parent counts only if the next LOD holds at least one block. The flag is compared below
  // along with the LOD, so a parent level that gains its first block causes a new binding.
  const bool withParent = next && next->slots[0].lod && next->slots[0].lod->GetBtCount() > 0;
  // Binding makes the windows' handles; a cache that stays on the same LODs
  // keeps them and only drops its entries, so a cell costs no allocation.
  if (fine != mBoundFine || withParent != mBoundFineParent) {
    mFine.Reset();
    mFine.Bind(volume, uint32_t(lod), withParent);
    mBoundFine = fine;
    mBoundFineParent = withParent;
  } else {
    mFine.Flush();
  }
  // The old origin belongs to the previous cell, so LoadMask has to place the window afresh.
  mFineCentred = false;
  // The lod + 3 record may not exist; Begin sets mHasCoarse before calling this, and that order
  // guards the access.
  const LayerLod* coarse = mHasCoarse ? head.GetLodRecord(lod + 3).slots[0].lod : nullptr;
  if (coarse != mBoundCoarse) {
    mCoarse.Reset();
    if (coarse) mCoarse.Bind(volume, uint32_t(lod + 3), false);
    mBoundCoarse = coarse;
  } else if (coarse) {
    mCoarse.Flush();
  }
  // A cursor is reopened only when its LOD changes. It starts at block {0, 0, 0} and
  // LoadColorGroup moves it where needed; a null LOD makes that load skip the layer.
  for (int i = 0; i < 5; ++i) {
    const LayerLod* l = r.slots[kCursorSlots[i]].lod;
    if (l == mCursorLods[i]) continue;
    mCursors[i] = {};
    if (l) l->GetBt(mCursors[i], {0, 0, 0});
    mCursorLods[i] = l;
  }
}

// Each refusal comes before the first member is written, so a refused cell leaves the cache as it
// was.
int32_t EffectCache<64>::Begin(_KmVPlotterHead& head, int32_t lod, const EffectCacheCell& cell)
{
  if (lod < 0 || lod >= head.GetRecordCount() || !head.GetLodRecord(lod).slots[0].lod) return -1;
  const _KmVPlotterHead::LodRecord& r = head.GetLodRecord(lod);
  const uint32_t shift = r.VoxelShift();
  const uint32_t btShift = r.slots[0].lod->GetBtEdgeExponent();
  // A block is 8 voxels along each axis, so its exponent must be the voxel's plus 3.
  if (shift > 26 || btShift != shift + 3) return -1;
  const int64_t bt = int64_t(1) << btShift;
  const Box3<int>& lb = cell.load;
  // Widened to 64 bits so the differences cannot overflow. At shift 3 a block is 64 units: a box
  // from -64 to 448 has 8 blocks on that axis and passes, while one ending at 512 has 9 and is
  // refused.
  const int64_t lo[3] = {lb.min.x, lb.min.y, lb.min.z}, hi[3] = {lb.max.x, lb.max.y, lb.max.z};
  int32_t counts[3];
  for (int a = 0; a < 3; ++a) {
    // The tables hold 8 BTs per axis: a larger or unaligned box would index past them.
    if (hi[a] <= lo[a] || (lo[a] & (bt - 1)) || (hi[a] & (bt - 1)) || (hi[a] - lo[a]) / bt > kBts) return -1;
    counts[a] = int32_t((hi[a] - lo[a]) / bt);
  }

  mHead = &head;
  mLod = lod;
  mShift = shift;
  mVoxelSize = int32_t(1) << shift;
  mBtShift = btShift;
  mLoadBox = cell.load;
  mEffectBox = cell.effect;
  mBase = TVector3<int>(lb.min.x, lb.min.y, lb.min.z);
  mBtCount = TVector3<int>(counts[0], counts[1], counts[2]);
  const int64_t t0 = mStopwatch.GetElapsedUs();
  mHasCoarse = lod + 3 < head.GetRecordCount() && head.GetLodRecord(lod + 3).slots[0].lod;

  BindLayers(head, lod);

  mPyramidSource.reset();
  mPyramidSource.emplace(head);
  for (int i = 0; i < 2; ++i) {
    // Both pyramids read the one source held by this cache, but each has its own cells. Source and
    // level shift are set before Init runs.
    _KmVolumePyramid& p = mPyramids[i];
    p.Reset();
    p.mSource = &*mPyramidSource;
    p.mLevelShift = shift;
    p.Init(_KmVolumePyramid::PackRange(0, _KmVolumePyramid::kLevelCount - 1), mPyramidCells[i]);
  }

  // The tables hold handles into the arena, so they are cleared together with it, and the shared
  // zero handle is dropped until LoadMask makes a new one.
  mOccupancy.Clear();
  mSurface.Clear();
  mColour.Clear();
  mAlbedo.Clear();
  mNormal.Clear();
  mMetallicity.Clear();
  mRoughness.Clear();
  for (auto& t : mMaterialMasks)
    if (t) t->Clear();
  mMaterialPresence = 0;
  ResetArena();
  mZeroHandle = kNoHandle;
  mTiming.init += mStopwatch.GetElapsedUs() - t0;
  return 0;
}

void EffectCache<64>::LoadMask(bool loadOccupancy, bool loadSurface, const EffectLoadFilter& filter)
{
  // Without a successful Begin there is no object to read, and the call does nothing.
  if (!mHead) return;
  StatsScope scope("LoadMask");
  const int64_t t0 = mStopwatch.GetElapsedUs();
  // One zero mask serves every empty block of both tables, so empty blocks take no arena space of
  // their own.
  const Allocation zero = Alloc(64);
  if (zero.data) std::memset(zero.data, 0, 64);
  mZeroHandle = zero.handle;
  // Coarse skip reads the LOD L + 3 window, which Begin binds only when that record exists.
  const bool coarse = filter.coarseSkip && mBoundCoarse;
  // A sphere that is given but unusable excludes every block; no sphere at all excludes none.
  const bool sphereOk = filter.sphere && KmSphereIsUsable(filter.sphere);
  const int32_t step = int32_t(1) << mBtShift;

  // Records a block as known to be empty. The sphere and box tests below instead skip it and leave
  // its entry as Begin cleared it.
  auto markEmpty = [&](int i) {
    if (loadOccupancy) mOccupancy.SetState(i, BtTable::kEmpty, false), mOccupancy.handle[i] = zero.handle;
    if (loadSurface) mSurface.SetState(i, BtTable::kEmpty, false), mSurface.handle[i] = zero.handle;
  };
  // Copies the mask into the arena, so the table does not depend on a window that may move on. If
  // the arena has no room, the block is recorded as empty.
  auto store = [&](BtTable& t, int i, uint8_t state, const uint8_t* mask) {
    const Allocation a = Alloc(64);
    if (!a.data) {
      t.SetState(i, BtTable::kEmpty, false);
      t.handle[i] = zero.handle;
      return;
    }
    std::memcpy(a.data, mask, 64);
    t.handle[i] = a.handle;
    t.SetState(i, state, false);
  };

  for (int bz = 0; bz < mBtCount.z; ++bz)
    for (int by = 0; by < mBtCount.y; ++by)
      for (int bx = 0; bx < mBtCount.x; ++bx) {
        // The stride is 8 whatever mBtCount is, so an index means the same position in each cell:
        // bx 2, by 1, bz 3 gives (3 * 8 + 1) * 8 + 2 = 202.
        const int i = (bz * 8 + by) * 8 + bx;
        const TVector3<int> p(mBase.x + bx * step, mBase.y + by * step, mBase.z + bz * step);
        const Box3<int> btBox = KmBoxIMake(p.x, p.y, p.z, p.x + step, p.y + step, p.z + step);
        if (filter.sphere && (!sphereOk || !SphereOverlapsBox(btBox, filter.sphere))) continue;
        if (const float* f = filter.box) {
          const float mn[3] = {float(btBox.min.x), float(btBox.min.y), float(btBox.min.z)};
          const float mx[3] = {float(btBox.max.x), float(btBox.max.y), float(btBox.max.z)};
          bool overlaps = true;
          // The filter holds three minimums, then three maximums. Boxes that merely touch do not
          // overlap, and a NaN bound fails its comparison and excludes the block.
          for (int a = 0; a < 3; ++a)
            if (!(f[a] < mx[a]) || !(mn[a] < f[3 + a])) overlaps = false;
          if (!overlaps) continue;
        }
        const BtKey key{p.x >> mBtShift, p.y >> mBtShift, p.z >> mBtShift};
        if (coarse) {
          // One voxel at LOD + 3 covers one whole block here, so a single bit can rule the block
          // out before the fine window is touched. Block {13, 2, -1} is voxel {5, 2, 7} of coarse
          // block {1, 0, -1}.
          const BtKey ck{key.x >> 3, key.y >> 3, key.z >> 3};
          const auto* e = mCoarse.GetEntry(ck);
          bool set = false;
          if (e && e->present && !(e->empty && !e->full)) {
            if (e->full) set = true;
            else {
              const uint32_t bit = ke::database::MortonIndex(uint32_t(key.x & 7), uint32_t(key.y & 7),
                                                             uint32_t(key.z & 7));
              set = (e->mask[bit >> 3] >> (bit & 7)) & 1;
            }
          }
          if (!set) {
            markEmpty(i);
            continue;
          }
        }
        // The surface mask needs the six face neighbours inside the window.
        BtKey o = mFine.GetOrigin();
        BtKey rel{key.x - o.x, key.y - o.y, key.z - o.z};
        // The window moves only when the block falls outside 0..3 on some axis, so nearby blocks
        // share one placement. Both o and rel must be refreshed after a move.
        if (!mFineCentred || rel.x < 0 || rel.x > 3 || rel.y < 0 || rel.y > 3 || rel.z < 0 || rel.z > 3) {
          mFine.SetOrigin(key, mFineCentred);
          mFineCentred = true;
          o = mFine.GetOrigin();
          rel = {key.x - o.x, key.y - o.y, key.z - o.z};
        }
        const auto* e = mFine.GetEntry(key);
        // An entry flagged both empty and full counts as full, as in the coarse test.
        const bool exists = e && e->present && !(e->empty && !e->full);
        if (loadOccupancy) {
          if (exists) store(mOccupancy, i, e->full ? BtTable::kFull : BtTable::kPartial, e->full ? mOccupancy.ones : e->mask);
          else mOccupancy.SetState(i, BtTable::kEmpty, false), mOccupancy.handle[i] = zero.handle;
        }
        if (loadSurface) {
          uint8_t surface[64];
          // Surface entries are stored as partial even for a full block; if GetSurfaceMask returns
          // false, the block gets the shared zero mask.
          if (exists && mFine.GetSurfaceMask(rel, surface)) store(mSurface, i, BtTable::kPartial, surface);
          else mSurface.SetState(i, BtTable::kEmpty, false), mSurface.handle[i] = zero.handle;
        }
      }
  mTiming.load += mStopwatch.GetElapsedUs() - t0;
}

// Loads the 4x2x2 voxel group around c as 16 colour words, x running fastest. C4 data is decoded
// first and C32 words are laid over it. A given surfaceMask must belong to the block that contains
// c.
void EffectCache<64>::LoadColorGroup(const TVector3<int>& c, const uint8_t* surfaceMask, bool albedo)
{
  if (!mHead || c.x < 0 || c.y < 0 || c.z < 0 || c.x >= kEdge || c.y >= kEdge || c.z >= kEdge) return;
  GroupTable<kColourGroups>& table = albedo ? mAlbedo : mColour;
  const int g = ColourGroupOf(c.x, c.y, c.z);
  const Allocation a = Alloc(64);
  // With the arena full, the table entry stays as it was.
  if (!a.data) return;
  table.handle[g] = a.handle;
  // The group is marked loaded before any layer is read; if none has data, its words stay 0.
  table.SetState(g, GroupTable<kColourGroups>::kPartial, false);
  uint32_t* colours = reinterpret_cast<uint32_t*>(a.data);
  std::memset(colours, 0, 64);
  // The group's minimum corner in world units and in LOD-L voxels.
  const TVector3<int> cg(c.x & ~3, c.y & ~1, c.z & ~1);
  // With shift 3, a base of -64 and cg.x of 12, x is -64 + 96 = 32.
  const TVector3<int> w(mBase.x + (cg.x << mShift), mBase.y + (cg.y << mShift), mBase.z + (cg.z << mShift));
  bool any = false;

  const int c4 = albedo ? kC4Bck : kC4;
  if (const LayerLod* lod = mCursorLods[c4]) {
    const KmEffectLayerGeometry geo = KmEffectLayerGeometry::Of(*lod);
    // Eight C4 blocks per BT: the layer must hold 4-bit elements.
    if (geo.exponent == 2) mCursors[c4].MoveTo(geo.Locate(w).bt);
    if (geo.exponent == 2 && mCursors[c4].Exists() && !mCursors[c4].HasNoMaskData()) {
      const int32_t X = w.x >> mShift, Y = w.y >> mShift, Z = w.z >> mShift;
      // Selects one of the BT's eight 8-byte blocks. Voxel (12, 4, 2) gives 1 + 0 + 4 = 5, so the
      // read starts at byte 40.
      const int b = ((X >> 2) & 1) + ((Y >> 1) & 1) * 2 + ((Z >> 1) & 1) * 4;
      uint64_t block;
      std::memcpy(&block, mCursors[c4].GetMask() + 8 * b, 8);
      DecodeC4Block(block, colours);
      any = true;
    }
  }
  const int c32 = albedo ? kC32Bck : kC32;
  if (const LayerLod* lod = mCursorLods[c32]) {
    const KmEffectLayerGeometry geo = KmEffectLayerGeometry::Of(*lod);
    if (geo.exponent == 5) mCursors[c32].MoveTo(geo.Locate(w).bt);
    if (geo.exponent == 5 && mCursors[c32].Exists() && !mCursors[c32].HasNoMaskData()) {
      const uint8_t* data = mCursors[c32].GetMask();
      for (int k = 0; k < 16; ++k) {
        const TVector3<int> v(w.x + ((k & 3) << mShift), w.y + (((k >> 2) & 1) << mShift),
                              w.z + (((k >> 3) & 1) << mShift));
        // The word's place comes from the layer's own geometry, not from k. An element of 16 or
        // more would lie past the 64 bytes of data.
        const uint32_t e = geo.ElementOf(v);
        uint32_t word = 0;
        if (e < 16) std::memcpy(&word, data + 4 * e, 4);
        // A zero word holds no colour, so the C4 colour below it stays.
        if (word) colours[k] = word;
      }
      any = true;
    }
  }
  if (surfaceMask && any)
    for (int k = 0; k < 16; ++k) {
      // Mask bits are in Morton order within the 8x8x8 block, hence the & 7 on each axis. Voxels
      // off the surface lose their colour.
      const uint32_t bit = ke::database::MortonIndex(uint32_t((cg.x + (k & 3)) & 7), uint32_t((cg.y + ((k >> 2) & 1)) & 7),
                                                     uint32_t((cg.z + ((k >> 3) & 1)) & 7));
      if (!((surfaceMask[bit >> 3] >> (bit & 7)) & 1)) colours[k] = 0;
    }
}

void EffectCache<64>::PrintTimings(const EffectCacheTiming& record)
{
  gLog << EffectCacheTiming::Format(record).c_str();
}

// Returns the layout whatever Create made of it, so callers should test Accepts before using its
// cells, as the explosion's radius search does.
EffectCacheLayout EffectCache<64>::MakeLayout(uint32_t lod, const Box3<int>& box, const TVector3<int>& offset,
                                              bool option)
{
  const int32_t margins[3] = {offset.x, offset.y, offset.z};
  EffectCacheLayout layout;
  // Above INT32_MAX the LOD would turn negative; any value past 26 is refused alike.
  EffectCacheLayout::Create(layout, int32_t(std::min<uint32_t>(lod, 27)), box, margins, option ? 1 : 0);
  return layout;
}
