// The particle stage of the scene's Update: every active local and remote system stepped
// once, starting from a rotating first system, with the collision service on clients.
#include "Scene/ParticleStage.h"

#include "Core/Log/KELog.h"
#include "Scene/Components.h"
#include "Scene/Object.h"
#include "Scene/Scene.h"
#include "Scene/Transform.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace ke::scene {

bool ParticleVoxelCaster::Cast(const TVector3<float>&, const TVector3<float>&, ParticleHit&, bool)
{
  ++mRays;
  (void)mScene;
  return false;
}

bool ParticleCollisionBudget::CanCast()
{
  if (mBudgetS <= 0 || mUsedS < mBudgetS) return true;
  ++mDeferred;
  return false;
}

bool ParticleCollisionBudget::Cast(const TVector3<float>& origin, const TVector3<float>& ray, ParticleHit& hit,
                                   bool wantNormal)
{
  if (!mCaster) return false;
  const auto t0 = std::chrono::steady_clock::now();
  const bool hitSomething = mCaster->Cast(origin, ray, hit, wantNormal);
  mUsedS += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ++mCasts;
  return hitSomething;
}

void Scene::UpdateParticles(float dt)
{
  const std::string P = mIsServer ? "SUFi/Server Update Scene/Particles/" : "SUFi/Client Update Scene/Particles/";
  const std::string S = mIsServer ? "Particles/Server " : "Particles/Client ";
  ParticleVoxelCaster caster(this);
  double budgetMs = KELog::GetValue("Dev/Particles/CollisionBudgetMs", 2.0f);
  if (!std::isfinite(budgetMs)) budgetMs = 2.0;
  ParticleCollisionBudget service(mIsServer ? nullptr : &caster, mIsServer ? 0.0 : budgetMs * 0.001);

  mParticleSteps.clear();
  for (const auto& c : mParticlesSet) {
    if (!c->IsActiveInHierarchy()) continue;
    auto p = std::static_pointer_cast<Particles>(c);
    p->SetSimulationMode(mIsServer && p->mSimulation == 1 ? 1 : 0);
    Transform* t = c->GetObject() ? c->GetObject()->GetTransform() : nullptr;
    if (!t) continue;
    mParticleSteps.push_back({p, t->GetWorldPosition(), t->GetWorldRotation(),
                              p->mCollide && !mIsServer ? &service : nullptr, false});
  }
  for (auto& [id, entry] : mRemoteParticles) {
    if (!entry.active || !entry.system) continue;
    entry.system->SetSimulationMode(entry.system->mSimulation == 1 ? 2 : 0);
    mParticleSteps.push_back({entry.system,
                              {entry.position[0], entry.position[1], entry.position[2]},
                              {entry.rotation[0], entry.rotation[1], entry.rotation[2], entry.rotation[3]},
                              mIsServer ? nullptr : &service,
                              true});
  }

  double localS = 0, remoteS = 0;
  uint32_t localN = 0, remoteN = 0;
  uint64_t alive = 0, resting = 0;
  const size_t n = mParticleSteps.size();
  if (n > 0) {
    const size_t start = mParticleStepCounter % n;
    ++mParticleStepCounter;
    for (size_t i = 0; i < n; ++i) {
      ParticleStep& step = mParticleSteps[(start + i) % n];
      const auto t0 = std::chrono::steady_clock::now();
      step.system->Simulate(dt, step.position, step.rotation, step.collider);
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      (step.remote ? remoteS : localS) += s;
      ++(step.remote ? remoteN : localN);
      alive += step.system->mLiveCount;
      resting += step.system->mRestingCount;
    }
  }

  KELog::SetScopeTime(P + "Simulate", localS);
  KELog::SetScopeTime(P + "Simulate Server Systems", remoteS);
  KELog::SetScopeTime(P + "Collisions", service.mUsedS);
  KELog::SetValue(S + "Systems", float(localN + remoteN));
  KELog::SetValue(S + "Alive", float(alive));
  KELog::SetValue(S + "Collision Casts", float(service.mCasts));
  KELog::SetValue(S + "Collision Deferred", float(service.mDeferred));
  const float peak = KELog::GetValue(S + "Collision Peak ms", 0.0f);
  KELog::SetValue(S + "Collision Peak ms", std::max(peak, float(service.mUsedS * 1000.0)));
  if (service.mCaster) KELog::SetValue(S + "Collision Rays", float(caster.mRays));
  KELog::SetValue(S + "Resting", float(resting));
  // Event dispatch to script listeners comes with the particle systems' event lists.
  KELog::ScopeBegin(P + "Lua Events");
  KELog::ScopeEnd(P + "Lua Events");
}

} // namespace ke::scene
