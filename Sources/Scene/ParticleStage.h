// The particle stage's collision service: a per-stage time budget over the voxel caster
// the colliding systems cast their rays through (a client's, and on the server those
// whose hits matter there). The caster's voxel query comes with the voxel collision;
// until then it counts rays and hits nothing.
#pragma once

#include "Core/Math/Vector.h"
#include "Scene/Particles/ParticleRecords.h"

#include <cstdint>

namespace ke::scene {

class Scene;

class ParticleVoxelCaster
{
public:
  explicit ParticleVoxelCaster(Scene* scene) : mScene(scene) {}
  virtual ~ParticleVoxelCaster() = default;
  virtual bool Cast(const TVector3<float>& origin, const TVector3<float>& ray, ParticleHit& hit, bool wantNormal);
  virtual bool IsClientApp() const { return true; }

  uint32_t mRays = 0;

private:
  Scene* mScene;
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
