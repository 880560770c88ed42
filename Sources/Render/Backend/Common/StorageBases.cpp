/*
 * Storage objects count themselves in their base constructors and uncount themselves in their base
 * destructors, using the backend reference they hold, so the backend must outlive them. The
 * amounts removed come from the same stored description and size that were added, which keeps both
 * sides of the accounting balanced. Textures also enter and leave the backend's live set on that
 * path. Render targets keep a list of attachment records whose positions follow the set bits of
 * the attachment mask, and lookups by bit rely on that order.
 */
#include "Render/Backend/Common/StorageBases.h"

#include "Core/Log/KELog.h"
#include "Core/Log/Log.h"
#include "Render/Backend/Common/BackendBase.h"
#include "Render/Backend/Common/RenderTypes.h"

#include <algorithm>
#include <bit>

namespace ke::render {

namespace {
void Stat(const char* name, double delta) { KELog::AddValue(name, float(delta)); }

// Relaxed order is enough: the counters need atomic updates but do not order access to other
// memory.
template <typename T>
void Add(std::atomic<T>& counter, T delta)
{
  counter.fetch_add(delta, std::memory_order_relaxed);
}
template <typename T>
void Sub(std::atomic<T>& counter, T delta)
{
  counter.fetch_sub(delta, std::memory_order_relaxed);
}

std::string NameOf(const char* name) { return name ? std::string(name) : std::string(); }
} // namespace

// ---------------------------------------------------------------------------------------
// Accounting

void ResourceStats::AddBuffer(BackendBase& backend, const BufferBase& buffer)
{
  ResourceStats& s = backend.Stats();
  const uint32_t kind = buffer.Description().type;
  // The check keeps an unlisted kind from indexing past the arrays; RemoveBuffer must use the same
  // bound, or the counts would drift.
  if (kind < 7) {
    Add(s.bufferCount[kind], 1u);
    Add(s.bufferBytes[kind], buffer.ByteSize());
  }
  Stat(kStatBuffersTotal, 1);
  Stat(kStatBuffersSizeTotal, double(buffer.ByteSize()));
}

void ResourceStats::RemoveBuffer(BackendBase& backend, const BufferBase& buffer)
{
  ResourceStats& s = backend.Stats();
  const uint32_t kind = buffer.Description().type;
  if (kind < 7) {
    Sub(s.bufferCount[kind], 1u);
    Sub(s.bufferBytes[kind], buffer.ByteSize());
  }
  Stat(kStatBuffersSizeTotal, -double(buffer.ByteSize()));
  Stat(kStatBuffersTotal, -1);
}

void ResourceStats::AddTexture(BackendBase& backend, TextureBase& texture)
{
  ResourceStats& s = backend.Stats();
  const uint32_t type = uint32_t(texture.Description().type);
  if (type < 8) {
    Add(s.textureCount[type], 1u);
    Add(s.textureBytes[type], texture.ByteSize());
  }
  Stat(kStatTexturesTotal, 1);
  Stat(kStatTexturesSizeTotal, double(texture.ByteSize()));
  // The set holds a plain pointer, so RemoveTexture has to erase it before the object is gone.
  backend.InsertLiveTexture(&texture);
}

void ResourceStats::RemoveTexture(BackendBase& backend, TextureBase& texture)
{
  ResourceStats& s = backend.Stats();
  const uint32_t type = uint32_t(texture.Description().type);
  if (type < 8) {
    Sub(s.textureCount[type], 1u);
    Sub(s.textureBytes[type], texture.ByteSize());
  }
  Stat(kStatTexturesSizeTotal, -double(texture.ByteSize()));
  Stat(kStatTexturesTotal, -1);
  backend.EraseLiveTexture(&texture);
}

// ---------------------------------------------------------------------------------------
// Textures

TextureDescription NormaliseTextureDescription(const TextureDescription& in, bool generateMipmaps)
{
  // Fields are copied one by one, so whatever is not named here, such as initial data, stays
  // behind. The generateMipmaps argument decides, not the field of the input.
  TextureDescription d;
  d.name = in.name;
  d.type = in.type;
  d.format = in.format;
  d.usage = in.usage;
  d.usageFlags = in.usageFlags;
  d.flags = in.flags;
  d.dataFormat = in.dataFormat;
  d.width = std::max(in.width, 1u);
  d.height = std::max(in.height, 1u);
  d.depth = std::max(in.depth, 1u);
  d.layers = std::max(in.layers, 1u);
  // Extents the type does not have are forced to 1 before the chain length is computed; otherwise
  // a stray depth on a 2D texture would lengthen its mip chain.
  if (d.type == TextureType::Texture1D || d.type == TextureType::Texture1DArray) d.height = 1;
  if (d.type != TextureType::Texture3D) d.depth = 1;
  if (d.type != TextureType::Texture1DArray && d.type != TextureType::Texture2DArray &&
      d.type != TextureType::TextureCube && d.type != TextureType::TextureCubeArray)
    d.layers = 1;
  // Halving the largest extent down to 1 takes bit_width levels: 300 x 64 gives bit_width(300) =
  // 9, for widths 300, 150, 75, 37, 18, 9, 4, 2, 1. Layers do not count. Without generation, a
  // request for 0 levels becomes 1 and one for 20 becomes 9.
  const uint32_t fullChain = uint32_t(std::bit_width(std::max({d.width, d.height, d.depth})));
  if (generateMipmaps) {
    d.levelCount = fullChain;
    d.usageFlags |= 3; // the chain is drawn from level 0: transfer source and destination
  } else {
    d.levelCount = std::min(std::max(in.levelCount, 1u), fullChain);
  }
  d.generateMipmaps = generateMipmaps;
  return d;
}

TextureBase::TextureBase(BackendBase& backend, const TextureDescription& description, bool generateMipmaps,
                         const char* name)
    : mBackend(backend), mDescription(NormaliseTextureDescription(description, generateMipmaps)), mName(NameOf(name))
{
  // Whole blocks per level, rounded up, the same size uploads use: dividing level 0 by the block
  // size rounding down undercounts (a 6 x 6 texture in 4 x 4 blocks holds 4 blocks, not 1).
  mByteSize = TextureLevelsByteSize(mDescription, mDescription.format, mDescription.levelCount);
  // Comes last because the accounting reads the description and byte size set above.
  ResourceStats::AddTexture(mBackend, *this);
}

TextureBase::~TextureBase() { ResourceStats::RemoveTexture(mBackend, *this); }

int32_t TextureTypeIndex(const TextureBase& texture) noexcept { return int32_t(texture.Description().type) - 1; }

// ---------------------------------------------------------------------------------------
// Buffers, shaders, samplers, pipelines

BufferBase::BufferBase(BackendBase& backend, const BufferDescription& description, const char* name)
    : mBackend(backend), mName(NameOf(name))
{
  // Filled in the body because mDescription is declared before mName, which is not yet constructed
  // when mDescription is initialised. The size and type must be in place before AddBuffer reads
  // them.
  mDescription.name = mName;
  mDescription.size = description.size;
  mDescription.type = description.type;
  mDescription.usageFlags = description.usageFlags;
  mDescription.usage = description.usage;
  mDescription.readback = description.readback;
  ResourceStats::AddBuffer(mBackend, *this);
}

BufferBase::~BufferBase() { ResourceStats::RemoveBuffer(mBackend, *this); }

ShaderBase::ShaderBase(BackendBase& backend, ShaderType stage, const char* name)
    : mBackend(backend), mStage(stage), mName(NameOf(name))
{
  // The stage is fixed at construction, so the destructor lowers the same slot. A stage without a
  // slot still moves the named total.
  if (uint32_t(stage) < 10) Add(mBackend.Stats().shaderCount[uint32_t(stage)], 1u);
  Stat(kStatShadersTotal, 1);
}

ShaderBase::~ShaderBase()
{
  if (uint32_t(mStage) < 10) Sub(mBackend.Stats().shaderCount[uint32_t(mStage)], 1u);
  Stat(kStatShadersTotal, -1);
}

SamplerBase::SamplerBase(BackendBase& backend, const SamplerDescription& description, const char*)
    : mBackend(backend), mCountOwner(backend), mDescription(description)
{
  // The description is copied whole, so its name is dropped here.
  mDescription.name.clear();
  Add(mCountOwner.Stats().samplerCount, 1u);
  Stat(kStatSamplersTotal, 1);
}

SamplerBase::~SamplerBase()
{
  Sub(mCountOwner.Stats().samplerCount, 1u);
  Stat(kStatSamplersTotal, -1);
}

// Two copies of the description are kept: mPublished is shared, so a holder can keep reading it
// after the pipeline is destroyed, while mDescription lives and dies with the object. References
// to both shaders and the render target are acquired here and held as members.
PipelineBase::PipelineBase(BackendBase& backend, const PipelineDescription& description, ResourceStorage* shaderA,
                           ResourceStorage* shaderB, ResourceStorage* renderTarget, const char* name)
    : mPublished(std::make_shared<PipelineDescription>(description)), mBackend(backend), mDescription(description),
      mName(NameOf(name)), mShaders{ResourceRef::Acquire(shaderA), ResourceRef::Acquire(shaderB)},
      mRenderTarget(ResourceRef::Acquire(renderTarget))
{
  Add(mBackend.Stats().pipelineCount, 1u);
  Stat(kStatPipelinesTotal, 1);
}

PipelineBase::~PipelineBase()
{
  Sub(mBackend.Stats().pipelineCount, 1u);
  Stat(kStatPipelinesTotal, -1);
}

// ---------------------------------------------------------------------------------------
// Render targets

RenderTargetBase::RenderTargetBase(BackendBase& backend, const RenderTargetStorageDescription& description,
                                   const std::vector<TextureBase*>& textures, const char* name)
    : mBackend(backend), mDescription(description), mName(NameOf(name))
{
  // Attachments come before the count: if building the list throws, the destructor does not run,
  // and nothing has been counted yet.
  SetAttachments(textures);
  Add(mBackend.Stats().renderTargetCount, 1u);
  Stat(kStatRenderTargetsTotal, 1);
}

RenderTargetBase::~RenderTargetBase()
{
  Sub(mBackend.Stats().renderTargetCount, 1u);
  Stat(kStatRenderTargetsTotal, -1);
}

// Stops when either the mask bits or the textures run out. Records are appended, so filling the
// list again needs ClearAttachments first, or positions no longer match the mask.
void RenderTargetBase::SetAttachments(const std::vector<TextureBase*>& textures)
{
  size_t next = 0;
  for (uint64_t bits = mDescription.attachmentMask; bits != 0 && next < textures.size(); bits &= bits - 1) {
    // Isolates the lowest set bit, and the loop step clears it. Mask 1010 (binary) pairs 0010 with
    // textures[0] and 1000 with textures[1].
    const uint64_t bit = bits & (~bits + 1);
    TextureBase* t = textures[next++];
    // Size mismatches are only logged, and only at debug output level 4 or above; the attachment
    // is recorded either way.
    if (t && mBackend.Options().debugOutputLevel >= 4) {
      const TextureDescription& d = t->Description();
      const char* what = AttachmentBitName(bit);
      if (d.width != mDescription.width)
        KE_LOG_WARN("Attachment {} has different width (={}) than the render target (={}). This is probably not "
                    "what you want.",
                    what, d.width, mDescription.width);
      if (d.height != mDescription.height)
        KE_LOG_WARN("Attachment {} has different height (={}) than the render target (={}). This is probably not "
                    "what you want.",
                    what, d.height, mDescription.height);
      if (d.layers != mDescription.layers)
        KE_LOG_WARN("Attachment {} has different layer count (={}) than the render target (={}). This is probably "
                    "not what you want.",
                    what, d.layers, mDescription.layers);
    }
    // A null texture still gets a record, which keeps the later ones at the position their bit
    // implies.
    RenderTargetAttachment a;
    a.texture = ResourceRef::Acquire(t);
    a.attachmentBit = bit;
    a.layerCount = 1;
    mAttachments.push_back(std::move(a));
  }
}

// A list that is not null must have an entry for each attachment record, as its length is not
// known here.
void RenderTargetBase::SetAttachmentViews(const uint32_t* mipLevels, const uint32_t* layers)
{
  for (size_t i = 0; i < mAttachments.size(); ++i) {
    mAttachments[i].mipLevel = mipLevels ? mipLevels[i] : 0;
    mAttachments[i].firstLayer = layers ? layers[i] : 0;
  }
}

// Sums whole textures with their full level count, not just the level drawn into; a texture
// attached twice counts twice.
uint64_t RenderTargetBase::ByteSize() const
{
  uint64_t total = 0;
  for (const RenderTargetAttachment& a : mAttachments)
    if (auto* t = static_cast<TextureBase*>(a.texture.GetStorage())) total += t->ByteSize();
  return total;
}

// True only for a single-layer target with at least one attachment, where each is a Texture2D
// drawn at level 0 without layering or multiview. The first layer needs no test, since
// normalisation gives a Texture2D one layer.
bool RenderTargetBase::IsPlain2D() const
{
  if (mAttachments.empty() || mDescription.layers != 1) return false;
  for (const RenderTargetAttachment& a : mAttachments) {
    auto* t = static_cast<TextureBase*>(a.texture.GetStorage());
    if (!t || t->Description().type != TextureType::Texture2D || a.mipLevel != 0 || a.layered || a.multiview)
      return false;
  }
  return true;
}

bool RenderTargetBase::Resize(uint32_t, uint32_t) { return false; }

const RenderTargetAttachment& RenderTargetBase::AttachmentRecord(uint64_t attachmentBit) const noexcept
{
  // Static, so the reference returned for a failed lookup stays valid.
  static const RenderTargetAttachment kEmpty;
  // Rejects zero, values with more than one bit, and bits outside the mask.
  if (attachmentBit == 0 || (attachmentBit & (attachmentBit - 1)) != 0 || !(mDescription.attachmentMask & attachmentBit))
    return kEmpty;
  // The number of mask bits below the wanted one is its index: for mask 1011 and bit 1000, 1011 &
  // 0111 = 0011 has two bits, so the record is at index 2. The bound check covers targets given
  // fewer textures than mask bits.
  const size_t position = size_t(std::popcount(mDescription.attachmentMask & (attachmentBit - 1)));
  return position < mAttachments.size() ? mAttachments[position] : kEmpty;
}

TextureBase* RenderTargetBase::AttachmentTexture(uint64_t attachmentBit) const noexcept
{
  return static_cast<TextureBase*>(AttachmentRecord(attachmentBit).texture.GetStorage());
}

} // namespace ke::render
