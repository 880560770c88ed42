// ke::ScriptObjectCaps: what the scripts of one state made in the engine, counted against
// caps of their own. The Lua heap cap counts the allocator only; a widget, a widget's text,
// a scene object, a texture or a particle system a script asks for costs the process far
// more than its handle, so a world's scripts are held to a count of each kind. A particle
// system also holds its pool's slots (its maximum, made at once): those count as a total.
//
// One ledger per state that runs a world's code (a client's, whose scripts all come from
// its server; a server's, whose objects reach every client), installed in the state's
// registry; states without one (the studio's own, the engine's) are not counted. The
// binding that makes an object takes a Charge and hands it to the object, which releases
// it when it is destroyed. Past a cap the binding's call raises a Lua error naming the
// script and nothing is made.
//
// Counts are atomic: objects may go on other threads than the one that made them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct lua_State;

namespace ke {

class ScriptObjectCaps
{
public:
  enum class Kind : uint8_t
  {
    Widgets,
    WidgetTextBytes,
    SceneObjects,
    Textures,
    ParticleSystems,
    ParticleSlots,
  };
  static constexpr std::size_t kKindCount = 6;

  // The caps from the process-wide settings ("Lua/..." keys, user-only); a value that is
  // not positive gives the default. Defaults sit far above what an honest world makes and
  // keep the engine's side of a world's memory within a few hundred MiB.
  static constexpr const char* kMaxWidgetsKey = "Lua/MaxWidgets";
  static constexpr const char* kMaxWidgetTextMBKey = "Lua/MaxWidgetTextMB";
  static constexpr const char* kMaxSceneObjectsKey = "Lua/MaxSceneObjects";
  static constexpr const char* kMaxTexturesKey = "Lua/MaxTextures";
  static constexpr const char* kMaxParticleSystemsKey = "Lua/MaxParticleSystems";
  static constexpr const char* kMaxParticleSlotsKey = "Lua/MaxParticleSlots";
  static constexpr int64_t kDefaultMaxWidgets = 100'000;        // about 1.1 KiB each
  static constexpr int64_t kDefaultMaxWidgetTextMB = 2;         // laid-out text costs ~30-60x its bytes
  static constexpr int64_t kDefaultMaxSceneObjects = 100'000;   // about 0.8 KiB each
  static constexpr int64_t kDefaultMaxTextures = 512;
  static constexpr int64_t kDefaultMaxParticleSystems = 256;
  static constexpr int64_t kDefaultMaxParticleSlots = 1 << 20; // about 135 bytes each

  using Limits = std::array<uint64_t, kKindCount>;
  static Limits LimitsFromSettings();
  // One cap's value from the process-wide settings, times scale: a value that is not
  // positive or is absurdly large gives the fallback.
  static uint64_t CapSetting(std::string_view key, int64_t fallback, uint64_t scale = 1);
  // The nearest Lua function's script on L's stack, as the caps' refusals name it ("?"
  // when there is none).
  static std::string CallingScript(lua_State* L);

  // An amount of one kind held by what a script made; released when it goes (or on
  // Release). Move-only.
  class Charge
  {
  public:
    Charge() = default;
    ~Charge() { Release(); }
    Charge(Charge&& other) noexcept;
    Charge& operator=(Charge&& other) noexcept;
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;

    void Release() noexcept;
    uint64_t Amount() const noexcept { return mAmount; }
    bool Empty() const noexcept { return !mCaps; }
    // Moves `amount` of this charge (at most what it holds) into a charge of its own.
    Charge Split(uint64_t amount);
    // Charges L's ledger for `amount` of the kind in place of what this charge holds (a
    // text set again): raises past the cap and then keeps the old charge. Empty when L has
    // no ledger.
    void Reset(lua_State* L, Kind kind, uint64_t amount, const char* what);

  private:
    friend class ScriptObjectCaps;
    std::shared_ptr<ScriptObjectCaps> mCaps;
    uint64_t mAmount = 0;
    Kind mKind = Kind::Widgets;
  };

  explicit ScriptObjectCaps(const Limits& limits);
  ScriptObjectCaps(const ScriptObjectCaps&) = delete;
  ScriptObjectCaps& operator=(const ScriptObjectCaps&) = delete;

  // Installs a ledger in L's state (null removes it); the state holds it until it closes,
  // the charges of what its scripts made for as long as those live.
  static void Install(lua_State* L, std::shared_ptr<ScriptObjectCaps> caps);
  static ScriptObjectCaps* Of(lua_State* L);

  // Charges L's ledger for `amount` of the kind, for the binding `what` (e.g. "UI:AddPanel").
  // Past the cap it raises (an lb::RaiseError, so only from inside a binding's call) with a
  // line naming the nearest script on L's stack, charging nothing. An empty charge when L
  // has no ledger.
  static Charge Take(lua_State* L, Kind kind, uint64_t amount, const char* what);
  // Raises as Take does when L's ledger has no room left for one more of the kind: a call
  // that makes a whole tree asks first, so a loop past the cap makes nothing.
  static void RequireRoom(lua_State* L, Kind kind, const char* what);
  // The same without raising: false past the cap (the text in `refusal` when given).
  static bool TryTake(lua_State* L, Kind kind, uint64_t amount, const char* what, Charge& out,
                      std::string* refusal = nullptr);

  uint64_t Count(Kind kind) const noexcept { return mCount[Index(kind)].load(std::memory_order_relaxed); }
  uint64_t Max(Kind kind) const noexcept { return mMax[Index(kind)]; }
  // The refusal's text: "<what>: <kind> limit reached: ... in '<script>'".
  static std::string RefusalText(lua_State* L, Kind kind, uint64_t max, const char* what);

private:
  static constexpr std::size_t Index(Kind kind) noexcept { return static_cast<std::size_t>(kind); }
  bool Add(Kind kind, uint64_t amount) noexcept;
  void Sub(Kind kind, uint64_t amount) noexcept;

  std::weak_ptr<ScriptObjectCaps> mSelf;
  Limits mMax{};
  std::array<std::atomic<uint64_t>, kKindCount> mCount{};
};

} // namespace ke
