// ke::LuaState: the one Lua state of a side (client or server). Every script of the
// side runs in it. It opens and closes the Lua state, drives the collector in one of
// two modes, calls the per-frame and close callbacks through the error handler
// script's safe-call function, loads and runs script files and source text, and keeps
// the program's side of error reporting and error sessions.
//
// Used by the sides, scene scripts, UI windows and the assistant bridge; depends on
// the binding layer (LuaBind*.h), file paths and the logger. Script files are read
// through a LuaScriptSource (the asset database, or plain files from disk).
//
// Frame thread only: nothing here is locked.
//
// Files: LuaState.cpp (open/close, collector, callbacks), LuaStateErrors.cpp (errors,
// sessions, assistant runs, LuaToString), LuaStateScripts.cpp (loading and running),
// LuaStateGlobals.cpp (the replaced and added globals), LuaStateTime.cpp (the `Time`
// table), LuaStateSync.cpp (the per-frame script sync records).
#pragma once

#include "Core/File/FilePath.h"
#include "Core/Guid.h"
#include "Core/Script/LuaBindState.h"
#include "Core/Script/LuaSandbox.h"
#include "Core/Script/LuaWorldCall.h"
#include "Core/XFile.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ke {

class AssetLink;

class LuaScriptFile;
class LuaScriptSource;

// A piece of Lua code sent by a remote tool and what its run gave back. Callers keep
// their own records (with request and client ids) and derive from this one.
struct LuaRunRequest
{
  std::string code;
  std::vector<std::string> results;
  std::vector<std::string> errors;
  std::vector<std::string> prints;
};

// One error record of the error handler script (fields of errHandler.errors).
struct LuaErrorRecord
{
  std::string place;
  std::string message;
  std::string infoStr;
  std::string values;
  std::string stackTrace;
  double count = 1;
};

class LuaState
{
public:
  using RunResult = lb::ProtectedResult;

  LuaState(bool perClientSync, const std::vector<int64_t>* clientIds);
  ~LuaState();
  LuaState(const LuaState&) = delete;
  LuaState& operator=(const LuaState&) = delete;

  // --- Opening and closing -------------------------------------------------------
  // Creates the Lua state in system-script mode: the libraries (of debug only
  // debug.traceback), the registry entry "ke.LuaState", the collector mode, the state's
  // own dofile, the replaced `type`, LogErr, Log, OnLuaError, math.random/randomseed and
  // the `Time` table. False (and nothing changed) when already open.
  bool OpenLua(const FilePath& plexaRoot, const FilePath& systemRoot);
  // Runs "errorHandler.lua" and keeps its __callSafely.
  bool InitLua();
  // Leaves system-script mode; removes dofile, require and loadfile.
  void RemoveFileLoaders();
  void CloseLua();

  // The budget of code from outside the process (a client's upload, what a remote run
  // left behind) and of the state's calls, made on first use and closed with the state;
  // null while closed.
  lb::SourceLimits* OutsideLimits();
  lb::SourceLimits* GetOutsideLimits() const noexcept { return mOutsideLimits.get(); }
  // A fresh budget, once a frame; logs the memory cap's refusal of the frame before, stops
  // the scripts once a per-frame budget was spent kStopAfterSpentFrames frames in a row or
  // its frames' CPU time past a tenth of the clock held more than half of the last ten
  // seconds (lb::HeldTime), and calls the finalizers the collector queued (see
  // lb::InstallBudgetGuards).
  void RearmOutsideLimits();
  static constexpr int kStopAfterSpentFrames = 3;
  // What a world's scripts may write to each of three streams alone: the log (Log, LogErr,
  // OnLuaError's lines and what the program logs while their calls run), standard output
  // (print) and standard error (warn). Lines and bytes in one frame (a longer line is cut to
  // the frame's room) and a second over time, saved up for at most kWorldLogSavedSeconds (a
  // quiet world's burst): a stream at the bound takes about 14.3 MiB an hour. A stream that
  // lost lines says how many once the frame is over, at most every
  // kWorldLogDroppedEverySeconds, and at the state's close.
  static constexpr uint64_t kMaxWorldLogLinesPerFrame = 200;
  static constexpr uint64_t kMaxWorldLogBytesPerFrame = 16 * 1024;
  static constexpr uint64_t kMaxWorldLogLinesPerSecond = 60;
  static constexpr uint64_t kMaxWorldLogBytesPerSecond = 4 * 1024;
  static constexpr uint64_t kWorldLogSavedSeconds = 60;
  static constexpr uint64_t kWorldLogDroppedEverySeconds = 10;
  // The text one Log, LogErr, print or warn call joins, in every state (the program's own
  // too): the rest is cut before the text is made.
  static constexpr size_t kMaxScriptLineBytes = 4 * 1024 * 1024;
  // Crash reports a world's OnLuaError makes: per state, per run over every world, and the
  // bytes of each one's text.
  static constexpr uint64_t kMaxWorldReportsPerState = 5;
  static constexpr uint64_t kMaxWorldReportsPerRun = 20;
  static constexpr size_t kMaxWorldReportBytes = 16 * 1024;
  // Makes the outside budget one per frame: all the state's calls from one frame's rearm to
  // the next share instructions (0: no limit) and milliseconds of wall clock.
  void SetFrameBudget(uint64_t instructions, uint64_t milliseconds);
  // The line saying the scripts were stopped ("" while they run).
  const std::string& GetScriptsStoppedText() const noexcept { return mScriptsStoppedText; }
  // Stops the scripts with that line, as the outside budget stops them (a rebuilt state
  // keeps the stop of the one it replaces).
  void StopScripts(std::string line);
  // Holds every script of the state to the outside budget (a client, whose scripts all
  // come from its server): each outermost call may run callInstructions (0: no limit),
  // the whole Lua heap may not grow past heapCapBytes (0: no cap), and no script may switch
  // the collector off.
  void LimitAllCodeAsOutside(uint64_t callInstructions, std::size_t heapCapBytes);
  // The outside budget's wall clock per call of listed code, in ms, and the running total
  // of the heap above the state's heap when the budget was made, in MB (settings).
  static constexpr const char* kOutsideMaxCallMillisecondsKey = "Lua/OutsideMaxCallMilliseconds";
  static constexpr const char* kOutsideMaxHeapMBKey = "Lua/OutsideMaxHeapMB";
  static constexpr int64_t kDefaultOutsideMaxCallMilliseconds = 2000;
  // The wall clocks are a backstop for work the charges miss, set for an optimised build;
  // the sanitizers run the library's C code several times slower (a heap-hungry loop
  // that meets its memory cap in a tenth of a second takes two seconds there).
#if defined(__SANITIZE_ADDRESS__)
  static constexpr int64_t kWallClockScale = 8;
#else
  static constexpr int64_t kWallClockScale = 1;
#endif
  static constexpr int64_t kDefaultOutsideMaxHeapMB = 512;

  bool IsOpen() const noexcept { return mState != nullptr; }
  bool IsSystemScriptMode() const noexcept { return mSystemScriptMode; }
  lua_State* GetL() const noexcept;
  bool IsPerClientSync() const noexcept { return mPerClientSync; }
  const std::vector<int64_t>* GetClientIds() const noexcept { return mClientIds; }

  // The owner of L (registry entry "ke.LuaState"), null when L is null or has none.
  static LuaState* FromLua(lua_State* L);

  // Where script files come from; a state without one reads them from disk below its
  // two roots.
  void SetScriptSource(std::shared_ptr<LuaScriptSource> source);

  // --- Collector -----------------------------------------------------------------
  static constexpr uint8_t kGCIncremental = 0;
  static constexpr uint8_t kGCGenerational = 1;

  void SetGCMode(uint8_t mode);
  uint8_t GetGCMode() const noexcept { return mGCMode; }
  void ApplyGCMode();
  static uint8_t GCModeFromOption(const std::string& text, uint8_t defaultMode);
  static bool ParseGCMode(const std::string& text, uint8_t& mode);
  static const char* GCModeName(uint8_t mode);
  void GCFullCycles();
  // One incremental collection step (nothing when closed).
  void GCStep();
  void GCUpdate();
  void CheckGCGrowth(int64_t limitBytes);
  int64_t GetGCBase() const noexcept { return mGCBase; }
  int64_t GetGCLastCheck() const noexcept { return mGCLastCheck; }
  // The collector's heap size in bytes (0 when closed).
  int64_t HeapBytes() const;

  // --- Callbacks -----------------------------------------------------------------
  lb::ProtectedFunction& GetCallSafely() noexcept { return mCallSafely; }
  bool HasCallback(const std::string& name) const;
  void CallbackUpdate(double dt);
  // The same call, a raise given back with the file the callback was loaded from, so that
  // the side says it as a script failure (both left empty when it ran through).
  void CallbackUpdate(double dt, std::string& raisedFile, std::string& raisedError);
  void CallbackOnUniversalLink(const std::string& link);
  void CallbackOnClose();

  // --- Errors and sessions -------------------------------------------------------
  // Logs the text unchanged at warning level.
  static void OnAnyError(const std::string& message);
  // Hands the message to Callbacks.error or generateError; the caller's string is
  // empty afterwards.
  void ReportError(std::string&& message);
  // ReportError with a copy, then OnAnyError.
  void ReportAndLog(const std::string& message);

  bool ErrHandlerSetSession(uint64_t id);
  void ErrHandlerClearSession(uint64_t id);
  // Session 0's errors also end with the lines noted below.
  std::vector<std::string> ErrHandlerGetErrors(uint64_t id);
  // An error of the state's scripts that no message handler is given (a budget's cut, a
  // refused allocation): logged where it is found, kept here for the error answers, a
  // repeat counted, until session 0 is cleared or the state closes.
  void NoteUnhandledError(const std::string& line);
  std::vector<std::string> ErrHandlerGetPrints(uint64_t id);
  static std::string FormatErrorRecord(const LuaErrorRecord& record);
  // Runs a remote tool's code under a fresh error session, within the limits below.
  void RunLuaForMcp(LuaRunRequest& request);
  // The chunk name of a remote tool's code and of every chunk it loads.
  static constexpr const char* kRemoteChunkName = "=[mcp:run_lua]";
  // What a remote tool's run may use: Lua instructions, and heap growth in bytes. The
  // code's own call gets both; reading its results and session, and closing the
  // session, get the instruction budget again each. Going over ends the step with a Lua
  // error, and the run reports the limit among its errors.
  struct McpLimits
  {
    uint64_t maxInstructions = 0;
    std::size_t maxMemoryBytes = 0;
    uint64_t maxMilliseconds = 0; // wall clock per step
  };
  static constexpr const char* kMcpMaxInstructionsKey = "Lua/McpMaxInstructions";
  static constexpr const char* kMcpMaxMemoryMBKey = "Lua/McpMaxMemoryMB";
  static constexpr const char* kMcpMaxMillisecondsKey = "Lua/McpMaxMilliseconds";
  static constexpr int64_t kDefaultMcpMaxMilliseconds = 2000;
  static constexpr int64_t kDefaultMcpMaxInstructions = 50'000'000; // well under a second
  static constexpr int64_t kDefaultMcpMaxMemoryMB = 256;
  // The limits from the process-wide settings (the defaults when unset or not positive).
  static McpLimits GetMcpLimits();
  // The value as text through the script's tostring.
  std::string LuaToString(const lb::Object& value);
  // The number of the last assistant run's session (process-wide).
  static uint64_t LastSessionId() noexcept;

  // --- Loading and running -------------------------------------------------------
  RunResult DoFile(const std::string& path);
  RunResult RunScriptAsset(LuaScriptFile* asset, const std::string& chunkName);
  // Runs an object script and takes the table it returns. On failure the reported error
  // text is also left in `error` when given (the chunk's syntax or load error, a missing
  // asset, or no table returned).
  bool DoFileAsset(LuaScriptFile* asset, lb::Object& table, const std::string& chunkName,
                   std::string* error = nullptr);
  RunResult DoScript(std::string_view code);
  RunResult DoScript(std::string_view code, std::string& errorText);
  bool PrecompileObjScript(LuaScriptFile* asset);
  void PrecompileAllObjScripts();
  std::string ReadLuaScriptText(const std::string& relativeName);

  void RememberLoadedScript(LuaScriptFile* asset);
  bool IsScriptChanged(LuaScriptFile* asset);
  bool IsScriptLoaded(LuaScriptFile* asset) const;
  void ForgetLoadedScript(LuaScriptFile* asset);

  // 64-bit FNV-1a of the text (the fingerprint of a script).
  static uint64_t ScriptHash(std::string_view text) noexcept;

  // --- Time table ----------------------------------------------------------------
  // Refills the global `Time` from the frame clock (ke::Time), taking a script's
  // Time.timeScale into the clock first.
  void PushTime();
  // Takes Time.TimeScale (capital T) into the clock.
  void SyncTimeScale();

  // --- Script sync records ---------------------------------------------------------
  // (name, id) of each object on a component's path from the root down.
  using SyncPath = std::vector<std::pair<std::string, Guid>>;
  static constexpr uint32_t kSyncMarker = 0xC7C7C701u;
  static constexpr size_t kSyncHeaderSize = 12;

  // Client ids below 1 mean every client record.
  void SyncRegisterScript(int64_t clientId, const Guid& componentId, const AssetLink& scriptLink,
                          const SyncPath& entries, std::string_view valueBytes);
  void SyncRegisterVoxelData(int64_t clientId, const Guid& componentId, uint64_t value, const SyncPath& entries);
  void SyncUnregisterScript(const Guid& componentId);
  void SyncUnregisterVoxelData(const Guid& componentId);
  void SyncSceneReset();
  // Per-client sync only.
  void SyncObjectDestroyed(const Guid& objectId);
  // Per-client sync only; a filter of 0 means every client record.
  void SyncObjectPath(int64_t clientFilter, std::string_view bytes);
  void SyncSceneData(int64_t clientFilter, std::string_view bytes);
  void SyncParticles(int64_t clientFilter, std::string_view bytes);
  // The bytes appended over all buffers written, headers included.
  uint64_t SyncRPC(int64_t clientId, const Guid& targetId, const std::string& functionName, bool hasArguments,
                   std::string_view argumentBytes);
  void AddClientRecord(int64_t clientId);
  void ResetFrameRecords(uint32_t generation);
  // Closes the frame's records for sending: every record holding more than its header,
  // taken out whole and rewound (by client id, ascending; the client's one buffer as id 0).
  // Each client keeps an empty record, so a later write of the same frame starts a new one.
  std::vector<std::pair<int64_t, XFile>> FinishFrameRecords();
  // Writes the buffer header into an empty buffer.
  void BeginSyncRecord(XFile& buffer) const;

  const XFile& GetSyncBuffer() const noexcept { return mSyncBuffer; }
  const std::unordered_map<int64_t, XFile>& GetClientSyncRecords() const noexcept { return mClientSyncRecords; }
  uint32_t GetSyncGeneration() const noexcept { return mSyncGeneration; }

private:
  // The globals OpenLua replaces or adds: `type`, LogErr, Log, OnLuaError, print, warn,
  // math.random/randomseed.
  void InstallGlobals();
  // The lines and bytes a world's streams dropped since each said so last, one line on each
  // stream that lost lines when due (closing: now), and at the close the errors it did not
  // report.
  void SayWorldWritesDropped(bool closing);
  // Calls write(buffer) for every client record, or for the record of one client id
  // (nothing when it has none).
  template <typename F>
  void ForEachClientRecord(F&& write);
  template <typename F>
  void ForClientRecord(int64_t clientId, F&& write);
  const std::string& CurrentRootText() const noexcept
  {
    return mSystemScriptMode ? mSystemRootText : mPlexaRootText;
  }
  const FilePath& CurrentRoot() const noexcept { return mSystemScriptMode ? mSystemRoot : mPlexaRoot; }
  LuaScriptSource& Source();
  void RunFinalizers();
  // The generational branch of GCUpdate.
  void GenerationalWork();
  // Loads and runs one chunk as text under the traceback handler, on the thread L (the
  // state's main thread when null).
  RunResult RunChunk(std::string_view code, const std::string& chunkName, lua_State* L = nullptr);
  // DoFile and RunScriptAsset run on the given thread: the script global dofile runs the
  // file on the coroutine that called it and leaves the results there.
  RunResult DoFileOn(const std::string& path, lua_State* runOn);
  // The script file at path below the current root (no "..", no way out through links);
  // null with the text to report in error ("Lua error, <who> - ...") when refused.
  std::shared_ptr<LuaScriptFile> FindScriptFile(const std::string& path, const char* who, std::string& error);
  // The script global loadfile of system-script mode: (path [, mode [, env]]).
  lb::StackResults LoadFileOn(lua_State* L, const std::string& path, const lb::Variadic& rest);
  RunResult RunScriptAssetOn(LuaScriptFile* asset, const std::string& chunkName, lua_State* runOn);
  // The error handler's records of a session, formatted.
  std::vector<std::string> HandlerErrors(uint64_t id);
  // The global `name` as an object, read raw (nil when closed).
  lb::Object Global(const char* name) const;
  // Pops the value on top into the global `name`, raw.
  void SetGlobalTop(const char* name);
  // table[key] through a protected lookup (the empty object when it raises).
  static lb::Object Field(const lb::Object& table, const char* key);
  // Pushes Callbacks[name] and answers true when it is a function; else pushes nothing.
  bool PushCallback(const char* name) const;
  // Pushes the handler, __callSafely and Callbacks[name] (top: the stack top before);
  // false with nothing pushed when there is no such callback. EndCallback calls it with
  // the nargs values pushed after it and restores the top.
  bool BeginCallback(const char* name, int& top) const;
  void EndCallback(int top, int nargs) const;
  // Callbacks[name] when it is a function, else the empty object.
  lb::Object CallbackFunction(const char* name) const;

  std::unique_ptr<lb::State> mState;
  std::unique_ptr<lb::SourceLimits> mOutsideLimits; // goes before the state
  std::string mLastMemoryLine;
  int mSpentFrames = 0;
  lb::HeldTime mHeldTime;
  std::string mScriptsStoppedText;
  std::vector<std::pair<std::string, uint64_t>> mUnhandledErrors; // line, times met
  int64_t mLastMemoryLineNs = 0;
  bool mSystemScriptMode = false;
  FilePath mPlexaRoot;
  FilePath mSystemRoot;
  std::string mPlexaRootText;
  std::string mSystemRootText;
  lb::ProtectedFunction mCallSafely;
  std::map<std::string, lb::ProtectedFunction> mObjScriptCache;
  std::unordered_map<std::string, uint64_t> mScriptFingerprints;
  bool mPerClientSync = false;
  uint8_t mGCMode = kGCGenerational;
  int64_t mGCBase = 0;
  int64_t mGCLastCheck = 0;
  const std::vector<int64_t>* mClientIds = nullptr;
  std::shared_ptr<LuaScriptSource> mScriptSource;
  bool mDefaultSource = false;
  // Sync records live in the object, not the Lua state: only ResetFrameRecords clears them.
  XFile mSyncBuffer;
  std::unordered_map<int64_t, XFile> mClientSyncRecords;
  uint32_t mSyncGeneration = 0;
};

// The panic handler of every state: two error lines; Lua aborts when it returns.
void LuaPanic(const std::optional<std::string>& message);

} // namespace ke
