// The particle records the scene reads: a system's hit and death events (dispatched to
// script listeners after the particle stage) and the emit parameters and emitters the
// diagnostic tables list. The particle system fills these in place when it lands; until
// then they carry their fields and defaults only.
#pragma once

#include "Core/Math/Color.h"
#include "Core/Math/Vector.h"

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

// The fields of an emit parameter record the scene reads, with their defaults.
struct ParticleEmitterParams
{
  static constexpr uint16_t kType = 725;

  TVector3<float> direction{0, 1, 0};
  float spreadAngle = 180;
  float neckRadius = 0;
  float spreadNeck = 0;
  uint8_t shape = 0;
  float shapeRadius = 1;
  TVector3<float> shapeSize{1, 1, 1};
  float shapeThickness = 1;
  bool shapeOutward = false;

  // The direction normalised; up when it is (nearly) zero.
  TVector3<float> GetDirection() const
  {
    const float len = direction.Length();
    if (!(len > 1e-6f)) return {0, 1, 0};
    return {direction.x / len, direction.y / len, direction.z / len};
  }
  static const char* ShapeToString(uint8_t shape)
  {
    switch (shape) {
    case 1: return "Sphere";
    case 2: return "Box";
    case 3: return "Ring";
    case 4: return "Line";
    default: return "Cone";
    }
  }
};

class ParticleEmitter
{
public:
  static constexpr uint16_t kType = 722;

  virtual ~ParticleEmitter() = default;
  virtual uint16_t GetType() const { return kType; }

  bool ownParams = false;
  // Kept while ownParams is off, so switching back finds the emitter's own values.
  std::shared_ptr<ParticleEmitterParams> params = std::make_shared<ParticleEmitterParams>();
};

} // namespace ke::scene
