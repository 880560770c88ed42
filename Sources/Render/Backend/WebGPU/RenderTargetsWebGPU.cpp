// Render targets: records of attachment textures with a level and a layer each; the
// passes make their attachments from the textures' cached views.
#include "Core/Log/Log.h"
#include "Render/Backend/Common/RenderTypes.h"
#include "Render/Backend/WebGPU/BackendWebGPU.h"

#include <algorithm>
#include <bit>

namespace ke::render {

using namespace wgpu;

// The backend is also kept under its concrete type, which Resize needs to reach
// ResizeRenderTarget.
RenderTargetStorageWebGPU::RenderTargetStorageWebGPU(BackendWebGPU& backend,
                                                     const RenderTargetStorageDescription& description,
                                                     const std::vector<TextureBase*>& textures, const char* name)
    : RenderTargetBase(backend, description, textures, name), mOwner(backend)
{
}

bool RenderTargetStorageWebGPU::Resize(uint32_t width, uint32_t height)
{
  return mOwner.ResizeRenderTarget(*this, width, height);
}

namespace {
// Number of layers that can be attached at a level. A 3D texture offers its depth slices, which
// halve per level but never fall below one: depth 16 gives 4 at level 2 and 1 at level 6. The test
// against 32 is needed because shifting a 32-bit value by its width or more is undefined.
uint32_t LayerLimit(const TextureDescription& d, uint32_t level)
{
  if (d.type == TextureType::Texture3D) return std::max(level < 32 ? d.depth >> level : 0u, 1u);
  return d.layers;
}

// Types for which a missing layer index is ambiguous; BuildRenderTarget uses this to decide on its
// warning.
bool IsLayeredType(TextureType type)
{
  return type == TextureType::Texture1DArray || type == TextureType::Texture2DArray ||
         type == TextureType::Texture3D || type == TextureType::TextureCube || type == TextureType::TextureCubeArray;
}
} // namespace

// Adapts the front end's arguments for BuildRenderTarget. When given, mipLevels and layers must
// hold one entry per set bit of the attachment mask; a null array stands for level 0 or layer 0
// throughout.
std::unique_ptr<RenderTargetBase> BackendWebGPU::CreateRenderTargetStorage(
    const RenderTargetStorageDescription& description, const std::vector<TextureBase*>& textures, const char* name,
    const uint32_t* mipLevels, const uint32_t* layers, bool multiview)
{
  if (multiview) {
    KE_LOG_ERROR("WebGPU: multiview render targets are not supported ({})", name ? name : "");
    return nullptr;
  }
  // Layers arrive unsigned here; one past INT32_MAX turns negative and is refused.
  std::vector<int32_t> signedLayers;
  if (layers) {
    // A mask of 0b10010 has two attachments, so two layers are read.
    const size_t n = size_t(std::popcount(description.attachmentMask));
    for (size_t i = 0; i < n; ++i) signedLayers.push_back(int32_t(layers[i]));
  }
  // The front end's deferred creation comes here with its attachments' levels; built without
  // them, a target over one level of a mipmapped texture (the sky's prefilter levels) would
  // draw into level 0 and overwrite the base picture.
  return BuildRenderTarget(description, textures, name, layers ? signedLayers.data() : nullptr, mipLevels);
}

// Checks every attachment before the target object is made, so a refusal leaves nothing behind.
// The first textures, layers and levels are matched by index, one per set bit of the mask, and
// textures beyond that count are ignored.
std::unique_ptr<RenderTargetBase> BackendWebGPU::BuildRenderTarget(const RenderTargetStorageDescription& description,
                                                                   const std::vector<TextureBase*>& textures,
                                                                   const char* name, const int32_t* layers,
                                                                   const uint32_t* levels)
{
  if (RefuseOffOwner()) return nullptr;
  const uint64_t mask = description.attachmentMask;
  if (textures.empty() || description.width == 0 || description.height == 0 || mask == 0) return nullptr;
  const size_t count = size_t(std::popcount(mask));
  if (textures.size() < count) return nullptr;
  for (size_t i = 0; i < count; ++i) {
    TextureBase* base = textures[i];
    // Comparing the owning backend is what makes the static_cast on the next line valid.
    if (!base || &base->Backend() != this) return nullptr;
    auto* t = static_cast<TextureStorageWebGPU*>(base);
    const TextureDescription& d = t->Description();
    const uint32_t level = levels ? levels[i] : 0;
    // Levels above 31 are refused as well, since sizes are found by shifting 32-bit values by the
    // level.
    if (level >= d.levelCount || level > 31) return nullptr;
    if (layers && (layers[i] < 0 || uint32_t(layers[i]) >= LayerLimit(d, level))) return nullptr;
    if (!t->IsRenderAttachmentCapable()) {
      KE_LOG_ERROR("WebGPU: texture {} cannot be a render target attachment", t->Name());
      return nullptr;
    }
  }
  std::vector<TextureBase*> used(textures.begin(), textures.begin() + std::ptrdiff_t(count));
  auto target = std::make_unique<RenderTargetStorageWebGPU>(*this, description, used, name);
  bool warned = false;
  for (size_t i = 0; i < count; ++i) {
    RenderTargetAttachment* a = target->MutableAttachment(i);
    if (!a) break;
    a->mipLevel = levels ? levels[i] : 0;
    // Each attachment is one single layer; AttachmentViewAt makes its views on that assumption.
    a->layerCount = 1;
    a->layered = 0;
    a->multiview = 0;
    if (layers) {
      a->firstLayer = uint32_t(layers[i]);
    } else {
      a->firstLayer = 0;
      // ReportOnce comes last in the condition, so it is not reached for textures without layers
      // or after this target has warned.
      if (!warned && IsLayeredType(used[i]->Description().type) &&
          ReportOnce("layered attachment", name ? name : "")) {
        KE_LOG_WARN("WebGPU: render target {} attaches a layered or 3D texture without a layer; its first one is "
                    "drawn",
                    name ? name : "");
        warned = true;
      }
    }
  }
  return target;
}

// Builds a target from handles and per-attachment specs given in any order. It checks each spec
// against its texture, sorts the results by attachment bit and passes parallel arrays to
// BuildRenderTarget.
std::unique_ptr<RenderTargetBase> BackendWebGPU::CreateRenderTargetViews(const RenderTargetDescription& description,
                                                                       const std::vector<ResourceHandle>& handles,
                                                                       const char* name)
{
  if (!IsRenderOwnerThread()) return nullptr;
  const auto& specs = description.attachments;
  if (description.width == 0 || description.height == 0 || specs.empty() || specs.size() != handles.size())
    return nullptr;
  struct Entry
  {
    uint64_t bit;
    TextureBase* texture;
    uint32_t level;
    int32_t layer;
  };
  std::vector<Entry> entries;
  uint64_t mask = 0;
  for (size_t i = 0; i < specs.size(); ++i) {
    const uint64_t bit = specs[i].attachmentBit;
    // Each spec must name exactly one attachment bit within the known range, and no bit may appear
    // twice.
    if (bit < uint64_t(RTAttachmentFlags::Depth) || bit > uint64_t(RTAttachmentFlags::Color3) ||
        !std::has_single_bit(bit) || (mask & bit))
      return nullptr;
    const ResourceHandle& h = handles[i];
    if (!ResourceHandle::IsIdValid(h.GetId()) || !h.IsValid()) return nullptr;
    // A texture still pending has no storage to look up, so the queue is drained before
    // TextureStorageOf is asked.
    if (TextureTable().Owns(h) && TextureTable().GetState(h.GetId()) == uint32_t(ResourceEntryState::Pending))
      DrainPendingQueue();
    TextureBase* t = TextureStorageOf(h);
    if (!t) return nullptr;
    const TextureDescription& d = t->Description();
    const uint32_t level = specs[i].level;
    const uint32_t layer = specs[i].layer;
    // A cube counts its six faces as layers and a 3D texture the depth slices of the chosen level.
    // A level of 32 or more gives a limit of 0, which refuses every layer without doing the shift.
    const uint32_t limit = d.type == TextureType::TextureCube ? 6u
                           : d.type == TextureType::Texture3D ? (level >= 32 ? 0u : std::max(d.depth >> level, 1u))
                                                              : std::max(d.layers, 1u);
    if (level >= d.levelCount || level > 31 || layer >= limit || layer > uint32_t(INT32_MAX)) return nullptr;
    // The target must have the size of the chosen level, not of the whole texture: a 1024x512
    // texture at level 3 needs a 128x64 target. The shifts rely on the level check just above.
    if (std::max(d.width >> level, 1u) != description.width || std::max(d.height >> level, 1u) != description.height)
      return nullptr;
    const bool depthBit = bit == uint64_t(RTAttachmentFlags::Depth) || bit == uint64_t(RTAttachmentFlags::DepthAndStencil);
    // Depth bits go with depth formats only, and colour bits with the others; the check after it
    // requires DepthAndStencil exactly when the format carries stencil.
    if (depthBit != IsDepthPixelFormat(d.format)) return nullptr;
    const bool stencil = d.format == PixelFormat::Depth24Stencil8 || d.format == PixelFormat::Depth32Stencil8X24;
    if (depthBit && (bit == uint64_t(RTAttachmentFlags::DepthAndStencil)) != stencil) return nullptr;
    mask |= bit;
    entries.push_back({bit, t, level, int32_t(layer)});
  }
  // The two depth bits differ, so the duplicate check above lets both through; a pass has just one
  // depth attachment.
  if ((mask & uint64_t(RTAttachmentFlags::Depth)) && (mask & uint64_t(RTAttachmentFlags::DepthAndStencil)))
    return nullptr;
  // BuildRenderTarget gets the mask and plain lists with no bit beside each texture, so list order
  // must follow bit order whatever order the specs came in.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.bit < b.bit; });
  std::vector<TextureBase*> textures;
  std::vector<int32_t> layers;
  std::vector<uint32_t> levels;
  for (const Entry& e : entries) textures.push_back(e.texture), layers.push_back(e.layer), levels.push_back(e.level);
  const RenderTargetStorageDescription rd{description.width, description.height, 1, 0, mask};
  return BuildRenderTarget(rd, textures, name, layers.data(), levels.data());
}

// Replaces each attachment with a new texture of the given size. The target object stays the same,
// and its change counter goes up so that users can notice. No pixels are carried over here.
bool BackendWebGPU::ResizeRenderTarget(RenderTargetStorageWebGPU& target, uint32_t width, uint32_t height)
{
  if (!IsRenderOwnerThread()) {
    bool result = false;
    // The call repeats itself on the owner thread. The lambda writes to a local by reference, so
    // RunOnOwner must not return success before it has run.
    if (!RunOnOwner([&] { result = ResizeRenderTarget(target, width, height); })) return false;
    return result;
  }
  if (target.Description().width == width && target.Description().height == height) return true;
  const auto& records = target.Attachments();
  if (records.empty() || records.size() > 5) return false;
  for (const RenderTargetAttachment& a : records) {
    auto* t = static_cast<TextureBase*>(a.texture.GetStorage());
    // Only plain 2D attachments at level 0 can be re-created from a width and height alone.
    if (!t || t->Description().type != TextureType::Texture2D || a.mipLevel != 0 || a.layered || a.multiview)
      return false;
  }
  // No texture of zero width or height can be made, so the first attachment is the one that
  // fails (texture creation would round the size up to one texel instead).
  if (width == 0 || height == 0) {
    KE_LOG_ERROR("Failed to re-create render target attachment {} while resizing to {}x{}", 0, width, height);
    return false;
  }
  // All new textures are made before the target is touched; if one fails, the target keeps its old
  // size and attachments.
  std::vector<ResourceRef> created;
  for (size_t i = 0; i < records.size(); ++i) {
    auto* old = static_cast<TextureBase*>(records[i].texture.GetStorage());
    TextureDescription d = old->Description();
    d.width = width;
    d.height = height;
    ResourceRef ref = CreateTextureRef(d, d.format, nullptr, false, old->Name());
    if (!ref.GetStorage()) {
      KE_LOG_ERROR("Failed to re-create render target attachment {} while resizing to {}x{}", i, width, height);
      return false;
    }
    created.push_back(std::move(ref));
  }
  std::vector<TextureBase*> textures;
  for (const ResourceRef& r : created) textures.push_back(static_cast<TextureBase*>(r.GetStorage()));
  // From here on the records reference must not be used, because it refers to the attachment list
  // that is now cleared and refilled.
  target.SetSize(width, height);
  target.ClearAttachments();
  target.SetAttachments(textures);
  target.mChangeCounter += 1;
  PublishRenderTargetSummary(&target);
  for (size_t i = 0; i < textures.size(); ++i)
    if (RenderTargetAttachment* a = target.MutableAttachment(i)) {
      a->mipLevel = 0;
      a->firstLayer = 0;
      a->layerCount = 1;
      a->layered = 0;
      a->multiview = 0;
    }
  return true;
}

// Gives the view a pass attaches, or null if the record does not fit its texture. Array layers and
// cube faces become a 2D view of one layer.
WGPUTextureView BackendWebGPU::AttachmentViewAt(RenderTargetBase* target, size_t index)
{
  if (!target || index >= target->Attachments().size()) return nullptr;
  const RenderTargetAttachment& a = target->Attachments()[index];
  auto* t = static_cast<TextureStorageWebGPU*>(a.texture.GetStorage());
  if (!t || (a.layered && a.layerCount != 1)) return nullptr;
  const TextureDescription& d = t->Description();
  if (a.mipLevel >= d.levelCount) return nullptr;
  if (d.type == TextureType::Texture3D) {
    if (a.firstLayer >= std::max(a.mipLevel < 32 ? d.depth >> a.mipLevel : 0u, 1u)) return nullptr;
    // A 3D texture is viewed whole at its level, with base layer 0; the slice to draw into is
    // given separately by AttachmentDepthSlice.
    return t->CachedView(TextureViewDimension::D3, TextureAspect::All, a.mipLevel, 1, 0, 1);
  }
  if (a.firstLayer >= d.layers) return nullptr;
  return t->CachedView(TextureViewDimension::D2, TextureAspect::All, a.mipLevel, 1, a.firstLayer, 1);
}

// Companion of AttachmentViewAt: the slice for 3D textures and -1 for everything else, including a
// missing target or attachment.
int32_t BackendWebGPU::AttachmentDepthSlice(RenderTargetBase* target, size_t index)
{
  if (!target || index >= target->Attachments().size()) return -1;
  const RenderTargetAttachment& a = target->Attachments()[index];
  auto* t = static_cast<TextureBase*>(a.texture.GetStorage());
  if (!t || t->Description().type != TextureType::Texture3D) return -1;
  return int32_t(a.firstLayer);
}

} // namespace ke::render
