/*
 * Changes live particles step by step and saves, loads and creates the updaters that do it. An
 * Apply here first has Range limit the pass to live slots, then edits the pool's arrays in place
 * and keeps no state of its own. Curve kinds turn normalised age into size, alpha, colour, spin or
 * speed scale; the others add to velocity or damp it. Size, colour, alpha and spin are worked out
 * afresh from start values, while speed scale and velocity build on what is there. The type table
 * links type numbers and names to makers, and XLoad must read fields in the order XSave wrote
 * them.
 */
#include "Scene/Particles/ParticleUpdater.h"

#include "Core/Math/MathXFile.h"
#include "Core/XFile.h"
#include "Core/XNode.h"
#include "Scene/Particles/ParticleEmitterParams.h"
#include "Scene/Particles/ParticlePool.h"

#include <algorithm>
#include <cmath>

namespace ke::scene {

namespace {

using Kinds = TParticleKinds<ParticleUpdater>;

// The keys sit at normalised ages 0 and 1, so the curve runs from v0 at birth to v1 at the end of
// life.
Interp TwoKeys(float v0, float v1)
{
  Interp c;
  c.keys = {Interp::Key{{0, v0}}, Interp::Key{{1, v1}}};
  return c;
}

// The index range of a pass: first up to the smaller of the live count and end.
bool Range(const ParticlePool& pool, const ParticleUpdateContext& ctx, uint32_t& first, uint32_t& end)
{
  // With first 10, end 500 and 64 live particles, the pass covers slots 10 to 63. False means an
  // empty pass, such as a first at or beyond the live count.
  first = ctx.first;
  end = std::min(ctx.end, pool.count);
  return first < end;
}

// A particle without a positive lifetime counts as being at the end of its life, which avoids a
// division by zero.
inline float LifeT(float age, float lifetime) { return lifetime > 0 ? age / lifetime : 1.0f; }

// Calls f(i, c) for each particle of [i, end) with c the curve's value at its normalised
// age. Two-key curves (every default) are blended here in the same float steps as
// Interp::GetValue, in a branch-free loop the compiler can vectorise; other curves go
// through GetValue.
template <typename F>
[[gnu::always_inline]] inline void ForEachCurveValue(const Interp& curve, const ParticlePool& p, uint32_t i, uint32_t end, F&& f)
{
  const float* age = p.age.data();
  const float* life = p.lifetime.data();
  if (curve.keys.size() != 2) {
    for (; i < end; ++i) f(i, curve.GetValue(LifeT(age[i], life[i])));
    return;
  }
  // The blend uses the first key's right tangent and the second key's left one, the two that face
  // the span between them.
  const float p0 = curve.keys[0].p.y, p1 = curve.keys[1].p.y;
  const float m0 = curve.keys[0].rt, m1 = curve.keys[1].lt;
  for (; i < end; ++i) {
    // Divided whatever the lifetime (the quotient is dropped for 0), so the loop has no branch.
    const float q = age[i] / life[i];
    float t = life[i] > 0 ? q : 1.0f;
    // A NaN fails both comparisons and passes through unchanged, which is why the test at the end
    // of the loop can still catch it.
    t = t > 1.0f ? 1.0f : t;
    t = t < 0.0f ? 0.0f : t;
    const float s2 = t * t;
    const float s3 = s2 * t;
    // A cubic Hermite blend of the two key values and tangents. With flat tangents, a curve from 1
    // to 0 gives 0.84375 at t = 0.25 and 0.5 at t = 0.5. Reordering the terms could change the
    // rounding and break the match with GetValue.
    const float v = (2.0f * s3 - 3.0f * s2 + 1.0f) * p0 - (s3 - 2.0f * s2 + t) * m0 + (3.0f * s2 - 2.0f * s3) * p1 -
                    (s3 - s2) * m1;
    f(i, t == t ? v : 0.0f); // a NaN age gives 0, as GetValue does
  }
}

void SerNumber(XNode& node, const char* name, float& v)
{
  // A child missing from the tree leaves the current value in place, so older or partial trees
  // load with defaults kept.
  if (!node.loading) XNode::SetDouble(node.AddChild(name).value, v);
  else if (XNode* c = node.FindChild(name)) v = float(XNode::GetDouble(c->value));
}
void SerVec3(XNode& node, const char* name, TVector3<float>& v)
{
  if (!node.loading) TVector3<float>::XSer(node.AddChild(name), v);
  else if (XNode* c = node.FindChild(name)) TVector3<float>::XSer(*c, v);
}

} // namespace

// --- Base and factory ---

Interp ParticleUpdater::FallingCurve() { return TwoKeys(1, 0); }
Interp ParticleUpdater::RisingCurve() { return TwoKeys(0, 1); }

// Writes the concrete type, then the base type, then the active byte. The XSave functions here
// start with it, and LoadHeader must mirror it before a kind reads its own fields.
void ParticleUpdater::SaveHeader(XFile& f) const
{
  f.SaveTypeVer(GetType(), 1);
  f.SaveTypeVer(kType, 1);
  f.WriteU8(active ? 1 : 0);
}

void ParticleUpdater::LoadHeader(XFile& f)
{
  f.LoadTypeVer(GetType(), 1);
  f.LoadTypeVer(kType, 1);
  active = f.ReadU8() != 0;
}

void ParticleUpdater::XSave(XFile& f) const { SaveHeader(f); }
void ParticleUpdater::XLoad(XFile& f) { LoadHeader(f); }

void ParticleUpdater::XSer(XNode& node)
{
  if (!node.loading) XNode::SetBool(node.AddChild("active").value, active);
  else if (XNode* c = node.FindChild("active")) active = XNode::GetBool(c->value);
}

const std::vector<ParticleUpdater::TypeEntry>& ParticleUpdater::GetTypeTable()
{
  // Built once, on the first call. A row's number has to match its class's GetType, because
  // GetTypeName looks the name up by that number. The rows are not in number order (735 comes
  // before 733), so a search must not assume they are sorted. A new kind needs a row here before
  // Create or CreateByName can make it.
  static const std::vector<TypeEntry> table = {
      {727, "SizeOverLife", &Kinds::Make<ParticleUpdaterSizeOverLife>},
      {728, "ColorOverLife", &Kinds::Make<ParticleUpdaterColorOverLife>},
      {729, "AlphaOverLife", &Kinds::Make<ParticleUpdaterAlphaOverLife>},
      {730, "Acceleration", &Kinds::Make<ParticleUpdaterAcceleration>},
      {731, "Drag", &Kinds::Make<ParticleUpdaterDrag>},
      {732, "SpeedOverLife", &Kinds::Make<ParticleUpdaterSpeedOverLife>},
      {735, "SpinOverLife", &Kinds::Make<ParticleUpdaterSpinOverLife>},
      {733, "Turbulence", &Kinds::Make<ParticleUpdaterTurbulence>},
      {734, "Attractor", &Kinds::Make<ParticleUpdaterAttractor>},
      {738, "Lights", &Kinds::Make<ParticleUpdaterLights>},
  };
  return table;
}

std::shared_ptr<ParticleUpdater> ParticleUpdater::Create(uint16_t type) { return Kinds::Create(GetTypeTable(), type); }

const ParticleUpdater::TypeEntry* ParticleUpdater::FindType(std::string_view name)
{
  return Kinds::Find(GetTypeTable(), name);
}

std::shared_ptr<ParticleUpdater> ParticleUpdater::CreateByName(std::string_view name)
{
  return Kinds::CreateByName(GetTypeTable(), name);
}

std::string ParticleUpdater::GetTypeName() const { return Kinds::NameOf(GetTypeTable(), GetType()); }

// --- Curve kinds ---

void ParticleUpdaterCurve::XSer(XNode& node)
{
  ParticleUpdater::XSer(node);
  if (!node.loading) {
    curve.XSer(node.AddChild("curve"));
  } else if (XNode* c = node.FindChild("curve")) {
    curve.XSer(*c);
    // The binary reader's key limit holds for trees too.
    if (curve.keys.size() > size_t(Interp::kMaxKeys)) curve = DefaultCurve();
  }
}

void ParticleUpdaterCurve::XSave(XFile& f) const
{
  SaveHeader(f);
  curve.XSave(f);
}

void ParticleUpdaterCurve::XLoad(XFile& f)
{
  LoadHeader(f);
  // A curve cut short keeps the keys it resized to; fewer than two is the default.
  OnScopeExit limits{[this] {
    if (curve.keys.size() < 2) curve = DefaultCurve();
  }};
  // The guard above is set up before this read so that it also runs when the read throws, leaving
  // a curve with at least the default's keys.
  curve.XLoad(f);
}

// The curve loops are built for AVX2 as well as the baseline and picked once at load. Only
// element-wise adds, multiplies, divides and selects run there, which round the same at any
// width, so every machine computes the same particles.
#if defined(__GNUC__) && defined(__x86_64__) && defined(__linux__)
#define KE_CURVE_LOOP [[gnu::target_clones("avx2", "default")]]
#else
#define KE_CURVE_LOOP
#endif

namespace {

KE_CURVE_LOOP void ScaleByCurve(const Interp& curve, const ParticlePool& p, uint32_t i, uint32_t end, float* out,
                                const float* start)
{
  // Works from the start value, so running it again at the same age changes nothing: a start of 2
  // and a curve value of 0.5 give 1 however often it runs.
  ForEachCurveValue(curve, p, i, end, [=](uint32_t k, float c) { out[k] = start[k] * c; });
}

KE_CURVE_LOOP void MultiplyByCurve(const Interp& curve, const ParticlePool& p, uint32_t i, uint32_t end, float* out)
{
  // Multiplies what is already there, so several updaters combine: two curve values of 0.5 take a
  // scale of 1 to 0.25. Unlike ScaleByCurve, a repeated run on the same value changes it again.
  ForEachCurveValue(curve, p, i, end, [=](uint32_t k, float c) { out[k] *= c; });
}

KE_CURVE_LOOP void AlphaByCurve(const Interp& curve, const ParticlePool& p, uint32_t i, uint32_t end,
                                TVector4<float>* color, const TVector4<float>* start)
{
  // Touches w alone, while BlendRgbByCurve touches x, y and z, so an alpha and a colour updater
  // can run in either order with the same result.
  ForEachCurveValue(curve, p, i, end, [=](uint32_t k, float c) { color[k].w = start[k].w * c; });
}

KE_CURVE_LOOP void BlendRgbByCurve(const Interp& curve, const ParticlePool& p, uint32_t i, uint32_t end,
                                   TVector4<float>* color, const TVector4<float>* start, Colorf target)
{
  ForEachCurveValue(curve, p, i, end, [=](uint32_t k, float c) {
    const TVector4<float> s = start[k];
    // Moves from the start colour at c = 0 to the target at c = 1: a start of 0.2, a target of 1
    // and c = 0.25 give 0.4.
    color[k].x = s.x + (target.r - s.x) * c;
    color[k].y = s.y + (target.g - s.y) * c;
    color[k].z = s.z + (target.b - s.z) * c;
  });
}

} // namespace

// Array pointers are taken once: stores through them cannot move the vectors' own.
void ParticleUpdaterSizeOverLife::Apply(ParticlePool& p, const ParticleUpdateContext& ctx) const
{
  uint32_t i, end;
  if (!active || !Range(p, ctx, i, end)) return;
  // The result replaces the size, so of two active size updaters the one applied later decides.
  ScaleByCurve(curve, p, i, end, p.size.data(), p.startSize.data());
}

void ParticleUpdaterAlphaOverLife::Apply(ParticlePool& p, const ParticleUpdateContext& ctx) const
{
  uint32_t i, end;
  if (!active || !Range(p, ctx, i, end)) return;
  AlphaByCurve(curve, p, i, end, p.color.data(), p.startColor.data());
}

void ParticleUpdaterSpeedOverLife::Apply(ParticlePool& p, const ParticleUpdateContext& ctx) const
{
  uint32_t i, end;
  if (!active || !Range(p, ctx, i, end)) return;
  // Velocity itself is left alone; the curve goes into the separate speedScale factor that Spawn
  // sets to 1.
  MultiplyByCurve(curve, p, i, end, p.speedScale.data());
}

void ParticleUpdaterSpinOverLife::Apply(ParticlePool& p, const ParticleUpdateContext& ctx) const
{
  uint32_t i, end;
  if (!active || !Range(p, ctx, i, end)) return;
  ScaleByCurve(curve, p, i, end, p.spin.data(), p.startSpin.data());
}

void ParticleUpdaterColorOverLife::Apply(ParticlePool& p, const ParticleUpdateContext& ctx) const
{
  uint32_t i, end;
  if (!active || !Range(p, ctx, i, end)) return;
  BlendRgbByCurve(curve, p, i, end, p.color.data(), p.startColor.data(), color);
}

void ParticleUpdaterColorOverLife::XSer(XNode& node)
{
  ParticleUpdater::XSer(node);
  if (!node.loading) Colorf::XSer(node.AddChild("color"), color);
  else if (XNode* c = node.FindChild("color")) Colorf::XSer(*c, color);
  if (!node.loading) {
    curve.XSer(node.AddChild("curve"));
  } else if (XNode* c = node.FindChild("curve")) {
    curve.XSer(*c);
    // Too many keys discards the loaded curve as a whole for the default one; it is not cut down
    // to the limit.
    if (curve.keys.size() > size_t(Interp::kMaxKeys)) curve = DefaultCurve();
  }
}

void ParticleUpdaterColorOverLife::XSave(XFile& f) const
{
  SaveHeader(f);
  // The colour sits between the header and the curve, and XLoad relies on that order.
  color.XSave(f);
  curve.XSave(f);
}

void ParticleUpdaterColorOverLife::XLoad(XFile& f)
{
  LoadHeader(f);
  color.XLoad(f);
  OnScopeExit limits{[this] {
    if (curve.keys.size() < 2) curve = DefaultCurve();
  }};
  curve.XLoad(f);
}

// --- Acceleration ---

void ParticleUpdaterAcceleration::Apply(ParticlePool& p, const ParticleUpdateContext& ctx) const
{
  uint32_t i, end;
  if (!active || !Range(p, ctx, i, end)) return;
  // The step's velocity change is the same for the whole pass, so it is worked out once: -10 on y
  // with a dt of 0.02 adds -0.2.
  const float ax = acceleration.x * ctx.dt, ay = acceleration.y * ctx.dt, az = acceleration.z * ctx.dt;
  for (; i < end; ++i) {
    TVector3<float>& v = p.velocity[i];
    v.x += ax;
    v.y += ay;
    v.z += az;
  }
}

void ParticleUpdaterAcceleration::XSer(XNode& node)
{
  ParticleUpdater::XSer(node);
  SerVec3(node, "acceleration", acceleration);
}

void ParticleUpdaterAcceleration::XSave(XFile& f) const
{
  SaveHeader(f);
  WriteRaw12(f, acceleration);
}

void ParticleUpdaterAcceleration::XLoad(XFile& f)
{
  LoadHeader(f);
  ReadRaw12(f, acceleration);
}

// --- Drag ---

void ParticleUpdaterDrag::SetDrag(float v) { drag = LimitAtLeast0(v); }

void ParticleUpdaterDrag::Apply(ParticlePool& p, const ParticleUpdateContext& ctx) const
{
  uint32_t i, end;
  // Written as a negated comparison so that a NaN drag also skips the pass; drag <= 0 would let it
  // through.
  if (!active || !(drag > 0) || !Range(p, ctx, i, end)) return;
  // Exponential decay does not depend on how time is cut up: with drag 2, two steps of 0.1
  // multiply to the same factor, e^-0.4, as one step of 0.2. The factor stays at or below 1 for a
  // non-negative dt and cannot reverse a velocity.
  const float f = std::exp(-drag * ctx.dt);
  for (; i < end; ++i) {
    TVector3<float>& v = p.velocity[i];
    v.x *= f;
    v.y *= f;
    v.z *= f;
  }
}

void ParticleUpdaterDrag::XSer(XNode& node)
{
  ParticleUpdater::XSer(node);
  SerNumber(node, "drag", drag);
  // SerNumber writes straight into the field, so the loaded value is put through the setter
  // afterwards to apply its limit.
  if (node.loading) SetDrag(drag);
}

void ParticleUpdaterDrag::XSave(XFile& f) const
{
  SaveHeader(f);
  f.Write(drag);
}

void ParticleUpdaterDrag::XLoad(XFile& f)
{
  LoadHeader(f);
  f.Read(drag);
  SetDrag(drag);
}

// --- Turbulence ---

namespace {

// The reference permutation of improved noise (public data).
constexpr uint8_t kPerm[256] = {
    151, 160, 137, 91,  90,  15,  131, 13,  201, 95,  96,  53,  194, 233, 7,   225, 140, 36,  103, 30,  69,  142,
    8,   99,  37,  240, 21,  10,  23,  190, 6,   148, 247, 120, 234, 75,  0,   26,  197, 62,  94,  252, 219, 203,
    117, 35,  11,  32,  57,  177, 33,  88,  237, 149, 56,  87,  174, 20,  125, 136, 171, 168, 68,  175, 74,  165,
    71,  134, 139, 48,  27,  166, 77,  146, 158, 231, 83,  111, 229, 122, 60,  211, 133, 230, 220, 105, 92,  41,
    55,  46,  245, 40,  244, 102, 143, 54,  65,  25,  63,  161, 1,   216, 80,  73,  209, 76,  132, 187, 208, 89,
    18,  169, 200, 196, 135, 130, 116, 188, 159, 86,  164, 100, 109, 198, 173, 186, 3,   64,  52,  217, 226, 250,
    124, 123, 5,   202, 38,  147, 118, 126, 255, 82,  85,  212, 207, 206, 59,  227, 47,  16,  58,  17,  182, 189,
    28,  42,  223, 183, 170, 213, 119, 248, 152, 2,   44,  154, 163, 70,  221, 153, 101, 155, 167, 43,  172, 9,
    129, 22,  39,  253, 19,  98,  108, 110, 79,  113, 224, 232, 178, 185, 112, 104, 218, 246, 97,  228, 251, 34,
    242, 193, 238, 210, 144, 12,  191, 179, 162, 241, 81,  51,  145, 235, 249, 14,  239, 107, 49,  192, 214, 31,
    181, 199, 106, 157, 184, 84,  204, 176, 115, 121, 50,  45,  127, 4,   150, 254, 138, 236, 205, 93,  222, 114,
    67,  29,  24,  72,  243, 141, 128, 195, 78,  66,  215, 61,  156, 180};

// The mask wraps the index, so the sums built in Noise may run past 255: index 256 reads entry 0,
// which is 151.
inline int P(int i) { return kPerm[i & 255]; }
// Runs from 0 to 1 with 0.5 at the middle and no slope at either end, so the noise has no visible
// creases where cells meet.
inline float Fade(float t) { return t * t * t * (t * (t * 6 - 15) + 10); }
inline float Lerp(float t, float a, float b) { return a + t * (b - a); }
// The corner gradients of the hash's low four bits: u = x below 8, else y; v = y below 4, x
// at 12 and 14, else z; bits 0 and 1 negate u and v. As a table the corner is a dot product,
// so random hashes cost no mispredicted branches; a zero weight adds only a signed zero.
struct GradTable
{
  float g[16][3];
  constexpr GradTable() : g{}
  {
    // Hash 5 shows the rule: it is below 8, so u is x; it is neither below 4 nor 12 or 14, so v is
    // z; bit 0 is set and bit 1 clear, so the corner gives z - x.
    for (int h = 0; h < 16; ++h) {
      const int u = h < 8 ? 0 : 1;
      const int v = h < 4 ? 1 : (h == 12 || h == 14 ? 0 : 2);
      g[h][u] = (h & 1) == 0 ? 1.0f : -1.0f;
      g[h][v] = (h & 2) == 0 ? 1.0f : -1.0f;
    }
  }
};
constexpr GradTable kGrad;

inline float Grad(int hash, float x, float y, float z)
{
  const float* g = kGrad.g[hash & 15];
  return g[0] * x + g[1] * y + g[2] * z;
}

// The lattice cell modulo 256 and the fraction, taken in double: a far coordinate would
// not fit an int. Below 2^53 the whole number converts exactly and its low byte is the
// cell (two's complement keeps that right for negatives); fmod is for the rest.
inline int Cell(float c, float& frac)
{
  // Floor, not truncation, keeps negatives right: -0.25 gives a whole part of -1, a fraction of
  // 0.75 and cell 255.
  const double f = std::floor(double(c));
  frac = float(double(c) - f);
  if (std::fabs(f) < 9007199254740992.0) return int(int64_t(f) & 255);
  double m = std::fmod(f, 256.0);
  // fmod keeps the sign of its first argument, so a negative remainder is moved up into 0 to 255.
  if (m < 0) m += 256.0;
  return int(m);
}

} // namespace

const uint8_t* ParticleUpdaterTurbulence::Permutation() noexcept { return kPerm; }

float ParticleUpdaterTurbulence::Noise(float x, float y, float z) noexcept
{
  // Infinity and NaN have no lattice cell, and returning 0 keeps them from spreading into the
  // velocity through the noise.
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) return 0.0f;
  // The same variable is passed twice on purpose: its value goes in as the coordinate and the
  // reference receives the fraction. From here on x, y and z are positions inside the cell.
  const int X = Cell(x, x), Y = Cell(y, y), Z = Cell(z, z);
  const float u = Fade(x), v = Fade(y), w = Fade(z);
  // Hashes the eight corners step by step: A and B are the two x sides, the second letter picks
  // the y side, and the + 1 in the blend below picks the far z side.
  const int A = P(X) + Y, AA = P(A) + Z, AB = P(A + 1) + Z;
  const int B = P(X + 1) + Y, BA = P(B) + Z, BB = P(B + 1) + Z;
  // Blends along x, then y, then z. At a lattice point the fractions are 0 and so is the noise, so
  // a particle resting exactly on one gets no push from that sample.
  return Lerp(w,
              Lerp(v, Lerp(u, Grad(P(AA), x, y, z), Grad(P(BA), x - 1, y, z)),
                   Lerp(u, Grad(P(AB), x, y - 1, z), Grad(P(BB), x - 1, y - 1, z))),
              Lerp(v, Lerp(u, Grad(P(AA + 1), x, y, z - 1), Grad(P(BA + 1), x - 1, y, z - 1)),
                   Lerp(u, Grad(P(AB + 1), x, y - 1, z - 1), Grad(P(BB + 1), x - 1, y - 1, z - 1))));
}

void ParticleUpdaterTurbulence::SetStrength(float v) { strength = LimitAtLeast0(v); }
void ParticleUpdaterTurbulence::SetFrequency(float v) { frequency = LimitAtLeast0(v); }

void ParticleUpdaterTurbulence::Apply(ParticlePool& p, const ParticleUpdateContext& ctx) const
{
  uint32_t i, end;
  if (!active || !(strength > 0) || !Range(p, ctx, i, end)) return;
  const float a = strength * ctx.dt;
  const float T = float(ctx.time);
  // Subtracting time times scroll makes the pattern drift along scroll: with scroll.x = 1, a
  // particle at x = 3 at time 3 samples what x = 0 had at time 0.
  const float sx = frequency * (T * scroll.x), sy = frequency * (T * scroll.y), sz = frequency * (T * scroll.z);
  for (; i < end; ++i) {
    const TVector3<float>& pos = p.position[i];
    const float qx = frequency * pos.x - sx, qy = frequency * pos.y - sy, qz = frequency * pos.z - sz;
    TVector3<float>& vel = p.velocity[i];
    // The three components read the same noise at places far apart; without the offsets they would
    // be equal and push along a single diagonal.
    vel.x += Noise(qx, qy, qz) * a;
    vel.y += Noise(qx + 31.416f, qy + 47.853f, qz + 12.679f) * a;
    vel.z += Noise(qx - 23.137f, qy + 11.791f, qz + 57.287f) * a;
  }
}

void ParticleUpdaterTurbulence::XSer(XNode& node)
{
  ParticleUpdater::XSer(node);
  SerNumber(node, "strength", strength);
  SerNumber(node, "frequency", frequency);
  SerVec3(node, "scroll", scroll);
  if (node.loading) {
    SetStrength(strength);
    SetFrequency(frequency);
  }
}

void ParticleUpdaterTurbulence::XSave(XFile& f) const
{
  SaveHeader(f);
  f.Write(strength);
  f.Write(frequency);
  WriteRaw12(f, scroll);
}

void ParticleUpdaterTurbulence::XLoad(XFile& f)
{
  LoadHeader(f);
  // Runs on a normal return and when a read below throws, so a partly loaded updater still has its
  // strength and frequency limited.
  OnScopeExit limits{[this] {
    SetStrength(strength);
    SetFrequency(frequency);
  }};
  f.Read(strength);
  f.Read(frequency);
  ReadRaw12(f, scroll);
}

// --- Attractor ---

void ParticleUpdaterAttractor::SetRadius(float v) { radius = LimitAtLeast0(v); }

void ParticleUpdaterAttractor::Apply(ParticlePool& p, const ParticleUpdateContext& ctx) const
{
  uint32_t i, end;
  if (!active || (strength == 0 && swirl == 0) || !Range(p, ctx, i, end)) return;
  // The offset is added as it stands, with no rotation, so it does not turn with the emitter.
  const TVector3<float> centre{ctx.emitterPosition.x + offset.x, ctx.emitterPosition.y + offset.y,
                               ctx.emitterPosition.z + offset.z};
  const float alen = axis.Length();
  // Normalised here on each pass, so the axis may be stored at any length; one too short to have a
  // direction counts as straight up.
  const TVector3<float> A = alen > 1e-6f ? TVector3<float>{axis.x / alen, axis.y / alen, axis.z / alen}
                                         : TVector3<float>{0, 1, 0};
  for (; i < end; ++i) {
    const TVector3<float>& pos = p.position[i];
    const TVector3<float> d{centre.x - pos.x, centre.y - pos.y, centre.z - pos.z};
    const float r = d.Length();
    // A particle at the centre has no direction to be pulled in, and dividing by r would blow up.
    if (r < 0.0001f) continue;
    float w = 1;
    if (radius > 0) {
      // The pull fades evenly to nothing at the radius: with radius 4, a particle at distance 1
      // gets 0.75 of the force and one at 4 or beyond gets none. A radius of 0 means full force at
      // any distance.
      w = std::max(1.0f - r / radius, 0.0f);
      if (w == 0) continue;
    }
    const TVector3<float> u{d.x / r, d.y / r, d.z / r};
    // u points to the centre, so a positive strength attracts and a negative one repels.
    TVector3<float> force{strength * u.x, strength * u.y, strength * u.z};
    if (swirl != 0) {
      // The cross product is at right angles to both the axis and the pull, which makes the
      // particle circle the axis. With the axis along y and the centre towards +x, a positive
      // swirl pushes towards -z.
      const TVector3<float> s = A.Cross(u);
      const float sl = s.Length();
      // A particle on the axis has no sideways direction and gets no swirl. Elsewhere dividing by
      // sl keeps the swirl's strength the same at any angle to the axis.
      if (sl > 1e-6f) {
        const float k = swirl / sl;
        force.x += k * s.x;
        force.y += k * s.y;
        force.z += k * s.z;
      }
    }
    const float k = w * ctx.dt;
    TVector3<float>& vel = p.velocity[i];
    vel.x += force.x * k;
    vel.y += force.y * k;
    vel.z += force.z * k;
  }
}

void ParticleUpdaterAttractor::XSer(XNode& node)
{
  ParticleUpdater::XSer(node);
  SerVec3(node, "offset", offset);
  SerNumber(node, "strength", strength);
  SerNumber(node, "swirl", swirl);
  SerVec3(node, "axis", axis);
  SerNumber(node, "radius", radius);
  if (node.loading) SetRadius(radius);
}

void ParticleUpdaterAttractor::XSave(XFile& f) const
{
  SaveHeader(f);
  // These five fields have no names or tags in the binary form, so XLoad depends on this exact
  // order.
  WriteRaw12(f, offset);
  f.Write(strength);
  f.Write(swirl);
  WriteRaw12(f, axis);
  f.Write(radius);
}

void ParticleUpdaterAttractor::XLoad(XFile& f)
{
  LoadHeader(f);
  ReadRaw12(f, offset);
  f.Read(strength);
  f.Read(swirl);
  ReadRaw12(f, axis);
  f.Read(radius);
  // The raw read skips the setter, so the radius is passed through it here, as XSer does after
  // loading.
  SetRadius(radius);
}

} // namespace ke::scene
