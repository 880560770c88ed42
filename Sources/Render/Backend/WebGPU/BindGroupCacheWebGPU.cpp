// The bind-group cache: lookups by the keys' hash, creation under an error scope, and the
// references an entry holds.
#include "Render/Backend/WebGPU/BindGroupCacheWebGPU.h"

#include "Render/Backend/WebGPU/BackendWebGPU.h"
#include "Render/Backend/WebGPU/WgpuTable.h"

namespace ke::render {

using namespace wgpu;

// Hands out bind groups from a hash map whose buckets are lists, so different key lists with the
// same hash can coexist. A lookup hashes the keys, compares whole key lists within the bucket, and
// on a miss creates the group and stores it with added references on its layout, buffers, samplers
// and views. Hits and creations stamp the entry with the present serial, which eviction later
// measures against the current one. The caller gets a borrowed handle: the entry owns the group
// until it is evicted or the cache is released.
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

WGPUBindGroup BindGroupCacheWebGPU::Get(WGPUBindGroupLayout layout, const std::vector<WGPUBindGroupEntry>& entries,
                                        const std::vector<uint64_t>& keys)
{
  const WGPUDevice device = mBackend.Device();
  if (!layout || !device) return nullptr;
  const WgpuTable& api = mBackend.Api();
  const WGPUInstance instance = mBackend.Instance();
  const uint64_t presentSerial = mBackend.PresentedFrameCount();
  const uint64_t hash = HashBindGroupKeys(keys.data(), keys.size());
  // Indexing creates an empty bucket on a miss, which is why the failure path below erases it
  // again.
  std::vector<BindGroupCacheEntry>& list = mEntries[hash];
  for (BindGroupCacheEntry& e : list)
    if (e.keys == keys) {
      e.lastUse = presentSerial;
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
    ScopedErrorScope scope(api, device, "bind group");
    group = api.DeviceCreateBindGroup(device, &d);
    if (!scope.CloseAndWait(instance) && group) {
      api.BindGroupRelease(group);
      group = nullptr;
    }
  }
  if (!group) {
    if (list.empty()) mEntries.erase(hash);
    return nullptr;
  }
  BindGroupCacheEntry e;
  e.keys = keys;
  e.hash = hash;
  e.group = group;
  e.lastUse = presentSerial;
  e.layout = layout;
  api.BindGroupLayoutAddRef(layout);
  // References are counted per use: a buffer bound in two entries is added twice here and released
  // twice by ReleaseEntry.
  for (const WGPUBindGroupEntry& w : entries) {
    if (w.buffer) {
      api.BufferAddRef(w.buffer);
      e.buffers.push_back(w.buffer);
    }
    if (w.sampler) {
      api.SamplerAddRef(w.sampler);
      e.samplers.push_back(w.sampler);
    }
    if (w.textureView) {
      api.TextureViewAddRef(w.textureView);
      e.views.push_back(w.textureView);
    }
  }
  list.push_back(std::move(e));
  return group;
}

void BindGroupCacheWebGPU::ReleaseEntry(BindGroupCacheEntry& e)
{
  const WgpuTable& api = mBackend.Api();
  if (e.group) api.BindGroupRelease(e.group);
  if (e.layout) api.BindGroupLayoutRelease(e.layout);
  for (WGPUBuffer b : e.buffers) api.BufferRelease(b);
  for (WGPUSampler s : e.samplers) api.SamplerRelease(s);
  for (WGPUTextureView v : e.views) api.TextureViewRelease(v);
  // Clearing the handles keeps a second call on the same entry from releasing anything twice.
  e = {};
}

void BindGroupCacheWebGPU::Evict()
{
  const uint64_t presentSerial = mBackend.PresentedFrameCount();
  for (auto it = mEntries.begin(); it != mEntries.end();) {
    std::vector<BindGroupCacheEntry>& list = it->second;
    for (size_t i = 0; i < list.size();) {
      // An entry last used at present 10 survives while the serial is at most 130 and goes at 131.
      if (list[i].lastUse + kBindGroupKeepPresents < presentSerial) {
        ReleaseEntry(list[i]);
        // The last entry fills the gap, so i stays put and the moved entry is tested next. Order
        // within a bucket carries no meaning.
        list[i] = std::move(list.back());
        list.pop_back();
      } else {
        ++i;
      }
    }
    it = list.empty() ? mEntries.erase(it) : std::next(it);
  }
}

size_t BindGroupCacheWebGPU::Size() const noexcept
{
  size_t n = 0;
  for (const auto& [hash, list] : mEntries) n += list.size();
  return n;
}

void BindGroupCacheWebGPU::Release()
{
  for (auto& [hash, list] : mEntries)
    for (BindGroupCacheEntry& e : list) ReleaseEntry(e);
  mEntries.clear();
}

} // namespace ke::render
