// Byte sizes of textures, texture writes and creation data. Block counts of compressed
// formats round up everywhere, so a level or a region smaller than one block still takes
// a whole block.
#include "Render/Backend/Common/FrameRecorder.h"
#include "Render/Backend/Common/ResourceDescriptions.h"
#include "Render/Backend/Common/StorageBases.h"

#include <algorithm>
#include <bit>

namespace ke::render {

namespace {
// Rounds up: 5 texels in blocks of 4 take 2 blocks. The divisor must not be zero.
uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }
// True when the product fits. Operands are taken by value, so `out` may also be one of them, and
// chains joined with && stop at the first overflow.
bool Mul(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }
bool Add(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }
// Halves per level, rounding down, but never below 1: size 5 gives 5, 2, 1, 1. Shifting a 32-bit
// value by 32 or more is undefined, hence the level test.
uint32_t LevelSize(uint32_t size, uint32_t level) { return std::max<uint32_t>(1, level < 32 ? size >> level : 0); }

bool IsLayered(TextureType t)
{
  return t == TextureType::Texture1DArray || t == TextureType::Texture2DArray || t == TextureType::TextureCube ||
         t == TextureType::TextureCubeArray;
}

// Blocks of one axis of a region at one level.
uint64_t AxisBlocks(uint32_t start, uint32_t extent, uint32_t size0, uint32_t level, uint32_t textureBlock,
                    uint32_t dataBlock)
{
  // The region is given in level 0 texels and shrinks with the level. Its start is moved down to a
  // texture block edge and its extent rounded up to whole blocks, then cut at the level's end.
  // With size 10, start 8, extent 2 and texture blocks of 4, level 0 gives 4 cut to 2: one data
  // block of 4, or two of 1.
  const uint64_t s = level < 32 ? start >> level : 0;
  const uint64_t levelSize = LevelSize(size0, level);
  const uint64_t aligned = s - s % textureBlock;
  uint64_t e = std::max<uint64_t>(1, level < 32 ? extent >> level : 0);
  e = CeilDiv(e, textureBlock) * textureBlock;
  // A shifted start can reach the level's end: size 5 and start 4 at level 1 give start 2 in a
  // level of 2. The test keeps the unsigned subtraction from wrapping, and the final max still
  // counts one block.
  e = std::min(e, levelSize > aligned ? levelSize - aligned : 0);
  return std::max<uint64_t>(1, CeilDiv(e, dataBlock));
}
} // namespace

// Bytes for writing one region to every level of the texture. The region holds begin and end pairs
// for x, y and z, with the end excluded. The result is 0 for a bad description, an empty or
// outlying region, an unknown data format or an overflow, so callers must treat 0 as refusal.
uint64_t TextureWritePayloadSize(const TextureDescription& d, const std::array<uint32_t, 6>& region,
                                 PixelFormat dataFormat) noexcept
{
  if (d.levelCount < 1 || d.levelCount > 32) return 0;
  const uint32_t type = uint32_t(d.type);
  if (type < 1 || type > 7 || d.width == 0) return 0;
  // Dimensions the type doesn't use are replaced by 1, so their stored values don't matter here.
  const uint32_t height = (d.type == TextureType::Texture1D || d.type == TextureType::Texture1DArray) ? 1 : d.height;
  const uint32_t depth = d.type == TextureType::Texture3D ? d.depth : 1;
  const uint32_t layers = IsLayered(d.type) ? d.layers : 1;
  if (height == 0 || depth == 0 || layers == 0) return 0;
  uint32_t xb = region[0], xe = region[1], yb = region[2], ye = region[3], zb = region[4], ze = region[5];
  uint64_t layerCount = 1;
  uint32_t ySize = height, zSize = depth;
  // A 1D array keeps its layers in the y pair, the other layered types in the z pair. Layers don't
  // shrink with the level, so they become a plain factor and their axis collapses to 0..1.
  if (d.type == TextureType::Texture1DArray) {
    if (yb >= ye || ye > layers) return 0;
    layerCount = ye - yb;
    yb = 0, ye = 1, ySize = 1;
  } else if (IsLayered(d.type)) {
    if (zb >= ze || ze > layers) return 0;
    layerCount = ze - zb;
    zb = 0, ze = 1, zSize = 1;
  }
  if (xb >= xe || xe > d.width || yb >= ye || ye > ySize || zb >= ze || ze > zSize) return 0;
  // The texture's blocks decide the alignment and the data's blocks decide the bytes; the two
  // formats may differ.
  const PixelBlockSize tb = PixelFormatBlockSize(d.format);
  const PixelBlockSize db = PixelFormatBlockSize(dataFormat);
  const uint64_t blockBytes = PixelFormatBlockBytes(dataFormat);
  if (blockBytes == 0) return 0;
  uint64_t total = 0;
  // A full 8x8 region over three levels at 4 bytes per texel gives (64 + 16 + 4) * 4 = 336.
  for (uint32_t l = 0; l < d.levelCount; ++l) {
    const uint64_t bx = AxisBlocks(xb, xe - xb, d.width, l, tb.width, db.width);
    const uint64_t by = AxisBlocks(yb, ye - yb, ySize, l, tb.height, db.height);
    const uint64_t bz = AxisBlocks(zb, ze - zb, zSize, l, tb.depth, db.depth);
    uint64_t bytes;
    if (!Mul(bx, by, bytes) || !Mul(bytes, bz, bytes) || !Mul(bytes, layerCount, bytes) ||
        !Mul(bytes, blockBytes, bytes) || !Add(total, bytes, total))
      return 0;
  }
  return total;
}

namespace {
// Sum over `levels` levels of the block counts times layers times block bytes of `format`.
bool LevelsSize(const TextureDescription& d, PixelFormat format, uint32_t levels, uint64_t& out)
{
  const uint32_t f = uint32_t(format);
  if (f < 1 || f > 46 || levels > 32) return false;
  const PixelBlockSize b = PixelFormatBlockSize(format);
  const uint64_t blockBytes = PixelFormatBlockBytes(format);
  // CeilDiv divides by these sizes, so a zero must be refused before the loop.
  if (b.width == 0 || b.height == 0 || b.depth == 0 || blockBytes == 0) return false;
  // On failure this may hold a partial sum; read it only after a true result.
  out = 0;
  for (uint32_t l = 0; l < levels; ++l) {
    uint64_t bytes;
    // Width, height and depth shrink with the level, layers don't. A 16x16 texture in 4x4 blocks
    // takes 16 + 4 + 1 + 1 + 1 = 23 blocks over five levels.
    if (!Mul(CeilDiv(LevelSize(d.width, l), b.width), CeilDiv(LevelSize(d.height, l), b.height), bytes) ||
        !Mul(bytes, CeilDiv(LevelSize(d.depth, l), b.depth), bytes) || !Mul(bytes, d.layers, bytes) ||
        !Mul(bytes, blockBytes, bytes) || !Add(out, bytes, out))
      return false;
  }
  return true;
}
} // namespace

// Validates the description, writes a normalised copy and computes sizes from that copy. `out` may
// be partly filled when the result is false. Initial data and chunks are not copied.
bool CheckTextureDescription(const TextureDescription& description, PixelFormat dataFormat, bool wantInitialDataSize,
                             bool generateMipmaps, TextureDescriptionCheck& out)
{
  const uint32_t type = uint32_t(description.type);
  // Every dimension must be nonzero, even one the type ignores, because this runs before unused
  // ones are set to 1.
  if (type < 1 || type > 7 || description.width == 0 || description.height == 0 || description.depth == 0 ||
      description.layers == 0)
    return false;
  TextureDescription& n = out.normalised;
  n.name = description.name;
  n.type = description.type;
  n.format = description.format;
  n.usage = description.usage;
  n.usageFlags = description.usageFlags;
  n.width = description.width;
  n.height = description.height;
  n.depth = description.depth;
  n.layers = description.layers;
  n.flags = description.flags;
  n.dataFormat = dataFormat;
  n.generateMipmaps = generateMipmaps;
  if (n.type == TextureType::Texture1D || n.type == TextureType::Texture1DArray) n.height = 1;
  if (n.type != TextureType::Texture3D) n.depth = 1;
  if (n.type == TextureType::Texture1D || n.type == TextureType::Texture2D || n.type == TextureType::Texture3D)
    n.layers = 1;
  // Cube layers count single faces, so they come in sixes, and the faces must be square.
  if ((n.type == TextureType::TextureCube || n.type == TextureType::TextureCubeArray) &&
      (n.width != n.height || n.layers % 6 != 0))
    return false;
  // Number of levels down to size 1: 256 gives 9, and 5 gives 3 (5, 2, 1).
  const uint32_t fullChain = uint32_t(std::bit_width(std::max({n.width, n.height, n.depth})));
  uint32_t initialLevels;
  // Only an unspecified or single level count asks for a generated chain. Storage then covers all
  // levels, while the caller supplies level 0 alone.
  if (generateMipmaps && description.levelCount <= 1) {
    n.usageFlags |= 3; // the chain is drawn from level 0: transfer source and destination
    n.levelCount = fullChain;
    initialLevels = 1;
  } else {
    // Clamps to 1..fullChain: 0 becomes 1, and 20 levels for size 256 become 9. Initial data must
    // then cover all of them, even with generateMipmaps set.
    n.levelCount = std::min(std::max<uint32_t>(description.levelCount, 1), fullChain);
    initialLevels = n.levelCount;
  }
  out.levelCount = n.levelCount;
  if (!LevelsSize(n, n.format, n.levelCount, out.fullSize)) return false;
  out.initialDataSize = 0;
  if (wantInitialDataSize && !LevelsSize(n, dataFormat, initialLevels, out.initialDataSize)) return false;
  return true;
}

// Accepts no data, one blob of the exact size, or chunks, but not a blob and chunks together.
// Chunks must match one fixed sequence: by level, then slice, then rows, with no gaps.
bool CheckTextureInitialData(const TextureDescription& description)
{
  const PixelFormat dataFormat =
      description.dataFormat != PixelFormat::Unknown ? description.dataFormat : description.format;
  const PixelBlockSize b = PixelFormatBlockSize(dataFormat);
  const uint64_t blockBytes = PixelFormatBlockBytes(dataFormat);
  // The chunk walk below handles flat blocks only. Zero block widths and heights are refused by
  // LevelsSize, called through CheckTextureDescription, before anything here divides by them.
  if (b.depth != 1 || blockBytes == 0) return false;
  if (description.width > 0x7FFFFFFFu || description.height > 0x7FFFFFFFu || description.depth > 0x7FFFFFFFu ||
      description.layers > 0x7FFFFFFFu)
    return false;
  TextureDescriptionCheck check;
  if (!CheckTextureDescription(description, dataFormat, true, description.generateMipmaps, check)) return false;
  if (check.initialDataSize < 1 || check.initialDataSize > 0x7FFFFFFFFFFFFFFFull) return false;
  if (description.chunks.empty())
    return description.initialData.empty() || description.initialData.size() == check.initialDataSize;
  if (!description.initialData.empty()) return false;

  const TextureDescription& n = check.normalised;
  // Must stay in step with initialLevels in CheckTextureDescription. It tests the caller's level
  // count, since the normalised one has already been raised to the full chain.
  const uint32_t levels = (description.generateMipmaps && description.levelCount <= 1) ? 1 : check.levelCount;
  size_t next = 0;
  uint64_t offset = 0;
  for (uint32_t l = 0; l < levels; ++l) {
    const uint32_t wl = LevelSize(n.width, l), hl = LevelSize(n.height, l);
    // A level of at least one block must divide evenly; a smaller one takes a whole block. With
    // blocks of 4, width 16 passes (16, 8, 4, 2, 1), while 12 fails at its second level, 6.
    if ((wl >= b.width && wl % b.width) || (hl >= b.height && hl % b.height)) return false;
    const uint64_t rowBytes = std::max<uint64_t>(1, wl / b.width) * blockBytes;
    if (rowBytes < 1 || rowBytes > kMaxCreationChunkBytes) return false;
    // At least 1, because longer rows were refused above, so the row loop always advances. Ten
    // block rows at four per chunk split into 4, 4 and 2.
    const uint64_t rowsPerChunk = kMaxCreationChunkBytes / rowBytes;
    const uint32_t slices = n.type == TextureType::Texture3D ? LevelSize(n.depth, l) : IsLayered(n.type) ? n.layers : 1;
    const uint64_t blockRows = std::max<uint64_t>(1, hl / b.height);
    for (uint32_t s = 0; s < slices; ++s) {
      for (uint64_t row = 0; row < blockRows; row += rowsPerChunk) {
        const uint64_t rows = std::min(rowsPerChunk, blockRows - row);
        if (next >= description.chunks.size()) return false;
        const TextureDataChunk& c = description.chunks[next++];
        uint32_t yb, ye, zb, ze;
        // The layer index takes the place of y. Height is 1 for this type, so each layer has a
        // single chunk.
        if (n.type == TextureType::Texture1DArray) {
          yb = s, ye = s + 1;
        } else {
          // Chunk ranges are in level 0 texels, so block rows are scaled back up. Whole blocks can
          // overshoot: height 4 in blocks of 4 at level 2 gives an end of 16, cut to 4.
          yb = uint32_t(std::min<uint64_t>((row * b.height) << l, n.height));
          ye = uint32_t(std::min<uint64_t>(((row + rows) * b.height) << l, n.height));
        }
        // Layers keep their index at every level, while 3D slices scale up like rows: slice 1 of
        // level 2 in a depth of 8 covers 4..8.
        if (IsLayered(n.type) && n.type != TextureType::Texture1DArray)
          zb = s, ze = s + 1;
        else if (n.type == TextureType::Texture3D)
          zb = uint32_t(std::min<uint64_t>(uint64_t(s) << l, n.depth)),
          ze = uint32_t(std::min<uint64_t>(uint64_t(s + 1) << l, n.depth));
        else
          zb = 0, ze = 1;
        if (c.offset != offset || c.level != l || c.xBegin != 0 || c.xEnd != n.width || c.yBegin != yb ||
            c.yEnd != ye || c.zBegin != zb || c.zEnd != ze || c.data.size() != rows * rowBytes)
          return false;
        offset += c.data.size();
      }
    }
  }
  // Refuses leftover chunks and a total that differs from the computed size.
  return next == description.chunks.size() && offset == check.initialDataSize;
}

// Follows the same rule as textures: nothing, one blob of the exact size, or chunks alone. Chunks
// must be nonempty, within the size limit and back to back, so 8 bytes in two halves need offsets
// 0 and 4.
bool CheckBufferInitialData(const BufferDescription& description)
{
  if (description.size == 0) return false;
  if (description.chunks.empty())
    return description.initialData.empty() || description.initialData.size() == description.size;
  if (!description.initialData.empty()) return false;
  uint64_t offset = 0;
  for (const BufferDataChunk& c : description.chunks) {
    if (c.data.empty() || c.data.size() > kMaxCreationChunkBytes || c.offset != offset) return false;
    offset += c.data.size();
  }
  return offset == description.size;
}

} // namespace ke::render

namespace ke::render {

// Returns 0 when the format or level count is refused or the size overflows, and also for zero
// levels. The description is used as given, without normalising, so depth and layers count for any
// type.
uint64_t TextureLevelsByteSize(const TextureDescription& description, PixelFormat format, uint32_t levelCount) noexcept
{
  uint64_t bytes = 0;
  return LevelsSize(description, format, levelCount, bytes) ? bytes : 0;
}

} // namespace ke::render
