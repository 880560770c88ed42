// The particle system's binary record (scene files and the settings the sync carries) and
// its tree form. The binary record depends only on the settings, never on runtime state:
// the server finds changed settings by comparing freshly saved records byte by byte.
#include "Scene/Particles/Particles.h"

#include "Core/KEType.h"
#include "Core/Log/Log.h"
#include "Core/XFile.h"
#include "Core/XNode.h"

#include <stdexcept>
#include <string>
#include <type_traits>

namespace ke::scene {

namespace {

// XLoad gates each block on the version that introduced it, so a new field needs a higher number
// here and its own gate there. A version 6 record, for example, supplies settings up to the bounce
// losses and then goes straight on to the emitters.
constexpr uint16_t kVersion = 13;

float ReadF32(XFile& f)
{
  float v;
  f.ReadRaw4(v);
  return v;
}

void WriteF32(XFile& f, float v) { f.WriteRaw4(v); }

// An enumerated child written by name (an out-of-table value as the first name) and read
// back with an unknown or missing text as `fallback`.
template <typename E, typename Parse, typename Name>
void SerEnum(XNode& node, const char* child, E& field, E fallback, E defaultValue, Parse parse, Name name)
{
  if (node.loading) {
    // Set before parsing, because a failed parse leaves the field at this value. A missing child
    // takes defaultValue instead; the calls in XSer pass the same value for both.
    field = fallback;
    if (XNode* c = node.FindChild(child)) {
      XNode::EnsureParsed(c->value);
      uint8_t v = 0;
      if (parse(std::string_view(c->value.text), v)) field = E(v);
    } else {
      field = defaultValue;
    }
    return;
  }
  const char* text = name(uint8_t(field));
  // Names are compared rather than values, so an out-of-table value that shares the default's name
  // is left out as well.
  if (std::string_view(text) == name(uint8_t(defaultValue))) return;
  XNode::SetString(node.AddChild(child).value, text);
}

// An unsigned integer child with a default: written when it differs, read as the default
// when absent (the number taken as u32, the caller clamps).
void SerU32Default(XNode& node, const char* child, uint32_t& v, uint32_t defaultValue)
{
  if (node.loading) {
    XNode* c = node.FindChild(child);
    // The cast wraps a negative number: -1 arrives as 4294967295 and is left to the caller's
    // setter.
    v = c ? uint32_t(XNode::GetInt(c->value)) : defaultValue;
    return;
  }
  if (v != defaultValue) XNode::SetInt(node.AddChild(child).value, int64_t(v));
}

template <typename T, typename Create>
void ReadTreeList(XNode& node, const char* listName, size_t limit, std::vector<std::shared_ptr<T>>& list,
                  Create create)
{
  // The list is rebuilt from nothing, so a node without this child ends up with an empty list.
  // Existing objects are not reused here, unlike the emitters in XLoad.
  list.clear();
  XNode* items = node.FindChild(listName);
  if (!items) return;
  for (auto& item : items->children) {
    const std::string type = item->GetTypeAttribute();
    // Items beyond the limit are skipped like unknown types, and loading goes on; the binary
    // loader throws in both cases.
    std::shared_ptr<T> made = list.size() < limit ? create(type) : nullptr;
    if (!made) {
      if constexpr (std::is_same_v<T, ParticleEmitter>)
        KE_LOG_WARN("Particles: skipped emitter of unknown type '{}'", type);
      else
        KE_LOG_WARN("Particles: skipped updater of unknown type '{}'", type);
      continue;
    }
    // The item reads its own settings before it joins the list, so a throw here leaves only fully
    // read entries behind.
    made->XSer(*item);
    list.push_back(std::move(made));
  }
}

template <typename T>
void WriteTreeList(XNode& node, const char* listName, const std::vector<std::shared_ptr<T>>& list)
{
  XNode& items = node.AddChild(listName);
  for (const auto& e : list) {
    if (!e) continue;
    XNode& item = items.AddArrayItem();
    // This attribute is what ReadTreeList hands to its create function, so it has to identify the
    // concrete type.
    item.SetAttribute("type", KETypeGetName(e->GetType()));
    e->XSer(item);
  }
}

} // namespace

void Particles::XSave(XFile& f) const
{
  // Values are written unconditionally, defaults included, so the layout up to the lists is fixed
  // and XLoad must follow the same order.
  f.SaveTypeVer(kType, kVersion);
  Component::XSave(f);
  params->XSave(f);
  f.WriteU32(maxParticles);
  f.WriteU8(uint8_t(renderMode));
  texture.Save(f);
  // The collision mode is stored twice. Versions 6 to 10 know only this flag; from version 11 the
  // full mode further down overrides it. Mode 2, for instance, is written as 0 here and as 2
  // there.
  f.WriteU8(collisionMode == CollisionMode::Bounce ? 1 : 0);
  WriteF32(f, bounceLoss.a);
  WriteF32(f, bounceLoss.b);
  f.WriteU8(uint8_t(simulationSpace));
  WriteF32(f, simulationSpeed);
  f.WriteU8(paused ? 1 : 0);
  f.WriteU32(restartCounter);
  f.WriteU8(uint8_t(blendMode));
  f.WriteU16(flipbookColumns);
  f.WriteU16(flipbookRows);
  f.WriteU16(flipbookFrames);
  f.WriteU8(uint8_t(flipbookMode));
  WriteF32(f, flipbookCycles);
  WriteF32(f, flipbookFps);
  WriteF32(f, softDistance);
  f.WriteU8(uint8_t(collisionMode));
  WriteF32(f, hitMinSpeed);
  f.WriteU8(uint8_t(simulationMode));
  WriteF32(f, stretchLength);
  WriteF32(f, stretchSpeed);
  WriteF32(f, stretchMax);
  f.WriteU8(stretchTravelLimit ? 1 : 0);
  WriteF32(f, stretchTail);
  // Null entries are neither counted nor written. The count must equal the number of entries that
  // follow, or the loader would read past them or stop short.
  uint32_t n = 0;
  for (const auto& e : emitters) n += e ? 1 : 0;
  f.WriteU32(n);
  for (const auto& e : emitters) {
    if (!e) continue;
    f.WriteU16(e->GetType());
    e->XSave(f);
  }
  n = 0;
  for (const auto& u : updaters) n += u ? 1 : 0;
  f.WriteU32(n);
  for (const auto& u : updaters) {
    if (!u) continue;
    f.WriteU16(u->GetType());
    u->XSave(f);
  }
}

void Particles::XLoad(XFile& f)
{
  const uint16_t version = f.LoadTypeVer(kType, kVersion);
  Component::XLoad(f);
  if (version >= 2) params->XLoad(f);
  // Loaded numbers go through the setters, so a record is held to the same limits as any other
  // caller.
  if (version >= 3) SetMaxParticles(f.ReadU32());
  if (version >= 5) {
    const uint8_t mode = f.ReadU8();
    // The byte is checked before it becomes an enumerator: 3 is the last mode, and a 4 turns into
    // Sphere.
    renderMode = mode > 3 ? ParticleRenderMode::Sphere : ParticleRenderMode(mode);
    texture.Load(f);
  }
  if (version >= 6) {
    collisionMode = f.ReadU8() != 0 ? CollisionMode::Bounce : CollisionMode::None;
    const float a = ReadF32(f);
    const float b = ReadF32(f);
    SetBounceLoss({a, b});
  }
  if (version >= 7) {
    // Only 1 means Local; any other byte reads as World.
    simulationSpace = f.ReadU8() == 1 ? SimulationSpace::Local : SimulationSpace::World;
    SetSimulationSpeed(ReadF32(f));
    paused = f.ReadU8() != 0;
    restartCounter = f.ReadU32();
  }
  if (version >= 8) {
    const uint8_t mode = f.ReadU8();
    blendMode = mode > 4 ? ParticleBlendMode::Alpha : ParticleBlendMode(mode);
  }
  if (version >= 9) {
    SetFlipbookColumns(f.ReadU16());
    SetFlipbookRows(f.ReadU16());
    SetFlipbookFrames(f.ReadU16());
    const uint8_t mode = f.ReadU8();
    flipbookMode = mode > 2 ? FlipbookMode::OverLife : FlipbookMode(mode);
    // Negative and NaN values become 0, as they do at the end of XSer.
    flipbookCycles = LimitAtLeast0(ReadF32(f));
    flipbookFps = LimitAtLeast0(ReadF32(f));
  }
  if (version >= 10) SetSoftDistance(ReadF32(f));
  if (version >= 11) {
    const uint8_t mode = f.ReadU8();
    // Replaces the mode derived from the version 6 flag, so this block has to come after that one.
    collisionMode = mode > 3 ? CollisionMode::None : CollisionMode(mode);
    SetHitMinSpeed(ReadF32(f));
  }
  if (version >= 12) simulationMode = f.ReadU8() == 1 ? SimulationMode::Server : SimulationMode::Client;
  if (version >= 13) {
    SetStretchLength(ReadF32(f));
    SetStretchSpeed(ReadF32(f));
    SetStretchMax(ReadF32(f));
    stretchTravelLimit = f.ReadU8() != 0;
    SetStretchTail(ReadF32(f));
  }

  const uint32_t emitterCount = f.ReadU32();
  // Checked before the list is touched, so an excessive count leaves the current emitters in
  // place, although the settings above have already been replaced.
  if (emitterCount > kMaxEmitters) throw std::runtime_error("Particles: too many emitters");
  {
    // A record whose kinds match the current list in order loads into the existing
    // emitters: a settings resend must not restart their timers, carries or bursts.
    std::vector<std::shared_ptr<ParticleEmitter>> old = std::move(emitters);
    emitters.clear();
    // A different count rules out reuse from the start, and every emitter is created anew.
    bool sameSoFar = old.size() == emitterCount;
    for (uint32_t i = 0; i < emitterCount; ++i) {
      const uint16_t type = f.ReadU16();
      std::shared_ptr<ParticleEmitter> e;
      if (sameSoFar && old[i] && old[i]->GetType() == type) {
        e = old[i];
      } else {
        // Once one kind differs, the rest are new too. With A, B, C in the list and A, C, C in the
        // record, A is kept and both C are created, even though the last type matches.
        sameSoFar = false;
        e = ParticleEmitter::Create(type);
        if (!e) throw std::runtime_error("Particles: unknown emitter type");
      }
      e->XLoad(f);
      // Added only after its record was read, so if a later emitter throws, the list holds just
      // those read completely.
      emitters.push_back(std::move(e));
    }
  }

  // Updaters are always created afresh. The clear comes before the version test, so a record older
  // than version 4 leaves none.
  updaters.clear();
  if (version < 4) return;
  const uint32_t updaterCount = f.ReadU32();
  if (updaterCount > kMaxUpdaters) throw std::runtime_error("Particles: too many updaters");
  for (uint32_t i = 0; i < updaterCount; ++i) {
    auto u = ParticleUpdater::Create(f.ReadU16());
    if (!u) throw std::runtime_error("Particles: unknown updater type");
    u->XLoad(f);
    updaters.push_back(std::move(u));
  }
}

void Particles::XSer(XNode& node)
{
  Component::XSer(node);

  uint32_t max = maxParticles;
  SerU32Default(node, "maxParticles", max, 1000);
  // The local copy lets the setter limit the number on loading, while saving only reads the field.
  if (node.loading) SetMaxParticles(max);
  SerEnum(node, "renderMode", renderMode, ParticleRenderMode::Sphere, ParticleRenderMode::Sphere, ParseRenderMode,
          RenderModeName);
  if (node.loading) {
    // Without a texture child the current texture stays, whereas the enumerated settings fall back
    // to their defaults.
    if (XNode* c = node.FindChild("texture")) texture.XSer(*c);
  } else if (!texture.mId.IsEmpty()) {
    texture.XSer(node.AddChild("texture"));
  }
  SerEnum(node, "blendMode", blendMode, ParticleBlendMode::Alpha, ParticleBlendMode::Alpha, ParseBlendMode,
          BlendModeName);
  uint32_t v = flipbookColumns;
  SerU32Default(node, "flipbookColumns", v, 1);
  if (node.loading) SetFlipbookColumns(v);
  v = flipbookRows;
  SerU32Default(node, "flipbookRows", v, 1);
  if (node.loading) SetFlipbookRows(v);
  v = flipbookFrames;
  SerU32Default(node, "flipbookFrames", v, 0);
  if (node.loading) SetFlipbookFrames(v);
  SerEnum(node, "flipbookMode", flipbookMode, FlipbookMode::OverLife, FlipbookMode::OverLife, ParseFlipbookMode,
          FlipbookModeName);
  node.XSerFloatDefault(flipbookCycles, "flipbookCycles", 1);
  node.XSerFloatDefault(flipbookFps, "flipbookFps", 10);
  node.XSerFloatDefault(softDistance, "softDistance", 0);
  node.XSerFloatDefault(stretchLength, "stretchLength", 1);
  node.XSerFloatDefault(stretchSpeed, "stretchSpeed", 0.5f);
  node.XSerFloatDefault(stretchMax, "stretchMax", 20);
  node.XSerBoolDefault(stretchTravelLimit, "stretchTravelLimit", false);
  node.XSerFloatDefault(stretchTail, "stretchTail", 0.4f);
  SerEnum(
      node, "simulationSpace", simulationSpace, SimulationSpace::World, SimulationSpace::World,
      [](std::string_view t, uint8_t& out) {
        // The output is written only for a known word, so an unknown one leaves the fallback in
        // force.
        if (t == "World" || t == "Local") out = t == "Local" ? 1 : 0;
        return t == "World" || t == "Local";
      },
      SimulationSpaceName);
  node.XSerFloatDefault(simulationSpeed, "simulationSpeed", 1);
  bool bounce = collisionMode == CollisionMode::Bounce;
  node.XSerBoolDefault(bounce, "bounce", false);
  // The flag decides the default for the mode that follows, so it must be handled first. Bounce is
  // saved as the flag alone and None as neither child; another mode is saved by name. A tree with
  // only bounce set to true thus loads as Bounce.
  const CollisionMode collisionDefault = bounce ? CollisionMode::Bounce : CollisionMode::None;
  SerEnum(node, "collisionMode", collisionMode, collisionDefault, collisionDefault, ParseCollisionMode,
          CollisionModeName);
  node.XSerFloatDefault(hitMinSpeed, "hitMinSpeed", 0.5f);
  SerEnum(
      node, "simulationMode", simulationMode, SimulationMode::Client, SimulationMode::Client,
      [](std::string_view t, uint8_t& out) {
        if (t == "Client" || t == "Server") out = t == "Server" ? 1 : 0;
        return t == "Client" || t == "Server";
      },
      SimulationModeName);
  if (node.loading) {
    if (XNode* c = node.FindChild("bounceLoss")) Rangef::XSer(*c, bounceLoss);
    // Runs even without the child, so the range already held is limited again.
    SetBounceLoss(bounceLoss);
    if (XNode* c = node.FindChild("Params")) params->XSer(*c);
    // The reads above assign the fields directly, so limits are applied once they are all in. The
    // emission settings do this themselves inside their own XSer.
    flipbookCycles = LimitAtLeast0(flipbookCycles);
    flipbookFps = LimitAtLeast0(flipbookFps);
    SetSoftDistance(softDistance);
    SetStretchLength(stretchLength);
    SetStretchSpeed(stretchSpeed);
    SetStretchMax(stretchMax);
    SetStretchTail(stretchTail);
    SetSimulationSpeed(simulationSpeed);
    SetHitMinSpeed(hitMinSpeed);
    ReadTreeList(node, "Emitters", kMaxEmitters, emitters,
                 [](const std::string& t) { return ParticleEmitter::CreateByName(t); });
    ReadTreeList(node, "Updaters", kMaxUpdaters, updaters,
                 [](const std::string& t) { return ParticleUpdater::CreateByName(t); });
    return;
  }
  // Written whatever its value, like the Params and list nodes after it.
  Rangef::XSer(node.AddChild("bounceLoss"), bounceLoss);
  params->XSer(node.AddChild("Params"));
  WriteTreeList(node, "Emitters", emitters);
  WriteTreeList(node, "Updaters", updaters);
}

} // namespace ke::scene
