// The backend's bind-group cache: bind groups keyed by the exact list of objects (and
// static offsets) they bind, kept while draws keep asking for them.
#include "Render/Backend/WebGPU/BackendWebGPU.h"
#include "Render/Backend/WebGPU/WgpuTable.h"

namespace ke::render {

using namespace wgpu;

// Finds or creates bind groups as members of the backend, using its own device, function table and
// present serial directly. The hash only selects a bucket; equality of the full key list decides a
// hit. A created group is stored together with references on everything it binds, and each use
// renews its stamp, so eviction removes just the groups that draws have stopped asking for.
// Returned groups stay owned by their entry.
uint64_t HashBindGroupKeys(const uint64_t* keys, size_t count) noexcept
{
  uint64_t h = 0x14650fb0739d0383ull;
  for (size_t i = 0; i < count; ++i)
    for (uint32_t b = 0; b < 8; ++b) {
      h ^= (keys[i] >> (8 * b)) & 0xFFu;
      h *= 0x100000001b3ull;
    }
  return h;
}

WGPUBindGroup BackendWebGPU::BindGroupFor(WGPUBindGroupLayout layout, const std::vector<WGPUBindGroupEntry>& entries,
                                          const std::vector<uint64_t>& keys)
{
  if (!layout || !mGpuDevice) return nullptr;
  const uint64_t hash = HashBindGroupKeys(keys.data(), keys.size());
  // The reference to the bucket is used to the end of the method: searched first, then appended
  // to, or erased if creation fails and it is still empty.
  std::vector<BindGroupCacheEntry>& list = mBindGroups[hash];
  for (BindGroupCacheEntry& e : list)
    if (e.keys == keys) {
      e.lastUse = mPresentSerial;
      return e.group;
    }
  WGPUBindGroupDescriptor d;
  d.layout = layout;
  d.entryCount = entries.size();
  d.entries = entries.empty() ? nullptr : entries.data();
  // An invalid bind group would invalidate the whole frame's command buffer: the scope's
  // verdict decides (creations are rare, the cache answers the rest).
  WGPUBindGroup group = nullptr;
  {
    ScopedErrorScope scope(*mApi, mGpuDevice, "bind group");
    group = mApi->DeviceCreateBindGroup(mGpuDevice, &d);
    // A rejected creation may still return a handle, so both the verdict and the pointer are
    // looked at before releasing.
    if (!scope.CloseAndWait(mInstance) && group) {
      mApi->BindGroupRelease(group);
      group = nullptr;
    }
  }
  if (!group) {
    // Only an empty bucket may go, because other key lists with this hash may already live in it.
    if (list.empty()) mBindGroups.erase(hash);
    return nullptr;
  }
  BindGroupCacheEntry e;
  e.keys = keys;
  e.hash = hash;
  e.group = group;
  e.lastUse = mPresentSerial;
  e.layout = layout;
  mApi->BindGroupLayoutAddRef(layout);
  for (const WGPUBindGroupEntry& w : entries) {
    if (w.buffer) {
      mApi->BufferAddRef(w.buffer);
      e.buffers.push_back(w.buffer);
    }
    if (w.sampler) {
      mApi->SamplerAddRef(w.sampler);
      e.samplers.push_back(w.sampler);
    }
    if (w.textureView) {
      mApi->TextureViewAddRef(w.textureView);
      e.views.push_back(w.textureView);
    }
  }
  list.push_back(std::move(e));
  return group;
}

void BackendWebGPU::ReleaseBindGroupEntry(BindGroupCacheEntry& e)
{
  // The group's own reference and those taken at creation are given back here, matching the AddRef
  // calls one for one.
  if (e.group) mApi->BindGroupRelease(e.group);
  if (e.layout) mApi->BindGroupLayoutRelease(e.layout);
  for (WGPUBuffer b : e.buffers) mApi->BufferRelease(b);
  for (WGPUSampler s : e.samplers) mApi->SamplerRelease(s);
  for (WGPUTextureView v : e.views) mApi->TextureViewRelease(v);
  e = {};
}

void BackendWebGPU::EvictBindGroups()
{
  for (auto it = mBindGroups.begin(); it != mBindGroups.end();) {
    std::vector<BindGroupCacheEntry>& list = it->second;
    for (size_t i = 0; i < list.size();) {
      // Adding on the left avoids an unsigned underflow: with serial 5, subtracting 120 would wrap
      // to a huge number and evict everything.
      if (list[i].lastUse + kBindGroupKeepPresents < mPresentSerial) {
        ReleaseBindGroupEntry(list[i]);
        list[i] = std::move(list.back());
        list.pop_back();
      } else {
        ++i;
      }
    }
    // Erasing returns the following iterator, so the loop header must not advance it as well.
    it = list.empty() ? mBindGroups.erase(it) : std::next(it);
  }
}

size_t BackendWebGPU::CachedBindGroups() const noexcept
{
  size_t n = 0;
  for (const auto& [hash, list] : mBindGroups) n += list.size();
  return n;
}

} // namespace ke::render
