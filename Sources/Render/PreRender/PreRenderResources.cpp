// Resource creation through the pre-render: recorded into the frame for the GPU backends,
// handed straight to the listener otherwise; render target queries and resizing.
#include "Render/PreRender/PreRender.h"

#include "Core/Log/Log.h"
#include "Render/PreRender/RenderParams.h"
#include "Render/PreRender/RenderTarget.h"

#include <algorithm>
#include <bit>

namespace ke::render {

namespace {

// Largest value of a signed 64-bit integer. Buffer, shader and texture data sizes above it are
// refused before a request is built.
constexpr uint64_t kMaxSize = 0x7FFFFFFFFFFFFFFFull;

// Types whose slices are addressed by layer index along z in a chunk. A cube counts because its
// faces are stored as layers. PlanTextureUploadChunks handles 1D arrays before it asks, as their
// layers run along y.
bool IsLayeredType(TextureType t) noexcept
{
  return t == TextureType::Texture1DArray || t == TextureType::Texture2DArray || t == TextureType::TextureCube ||
         t == TextureType::TextureCubeArray;
}

// With comparison off, the function becomes Always whatever compareOp holds, so a leftover
// compareOp does not make two otherwise equal samplers differ.
SamplerDescription ToSamplerDescription(const SamplerParams& p, const char* name)
{
  SamplerDescription d;
  d.name = name ? name : "";
  d.filter = p.filtering;
  d.wrapU = p.wrappingModeS;
  d.wrapV = p.wrappingModeT;
  d.wrapW = p.wrappingModeR;
  d.compare = p.compareEnable ? p.compareOp : CompareFunc::Always;
  d.compareEnable = p.compareEnable ? 1 : 0;
  d.maxAnisotropy = p.maxAnisotropy;
  d.borderColor = p.borderColor;
  return d;
}

} // namespace

// The bit width of the largest side equals floor(log2) + 1: 1024 x 600 gives 11 levels, 5 x 3
// gives 3. The 1u in the list makes an all-zero size yield one level instead of none.
uint32_t FullMipChain(uint32_t width, uint32_t height, uint32_t depth) noexcept
{
  const uint32_t largest = std::max({width, height, depth, 1u});
  return uint32_t(std::bit_width(largest));
}

// Walks the data in storage order (level, then slice, then block row) with one running offset, so
// the order of the three loops is the layout the caller's bytes must have. The result is built in
// a local list, and `out` stays untouched on every failure.
bool PlanTextureUploadChunks(const TextureDescription& description, PixelFormat dataFormat, bool generateMips,
                             std::span<const uint8_t> data, std::vector<TextureDataChunk>& out)
{
  TextureDescriptionCheck check;
  if (!CheckTextureDescription(description, dataFormat, true, generateMips, check)) return false;
  if (check.initialDataSize < 1 || check.initialDataSize > kMaxSize || data.size() != check.initialDataSize)
    return false;
  const uint64_t blockBytes = PixelFormatBlockBytes(dataFormat);
  const PixelBlockSize block = PixelFormatBlockSize(dataFormat);
  if (dataFormat == PixelFormat::Unknown || blockBytes == 0) return false;
  const TextureDescription& n = check.normalised;
  if (n.width > 0x7FFFFFFFu || n.height > 0x7FFFFFFFu || n.depth > 0x7FFFFFFFu || n.layers > 0x7FFFFFFFu)
    return false;
  // When the chain is to be generated from one given level, the data holds that level only, so
  // planning stops after it. Otherwise each level of the checked description must be present in
  // the data.
  const uint32_t levels = (generateMips && description.levelCount <= 1) ? 1 : check.levelCount;
  if (levels == 0) return false;

  std::vector<TextureDataChunk> chunks;
  uint64_t offset = 0;
  for (uint32_t l = 0; l < levels; ++l) {
    const uint32_t lw = std::max(n.width >> l, 1u);
    const uint32_t lh = std::max(n.height >> l, 1u);
    const uint32_t slices = n.type == TextureType::Texture3D ? std::max(n.depth >> l, 1u) : n.layers;
    // A level smaller than a block still takes one whole block, but a larger one must divide
    // evenly. With 4 x 4 blocks a 2 x 2 level passes as one block, while a 12-wide base fails at
    // level 1, where the width is 6.
    if ((lw > block.width && lw % block.width) || (lh > block.height && lh % block.height)) return false;
    const uint64_t rowBytes = std::max<uint64_t>(lw / block.width, 1) * blockBytes;
    // A chunk holds whole rows, so a row longer than the chunk limit cannot be sent. This also
    // keeps rowsPerChunk at 1 or more, without which the row loop would never advance.
    if (rowBytes < 1 || rowBytes > kMaxCreationChunkBytes) return false;
    // For example, 2048 pixels of 4 bytes make an 8192-byte row, and a 4 MiB chunk takes 512 of
    // them. A slice 1200 rows high then becomes chunks of 512, 512 and 176 rows.
    const uint64_t rowsPerChunk = kMaxCreationChunkBytes / rowBytes;
    const uint64_t blockRows = std::max<uint64_t>(lh / block.height, 1);
    for (uint32_t s = 0; s < slices; ++s) {
      for (uint64_t r = 0; r < blockRows;) {
        const uint64_t rows = std::min(blockRows - r, rowsPerChunk);
        const uint64_t bytes = rows * rowBytes;
        // Must come before the copy below, which would otherwise read past the end of the span.
        if (offset + bytes > data.size()) return false;
        TextureDataChunk c;
        c.offset = offset;
        c.level = l;
        c.xBegin = 0;
        // Chunk boxes are given in level 0 coordinates, not in those of the chunk's own level, so
        // x spans the full base width on each level.
        c.xEnd = n.width;
        // A 1D array places its layer index in y and leaves z at 0 to 1.
        if (n.type == TextureType::Texture1DArray) {
          c.yBegin = s, c.yEnd = s + 1, c.zBegin = 0, c.zEnd = 1;
        } else {
          // Block rows become pixel rows and are then scaled up to level 0. Rows 0 to 16 of level
          // 1 in an uncompressed texture give y 0 to 32. The clamp matters for small levels:
          // height 8 with 4-high blocks at level 2 has one block row, which scales to 16 and is
          // cut to 8.
          c.yBegin = uint32_t(std::min<uint64_t>((r * block.height) << l, n.height));
          c.yEnd = uint32_t(std::min<uint64_t>(((r + rows) * block.height) << l, n.height));
          if (IsLayeredType(n.type)) {
            c.zBegin = s, c.zEnd = s + 1;
          } else if (n.type == TextureType::Texture3D) {
            // Slices of a volume shrink with the level, so z is scaled like y: at depth 8, slice 3
            // of level 1 covers 6 to 8.
            c.zBegin = uint32_t(std::min<uint64_t>(uint64_t(s) << l, n.depth));
            c.zEnd = uint32_t(std::min<uint64_t>(uint64_t(s + 1) << l, n.depth));
          } else {
            c.zBegin = 0, c.zEnd = 1;
          }
        }
        c.data.assign(data.begin() + offset, data.begin() + offset + bytes);
        chunks.push_back(std::move(c));
        if (chunks.size() > (uint64_t(1) << 57) - 1) return false;
        offset += bytes;
        r += rows;
      }
    }
  }
  // Bytes left over mean the computed layout and the data disagree, so the whole plan is rejected.
  if (offset != data.size()) return false;
  out = std::move(chunks);
  return true;
}

// Unlike the texture planner, this needs no layout and cuts at plain byte offsets: 10 MiB becomes
// chunks of 4, 4 and 2 MiB at offsets 0, 4 and 8 MiB. Each chunk owns a copy of its bytes.
bool PreRender::SplitUploadChunks(std::span<const uint8_t> data, std::vector<BufferDataChunk>& out)
{
  if (data.empty() || !out.empty()) return false;
  for (uint64_t offset = 0; offset < data.size();) {
    const uint64_t n = std::min<uint64_t>(kMaxCreationChunkBytes, data.size() - offset);
    BufferDataChunk c;
    c.offset = offset;
    c.data.assign(data.begin() + offset, data.begin() + offset + n);
    out.push_back(std::move(c));
    offset += n;
  }
  return true;
}

// Checks the description and the data size first, then builds a request that owns copies of the
// name and pixels, and sends it down one of two routes: the active recorder or the listener
// itself.
ResourceHandle PreRender::CreateTexture(const TextureDescription& description, PixelFormat dataFormat,
                                        std::span<const uint8_t> data, bool generateMips, const char* name)
{
  // An Unknown data format means the pixels are in the storage format. Only the size checks and
  // the chunk planner use this resolved value; the request keeps the format as it was passed.
  const PixelFormat layoutFormat = dataFormat != PixelFormat::Unknown ? dataFormat : description.format;
  TextureDescriptionCheck check;
  if (!CheckTextureDescription(description, layoutFormat, !data.empty(), generateMips, check)) return {};
  if (!mImmediateListener) return {};
  if (!data.empty() && (data.size() > kMaxSize || data.size() != check.initialDataSize)) return {};

  TextureDescription request = check.normalised;
  // A chain to generate keeps its one given level: with the full count the backend's own
  // check would ask data for every level.
  if (generateMips && description.levelCount <= 1) request.levelCount = description.levelCount;
  request.name = name ? name : "";
  request.dataFormat = dataFormat;
  request.generateMipmaps = generateMips;
  // Pixels come from `data` alone, so anything the caller's description carried is dropped. A
  // request then holds either whole data or chunks, never both.
  request.initialData.clear();
  request.chunks.clear();
  if (Recorded()) {
    // Exactly 64 MiB still travels whole; one byte more is chunked. The planner gets the caller's
    // description rather than `request`, since it runs the same check and normalises for itself.
    if (data.size() > kChunkedUploadThreshold) {
      if (!PlanTextureUploadChunks(description, layoutFormat, generateMips, data, request.chunks)) return {};
    } else {
      request.initialData.assign(data.begin(), data.end());
    }
    return mRecorder.ActiveRecorder().CreateTexture(*mImmediateListener, std::move(request));
  }
  // The direct route passes the data whole at any size; chunks are used only for recorded work.
  request.initialData.assign(data.begin(), data.end());
  return mImmediateListener->CreateTextureDeferred(std::move(request));
}

ResourceHandle PreRender::CreateTextureAsset(TextureType type, PixelFormat format, uint32_t width, uint32_t height,
                                             uint32_t depth, uint32_t layers, uint32_t mips, uint32_t usage,
                                             const char* name)
{
  TextureDescription d;
  d.type = type;
  d.format = format;
  // The three lowest usage bits are set on every texture made here, whatever the caller passes.
  d.usageFlags = usage | 7;
  d.width = width;
  d.height = height;
  d.depth = depth;
  // The caller counts whole cubes and the description counts faces: 2 cubes become 12 layers.
  d.layers = type == TextureType::TextureCube ? layers * 6 : layers;
  d.levelCount = mips == 0xFFFFFFFFu ? FullMipChain(width, height) : mips;
  ResourceHandle h = CreateTexture(d, PixelFormat::Unknown, {}, false, name);
  if (h.IsValid()) return h;
  // Reported under the pre-render's own source: this file is only where the creations live.
  ke::Log("Render/PreRender/PreRender", __LINE__, "ke::render::PreRender::CreateTextureAsset",
          uint32_t(CoreMessageLevel::Error), "Failed to create texture named {}", name ? name : "");
  return {};
}

// Follows CreateTexture's two routes, with the same threshold for chunking, but cuts the data by
// SplitUploadChunks because a buffer has no rows to keep whole.
ResourceHandle PreRender::CreateBuffer(const BufferDescription& description, std::span<const uint8_t> data,
                                       const char* name, uint32_t /*flags*/)
{
  if (description.size == 0 || description.size > kMaxSize || !mImmediateListener) return {};
  BufferDescription request = description;
  request.name = name ? name : "";
  request.initialData.clear();
  request.chunks.clear();
  if (Recorded()) {
    if (data.size() > kChunkedUploadThreshold) {
      if (!SplitUploadChunks(data, request.chunks)) return {};
    } else {
      request.initialData.assign(data.begin(), data.end());
    }
    return mRecorder.ActiveRecorder().CreateBuffer(*mImmediateListener, std::move(request));
  }
  request.initialData.assign(data.begin(), data.end());
  return mImmediateListener->CreateBufferDeferred(std::move(request));
}

ResourceHandle PreRender::CreateSampler(const SamplerParams& params, const char* name)
{
  if (!mImmediateListener) return {};
  SamplerDescription d = ToSamplerDescription(params, name);
  if (Recorded()) return mRecorder.ActiveRecorder().CreateSampler(*mImmediateListener, std::move(d));
  return mImmediateListener->CreateSamplerDeferred(std::move(d));
}

ResourceHandle PreRender::CreateShader(uint32_t stage, const char* source, uint64_t size, const char* name)
{
  if (!source || size == 0 || size > kMaxSize || !mImmediateListener) return {};
  ShaderDescription d;
  d.stage = static_cast<ShaderType>(stage);
  // Copied by length, so the text needs no terminator and may be freed once this returns.
  d.source.assign(source, size);
  d.name = name ? name : "";
  if (Recorded()) return mRecorder.ActiveRecorder().CreateShader(*mImmediateListener, std::move(d));
  return mImmediateListener->CreateShaderDeferred(std::move(d));
}

ResourceHandle PreRender::CreatePipeline(const PipelineDescription& description,
                                         const std::vector<ResourceHandle>& shaders, const char* name)
{
  if (!mImmediateListener) return {};
  PipelineDescription d = description;
  // The `shaders` argument replaces any handles already in the description.
  d.shaders = shaders;
  d.name = name ? name : "";
  if (Recorded()) return mRecorder.ActiveRecorder().CreatePipeline(*mImmediateListener, std::move(d));
  return mImmediateListener->CreatePipelineDeferred(std::move(d));
}

ResourceHandle PreRender::CreateRenderTarget(const RenderTargetDescription& description,
                                             const std::vector<ResourceHandle>& textures, const char* name)
{
  if (!mImmediateListener) return {};
  RenderTargetDescription d = description;
  // As with the shaders of a pipeline, the `textures` argument replaces the description's own
  // attachment handles.
  d.attachmentHandles = textures;
  d.name = name ? name : "";
  if (Recorded()) return mRecorder.ActiveRecorder().CreateRenderTarget(*mImmediateListener, std::move(d));
  return mImmediateListener->CreateRenderTargetDeferred(std::move(d));
}

RenderTargetInfo PreRender::CreateRenderTargetFromAttachments(const RenderTargetSize& size,
                                                              const std::vector<ResourceHandle>& textures,
                                                              const char* name,
                                                              const std::vector<uint32_t>* attachmentWords,
                                                              const std::vector<uint32_t>* attachmentLayers)
{
  // The resource owner is required as well as the listener, because the returned info is read back
  // from it after the creation.
  if (!mImmediateListener || !mResourceOwner) return {};
  RenderTargetFromAttachmentsDescription d;
  d.name = name ? name : "";
  d.width = size.width;
  d.height = size.height;
  d.attachmentMask = size.attachmentMask;
  d.attachmentHandles = textures;
  if (attachmentWords) d.attachmentWords = *attachmentWords;
  if (attachmentLayers) d.attachmentLayers = *attachmentLayers;
  const ResourceHandle target =
      Recorded() ? mRecorder.ActiveRecorder().CreateRenderTargetFromAttachments(*mImmediateListener, std::move(d))
                 : mImmediateListener->CreateRenderTargetFromAttachmentsDeferred(std::move(d));
  // A failed creation needs no test of its own: its empty handle makes GetRenderTargetInfo return
  // an empty info, so callers check `handle`.
  return GetRenderTargetInfo(target);
}

// Builds the info from the owner's descriptions; any failure returns an empty info, never a partly
// filled one. The target stamp is not filled here, so a caller that needs one must set it, as
// ResizeRenderTarget does.
RenderTargetInfo PreRender::GetRenderTargetInfo(const ResourceHandle& target)
{
  RenderTargetInfo info;
  if (!mResourceOwner || !target.IsValid()) return {};
  RenderTargetStorageDescription described;
  std::vector<ResourceHandle> textures;
  uint64_t mask = 0;
  if (!mResourceOwner->DescribeRenderTarget(target, described, textures, mask)) return {};
  info.handle = target;
  info.width = described.width;
  info.height = described.height;
  info.layers = described.layers;
  info.word = described.word;
  info.attachmentMask = described.attachmentMask;
  // Every target is rebuilt from new attachments on resize; none is fixed by the backend.
  info.resizable = true;
  size_t next = 0;
  // Visits the set bits from the lowest up, since `bits & (bits - 1)` clears the lowest one, and
  // pairs each with the next texture. Mask 0b101 gives texture 0 bit 1 and texture 1 bit 4.
  for (uint64_t bits = info.attachmentMask; bits != 0; bits &= bits - 1) {
    if (next >= textures.size()) return {};
    RenderTargetAttachmentInfo a;
    a.attachmentBit = bits & (~bits + 1);
    a.texture = textures[next++];
    if (!mResourceOwner->DescribeTexture(a.texture, a.description)) return {};
    info.attachmentInfos.push_back(std::move(a));
  }
  // The loop catches too few textures for the mask; this catches too many.
  if (info.attachmentInfos.size() != textures.size()) return {};
  return info;
}

// Makes new attachments and a new target at the new size, then swaps them into `info`. Every
// failure returns before the swap, so the caller keeps its old target intact.
bool PreRender::ResizeRenderTarget(RenderTargetInfo& info, uint32_t width, uint32_t height)
{
  if (!info.handle.IsValid() || width == 0 || height == 0) return false;
  // An unchanged size succeeds without creating anything, even for a target that is not resizable.
  if (info.width == width && info.height == height) return true;
  if (!info.resizable) return false;

  std::vector<ResourceHandle> textures;
  size_t next = 0;
  for (uint64_t bits = info.attachmentMask; bits != 0; bits &= bits - 1) {
    if (next >= info.attachmentInfos.size()) return false;
    TextureDescription d = info.attachmentInfos[next++].description;
    d.width = width;
    d.height = height;
    // Keeps the attachment's level count but caps it at what the new size allows: 6 levels shrunk
    // to 8 x 8 become 4. A count of 0 is raised to 1.
    d.levelCount = std::min(std::max(d.levelCount, 1u), FullMipChain(width, height));
    d.initialData.clear();
    d.chunks.clear();
    ResourceHandle t = CreateTexture(d, d.format, {}, false, "Resized target attachment");
    if (!t.IsValid()) return false; // the textures made so far go with the list
    textures.push_back(std::move(t));
  }
  RenderTargetSize size;
  size.width = width;
  size.height = height;
  size.word = info.targetStamp;
  size.attachmentMask = info.attachmentMask;
  RenderTargetInfo resized = CreateRenderTargetFromAttachments(size, textures, "Resized render target");
  if (!resized.handle.IsValid()) return false;

  // This, the stamp and the pipeline release all need the old `info`, so they must come before the
  // move below overwrites it.
  const bool wasCurrent = mRecorder.GetTargetHandle().SameResource(info.handle);
  const uint64_t stamp = info.targetStamp;
  ReleaseRenderTargetPipelines(info.handle); // no cached pipeline may name the old target
  info = std::move(resized);
  // The new info arrives without the old stamp, so it is carried over by hand.
  info.targetStamp = stamp;
  // The recorder still holds the old handle, so a target that was current is set again.
  if (wasCurrent) SetRenderTarget(&info);
  return true;
}

std::shared_ptr<RenderTarget> PreRender::CreateManagedRenderTarget(const std::string& name, uint32_t width,
                                                                   uint32_t height, uint32_t layerCount,
                                                                   std::span<const uint32_t> formats)
{
  if (!mImmediateListener || !mResourceOwner) return {};
  std::shared_ptr<RenderTarget> target = RenderTarget::CreateArray(*this, name, width, height, layerCount, formats);
  // The list shares ownership with the caller, so the target outlives the caller's pointer until
  // it is released. A failed creation is not listed.
  if (target) mManagedTargets.push_back(target);
  return target;
}

// Matches by address and drops only the list's reference; the target lives on while another shared
// pointer holds it.
void PreRender::ReleaseManagedRenderTarget(const RenderTarget* target)
{
  const auto it = std::find_if(mManagedTargets.begin(), mManagedTargets.end(),
                               [&](const std::shared_ptr<RenderTarget>& t) { return t.get() == target; });
  if (it != mManagedTargets.end()) mManagedTargets.erase(it);
}

} // namespace ke::render
