// The records draw capture commits into a frame: the captured draw with its streams,
// ranges and constants, and the constant snapshots shared between draws. The capture
// itself belongs to the front end; the frame only stores, empties and swaps these.
#pragma once

#include "Render/Backend/Common/FrameAssetRef.h"
#include "Render/Backend/Common/RenderTypes.h"

#include <array>
#include <cstdint>
#include <vector>

namespace ke::render {

// The frame's viewport: position and size, then the scissor box.
struct Viewport
{
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  uint8_t scissorEnabled = 0;
  int32_t scissorX = 0;
  int32_t scissorY = 0;
  int32_t scissorWidth = 0;
  int32_t scissorHeight = 0;
};

inline constexpr uint32_t kMaxDrawStreams = 4;
inline constexpr uint32_t kMaxDrawRanges = 256;

struct DrawRange
{
  uint32_t first = 0;
  uint32_t count = 0;
  uint32_t firstInstance = 0;
  uint32_t instanceCount = 0;
  uint32_t baseVertex = 0;
};

// Each attribute of a binding in the reset state: everything 0 but the normalized flag, 1.
constexpr std::array<VertexAttribute, kMaxVertexAttributes> ResetVertexAttributes() noexcept
{
  std::array<VertexAttribute, kMaxVertexAttributes> attributes{};
  for (VertexAttribute& a : attributes) a.normalized = 1;
  return attributes;
}

// A binding starts in the reset state, so a new draw is reset whole.
struct DrawStreamBinding
{
  FrameAssetRef buffer;
  uint32_t baseOffset = 0;
  uint32_t stride = 0;
  uint32_t streamWord = 0;
  uint32_t attributeCount = 0;
  uint32_t perInstance = 0;
  std::array<VertexAttribute, kMaxVertexAttributes> attributes = ResetVertexAttributes();

  // The reset state: everything 0 but each attribute's normalized flag, which is 1.
  void ResetState() noexcept { *this = DrawStreamBinding{}; }
  // The same for a binding whose attributes past attributeCount are in the reset state
  // already, as every captured or swapped binding's are: only the used ones are written.
  void ResetUsed() noexcept
  {
    const uint32_t n = attributeCount < kMaxVertexAttributes ? attributeCount : kMaxVertexAttributes;
    buffer = {};
    baseOffset = stride = streamWord = attributeCount = perInstance = 0;
    for (uint32_t i = 0; i < n; ++i) attributes[i] = {VertexSemantic::Unknown, GfxVertexComponentFormat::Unknown, 0, 1};
  }
};

struct CapturedConstantBlock
{
  FrameAssetRef buffer;
  FrameAssetRef snapshot; // low word the 1-based snapshot index, high word the store generation
  uint64_t logicalKey = 0;
  uint32_t keyDetail = 0;
  uint32_t bindingSlot = 0;
  uint32_t allocationOffset = 0;
  uint32_t size = 0;
  uint8_t newSnapshot = 0;
};

struct CapturedConstantValue
{
  uint32_t constantIndex = 0;
  uint32_t offset = 0;
  uint32_t size = 0;
};

struct CapturedTextureBinding
{
  FrameAssetRef texture;
  FrameAssetRef sampler;
  uint32_t bindingSlot = 0;
};

struct RecordedDraw
{
  FrameAssetRef pipeline;
  FrameAssetRef target;
  uint32_t renderStage = 0;
  uint8_t bakeFlag = 0;
  std::array<DrawStreamBinding, kMaxDrawStreams> vertexStreams{};
  DrawStreamBinding indexStream;
  std::vector<DrawRange> ranges; // rangeCount of them, at most kMaxDrawRanges; kept apart so records stay small
  uint32_t streamCount = 0;
  uint32_t rangeCount = 0;
  Viewport viewport;
  std::vector<CapturedConstantBlock> blocks;
  std::vector<CapturedConstantValue> values;
  std::vector<CapturedTextureBinding> textures;
  std::vector<uint8_t> payload;
  std::vector<CapturedConstantBlock> perRangeBlocks;
  uint32_t blocksPerRange = 0;
  std::vector<CapturedTextureBinding> perRangeTextures;
  uint32_t texturesPerRange = 0;
  uint64_t attachmentMask = 0; // the target's attachments the draw writes (RTAttachmentFlags)

  // Empties the draw and its lists, keeping their capacity.
  void ResetPending() noexcept;
  void Swap(RecordedDraw& other) noexcept;
  // Bytes the draw's lists keep reserved: block lists x 48, values x 12, textures x 20,
  // plus the payload's capacity.
  uint64_t RetainedBytes() const noexcept;
};

struct ConstantSnapshot
{
  uint64_t key = 0;
  uint32_t keyDetail = 0;
  uint32_t size = 0;
  uint32_t arenaOffset = 0;
};

} // namespace ke::render
