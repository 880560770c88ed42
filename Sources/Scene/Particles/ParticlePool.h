// The particle system's building blocks: the pool of live particles (this file), the emit
// parameters and their random draws, the emitters and the updaters. They know nothing of
// scenes or scripts; the particle component steps them on the frame thread.
//
// ke::scene::ParticlePool keeps one array per attribute so each pass touches only what it
// needs, with the live particles packed in slots 0..count-1.
#pragma once

#include "Core/Math/Vector.h"

#include <cstdint>
#include <vector>

namespace ke::scene {

class ParticlePool
{
public:
  // Collision state bits.
  static constexpr uint8_t kStuck = 1;
  static constexpr uint8_t kResting = 2;

  uint32_t count = 0;
  // The most live particles the pool takes; every array is exactly this long. The system
  // sizes it once to its maximum, so the simulation never reallocates (a world's scripts
  // are held to a total of slots over the systems they make: ScriptObjectCaps).
  uint32_t capacity = 0;

  std::vector<TVector3<float>> position;
  std::vector<TVector3<float>> velocity;
  std::vector<TVector4<float>> color;
  std::vector<TVector4<float>> startColor;
  std::vector<float> size;
  std::vector<float> startSize;
  std::vector<float> age;
  std::vector<float> lifetime;
  std::vector<float> speedScale;
  std::vector<float> rotation;
  std::vector<float> spin;
  std::vector<float> startSpin;
  std::vector<TVector3<float>> axis;
  std::vector<float> random;
  std::vector<uint8_t> generation;
  std::vector<uint8_t> state;
  std::vector<uint32_t> id;
  std::vector<TVector3<float>> prevPosition;
  std::vector<TVector3<float>> sweepStart;
  std::vector<uint8_t> sweepSkips;

  // New slots are zero except speedScale (1) and axis (up); live particles past the new
  // capacity are dropped. A smaller capacity gives the memory back.
  void Resize(uint32_t newCapacity);
  // Takes up to n free slots at the end; returns how many, the first in `first`. Never
  // reallocates.
  uint32_t Allocate(uint32_t n, uint32_t& first);
  // Moves the last live particle into slot i; nothing for an index past the live ones.
  void Remove(uint32_t i);
  uint64_t GetMemoryFootprint() const;
};

// What every updater receives with the pool.
struct ParticleUpdateContext
{
  float dt = 0;
  TVector3<float> emitterPosition{0, 0, 0};
  double time = 0;
  uint32_t first = 0;
  uint32_t end = 0xFFFFFFFFu; // clamped to the live count
};

} // namespace ke::scene
