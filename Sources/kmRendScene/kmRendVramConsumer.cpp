/*
 * Collects texture tiles, geometry chunks and draw ranges into fixed-size batches, so that many
 * small pushes become few flushes. A push checks its input, converts a tile to the target texture
 * format where a conversion exists, and copies the data into a staging area; when the batch cannot
 * take the item, the push flushes it and tries once more. A batch holds items of one kind only,
 * since its entries share one texture, size and format, or one buffer. A separate converter turns
 * DXT1 blocks directly into packed material words.
 */
#include "kmRendVramConsumer.h"

#include "kmRendLog.h"

#include "Core/Image/Bc1.h"
#include "Core/Image/Etc2.h"
#include "Database/Private/VoxelMaterials.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <string>

namespace KERendVolume {

namespace {

// A bit count that is not positive becomes 0, which StageTSegm turns into an entry without payload
// bytes.
uint32_t BitsPerTexel(int32_t format)
{
  const int32_t bits = _RAtomTSegmMan::FormatBitsPerTexel(format);
  return bits > 0 ? uint32_t(bits) : 0u;
}

bool BlockFormat(int32_t format) { return format == TEXTURE_DXT1_with_ALPHA || format == TEXTURE_ETC2_PTALPHA; }

void ReportMissing(int32_t from, int32_t to)
{
  detail::Error(std::string("Error: VRAMMultiDataConsumer::PushTSegm: Transcoding from ") + TSegmFormatName(from, false) +
                " to " + TSegmFormatName(to, false) + " required but not implemented as a (slow!) fallback!\n");
}

// Once per process for each conversion.
void WarnOnce(std::atomic<bool>& flag, int32_t from, int32_t to, bool verySlow)
{
  // The exchange returns the previous value, so just one caller gets past it even when several
  // threads convert at once.
  if (flag.exchange(true)) return;
  detail::Warning(std::string("Warning: VRAMMultiDataConsumer::PushTSegm: Using single-threaded transcoding (") +
                  (verySlow ? "a very slow fallback!" : "potentially slow fallback!") + ") from " +
                  TSegmFormatName(from, false) + " to " + TSegmFormatName(to, false) + "!\n");
}

// One flag per conversion, shared by all consumers in the process.
std::atomic<bool> sWarnDxtToRgba{false}, sWarnRgbaToDxt{false}, sWarnRgbaToEtc{false}, sWarnDxtToEtc{false};

} // namespace

// The quality is kept for ETC2 only; for another format the earlier ETC2 quality stays in force.
// Tiles already staged are not touched: a later tile in a different format fails the match in
// StageTSegm and forces a flush.
void VRAMMultiDataConsumer::SetTargetTSegmFormat(int32_t format, uint32_t quality)
{
  targetFormat = format;
  if (format == TEXTURE_ETC2_PTALPHA) etc2Quality = quality;
}

// False means that the tile does not fit the current batch, not that it is bad; nothing has been
// changed then, so the caller can flush and retry.
bool VRAMMultiDataConsumer::StageTSegm(int32_t texture, int32_t x, int32_t y, int32_t width, int32_t height,
                                       int32_t format, const void* texels)
{
  TSegmArea& a = tsegms;
  if (a.count && (a.texture != texture || a.width != width || a.height != height || a.format != format)) return false;
  // Payload slots are packed without gaps, which is why the whole batch must share one size and
  // format. A 64x64 tile at 4 bits per texel takes 2048 bytes, so entry 3 starts at byte 6144.
  const uint64_t bytes = uint64_t(BitsPerTexel(format)) * uint64_t(width) * uint64_t(height) / 8;
  if (a.count >= a.capacity || (uint64_t(a.count) + 1) * bytes > kAreaBytes) return false;
  a.segmentBytes = uint32_t(bytes);
  a.texture = texture;
  a.width = width;
  a.height = height;
  a.format = format;
  a.entries[a.count] = {x, y, width, height};
  if (bytes) std::memcpy(a.payload + size_t(a.count) * bytes, texels, size_t(bytes));
  ++a.count;
  return true;
}

// Returns 0 once the tile is copied to the batch, or -1 when it is refused, the flush fails or it
// does not fit even after the flush. The caller's texels are not needed after a successful return.
int32_t VRAMMultiDataConsumer::PushTSegm(int32_t texture, int32_t x, int32_t y, int32_t width, int32_t height,
                                         int32_t format, const void* texels)
{
  // Streamed data: a tile must fit the scratch areas and the block grid, and
  // sit at a non-negative texel position.
  if (!texels || width < 1 || height < 1 || width > kMaxTSegmSide || height > kMaxTSegmSide || x < 0 || y < 0 ||
      texture < 0 || ((BlockFormat(format) || BlockFormat(targetFormat)) && (width % 4 || height % 4))) {
    KM_REND_LOG(Error, "VRAMMultiDataConsumer::PushTSegm: refused tile ({})",
                fmt::format("texture {} at {},{} size {}x{} format {}", texture, x, y, width, height, format));
    return -1;
  }
  // These two follow the conversion below; with equal formats, or a target not handled there, the
  // texels go to staging as they came.
  const void* data = texels;
  int32_t s = format;
  const int32_t t = targetFormat;
  if (t == TEXTURE_RGBA8888 && s == TEXTURE_DXT1_with_ALPHA) {
    WarnOnce(sWarnDxtToRgba, s, t, false);
    // Rows of width × 4 bytes, as for the ETC2 target below (the segment's own packing),
    // not a fixed 256-byte pitch.
    ke::Bc1::DecompressImage(static_cast<const ke::Bc1::Block*>(texels), width, height, mScratch, uint32_t(width) * 4);
    data = mScratch;
    s = TEXTURE_RGBA8888;
  } else if (t == TEXTURE_RGBA8888 && s != TEXTURE_RGBA8888) {
    // Must come after the branches for the conversions that exist, as it catches every other
    // source format. The tile still goes on to staging, marked TEXTURE_NOT_SET.
    ReportMissing(s, t);
    s = TEXTURE_NOT_SET;
  } else if (t == TEXTURE_DXT1_with_ALPHA && s == TEXTURE_RGBA8888) {
    WarnOnce(sWarnRgbaToDxt, s, t, false);
    ke::Bc1::CompressImage(reinterpret_cast<ke::Bc1::Block*>(mScratch), static_cast<const uint32_t*>(texels), width,
                           height, 0xFFFFFFFFu, 2);
    data = mScratch;
    s = TEXTURE_DXT1_with_ALPHA;
  } else if (t == TEXTURE_DXT1_with_ALPHA && s != TEXTURE_DXT1_with_ALPHA) {
    ReportMissing(s, t);
    s = TEXTURE_NOT_SET;
  } else if (t == TEXTURE_ETC2_PTALPHA && s == TEXTURE_RGBA8888) {
    WarnOnce(sWarnRgbaToEtc, s, t, true);
    ke::EncodeETC2PunchThroughImage(width, height, static_cast<const uint32_t*>(texels), mScratch, etc2Quality);
    data = mScratch;
    s = TEXTURE_ETC2_PTALPHA;
  } else if (t == TEXTURE_ETC2_PTALPHA && s == TEXTURE_DXT1_with_ALPHA) {
    WarnOnce(sWarnDxtToEtc, s, t, true);
    // The decoded rows need the second scratch area because the encoder reads them while writing
    // its blocks to the first.
    ke::Bc1::DecompressImage(static_cast<const ke::Bc1::Block*>(texels), width, height, mScratch2, uint32_t(width) * 4);
    ke::EncodeETC2PunchThroughImage(width, height, reinterpret_cast<const uint32_t*>(mScratch2), mScratch,
                                    etc2Quality);
    data = mScratch;
    s = TEXTURE_ETC2_PTALPHA;
  } else if (t == TEXTURE_ETC2_PTALPHA && s != TEXTURE_ETC2_PTALPHA) {
    ReportMissing(s, t);
    s = TEXTURE_NOT_SET;
  }
  if (StageTSegm(texture, x, y, width, height, s, data)) return 0;
  if (FlushTSegms() < 0) return -1;
  return StageTSegm(texture, x, y, width, height, s, data) ? 0 : -1;
}

// Each chunk takes a whole slot of slotBytes whatever its count; count times elementSize must not
// exceed that, or the padding length below would wrap around.
bool VRAMMultiDataConsumer::StageGChunk(int32_t buffer, int32_t first, int32_t count, const void* elements)
{
  GChunkArea& a = gchunks;
  if (a.count && a.buffer != buffer) return false;
  if (a.count >= a.capacity || (uint64_t(a.count) + 1) * a.slotBytes > kAreaBytes) return false;
  a.buffer = buffer;
  a.entries[a.count] = {first, count};
  uint8_t* slot = GetGChunkStagingSlot(a.count);
  const size_t bytes = size_t(count) * a.elementSize;
  std::memcpy(slot, elements, bytes);
  // Clears the rest of the slot, so that no elements of an earlier batch remain behind a short
  // chunk.
  std::memset(slot + bytes, 0, a.slotBytes - bytes);
  ++a.count;
  return true;
}

int32_t VRAMMultiDataConsumer::PushGChunk(int32_t buffer, int32_t first, int32_t count, const void* elements)
{
  if (!elements || buffer < 0 || first < 0 || count < 1 || uint32_t(count) > kGChunkSlotElements) {
    KM_REND_LOG(Error, "VRAMMultiDataConsumer::PushGChunk: refused chunk ({})",
                fmt::format("buffer {} first {} count {}", buffer, first, count));
    return -1;
  }
  if (StageGChunk(buffer, first, count, elements)) return 0;
  if (FlushGChunks() < 0) return -1;
  return StageGChunk(buffer, first, count, elements) ? 0 : -1;
}

// Appends a range for the current draw buffer. With no buffer set or the list full, it first draws
// what has accumulated, then checks both conditions again before storing. An empty range (count 0)
// is accepted.
int32_t VRAMMultiDataConsumer::AddGChunkDraw(int32_t first, int32_t count)
{
  DrawRanges& d = draws;
  if (first < 0 || count < 0) {
    KM_REND_LOG(Error, "VRAMMultiDataConsumer::AddGChunkDraw: refused range ({})", fmt::format("{}+{}", first, count));
    return -1;
  }
  if (d.buffer >= 0 && d.count < d.capacity) {
    d.entries[d.count++] = {first, count};
    return 0;
  }
  if (DrawAccumulatedGChunks() < 0 || d.buffer < 0 || d.count >= d.capacity) return -1;
  d.entries[d.count++] = {first, count};
  return 0;
}

// Writes whole 4x4 blocks only: a width of 10 gives two blocks per row and leaves columns 8 and 9
// untouched. A side below 4 writes nothing. The stride is in bytes, with 0 meaning tightly packed
// rows.
void VRAMMultiDataConsumer::ConvertDXT1ToPBR0(uint32_t* dst, const uint64_t* blocks, int32_t width, int32_t height,
                                              float brightness, uint32_t stride)
{
  if (height < 4 || width < 4) return;
  const float lf = brightness * 7.0f + 0.5f;
  // Rounds brightness 0..1 to a level 0..7: 0.5 gives 4.0 and level 4, 1.0 gives 7.5 and level 7.
  // The range is tested before the cast because converting an out-of-range float to int is
  // undefined; NaN fails both tests and gives 0.
  const int32_t level = std::clamp(lf >= 0.0f && lf < 8.0f ? int32_t(lf) : (lf >= 8.0f ? 7 : 0), 0, 7);
  const uint32_t rowWords = (stride ? stride : uint32_t(width) * 4) / 4;
  const auto expand = [](uint32_t c) {
    const uint32_t r = (c >> 11) & 31u, g = (c >> 5) & 63u, b = c & 31u;
    return std::array<uint32_t, 4>{r << 3, g << 2, b << 3, 255u};
  };
  const int32_t bw = width / 4, bh = height / 4;
  for (int32_t by = 0; by < bh; ++by)
    for (int32_t bx = 0; bx < bw; ++bx) {
      const uint64_t blk = blocks[size_t(by) * size_t(bw) + size_t(bx)];
      const uint32_t c0 = uint32_t(blk & 0xFFFFu), c1 = uint32_t((blk >> 16) & 0xFFFFu);
      std::array<uint32_t, 4> p[4] = {expand(c0), expand(c1), {}, {}};
      for (int ch = 0; ch < 3; ++ch) {
        // The order of the two endpoint colours selects the block mode: c0 above c1 means four
        // opaque colours, otherwise three colours plus transparent black at index 3.
        if (c0 > c1) {
          p[2][ch] = (3 * p[0][ch] + p[1][ch]) / 4;
          p[3][ch] = (p[0][ch] + 3 * p[1][ch]) / 4;
        } else {
          p[2][ch] = (p[0][ch] + p[1][ch]) / 2;
          p[3][ch] = 0;
        }
      }
      p[2][3] = 255;
      p[3][3] = c0 > c1 ? 255 : 0;
      for (int k = 0; k < 16; ++k) {
        // Two index bits per texel, row by row from bit 32. Texel k = 6 uses bits 44 and 45 and
        // lands in row 1, column 2 of its block.
        const auto& c = p[(blk >> (32 + 2 * k)) & 3u];
        const uint32_t rgba = c[0] | c[1] << 8 | c[2] << 16 | c[3] << 24;
        dst[size_t(by * 4 + k / 4) * rowWords + size_t(bx * 4 + k % 4)] =
            KE_VOLUME_MAT::PackColor555(rgba, uint32_t(level), 0);
      }
    }
}

} // namespace KERendVolume
