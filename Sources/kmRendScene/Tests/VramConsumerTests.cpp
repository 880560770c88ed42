// The staging consumer: tile and chunk staging with their flushes, format
// conversions and their messages, draw ranges, and refused streamed input.
#include "kmRendScene/kmRendVramConsumer.h"
#include "RendTestSupport.h"

#include "Core/Image/Bc1.h"
#include "Database/Private/VoxelMaterials.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

using namespace KERendVolume;

namespace {

// Records what a GPU consumer would have uploaded and drawn.
struct RecordingConsumer : VRAMMultiDataConsumer
{
  // Chunk flushes reuse this record: target then holds the buffer, and format, width, height and
  // bytes stay 0.
  struct Flush
  {
    int32_t target, format, width, height;
    uint32_t count, bytes;
  };
  std::vector<Flush> tsegmFlushes, gchunkFlushes;
  std::vector<std::pair<int32_t, int32_t>> ranges;
  // Decides what DrawAccumulatedGChunks returns. False makes it report failure, which is how a
  // test gets AddGChunkDraw refused for want of a buffer.
  bool setsBuffer = true;

  int32_t FlushTSegms() override
  {
    // The batch is recorded before count goes back to 0. Only count is reset, so texture and
    // format still describe the last batch until the next push.
    tsegmFlushes.push_back({tsegms.texture, tsegms.format, tsegms.width, tsegms.height, tsegms.count,
                            tsegms.segmentBytes});
    tsegms.count = 0;
    return 0;
  }
  int32_t FlushGChunks() override
  {
    gchunkFlushes.push_back({gchunks.buffer, 0, 0, 0, gchunks.count, 0});
    gchunks.count = 0;
    return 0;
  }
  // Pending ranges belong to the buffer chosen before, so they are drawn before draws.buffer
  // changes.
  int32_t BeginRADraw(uint32_t, uint32_t buffer) override
  {
    DrawAccumulatedGChunks();
    draws.buffer = int32_t(buffer);
    return 0;
  }
  int32_t DrawRA(const RADrawRecord&) override { return 0; }
  // The list is emptied even when the result is -1, so ranges never holds the same entry twice.
  int32_t DrawAccumulatedGChunks() override
  {
    for (uint32_t i = 0; i < draws.count; ++i) ranges.emplace_back(draws.entries[i].first, draws.entries[i].count);
    draws.count = 0;
    return setsBuffer ? 0 : -1;
  }
};

TEST(VramConsumer, TilesFlushOnTargetChangeAndOnTheAreaLimits)
{
  auto c = std::make_unique<RecordingConsumer>();
  c->SetTargetTSegmFormat(TEXTURE_RGBA8888, 0);
  std::vector<uint32_t> rgba(64 * 64, 0x11223344u);
  // These three share target, format and size, so they stay staged together. The tile for texture
  // 2 pushes them out and is then staged alone: one flush of 3, one tile left.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(c->PushTSegm(1, i * 64, 0, 64, 32, TEXTURE_RGBA8888, rgba.data()), 0);
  ASSERT_EQ(c->PushTSegm(2, 0, 0, 64, 32, TEXTURE_RGBA8888, rgba.data()), 0);
  ASSERT_EQ(c->tsegmFlushes.size(), 1u);
  EXPECT_EQ(c->tsegmFlushes[0].target, 1);
  EXPECT_EQ(c->tsegmFlushes[0].count, 3u);
  EXPECT_EQ(c->tsegms.count, 1u);
  EXPECT_EQ(c->tsegms.texture, 2);
  // 64 x 32 RGBA is 8192 bytes: eight fill the area, the ninth flushes.
  for (int i = 1; i < 9; ++i) ASSERT_EQ(c->PushTSegm(2, 0, i * 32, 64, 32, TEXTURE_RGBA8888, rgba.data()), 0);
  ASSERT_EQ(c->tsegmFlushes.size(), 2u);
  EXPECT_EQ(c->tsegmFlushes[1].count, 8u);
  EXPECT_EQ(c->tsegms.count, 1u);
  // The ninth tile starts a new batch, so its 64 x 32 x 4 = 8192 bytes lie in slot 0.
  EXPECT_EQ(std::memcmp(c->GetTSegmStagingSlot(0), rgba.data(), 8192), 0);

  // 64 x 64 DXT1 is 2048 bytes: the capacity of 16 is reached first.
  auto d = std::make_unique<RecordingConsumer>();
  d->SetTargetTSegmFormat(TEXTURE_DXT1_with_ALPHA, 0);
  // 64 x 64 texels are 16 x 16 = 256 blocks of 8 bytes. Sixteen such tiles take 32768 bytes, half
  // of the area, so only the tile count can cause this flush.
  std::vector<uint64_t> blocks(256, 0x5555555512345678ull);
  for (int i = 0; i < 17; ++i) ASSERT_EQ(d->PushTSegm(1, 0, 0, 64, 64, TEXTURE_DXT1_with_ALPHA, blocks.data()), 0);
  ASSERT_EQ(d->tsegmFlushes.size(), 1u);
  EXPECT_EQ(d->tsegmFlushes[0].count, 16u);
  // The size is that of one tile, not of the batch of 16.
  EXPECT_EQ(d->tsegmFlushes[0].bytes, 2048u);
}

TEST(VramConsumer, ConversionsAndTheirMessages)
{
  auto c = std::make_unique<RecordingConsumer>();
  c->SetTargetTSegmFormat(TEXTURE_RGBA8888, 0);
  // Blocks of one colour: c0 = c1 = pure red in 5:6:5, every index 0.
  std::vector<uint64_t> blocks(16, 0x0000F800F800ull);
  // The capture must exist before the first push, because the message comes once and would
  // otherwise be missed.
  kmtest::GLogCapture log;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(c->PushTSegm(0, 0, 0, 16, 16, TEXTURE_DXT1_with_ALPHA, blocks.data()), 0);
  EXPECT_EQ(log.Count("Using single-threaded transcoding (potentially slow fallback!) from TEXTURE_DXT1_with_ALPHA "
                      "to TEXTURE_RGBA8888!"),
            1u)
      << "once per process; no other test of this binary decodes DXT1 to RGBA";
  EXPECT_EQ(c->tsegms.format, TEXTURE_RGBA8888);
  // The staged size follows the target format: 1024 bytes, where the DXT1 source had 16 blocks x 8
  // = 128.
  EXPECT_EQ(c->tsegms.segmentBytes, 16u * 16 * 4);
  uint32_t texel;
  std::memcpy(&texel, c->GetTSegmStagingSlot(0), 4);
  // Opaque red as the BC1 decoder expands 5:6:5.
  EXPECT_EQ(texel & 0xFFFFFF00u, 0xFF000000u);
  EXPECT_GE(texel & 0xFFu, 0xF8u);

  // PBR0 cannot go to RGBA: an error each time and an empty segment.
  auto p = std::make_unique<RecordingConsumer>();
  p->SetTargetTSegmFormat(TEXTURE_RGBA8888, 0);
  std::vector<uint32_t> words(16 * 16, 7);
  log.Clear();
  // The push still returns 0 although nothing could be converted. The failure shows only in the
  // log, once per push, and in the staged format and size.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(p->PushTSegm(0, 0, 0, 16, 16, TEXTURE_PBR_FMT0, words.data()), 0);
  EXPECT_EQ(log.Count("Error: VRAMMultiDataConsumer::PushTSegm: Transcoding from TEXTURE_PBR_FMT0 to "
                      "TEXTURE_RGBA8888 required but not implemented as a (slow!) fallback!\n"),
            2u);
  EXPECT_EQ(p->tsegms.format, TEXTURE_NOT_SET);
  EXPECT_EQ(p->tsegms.segmentBytes, 0u);

  // RGBA to DXT1 round-trips a flat colour.
  auto d = std::make_unique<RecordingConsumer>();
  d->SetTargetTSegmFormat(TEXTURE_DXT1_with_ALPHA, 0);
  std::vector<uint32_t> red(16 * 16, 0xFF0000FFu);
  ASSERT_EQ(d->PushTSegm(0, 0, 0, 16, 16, TEXTURE_RGBA8888, red.data()), 0);
  EXPECT_EQ(d->tsegms.segmentBytes, 128u);
  std::vector<uint8_t> back(16 * 16 * 4);
  ke::Bc1::DecompressImage(reinterpret_cast<const ke::Bc1::Block*>(d->GetTSegmStagingSlot(0)), 16, 16, back.data(), 64);
  for (size_t i = 0; i < back.size(); i += 4) {
    ASSERT_GE(back[i], 0xF8u) << i;
    // The OR is 0 only if green and blue are both 0, so one check covers the two channels.
    ASSERT_EQ(back[i + 1] | back[i + 2], 0u) << i;
    ASSERT_EQ(back[i + 3], 0xFFu) << i;
  }

  // The ETC2 quality changes only with the ETC2 target.
  d->SetTargetTSegmFormat(TEXTURE_DXT1_with_ALPHA, 50);
  // The 50 passed along with a DXT1 target is ignored and the value 10 stays.
  EXPECT_EQ(d->etc2Quality, 10u);
  d->SetTargetTSegmFormat(TEXTURE_ETC2_PTALPHA, 50);
  EXPECT_EQ(d->etc2Quality, 50u);
  ASSERT_EQ(d->PushTSegm(0, 0, 0, 16, 16, TEXTURE_RGBA8888, red.data()), 0);
  EXPECT_EQ(d->tsegms.format, TEXTURE_ETC2_PTALPHA);
}

TEST(VramConsumer, ChunksAndDrawRanges)
{
  auto c = std::make_unique<RecordingConsumer>();
  std::vector<uint64_t> gelms(1024, 0xABull);
  // Eight 8192-byte slots fill the area; the ninth flushes.
  for (int i = 0; i < 9; ++i) ASSERT_EQ(c->PushGChunk(4, i * 1024, i == 0 ? 10 : 1024, gelms.data()), 0);
  ASSERT_EQ(c->gchunkFlushes.size(), 1u);
  EXPECT_EQ(c->gchunkFlushes[0].count, 8u);
  // A short chunk's slot is padded with zeros.
  ASSERT_EQ(c->PushGChunk(5, 0, 10, gelms.data()), 0);
  const uint64_t* slot = reinterpret_cast<const uint64_t*>(c->GetGChunkStagingSlot(0));
  EXPECT_EQ(slot[9], 0xABull);
  // Slot 0 held the ninth chunk before, 1024 gelms of 0xAB. A zero here shows that the padding
  // overwrote old data and did not just find the slot empty.
  EXPECT_EQ(slot[10], 0u);
  EXPECT_EQ(c->gchunkFlushes.size(), 2u) << "a new buffer flushes";

  // No buffer chosen yet and none set by the flush: the range is refused.
  c->setsBuffer = false;
  EXPECT_EQ(c->AddGChunkDraw(0, 10), -1);
  c->setsBuffer = true;
  // Choosing buffer 3 is what lets the ranges below be accepted. Nothing is accumulated yet, so
  // this call adds no entry to ranges.
  ASSERT_EQ(c->BeginRADraw(1, 3), 0);
  for (int i = 0; i < 33; ++i) ASSERT_EQ(c->AddGChunkDraw(i * 1024, 5), 0);
  EXPECT_EQ(c->ranges.size(), 32u) << "the 33rd range drew the first 32";
  EXPECT_EQ(c->draws.count, 1u);
}

TEST(VramConsumer, MalformedStreamedInputIsRefused)
{
  auto c = std::make_unique<RecordingConsumer>();
  c->SetTargetTSegmFormat(TEXTURE_DXT1_with_ALPHA, 0);
  // Large enough for the biggest tile below, 16 x 128 texels of 4 bytes, so a tile accepted by
  // mistake fails the check without reading past the end.
  std::vector<uint32_t> texels(64 * 64 * 2, 0);
  struct Tile
  {
    int32_t texture, x, y, w, h, format;
    const void* data;
  };
  // Each entry breaks one rule: negative texture, negative x, negative y, zero width, height above
  // the limit, a width that is no multiple of four, and null data.
  for (const Tile& t : {Tile{-1, 0, 0, 16, 16, 0, texels.data()}, Tile{0, -4, 0, 16, 16, 0, texels.data()},
                        Tile{0, 0, -4, 16, 16, 0, texels.data()}, Tile{0, 0, 0, 0, 16, 0, texels.data()},
                        Tile{0, 0, 0, 16, 128, 0, texels.data()}, Tile{0, 0, 0, 18, 16, 0, texels.data()},
                        Tile{0, 0, 0, 16, 16, 0, nullptr}})
    EXPECT_EQ(c->PushTSegm(t.texture, t.x, t.y, t.w, t.h, t.format, t.data), -1) << t.x << " " << t.w << " " << t.h;
  // A refused push must leave no half-filled slot behind, so the count is still 0.
  EXPECT_EQ(c->tsegms.count, 0u);
  std::vector<uint64_t> gelms(2048, 1);
  struct Chunk
  {
    int32_t buffer, first, count;
  };
  // 1025 is one more than a slot holds. The source has 2048 gelms, so the refusal is about the
  // slot and not the source.
  for (const Chunk& k : {Chunk{-1, 0, 10}, Chunk{0, -1, 10}, Chunk{0, 0, 0}, Chunk{0, 0, 1025}})
    EXPECT_EQ(c->PushGChunk(k.buffer, k.first, k.count, gelms.data()), -1) << k.buffer << " " << k.count;
  EXPECT_EQ(c->gchunks.count, 0u);
  // A buffer is chosen first, so the two refusals below come from the negative values and not from
  // a missing buffer.
  ASSERT_EQ(c->BeginRADraw(0, 0), 0);
  EXPECT_EQ(c->AddGChunkDraw(-1, 4), -1);
  EXPECT_EQ(c->AddGChunkDraw(0, -4), -1);
  EXPECT_EQ(c->draws.count, 0u);
}

TEST(VramConsumer, Dxt1ToPbr0UsesTheRendererPalette)
{
  // c0 > c1: four colours; indices 0, 1, 2, 3 along the first row.
  const uint32_t c0 = 0xF800, c1 = 0x001F;
  // Colour 0 takes the low 16 bits, colour 1 the next 16, and the indices the upper 32, two bits
  // per texel from the lowest up. 0b11100100 therefore reads 0, 1, 2, 3, and the other three rows
  // use index 0.
  const uint64_t block = uint64_t(c0) | uint64_t(c1) << 16 | uint64_t(0b11100100) << 32;
  std::vector<uint32_t> out(4 * 4, 0xDEADu);
  VRAMMultiDataConsumer::ConvertDXT1ToPBR0(out.data(), &block, 4, 4, 1.0f, 0);
  // A full five-bit channel, 31, is widened by a shift of three to 0xF8 and not to 0xFF.
  const uint32_t red = 0xFF0000F8u, blue = 0xFFF80000u;
  // The mix uses quarters, not the thirds usual for BC1: red is 3 x 248 / 4 = 186 and blue 248 / 4
  // = 62.
  const uint32_t p2 = (3 * 0xF8u / 4) | ((0xF8u / 4) << 16) | 0xFF000000u; // (3 c0 + c1) / 4
  EXPECT_EQ(out[0], KE_VOLUME_MAT::PackColor555(red, 7, 0));
  EXPECT_EQ(out[1], KE_VOLUME_MAT::PackColor555(blue, 7, 0));
  EXPECT_EQ(out[2], KE_VOLUME_MAT::PackColor555(p2, 7, 0));
  // Below four rows nothing is written.
  std::vector<uint32_t> none(4 * 3, 0xDEADu);
  VRAMMultiDataConsumer::ConvertDXT1ToPBR0(none.data(), &block, 4, 3, 1.0f, 0);
  EXPECT_EQ(none[0], 0xDEADu);
}

} // namespace
