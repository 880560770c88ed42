/*
 * Turns frame asset references into storage pointers and enters resources so that they get
 * references. Entering caches the storage pointer in the asset the first time. The resolvers hand
 * that pointer out only after checking the handle of the class they were asked for.
 */
#include "Render/Backend/Common/FrameAssetResolution.h"

namespace ke::render {

namespace {
void* Resolve(const FrameAssetTable& table, FrameAssetRef ref, FrameAssetClass cls) noexcept
{
  const FrameAsset* asset = table.Lookup(ref);
  if (!asset) return nullptr;
  // Handles are kept per class but the storage pointer is shared, so a reference asked for under
  // another class gives null unless that class's handle is valid too.
  const ResourceHandle& h = asset->handles[uint32_t(cls)];
  return h.IsValid() ? asset->resolvedStorage : nullptr;
}

FrameAssetRef Intern(FrameAssetTable& table, const ResourceRef& ref, FrameAssetClass cls)
{
  const ResourceHandle copy = ref.Handle(); // a count of its own, or empty
  const FrameAssetRef r = table.Intern(cls, copy, 0);
  FrameAsset* asset = table.Lookup(r);
  if (!asset) return {};
  // A repeated entry keeps the pointer cached first; only an asset without one needs a valid
  // handle here.
  if (!asset->resolvedStorage) {
    if (!copy.IsValid()) return {};
    asset->resolvedStorage = ref.RawStorage();
  }
  return r;
}
} // namespace

void* ResolveLiveStorageA(const FrameAssetTable& t, FrameAssetRef r) noexcept { return Resolve(t, r, FrameAssetClass::Buffer); }
void* ResolveLiveStorageB(const FrameAssetTable& t, FrameAssetRef r) noexcept { return Resolve(t, r, FrameAssetClass::Texture); }
void* ResolveLiveStorageC(const FrameAssetTable& t, FrameAssetRef r) noexcept
{
  return Resolve(t, r, FrameAssetClass::RenderTarget);
}
void* ResolveLiveStorageD(const FrameAssetTable& t, FrameAssetRef r) noexcept { return Resolve(t, r, FrameAssetClass::Pipeline); }
void* ResolveLiveStorageE(const FrameAssetTable& t, FrameAssetRef r) noexcept { return Resolve(t, r, FrameAssetClass::Sampler); }

FrameAssetRef InternBufferRef(FrameAssetTable& table, const ResourceRef& ref)
{
  return Intern(table, ref, FrameAssetClass::Buffer);
}

FrameAssetRef InternRenderTargetRef(FrameAssetTable& table, const ResourceRef& ref)
{
  return Intern(table, ref, FrameAssetClass::RenderTarget);
}

} // namespace ke::render
