// The particle stage of the scene's Update: every active local and remote system stepped
// once, starting from a rotating first system, with the collision service on clients.
#include "Scene/ParticleStage.h"

#include "Core/Log/KELog.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaState.h"
#include "Scene/Components.h"
#include "Scene/Object.h"
#include "Scene/Scene.h"
#include "Scene/Transform.h"
#include "Scene/VoxelApi/VoxelQuery.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace ke::scene {

namespace {

TVector3<float> Cross(const TVector3<float>& a, const TVector3<float>& b)
{
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
float Dot(const TVector3<float>& a, const TVector3<float>& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
TVector3<float> Sub(const TVector3<float>& a, const TVector3<float>& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
TVector3<float> Add(const TVector3<float>& a, const TVector3<float>& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
TVector3<float> Scale(const TVector3<float>& a, float s) { return {a.x * s, a.y * s, a.z * s}; }

} // namespace

ParticleVoxelCaster::ParticleVoxelCaster(Scene* scene) : mScene(scene), mTally(std::make_unique<RaycastTally>()) {}
ParticleVoxelCaster::~ParticleVoxelCaster() { PublishRayStatistics(); }

void ParticleVoxelCaster::PublishRayStatistics()
{
  if (mTally->rays == 0) return;
  KELog::AddValue("VV-Raycasts", float(mTally->rays));
  KELog::AddValue("VV-Raycasts-Total", float(mTally->rays));
  KELog::AddScopeTime("SUFi/VV-Raycasts", mTally->seconds);
  *mTally = RaycastTally();
}

bool ParticleVoxelCaster::Cast(const TVector3<float>& origin, const TVector3<float>& ray, ParticleHit& hit,
                               bool wantNormal)
{
  ++mRays;
  if (!mQuery) {
    mQuery = std::make_unique<VVCollision>(mScene);
    mQuery->traversalStopVxSize = 0.01f;
    mQuery->tally = mTally.get();
  }
  const std::optional<Hit> first = mQuery->Raycast(origin, ray);
  if (!first) return false;
  const float len = std::sqrt(Dot(ray, ray));
  const TVector3<float> dir = Scale(ray, 1.0f / len);
  hit.position = first->pos;
  hit.normal = Scale(dir, -1.0f);
  hit.hasSurface = false;
  if (!wantNormal) return true;
  // Two short probes across the ray just before the hit: the plane through the three
  // hits gives the surface normal, turned to face the ray. The second probe only after
  // the first hit.
  const TVector3<float> helper = std::fabs(dir.y) < 0.9f ? TVector3<float>{0, 1, 0} : TVector3<float>{1, 0, 0};
  TVector3<float> t1 = Cross(dir, helper);
  t1 = Scale(t1, 1.0f / std::sqrt(Dot(t1, t1)));
  const TVector3<float> t2 = Cross(dir, t1);
  const TVector3<float> back = Sub(first->pos, Scale(dir, kProbeBack));
  const TVector3<float> probe = Scale(dir, kProbeLength);
  const std::optional<Hit> a = mQuery->Raycast(Add(back, Scale(t1, kProbeOffset)), probe);
  ++mRays;
  if (!a) return true;
  const std::optional<Hit> b = mQuery->Raycast(Add(back, Scale(t2, kProbeOffset)), probe);
  ++mRays;
  if (!b) return true;
  TVector3<float> n = Cross(Sub(a->pos, first->pos), Sub(b->pos, first->pos));
  const float nl = std::sqrt(Dot(n, n));
  if (!(nl > 1e-8f) || !std::isfinite(nl)) return true;
  n = Scale(n, 1.0f / nl);
  hit.normal = Dot(n, dir) > 0 ? Scale(n, -1.0f) : n;
  return true;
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
  if (!mParticleCaster && !mOwnParticleCaster) mOwnParticleCaster = std::make_shared<ParticleVoxelCaster>(this);
  ParticleVoxelCaster* caster = mParticleCaster ? mParticleCaster.get() : mOwnParticleCaster.get();
  const uint32_t rays0 = caster->mRays;
  // The time budget is the client's: it keeps the drawing frame rate. The server's
  // collisions are what every replica follows (bounces, rests and keyframes), and a cast
  // put off there lets its spark fall through the ground until its turn comes, which its
  // replicas then show; the server tests every particle every step (0: no limit).
  double budgetMs = mIsServer ? 0.0 : KELog::GetValue("Dev/Particles/CollisionBudgetMs", 2.0f);
  if (!std::isfinite(budgetMs)) budgetMs = 2.0;
  ParticleCollisionBudget service(caster, budgetMs * 0.001);

  mParticleSteps.clear();
  for (const auto& c : mParticlesSet) {
    if (!c->IsActiveInHierarchy()) continue;
    auto p = std::static_pointer_cast<Particles>(c);
    const bool serverSimulated = p->simulationMode == Particles::SimulationMode::Server;
    const auto role = mIsServer && serverSimulated ? ParticleSimulationRole::Authority : ParticleSimulationRole::Local;
    p->SetSimulationMode(role);
    Transform* t = c->GetObject() ? c->GetObject()->GetTransform() : nullptr;
    if (!t) continue;
    // The server collides its Authority systems (their hits go to the replicas) and any
    // system whose server script listens for hits or deaths; a client its own colliding
    // systems. A system without collisions ignores the service anyway. Without the server's
    // collisions a Server-mode system would record no bounce or rest, its keyframes would
    // pull every replica through the ground, and server hit listeners would hear nothing.
    const bool colliding = p->collisionMode != Particles::CollisionMode::None;
    const bool collide = mIsServer ? (role == ParticleSimulationRole::Authority && colliding) || p->hitListenersOn ||
                                         p->deathListenersOn
                                   : colliding;
    mParticleSteps.push_back({p, t->GetWorldPosition(), t->GetWorldRotation(), collide ? &service : nullptr, false});
  }
  for (auto& [id, entry] : mRemoteParticles) {
    if (!entry.active || !entry.system) continue;
    const bool serverSimulated = entry.system->simulationMode == Particles::SimulationMode::Server;
    entry.system->SetSimulationMode(serverSimulated ? ParticleSimulationRole::Replica : ParticleSimulationRole::Local);
    mParticleSteps.push_back({entry.system,
                              {entry.position[0], entry.position[1], entry.position[2]},
                              {entry.rotation[0], entry.rotation[1], entry.rotation[2], entry.rotation[3]},
                              &service,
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
      alive += step.system->pool.count;
      resting += step.system->restingCount;
    }
  }

  caster->PublishRayStatistics();
  KELog::SetScopeTime(P + "Simulate", localS);
  KELog::SetScopeTime(P + "Simulate Server Systems", remoteS);
  KELog::SetScopeTime(P + "Collisions", service.mUsedS);
  KELog::SetValue(S + "Systems", float(localN + remoteN));
  KELog::SetValue(S + "Alive", float(alive));
  KELog::SetValue(S + "Collision Casts", float(service.mCasts));
  KELog::SetValue(S + "Collision Deferred", float(service.mDeferred));
  const float peak = KELog::GetValue(S + "Collision Peak ms", 0.0f);
  KELog::SetValue(S + "Collision Peak ms", std::max(peak, float(service.mUsedS * 1000.0)));
  KELog::SetValue(S + "Collision Rays", float(caster->mRays - rays0));
  KELog::SetValue(S + "Resting", float(resting));
  // A client's queued emits are spent (or, for a system not stepped, dropped); the
  // server keeps its sync copies for the message it sends.
  if (!mIsServer) {
    for (const auto& c : mParticlesSet) static_cast<Particles&>(*c).DropQueuedEmits();
    for (auto& [id, entry] : mRemoteParticles)
      if (entry.system) entry.system->DropQueuedEmits();
  }
  KELog::ScopeBegin(P + "Lua Events");
  DispatchParticleEvents();
  KELog::ScopeEnd(P + "Lua Events");
}

namespace {

// The function values of listeners[uidText], in traversal order, taken before any call so
// a listener that adds or removes listeners cannot upset the walk.
std::vector<lb::Object> ListenersOf(lua_State* L, const lb::Object& listeners, const std::string& uidText)
{
  std::vector<lb::Object> out;
  if (listeners.Type() != LUA_TTABLE) return out;
  lb::StackGuard guard(L);
  luaL_checkstack(L, 4, "not enough space left on Lua stack to push valuees");
  listeners.Push(L);
  lua_pushlstring(L, uidText.data(), uidText.size());
  lua_rawget(L, -2);
  if (!lua_istable(L, -1)) return out;
  lua_pushnil(L);
  while (lua_next(L, -2) != 0) {
    if (lua_isfunction(L, -1)) out.emplace_back(L, -1);
    lua_pop(L, 1);
  }
  return out;
}

lb::Table DeathArray(lua_State* L, const std::vector<ParticleDeath>& deaths)
{
  lb::Table array = lb::NewTable(L, int(deaths.size()), 0);
  lua_Integer i = 0;
  for (const ParticleDeath& d : deaths) {
    lb::Table t = lb::NewTable(L, 0, 8);
    t.Set("pos", d.position);
    t.Set("velocity", d.velocity);
    t.Set("color", d.color);
    t.Set("size", double(d.size));
    t.Set("age", double(d.age));
    t.Set("lifetime", double(d.lifetime));
    t.Set("generation", lua_Integer(d.generation));
    t.Set("reason", d.reason == ParticleDeath::kHit ? "Hit" : "Lifetime");
    array.Set(++i, t);
  }
  return array;
}

lb::Table HitArray(lua_State* L, const std::vector<ParticleHit>& hits)
{
  lb::Table array = lb::NewTable(L, int(hits.size()), 0);
  lua_Integer i = 0;
  for (const ParticleHit& h : hits) {
    lb::Table t = lb::NewTable(L, 0, 13);
    t.Set("pos", h.position);
    t.Set("normal", h.normal);
    t.Set("velocity", h.velocity);
    t.Set("impactSpeed", -double(h.velocity.Dot(h.normal)));
    t.Set("color", h.color);
    t.Set("size", double(h.size));
    t.Set("age", double(h.age));
    t.Set("lifetime", double(h.lifetime));
    t.Set("generation", lua_Integer(h.generation));
    t.Set("died", h.died);
    if (h.hasSurface) {
      t.Set("surfaceColor", h.surfaceColor);
      if (!h.material.empty()) t.Set("material", h.material);
      if (h.object && h.object->IsLive()) t.Set("object", h.object);
    }
    array.Set(++i, t);
  }
  return array;
}

} // namespace

void Scene::DispatchParticleEvents()
{
  if (!mLuaState || !mLuaState->IsOpen()) return;
  lua_State* L = mLuaState->GetL();
  auto global = [&](const char* name) {
    lb::StackGuard guard(L);
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    lua_pushstring(L, name);
    lua_rawget(L, -2);
    return lb::Object(L, -1);
  };
  const lb::Object deathListeners = global("__ParticleDeathListeners");
  const lb::Object hitListeners = global("__ParticleHitListeners");

  std::vector<std::shared_ptr<Particles>> snapshot;
  for (const auto& c : mParticlesSet) {
    auto p = std::static_pointer_cast<Particles>(c);
    if (!p->pendingDeaths.empty() || !p->pendingHits.empty()) snapshot.push_back(std::move(p));
  }
  // A listener may destroy its system, remove it from the scene or close the state.
  auto valid = [&](const std::shared_ptr<Particles>& p) {
    return mLuaState && mLuaState->IsOpen() && !p->IsDestroyed() &&
           mParticlesSet.count(std::static_pointer_cast<Component>(p)) != 0;
  };
  auto call = [&](const std::vector<lb::Object>& listeners, const lb::Table& array,
                  const std::shared_ptr<Particles>& p) {
    p->PushToLua(L);
    const lb::Object system(L, -1);
    lua_pop(L, 1);
    for (const lb::Object& fn : listeners) {
      if (!valid(p)) return;
      lb::ProtectedFunction& safe = mLuaState->GetCallSafely();
      if (!safe.Valid()) return;
      safe(fn, array, system);
    }
  };

  for (const auto& p : snapshot) {
    if (!valid(p)) continue;
    if (!p->pendingDeaths.empty()) {
      const auto listeners = ListenersOf(L, deathListeners, p->GetUidText());
      if (listeners.empty()) {
        p->deathListenersOn = false;
        p->pendingDeaths.clear();
      } else {
        const lb::Table array = DeathArray(L, p->pendingDeaths);
        p->pendingDeaths.clear();
        call(listeners, array, p);
      }
    }
    if (!valid(p) || p->pendingHits.empty()) continue;
    const auto listeners = ListenersOf(L, hitListeners, p->GetUidText());
    if (listeners.empty()) {
      p->SetHitListening(false);
    } else {
      const lb::Table array = HitArray(L, p->pendingHits);
      p->pendingHits.clear();
      call(listeners, array, p);
    }
  }
}

} // namespace ke::scene
