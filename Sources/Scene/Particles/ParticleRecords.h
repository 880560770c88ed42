// The records a particle system passes between its step, its listeners and the sync: one
// world hit and one death (for the script listeners), a server-side change of one particle
// (for replicas), a place where sub-emitters fire, one emission and one script emit
// command. They are plain in-memory values; the sync message has its own wire forms.
#pragma once

#include "Core/Math/Color.h"
#include "Core/Math/Quaternion.h"
#include "Core/Math/Range.h"
#include "Core/Math/Vector.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ke {
class XFile;
}

namespace ke::scene {

class Object;

// This frame's role of a system: simulated where it lives, by the server for its clients,
// or replayed from what the server sent.
enum class ParticleSimulationRole : uint8_t { Local = 0, Authority = 1, Replica = 2 };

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

struct ParticleStateRecord
{
  static constexpr uint8_t kMoving = 0;
  static constexpr uint8_t kStuck = 1;
  static constexpr uint8_t kDied = 2;
  static constexpr uint8_t kRested = 3;

  uint32_t id = 0;
  uint32_t frame = 0;
  uint8_t kind = kMoving;
  TVector3<float> position{0, 0, 0};
  TVector3<float> velocity{0, 0, 0};
  float age = -1; // -1: not carried

  // The sync message's 37-byte form; Load starts from a default record.
  void Save(XFile& file) const;
  void Load(XFile& file);
};

struct SubEmitterEvent
{
  static constexpr uint8_t kDeath = 0;
  static constexpr uint8_t kBounce = 1;
  static constexpr uint8_t kTrail = 2;

  TVector3<float> position{0, 0, 0};
  TVector3<float> velocity{0, 0, 0};
  uint8_t generation = 0;
  uint8_t trigger = kDeath;
  uint32_t count = 0; // Trail only
};

// One script emit command; every field it does not set is zero.
struct ParticleEmitCommand
{
  enum Kind : uint8_t { kEmit = 0, kBurst = 1, kAlong = 2 };
  enum Flags : uint8_t {
    HasPosition = 1,
    HasDirection = 2,
    HasSpeed = 4,
    HasSize = 8,
    HasLifetime = 16,
    HasColors = 32,
  };

  uint8_t kind = kEmit;
  uint8_t flags = 0;
  uint32_t count = 0;
  int32_t emitterIndex = 0;
  TVector3<float> position{0, 0, 0};
  TVector3<float> direction{0, 0, 0};
  Rangef speed;
  Rangef size;
  Rangef lifetime;
  Colorf color;
  Colorf color2;
  TVector3<float> endPosition{0, 0, 0};
  float travelTime = 0;

  // The sync message's form (10 to 106 bytes): fields whose flag is clear are left out.
  // Load starts from a zero command (emitterIndex -1), reads a kind of 3 or more as 0 and
  // a count above 262,144 as 262,144.
  static constexpr uint32_t kMaxWireCount = 262144;
  void Save(XFile& file) const;
  void Load(XFile& file);
};

// One emission: the ids it took, where, and the command whose overrides apply.
struct ParticleEmitRequest
{
  uint32_t firstId = 0;
  uint32_t count = 0;
  uint32_t frame = 0;
  int16_t emitterIndex = -1; // -1: the system's shared parameters
  uint8_t generation = 0;
  TVector3<float> position{0, 0, 0};
  TQuaternion<float> rotation;
  TVector3<float> inheritedVelocity{0, 0, 0};
  float startAge = 0;
  ParticleEmitCommand command;

  // The sync message's form: 59 bytes, then the command.
  void Save(XFile& file) const;
  void Load(XFile& file);
};

// The sync data of one server step.
struct ParticleSyncState
{
  uint32_t frame = 0;
  std::vector<ParticleEmitRequest> emits;
  std::vector<ParticleStateRecord> changes;
  bool hasKeyframe = false;
  std::vector<ParticleStateRecord> keyframe;
};

} // namespace ke::scene
