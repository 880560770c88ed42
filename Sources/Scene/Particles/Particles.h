// ke::scene::Particles: the scene component (721) that owns one CPU particle system: its
// look, emitters, updaters and shared emit parameters, the live particles in a pool, and
// the runtime state of the simulation and of the server-to-client replay.
//
// The component has no per-frame callbacks: the scene's particle stage gives every system
// its role for the frame and calls Simulate (ParticleSimulate.cpp), which ages, updates,
// moves and collides (ParticleCollide.cpp) the particles and emits new ones
// (ParticleSpawn.cpp). Presets (ParticlePresets.cpp) set a system to a ready-made effect.
// The studio's drawing and light gathering read the pool and the accessors below after the
// scene update. Everything runs on the frame thread.
#pragma once

#include "Core/AssetLink.h"
#include "Core/Math/Quaternion.h"
#include "Core/Math/Range.h"
#include "Core/Math/Vector.h"
#include "Scene/Component.h"
#include "Scene/Particles/ParticleEmitter.h"
#include "Scene/Particles/ParticleEmitterParams.h"
#include "Scene/Particles/ParticleModes.h"
#include "Scene/Particles/ParticlePool.h"
#include "Scene/Particles/ParticleRecords.h"
#include "Scene/Particles/ParticleUpdater.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ke::scene {

class ParticleCollisionBudget;

// A unit vector at right angles to the unit vector d.
TVector3<float> MakePerpendicular(const TVector3<float>& d);

class Particles : public Component
{
public:
  static constexpr uint16_t kType = 721;
  static constexpr uint32_t kMaxParticles = 262144;
  static constexpr size_t kMaxEmitters = 256;
  static constexpr size_t kMaxUpdaters = 256;
  static constexpr size_t kMaxQueuedEmits = 1024;
  static constexpr size_t kMaxPendingEvents = 512;
  static constexpr size_t kMaxStateChanges = 4096;
  static constexpr float kFixedStep = 0.016666668f;

  enum class FlipbookMode : uint8_t { OverLife = 0, Fps = 1, Random = 2 };
  enum class CollisionMode : uint8_t { None = 0, Bounce = 1, Stick = 2, Die = 3 };
  enum class SimulationSpace : uint8_t { World = 0, Local = 1 };
  enum class SimulationMode : uint8_t { Client = 0, Server = 1 };

  Particles();
  ~Particles() override;

  // --- Component interface ---
  uint16_t GetType() const override { return kType; }
  bool IsOnePerObject() const override { return false; }
  void PushToLua(lua_State* L) const override;
  void OnDestroy() override;
  void CollectAssetIds(AssetIdSet& ids) const override;
  void XSer(XNode& node) override;
  void XSave(XFile& file) const override;
  void XLoad(XFile& file) override;
  uint64_t GetMemoryFootprint() const override;

  // --- Lists and commands ---
  // Empty (and nothing appended) at 256 entries or for a type that is no such kind.
  std::shared_ptr<ParticleEmitter> AddEmitterOfType(uint16_t type);
  std::shared_ptr<ParticleUpdater> AddUpdaterOfType(uint16_t type);
  // Keeps the newest 1024 in each of queuedEmits and syncEmits. A command carrying a
  // number that is not finite is refused (logged once per frame).
  void QueueEmit(const ParticleEmitCommand& command);
  void DropQueuedEmits()
  {
    queuedEmits.clear();
    syncEmits.clear();
  }
  void Restart();
  // The full clear: the pool, the emitters' state, simTime and the random sequence.
  void ClearParticles();
  // Drops the live particles only.
  void ClearLiveParticles()
  {
    pool.count = 0;
    mIdIndexValid = false;
  }

  // --- Setters with their own limits ---
  void SetMaxParticles(uint32_t v);
  // Charges the world's ledger of L (when it has one) for a maximum of `max` slots in
  // place of what this system holds; past the world's total it raises the caps' error for
  // `what` and the charge stays as it was.
  void ChargeScriptSlots(lua_State* L, uint32_t max, const char* what);
  void SetBounceLoss(const Rangef& r);
  void SetHitMinSpeed(float v);
  float GetHitMinSpeed() const { return hitMinSpeed; }
  void SetFlipbookColumns(uint32_t v);
  void SetFlipbookRows(uint32_t v);
  void SetFlipbookFrames(uint32_t v);
  void SetSoftDistance(float v);
  void SetStretchLength(float v);
  void SetStretchSpeed(float v);
  void SetStretchMax(float v);
  void SetStretchTail(float v);
  void SetSimulationSpeed(float v);
  void SetHitListening(bool on)
  {
    hitListenersOn = on;
    if (!on) pendingHits.clear();
  }

  // --- Enumeration text: exact names; false leaves `out` alone ---
  static bool ParseRenderMode(std::string_view name, uint8_t& out);
  static bool ParseBlendMode(std::string_view name, uint8_t& out);
  static bool ParseFlipbookMode(std::string_view name, uint8_t& out);
  static bool ParseCollisionMode(std::string_view name, uint8_t& out);
  static const char* RenderModeName(uint8_t v);
  static const char* BlendModeName(uint8_t v);
  static const char* FlipbookModeName(uint8_t v);
  static const char* CollisionModeName(uint8_t v);
  static const char* SimulationSpaceName(uint8_t v);
  static const char* SimulationModeName(uint8_t v);

  // --- Simulation (ParticleSimulate.cpp) ---
  void SetSimulationMode(ParticleSimulationRole newRole);
  void Simulate(float dt, const TVector3<float>& position, const TQuaternion<float>& rotation,
                ParticleCollisionBudget* query);
  void Step(float dt, const TVector3<float>& position, const TQuaternion<float>& rotation,
            ParticleCollisionBudget* query, const TVector3<float>& startPosition, bool startValid);
  void ComputeBounds();
  // --- Sync (ParticleSyncData.cpp) and replica replay (ParticleReplay.cpp) ---
  // Applies the snapshot and queued sync states a replica received, oldest first.
  void ApplyRemoteFrames();
  // Count and 106 bytes per live particle; LoadSyncParticles replaces the live particles
  // with the ones it reads (as many as the pool holds) and throws the XFile load error on
  // short data.
  void WriteSyncParticles(XFile& file) const;
  void LoadSyncParticles(XFile& file);
  bool ShouldSyncParticleState() const;
  // Moves the step's births and state changes out; a keyframe is taken (and the keyframe
  // counter reset) only when asked for and ShouldSyncParticleState holds.
  void TakeSyncState(std::vector<ParticleEmitRequest>& emits, std::vector<ParticleStateRecord>& changes,
                     std::vector<ParticleStateRecord>* keyframe);
  // Queues one received state (the oldest dropped past 256).
  void ReadSyncParticles(uint32_t remoteFrame, std::vector<ParticleEmitRequest>&& emits,
                         std::vector<ParticleStateRecord>&& changes, std::vector<ParticleStateRecord>* keyframe);
  void ApplyStateRecord(const ParticleStateRecord& record, uint32_t remoteFrame);
  void ApplyKeyframe(const std::vector<ParticleStateRecord>& records, uint32_t remoteFrame);
  // Advances particles [first, end) by whole fixed frames (at most 120), without
  // collisions or emission; expired ones are removed.
  void CatchUp(uint32_t first, uint32_t end, uint32_t frames, bool runUpdaters);
  static constexpr size_t kMaxRemoteStates = 256;
  static constexpr uint32_t kMaxCatchUpFrames = 120;
  // After a replay: the server frame the latest state carried measures the replica's pace
  // (replicaPace) once kPaceWindow seconds of replica time have passed since the last
  // measure; a server frame that goes back starts the measure again.
  void MeasurePace(uint32_t serverFrame);
  static constexpr double kPaceWindow = 0.5;
  static constexpr float kMaxReplicaPace = 4.0f;
  static constexpr float kPaceTolerance = 0.05f;

  // --- Spawning (ParticleSpawn.cpp) ---
  uint32_t Emit(ParticleEmitRequest& request);
  uint32_t Spawn(const ParticleEmitterParams& p, uint32_t n, const TVector3<float>& origin,
                 const TQuaternion<float>& rotation, const TVector3<float>* direction, uint8_t generation,
                 const TVector3<float>& inheritedVelocity, uint32_t firstId);
  void RunEmitCommand(const ParticleEmitCommand& command, const TVector3<float>& position,
                      const TQuaternion<float>& rotation);
  void RunSubEmitters(const TQuaternion<float>& rotation);

  // --- Collisions and events (ParticleCollide.cpp) ---
  void CollisionPass(float dt, uint32_t frameNumber, ParticleCollisionBudget& query);
  void RecordDeath(uint32_t i, uint8_t reason);
  void RecordStateChange(uint32_t i, uint8_t kind);

  // --- Presets (ParticlePresets.cpp) ---
  bool ApplyPreset(std::string_view name);
  static const std::vector<std::string>& GetPresetNames();

  // --- Script class (ParticlesLua.cpp, ParticleEmitLua.cpp) ---
  static void LuaReg(lua_State* L);
  // The script argument rules of the emit calls; each raises its script text (a
  // std::runtime_error) naming `context` ("Particles:EmitAt"...).
  // A number, rounded down, within 0..262144.
  static uint32_t CheckCountArg(lua_State* L, int index, const char* context);
  // A number n as (n, n) or a Range as it is.
  static Rangef ParseRangeArg(lua_State* L, int index, const char* context, const char* field);
  // The options table at index into the command (dir, speed, size, lifetime, color, color2, count).
  // True when the table gave a count.
  static bool ParseEmitOverrides(lua_State* L, int index, const char* context, ParticleEmitCommand& command);
  // The 0-based index of the Burst emitter an index or emitter value names.
  int32_t ResolveBurstEmitter(lua_State* L, int index) const;

  // --- Drawing and lights ---
  TVector3<float> GetDrawPosition(uint32_t i) const;
  uint32_t GetFlipbookFrame(uint32_t i) const;
  // (u, v, du, dv); row 0 is the top of the texture.
  void GetFlipbookFrameUV(uint32_t frame, float out[4]) const;
  TVector3<float> GetStretchVector(uint32_t i) const;
  float GetLightReach() const;
  uint32_t CollectLights(std::vector<ParticleLight>& out, uint32_t limit) const;
  // The id text the script listener tables are keyed by; rebuilt after a remap.
  const std::string& GetUidText() const
  {
    if (uidText.empty() || uidTextGuid != mUid) {
      uidText = mUid.ToString();
      uidTextGuid = mUid;
    }
    return uidText;
  }

  // --- Settings ---
  static constexpr uint32_t kDefaultMaxParticles = 1000;
  uint32_t maxParticles = kDefaultMaxParticles;
  // The pool's slots a world's script was charged for (its maximum); goes when the system
  // is destroyed.
  ScriptObjectCaps::Charge mSlotCharge;
  ParticleRenderMode renderMode = ParticleRenderMode::Sphere;
  ParticleBlendMode blendMode = ParticleBlendMode::Alpha;
  uint16_t flipbookColumns = 1;
  uint16_t flipbookRows = 1;
  uint16_t flipbookFrames = 0;
  FlipbookMode flipbookMode = FlipbookMode::OverLife;
  float flipbookCycles = 1;
  float flipbookFps = 10;
  float softDistance = 0;
  float stretchLength = 1;
  float stretchSpeed = 0.5f;
  float stretchMax = 20;
  bool stretchTravelLimit = false;
  float stretchTail = 0.4f;
  AssetLink texture;
  CollisionMode collisionMode = CollisionMode::None;
  float hitMinSpeed = 0.5f;
  Rangef bounceLoss{0.5f, 0.5f};
  SimulationSpace simulationSpace = SimulationSpace::World;
  float simulationSpeed = 1;
  bool paused = false;
  uint32_t restartCounter = 0;
  SimulationMode simulationMode = SimulationMode::Client;

  // --- Parts ---
  std::shared_ptr<ParticleEmitterParams> params;
  std::vector<std::shared_ptr<ParticleEmitter>> emitters;
  std::vector<std::shared_ptr<ParticleUpdater>> updaters;
  ParticlePool pool;

  // --- Runtime state (never persisted) ---
  ParticleSimulationRole role = ParticleSimulationRole::Local;
  TVector3<float> lastEmitterPosition{0, 0, 0};
  TQuaternion<float> lastEmitterRotation{0, 0, 0, 0};
  bool hasLastTransform = false;
  TVector3<float> emitterVelocity{0, 0, 0};
  uint64_t rng = 0;
  bool rngSeeded = false;
  uint64_t seed = 0;
  bool seedSet = false;
  double simTime = 0;
  float stepAccumulator = 0;
  float interpolation = 1;
  uint32_t frame = 0;
  uint32_t localSteps = 0;
  uint32_t collisionCursor = 0;
  uint32_t nextParticleId = 1;
  uint32_t stepsSinceKeyframe = 0;
  uint32_t subEmitterMask = 0;
  bool hitListenersOn = false;
  bool deathListenersOn = false;
  uint64_t nextHitListenerId = 0;
  uint64_t nextDeathListenerId = 0;
  TVector3<float> boundsMin{0, 0, 0};
  TVector3<float> boundsMax{0, 0, 0};
  float boundsRadius = 0;
  uint32_t restingCount = 0;

  // --- Buffers ---
  std::vector<ParticleHit> pendingHits;
  std::vector<ParticleDeath> pendingDeaths;
  std::vector<uint32_t> killList;
  std::vector<SubEmitterEvent> subEmitterEvents;
  std::vector<ParticleEmitCommand> queuedEmits;
  std::vector<ParticleEmitCommand> syncEmits;
  std::vector<ParticleEmitRequest> emittedThisStep;
  std::vector<ParticleStateRecord> stateChanges;
  std::vector<ParticleSyncState> remoteStates;
  std::string remoteSnapshot;
  // The server frame of remoteSnapshot; births made before the last applied snapshot's
  // frame are in it already and are not replayed again.
  uint32_t remoteSnapshotFrame = 0;
  uint32_t skipBirthsBefore = 0;
  // A replica's pace: the server's fixed steps per second of this side's scene time over
  // the nominal 60 (x simulationSpeed), measured from the frames the server's states carry.
  // A server whose frames outlast the scene clock's longest frame steps fewer than 60 a
  // second; a replica stepping at its own 60 would age and end the server's particles
  // early. replicaClock sums the replica's frame times; the measure runs from paceRef.
  float replicaPace = 1;
  double replicaClock = 0;
  double paceRefClock = 0;
  uint32_t paceRefFrame = 0;
  bool paceRefSet = false;

private:
  // The parameters an emitter index names: its own when it has them, else the shared.
  const ParticleEmitterParams& ParamsFor(int64_t emitterIndex) const;
  void EmitFromEmitters(float dt, const TVector3<float>& position, const TQuaternion<float>& rotation,
                        const TVector3<float>& startPosition, bool startValid);
  void EmitTrails(float dt);
  void MoveWithoutCollisions(float dt, uint32_t frameNumber, bool replicaKeepsRest);
  void RunUpdaters(float dt, const TVector3<float>& position, uint32_t first, uint32_t end);

  // Live particle slots by id while a replica applies what it received; kept up to date
  // through the replay's own removals and births.
  int64_t FindLiveParticle(uint32_t id);
  void RemoveLiveParticle(uint32_t i);
  void IndexNewParticles(uint32_t first);
  std::unordered_map<uint32_t, uint32_t> mIdIndex;
  bool mIdIndexValid = false;

  mutable std::string uidText;
  mutable Guid uidTextGuid;
  // A refused emit command is logged once per frame.
  bool mRefusalLogged = false;
};

} // namespace ke::scene
