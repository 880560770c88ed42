// Colour across levels of detail: a LOD without colour at a position takes
// the blend of the next coarser LOD's cell centres around it, and every LOD
// from cacheFromLod up keeps its answers in its scrolling window.
#include "KmVolumePyramid.h"

#include <algorithm>
#include <array>
#include <climits>

namespace {

// What samples without colour get inside a blend. Alpha 0 leaves them without weight, because
// _BlendCoarserLod multiplies each colour channel by alpha first. A blend that finds nothing hands
// this red back with source 0, so source, not the colour, tells whether anything was found.
constexpr float kBlendDefault[4] = {1.0f, 0.0f, 0.0f, 0.0f};

// clamp(trunc(v * 256), 0, 255), NaN as 0; written to compile to min/max.
uint8_t ChannelByte(float v)
{
  const float s = v * 256.0f;
  // NaN fails s > 0 and becomes 0 here, ahead of the cast, which is undefined for it. 0.5 gives
  // 128; 1.0 gives 256, cut to 255, which Unpack turns back into exactly 1.0.
  const float lo = s > 0.0f ? s : 0.0f;
  return uint8_t(lo < 255.0f ? lo : 255.0f);
}

// The colour bytes may stay: level -1 with marker 0 is enough for CachedHit to refuse the entry at
// every LOD.
void Invalidate(_KmVolumePyramid::Cell& c)
{
  c.level = -1;
  c.marker = 0;
}

// The slot depends on the absolute cell, not on the origin, so scrolling moves no data. In an 8 x
// 4 x 4 window cell (9, 5, -1) masks to (1, 1, 3) and lands in slot (3 * 4 + 1) * 8 + 1 = 105.
uint32_t SlotIndex(const _KmVolumePyramid::Level& level, uint32_t x, uint32_t y, uint32_t z)
{
  return ((z & level.mMask[2]) * level.mDim[1] + (y & level.mMask[1])) * level.mDim[0] + (x & level.mMask[0]);
}

// Leaving window-relative x indices of a shift by dx.
void LeavingX(const _KmVolumePyramid::Level& level, int32_t dx, uint32_t& first, uint32_t& count)
{
  // With 8 columns, dx = 3 gives first 0 and count 3, dx = -2 gives first 6 and count 2.
  const uint32_t size = level.mDim[0];
  if (dx >= 0) {
    first = 0;
    count = std::min<uint32_t>(uint32_t(dx), size);
  } else {
    count = std::min<uint32_t>(uint32_t(-int64_t(dx)), size);
    first = size - count;
  }
}

// Window-relative index k stays when d <= k <= d + mask.
bool Stays(int64_t k, int32_t d, uint32_t mask) { return k >= d && k <= int64_t(d) + mask; }

// byte / 255 for every byte, without a division per channel.
constexpr std::array<float, 256> kByteUnit = [] {
  std::array<float, 256> t{};
  for (int i = 0; i < 256; ++i) t[size_t(i)] = float(i) / 255.0f;
  return t;
}();

void Unpack(const _KmVolumePyramid::Cell& cell, float rgba[4])
{
  for (int i = 0; i < 4; ++i) rgba[i] = kByteUnit[(cell.colour >> (8 * i)) & 0xff];
}

int32_t ClampAxis(int64_t v, int32_t lo, int32_t hi)
{
  // An empty box on an axis (no region set) leaves it unclamped.
  if (lo > hi) return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
  return int32_t(std::clamp<int64_t>(v, lo, hi));
}

} // namespace

// Blends along the four x edges, then y, then z; with finite values and all fractions 0 the result
// is v[0].
void KmTrilinearRGBA(float out[4], const float v[8][4], const float f[3])
{
  for (int c = 0; c < 4; ++c) {
    const float x00 = v[0][c] + (v[1][c] - v[0][c]) * f[0];
    const float x10 = v[2][c] + (v[3][c] - v[2][c]) * f[0];
    const float x01 = v[4][c] + (v[5][c] - v[4][c]) * f[0];
    const float x11 = v[6][c] + (v[7][c] - v[6][c]) * f[0];
    const float y0 = x00 + (x10 - x00) * f[1];
    const float y1 = x01 + (x11 - x01) * f[1];
    out[c] = y0 + (y1 - y0) * f[2];
  }
}

void _KmVolumePyramid::PackColour(Cell& cell, const float rgba[4])
{
  cell.colour = uint32_t(ChannelByte(rgba[0])) | uint32_t(ChannelByte(rgba[1])) << 8 |
                uint32_t(ChannelByte(rgba[2])) << 16 | uint32_t(ChannelByte(rgba[3])) << 24;
}

void _KmVolumePyramid::PackEntry(Cell& cell, const ColourSample& sample)
{
  PackColour(cell, sample.rgba);
  cell.level = int8_t(sample.level);
  cell.marker = sample.source;
}

// A cell below the origin wraps to a huge unsigned difference, so one mask test covers both ends.
// With origin 4 and mask 7, cell 11 gives 7 and is inside; 12 gives 8 and 3 gives 0xFFFFFFFF, both
// outside. This needs mask = size - 1 with a power-of-two size.
bool _KmVolumePyramid::InLevelWindow(const Level& level, const int32_t cell[3])
{
  for (int a = 0; a < 3; ++a)
    if (((uint32_t(cell[a]) - uint32_t(level.mOrigin[a])) & ~level.mMask[a]) != 0) return false;
  return true;
}

_KmVolumePyramid::Cell& _KmVolumePyramid::LevelEntry(Level& level, const int32_t cell[3])
{
  return level.mCells[SlotIndex(level, uint32_t(cell[0]), uint32_t(cell[1]), uint32_t(cell[2]))];
}

void _KmVolumePyramid::MoveLevelWindow(Level& level, const int32_t cell[3])
{
  int32_t delta[3];
  for (int a = 0; a < 3; ++a) {
    // The smallest shift that brings the cell in: with origin 0 and mask 7, cell 10 gives 3
    // (window 3..10), cell -2 gives -2 (window -2..5), a cell already inside gives 0.
    const int64_t c = cell[a], o = level.mOrigin[a];
    // The wrapped 32-bit delta moves the origin exactly; a far move resets anyway.
    const int64_t d = c < o ? c - o : std::max<int64_t>(0, c - o - level.mMask[a]);
    delta[a] = int32_t(uint32_t(uint64_t(d)));
  }
  ShiftLevelWindow(level, delta);
}

// A cell entering the window takes the slot of one that left, so leaving cells must be invalidated
// or their colours would answer for the new ones. Moving 0..7 to 3..10 puts cell 8 in the slot of
// cell 0. Each branch visits a leaving cell once, which keeps the count in gone exact.
void _KmVolumePyramid::ShiftLevelWindow(Level& level, const int32_t d[3])
{
  const uint32_t sx = level.mDim[0], sy = level.mDim[1], sz = level.mDim[2];
  Cell* cells = level.mCells;
  uint64_t gone = 0;
  bool far = false;
  for (int a = 0; a < 3; ++a)
    far = far || int64_t(level.mDim[a]) + d[a] < 0 || int64_t(level.mMask[a]) - d[a] < 0;
  if (far) {
    for (uint32_t i = 0; i < sx * sy * sz; ++i) Invalidate(cells[i]);
    gone = uint64_t(sx) * sy * sz;
    ++level.mResets;
  } else if (d[1] != 0 || d[2] != 0) {
    uint32_t firstX, countX;
    LeavingX(level, d[0], firstX, countX);
    for (uint32_t k = 0; k < sz; ++k) {
      const uint32_t z = (uint32_t(level.mOrigin[2]) + k) & level.mMask[2];
      Cell* slab = cells + z * sy * sx;
      if (!Stays(k, d[2], level.mMask[2])) {
        for (uint32_t i = 0; i < sx * sy; ++i) Invalidate(slab[i]);
        gone += sx * sy;
        ++level.mSlabs;
        continue;
      }
      for (uint32_t j = 0; j < sy; ++j) {
        Cell* row = slab + ((uint32_t(level.mOrigin[1]) + j) & level.mMask[1]) * sx;
        if (!Stays(j, d[1], level.mMask[1])) {
          for (uint32_t i = 0; i < sx; ++i) Invalidate(row[i]);
          gone += sx;
          ++level.mRows;
        } else if (countX > 0) {
          for (uint32_t i = firstX; i < firstX + countX; ++i)
            Invalidate(row[(uint32_t(level.mOrigin[0]) + i) & level.mMask[0]]);
          gone += countX;
          ++level.mPartialRows;
        }
      }
    }
  } else if (d[0] != 0) {
    uint32_t firstX, countX;
    LeavingX(level, d[0], firstX, countX);
    for (uint32_t i = firstX; i < firstX + countX; ++i) {
      const uint32_t x = (uint32_t(level.mOrigin[0]) + i) & level.mMask[0];
      for (uint32_t r = 0; r < sy * sz; ++r) Invalidate(cells[r * sx + x]);
      gone += sy * sz;
      ++level.mSlabs;
    }
  }
  level.mCellsInitialised += gone;
  // The origin moves last, because the loops above find the leaving cells relative to the old one.
  for (int a = 0; a < 3; ++a) level.mOrigin[a] = int32_t(uint32_t(level.mOrigin[a]) + uint32_t(d[a]));
}

bool _KmVolumePyramid::CachedHit(const int32_t p[3], int32_t lod, int32_t cacheFromLod, ColourSample& out,
                                 int32_t pair[2])
{
  if (lod < cacheFromLod || lod < mLevelLo || lod > mLevelHi || lod < 0 || lod >= kLevelCount) return false;
  Level& w = mLevels[lod];
  if (!w.mCells) return false;
  // Capped at 31, since shifting a 32-bit value by 32 or more is undefined.
  const uint32_t shift = std::min<uint32_t>(mLevelShift + uint32_t(lod), 31);
  const int32_t c[3] = {p[0] >> shift, p[1] >> shift, p[2] >> shift};
  ++w.mLookups;
  if (!InLevelWindow(w, c)) return false;
  ++w.mWindowHits;
  const Cell& e = LevelEntry(w, c);
  // Marker 0 has two meanings that the level separates. At lod 2 a level of -1 is unresolved and
  // left to ResolveLod, while 3 is a finished answer without colour.
  if (e.marker == 0 && e.level <= lod) return false;
  ++mStats[lod][3];
  Unpack(e, out.rgba);
  if (e.marker != 0) {
    out.level = uint8_t(e.level);
    out.source = e.marker;
    pair[0] = pair[1] = e.level;
  } else {
    // Resolved without colour: the same answer as when it was resolved. Handing
    // out the entry's level would make a repeated query answer differently from
    // its first time and name a LOD as the colour's source where none supplied it.
    out.level = 255;
    out.source = 0;
    pair[0] = pair[1] = -1;
  }
  return true;
}

_KmVolumePyramid::ColourSample& _KmVolumePyramid::_SampleLod(ColourSample& out, int32_t lod, uint32_t layerFlags,
                                                             const int32_t p[3], const float defaultColour[4])
{
  const ColourAtLod c = lod < kLevelCount ? ReadColorAtLod(lod, layerFlags, TVector3<int>(p[0], p[1], p[2]), defaultColour)
                                          : ColourAtLod{};
  if (c.tag) {
    std::copy(c.rgba, c.rgba + 4, out.rgba);
    out.level = uint8_t(lod);
    out.source = c.tag;
    return out;
  }
  std::copy(defaultColour, defaultColour + 4, out.rgba);
  out.level = 255;
  out.source = 0;
  return out;
}

void _KmVolumePyramid::_TraverseLod(int32_t pair[2], uint32_t layerFlags, const int32_t p[3], int32_t lod,
                                    int32_t maxLod, ColourSample& out, int32_t cacheFromLod,
                                    const float defaultColour[4])
{
  maxLod = std::min(maxLod, mLevelHi);
  if (CachedHit(p, lod, cacheFromLod, out, pair)) return;
  ResolveLod(pair, layerFlags, p, lod, maxLod, out, cacheFromLod, defaultColour);
}

void _KmVolumePyramid::ResolveLod(int32_t pair[2], uint32_t layerFlags, const int32_t p[3], int32_t lod,
                                  int32_t maxLod, ColourSample& out, int32_t cacheFromLod,
                                  const float defaultColour[4])
{
  // The same tests CachedHit makes, so a level that can't answer from its window isn't written to
  // either.
  const bool cached = lod >= cacheFromLod && lod >= mLevelLo && lod <= mLevelHi && lod >= 0 && lod < kLevelCount &&
                      mLevels[lod].mCells;
  if (!cached) {
    _SampleLod(out, lod, layerFlags, p, defaultColour);
    if (out.source) {
      pair[0] = pair[1] = lod;
    } else if (lod < maxLod) {
      ColourSample work[8]; // cleared only when a blend needs them
      _BlendCoarserLod(pair, layerFlags, p, lod + 1, maxLod, work, out, cacheFromLod, kBlendDefault);
    } else {
      pair[0] = pair[1] = -1;
    }
    return;
  }

  Level& w = mLevels[lod];
  const uint32_t shift = std::min<uint32_t>(mLevelShift + uint32_t(lod), 31);
  const int32_t c[3] = {p[0] >> shift, p[1] >> shift, p[2] >> shift};
  if (!InLevelWindow(w, c)) {
    ++w.mWindowMisses;
    MoveLevelWindow(w, c);
  }
  // The reference stays valid through the blend below: recursion only goes to coarser LODs, so
  // this level's window doesn't move before the result is packed.
  Cell& e = LevelEntry(w, c);
  ++mStats[lod][4];
  _SampleLod(out, lod, layerFlags, p, defaultColour);
  if (out.source) {
    PackEntry(e, out);
    pair[0] = pair[1] = lod;
  } else if (lod < maxLod) {
    ColourSample work[8];
    _BlendCoarserLod(pair, layerFlags, p, lod + 1, maxLod, work, out, cacheFromLod, kBlendDefault);
    PackEntry(e, out);
    // PackEntry turns level 255 into -1, which would have the cell resolved again on every query;
    // lod + 1 marks it as resolved without colour.
    e.level = int8_t(out.level == 255 ? lod + 1 : out.level);
  } else {
    PackColour(e, defaultColour);
    e.marker = 0;
    e.level = int8_t(lod + 1);
    pair[0] = pair[1] = -1;
  }
}

void _KmVolumePyramid::_BlendCoarserLod(int32_t pair[2], uint32_t layerFlags, const int32_t p[3], int32_t lod,
                                        int32_t maxLod, ColourSample work[8], ColourSample& out,
                                        int32_t cacheFromLod, const float defaultColour[4])
{
  maxLod = std::min(maxLod, mLevelHi);
  std::copy(defaultColour, defaultColour + 4, out.rgba);
  out.level = 255;
  out.source = 0;

  const int64_t s = int64_t(1) << std::min<uint32_t>(mLevelShift + uint32_t(lod), 62);
  const int64_t half = s >> 1;
  int64_t base[3];
  float f[3];
  // The two sample coordinates per axis, clamped once into the box.
  int32_t axis[3][2];
  const float inv = 1.0f / float(s);
  for (int a = 0; a < 3; ++a) {
    // The nearest cell centre at or below p; & -s rounds down for negative values too. With s = 8,
    // p = 5 gives base 4, f 0.125 and samples at 4 and 12; p = 3 gives base -4, f 0.875 and
    // samples at -4 and 4.
    base[a] = ((int64_t(p[a]) - half) & -s) + half;
    f[a] = float(int64_t(p[a]) - base[a]) * inv;
    // Clamping moves the sample but not its weight: with a box minimum of 0, the pair -4 and 4
    // becomes 0 and 4.
    axis[a][0] = ClampAxis(base[a], mBoxMin[a], mBoxMax[a]);
    axis[a][1] = ClampAxis(base[a] + s, mBoxMin[a], mBoxMax[a]);
  }

  uint8_t lowest = 255, sources = 0;
  int32_t highest = -1;
  bool coloured = false;
  float colours[8][4];
  for (int k = 0; k < 8; ++k) {
    const int32_t at[3] = {axis[0][k & 1], axis[1][(k >> 1) & 1], axis[2][k >> 2]};
    int32_t kp[2];
    ColourSample& sample = work[k];
    // A sample without colour blends eight more one LOD up, until maxLod. With no caching and no
    // colour, a query three LODs below maxLod takes 1 + 8 + 64 + 512 = 585 samples.
    if (!CachedHit(at, lod, cacheFromLod, sample, kp))
      ResolveLod(kp, layerFlags, at, lod, maxLod, sample, cacheFromLod, defaultColour);
    if (sample.source) {
      coloured = true;
      // Only samples at the lowest LOD name their layers: levels 3, 3 and 4 answered by layers 32,
      // 16 and 4 give lowest 3, sources 48 and highest 4.
      if (sample.level < lowest) {
        lowest = sample.level;
        sources = sample.source;
      } else if (sample.level == lowest) {
        sources |= sample.source;
      }
      highest = std::max(highest, kp[1]);
    }
    // Weighting by alpha keeps empty samples from tinting the result. Green 0.8 with alpha 1 at
    // weight 0.25 beside empty samples blends to green 0.2, alpha 0.25, and the division below
    // restores 0.8.
    for (int ch = 0; ch < 3; ++ch) colours[k][ch] = sample.rgba[ch] * sample.rgba[3];
    colours[k][3] = sample.rgba[3];
  }
  if (!coloured) {
    pair[0] = pair[1] = -1;
    return;
  }
  float blended[4];
  KmTrilinearRGBA(blended, colours, f);
  // All the weight on samples without colour (a cell centre whose sample 0 is
  // empty) blends to alpha 0: transparent black, found at the lowest level.
  const float alpha = blended[3] == 0.0f ? 1.0f : blended[3];
  for (int ch = 0; ch < 4; ++ch) out.rgba[ch] = blended[ch] / alpha;
  out.level = lowest;
  out.source = sources;
  pair[0] = lowest;
  pair[1] = highest;
}
