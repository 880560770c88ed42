/*
 * Finds the colour of a voxel position by climbing from a starting LOD to coarser ones until a
 * layer has a colour, and keeps the answers in one window of cells per LOD. InitRegion sets the
 * source and allocates the windows and must come before lookups. LookupColor answers from a cell
 * or runs Resolve, which asks the source LOD by LOD; the plotter head source reads its own layers
 * or averages the coarsest pen. Windows wrap around: a cell's place is its coordinate masked by
 * the dimension, so MoveWindow only forgets cells and never copies them.
 */
#include "KmVolumePyramid.h"

#include "kmRendScene/Shared/KmColourTexels.h"
#include "game_volume/kmVolumePlotterHead.h"

#include "Database/Private/LayerManager.h"
#include "Database/Private/VoxelAccess.h"

#include <algorithm>
#include <array>
#include <climits>
#include <iterator>
#include <cstring>
#include <new>

namespace {

// Scaling by 256 and truncating undoes the division by 255 in UnpackCell, so packing an unpacked
// colour again does not drift: byte 128 becomes 128 / 255 * 256 = 128.5 and returns to 128. The
// negated test turns NaN into 0.
uint8_t ChannelByte(float v)
{
  const float s = v * 256.0f;
  if (!(s > 0.0f)) return 0;
  return s >= 255.0f ? 255 : uint8_t(s);
}

uint32_t PackCell(const float rgba[4])
{
  return uint32_t(ChannelByte(rgba[0])) | uint32_t(ChannelByte(rgba[1])) << 8 |
         uint32_t(ChannelByte(rgba[2])) << 16 | uint32_t(ChannelByte(rgba[3])) << 24;
}

// byte / 255 for every byte, the same values a division gives.
constexpr std::array<float, 256> kByteUnit = [] {
  std::array<float, 256> t{};
  for (int i = 0; i < 256; ++i) t[size_t(i)] = float(i) / 255.0f;
  return t;
}();

void UnpackCell(uint32_t c, float rgba[4])
{
  for (int i = 0; i < 4; ++i) rgba[i] = kByteUnit[(c >> (8 * i)) & 0xff];
}

// The 4-bit palette layers' slots ("rend/color4", "rend/color4bck").
constexpr int kSlotColor4 = 3, kSlotColor4Bck = 7;

// Level -1 with marker 0 fails both halves of the hit test in LookupColor, so the next lookup of
// this cell resolves it again.
void Unresolve(_KmVolumePyramid::Cell& cell)
{
  cell.level = -1;
  cell.marker = 0;
}

} // namespace

// ---- plotter head source

KmVoxelLayerSource::LevelInfo KmPlotterHeadColourSource::GetLevelInfo(uint32_t, uint64_t, uint64_t) const
{
  LevelInfo info;
  info.levelShift = mHead.GetRecordCount() > 0 ? mHead.GetLodRecord(0).VoxelShift() : 0;
  return info;
}

namespace {

// The head's LODs that hold occupancy: its pens.
int32_t PenCount(const _KmVPlotterHead& head)
{
  // Counting stops at the first LOD without occupancy, so one that follows a gap is not a pen.
  int32_t n = 0;
  while (n < head.GetRecordCount() && head.GetLodRecord(n).slots[_KmVPlotterHead::kSlotVolume].lod) ++n;
  return n;
}

// lod < PenCount(head), looking at LODs 0 to lod only.
bool IsPen(const _KmVPlotterHead& head, int32_t lod)
{
  if (lod >= head.GetRecordCount()) return false;
  for (int32_t j = 0; j <= lod; ++j)
    if (!head.GetLodRecord(j).slots[_KmVPlotterHead::kSlotVolume].lod) return false;
  return true;
}

} // namespace

int32_t KmPlotterHeadColourSource::HighestLevel() const
{
  const int32_t pens = PenCount(mHead);
  // With 5 records, 4 pens and 3 coarse levels this is max(4, 6) = 6; the levels past the records
  // get their colour from MeanOfCell. An empty head gives -1.
  return std::max(mHead.GetRecordCount() - 1, pens > 0 ? pens - 1 + int32_t(mCoarseLevels) : -1);
}

namespace {

// One colour layer of a head's LOD record (the backup's in place of the 32- and 4-bit ones).
bool ReadHeadLayer(const _KmVPlotterHead::LodRecord& r, bool backup, uint32_t layer, const TVector3<int>& p,
                   float rgba[4])
{
  using ke::database::LayerLod;
  // Through the thread's read-only block cache: lookups never write.
  if (layer == 32) {
    const LayerLod* c32 =
      r.slots[backup ? _KmVPlotterHead::kSlotColor32Bck : _KmVPlotterHead::kSlotColor32].lod;
    if (!c32) return false;
    const uint32_t word = ke::database::VoxelReader::GetAttrib32(*c32, p.x, p.y, p.z, 0);
    // A zero word means that the voxel has no colour, and the caller goes on to the next layer.
    // The 16-bit words and the 4-bit cells follow the same rule.
    if (word == 0) return false;
    KERendVolume::DecodeR11G11B10Unorm(word, rgba);
    return true;
  }
  if (layer == 16) {
    // No backup of the 16-bit colours exists.
    const LayerLod* c16 = backup ? nullptr : r.slots[_KmVPlotterHead::kSlotColor16].lod;
    if (!c16) return false;
    // The 16-bit layers keep y and z exchanged, as their plots write them.
    const uint16_t word = ke::database::VoxelReader::GetAttrib16(*c16, p.x, p.z, p.y, 0);
    if (word == 0) return false;
    // Five, six and five bits from the low end up, each divided by its largest value, so 0xFFFF
    // gives 1 in all channels.
    rgba[0] = float(word & 31) / 31.0f, rgba[1] = float((word >> 5) & 63) / 63.0f;
    rgba[2] = float(word >> 11) / 31.0f, rgba[3] = 1.0f;
    return true;
  }
  if (layer == 4) {
    const LayerLod* c4 = r.slots[backup ? kSlotColor4Bck : kSlotColor4].lod;
    if (!c4 || c4->GetAttribBitExponent() != 2) return false;
    // A BT holds eight 8-byte palette cells of 4 x 2 x 2 voxels each.
    const uint32_t L = c4->GetLevel();
    const ke::database::VoxelAddress a =
      ke::database::LocateVoxel(p.x, p.y, p.z, L, c4->GetBtEdgeExponent(), 2);
    ke::database::ReadBtHandle& h = ke::database::VoxelReader::GetCachedBt(*c4, a.bt);
    if (!h.Exists() || h.HasNoMaskData()) return false;
    // The number picks the cell in the BT, and t below picks the voxel in that cell. At L = 0 the
    // position (5, 1, 2) gives number 1 + 0 + 4 = 5, so byte offset 40, and t = 1 + 4 + 0 = 5.
    const int number = int((p.x >> (L + 2)) & 1) + 2 * int((p.y >> (L + 1)) & 1) + 4 * int((p.z >> (L + 1)) & 1);
    uint64_t cell;
    std::memcpy(&cell, h.GetMask() + 8 * number, 8);
    if (cell == 0) return false;
    float colours[16][3];
    KmDecodeC4Cell(cell, colours);
    const int t = int((p.x >> L) & 3) + 4 * int((p.y >> L) & 1) + 8 * int((p.z >> L) & 1);
    rgba[0] = colours[t][0], rgba[1] = colours[t][1], rgba[2] = colours[t][2], rgba[3] = 1.0f;
    return true;
  }
  return false;
}

} // namespace

// The mean of one colour layer over the coarsest pen's voxels in a cell above the pens: the
// 16- and 4-bit layers stand in where the 32-bit one is empty, as in a scene file, whose save
// keeps only the compressed colours.
bool KmPlotterHeadColourSource::MeanOfCell(int32_t lod, uint32_t layer, const TVector3<int>& p, float rgba[4]) const
{
  const int32_t pens = PenCount(mHead);
  if (pens <= 0 || lod >= pens + int32_t(mCoarseLevels)) return false;
  const _KmVPlotterHead::LodRecord& last = mHead.GetLodRecord(pens - 1);
  const int32_t cellShift = int32_t(mHead.GetLodRecord(0).VoxelShift()) + lod;
  const int32_t voxelShift = int32_t(last.VoxelShift());
  // With first shift 3, last pen shift 5 and lod 4, the cell shift is 7 and k = 2, so 4 x 4 x 4
  // voxels are read. The limit of 3 caps the work at 512 reads; a coarser cell has no mean.
  const int32_t k = cellShift - voxelShift;
  if (k < 1 || k > 3 || cellShift > 30) return false;
  // Masking rounds down for negative coordinates too: with a cell shift of 7, 200 becomes 128 and
  // -1 becomes -128.
  const int64_t mask = ~((int64_t(1) << cellShift) - 1);
  const int64_t o[3] = {int64_t(p.x) & mask, int64_t(p.y) & mask, int64_t(p.z) & mask};
  const int32_t n = 1 << k;
  float sum[3] = {0, 0, 0};
  int32_t count = 0;
  for (int32_t z = 0; z < n; ++z)
    for (int32_t y = 0; y < n; ++y)
      for (int32_t x = 0; x < n; ++x) {
        const int64_t q[3] = {o[0] + (int64_t(x) << voxelShift), o[1] + (int64_t(y) << voxelShift),
                              o[2] + (int64_t(z) << voxelShift)};
        // Near the top of the range the cell can reach past what an int holds, so those voxels are
        // skipped before the narrowing. The lower end cannot, as INT32_MIN is itself a multiple of
        // the cell size.
        if (q[0] > INT32_MAX || q[1] > INT32_MAX || q[2] > INT32_MAX) continue;
        float c[4];
        if (!ReadHeadLayer(last, false, layer, TVector3<int>(int(q[0]), int(q[1]), int(q[2])), c)) continue;
        for (int a = 0; a < 3; ++a) sum[a] += c[a];
        ++count;
      }
  // Empty voxels are left out of the mean instead of darkening it as black, so a single coloured
  // voxel gives the cell its full colour.
  if (count == 0) return false;
  for (int a = 0; a < 3; ++a) rgba[a] = sum[a] / float(count);
  rgba[3] = 1.0f;
  return true;
}

bool KmPlotterHeadColourSource::ReadColor(int32_t lod, uint32_t colourBits, const TVector3<int>& p, float rgba[4]) const
{
  uint32_t tried = 0;
  return ReadFirstColor(lod, colourBits, p, rgba, tried) != 0;
}

// Returns the first layer with a colour in the order 32, 16, 4, or 0 for none. The tried count
// feeds the hit and miss statistics of ReadColorAtLod.
uint32_t KmPlotterHeadColourSource::ReadFirstColor(int32_t lod, uint32_t colourBits, const TVector3<int>& p,
                                                   float rgba[4], uint32_t& tried) const
{
  // For the averaged path the count is simply the number of requested layers. The direct path
  // below starts again from zero and counts real reads.
  tried = uint32_t(__builtin_popcount(colourBits & (32 | 16 | 4)));
  if (lod < 0) return 0;
  const _KmVPlotterHead::LodRecord* r = lod < mHead.GetRecordCount() ? &mHead.GetLodRecord(lod) : nullptr;
  // Above the pens, a LOD without a colour layer of its own is the mean of the coarsest pen's
  // (checked only for a LOD without that layer, and only up to it: this runs for every read).
  if ((!r || !r->slots[_KmVPlotterHead::kSlotColor32].lod) && !IsPen(mHead, lod)) {
    if (mBackup) return 0;
    for (uint32_t layer : {32u, 16u, 4u})
      if ((colourBits & layer) && MeanOfCell(lod, layer, p, rgba)) return layer;
    return 0;
  }
  // Here r is not null: a lod past the records fails IsPen, so the branch above has already
  // returned.
  tried = 0;
  for (uint32_t layer : {32u, 16u, 4u}) {
    if (!(colourBits & layer)) continue;
    ++tried;
    if (ReadHeadLayer(*r, mBackup, layer, p, rgba)) return layer;
  }
  return 0;
}

// Builds the answer from ReadColor with one layer bit per call, which tells which layer had the
// colour.
uint32_t KmVoxelLayerSource::ReadFirstColor(int32_t lod, uint32_t colourBits, const TVector3<int>& p, float rgba[4],
                                            uint32_t& tried) const
{
  tried = 0;
  for (uint32_t layer : {32u, 16u, 4u}) {
    if (!(colourBits & layer)) continue;
    ++tried;
    if (ReadColor(lod, layer, p, rgba)) return layer;
  }
  return 0;
}

_KmVolumePyramid::ColourAtLod _KmVolumePyramid::ReadColorAtLod(int32_t lod, uint32_t bits, const TVector3<int>& p,
                                                              const float defaultColour[4])
{
  ColourAtLod out;
  // The upper limit keeps the lod within the int8_t that stores it.
  if (mSource && lod >= 0 && lod < 128) {
    uint32_t tried = 0;
    const uint32_t layer = mSource->ReadFirstColor(lod, bits & mSource->ColourLayers(), p, out.rgba, tried);
    if (lod < int32_t(std::size(mStats))) {
      mStats[lod][1] += layer ? 1 : 0;
      // Layers tried before the one that answered count as misses: colour in the third layer adds
      // one hit and two misses.
      mStats[lod][2] += tried - (layer ? 1 : 0);
    }
    if (layer) {
      out.rgba[3] = 1.0f;
      out.lod = int8_t(lod);
      out.tag = uint8_t(layer);
      return out;
    }
  }
  std::copy(defaultColour, defaultColour + 4, out.rgba);
  return out;
}

// ---- set-up and release

int32_t _KmVolumePyramid::Init(uint64_t levelRange, void* externalCells)
{
  Reset();
  const int32_t lo = std::clamp(int32_t(uint32_t(levelRange)), 0, kLevelCount - 1);
  const int32_t hi = std::clamp(int32_t(uint32_t(levelRange >> 32)), -1, kLevelCount - 1);
  mLevelLo = lo;
  mLevelHi = hi;
  if (lo > hi) return 0;
  int32_t result = 0;
  for (int32_t l = lo; l <= hi; ++l) {
    Level& level = mLevels[l];
    level = Level{};
    Cell* cells = externalCells ? reinterpret_cast<Cell*>(static_cast<uint8_t*>(externalCells) +
                                                          size_t(l - lo) * kLevelBytes)
                                : nullptr;
    level.mDim[0] = kDimX, level.mDim[1] = kDimY, level.mDim[2] = kDimZ;
    // A mask stands in for a modulo, which works only while the dimensions are powers of two.
    level.mMask[0] = kDimX - 1, level.mMask[1] = kDimY - 1, level.mMask[2] = kDimZ - 1;
    if (cells) {
      // Bit 0 marks cells that the pyramid owns. Reset deletes only those, so external memory
      // stays with the caller.
      level.mFlags &= ~1u;
    } else {
      level.mFlags |= 1u;
      cells = new (std::nothrow) Cell[kCellCount];
      if (!cells) {
        result |= -1;
        continue;
      }
    }
    level.mCells = cells;
    // The window starts at the far end of the range, so a lookup below it makes MoveWindow pull
    // the origin down to the looked-up cell.
    level.mOrigin[0] = level.mOrigin[1] = level.mOrigin[2] = INT32_MAX;
    // Colours are left as they are: unresolved cells are never read.
    for (uint32_t i = 0; i < kCellCount; ++i) {
      Unresolve(cells[i]);
      ++level.mCellsInitialised;
    }
  }
  if (result != 0) Reset();
  return result;
}

// Frees the cells before the levels are overwritten, as that also clears the ownership bit. The
// range left behind is 0..0 without cells, which LookupColor treats as uncached. The source and
// the level shift stay set.
void _KmVolumePyramid::Reset()
{
  for (Level& level : mLevels) {
    if ((level.mFlags & 1u) && level.mCells) delete[] level.mCells;
    level.mCells = nullptr;
  }
  mLevelLo = 0;
  mLevelHi = 0;
  for (Level& level : mLevels) level = Level{};
}

// Keeps only the pointer to the source, which must therefore outlive the lookups. A null source is
// allowed and makes lookups return the default colour. If Init fails, lookups still work, but each
// one goes to the source.
int32_t _KmVolumePyramid::InitRegion(const KmVoxelLayerSource* source, uint64_t a1, uint64_t a2, uint64_t a3,
                                     uint64_t a4, uint64_t a5, uint64_t a6, int32_t lo, int32_t hi)
{
  mSource = source;
  const uint64_t args[6] = {a1, a2, a3, a4, a5, a6};
  std::memcpy(mSourceArgs, args, sizeof args);
  mLevelShift = source ? source->GetLevelInfo(0, a1, a2).levelShift : 0;
  mBoxMax[0] = mBoxMax[1] = mBoxMax[2] = INT32_MIN;
  mBoxMin[0] = mBoxMin[1] = mBoxMin[2] = INT32_MAX;
  std::memset(mStats, 0, sizeof mStats);
  return Init(PackRange(lo, hi));
}

// Makes the pyramid forget its colours but keep its memory; needed when the source's colours
// change, as cells are not compared with it again.
void _KmVolumePyramid::MarkUnresolved()
{
  for (Level& level : mLevels) {
    level.mOrigin[0] = level.mOrigin[1] = level.mOrigin[2] = INT32_MAX;
    if (!level.mCells) continue;
    const uint32_t n = level.mDim[0] * level.mDim[1] * level.mDim[2];
    for (uint32_t i = 0; i < n; ++i) {
      Unresolve(level.mCells[i]);
      ++level.mCellsInitialised;
    }
  }
}

// ---- lookup

void _KmVolumePyramid::MoveWindow(Level& level, const int64_t c[3])
{
  int64_t oldOrigin[3], newOrigin[3];
  for (int a = 0; a < 3; ++a) {
    oldOrigin[a] = level.mOrigin[a];
    const int64_t dim = level.mDim[a];
    // Shifts each axis by the least that brings c inside. For a dimension of 16 and origin 10, c =
    // 30 gives origin 15, a window of 15..30.
    newOrigin[a] = c[a] < oldOrigin[a] ? c[a] : c[a] >= oldOrigin[a] + dim ? c[a] - dim + 1 : oldOrigin[a];
    level.mOrigin[a] = int32_t(newOrigin[a]);
  }
  // Cells that entered the window hold another coordinate's colour. A walk
  // moves the window along one axis by a cell or two: only those slabs.
  int moved = -1, axes = 0;
  for (int a = 0; a < 3; ++a)
    if (newOrigin[a] != oldOrigin[a]) moved = a, ++axes;
  if (axes == 1) {
    const int64_t shift = newOrigin[moved] - oldOrigin[moved];
    const int64_t dim = level.mDim[moved];
    if (shift > -dim && shift < dim) {
      // Moving up, the new slabs start at the old end; moving down, at the new origin. Dimension
      // 16 and a move from 10 to 13 bring in 26, 27 and 28.
      const int64_t first = shift > 0 ? oldOrigin[moved] + dim : newOrigin[moved];
      const int64_t count = shift > 0 ? shift : -shift;
      const int u = (moved + 1) % 3, v = (moved + 2) % 3;
      const uint32_t stride[3] = {1, level.mDim[0], level.mDim[0] * level.mDim[1]};
      for (int64_t k = first; k < first + count; ++k) {
        const uint32_t base = (uint32_t(k) & level.mMask[moved]) * stride[moved];
        for (uint32_t iu = 0; iu < level.mDim[u]; ++iu)
          for (uint32_t iv = 0; iv < level.mDim[v]; ++iv) {
            Unresolve(level.mCells[base + iu * stride[u] + iv * stride[v]]);
            ++level.mCellsInitialised;
          }
      }
      return;
    }
  }
  // For a jump or a move on several axes, each cell's new coordinate is worked out and the cell is
  // cleared if that lay outside the old window.
  for (uint32_t i = 0; i < kCellCount; ++i) {
    const int64_t idx[3] = {int64_t(i & level.mMask[0]), int64_t((i / level.mDim[0]) & level.mMask[1]),
                            int64_t(i / (level.mDim[0] * level.mDim[1]))};
    bool entered = false;
    for (int a = 0; a < 3 && !entered; ++a) {
      // The one coordinate in the new window that maps to this index: dimension 16, origin 20 and
      // index 3 give 20 + (-17 & 15) = 35, and 35 & 15 is 3 again.
      const int64_t coord = newOrigin[a] + ((idx[a] - newOrigin[a]) & int64_t(level.mMask[a]));
      entered = coord < oldOrigin[a] || coord >= oldOrigin[a] + int64_t(level.mDim[a]);
    }
    if (entered) {
      Unresolve(level.mCells[i]);
      ++level.mCellsInitialised;
    }
  }
}

// Returns the colour unquantised; LookupColor rounds it to bytes. The last LOD is included, and a
// negative start begins at 0.
_KmVolumePyramid::ColourRec _KmVolumePyramid::Resolve(uint32_t colourBits, const TVector3<int>& p, int32_t startLod,
                                                      int32_t lastLod, uint32_t defaultColour)
{
  ColourRec out;
  static constexpr float kNone[4] = {0, 0, 0, 0};
  if (mSource)
    for (int32_t lod = std::max(startLod, 0); lod <= lastLod; ++lod) {
      const ColourAtLod c = ReadColorAtLod(lod, colourBits, p, kNone);
      if (c.tag) {
        std::copy(c.rgba, c.rgba + 4, out.rgba);
        out.lod = lod;
        out.found = true;
        out.tag = c.tag;
        return out;
      }
    }
  UnpackCell(defaultColour, out.rgba);
  return out;
}

void _KmVolumePyramid::QuantiseColour(float rgba[4]) { UnpackCell(PackCell(rgba), rgba); }

// A cell is found by its LOD and position only. The colour bits, last LOD and default colour of
// the lookup that filled it also decide later answers, so they should stay the same until
// MarkUnresolved or a new Init.
_KmVolumePyramid::ColourRec _KmVolumePyramid::LookupColor(int32_t* outLod, uint32_t colourBits, const TVector3<int>& p,
                                                          int32_t startLod, int32_t lastLod, uint32_t defaultColour)
{
  ColourRec out;
  const bool cached = startLod >= mLevelLo && startLod <= mLevelHi && startLod < kLevelCount &&
                      mLevels[startLod].mCells;
  if (!cached) {
    out = Resolve(colourBits, p, startLod, lastLod, defaultColour);
    if (out.found) {
      // Same quantisation as a cached answer, so callers see one colour either way.
      UnpackCell(PackCell(out.rgba), out.rgba);
    }
  } else {
    Level& level = mLevels[startLod];
    // Shifting a 32-bit value by 32 or more is undefined, hence the limit. The right shift rounds
    // down, so with a shift of 5, 100 falls in cell 3 and -1 in cell -1.
    const uint32_t shift = std::min<uint32_t>(mLevelShift + uint32_t(startLod), 31);
    const int64_t c[3] = {int64_t(p.x >> shift), int64_t(p.y >> shift), int64_t(p.z >> shift)};
    ++level.mLookups;
    bool inside = true;
    for (int a = 0; a < 3; ++a) {
      const int64_t d = c[a] - int64_t(level.mOrigin[a]);
      inside = inside && d >= 0 && d < int64_t(level.mDim[a]);
    }
    if (inside) {
      ++level.mWindowHits;
    } else {
      ++level.mWindowMisses;
      MoveWindow(level, c);
    }
    const uint32_t index = ((uint32_t(c[2]) & level.mMask[2]) * level.mDim[1] + (uint32_t(c[1]) & level.mMask[1])) *
                             level.mDim[0] +
                           (uint32_t(c[0]) & level.mMask[0]);
    Cell& cell = level.mCells[index];
    // A marker means a stored colour; a level above startLod without a marker means that the
    // search found none. Both spare another walk through the LODs.
    if (cell.marker != 0 || cell.level > startLod) {
      ++mStats[startLod][3];
      UnpackCell(cell.colour, out.rgba);
      out.found = cell.marker != 0;
      out.lod = out.found ? cell.level : -1;
      out.tag = cell.marker;
    } else {
      ++mStats[startLod][4];
      out = Resolve(colourBits, p, startLod, lastLod, defaultColour);
      cell.colour = out.found ? PackCell(out.rgba) : defaultColour;
      // Without colour the cell counts as resolved one LOD up, so the next lookup keeps it.
      cell.level = int8_t(out.found ? out.lod : startLod + 1);
      cell.marker = out.found ? out.tag : 0;
      // Reading back from the packed cell gives the first lookup the same rounded colour that
      // later hits return.
      UnpackCell(cell.colour, out.rgba);
    }
  }
  if (outLod) *outLod = out.lod;
  return out;
}
