// The consumer of the renderer's GPU data: tsegm uploads, gchunk uploads and
// R-atom draws go through VRAMDataConsumer; VRAMMultiDataConsumer stages them
// in fixed areas, converts tsegm texel formats to the target format and calls
// the derived class's flushes when an area is full or changes its target.
// One thread at a time (the renderer's frame thread).
#pragma once

#include "kmRendTSegmMan.h"

#include "LegacyGraphics/KmTransform.h"

#include <cstdint>

namespace KERendVolume {

// The renderer's tsegm format names (_RAtomTSegmMan::FormatName).
inline const char* TSegmFormatName(int32_t format, bool shortName) { return _RAtomTSegmMan::FormatName(format, shortName); }

// The record of one R-atom draw.
struct RADrawRecord
{
  int32_t position[3];
  uint32_t level;
  const _KmTransform* transform; // kind 1 entities only
  const float* identity;         // 4x4
  uint32_t mulColours[27];
  uint32_t addColours[27];
  uint8_t drawFlag;
};

class VRAMDataConsumer
{
public:
  virtual int32_t PushTSegm(int32_t texture, int32_t x, int32_t y, int32_t width, int32_t height, int32_t format,
                            const void* texels) = 0;
  virtual int32_t FlushTSegms() { return -1; }
  virtual bool AcceptsTSegms() const { return false; }
  virtual int32_t PushGChunk(int32_t buffer, int32_t firstElement, int32_t elementCount, const void* elements) = 0;
  virtual int32_t FlushGChunks() { return -1; }
  virtual bool AcceptsGChunks() const { return false; }
  virtual int32_t BeginRADraw(uint32_t texture, uint32_t buffer) = 0;
  virtual int32_t DrawRA(const RADrawRecord& record) = 0;
  virtual int32_t AddGChunkDraw(int32_t firstElement, int32_t elementCount) = 0;
  virtual int32_t DrawAccumulatedGChunks() { return -1; }
  virtual bool AcceptsDraws() const { return false; }
  virtual ~VRAMDataConsumer() = default;
};

class VRAMMultiDataConsumer : public VRAMDataConsumer
{
public:
  static constexpr uint32_t kAreaBytes = 65536;
  static constexpr int32_t kMaxTSegmSide = 64;
  static constexpr uint32_t kGChunkSlotElements = 1024;
  static constexpr uint32_t kGChunkSlotBytes = 8192;

  struct TSegmArea
  {
    uint32_t capacity = 16;
    int32_t texture = -1;
    int32_t format = -1;
    int32_t width = 0, height = 0;
    uint32_t segmentBytes = 0;
    uint32_t count = 0;
    struct { int32_t x, y, width, height; } entries[16] = {};
    alignas(16) uint8_t payload[kAreaBytes] = {};
  };
  struct GChunkArea
  {
    uint32_t capacity = 16;
    int32_t buffer = -1;
    uint32_t elementsPerSlot = kGChunkSlotElements;
    uint32_t slotBytes = kGChunkSlotBytes;
    uint32_t elementSize = 8;
    uint32_t count = 0;
    struct { int32_t first, count; } entries[16] = {};
    alignas(16) uint8_t payload[kAreaBytes] = {};
  };
  struct DrawRanges
  {
    uint32_t capacity = 32;
    int32_t buffer = -1; // set by the derived BeginRADraw
    uint32_t count = 0;
    struct Range { int32_t first = -1, count = 0; } entries[32];
  };

  int32_t PushTSegm(int32_t texture, int32_t x, int32_t y, int32_t width, int32_t height, int32_t format,
                    const void* texels) override;
  int32_t PushGChunk(int32_t buffer, int32_t firstElement, int32_t elementCount, const void* elements) override;
  int32_t AddGChunkDraw(int32_t firstElement, int32_t elementCount) override;

  uint8_t* GetTSegmStagingSlot(uint32_t i) { return tsegms.payload + size_t(i) * tsegms.segmentBytes; }
  uint8_t* GetGChunkStagingSlot(uint32_t i) { return gchunks.payload + size_t(i) * gchunks.slotBytes; }
  // The quality only for ETC2.
  void SetTargetTSegmFormat(int32_t format, uint32_t etc2Quality);

  // DXT1 blocks with 1-bit alpha to the PBR0 words at brightness 0..1;
  // stride 0 means width * 4.
  static void ConvertDXT1ToPBR0(uint32_t* dst, const uint64_t* blocks, int32_t width, int32_t height, float brightness,
                                uint32_t stride);

  TSegmArea tsegms;
  GChunkArea gchunks;
  DrawRanges draws;
  int32_t targetFormat = TEXTURE_NOT_SET;
  uint32_t etc2Quality = 10;

protected:
  bool StageTSegm(int32_t texture, int32_t x, int32_t y, int32_t width, int32_t height, int32_t format,
                  const void* texels);
  bool StageGChunk(int32_t buffer, int32_t first, int32_t count, const void* elements);

private:
  // One converted segment of at most 64 x 64 texels.
  alignas(16) uint8_t mScratch[kMaxTSegmSide * kMaxTSegmSide * 4] = {};
  alignas(16) uint8_t mScratch2[kMaxTSegmSide * kMaxTSegmSide * 4] = {};
};

} // namespace KERendVolume
