// The emitters: how many particles a system emits each step and from which parameters.
// Time streams with random delays, Burst emits when asked, Distance per metre moved, Sub
// reacts to other particles (the simulation drives it through its fields). Emitters live in
// shared pointers (the system's list, script handles) and are made by the type table.
#pragma once

#include "Scene/Particles/ParticleEmitterParams.h"
#include "Scene/Particles/ParticleKinds.h"

#include <cstdint>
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

class ParticleEmitter : public std::enable_shared_from_this<ParticleEmitter>
{
public:
  static constexpr uint16_t kType = 722;
  static constexpr uint16_t kVersion = 2;

  using TypeEntry = TParticleKind<ParticleEmitter>;

  bool active = true;
  bool ownParams = false;
  // Kept (and saved) while ownParams is off, so switching back finds the emitter's values.
  std::shared_ptr<ParticleEmitterParams> params = std::make_shared<ParticleEmitterParams>();

  virtual ~ParticleEmitter() = default;
  virtual uint16_t GetType() const = 0;
  // Same settings, its own copy of the parameters, runtime state restarted.
  virtual std::shared_ptr<ParticleEmitter> Clone() const = 0;
  virtual void Restart() {}
  virtual void Burst() {}
  // Particles to emit in a step of dt seconds, drawing from the system's state.
  virtual int64_t Update(float dt, uint64_t& state) = 0;
  virtual uint64_t GetFootprint() const = 0;
  virtual void XSer(XNode& node);
  virtual void XSave(XFile& file) const;
  virtual void XLoad(XFile& file);

  // In the order Time, Burst, Sub, Distance; built once.
  static const std::vector<TypeEntry>& GetTypeTable();
  static std::shared_ptr<ParticleEmitter> Create(uint16_t type);
  // By short name or registered type name, exact; empty for anything else.
  static std::shared_ptr<ParticleEmitter> CreateByName(std::string_view name);
  static const TypeEntry* FindType(std::string_view name);
  std::string GetTypeName() const;

  // Script values are handles: two are equal when they hold the same emitter.
  bool operator==(const ParticleEmitter& o) const noexcept { return this == &o; }
  // Pushes the emitter as its own kind's script class.
  void PushToLua(lua_State* L) const;
  // The script classes "ParticleEmitter" and its four kinds (ParticleEmitterLua.cpp).
  static void LuaReg(lua_State* L);

protected:
  ParticleEmitter() = default;
  ParticleEmitter(const ParticleEmitter&) = default;
  ParticleEmitter& operator=(const ParticleEmitter&) = default;

  template <typename T>
  static std::shared_ptr<ParticleEmitter> CloneAs(const T& self)
  {
    auto copy = std::make_shared<T>(self);
    copy->params = std::make_shared<ParticleEmitterParams>(*self.params);
    copy->Restart();
    return copy;
  }
};

class ParticleEmitterTime final : public ParticleEmitter
{
public:
  static constexpr uint16_t kType = 723;

  Rangef delay{0.05f, 0.1f};
  Rangei count{1, 2};
  float timeToNextEmit = 0;

  ParticleEmitterTime() = default;
  ParticleEmitterTime(const ParticleEmitterTime&) = default;

  void SetDelay(const Rangef& r) { delay = LimitAtLeast0(r); }
  void SetCount(const Rangei& r) { count = LimitAtLeast0(r); }

  uint16_t GetType() const override { return kType; }
  std::shared_ptr<ParticleEmitter> Clone() const override { return CloneAs(*this); }
  void Restart() override { timeToNextEmit = 0; }
  int64_t Update(float dt, uint64_t& state) override;
  uint64_t GetFootprint() const override { return sizeof(*this); }
  void XSer(XNode& node) override;
  void XSave(XFile& file) const override;
  void XLoad(XFile& file) override;
};

class ParticleEmitterBurst final : public ParticleEmitter
{
public:
  static constexpr uint16_t kType = 724;

  Rangei count{30, 30};
  uint32_t burstSerial = 0;
  bool burstPending = false;

  ParticleEmitterBurst() = default;
  ParticleEmitterBurst(const ParticleEmitterBurst&) = default;

  void SetCount(const Rangei& r) { count = LimitAtLeast0(r); }

  uint16_t GetType() const override { return kType; }
  std::shared_ptr<ParticleEmitter> Clone() const override { return CloneAs(*this); }
  void Restart() override { burstPending = false; }
  void Burst() override;
  int64_t Update(float dt, uint64_t& state) override;
  uint64_t GetFootprint() const override { return sizeof(*this); }
  void XSer(XNode& node) override;
  void XSave(XFile& file) const override;
  void XLoad(XFile& file) override;
};

class ParticleEmitterDistance final : public ParticleEmitter
{
public:
  static constexpr uint16_t kType = 737;

  float perMeter = 10;
  float distanceCarry = 0; // the fraction of a particle owed from earlier steps

  ParticleEmitterDistance() = default;
  ParticleEmitterDistance(const ParticleEmitterDistance&) = default;

  void SetPerMeter(float v) { perMeter = LimitRange(v, 0, 1000); }
  // Particles for `distance` metres moved this step; `firstOffset` gets where along the
  // path the first lies, the rest follow every 1 / perMeter.
  int64_t EmitForDistance(float distance, float& firstOffset);

  uint16_t GetType() const override { return kType; }
  std::shared_ptr<ParticleEmitter> Clone() const override { return CloneAs(*this); }
  void Restart() override { distanceCarry = 0; }
  int64_t Update(float, uint64_t&) override { return 0; }
  uint64_t GetFootprint() const override { return sizeof(*this); }
  void XSer(XNode& node) override;
  void XSave(XFile& file) const override;
  void XLoad(XFile& file) override;
};

class ParticleEmitterSub final : public ParticleEmitter
{
public:
  static constexpr uint16_t kType = 736;
  static constexpr uint8_t kMaxGeneration = 8;

  enum class Trigger : uint8_t { Death = 0, Bounce = 1, Trail = 2 };

  Trigger trigger = Trigger::Death;
  uint8_t generation = 0;
  Rangei count{10, 10};
  Rangef rate{20, 20};
  float inheritVelocity = 0;

  ParticleEmitterSub() = default;
  ParticleEmitterSub(const ParticleEmitterSub&) = default;

  void SetCount(const Rangei& r) { count = LimitAtLeast0(r); }
  void SetRate(const Rangef& r) { rate = LimitAtLeast0(r); }
  void SetInheritVelocity(float v) { inheritVelocity = LimitRange(v, 0, 1); }

  // "Death" for any value outside Bounce and Trail.
  static const char* TriggerName(Trigger t);
  const char* TriggerName() const { return TriggerName(trigger); }
  // Throws "ParticleEmitterSub.trigger: unknown trigger '<name>' (Death, Bounce, Trail)".
  void SetTriggerByName(std::string_view name);

  uint16_t GetType() const override { return kType; }
  std::shared_ptr<ParticleEmitter> Clone() const override { return CloneAs(*this); }
  int64_t Update(float, uint64_t&) override { return 0; }
  uint64_t GetFootprint() const override { return sizeof(*this); }
  void XSer(XNode& node) override;
  void XSave(XFile& file) const override;
  void XLoad(XFile& file) override;

private:
  void ApplyLimits();
};

} // namespace ke::scene
