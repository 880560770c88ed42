/*
 * Turns pixel planes into BC1 blocks and back, walking the plane in 4 x 4 steps and finding each
 * block's place from its coordinates. Compression gathers a local copy of the pixels, hands it to
 * the encoder the options choose and stores the 8 bytes; decompression runs the other way. The
 * encoders written here settle two endpoint codes first and pick indices second, because the order
 * of the codes decides whether index 3 is a colour or transparent. The cluster fit searches shared
 * tables, so a once flag has them built before any block is fitted.
 */
#include "Core/Image/Bc1.h"

#include <squish.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <mutex>

namespace ke::Bc1 {

// Code 0 expands to 0 and code 1 to 8, so the first entry is 4 / 255 = 0.015686. The entries
// follow bit replication, so they are not evenly spaced.
const float Midpoints5[32] = {
    0.015686f, 0.047059f, 0.078431f, 0.111765f, 0.145098f, 0.176471f, 0.207843f, 0.241176f,
    0.274510f, 0.305882f, 0.337255f, 0.370588f, 0.403922f, 0.435294f, 0.466667f, 0.500000f,
    0.533333f, 0.564706f, 0.596078f, 0.629412f, 0.662745f, 0.694118f, 0.725490f, 0.758824f,
    0.792157f, 0.823529f, 0.854902f, 0.888235f, 0.921569f, 0.952941f, 0.984314f, FLT_MAX};

// Six-bit codes 0 and 1 expand to 0 and 4, which puts the first entry at 2 / 255 = 0.007843.
const float Midpoints6[64] = {
    0.007843f, 0.023529f, 0.039216f, 0.054902f, 0.070588f, 0.086275f, 0.101961f, 0.117647f,
    0.133333f, 0.149020f, 0.164706f, 0.180392f, 0.196078f, 0.211765f, 0.227451f, 0.245098f,
    0.262745f, 0.278431f, 0.294118f, 0.309804f, 0.325490f, 0.341176f, 0.356863f, 0.372549f,
    0.388235f, 0.403922f, 0.419608f, 0.435294f, 0.450980f, 0.466667f, 0.482353f, 0.500000f,
    0.517647f, 0.533333f, 0.549020f, 0.564706f, 0.580392f, 0.596078f, 0.611765f, 0.627451f,
    0.643137f, 0.658824f, 0.674510f, 0.690196f, 0.705882f, 0.721569f, 0.737255f, 0.754902f,
    0.772549f, 0.788235f, 0.803922f, 0.819608f, 0.835294f, 0.850980f, 0.866667f, 0.882353f,
    0.898039f, 0.913725f, 0.929412f, 0.945098f, 0.960784f, 0.976471f, 0.992157f, FLT_MAX};

namespace {

constexpr uint32_t kOpaqueFast = 0x77; // method 0 counts alpha 119 and up as opaque
constexpr float kByteToUnit = 0.003921569f;

uint32_t LoadPixel(const uint32_t* p)
{
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// --- Fast encoder ------------------------------------------------------------------------

struct FastColour
{
  float c[3];
};

FastColour Unit(const uint8_t* rgb) { return {{rgb[0] * kByteToUnit, rgb[1] * kByteToUnit, rgb[2] * kByteToUnit}}; }

// Mean absolute difference of the three channels; alpha plays no part.
float FastDistance(const FastColour& a, const FastColour& b)
{
  return ((std::fabs(a.c[0] - b.c[0]) + std::fabs(a.c[1] - b.c[1])) + std::fabs(a.c[2] - b.c[2])) / 3.0f;
}

// Adds 4 when the low three bits are 4 or more, except at 252..255 where it would wrap.
uint8_t RoundUpTo8(uint8_t v) { return ((v & 7) >= 4 && v <= 251) ? uint8_t(v + 4) : v; }

// Drops the low bits, so callers round first: red 12 becomes 16 in RoundUpTo8 and gives code 2,
// while 11 stays and gives code 1.
uint16_t Code565(const uint8_t* rgb) { return uint16_t((rgb[0] >> 3) << 11 | (rgb[1] >> 2) << 5 | (rgb[2] >> 3)); }

// --- Quality encoder ---------------------------------------------------------------------

std::once_flag gQualityTablesOnce;

float Dist2(const float* t, const float* p)
{
  const float dr = t[0] - p[0], dg = t[1] - p[1], db = t[2] - p[2];
  return dr * dr + dg * dg + db * db;
}

// Finds the nearest entry as two separate bits. The palette lies along a line in the order 0, 2,
// 3, 1, so the high bit says an inner colour beats both ends and the low bit says the texel leans
// towards c1. A texel nearest c1 has d3 below d2 and d0 but not below d1, which gives 01.
uint32_t FourColourIndices(const float (*texels)[4], const Palette& pal)
{
  uint32_t bits = 0;
  for (int i = 0; i < 16; ++i) {
    const float d0 = Dist2(texels[i], pal.rgb[0]), d1 = Dist2(texels[i], pal.rgb[1]);
    const float d2 = Dist2(texels[i], pal.rgb[2]), d3 = Dist2(texels[i], pal.rgb[3]);
    const uint32_t high = ((d2 < d1 && d2 < d0) || (d3 < d1 && d3 < d0)) ? 1 : 0;
    const uint32_t low = (d3 < d2 && d3 < d0) ? 1 : 0;
    bits |= (2 * high + low) << (2 * i);
  }
  return bits;
}

uint32_t ThreeColourIndices(const float (*texels)[4], const Palette& pal)
{
  uint32_t bits = 0;
  for (int i = 0; i < 16; ++i) {
    const float d0 = Dist2(texels[i], pal.rgb[0]), d1 = Dist2(texels[i], pal.rgb[1]);
    const float d2 = Dist2(texels[i], pal.rgb[2]);
    // A midpoint cannot be farther from a texel than both ends are, so once index 2 has lost,
    // comparing d1 with d2 is enough to tell which end is nearer. Ties go to the midpoint.
    uint32_t index = (d2 <= d0 && d2 <= d1) ? 2 : (d1 < d2 ? 1 : 0);
    // Overrides the colour choice: index 3 is the transparent entry in three-colour mode.
    if (texels[i][3] < 0.5f) index = 3;
    bits |= index << (2 * i);
  }
  return bits;
}

Block Pack(uint16_t c0, uint16_t c1, uint32_t indices) { return Block(c0) | Block(c1) << 16 | Block(indices) << 32; }

// The 4 x 4 pixels at (x, y), clamped into the plane so edge blocks repeat the last
// column and row instead of reading past them.
void GatherBlock(const uint32_t* pixels, int32_t x, int32_t y, int32_t width, int32_t height, uint64_t pitch,
                 uint32_t out[16])
{
  for (int j = 0; j < 4; ++j) {
    const uint64_t sy = uint64_t(std::min(y + j, height - 1));
    for (int i = 0; i < 4; ++i) {
      // In a plane 5 wide, the block at x = 4 reads column 4 four times.
      const uint64_t sx = uint64_t(std::min(x + i, width - 1));
      out[4 * j + i] = LoadPixel(pixels + sy * pitch + sx);
    }
  }
}

} // namespace

// --- Decoder ---------------------------------------------------------------------------------

void DecodeBlock(Block block, uint32_t* const rows[4])
{
  const uint32_t c0 = uint32_t(block & 0xFFFF), c1 = uint32_t(block >> 16 & 0xFFFF);
  uint32_t e[2][3];
  for (int k = 0; k < 2; ++k) {
    const uint32_t c = k ? c1 : c0;
    // Shifting leaves the low bits zero, so the top red code 31 becomes 248, not 255.
    e[k][0] = (c >> 11) << 3;
    e[k][1] = (c >> 5 & 63) << 2;
    e[k][2] = (c & 31) << 3;
  }
  uint32_t colour[4];
  auto pack = [](uint32_t r, uint32_t g, uint32_t b, uint32_t a) { return r | g << 8 | b << 16 | a << 24; };
  colour[0] = pack(e[0][0], e[0][1], e[0][2], 255);
  colour[1] = pack(e[1][0], e[1][1], e[1][2], 255);
  if (c0 > c1) {
    // With red 248 in c0 and 0 in c1, the two inner colours get red 186 and 62.
    colour[2] = pack((3 * e[0][0] + e[1][0]) / 4, (3 * e[0][1] + e[1][1]) / 4, (3 * e[0][2] + e[1][2]) / 4, 255);
    colour[3] = pack((e[0][0] + 3 * e[1][0]) / 4, (e[0][1] + 3 * e[1][1]) / 4, (e[0][2] + 3 * e[1][2]) / 4, 255);
  } else {
    colour[2] = pack((e[0][0] + e[1][0]) / 2, (e[0][1] + e[1][1]) / 2, (e[0][2] + e[1][2]) / 2, 255);
    // Alpha is zero as well, so this entry is transparent, not just black.
    colour[3] = 0;
  }
  const uint32_t indices = uint32_t(block >> 32);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      const uint32_t v = colour[indices >> (2 * (4 * y + x)) & 3];
      std::memcpy(rows[y] + x, &v, 4);
    }
}

// --- Fast encoder --------------------------------------------------------------------------

Block EncodeBlockFast(const uint32_t* pixels)
{
  uint8_t px[16][4];
  std::memcpy(px, pixels, sizeof(px));
  int n = 0, dark = -1, bright = -1;
  float darkest = 0, brightest = 0;
  for (int i = 0; i < 16; ++i) {
    // Transparent pixels must not pull the endpoints towards a colour nobody sees.
    if (px[i][3] < kOpaqueFast) continue;
    ++n;
    const FastColour c = Unit(px[i]);
    const float brightness = ((c.c[1] + c.c[0]) + c.c[2]) / 3.0f;
    // The first opaque pixel seeds both ends, so a block with a single opaque pixel still has
    // valid endpoints.
    if (bright < 0) {
      dark = bright = i;
      darkest = brightest = brightness;
    } else if (brightness > brightest) {
      bright = i;
      brightest = brightness;
    } else if (brightness < darkest) {
      dark = i;
      darkest = brightness;
    }
  }
  // All bits set means equal codes, hence three-colour mode, and index 3 throughout: a fully
  // transparent block.
  if (n == 0) return ~Block(0);

  uint8_t hiRgb[3], loRgb[3];
  for (int k = 0; k < 3; ++k) {
    hiRgb[k] = RoundUpTo8(px[bright][k]);
    loRgb[k] = RoundUpTo8(px[dark][k]);
  }
  uint16_t hi = Code565(hiRgb), lo = Code565(loRgb);
  // The brighter pixel can have the smaller code, since red fills the top bits: pure red gives
  // 0xF800 and the brighter cyan 0x07FF. The byte colours are swapped along with the codes so that
  // indices measured against them still name the right end.
  if (hi < lo) {
    std::swap(hi, lo);
    for (int k = 0; k < 3; ++k) std::swap(hiRgb[k], loRgb[k]);
  }
  // Taken before the nudge below, so distances refer to the rounded pixel colours and not to the
  // altered code.
  const FastColour hiC = Unit(hiRgb), loC = Unit(loRgb);

  uint32_t indices = 0;
  if (n == 16) {
    // A flat block would come out in three-colour mode; nudging one code keeps it in four.
    if (hi == lo) {
      // Only the blue field moves, with no borrow or carry into green: blue 5 in lo becomes 4, and
      // blue 0 becomes 1 in hi. Either way hi ends up greater than lo.
      if ((lo & 31) != 0) --lo;
      else ++hi;
    }
    FastColour p2, p3;
    for (int k = 0; k < 3; ++k) {
      p2.c[k] = loC.c[k] * 0.33333334f + hiC.c[k] * 0.6666666f;
      p3.c[k] = loC.c[k] * 0.6666667f + hiC.c[k] * 0.3333333f;
    }
    for (int i = 0; i < 16; ++i) {
      const FastColour t = Unit(px[i]);
      const float dh = FastDistance(t, hiC), dl = FastDistance(t, loC);
      uint32_t index = dl < dh ? 1 : 0;
      float best = dl < dh ? dl : dh;
      const float d2 = FastDistance(t, p2);
      // The best distance is updated too, because index 3 must beat index 2 and not just the ends.
      if (d2 < best) index = 2, best = d2;
      if (FastDistance(t, p3) < best) index = 3;
      indices |= index << (2 * i);
    }
    return Pack(hi, lo, indices);
  }

  // At least one pixel is transparent here, so the block needs three-colour mode and a single
  // midpoint.
  FastColour mid;
  for (int k = 0; k < 3; ++k) mid.c[k] = (hiC.c[k] + loC.c[k]) * 0.5f;
  for (int i = 0; i < 16; ++i) {
    uint32_t index = 3;
    if (px[i][3] >= kOpaqueFast) {
      const FastColour t = Unit(px[i]);
      const float dh = FastDistance(t, hiC), dl = FastDistance(t, loC), dm = FastDistance(t, mid);
      // The codes are packed as lo, hi below, so 0 means the dark-side code and 1 the other, the
      // reverse of the opaque branch.
      if (dh >= dl) index = dm < dl ? 2 : 0;
      else index = dm < dh ? 2 : 1;
    }
    indices |= index << (2 * i);
  }
  // Putting the smaller code first selects three-colour mode, and equal codes do so as well.
  return Pack(lo, hi, indices);
}

// --- Quality encoder -----------------------------------------------------------------------

uint16_t RoundTo565(const float* rgb)
{
  // Clamping keeps v inside the table; truncation then gives a code that the midpoint may raise by
  // one. For x = 0.02 in five bits, 0.62 truncates to 0, and 0.02 is above 0.015686, so the result
  // is 1.
  auto q = [](float x, float top, const float* mid) {
    int v = int(std::trunc(std::min(std::max(x * top, 0.0f), top)));
    if (x > mid[v]) ++v;
    return uint32_t(v);
  };
  return uint16_t(q(rgb[0], 31.0f, Midpoints5) << 11 | q(rgb[1], 63.0f, Midpoints6) << 5 |
                  q(rgb[2], 31.0f, Midpoints5));
}

Palette MakePalette(uint16_t c0, uint16_t c1)
{
  int e[2][3];
  for (int k = 0; k < 2; ++k) {
    const uint32_t c = k ? c1 : c0;
    const uint32_t r = c >> 11, g = c >> 5 & 63, b = c & 31;
    // Copying the top bits into the low ones makes the range full: 31 gives 248 | 7 = 255 and 16
    // gives 128 | 4 = 132.
    e[k][0] = int(r << 3 | r >> 2);
    e[k][1] = int(g << 2 | g >> 4);
    e[k][2] = int(b << 3 | b >> 2);
  }
  int p[4][3];
  for (int ch = 0; ch < 3; ++ch) {
    p[0][ch] = e[0][ch];
    p[1][ch] = e[1][ch];
    // The same test on the codes as in DecodeBlock, so the codes must already be in their final
    // order when this is called.
    if (c1 < c0) {
      p[2][ch] = (2 * e[0][ch] + e[1][ch]) / 3;
      p[3][ch] = (e[0][ch] + 2 * e[1][ch]) / 3;
    } else {
      p[2][ch] = (e[0][ch] + e[1][ch]) >> 1;
      p[3][ch] = 0;
    }
  }
  Palette pal;
  for (int i = 0; i < 4; ++i)
    for (int ch = 0; ch < 3; ++ch) pal.rgb[i][ch] = float(p[i][ch]) / 255.0f;
  return pal;
}

void EncodeBlockQuality(uint32_t setting, const float (*texels)[4], Block* block)
{
  // Must precede SearchFourClusters. It runs for the box fit too, and later calls cost only the
  // flag check.
  std::call_once(gQualityTablesOnce, &InitClusterTables);
  const bool cluster = setting > 1;

  float colours[16][3];
  int n = 0;
  bool transparency = false;
  for (int i = 0; i < 16; ++i) {
    const float* t = texels[i];
    // Alpha of exactly 0.5 is opaque for the cluster fit but not for the box fit. Byte alphas
    // never hit it: 127 gives 0.498 and 128 gives 0.502. The negated form also sends NaN to the
    // transparent side.
    if (cluster ? !(t[3] >= 0.5f) : !(t[3] > 0.5f)) {
      transparency = true;
      continue;
    }
    // The cluster fit merges colours that are close in all three channels: a difference of 5 / 255
    // merges, 6 / 255 does not. A merged group counts once in the fit, however many texels it
    // covers.
    int match = -1;
    if (cluster)
      for (int k = 0; k < n && match < 0; ++k)
        if (std::fabs(colours[k][0] - t[0]) < 0.020833334f && std::fabs(colours[k][1] - t[1]) < 0.020833334f &&
            std::fabs(colours[k][2] - t[2]) < 0.020833334f)
          match = k;
    if (match < 0) match = n++;
    // On a match this overwrites the stored colour, so a group is represented by its latest texel
    // and later texels are compared with that one.
    std::memcpy(colours[match], t, sizeof(colours[match]));
  }

  if (n == 0) {
    *block = Pack(0, 0, 0xFFFFFFFFu);
    return;
  }
  if (n == 1) {
    // Equal codes select three-colour mode, so index 0 shows the colour and index 3 stays
    // available for transparent texels.
    const uint16_t c = RoundTo565(colours[0]);
    uint32_t indices = 0;
    for (int i = 0; i < 16; ++i)
      if (texels[i][3] < 0.5f) indices |= 3u << (2 * i);
    *block = Pack(c, c, indices);
    return;
  }

  uint16_t p, q;
  if (!cluster) {
    // These starting values rely on channels lying in 0..1.
    float mx[3] = {0, 0, 0}, mn[3] = {1, 1, 1};
    for (int k = 0; k < n; ++k)
      for (int ch = 0; ch < 3; ++ch) {
        mx[ch] = std::max(mx[ch], colours[k][ch]);
        mn[ch] = std::min(mn[ch], colours[k][ch]);
      }
    float centre[3];
    for (int ch = 0; ch < 3; ++ch) centre[ch] = (mx[ch] + mn[ch]) * 0.5f;
    // Only the signs of these sums matter. If red falls while blue rises, srb is negative, and the
    // red swap pairs low red with high blue in the first endpoint.
    float srb = 0, sgb = 0;
    for (int k = 0; k < n; ++k) {
      const float db = colours[k][2] - centre[2];
      srb += (colours[k][0] - centre[0]) * db;
      sgb += (colours[k][1] - centre[1]) * db;
    }
    // Blue sets the diagonal's direction; red and green follow its covariance sign.
    if (srb < 0) std::swap(mx[0], mn[0]);
    if (sgb < 0) std::swap(mx[1], mn[1]);
    p = RoundTo565(mx);
    q = RoundTo565(mn);
  } else {
    // At least two colours remain here, as ComputeClusterSums requires, because the smaller counts
    // have returned above.
    ClusterSums sums;
    ComputeClusterSums(colours, n, sums);
    float start[3], end[3];
    SearchFourClusters(sums, n, start, end);
    p = RoundTo565(start);
    q = RoundTo565(end);
  }

  // Smaller code first gives three-colour mode for blocks with transparency; otherwise the larger
  // goes first. The palette is built after this ordering, so the indices match the stored codes.
  const uint16_t c0 = transparency ? std::min(p, q) : std::max(p, q);
  const uint16_t c1 = transparency ? std::max(p, q) : std::min(p, q);
  const Palette pal = MakePalette(c0, c1);
  *block = Pack(c0, c1, transparency ? ThreeColourIndices(texels, pal) : FourColourIndices(texels, pal));
}

// --- Image loops -------------------------------------------------------------------------------

void CompressImage(Block* blocks, const uint32_t* pixels, int32_t width, int32_t height, uint32_t pitch,
                   uint64_t options)
{
  if (height < 1 || width < 1) return;
  const uint64_t rowPitch = pitch == 0xFFFFFFFFu ? uint64_t(width) : pitch;
  const uint32_t method = uint32_t(options), quality = uint32_t(options >> 32);
  // Widened before adding 3, so a width near the 32-bit limit cannot overflow.
  const uint64_t blocksPerRow = (uint64_t(width) + 3) / 4;
  uint8_t* out = reinterpret_cast<uint8_t*>(blocks);

  for (int32_t y = 0; y < height; y += 4)
    for (int32_t x = 0; x < width; x += 4) {
      uint32_t local[16];
      GatherBlock(pixels, x, y, width, height, rowPitch, local);
      Block block;
      if (method == kMethodSquish) {
        uint8_t bytes[8];
        squish::Compress(reinterpret_cast<const squish::u8*>(local), bytes, squish::kDxt1);
        std::memcpy(&block, bytes, 8);
      } else if (method == kMethodQuality) {
        float texels[16][4];
        // Channel 0 comes from the low 8 bits, so red is the lowest byte of the pixel value, as
        // DecodeBlock packs it.
        for (int i = 0; i < 16; ++i)
          for (int ch = 0; ch < 4; ++ch) texels[i][ch] = float(local[i] >> (8 * ch) & 0xFF) / 255.0f;
        EncodeBlockQuality(quality, texels, &block);
      } else {
        // Unknown method values land here as well, not just method 0.
        block = EncodeBlockFast(local);
      }
      // For a width of 10 there are 3 blocks per row, so the block at (8, 4) is number 1 * 3 + 2 =
      // 5 and starts at byte 40.
      std::memcpy(out + 8 * (uint64_t(y / 4) * blocksPerRow + uint64_t(x / 4)), &block, 8);
    }
}

void DecompressImage(const Block* blocks, int32_t width, int32_t height, uint8_t* dst, uint32_t stride)
{
  if (height < 1 || width < 1) return;
  const uint64_t blocksPerRow = (uint64_t(width) + 3) / 4;
  const uint8_t* in = reinterpret_cast<const uint8_t*>(blocks);
  for (int32_t y = 0; y < height; y += 4)
    for (int32_t x = 0; x < width; x += 4) {
      Block block;
      std::memcpy(&block, in + 8 * (uint64_t(y / 4) * blocksPerRow + uint64_t(x / 4)), 8);
      const int cols = std::min(4, width - x), rows = std::min(4, height - y);
      if (cols == 4 && rows == 4) {
        uint32_t* out[4];
        // Whole blocks are decoded straight into the destination rows, which are stride bytes
        // apart.
        for (int k = 0; k < 4; ++k) out[k] = reinterpret_cast<uint32_t*>(dst + uint64_t(y + k) * stride + 4 * uint64_t(x));
        DecodeBlock(block, out);
        continue;
      }
      // An edge block: decode aside and write only what lies inside the plane.
      uint32_t local[16];
      uint32_t* const out[4] = {local, local + 4, local + 8, local + 12};
      DecodeBlock(block, out);
      // With a width of 10, the block at x = 8 copies 2 pixels, or 8 bytes, per row, so padding
      // after the row is left untouched.
      for (int k = 0; k < rows; ++k)
        std::memcpy(dst + uint64_t(y + k) * stride + 4 * uint64_t(x), local + 4 * k, 4 * size_t(cols));
    }
}

} // namespace ke::Bc1
