/*
 * Turns engine resource descriptions into WebGPU objects and wraps each object in a record that
 * gives it back on destruction. The backend's creation functions first refuse callers off the
 * owner thread, then map formats and usages, check sizes against the device limits where those are
 * known, create the object and hand it to a record. A failed creation gives null and leaves
 * nothing allocated. Texture views and sampler variants are made later, on first request, and
 * cached in their record without locking. Shader records hold only assembled text, since no GPU
 * object is made for them here.
 */
#include "Render/Backend/WebGPU/StorageWebGPU.h"

#include "Core/Log/Log.h"
#include "Render/Backend/Common/ShaderSourceSet.h"
#include "Render/Backend/Common/ShaderTranslation.h"
#include "Render/Backend/WebGPU/BackendWebGPU.h"
#include "Render/Backend/WebGPU/WgpuTable.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace ke::render {

using namespace wgpu;

namespace {
// Gives the log calls an empty string in place of a null name, which must not reach a text
// formatter as a C string.
const char* NameText(const char* name) { return name ? name : ""; }
WGPUStringView LabelOf(const char* name) { return name && *name ? MakeView(name) : EmptyView(); }

// Knows just the three block-compressed formats that ToWGPUTextureFormat can return; a further BC
// format added to that map must be added here too, or the block-size and attachment rules would
// skip it.
bool IsBCFormat(uint32_t format)
{
  return format == TextureFormat::BC1RGBAUnorm || format == TextureFormat::BC2RGBAUnorm ||
         format == TextureFormat::BC3RGBAUnorm;
}

// Border clamping lands in the default case and becomes ClampToEdge, the same result
// SamplerDescriptionForWebGPU gives, so a raw and a converted description yield equal address
// modes.
uint32_t AddressModeOf(TextureWrap wrap)
{
  switch (wrap) {
  case TextureWrap::Repeat: return AddressMode::Repeat;
  case TextureWrap::MirroredRepeat: return AddressMode::MirrorRepeat;
  default: return AddressMode::ClampToEdge;
  }
}
} // namespace

// ---------------------------------------------------------------------------------------
// Format map

uint32_t ToWGPUTextureFormat(PixelFormat format, const WebGPUOptionalFeatures& features) noexcept
{
  switch (format) {
  case PixelFormat::RGB888:
  case PixelFormat::RGBA8888:
  case PixelFormat::LA88: return TextureFormat::RGBA8Unorm;
  case PixelFormat::RGB10A2: return TextureFormat::RGB10A2Unorm;
  case PixelFormat::BGR888:
  case PixelFormat::BGRA8888: return TextureFormat::BGRA8Unorm;
  case PixelFormat::SRGB888:
  case PixelFormat::SRGB888A8: return TextureFormat::RGBA8UnormSrgb;
  case PixelFormat::Depth16: return TextureFormat::Depth16Unorm;
  case PixelFormat::Depth24: return TextureFormat::Depth24Plus;
  case PixelFormat::Depth32: return TextureFormat::Depth32Float;
  case PixelFormat::Depth24Stencil8: return TextureFormat::Depth24PlusStencil8;
  // Formats that rest on an optional feature answer Undefined when the device lacks it, so the
  // texture is refused before WebGPU sees an invalid request.
  case PixelFormat::Depth32Stencil8X24:
    return features.depth32FloatStencil8 ? TextureFormat::Depth32FloatStencil8 : TextureFormat::Undefined;
  case PixelFormat::A8: return TextureFormat::R8Unorm;
  case PixelFormat::RGBA16U: return TextureFormat::RGBA16Uint;
  case PixelFormat::R32f: return TextureFormat::R32Float;
  case PixelFormat::RGBA32f: return TextureFormat::RGBA32Float;
  case PixelFormat::R16f: return TextureFormat::R16Float;
  case PixelFormat::RGBA16f: return TextureFormat::RGBA16Float;
  case PixelFormat::DXT1:
  case PixelFormat::DXT1_with_ALPHA:
    return features.textureCompressionBC ? TextureFormat::BC1RGBAUnorm : TextureFormat::Undefined;
  case PixelFormat::DXT3: return features.textureCompressionBC ? TextureFormat::BC2RGBAUnorm : TextureFormat::Undefined;
  case PixelFormat::DXT5: return features.textureCompressionBC ? TextureFormat::BC3RGBAUnorm : TextureFormat::Undefined;
  case PixelFormat::Int8: return TextureFormat::R8Sint;
  case PixelFormat::Int16: return TextureFormat::R16Sint;
  case PixelFormat::Int32: return TextureFormat::R32Sint;
  case PixelFormat::UInt8: return TextureFormat::R8Uint;
  case PixelFormat::UInt16: return TextureFormat::R16Uint;
  case PixelFormat::UInt32: return TextureFormat::R32Uint;
  default: return TextureFormat::Undefined;
  }
}

// Any value outside the seven listed ones compares as Always, so the result is never Undefined,
// which WebGPU would read as no comparison at all.
uint32_t ToWGPUCompareFunction(CompareFunc compare) noexcept
{
  switch (compare) {
  case CompareFunc::Never: return CompareFunction::Never;
  case CompareFunc::Less: return CompareFunction::Less;
  case CompareFunc::Equal: return CompareFunction::Equal;
  case CompareFunc::Lequal: return CompareFunction::LessEqual;
  case CompareFunc::Greater: return CompareFunction::Greater;
  case CompareFunc::Notequal: return CompareFunction::NotEqual;
  case CompareFunc::Gequal: return CompareFunction::GreaterEqual;
  default: return CompareFunction::Always;
  }
}

// Tests a range of the enum, so it depends on the order of PixelFormat: an enumerator placed
// between Depth16 and Depth32Stencil8X24 counts as depth.
bool IsDepthPixelFormat(PixelFormat format) noexcept
{
  return format >= PixelFormat::Depth16 && format <= PixelFormat::Depth32Stencil8X24;
}

// Depth formats are unfilterable whatever the feature flag says; the flag only lifts the limit for
// the 32-bit float range. That range also follows enum order, from R32f to RGBA32f inclusive.
bool IsUnfilterable(PixelFormat storageFormat, bool float32Filterable) noexcept
{
  if (IsDepthPixelFormat(storageFormat)) return true;
  return !float32Filterable && storageFormat >= PixelFormat::R32f && storageFormat <= PixelFormat::RGBA32f;
}

PixelFormat StoragePixelFormat(PixelFormat format) noexcept
{
  switch (format) {
  case PixelFormat::RGB888:
  case PixelFormat::LA88: return PixelFormat::RGBA8888;
  case PixelFormat::BGR888: return PixelFormat::BGRA8888;
  case PixelFormat::SRGB888: return PixelFormat::SRGB888A8;
  default: return format;
  }
}

// ---------------------------------------------------------------------------------------
// Records

BufferStorageWebGPU::BufferStorageWebGPU(BackendWebGPU& backend, const BufferDescription& description,
                                         const char* name, WGPUBuffer buffer, uint64_t allocatedSize)
    : BufferBase(backend, description, name), mApi(backend.Api()), mBuffer(buffer), mAllocatedSize(allocatedSize)
{
}

// The record owns the one reference made by DeviceCreateBuffer. The function table is held by
// reference, so it has to outlive the record.
BufferStorageWebGPU::~BufferStorageWebGPU()
{
  if (mBuffer) mApi.BufferRelease(mBuffer);
}

TextureStorageWebGPU::TextureStorageWebGPU(BackendWebGPU& backend, const TextureDescription& description,
                                           bool automaticMips, const char* name, WGPUTexture texture,
                                           uint32_t wgpuFormat, bool renderAttachment, bool borrowed)
    : TextureBase(backend, description, automaticMips, name), mApi(backend.Api()), mTexture(texture),
      mFormat(wgpuFormat), mStorageFormat(StoragePixelFormat(description.format)),
      mRenderAttachment(renderAttachment), mBorrowed(borrowed)
{
}

// Views are released before the texture they were made from. A borrowed texture stays with its
// owner, but the views made through this record are its own and are released either way.
TextureStorageWebGPU::~TextureStorageWebGPU()
{
  for (const View& v : mViews) mApi.TextureViewRelease(v.view);
  if (mTexture && !mBorrowed) mApi.TextureRelease(mTexture);
}

// Searches the views made so far for all six values and creates one on a miss. The list is scanned
// linearly and only grows, so its length is the number of distinct views asked for. The returned
// view belongs to the record: callers must not release it or keep it beyond the record's life.
WGPUTextureView TextureStorageWebGPU::CachedView(uint32_t dimension, uint32_t aspect, uint32_t baseLevel,
                                                 uint32_t levelCount, uint32_t baseLayer, uint32_t layerCount)
{
  if (!mTexture) return nullptr;
  for (const View& v : mViews)
    if (v.dimension == dimension && v.aspect == aspect && v.baseLevel == baseLevel && v.levelCount == levelCount &&
        v.baseLayer == baseLayer && v.layerCount == layerCount)
      return v.view;
  WGPUTextureViewDescriptor descriptor;
  descriptor.label = LabelOf(Name());
  // Undefined lets WebGPU take the format from the texture and the chosen aspect, which a
  // depth-only or stencil-only view needs.
  descriptor.format = TextureFormat::Undefined;
  descriptor.dimension = dimension;
  descriptor.baseMipLevel = baseLevel;
  descriptor.mipLevelCount = levelCount;
  descriptor.baseArrayLayer = baseLayer;
  descriptor.arrayLayerCount = layerCount;
  descriptor.aspect = aspect;
  // None means the view inherits the usages of the texture.
  descriptor.usage = TextureUsage::None;
  WGPUTextureView view = mApi.TextureCreateView(mTexture, &descriptor);
  // A null view is not stored, so a later request for the same values tries again instead of
  // finding the failure in the cache.
  if (view) mViews.push_back({dimension, aspect, baseLevel, levelCount, baseLayer, layerCount, view});
  return view;
}

// Shaders can sample only one aspect of a depth-stencil texture at a time, so a depth format is
// narrowed to its depth part; colour formats use All.
uint32_t TextureStorageWebGPU::SampledAspect() const noexcept
{
  return IsDepthPixelFormat(Description().format) ? TextureAspect::DepthOnly : TextureAspect::All;
}

// Gives a view of one level and one layer with every aspect, as a pass attachment requires.
// Layered attachments, with a layerCount other than 1, are refused with null, as are levels and
// layers out of range.
WGPUTextureView TextureStorageWebGPU::AttachmentView(uint32_t level, uint32_t layer, uint32_t layerCount)
{
  const TextureDescription& d = Description();
  if (layerCount != 1 || level >= d.levelCount) return nullptr;
  if (d.type == TextureType::Texture3D) {
    // For a volume, layer means a depth slice, and the slice count halves with each level: a depth
    // of 16 has 16 >> 3 = 2 slices at level 3, so layers 0 and 1 pass. The test against 32 avoids
    // an undefined shift, and max keeps at least one slice.
    if (layer >= std::max(level < 32 ? d.depth >> level : 0u, 1u)) return nullptr;
    // The slice is checked but is not part of the view: all slices of a level share one cached 3D
    // view, and the pass has to name the slice itself.
    return CachedView(TextureViewDimension::D3, TextureAspect::All, level, 1, 0, 1);
  }
  if (layer >= d.layers) return nullptr;
  return CachedView(TextureViewDimension::D2, TextureAspect::All, level, 1, layer, 1);
}

// Views a single level as a plain 2D image for reading. Volumes are refused because WebGPU cannot
// make a 2D view of a 3D texture.
WGPUTextureView TextureStorageWebGPU::SampledLevelView(uint32_t level, uint32_t layer)
{
  const TextureDescription& d = Description();
  if (d.type == TextureType::Texture3D || level >= d.levelCount || layer >= d.layers) return nullptr;
  return CachedView(TextureViewDimension::D2, SampledAspect(), level, 1, layer, 1);
}

// Picks the layer count that the shader's view dimension demands and covers all levels. A 1D or 2D
// binding of an array sees layer 0 only, a cube needs six layers, and other dimensions take every
// layer. A cube binding of a four-layer texture gives null, since 6 > 4.
WGPUTextureView TextureStorageWebGPU::BindingView(uint32_t dimension)
{
  const TextureDescription& d = Description();
  // A 3D texture has one array layer in WebGPU's terms; its depth does not count as layers.
  const uint32_t available = d.type == TextureType::Texture3D ? 1u : d.layers;
  uint32_t layers = available;
  if (dimension == TextureViewDimension::D1 || dimension == TextureViewDimension::D2) layers = 1;
  else if (dimension == TextureViewDimension::Cube) layers = 6;
  else if (dimension == TextureViewDimension::CubeArray) {
    // Rounds down to whole cubes: 13 layers give 13 / 6 * 6 = 12, and fewer than six give 0, which
    // has no valid view.
    layers = available / 6 * 6;
    if (layers == 0) return nullptr;
  }
  if (layers > available) return nullptr;
  return CachedView(dimension, SampledAspect(), 0, d.levelCount, 0, layers);
}

// Decides by the WebGPU format that was really created, since only the two combined formats have a
// stencil aspect to view.
WGPUTextureView TextureStorageWebGPU::StencilView(uint32_t level, uint32_t layer)
{
  const TextureDescription& d = Description();
  if (d.type == TextureType::Texture3D ||
      (mFormat != TextureFormat::Depth24PlusStencil8 && mFormat != TextureFormat::Depth32FloatStencil8) ||
      level >= d.levelCount || layer >= d.layers)
    return nullptr;
  return CachedView(TextureViewDimension::D2, TextureAspect::StencilOnly, level, 1, layer, 1);
}

// WebGPU has no border address mode. The change is made in a copy, so the caller's description
// keeps its border clamp.
SamplerDescription SamplerDescriptionForWebGPU(const SamplerDescription& description)
{
  SamplerDescription d = description;
  for (TextureWrap* w : {&d.wrapU, &d.wrapV, &d.wrapW})
    if (*w == TextureWrap::ClampToBorder) *w = TextureWrap::ClampToEdge;
  return d;
}

// Builds the descriptor for all three sampler variants. With nonFiltering every filter is Nearest
// and anisotropy is 1, as WebGPU demands for a non-filtering sampler. The label is left empty;
// CreateSamplerStorage sets one for the main sampler.
WGPUSamplerDescriptor SamplerDescriptorFor(const SamplerDescription& d, bool nonFiltering, bool comparison)
{
  WGPUSamplerDescriptor s;
  s.label = EmptyView();
  s.addressModeU = AddressModeOf(d.wrapU);
  s.addressModeV = AddressModeOf(d.wrapV);
  s.addressModeW = AddressModeOf(d.wrapW);
  const bool linear = !nonFiltering && d.filter != TextureFiltering::None;
  s.magFilter = s.minFilter = linear ? FilterMode::Linear : FilterMode::Nearest;
  // Blending between levels is kept for Trilinear and Anisotropic; any other filter except None is
  // linear within a level and picks the nearest level.
  const bool mipLinear =
      !nonFiltering && (d.filter == TextureFiltering::Trilinear || d.filter == TextureFiltering::Anisotropic);
  s.mipmapFilter = mipLinear ? FilterMode::Linear : FilterMode::Nearest;
  s.maxAnisotropy = 1;
  // WebGPU accepts an anisotropy above 1 only when all three filters are linear, which holds in
  // this case. A request of 7.9 becomes 7, 0.5 becomes 1 and 40 becomes 16.
  if (!nonFiltering && d.filter == TextureFiltering::Anisotropic) {
    // NaN and out-of-range values clamp like any other.
    const float a = std::isnan(d.maxAnisotropy) ? 1.0f : std::clamp(std::trunc(d.maxAnisotropy), 1.0f, 16.0f);
    s.maxAnisotropy = uint16_t(a);
  }
  s.lodMinClamp = 0.0f;
  s.lodMaxClamp = 32.0f;
  s.compare = CompareFunction::Undefined;
  // A comparison binding needs a compare function even when the description has comparison turned
  // off; LessEqual then stands in. Without the comparison flag the field stays Undefined, because
  // setting it would make this a comparison sampler.
  if (comparison) s.compare = d.compareEnable ? ToWGPUCompareFunction(d.compare) : CompareFunction::LessEqual;
  return s;
}

SamplerStorageWebGPU::SamplerStorageWebGPU(BackendWebGPU& backend, const SamplerDescription& description,
                                           WGPUSampler sampler)
    : SamplerBase(backend, SamplerDescriptionForWebGPU(description), nullptr), mOwner(backend), mSampler(sampler)
{
}

// The two variants may never have been requested, so each handle is tested. The table is reached
// through the backend, which must still be alive here.
SamplerStorageWebGPU::~SamplerStorageWebGPU()
{
  const WgpuTable& api = mOwner.Api();
  for (WGPUSampler s : {mSampler, mNonFiltering, mComparison})
    if (s) api.SamplerRelease(s);
}

// Comparison takes precedence: nonFiltering is ignored when both are set. Each variant is made at
// most once and owned by the record. A failed creation leaves its slot null, so null is returned
// and the next call tries again.
WGPUSampler SamplerStorageWebGPU::SamplerFor(bool comparison, bool nonFiltering)
{
  if (comparison) {
    if (!mComparison && mOwner.Device()) {
      const WGPUSamplerDescriptor s = SamplerDescriptorFor(Description(), false, true);
      mComparison = mOwner.Api().DeviceCreateSampler(mOwner.Device(), &s);
      if (mComparison && mOwner.DebugLevel() != 0)
        KE_LOG_INFO("WebGPU: comparison sampler {}: compareEnable {}, compareOp {}", static_cast<const void*>(this),
                    Description().compareEnable, int32_t(Description().compare));
    }
    return mComparison;
  }
  if (!nonFiltering) return mSampler;
  if (!mNonFiltering && mOwner.Device()) {
    const WGPUSamplerDescriptor s = SamplerDescriptorFor(Description(), true, false);
    mNonFiltering = mOwner.Api().DeviceCreateSampler(mOwner.Device(), &s);
  }
  return mNonFiltering;
}

ShaderStorageWebGPU::ShaderStorageWebGPU(BackendWebGPU& backend, ShaderType stage, const char* name, std::string text)
    : ShaderBase(backend, stage, name), mText(std::move(text))
{
}

// ---------------------------------------------------------------------------------------
// Creation slots

bool BackendWebGPU::RefuseOffOwner() const
{
  // Returns true when the caller must give up. The creation functions call it before touching the
  // device, which keeps GPU creation on one thread.
  if (std::this_thread::get_id() == mOwnerThread) return false;
  KE_LOG_ERROR("RenderResourceOwner: GPU creation requires the render owner");
  return true;
}

// Creates the buffer, fills it through a mapping when data is given, and hands it to a record. A
// size of 0 returns null without a log line; the other failures are logged. When data is given it
// must hold at least description.size bytes.
std::unique_ptr<BufferBase> BackendWebGPU::CreateBufferStorage(const BufferDescription& description,
                                                               const void* data, const char* name)
{
  if (RefuseOffOwner()) return nullptr;
  const uint64_t size = description.size;
  if (size == 0) return nullptr;
  // WebGPU fixes a buffer's usages at creation, so the type gives the base role and the flags add
  // further ones.
  WGPUFlags usage = 0;
  switch (GfxIBufferType(description.type)) {
  case GfxIBufferType::Vertex: usage = BufferUsage::Vertex; break;
  case GfxIBufferType::Index: usage = BufferUsage::Index; break;
  case GfxIBufferType::Constant: usage = BufferUsage::Uniform; break;
  case GfxIBufferType::Storage: usage = BufferUsage::Storage; break;
  default: usage = BufferUsage::Index | BufferUsage::Vertex | BufferUsage::Uniform; break;
  }
  const uint32_t flags = description.usageFlags;
  if (flags & uint32_t(GfxIBufferUsage::UsageVertexBufferBIT)) usage |= BufferUsage::Vertex;
  if (flags & uint32_t(GfxIBufferUsage::UsageIndexBufferBIT)) usage |= BufferUsage::Index;
  if (flags & uint32_t(GfxIBufferUsage::UsageUniformBufferBIT)) usage |= BufferUsage::Uniform;
  if (flags & uint32_t(GfxIBufferUsage::UsageStorageBufferBIT)) usage |= BufferUsage::Storage;
  usage |= BufferUsage::CopySrc | BufferUsage::CopyDst;

  // Dawn answers a buffer beyond its limits with an error object, not null, so the limit
  // is checked here.
  const uint64_t allocated = size > UINT64_MAX - 3 ? 0 : (size + 3) & ~uint64_t(3);
  const bool fits = allocated != 0 && allocated <= SIZE_MAX && mGpuDevice &&
                    (!mLimitsKnown || mLimits.maxBufferSize == WGPU_LIMIT_U64_UNDEFINED ||
                     allocated <= mLimits.maxBufferSize);
  WGPUBuffer buffer = nullptr;
  if (fits) {
    WGPUBufferDescriptor d;
    d.label = LabelOf(name);
    d.usage = usage;
    d.size = allocated;
    // Mapping at creation lets the data be written straight into the new buffer, without a staging
    // copy.
    d.mappedAtCreation = data ? 1 : 0;
    buffer = mApi->DeviceCreateBuffer(mGpuDevice, &d);
  }
  if (!buffer) {
    KE_LOG_ERROR("WebGPU: failed to create buffer {} ({} bytes)", NameText(name), size);
    return nullptr;
  }
  if (data) {
    void* mapped = mApi->BufferGetMappedRange(buffer, 0, size_t(allocated));
    // No record owns the buffer yet, so this path must release it by hand.
    if (!mapped) {
      mApi->BufferUnmap(buffer);
      mApi->BufferRelease(buffer);
      KE_LOG_ERROR("WebGPU: failed to map buffer {} for its initial data", NameText(name));
      return nullptr;
    }
    std::memcpy(mapped, data, size_t(size));
    // Clears the padding added by the rounding, 3 bytes for a size of 5, so the tail does not
    // depend on what the mapping held.
    std::memset(static_cast<uint8_t*>(mapped) + size, 0, size_t(allocated - size));
    // The GPU cannot use a buffer while it is mapped, so it is unmapped before the record is
    // handed out.
    mApi->BufferUnmap(buffer);
  }
  // The record gets the description with the requested size and, separately, the rounded size
  // really allocated.
  return std::make_unique<BufferStorageWebGPU>(*this, description, name, buffer, allocated);
}

// Checks a normalised description against the device limits and the rules for compressed and depth
// formats. False leads to the same logged failure as a null texture.
bool BackendWebGPU::TextureFitsDevice(const TextureDescription& d, uint32_t format, uint64_t usage) const
{
  if (!mGpuDevice) return false;
  const bool depth = IsDepthPixelFormat(d.format);
  const bool bc = IsBCFormat(format);
  // Unknown limits and the undefined marker both count as no limit, leaving the decision to
  // WebGPU.
  const auto within = [&](uint32_t value, uint32_t limit) {
    return !mLimitsKnown || limit == WGPU_LIMIT_U32_UNDEFINED || value <= limit;
  };
  switch (d.type) {
  case TextureType::Texture1D:
    return !depth && !bc && within(d.width, mLimits.maxTextureDimension1D);
  case TextureType::Texture3D:
    // Depth and block-compressed volumes need features this device is not asked for.
    return !depth && !bc && within(d.width, mLimits.maxTextureDimension3D) &&
           within(d.height, mLimits.maxTextureDimension3D) && within(d.depth, mLimits.maxTextureDimension3D);
  default:
    break;
  }
  // Every remaining type, 1D arrays and cubes included, is created as a 2D texture and so falls
  // under the 2D and array-layer limits.
  if (!within(d.width, mLimits.maxTextureDimension2D) || !within(d.height, mLimits.maxTextureDimension2D) ||
      !within(d.layers, mLimits.maxTextureArrayLayers))
    return false;
  // Block-compressed level 0 must be whole blocks.
  if (bc && (d.width % 4 != 0 || d.height % 4 != 0)) return false;
  if (bc && (usage & TextureUsage::RenderAttachment)) return false;
  return true;
}

// Checks format and type, settles the level count and usages, creates the texture and then uploads
// any initial data. If that upload fails the error is logged and the record is still returned, so
// a non-null result does not prove the data arrived.
std::unique_ptr<TextureBase> BackendWebGPU::CreateTextureStorage(const TextureDescription& description,
                                                                 PixelFormat uploadFormat, const void* data,
                                                                 bool generateMipmaps, const char* name)
{
  if (RefuseOffOwner()) return nullptr;
  const uint32_t format = ToWGPUTextureFormat(description.format, mFeatures);
  if (format == TextureFormat::Undefined) {
    KE_LOG_ERROR("WebGPU: texture {} has a format WebGPU lacks ({})", NameText(name), uint32_t(description.format));
    return nullptr;
  }
  if (description.type == TextureType::Unknown || uint32_t(description.type) > uint32_t(TextureType::TextureCubeArray)) {
    KE_LOG_ERROR("WebGPU: texture {} has a type WebGPU lacks", NameText(name));
    return nullptr;
  }
  // Mipmaps are generated only when the caller names no levels of its own; with a levelCount above
  // 1, the data is taken to hold every level.
  bool automaticMips = generateMipmaps && description.levelCount <= 1;
  TextureDescription request = description;
  if (request.type == TextureType::Texture1D) {
    // WebGPU's 1D textures have one level.
    automaticMips = false;
    request.levelCount = 1;
  }
  const TextureDescription d = NormaliseTextureDescription(request, automaticMips);

  const bool bc = IsBCFormat(format);
  WGPUFlags usage = TextureUsage::CopySrc | TextureUsage::CopyDst | TextureUsage::TextureBinding;
  const uint32_t attachmentBits =
      uint32_t(GfxITextureUsage::UsageColorAttachmentBIT) | uint32_t(GfxITextureUsage::UsageDepthStencilAttachmentBIT);
  // Depth textures and those with automatic mips ask for attachment usage even when no flag does.
  // The next step drops it for 1D and compressed textures, which WebGPU cannot render to.
  const bool wantsAttachment = ((description.flags | description.usageFlags) & attachmentBits) != 0 || (automaticMips && d.levelCount > 1) ||
                               IsDepthPixelFormat(description.format);
  if (wantsAttachment && d.type != TextureType::Texture1D && !bc) usage |= TextureUsage::RenderAttachment;

  WGPUTexture texture = nullptr;
  if (TextureFitsDevice(d, format, usage)) {
    WGPUTextureDescriptor t;
    t.label = LabelOf(name);
    t.usage = usage;
    t.dimension = d.type == TextureType::Texture1D   ? TextureDimension::D1
                  : d.type == TextureType::Texture3D ? TextureDimension::D3
                                                     : TextureDimension::D2;
    t.size.width = d.width;
    t.size.height = d.height;
    // WebGPU keeps depth and layer count in one field, so the type decides which is meant.
    t.size.depthOrArrayLayers = d.type == TextureType::Texture3D ? d.depth : d.layers;
    t.format = format;
    t.mipLevelCount = d.levelCount;
    t.sampleCount = 1;
    texture = mApi->DeviceCreateTexture(mGpuDevice, &t);
  }
  if (!texture) {
    KE_LOG_ERROR("WebGPU: failed to create texture {}", NameText(name));
    return nullptr;
  }
  // From here the record owns the texture, and later exits need no release of their own.
  auto record = std::make_unique<TextureStorageWebGPU>(*this, request, automaticMips, name, texture, format,
                                                       (usage & TextureUsage::RenderAttachment) != 0, false);
  if (data) {
    const TextureDescription& n = record->Description();
    // The region covers the whole of level 0. A 1D array runs its layers along y: 256 texels with
    // 8 layers span 256 by 8 by 1. Other layered types put their layers along z, where a volume
    // has its depth.
    const TextureRegion region{0,
                               n.width,
                               0,
                               n.type == TextureType::Texture1DArray ? n.layers : n.height,
                               0,
                               n.type == TextureType::Texture3D        ? n.depth
                               : n.type == TextureType::Texture1DArray ? 1u
                                                                       : n.layers};
    // With automatic mips the data holds level 0 alone, and the rest is generated from it once the
    // upload has succeeded.
    const uint32_t levels = automaticMips ? 1 : n.levelCount;
    if (!UploadTextureLevels(record.get(), region, 0, levels, uploadFormat, data))
      KE_LOG_ERROR("WebGPU: initial data of texture {} was not uploaded", NameText(name));
    else if (automaticMips && n.levelCount > 1)
      GenerateMipmaps(record.get());
  }
  return record;
}

// Makes the plain sampler at once and leaves the comparison and non-filtering variants to
// SamplerFor.
std::unique_ptr<SamplerBase> BackendWebGPU::CreateSamplerStorage(const SamplerDescription& description,
                                                                 const char* name)
{
  if (RefuseOffOwner()) return nullptr;
  if (!mGpuDevice) return nullptr;
  WGPUSamplerDescriptor s = SamplerDescriptorFor(description, false, false);
  s.label = LabelOf(name);
  WGPUSampler sampler = mApi->DeviceCreateSampler(mGpuDevice, &s);
  if (!sampler) return nullptr;
  if (DebugLevel() != 0)
    KE_LOG_INFO("WebGPU: sampler {}: filtering {}, compareEnable {}, compareOp {}", NameText(name),
                int32_t(description.filter), description.compareEnable, int32_t(description.compare));
  return std::make_unique<SamplerStorageWebGPU>(*this, description, sampler);
}

// Assembles the stage's full text from the platform preamble and the source, and stores it. Only
// vertex and fragment stages are accepted; another stage, a null source or a zero length gives
// null without a log line.
std::unique_ptr<ShaderBase> BackendWebGPU::CreateShaderStorage(const ShaderDescription& description,
                                                               const char* source, uint64_t length, const char* name)
{
  if (RefuseOffOwner()) return nullptr;
  if (!source || length == 0 || (description.stage != ShaderType::Vertex && description.stage != ShaderType::Fragment))
    return nullptr;
  // The shared pointer must stay in scope until the text is built, because prologue is only a view
  // into this set. Without a set the preamble is empty.
  const std::shared_ptr<const ShaderSourceSet> set = CurrentShaderSet();
  const std::string_view prologue = set ? std::string_view(set->texts[ShaderSourceSet::kPlatformPreamble]) : "";
  std::string text = MakeWebGPUShaderPrologue(description.stage, prologue, std::string_view(source, size_t(length)));
  return std::make_unique<ShaderStorageWebGPU>(*this, description.stage, name, std::move(text));
}

} // namespace ke::render
