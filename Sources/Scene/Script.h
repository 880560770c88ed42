// ke::scene::Script (703): the component that runs a Lua script file on an object. It
// compiles the file in its scene's Lua state into one table, the script instance, calls
// the instance's lifecycle callbacks through the state's safe-call function when the
// scene's phases drive it, and owns the script's variables: declared values, the
// per-component overrides (saved, and sent to clients) and the effective values written
// into the instance. A server scene announces each of its scripts to the clients.
//
// Frame thread only. Callbacks never raise into the engine: __callSafely reports what
// goes wrong and the callback runs again at its next occasion.
#pragma once

#include "Core/AssetLink.h"
#include "Core/Script/AnyVar.h"
#include "Core/Script/LuaBindStack.h"
#include "Scene/Component.h"

#include <array>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace ke {
class Asset;
}

namespace ke::scene {

class VarTable;
using VarPtrOrNull = std::shared_ptr<AnyVar>;

// The process-wide script profiling switch (per-frame times measured and reset); the
// scene's SetProfileScriptsUpdate also resets the counters when it goes off.
extern bool ProfileScriptsUpdate;
inline bool GetProfileScriptsUpdate() { return ProfileScriptsUpdate; }
inline void SetProfileScriptsUpdateFlag(bool on) { ProfileScriptsUpdate = on; }

class Script : public Component
{
public:
  // --- Remote-call arguments (ScriptRpc.cpp) ---
  // Table nesting both directions accept, as for variable metadata.
  static constexpr int kMaxRpcDepth = 32;
  // Arguments a received call may carry: a peer's count never sizes a stack push past
  // this. A script's own calls are bounded by its stack alone (past 254 they carry the
  // long count).
  static constexpr uint32_t kMaxRpcArgs = 65536;
  static bool IsRpcType(uint16_t type);
  // Appends the argument buffer of the values at stack indices first..top; 0 (nothing
  // written) when there are none. Raises on a value that cannot travel, writing nothing.
  static uint32_t LuaArgsToBuffer(lua_State* L, int first, XFile& out);
  // Pushes the values of a peer's argument buffer and returns their count; raises on
  // refused or short data with nothing left pushed. Objects resolve in scene.
  static int LuaArgsFromBuffer(lua_State* L, XFile& in, Scene* scene);
  // The path segment of a table key: integers in decimal, string keys that could read
  // as one or hold "." escaped, so every path names one table.
  static std::string RpcKeySegment(const std::string& key);
  // One received call record, read from after its u16 kind: finds the script, refuses
  // what a client may not call on a server scene (scripts not announced to clients,
  // engine callbacks, "RPC"), decodes the arguments and calls the instance's function
  // with the instance first and, on a server scene, the sender's id last. A call that
  // fails is logged and skipped; false only when the record's own fields run short,
  // which ends the message.
  static bool ReceiveRPC(Scene& scene, XFile& in, int64_t senderClientId);
  // Sends a call of function with the values at stack indices first..top: a server to
  // one client (0 or less: every client), a client to the server (the id ignored).
  // Returns the bytes appended; raises "RPC: script is not valid anymore!" without a
  // compiled script in an open Lua state, and the encoder's errors, sending nothing.
  uint64_t SendRpcTo(int64_t clientId, const std::string& function, lua_State* L, int first);
  // Pushes the instance's "RPC" function: instance:RPC(name, ...) sends to every client
  // (a client: to the server), instance:RPC(clientId, name, ...) to one client; the bytes
  // sent count as the component's network out.
  static void PushRpcFunction(lua_State* L);

  static constexpr uint16_t kType = 703;
  static constexpr uint16_t kVersion = 4;

  enum Slot : int {
    kAttach, kDetach, kStart, kFixedUpdate, kUpdate, kLateUpdate, kOnActivate, kOnDeactivate,
    kEditorAttach, kEditorDetach, kEditorStart, kEditorFixedUpdate, kEditorUpdate, kEditorLateUpdate,
    kEditorOnActivate, kEditorOnDeactivate, kSlotCount
  };

  Script();
  ~Script() override;
  // The script class "Script" and the documentation of the instance table (ScriptLua.cpp).
  static void LuaReg(lua_State* L);

  // --- The component interface ---
  uint16_t GetType() const override { return kType; }
  bool IsOnePerObject() const override { return false; }
  void PushToLua(lua_State* L) const override;
  void OnDestroy() override;
  bool Attach() override;
  void Detach() override;
  void Start() override;
  void FixedUpdate() override;
  void Update() override;
  void LateUpdate() override;
  void OnActivate() override;
  void OnDeactivate() override;
  void CollectAssetIds(AssetIdSet& ids) const override;
  void XSer(XNode& node) override;
  void XSave(XFile& file) const override;
  void XLoad(XFile& file) override;
  uint64_t GetMemoryFootprint() const override;

  // --- Compilation and lifecycle ---
  bool Compile();
  void ClearInstance();
  bool IsReady() const;
  void TryAttach();
  void TryStart();
  void UpdateActivation();

  // --- The file ---
  std::shared_ptr<Asset> GetLuaFileAsset() const;
  void ResolveLuaFile();
  const std::string& GetLuaFilePath();
  void SetLuaFile(const AssetLink& link);
  void SetLuaFileAsset(const std::shared_ptr<Asset>& asset);
  bool IsLuaFileMissing() const;
  const AssetLink& GetLuaFile() const { return mLuaFile; }

  const std::string& GetName() const { return mName; }
  int32_t GetPriority() const { return mPriority; }
  void SetPriority(int32_t priority) { mPriority = priority; }
  bool GetSyncToClients() const { return mSyncToClients; }
  void SetSyncToClients(bool on) { mSyncToClients = on; }
  bool IsCompiled() const { return mCompiled; }
  bool IsStarted() const { return mStarted; }
  const lb::Object& GetInstance() const { return mInstance; }

  // --- Variables and client sync ---
  std::shared_ptr<VarTable> ReadDeclaredVars() const;
  void RefreshVars();
  void PushVarsToInstance();
  void OnAssetSyncedIn(const Guid& id);
  void SetOverrideAtPath(const std::vector<std::string>& path);
  // The keys of the Lua sequence at index.
  std::vector<std::string> ResolveVarPath(lua_State* L, int index) const;
  void UpdateSyncRegistration(int64_t clientId);
  void UpdateSyncRegistrationForClient(int64_t clientId) { UpdateSyncRegistration(clientId); }
  // A received overrides record. A record that does not read whole is refused (the
  // XFile error is thrown) and the previous overrides stay.
  void ApplySyncedVars(XFile& record);
  const std::shared_ptr<VarTable>& GetDeclaredVars() const { return mDeclaredVars; }
  const std::shared_ptr<VarTable>& GetOverrides() const { return mOverrides; }
  const std::shared_ptr<VarTable>& GetEffectiveVars() const { return mEffectiveVars; }

  // --- Statistics ---
  void AddNetIn(uint64_t bytes);
  void AccumulateNetStats(uint64_t& inBytes, uint64_t& inCount, uint64_t& outBytes, uint64_t& outCount) const;
  void AccumulateUpdateTime(double& total) const;
  double AccumulateUpdateTime() const;
  void ResetFrameStats();
  double GetCompileTime() const { return mCompileTime; }
  double GetAttachTime() const { return mAttachTime; }
  double GetStartTime() const { return mStartTime; }

  AssetLink mLuaFile;
  std::string mLuaFilePath;
  std::string mName;
  int32_t mPriority = 0;
  bool mSyncToClients = true;
  bool mCompileStarted = false;
  bool mCompiled = false;
  bool mStarted = false;
  bool mActivated = false;
  bool mDeactivated = false;
  std::shared_ptr<VarTable> mEffectiveVars;
  std::shared_ptr<VarTable> mOverrides;
  std::shared_ptr<VarTable> mDeclaredVars;
  lb::Object mInstance;
  std::array<lb::Object, kSlotCount> mCallbacks;

  // The current one-second network window and the last completed one.
  uint64_t mNetOutBytes = 0, mNetOutCount = 0, mNetInBytes = 0, mNetInCount = 0;
  uint64_t mLastNetOutBytes = 0, mLastNetOutCount = 0, mLastNetInBytes = 0, mLastNetInCount = 0;
  double mNetWindowTime = 0.0;
  double mFixedUpdateTime = 0.0, mUpdateTime = 0.0, mLateUpdateTime = 0.0;
  double mRpcTimeLastFrame = 0.0, mRpcTimeThisFrame = 0.0;
  double mCompileTime = 0.0, mAttachTime = 0.0, mStartTime = 0.0;

private:
  static int InstanceRpc(lua_State* L);
  // The safe call of one slot with the instance (and dt when given).
  void Call(Slot slot, const double* dt = nullptr);
  bool HasOpenLua() const;
  // The network window: once per frame, after Update.
  void AdvanceNetWindow();
};

// The variable at the Lua sequence of keys at index (names in tables, 1-based indexes in
// lists), walking from table; null when a step does not resolve.
VarPtrOrNull FindVarAtPath(const std::shared_ptr<VarTable>& table, lua_State* L, int index);

} // namespace ke::scene
