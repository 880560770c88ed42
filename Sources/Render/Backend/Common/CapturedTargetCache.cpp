#include "Render/Backend/Common/CapturedTargetCache.h"

#include "Render/Backend/Common/BackendBase.h"
#include "Render/Backend/Common/StorageBases.h"

#include <cstring>

namespace ke::render {

size_t CapturedTargetCache::AddressHash::operator()(const RenderTargetBase* key) const noexcept
{
  unsigned char bytes[sizeof key];
  std::memcpy(bytes, &key, sizeof key);
  uint64_t h = 14695981039346656037ull;
  for (unsigned char b : bytes) h = (h ^ b) * 1099511628211ull;
  return size_t(h);
}

namespace {

// Attachments that a capture can stand in for: plain 2D textures at level and layer 0. A
// capture is built over its textures at level 0, so one over another level would draw into
// the base level instead.
bool PlainAttachments(const RenderTargetBase& source)
{
  for (const RenderTargetAttachment& a : source.Attachments()) {
    const auto* texture = static_cast<const TextureBase*>(a.texture.GetStorage());
    if (!a.texture.IsValid() || !texture || texture->Description().type != TextureType::Texture2D ||
        a.mipLevel != 0 || a.firstLayer != 0 || a.layered || a.multiview)
      return false;
  }
  return true;
}

} // namespace

bool CapturedTargetCache::StillMatches(const RenderTargetBase& source, const Entry& entry)
{
  const auto* captured = static_cast<const RenderTargetBase*>(entry.captured.GetStorage());
  if (!captured) return false;
  const RenderTargetStorageDescription& a = source.Description();
  const RenderTargetStorageDescription& b = captured->Description();
  // Layers and the version word are compared too: a target re-made with the same size and
  // attachments but a new version must not find the old capture.
  if (a.width != b.width || a.height != b.height || a.layers != b.layers || a.word != b.word ||
      a.attachmentMask != b.attachmentMask || source.Attachments().size() != captured->Attachments().size())
    return false;
  for (size_t i = 0; i < source.Attachments().size(); ++i)
    if (source.Attachments()[i].texture.GetStorage() != captured->Attachments()[i].texture.GetStorage()) return false;
  return true;
}

ResourceRef CapturedTargetCache::Capture(BackendBase& backend, RenderTargetBase& source)
{
  // A target this cache cannot copy (no attachment, more than five, or one that is not a
  // plain 2D level 0) is used as it stands.
  const size_t count = source.Attachments().size();
  if (count == 0 || count > 5 || !PlainAttachments(source)) return ResourceRef::Acquire(&source);
  auto [it, inserted] = mEntries.try_emplace(&source);
  Entry& entry = it->second;
  if (!inserted && StillMatches(source, entry)) {
    entry.epoch = mEpoch;
    return entry.captured;
  }
  std::vector<ResourceHandle> textures;
  textures.reserve(count);
  for (const RenderTargetAttachment& a : source.Attachments()) textures.push_back(a.texture.Handle());
  ResourceRef captured =
      backend.CreateRenderTargetRef(source.Description(), std::move(textures), "Captured render target storage");
  if (!captured.IsValid() || !captured.GetStorage()) {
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
  for (auto it = mEntries.begin(); it != mEntries.end();) {
    if (it->second.epoch != mEpoch) it = mEntries.erase(it);
    else ++it;
  }
  ++mEpoch;
}

} // namespace ke::render
