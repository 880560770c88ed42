// Bringing script text into a side's state: script files by relative path, object
// scripts (a function body whose result is the object's table) with their per-state
// cache, source strings, script text by name, and the fingerprints of files run.
//
// Every chunk is loaded as text: scripts arrive from servers, downloads and the
// assistant bridge, and Lua does not verify binary chunks.
#include "Core/Script/LuaState.h"

#include "Core/Log/Log.h"
#include "Core/Script/LuaScriptSource.h"
#include "Core/Script/LuaWorldText.h"
#include "Core/Script/ScriptProblem.h"
#include "Core/Text/StringUtils.h"

#include <optional>

namespace ke {

namespace {

// Returns a view into the same bytes, so the caller's text must outlive the result. Text without
// the mark, or shorter than three bytes, comes back as it is.
std::string_view WithoutBom(std::string_view text)
{
  // The casts matter where char is signed: there the byte 0xEF reads as -17 and would never equal
  // 239.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF && static_cast<unsigned char>(text[1]) == 0xBB &&
      static_cast<unsigned char>(text[2]) == 0xBF)
    text.remove_prefix(3);
  return text;
}

// Wraps the script so that running the chunk only builds a function; the script's own code runs
// when that function is called. A byte order mark has to go first, because here it would land in
// the middle of the chunk.
std::string ObjectScriptSource(std::string_view text)
{
  std::string source = "return function() ";
  source.append(WithoutBom(text));
  // The newline keeps a final line comment from swallowing the closing word: a file ending in
  // "return t -- done" still gets its "end".
  source += "\nend";
  return source;
}

// Accepts the two types an object script may return. Nil, no value, numbers and light userdata all
// count as no object.
bool IsTableLike(lua_State* L, int idx)
{
  const int t = lua_type(L, idx);
  return t == LUA_TTABLE || t == LUA_TUSERDATA;
}

} // namespace

// 64-bit FNV-1a over the raw bytes: xor first, then multiply, with unsigned wraparound. It only
// serves to notice changed text. The bytes are hashed unstripped, so adding or removing a byte
// order mark counts as a change.
uint64_t LuaState::ScriptHash(std::string_view text) noexcept
{
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// A null L means the state's own GetL(). It is settled before the handler is made, so handler and
// chunk belong to the same lua_State.
LuaState::RunResult LuaState::RunChunk(std::string_view code, const std::string& chunkName, lua_State* L)
{
  if (!L) L = GetL();
  return lb::RunText(L, code, chunkName, lb::TracebackHandler(L));
}

LuaState::RunResult LuaState::DoFile(const std::string& path)
{
  return DoFileOn(path, nullptr);
}

// Shared by DoFileOn and LoadFileOn, so both reach the same files. On refusal it returns null and
// fills error without reporting it; who names the calling function in the message. The checks run
// before the asset lookup, so a refused path never reaches Source().
std::shared_ptr<LuaScriptFile> LuaState::FindScriptFile(const std::string& path, const char* who, std::string& error)
{
  std::string copy = path;
  str::ToForwardSlashes(copy);
  // A world's refused path is its text: the line names its first bytes.
  const auto shown = [this](const std::string& text) { return lb::WorldText(text, lb::IsWorldCode(GetL())); };
  // Any "..", also inside a file name: cheaper than telling the two apart, and no
  // script needs either.
  if (copy.size() >= 2 && copy.find("..") != std::string::npos) {
    error = std::string("Lua error, ") + who + " - relative paths with '..' are not allowed: " + shown(copy);
    return nullptr;
  }
  const std::string fullPath = CurrentRootText() + copy;
  // Decided on the resolved paths: a symbolic link inside the root may point outside.
  const FilePath full(fullPath);
  if (full.IsEmpty() || !IsInsideCanonical(full, CurrentRoot())) {
    error = std::string("Lua error, ") + who + " - path leaves the script folder: " + shown(fullPath);
    return nullptr;
  }
  std::shared_ptr<LuaScriptFile> asset = Source().FindAssetByPath(fullPath);
  if (!asset || asset->IsDeleted()) {
    error = std::string("Lua error, ") + who + " - file not found: " + shown(fullPath);
    return nullptr;
  }
  return asset;
}

// The chunk is named by the path as the caller wrote it, not by the resolved one. A failure at any
// stage is reported and gives an empty result.
LuaState::RunResult LuaState::DoFileOn(const std::string& path, lua_State* runOn)
{
  if (!IsOpen()) {
    OnAnyError("Lua error, DoFile called but Lua state is not initialized!");
    return {};
  }
  std::string error;
  std::shared_ptr<LuaScriptFile> asset = FindScriptFile(path, "DoFile", error);
  if (!asset) {
    OnAnyError(error);
    return {};
  }
  return RunScriptAssetOn(asset.get(), path, runOn);
}

// Returns the number of values left on the stack for the script: 1 for the function, 2 for nil and
// a message. The stack check can raise a Lua error, so it stands before any local with a
// destructor.
lb::StackResults LuaState::LoadFileOn(lua_State* L, const std::string& path, const lb::Variadic& rest)
{
  // Lua's own loadfile reads any path on disk (and stdin); this one reads what dofile
  // may run, as text, and answers like loadfile: the function, or nil and a message.
  luaL_checkstack(L, 3, "not enough space left on Lua stack to push valuees");
  std::string error;
  std::shared_ptr<LuaScriptFile> asset = FindScriptFile(path, "loadfile", error);
  if (asset && !asset->LoadTextContent()) error = "Lua error, loadfile - failed to load asset: " + asset->GetFullPath();
  if (!asset || !error.empty()) {
    lua_pushnil(L);
    lua_pushlstring(L, error.data(), error.size());
    return {2};
  }
  if (lb::LoadText(L, WithoutBom(asset->GetTextContent()), "@" + path) != LUA_OK) {
    // The failed load left its message on top. Pushing nil gives (message, nil), and the insert
    // turns that into (nil, message), the order loadfile promises.
    lua_pushnil(L);
    lua_insert(L, -2);
    return {2};
  }
  if (rest.count >= 2) { // (mode, env): the mode is always text
    // Index counts from 0, so 1 is the second extra argument, the env in loadfile(path, mode,
    // env). It replaces the chunk's first upvalue. lua_setupvalue pops the value only when it
    // succeeds, hence the pop by hand otherwise.
    lua_pushvalue(L, rest.Index(1));
    if (!lua_setupvalue(L, -2, 1)) lua_pop(L, 1);
  }
  return {1};
}

LuaState::RunResult LuaState::RunScriptAsset(LuaScriptFile* asset, const std::string& chunkName)
{
  return RunScriptAssetOn(asset, chunkName, nullptr);
}

// Callers get either a valid result or an empty one: a failed run is popped and reported here. The
// fingerprint is taken before the run, so a script that fails to load or raises still counts as
// loaded.
LuaState::RunResult LuaState::RunScriptAssetOn(LuaScriptFile* asset, const std::string& chunkName, lua_State* runOn)
{
  if (!asset) {
    ReportAndLog("Lua error, DoFile - null asset pointer!");
    return {};
  }
  if (!IsOpen()) {
    ReportAndLog("Lua error, DoFile called but Lua state is not initialized!");
    return {};
  }
  RememberLoadedScript(asset);
  if (!asset->LoadTextContent()) {
    ReportAndLog("Lua error, DoFile - failed to load asset: " + asset->GetFullPath());
    return {};
  }
  RunResult r = RunChunk(WithoutBom(asset->GetTextContent()), chunkName, runOn);
  if (r.Valid()) return r;
  // The message is copied out before Pop discards the error it comes from.
  const std::string message = r.ErrorMessage();
  r.Pop();
  ReportAndLog(message);
  return {};
}

// Fills table only on success; on failure table is left untouched and error, when given, receives
// the text. The first call compiles the wrapper and then calls the function, while later calls for
// the same full path only call the cached function.
bool LuaState::DoFileAsset(LuaScriptFile* asset, lb::Object& table, const std::string& chunkName, std::string* error)
{
  const auto Fail = [this, error](const std::string& message) {
    ReportAndLog(message);
    if (error) *error = message;
    return false;
  };
  if (!asset) return Fail("Lua error, DoFile - null asset! file: " + chunkName);
  if (!IsOpen()) return Fail("Lua error, DoFile called but Lua state is not initialized! file: " + chunkName);
  const std::string name = chunkName.empty() ? asset->GetRelativePath() : chunkName;
  RememberLoadedScript(asset);
  lua_State* L = GetL();
  const std::string fullPath = asset->GetFullPath();
  // A failed run: its error is reported and popped.
  auto Failed = [&Fail](RunResult& r) {
    if (r.Valid()) return false;
    const std::string message = r.ErrorMessage();
    r.Pop();
    Fail(message);
    return true;
  };

  // The file's code runs through the handler script, which reports what it raises and
  // returns nothing: its text is taken back from the handler for the caller.
  const auto RaisedWhileLoading = [L, error] {
    const std::string raised = TakeHandledError(L);
    if (error) *error = raised;
    return false;
  };
  // A hit does not read the file again, so edited text takes effect only after ForgetLoadedScript
  // drops the entry. The body runs anew on each call, so a script that builds its table with
  // "local t = {}" gives each object its own.
  if (auto it = mObjScriptCache.find(fullPath); it != mObjScriptCache.end()) {
    // Discards an error left from an earlier call, so that what RaisedWhileLoading takes
    // afterwards belongs to this run.
    TakeHandledError(L);
    RunResult r = mCallSafely(it->second.Target());
    if (Failed(r)) return false;
    if (r.Count() > 0 && IsTableLike(L, r.Index())) {
      table = r.Value(0);
      return true;
    }
    return RaisedWhileLoading();
  }

  if (!asset->LoadTextContent()) return Fail("Lua error, DoFile - failed to load asset: " + name);
  lb::Object fn;
  {
    RunResult r = RunChunk(ObjectScriptSource(asset->GetTextContent()), name);
    if (Failed(r)) return false;
    if (r.Count() == 0) return Fail("Lua error, DoFile - compiled script did not return a function: " + name);
    if (lua_isnil(L, r.Index())) return Fail("Lua error, DoFile - compiled function is invalid: " + name);
    // Keeps the function beyond this block, where the result it came from ends.
    fn = r.Value(0);
  }
  TakeHandledError(L);
  RunResult r = mCallSafely(fn);
  if (Failed(r)) return false;
  if (r.Count() > 0 && IsTableLike(L, r.Index())) {
    table = r.Value(0);
    // Cached only once the script has produced an object; one that raised is compiled again at the
    // next call. PrecompileObjScript fills the same cache without this test.
    mObjScriptCache[fullPath] = lb::ProtectedFunction(std::move(fn), lb::TracebackHandler(L));
    return true;
  }
  return RaisedWhileLoading();
}

LuaState::RunResult LuaState::DoScript(std::string_view code)
{
  std::string ignored;
  return DoScript(code, ignored);
}

// On success errorText is cleared and the result, with its values, passes to the caller. On
// failure the error is popped and reported, and the result is empty.
LuaState::RunResult LuaState::DoScript(std::string_view code, std::string& errorText)
{
  if (!IsOpen()) {
    errorText = "Lua DoScript error, Lua state is not initialized!";
    OnAnyError(errorText);
    return {};
  }
  RunResult r = RunChunk(code, std::string());
  if (!r.Valid()) {
    std::string message = r.ErrorMessage();
    r.Pop();
    ReportError(std::string(message));
    OnAnyError(message);
    errorText = std::move(message);
    return {};
  }
  errorText.clear();
  return r;
}

// Compiles the wrapper and caches its function under the same full path DoFileAsset looks up,
// without calling the script's body. Syntax errors thus show up early. No fingerprint is recorded,
// so IsScriptLoaded does not change.
bool LuaState::PrecompileObjScript(LuaScriptFile* asset)
{
  if (!IsOpen() || !asset) return false;
  const std::string fullPath = asset->GetFullPath();
  if (mObjScriptCache.count(fullPath)) return true;
  if (!asset->LoadTextContent()) return false;
  std::string name = asset->GetRelativePath();
  const std::string& root = CurrentRootText();
  // Names the chunk relative to the current root: with root "S/" the file "S/a/b.lua" becomes
  // "a/b.lua". A file outside the root keeps its relative path.
  if (fullPath.size() > root.size() && fullPath.compare(0, root.size(), root) == 0) name = fullPath.substr(root.size());

  lua_State* L = GetL();
  RunResult r = RunChunk(ObjectScriptSource(asset->GetTextContent()), name);
  if (!r.Valid()) {
    KE_LOG_ERROR("Error precompiling Lua script {} - error: {}", name, r.ErrorMessage());
    return false;
  }
  if (r.Count() == 0 || lua_isnil(L, r.Index())) return false;
  mObjScriptCache[fullPath] = lb::ProtectedFunction(r.Value(0), lb::TracebackHandler(L));
  return true;
}

void LuaState::PrecompileAllObjScripts()
{
  if (!IsOpen()) return;
  for (const std::shared_ptr<LuaScriptFile>& asset : Source().GetAssetsInFolder(CurrentRootText(), "lua")) {
    if (!asset || asset->GetName() == "apiEmmyKelvane") continue; // the script API description
    // The result is ignored on purpose of the loop: one broken script does not stop the rest.
    PrecompileObjScript(asset.get());
  }
}

// Looks in the current root, then in the system root. A name with ".." is allowed here as long as
// the normalised path stays inside the root being tried. An empty result means either an empty
// file or no readable one.
std::string LuaState::ReadLuaScriptText(const std::string& relativeName)
{
  std::string name = relativeName;
  str::ToForwardSlashes(name);
  auto attempt = [&](const FilePath& root) -> std::optional<std::string> {
    if (root.IsEmpty()) return std::nullopt;
    const FilePath path = root.Join(name).GetAbsolute().LexicallyNormal();
    if (path.IsEmpty() || !IsInsideCanonical(path, root)) return std::nullopt;
    std::string text;
    if (!Source().ReadText(path.ToString(), text)) return std::nullopt;
    return text;
  };
  // The optional keeps an empty file apart from a missing one: an empty file in the current root
  // ends the search instead of falling through to the system root.
  if (auto text = attempt(CurrentRoot())) return *text;
  if (auto text = attempt(mSystemRoot)) return *text;
  return {};
}

void LuaState::RememberLoadedScript(LuaScriptFile* asset)
{
  if (!asset) return;
  const std::string fullPath = asset->GetFullPath();
  // The first fingerprint for a path stays; running the script again does not replace it. Zero
  // stands for text that could not be loaded.
  if (mScriptFingerprints.count(fullPath)) return;
  mScriptFingerprints[fullPath] = asset->LoadTextContent() ? ScriptHash(asset->GetTextContent()) : 0;
}

// A script with no fingerprint is reported as unchanged. One that was readable and no longer loads
// gives 0 against its old hash, so it counts as changed.
bool LuaState::IsScriptChanged(LuaScriptFile* asset)
{
  if (!asset) return false;
  auto it = mScriptFingerprints.find(asset->GetFullPath());
  if (it == mScriptFingerprints.end()) return false;
  const uint64_t now = asset->LoadTextContent() ? ScriptHash(asset->GetTextContent()) : 0;
  return now != it->second;
}

bool LuaState::IsScriptLoaded(LuaScriptFile* asset) const
{
  return asset && mScriptFingerprints.count(asset->GetFullPath()) != 0;
}

void LuaState::ForgetLoadedScript(LuaScriptFile* asset)
{
  // Only the compiled function goes; the fingerprint stays, so IsScriptLoaded still answers true.
  if (asset) mObjScriptCache.erase(asset->GetFullPath());
}

} // namespace ke
