// Helpers of the particle system tests: particles placed by hand, a scripted caster with
// planes for walls and floors, a budget that refuses on request, and a digest of a pool.
#pragma once

#include "Scene/ParticleStage.h"
#include "Scene/Particles/Particles.h"

#include <cstring>
#include <deque>
#include <vector>

namespace ke::scene::test {

// Appends one live particle (growing the pool and maxParticles when full).
inline uint32_t Put(Particles& s, const TVector3<float>& position, const TVector3<float>& velocity, uint32_t id,
                    float size = 0.2f, float lifetime = 10)
{
  if (s.pool.count == s.pool.capacity) {
    s.pool.Resize(s.pool.capacity + 8);
    s.maxParticles = s.pool.capacity;
  }
  uint32_t i = 0;
  s.pool.Allocate(1, i);
  s.pool.position[i] = s.pool.prevPosition[i] = position;
  s.pool.velocity[i] = velocity;
  s.pool.id[i] = id;
  s.pool.size[i] = s.pool.startSize[i] = size;
  s.pool.lifetime[i] = lifetime;
  s.pool.age[i] = 0;
  s.pool.speedScale[i] = 1;
  s.pool.color[i] = s.pool.startColor[i] = {1, 1, 1, 1};
  s.pool.state[i] = 0;
  s.pool.sweepSkips[i] = 0;
  return i;
}

// Planes the rays can hit, each solid on the side its normal points away from.
class FakeCaster : public ParticleVoxelCaster
{
public:
  struct Plane
  {
    TVector3<float> point;
    TVector3<float> normal;
  };
  struct Ray
  {
    TVector3<float> origin;
    TVector3<float> ray;
  };

  FakeCaster() : ParticleVoxelCaster(nullptr) {}

  bool Cast(const TVector3<float>& origin, const TVector3<float>& ray, ParticleHit& hit, bool) override
  {
    ++mRays;
    rays.push_back({origin, ray});
    float best = 2;
    for (const Plane& p : planes) {
      const float d0 = (origin - p.point).Dot(p.normal);
      const float dv = ray.Dot(p.normal);
      if (d0 < 0 || dv >= 0) continue;
      const float t = -d0 / dv;
      if (t <= 1 && t < best) {
        best = t;
        hit.position = origin + ray * t;
        hit.normal = p.normal;
      }
    }
    return best <= 1;
  }

  std::vector<Plane> planes;
  std::vector<Ray> rays;
};

// Answers CanCast from a script (true once the script is used up).
class ScriptedBudget : public ParticleCollisionBudget
{
public:
  explicit ScriptedBudget(ParticleVoxelCaster* caster) : ParticleCollisionBudget(caster, 0) {}
  bool CanCast() override
  {
    if (answers.empty()) return true;
    const bool a = answers.front();
    answers.pop_front();
    if (!a) ++mDeferred;
    return a;
  }
  std::deque<bool> answers;
};

// FNV-1a over the live part of every attribute array.
inline uint64_t PoolDigest(const ParticlePool& p)
{
  uint64_t h = 1469598103934665603ull;
  auto add = [&](const auto& a) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(a.data());
    for (size_t i = 0; i < size_t(p.count) * sizeof(a[0]); ++i) h = (h ^ bytes[i]) * 1099511628211ull;
  };
  add(p.position);
  add(p.velocity);
  add(p.color);
  add(p.startColor);
  add(p.size);
  add(p.startSize);
  add(p.age);
  add(p.lifetime);
  add(p.speedScale);
  add(p.rotation);
  add(p.spin);
  add(p.startSpin);
  add(p.axis);
  add(p.random);
  add(p.generation);
  add(p.state);
  add(p.id);
  add(p.prevPosition);
  add(p.sweepStart);
  add(p.sweepSkips);
  return h ^ p.count;
}

} // namespace ke::scene::test
