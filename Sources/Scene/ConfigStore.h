// ke::scene::ConfigMap (KEType 614): the settings store scripts see as "Config". The
// process-wide object (GetInstance) fronts two stores: the persistent one is the
// process-wide settings store (GlobalConfig), which the shell loads from and saves to the
// user config file; the temporary one lives in memory for the process only.
//
// Every side's scripts write here, client scripts sent by a server included, and the
// persistent part is the user's settings file. Every setting the program itself reads
// (ke::ProgramSettings) is the user's own: a script reads it, and its change goes to a
// session layer of this object that only scripts see, cleared when a client session
// starts and never saved; the keys the program does not read are the scripts' own and
// save as before. Keys and string values are capped
// (kMaxKeyBytes, kMaxStringBytes) and only plain values are stored, never a script
// reference or a scene object (they would outlive their Lua state). Never put a secret in
// either store.
//
// Writes store quietly; only Save emits the persistent store's change notification, so
// the file is written on Save, on the shell's timer and at shut-down, not per write.
//
// Each operation locks one store for one lookup, insertion, removal or copy; no lock is
// held while Lua runs. Any thread may call the engine operations.
#pragma once

#include "Core/ConfigMapBasic.h"
#include "Core/KEAny.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct lua_State;

namespace ke::scene {

class ConfigMap
{
public:
  static constexpr uint16_t kType = 614;
  static constexpr size_t kMaxKeyBytes = 1024;
  static constexpr size_t kMaxStringBytes = 64 * 1024;

  // A map that owns a fresh persistent store (the type registry makes these); only the
  // process-wide object fronts the process-wide settings store.
  ConfigMap();
  ~ConfigMap();
  ConfigMap(const ConfigMap&) = delete;
  ConfigMap& operator=(const ConfigMap&) = delete;

  // The process-wide object, created on first use; never null.
  static ConfigMap* GetInstance();
  // The script class "Config" and its documentation record.
  static void LuaReg(lua_State* L);

  ConfigMapBasic& Persistent() { return *mConfig; }
  ConfigMapBasic& Temporary() { return mTempConfig; }

  // Stores value under key without notifying; false (one log line) for a key or string
  // over the caps or a value that is not a plain value.
  bool Store(ConfigMapBasic& store, std::string_view key, KEAny value);
  // Emits the persistent store's change notification.
  void Save();

  // A key of the user's settings that the program reads (only the process-wide object
  // fronts them). Script code may come from any server: a world's script that set one
  // would grant itself the user's consent, choose what gets started, or leave shader
  // text, window sizes and volumes behind for every later session.
  bool IsUserSetting(std::string_view key) const;
  // What the script functions use: the store a script's write of key goes to (the session
  // layer for a user setting, logged at its first change), and the reads, removal and
  // listing that see the session layer over the persistent store.
  ConfigMapBasic& ScriptWriteStore(std::string_view key);
  std::optional<KEAny> ScriptRead(std::string_view key) const;
  void ScriptRemove(std::string_view key);
  bool ScriptExists(std::string_view key) const;
  ConfigMapBasic::ValueMap ScriptValues() const;
  // Drops the scripts' session changes of user settings (a new client session begins).
  void ClearSessionChanges();

  // The persistent store's binary and tree forms; the footprint is the temporary store's
  // plus an owned persistent store's.
  void XSave(XFile& file) const;
  void XLoad(XFile& file);
  void XSer(XNode& node);
  uint64_t GetMemoryFootprint() const;

  ConfigMapBasic* mConfig = nullptr;
  ConfigMapBasic mTempConfig;
  ConfigMapBasic mSessionConfig; // scripts' changes of user settings, never saved
  bool mConfigIsGlobal = false;

private:
  struct GlobalTag
  {};
  explicit ConfigMap(GlobalTag);
};

} // namespace ke::scene
