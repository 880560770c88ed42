// Helpers of the particle tests: trees read back as a loader sees them, and pools filled
// with simple particles.
#pragma once

#include "Core/XFile.h"
#include "Core/XNode.h"
#include "Scene/Particles/ParticlePool.h"

#include <cstring>
#include <string>

namespace ke::scene::test {

inline void SetLoading(XNode& node)
{
  node.loading = true;
  node.cursor = 0;
  for (auto& child : node.children) SetLoading(*child);
}

inline XNode* Child(XNode& node, const char* name)
{
  for (auto& c : node.children)
    if (std::string_view(c->name) == name) return c.get();
  return nullptr;
}

// n live particles with ids 0..n-1, white, size 1, half way through a 2 s life.
inline void FillPool(ParticlePool& pool, uint32_t n)
{
  pool.Resize(n);
  uint32_t first = 0;
  pool.Allocate(n, first);
  for (uint32_t i = 0; i < n; ++i) {
    pool.id[i] = i;
    pool.color[i] = pool.startColor[i] = {1, 1, 1, 1};
    pool.size[i] = pool.startSize[i] = 1;
    pool.age[i] = 1;
    pool.lifetime[i] = 2;
    pool.position[i] = {float(i), 0, 0};
  }
}

template <typename T>
T ReadAt(const XFile& f, size_t offset)
{
  T v;
  std::memcpy(&v, f.data.data() + offset, sizeof v);
  return v;
}

} // namespace ke::scene::test
