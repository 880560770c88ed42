/*
 * Decides which store a script's configuration reads and writes reach, and keeps a world's keys
 * apart from the user's. A private map works on one store of its own; the global one, while a
 * world's scripts run, sends changed program settings to a session store and other keys to the
 * world store. BeginSession and OpenWorldStore switch worlds, saving the old one before clearing
 * it. Script writes pass the quota in ScriptStore and the value checks in Store, and requested
 * saves of the world's file are paced by SaveWorldStoreIfDue. One mutex guards the file state,
 * another the key and byte totals.
 */
#include "Scene/ConfigStore.h"

#include "Core/Asset/SidecarGathering.h"
#include "Core/Log/Log.h"
#include "Core/XFile.h"
#include "Core/ProgramSettings.h"
#include "Core/Math/Vector.h"
#include "Core/Script/LuaArgs.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaTypeHandlers.h"
#include "Core/Script/ScriptObjectCaps.h"
#include "Core/XFile.h"

#include <array>
#include <optional>
#include <span>
#include <utility>

namespace ke::scene {

ConfigMap::ConfigMap() : mConfig(new ConfigMapBasic()), mConfigIsGlobal(false) {}

// Borrows the store from GlobalConfig instead of allocating one, so the destructor must leave it
// alone.
ConfigMap::ConfigMap(GlobalTag) : mConfig(&GlobalConfig::Get()), mConfigIsGlobal(true) {}

ConfigMap::~ConfigMap()
{
  if (!mConfigIsGlobal) delete mConfig;
}

ConfigMap* ConfigMap::GetInstance()
{
  static ConfigMap instance{GlobalTag{}};
  return &instance;
}

// A refusal here is logged and returned as false, with no exception, so a script sees no error.
// The limits are inclusive: a key of exactly kMaxKeyBytes bytes passes.
bool ConfigMap::Store(ConfigMapBasic& store, std::string_view key, KEAny value)
{
  if (key.size() > kMaxKeyBytes) {
    KE_LOG_ERROR("ConfigMap::Store: key too long, not stored ({} bytes)", key.size());
    return false;
  }
  const uint16_t type = value.GetType();
  // Script references and engine objects would outlive their Lua state in this store.
  if (type == KETYPE_LuaTable || type == KETYPE_LuaTableRef || !KETypeAllowList::PlainValues().Allows(type)) {
    KE_LOG_ERROR("ConfigMap::Store: '{}' not stored, {} is no plain value", key.substr(0, 64), KETypeGetName(type));
    return false;
  }
  if (type == KETYPE_string && value.As<std::string>().size() > kMaxStringBytes) {
    KE_LOG_ERROR("ConfigMap::Store: '{}' not stored, string too long ({} bytes)", key.substr(0, 64),
                 value.As<std::string>().size());
    return false;
  }
  return store.StoreValue(key, std::move(value));
}

// Without a world's scripts the store is told at once; otherwise only a flag is set, which
// SaveWorldStoreIfDue picks up later.
void ConfigMap::Save()
{
  if (!mWorldScripts || !mConfigIsGlobal) {
    mConfig->NotifyChanged();
    return;
  }
  // A world's script that saved every frame wrote its whole file every frame: a world's
  // save only asks for the write, which the frame makes at most every kWorldSaveSeconds.
  std::lock_guard lock(mWorldFileMutex);
  mWorldSaveWanted = true;
}

namespace {

// What an entry costs a world's quota: its key and its value's bytes.
uint64_t ChargeOf(std::string_view key, const KEAny& value)
{
  // Values other than strings count a flat 16 bytes: the key "volume" with a number costs 6 + 16 =
  // 22, with the string "high" 6 + 4 = 10.
  constexpr uint64_t kValueBytes = 16;
  return key.size() + (value.GetType() == KETYPE_string ? value.As<std::string>().size() : kValueBytes);
}

} // namespace

// The order matters: the earlier world's store is written while mWorldFile still names its file,
// and the stores are cleared only after that. Does nothing on a private map.
void ConfigMap::BeginSession(bool worldScripts)
{
  if (!mConfigIsGlobal) return;
  SaveWorldStore();
  mWorldScripts = worldScripts;
  ProgramSettings::SetScriptsAreAWorlds(worldScripts);
  ClearSessionChanges();
  mWorldOpen = false;
  mWorldIdentity.clear();
  {
    std::lock_guard lock(mWorldFileMutex);
    mWorldFile = FilePath();
    mWorldSaveWanted = false;
    mLastWorldWrite.reset();
  }
  // The temporary store is the world's too: what the last session left is not its own.
  if (worldScripts) ClearWorldsKeys();
  Recount();
}

// The totals are not touched, so callers run Recount afterwards. The loop walks the result of
// CopyValues because Remove changes the store meanwhile.
void ConfigMap::ClearWorldsKeys()
{
  for (ConfigMapBasic* store : {&mTempConfig, &mWorldConfig, &mSessionConfig})
    for (const auto& entry : store->CopyValues()) store->Remove(entry.first);
}

// Opening the world that is already open changes nothing, so its unsaved changes and session keys
// stay. The prefix in the identity keeps a session world named like a path from matching the world
// of that file.
void ConfigMap::OpenWorldStore(const FilePath& file, std::string_view world)
{
  if (!mConfigIsGlobal || !mWorldScripts) return;
  // A world with a file is its file (no two worlds share one); one kept for the session
  // only is the world its Hello names.
  const std::string identity = file.IsEmpty() ? "session " + std::string(world) : "file " + file.ToString();
  if (mWorldOpen && identity == mWorldIdentity) return;
  // The world before keeps its last state; nothing of it is this world's.
  SaveWorldStore();
  // The clearing must follow the save; the other way round, an emptied store would be written over
  // the earlier world's file.
  ClearWorldsKeys();
  mWorldOpen = true;
  mWorldIdentity = identity;
  {
    std::lock_guard lock(mWorldFileMutex);
    mWorldFile = file;
    mWorldSaveWanted = false;
    mWorldRoomRefused = false;
    if (!file.IsEmpty()) mWorldConfig.LoadFromFile(file);
    // What was just loaded counts as saved, so with the file in place no write follows until
    // something changes.
    mWorldSavedSerial = mWorldConfig.Serial();
  }
  Recount();
  KE_LOG_INFO("Config: the world's own settings are {} ({} keys)",
              file.IsEmpty() ? std::string("kept for this session only") : "in '" + file.ToString() + "'",
              mWorldConfig.Count());
}

namespace {

// The store's file as ConfigMapBasic::SaveToFile writes it.
std::string WorldFileBytes(const ConfigMapBasic& store)
{
  XFile file;
  store.XSave(file);
  std::string bytes(reinterpret_cast<const char*>(XFile::kHeader), sizeof(XFile::kHeader));
  bytes += file.data;
  return bytes;
}

} // namespace

// The caller holds mWorldFileMutex. With gathered set the bytes are handed to the sidecar writer,
// otherwise they are written to disk before returning. True also covers the cases with nothing to
// write; false means that room was refused or the write failed.
bool ConfigMap::WriteWorldFile(Clock::time_point now, bool gathered)
{
  mWorldSaveWanted = false;
  if (mWorldFile.IsEmpty()) return true;
  // Paced whatever it finds: a check that writes nothing (a world saving an unchanged store
  // every frame) is no stat a frame.
  mLastWorldWrite = now;
  // Taken before the store is serialised: a change made in between leaves this number behind the
  // store's, so a later save sees a difference and writes again.
  const uint64_t serial = mWorldConfig.Serial();
  const std::string path = mWorldFile.ToString();
  GatheredSidecars& writer = GatheredSidecars::Get();
  // The settings file takes room for what it holds as it is written; past the room left it
  // is kept for the session and tried again.
  const auto roomFor = [&](uint64_t bytes) {
    // Without a room function the size is not limited. The warning is given once until another
    // world is opened, as saves may be tried again and again while there is no room.
    if (!mWorldFileRoom || mWorldFileRoom(bytes)) return true;
    if (!mWorldRoomRefused)
      KE_LOG_WARN("Config: the world's settings ({} bytes) are not written to '{}': no room is left for them; they "
                  "are kept for this session and written once there is",
                  bytes, path);
    mWorldRoomRefused = true;
    mWorldSaveWanted = true;
    return false;
  };
  if (gathered) {
    // An unchanged store is still written when its file has gone missing.
    if (serial == mWorldSavedSerial && mWorldFile.IsFile()) return true;
    std::string bytes = WorldFileBytes(mWorldConfig);
    if (!roomFor(bytes.size())) return false;
    // The world's writes together have one pace, written off the frame; the writer tries
    // a failed one again.
    ++mWorldWrites;
    writer.Offer(path, std::move(bytes), nullptr);
    // Counted as saved once handed over, though the bytes may not be on disk yet; the direct path
    // below asks Pending for that reason.
    mWorldSavedSerial = serial;
    return true;
  }
  // The last state now, in place of a text the writer still holds.
  std::string waiting;
  // A text still held means the disk may lag behind mWorldSavedSerial, so equal serials alone do
  // not prove the file current. Dropping it keeps older bytes from landing on top of the direct
  // write.
  const bool held = writer.Pending(path, waiting);
  writer.Drop(path);
  if (serial == mWorldSavedSerial && !held && mWorldFile.IsFile()) return true;
  ++mWorldWrites;
  XFile file;
  mWorldConfig.XSave(file);
  if (!roomFor(file.data.size() + sizeof(XFile::kHeader))) return false;
  if (!file.SaveToFileAtomic(path)) {
    KE_LOG_WARN("Config file '{}' could not be saved; the previous copy is kept", path);
    mWorldSaveWanted = true;
    return false;
  }
  mWorldSavedSerial = serial;
  return true;
}

// Ignores the pace of SaveWorldStoreIfDue, since BeginSession and OpenWorldStore call it when they
// are about to leave the world.
bool ConfigMap::SaveWorldStore()
{
  std::lock_guard lock(mWorldFileMutex);
  return WriteWorldFile(Clock::now(), false);
}

// A request that comes too early stays set and is served by a later call. With no earlier write on
// record it is served at once.
void ConfigMap::SaveWorldStoreIfDue(Clock::time_point now)
{
  std::lock_guard lock(mWorldFileMutex);
  if (!mWorldSaveWanted || (mLastWorldWrite && now - *mLastWorldWrite < kWorldSaveSeconds)) return;
  WriteWorldFile(now, true);
}

// The function is called with mWorldFileMutex held, so it should not call back into methods that
// take this lock. An empty one lifts the limit.
void ConfigMap::SetWorldFileRoom(std::function<bool(uint64_t)> room)
{
  std::lock_guard lock(mWorldFileMutex);
  mWorldFileRoom = std::move(room);
}

uint64_t ConfigMap::WorldStoreWrites() const
{
  std::lock_guard lock(mWorldFileMutex);
  return mWorldWrites;
}

// Builds the totals anew from the three stores a world can fill, for use after bulk changes;
// single writes and removals adjust them in place. Without a world's scripts both stay 0 and
// nothing is charged.
void ConfigMap::Recount()
{
  std::lock_guard lock(mLedgerMutex);
  mWorldKeys = 0;
  mWorldBytes = 0;
  if (!mWorldScripts) return;
  for (const ConfigMapBasic* store : {&mWorldConfig, &mSessionConfig, &mTempConfig})
    for (const auto& [key, value] : store->CopyValues()) {
      ++mWorldKeys;
      mWorldBytes += ChargeOf(key, value);
    }
}

uint64_t ConfigMap::WorldKeys() const
{
  std::lock_guard lock(mLedgerMutex);
  return mWorldKeys;
}

uint64_t ConfigMap::WorldBytes() const
{
  std::lock_guard lock(mLedgerMutex);
  return mWorldBytes;
}

bool ConfigMap::IsUserSetting(std::string_view key) const
{
  return mConfigIsGlobal && mWorldScripts && ProgramSettings::IsProgramSetting(key);
}

ConfigMapBasic& ConfigMap::ScriptWriteStore(std::string_view key)
{
  if (!mConfigIsGlobal || !mWorldScripts) return *mConfig;
  if (!IsUserSetting(key)) return mWorldConfig;
  if (!mSessionConfig.Exists(key))
    KE_LOG_WARN("Config: '{}' is the user's own setting; a script's change holds for this session only and is "
                "never saved",
                key.substr(0, 64));
  return mSessionConfig;
}

// Checks the quota over all three of a world's stores, whichever one is written, and raises a
// script error when it would be exceeded. The lock spans the reading of the old value, the check
// and the update of the totals, so two writers cannot both pass on the same remaining room.
void ConfigMap::ScriptStore(lua_State* L, ConfigMapBasic& store, std::string_view key, KEAny value, const char* what)
{
  if (!mWorldScripts || !mConfigIsGlobal) {
    Store(store, key, std::move(value));
    return;
  }
  std::unique_lock lock(mLedgerMutex);
  KEAny old;
  const bool replaces = store.GetValue(key, old);
  // Replacing costs only the difference: with 100 bytes in total, changing "volume" from a 10-byte
  // string to a 4-byte one takes 16 off and adds 10, leaving 94 bytes and the same key count.
  const uint64_t oldCharge = replaces ? ChargeOf(key, old) : 0;
  const uint64_t charge = ChargeOf(key, value);
  using Caps = ScriptObjectCaps;
  const uint64_t maxKeys = Caps::CapSetting(KE_SETTING(kMaxWorldKeysKey), kDefaultMaxWorldKeys);
  const uint64_t maxBytes = Caps::CapSetting(KE_SETTING(kMaxWorldMBKey), kDefaultMaxWorldMB, uint64_t(1) << 20);
  const uint64_t keys = mWorldKeys + (replaces ? 0 : 1);
  const uint64_t bytes = mWorldBytes - oldCharge + charge;
  if (keys > maxKeys || bytes > maxBytes) {
    lock.unlock();
    throw lb::RaiseError{std::string(what) + ": settings limit reached: a world's settings may hold at most " +
                         std::to_string(maxKeys) + " keys and " + std::to_string(maxBytes >> 20) +
                         " MiB, in '" + ScriptObjectCaps::CallingScript(L) + "'"};
  }
  // The totals move only after the value was stored, so a refusal by Store leaves them matching
  // the stores.
  if (!Store(store, key, std::move(value))) return;
  mWorldKeys = keys;
  mWorldBytes = bytes;
}

std::optional<KEAny> ConfigMap::ScriptRead(std::string_view key) const
{
  KEAny out;
  if (mConfigIsGlobal && mWorldScripts) {
    // A key that is no program setting is looked up in the world's store alone; a value under the
    // same name in the user's store stays out of the script's sight.
    if (!ProgramSettings::IsProgramSetting(key)) {
      if (!mWorldConfig.GetValue(key, out)) return std::nullopt;
      return out;
    }
    // A session change covers the user's value; without one the read falls through to mConfig.
    if (mSessionConfig.GetValue(key, out)) return out;
  }
  if (!mConfig->GetValue(key, out)) return std::nullopt;
  return out;
}

// The old value is read before the removal because its charge has to come off the total. An absent
// key returns early, otherwise the totals would drop below what is stored.
void ConfigMap::ScriptRemoveFrom(ConfigMapBasic& store, std::string_view key)
{
  if (!mWorldScripts || !mConfigIsGlobal) {
    store.Remove(key);
    return;
  }
  std::lock_guard lock(mLedgerMutex);
  KEAny old;
  if (!store.GetValue(key, old)) return;
  store.Remove(key);
  --mWorldKeys;
  mWorldBytes -= ChargeOf(key, old);
}

// After a changed program setting is removed, ScriptRead finds the user's own value again.
void ConfigMap::ScriptRemove(std::string_view key)
{
  // A world never removes the user's settings: its Del drops its own change or key.
  if (!mConfigIsGlobal || !mWorldScripts) ScriptRemoveFrom(*mConfig, key);
  else ScriptRemoveFrom(IsUserSetting(key) ? mSessionConfig : mWorldConfig, key);
}

bool ConfigMap::ScriptExists(std::string_view key) const { return ScriptRead(key).has_value(); }

ConfigMapBasic::ValueMap ConfigMap::ScriptValues() const
{
  if (!mConfigIsGlobal || !mWorldScripts) return mConfig->CopyValues();
  // A world lists the user's settings the program reads, its changes of them and its own
  // keys; nothing another world left in the user's file.
  ConfigMapBasic::ValueMap values;
  for (auto& [key, value] : mConfig->CopyValues())
    if (ProgramSettings::IsProgramSetting(key)) values.emplace(key, std::move(value));
  // The order of the merges sets precedence: if the user's store holds 5 for a setting and the
  // session store 7, the list shows 7, as ScriptRead does.
  for (auto& [key, value] : mSessionConfig.CopyValues()) values.insert_or_assign(key, std::move(value));
  for (auto& [key, value] : mWorldConfig.CopyValues()) values.insert_or_assign(key, std::move(value));
  return values;
}

void ConfigMap::ClearSessionChanges()
{
  for (const auto& entry : mSessionConfig.CopyValues()) mSessionConfig.Remove(entry.first);
  Recount();
}

// These reach the main store only; the world, session and temporary stores are not part of the
// record.
void ConfigMap::XSave(XFile& file) const { mConfig->XSave(file); }
void ConfigMap::XLoad(XFile& file) { mConfig->XLoad(file); }
void ConfigMap::XSer(XNode& node) { mConfig->XSer(node); }

uint64_t ConfigMap::GetMemoryFootprint() const
{
  return mTempConfig.GetMemoryFootprint() + mSessionConfig.GetMemoryFootprint() + mWorldConfig.GetMemoryFootprint() +
         (mConfigIsGlobal ? 0 : mConfig->GetMemoryFootprint());
}

namespace {

template <typename T>
void StoreTyped(lua_State* L, const char* what, ConfigMap& c, std::string_view key, const T& v, uint16_t type)
{
  KEAny a;
  a.Set(v, type);
  c.ScriptStore(L, c.ScriptWriteStore(key), key, std::move(a), what);
}

// A copy of the entry, taken under the store's lock; the value then leaves the lock.
std::optional<KEAny> Copy(const ConfigMapBasic& store, std::string_view key)
{
  KEAny out;
  if (!store.GetValue(key, out)) return std::nullopt;
  return out;
}

// No conversion takes place: a number stored with SetInt and read with GetBool gives the fallback,
// the same as a missing key.
template <typename T>
T ReadExact(ConfigMap& c, std::string_view key, uint16_t type, const T& fallback)
{
  std::optional<KEAny> v = c.ScriptRead(key);
  if (!v || v->GetType() != type) return fallback;
  return v->As<T>();
}

// The default stands in only for a missing key; a stored value of another type comes back as it
// is. With neither, the result is an empty object.
lb::Object GenericGet(std::optional<KEAny> v, lua_State* L, std::optional<lb::Object> def)
{
  if (!v) return def ? std::move(*def) : lb::Object();
  return v->ToLuaObj(L);
}

void GenericSet(lua_State* L, const char* what, ConfigMap& c, ConfigMapBasic& store, std::string_view key,
                lb::Object value)
{
  KEAny a;
  // The conversion logs its own refusal; the script gets no error.
  if (!a.FromLuaObj(std::move(value))) return;
  c.ScriptStore(L, store, key, std::move(a), what);
}

constexpr std::array<LuaDocFnLine, 24> kConfigDoc = {{
    {"SetInt", "key : string, value : int", "", "Sets an integer value in the config map."},
    {"SetFloat", "key : string, value : number", "", "Sets a float value in the config map."},
    {"SetBool", "key : string, value : bool", "", "Sets a boolean value in the config map."},
    {"SetString", "key : string, value : string", "", "Sets a string value in the config map."},
    {"SetVec2", "key : string, value : Vec2", "", "Sets a Vec2 value in the config map."},
    {"SetVec3", "key : string, value : Vec3", "", "Sets a Vec3 value in the config map."},
    {"SetVec4", "key : string, value : Vec4", "", "Sets a Vec4 value in the config map."},
    {"Get", "key : string, default : any?", "any",
     "Gets a value. With a default, type is inferred from it; without, returns nil if missing."},
    {"Set", "key : string, value : any", "",
     "Sets a value, type inferred from the value (bool, int, number, string, Vec2/3/4)."},
    {"TempGet", "key : string, default : any?", "any",
     "Like Get, but reads from the non-persisted temporary config map. With a default, type is inferred from it; "
     "without, returns nil if missing."},
    {"TempSet", "key : string, value : any", "",
     "Like Set, but writes to the non-persisted temporary config map (cleared on restart, never saved)."},
    {"TempDel", "key : string", "", "Deletes a key from the non-persisted temporary config map."},
    {"TempExists", "key : string", "bool", "Checks if a key exists in the non-persisted temporary config map."},
    {"Del", "key : string", "", "Deletes a key from the config map."},
    {"Exists", "key : string", "bool", "Checks if a key exists in the config map."},
    {"Save", "", "", "Saves changes to the config map."},
    {"GetInt", "key : string, defaultValue : number?", "int", "Gets an integer value with default from the config map."},
    {"GetFloat", "key : string, defaultValue : number?", "number",
     "Gets a number value with default from the config map."},
    {"GetBool", "key : string, defaultValue : boolean?", "bool",
     "Gets a boolean value with default from the config map."},
    {"GetString", "key : string, defaultValue : string?", "string",
     "Gets a string value with default from the config map."},
    {"GetVec2", "key : string, defaultValue : Vec2?", "Vec2", "Gets a Vec2 value with default from the config map."},
    {"GetVec3", "key : string, defaultValue : Vec3?", "Vec3", "Gets a Vec3 value with default from the config map."},
    {"GetVec4", "key : string, defaultValue : Vec4?", "Vec4", "Gets a Vec4 value with default from the config map."},
    {"GetAllValuesStringified", "", "table", "Returns all values in the config map as a table with stringified values."},
}};

} // namespace

// The typed setters and Set choose their store through ScriptWriteStore and the plain getters read
// through ScriptRead. The Temp functions name the temporary store directly, so program settings
// get no special treatment there.
void ConfigMap::LuaReg(lua_State* L)
{
  using Str = std::string_view;
  auto ut = Lua::NewTypedUsertype<ConfigMap>(L, "Config", kType);
  ut.Fn("SetInt", +[](ConfigMap& c, Str k, int64_t v, lua_State* S) { StoreTyped(S, "Config:SetInt", c, k, v, KETYPE_int64); })
    .Fn("SetFloat",
        +[](ConfigMap& c, Str k, double v, lua_State* S) { StoreTyped(S, "Config:SetFloat", c, k, v, KETYPE_double); })
    .Fn("SetBool", +[](ConfigMap& c, Str k, bool v, lua_State* S) { StoreTyped(S, "Config:SetBool", c, k, v, KETYPE_bool); })
    .Fn("SetString",
        +[](ConfigMap& c, Str k, Str v, lua_State* S) {
          StoreTyped(S, "Config:SetString", c, k, std::string(v), KETYPE_string);
        })
    .Fn("SetVec2",
        +[](ConfigMap& c, Str k, const Vec2f& v, lua_State* S) { StoreTyped(S, "Config:SetVec2", c, k, v, KETYPE_Vec2f); })
    .Fn("SetVec3",
        +[](ConfigMap& c, Str k, const Vec3f& v, lua_State* S) { StoreTyped(S, "Config:SetVec3", c, k, v, KETYPE_Vec3f); })
    .Fn("SetVec4",
        +[](ConfigMap& c, Str k, const Vec4f& v, lua_State* S) { StoreTyped(S, "Config:SetVec4", c, k, v, KETYPE_Vec4f); })
    .Fn("Get",
        +[](ConfigMap& c, Str k, std::optional<lb::Object> def, lua_State* S) {
          return GenericGet(c.ScriptRead(k), S, std::move(def));
        })
    .Fn("Set",
        +[](ConfigMap& c, Str k, lb::Object v, lua_State* S) {
          GenericSet(S, "Config:Set", c, c.ScriptWriteStore(k), k, std::move(v));
        })
    .Fn("Del", +[](ConfigMap& c, Str k) { c.ScriptRemove(k); })
    .Fn("Exists", +[](ConfigMap& c, Str k) { return c.ScriptExists(k); })
    .Fn("Save", +[](ConfigMap& c) { c.Save(); })
    .Fn("TempGet",
        +[](ConfigMap& c, Str k, std::optional<lb::Object> def, lua_State* S) {
          return GenericGet(Copy(c.Temporary(), k), S, std::move(def));
        })
    .Fn("TempSet",
        +[](ConfigMap& c, Str k, lb::Object v, lua_State* S) {
          // Temporary values pass through ScriptStore as well and so count against the world's
          // quota.
          GenericSet(S, "Config:TempSet", c, c.Temporary(), k, std::move(v));
        })
    .Fn("TempDel", +[](ConfigMap& c, Str k) { c.ScriptRemoveFrom(c.Temporary(), k); })
    .Fn("TempExists", +[](ConfigMap& c, Str k) { return c.Temporary().Exists(k); })
    .Fn("GetInt",
        +[](ConfigMap& c, Str k, std::optional<int64_t> def) -> int64_t {
          std::optional<KEAny> v = c.ScriptRead(k);
          if (!v) return def.value_or(0);
          return v->GetInt64(); // "Type mismatch" for any other type
        })
    .Fn("GetFloat",
        +[](ConfigMap& c, Str k, std::optional<double> def) -> double {
          std::optional<KEAny> v = c.ScriptRead(k);
          // Both float widths are accepted, but a value stored with SetInt gives the default.
          if (!v || (v->GetType() != KETYPE_float && v->GetType() != KETYPE_double)) return def.value_or(0.0);
          return v->GetDouble();
        })
    .Fn("GetBool",
        +[](ConfigMap& c, Str k, std::optional<bool> def) {
          return ReadExact<bool>(c, k, KETYPE_bool, def.value_or(false));
        })
    .Fn("GetString",
        +[](ConfigMap& c, Str k, std::optional<std::string> def) {
          return ReadExact<std::string>(c, k, KETYPE_string, def.value_or(std::string()));
        })
    .Fn("GetVec2",
        +[](ConfigMap& c, Str k, std::optional<Vec2f> def) {
          return ReadExact<Vec2f>(c, k, KETYPE_Vec2f, def.value_or(Vec2f(0.0f, 0.0f)));
        })
    .Fn("GetVec3",
        +[](ConfigMap& c, Str k, std::optional<Vec3f> def) {
          return ReadExact<Vec3f>(c, k, KETYPE_Vec3f, def.value_or(Vec3f(0.0f, 0.0f, 0.0f)));
        })
    .Fn("GetVec4",
        +[](ConfigMap& c, Str k, std::optional<Vec4f> def) {
          return ReadExact<Vec4f>(c, k, KETYPE_Vec4f, def.value_or(Vec4f(0.0f, 0.0f, 0.0f, 0.0f)));
        })
    .Fn("GetAllValuesStringified", +[](ConfigMap& c, lua_State* S) {
      const ConfigMapBasic::ValueMap values = c.ScriptValues();
      lb::Table t = lb::NewTable(S, 0, static_cast<int>(values.size()));
      for (const auto& [key, value] : values) t.Set(key, ConfigMapBasic::ValueToString(value));
      return t;
    });
  LuaDocClass doc("Config", true, true, false);
  doc.AddFunctions(std::span<const LuaDocFnLine>(kConfigDoc));
  doc.Register(L);
}

} // namespace ke::scene
