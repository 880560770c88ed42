// Uploads and readback of the GL backend: buffer and texture writes (direct, mapped and
// from the per-frame staging buffer), mipmap generation, the fallback uniform buffer, and
// the blocking buffer and texture reads.
#include "Render/Backend/OpenGL/BackendGL.h"

#include "Core/Log/Log.h"
#include "Render/Backend/OpenGL/EnumsGL.h"
#include "Render/Backend/OpenGL/GLEntryPoints.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

namespace ke::render {

namespace {

// Moves bytes between caller memory and GL objects in both directions. Texture writes and reads
// share LevelRegion, which turns a caller's region into one box per mip level, and both convert
// texels on the CPU when GL's transfer size differs from the data format's. A staged frame calls
// BeginStagedUploads, then CopyStagedToBuffer and WriteTextureFromStaging, which work on
// mStagingCurrent, then EndStagedUploads. Buffer and texture binds go through mStateCache rather
// than straight to GL, so that the cache keeps matching the context. ReadBuffer and ReadTexture
// pass the work to the render owner thread when called from another one.
const GLEntryPointTable& gl = GLEntryPoints;

// Tells WriteTexture that its data pointer is a byte offset into the buffer bound for pixel
// unpacking, not an address. An offset of 0 is then valid although it looks like a null pointer.
constexpr uint32_t kWriteFromUnpackBuffer = 8;
// This kind and the two below are indices for mStateCache.BindBuffer, not GL enums. The GL calls
// that follow such a bind must name the matching GL target.
constexpr uint32_t kPixelUnpackKind = 6;
constexpr uint32_t kCopyReadKind = 4;
constexpr uint32_t kCopyWriteKind = 5;
// GL takes buffer sizes as signed values, so a larger unsigned size would turn negative in the
// cast.
constexpr uint64_t kMaxSize = uint64_t(std::numeric_limits<int64_t>::max());

bool IsCompressedFormat(PixelFormat f) { return uint32_t(f) >= 26 && uint32_t(f) <= 40; }
bool IsHalfFloat(PixelFormat f)
{
  return f == PixelFormat::R16f || f == PixelFormat::RGB16f || f == PixelFormat::RGBA16f;
}
bool IsLayeredType(TextureType t)
{
  return t == TextureType::Texture2DArray || t == TextureType::TextureCube || t == TextureType::TextureCubeArray;
}
// Rounds up, so a partly covered block counts as a whole one: 6 texels in blocks of 4 give (6 + 3)
// / 4 = 2. b must not be 0.
uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// One level's part of a region, in texels (layers for the layered axes), and its bytes.
struct LevelBox
{
  uint32_t x = 0, y = 0, z = 0, w = 1, h = 1, d = 1;
  uint64_t bytes = 0;
  // Bytes from one row of blocks to the next with no padding, which is why the transfers set the
  // pack and unpack alignment to 1.
  uint64_t rowBytes = 0; // one row of blocks
  uint32_t levelW = 1, levelH = 1, levelD = 1;
};

// blockBytes: the bytes of one texel or block on the side whose memory is being laid out
// (the caller's, or GL's where it differs).
bool LevelRegion(const TextureDescription& n, const TextureRegion& r, uint32_t level, uint32_t shift, PixelFormat f,
                 uint64_t blockBytes, LevelBox& out)
{
  const PixelBlockSize block = PixelFormatBlockSize(f);
  if (blockBytes == 0) return false;
  const uint32_t bw = std::max(block.width, 1u), bh = std::max(block.height, 1u);
  out.levelW = std::max(n.width >> level, 1u);
  out.levelH = std::max(n.height >> level, 1u);
  out.levelD = std::max(n.depth >> level, 1u);
  // The origin rounds down to a block edge and the extent rounds up to whole blocks, then is cut
  // at the level's edge. For a width of 20 at level 1 the size is 10; a range of 8 to 20 with
  // shift 1 and blocks of 4 gives origin 4 and extent 6 >> 0 blocks rounded to 8, cut to 10 - 4 =
  // 6. GL accepts a compressed extent that is no multiple of the block only where it ends at the
  // level's edge.
  auto axis = [](uint32_t v0, uint32_t v1, uint32_t s, uint32_t blockSize, uint32_t size, uint32_t& origin,
                 uint32_t& extent) {
    origin = std::min((v0 >> s) / blockSize * blockSize, size);
    // An empty range becomes one texel. This lets a region leave unused axes at zero, and keeps
    // small mips alive where the shift would bring the extent down to 0.
    uint32_t e = std::max(v1 > v0 ? (v1 - v0) >> s : 0u, 1u);
    e = uint32_t(CeilDiv(e, blockSize) * blockSize);
    extent = std::min(e, size - origin);
  };
  axis(r[0], r[1], shift, bw, out.levelW, out.x, out.w);
  // A 1D array keeps its layers on the y axis. Layers do not shrink from mip to mip, so they are
  // neither shifted nor clamped: a range beyond the layer count is refused. The sum is taken in 64
  // bits so that it cannot wrap.
  if (n.type == TextureType::Texture1DArray) {
    out.y = r[2];
    out.h = r[3] > r[2] ? r[3] - r[2] : 1;
    if (uint64_t(out.y) + out.h > std::max(n.layers, 1u)) return false;
  } else {
    axis(r[2], r[3], shift, bh, out.levelH, out.y, out.h);
  }
  // Array layers and cube faces sit on z under the same rule as the 1D array's layers; for other
  // types z is depth, which halves with each level.
  if (IsLayeredType(n.type)) {
    out.z = r[4];
    out.d = r[5] > r[4] ? r[5] - r[4] : 1;
    if (uint64_t(out.z) + out.d > std::max(n.layers, 1u)) return false;
  } else {
    axis(r[4], r[5], shift, 1, out.levelD, out.z, out.d);
  }
  // An axis whose origin was clamped to the level's size has extent 0, so a region that starts
  // beyond the level ends here.
  if (out.w == 0 || out.h == 0 || out.d == 0) return false;
  // Rows and columns are counted in blocks, depth in single slices. An uncompressed 16 x 8 x 2 box
  // at 4 bytes a texel has 64 bytes a row and 64 * 8 * 2 = 1024 in all.
  out.rowBytes = CeilDiv(out.w, bw) * blockBytes;
  out.bytes = out.rowBytes * CeilDiv(out.h, bh) * out.d;
  return true;
}

struct UploadFormat
{
  GLenum format = 0;
  GLenum type = 0;
};
UploadFormat UploadFormatOf(PixelFormat f)
{
  const GLFormatRow& row = GLFormatOf(f);
  // The compressed upload calls take the internal format where the others take a transfer format,
  // so a row without a transfer format falls back to it.
  return {row.format ? row.format : row.internalFormat, row.type};
}

// The bytes a run of levels of a region takes laid out with blockBytes; 0 when it has none.
uint64_t RegionLevelsBytes(const TextureDescription& n, const TextureRegion& region, uint32_t first, uint32_t count,
                           PixelFormat f, uint64_t blockBytes)
{
  uint64_t total = 0;
  // Level first + i is measured with shift i, the same pairing the upload and readback loops use,
  // so the total matches the bytes they step through. One level without a valid box makes the
  // whole result 0.
  for (uint32_t i = 0; i < count; ++i) {
    LevelBox b;
    if (!LevelRegion(n, region, first + i, i, f, blockBytes, b)) return 0;
    total += b.bytes;
  }
  return total;
}

}  // namespace

bool IsIntegerPixelFormat(PixelFormat f) noexcept
{
  const uint32_t v = uint32_t(f);
  return v == 18 || v == 19 || (v >= 41 && v <= 46);
}

// Can only switch features off; passing false leaves the current state as it is. Without sub-image
// readback, ReadTextureOnOwner takes its read-and-crop path for partial regions.
void BackendGL::DisableFeaturesForTest(bool bufferStorage, bool subImageReadback)
{
  if (bufferStorage) mCapabilities.bufferStorage = 0;
  if (subImageReadback) mSubImageReadback = false;
}

// ---------------------------------------------------------------------------------------
// Buffers

bool BackendGL::WriteBuffer(BufferBase* base, uint64_t offset, const void* data, uint64_t size, uint32_t mapFlags)
{
  // The cast gives null for a null pointer as well as for another buffer type. The backend check
  // keeps out buffers of another backend, whose GL names could mean something else here.
  auto* buffer = dynamic_cast<BufferGL*>(base);
  if (!buffer || &buffer->Backend() != this) return false;
  // The whole call is timed into the buffer name's upload entry.
  const auto start = std::chrono::steady_clock::now();
  const auto elapsedMs = [start] {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  const uint64_t total = buffer->ByteSize();
  const GLenum target = GLBufferTarget(buffer->BindingKind());
  mStateCache.BindBuffer(buffer->BindingKind(), buffer->GLName());
  // Null data asks for orphaning: glBufferData with no source gives the buffer new undefined
  // storage, while commands already queued keep the old one. Because this replaces the storage as
  // a whole, a partial range is refused.
  if (!data) {
    if (offset != 0 || size != total) {
      KE_LOG_ERROR("expected whole buffer to be orphaned");
      return false;
    }
    gl.glBufferData(target, GLsizeiptr(total), nullptr, GetBufferUsageGL(buffer->Description().usage));
    ++mFrameStats.bufferOrphans;
    UploadStatsEntry& entry = UploadStats::EntryForName(mFrameStats.bufferUploads, buffer->Name());
    entry.bufferKind = buffer->Description().type;
    ++entry.orphans;
    entry.milliseconds += elapsedMs();
    return true;
  }
  // Offsets and sizes come from callers that may be wrong: GL must never see a range
  // outside the buffer.
  if (size == 0 || offset > total || size > total - offset) {
    KE_LOG_ERROR("BackendGL::WriteBuffer: {} bytes at {} do not fit the {} bytes of {}", size, offset, total,
                 buffer->Name());
    return false;
  }
  if (mapFlags) {
    GLbitfield access = GL_MAP_WRITE_BIT;
    // The flag bits combine: 1 discards the whole buffer, 2 only the written range, and 4 skips
    // GL's wait for pending use, which leaves it to the caller not to touch bytes the GPU still
    // reads.
    if (mapFlags & 1) access |= GL_MAP_INVALIDATE_BUFFER_BIT;
    if (mapFlags & 2) access |= GL_MAP_INVALIDATE_RANGE_BIT;
    if (mapFlags & 4) access |= GL_MAP_UNSYNCHRONIZED_BIT;
    void* mapped = gl.glMapBufferRange(target, GLintptr(offset), GLsizeiptr(size), access);
    if (!mapped) return false;
    memcpy(mapped, data, size_t(size));
    // A false result from unmapping means the storage was lost while mapped, so the copied bytes
    // cannot be relied on and the write counts as failed.
    if (gl.glUnmapBuffer(target) != GL_TRUE) return false;
  } else {
    gl.glBufferSubData(target, GLintptr(offset), GLsizeiptr(size), data);
  }
  ++mFrameStats.bufferWrites;
  mFrameStats.bufferWriteBytes += size;
  ReplayStatistics::CountBufferUpload(mFrameStats, buffer->Description().type, buffer->Name(), size, elapsedMs());
  return true;
}

bool BackendGL::CopyBuffer(BufferBase* source, uint64_t sourceOffset, BufferBase* destination,
                           uint64_t destinationOffset, uint64_t size)
{
  auto* s = dynamic_cast<BufferGL*>(source);
  auto* d = dynamic_cast<BufferGL*>(destination);
  if (!s || !d) return false;
  // The copy targets have no other role in GL, so binding here leaves the vertex, index and
  // uniform bindings alone.
  mStateCache.BindBuffer(kCopyReadKind, s->GLName());
  mStateCache.BindBuffer(kCopyWriteKind, d->GLName());
  gl.glCopyBufferSubData(GL_COPY_READ_BUFFER, GL_COPY_WRITE_BUFFER, GLintptr(sourceOffset),
                         GLintptr(destinationOffset), GLsizeiptr(size));
  return true;
}

bool BackendGL::ReadBuffer(BufferBase* buffer, uint64_t offset, uint64_t size, void* destination)
{
  if (IsRenderOwnerThread()) return ReadBufferOnOwner(buffer, offset, size, destination);
  bool result = false;
  // The lambda refers to this call's locals and to the caller's destination, so it must have
  // finished before RunOnOwner returns. The answer is true only if the work was run and the read
  // itself succeeded.
  return RunOnOwner([&] { result = ReadBufferOnOwner(buffer, offset, size, destination); }) && result;
}

bool BackendGL::ReadBufferOnOwner(BufferBase* base, uint64_t offset, uint64_t size, void* destination)
{
  auto* buffer = dynamic_cast<BufferGL*>(base);
  // Size 0 is refused because GL cannot map an empty range. The last two tests are ordered so that
  // the subtraction cannot wrap.
  if (!buffer || &buffer->Backend() != this || !destination || size == 0 || offset > buffer->ByteSize() ||
      size > buffer->ByteSize() - offset)
    return false;
  mStateCache.BindBuffer(buffer->BindingKind(), buffer->GLName());
  const GLenum target = GLBufferTarget(buffer->BindingKind());
  // Mapping for reading without the unsynchronized bit makes GL finish earlier writes to the
  // buffer first, so this can stall until the GPU catches up.
  const void* mapped = gl.glMapBufferRange(target, GLintptr(offset), GLsizeiptr(size), GL_MAP_READ_BIT);
  if (!mapped) {
    KE_LOG_ERROR("Failed to map buffer for reading");
    return false;
  }
  memcpy(destination, mapped, size_t(size));
  gl.glUnmapBuffer(target);
  return true;
}

// ---------------------------------------------------------------------------------------
// Textures

bool BackendGL::WriteTexture(TextureBase* base, const TextureRegion& region, int32_t firstLevel, uint32_t levelCount,
                             PixelFormat dataFormat, const void* data, uint32_t writeFlags)
{
  auto* texture = dynamic_cast<TextureGL*>(base);
  if (!texture || &texture->Backend() != this) return false;
  const TextureDescription& n = texture->Description();
  const bool staged = (writeFlags & kWriteFromUnpackBuffer) != 0;
  const bool compressed = IsCompressedFormat(dataFormat);
  if (dataFormat == PixelFormat::Unknown) return false;
  // Without an unpack buffer a null source would be read as client memory.
  if (!staged && !data) {
    KE_LOG_ERROR("BackendGL::WriteTexture: no data for {}", texture->Name());
    return false;
  }
  // Staged data must have the texture's own format, except that 32-bit floats may go into the
  // 16-bit float format with the same channels; GL narrows those during the upload.
  if (staged && dataFormat != n.format) {
    const bool widened = (dataFormat == PixelFormat::R32f && n.format == PixelFormat::R16f) ||
                         (dataFormat == PixelFormat::RGB32f && n.format == PixelFormat::RGB16f) ||
                         (dataFormat == PixelFormat::RGBA32f && n.format == PixelFormat::RGBA16f);
    if (!widened) return false;
  }
  // GL cannot compress or expand through these calls, so block data goes only to block textures
  // and plain texels only to plain ones.
  if (compressed != IsCompressedFormat(n.format)) return false;
  const UploadFormat upload = UploadFormatOf(dataFormat);
  const uint64_t dataBlockBytes = PixelFormatBlockBytes(dataFormat);
  const uint64_t glBlockBytes = GLTransferBlockBytes(dataFormat);
  // An unpack buffer cannot be widened in place: WriteTextureFromStaging repacks on the CPU.
  if (staged && glBlockBytes != dataBlockBytes) return false;
  const int32_t typeIndex = TextureTypeIndex(*texture);
  if (typeIndex < 0) return false;
  const GLenum target = GLTextureTarget(uint32_t(typeIndex));
  // The first level is clamped into the texture and the count cut to the levels left: with 5
  // levels, first 3 and a count of 4 writes levels 3 and 4.
  const uint32_t first = uint32_t(std::clamp<int32_t>(firstLevel, 0, int32_t(n.levelCount) - 1));
  const uint32_t count = std::min(levelCount, n.levelCount - first);
  const auto* src = static_cast<const uint8_t*>(data);
  std::vector<uint8_t> widened;
  // GL wants another texel size than the caller's data has, so all levels are converted at once
  // into a temporary that lives until the upload calls return. From here on src walks GL-sized
  // texels, which is why the loop below measures its boxes with glBlockBytes.
  if (glBlockBytes != dataBlockBytes) {
    const uint64_t bytes = RegionLevelsBytes(n, region, first, count, dataFormat, dataBlockBytes);
    if (bytes == 0 || bytes > uint64_t(std::numeric_limits<GLsizei>::max())) return false;
    const uint64_t texels = bytes / dataBlockBytes;
    widened.resize(size_t(texels * glBlockBytes));
    WidenTexelsForGL(dataFormat, src, texels, widened.data());
    src = widened.data();
  }
  mStateCache.BindTexture(uint32_t(typeIndex), texture->GLName());
  // The default alignment of 4 would make GL skip padding that the data does not have: a row of 5
  // one-byte texels would be read as 8 bytes.
  mStateCache.SetUnpackAlignment(1);
  // For a staged write data is not an address but a number, advanced by plain integer addition and
  // turned back into a pointer only for the GL call.
  uintptr_t offset = reinterpret_cast<uintptr_t>(data);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t level = first + i;
    LevelBox b;
    if (!LevelRegion(n, region, level, i, dataFormat, glBlockBytes, b) ||
        b.bytes > uint64_t(std::numeric_limits<GLsizei>::max()))
      return false;
    const void* p = staged ? reinterpret_cast<const void*>(offset) : src;
    const GLint L = GLint(level);
    const GLsizei bytes = GLsizei(b.bytes);
    switch (n.type) {
      case TextureType::Texture1D:
        if (compressed)
          gl.glCompressedTexSubImage1D(target, L, GLint(b.x), GLsizei(b.w), upload.format, bytes, p);
        else
          glTexSubImage1D(target, L, GLint(b.x), GLsizei(b.w), upload.format, upload.type, p);
        break;
      // For the 1D array, b.y and b.h hold the first layer and the layer count, which is how GL's
      // 2D call addresses such a texture.
      case TextureType::Texture1DArray:
      case TextureType::Texture2D:
        if (compressed)
          gl.glCompressedTexSubImage2D(target, L, GLint(b.x), GLint(b.y), GLsizei(b.w), GLsizei(b.h), upload.format,
                                       bytes, p);
        else
          glTexSubImage2D(target, L, GLint(b.x), GLint(b.y), GLsizei(b.w), GLsizei(b.h), upload.format, upload.type,
                          p);
        break;
      case TextureType::Texture2DArray:
      case TextureType::Texture3D:
      case TextureType::TextureCubeArray:
        if (compressed)
          gl.glCompressedTexSubImage3D(target, L, GLint(b.x), GLint(b.y), GLint(b.z), GLsizei(b.w), GLsizei(b.h),
                                       GLsizei(b.d), upload.format, bytes, p);
        else
          gl.glTexSubImage3D(target, L, GLint(b.x), GLint(b.y), GLint(b.z), GLsizei(b.w), GLsizei(b.h),
                             GLsizei(b.d), upload.format, upload.type, p);
        break;
      // A cube map is uploaded through one 2D target per face, and the face targets have
      // consecutive values. With b.z = 2 and b.d = 3 the loop writes +Y, -Y and +Z, each taking a
      // third of the level's bytes.
      case TextureType::TextureCube: {
        const uint64_t face = b.bytes / b.d;
        for (uint32_t f = 0; f < b.d; ++f) {
          const void* fp = staged ? reinterpret_cast<const void*>(offset + f * face) : (src ? src + f * face : nullptr);
          const GLenum faceTarget = GL_TEXTURE_CUBE_MAP_POSITIVE_X + b.z + f;
          if (compressed)
            gl.glCompressedTexSubImage2D(faceTarget, L, GLint(b.x), GLint(b.y), GLsizei(b.w), GLsizei(b.h),
                                         upload.format, GLsizei(face), fp);
          else
            glTexSubImage2D(faceTarget, L, GLint(b.x), GLint(b.y), GLsizei(b.w), GLsizei(b.h), upload.format,
                            upload.type, fp);
        }
        break;
      }
      default: return false;
    }
    // The next level starts straight after this one, in GL's texel size.
    if (staged) offset += b.bytes;
    else if (src) src += b.bytes;
  }
  LevelBox whole;
  if (LevelRegion(n, region, 0, 0, dataFormat, dataBlockBytes, whole)) {
    ++mFrameStats.textureWrites;
    mFrameStats.textureWriteBytes += uint64_t(count) * whole.bytes;
    ReplayStatistics::CountTextureUpload(mFrameStats, texture->Name(), uint64_t(count) * whole.bytes);
  }
  return true;
}

bool BackendGL::GenerateMipmaps(TextureBase* base)
{
  auto* texture = dynamic_cast<TextureGL*>(base);
  const int32_t typeIndex = texture ? TextureTypeIndex(*texture) : -1;
  // A null texture, or one whose type has no index, counts as nothing to do and not as an error.
  if (typeIndex < 0) return true;
  mStateCache.BindTexture(uint32_t(typeIndex), texture->GLName());
  gl.glGenerateMipmap(GLTextureTarget(uint32_t(typeIndex)));
  return true;
}

bool BackendGL::ReadTexture(TextureBase* texture, const TextureRegion& region, int32_t firstLevel,
                            uint32_t levelCount, PixelFormat dataFormat, void* destination, uint64_t destinationSize)
{
  if (IsRenderOwnerThread())
    return ReadTextureOnOwner(texture, region, firstLevel, levelCount, dataFormat, destination, destinationSize);
  bool result = false;
  return RunOnOwner([&] {
           result = ReadTextureOnOwner(texture, region, firstLevel, levelCount, dataFormat, destination,
                                       destinationSize);
         }) &&
         result;
}

bool BackendGL::ReadTextureOnOwner(TextureBase* base, const TextureRegion& region, int32_t firstLevel,
                                   uint32_t levelCount, PixelFormat dataFormat, void* destination,
                                   uint64_t destinationSize)
{
  auto* texture = dynamic_cast<TextureGL*>(base);
  if (!texture || &texture->Backend() != this || !destination || dataFormat == PixelFormat::Unknown) return false;
  // Half floats are turned away before any GL work; the caller has to ask for the 32-bit format
  // and gets the values widened by GL.
  if (IsHalfFloat(dataFormat)) {
    KE_LOG_ERROR("Half-float CPU readback is unsupported; request the corresponding 32-bit float format");
    return false;
  }
  const TextureDescription& n = texture->Description();
  const bool compressed = IsCompressedFormat(dataFormat);
  if (compressed != IsCompressedFormat(n.format)) return false;
  const int32_t typeIndex = TextureTypeIndex(*texture);
  if (typeIndex < 0) return false;
  const uint32_t first = uint32_t(std::clamp<int32_t>(firstLevel, 0, int32_t(n.levelCount) - 1));
  const uint32_t count = std::min(levelCount, n.levelCount - first);
  // Boxes in GL's layout; the caller's bytes are its texel count in the data format.
  const uint64_t dataBlockBytes = PixelFormatBlockBytes(dataFormat);
  const uint64_t glBlockBytes = GLTransferBlockBytes(dataFormat);
  // The boxes are worked out before the first read, so a bad region or a short destination fails
  // with the caller's memory untouched.
  std::vector<LevelBox> boxes(count);
  uint64_t total = 0, glTotal = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (!LevelRegion(n, region, first + i, i, dataFormat, glBlockBytes, boxes[i]) || dataBlockBytes == 0)
      return false;
    glTotal += boxes[i].bytes;
    // Turns GL's byte count into the caller's by way of the texel count: 1024 bytes at 4 per texel
    // are 256 texels, or 512 bytes if the data format uses 2.
    total += boxes[i].bytes / glBlockBytes * dataBlockBytes;
  }
  if (destinationSize < total) {
    KE_LOG_ERROR("BackendGL::ReadTexture: {} bytes of destination for {} bytes of {}", destinationSize, total,
                 texture->Name());
    return false;
  }
  const bool layeredType = n.type == TextureType::Texture1DArray || IsLayeredType(n.type);
  const uint32_t layers = std::max(n.layers, 1u);
  // True when the region starts at zero and reaches the texture's full size on each axis, layers
  // taking the place of height or depth in array types. Such a read can use the plain whole-image
  // calls, which need no sub-image support.
  const bool whole = region[0] == 0 && region[2] == 0 && region[4] == 0 && region[1] >= n.width &&
                     (n.type == TextureType::Texture1DArray ? region[3] >= layers : region[3] >= n.height) &&
                     (IsLayeredType(n.type) ? region[5] >= layers : region[5] >= n.depth);
  (void)layeredType;
  const GLenum target = GLTextureTarget(uint32_t(typeIndex));
  const UploadFormat format = UploadFormatOf(dataFormat);
  mStateCache.BindTexture(uint32_t(typeIndex), texture->GLName());
  mStateCache.SetPackAlignment(1);
  // GL writes texels of another width into a staging copy that is narrowed afterwards.
  std::vector<uint8_t> staging;
  if (glBlockBytes != dataBlockBytes) staging.resize(size_t(glTotal));
  // Points at the caller's memory when the texel sizes agree, otherwise at the staging copy. In
  // both cases dst can therefore advance by GL's byte counts.
  auto* dst = staging.empty() ? static_cast<uint8_t*>(destination) : staging.data();
  std::vector<uint8_t> full;
  for (uint32_t i = 0; i < count; ++i) {
    const LevelBox& b = boxes[i];
    const GLint L = GLint(first + i);
    // A level's whole image in the data format: every layer or slice.
    auto readWhole = [&](uint8_t* out, uint64_t faceBytes) {
      // GL returns a cube map one face at a time, so the faces are placed faceBytes apart, in the
      // order that LevelRegion numbers them on z.
      if (n.type == TextureType::TextureCube) {
        for (uint32_t f = 0; f < layers; ++f) {
          const GLenum faceTarget = GL_TEXTURE_CUBE_MAP_POSITIVE_X + f;
          if (compressed)
            gl.glGetCompressedTexImage(faceTarget, L, out + f * faceBytes);
          else
            glGetTexImage(faceTarget, L, format.format, format.type, out + f * faceBytes);
        }
      } else if (compressed) {
        gl.glGetCompressedTexImage(target, L, out);
      } else {
        glGetTexImage(target, L, format.format, format.type, out);
      }
    };
    const bool levelWhole = whole && b.x == 0 && b.y == 0 && b.z == 0;
    if (levelWhole) {
      readWhole(dst, b.bytes / b.d);
    } else if (mSubImageReadback) {
      // These calls take the texture's name instead of a bound target and treat cube faces as z
      // slices, so a face range needs no loop. They are also given the box's size, which bounds
      // what GL may write.
      if (compressed)
        gl.glGetCompressedTextureSubImage(texture->GLName(), L, GLint(b.x), GLint(b.y), GLint(b.z), GLsizei(b.w),
                                          GLsizei(b.h), GLsizei(b.d), GLsizei(b.bytes), dst);
      else
        gl.glGetTextureSubImage(texture->GLName(), L, GLint(b.x), GLint(b.y), GLint(b.z), GLsizei(b.w),
                                GLsizei(b.h), GLsizei(b.d), format.format, format.type, GLsizei(b.bytes), dst);
    } else {
      // No sub-image read before GL 4.5: read the whole level and crop.
      TextureRegion all = {0, n.width, 0, n.type == TextureType::Texture1DArray ? layers : n.height, 0,
                           IsLayeredType(n.type) ? layers : n.depth};
      LevelBox level;
      if (!LevelRegion(n, all, first + i, first + i, dataFormat, glBlockBytes, level)) return false;
      // LevelRegion shifted the full extent by the level itself: the box is the whole level.
      full.assign(size_t(level.bytes), 0);
      readWhole(full.data(), level.bytes / level.d);
      const PixelBlockSize block = PixelFormatBlockSize(dataFormat);
      const uint32_t bh = std::max(block.height, 1u), bw = std::max(block.width, 1u);
      const uint64_t blockBytes = glBlockBytes;
      const uint64_t levelRows = CeilDiv(level.h, bh);
      const uint64_t rows = CeilDiv(b.h, bh);
      const uint64_t xBytes = uint64_t(b.x / bw) * blockBytes;
      uint8_t* out = dst;
      for (uint32_t z = 0; z < b.d; ++z) {
        for (uint64_t r = 0; r < rows; ++r) {
          // Skips whole slices, then rows of blocks, then blocks within the row. With 8 rows a
          // slice, 32 bytes a row, slice 1, row 2 and an x offset of 8 bytes, the copy starts at
          // (1 * 8 + 2) * 32 + 8 = 328.
          const uint64_t from = (uint64_t(b.z + z) * levelRows + b.y / bh + r) * level.rowBytes + xBytes;
          memcpy(out, full.data() + from, size_t(b.rowBytes));
          out += b.rowBytes;
        }
      }
    }
    dst += b.bytes;
  }
  // One pass converts all levels together, since they lie in the staging copy without gaps.
  if (!staging.empty())
    NarrowTexelsFromGL(dataFormat, staging.data(), glTotal / glBlockBytes, static_cast<uint8_t*>(destination));
  return true;
}

// ---------------------------------------------------------------------------------------
// Staging

bool BackendGL::BeginStagedUploads(const void* data, uint64_t size)
{
  // Closing the previous set first means that any early return below leaves no staging buffer
  // current, and the staged calls then refuse to work.
  EndStagedUploads();
  if (!IsUploadStagingOn() || !data || size == 0 || size > kMaxSize) return false;
  uint32_t& buffer = mStagingBuffers[mStagingIndex];
  // Four buffers are used in turn (0, 1, 2, 3, 0), so a new upload does not go straight back to a
  // buffer that the GPU may still be reading.
  mStagingIndex = (mStagingIndex + 1) & 3;
  const bool fresh = buffer == 0;
  if (fresh) {
    gl.glGenBuffers(1, &buffer);
    if (!buffer) return false;
  }
  mStateCache.BindBuffer(kCopyReadKind, buffer);
  // A generated name becomes a buffer object only once it is bound, so the label has to follow the
  // bind. Its length is held below mMaxLabelLength, because GL rejects a longer label; 14 is the
  // length of the text.
  if (fresh && Options().debugOutputLevel > 0 && gl.glObjectLabel)
    gl.glObjectLabel(GL_BUFFER, buffer, GLsizei(std::min(std::max(mMaxLabelLength - 1, 0), 14)), "Upload Staging");
  // GL copies the data during this call, so the caller may reuse its memory afterwards.
  gl.glBufferData(GL_COPY_READ_BUFFER, GLsizeiptr(size), data, GL_STREAM_DRAW);
  mStagingCurrent = buffer;
  mStagingSize = size;
  ++mFrameStats.stagedFrames;
  mFrameStats.stagedBytes += size;
  if (!mStagingLogged) {
    mStagingLogged = true;
    KE_LOG_INFO("RenderUploadStaging: first staged frame ({} bytes; buffer writes are GPU copies, texture writes "
                "read the pixel unpack buffer)",
                size);
  }
  return true;
}

void BackendGL::EndStagedUploads()
{
  if (!mStagingCurrent) return;
  // A staging buffer left bound for unpacking would make the next client-memory texture upload
  // read its pointer as an offset.
  mStateCache.BindBuffer(kPixelUnpackKind, 0);
  mStagingCurrent = 0;
  mStagingSize = 0;
}

bool BackendGL::CopyStagedToBuffer(BufferBase* base, uint64_t dstOffset, uint64_t srcOffset, uint64_t size)
{
  auto* buffer = dynamic_cast<BufferGL*>(base);
  // Both ranges are checked against their own buffers, each offset before the subtraction that
  // uses it.
  if (!mStagingCurrent || !buffer || &buffer->Backend() != this || size == 0 || srcOffset > mStagingSize ||
      size > mStagingSize - srcOffset || dstOffset > buffer->ByteSize() || size > buffer->ByteSize() - dstOffset)
    return false;
  mStateCache.BindBuffer(kCopyReadKind, mStagingCurrent);
  mStateCache.BindBuffer(kCopyWriteKind, buffer->GLName());
  gl.glCopyBufferSubData(GL_COPY_READ_BUFFER, GL_COPY_WRITE_BUFFER, GLintptr(srcOffset), GLintptr(dstOffset),
                         GLsizeiptr(size));
  ++mFrameStats.stagedCopies;
  ++mFrameStats.bufferWrites;
  mFrameStats.bufferWriteBytes += size;
  ReplayStatistics::CountBufferUpload(mFrameStats, buffer->Description().type, buffer->Name(), size, 0.0, size);
  return true;
}

bool BackendGL::WriteTextureFromStaging(TextureBase* texture, const TextureRegion& region, int32_t firstLevel,
                                        uint32_t levelCount, PixelFormat dataFormat, uint64_t srcOffset,
                                        uint64_t size)
{
  // The offset must be a multiple of 8 because GL requires an unpack offset to be divisible by the
  // size of the component type, and 8 covers components of 1, 2, 4 and 8 bytes.
  if (!mStagingCurrent || !dynamic_cast<TextureGL*>(texture) || &texture->Backend() != this ||
      dataFormat == PixelFormat::Unknown || size == 0 || srcOffset > mStagingSize || size > mStagingSize - srcOffset ||
      srcOffset % 8 != 0)
    return false;
  bool ok = false;
  if (GLTransferBlockBytes(dataFormat) != PixelFormatBlockBytes(dataFormat)) {
    ok = WriteRepackedFromStaging(*static_cast<TextureGL*>(texture), region, firstLevel, levelCount, dataFormat,
                                  srcOffset, size);
  } else {
    mStateCache.BindBuffer(kPixelUnpackKind, mStagingCurrent);
    ok = WriteTexture(texture, region, firstLevel, levelCount, dataFormat,
                      reinterpret_cast<const void*>(uintptr_t(srcOffset)), kWriteFromUnpackBuffer);
    // Unbound on failure too, so the unpack buffer stays bound only for the length of this write.
    mStateCache.BindBuffer(kPixelUnpackKind, 0);
  }
  if (ok) ++mFrameStats.stagedTextureWrites;
  return ok;
}

// GL cannot widen texels inside a buffer: the staged bytes come back to the CPU, are checked
// against what the region needs and go up as a client-memory write.
bool BackendGL::WriteRepackedFromStaging(TextureGL& texture, const TextureRegion& region, int32_t firstLevel,
                                         uint32_t levelCount, PixelFormat dataFormat, uint64_t srcOffset,
                                         uint64_t size)
{
  const TextureDescription& n = texture.Description();
  if (dataFormat != n.format || n.levelCount == 0) return false;
  const uint32_t first = uint32_t(std::clamp<int32_t>(firstLevel, 0, int32_t(n.levelCount) - 1));
  const uint32_t count = std::min(levelCount, n.levelCount - first);
  const uint64_t needed = RegionLevelsBytes(n, region, first, count, dataFormat, PixelFormatBlockBytes(dataFormat));
  if (needed == 0 || needed > size) return false;
  mStateCache.BindBuffer(kCopyReadKind, mStagingCurrent);
  const void* mapped = gl.glMapBufferRange(GL_COPY_READ_BUFFER, GLintptr(srcOffset), GLsizeiptr(needed),
                                           GL_MAP_READ_BIT);
  if (!mapped) return false;
  const auto* begin = static_cast<const uint8_t*>(mapped);
  // The bytes are copied out because the mapped pointer is no longer valid after the unmap, and
  // the buffer must be unmapped before GL may use it again.
  std::vector<uint8_t> bytes(begin, begin + needed);
  gl.glUnmapBuffer(GL_COPY_READ_BUFFER);
  mStateCache.BindBuffer(kPixelUnpackKind, 0);
  // With no flags set, WriteTexture sees client memory in the data format and does the widening
  // itself.
  return WriteTexture(&texture, region, firstLevel, levelCount, dataFormat, bytes.data(), 0);
}

// Keeps a zero-filled uniform buffer of at least minSize bytes bound at the last uniform binding
// index. It grows by doubling and does not shrink: a first request for 40000 goes from 16384 over
// 32768 to 65536.
bool BackendGL::EnsureFallbackUniformBuffer(uint64_t minSize)
{
  const int32_t binding = mMaxUniformBufferBindings - 1;
  if (binding < 0) return false;
  uint64_t wanted = std::max<uint64_t>(16384, mFallbackUniformSize);
  while (wanted < minSize) wanted *= 2;
  // Since the search starts at the current size, an equal result means the buffer is already large
  // enough. It is still bound again, as the binding point may have been given to another buffer in
  // the meantime.
  if (mFallbackUniformBuffer && wanted == mFallbackUniformSize) {
    mStateCache.BindBufferRange(0, uint32_t(binding), mFallbackUniformBuffer, 0, mFallbackUniformSize);
    return true;
  }
  if (!mFallbackUniformBuffer) {
    gl.glGenBuffers(1, &mFallbackUniformBuffer);
    if (!mFallbackUniformBuffer) return false;
  }
  std::vector<uint8_t> zeros(size_t(wanted), 0);
  mStateCache.BindBuffer(0, mFallbackUniformBuffer);
  gl.glBufferData(GL_UNIFORM_BUFFER, GLsizeiptr(wanted), zeros.data(), GL_STATIC_DRAW);
  mFallbackUniformSize = wanted;
  mStateCache.BindBufferRange(0, uint32_t(binding), mFallbackUniformBuffer, 0, wanted);
  return true;
}

}  // namespace ke::render
