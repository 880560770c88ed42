/*
 * Gives out, for a source render target, a second target built over the same textures, and reuses
 * it while the source keeps its description and attachments. Capture looks the source up by
 * address, checks the stored copy against it and rebuilds on a mismatch. A source that cannot be
 * copied this way is handed back itself. Each use stamps the entry with the current epoch, and
 * Sweep erases the entries that were not used since the sweep before.
 */
#include "Render/Backend/OpenGL/CapturedTargetCache.h"

#include "Render/Backend/OpenGL/BackendGL.h"
#include "Render/Backend/OpenGL/GLEntryPoints.h"

#include <cstring>

namespace ke::render {

// FNV-1a over the bytes of the pointer value, so the hash follows the address and not the target's
// contents.
size_t CapturedTargetCache::AddressHash::operator()(const RenderTargetBase* key) const noexcept
{
  unsigned char bytes[sizeof key];
  std::memcpy(bytes, &key, sizeof key);
  uint64_t h = 14695981039346656037ull;
  for (unsigned char b : bytes) h = (h ^ b) * 1099511628211ull;
  return size_t(h);
}

bool CapturedTargetCache::Capturable(const RenderTargetBase& source)
{
  const auto& attachments = source.Attachments();
  if (attachments.empty() || attachments.size() > 5) return false;
  for (const RenderTargetAttachment& a : attachments) {
    const auto* texture = static_cast<const TextureBase*>(a.texture.GetStorage());
    if (!texture || texture->Description().type != TextureType::Texture2D || a.mipLevel != 0 || a.layered ||
        a.multiview)
      return false;
  }
  return true;
}

bool CapturedTargetCache::StillMatches(const RenderTargetBase& source, const Entry& entry)
{
  const auto* captured = static_cast<const RenderTargetBase*>(entry.captured.GetStorage());
  if (!captured) return false;
  const RenderTargetStorageDescription& a = source.Description();
  const RenderTargetStorageDescription& b = captured->Description();
  if (a.width != b.width || a.height != b.height || a.layers != b.layers || a.word != b.word ||
      a.attachmentMask != b.attachmentMask || source.Attachments().size() != captured->Attachments().size())
    return false;
  for (size_t i = 0; i < source.Attachments().size(); ++i)
    if (source.Attachments()[i].texture.GetStorage() != captured->Attachments()[i].texture.GetStorage()) return false;
  return true;
}

ResourceRef CapturedTargetCache::Capture(BackendGL& backend, RenderTargetBase& source)
{
  if (!Capturable(source)) return ResourceRef::Acquire(&source);
  // One lookup finds or creates the entry. An existing entry that no longer matches is refilled in
  // place further down.
  auto [it, inserted] = mEntries.try_emplace(&source);
  Entry& entry = it->second;
  if (!inserted && StillMatches(source, entry)) {
    entry.epoch = mEpoch;
    return entry.captured;
  }
  // Creating the storage binds its framebuffer; the replay's bindings stay as they were.
  const uint64_t bound = backend.StateCache().Framebuffers();
  std::vector<ResourceHandle> textures;
  textures.reserve(source.Attachments().size());
  for (const RenderTargetAttachment& a : source.Attachments()) textures.push_back(a.texture.Handle());
  ResourceRef captured =
      backend.CreateRenderTargetRef(source.Description(), std::move(textures), "Captured render target storage");
  // A framebuffer released meanwhile (the creation may run pending releases) is not bound again.
  auto restore = [&](uint64_t mask, uint32_t name) {
    if (name == 0 || (GLEntryPoints.glIsFramebuffer && GLEntryPoints.glIsFramebuffer(name)))
      backend.StateCache().BindFramebuffer(mask, name);
  };
  restore(kGLDrawFramebufferMask, uint32_t(bound & kGLDrawFramebufferMask));
  restore(kGLReadFramebufferMask, uint32_t(bound >> 32));
  if (!captured.IsValid()) {
    // Only an entry made by this call is removed on failure. An older one keeps its earlier copy,
    // which the next call compares again.
    if (inserted) mEntries.erase(it);
    return {};
  }
  entry.source = ResourceRef::Acquire(&source);
  entry.captured = std::move(captured);
  entry.epoch = mEpoch;
  return entry.captured;
}

void CapturedTargetCache::Sweep()
{
  // An entry stamped 5 survives the sweep at epoch 5, which then moves to 6. Unless it is captured
  // again, the next sweep finds 5 against 6 and erases it.
  for (auto it = mEntries.begin(); it != mEntries.end();) {
    if (it->second.epoch != mEpoch) it = mEntries.erase(it);
    else ++it;
  }
  ++mEpoch;
}

} // namespace ke::render
