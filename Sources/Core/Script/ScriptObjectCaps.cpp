/*
 * Counts what a Lua state's scripts hold in the engine and refuses more past a limit per kind. The
 * ledger sits in the state's registry as a shared pointer inside a userdata; TryTake finds it
 * through Of, adds to the kind's counter and fills a Charge, whose Release subtracts the same
 * amount. Take, RequireRoom and Charge::Reset turn a refusal into an lb::RaiseError. Install has
 * to come before the scripts run, since a state without a ledger lets everything through.
 */
#include "Core/Script/ScriptObjectCaps.h"

#include "Core/ConfigMapBasic.h"
#include "Core/ProgramSettings.h"
#include "Core/Script/LuaBindCore.h"

#include <lua.hpp>

#include <new>
#include <string_view>
#include <utility>

namespace ke {

namespace {

// The registry slot's key: its address.
const char kCapsKey = 0;
constexpr const char* kHolderMeta = "ke.ScriptObjectCaps";

using Holder = std::shared_ptr<ScriptObjectCaps>;

// Lua frees the userdata's block without running C++ destructors, so __gc ends the shared pointer
// here. Charges still alive keep the ledger itself.
int DropHolder(lua_State* L)
{
  if (auto* h = static_cast<Holder*>(lua_touserdata(L, 1))) h->~Holder();
  return 0;
}

struct KindText
{
  const char* name;  // the limit's name
  const char* units; // what is counted
};

// Indexed by Kind, so the rows must keep the enum's order.
constexpr KindText kKindTexts[ScriptObjectCaps::kKindCount] = {
  {"widget", "widgets"},
  {"widget text", "bytes of widget text"},
  {"scene object", "scene objects"},
  {"texture", "textures made from images"},
  {"particle system", "particle systems"},
  {"particle slot", "particle slots over their systems"},
};

} // namespace

uint64_t ScriptObjectCaps::CapSetting(std::string_view key, int64_t fallback, uint64_t scale)
{
  const int64_t v = GlobalConfig::Get().Get<int64_t>(key, fallback);
  // Not a way to lift the caps: nonsense values give the defaults.
  const int64_t n = v > 0 && v <= (int64_t(1) << 40) ? v : fallback;
  // A setting is at most 2^40 and the text cap's scale is 2^20, so the product stays within 2^60.
  // The default of 2 MB gives 2097152 bytes.
  return static_cast<uint64_t>(n) * scale;
}

std::string ScriptObjectCaps::CallingScript(lua_State* L)
{
  lua_Debug ar;
  // Level 0 is the running function, usually the C binding itself, so the walk goes outward past C
  // frames to the first Lua one.
  for (int level = 0; L && lua_getstack(L, level, &ar); ++level) {
    if (!lua_getinfo(L, "S", &ar)) break;
    if (ar.what && std::string_view(ar.what) == "C") continue;
    std::string_view name = ar.source ? ar.source : "?";
    if (!name.empty() && (name[0] == '@' || name[0] == '=')) name.remove_prefix(1);
    return std::string(name.substr(0, 200));
  }
  return "?";
}

ScriptObjectCaps::Limits ScriptObjectCaps::LimitsFromSettings()
{
  Limits l{};
  l[Index(Kind::Widgets)] = CapSetting(KE_SETTING(kMaxWidgetsKey), kDefaultMaxWidgets);
  l[Index(Kind::WidgetTextBytes)] =
    CapSetting(KE_SETTING(kMaxWidgetTextMBKey), kDefaultMaxWidgetTextMB, uint64_t(1) << 20);
  l[Index(Kind::SceneObjects)] = CapSetting(KE_SETTING(kMaxSceneObjectsKey), kDefaultMaxSceneObjects);
  l[Index(Kind::Textures)] = CapSetting(KE_SETTING(kMaxTexturesKey), kDefaultMaxTextures);
  l[Index(Kind::ParticleSystems)] = CapSetting(KE_SETTING(kMaxParticleSystemsKey), kDefaultMaxParticleSystems);
  l[Index(Kind::ParticleSlots)] = CapSetting(KE_SETTING(kMaxParticleSlotsKey), kDefaultMaxParticleSlots);
  return l;
}

ScriptObjectCaps::ScriptObjectCaps(const Limits& limits) : mMax(limits) {}

bool ScriptObjectCaps::Add(Kind kind, uint64_t amount) noexcept
{
  std::atomic<uint64_t>& c = mCount[Index(kind)];
  uint64_t now = c.load(std::memory_order_relaxed);
  // A failed exchange reloads now, so the limit is tested again on the fresh count and two threads
  // cannot both take the last place.
  do {
    // Written as a subtraction so that a huge amount cannot wrap: with a cap of 10 and 8 held, 2
    // more fit (8 <= 8) and 3 do not (8 > 7).
    if (amount > mMax[Index(kind)] || now > mMax[Index(kind)] - amount) return false;
  } while (!c.compare_exchange_weak(now, now + amount, std::memory_order_relaxed));
  return true;
}

void ScriptObjectCaps::Sub(Kind kind, uint64_t amount) noexcept
{
  // Nothing stops the counter from wrapping below zero, so only amounts that were added before may
  // be passed.
  mCount[Index(kind)].fetch_sub(amount, std::memory_order_relaxed);
}

void ScriptObjectCaps::Install(lua_State* L, std::shared_ptr<ScriptObjectCaps> caps)
{
  if (!L) return;
  if (!caps) {
    lua_pushnil(L);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kCapsKey);
    return;
  }
  // Weak, because a strong reference to itself would keep the ledger alive forever. TryTake locks
  // it to give charges their share.
  caps->mSelf = caps;
  void* block = lua_newuserdatauv(L, sizeof(Holder), 0);
  ::new (block) Holder(std::move(caps));
  // True only the first time in a state; later calls push the metatable already there. __gc must
  // be in it before lua_setmetatable, or Lua does not mark the userdata for finalization.
  if (luaL_newmetatable(L, kHolderMeta)) {
    lua_pushcfunction(L, &DropHolder);
    lua_setfield(L, -2, "__gc");
  }
  lua_setmetatable(L, -2);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kCapsKey);
}

ScriptObjectCaps* ScriptObjectCaps::Of(lua_State* L)
{
  if (!L) return nullptr;
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kCapsKey);
  // An empty slot reads as nil, for which this gives null. The pointer stays valid after the pop
  // because the registry still holds the userdata.
  auto* h = static_cast<Holder*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return h ? h->get() : nullptr;
}

std::string ScriptObjectCaps::RefusalText(lua_State* L, Kind kind, uint64_t max, const char* what)
{
  const KindText& t = kKindTexts[Index(kind)];
  return std::string(what ? what : "?") + ": " + t.name + " limit reached: a world's scripts may hold at most " +
         std::to_string(max) + " " + t.units + ", in '" + CallingScript(L) + "'";
}

bool ScriptObjectCaps::TryTake(lua_State* L, Kind kind, uint64_t amount, const char* what, Charge& out,
                               std::string* refusal)
{
  // What out held is given back even if the new amount is then refused.
  out.Release();
  ScriptObjectCaps* caps = Of(L);
  if (!caps) return true;
  if (!caps->Add(kind, amount)) {
    if (refusal) *refusal = RefusalText(L, kind, caps->Max(kind), what);
    return false;
  }
  out.mCaps = caps->mSelf.lock();
  out.mAmount = amount;
  out.mKind = kind;
  return true;
}

ScriptObjectCaps::Charge ScriptObjectCaps::Take(lua_State* L, Kind kind, uint64_t amount, const char* what)
{
  Charge c;
  std::string refusal;
  if (!TryTake(L, kind, amount, what, c, &refusal)) throw lb::RaiseError{std::move(refusal)};
  return c;
}

void ScriptObjectCaps::RequireRoom(lua_State* L, Kind kind, const char* what)
{
  // Only looks and reserves nothing, so a later Take can still be refused.
  if (ScriptObjectCaps* caps = Of(L); caps && caps->Count(kind) >= caps->Max(kind))
    throw lb::RaiseError{RefusalText(L, kind, caps->Max(kind), what)};
}

// --- Charge ---

ScriptObjectCaps::Charge::Charge(Charge&& other) noexcept
  : mCaps(std::move(other.mCaps)), mAmount(std::exchange(other.mAmount, 0)), mKind(other.mKind)
{
}

ScriptObjectCaps::Charge& ScriptObjectCaps::Charge::operator=(Charge&& other) noexcept
{
  if (this != &other) {
    // The old amount must go back before mCaps and mKind are overwritten. Zeroing the other side's
    // amount keeps it from being subtracted twice.
    Release();
    mCaps = std::move(other.mCaps);
    mAmount = std::exchange(other.mAmount, 0);
    mKind = other.mKind;
  }
  return *this;
}

void ScriptObjectCaps::Charge::Release() noexcept
{
  // Clearing both fields afterwards makes a second call do nothing, as when the destructor follows
  // an explicit Release.
  if (mCaps && mAmount) mCaps->Sub(mKind, mAmount);
  mCaps.reset();
  mAmount = 0;
}

ScriptObjectCaps::Charge ScriptObjectCaps::Charge::Split(uint64_t amount)
{
  Charge part;
  if (!mCaps) return part;
  // Without the clamp mAmount would wrap. The ledger's count does not change: 10 split by 4 leaves
  // 6 here and 4 in the part.
  if (amount > mAmount) amount = mAmount;
  part.mCaps = mCaps;
  part.mAmount = amount;
  part.mKind = mKind;
  mAmount -= amount;
  return part;
}

// With a cap of 100 and 90 counted, 60 of them here, a new amount of 70 fits (30 + 70), while 71
// is refused and the 60 are put back.
void ScriptObjectCaps::Charge::Reset(lua_State* L, Kind kind, uint64_t amount, const char* what)
{
  // The old amount goes first, so a text replaced by one of its own size always fits.
  std::shared_ptr<ScriptObjectCaps> oldCaps = std::move(mCaps);
  const uint64_t oldAmount = std::exchange(mAmount, 0);
  const Kind oldKind = mKind;
  if (oldCaps && oldAmount) oldCaps->Sub(oldKind, oldAmount);
  std::string refusal;
  // This charge is already empty, so the Release inside TryTake subtracts nothing a second time.
  if (TryTake(L, kind, amount, what, *this, &refusal)) return;
  // Added without the limit test: the old charge has to come back even if another thread took the
  // room meanwhile, so the count may pass the cap for a time.
  if (oldCaps && oldAmount) oldCaps->mCount[Index(oldKind)].fetch_add(oldAmount, std::memory_order_relaxed);
  mCaps = std::move(oldCaps);
  mAmount = oldAmount;
  mKind = oldKind;
  throw lb::RaiseError{std::move(refusal)};
}

} // namespace ke
