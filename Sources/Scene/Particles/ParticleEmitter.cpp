/*
 * Works out how many particles an emitter releases and moves emitter settings to and from binary
 * files and node trees. Time and Burst answer through Update, drawing random numbers from the
 * state the caller passes in; Distance answers through EmitForDistance, and Sub only holds
 * settings. In binary form a kind writes its own header, then the base block, then its fields, so
 * a load must read in exactly that order. Loaded values go back through the setters, which keeps
 * them within the limits that direct calls get.
 */
#include "Scene/Particles/ParticleEmitter.h"

#include "Core/Math/MathXFile.h"
#include "Core/XFile.h"
#include "Core/XNode.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace ke::scene {

namespace {

// A step never asks for more particles than a pool can hold, so the Time emitter's total
// saturates there instead of overflowing on huge counts.
constexpr int64_t kMaxEmitTotal = 262144;
// Bounds the loop in ParticleEmitterTime::Update when the delay is tiny compared with dt; time
// still owed after this many emits is dropped.
constexpr int kMaxEmitsPerStep = 1000;

// Saving always adds the child. Loading without one leaves r as it was, so the member's initial
// value serves as the default.
void SerRangef(XNode& node, const char* name, Rangef& r)
{
  if (!node.loading) Rangef::XSer(node.AddChild(name), r);
  else if (XNode* c = node.FindChild(name)) Rangef::XSer(*c, r);
}
void SerRangei(XNode& node, const char* name, Rangei& r)
{
  if (!node.loading) Rangei::XSer(node.AddChild(name), r);
  else if (XNode* c = node.FindChild(name)) Rangei::XSer(*c, r);
}

using Kinds = TParticleKinds<ParticleEmitter>;

} // namespace

// --- Base ---

void ParticleEmitter::XSave(XFile& f) const
{
  f.SaveTypeVer(kType, kVersion);
  f.WriteU8(active ? 1 : 0);
  f.WriteU8(ownParams ? 1 : 0);
  params->XSave(f);
}

// Version 1 data holds only the active flag; ownParams and params then keep their current values.
// Reading them anyway would consume bytes of the derived kind's fields.
void ParticleEmitter::XLoad(XFile& f)
{
  const uint16_t version = f.LoadTypeVer(kType, kVersion);
  active = f.ReadU8() != 0;
  if (version >= 2) {
    ownParams = f.ReadU8() != 0;
    params->XLoad(f);
  }
}

void ParticleEmitter::XSer(XNode& node)
{
  if (node.loading) {
    if (XNode* c = node.FindChild("active")) active = XNode::GetBool(c->value);
    // Saving writes ownParams only when true, so a missing child has to mean false here, whereas a
    // missing "active" keeps the current value.
    XNode* own = node.FindChild("ownParams");
    ownParams = own && XNode::GetBool(own->value);
    if (XNode* c = node.FindChild("params")) params->XSer(*c);
    return;
  }
  XNode::SetBool(node.AddChild("active").value, active);
  if (ownParams) XNode::SetBool(node.AddChild("ownParams").value, true);
  params->XSer(node.AddChild("params"));
}

const std::vector<ParticleEmitter::TypeEntry>& ParticleEmitter::GetTypeTable()
{
  // Each kType here is the kind's own constant, which hides ParticleEmitter::kType. A new kind
  // needs an entry, or Create and CreateByName cannot make it.
  static const std::vector<TypeEntry> table = {
      {ParticleEmitterTime::kType, "Time", &Kinds::Make<ParticleEmitterTime>},
      {ParticleEmitterBurst::kType, "Burst", &Kinds::Make<ParticleEmitterBurst>},
      {ParticleEmitterSub::kType, "Sub", &Kinds::Make<ParticleEmitterSub>},
      {ParticleEmitterDistance::kType, "Distance", &Kinds::Make<ParticleEmitterDistance>},
  };
  return table;
}

std::shared_ptr<ParticleEmitter> ParticleEmitter::Create(uint16_t type) { return Kinds::Create(GetTypeTable(), type); }

const ParticleEmitter::TypeEntry* ParticleEmitter::FindType(std::string_view name)
{
  return Kinds::Find(GetTypeTable(), name);
}

std::shared_ptr<ParticleEmitter> ParticleEmitter::CreateByName(std::string_view name)
{
  return Kinds::CreateByName(GetTypeTable(), name);
}

std::string ParticleEmitter::GetTypeName() const { return Kinds::NameOf(GetTypeTable(), GetType()); }

// --- Time ---

int64_t ParticleEmitterTime::Update(float dt, uint64_t& state)
{
  // Being inactive freezes the timer, so the remaining wait resumes when the emitter is switched
  // on again.
  if (!active) return 0;
  timeToNextEmit -= dt;
  if (timeToNextEmit > 0) return 0;
  int64_t total = 0;
  // Repeats until the timer is positive again, so a long step catches up. With a fixed delay of
  // 0.05, a timer of 0 and dt 0.12, the timer goes -0.12, -0.07, -0.02, 0.03: three emits.
  for (int i = 0; i < kMaxEmitsPerStep; ++i) {
    const int64_t n = RandomInRange(count, state);
    // Counts are at least 0; a negative one (never stored) adds nothing.
    if (n > 0) total = n >= kMaxEmitTotal - total ? kMaxEmitTotal : total + n;
    const float d = RandomInRange(delay, state);
    // Written as a negation so that NaN also lands here. A zero delay could never lift the timer
    // above 0, so it emits once and clears the time owed.
    if (!(d > 0)) {
      timeToNextEmit = 0;
      return total;
    }
    timeToNextEmit += d;
    if (timeToNextEmit > 0) return total;
  }
  timeToNextEmit = 0;
  return total;
}

void ParticleEmitterTime::XSave(XFile& f) const
{
  f.SaveTypeVer(kType, 1);
  ParticleEmitter::XSave(f);
  WriteRaw8(f, delay);
  WriteRaw16(f, count);
}

void ParticleEmitterTime::XLoad(XFile& f)
{
  f.LoadTypeVer(kType, 1);
  // Runs on leaving the scope, including by an exception from a read, so half-loaded ranges are
  // limited too.
  OnScopeExit limits{[this] {
    SetDelay(delay);
    SetCount(count);
  }};
  ParticleEmitter::XLoad(f);
  ReadRaw8(f, delay);
  ReadRaw16(f, count);
}

void ParticleEmitterTime::XSer(XNode& node)
{
  ParticleEmitter::XSer(node);
  // Read after the base, so "emitting" wins over "active" when a node has both.
  if (node.loading)
    if (XNode* c = node.FindChild("emitting")) active = XNode::GetBool(c->value);
  SerRangef(node, "delay", delay);
  SerRangei(node, "count", count);
  if (node.loading) {
    SetDelay(delay);
    SetCount(count);
  }
}

// --- Burst ---

void ParticleEmitterBurst::Burst()
{
  if (!active) return;
  // The serial counts accepted bursts and is saved; Restart leaves it alone. The pending flag is
  // not saved, and several calls before one Update still give a single burst.
  ++burstSerial;
  burstPending = true;
}

int64_t ParticleEmitterBurst::Update(float, uint64_t& state)
{
  if (!burstPending) return 0;
  // Cleared before the active check, so a burst requested just before switching off is lost
  // instead of firing on reactivation.
  burstPending = false;
  if (!active) return 0;
  return RandomInRange(count, state);
}

void ParticleEmitterBurst::XSave(XFile& f) const
{
  f.SaveTypeVer(kType, 3);
  ParticleEmitter::XSave(f);
  WriteRaw16(f, count);
  f.WriteU32(burstSerial);
}

void ParticleEmitterBurst::XLoad(XFile& f)
{
  const uint16_t version = f.LoadTypeVer(kType, 3);
  ParticleEmitter::XLoad(f);
  ReadRaw16(f, count);
  SetCount(count);
  // Old data carries three extra words here; they are read and discarded to leave the file at the
  // right position. Version 2 has neither these nor the serial.
  if (version <= 1) {
    uint32_t skipped[3];
    f.ReadRaw(skipped, sizeof skipped);
  } else if (version >= 3) {
    burstSerial = f.ReadU32();
  }
}

void ParticleEmitterBurst::XSer(XNode& node)
{
  ParticleEmitter::XSer(node);
  SerRangei(node, "count", count);
  if (node.loading) SetCount(count);
}

// --- Distance ---

int64_t ParticleEmitterDistance::EmitForDistance(float distance, float& firstOffset)
{
  firstOffset = 0;
  if (!active || !(perMeter > 0) || !(distance > 0)) return 0;
  // A step this long emits nothing and forgets the carry, so no particles are strewn along a
  // sudden jump.
  if (distance > 100) {
    distanceCarry = 0;
    return 0;
  }
  // With perMeter 10 and steps of 0.25, the first gives x 2.5: 2 particles, first at 0.1, carry
  // 0.5. The second gives x 3: 3 particles, first at 0.05, carry 0.
  const float x = perMeter * distance + distanceCarry;
  const float n = std::floor(x);
  firstOffset = (1.0f - distanceCarry) / perMeter;
  distanceCarry = x - n;
  // Particles above the cap are dropped, since the carry holds only the fraction. When the result
  // is 0, firstOffset can lie beyond the distance moved.
  return n > 1000 ? 1000 : int64_t(n);
}

void ParticleEmitterDistance::XSave(XFile& f) const
{
  f.SaveTypeVer(kType, 1);
  ParticleEmitter::XSave(f);
  f.Write(perMeter);
}

void ParticleEmitterDistance::XLoad(XFile& f)
{
  f.LoadTypeVer(kType, 1);
  ParticleEmitter::XLoad(f);
  f.Read(perMeter);
  SetPerMeter(perMeter);
}

void ParticleEmitterDistance::XSer(XNode& node)
{
  ParticleEmitter::XSer(node);
  node.XSerFloatDefault(perMeter, "perMeter", 10);
  if (node.loading) SetPerMeter(perMeter);
}

// --- Sub ---

const char* ParticleEmitterSub::TriggerName(Trigger t)
{
  switch (t) {
  case Trigger::Bounce: return "Bounce";
  case Trigger::Trail: return "Trail";
  default: return "Death";
  }
}

void ParticleEmitterSub::SetTriggerByName(std::string_view name)
{
  for (Trigger t : {Trigger::Death, Trigger::Bounce, Trigger::Trail})
    if (name == TriggerName(t)) {
      trigger = t;
      return;
    }
  throw std::runtime_error("ParticleEmitterSub.trigger: unknown trigger '" + std::string(name) +
                           "' (Death, Bounce, Trail)");
}

void ParticleEmitterSub::ApplyLimits()
{
  // The cast in XLoad is checked there, but trigger and generation are public fields, so they are
  // limited here again.
  if (uint8_t(trigger) > 2) trigger = Trigger::Death;
  if (generation > kMaxGeneration) generation = kMaxGeneration;
  SetCount(count);
  SetRate(rate);
  SetInheritVelocity(inheritVelocity);
}

void ParticleEmitterSub::XSave(XFile& f) const
{
  f.SaveTypeVer(kType, 1);
  ParticleEmitter::XSave(f);
  f.WriteU8(uint8_t(trigger));
  f.WriteU8(generation);
  WriteRaw16(f, count);
  WriteRaw8(f, rate);
  f.Write(inheritVelocity);
}

void ParticleEmitterSub::XLoad(XFile& f)
{
  f.LoadTypeVer(kType, 1);
  OnScopeExit limits{[this] { ApplyLimits(); }};
  ParticleEmitter::XLoad(f);
  const uint8_t t = f.ReadU8();
  trigger = t > 2 ? Trigger::Death : Trigger(t);
  generation = f.ReadU8();
  ReadRaw16(f, count);
  ReadRaw8(f, rate);
  f.Read(inheritVelocity);
}

void ParticleEmitterSub::XSer(XNode& node)
{
  ParticleEmitter::XSer(node);
  if (node.loading) {
    // An unknown or missing name loads as Death, where SetTriggerByName would throw. Saving omits
    // Death and generation 0, which the resets here restore.
    trigger = Trigger::Death;
    if (XNode* c = node.FindChild("trigger")) {
      XNode::EnsureParsed(c->value);
      const std::string_view name = c->value.text;
      for (Trigger t : {Trigger::Bounce, Trigger::Trail})
        if (name == TriggerName(t)) trigger = t;
    }
    generation = 0;
    if (XNode* c = node.FindChild("generation")) {
      // Taken as unsigned 32 bits, so a negative value reads as the largest generation.
      const uint32_t g = uint32_t(uint64_t(XNode::GetInt(c->value)));
      // Limited before narrowing: cast first, 256 would wrap to 0.
      generation = uint8_t(g > kMaxGeneration ? kMaxGeneration : g);
    }
  } else {
    if (trigger != Trigger::Death) XNode::SetString(node.AddChild("trigger").value, TriggerName());
    if (generation != 0) XNode::SetInt(node.AddChild("generation").value, generation);
  }
  SerRangei(node, "count", count);
  SerRangef(node, "rate", rate);
  node.XSerFloatDefault(inheritVelocity, "inheritVelocity", 0);
  if (node.loading) ApplyLimits();
}

} // namespace ke::scene
