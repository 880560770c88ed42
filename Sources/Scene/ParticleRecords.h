// The particle records the scene reads: a system's hit and death events (dispatched to
// script listeners after the particle stage), and through the particle headers the emit
// parameters and emitters the diagnostic tables list.
#pragma once

#include "Core/Math/Color.h"
#include "Core/Math/Vector.h"
#include "Scene/Particles/ParticleEmitter.h"
#include "Scene/Particles/ParticleEmitterParams.h"

#include <cstdint>
#include <memory>
#include <string>

namespace ke::scene {

class Object;

// One world hit. The first six fields are what the collision query fills (the surface
// details only when it knows the surface); the rest is the particle's state at the hit.
struct ParticleHit
{
  TVector3<float> position{0, 0, 0};
  TVector3<float> normal{0, 0, 0};
  bool hasSurface = false;
  Colorf surfaceColor{1, 1, 1, 1};
  std::string material;
  std::shared_ptr<Object> object;
  TVector3<float> velocity{0, 0, 0};
  Colorf color{1, 1, 1, 1};
  float size = 0;
  float age = 0;
  float lifetime = 0;
  uint8_t generation = 0;
  bool died = false;
};

struct ParticleDeath
{
  static constexpr uint8_t kLifetime = 0;
  static constexpr uint8_t kHit = 1;

  TVector3<float> position{0, 0, 0};
  TVector3<float> velocity{0, 0, 0};
  Colorf color{1, 1, 1, 1};
  float size = 0;
  float age = 0;
  float lifetime = 0;
  uint8_t generation = 0;
  uint8_t reason = kLifetime;
};

} // namespace ke::scene
