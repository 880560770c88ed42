/*
 * Stores particles as parallel arrays of equal length, with the live ones packed into the first
 * count slots. Allocate extends that block and Remove closes gaps in it. Resize, Remove and the
 * footprint all go through ForEachArray, so a new attribute array must be listed there.
 */
#include "Scene/Particles/ParticlePool.h"

#include <algorithm>
#include <type_traits>

namespace ke::scene {

namespace {

// Every attribute array, for the operations that treat them alike.
template <typename Pool, typename F>
void ForEachArray(Pool& p, F&& f)
{
  f(p.position);
  f(p.velocity);
  f(p.color);
  f(p.startColor);
  f(p.size);
  f(p.startSize);
  f(p.age);
  f(p.lifetime);
  f(p.speedScale);
  f(p.rotation);
  f(p.spin);
  f(p.startSpin);
  f(p.axis);
  f(p.random);
  f(p.generation);
  f(p.state);
  f(p.id);
  f(p.prevPosition);
  f(p.sweepStart);
  f(p.sweepSkips);
}

} // namespace

void ParticlePool::Resize(uint32_t newCapacity)
{
  const uint32_t had = uint32_t(position.size());
  ForEachArray(*this, [&](auto& a) {
    using T = typename std::decay_t<decltype(a)>::value_type;
    a.resize(newCapacity, T{});
    // Exactly capacity long: a system whose maximum went down keeps no memory for it.
    if (newCapacity < had) a.shrink_to_fit();
  });
  // Zero does not suit these two: new slots need scale 1 and an upward axis.
  for (uint32_t i = had; i < newCapacity; ++i) {
    speedScale[i] = 1.0f;
    axis[i] = {0, 1, 0};
  }
  capacity = newCapacity;
  if (count > capacity) count = capacity;
}

uint32_t ParticlePool::Allocate(uint32_t n, uint32_t& first)
{
  first = count;
  const uint32_t free = capacity - count;
  const uint32_t k = n < free ? n : free;
  // The slots keep their old contents, so the caller must initialise them. With capacity 100 and
  // count 95, asking for 10 yields 5 from index 95.
  count += k;
  return k;
}

void ParticlePool::Remove(uint32_t i)
{
  if (i >= count) return;
  const uint32_t last = --count;
  if (i == last) return;
  // Slot i now holds the former last particle, so a forward loop must visit i again.
  ForEachArray(*this, [&](auto& a) { a[i] = a[last]; });
}

uint64_t ParticlePool::GetMemoryFootprint() const
{
  uint64_t bytes = sizeof(ParticlePool);
  ForEachArray(*this, [&](const auto& a) {
    bytes += uint64_t(a.capacity()) * sizeof(typename std::decay_t<decltype(a)>::value_type);
  });
  return bytes;
}

} // namespace ke::scene
