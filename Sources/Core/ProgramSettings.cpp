/*
 * Keeps two process-wide records behind function-local statics: the set of registered setting
 * keys, and the user's values of keys changed while a world's scripts were in charge. A write is
 * announced before it happens, so the old value can be stored once; a save then copies the whole
 * store into an image, puts the held values back in that copy and writes the copy. Each record has
 * its own mutex, and the atomics beside the holds let the common paths skip the lock.
 */
#include "Core/ProgramSettings.h"

#include "Core/ConfigMapBasic.h"
#include "Core/File/FilePath.h"
#include "Core/KEAny.h"
#include "Core/Log/Log.h"
#include "Core/XFile.h"

#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>

namespace ke::ProgramSettings {
namespace {

// Made on first use: registrations run during static initialisation, in any order.
struct Registry {
  std::mutex mutex;
  std::set<std::string, std::less<>> keys;
};

Registry& Get()
{
  static Registry registry;
  return registry;
}

} // namespace

bool Register(std::string_view key)
{
  Registry& r = Get();
  std::lock_guard lock(r.mutex);
  r.keys.emplace(key);
  return true;
}

bool IsProgramSetting(std::string_view key)
{
  Registry& r = Get();
  std::lock_guard lock(r.mutex);
  return r.keys.find(key) != r.keys.end();
}

std::vector<std::string> Keys()
{
  Registry& r = Get();
  std::lock_guard lock(r.mutex);
  return {r.keys.begin(), r.keys.end()};
}

namespace {

// What a world's scripts changed in the global store this session, with the user's values.
struct SessionHolds {
  std::mutex mutex;
  std::atomic<bool> worldScripts{false};
  std::atomic<int> scriptCalls{0};
  std::atomic<bool> any{false};
  std::map<std::string, std::optional<KEAny>, std::less<>> userValues;
  // Kept between saves so that an unchanged image is not written again.
  ConfigMapBasic image;
};

SessionHolds& Holds()
{
  static SessionHolds holds;
  return holds;
}

// Has to run before the store changes, because the old value is read from there. With 1.0 stored,
// script writes of 1.5 and then 2.0 hold 1.0: the second call finds the key and returns. A key the
// store lacks is held as nullopt, which a save turns into a removal.
void Hold(SessionHolds& h, const ConfigMapBasic& store, std::string_view key)
{
  std::lock_guard lock(h.mutex);
  if (h.userValues.find(key) != h.userValues.end()) return;
  KEAny value;
  std::optional<KEAny> user;
  if (store.GetValue(key, value)) user = std::move(value);
  h.userValues.emplace(std::string(key), std::move(user));
  h.any.store(true, std::memory_order_release);
}

} // namespace

void SetScriptsAreAWorlds(bool on)
{
  SessionHolds& h = Holds();
  std::lock_guard lock(h.mutex);
  h.worldScripts.store(on, std::memory_order_release);
  h.userValues.clear();
  h.any.store(false, std::memory_order_release);
}

bool ScriptsAreAWorlds() { return Holds().worldScripts.load(std::memory_order_acquire); }

// A count rather than a flag, so nested or overlapping calls keep InScriptCall true until the last
// one ends.
ScriptCall::ScriptCall() { Holds().scriptCalls.fetch_add(1, std::memory_order_acq_rel); }
ScriptCall::~ScriptCall() { Holds().scriptCalls.fetch_sub(1, std::memory_order_acq_rel); }

bool InScriptCall() { return Holds().scriptCalls.load(std::memory_order_acquire) > 0; }

void BeforeGlobalWrite(const ConfigMapBasic& store, std::string_view key)
{
  SessionHolds& h = Holds();
  if (!h.worldScripts.load(std::memory_order_acquire)) return;
  if (h.scriptCalls.load(std::memory_order_acquire) > 0) Hold(h, store, key);
}

void HoldForSession(const ConfigMapBasic& store, std::string_view key)
{
  SessionHolds& h = Holds();
  if (h.worldScripts.load(std::memory_order_acquire)) Hold(h, store, key);
}

void ReleaseHold(std::string_view key)
{
  SessionHolds& h = Holds();
  if (!h.any.load(std::memory_order_acquire)) return;
  std::lock_guard lock(h.mutex);
  if (const auto it = h.userValues.find(key); it != h.userValues.end()) h.userValues.erase(it);
  // Recomputed rather than cleared, since other keys may still be held.
  h.any.store(!h.userValues.empty(), std::memory_order_release);
}

bool SaveUserSettings(ConfigMapBasic& store, const FilePath& path)
{
  SessionHolds& h = Holds();
  if (!h.any.load(std::memory_order_acquire)) return store.SaveToFile(path);
  std::lock_guard lock(h.mutex);
  XFile record;
  store.XSave(record);
  record.readPos = 0;
  try {
    h.image.XLoad(record);
  } catch (const std::exception& e) {
    // Nothing has been written at this point, so a failed copy leaves the settings file as it was.
    KE_LOG_ERROR("ProgramSettings::SaveUserSettings: the settings could not be copied ({})", e.what());
    return false;
  }
  for (const auto& [key, user] : h.userValues) {
    if (user) h.image.StoreValue(key, *user);
    else h.image.Remove(key);
  }
  return h.image.SaveToFile(path);
}

} // namespace ke::ProgramSettings
