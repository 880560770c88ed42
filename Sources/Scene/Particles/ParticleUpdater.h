// The updaters: small typed objects a particle system applies, in list order, to its live
// particles every step. They push velocities (acceleration, drag, turbulence, attractor) or
// drive a value along each particle's life through a curve; the lights kind carries point
// lights and leaves particles alone. Made by the type table, shared by the system's list and
// script handles, copied with Clone.
#pragma once

#include "Core/Math/Color.h"
#include "Core/Math/Interp.h"
#include "Core/Math/Vector.h"
#include "Scene/Particles/ParticleKinds.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct lua_State;

namespace ke {
class XFile;
class XNode;
} // namespace ke

namespace ke::scene {

class ParticlePool;
struct ParticleUpdateContext;

class ParticleUpdater : public std::enable_shared_from_this<ParticleUpdater>
{
public:
  static constexpr uint16_t kType = 726;

  using TypeEntry = TParticleKind<ParticleUpdater>;

  bool active = true;

  virtual ~ParticleUpdater() = default;
  virtual uint16_t GetType() const = 0;
  virtual std::shared_ptr<ParticleUpdater> Clone() const = 0;
  virtual void Apply(ParticlePool& pool, const ParticleUpdateContext& ctx) const = 0;
  virtual uint64_t GetMemoryFootprint() const = 0;
  virtual void XSer(XNode& node);
  virtual void XSave(XFile& file) const;
  // Reads at the record's first byte; throws the XFile texts, leaving the updater partly read.
  virtual void XLoad(XFile& file);

  // The fixed order scripts list the kinds in; built once.
  static const std::vector<TypeEntry>& GetTypeTable();
  static std::shared_ptr<ParticleUpdater> Create(uint16_t type);
  // Short name or registered type name, exact and case-sensitive.
  static std::shared_ptr<ParticleUpdater> CreateByName(std::string_view name);
  static const TypeEntry* FindType(std::string_view name);
  std::string GetTypeName() const;

  // Script values are handles: two are equal when they hold the same updater.
  bool operator==(const ParticleUpdater& o) const noexcept { return this == &o; }
  // Pushes the updater as its own kind's script class.
  void PushToLua(lua_State* L) const;
  // The script classes "ParticleUpdater" and its kinds (ParticleUpdaterLua.cpp).
  static void LuaReg(lua_State* L);

  // The curves every kind starts from: (0, 1) -> (1, 0) and (0, 0) -> (1, 1).
  static Interp FallingCurve();
  static Interp RisingCurve();

protected:
  ParticleUpdater() = default;
  ParticleUpdater(const ParticleUpdater&) = default;
  ParticleUpdater& operator=(const ParticleUpdater&) = default;

  // Header and base part; the kinds add their fields after it.
  void SaveHeader(XFile& file) const;
  void LoadHeader(XFile& file);

  template <typename T>
  static std::shared_ptr<ParticleUpdater> CloneAs(const T& self)
  {
    return std::make_shared<T>(self);
  }
};

// The kinds that drive one value through a curve of the particle's normalised age.
class ParticleUpdaterCurve : public ParticleUpdater
{
public:
  Interp curve;

  void XSer(XNode& node) override;
  void XSave(XFile& file) const override;
  void XLoad(XFile& file) override;

protected:
  uint64_t CurveBytes() const { return 20 * uint64_t(curve.keys.size()); }
  explicit ParticleUpdaterCurve(Interp initial) : curve(std::move(initial)) {}
  ParticleUpdaterCurve(const ParticleUpdaterCurve&) = default;
  // What a binary record with fewer than two keys loads as.
  virtual Interp DefaultCurve() const { return FallingCurve(); }
};

#define KE_PARTICLE_CURVE_UPDATER(Class, Id, Initial)                                                           \
  class Class final : public ParticleUpdaterCurve                                                               \
  {                                                                                                             \
  public:                                                                                                       \
    static constexpr uint16_t kType = Id;                                                                       \
    Class() : ParticleUpdaterCurve(Initial()) {}                                                                \
    Class(const Class&) = default;                                                                              \
    uint16_t GetType() const override { return kType; }                                                         \
    std::shared_ptr<ParticleUpdater> Clone() const override { return CloneAs(*this); }                          \
    uint64_t GetMemoryFootprint() const override { return sizeof(*this) + CurveBytes(); }                       \
    void Apply(ParticlePool& pool, const ParticleUpdateContext& ctx) const override;                            \
  };

KE_PARTICLE_CURVE_UPDATER(ParticleUpdaterSizeOverLife, 727, FallingCurve)
KE_PARTICLE_CURVE_UPDATER(ParticleUpdaterAlphaOverLife, 729, FallingCurve)
KE_PARTICLE_CURVE_UPDATER(ParticleUpdaterSpeedOverLife, 732, FallingCurve)
KE_PARTICLE_CURVE_UPDATER(ParticleUpdaterSpinOverLife, 735, FallingCurve)
#undef KE_PARTICLE_CURVE_UPDATER

// Blends rgb from the start colour toward `color`; alpha is AlphaOverLife's.
class ParticleUpdaterColorOverLife final : public ParticleUpdaterCurve
{
public:
  static constexpr uint16_t kType = 728;
  Colorf color{1, 1, 1, 1};

  ParticleUpdaterColorOverLife() : ParticleUpdaterCurve(RisingCurve()) {}
  ParticleUpdaterColorOverLife(const ParticleUpdaterColorOverLife&) = default;
  uint16_t GetType() const override { return kType; }
  std::shared_ptr<ParticleUpdater> Clone() const override { return CloneAs(*this); }
  uint64_t GetMemoryFootprint() const override { return sizeof(*this) + CurveBytes(); }
  void Apply(ParticlePool& pool, const ParticleUpdateContext& ctx) const override;
  void XSer(XNode& node) override;
  void XSave(XFile& file) const override;
  void XLoad(XFile& file) override;

protected:
  Interp DefaultCurve() const override { return RisingCurve(); }
};

class ParticleUpdaterAcceleration final : public ParticleUpdater
{
public:
  static constexpr uint16_t kType = 730;
  TVector3<float> acceleration{0, -9.81f, 0};

  ParticleUpdaterAcceleration() = default;
  ParticleUpdaterAcceleration(const ParticleUpdaterAcceleration&) = default;
  uint16_t GetType() const override { return kType; }
  std::shared_ptr<ParticleUpdater> Clone() const override { return CloneAs(*this); }
  void Apply(ParticlePool& pool, const ParticleUpdateContext& ctx) const override;
  uint64_t GetMemoryFootprint() const override { return sizeof(*this); }
  void XSer(XNode& node) override;
  void XSave(XFile& file) const override;
  void XLoad(XFile& file) override;
};

class ParticleUpdaterDrag final : public ParticleUpdater
{
public:
  static constexpr uint16_t kType = 731;
  float drag = 1;

  ParticleUpdaterDrag() = default;
  ParticleUpdaterDrag(const ParticleUpdaterDrag&) = default;
  void SetDrag(float v);
  uint16_t GetType() const override { return kType; }
  std::shared_ptr<ParticleUpdater> Clone() const override { return CloneAs(*this); }
  void Apply(ParticlePool& pool, const ParticleUpdateContext& ctx) const override;
  uint64_t GetMemoryFootprint() const override { return sizeof(*this); }
  void XSer(XNode& node) override;
  void XSave(XFile& file) const override;
  void XLoad(XFile& file) override;
};

class ParticleUpdaterTurbulence final : public ParticleUpdater
{
public:
  static constexpr uint16_t kType = 733;
  float strength = 3;
  float frequency = 0.5f;
  TVector3<float> scroll{0, 0.5f, 0};

  ParticleUpdaterTurbulence() = default;
  ParticleUpdaterTurbulence(const ParticleUpdaterTurbulence&) = default;
  void SetStrength(float v);
  void SetFrequency(float v);
  // Improved gradient noise over three coordinates, roughly -1..1; 0 at lattice points and
  // for a coordinate that is not finite.
  static float Noise(float x, float y, float z) noexcept;
  // The 256-entry permutation the noise hashes with.
  static const uint8_t* Permutation() noexcept;

  uint16_t GetType() const override { return kType; }
  std::shared_ptr<ParticleUpdater> Clone() const override { return CloneAs(*this); }
  void Apply(ParticlePool& pool, const ParticleUpdateContext& ctx) const override;
  uint64_t GetMemoryFootprint() const override { return sizeof(*this); }
  void XSer(XNode& node) override;
  void XSave(XFile& file) const override;
  void XLoad(XFile& file) override;
};

class ParticleUpdaterAttractor final : public ParticleUpdater
{
public:
  static constexpr uint16_t kType = 734;
  TVector3<float> offset{0, 2, 0}; // in world axes, from the emitter
  float strength = 5;              // > 0 pulls, < 0 pushes
  float swirl = 0;                 // turning about `axis`, by sign
  TVector3<float> axis{0, 1, 0};
  float radius = 0; // 0 = unlimited reach

  ParticleUpdaterAttractor() = default;
  ParticleUpdaterAttractor(const ParticleUpdaterAttractor&) = default;
  void SetRadius(float v);
  uint16_t GetType() const override { return kType; }
  std::shared_ptr<ParticleUpdater> Clone() const override { return CloneAs(*this); }
  void Apply(ParticlePool& pool, const ParticleUpdateContext& ctx) const override;
  uint64_t GetMemoryFootprint() const override { return sizeof(*this); }
  void XSer(XNode& node) override;
  void XSave(XFile& file) const override;
  void XLoad(XFile& file) override;
};

// One point light a particle carries, in the form the renderer's light list takes.
struct ParticleLight
{
  TVector3<float> position{0, 0, 0};
  float color[3] = {0, 0, 0}; // already scaled by intensity, curve and alpha
  float radius = 0;
  float inner = 0;
  float falloff = 2;
};

// Lets particles carry lights: Apply does nothing; the light gathering asks CollectLights.
class ParticleUpdaterLights final : public ParticleUpdater
{
public:
  static constexpr uint16_t kType = 738;
  static constexpr uint32_t kMaxLights = 64;

  enum class Selection : uint8_t { Spread = 0, Brightest = 1 };

  uint32_t maxLights = 4;
  Selection selection = Selection::Spread;
  float intensity = 1;
  float radius = 4;
  float inner = 0;
  float falloff = 2;
  bool useParticleColor = true;
  Colorf color{1, 0.6f, 0.25f, 1};
  bool fadeWithAlpha = true;
  bool scaleWithSize = false;
  Interp curve;

  // Fades in over the first tenth of the life, out from 70%.
  static Interp LightsCurve();

  ParticleUpdaterLights() : curve(LightsCurve()) {}
  ParticleUpdaterLights(const ParticleUpdaterLights&) = default;

  void SetMaxLights(uint32_t v) { maxLights = v == 0 ? 1 : (v > kMaxLights ? kMaxLights : v); }
  void SetIntensity(float v);
  void SetRadius(float v);
  void SetInner(float v);
  void SetFalloff(float v);
  static const char* SelectionName(Selection s) { return s == Selection::Brightest ? "Brightest" : "Spread"; }
  const char* SelectionName() const { return SelectionName(selection); }
  // Throws "ParticleUpdaterLights.selection: unknown selection '<name>' (Spread, Brightest)".
  void SetSelectionByName(std::string_view name);

  // The light of particle i, all but its position; false when it gives none.
  bool EvaluateLight(const ParticlePool& pool, uint32_t i, ParticleLight& out) const;
  // Appends up to min(limit, maxLights) lights; returns how many.
  uint32_t CollectLights(const ParticlePool& pool, const std::function<TVector3<float>(uint32_t)>& position,
                         std::vector<ParticleLight>& out, uint32_t limit) const;

  uint16_t GetType() const override { return kType; }
  std::shared_ptr<ParticleUpdater> Clone() const override { return CloneAs(*this); }
  void Apply(ParticlePool&, const ParticleUpdateContext&) const override {}
  uint64_t GetMemoryFootprint() const override { return sizeof(*this) + 20 * uint64_t(curve.keys.size()); }
  void XSer(XNode& node) override;
  void XSave(XFile& file) const override;
  void XLoad(XFile& file) override;

private:
  void ApplyLimits();
};

} // namespace ke::scene
