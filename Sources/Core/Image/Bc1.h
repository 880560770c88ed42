// BC1 (DXT1) block codec: planes of RGBA8888 pixels to and from arrays of 64-bit BC1
// blocks. One decoder and three block encoders:
// - method 0, the fast encoder (darkest and brightest opaque pixel as endpoints): the
//   RGBA8888 -> DXT1_with_ALPHA entry of the conversion table;
// - method 1, libsquish's DXT1 compressor with its defaults;
// - method 2, the quality encoder, with a bounding-box fit (quality 0 or 1) or a
//   cluster fit (any other quality): the voxel renderer's tile upload.
// The decoder is our own fast expansion (endpoints widened by shifting, quarter
// weights), not the reference decoding of the format; the quality encoder assumes the
// reference palette (Palette) when it picks indices.
//
// Everything runs on caller memory and allocates nothing. The only lasting state is the
// cluster-fit tables, built once on the first method-2 call (other first callers wait).
//
// Sizes that are not multiples of 4 are padded: the block array holds ceil(width / 4)
// blocks per row and ceil(height / 4) rows, edge blocks repeat the last column and row
// on encoding, and decoding writes only the pixels inside width x height.
#pragma once

#include <cstdint>

namespace ke::Bc1 {

// Bits 0-15 c0 (5:6:5, red on top), 16-31 c1, 32-63 sixteen 2-bit indices, texel (x, y)
// of the block at bits 32 + 2 * (4 * y + x). c0 > c1: four colours; else three and
// transparent black.
using Block = uint64_t;

// Method of CompressImage, in the low 32 bits of its options; the high 32 bits are the
// quality setting of method 2.
enum : uint32_t { kMethodFast = 0, kMethodSquish = 1, kMethodQuality = 2 };

constexpr uint64_t Options(uint32_t method, uint32_t quality = 0) { return uint64_t(quality) << 32 | method; }

// The colours (0..1) that indices 0-3 decode to under the reference decoding (bit
// replication, thirds in four-colour mode, black at index 3 otherwise).
struct Palette
{
  float rgb[4][3];
};

// Decision points of the 5:6:5 rounding: entry i lies between the expansions of codes i
// and i + 1; the last entry is the largest float, so the top code never moves up.
extern const float Midpoints5[32];
extern const float Midpoints6[64];

// blocks: ceil(width / 4) x ceil(height / 4) blocks; pixels (x, y) at pixels[y * pitch +
// x], pitch 0xFFFFFFFF standing for the width. Nothing when height < 1; a row of blocks
// is skipped when width < 1.
void CompressImage(Block* blocks, const uint32_t* pixels, int32_t width, int32_t height, uint32_t pitch,
                   uint64_t options);

// Pixel (x, y) is written at byte y * stride + 4 * x of dst, for x < width, y < height.
void DecompressImage(const Block* blocks, int32_t width, int32_t height, uint8_t* dst, uint32_t stride);

// Expands one block into four rows of four RGBA8888 pixels, rows[0] the top row.
void DecodeBlock(Block block, uint32_t* const rows[4]);

// 16 RGBA8888 pixels in row order.
Block EncodeBlockFast(const uint32_t* pixels);

// 16 float texels (r, g, b, a in 0..1) in row order.
void EncodeBlockQuality(uint32_t setting, const float (*texels)[4], Block* block);

// A float colour (0..1 per channel) to its nearest 5:6:5 code by the midpoint tables.
uint16_t RoundTo565(const float* rgb);

// The reference palette of a pair of codes.
Palette MakePalette(uint16_t c0, uint16_t c1);

// --- Cluster fit ------------------------------------------------------------------------

// Split boundaries (b1, b2, b3, 0) of up to 16 colours sorted along their principal axis:
// runs 0..3 cover [0, b1), [b1, b2), [b2, b3), [b3, n). The first ClusterTotals[n - 1]
// entries are the splits of n colours.
extern uint8_t ClusterOrderings[968][4];
extern uint32_t ClusterTotals[16];

// Prefix sums of the sorted colours: R[i], G[i], B[i] over the first i + 1, W[i] = i + 1;
// entries from n on hold the largest float.
struct ClusterSums
{
  float R[16];
  float G[16];
  float B[16];
  float W[16];
};

// Builds the split table and totals; the quality encoder calls it once.
void InitClusterTables();

// Sorts the n colours (2..16, r g b) along their principal axis and fills sums; returns n.
int ComputeClusterSums(const float (*colours)[3], int n, ClusterSums& sums);

// The least-squares endpoint pair of the best split, each channel on the 5:6:5 grid:
// start on the side of run 0, end on the side of run 3.
void SearchFourClusters(const ClusterSums& sums, int n, float* start, float* end);

} // namespace ke::Bc1
