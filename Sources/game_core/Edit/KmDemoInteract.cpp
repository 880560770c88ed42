#include "KmDemoInteract.h"

#include "game_core/Effects/KmEffectCache.h"
#include "KmProjCore.h"
#include "game_core/Query/KmVolumePyramid.h"

#include "Database/Private/LayerManager.h"
#include "Database/Private/VoxelAccess.h"
#include "kmVolumeCD/VmCDPrimitives.h"
#include "km_t/Direction15.h"
#include "km_t/KmRandTable.h"
#include "km_t/TLogStream.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string_view>

namespace {

using ke::database::BtKey;
using ke::database::LayerLod;

int32_t ClampI(int64_t v) { return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

bool Bit(const uint8_t* m, uint32_t i) { return (m[i >> 3] >> (i & 7)) & 1; }
void SetBit(uint8_t* m, uint32_t i) { m[i >> 3] = uint8_t(m[i >> 3] | (1u << (i & 7))); }
void ClearBit(uint8_t* m, uint32_t i) { m[i >> 3] = uint8_t(m[i >> 3] & ~(1u << (i & 7))); }
uint32_t VoxelBit(uint32_t x, uint32_t y, uint32_t z) { return ke::database::MortonIndex(x, y, z); }

void Grow(Box3<int>* b, const TVector3<int>& p)
{
  if (b) b->AddPoint({p.x, p.y, p.z});
}

bool Empty(const Box3<int>& b) { return b.min.x > b.max.x; }

// Aligned outwards to the BT edge 2^e, max exclusive, for the BT iterators.
Box3<int> AlignToBts(const Box3<int>& b, int32_t e)
{
  const int64_t edge = int64_t(1) << e;
  auto down = [&](int64_t v) { return ClampI(v >= 0 ? v / edge * edge : -((-v + edge - 1) / edge) * edge); };
  Box3<int> out;
  out.min = {down(b.min.x), down(b.min.y), down(b.min.z)};
  out.max = {down(int64_t(b.max.x) + edge), down(int64_t(b.max.y) + edge), down(int64_t(b.max.z) + edge)};
  return out;
}

// The capsule-box test on a box given by its corners, no rotation.
bool CapsuleMeetsBox(const Capsulef& c, const Box3<int>& b, int margin)
{
  VmCDOBBm4 box;
  box.c[0] = float((int64_t(b.min.x) + b.max.x) / 2);
  box.c[1] = float((int64_t(b.min.y) + b.max.y) / 2);
  box.c[2] = float((int64_t(b.min.z) + b.max.z) / 2);
  box.e[0] = float((int64_t(b.max.x) - b.min.x) * 0.5);
  box.e[1] = float((int64_t(b.max.y) - b.min.y) * 0.5);
  box.e[2] = float((int64_t(b.max.z) - b.min.z) * 0.5);
  box.rot = nullptr;
  return VmVolumeCDTest(c, box, margin) != 0;
}

bool InCapsule(const Capsulef& c, float x, float y, float z)
{
  const float p[3] = {x, y, z};
  return KmCapsuleHasPoint(c, p);
}

bool LodHasBts(const LayerLod* lod) { return lod && lod->GetBtCount() > 0; }

// The capsule against the 2 x 2 x 2 cells of one BT, so that only the voxels
// near a capsule's surface take the exact point test. A cell is sure when every
// voxel centre in it passes the test, out when none can: the distance from the
// cell's centre, in doubles, widened by how far the voxel centres lie from it
// (times the slope of the test's distance for a direction that is not unit
// length) and by a margin above the float test's rounding.
struct CellClasses
{
  uint8_t sure[64];  // voxels inside the capsule without a test
  uint8_t maybe[64]; // voxels that may be inside it (a superset of sure)
};

double CapsuleAxisDistance(const Capsulef& c, const double p[3])
{
  const double o[3] = {c.origin.x, c.origin.y, c.origin.z}, d[3] = {c.dir.x, c.dir.y, c.dir.z};
  const double v[3] = {p[0] - o[0], p[1] - o[1], p[2] - o[2]};
  const double t = std::clamp(v[0] * d[0] + v[1] * d[1] + v[2] * d[2], 0.0, double(c.length));
  const double q[3] = {v[0] - d[0] * t, v[1] - d[1] * t, v[2] - d[2] * t};
  return std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]);
}

// Cells without occupied voxels are left out. Sure cells are judged with
// sureRadius, maybe cells with maybeRadius (the grown shell round the same axis).
void ClassifyCells(const Capsulef& c, float sureRadius, float maybeRadius, const TVector3<int>& o, int32_t vs,
                   const uint8_t occ[64], CellClasses& out)
{
  const double d2 = double(c.dir.x) * c.dir.x + double(c.dir.y) * c.dir.y + double(c.dir.z) * c.dir.z;
  const double slope = std::max(1.0, std::fabs(1.0 - d2));
  const double reach = slope * std::sqrt(3.0) * 0.5 * vs;
  const double scale = std::fabs(double(c.origin.x)) + std::fabs(double(c.origin.y)) + std::fabs(double(c.origin.z)) +
                       std::abs(double(o.x)) + std::abs(double(o.y)) + std::abs(double(o.z)) + 24.0 * vs +
                       std::sqrt(d2) * c.length + std::max(sureRadius, maybeRadius);
  const double margin = 1e-5 * scale + 0.5;
  const double inner = double(sureRadius) - reach - margin, outer = double(maybeRadius) + reach + margin;
  for (uint32_t j = 0; j < 64; ++j) {
    out.sure[j] = out.maybe[j] = 0;
    if (!occ[j]) continue;
    const uint32_t cx = (j & 1) | ((j >> 2) & 2), cy = ((j >> 1) & 1) | ((j >> 3) & 2), cz = ((j >> 2) & 1) | ((j >> 4) & 2);
    // Midway between the centres (p + (vs >> 1)) of the cell's two voxels along each axis.
    const double h = double(vs >> 1) + 0.5 * vs;
    const double p[3] = {double(o.x) + double(2 * cx) * vs + h, double(o.y) + double(2 * cy) * vs + h,
                         double(o.z) + double(2 * cz) * vs + h};
    const double dist = CapsuleAxisDistance(c, p);
    if (dist <= inner) out.sure[j] = out.maybe[j] = 0xff;
    else if (dist <= outer) out.maybe[j] = 0xff;
  }
}

void ReadMask(const LayerLod* lod, const TVector3<int>& origin, uint8_t out[64], bool* exists = nullptr)
{
  std::memset(out, 0, 64);
  if (exists) *exists = false;
  if (!lod) return;
  const int32_t e = int32_t(lod->GetBtEdgeExponent());
  // The thread's cached handle: no handle is made per BT and mask.
  ke::database::ReadBtHandle& h = ke::database::VoxelReader::GetCachedBt(*lod, {origin.x >> e, origin.y >> e, origin.z >> e});
  if (h.IsUnbound() || !h.Exists()) return;
  if (exists) *exists = true;
  if (!h.HasNoMaskData()) std::memcpy(out, h.GetMask(), 64);
}

void WriteMask(const LayerLod* lod, const TVector3<int>& origin, const uint8_t m[64])
{
  const int32_t e = int32_t(lod->GetBtEdgeExponent());
  ke::database::BtHandle& h = ke::database::VoxelWriter::GetCachedBt(*lod, {origin.x >> e, origin.y >> e, origin.z >> e});
  if (uint8_t* w = h.IsUnbound() ? nullptr : h.GetMaskForWrite()) std::memcpy(w, m, 64);
}

constexpr int kSlotColor4 = 3, kSlotColor4Bck = 7;

// A BT's voxels block by block of the colour and normal layers: a 32-bit
// attribute block holds 4 x 2 x 2 voxels and a 16-bit one (kept at x, z, y)
// 4 x 2 x 4, so 4 x 2 x 4 groups enter each block once, where rows of the BT
// would enter it once per row.
const std::array<uint16_t, 512> kBlockOrder = [] {
  std::array<uint16_t, 512> order{};
  uint32_t n = 0;
  for (uint32_t gz = 0; gz < 8; gz += 4)
    for (uint32_t gy = 0; gy < 8; gy += 2)
      for (uint32_t gx = 0; gx < 8; gx += 4)
        for (uint32_t z = gz; z < gz + 4; ++z)
          for (uint32_t y = gy; y < gy + 2; ++y)
            for (uint32_t x = gx; x < gx + 4; ++x) order[n++] = uint16_t(ke::database::MortonIndex(x, y, z));
  return order;
}();
// Where each voxel bit comes in kBlockOrder.
const std::array<uint16_t, 512> kBlockPosition = [] {
  std::array<uint16_t, 512> pos{};
  for (uint32_t i = 0; i < 512; ++i) pos[kBlockOrder[i]] = uint16_t(i);
  return pos;
}();

// A voxel bit's coordinates in the BT as x + 8 y + 64 z.
const std::array<uint16_t, 512> kMortonCoords = [] {
  std::array<uint16_t, 512> c{};
  for (uint32_t z = 0; z < 8; ++z)
    for (uint32_t y = 0; y < 8; ++y)
      for (uint32_t x = 0; x < 8; ++x) c[ke::database::MortonIndex(x, y, z)] = uint16_t(x + 8 * y + 64 * z);
  return c;
}();

// Process-wide, frame thread only.
bool sReportMasks = true;
bool sPaintNoColour = true;
int32_t sTiltCountdown = 0;
uint32_t sPaintCursor = 0;
bool sRemoveNoColour = true;
uint32_t sRemoveCursor = 0;
uint64_t sBtVisits = 0;

float Rand(uint32_t k) { return _KmRandTable::sFloats[k & 4095]; }

// The colour of a voxel at exactly one LOD, through the pyramid's source and
// counted in its statistics; the layers tried are those bits name.
bool ReadColorAtLod(_KmVolumePyramid& pyramid, int32_t lod, uint32_t bits, const TVector3<int>& p, float rgb[3])
{
  static constexpr float kNone[4] = {0, 0, 0, 0};
  if (!bits) return false;
  const _KmVolumePyramid::ColourAtLod c = pyramid.ReadColorAtLod(lod, bits, p, kNone);
  if (!c.tag) return false;
  std::memcpy(rgb, c.rgba, 3 * sizeof(float));
  return true;
}

_KmVPlotterHead* HeadOf(const _KmProjCore* world, const KESceneIsect::_VolumeIsectInfo* hit)
{
  const int32_t i = hit ? hit->collection_id : 0;
  if (!world || i < 0 || i >= world->mHeads.mCount || i >= KmPlotterHeadSet::kCapacity) return nullptr;
  return world->mHeads.mHeads[i];
}

} // namespace

// The colours one removal reads above the pen's LOD, by LOD voxel: the shell
// voxels of a BT share their coarser voxels, and a removal writes colour at the
// pen's LOD only, so every read of the same coarse voxel gives the same answer.
// The cells are a window over the current BT's coarser voxels (at most 4 x 4 x 4
// a level), indexed directly: a hash keyed by voxel cost as much as the reads.
class KmRemovalCoarseColours
{
public:
  explicit KmRemovalCoarseColours(_KmVolumePyramid& pyramid) : mPyramid(pyramid) {}

  // The BT the next lookups fall in, of edge voxels, and the colour layers they ask.
  void BeginBlock(const TVector3<int>& origin, int32_t edge, uint32_t bits)
  {
    ++mGeneration;
    mOrigin[0] = origin.x, mOrigin[1] = origin.y, mOrigin[2] = origin.z;
    mEdge = edge;
    mBits = bits;
  }

  // What the pyramid's LookupColor gives for a voxel whose cell at startLod
  // is not resolved yet: the first LOD from startLod to lastLod that has a
  // colour, quantised as a cell keeps it. LODs from memoFrom up are read once.
  bool Lookup(uint32_t bits, const TVector3<int>& p, int32_t startLod, int32_t lastLod, int32_t memoFrom, float rgb[3])
  {
    for (int32_t lod = std::max(startLod, 0); lod <= lastLod; ++lod) {
      Cell* cell = lod < memoFrom ? nullptr : CellOf(lod - memoFrom, lod, bits, p);
      if (!cell) {
        Cell direct;
        Read(lod, bits, p, direct);
        if (!direct.found) continue;
        std::memcpy(rgb, direct.rgb, sizeof direct.rgb);
        return true;
      }
      if (cell->generation != mGeneration) {
        Read(lod, bits, p, *cell);
        cell->generation = mGeneration;
      }
      if (!cell->found) continue;
      std::memcpy(rgb, cell->rgb, sizeof cell->rgb);
      return true;
    }
    return false;
  }

private:
  static constexpr int32_t kLevels = 16, kSide = 4;
  struct Cell
  {
    uint32_t generation = 0;
    bool found = false;
    float rgb[3] = {};
  };

  void Read(int32_t lod, uint32_t bits, const TVector3<int>& p, Cell& out)
  {
    static constexpr float kNone[4] = {0, 0, 0, 0};
    const _KmVolumePyramid::ColourAtLod c = mPyramid.ReadColorAtLod(lod, bits, p, kNone);
    out.found = c.tag != 0;
    if (!out.found) return;
    float q[4] = {c.rgba[0], c.rgba[1], c.rgba[2], c.rgba[3]};
    _KmVolumePyramid::QuantiseColour(q);
    std::memcpy(out.rgb, q, sizeof out.rgb);
  }

  // The window cell of p at lod (level j of the window), or none when the
  // block's voxels span more cells there than the window holds.
  Cell* CellOf(int32_t j, int32_t lod, uint32_t bits, const TVector3<int>& p)
  {
    if (j >= kLevels || lod >= 32 || bits != mBits || mGeneration == 0) return nullptr;
    const uint32_t shift = std::min<uint32_t>(mPyramid.mLevelShift + uint32_t(lod), 31);
    const int64_t v[3] = {p.x, p.y, p.z};
    int64_t index = 0;
    for (int a = 2; a >= 0; --a) {
      const int64_t lo = mOrigin[a] >> shift, hi = (mOrigin[a] + mEdge - 1) >> shift, c = (v[a] >> shift) - lo;
      if (hi - lo >= kSide || c < 0 || c > hi - lo) return nullptr;
      index = index * kSide + c;
    }
    return &mCells[j][index];
  }

  _KmVolumePyramid& mPyramid;
  uint32_t mGeneration = 0;
  int64_t mOrigin[3] = {};
  int64_t mEdge = 0;
  uint32_t mBits = 0;
  Cell mCells[kLevels][kSide * kSide * kSide];
};

// ---- small helpers

template <typename T>
KmBlockWordWriter<T>::KmBlockWordWriter(const LayerLod* lod, uint32_t exponent) : mLod(lod), mExponent(exponent)
{
  if (lod) mLevel = lod->GetLevel(), mEdge = lod->GetBtEdgeExponent();
}

template <typename T>
int32_t KmBlockWordWriter<T>::Write(int32_t x, int32_t y, int32_t z, T value)
{
  if (!mLod) return -1;
  const ke::database::VoxelAddress a = ke::database::LocateVoxel(x, y, z, mLevel, mEdge, mExponent);
  if (!mBound || a.bt.x != mKey[0] || a.bt.y != mKey[1] || a.bt.z != mKey[2]) {
    mMask = ke::database::VoxelWriter::GetCachedBt(*mLod, a.bt).GetMaskForWrite();
    mKey[0] = a.bt.x, mKey[1] = a.bt.y, mKey[2] = a.bt.z;
    mBound = true;
  }
  if (!mMask) return -1;
  std::memcpy(mMask + sizeof(T) * a.element, &value, sizeof(T));
  return 0;
}

template class KmBlockWordWriter<uint16_t>;
template class KmBlockWordWriter<uint32_t>;

const Capsulef& KmCapsuleGrowCached(KmCapsuleCache& cache, uint32_t lod, const Capsulef& c, float margin)
{
  const uint32_t i = std::min<uint32_t>(lod, _KmVPlotterHead::kLodRecordCount - 1);
  if (!cache.set[i]) {
    cache.caps[i] = c;
    cache.caps[i].radius = c.radius + margin;
    cache.set[i] = 1;
  }
  return cache.caps[i];
}

bool KmIsBoxInCapsule(const Capsulef& c, const Box3<int>& b)
{
  for (int i = 0; i < 8; ++i)
    if (!InCapsule(c, float(i & 1 ? b.max.x : b.min.x), float(i & 2 ? b.max.y : b.min.y),
                   float(i & 4 ? b.max.z : b.min.z)))
      return false;
  return true;
}

uint32_t KmPenColourBits(const _KmVPlotterHead::LodRecord& pen)
{
  return (LodHasBts(pen.slots[_KmVPlotterHead::kSlotColor32].lod) ? 32u : 0u) |
         (LodHasBts(pen.slots[_KmVPlotterHead::kSlotColor16].lod) ? 16u : 0u) |
         (LodHasBts(pen.slots[kSlotColor4].lod) ? 4u : 0u);
}

uint32_t KmDemoColorWord(const float rgb[3]) { return std::max<uint32_t>(KmPackColorC32({rgb[0], rgb[1], rgb[2]}), 1u); }

bool KmCapsuleUsable(const Capsulef& c)
{
  for (int a = 0; a < 3; ++a)
    if (!std::isfinite(c.origin[a]) || !std::isfinite(c.dir[a])) return false;
  if (!std::isfinite(c.length) || !std::isfinite(c.radius) || c.length < 0.0f) return false;
  const float d = std::sqrt(c.dir.x * c.dir.x + c.dir.y * c.dir.y + c.dir.z * c.dir.z);
  return d >= 0.5f && d <= 2.0f && c.radius >= 0.0f && c.radius <= kMaxToolRadius;
}

// ---- material masks

const char* const _DemoInteract::kMaskNames[kSlotCount] = {
  "/volume",         "/surfmask",   "rock mask",   "sand mask",  "concrete mask", "stone mask",  "plaster mask",
  "wall_paint mask", "mortar mask", "brick mask", "gold mask", "copper mask",   "silver mask", "bronze mask"};

namespace {
bool IsSeparator(char c)
{
  switch (c) {
  case '/': case '\\': case ' ': case '\t': case '\n': case ',': case '.': case ':': case ';': case '\'': case '`':
  case '?': case '!': case '"': return true;
  default: return false;
  }
}

// The first occurrence of word in name, bounded by separators or the ends.
bool WordAt(std::string_view name, std::string_view word)
{
  const size_t at = name.find(word);
  if (at == std::string_view::npos) return false;
  const size_t end = at + word.size();
  return (at == 0 || IsSeparator(name[at - 1])) && (end == name.size() || IsSeparator(name[end]));
}

bool MaskNameMatches(std::string_view name, std::string_view word)
{
  if (word.empty()) return false;
  if (WordAt(name, word)) return true;
  // A leading '/' is the separator before the word: "volume" and "a/volume" match "/volume".
  // Taken literally, the whole-word rule would bind neither "/volume" nor "/surfmask": this
  // tree's layers are named "volume" and "surfmask", so those two slots would stay empty.
  return word[0] == '/' && word.size() > 1 && WordAt(name, word.substr(1));
}
} // namespace

bool KmMaskNameMatches(const char* layerName, const char* mask)
{
  return layerName && mask && MaskNameMatches(layerName, mask);
}

void KmDemoMaskReportReset() { sReportMasks = true; }
void KmDemoPaintNoColourReset() { sPaintNoColour = true; }
void KmDemoRemoveNoColourReset() { sRemoveNoColour = true; }
void KmDemoRemoveJitterReset() { sRemoveCursor = 0; }
uint64_t KmDemoEditBtVisits() { return sBtVisits; }

void _DemoInteract::SetMaterialColors()
{
  static const float kColours[kSlotCount][3] = {
    {0, 0, 0},          {0, 0, 0},         {1.243125f, 0.819f, 0.511875f}, {1.152f, 0.816f, 0.5376f},
    {0.6f, 0.6f, 0.6f}, {0.3825f, 0.27f, 0.18f}, {0.693f, 0.693f, 0.66f}, {0.66f, 0.66f, 0.715f},
    {0.6528f, 0.54192f, 0.468f}, {0.462f, 0.1848f, 0.0f}, {0.7f, 0.8f, 0.5f}, {0.8f, 0.7f, 0.4f},
    {0.9f, 0.9f, 0.9f}, {0.6f, 0.6f, 0.6f}};
  for (int k = 2; k < kSlotCount; ++k) std::memcpy(slots[k].colour, kColours[k], sizeof kColours[k]);
  // The current paint colour: the project core's "Brush" tool's.
  constexpr int kBrushTool = 1;
  if (world) std::memcpy(paintColour, world->mTools[kBrushTool].colour, sizeof paintColour);
}

void _DemoInteract::BindMaterialMasks(uint32_t lod)
{
  for (_DemoMaskSlot& s : slots) {
    s.layerId = -1;
    s.layer = nullptr;
    s.lod = nullptr;
    s.lodIndex = lod;
  }
  if (ke::database::ILayerManager* m = head ? head->GetLayerManager() : nullptr) {
    static const std::array<std::string_view, kSlotCount> kWords = [] {
      std::array<std::string_view, kSlotCount> w;
      for (int k = 0; k < kSlotCount; ++k) w[k] = kMaskNames[k];
      return w;
    }();
    // Layers in id order, the first whole-word match of each mask wins: one
    // pass over the layers, each name tried against the masks still unbound.
    const uint64_t live = m->GetLayerCount();
    uint64_t seen = 0;
    int unbound = kSlotCount;
    for (int32_t id = 0; seen < live && unbound > 0 && id < (1 << 16); ++id) {
      ke::database::ILayer* l = m->GetLayerSafe(id);
      if (!l) continue;
      ++seen;
      const std::string_view name = l->GetName();
      for (int k = 0; k < kSlotCount; ++k) {
        if (slots[k].layer || !MaskNameMatches(name, kWords[k])) continue;
        slots[k].layerId = id;
        slots[k].layer = l;
        --unbound;
      }
    }
  }
  for (_DemoMaskSlot& s : slots)
    if (s.layer) s.lod = s.layer->GetLod(lod);
  if (!sReportMasks) return;
  sReportMasks = false;
  for (int k = 0; k < kSlotCount; ++k) {
    if (!slots[k].layer)
      gLog << "WARN: _DemoInteract: material mask '" << kMaskNames[k] << "' not loaded!\n";
    else if (!slots[k].lod)
      gLog << "NOTE: _DemoInteract: material mask '" << kMaskNames[k] << "' highest LOD not present.\n";
  }
}

// ---- painting

void _DemoInteract::PaintMatterBT(const _KmVPlotterHead::LodRecord& pen, const Capsulef& caps,
                                  const _DemoMatterParams& params)
{
  const LayerLod* vol = pen.slots[_KmVPlotterHead::kSlotVolume].lod;
  if (!vol || !head) return;
  const int32_t s = int32_t(pen.VoxelShift()), vs = 1 << s, bs = int32_t(vol->GetBtEdgeExponent());
  _KmVBTCache<4> window;
  window.Bind(vol->GetLayer(), vol->GetLodIndex(), false);
  bool windowSet = false;
  // Painting writes 32-bit words only; the 16-bit layer is not counted as colour data here.
  const uint32_t bits = KmPenColourBits(pen) & (32u | 4u);
  if (bits == 0 && sPaintNoColour) {
    sPaintNoColour = false;
    gLog << "_DemoInteract::PaintMatterBT: no color data provided!\n";
  }
  const Box3<int> pb = KmCapsuleAabbI(caps);
  const float fb[6] = {float(pb.min.x), float(pb.min.y), float(pb.min.z),
                       float(pb.max.x), float(pb.max.y), float(pb.max.z)};
  const int32_t coarseIndex = pen.index + 4;
  const LayerLod* coarse = coarseIndex < KmPenCount(*head)
                             ? head->GetLodRecord(coarseIndex).slots[_KmVPlotterHead::kSlotVolume].lod
                             : nullptr;
  const float T = 64.0f * float(vs);
  const double volume = double(fb[3] - fb[0]) * double(fb[4] - fb[1]) * double(fb[5] - fb[2]);

  auto windowTo = [&](const BtKey& group) {
    if (windowSet && group == window.GetOrigin()) return;
    window.SetOrigin(group, windowSet);
    windowSet = true;
  };
  auto visit = [&](const BtKey& key, const ke::database::IReadBt& bt) {
    const TVector3<int> o{ClampI(int64_t(key.x) << bs), ClampI(int64_t(key.y) << bs), ClampI(int64_t(key.z) << bs)};
    btBox.min = {o.x, o.y, o.z};
    btBox.max = {ClampI(int64_t(o.x) + 8 * vs), ClampI(int64_t(o.y) + 8 * vs), ClampI(int64_t(o.z) + 8 * vs)};
    ++sBtVisits;
    if (!CapsuleMeetsBox(caps, btBox, 0)) return;
    windowTo({key.x & ~1, key.y & ~1, key.z & ~1});
    const BtKey rel{key.x & 1, key.y & 1, key.z & 1};
    window.SetEntryFromHandle(rel, bt, false, false);
    uint8_t surface[64];
    if (!window.GetSurfaceMask(rel, surface)) return;
    static const uint8_t kZero[64] = {};
    if (std::memcmp(surface, kZero, 64) == 0) return;
    _PaintBT(pen, surface, caps, params, bt);
  };

  if (!coarse || double(T) * T * T > volume) {
    const Box3<int> ib = AlignToBts(pb, bs);
    ke::database::ReadBtIterator it;
    vol->ReadBtIteratorAabb(it, &ib, false);
    for (; it.IsValid(); it.Next()) visit(it.GetBtPosition(), it);
  } else {
    const int32_t cs = int32_t(coarse->GetLevel()), cbs = int32_t(coarse->GetBtEdgeExponent());
    const Box3<int> ib = AlignToBts(pb, cbs);
    ke::database::ReadBtIterator it;
    coarse->ReadBtIteratorAabb(it, &ib, false);
    ke::database::ReadBtHandle h;
    for (; it.IsValid(); it.Next()) {
      const BtKey ck = it.GetBtPosition();
      if (it.HasNoMaskData()) continue;
      uint8_t cm[64];
      std::memcpy(cm, it.GetMask(), 64);
      for (uint32_t z = 0; z < 8; ++z)
        for (uint32_t y = 0; y < 8; ++y)
          for (uint32_t x = 0; x < 8; ++x) {
            if (!Bit(cm, VoxelBit(x, y, z))) continue;
            const int64_t p[3] = {(int64_t(ck.x) << cbs) + (int64_t(x) << cs), (int64_t(ck.y) << cbs) + (int64_t(y) << cs),
                                  (int64_t(ck.z) << cbs) + (int64_t(z) << cs)};
            const int64_t e = int64_t(1) << cs;
            bool overlap = true;
            for (int a = 0; a < 3; ++a) overlap = overlap && fb[a] < float(p[a] + e) && float(p[a]) < fb[a + 3];
            if (!overlap) continue;
            const BtKey base{ClampI(p[0] >> bs), ClampI(p[1] >> bs), ClampI(p[2] >> bs)};
            vol->GetBt(h, base);
            if (h.IsUnbound()) continue;
            for (uint32_t i = 0; i < 8; ++i) {
              const BtKey k{base.x + int32_t(i & 1), base.y + int32_t((i >> 1) & 1), base.z + int32_t((i >> 2) & 1)};
              h.MoveTo(k);
              if (!h.Exists() || h.HasNoMaskData()) continue;
              visit(k, h);
            }
          }
    }
  }
  for (Box3<int>* b : {colBox, matBox, nrmBox})
    if (b && !Empty(*b)) b->max = {ClampI(int64_t(b->max.x) + vs), ClampI(int64_t(b->max.y) + vs),
                                   ClampI(int64_t(b->max.z) + vs)};
  window.Reset();
}

void _DemoInteract::_PaintBT(const _KmVPlotterHead::LodRecord& pen, const uint8_t surface[64], const Capsulef& caps,
                             const _DemoMatterParams& params, const ke::database::IReadBt&)
{
  const int32_t s = int32_t(pen.VoxelShift()), vs = 1 << s;
  const uint32_t word = KmDemoColorWord(params.colour);
  const TVector3<int> o{btBox.min.x, btBox.min.y, btBox.min.z};
  uint8_t masks[kSlotCount][64] = {};
  uint8_t kept[kSlotCount][64];
  bool used[kSlotCount] = {};
  for (int k = 2; k < kSlotCount; ++k)
    if (slots[k].lod) {
      used[k] = true;
      if (LodHasBts(slots[k].lod)) ReadMask(slots[k].lod, o, masks[k]);
    }
  std::memcpy(kept, masks, sizeof masks);
  const int mat = params.material;
  const bool matOn = mat >= 2 && mat < kSlotCount && slots[mat].lod;
  const LayerLod* n16 = pen.slots[_KmVPlotterHead::kSlotN16].lod;
  const bool writeColour = params.keep < 0.99f;
  CellClasses cells;
  ClassifyCells(caps, caps.radius, caps.radius, o, vs, surface, cells);
  bool wrote = false;
  for (uint32_t z = 0; z < 8; ++z)
    for (uint32_t y = 0; y < 8; ++y)
      for (uint32_t x = 0; x < 8; ++x) {
        const uint32_t bit = VoxelBit(x, y, z);
        if (!Bit(surface, bit) || !Bit(cells.maybe, bit)) continue;
        const TVector3<int> p{o.x + int32_t(x << s), o.y + int32_t(y << s), o.z + int32_t(z << s)};
        const float h = float(vs >> 1);
        if (!Bit(cells.sure, bit) && !InCapsule(caps, float(p.x) + h, float(p.y) + h, float(p.z) + h)) continue;
        if (writeColour) {
          PlotColor32(pen, p, word);
          Grow(colBox, p);
          wrote = true;
        }
        if (!matOn) continue;
        const bool before = Bit(masks[mat], bit);
        SetBit(masks[mat], bit);
        Grow(matBox, p);
        wrote = true;
        if (before || !(params.noise > 0.05f) || !n16) continue;
        if (--sTiltCountdown <= 0) {
          sTiltCountdown = 10000;
          gLog << "_DemoInteract::PaintMatterBT: Extremely slow code for accessing voxels - it's WIP and likely not to "
                  "be used anymore anywhere\n";
        }
        // KmPlotVoxel keeps N16 words at (x, z, y).
        const uint16_t nw = ke::database::VoxelReader::GetAttrib16(*n16, p.x, p.z, p.y, 0);
        if (!nw) continue;
        const auto d = ke::math::UnpackDirection15(nw);
        float n[3] = {d.x, d.y, d.z};
        const uint32_t k = sPaintCursor;
        for (int a = 0; a < 3; ++a) n[a] += (Rand(k + uint32_t(a)) - 0.5f) * params.noise;
        sPaintCursor += 3;
        const float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]) + 1e-18f;
        KmPlotVoxel(pen, p, ke::math::PackDirection15(n[0] / len, n[1] / len, n[2] / len));
        Grow(nrmBox, p);
      }
  if (!wrote) return;
  for (int k = 2; k < kSlotCount; ++k)
    if (used[k] && std::memcmp(masks[k], kept[k], 64) != 0) WriteMask(slots[k].lod, o, masks[k]);
}

_DemoEditResult DemoPaintMatter(const _KmProjCore* world, const KESceneIsect::_VolumeIsectInfo* hit, int32_t lod,
                                const Capsulef& capsule, const _DemoMatterParams& params, const void*,
                                Box3<int>* colourBox, Box3<int>* materialBox, Box3<int>* normalBox)
{
  KmAssertFrameThread();
  _DemoInteract ctx;
  _KmVPlotterHead* head = HeadOf(world, hit);
  if (!head || lod < 0 || lod >= KmPenCount(*head) || !KmCapsuleUsable(capsule)) return ctx.result;
  ctx.world = world;
  ctx.head = head;
  ctx.colBox = colourBox, ctx.matBox = materialBox, ctx.nrmBox = normalBox;
  ctx.SetMaterialColors();
  ctx.BindMaterialMasks(uint32_t(lod));
  ctx.PaintMatterBT(head->GetLodRecord(lod), capsule, params);
  const int m = params.material;
  if (materialBox && materialBox->min.x < materialBox->max.x && materialBox->min.y < materialBox->max.y &&
      materialBox->min.z < materialBox->max.z && m >= 2 && m < _DemoInteract::kSlotCount && ctx.slots[m].lod)
    ctx.result.materialLayerId = ctx.slots[m].layerId;
  return ctx.result;
}

// ---- removal

void _DemoInteract::RemoveMatter(const _KmVPlotterHead::LodRecord& pen, const Capsulef& caps)
{
  const LayerLod* vol = pen.slots[_KmVPlotterHead::kSlotVolume].lod;
  if (!vol || !head || !capsCache) return;
  const int32_t s = int32_t(pen.VoxelShift()), vs = 1 << s, bs = int32_t(vol->GetBtEdgeExponent());
  KmPlotterHeadColourSource mainSource(*head);
  KmPlotterHeadColourSource backupSource(*head, 0, true);
  // The removal reads colours through ReadColorAtLod alone, which keeps no
  // cells: no level is set up (levels lo > hi), only the sources and statistics.
  _KmVolumePyramid main, backup;
  main.InitRegion(&mainSource, 0, 0, 0, 0, 0, 0, 0, -1);
  backup.InitRegion(&backupSource, 0, 0, 0, 0, 0, 0, 0, -1);
  KmRemovalCoarseColours coarseColours(main);
  const float margin = float(vs) * removalMargin;
  const Capsulef& grown = KmCapsuleGrowCached(*capsCache, uint32_t(pen.index), caps, margin);
  const int32_t m = int32_t(margin);
  Box3<int> wb;
  wb.min = {ClampI(int64_t(primBox.min.x) - m), ClampI(int64_t(primBox.min.y) - m), ClampI(int64_t(primBox.min.z) - m)};
  wb.max = {ClampI(int64_t(primBox.max.x) + m), ClampI(int64_t(primBox.max.y) + m), ClampI(int64_t(primBox.max.z) + m)};
  const int32_t coarseIndex = pen.index + 4;
  const LayerLod* coarse = coarseIndex < KmPenCount(*head)
                             ? head->GetLodRecord(coarseIndex).slots[_KmVPlotterHead::kSlotVolume].lod
                             : nullptr;
  const double T = 64.0 * vs;
  const double volume =
    double(int64_t(wb.max.x) - wb.min.x) * double(int64_t(wb.max.y) - wb.min.y) * double(int64_t(wb.max.z) - wb.min.z);
  auto setBox = [&](const BtKey& k) {
    const TVector3<int> o{ClampI(int64_t(k.x) << bs), ClampI(int64_t(k.y) << bs), ClampI(int64_t(k.z) << bs)};
    btBox.min = {o.x, o.y, o.z};
    btBox.max = {ClampI(int64_t(o.x) + 8 * vs), ClampI(int64_t(o.y) + 8 * vs), ClampI(int64_t(o.z) + 8 * vs)};
    ++sBtVisits;
  };
  if (!coarse || T * T * T > volume) {
    const Box3<int> ib = AlignToBts(wb, bs);
    ke::database::BtIterator it;
    vol->BtIteratorAabb(it, &ib, false);
    for (; it.IsValid(); it.Next()) {
      setBox(it.GetBtPosition());
      if (CapsuleMeetsBox(grown, btBox, 0)) RemoveMatterBT(pen, caps, main, backup, coarseColours, it);
    }
  } else {
    const int32_t cs = int32_t(coarse->GetLevel()), cbs = int32_t(coarse->GetBtEdgeExponent());
    const Box3<int> ib = AlignToBts(wb, cbs);
    ke::database::ReadBtIterator it;
    coarse->ReadBtIteratorAabb(it, &ib, false);
    ke::database::BtHandle h;
    for (; it.IsValid(); it.Next()) {
      const BtKey ck = it.GetBtPosition();
      if (it.HasNoMaskData()) continue;
      uint8_t cm[64];
      std::memcpy(cm, it.GetMask(), 64);
      for (uint32_t z = 0; z < 8; ++z)
        for (uint32_t y = 0; y < 8; ++y)
          for (uint32_t x = 0; x < 8; ++x) {
            if (!Bit(cm, VoxelBit(x, y, z))) continue;
            const int64_t p[3] = {(int64_t(ck.x) << cbs) + (int64_t(x) << cs), (int64_t(ck.y) << cbs) + (int64_t(y) << cs),
                                  (int64_t(ck.z) << cbs) + (int64_t(z) << cs)};
            const int64_t e = int64_t(1) << cs;
            const int32_t wmin[3] = {wb.min.x, wb.min.y, wb.min.z}, wmax[3] = {wb.max.x, wb.max.y, wb.max.z};
            bool overlap = true;
            for (int a = 0; a < 3; ++a) overlap = overlap && wmin[a] < p[a] + e && p[a] < wmax[a];
            if (!overlap) continue;
            const BtKey base{ClampI(p[0] >> bs), ClampI(p[1] >> bs), ClampI(p[2] >> bs)};
            vol->GetBtForWrite(h, base);
            if (h.IsUnbound()) continue;
            for (uint32_t i = 0; i < 8; ++i) {
              const BtKey k{base.x + int32_t(i & 1), base.y + int32_t((i >> 1) & 1), base.z + int32_t((i >> 2) & 1)};
              h.MoveTo(k);
              if (!h.Exists() || h.HasNoMaskData()) continue;
              setBox(k);
              if (CapsuleMeetsBox(grown, btBox, 0)) RemoveMatterBT(pen, caps, main, backup, coarseColours, h);
            }
          }
    }
  }
  main.Reset();
  backup.Reset();
}

void _DemoInteract::RemoveMatterBT(const _KmVPlotterHead::LodRecord& pen, const Capsulef& caps, _KmVolumePyramid& main,
                                   _KmVolumePyramid& backup, KmRemovalCoarseColours& coarseColours,
                                   ke::database::IWriteBt& bt)
{
  const int32_t s = int32_t(pen.VoxelShift()), vs = 1 << s;
  const TVector3<int> o{btBox.min.x, btBox.min.y, btBox.min.z};
  if (KmIsBoxInCapsule(caps, btBox)) {
    Grow(occBox, o);
    Grow(occBox, {btBox.max.x, btBox.max.y, btBox.max.z});
    bt.Erase();
    return;
  }
  const Capsulef& grown = KmCapsuleGrowCached(*capsCache, uint32_t(pen.index), caps, float(vs) * removalMargin);
  // Colour data for removal is the 32-bit and the palette layer, as for painting.
  const uint32_t mainBits = KmPenColourBits(pen) & (32u | 4u);
  const uint32_t backupBits = (LodHasBts(pen.slots[_KmVPlotterHead::kSlotColor32Bck].lod) ? 32u : 0u) |
                              (LodHasBts(pen.slots[kSlotColor4Bck].lod) ? 4u : 0u);
  if (mainBits == 0 && sRemoveNoColour) {
    sRemoveNoColour = false;
    gLog << "_DemoInteract::RemoveMatterBT: no color data provided!\n";
  }
  uint8_t occ[64] = {}, surf[64], mats[kSlotCount][64];
  if (bt.Exists() && !bt.HasNoMaskData()) std::memcpy(occ, bt.GetMask(), 64);
  ReadMask(slots[kSurfmask].lod, o, surf);
  for (int k = 3; k < kSlotCount; ++k) ReadMask(slots[k].lod, o, mats[k]);
  KmVoxelInteractionContext clearCtx;
  clearCtx.first = pen.slots[_KmVPlotterHead::kSlotColor16].lod;
  clearCtx.second = pen.slots[_KmVPlotterHead::kSlotColor32].lod;
  struct Fallback
  {
    int slot;
    float r, g, b;
    bool base;
    float noise;
  };
  static const Fallback kFallbacks[] = {
    {kConcrete, 1.0f, 0.5f, 0.5f, false, 0.25f}, {kGold, 0, 0, 0, true, 0},  {kSilver, 0, 0, 0, true, 0},
    {kCopper, 0, 0, 0, true, 0},                 {kBronze, 0, 0, 0, true, 0.15f}, {kWallPaint, 0, 0, 0, true, 0},
    {kStone, 0, 0, 1, false, 0},                 {kPlaster, 0, 0.5f, 0.5f, false, 0}, {kMortar, 1, 1, 0, false, 0},
    {kBrick, 0, 1, 0, false, 0},                 {kSand, 0.5f, 1, 0, false, 0.05f}};
  const int32_t last = KmPenCount(*head) - 1;
  CellClasses cells;
  ClassifyCells(caps, caps.radius, grown.radius, o, vs, occ, cells);
  bool cleared = false;
  // The candidates by set bit; the shell as bits in visiting order (x, then y,
  // then z: its normals draw jitter in that order) and in kBlockOrder.
  uint64_t shellRows[8] = {}, shellBlocks[8] = {};
  const auto at = [&](uint32_t bit) {
    const uint32_t c = kMortonCoords[bit];
    return TVector3<int>{o.x + int32_t((c & 7) << s), o.y + int32_t(((c >> 3) & 7) << s),
                         o.z + int32_t((c >> 6) << s)};
  };
  for (uint32_t w = 0; w < 8; ++w) {
    uint64_t occW, maybeW;
    std::memcpy(&occW, occ + 8 * w, 8);
    std::memcpy(&maybeW, cells.maybe + 8 * w, 8);
    for (uint64_t m = occW & maybeW; m; m &= m - 1) {
      const uint32_t bit = 64 * w + uint32_t(__builtin_ctzll(m));
      const TVector3<int> p = at(bit);
      const float h = float(vs >> 1);
      const float c[3] = {float(p.x) + h, float(p.y) + h, float(p.z) + h};
      const bool sure = Bit(cells.sure, bit);
      if (!sure && !KmCapsuleHasPoint(grown, c)) continue;
      if (sure || KmCapsuleHasPoint(caps, c)) {
        ClearBit(occ, bit);
        cleared = true;
        Grow(occBox, p);
        if (Bit(surf, bit)) ClearVoxelAttributes(clearCtx, p, true);
        continue;
      }
      Grow(colBox, p);
      const uint32_t row = kMortonCoords[bit], pos = kBlockPosition[bit];
      shellRows[row >> 6] |= uint64_t(1) << (row & 63);
      shellBlocks[pos >> 6] |= uint64_t(1) << (pos & 63);
    }
  }
  if (cleared)
    if (uint8_t* w = bt.GetMaskForWrite()) std::memcpy(w, occ, 64);
  const auto forEach = [](const uint64_t set[8], auto&& f) {
    for (uint32_t w = 0; w < 8; ++w)
      for (uint64_t m = set[w]; m; m &= m - 1) f(64 * w + uint32_t(__builtin_ctzll(m)));
  };
  bool any = false;
  for (uint64_t w : shellRows) any = any || w;
  if (!any) return;

  // Colours, then normals, then the writes, each in one pass over the shell.
  // Reads and writes go through the colour blocks in turn (see kBlockOrder);
  // only the jitter depends on the order, and the normals keep the visiting one.
  coarseColours.BeginBlock(o, 8 * vs, mainBits);
  float rgbs[512][3];
  uint8_t found[64] = {};
  forEach(shellBlocks, [&](uint32_t pos) {
    const uint32_t bit = kBlockOrder[pos];
    const TVector3<int> p = at(bit);
    float* rgb = rgbs[bit];
    bool got = false;
    if (Bit(surf, bit)) {
      got = ReadColorAtLod(main, pen.index, mainBits, p, rgb) || ReadColorAtLod(backup, pen.index, backupBits, p, rgb);
      if (!got && pen.index + 1 <= last && mainBits)
        got = coarseColours.Lookup(mainBits, p, pen.index + 1, last, pen.index + 1, rgb);
    } else {
      got = ReadColorAtLod(backup, pen.index, backupBits, p, rgb);
      // The pen's own LOD is read per voxel: each is visited once.
      if (!got && mainBits) got = coarseColours.Lookup(mainBits, p, pen.index, last, pen.index + 1, rgb);
    }
    if (got) SetBit(found, bit);
  });
  uint16_t normals[512];
  forEach(shellRows, [&](uint32_t row) {
    const uint32_t bit = VoxelBit(row & 7, (row >> 3) & 7, row >> 6);
    const TVector3<int> p = at(bit);
    float* rgb = rgbs[bit];
    float noise = 0.0f;
    if (!Bit(found, bit)) {
      rgb[0] = 1, rgb[1] = 0, rgb[2] = 0;
      for (const Fallback& f : kFallbacks)
        if (slots[f.slot].lod && Bit(mats[f.slot], bit)) {
          if (f.base) std::memcpy(rgb, slots[f.slot].colour, 3 * sizeof(float));
          else rgb[0] = f.r, rgb[1] = f.g, rgb[2] = f.b;
          noise = f.noise;
          break;
        }
    }
    // From the axis to the voxel; stored negated, into the hole.
    const float h = float(vs >> 1);
    const float c[3] = {float(p.x) + h, float(p.y) + h, float(p.z) + h};
    const float v[3] = {c[0] - caps.origin.x, c[1] - caps.origin.y, c[2] - caps.origin.z};
    const float t = std::clamp(v[0] * caps.dir.x + v[1] * caps.dir.y + v[2] * caps.dir.z, 0.0f, caps.length);
    float n[3] = {c[0] - (caps.origin.x + t * caps.dir.x), c[1] - (caps.origin.y + t * caps.dir.y),
                  c[2] - (caps.origin.z + t * caps.dir.z)};
    float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]) + 1e-18f;
    for (float& a : n) a /= len;
    if (noise > 0.0f) {
      const uint32_t k = sRemoveCursor;
      for (int a = 0; a < 3; ++a) n[a] += (Rand(k + uint32_t(a)) - 0.5f) * noise;
      sRemoveCursor += 3;
      len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
      if (len == 0.0f) len = 1.0f;
      for (float& a : n) a /= len;
    }
    normals[bit] = ke::math::PackDirection15(-n[0], -n[1], -n[2]);
  });
  // PlotColorF and KmPlotVoxel: the colour word (at least 1), the normal at
  // (x, z, y), and the voxel marked modified where either went in.
  KmBlockWordWriter<uint32_t> colours(pen.slots[_KmVPlotterHead::kSlotColor32].lod, 5);
  KmBlockWordWriter<uint16_t> normalWords(pen.slots[_KmVPlotterHead::kSlotN16].lod, 4);
  const LayerLod* modified = pen.markModified ? pen.slots[_KmVPlotterHead::kSlotModBT].lod : nullptr;
  forEach(shellBlocks, [&](uint32_t pos) {
    const uint32_t bit = kBlockOrder[pos];
    const TVector3<int> p = at(bit);
    const float* rgb = rgbs[bit];
    const uint32_t word = std::max<uint32_t>(KmPackColorC32({rgb[0], rgb[1], rgb[2]}), 1u);
    const int32_t a = colours.Write(p.x, p.y, p.z, word);
    const int32_t b = normalWords.Write(p.x, p.z, p.y, normals[bit]);
    if (modified && (a == 0 || b == 0)) ke::database::VoxelWriter::SetVoxel(*modified, p.x, p.y, p.z);
  });
}

void DemoRemoveMatter(const _KmProjCore* world, const KESceneIsect::_VolumeIsectInfo* hit, int32_t lod,
                      const Capsulef& capsule, const void*, Box3<int>* removedBox, Box3<int>* colourBox)
{
  KmAssertFrameThread();
  _KmVPlotterHead* head = HeadOf(world, hit);
  if (!head || lod < 0 || lod >= KmPenCount(*head) || !KmCapsuleUsable(capsule)) return;
  _DemoInteract ctx;
  ctx.world = world;
  ctx.head = head;
  ctx.occBox = removedBox;
  ctx.colBox = colourBox;
  ctx.SetMaterialColors();
  ctx.BindMaterialMasks(uint32_t(lod));
  ctx.primBox = KmCapsuleAabbI(capsule);
  KmCapsuleCache cache;
  ctx.capsCache = &cache;
  const Capsulef copy = capsule;
  ctx.RemoveMatter(head->GetLodRecord(lod), copy);
}
