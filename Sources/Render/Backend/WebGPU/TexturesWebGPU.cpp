// Texture uploads: colour and compressed levels by queue writes (3-byte and
// luminance-alpha pixels widened to the 4-byte layout they are stored in), depth levels as
// floats drawn from a staging texture with the depth blit, stencil bytes by queue writes
// into the stencil aspect. The synchronous read answers zeros.
#include "Core/Image/PixelFormatInfo.h"
#include "Core/Log/Log.h"
#include "Render/Backend/WebGPU/BackendWebGPU.h"
#include "Render/Backend/WebGPU/WgpuTable.h"

#include <algorithm>
#include <cstring>

namespace ke::render {

using namespace wgpu;

namespace {

// Size of a format's smallest addressable unit. Plain formats keep 1x1, so code below can work in
// blocks for every format, and zero bytes marks a format that cannot be measured; callers test for
// that before copying.
struct BlockInfo
{
  uint32_t width = 1, height = 1, bytes = 0;
};

BlockInfo BlockOf(PixelFormat format)
{
  const pixelformat::PixelFormatDescriptor& d = pixelformat::GetPixelFormatDescriptor(format);
  // In this range bytesPerElement alone is taken as the size of a whole block. Outside it the size
  // is per texel, bytesPerElement times elementCount, so four one-byte elements give 4. The bounds
  // depend on the numeric order of PixelFormat and must follow the enum if formats are inserted or
  // moved.
  const bool compressed = uint32_t(format) >= 26 && uint32_t(format) <= 40;
  BlockInfo b;
  b.width = std::max<uint32_t>(d.blockWidth, 1);
  b.height = std::max<uint32_t>(d.blockHeight, 1);
  b.bytes = compressed ? d.bytesPerElement : uint32_t(d.bytesPerElement) * d.elementCount;
  return b;
}

bool IsLayered(TextureType t)
{
  return t == TextureType::Texture1DArray || t == TextureType::Texture2DArray || t == TextureType::TextureCube ||
         t == TextureType::TextureCubeArray;
}

// Names the 4-byte format a narrower source is stored as, or Unknown when there is no widening.
// Channel order is kept (BGR888 goes to BGRA8888), which is why the upload loop can copy three
// bytes straight across without swapping.
PixelFormat Widened(PixelFormat f)
{
  switch (f) {
  case PixelFormat::RGB888:
  case PixelFormat::LA88: return PixelFormat::RGBA8888;
  case PixelFormat::BGR888: return PixelFormat::BGRA8888;
  case PixelFormat::SRGB888: return PixelFormat::SRGB888A8;
  default: return PixelFormat::Unknown;
  }
}

bool IsDepthWGPU(uint32_t f)
{
  return f == TextureFormat::Depth16Unorm || f == TextureFormat::Depth24Plus || f == TextureFormat::Depth24PlusStencil8 ||
         f == TextureFormat::Depth32Float || f == TextureFormat::Depth32FloatStencil8;
}

uint32_t RoundDown(uint32_t v, uint32_t m) { return v / m * m; }
// The sum is done in 64 bits because v + m - 1 could wrap in 32. With m = 4, 5 becomes 8 and 8
// stays 8.
uint32_t RoundUp(uint32_t v, uint32_t m) { return uint32_t((uint64_t(v) + m - 1) / m * m); }

// Where an upload of a box lands, from the texture's description.
struct RegionPlan
{
  uint32_t width, height, depth, baseLevel, firstLayer, layerCount;
  uint32_t x0, x1, y0, y1, z0, z1;
  bool layered;
};

// Turns the box, ordered x0, x1, y0, y1, z0, z1, into texel ranges plus a layer range. The box is
// in texels of the first level written, not of level 0; PlaceLevel shifts it only by the number of
// levels since then.
RegionPlan PlanRegion(const TextureDescription& d, const TextureRegion& box, int32_t firstLevel)
{
  RegionPlan p{};
  p.width = std::max(d.width, 1u);
  p.height = std::max(d.height, 1u);
  p.depth = std::max(d.depth, 1u);
  const uint32_t last = d.levelCount > 0 ? d.levelCount - 1 : 0;
  // A negative first level becomes 0 and one past the end becomes the last level, so the unsigned
  // conversion never sees a negative number.
  p.baseLevel = std::min(uint32_t(std::max(firstLevel, 0)), last);
  p.layered = IsLayered(d.type);
  p.x0 = box[0], p.x1 = box[1], p.y0 = box[2], p.y1 = box[3], p.z0 = box[4], p.z1 = box[5];
  p.firstLayer = 0, p.layerCount = 1;
  if (d.type == TextureType::Texture1DArray) {
    // 1D arrays carry their layers in the box's second pair, other layered types in the third. The
    // pair that held layers is then reset to 0..1 so that it is not shifted down per level as if
    // it were a size. A reversed or empty pair gives no layers, which PlaceLevel turns into an
    // empty place.
    p.firstLayer = box[2], p.layerCount = box[3] > box[2] ? box[3] - box[2] : 0;
    p.y0 = 0, p.y1 = 1, p.z0 = 0, p.z1 = 1;
  } else if (p.layered) {
    p.firstLayer = box[4], p.layerCount = box[5] > box[4] ? box[5] - box[4] : 0;
    p.z0 = 0, p.z1 = 1;
  }
  return p;
}

// One level's placement; empty when nothing of the region lies inside the level.
struct LevelPlace
{
  uint32_t level, ox, oy, oz, cw, ch, cd, across, down, slices;
  bool Empty() const { return cw == 0 || ch == 0 || cd == 0; }
};

// Computes where the i-th uploaded level lands. Texture sizes shift by the absolute level, box
// coordinates by i alone: for a 256 wide texture with base level 2 and a box of 0..64, i = 1 gives
// level 3, W = 32 and w = 32.
LevelPlace PlaceLevel(const RegionPlan& p, uint32_t i, const BlockInfo& b)
{
  LevelPlace l{};
  l.level = p.baseLevel + i;
  // Shifting a 32-bit value by 32 or more is undefined in C++, hence the guards here and in the
  // next lambda. Sizes bottom out at 1, as mip sizes do.
  const auto size = [&](uint32_t s) { return std::max(1u, l.level < 32 ? s >> l.level : 0u); };
  const uint32_t W = size(p.width), H = size(p.height), D = size(p.depth);
  const auto shift = [&](uint32_t v) { return i < 32 ? v >> i : 0u; };
  const uint32_t x = RoundDown(shift(p.x0), b.width);
  // The extent is raised to one texel before rounding, so a small box still covers something in
  // deep mips: 4 wide at i = 3 shifts to 0 and counts as 1.
  const uint32_t w = RoundUp(std::max(1u, shift(p.x1 > p.x0 ? p.x1 - p.x0 : 0)), b.width);
  const uint32_t y = RoundDown(shift(p.y0), b.height);
  const uint32_t h = RoundUp(std::max(1u, shift(p.y1 > p.y0 ? p.y1 - p.y0 : 0)), b.height);
  const uint32_t z = shift(p.z0);
  const uint32_t dd = std::max(1u, shift(p.z1 > p.z0 ? p.z1 - p.z0 : 0));
  // Origins are clamped first so that the subtractions below cannot wrap. An origin at or past the
  // edge leaves an extent of 0 and the level reports Empty; in a 64 wide level of an uncompressed
  // format, x = 60 with w = 16 leaves 4.
  l.ox = std::min(W, x), l.oy = std::min(H, y), l.oz = std::min(D, z);
  l.cw = std::min(W - l.ox, w), l.ch = std::min(H - l.oy, h), l.cd = std::min(D - l.oz, dd);
  // cd comes from the z range, which is 0..1 for layered textures, so an empty layer range has to
  // be carried into it by hand for Empty to notice.
  if (p.layered && p.layerCount == 0) l.cd = 0;
  l.across = std::max(1u, l.cw / b.width);
  l.down = std::max(1u, l.ch / b.height);
  l.slices = p.layered ? p.layerCount : std::max(1u, l.cd);
  return l;
}

} // namespace

// Expects the levels in data back to back, each with its rows and slices tightly packed in the
// source format. Returns false before touching the queue when an argument, the format or the
// conversion is unusable; levels that place empty are skipped and consume no source bytes.
bool BackendWebGPU::UploadTextureLevels(TextureBase* base, const TextureRegion& box, int32_t firstLevel,
                                        uint32_t levelCount, PixelFormat sourceFormat, const void* data)
{
  auto* texture = static_cast<TextureStorageWebGPU*>(base);
  if (!texture || !texture->Texture() || !data || levelCount == 0 || !mQueue) return false;
  // WebGPU does not let queue writes reach the depth aspect of most depth formats, so all of them
  // leave here for the path that draws the values.
  if (IsDepthWGPU(texture->WGPUFormat()))
    return UploadDepthLevels(texture, box, firstLevel, levelCount, sourceFormat, data);
  if (texture->WGPUFormat() == TextureFormat::Undefined) {
    if (ReportOnce("texture upload format", texture->Name()))
      KE_LOG_WARN("WebGPU: texture {} has a format the CPU cannot write", texture->Name());
    return false;
  }
  const PixelFormat storage = texture->StorageFormat();
  const bool convert = sourceFormat != storage;
  if (convert && Widened(sourceFormat) != storage) {
    if (ReportOnce("texture upload conversion", texture->Name()))
      KE_LOG_WARN("WebGPU: texture {} is written with format {} which does not convert to its storage {}",
                  texture->Name(), uint32_t(sourceFormat), uint32_t(storage));
    return false;
  }
  const BlockInfo source = BlockOf(sourceFormat);
  if (source.bytes == 0) return false;
  const RegionPlan plan = PlanRegion(texture->Description(), box, firstLevel);
  // Queue writes take effect ahead of commands that are recorded but not yet submitted. Submitting
  // first makes earlier draws and copies of this frame see the old texels.
  SubmitFrameEncoder();
  const auto* position = static_cast<const uint8_t*>(data);
  for (uint32_t i = 0; i < levelCount; ++i) {
    const LevelPlace l = PlaceLevel(plan, i, source);
    if (l.Empty()) continue;
    const uint64_t texels = uint64_t(l.across) * l.down * l.slices;
    uint64_t rowBytes = uint64_t(l.across) * source.bytes;
    // Measured in source bytes before rowBytes is replaced by the widened pitch, because it is
    // what advances position. A 4x4 level of 3-byte texels consumes 48 bytes although 64 are
    // written.
    const uint64_t levelBytes = rowBytes * l.down * l.slices;
    const uint8_t* bytes = position;
    if (convert) {
      // One buffer serves every level. That works because a queue write copies its data before
      // returning, so the next iteration may overwrite it.
      mConversionScratch.resize(size_t(texels * 4));
      uint8_t* out = mConversionScratch.data();
      const bool la = sourceFormat == PixelFormat::LA88;
      for (uint64_t t = 0; t < texels; ++t) {
        const uint8_t* in = position + t * source.bytes;
        out[4 * t + 0] = in[0];
        // Luminance is repeated into three channels and its second byte becomes alpha: (200, 90)
        // gives (200, 200, 200, 90). Three-byte texels keep their order and get alpha 255.
        out[4 * t + 1] = la ? in[0] : in[1];
        out[4 * t + 2] = la ? in[0] : in[2];
        out[4 * t + 3] = la ? in[1] : 255;
      }
      bytes = out;
      rowBytes = uint64_t(l.across) * 4;
    }
    WGPUTexelCopyTextureInfo destination;
    destination.texture = texture->Texture();
    destination.mipLevel = l.level;
    // The third coordinate is an array layer for layered textures and a depth slice otherwise;
    // l.slices below follows the same choice.
    destination.origin = {l.ox, l.oy, plan.layered ? plan.firstLayer : l.oz};
    WGPUTexelCopyBufferLayout layout;
    // Queue writes do not need the 256-byte row alignment that buffer to texture copies do, so the
    // tight pitch can be used as it is.
    layout.bytesPerRow = uint32_t(rowBytes);
    layout.rowsPerImage = l.down;
    const WGPUExtent3D size{l.cw, l.ch, l.slices};
    mApi->QueueWriteTexture(mQueue, &destination, bytes, size_t(rowBytes * l.down * l.slices), &layout, &size);
    position += levelBytes;
  }
  return true;
}

// Writes depth one level and one layer at a time: decode to floats, queue them into a temporary
// texture, draw that into the target, then write stencil. A failure partway returns false with the
// earlier layers and levels already written.
bool BackendWebGPU::UploadDepthLevels(TextureStorageWebGPU* texture, const TextureRegion& box, int32_t firstLevel,
                                      uint32_t levelCount, PixelFormat sourceFormat, const void* data)
{
  // These sizes are what the decoding switch below reads per texel. Comparing them with the format
  // table keeps the pointer steps and the fixed byte offsets in agreement; a format left at 0 is
  // refused.
  uint32_t expected = 0;
  switch (sourceFormat) {
  case PixelFormat::Depth16: expected = 2; break;
  case PixelFormat::Depth24: expected = 3; break;
  case PixelFormat::Depth32:
  case PixelFormat::Depth24Stencil8: expected = 4; break;
  case PixelFormat::Depth32Stencil8X24: expected = 8; break;
  default: break;
  }
  const uint32_t texelBytes = BlockOf(sourceFormat).bytes;
  if (expected == 0 || texelBytes != expected || texture->Description().type == TextureType::Texture3D) {
    if (ReportOnce("depth upload format", texture->Name()))
      KE_LOG_WARN("WebGPU: depth texture {} is written with format {} ({} bytes per texel), which is not supported",
                  texture->Name(), uint32_t(sourceFormat), texelBytes);
    return false;
  }
  const bool sourceStencil = sourceFormat == PixelFormat::Depth24Stencil8 || sourceFormat == PixelFormat::Depth32Stencil8X24;
  // Stencil is written only if both sides have it. Otherwise the source's stencil bytes are
  // stepped over and the texture's stencil is not written here.
  const bool stencil = sourceStencil && (texture->WGPUFormat() == TextureFormat::Depth24PlusStencil8 ||
                                         texture->WGPUFormat() == TextureFormat::Depth32FloatStencil8);
  const RegionPlan plan = PlanRegion(texture->Description(), box, firstLevel);
  SubmitFrameEncoder();
  const auto* position = static_cast<const uint8_t*>(data);
  std::vector<float> depths;
  std::vector<uint8_t> stencils;
  const BlockInfo one{1, 1, texelBytes};
  for (uint32_t i = 0; i < levelCount; ++i) {
    const LevelPlace l = PlaceLevel(plan, i, one);
    if (l.Empty()) continue;
    const uint32_t layers = plan.layered ? plan.layerCount : 1;
    const uint64_t texels = uint64_t(l.cw) * l.ch;
    for (uint32_t j = 0; j < layers; ++j) {
      // Layers of a level follow each other without padding. For 16x8 texels of Depth16 a layer
      // takes 256 bytes, so j = 2 starts at 512.
      const uint8_t* src = position + uint64_t(j) * texelBytes * texels;
      depths.resize(size_t(texels));
      stencils.resize(stencil ? size_t(texels) : 0);
      for (uint64_t t = 0; t < texels; ++t) {
        const uint8_t* p = src + t * texelBytes;
        uint32_t v = 0;
        switch (sourceFormat) {
        case PixelFormat::Depth16: depths[t] = float(uint32_t(p[0] | p[1] << 8)) / 65535.0f; break;
        case PixelFormat::Depth24: depths[t] = float(uint32_t(p[0] | p[1] << 8 | p[2] << 16)) / 16777215.0f; break;
        case PixelFormat::Depth32: std::memcpy(&depths[t], p, 4); break;
        case PixelFormat::Depth24Stencil8:
          std::memcpy(&v, p, 4);
          // Depth sits in the upper 24 bits and stencil in the low byte: 0xFFFFFF05 gives depth
          // 1.0 and stencil 5. The copy into v avoids an unaligned read, as data has no promised
          // alignment.
          depths[t] = float(v >> 8) / 16777215.0f;
          if (stencil) stencils[t] = uint8_t(v & 0xFF);
          break;
        default: // Depth32Stencil8X24
          std::memcpy(&depths[t], p, 4);
          // The first four bytes are the float and the fifth is stencil; the last three are
          // ignored.
          if (stencil) stencils[t] = p[4];
          break;
        }
      }
      WGPUTextureDescriptor sd;
      sd.label = MakeView("Depth upload staging");
      sd.usage = TextureUsage::CopyDst | TextureUsage::TextureBinding;
      sd.dimension = TextureDimension::D2;
      sd.size = {l.cw, l.ch, 1};
      sd.format = TextureFormat::R32Float;
      WGPUTexture staging = mApi->DeviceCreateTexture(mGpuDevice, &sd);
      if (!staging) return false;
      WGPUTexelCopyTextureInfo to;
      to.texture = staging;
      WGPUTexelCopyBufferLayout layout;
      layout.bytesPerRow = l.cw * 4;
      layout.rowsPerImage = l.ch;
      const WGPUExtent3D size{l.cw, l.ch, 1};
      mApi->QueueWriteTexture(mQueue, &to, depths.data(), depths.size() * 4, &layout, &size);
      WGPUTextureViewDescriptor vd;
      vd.format = TextureFormat::R32Float;
      vd.dimension = TextureViewDimension::D2;
      vd.mipLevelCount = 1;
      vd.arrayLayerCount = 1;
      vd.aspect = TextureAspect::All;
      WGPUTextureView view = mApi->TextureCreateView(staging, &vd);
      const uint32_t layer = plan.layered ? plan.firstLayer + j : 0;
      // Without a view the draw is skipped and drawn is false, yet control still runs through the
      // submit and the releases, so the staging texture is not leaked.
      const bool drawn = view && DrawDepthBlit(view, false, {0.0f, 0.0f, 1.0f, 1.0f}, texture, l.level, layer,
                                               {int32_t(l.ox), int32_t(l.oy), int32_t(l.cw), int32_t(l.ch)});
      // Submitted at once, so that the next staging write and the stencil write below
      // land after this draw.
      SubmitFrameEncoder();
      if (view) mApi->TextureViewRelease(view);
      // Releasing right after the submit is allowed: WebGPU keeps resources alive for work already
      // submitted.
      mApi->TextureRelease(staging);
      if (!drawn) return false;
      if (stencil) {
        WGPUTexelCopyTextureInfo s;
        s.texture = texture->Texture();
        s.mipLevel = l.level;
        s.origin = {l.ox, l.oy, layer};
        s.aspect = TextureAspect::StencilOnly;
        WGPUTexelCopyBufferLayout sl;
        sl.bytesPerRow = l.cw;
        sl.rowsPerImage = l.ch;
        mApi->QueueWriteTexture(mQueue, &s, stencils.data(), stencils.size(), &sl, &size);
      }
    }
    position += uint64_t(layers) * texelBytes * texels;
  }
  return true;
}

// Uploads first and counts only on success, so refused writes leave the statistics alone. Success
// also means that texture is not null, which the later use of its name relies on.
bool BackendWebGPU::WriteTexture(TextureBase* texture, const TextureRegion& box, int32_t firstLevel,
                                 uint32_t levelCount, PixelFormat dataFormat, const void* data, uint32_t)
{
  if (!UploadTextureLevels(texture, box, firstLevel, levelCount, dataFormat, data)) return false;
  const BlockInfo b = BlockOf(dataFormat);
  const uint64_t across = (uint64_t(box[1] > box[0] ? box[1] - box[0] : 0) + b.width - 1) / b.width;
  const uint64_t down = (uint64_t(box[3] > box[2] ? box[3] - box[2] : 0) + b.height - 1) / b.height;
  const uint64_t bytes = across * down * levelCount * b.bytes * std::max<uint64_t>(1, box[5] > box[4] ? box[5] - box[4] : 0);
  ++mTransferStats.textureWrites;
  mTransferStats.textureWriteBytes += bytes;
  const char* name = static_cast<TextureStorageWebGPU*>(texture)->Name();
  UploadStatsEntry& entry = UploadStats::EntryForName(mTransferStats.textureUploads, name);
  ++entry.uploads;
  entry.bytes += bytes;
  return true;
}

// Returns false even when zeros were stored, so callers can tell that no texels were read. The
// null and format tests come before the description is used.
bool BackendWebGPU::ReadTexture(TextureBase* base, const TextureRegion& box, int32_t firstLevel, uint32_t levelCount,
                                PixelFormat format, void* destination, uint64_t destinationSize)
{
  if (ReportOnce("texture readback", ""))
    KE_LOG_WARN("WebGPU: synchronous texture reads cannot wait for a map in the browser; zeros are returned (use "
                "RequestTextureReadback)");
  auto* texture = static_cast<TextureStorageWebGPU*>(base);
  const BlockInfo b = BlockOf(format);
  if (!texture || !destination || b.bytes == 0 || levelCount == 0) return false;
  const RegionPlan plan = PlanRegion(texture->Description(), box, firstLevel);
  uint64_t total = 0;
  for (uint32_t i = 0; i < levelCount && i < 32; ++i) {
    const LevelPlace l = PlaceLevel(plan, i, b);
    if (!l.Empty()) total += uint64_t(l.across) * l.down * l.slices * b.bytes;
  }
  // The size follows the caller's format and the same placement as uploads. If the destination is
  // too small it is left untouched, not partly cleared.
  if (total != 0 && total <= destinationSize) std::memset(destination, 0, size_t(total));
  return false;
}

} // namespace ke::render
