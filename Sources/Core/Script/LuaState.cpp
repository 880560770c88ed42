// Opening and closing a side's Lua state, the collector modes and the callbacks.
#include "Core/Script/LuaState.h"

#include "Core/ConfigMapBasic.h"
#include "Core/ProgramSettings.h"
#include "Core/KEType.h"
#include "Core/Log/Log.h"
#include "Core/Script/LuaBindFunction.h"
#include "Core/Script/LuaScriptSource.h"
#include "Core/Script/ScriptProblem.h"
#include "Core/Script/LuaTypeHandlers.h"

#include <chrono>
#include <mutex>
#include <unordered_map>

namespace ke {

namespace {

constexpr const char* kRegistryKey = "ke.LuaState";

// The open states by their main thread. Scripts reach the registry through the debug
// library and could put any light userdata under "ke.LuaState"; FromLua answers only
// with a state that is really open on that Lua state.
std::mutex gOpenStatesMutex;
std::unordered_map<lua_State*, ke::LuaState*> gOpenStates;

lua_State* MainThreadOf(lua_State* L)
{
  lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_MAINTHREAD);
  lua_State* m = lua_tothread(L, -1);
  lua_pop(L, 1);
  return m ? m : L;
}

int PanicHandler(lua_State* L)
{
  const char* msg = lua_tostring(L, -1);
  LuaPanic(msg ? std::optional<std::string>(msg) : std::nullopt);
  return 0;
}

int GetTableProtected(lua_State* L)
{
  lua_gettable(L, 1);
  return 1;
}

// Replaces the table at -1 by table[key]. A table without metatable is read raw (the
// same answer, without a protected call); otherwise the lookup is protected, since an
// __index may raise. False (and the table popped) when it raised.
bool ReplaceByField(lua_State* L, const char* key)
{
  if (!lua_getmetatable(L, -1)) {
    lua_pushstring(L, key);
    lua_rawget(L, -2);
    lua_remove(L, -2);
    return true;
  }
  lua_pop(L, 1);
  lua_pushcfunction(L, &GetTableProtected);
  lua_insert(L, -2);
  lua_pushstring(L, key);
  if (lb::PCall(L, 2, 1, 0) == LUA_OK) return true;
  lua_pop(L, 1);
  return false;
}

// Every side's state runs scripts that come from elsewhere (the server's scripts on the
// client, downloads, the assistant bridge): of the debug library they keep only the
// traceback the error handler needs. setmetatable, getregistry, setupvalue and their kin
// would let a script disguise one class as another or reach the state's internals.
void RestrictDebugLibrary(lua_State* L)
{
  lua_createtable(L, 0, 1);
  if (lua_getglobal(L, "debug") == LUA_TTABLE) {
    lua_getfield(L, -1, "traceback");
    lua_setfield(L, -3, "traceback");
  }
  lua_pop(L, 1);
  lua_pushvalue(L, -1);
  lua_setglobal(L, "debug");
  lua_getfield(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
  if (lua_type(L, -1) == LUA_TTABLE) {
    lua_pushvalue(L, -2);
    lua_setfield(L, -2, "debug");
  }
  lua_pop(L, 2);
}

std::string WithSlash(const FilePath& p)
{
  return p.ToString() + "/";
}

} // namespace

void LuaPanic(const std::optional<std::string>& message)
{
  KE_LOG_ERROR("Lua is in a panic state and will now abort the application!");
  if (message) KE_LOG_ERROR("Error message: {}", *message);
}

LuaState::LuaState(bool perClientSync, const std::vector<int64_t>* clientIds)
  : mPerClientSync(perClientSync), mClientIds(clientIds)
{}

LuaState::~LuaState()
{
  CloseLua();
}

lua_State* LuaState::GetL() const noexcept
{
  return mState ? mState->L() : nullptr;
}

LuaState* LuaState::FromLua(lua_State* L)
{
  if (!L) return nullptr;
  lua_getfield(L, LUA_REGISTRYINDEX, kRegistryKey);
  void* p = lua_type(L, -1) == LUA_TLIGHTUSERDATA ? lua_touserdata(L, -1) : nullptr;
  lua_pop(L, 1);
  if (!p) return nullptr;
  std::lock_guard lock(gOpenStatesMutex);
  auto it = gOpenStates.find(MainThreadOf(L));
  return it != gOpenStates.end() && it->second == p ? it->second : nullptr;
}

void LuaState::SetScriptSource(std::shared_ptr<LuaScriptSource> source)
{
  mScriptSource = std::move(source);
  mDefaultSource = false;
}

LuaScriptSource& LuaState::Source()
{
  if (!mScriptSource) {
    mScriptSource = GetDefaultLuaScriptSource();
    if (!mScriptSource)
      mScriptSource = std::make_shared<DiskScriptSource>(std::vector<std::string>{mPlexaRootText, mSystemRootText});
    mDefaultSource = true;
  }
  return *mScriptSource;
}

bool LuaState::OpenLua(const FilePath& plexaRoot, const FilePath& systemRoot)
{
  KE_LOG_INFO("Open Lua");
  if (IsOpen()) {
    const std::string text = "Init Lua Error, Lua state already initialized!";
    OnAnyError(text);
    KE_LOG_ERROR("{}", text);
    return false;
  }
  mSystemScriptMode = true;
  mPlexaRoot = plexaRoot;
  mSystemRoot = systemRoot;
  mPlexaRootText = WithSlash(plexaRoot);
  mSystemRootText = WithSlash(systemRoot);
  if (mDefaultSource) mScriptSource.reset(); // made again for the new roots

  KETypeFillLuaHandlers(); // before any script value can reach a variant

  try {
    mState = std::make_unique<lb::State>(&PanicHandler);
  } catch (const std::exception& e) {
    KE_LOG_ERROR("LuaState::OpenLua: {}", e.what());
    return false;
  }
  lua_State* L = mState->L();
  lb::OpenLibraries(L, {lb::Lib::Base, lb::Lib::Coroutine, lb::Lib::String, lb::Lib::Math, lb::Lib::Table,
                        lb::Lib::Debug});
  lb::InstallTextOnlyLoad(L);
  lb::InstallCoroutineGuards(L);
  lb::InstallBudgetGuards(L);
  RestrictDebugLibrary(L);

  lua_pushlightuserdata(L, this);
  lua_setfield(L, LUA_REGISTRYINDEX, kRegistryKey);
  {
    std::lock_guard lock(gOpenStatesMutex);
    gOpenStates[L] = this;
  }

  ApplyGCMode();

  lb::PushFunction(L, [this](lua_State* caller, const std::string& path) { return DoFileOn(path, caller); });
  SetGlobalTop("dofile");
  // Offered to the system scripts until the file loaders go, with dofile's root and
  // containment rule.
  lb::PushFunction(L, [this](lua_State* caller, const std::string& path, const lb::Variadic& rest) {
    return LoadFileOn(caller, path, rest);
  });
  SetGlobalTop("loadfile");

  InstallGlobals();
  // From the start, so that a library function is the same value before and after a
  // budget is armed (what a script kept of it and what it reads later).
  lb::InstallLibraryCharges(L);
  PushTime(); // Time exists before any script runs
  return true;
}

bool LuaState::InitLua()
{
  DoFile("errorHandler.lua");
  lb::Object fn = Global("__callSafely");
  const bool isFunction = fn.Type() == LUA_TFUNCTION;
  mCallSafely = lb::ProtectedFunction(std::move(fn), lb::TracebackHandler(GetL()));
  if (!isFunction) {
    KE_LOG_ERROR("Lua __callSafely was not found.");
    return false;
  }
  return true;
}

void LuaState::RemoveFileLoaders()
{
  mSystemScriptMode = false;
  if (!IsOpen()) return;
  lua_State* L = GetL();
  for (const char* name : {"dofile", "require", "loadfile"}) {
    lua_pushnil(L);
    SetGlobalTop(name);
  }
}

void LuaState::CloseLua()
{
  if (!IsOpen()) return;
  SayWorldWritesDropped(true); // while the state is open
  // References first: they must be released while their state still exists.
  mOutsideLimits.reset(); // its hook and registry entry too
  mSpentFrames = 0;
  mHeldTime.Clear();
  mScriptsStoppedText.clear();
  mUnhandledErrors.clear();
  // The finalizers scripts set are the engine's tokens: closing runs none of the scripts'.
  lb::DropDeferredFinalizers(mState->L());
  mObjScriptCache.clear();
  mScriptFingerprints.clear();
  mCallSafely.Reset();
  {
    std::lock_guard lock(gOpenStatesMutex);
    gOpenStates.erase(mState->L());
  }
  mState.reset();
}

lb::SourceLimits* LuaState::OutsideLimits()
{
  if (!IsOpen()) return nullptr;
  if (!mOutsideLimits) {
    const McpLimits limits = GetMcpLimits();
    mOutsideLimits = std::make_unique<lb::SourceLimits>(GetL(), limits.maxInstructions, limits.maxMemoryBytes);
    // The world's warn is bounded with its Log (InstallGlobals); Lua's own warnings (a
    // finalizer's error in the collector, as many as the world makes objects) would write
    // to standard error past that bound, so a world's state has none.
    lua_setwarnf(GetL(), nullptr, nullptr);
    const ConfigMapBasic& settings = GlobalConfig::Get();
    // Not a way to switch the limits off: nonsense values give the defaults.
    const int64_t fallbackMs = kDefaultOutsideMaxCallMilliseconds * kWallClockScale;
    const int64_t ms = settings.Get<int64_t>(KE_SETTING(kOutsideMaxCallMillisecondsKey), fallbackMs);
    mOutsideLimits->SetWallBudget(static_cast<uint64_t>(ms > 0 ? ms : fallbackMs));
    const int64_t mb = settings.Get<int64_t>(KE_SETTING(kOutsideMaxHeapMBKey), kDefaultOutsideMaxHeapMB);
    const auto cap = static_cast<std::size_t>(mb > 0 && mb <= (int64_t(1) << 30) ? mb : kDefaultOutsideMaxHeapMB);
    mOutsideLimits->SetHeapCap(static_cast<std::size_t>(HeapBytes()) + cap * std::size_t(1024 * 1024));
    // The scripts' message handlers are not given a budget's error: its line is logged here.
    mOutsideLimits->SetCutListener([this](const std::string& line) {
      KE_LOG_ERROR("Lua error: {}", line);
      NoteUnhandledError(line);
    });
  }
  return mOutsideLimits.get();
}

void LuaState::LimitAllCodeAsOutside(uint64_t callInstructions, std::size_t heapCapBytes)
{
  lb::SourceLimits* limits = OutsideLimits();
  if (!limits) return;
  limits->SetAllCodeFromOutside(true);
  limits->SetCallBudget(callInstructions);
  limits->SetHeapCap(heapCapBytes);
}

void LuaState::SetFrameBudget(uint64_t instructions, uint64_t milliseconds)
{
  lb::SourceLimits* limits = OutsideLimits();
  if (!limits) return;
  limits->SetCallBudget(instructions);
  limits->SetWallBudget(milliseconds);
  limits->SetPerFrame(true);
}

void LuaState::RearmOutsideLimits()
{
  if (!IsOpen()) return;
  if (!mOutsideLimits) {
    RunFinalizers();
    return;
  }
  SayWorldWritesDropped(false); // a world that went quiet after a flood
  const int64_t now =
    std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  // A frame spent whole, several in a row: the state's scripts are stopped for good (until
  // the state is made again), the program runs on.
  if (mOutsideLimits->PerFrame() && !mOutsideLimits->Stopped()) {
    // The studio's own client (no world joined over the network) runs the user's own
    // scripts under the same budget: its notice names them so.
    const char* whose = mOutsideLimits->AllCodeFromOutside() && !ProgramSettings::ScriptsAreAWorlds()
                          ? "Your scripts"
                          : "The world's scripts";
    const bool spent = mOutsideLimits->FrameSpent();
    if (!spent) {
      mSpentFrames = 0;
    } else if (++mSpentFrames >= kStopAfterSpentFrames) {
      mScriptsStoppedText = std::string(whose) + " are stopped: they used up their time in " +
                            std::to_string(mSpentFrames) + " frames in a row";
    }
    // A world that keeps the client slow between quiet frames: its share of the last ten
    // clocks (10 s; the clock is scaled for the sanitizers). A frame counts the part of what
    // running its scripts took on this machine (a starved thread's wait too, a stop of the
    // process not) that their CPU time beyond a tenth of the clock makes up, a spent frame
    // at least the time its scripts held the thread (they may have waited; a stop or a
    // starved thread is not theirs), see lb::HeldTime::FrameHeldNs.
    const auto clockNs = static_cast<int64_t>(mOutsideLimits->FrameClockNs());
    const int64_t heldNs = lb::HeldTime::FrameHeldNs(mOutsideLimits->FrameTimesNow(), spent, clockNs);
    if (clockNs > 0) mHeldTime.SetWindow(clockNs * lb::HeldTime::kWindowClocks);
    if (mHeldTime.AddFrame(now, heldNs, heldNs > 0) && mScriptsStoppedText.empty())
      mScriptsStoppedText = std::string(whose) + " are stopped: they held the client for more than half of the last " +
                            std::to_string(mHeldTime.WindowNs() / 1'000'000'000) + " s";
    if (!mScriptsStoppedText.empty()) {
      KE_LOG_ERROR("LuaState::RearmOutsideLimits: {}", mScriptsStoppedText);
      mOutsideLimits->StopScripts(mScriptsStoppedText);
    }
  }
  // Lua's own memory error names no script: the line that does is given here, once a
  // second while the same code keeps meeting it.
  if (mOutsideLimits->MemoryExceeded()) {
    std::string line = mOutsideLimits->MemoryMessage();
    if (line != mLastMemoryLine || now - mLastMemoryLineNs >= 1'000'000'000) {
      KE_LOG_ERROR("LuaState::RearmOutsideLimits: {}", line);
      NoteUnhandledError(line);
      mLastMemoryLine = std::move(line);
      mLastMemoryLineNs = now;
    }
  }
  mOutsideLimits->Rearm();
  RunFinalizers();
}

void LuaState::StopScripts(std::string line)
{
  lb::SourceLimits* limits = OutsideLimits();
  if (!limits || line.empty()) return;
  mScriptsStoppedText = std::move(line);
  KE_LOG_ERROR("LuaState::StopScripts: {}", mScriptsStoppedText);
  limits->StopScripts(mScriptsStoppedText);
}

void LuaState::RunFinalizers()
{
  std::string error;
  bool world = false;
  lb::RunDeferredFinalizers(GetL(), &error, &world);
  if (error.empty()) return;
  // A world's finalizer's failure is the world's line, though logged after its call: logged
  // outside the scope it went past the world's bound once a frame.
  const lb::WorldCall scope(GetL(), world);
  KE_LOG_WARN("LuaState: a script's finalizer failed: {}", error.substr(0, 500));
}

// The program reads and writes globals raw: a script may give the global table a
// metatable (a strict mode that raises on unknown names), and an error raised outside
// a protected call would end the process.
lb::Object LuaState::Global(const char* name) const
{
  lua_State* L = GetL();
  if (!L) return {};
  lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
  lua_pushstring(L, name);
  lua_rawget(L, -2);
  lb::Object o(L, -1);
  lua_pop(L, 2);
  return o;
}

void LuaState::SetGlobalTop(const char* name)
{
  lua_State* L = GetL();
  lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
  lua_pushstring(L, name);
  lua_rotate(L, -3, -1); // globals, name, value
  lua_rawset(L, -3);
  lua_pop(L, 1);
}

// ---------------------------------------------------------------------------
// Collector

bool LuaState::ParseGCMode(const std::string& text, uint8_t& mode)
{
  if (text == "generational") {
    mode = kGCGenerational;
    return true;
  }
  if (text == "incremental") {
    mode = kGCIncremental;
    return true;
  }
  return false;
}

uint8_t LuaState::GCModeFromOption(const std::string& text, uint8_t defaultMode)
{
  uint8_t mode = defaultMode;
  if (ParseGCMode(text, mode)) return mode;
  KE_LOG_WARN("Unknown Lua GC mode '{}' (expected 'generational' or 'incremental'), using {}", text,
              GCModeName(defaultMode));
  return defaultMode;
}

const char* LuaState::GCModeName(uint8_t mode)
{
  return mode == kGCGenerational ? "generational" : "incremental";
}

void LuaState::SetGCMode(uint8_t mode)
{
  mGCMode = mode;
  if (IsOpen()) ApplyGCMode();
}

int64_t LuaState::HeapBytes() const
{
  lua_State* L = GetL();
  if (!L) return 0;
  return static_cast<int64_t>(lua_gc(L, LUA_GCCOUNT)) * 1024 + lua_gc(L, LUA_GCCOUNTB);
}

void LuaState::ApplyGCMode()
{
  lua_State* L = GetL();
  if (!L) return;
  if (mGCMode == kGCGenerational)
    lua_gc(L, LUA_GCGEN, 20, 100);
  else
    lua_gc(L, LUA_GCINC, 200, 100, 13);
  mGCBase = HeapBytes();
  KE_LOG_INFO("Lua GC mode: {} ({} KB heap)", GCModeName(mGCMode), mGCBase / 1024);
}

void LuaState::GCFullCycles()
{
  lua_State* L = GetL();
  if (!L) return;
  lua_gc(L, LUA_GCCOLLECT);
  lua_gc(L, LUA_GCCOLLECT);
}

void LuaState::GenerationalWork()
{
  lua_State* L = GetL();
  if (HeapBytes() > mGCBase + (mGCBase / 100) * 100) {
    lua_gc(L, LUA_GCCOLLECT);
    mGCBase = HeapBytes();
  } else {
    lua_gc(L, LUA_GCSTEP, 0);
  }
}

void LuaState::GCUpdate()
{
  lua_State* L = GetL();
  if (!L) return;
  if (mGCMode == kGCGenerational)
    GenerationalWork();
  else
    lua_gc(L, LUA_GCSTEP, 0);
}

void LuaState::CheckGCGrowth(int64_t limitBytes)
{
  if (!IsOpen() || mGCMode != kGCGenerational) return;
  const int64_t growth = HeapBytes() - mGCLastCheck;
  if (growth >= 0 && growth < limitBytes) return;
  GenerationalWork();
  mGCLastCheck = HeapBytes();
}

// ---------------------------------------------------------------------------
// Callbacks

lb::Object LuaState::Field(const lb::Object& table, const char* key)
{
  lua_State* L = table.State();
  if (!L) return {};
  lb::StackGuard guard(L);
  luaL_checkstack(L, 4, "not enough space left on Lua stack to push valuees");
  table.Push(L);
  if (!ReplaceByField(L, key)) return {};
  return lb::Object(L, -1);
}

bool LuaState::PushCallback(const char* name) const
{
  lua_State* L = GetL();
  if (!L) return false;
  luaL_checkstack(L, 4, "not enough space left on Lua stack to push valuees");
  const int top = lua_gettop(L);
  lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
  lua_pushliteral(L, "Callbacks");
  lua_rawget(L, -2);
  lua_remove(L, -2);
  if (lua_type(L, -1) != LUA_TTABLE || !ReplaceByField(L, name) || lua_type(L, -1) != LUA_TFUNCTION) {
    lua_settop(L, top);
    return false;
  }
  return true;
}

lb::Object LuaState::CallbackFunction(const char* name) const
{
  if (!PushCallback(name)) return {};
  lua_State* L = GetL();
  lb::Object fn(L, -1);
  lua_pop(L, 1);
  return fn;
}

bool LuaState::HasCallback(const std::string& name) const
{
  if (!PushCallback(name.c_str())) return false;
  lua_pop(GetL(), 1);
  return true;
}

// The per-frame calls stay on the stack: handler, __callSafely, the callback, its
// arguments; no registry references made and dropped, results discarded.
bool LuaState::BeginCallback(const char* name, int& top) const
{
  lua_State* L = GetL();
  if (!L) return false;
  top = lua_gettop(L);
  luaL_checkstack(L, 6, "not enough space left on Lua stack to push valuees");
  mCallSafely.Handler().Push(L);
  mCallSafely.Target().Push(L);
  if (!PushCallback(name)) {
    lua_settop(L, top);
    return false;
  }
  return true;
}

void LuaState::EndCallback(int top, int nargs) const
{
  lua_State* L = GetL();
  const bool handler = mCallSafely.Handler().Valid();
  if (!handler) lua_remove(L, top + 1);
  // A call skipped while the frame's budget is spent waits, as one that raised is handled.
  lb::PCall(L, nargs + 1, 0, handler ? top + 1 : 0);
  lua_settop(L, top);
}

void LuaState::CallbackUpdate(double dt)
{
  int top = 0;
  if (!BeginCallback("update", top)) return;
  lua_pushnumber(GetL(), dt);
  EndCallback(top, 1);
}

void LuaState::CallbackUpdate(double dt, std::string& raisedFile, std::string& raisedError)
{
  raisedFile.clear();
  raisedError.clear();
  int top = 0;
  if (!BeginCallback("update", top)) return;
  lua_State* L = GetL();
  // Read before the call: the callback may replace itself while it runs.
  std::string file = ScriptFileOfFunction(L, -1);
  TakeHandledError(L); // an error of an earlier call is not this one's
  lua_pushnumber(L, dt);
  EndCallback(top, 1);
  raisedError = TakeHandledError(L);
  if (!raisedError.empty()) raisedFile = std::move(file);
}

void LuaState::CallbackOnUniversalLink(const std::string& link)
{
  int top = 0;
  if (!BeginCallback("onUniversalLink", top)) return;
  lua_pushlstring(GetL(), link.data(), link.size());
  EndCallback(top, 1);
}

void LuaState::CallbackOnClose()
{
  int top = 0;
  if (!BeginCallback("onClose", top)) {
    KE_LOG_INFO("LuaState::CallbackOnClose - callback not found!");
    return;
  }
  KE_LOG_INFO("LuaState::CallbackOnClose - calling the callback now");
  if (mOutsideLimits) mOutsideLimits->Rearm(); // a frame's budget of its own
  EndCallback(top, 0);
}

} // namespace ke
