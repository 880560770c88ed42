// ke::scene::ConfigMap (KEType 614): the settings store scripts see as "Config". The
// process-wide object (GetInstance) fronts two stores: the persistent one is the
// process-wide settings store (GlobalConfig), which the shell loads from and saves to the
// user config file; the temporary one lives in memory for the process only.
//
// Every side's scripts write here, client scripts sent by a server included, and the
// persistent part is the user's settings file: the user-only keys (IsUserOnlyKey) are
// read-only to scripts, keys and string values are capped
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

  // The settings that gate or shape what this process starts on the machine: the AI
  // session ("AI/..."), the code editor ("UI/LuaIDE"), the start link ("StartUp/..."), the
  // sign-in service ("Platform/...") and the script limits ("Lua/..."). Scripts read them
  // but never set or delete them; only the user does (the settings file, the shell's own
  // code). Script code may come from any server, and a world's script that set them would
  // grant itself the user's consent and choose the command line of what gets started.
  static bool IsUserOnlyKey(std::string_view key);

  // The persistent store's binary and tree forms; the footprint is the temporary store's
  // plus an owned persistent store's.
  void XSave(XFile& file) const;
  void XLoad(XFile& file);
  void XSer(XNode& node);
  uint64_t GetMemoryFootprint() const;

  ConfigMapBasic* mConfig = nullptr;
  ConfigMapBasic mTempConfig;
  bool mConfigIsGlobal = false;

private:
  struct GlobalTag
  {};
  explicit ConfigMap(GlobalTag);
};

} // namespace ke::scene
