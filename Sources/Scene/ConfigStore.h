// ke::scene::ConfigMap (KEType 614): the settings store scripts see as "Config". The
// process-wide object (GetInstance) fronts two stores: the persistent one is the
// process-wide settings store (GlobalConfig), which the shell loads from and saves to the
// user config file; the temporary one lives in memory for the process only.
//
// Whose scripts write decides where their writes go (BeginSession). The user's own (the
// studio's server, and its client whose server runs in the same process): the settings
// store and the temporary store, as they are. A world's (a client joined to a world over
// the network), as a browser keeps a site's storage: every setting the program itself
// reads (ke::ProgramSettings) is the user's own: a script reads it, and its change goes to
// a session layer of this object that only scripts see, never saved; the keys the program
// does not read are the world's own, kept in a store of the world alone (OpenWorldStore: a
// file beside the world's folder, or the session only), never in the user's settings file
// and never seen by another world. What a world holds in its store, the session layer and
// the temporary store together is under a quota of keys and bytes (the program settings
// kMaxWorldKeysKey and kMaxWorldMBKey); past it the call raises a Lua error naming the
// script and stores nothing. Keys a world saved in the user's file before stay there for
// the program's own readers. Keys and string values are capped (kMaxKeyBytes,
// kMaxStringBytes) and only plain values are stored, never a script reference or a scene
// object (they would outlive their Lua state). Never put a secret in either store.
//
// Writes store quietly; only Save emits the persistent store's change notification, so
// the file is written on Save, on the shell's timer and at shut-down, not per write. A
// world's Save asks for its own store's file, which the client's frame writes
// (SaveWorldStoreIfDue) when the last write is a few seconds old (kWorldSaveSeconds), and
// always with the last state when the world's session ends, the client leaves it or
// another world's Hello comes: a script that saves every frame writes its file every few
// seconds, not each time.
//
// From its Hello on (OpenWorldStore), a world's store, session layer and temporary keys
// are its own: another world's Hello in the same process starts all three afresh. The
// studio's own scripts share the temporary store for the process.
//
// Each operation locks one store for one lookup, insertion, removal or copy (a world's
// writes also the ledger, across its check and its write); no lock is held while Lua runs.
// Any thread may call the engine operations.
#pragma once

#include "Core/ConfigMapBasic.h"
#include "Core/File/FilePath.h"
#include "Core/KEAny.h"

#include <chrono>
#include <functional>
#include <cstdint>
#include <mutex>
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
  // A world's quota: the keys, and the bytes of keys and values, of its store, its session
  // layer and the temporary store together. User-only settings; a value that is not
  // positive gives the default, which sits far above what an honest world keeps.
  static constexpr const char* kMaxWorldKeysKey = "Lua/MaxWorldSettings";
  static constexpr const char* kMaxWorldMBKey = "Lua/MaxWorldSettingsMB";
  static constexpr int64_t kDefaultMaxWorldKeys = 10'000;
  static constexpr int64_t kDefaultMaxWorldMB = 8;
  // The shortest time between two writes of a world's file that its Save asks for.
  static constexpr std::chrono::seconds kWorldSaveSeconds{5};
  using Clock = std::chrono::steady_clock;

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

  // A client session begins: worldScripts on a client joined to a world over the network.
  // Drops the last session's changes; a world's session starts with an empty store of its
  // own and an empty temporary store, kept for the session until OpenWorldStore.
  void BeginSession(bool worldScripts);
  // A world's Hello: world names it (the server as reached, with its id), file holds its
  // saved keys (empty: kept for the session only). The same world again keeps what it
  // holds; another world is given an empty session layer and temporary store and its own
  // store read from file, after the store before is written to its own file.
  void OpenWorldStore(const FilePath& file, std::string_view world);
  // Writes the world's store to its file now when it changed since it was read or written
  // (the end of its session, leaving it); true when there is nothing to write.
  bool SaveWorldStore();
  // Hands the world's store to its gathered writes when its Save asked for it and the last
  // write is kWorldSaveSeconds old.
  void SaveWorldStoreIfDue(Clock::time_point now = Clock::now());
  // How many times this process wrote a world's file, tried to, or handed it to be written.
  uint64_t WorldStoreWrites() const;
  // Asked before a world's file is written, with the bytes it will hold: false leaves it
  // unwritten for now (no room for it on the user's disk; asked again at the next write).
  void SetWorldFileRoom(std::function<bool(uint64_t)> room);

  // A key of the user's settings that the program reads, written by a world's script
  // (only the process-wide object fronts them). A world's script that set one would grant
  // itself the user's consent, choose what gets started, or leave shader text, window
  // sizes and volumes behind for every later session.
  bool IsUserSetting(std::string_view key) const;
  // What the script functions use: the store a script's write of key goes to (for a
  // world: the session layer for a user setting, logged at its first change, else the
  // world's store), the write itself (a world's is charged to its quota; past it, a Lua
  // error naming the script, `what` the function), and the reads, removal and listing.
  ConfigMapBasic& ScriptWriteStore(std::string_view key);
  void ScriptStore(lua_State* L, ConfigMapBasic& store, std::string_view key, KEAny value, const char* what);
  std::optional<KEAny> ScriptRead(std::string_view key) const;
  void ScriptRemove(std::string_view key);
  void ScriptRemoveFrom(ConfigMapBasic& store, std::string_view key);
  bool ScriptExists(std::string_view key) const;
  ConfigMapBasic::ValueMap ScriptValues() const;
  // Drops the scripts' session changes of user settings.
  void ClearSessionChanges();
  // What a world's scripts hold against the quota.
  uint64_t WorldKeys() const;
  uint64_t WorldBytes() const;

  // The persistent store's binary and tree forms; the footprint is the temporary store's
  // plus an owned persistent store's.
  void XSave(XFile& file) const;
  void XLoad(XFile& file);
  void XSer(XNode& node);
  uint64_t GetMemoryFootprint() const;

  ConfigMapBasic* mConfig = nullptr;
  ConfigMapBasic mTempConfig;
  ConfigMapBasic mSessionConfig; // a world's scripts' changes of user settings, never saved
  ConfigMapBasic mWorldConfig;   // a world's own keys
  bool mConfigIsGlobal = false;

private:
  struct GlobalTag
  {};
  explicit ConfigMap(GlobalTag);
  void Recount();
  void ClearWorldsKeys();
  // Under mWorldFileMutex. gathered: handed to the world's gathered writes
  // (GatheredSidecars), else written now.
  bool WriteWorldFile(Clock::time_point now, bool gathered);

  bool mWorldScripts = false;
  bool mWorldOpen = false;    // a world's Hello came in this session
  std::string mWorldIdentity; // whose store is open
  FilePath mWorldFile;
  mutable std::mutex mWorldFileMutex;
  bool mWorldSaveWanted = false;                  // under mWorldFileMutex
  std::optional<Clock::time_point> mLastWorldWrite; // under mWorldFileMutex
  uint64_t mWorldSavedSerial = 0;                 // under mWorldFileMutex
  uint64_t mWorldWrites = 0;                      // under mWorldFileMutex
  std::function<bool(uint64_t)> mWorldFileRoom;   // under mWorldFileMutex
  bool mWorldRoomRefused = false;                 // under mWorldFileMutex: said once a world
  mutable std::mutex mLedgerMutex;
  uint64_t mWorldKeys = 0;  // under mLedgerMutex
  uint64_t mWorldBytes = 0; // under mLedgerMutex
};

} // namespace ke::scene
