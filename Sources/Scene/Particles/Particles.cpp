/*
 * Covers the component's work outside the simulation step: setup and teardown, limited settings,
 * mode names, queued emits and the values that drawing and lighting read. Setters and QueueEmit
 * only store data for a later step to use. Restart goes through ClearParticles, which empties the
 * pool by its count and resets the state that goes with it. The draw accessors read the pool's
 * parallel arrays by slot index, so the slot must belong to a live particle.
 */
#include "Scene/Particles/Particles.h"

#include "Core/Log/Log.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaState.h"
#include "Core/XFile.h"
#include "Core/XNode.h"
#include "Scene/Scene.h"

#include <algorithm>
#include <cmath>

namespace ke::scene {

namespace {

constexpr uint16_t kTextureType = 901;

// A name's place in its table is its enum value, as "Fps" at 1 is FlipbookMode::Fps, so the order
// here has to follow the enums.
constexpr const char* kRenderModeNames[] = {"Sphere", "Billboard", "Cube", "Stretched"};
constexpr const char* kBlendModeNames[] = {"Alpha", "Additive", "Premultiplied", "Screen", "Multiply"};
constexpr const char* kFlipbookModeNames[] = {"OverLife", "Fps", "Random"};
constexpr const char* kCollisionModeNames[] = {"None", "Bounce", "Stick", "Die"};
constexpr const char* kSimulationSpaceNames[] = {"World", "Local"};
constexpr const char* kSimulationModeNames[] = {"Client", "Server"};

// Matches the whole name, case included, so "fps" fails. Only a match writes out.
template <size_t N>
bool ParseName(const char* const (&names)[N], std::string_view name, uint8_t& out)
{
  for (size_t i = 0; i < N; ++i)
    if (name == names[i]) {
      out = uint8_t(i);
      return true;
    }
  return false;
}

// A value past the table reads as the first name, so a bad mode number still yields a valid
// string.
template <size_t N>
const char* NameOf(const char* const (&names)[N], uint8_t v)
{
  return v < N ? names[v] : names[0];
}

// Compares at 32 bits before narrowing to T: 65537 becomes hi, where narrowing first would turn it
// into 1.
template <typename T>
T ClampInt(uint32_t v, T lo, T hi)
{
  return T(v < lo ? lo : (v > hi ? hi : v));
}

bool Finite(const TVector3<float>& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }
bool Finite(const Rangef& r) { return std::isfinite(r.a) && std::isfinite(r.b); }
bool Finite(const Colorf& c)
{
  return std::isfinite(c.r) && std::isfinite(c.g) && std::isfinite(c.b) && std::isfinite(c.a);
}

// Removes global[table][uid] in the state, leaving the global table itself.
void RemoveListenerTable(lua_State* L, const char* table, const std::string& uid)
{
  lb::StackGuard guard(L);
  // The raw calls bypass metamethods, so no script code runs while a component is being destroyed.
  lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
  lua_pushstring(L, table);
  lua_rawget(L, -2);
  if (!lua_istable(L, -1)) return;
  lua_pushlstring(L, uid.data(), uid.size());
  lua_pushnil(L);
  lua_rawset(L, -3);
}

} // namespace

TVector3<float> MakePerpendicular(const TVector3<float>& d)
{
  // The helper axis must not be nearly parallel to d, or the cross product shrinks towards zero
  // and cannot be normalized. For d = (0, 1, 0) the x axis is taken, giving (0, 0, -1).
  const TVector3<float> axis = std::fabs(d.y) >= 0.9f ? TVector3<float>{1, 0, 0} : TVector3<float>{0, 1, 0};
  return d.Cross(axis).GetNormalized();
}

// ParamsFor dereferences params without a test, so it has to stay set from here on.
Particles::Particles() : params(std::make_shared<ParticleEmitterParams>()) { texture.mType = kTextureType; }

Particles::~Particles() = default;

void Particles::PushToLua(lua_State* L) const
{
  lb::Push(L, std::static_pointer_cast<Particles>(mSelf));
}

void Particles::OnDestroy()
{
  mSlotCharge.Release();
  if (!mDestroyed && mScene) {
    // The listener entries live in the scene's Lua state, so they are removed only while that
    // state is still open, and before the base class tears down.
    LuaState* lua = mScene->GetLuaState();
    if (lua && lua->IsOpen()) {
      lua_State* L = lua->GetL();
      RemoveListenerTable(L, "__ParticleHitListeners", GetUidText());
      RemoveListenerTable(L, "__ParticleDeathListeners", GetUidText());
    }
  }
  Component::OnDestroy();
}

void Particles::CollectAssetIds(AssetIdSet& ids) const
{
  // A default Guid means no texture is set.
  if (texture.mId != Guid()) ids.insert(texture.mId);
}

uint64_t Particles::GetMemoryFootprint() const
{
  uint64_t bytes = sizeof(*this) + sizeof(ParticleEmitterParams) + 16 * uint64_t(emitters.capacity());
  bytes += pool.GetMemoryFootprint();
  for (const auto& e : emitters)
    if (e) bytes += e->GetFootprint();
  for (const auto& u : updaters)
    if (u) bytes += u->GetMemoryFootprint();
  return bytes;
}

std::shared_ptr<ParticleEmitter> Particles::AddEmitterOfType(uint16_t type)
{
  // The limit is tested first, so a full list builds no emitter. The caller gets the same object
  // the list holds and can set it up in place.
  if (emitters.size() >= kMaxEmitters) return nullptr;
  auto e = ParticleEmitter::Create(type);
  if (e) emitters.push_back(e);
  return e;
}

std::shared_ptr<ParticleUpdater> Particles::AddUpdaterOfType(uint16_t type)
{
  if (updaters.size() >= kMaxUpdaters) return nullptr;
  auto u = ParticleUpdater::Create(type);
  if (u) updaters.push_back(u);
  return u;
}

void Particles::QueueEmit(const ParticleEmitCommand& c)
{
  // Script and network commands both come through here: a NaN or infinity would spread
  // into positions, counts and the sync, so such a command goes no further.
  if (!Finite(c.position) || !Finite(c.direction) || !Finite(c.speed) || !Finite(c.size) || !Finite(c.lifetime) ||
      !Finite(c.color) || !Finite(c.color2) || !Finite(c.endPosition) || !std::isfinite(c.travelTime)) {
    if (!mRefusalLogged) {
      mRefusalLogged = true;
      KE_LOG_ERROR("Particles::QueueEmit: command with a number that is not finite refused ({})", GetUidText());
    }
    return;
  }
  // The two lists are trimmed separately, as their lengths may differ. When one holds 1024
  // commands, the next drops its oldest.
  for (auto* list : {&queuedEmits, &syncEmits}) {
    if (list->size() >= kMaxQueuedEmits) list->erase(list->begin());
    list->push_back(c);
  }
}

void Particles::Restart()
{
  ClearParticles();
  ++restartCounter;
  paused = false;
}

void Particles::ClearParticles()
{
  // The slots keep their memory; only the count goes. The id index must be dropped with it, since
  // it maps ids to slots that are no longer live.
  pool.count = 0;
  mIdIndexValid = false;
  for (const auto& e : emitters)
    if (e) e->Restart();
  simTime = 0;
  rngSeeded = false;
}

void Particles::SetMaxParticles(uint32_t v)
{
  maxParticles = ClampInt<uint32_t>(v, 1, kMaxParticles);
  // A capacity of 0 means the pool has no slots yet, so a new maximum allocates nothing here.
  if (pool.capacity > 0 && pool.capacity != maxParticles) pool.Resize(maxParticles);
}

void Particles::ChargeScriptSlots(lua_State* L, uint32_t max, const char* what)
{
  if (ScriptObjectCaps::Of(L)) mSlotCharge.Reset(L, ScriptObjectCaps::Kind::ParticleSlots, max, what);
}

// Each end is limited by itself and the two are not sorted: (1.5, 0.2) becomes (1, 0.2).
void Particles::SetBounceLoss(const Rangef& r) { bounceLoss = {LimitRange(r.a, 0, 1), LimitRange(r.b, 0, 1)}; }
void Particles::SetHitMinSpeed(float v) { hitMinSpeed = LimitAtLeast0(v); }
void Particles::SetFlipbookColumns(uint32_t v) { flipbookColumns = ClampInt<uint16_t>(v, 1, 64); }
void Particles::SetFlipbookRows(uint32_t v) { flipbookRows = ClampInt<uint16_t>(v, 1, 64); }
// 0 is allowed and stands for every cell; 4096 is the largest grid, 64 x 64.
void Particles::SetFlipbookFrames(uint32_t v) { flipbookFrames = ClampInt<uint16_t>(v, 0, 4096); }
void Particles::SetSoftDistance(float v) { softDistance = LimitRange(v, 0, 100); }
void Particles::SetStretchLength(float v) { stretchLength = LimitRange(v, 0, 1000); }
void Particles::SetStretchSpeed(float v) { stretchSpeed = LimitRange(v, 0, 1000); }
void Particles::SetStretchMax(float v) { stretchMax = LimitRange(v, 1, 1000); }
void Particles::SetStretchTail(float v) { stretchTail = LimitRange(v, 0, 1); }
void Particles::SetSimulationSpeed(float v) { simulationSpeed = LimitRange(v, 0, 10); }

bool Particles::ParseRenderMode(std::string_view name, uint8_t& out) { return ParseName(kRenderModeNames, name, out); }
bool Particles::ParseBlendMode(std::string_view name, uint8_t& out) { return ParseName(kBlendModeNames, name, out); }
bool Particles::ParseFlipbookMode(std::string_view name, uint8_t& out)
{
  return ParseName(kFlipbookModeNames, name, out);
}
bool Particles::ParseCollisionMode(std::string_view name, uint8_t& out)
{
  return ParseName(kCollisionModeNames, name, out);
}
const char* Particles::RenderModeName(uint8_t v) { return NameOf(kRenderModeNames, v); }
const char* Particles::BlendModeName(uint8_t v) { return NameOf(kBlendModeNames, v); }
const char* Particles::FlipbookModeName(uint8_t v) { return NameOf(kFlipbookModeNames, v); }
const char* Particles::CollisionModeName(uint8_t v) { return NameOf(kCollisionModeNames, v); }
const char* Particles::SimulationSpaceName(uint8_t v) { return NameOf(kSimulationSpaceNames, v); }
const char* Particles::SimulationModeName(uint8_t v) { return NameOf(kSimulationModeNames, v); }

// Blends the last two step positions: from x = 2 to x = 4 at interpolation 0.25 the particle is
// drawn at 2.5.
TVector3<float> Particles::GetDrawPosition(uint32_t i) const
{
  const TVector3<float>& p = pool.position[i];
  if (interpolation >= 1) return p;
  const TVector3<float>& q = pool.prevPosition[i];
  return q + (p - q) * interpolation;
}

uint32_t Particles::GetFlipbookFrame(uint32_t i) const
{
  const uint32_t cells = uint32_t(flipbookColumns) * flipbookRows;
  // On a 4 x 2 grid, 0 or 20 frames both give 8, and 6 gives 6. A grid with a 0 side gives 0 and
  // leaves at the next test, before the modulo could divide by it.
  const uint32_t frames = flipbookFrames == 0 ? cells : std::min<uint32_t>(flipbookFrames, cells);
  if (frames <= 1 || i >= pool.count) return 0;
  float f = 0;
  switch (flipbookMode) {
  case FlipbookMode::Fps: f = pool.age[i] * flipbookFps; break;
  case FlipbookMode::Random: f = float(frames) * pool.random[i]; break;
  default: {
    float t = pool.lifetime[i] > 0 ? pool.age[i] / pool.lifetime[i] : 0.0f;
    // Held just below 1 so the last frame stays up at the end of life: with 8 frames and one
    // cycle, 0.9999 gives frame 7, while 1 would wrap to 0. A NaN fails both tests and becomes 0.
    t = t > 0.9999f ? 0.9999f : (t > 0 ? t : 0.0f);
    f = t * flipbookCycles * float(frames);
    break;
  }
  }
  // The modulo is taken in double: a large fps (or a long life) would overflow an integer
  // conversion; below 2^32 this gives the same frames.
  const double x = f > 0 ? std::floor(double(f)) : 0.0;
  if (!std::isfinite(x)) return 0;
  return uint32_t(std::fmod(x, double(frames)));
}

void Particles::GetFlipbookFrameUV(uint32_t frame, float out[4]) const
{
  const uint32_t cols = flipbookColumns ? flipbookColumns : 1;
  const uint32_t rows = flipbookRows ? flipbookRows : 1;
  const uint32_t column = frame % cols;
  const uint32_t row = (frame / cols) % rows;
  const float du = 1.0f / float(cols);
  const float dv = 1.0f / float(rows);
  out[0] = float(column) * du;
  // Rows count from the top but v grows upwards. On a 4 x 2 grid frame 5 is column 1, row 1,
  // giving u 0.25, v 0, du 0.25, dv 0.5.
  out[1] = 1.0f - float(row + 1) * dv;
  out[2] = du;
  out[3] = dv;
}

TVector3<float> Particles::GetStretchVector(uint32_t i) const
{
  const TVector3<float>& v = pool.velocity[i];
  const float speed = v.Length();
  // Written as a negation so that a NaN speed also ends here, before the division by speed.
  if (!(speed > 1e-6f)) return {0, 0, 0};
  // With the defaults, speed 10 gives k = 1 + 10 * 0.5 = 6, so a size of 0.2 is 1.2 long. The
  // lower bound is applied last and wins.
  float k = stretchLength + speed * stretchSpeed;
  if (k > stretchMax) k = stretchMax;
  if (k < 1) k = 1;
  float length = pool.size[i] * k;
  // At speed 10 and age 0.05 the length is cut from 1.2 to 0.5; the size remains the least length.
  if (stretchTravelLimit) length = std::max(std::min(length, speed * pool.age[i]), pool.size[i]);
  return v * (-length / speed);
}

float Particles::GetLightReach() const
{
  float reach = 0;
  for (const auto& u : updaters) {
    // The type test is what makes the static_cast below valid.
    if (!u || !u->active || u->GetType() != ParticleUpdaterLights::kType) continue;
    const auto& lights = static_cast<const ParticleUpdaterLights&>(*u);
    reach = std::max(reach, lights.scaleWithSize ? lights.radius * 2 : lights.radius);
  }
  return reach;
}

uint32_t Particles::CollectLights(std::vector<ParticleLight>& out, uint32_t limit) const
{
  uint32_t added = 0;
  const auto position = [this](uint32_t i) { return GetDrawPosition(i); };
  for (const auto& u : updaters) {
    // Also keeps limit - added from wrapping below zero. With a limit of 8, a first updater that
    // adds 5 leaves 3 for the next.
    if (added >= limit) break;
    if (!u || !u->active || u->GetType() != ParticleUpdaterLights::kType) continue;
    added += static_cast<const ParticleUpdaterLights&>(*u).CollectLights(pool, position, out, limit - added);
  }
  return added;
}

const ParticleEmitterParams& Particles::ParamsFor(int64_t emitterIndex) const
{
  // The sign is tested before the unsigned cast, so -1 falls through to the shared parameters, as
  // do a missing emitter and one without its own.
  if (emitterIndex >= 0 && uint64_t(emitterIndex) < emitters.size()) {
    const auto& e = emitters[size_t(emitterIndex)];
    if (e && e->ownParams && e->params) return *e->params;
  }
  return *params;
}

} // namespace ke::scene
