// The consumer through which the voxel renderer hands one voxel object's
// render data to the GPU: tsegms into the object's tsegm textures, gchunks
// into its geometry vertex buffer, staged by the base and flushed here. A
// failed upload suspends the object's voxel draws (one log line) until its
// VRAM is allocated again or the scene reloads. It is also the renderer's
// load-phase Uploader. Its draw half turns the draw phase's R-atoms into
// recorded draws of instanced quads, batching the gchunk ranges of R-atoms
// that share a material (VramDataLoaderDraw.cpp). Lives for one call of its
// creator; the destructor completes what is staged.
#pragma once

#include "VPuzzleObject.h"

#include "Render/Backend/Common/DrawCapture.h"
#include "Render/Backend/Common/RecordedDraw.h"
#include "kmRendScene/kmRendKEVV.h"
#include "kmRendScene/kmRendVramConsumer.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace ke::render {
class Material;
class VertexBuffer;
} // namespace ke::render

namespace ke::studio {

class VPuzzleObject::VRAMDataLoader : public KERendVolume::VRAMMultiDataConsumer,
                                      public KERendVolume::Uploader,
                                      public KERendVolume::Drawer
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
  int32_t BeginRADraw(uint32_t texture, uint32_t buffer) override;
  int32_t DrawRA(const KERendVolume::RADrawRecord& record) override;
  // `transform` is 16 floats or null; the colours 27 words each or null.
  int32_t DrawRA(const int32_t position[3], uint32_t level, const float* transform, const uint32_t* mulColours,
                 const uint32_t* addColours, uint8_t drawFlag);
  int32_t AddGChunkDraw(int32_t first, int32_t count) override;
  int32_t DrawAccumulatedGChunks() override;
  bool AcceptsDraws() const override { return true; }
  int32_t FlushAtomBatch();
  void SelectRALights(int32_t x, int32_t y, int32_t z, int32_t level);
  void SetRAMaterialProperties(const RenderVoxelAtomState& state);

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

  // The renderer's legacy single-list draw: the same R-atom calls.
  void Bind(uint32_t texture, uint32_t bufferSlot) override { BeginRADraw(texture, bufferSlot); }
  void SetRAtomConstants(const float position[3], int32_t sdp, const float* transform, const void*,
                         const void* colourA, const void* colourB, uint32_t entityFlagBit) override;
  void DrawRange(uint32_t first, uint32_t count) override { AddGChunkDraw(int32_t(first), int32_t(count)); }

  // A constant binding plan of the front end for one material, vertex buffer and
  // name table.
  struct ConstantPlanCacheEntry
  {
    render::ObjectConstantBatch plan;
    bool valid = false;
    const render::Material* material = nullptr;
    const render::VertexBuffer* vertexBuffer = nullptr;
    const std::string* names = nullptr;
  };

  VPuzzleObject& owner;
  bool failed = false;
  std::vector<render::DrawRange> batchRanges;
  std::vector<render::RangeConstantSet> batchConstants;
  render::Material* batchMaterial = nullptr;
  render::RangeConstantSet currentConstants;
  bool raBatched = false;
  bool atomBatching = true;
  uint64_t atomBatchRanges = 256;
  bool atomDirectConstants = true;
  bool atomDirectConstantsCheck = false;
  bool atomBulkConstants = true;
  int32_t cachedTextureIndex = -1;
  uint8_t cachedTextureBinding[32] = {};
  uint32_t lightIndices[16] = {}; // 16-bit indices, two to a word, low half first
  uint32_t lightCount = 0;
  uint32_t drawRACalls = 0;
  uint32_t drawAccumulatedCalls = 0;
  std::array<ConstantPlanCacheEntry, 4> planCache;
  uint32_t nextPlanEntry = 0;
  render::DirectValueMapCache directMaps;
  // Plans built and reused (the benchmarks and tests read them).
  uint32_t plansBuilt = 0;

private:
  // The staged pairs drawn without completing uploads first (the uploads call it).
  int32_t DrawStagedPairs();
  bool BuildDirectConstants(const RenderVoxelAtomState& state, render::DirectConstantValues& out);
  void RefreshTextureBinding(int32_t textureIndex);

  render::DirectConstantValue mDirect[8];
  int32_t mLoHi[4] = {};
  uint32_t mColourPair[2] = {};
  int32_t mLightCountWord = 0;
  bool mCompleting = false;
  int32_t FlushTSegmsNow();
  int32_t FlushGChunksNow();
};

// The eight shader inputs of an R-atom, in the order the shaders and the direct
// constant sets name them.
extern const std::string kRAInputNames[8];

} // namespace ke::studio
