/*
 * Splits 64-bit gelm words, tags them with a sibling index, and translates their texel fields
 * between atlas positions and codes relative to a state's tsegms. EncodeSibIdx drives the tagging
 * over a whole array. A gelm has to be split before its index is written, because the index takes
 * over the top size bits that decide the split. The serialising half goes from a layout check to
 * loops specialised by gelm size and tsegm edge, with a faster loop for the standard 8-byte
 * layout. DecodeGElm expands one word into the record from which the corner functions work. The
 * only state kept between calls is the flags that limit error messages to one per run.
 */
#include "kmRendGelm.h"

#include "kmRendLog.h"

#include "km_t/KmBitmap.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

namespace KERendVolume {

using namespace detail;

namespace {

// Only the low four bits of each size field, 19-22 and 58-61. The fifth bits, 23 and 62, are left
// out so that a split does not touch them; the sibling index overwrites them afterwards where the
// mode claims them.
constexpr uint64_t kSize0Narrow = uint64_t(15) << 19;
constexpr uint64_t kSize1Narrow = uint64_t(15) << 58;

// The exchange hands back the old value, so exactly one caller sees true even when threads race.
// Relaxed order is enough because the flag guards no other data.
bool FirstTime(std::atomic<bool>& flag) { return !flag.exchange(true, std::memory_order_relaxed); }

// Position field that runs with axis 0 or axis 1 of an orientation, as a shift.
uint32_t Axis0Shift(uint32_t orientation) { return 12u & (0u - uint32_t(orientation != 0)); }
// The comparison becomes a mask of all ones or zero, which picks the shift without a branch. Axis
// 1 runs along x (shift 0) for orientation 1 and along y (shift 6) otherwise; axis 0 runs along x
// for orientation 0 and along z (shift 12) otherwise. DecodeGElm's axis tables must agree with
// this.
uint32_t Axis1Shift(uint32_t orientation) { return 6u & (0u - uint32_t(orientation != 1)); }

} // namespace

// On failure out keeps its old value.
bool _PtRendVertex::Make(uint64_t& out, uint32_t x, uint32_t y, uint32_t z, uint32_t orientation,
                         uint32_t normalSign, uint32_t size0, uint32_t size1, uint32_t u, uint32_t v)
{
  // Each field is checked on its own. That position plus size stays inside the brick, which the
  // splits rely on, is left to the caller.
  if (x > 63 || y > 63 || z > 63 || orientation > 2 || normalSign > 1 || size0 < 1 || size0 > 32 || size1 < 1 ||
      size1 > 32 || u > 8191 || v > 8191)
    return false;
  // Sizes are stored less one so that 1..32 fits five bits: size 32 is stored as 31, size 17 as
  // 16, the first value that sets the top bit.
  const uint32_t w0 = x | y << 6 | z << 12 | (size0 - 1) << 19 | orientation << 24 | normalSign << 26;
  const uint32_t w1 = u | v << 13 | (size1 - 1) << 26;
  out = uint64_t(w0) | uint64_t(w1) << 32;
  return true;
}

namespace {

// The index overwrites whatever its bits held, including the top size bits, so sizes must already
// fit the narrowed fields. Index bits beyond the mode's three or four are dropped.
inline void SibBits(uint64_t& g, uint32_t s, uint32_t groupingMode)
{
  // Mode 0 gelms use all five size bits: there is nothing to write.
  if (groupingMode == 0) return;
  if (groupingMode == 1) {
    // Three index bits go to 18, 62 and 63, lowest first. Index 5 (binary 101) sets bits 18 and 63
    // and clears 62.
    g &= ~(uint64_t(1) << 18 | uint64_t(3) << 62);
    g |= uint64_t(s & 1u) << 18 | uint64_t((s >> 1) & 3u) << 62;
  } else {
    // Four index bits go to 18, 23, 62 and 63, lowest first. Index 11 (binary 1011) sets bits 18,
    // 23 and 63 and clears 62.
    g &= ~(uint64_t(1) << 18 | uint64_t(1) << 23 | uint64_t(3) << 62);
    g |= uint64_t(s & 1u) << 18 | uint64_t((s >> 1) & 1u) << 23 | uint64_t((s >> 2) & 3u) << 62;
  }
}

// A well-formed gelm keeps its rectangle inside the brick and the atlas, so
// the plain additions below never carry out of their fields. A hostile one
// could: the sums are masked into their fields so that a carry never
// reaches a neighbouring field.
inline void Halve0(uint64_t& src, uint64_t& dst)
{
  // The near half gets the rounded-down share: size 25 gives h = 12, so src keeps 12 and dst gets
  // 13. Sizes 17..32, the ones with the top bit set, give halves of 8..16, which fit four bits.
  const uint32_t n = ((uint32_t(src) >> 19) & 31u) + 1, h = n >> 1;
  const uint32_t shift = Axis0Shift(_PtRendVertex::Orientation(src));
  dst = src;
  // SplitAll also runs this on sizes that need no split. For size 1, h is 0 and h - 1 wraps; the
  // mask confines it to the field and SplitAll does not pick the result.
  src = (src & ~kSize0Narrow) | uint64_t((h - 1) & 15u) << 19;
  // Position and texel advance by the same h, so the far half goes on showing the part of the
  // atlas it covered before the split.
  const uint64_t pos = ((dst >> shift) + h) & 63u, u = (_PtRendVertex::U(dst) + h) & 8191u;
  dst = (dst & ~(uint64_t(63) << shift) & ~(uint64_t(8191) << 32) & ~kSize0Narrow) | pos << shift | u << 32 |
        uint64_t((n - h - 1) & 15u) << 19;
}

// The same halving along axis 1, which moves v instead of u and narrows the size at bits 58-61.
inline void Halve1(uint64_t& src, uint64_t& dst)
{
  const uint32_t n = (uint32_t(src >> 58) & 31u) + 1, h = n >> 1;
  const uint32_t shift = Axis1Shift(_PtRendVertex::Orientation(src));
  dst = src;
  src = (src & ~kSize1Narrow) | uint64_t((h - 1) & 15u) << 58;
  const uint64_t pos = ((dst >> shift) + h) & 63u, v = (_PtRendVertex::V(dst) + h) & 8191u;
  dst = (dst & ~(uint64_t(63) << shift) & ~(uint64_t(8191) << 45) & ~kSize1Narrow) | pos << shift | v << 45 |
        uint64_t((n - h - 1) & 15u) << 58;
}

// The split of one gelm for grouping mode 1 or 2 without branches on its
// sizes: every candidate half is made and the right ones picked, so that
// mixed sizes cost no mispredictions. out[0..3] are written; the first
// 1, 2 or 4 are the gelm and its fragments in the order SplitAndEncode gives.
inline uint32_t SplitAll(uint64_t g, uint32_t sib, uint32_t mode, uint64_t* out)
{
  // Both decisions are read before anything is written, since SibBits later replaces these bits.
  // Axis 0 is split in mode 2 only, because mode 1 leaves that size all five bits.
  const uint32_t a = mode == 2 ? uint32_t(g >> 23) & 1u : 0u;
  const uint32_t b = uint32_t(g >> 62) & 1u;
  uint64_t n0 = g, f0;
  Halve0(n0, f0);
  // All ones when the split is wanted, zero when not, so the selections below need no branch.
  const uint64_t ma = 0 - uint64_t(a), mb = 0 - uint64_t(b);
  // p is what remains of g after the axis 0 step: the near half if that split applies, otherwise g
  // itself.
  const uint64_t p = (n0 & ma) | (g & ~ma);
  uint64_t pn = p, pf, qn = f0, qf;
  Halve1(pn, pf);
  Halve1(qn, qf);
  // Near on both axes, or simply near on the one axis that is split.
  out[0] = (pn & mb) | (p & ~mb);
  // With both splits this is the axis 0 far half cut to its near part on axis 1; with axis 1 alone
  // it is pf, with axis 0 alone f0. When neither applies it holds leftovers that the returned
  // count excludes.
  out[1] = (((qn & ma) | (pf & ~ma)) & mb) | (f0 & ~mb);
  out[2] = pf;
  out[3] = qf;
  for (int k = 0; k < 4; ++k) SibBits(out[k], sib, mode);
  return 1u << (a + b);
}

} // namespace

void _PtRendVertex::WriteSibIdx(uint64_t& g, uint32_t s, uint32_t groupingMode) { SibBits(g, s, groupingMode); }
void _PtRendVertex::SplitAxis0(uint64_t& src, uint64_t& dst) { Halve0(src, dst); }
void _PtRendVertex::SplitAxis1(uint64_t& src, uint64_t& dst, uint32_t) { Halve1(src, dst); }

// Looks at the top size bits, so it has to run before an index is written. A 20 by 18 gelm stores
// 19 and 17, both with the top bit set: that makes 3 extra fragments in mode 2 but 1 in mode 1,
// where axis 0 is not split.
int32_t _PtRendVertex::SplitCount(uint64_t g, uint32_t groupingMode)
{
  const int a = groupingMode == 2 && ((g >> 23) & 1u);
  const int b = groupingMode >= 1 && ((g >> 62) & 1u);
  return (1 << (a + b)) - 1;
}

// Without fragments nothing is split and only the index is written, so a caller that passes null
// must bring sizes that already fit the mode.
int32_t _PtRendVertex::SplitAndEncode(uint64_t& g, uint32_t sibIdx, uint32_t groupingMode, uint64_t* fragments)
{
  int32_t made = 0;
  if (fragments) {
    const bool axis0 = groupingMode == 2 && ((g >> 23) & 1u);
    const bool axis1 = groupingMode >= 1 && ((g >> 62) & 1u);
    if (axis0 && axis1) {
      SplitAxis0(g, fragments[0]);
      SplitAxis1(g, fragments[1], groupingMode);
      // Depends on the first split having filled fragments[0]. The result is far/near, near/far,
      // far/far by axis 0 and axis 1, with near/near left in g; SplitAll reproduces this order.
      SplitAxis1(fragments[0], fragments[2], groupingMode);
      made = 3;
    } else if (axis0) {
      SplitAxis0(g, fragments[0]);
      made = 1;
    } else if (axis1) {
      SplitAxis1(g, fragments[0], groupingMode);
      made = 1;
    }
  }
  // Written last, because Halve0 and Halve1 read the full five-bit size, whose top bit the index
  // may replace.
  WriteSibIdx(g, sibIdx, groupingMode);
  for (int32_t i = 0; i < made; ++i) WriteSibIdx(fragments[i], sibIdx, groupingMode);
  return made;
}

bool AppendGElms(tArray<uint64_t>& v, const uint64_t* gelms, uint64_t n)
{
  if (n == 0) return true;
  // Taken before the resize so that the copy lands behind the old gelms.
  const uint64_t at = v.used;
  if (v.Upsize((at + n) * sizeof(uint64_t), true, __FILE__, __LINE__, UINT64_MAX) != 0) return false;
  // v.data is read only after Upsize, since growing may move the storage.
  std::memcpy(v.data + at, gelms, size_t(n) * sizeof(uint64_t));
  return true;
}

// The answer depends on the mode: 0 for ENCODE_ONLY, the number of extra fragments for both adding
// modes and COUNT_NEW, and count plus the extras for COUNT_ALL. ENCODE_AND_ADD_ALL thus reports
// fewer than it appends, as the originals are not in its answer. Errors give -1.
int32_t _PtRendVertex::EncodeSibIdx(uint64_t* gelms, int32_t count, uint32_t groupingMode, uint32_t sibIdx,
                                    tArray<uint64_t>* out, EncodingSibIdxMode mode)
{
  static std::atomic<bool> sNoVector{false}, sBadMode{false};
  const uint32_t m = uint32_t(mode);
  // Tested ahead of the grouping mode, so an adding mode without a vector is an error even where
  // mode 0 would leave nothing to do.
  if (!out && (mode == EncodingSibIdxMode::ENCODE_AND_ADD_NEW || mode == EncodingSibIdxMode::ENCODE_AND_ADD_ALL)) {
    if (FirstTime(sNoVector)) {
      KM_REND_LOG(Error, "_CompiledQuadBuffer::_PtRendVertex::EncodeSibIdx: Set to add all gelms to "
                         "newGElmFragments, but newGElmFragments not provided!");
      Error("Error: _CompiledQuadBuffer::_PtRendVertex::EncodeSibIdx: Set to add all newGElmFragments to vector, but "
            "newGElmFragments not provided!\n");
    }
    return -1;
  }
  // An enum with a fixed underlying type can hold any uint32_t, so values outside the list are
  // turned away before the switch.
  if (m > 4) {
    if (FirstTime(sBadMode)) {
      KM_REND_LOG(Error, "_CompiledQuadBuffer::_PtRendVertex::Invalid EncodingSibIdxMode!");
      Error("Error: _CompiledQuadBuffer::_PtRendVertex::EncodeSibIdx: Invalid EncodingSibIdxMode!\n");
    }
    return -1;
  }
  // COUNT_ALL of a negative count answers 0, not the count: a negative
  // answer would read as an error (-1) or a negative size.
  if (groupingMode == 0) return mode == EncodingSibIdxMode::COUNT_ALL ? std::max(count, 0) : 0;
  if (count <= 0 || !gelms) return mode == EncodingSibIdxMode::COUNT_ALL ? std::max(count, 0) : 0;
  // 64 bits wide, because up to three extras per gelm can exceed an int32_t count.
  int64_t total = 0;
  // The adding modes size the vector once from a counting pass, then write
  // the fragments in place.
  uint64_t* at = nullptr;
  if (mode == EncodingSibIdxMode::ENCODE_AND_ADD_NEW || mode == EncodingSibIdxMode::ENCODE_AND_ADD_ALL) {
    uint64_t room = mode == EncodingSibIdxMode::ENCODE_AND_ADD_ALL ? uint64_t(count) : 0;
    // Has to finish before any gelm is encoded, as encoding replaces the bits that SplitCount
    // reads.
    for (int32_t i = 0; i < count; ++i) room += uint64_t(SplitCount(gelms[i], groupingMode));
    // Three spare slots: the split of the last gelm writes four.
    if (out->Upsize((out->used + room + 3) * sizeof(uint64_t), false, __FILE__, __LINE__, UINT64_MAX) != 0) return -1;
    // Taken after Upsize for the same reason as in AppendGElms. Upsize got false for its second
    // argument here, and used is set by hand once the fragments are written.
    at = out->data + out->used;
  }
  switch (mode) {
  case EncodingSibIdxMode::ENCODE_ONLY:
    // No split happens here, so oversized gelms must have been dealt with beforehand.
    for (int32_t i = 0; i < count; ++i) WriteSibIdx(gelms[i], sibIdx, groupingMode);
    return 0;
  case EncodingSibIdxMode::ENCODE_AND_ADD_NEW:
    for (int32_t i = 0; i < count; ++i) {
      uint64_t split[4];
      const uint32_t n = SplitAll(gelms[i], sibIdx, groupingMode, split);
      gelms[i] = split[0];
      // All three slots are written, but at advances only over the real fragments and the next
      // gelm overwrites the rest. With n = 2, at[0] stays and the next write begins at the old
      // at[1].
      at[0] = split[1], at[1] = split[2], at[2] = split[3];
      at += n - 1;
      total += n - 1;
    }
    // Derived from the write position, which keeps the spare slots and any leftovers out of the
    // vector's length.
    out->used = uint64_t(at - out->data);
    break;
  case EncodingSibIdxMode::ENCODE_AND_ADD_ALL:
    for (int32_t i = 0; i < count; ++i) {
      // SplitAll takes the gelm by value and writes straight into the vector, so the caller's
      // array stays unchanged in this mode.
      const uint32_t n = SplitAll(gelms[i], sibIdx, groupingMode, at);
      at += n;
      total += n - 1;
    }
    out->used = uint64_t(at - out->data);
    break;
  case EncodingSibIdxMode::COUNT_NEW:
  case EncodingSibIdxMode::COUNT_ALL:
    for (int32_t i = 0; i < count; ++i) total += SplitCount(gelms[i], groupingMode);
    if (mode == EncodingSibIdxMode::COUNT_ALL) total += count;
    break;
  }
  // At most 4 x count, which a caller's i32 count keeps below 2^33: clamp
  // rather than wrap.
  return total > INT32_MAX ? -1 : int32_t(total);
}

GElmF3 _PtRendVertex::GetBrickOrigin(const DecodedGElm& g)
{
  // A face with a positive normal lies on the far side of its cell, hence one more step along the
  // normal axis. Dividing by 64 scales the brick to 0..1: x = 63 with a positive x normal gives
  // exactly 1.
  return {float(g.x + g.normalPositive * g.normalAxis[0]) / 64.0f,
          float(g.y + g.normalPositive * g.normalAxis[1]) / 64.0f,
          float(g.z + g.normalPositive * g.normalAxis[2]) / 64.0f};
}

// Corners come as origin, along axis 0, along axis 1, then both. That is grid order, not a walk
// round the edge, so corners 1 and 2 are diagonal to each other.
void _PtRendVertex::GetBrickCorners(const DecodedGElm& g, GElmF3 out[4])
{
  const GElmF3 p0 = GetBrickOrigin(g);
  const float s0 = float(g.size0) / 64.0f, s1 = float(g.size1) / 64.0f;
  const float a0[3] = {float(g.axis0[0]) * s0, float(g.axis0[1]) * s0, float(g.axis0[2]) * s0};
  const float a1[3] = {float(g.axis1[0]) * s1, float(g.axis1[1]) * s1, float(g.axis1[2]) * s1};
  out[0] = p0;
  out[1] = {p0.x + a0[0], p0.y + a0[1], p0.z + a0[2]};
  out[2] = {p0.x + a1[0], p0.y + a1[1], p0.z + a1[2]};
  out[3] = {p0.x + a0[0] + a1[0], p0.y + a0[1] + a1[1], p0.z + a0[2] + a1[2]};
}

void _PtRendVertex::GetWorldCorners(const DecodedGElm& g, GElmU3 out[4])
{
  // A shift of 32 or more would be undefined for a 32-bit value, so the amount is masked.
  const uint32_t sh = g.levelShift & 31u;
  const uint32_t s0 = uint32_t(g.size0) << sh, s1 = uint32_t(g.size1) << sh;
  // posX, posY and posZ already include the step for a positive normal, so it is not added again
  // here.
  const GElmU3 o{g.posX, g.posY, g.posZ};
  auto add = [](const GElmU3& p, const int32_t* axis, uint32_t s) {
    // Unsigned sums wrap modulo 2^32, which keeps corners of nodes at negative positions correct
    // when read back as signed.
    return GElmU3{p.x + uint32_t(axis[0]) * s, p.y + uint32_t(axis[1]) * s, p.z + uint32_t(axis[2]) * s};
  };
  out[0] = o;
  out[1] = add(o, g.axis0, s0);
  out[2] = add(o, g.axis1, s1);
  out[3] = add(out[1], g.axis1, s1);
}

// ---- serialised gelms

namespace {

// Shifting a 64-bit value by 64 is undefined, so the full width is handled apart.
uint64_t FieldMask(uint32_t width) { return width >= 64 ? ~uint64_t(0) : (uint64_t(1) << width) - 1; }

struct FieldAt
{
  // The 64-bit word that holds the field and the shift inside it; the mask is kept unshifted. Bit
  // offset 77 is word 1, shift 13.
  uint32_t word, shift;
  uint64_t mask;
};

FieldAt Locate(uint32_t offset, uint32_t width) { return {offset >> 6, offset & 63u, FieldMask(width)}; }

// A layout the two directions can work on: 8 or 16 bytes, fields of 1..32
// bits inside the gelm, neither crossing a 64-bit word.
bool UsableLayout(const GElmLayout& l)
{
  const uint32_t bits = l.gelmSize == 8 ? 64 : 128;
  // Compares the words of the first and last bit. A field at offset 60 with width 8 ends at bit
  // 67, in the next word, and is refused.
  auto ok = [bits](uint32_t o, uint32_t w) { return w >= 1 && w <= 32 && o + w <= bits && (o >> 6) == ((o + w - 1) >> 6); };
  return (l.gelmSize == 8 || l.gelmSize == 16) && ok(l.xOffset, l.xWidth) && ok(l.yOffset, l.yWidth);
}

template <uint32_t kSize>
int32_t SerializeT(const GElmLayout& l, uint32_t r, const uint8_t* src, uint8_t* dst, uint64_t n,
                   const _KmBitmap* map)
{
  const FieldAt fx = Locate(l.xOffset, l.xWidth), fy = Locate(l.yOffset, l.yWidth);
  int32_t defects = 0;
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t w[kSize / 8];
    // Copying through a local array puts no alignment demand on src or dst, and reading the whole
    // gelm before writing it lets the two be the same buffer.
    std::memcpy(w, src + i * kSize, kSize);
    const uint32_t u = uint32_t((w[fx.word] >> fx.shift) & fx.mask);
    const uint32_t v = uint32_t((w[fy.word] >> fy.shift) & fy.mask);
    uint32_t tx, ty;
    const uint32_t L = DecodeAtlasTile(map, r, u, v, tx, ty);
    // An unresolved tile is counted but not skipped: the gelm is still written, with a code
    // computed from the all-ones index.
    if (L == 0xFFFFFFFFu) ++defects;
    // The code counts texels tile by tile, then row by row. With r = 32, index 10, ty = 3 and tx =
    // 5 it is (10 * 32 + 3) * 32 + 5 = 10341; a 13-bit x field takes the low part, 2149, and y
    // takes 1.
    const uint64_t c = (uint64_t(L) * r + ty) * r + tx;
    w[fx.word] = (w[fx.word] & ~(fx.mask << fx.shift)) | (c & fx.mask) << fx.shift;
    // Reads the word again after the x field was stored, since both fields may share it.
    w[fy.word] = (w[fy.word] & ~(fy.mask << fy.shift)) | ((c >> l.xWidth) & fy.mask) << fy.shift;
    std::memcpy(dst + i * kSize, w, kSize);
  }
  return defects;
}

// The tsegm edge is a template argument so that the divisions below are by a constant.
template <uint32_t kSize, uint32_t kR>
int32_t DeserializeT(const GElmLayout& l, const uint8_t* src, uint8_t* dst, uint64_t n, const TSegmBase& base)
{
  const FieldAt fx = Locate(l.xOffset, l.xWidth), fy = Locate(l.yOffset, l.yWidth);
  int32_t defects = 0;
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t w[kSize / 8];
    std::memcpy(w, src + i * kSize, kSize);
    const uint32_t x = uint32_t((w[fx.word] >> fx.shift) & fx.mask);
    const uint32_t y = uint32_t((w[fy.word] >> fy.shift) & fy.mask);
    const uint32_t c = (y << (l.xWidth & 31u)) + x;
    uint32_t L = c / (kR * kR);
    // Undoes the code built by SerializeT: for an edge of 32, 10341 gives index 10 with rest 101,
    // hence ty = 3 and tx = 5.
    const uint32_t rest = c % (kR * kR), ty = rest / kR, tx = rest % kR;
    // A bad index is counted and redirected to entry 0, so the lookup stays inside the table; with
    // an empty table the entry is taken as zero.
    if (L >= base.count) {
      ++defects;
      L = 0;
    }
    const uint64_t entry = base.count ? base.entries[L] : 0;
    // Entries are in texels, not tiles: one with column 64 and row 96, plus tx = 5 and ty = 3,
    // gives 69 and 99.
    const uint64_t col = uint32_t(entry) + tx, row = uint32_t(entry >> 32) + ty;
    w[fx.word] = (w[fx.word] & ~(fx.mask << fx.shift)) | (col & fx.mask) << fx.shift;
    w[fy.word] = (w[fy.word] & ~(fy.mask << fy.shift)) | (row & fy.mask) << fy.shift;
    std::memcpy(dst + i * kSize, w, kSize);
  }
  return defects;
}

// The standard 8-byte layout (u and v as the texel fields) with its shifts
// and masks known to the compiler.
template <uint32_t kR>
int32_t DeserializeStd8(const uint8_t* src, uint8_t* dst, uint64_t n, const TSegmBase& base)
{
  constexpr uint64_t kFields = (uint64_t(8191) << 32) | (uint64_t(8191) << 45);
  int32_t defects = 0;
  const uint64_t zero = 0;
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t w;
    std::memcpy(&w, src + i * 8, 8);
    // u and v are adjacent 13-bit fields, so together they already form the 26-bit code, with y
    // above x.
    const uint32_t c = uint32_t(w >> 32) & 0x3FFFFFFu;
    uint32_t L = c / (kR * kR);
    const uint32_t rest = c % (kR * kR), ty = rest / kR, tx = rest % kR;
    const bool bad = L >= base.count;
    defects += bad;
    // The same fallback as in DeserializeT: entry 0 for a bad index, zero for an empty table. The
    // two loops must keep giving equal results.
    const uint64_t entry = base.count ? base.entries[bad ? 0 : L] : zero;
    const uint64_t col = (uint32_t(entry) + tx) & 8191u, row = (uint32_t(entry >> 32) + ty) & 8191u;
    w = (w & ~kFields) | col << 32 | row << 45;
    std::memcpy(dst + i * 8, &w, 8);
  }
  return defects;
}

template <uint32_t kSize>
int32_t DeserializeR(const GElmLayout& l, uint32_t r, const uint8_t* src, uint8_t* dst, uint64_t n,
                     const TSegmBase& base)
{
  // The fast loop has its offsets built in, so it may be taken only when all of them match
  // exactly.
  if (kSize == 8 && l.xOffset == 32 && l.xWidth == 13 && l.yOffset == 45 && l.yWidth == 13) {
    switch (r) {
    case 32: return DeserializeStd8<32>(src, dst, n, base);
    case 36: return DeserializeStd8<36>(src, dst, n, base);
    // Default stands for 64, because DeserializeGelms lets through only the edges SupportedRes
    // accepts.
    default: return DeserializeStd8<64>(src, dst, n, base);
    }
  }
  switch (r) {
  case 32: return DeserializeT<kSize, 32>(l, src, dst, n, base);
  case 36: return DeserializeT<kSize, 36>(l, src, dst, n, base);
  default: return DeserializeT<kSize, 64>(l, src, dst, n, base);
  }
}

// Goes together with the switches in DeserializeR: an edge added here without a case there would
// be handled as 64.
bool SupportedRes(uint32_t r) { return r == 32 || r == 36 || r == 64; }

} // namespace

uint32_t DecodeAtlasTile(const _KmBitmap* map, uint32_t r, uint32_t u, uint32_t v, uint32_t& tx, uint32_t& ty)
{
  // The texel inside the tile is set even when the tile itself is not found. r must not be zero.
  tx = u % r;
  ty = v % r;
  const uint32_t col = u / r, row = v / r;
  if (!map || !map->mPixels || map->mWidth <= 0 || map->mHeight <= 0 || col >= uint32_t(map->mWidth) ||
      row >= uint32_t(map->mHeight))
    return 0xFFFFFFFFu;
  // Widened before multiplying so that a large map does not overflow 32 bits.
  return map->mPixels[size_t(row) * size_t(map->mStride) + col];
}

int32_t SerializeGelms(const GElmLayout& layout, uint32_t r, const uint8_t* src, uint8_t* dst, uint64_t bytes,
                       const _KmBitmap* map)
{
  // An unsupported edge or layout leaves dst untouched and answers 0, the same number as a run
  // without defects.
  if (!SupportedRes(r) || !UsableLayout(layout)) return 0;
  // Bytes beyond the last whole gelm are neither converted nor copied: 20 bytes of 8-byte gelms
  // make 2.
  const uint64_t n = bytes / layout.gelmSize;
  return layout.gelmSize == 8 ? SerializeT<8>(layout, r, src, dst, n, map) : SerializeT<16>(layout, r, src, dst, n, map);
}

int32_t DeserializeGelms(const GElmLayout& layout, uint32_t r, const uint8_t* src, uint8_t* dst, uint64_t bytes,
                         const TSegmBase& base)
{
  if (!SupportedRes(r) || !UsableLayout(layout)) return 0;
  const uint64_t n = bytes / layout.gelmSize;
  return layout.gelmSize == 8 ? DeserializeR<8>(layout, r, src, dst, n, base)
                              : DeserializeR<16>(layout, r, src, dst, n, base);
}

namespace {

bool OneWord(const GElmLayout& l) { return (l.xOffset >> 6) == (l.yOffset >> 6); }

// Replaces the size by the one the calling member stands for, so the gelmSize a caller passes to
// those members has no effect.
GElmLayout As(const GElmLayout& l, uint32_t size) { return {size, l.xOffset, l.xWidth, l.yOffset, l.yWidth}; }

uint32_t DecodeTile(const GElmLayout& l, uint32_t r, const uint8_t* gelm, const _KmBitmap* map, uint32_t& tx,
                    uint32_t& ty)
{
  // Gives both outputs a value for the early return below.
  tx = ty = 0;
  if (!SupportedRes(r) || !UsableLayout(l)) return 0xFFFFFFFFu;
  // Room for the larger gelm. For an 8-byte one UsableLayout has confined both fields to the first
  // word.
  uint64_t w[2] = {0, 0};
  std::memcpy(w, gelm, l.gelmSize);
  const FieldAt fx = Locate(l.xOffset, l.xWidth), fy = Locate(l.yOffset, l.yWidth);
  return DecodeAtlasTile(map, r, uint32_t((w[fx.word] >> fx.shift) & fx.mask), uint32_t((w[fy.word] >> fy.shift) & fy.mask),
                         tx, ty);
}

} // namespace

int32_t SerializeGelms8(const GElmLayout& l, uint32_t r, const uint8_t* src, uint8_t* dst, uint64_t bytes,
                        const _KmBitmap* map)
{
  return SerializeGelms(As(l, 8), r, src, dst, bytes, map);
}
int32_t SerializeGelms16OneWord(const GElmLayout& l, uint32_t r, const uint8_t* src, uint8_t* dst, uint64_t bytes,
                                const _KmBitmap* map)
{
  // The one-word and two-word members each refuse the other's layout with 0 and write nothing.
  return OneWord(l) ? SerializeGelms(As(l, 16), r, src, dst, bytes, map) : 0;
}
int32_t SerializeGelms16TwoWords(const GElmLayout& l, uint32_t r, const uint8_t* src, uint8_t* dst, uint64_t bytes,
                                 const _KmBitmap* map)
{
  return OneWord(l) ? 0 : SerializeGelms(As(l, 16), r, src, dst, bytes, map);
}
uint32_t DecodeAtlasTile8(const GElmLayout& l, uint32_t r, const uint8_t* g, const _KmBitmap* map, uint32_t& tx,
                          uint32_t& ty)
{
  return DecodeTile(As(l, 8), r, g, map, tx, ty);
}
uint32_t DecodeAtlasTile16OneWord(const GElmLayout& l, uint32_t r, const uint8_t* g, const _KmBitmap* map,
                                  uint32_t& tx, uint32_t& ty)
{
  // Unlike the serialising members, the two 16-byte decoders do not check how the fields are
  // spread over the words.
  return DecodeTile(As(l, 16), r, g, map, tx, ty);
}
uint32_t DecodeAtlasTile16TwoWords(const GElmLayout& l, uint32_t r, const uint8_t* g, const _KmBitmap* map,
                                   uint32_t& tx, uint32_t& ty)
{
  return DecodeTile(As(l, 16), r, g, map, tx, ty);
}
int32_t DeserializeGelms8(const GElmLayout& l, uint32_t r, const uint8_t* src, uint8_t* dst, uint64_t bytes,
                          const TSegmBase& base)
{
  return DeserializeGelms(As(l, 8), r, src, dst, bytes, base);
}
int32_t DeserializeGelms16OneWord(const GElmLayout& l, uint32_t r, const uint8_t* src, uint8_t* dst, uint64_t bytes,
                                  const TSegmBase& base)
{
  return OneWord(l) ? DeserializeGelms(As(l, 16), r, src, dst, bytes, base) : 0;
}
int32_t DeserializeGelms16TwoWords(const GElmLayout& l, uint32_t r, const uint8_t* src, uint8_t* dst, uint64_t bytes,
                                   const TSegmBase& base)
{
  return OneWord(l) ? 0 : DeserializeGelms(As(l, 16), r, src, dst, bytes, base);
}

const char* FormatTSegmRes(uint8_t x, uint8_t y, char out[16])
{
  // The longest text, (-128,-128), takes 12 bytes with its terminator. A byte of 200 prints as
  // -56.
  std::snprintf(out, 16, "(%d,%d)", int(int8_t(x)), int(int8_t(y)));
  return out;
}

// dst comes before src here, the reverse of the functions it calls.
int32_t DeserializeGelmsForState(const uint8_t th[16], const uint8_t gh[16], uint8_t* dst, const uint8_t* src,
                                 uint64_t bytes, const uint64_t* base, uint32_t baseCount)
{
  static std::atomic<bool> sBadRes{false};
  // The header carries the tile edge for both directions, and only square tiles can be handled.
  if (th[0] != th[1] || !SupportedRes(th[0])) {
    if (FirstTime(sBadRes)) {
      char res[16];
      Error(std::string("Error: Cannot deserialize goemetry block with tsegm_res==") + FormatTSegmRes(th[0], th[1], res) +
            ".\n");
    }
    return 0;
  }
  // Any size other than 8 is handled as 16.
  const GElmLayout layout{gh[6] == 8 ? 8u : 16u, gh[7], gh[8], gh[9], gh[10]};
  const TSegmBase b{base, baseCount};
  if (layout.gelmSize == 8) return DeserializeGelms8(layout, th[0], src, dst, bytes, b);
  return OneWord(layout) ? DeserializeGelms16OneWord(layout, th[0], src, dst, bytes, b)
                         : DeserializeGelms16TwoWords(layout, th[0], src, dst, bytes, b);
}

void DecodeGElm(DecodedGElm& d, const uint32_t w[2], uint32_t baseLevel, const int32_t nodePos[3], uint32_t nodeSdp,
                int32_t mode)
{
  const uint32_t w0 = w[0], w1 = w[1];
  // A mode other than 1 or 2 is decoded as ungrouped.
  const bool grouped = mode == 1 || mode == 2;
  d.x = int32_t(w0 & 63u), d.y = int32_t((w0 >> 6) & 63u), d.z = int32_t((w0 >> 12) & 63u);
  // A node at or below the base level gets no shift. With nodeSdp 9 and baseLevel 6 the shift is
  // 3, so each cell spans 8 world units.
  d.levelShift = nodeSdp > baseLevel ? (nodeSdp - baseLevel) & 31u : 0u;
  d.flagA = grouped ? 0 : uint8_t((w0 >> 18) & 1u);
  d.size0Narrow = int32_t((w0 >> 19) & 15u) + 1;
  d.size1Narrow = int32_t((w1 >> 26) & 15u) + 1;
  // Only mode 2 gives up bit 23, while both grouped modes give up the top bit of size1.
  d.size0 = mode == 2 ? d.size0Narrow : int32_t((w0 >> 19) & 31u) + 1;
  d.size1 = grouped ? d.size1Narrow : int32_t((w1 >> 26) & 31u) + 1;
  d.orientation = int32_t((w0 >> 24) & 3u);
  d.normalPositive = int32_t((w0 >> 26) & 1u);
  d.u = int32_t(w1 & 8191u), d.v = int32_t((w1 >> 13) & 8191u);
  // A second reading of the bits that hold u and v, valid for a serialised gelm with an edge of
  // 64. Code 8389 is index 2, y 3, x 5, since 2 * 4096 + 3 * 64 + 5 = 8389.
  d.tsegmX = int32_t(w1 & 63u), d.tsegmY = int32_t((w1 >> 6) & 63u), d.tsegmIndex = int32_t((w1 >> 12) & 0x3FFFu);
  d.flagB = grouped ? 0 : uint8_t(w1 >> 31);
  d.sib3 = uint8_t(((w0 >> 18) & 1u) | ((w1 >> 30) & 1u) << 1 | (w1 >> 31) << 2);
  // The reverse of SibBits for mode 2. Both readings are stored whatever the mode, and
  // siblingIndex picks the one in effect.
  d.sib4 = uint8_t(((w0 >> 18) & 1u) | ((w0 >> 23) & 1u) << 1 | ((w1 >> 30) & 1u) << 2 | (w1 >> 31) << 3);
  d.siblingIndex = mode == 1 ? d.sib3 : mode == 2 ? d.sib4 : 0;
  const int32_t o = d.orientation;
  // The axes must match Axis0Shift and Axis1Shift, or a split would move a fragment along a
  // different axis from the one drawn.
  const int32_t a0[3] = {o == 0 ? 1 : 0, 0, o == 0 ? 0 : 1};
  const int32_t a1[3] = {o == 1 ? 1 : 0, o == 1 ? 0 : 1, 0};
  // Orientation 3 is no face: it takes the axes of 2, and the queries skip it.
  const int32_t n[3] = {o >= 2 ? 1 : 0, o == 1 ? 1 : 0, o == 0 ? 1 : 0};
  for (int k = 0; k < 3; ++k) {
    d.axis0[k] = a0[k], d.axis1[k] = a1[k], d.normalAxis[k] = n[k];
    d.normal[k] = d.normalPositive ? n[k] : -n[k];
  }
  // For orientations 0 and 1 the cross product of axis0 and axis1 points along the positive normal
  // axis, for 2 along the negative. The flag is thus 1 when that product opposes the gelm's
  // normal.
  d.flip = uint8_t(d.normalPositive == (o == 2 ? 1 : 0));
  d.planeWordA[0] = (!grouped && d.flagB) ? 0u : 1u;
  d.planeWordA[1] = 1u - d.planeWordA[0];
  d.planeWordB[0] = d.planeWordA[1], d.planeWordB[1] = d.planeWordA[0];
  // Half the brick's edge, 32 for base level 6. Outside 1..31 it is 0, which makes all three upper
  // flags 1.
  const int32_t upper = baseLevel >= 1 && baseLevel <= 31 ? int32_t(1u << (baseLevel - 1)) : 0;
  d.upperX = d.x >= upper, d.upperY = d.y >= upper, d.upperZ = d.z >= upper;
  const uint32_t sh = d.levelShift, np = uint32_t(d.normalPositive) << sh;
  // Computed unsigned so that negative node positions wrap cleanly: nodePos -64 with x = 10, no
  // shift and no normal step gives the bit pattern of -54.
  d.posX = uint32_t(nodePos[0]) + (uint32_t(d.x) << sh) + np * uint32_t(n[0]);
  d.posY = uint32_t(nodePos[1]) + (uint32_t(d.y) << sh) + np * uint32_t(n[1]);
  d.posZ = uint32_t(nodePos[2]) + (uint32_t(d.z) << sh) + np * uint32_t(n[2]);
}

} // namespace KERendVolume
