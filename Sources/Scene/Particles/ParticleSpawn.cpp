// Births: every particle comes from one emit request. Emit hands out the ids and applies
// the command's overrides; Spawn fills the slots, each particle from its own random
// stream seeded by its id and the system seed, so that a replica replaying the server's
// request with the same ids makes the same particles. The draw order below is therefore
// part of the sync: a change here changes what the clients see.
#include "Scene/Particles/Particles.h"

#include "Core/Math/KmQuatMath.h"

#include <algorithm>
#include <cmath>

namespace ke::scene {

namespace {

constexpr float kPi = 3.14159265358979323846f;
constexpr float kTwoPi = 6.28318530717958647692f;

TVector3<float> Rotate(const TQuaternion<float>& q, const TVector3<float>& v)
{
  const float qa[4] = {q.x, q.y, q.z, q.w};
  const float va[3] = {v.x, v.y, v.z};
  float out[3];
  KmQuatRotate(out, qa, va);
  return {out[0], out[1], out[2]};
}

// A random count (an i64 range) as a request count: never negative, never past what a
// request can store, so neither the u32 count nor the id counter wraps.
uint32_t ClampCount(int64_t n)
{
  // A draw of -3 becomes 0, for which Emit returns before it hands out ids, and a draw above
  // kMaxParticles becomes kMaxParticles.
  if (n <= 0) return 0;
  return n > int64_t(Particles::kMaxParticles) ? Particles::kMaxParticles : uint32_t(n);
}

// A direction in the cone of cos cmin around a, with b1, b2 completing the frame.
TVector3<float> ConeDraw(const TVector3<float>& a, const TVector3<float>& b1, const TVector3<float>& b2, float cmin,
                         float spreadNeck, uint64_t& s)
{
  // The cosine is drawn evenly between cmin and 1, which spreads directions evenly over the solid
  // angle instead of bunching them at the axis. For a 60 degree cone cmin is 0.5, and a draw of
  // 0.5 gives c = 0.75. Two numbers leave the stream here, and a third when spreadNeck is above 0.
  const float phi = kTwoPi * RandomUnit(s);
  const float c = cmin + RandomUnit(s) * (1.0f - cmin);
  const TVector3<float> around = b1 * std::cos(phi) + b2 * std::sin(phi);
  if (spreadNeck > 0) {
    // The clamp keeps a cosine that rounding pushed just past 1 from turning into NaN in acos. The
    // divisor pulls directions towards the axis: 60 degrees over a divisor of 2 leaves 30.
    const float theta = std::acos(std::clamp(c, -1.0f, 1.0f)) / (RandomUnit(s) * spreadNeck + 1.0f);
    return around * std::sin(theta) + a * std::cos(theta);
  }
  return around * std::sqrt(std::max(1.0f - c * c, 0.0f)) + a * c;
}

} // namespace

// The request is both input and output. Unless this is a replica, the ids and the frame are
// written into it, while a replica keeps the values that arrived. The result is the number of
// particles placed, which can be less than q.count.
uint32_t Particles::Emit(ParticleEmitRequest& q)
{
  if (q.count == 0) return 0;
  if (role != ParticleSimulationRole::Replica) {
    q.firstId = nextParticleId;
    q.frame = frame;
    // The whole requested count, so that ids never depend on how full the pool is.
    nextParticleId += q.count;
  }
  // The parameters are a local copy, so the command's overrides below last for this request and
  // leave the emitter's settings alone.
  ParticleEmitterParams p = ParamsFor(q.emitterIndex);
  const ParticleEmitCommand& c = q.command;
  if (c.flags & ParticleEmitCommand::HasSpeed) p.SetSpeed(c.speed);
  if (c.flags & ParticleEmitCommand::HasSize) p.SetSize(c.size);
  if (c.flags & ParticleEmitCommand::HasLifetime) p.SetLifetime(c.lifetime);
  if (c.flags & ParticleEmitCommand::HasColors) {
    p.color1 = c.color;
    p.color2 = c.color2;
  }
  const TVector3<float>* direction = (c.flags & ParticleEmitCommand::HasDirection) ? &c.direction : nullptr;

  // Read before Spawn, because the slots it fills start at the old live count and the age loop
  // below walks exactly those.
  const uint32_t first = pool.count;
  const uint32_t n = Spawn(p, q.count, q.position, q.rotation, direction, q.generation, q.inheritedVelocity, q.firstId);
  // The cap keeps a particle from being born already expired: a lifetime of 2 with a startAge of 5
  // gives an age of 1.998.
  if (q.startAge > 0)
    for (uint32_t k = first; k < first + n; ++k) pool.age[k] = std::min(pool.lifetime[k] * 0.999f, q.startAge);
  // Queued with ids, frame and the full requested count filled in, even when the pool took fewer,
  // so a receiver can number its particles the same way.
  if (role == ParticleSimulationRole::Authority) emittedThisStep.push_back(q);
  return n;
}

uint32_t Particles::Spawn(const ParticleEmitterParams& p, uint32_t count, const TVector3<float>& origin,
                          const TQuaternion<float>& R, const TVector3<float>* directionOverride, uint8_t generation,
                          const TVector3<float>& inheritedVelocity, uint32_t firstId)
{
  uint32_t f = 0;
  const uint32_t n = pool.Allocate(std::min(count, kMaxParticles), f);
  if (n == 0) return 0;

  TVector3<float> D;
  if (directionOverride) {
    const float len = directionOverride->Length();
    // An override too short to normalise falls back to straight up instead of dividing by almost
    // zero. An override is not turned by R, unlike the emitter's own direction.
    D = len > 1e-6f ? *directionOverride / len : TVector3<float>{0, 1, 0};
  } else {
    D = Rotate(R, p.GetEmitDirection());
  }
  const TVector3<float> T1 = MakePerpendicular(D);
  const TVector3<float> T2 = D.Cross(T1);
  // This second frame is the unrotated one that SampleShape works in; its results are turned by R
  // afterwards. A direction override therefore aims the particles without turning the shape they
  // start from.
  const TVector3<float> Dl = p.GetEmitDirection();
  const TVector3<float> T1l = MakePerpendicular(Dl);
  const TVector3<float> T2l = Dl.Cross(T1l);
  const float a = p.spreadAngle * kPi / 180.0f;
  const float cmin = std::cos(a);

  for (uint32_t j = 0; j < n; ++j) {
    const uint32_t k = f + j;
    const uint32_t id = firstId + j;
    // The id is widened before 1 is added, so the largest id does not wrap to 0, and the 1 keeps
    // id 0 from reducing the product to 0. Slot and neighbours play no part, so a fuller pool
    // still makes the same particle for the same id.
    uint64_t s = ((uint64_t(id) + 1) * 0xD1B54A32D192ED03ull) ^ seed;

    TVector3<float> position = origin;
    TVector3<float> direction;
    if (p.shape == ParticleEmitterParams::Shape::Cone) {
      if (p.neckRadius <= 0) {
        direction = ConeDraw(D, T1, T2, cmin, p.spreadNeck, s);
      } else {
        const float phi = kTwoPi * RandomUnit(s);
        const TVector3<float> rim = T1 * std::cos(phi) + T2 * std::sin(phi);
        // The square root spreads starts evenly over the disc: a draw of 0.25 gives rho 0.5, and a
        // quarter of the disc's area lies within half its radius.
        const float rho = std::sqrt(RandomUnit(s));
        position = origin + rim * (rho * p.neckRadius);
        // The lean grows with the distance from the centre. With a 60 degree spread, a start at
        // rho 0.5 leans 30 degrees outwards and one at the centre goes straight along D.
        float theta = rho * a;
        if (p.spreadNeck > 0) theta /= RandomUnit(s) * p.spreadNeck + 1.0f;
        direction = rim * std::sin(theta) + D * std::cos(theta);
      }
    } else {
      TVector3<float> outward;
      const TVector3<float> offset = p.SampleShape(T1l, T2l, s, outward);
      position = origin + Rotate(R, offset);
      // A sample with no usable outward direction takes the plain cone around D. Both branches
      // call ConeDraw once, so the stream advances equally in either.
      if (p.shapeOutward && outward.SqrLength() > 1e-12f) {
        const TVector3<float> N = Rotate(R, outward).GetNormalized();
        const TVector3<float> B1 = MakePerpendicular(N);
        direction = ConeDraw(N, B1, N.Cross(B1), cmin, p.spreadNeck, s);
      } else {
        direction = ConeDraw(D, T1, T2, cmin, p.spreadNeck, s);
      }
    }

    pool.position[k] = position;
    pool.prevPosition[k] = position;
    pool.id[k] = id;
    pool.velocity[k] = direction * p.RandomSpeed(s) + inheritedVelocity;
    pool.generation[k] = generation;
    pool.state[k] = 0;
    pool.sweepSkips[k] = 0;
    pool.rotation[k] = RandomInRange(p.rotation, s) * kPi / 180.0f;
    pool.spin[k] = pool.startSpin[k] = RandomInRange(p.spin, s) * kPi / 180.0f;
    pool.random[k] = RandomUnit(s);
    // Picks the axis evenly over the unit sphere: z is even in -1 to 1 and r is the ring's radius
    // at that height, so z = 0.6 gives r = 0.8.
    const float z = 2.0f * RandomUnit(s) - 1.0f;
    const float phi = kTwoPi * RandomUnit(s);
    const float r = std::sqrt(std::max(1.0f - z * z, 0.0f));
    pool.axis[k] = {std::cos(phi) * r, std::sin(phi) * r, z};
    const Colorf color = p.RandomColor(s);
    // The start copies of colour, size and spin are what the over-life updaters scale from, so
    // they must be set at birth along with the live values.
    pool.color[k] = pool.startColor[k] = color.ToVec4();
    pool.size[k] = pool.startSize[k] = p.RandomSize(s);
    pool.age[k] = 0;
    pool.lifetime[k] = p.RandomLifetime(s);
    pool.speedScale[k] = 1;
  }
  return n;
}

void Particles::RunEmitCommand(const ParticleEmitCommand& c, const TVector3<float>& P, const TQuaternion<float>& R)
{
  ParticleEmitRequest base;
  base.rotation = R;
  base.command = c;
  const TVector3<float> origin = (c.flags & ParticleEmitCommand::HasPosition) ? c.position : P;
  switch (c.kind) {
  case ParticleEmitCommand::kEmit: {
    ParticleEmitRequest q = base;
    // The count is read as signed, so 0xFFFFFFFF, a -1 from a caller, emits nothing.
    q.count = int32_t(c.count) > 0 ? c.count : 0;
    q.emitterIndex = -1;
    q.position = origin;
    Emit(q);
    break;
  }
  case ParticleEmitCommand::kAlong: {
    const uint32_t n = int32_t(c.count) > 0 ? c.count : 0;
    for (uint32_t i = 0; i < n; ++i) {
      // Takes the middle of n equal stretches: with n = 4, t is 0.125, 0.375, 0.625 and 0.875, so
      // neither end point is hit exactly.
      const float t = (float(i) + 0.5f) / float(n);
      ParticleEmitRequest q = base;
      q.count = 1;
      q.emitterIndex = -1;
      q.position = origin + (c.endPosition - origin) * t;
      // Particles near the origin are the oldest, as if a source had just flown the line. With
      // travelTime 2, t = 0.125 starts at age 1.75 and t = 0.875 at 0.25.
      q.startAge = c.travelTime > 0 ? (1.0f - t) * c.travelTime : 0.0f;
      // With no slot free for this one, the rest of the line would find none either.
      if (Emit(q) == 0) break;
    }
    break;
  }
  default:
    for (size_t e = 0; e < emitters.size(); ++e) {
      const auto& em = emitters[e];
      if (!em || !em->active || em->GetType() != ParticleEmitterBurst::kType) continue;
      // A negative index fires all active burst emitters; an index of 2 fires emitters[2] alone,
      // and nothing if that is not an active burst.
      if (c.emitterIndex >= 0 && size_t(c.emitterIndex) != e) continue;
      ParticleEmitRequest q = base;
      // Drawn from the system's own generator, not a particle's stream. The result travels in the
      // request as a plain count, so replaying the request needs no draw here.
      q.count = ClampCount(RandomInRange(static_cast<const ParticleEmitterBurst&>(*em).count, rng));
      q.emitterIndex = int16_t(e);
      q.position = origin;
      Emit(q);
    }
    break;
  }
}

void Particles::RunSubEmitters(const TQuaternion<float>& R)
{
  // Emitting appends no events, so the list is stable while it is walked.
  for (const SubEmitterEvent& ev : subEmitterEvents) {
    for (size_t e = 0; e < emitters.size(); ++e) {
      const auto& em = emitters[e];
      if (!em || !em->active || em->GetType() != ParticleEmitterSub::kType) continue;
      const auto& sub = static_cast<const ParticleEmitterSub&>(*em);
      // An emitter answers its own generation alone. Children of a generation 0 event are
      // generation 1, so a chain goes on only if some sub-emitter is set to generation 1.
      if (uint8_t(sub.trigger) != ev.trigger || sub.generation != ev.generation) continue;
      // Trail events bring their own count; other triggers draw one from the emitter's range.
      const uint32_t n = ev.trigger == SubEmitterEvent::kTrail ? std::min(ev.count, kMaxParticles)
                                                              : ClampCount(RandomInRange(sub.count, rng));
      if (n == 0) continue;
      ParticleEmitRequest q;
      q.count = n;
      q.emitterIndex = int16_t(e);
      // Stops at 255, since wrapping to 0 would match the first generation's emitters again and
      // restart the chain.
      q.generation = uint8_t(std::min(int(ev.generation) + 1, 255));
      q.position = ev.position;
      q.rotation = R;
      q.inheritedVelocity = ev.velocity * sub.inheritVelocity;
      Emit(q);
    }
  }
  // Without this the same events would emit again on the next call.
  subEmitterEvents.clear();
}

} // namespace ke::scene
