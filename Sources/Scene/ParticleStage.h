// The particle stage's collision service: a per-stage time budget over the voxel caster
// the colliding systems cast their rays through (a client's, and on the server those
// whose hits matter there). The caster casts through one voxel query of its scene.
#pragma once

#include "Core/Math/Vector.h"
#include "Scene/Particles/ParticleRecords.h"

#include <cstdint>
#include <memory>

namespace ke::scene {

class Scene;
class VVCollision;
struct RaycastTally;

class ParticleVoxelCaster
{
public:
  explicit ParticleVoxelCaster(Scene* scene);
  // Publishes what is still tallied.
  virtual ~ParticleVoxelCaster();
  virtual bool Cast(const TVector3<float>& origin, const TVector3<float>& ray, ParticleHit& hit, bool wantNormal);
  virtual bool IsClientApp() const { return true; }
  // Adds the renderer rays cast since the last call to the voxel queries' statistics, in
  // one go rather than a locked addition per ray.
  void PublishRayStatistics();

  uint32_t mRays = 0;

  // The two probe rays that measure a surface normal, in metres: they start this far
  // back along the ray from the hit and aside, and reach this far.
  static constexpr float kProbeBack = 0.15f;
  static constexpr float kProbeOffset = 0.05f;
  static constexpr float kProbeLength = 0.3f;

private:
  Scene* mScene;
  std::unique_ptr<VVCollision> mQuery;
  std::unique_ptr<RaycastTally> mTally;
};

class ParticleCollisionBudget
{
public:
  ParticleCollisionBudget(ParticleVoxelCaster* caster, double budgetS) : mCaster(caster), mBudgetS(budgetS) {}
  virtual ~ParticleCollisionBudget() = default;
  virtual bool Cast(const TVector3<float>& origin, const TVector3<float>& ray, ParticleHit& hit, bool wantNormal);
  // Refused (and counted as deferred) once the used time reaches a positive budget.
  virtual bool CanCast();
  bool HasBudget() { return CanCast(); }
  bool Raycast(const TVector3<float>& from, const TVector3<float>& segment, ParticleHit& hit, bool wantNormal)
  {
    return Cast(from, segment, hit, wantNormal);
  }

  ParticleVoxelCaster* mCaster;
  uint32_t mCasts = 0;
  uint32_t mDeferred = 0;
  double mUsedS = 0;
  double mBudgetS;
};

// The per-frame collision query of the particle stage, under its other name.
using ParticleCollisionQuery = ParticleCollisionBudget;

} // namespace ke::scene
