/*
 * Turns 4 x 4 pixel blocks into ETC2 punch-through blocks by trying encodings and keeping the
 * cheapest in one record. The image function cuts out each block, and the block function unpacks
 * it and runs the differential search, then T, then H, each having to beat the error reached so
 * far. Candidates are first measured without writing indices; only an improvement runs the same
 * error function again to fill the index word, after which the header word is packed and both are
 * stored.
 */
#include "Core/Image/Etc2.h"

#include <algorithm>
#include <cstring>

namespace ke {

namespace {

// Columns run from the most negative modifier to the most positive, so a column is not the stored
// index; kColumnToIndex translates. The last column grows from row to row, which
// SearchDifferential relies on when it stops at the first row wide enough.
constexpr int kModifiers[8][4] = {{-8, -2, 2, 8},      {-17, -5, 5, 17},  {-29, -9, 9, 29},   {-42, -13, 13, 42},
                                  {-60, -18, 18, 60},  {-80, -24, 24, 80}, {-106, -33, 33, 106}, {-183, -47, 47, 183}};
// With transparent pixels the small modifiers read as 0 (their index is transparency).
constexpr int kModifiersPunchThrough[8][4] = {{-8, 0, 0, 8},   {-17, 0, 0, 17}, {-29, 0, 0, 29}, {-42, 0, 0, 42},
                                              {-60, 0, 0, 60}, {-80, 0, 0, 80}, {-106, 0, 0, 106}, {-183, 0, 0, 183}};
// An index's high bit means a negative modifier and its low bit the larger one: -8 in column 0
// becomes 3, +2 in column 2 becomes 0.
constexpr uint32_t kColumnToIndex[4] = {3, 2, 0, 1};
constexpr int kDistances[8] = {3, 6, 11, 16, 23, 32, 41, 64};
// A red (T mode) or green (H mode) byte that keeps the 4-bit value v in bits 4-3 and 1-0
// and makes its 5-bit base plus 3-bit difference overflow.
constexpr uint8_t kModeForcing[16] = {0x04, 0x05, 0x06, 0x07, 0x0C, 0x0D, 0x0E, 0xEB,
                                      0x14, 0x15, 0xF2, 0xF3, 0x1C, 0xF9, 0xFA, 0xFB};
constexpr uint32_t kTransparentIndex = 2;

struct Pixel
{
  int c[3];
  bool opaque;
  int Luma() const { return c[0] + c[1] + c[2]; }
};

struct Rgb
{
  int c[3];
};

int Clamp255(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }
int Extend5(int v) { return v << 3 | v >> 2; }

int Error(const Pixel& p, const Rgb& c)
{
  return std::abs(p.c[0] - c.c[0]) + std::abs(p.c[1] - c.c[1]) + std::abs(p.c[2] - c.c[2]);
}

// The best of four candidates for an opaque pixel, the first on ties; slot `banned` (the
// transparency index's candidate) is never chosen.
int Nearest(const Pixel& p, const Rgb (&cand)[4], int banned, int& choice)
{
  int best = 0x7FFFFFFF;
  for (int k = 0; k < 4; ++k) {
    if (k == banned) continue;
    const int e = Error(p, cand[k]);
    if (e < best) best = e, choice = k;
  }
  return best;
}

// Pixel (x, y) of the block sits at bit x * 4 + y of each index plane.
void SetIndex(uint32_t& bits, int pixel, uint32_t index)
{
  // The index planes run down the columns while pixels run along the rows: pixel 6 is x = 2, y = 1
  // and gets bits 9 and 25. Bits are set but not cleared, so the word must start at 0.
  const int i = (pixel % 4) * 4 + pixel / 4;
  bits |= (index >> 1 & 1) << (16 + i) | (index & 1) << i;
}

void Store(ETC2PunchThroughBest& best, int32_t error, uint32_t high, uint32_t low)
{
  best.error = error;
  const uint64_t word = uint64_t(high) << 32 | low;
  for (int i = 0; i < 8; ++i) best.block[i] = uint8_t(word >> (56 - 8 * i));
}

struct Block
{
  Pixel px[16];
  bool transparency = false;
  bool anyOpaque = false;
};

// --- Differential mode ---------------------------------------------------------------------

bool InHalf(int pixel, int flip, int half)
{
  const int x = pixel % 4, y = pixel / 4;
  return (flip ? y / 2 : x / 2) == half;
}

struct HalfStats
{
  bool any = false;
  int bright[3] = {0, 0, 0};
  int minLuma = 0, maxLuma = 0;
};

HalfStats StatsOf(const Block& b, int flip, int half)
{
  HalfStats s;
  // Below any possible luma, so a black pixel can still be the brightest; equal lumas keep the
  // earlier pixel.
  int brightLuma = -1;
  for (int i = 0; i < 16; ++i) {
    const Pixel& p = b.px[i];
    if (!p.opaque || !InHalf(i, flip, half)) continue;
    const int l = p.Luma();
    if (l > brightLuma) {
      brightLuma = l;
      std::copy(p.c, p.c + 3, s.bright);
    }
    s.minLuma = s.any ? std::min(s.minLuma, l) : l;
    s.maxLuma = s.any ? std::max(s.maxLuma, l) : l;
    s.any = true;
  }
  return s;
}

// Error of one half for a base colour and modifier row; columns are written when asked.
int HalfError(const Block& b, int flip, int half, const Rgb& base, const int (&row)[4], uint32_t* bits)
{
  Rgb cand[4];
  for (int k = 0; k < 4; ++k)
    for (int ch = 0; ch < 3; ++ch) cand[k].c[ch] = Clamp255(base.c[ch] + row[k]);
  const int banned = b.transparency ? 1 : -1; // column 1 carries index 2
  int total = 0;
  for (int i = 0; i < 16; ++i) {
    if (!InHalf(i, flip, half)) continue;
    const Pixel& p = b.px[i];
    if (!p.opaque) {
      if (bits) SetIndex(*bits, i, kTransparentIndex);
      continue;
    }
    int column = 0;
    total += Nearest(p, cand, banned, column);
    if (bits) SetIndex(*bits, i, kColumnToIndex[column]);
  }
  return total;
}

// Returns whether some pair of base colours fitted the 3-bit difference, not whether best
// improved.
bool SearchDifferential(const Block& b, uint32_t quality, ETC2PunchThroughBest& best)
{
  const auto& rows = b.transparency ? kModifiersPunchThrough : kModifiers;
  bool found = false;
  for (int flip = 0; flip < 2; ++flip) {
    HalfStats stats[2] = {StatsOf(b, flip, 0), StatsOf(b, flip, 1)};
    // A half without opaque pixels costs nothing whatever its colour: it borrows the other
    // half's, so the difference stays in range.
    if (!stats[0].any) std::copy(stats[1].bright, stats[1].bright + 3, stats[0].bright);
    // When neither half has an opaque pixel both stay black, the difference is 0 and a block of
    // transparent indices with error 0 results.
    if (!stats[1].any) std::copy(stats[0].bright, stats[0].bright + 3, stats[1].bright);

    int cands[2][3][2], candCount[2][3], highestRow[2];
    for (int h = 0; h < 2; ++h) {
      for (int ch = 0; ch < 3; ++ch) {
        const int c = stats[h].bright[ch];
        // lo truncates and hi rounds: 100 gives 12 and 13, which expand to 99 and 107. For 255
        // both are 31, and when they agree only one is tried.
        const int lo = c >> 3, hi = std::min(lo + ((c >> 2) & 1), 31);
        if (quality >= 20) {
          cands[h][ch][0] = lo, cands[h][ch][1] = hi;
          candCount[h][ch] = hi == lo ? 1 : 2;
        } else {
          cands[h][ch][0] = hi;
          candCount[h][ch] = 1;
        }
      }
      // Luma is a sum of three channels. A half from 90 to 150 has half range 30; the first row
      // whose large modifier exceeds that is row 3 with 42, so rows 0 to 3 are tried. If none is
      // wide enough, all eight are.
      const int halfRange = (stats[h].maxLuma - stats[h].minLuma) / 2;
      highestRow[h] = 7;
      for (int r = 0; r < 8; ++r)
        if (rows[r][3] > halfRange) {
          highestRow[h] = r;
          break;
        }
      if (quality > 90) highestRow[h] = 7;
    }

    // Each half's error depends on its own colour and row only: tabulate, then walk the
    // combinations in search order so ties keep the first.
    int err[2][8][8];
    // The slot ri * 4 + gi * 2 + bi separates up to eight base colours. Entries beyond the
    // candidate counts or the highest row stay unset, so the walk below must keep the same bounds.
    for (int h = 0; h < 2; ++h)
      for (int ri = 0; ri < candCount[h][0]; ++ri)
        for (int gi = 0; gi < candCount[h][1]; ++gi)
          for (int bi = 0; bi < candCount[h][2]; ++bi) {
            const Rgb base{{Extend5(cands[h][0][ri]), Extend5(cands[h][1][gi]), Extend5(cands[h][2][bi])}};
            for (int r = 0; r <= highestRow[h]; ++r)
              err[h][ri * 4 + gi * 2 + bi][r] = HalfError(b, flip, h, base, rows[r], nullptr);
          }

    for (int r1 = 0; r1 < candCount[0][0]; ++r1)
      for (int g1 = 0; g1 < candCount[0][1]; ++g1)
        for (int b1 = 0; b1 < candCount[0][2]; ++b1)
          for (int r2 = 0; r2 < candCount[1][0]; ++r2)
            for (int g2 = 0; g2 < candCount[1][1]; ++g2)
              for (int b2 = 0; b2 < candCount[1][2]; ++b2) {
                const int first[3] = {cands[0][0][r1], cands[0][1][g1], cands[0][2][b1]};
                const int second[3] = {cands[1][0][r2], cands[1][1][g2], cands[1][2][b2]};
                bool inRange = true;
                // The second base is stored as a signed 3-bit difference of 5-bit values: 31 then
                // 27 is -4 and fits, 27 then 31 is +4 and does not.
                for (int ch = 0; ch < 3; ++ch) inRange &= second[ch] - first[ch] >= -4 && second[ch] - first[ch] <= 3;
                if (!inRange) continue;
                found = true;
                const int c1 = r1 * 4 + g1 * 2 + b1, c2 = r2 * 4 + g2 * 2 + b2;
                for (int t1 = 0; t1 <= highestRow[0]; ++t1)
                  for (int t2 = 0; t2 <= highestRow[1]; ++t2) {
                    const int32_t total = err[0][c1][t1] + err[1][c2][t2];
                    if (total >= best.error) continue;
                    // Only a winner pays for the second pass. Both halves set bits in the same
                    // word, which works because no pixel belongs to both.
                    uint32_t low = 0;
                    const Rgb base1{{Extend5(first[0]), Extend5(first[1]), Extend5(first[2])}};
                    const Rgb base2{{Extend5(second[0]), Extend5(second[1]), Extend5(second[2])}};
                    HalfError(b, flip, 0, base1, rows[t1], &low);
                    HalfError(b, flip, 1, base2, rows[t2], &low);
                    uint32_t high = 0;
                    // & 7 keeps the two's complement bits, so -1 is stored as 7. Base plus
                    // difference is the second base, within 0 to 31, so no channel overflows,
                    // which would select another mode.
                    for (int ch = 0; ch < 3; ++ch)
                      high |= uint32_t(first[ch]) << (27 - 8 * ch) | uint32_t((second[ch] - first[ch]) & 7) << (24 - 8 * ch);
                    // With the opaque bit (value 2) clear, a decoder reads index 2 as transparent
                    // and the small modifiers as 0, so this flag must agree with the choice of
                    // rows above.
                    high |= uint32_t(t1) << 5 | uint32_t(t2) << 2 | (b.transparency ? 0u : 2u) | uint32_t(flip);
                    Store(best, total, high, low);
                  }
              }
  }
  return found;
}

// --- T and H modes ---------------------------------------------------------------------------

int Round4(int c) { return std::min((c >> 4) + ((c >> 3) & 1), 15); }

struct PairStats
{
  int bright[3], dark[3]; // 4-bit
  int distFirst, distEnd; // the default distance range [first, end)
};

PairStats PairStatsOf(const Block& b)
{
  PairStats s{};
  int brightLuma = -1, darkLuma = 0x7FFFFFFF, minAvg = 0, maxAvg = 0;
  bool any = false;
  for (const Pixel& p : b.px) {
    if (!p.opaque) continue;
    const int l = p.Luma(), avg = l / 3;
    if (l > brightLuma) brightLuma = l, std::copy(p.c, p.c + 3, s.bright);
    if (l < darkLuma) darkLuma = l, std::copy(p.c, p.c + 3, s.dark);
    minAvg = any ? std::min(minAvg, avg) : avg;
    maxAvg = any ? std::max(maxAvg, avg) : avg;
    any = true;
  }
  // Rounded only after the extremes are found, so pixels are compared at full precision. 120
  // becomes 8, which Shift expands to 136.
  for (int ch = 0; ch < 3; ++ch) s.bright[ch] = Round4(s.bright[ch]), s.dark[ch] = Round4(s.dark[ch]);
  int e = 8;
  for (int i = 0; i < 8; ++i)
    if (kDistances[i] > (maxAvg - minAvg) / 2) {
      e = i;
      break;
    }
  // The window is three distances wide. A spread of 40 has half range 20, the first larger
  // distance is 23 at index 4, so 4 to 6 are tried; near the end it slides back to 5 to 7.
  s.distEnd = std::min(e + 3, 8);
  s.distFirst = std::max(s.distEnd - 3, 0);
  return s;
}

// Every pair in which each channel of each colour takes its value v or, when v is neither
// 0 nor 15, also v + 1; the first colour's red varies slowest.
template <typename F>
void ForEachPair(const int (&first)[3], const int (&second)[3], bool all, F&& visit)
{
  if (!all) {
    visit(first, second);
    return;
  }
  // 15 has no next 4-bit value and 0 is kept alone, so at most 2^6 = 64 pairs are visited.
  auto count = [](int v) { return (v != 0 && v != 15) ? 2 : 1; };
  int a[3], c[3];
  for (int i0 = 0; i0 < count(first[0]); ++i0)
    for (int i1 = 0; i1 < count(first[1]); ++i1)
      for (int i2 = 0; i2 < count(first[2]); ++i2)
        for (int j0 = 0; j0 < count(second[0]); ++j0)
          for (int j1 = 0; j1 < count(second[1]); ++j1)
            for (int j2 = 0; j2 < count(second[2]); ++j2) {
              a[0] = first[0] + i0, a[1] = first[1] + i1, a[2] = first[2] + i2;
              c[0] = second[0] + j0, c[1] = second[1] + j1, c[2] = second[2] + j2;
              visit(a, c);
            }
}

// Total error over the block for four paint colours; indices written when asked.
int PaintError(const Block& b, const Rgb (&paint)[4], int32_t limit, uint32_t* bits)
{
  // Paint slots are the indices themselves here, with no column mapping as in HalfError.
  const int banned = b.transparency ? int(kTransparentIndex) : -1;
  int total = 0;
  for (int i = 0; i < 16; ++i) {
    const Pixel& p = b.px[i];
    if (!p.opaque) {
      if (bits) SetIndex(*bits, i, kTransparentIndex);
      continue;
    }
    int choice = 0;
    total += Nearest(p, paint, banned, choice);
    if (!bits && total >= limit) return total; // cannot win any more
    if (bits) SetIndex(*bits, i, uint32_t(choice));
  }
  return total;
}

Rgb Shift(const int (&c)[3], int d) { return {{Clamp255(17 * c[0] + d), Clamp255(17 * c[1] + d), Clamp255(17 * c[2] + d)}}; }

void SearchT(const Block& b, uint32_t quality, const PairStats& s, ETC2PunchThroughBest& best)
{
  const bool all = quality >= 50;
  const int d0 = all ? 0 : s.distFirst, d1 = all ? 8 : s.distEnd;
  ForEachPair(s.dark, s.bright, all, [&](const int (&a)[3], const int (&c)[3]) {
    // One colour is used alone and the other also with plus and minus d, so both assignments are
    // tried.
    for (int order = 0; order < 2; ++order) {
      const int(&first)[3] = order ? c : a;
      const int(&second)[3] = order ? a : c;
      for (int di = d0; di < d1; ++di) {
        const int d = kDistances[di];
        const Rgb paint[4] = {Shift(first, 0), Shift(second, d), Shift(second, 0), Shift(second, -d)};
        const int32_t total = PaintError(b, paint, best.error, nullptr);
        if (total >= best.error) continue;
        uint32_t low = 0;
        PaintError(b, paint, best.error, &low);
        // The first colour's red goes through the table so that the red field overflows, by which
        // a decoder recognises T mode. The distance index is split around the opaque bit: di = 5
        // puts 2 in bits 3-2 and 1 in bit 0.
        const uint32_t high = uint32_t(kModeForcing[first[0]]) << 24 | uint32_t(first[1]) << 20 |
                              uint32_t(first[2]) << 16 | uint32_t(second[0]) << 12 | uint32_t(second[1]) << 8 |
                              uint32_t(second[2]) << 4 | uint32_t(di >> 1) << 2 | (b.transparency ? 0u : 2u) |
                              uint32_t(di & 1);
        Store(best, total, high, low);
      }
    }
  });
}

void SearchH(const Block& b, uint32_t quality, const PairStats& s, ETC2PunchThroughBest& best)
{
  const bool all = quality >= 60;
  const int d0 = all ? 0 : s.distFirst, d1 = all ? 8 : s.distEnd;
  auto value = [](const int (&c)[3]) { return c[0] << 16 | c[1] << 8 | c[2]; };
  ForEachPair(s.bright, s.dark, all, [&](const int (&a)[3], const int (&c)[3]) {
    for (int di = d0; di < d1; ++di) {
      // The decoder reads the distance's low bit from the colours' order (first >= second
      // means odd): equal colours cannot carry an even distance.
      const bool odd = (di & 1) != 0;
      if (value(a) == value(c) && !odd) continue;
      // Swaps the pair when its order would give the wrong low bit: for di = 4 the smaller colour
      // must come first, for di = 5 the larger. Equal colours are swapped too, which changes
      // nothing.
      const bool keep = (value(a) > value(c)) == odd;
      const int(&first)[3] = keep ? a : c;
      const int(&second)[3] = keep ? c : a;
      const int d = kDistances[di];
      const Rgb paint[4] = {Shift(first, d), Shift(first, -d), Shift(second, d), Shift(second, -d)};
      const int32_t total = PaintError(b, paint, best.error, nullptr);
      if (total >= best.error) continue;
      uint32_t low = 0;
      PaintError(b, paint, best.error, &low);
      const uint32_t r1 = uint32_t(first[0]), g1 = uint32_t(first[1]), b1 = uint32_t(first[2]);
      // Green's low bit and blue's top three share the green byte; the table spreads them so that
      // the green field overflows, which marks H mode.
      const uint32_t v = (g1 & 1) << 3 | (b1 >> 3) << 2 | (b1 >> 1 & 3);
      // Red base plus difference (G1's top bits) must not overflow, or the block reads as T.
      const int dr = int(g1 >> 1) >= 4 ? int(g1 >> 1) - 8 : int(g1 >> 1);
      // Red is 0 to 15 and the difference at most 3, so the sum can only fall below 0. With r1 = 1
      // and g1 = 8 it is 1 - 4 = -3; the top bit adds 16 and makes it 13.
      const uint32_t topBit = int(r1) + dr < 0 ? 1u : 0u;
      const uint32_t high = topBit << 31 | r1 << 27 | (g1 >> 1) << 24 | uint32_t(kModeForcing[v]) << 16 |
                            (b1 & 1) << 15 | uint32_t(second[0]) << 11 | uint32_t(second[1]) << 7 |
                            uint32_t(second[2]) << 3 | uint32_t(di >> 2 & 1) << 2 | (b.transparency ? 0u : 2u) |
                            uint32_t(di >> 1 & 1);
      Store(best, total, high, low);
    }
  });
}

} // namespace

int32_t EncodeETC2PunchThroughBlock(const uint32_t* pixels, uint32_t quality, ETC2PunchThroughBest& best)
{
  Block b;
  for (int i = 0; i < 16; ++i) {
    uint32_t v;
    std::memcpy(&v, pixels + i, 4);
    Pixel& p = b.px[i];
    p.c[0] = int(v & 0xFF), p.c[1] = int(v >> 8 & 0xFF), p.c[2] = int(v >> 16 & 0xFF);
    p.opaque = (v >> 24) == 255;
    // A single pixel below alpha 255 puts the whole block in transparent mode, which costs its
    // opaque pixels one index.
    b.transparency |= !p.opaque;
    b.anyOpaque |= p.opaque;
  }

  const bool found = SearchDifferential(b, quality, best);
  // Even below quality 10 the T search runs when no base pair fitted, for instance with a black
  // half beside a white one, since the differential search then stored nothing.
  if (quality < 10 && found) return best.error;
  // Without an opaque pixel every mode costs 0, which the differential block already has.
  if (!b.anyOpaque) return best.error;
  const PairStats s = PairStatsOf(b);
  SearchT(b, quality, s, best);
  if (quality > 20) SearchH(b, quality, s, best);
  return best.error;
}

void EncodeETC2PunchThroughImage(int32_t width, int32_t height, const uint32_t* pixels, uint8_t* blocks,
                                 uint32_t quality)
{
  if (width < 1 || height < 1) return;
  const uint64_t blocksPerRow = (uint64_t(width) + 3) / 4;
  for (int32_t y = 0; y < height; y += 4)
    for (int32_t x = 0; x < width; x += 4) {
      uint32_t local[16];
      for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i) {
          // Clamped, so edge blocks repeat the last column and row.
          const uint64_t sx = uint64_t(std::min(x + i, width - 1)), sy = uint64_t(std::min(y + j, height - 1));
          std::memcpy(local + 4 * j + i, pixels + sy * uint64_t(width) + sx, 4);
        }
      // A new record for each block: an error carried over from the block before would reject good
      // candidates.
      ETC2PunchThroughBest best;
      EncodeETC2PunchThroughBlock(local, quality, best);
      // With width 10 there are 3 blocks per row, so the one at x = 8, y = 4 is number 1 * 3 + 2 =
      // 5 and starts at byte 40.
      std::memcpy(blocks + 8 * (uint64_t(y / 4) * blocksPerRow + uint64_t(x / 4)), best.block, 8);
    }
}

} // namespace ke
