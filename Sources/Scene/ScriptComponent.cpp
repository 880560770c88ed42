/*
 * Runs one Lua script file for a component. Compile executes the file, keeps the table it returns
 * as the instance, caches that table's callbacks and writes the effective variables into it; the
 * lifecycle methods then reach Lua through Call. The flags set the order: a compile comes first,
 * then attach, then start, and the three update methods do nothing until the script is started and
 * active. A callback may destroy its own component, so each lifecycle method checks mDestroyed
 * again between its editor and its game callback. Loading, syncing and compiling feed the same
 * three variable tables, which RefreshVars merges.
 */
#include "Scene/Script.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/AssetServices.h"
#include "Core/AssetLink.h"
#include "Core/KEType.h"
#include "Core/Log/Log.h"
#include "Core/Misc/ScopeTimeGuard.h"
#include "Core/Script/FrameTime.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaScriptSource.h"
#include "Core/Script/LuaState.h"
#include "Core/Script/LuaWorldCall.h"
#include "Core/Script/ScriptProblem.h"
#include "Core/UI/GameInputGate.h"
#include "Core/XFile.h"
#include "Core/XNode.h"
#include "Scene/Object.h"
#include "Scene/Scene.h"
#include "Scene/ScriptVars.h"

#include <chrono>

namespace ke::scene {

namespace {

// Callback names in slot order.
constexpr const char* kSlotNames[Script::kSlotCount] = {
  "Attach", "Detach", "Start", "FixedUpdate", "Update", "LateUpdate", "OnActivate", "OnDeactivate",
  "EditorAttach", "EditorDetach", "EditorStart", "EditorFixedUpdate", "EditorUpdate", "EditorLateUpdate",
  "EditorOnActivate", "EditorOnDeactivate"};

// The order in which a compile looks the callbacks up.
constexpr Script::Slot kLookupOrder[] = {
  Script::kStart, Script::kFixedUpdate, Script::kUpdate, Script::kLateUpdate, Script::kAttach, Script::kDetach,
  Script::kOnActivate, Script::kOnDeactivate, Script::kEditorStart, Script::kEditorFixedUpdate,
  Script::kEditorUpdate, Script::kEditorLateUpdate, Script::kEditorAttach, Script::kEditorDetach,
  Script::kEditorOnActivate, Script::kEditorOnDeactivate};

// Starts counting when it is constructed; the steady clock keeps a change of the system time from
// distorting the compile, attach and start times.
class Stopwatch
{
public:
  double Seconds() const
  {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - mStart).count();
  }

private:
  std::chrono::steady_clock::time_point mStart = std::chrono::steady_clock::now();
};

// A slow callback logs the guard's anomaly at most once every 5 s per operation.
struct CallbackGuard
{
  // The throttle comes from a static in the calling method, so all scripts share one report
  // interval per operation, while the guard itself lives for a single call.
  CallbackGuard(ScopeTimeGuard::Throttle& throttle, const char* info)
  {
    guard.start = ScopeTimeGuard::Now();
    guard.maxTime = 0.5;
    guard.initialReportInterval = 5.0;
    guard.backoffFactor = 1.0;
    guard.throttle = &throttle;
    guard.info = info;
  }
  ScopeTimeGuard guard;
};

// Instance field access runs protected: the instance may be a userdata whose
// metamethods raise.
int SetFieldFn(lua_State* L)
{
  // The stack holds instance, key and value; settable takes the top two as key and value.
  lua_settable(L, 1);
  return 0;
}

int GetFieldFn(lua_State* L)
{
  lua_gettable(L, 1);
  return 1;
}

// Pushes instance[name] (nil when the lookup raises).
void PushField(lua_State* L, const lb::Object& instance, const char* name)
{
  // A failed call leaves its error message on the stack, which is swapped for nil, so the stack
  // grows by exactly one value either way and callers can pop one without checking.
  lua_pushcfunction(L, &GetFieldFn);
  instance.Push(L);
  lua_pushstring(L, name);
  if (lb::PCall(L, 2, 1, 0) != LUA_OK) {
    lua_pop(L, 1);
    lua_pushnil(L);
  }
}

// instance[name] = the value on top (popped).
void SetFieldTop(lua_State* L, const lb::Object& instance, const char* name)
{
  // The value's index is taken before the function, instance and name are pushed over it. The call
  // consumes a copy, so the last pop removes the original; a failed call has its message popped
  // first, and the stack ends one lower in both cases.
  const int value = lua_gettop(L);
  lua_pushcfunction(L, &SetFieldFn);
  instance.Push(L);
  lua_pushstring(L, name);
  lua_pushvalue(L, value);
  if (lb::PCall(L, 3, 0, 0) != LUA_OK) lua_pop(L, 1);
  lua_pop(L, 1);
}

bool IsInstanceType(int type)
{
  return type == LUA_TTABLE || type == LUA_TUSERDATA;
}

// Null tells RefreshVars that nothing is stored with the file, and the declared values then serve
// as the base.
std::shared_ptr<VarTable> StoredDefaults(const std::shared_ptr<Asset>& asset)
{
  if (!asset) return nullptr;
  return AsVarTable(asset->mSidecar.mMetadata);
}

} // namespace

bool ProfileScriptsUpdate = false;

Script::Script()
{
  mLuaFile.mType = KETYPE_LuaFile;
}

Script::~Script()
{
  // Called here, while the object is still a Script, so that a virtual call made from it reaches
  // this class's overrides; from the base destructor it would not. The Lua references are released
  // afterwards.
  DestroyBase();
  ClearInstance();
}

void Script::OnDestroy()
{
  Component::OnDestroy();
  ClearInstance();
}

bool Script::HasOpenLua() const
{
  return mScene && mScene->GetLuaState() && mScene->GetLuaState()->IsOpen();
}

// Both halves are needed: mCompiled stays true when the Lua state closes, and an open state says
// nothing about whether the file compiled.
bool Script::IsReady() const
{
  return mCompiled && HasOpenLua();
}

// --- The file --------------------------------------------------------------------------

std::shared_ptr<Asset> Script::GetLuaFileAsset() const
{
  // Logically a read, but the lookup fills the link's cached asset, the name and the path the
  // first time it succeeds, hence the cast.
  Script& self = const_cast<Script&>(*this);
  const bool serverSide = mScene && mScene->IsServer();
  std::shared_ptr<Asset> asset = self.mLuaFile.Resolve(serverSide).mAsset;
  if (!asset) return nullptr;
  if (self.mName.empty()) self.mName = asset->mName;
  if (self.mLuaFilePath.empty() && mScene) {
    const std::string& folder = mScene->GetPlexaFolderText();
    const std::string& file = asset->mFilePath;
    // The separator check keeps a sibling folder from matching by prefix. With folder "/w/game",
    // the file "/w/game/ai/a.lua" has '/' at index 7 and becomes "ai/a.lua"; "/w/game2/a.lua" has
    // '2' there and takes the asset's own relative path instead.
    if (!folder.empty() && file.compare(0, folder.size(), folder) == 0 &&
        (file.size() == folder.size() || file[folder.size()] == '/')) {
      self.mLuaFilePath = file.size() == folder.size() ? std::string() : file.substr(folder.size() + 1);
    } else {
      self.mLuaFilePath = asset->mRelPath;
    }
  }
  return asset;
}

void Script::ResolveLuaFile()
{
  // GetLuaFileAsset fills the path and name only when they are empty, so the old ones must go
  // first. Clearing mStarted holds back the update callbacks until Start runs again; the compiled
  // instance is left as it is, and Compile will not run the file again before ClearInstance.
  mLuaFilePath.clear();
  mName.clear();
  GetLuaFileAsset();
  mStarted = false;
}

const std::string& Script::GetLuaFilePath()
{
  if (mLuaFilePath.empty()) ResolveLuaFile();
  return mLuaFilePath;
}

void Script::SetLuaFile(const AssetLink& link)
{
  mLuaFile = link;
  ResolveLuaFile();
}

void Script::SetLuaFileAsset(const std::shared_ptr<Asset>& asset)
{
  // The cached pointer is dropped and only the id is stored, so the asset in use is the one the
  // link resolves to, not necessarily the object passed in.
  mLuaFile.mAsset.reset();
  mLuaFile.mId = asset ? asset->mId : Guid();
  mLuaFile.mType = KETYPE_LuaFile;
  ResolveLuaFile();
}

bool Script::IsLuaFileMissing() const
{
  // An empty id means that no file was chosen, which does not count as missing.
  return !mLuaFile.mId.IsEmpty() && !GetLuaFileAsset();
}

// --- Compilation -----------------------------------------------------------------------

bool Script::Compile()
{
  if (mDestroyed || !mObject || mObject->mDestroyed || !HasOpenLua()) return false;
  // True here means that a compile was begun, not that it succeeded. After a failure the flag
  // stays set, so a broken file is not run again on each call; ClearInstance allows the next
  // attempt.
  if (mCompileStarted) return true;
  Stopwatch watch;
  LuaState* lua = mScene->GetLuaState();
  lua_State* L = lua->GetL();
  mInstance.Reset();
  // Set before the file runs, so that top-level script code leading back into Compile returns
  // above instead of running the file a second time.
  mCompileStarted = true;

  bool ok = false;
  std::shared_ptr<Asset> asset = GetLuaFileAsset();
  if (asset && asset->LoadTextContent()) {
    const std::shared_ptr<LuaScriptFile> file = MakeAssetScriptFile(asset);
    lb::Object result;
    std::string error;
    const bool ran = lua->DoFileAsset(file.get(), result, mLuaFilePath, &error);
    if (IsInstanceType(result.Type())) mInstance = std::move(result);
    ok = ran && mInstance.Valid();
    if (!ok) {
      std::string missing = "Script '" + mLuaFilePath +
                            "' did not return a table instance. A script file must return its 'self' table.";
      // The scene gets the loader's own error when there is one. The general text stands in when
      // the file ran without an error but returned, say, nothing or a number.
      if (error.empty()) error = missing;
      lua->ReportError(std::move(missing));
    }
    // The scene keeps the file's standing failure for the side to show; a good compile
    // of the same file ends it.
    mScene->NoteScriptCompile(mLuaFilePath, ok ? std::string() : error);
  } else if (!mLuaFile.mId.IsEmpty()) {
    // Also reached when the asset was found but its text did not load. A component with no file
    // chosen stays silent.
    KE_LOG_ERROR("Script::Compile() could not resolve LuaFile asset {}", mLuaFile.mId.ToString());
  }

  lb::StackGuard guard(L);
  luaL_checkstack(L, 8, "not enough space left on Lua stack to push valuees");
  // After a failure an empty table stands in, so the field writes and callback lookups below still
  // have a target. mCompiled stays false and keeps the lifecycle methods from running it.
  if (!mInstance.Valid()) {
    mCompiled = false;
    lua_newtable(L);
    mInstance = lb::Object(L, -1);
    lua_pop(L, 1);
  } else {
    mCompiled = true;
  }

  // Each value is stored under a short and a long name. The file's top-level code has already run
  // by now, so scripts can count on these fields in their callbacks but not while the file loads.
  for (const char* field : {"obj", "object"}) {
    if (mObject && mObject->mSelf) lb::Push(L, mObject->mSelf);
    else lua_pushnil(L);
    SetFieldTop(L, mInstance, field);
  }
  for (const char* field : {"com", "component"}) {
    PushToLua(L);
    SetFieldTop(L, mInstance, field);
  }
  const bool onServer = mScene->IsServer();
  lua_pushboolean(L, onServer);
  SetFieldTop(L, mInstance, "onServer");
  lua_pushboolean(L, !onServer);
  SetFieldTop(L, mInstance, "onClient");

  // Call reads these slots and not the instance's fields, which saves a protected lookup per
  // callback and frame. An absent callback becomes an invalid object that Call skips.
  for (Slot slot : kLookupOrder) {
    PushField(L, mInstance, kSlotNames[slot]);
    mCallbacks[slot] = lua_isnil(L, -1) ? lb::Object() : lb::Object(L, -1);
    lua_pop(L, 1);
  }
  // A fresh instance has seen no callback yet, so it must be attached, activated and started from
  // the beginning.
  mStarted = mActivated = mDeactivated = mAttached = false;
  // Written after the file ran, so a field named "RPC" that the script set itself is replaced.
  PushRpcFunction(L);
  SetFieldTop(L, mInstance, "RPC");

  if (ok) {
    // The order matters: the declared values are read while the instance still holds what the file
    // set. RefreshVars then overwrites those fields with the effective values, and reading
    // afterwards would take overrides for defaults.
    mDeclaredVars = ReadDeclaredVars();
    RefreshVars();
  }
  mCompileTime = watch.Seconds();
  return ok;
}

void Script::ClearInstance()
{
  // Clearing mCompileStarted is what lets Compile run the file again. No Detach callback is called
  // here, and the variable tables stay, so overrides survive a recompile.
  mCompileStarted = mCompiled = mStarted = mAttached = false;
  mInstance.Reset();
  for (lb::Object& slot : mCallbacks) slot.Reset();
}

// --- Lifecycle -------------------------------------------------------------------------

void Script::Call(Slot slot, const double* dt)
{
  const lb::Object& fn = mCallbacks[slot];
  if (!fn.Valid() || !HasOpenLua()) return;
  lb::ProtectedFunction& safe = mScene->GetLuaState()->GetCallSafely();
  if (!safe.Valid()) return;
  // A callback that destroys its component clears mScene; the scene outlives the call.
  Scene* const scene = mScene;
  lua_State* L = scene->GetLuaState()->GetL();
  TakeHandledError(L); // an error of an earlier call is not this one's
  // Both are on the Lua stack once pushed, so a callback that destroys this component
  // (and so releases the references) cannot pull them away under the call.
  if (dt) safe(fn, mInstance, *dt);
  else safe(fn, mInstance);
  // A callback that raised was said in the log alone, once, and the side went on as if
  // it ran: it is said as the failure of the file that raised, as a compile error is. A
  // synced component's callback on a client may run another file's code (a client file's
  // function set on the instance, or one it calls): named by the component's file, the
  // client's raise read as the server script's.
  std::string raised = TakeHandledError(L);
  if (raised.empty()) return;
  // The file to blame is sought in three places: the error text, then the file that defined the
  // callback, then the component's own path. The second needs the slot's reference, which is gone
  // if the callback destroyed the component or cleared the instance.
  std::string file = ScriptFileOfError(raised);
  if (file.empty() && !mDestroyed && mCallbacks[slot].Valid()) {
    mCallbacks[slot].Push(L);
    file = ScriptFileOfFunction(L, -1);
    lua_pop(L, 1);
  }
  // Uses the scene saved before the call, because mScene may be null by now.
  scene->NoteScriptRaised(file.empty() ? mLuaFilePath : file, raised);
}

bool Script::Attach()
{
  if (mDestroyed || mAttached || !IsReady() || !mScene) return false;
  // Set before the callbacks, so a callback that leads back here does not attach twice.
  mAttached = true;
  Stopwatch watch;
  Call(kEditorAttach);
  if (!mDestroyed) Call(kAttach);
  mAttachTime = watch.Seconds();
  return true;
}

void Script::Detach()
{
  if (mDestroyed || !mAttached) return;
  static ScopeTimeGuard::Throttle throttle;
  CallbackGuard guard(throttle, "Script::Detach");
  // The flags drop before the readiness check, so a script whose Lua state has closed still ends
  // up detached, just without callbacks. A nested Detach from a callback returns at the top.
  mAttached = false;
  mStarted = false;
  if (!IsReady()) return;
  Call(kEditorDetach);
  if (!mDestroyed) Call(kDetach);
}

void Script::Start()
{
  // A script on an inactive object stays unstarted; TryStart gets it going once the object is
  // active.
  if (mDestroyed || mStarted || !IsActiveInHierarchy() || !IsReady()) return;
  static ScopeTimeGuard::Throttle throttle;
  CallbackGuard guard(throttle, "Script::Start");
  Stopwatch watch;
  // Start runs once per attach. One that raises still counts as started, since Call takes the
  // error and returns normally, and the updates follow.
  mStarted = true;
  Call(kEditorStart);
  if (!mDestroyed) Call(kStart);
  mStartTime = watch.Seconds();
}

void Script::FixedUpdate()
{
  if (!mStarted || !mCompiled || !HasOpenLua() || !IsActiveInHierarchy()) return;
  static ScopeTimeGuard::Throttle throttle;
  CallbackGuard guard(throttle, "Script::FixedUpdate");
  const double started = ProfileScriptsUpdate ? guard.guard.start : 0.0;
  const double dt = Time::Get().mFixedDeltaTime;
  Call(kEditorFixedUpdate, &dt);
  if (mDestroyed) return;
  {
    // The scope covers the game's callback alone; the editor's callback has to stay outside it.
    // The same split holds in Update and LateUpdate.
    GameCallbackScope game;
    Call(kFixedUpdate, &dt);
  }
  if (mDestroyed) return;
  if (ProfileScriptsUpdate) mFixedUpdateTime += ScopeTimeGuard::Now() - started;
  // The network window advances after Update only (see AdvanceNetWindow).
}

void Script::Update()
{
  if (!mStarted || !mCompiled || !HasOpenLua() || !IsActiveInHierarchy()) return;
  static ScopeTimeGuard::Throttle throttle;
  CallbackGuard guard(throttle, "Script::Update");
  const double started = ProfileScriptsUpdate ? guard.guard.start : 0.0;
  const double dt = Time::Get().mDeltaTime;
  Call(kEditorUpdate, &dt);
  if (mDestroyed) return;
  {
    GameCallbackScope game;
    Call(kUpdate, &dt);
  }
  if (mDestroyed) return;
  if (ProfileScriptsUpdate) mUpdateTime += ScopeTimeGuard::Now() - started;
  AdvanceNetWindow();
}

void Script::LateUpdate()
{
  if (!mStarted || !mCompiled || !HasOpenLua() || !IsActiveInHierarchy()) return;
  static ScopeTimeGuard::Throttle throttle;
  CallbackGuard guard(throttle, "Script::LateUpdate");
  const double started = ProfileScriptsUpdate ? guard.guard.start : 0.0;
  const double dt = Time::Get().mDeltaTime;
  Call(kEditorLateUpdate, &dt);
  if (mDestroyed) return;
  {
    GameCallbackScope game;
    Call(kLateUpdate, &dt);
  }
  if (mDestroyed) return;
  if (ProfileScriptsUpdate) mLateUpdateTime += ScopeTimeGuard::Now() - started;
}

void Script::OnActivate()
{
  // An activation reaches the script only after Attach, so no callback sees an instance that has
  // not been attached.
  if (mDestroyed || !mAttached || !IsReady()) return;
  static ScopeTimeGuard::Throttle throttle;
  CallbackGuard guard(throttle, "Script::OnActivate");
  Call(kEditorOnActivate);
  if (!mDestroyed) Call(kOnActivate);
}

void Script::OnDeactivate()
{
  if (mDestroyed || !mAttached || !IsReady()) return;
  static ScopeTimeGuard::Throttle throttle;
  CallbackGuard guard(throttle, "Script::OnDeactivate");
  Call(kEditorOnDeactivate);
  if (!mDestroyed) Call(kOnDeactivate);
}

// Call this after Attach: the flags flip even when OnActivate returns early for an unattached
// script, and that activation is not announced again.
void Script::UpdateActivation()
{
  if (mDestroyed || !mCompiled || !HasOpenLua() || !mObject || !mScene) return;
  // Only changes are announced. An object inactive from the start has both flags false and gets no
  // OnDeactivate. Once active it gets OnActivate, then OnDeactivate when it goes inactive, and
  // nothing more while it stays so.
  const bool active = IsActiveInHierarchy();
  if (active && !mActivated) {
    mActivated = true;
    mDeactivated = false;
    OnActivate();
  } else if (!active && mActivated && !mDeactivated) {
    mActivated = false;
    mDeactivated = true;
    OnDeactivate();
  }
}

void Script::TryAttach()
{
  if (!mAttached && !mDestroyed && IsReady()) Attach();
}

void Script::TryStart()
{
  if (!mStarted && IsActiveInHierarchy() && IsReady()) Start();
}

// --- Statistics ------------------------------------------------------------------------

void Script::AdvanceNetWindow()
{
  // Once per frame: advancing after the fixed steps too shortened the window and made
  // the network flow read low.
  mNetWindowTime += Time::Get().mRealDeltaTime;
  if (mNetWindowTime < 1.0) return;
  // The remainder is carried over, so windows average one second: 0.98 plus a frame of 0.03 gives
  // 1.01, which closes the window and starts the next at 0.01.
  mNetWindowTime -= 1.0;
  mLastNetOutBytes = mNetOutBytes;
  mLastNetOutCount = mNetOutCount;
  mLastNetInBytes = mNetInBytes;
  mLastNetInCount = mNetInCount;
  mNetOutBytes = mNetOutCount = mNetInBytes = mNetInCount = 0;
}

void Script::AddNetIn(uint64_t bytes)
{
  mNetInBytes += bytes;
  ++mNetInCount;
}

void Script::AccumulateNetStats(uint64_t& inBytes, uint64_t& inCount, uint64_t& outBytes, uint64_t& outCount) const
{
  // Adds to the caller's totals, so several scripts can be summed. The figures are those of the
  // last completed window; the running one would read low.
  inBytes += mLastNetInBytes;
  inCount += mLastNetInCount;
  outBytes += mLastNetOutBytes;
  outCount += mLastNetOutCount;
}

void Script::AccumulateUpdateTime(double& total) const
{
  // The fixed-step time is not part of this sum and has to be read from mFixedUpdateTime.
  total += mUpdateTime + mLateUpdateTime;
}

double Script::AccumulateUpdateTime() const
{
  return mUpdateTime + mLateUpdateTime;
}

void Script::ResetFrameStats()
{
  mFixedUpdateTime = mUpdateTime = mLateUpdateTime = 0.0;
  // The finished frame's RPC time moves over before the counter restarts, so readers have a whole
  // frame's value.
  mRpcTimeLastFrame = mRpcTimeThisFrame;
  mRpcTimeThisFrame = 0.0;
}

// --- Records ---------------------------------------------------------------------------

void Script::XSer(XNode& node)
{
  Component::XSer(node);
  mLuaFile.XSer(node);
  if (node.loading) ResolveLuaFile();
  if (node.loading) {
    // A node without this child leaves the current setting alone, as with the priority.
    if (XNode* sync = node.FindChild("Sync")) mSyncToClients = XNode::GetBool(sync->value);
    if (XNode* priority = node.FindChild("Priority")) mPriority = static_cast<int32_t>(XNode::GetInt(priority->value));
  } else {
    XNode::SetBool(node.AddChild("Sync").value, mSyncToClients);
    XNode::SetInt(node.AddChild("Priority").value, mPriority);
  }
  if (!mOverrides) mOverrides = std::make_shared<VarTable>();
  if (!node.loading) {
    mOverrides->XSer(node.AddChild("ScriptOverrides"));
    return;
  }
  // The table may still hold overrides from before this load, which must not mix with those of the
  // node.
  mOverrides->Clear();
  if (XNode* overrides = node.FindChild("ScriptOverrides")) {
    // Reading or writing is chosen by each node's own flag, so the child must be marked as well.
    overrides->loading = true;
    mOverrides->XSer(*overrides);
  } else {
    mOverrides->XSer(node); // older files keep the table's nodes under the component
  }
  // The merged values are stale now. Until RefreshVars builds new ones, pushing variables and
  // setting overrides by path do nothing.
  mEffectiveVars.reset();
}

void Script::XSave(XFile& file) const
{
  // The order of the fields must match XLoad, which has no names to go by. A missing override
  // table is written as an empty one, since the reader expects a table there.
  file.SaveTypeVer(kType, kVersion);
  Component::XSave(file);
  mLuaFile.Save(file);
  file.WriteU8(mSyncToClients ? 1 : 0);
  file.Write(mPriority);
  if (mOverrides) mOverrides->XSave(file);
  else VarTable().XSave(file);
}

void Script::XLoad(XFile& file)
{
  const uint16_t version = file.LoadTypeVer(kType, kVersion);
  mEffectiveVars.reset();
  mOverrides.reset();
  mDeclaredVars.reset();
  Component::XLoad(file);
  mLuaFile.Load(file);
  // The two strings must be consumed, or every later field would be read from the wrong place. A
  // version 1 record has the strings and no overrides, version 3 has both, and version 4 has the
  // overrides alone.
  if (version <= 3) {
    std::string ignored;
    file.ReadString(ignored);
    file.ReadString(ignored);
  }
  mSyncToClients = file.ReadU8() != 0;
  file.Read(mPriority);
  if (version >= 2) {
    auto overrides = std::make_shared<VarTable>();
    overrides->XLoad(file);
    mOverrides = std::move(overrides);
  }
  ResolveLuaFile();
}

void Script::CollectAssetIds(AssetIdSet& ids) const
{
  // Added even when the asset does not resolve, so a file that is not there yet is still listed as
  // needed.
  ids.insert(mLuaFile.mId);
  if (std::shared_ptr<Asset> asset = GetLuaFileAsset()) {
    KEAssetLinkSet links;
    asset->CollectReferencedAssetIds(links);
    for (const AssetLink& link : links) ids.insert(link.mId);
  }
  // The overrides are searched as well as the effective values, because the latter are null until
  // the first RefreshVars after a load.
  std::set<Guid> found;
  if (mOverrides) mOverrides->CollectAssetIds(found);
  if (mEffectiveVars) mEffectiveVars->CollectAssetIds(found);
  ids.insert(found.begin(), found.end());
}

uint64_t Script::GetMemoryFootprint() const
{
  // Memory that the instance uses inside Lua is not counted.
  uint64_t total = sizeof(Script);
  for (const auto* t : {&mEffectiveVars, &mOverrides, &mDeclaredVars})
    if (*t) total += (*t)->GetMemoryFootprint();
  return total;
}

// --- Variables -------------------------------------------------------------------------

std::shared_ptr<VarTable> Script::ReadDeclaredVars() const
{
  // Returned empty rather than null when nothing is declared, so callers can use it unchecked.
  auto out = std::make_shared<VarTable>();
  if (!mCompiled || !HasOpenLua() || !mInstance.Valid()) return out;
  lua_State* L = mScene->GetLuaState()->GetL();
  lb::StackGuard guard(L);
  luaL_checkstack(L, 8, "not enough space left on Lua stack to push valuees");
  PushField(L, mInstance, "_serialize");
  // Without a "_serialize" list nothing is declared, tooltips included.
  if (lua_type(L, -1) != LUA_TTABLE && lua_type(L, -1) != LUA_TUSERDATA) return out;
  PushSequence(L, -1);
  const int serialize = lua_gettop(L);
  if (lua_type(L, serialize) == LUA_TTABLE) {
    const lua_Unsigned n = lua_rawlen(L, serialize);
    for (lua_Unsigned i = 1; i <= n; ++i) {
      lua_rawgeti(L, serialize, static_cast<lua_Integer>(i));
      // The type is tested first because lua_tostring would also accept numbers. With _serialize =
      // {"speed", 5, "foo"}, speed = 3 and foo unset, the 5 is skipped, foo is nil and dropped,
      // and only speed is declared.
      if (lua_type(L, -1) == LUA_TSTRING) {
        const std::string name = lua_tostring(L, -1);
        PushField(L, mInstance, name.c_str());
        AnyVar v;
        if (!lua_isnil(L, -1) && v.FromLuaTyped(lb::Object(L, -1)) && v.HasValue()) {
          out->mVars[name] = std::make_shared<AnyVar>(std::move(v));
          out->mEditOrder.push_back(name);
        }
        lua_pop(L, 1);
      }
      lua_pop(L, 1);
    }
  }
  PushField(L, mInstance, "_tooltip");
  ReadStringPairs(L, -1, out->mTooltips);
  return out;
}

void Script::RefreshVars()
{
  if (!mDeclaredVars) return;
  // The declared values are the base unless the file has stored defaults, which replace them after
  // being conformed to the declared set. Overrides go on top. Working on clones keeps Conform from
  // altering the asset's metadata.
  std::shared_ptr<VarTable> base = mDeclaredVars->Clone();
  if (std::shared_ptr<VarTable> stored = StoredDefaults(GetLuaFileAsset())) {
    base = stored->Clone();
    base->Conform(mDeclaredVars);
  }
  mEffectiveVars = VarTable::Instantiate(base, mOverrides);
  if (mCompiled && HasOpenLua()) PushVarsToInstance();
}

void Script::PushVarsToInstance()
{
  // Fields outside the effective table are not touched. A null variable is written as nil, which
  // clears its field.
  if (!mEffectiveVars || !mCompiled || !HasOpenLua() || !mInstance.Valid()) return;
  lua_State* L = mScene->GetLuaState()->GetL();
  lb::StackGuard guard(L);
  for (const auto& [name, v] : mEffectiveVars->mVars) {
    luaL_checkstack(L, 6, "not enough space left on Lua stack to push valuees");
    if (v) v->PushToLua(L).Push(L);
    else lua_pushnil(L);
    SetFieldTop(L, mInstance, name.c_str());
  }
}

void Script::OnAssetSyncedIn(const Guid& id)
{
  if (!mEffectiveVars || !mCompiled || !mInstance.Valid() || !HasOpenLua()) return;
  lua_State* L = mScene->GetLuaState()->GetL();
  lb::StackGuard guard(L);
  for (const auto& [name, v] : mEffectiveVars->mVars) {
    if (!v) continue;
    std::set<Guid> ids;
    v->CollectAssetIds(ids);
    // Variables that do not refer to the asset are left alone; pushing them again would undo
    // values the script has set since.
    if (!ids.count(id)) continue;
    luaL_checkstack(L, 6, "not enough space left on Lua stack to push valuees");
    v->PushToLua(L).Push(L);
    SetFieldTop(L, mInstance, name.c_str());
  }
}

void Script::SetOverrideAtPath(const std::vector<std::string>& path)
{
  if (!mEffectiveVars || path.empty()) return;
  if (!mOverrides) mOverrides = std::make_shared<VarTable>();
  // The new override takes the value found at this path in mEffectiveVars, so a change must be
  // made there before this call.
  mOverrides->SetAtPath(path, *mEffectiveVars);
}

std::vector<std::string> Script::ResolveVarPath(lua_State* L, int index) const
{
  std::vector<std::string> out;
  if (!mEffectiveVars || !L || lua_type(L, index) != LUA_TTABLE) return {};
  // Pushing keys would shift a negative index, so it is made absolute first.
  index = lua_absindex(L, index);
  const lua_Unsigned n = lua_rawlen(L, index);
  std::shared_ptr<VarTable> level = mEffectiveVars;
  for (lua_Unsigned i = 1; i <= n; ++i) {
    lua_rawgeti(L, index, static_cast<lua_Integer>(i));
    const bool isString = lua_type(L, -1) == LUA_TSTRING;
    const std::string key = isString ? lua_tostring(L, -1) : std::string();
    lua_pop(L, 1);
    if (!isString) return {};
    VarPtr v = level->Find(key);
    if (!v) return {};
    out.push_back(key);
    // A list is overridden as a whole, so the path ends at it. For {"enemy", "drops", 2, "rate"}
    // with drops a list, the result is {"enemy", "drops"} and the remaining keys are not read.
    if (AsVarList(*v) || i == n) return out;
    level = AsVarTable(*v);
    if (!level) return {};
  }
  return {};
}

VarPtrOrNull FindVarAtPath(const std::shared_ptr<VarTable>& table, lua_State* L, int index)
{
  if (!table || !L || lua_type(L, index) != LUA_TTABLE) return nullptr;
  index = lua_absindex(L, index);
  const lua_Unsigned n = lua_rawlen(L, index);
  std::shared_ptr<VarTable> t = table;
  std::shared_ptr<VarList> l;
  VarPtr found;
  for (lua_Unsigned i = 1; i <= n; ++i) {
    lua_rawgeti(L, index, static_cast<lua_Integer>(i));
    // Without this reset a step that matches nothing would pass on the previous step's variable.
    found.reset();
    if (t && lua_type(L, -1) == LUA_TSTRING) {
      found = t->Find(lua_tostring(L, -1));
    } else if (l && lua_isinteger(L, -1)) {
      const lua_Integer k = lua_tointeger(L, -1);
      // The lower bound is tested before the cast, since a negative index would turn into a huge
      // unsigned number. Index 2 reads mItems[1].
      if (k >= 1 && static_cast<uint64_t>(k) <= l->mItems.size()) found = l->mItems[static_cast<size_t>(k - 1)];
    }
    lua_pop(L, 1);
    if (!found) return nullptr;
    // The value just found decides what the next key may be: a name for a table, an index for a
    // list. A plain value leaves both null, so a further key fails.
    t = AsVarTable(*found);
    l = AsVarList(*found);
  }
  return n > 0 ? found : nullptr;
}

void Script::UpdateSyncRegistration(int64_t clientId)
{
  if (mDestroyed || !mScene || !mScene->IsServer() || !mScene->GetLuaState()) return;
  LuaState* lua = mScene->GetLuaState();
  if (!mSyncToClients) {
    // Takes no client id: switching sync off withdraws the script as a whole, whichever client the
    // call was for.
    lua->SyncUnregisterScript(mUid);
    return;
  }
  if (!mObject) return;
  std::vector<Object::PathEntry> path = mObject->GetPathFromRoot();
  XFile overrides;
  if (mOverrides) mOverrides->XSave(overrides);
  else VarTable().XSave(overrides);
  // The object's path goes out before the registration that refers to it.
  mObject->SendSyncPath(clientId);
  lua->SyncRegisterScript(clientId, mUid, mLuaFile, path, overrides.data);
}

void Script::ApplySyncedVars(XFile& record)
{
  // An empty record keeps the current overrides rather than clearing them.
  if (record.Remaining() == 0) return;
  // Read aside and swapped in only when whole, so a bad record keeps what was there.
  auto overrides = std::make_shared<VarTable>();
  overrides->XLoad(record);
  // Only the overrides change here; the effective values and the instance follow at the next
  // RefreshVars.
  mOverrides = std::move(overrides);
}

} // namespace ke::scene
