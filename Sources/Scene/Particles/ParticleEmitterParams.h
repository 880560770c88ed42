// ke::scene::ParticleEmitterParams: the values a new particle's start state is drawn from,
// with their limits, their random draws (SplitMix64 on a caller-owned 64-bit state, so the
// server and its clients draw the same floats) and the binary and tree forms the particle
// system embeds.
#pragma once

#include "Core/Math/Color.h"
#include "Core/Math/Range.h"
#include "Core/Math/Vector.h"

#include <cstdint>
#include <string>
#include <string_view>

struct lua_State;

namespace ke {
class XFile;
class XNode;
} // namespace ke

namespace ke::scene {

// One SplitMix64 step: advances the state and returns the mixed 64-bit value.
inline uint64_t RandomNext(uint64_t& state) noexcept
{
  state += 0x9E3779B97F4A7C15ull;
  uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}
// A float in [0, 1) from the top 24 bits of one draw.
inline float RandomUnit(uint64_t& state) noexcept { return float(RandomNext(state) >> 40) * (1.0f / 16777216.0f); }
// A float in [-1, 1).
inline float RandomSigned(uint64_t& state) noexcept { return 2.0f * RandomUnit(state) - 1.0f; }

// Equal ends return a without a draw; reversed ends draw within [b, a).
float RandomInRange(const Rangef& r, uint64_t& state) noexcept;
int64_t RandomInRange(const Rangei& r, uint64_t& state) noexcept;

// The value limits of setters and loaders: anything not above 0 (NaN too) becomes 0; a
// 0..N limit moves values outside to the nearer end and keeps NaN.
inline float LimitAtLeast0(float v) noexcept { return v > 0.0f ? v : 0.0f; }
inline float LimitRange(float v, float lo, float hi) noexcept { return v > hi ? hi : (v < lo ? lo : v); }
inline Rangef LimitAtLeast0(const Rangef& r) noexcept { return {LimitAtLeast0(r.a), LimitAtLeast0(r.b)}; }
inline Rangei LimitAtLeast0(const Rangei& r) noexcept { return {r.a > 0 ? r.a : 0, r.b > 0 ? r.b : 0}; }

// Runs its function when the scope ends, also when a short record throws half-way: loaders
// put their limits in one so that what was read before the throw stays within them.
template <typename F>
struct OnScopeExit
{
  F f;
  ~OnScopeExit() { f(); }
};
template <typename F>
OnScopeExit(F) -> OnScopeExit<F>;

struct ParticleEmitterParams
{
  static constexpr uint16_t kType = 725;
  static constexpr uint16_t kVersion = 7;

  enum class Shape : uint8_t { Cone = 0, Sphere = 1, Box = 2, Ring = 3, Line = 4 };

  Colorf color1{1, 1, 1, 1};
  Colorf color2{1, 1, 1, 1};
  Rangef size{0.1f, 0.2f};
  Rangef speed{1, 2};
  Rangef lifetime{1, 2};
  TVector3<float> direction{0, 1, 0};
  float spreadAngle = 180;
  float neckRadius = 0;
  Rangef rotation{0, 0};
  Rangef spin{0, 0};
  float inheritVelocity = 0;
  float spreadNeck = 0;
  Shape shape = Shape::Cone;
  float shapeRadius = 1;
  TVector3<float> shapeSize{1, 1, 1};
  float shapeThickness = 1;
  bool shapeOutward = false;

  void SetSize(const Rangef& r) { size = LimitAtLeast0(r); }
  void SetSpeed(const Rangef& r) { speed = LimitAtLeast0(r); }
  void SetLifetime(const Rangef& r) { lifetime = LimitAtLeast0(r); }
  void SetSpreadAngle(float v) { spreadAngle = LimitRange(v, 0, 180); }
  void SetNeckRadius(float v) { neckRadius = LimitAtLeast0(v); }
  void SetSpreadNeck(float v) { spreadNeck = LimitAtLeast0(v); }
  void SetShapeRadius(float v) { shapeRadius = LimitAtLeast0(v); }
  void SetInheritVelocity(float v) { inheritVelocity = LimitRange(v, 0, 1); }
  void SetShapeThickness(float v) { shapeThickness = LimitRange(v, 0, 1); }
  void SetShapeSize(const TVector3<float>& v)
  {
    shapeSize = {LimitAtLeast0(v.x), LimitAtLeast0(v.y), LimitAtLeast0(v.z)};
  }

  // "Cone" for any value outside Sphere..Line.
  static const char* ShapeName(Shape shape);
  // Exact, case-sensitive; false leaves `out` as it was.
  static bool ParseShape(std::string_view name, Shape& out);
  // Throws "ParticleEmitterParams.shape: unknown shape '<name>' (Cone, Sphere, Box, Ring, Line)".
  void SetShapeByName(std::string_view name);

  // `direction` normalised, or up when it is (nearly) zero.
  TVector3<float> GetEmitDirection() const;

  Colorf RandomColor(uint64_t& state) const;
  float RandomSize(uint64_t& state) const { return RandomInRange(size, state); }
  float RandomSpeed(uint64_t& state) const { return RandomInRange(speed, state); }
  float RandomLifetime(uint64_t& state) const { return RandomInRange(lifetime, state); }
  // A start offset in the object's space; u and w complete the emit direction to an
  // orthonormal frame (the Ring lies in their plane). `outward` gets the shape's normal
  // there, or zero where the shape has none.
  TVector3<float> SampleShape(const TVector3<float>& u, const TVector3<float>& w, uint64_t& state,
                              TVector3<float>& outward) const;

  // Reapplies every limit (loaders call it).
  void ApplyLimits();

  void XSave(XFile& file) const;
  // Reads any version up to 7; fields an older record lacks keep their values. Throws the
  // XFile texts; what was read before stays.
  void XLoad(XFile& file);
  void XSer(XNode& node);

  // The script class "ParticleEmitterParams" (ParticleEmitterLua.cpp).
  static void LuaReg(lua_State* L);
};

} // namespace ke::scene
