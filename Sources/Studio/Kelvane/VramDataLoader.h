// The consumer through which the voxel renderer hands one voxel object's
// render data to the GPU: tsegms into the object's tsegm textures, gchunks
// into its geometry vertex buffer, staged by the base and flushed here. A
// failed upload suspends the object's voxel draws (one log line) until its
// VRAM is allocated again or the scene reloads. It is also the renderer's
// load-phase Uploader. Lives for one call of its creator; the destructor
// completes what is staged.
#pragma once

#include "VPuzzleObject.h"

#include "kmRendScene/kmRendKEVV.h"
#include "kmRendScene/kmRendVramConsumer.h"

#include <cstdint>

namespace ke::studio {

class VPuzzleObject::VRAMDataLoader : public KERendVolume::VRAMMultiDataConsumer, public KERendVolume::Uploader
{
public:
  explicit VRAMDataLoader(VPuzzleObject& owner);
  ~VRAMDataLoader() override;
  VRAMDataLoader(const VRAMDataLoader&) = delete;
  VRAMDataLoader& operator=(const VRAMDataLoader&) = delete;

  // Flushes what is staged and applies the suspension; true while voxel
  // drawing may go on.
  bool CompleteUploads();

  int32_t PushTSegm(int32_t texture, int32_t x, int32_t y, int32_t width, int32_t height, int32_t format,
                    const void* texels) override;
  int32_t FlushTSegms() override;
  bool AcceptsTSegms() const override { return true; }
  int32_t PushGChunk(int32_t buffer, int32_t first, int32_t count, const void* elements) override;
  int32_t FlushGChunks() override;
  bool AcceptsGChunks() const override { return true; }
  // The draw half joins with the voxel object's pass rendering.
  int32_t BeginRADraw(uint32_t, uint32_t buffer) override
  {
    draws.buffer = int32_t(buffer);
    return 0;
  }
  int32_t DrawRA(const KERendVolume::RADrawRecord&) override { return 0; }
  int32_t DrawAccumulatedGChunks() override
  {
    draws.count = 0;
    return 0;
  }
  bool AcceptsDraws() const override { return true; }

  int32_t PushTSegmToTargetRenderer(uint32_t texture, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                                    int32_t format, const void* texels);
  int32_t PushGChunkToTargetRenderer(uint32_t buffer, int32_t first, int32_t count, const void* elements);

  // The renderer's load phase.
  int32_t UploadTSegm(uint32_t texture, int32_t x, int32_t y, int32_t width, int32_t height, uint32_t format,
                      const void* samples) override
  {
    return PushTSegm(int32_t(texture), x, y, width, height, int32_t(format), samples);
  }
  int32_t UploadGElms(uint32_t buffer, uint32_t first, uint32_t count, const void* gelms, void*, uint32_t) override
  {
    return PushGChunk(int32_t(buffer), int32_t(first), int32_t(count), gelms);
  }

  VPuzzleObject& owner;
  bool failed = false;
};

} // namespace ke::studio
