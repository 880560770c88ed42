// The backend's bind-group cache: bind groups keyed by the exact list of objects (and
// static offsets) they bind, each entry holding a reference on what it was made of, kept
// while draws keep asking for them and evicted after a present once unused for 120
// presents. Render owner thread only.
#pragma once

#include "Render/Backend/WebGPU/WgpuApi.h"

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace ke::render {

class BackendWebGPU;

// One cached bind group with the objects it was made of, each with a reference held.
struct BindGroupCacheEntry
{
  std::vector<uint64_t> keys;
  uint64_t hash = 0;
  wgpu::WGPUBindGroup group = nullptr;
  uint64_t lastUse = 0;
  wgpu::WGPUBindGroupLayout layout = nullptr;
  std::vector<wgpu::WGPUBuffer> buffers;
  std::vector<wgpu::WGPUSampler> samplers;
  std::vector<wgpu::WGPUTextureView> views;
};
inline constexpr uint64_t kBindGroupKeepPresents = 120;

// FNV-1a over the eight bytes of each key, low byte first.
uint64_t HashBindGroupKeys(const uint64_t* keys, size_t count) noexcept;

class BindGroupCacheWebGPU
{
public:
  explicit BindGroupCacheWebGPU(BackendWebGPU& backend) : mBackend(backend) {}
  BindGroupCacheWebGPU(const BindGroupCacheWebGPU&) = delete;
  BindGroupCacheWebGPU& operator=(const BindGroupCacheWebGPU&) = delete;

  // The cached bind group of exactly these keys, made from the entries when there is none;
  // null when the device refuses it.
  wgpu::WGPUBindGroup Get(wgpu::WGPUBindGroupLayout layout, const std::vector<wgpu::WGPUBindGroupEntry>& entries,
                          const std::vector<uint64_t>& keys);
  // After a present: entries no lookup returned for 120 presents go.
  void Evict();
  size_t Size() const noexcept;
  // Releases every entry; the device must still exist.
  void Release();

private:
  void ReleaseEntry(BindGroupCacheEntry& entry);

  BackendWebGPU& mBackend;
  std::unordered_map<uint64_t, std::vector<BindGroupCacheEntry>> mEntries;
};

} // namespace ke::render
