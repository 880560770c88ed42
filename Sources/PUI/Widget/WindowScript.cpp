// The window script: a LuaFile asset run on the UI manager's state into the script object
// `obj`, its Init (once per asset), Start (once per start) and Update (every visible
// frame), the handler lookup through the openers, and the requests for the server part.
#include "Widget.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/AssetServices.h"
#include "Core/Log/Log.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaScriptSource.h"
#include "Core/Script/LuaState.h"
#include "Core/Script/LuaWorldCall.h"
#include "Core/Script/ScriptProblem.h"
#include "UIHost.h"

#include <lua.hpp>

#include <chrono>
#include <unordered_set>

namespace ke::ui {

namespace {

lua_State* ManagerState()
{
  return GetUIHost().GetLuaState();
}

bool TableLike(int type) { return type == LUA_TTABLE || type == LUA_TUSERDATA; }

// The window script's file as its chunk is named; empty when its asset is gone.
std::string ScriptFileName(const Window& w)
{
  AssetLink link = w.luaFile;
  const std::shared_ptr<Asset> asset = link.Resolve().mAsset;
  return asset ? MakeAssetScriptFile(asset)->GetRelativePath() : std::string();
}

// A handler that raised leaves an empty or half-built window: the manager is told, so
// that the user sees it as a script that fails to load. True when it raised.
bool TellRaised(const Window& w, const std::string& error)
{
  if (error.empty()) return false;
  w.TellScriptRaised(error);
  return true;
}

// Calls fn(obj, window) through the manager's safe call, or under a traceback handler;
// false when the call could not run (a raise inside the safe call is caught there and
// reported, not returned). A raise is told to the manager either way, and in raised.
bool CallScript(lua_State* L, const lb::Object& fn, const lb::Object& obj, const Window& w, bool* raised = nullptr)
{
  lb::StackGuard guard(L);
  luaL_checkstack(L, 8, "not enough space left on Lua stack to push valuees");
  if (lb::ProtectedFunction* safe = GetUIHost().GetCallSafely()) {
    TakeHandledError(L); // an error of an earlier call is not this one's
    fn.Push(L);
    obj.Push(L);
    w.PushSelfLuaObj(L);
    const bool ran = safe->CallPushed(L, 3).Valid();
    const bool failed = TellRaised(w, TakeHandledError(L));
    if (raised) *raised = failed;
    return ran;
  }
  fn.Push(L);
  obj.Push(L);
  w.PushSelfLuaObj(L);
  const int base = lua_gettop(L) - 2;
  lb::TracebackHandler(L).Push(L);
  lua_insert(L, base);
  lb::WorldCall call(L);
  const int status = call.PCall(2, 0, base);
  if (status != LUA_OK && status != LUA_YIELD) {
    const std::string error = lua_tostring(L, -1) ? lua_tostring(L, -1) : "error";
    KE_LOG_ERROR("Window::CallScript: {}", error);
    TellRaised(w, error);
    if (raised) *raised = true;
    return false;
  }
  return true;
}

} // namespace

void Window::TellScriptRaised(const std::string& error, const std::string& file) const
{
  if (error.empty()) return;
  const std::string named = file.empty() ? ScriptFileName(*this) : file;
  if (!named.empty()) GetUIHost().OnWindowScriptFailed(named, error);
}

bool Window::HasScriptObject() const { return obj && obj->Valid() && !obj->IsNil(); }

const lb::Object* Window::GetScriptObject() const { return HasScriptObject() ? obj.get() : nullptr; }

lua_State* Window::PushScriptFunction(const std::string& name, bool useOpener, Window*& owner)
{
  // A cycle of script-less popups ends with no function.
  std::unordered_set<const Window*> visited;
  Window* w = this;
  while (!w->HasScriptObject()) {
    if (!useOpener || !visited.insert(w).second) return nullptr;
    std::shared_ptr<Window> next = w->opener.lock();
    if (!next) return nullptr;
    w = next.get();
    owner = w;
  }
  lua_State* L = w->obj->State();
  luaL_checkstack(L, 3, "not enough space left on Lua stack to push valuees");
  w->obj->Push(L);
  lua_getfield(L, -1, name.c_str());
  lua_remove(L, -2);
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    return nullptr;
  }
  owner = w;
  return L;
}

bool Window::GetScriptFunction(const std::string& name, bool useOpener, lb::Object& fn, Window*& owner)
{
  lua_State* L = PushScriptFunction(name, useOpener, owner);
  if (!L) return false;
  fn = lb::Object(L, -1);
  lua_pop(L, 1);
  return true;
}

void Window::SetLuaFile(AssetLink link)
{
  if (link.mId != luaFile.mId) scriptInitDone = false;
  luaFile = std::move(link);
  LoadScript();
}

void Window::ReloadLuaFile()
{
  AssetLink fresh("LuaFile");
  fresh.mId = luaFile.mId;
  SetLuaFile(std::move(fresh));
}

void Window::LoadScript()
{
  obj.reset();
  lua_State* L = ManagerState();
  LuaState* lua = L ? LuaState::FromLua(L) : nullptr;
  if (!lua || luaFile.mId.IsEmpty()) return;
  std::shared_ptr<Asset> asset = luaFile.Resolve().mAsset;
  if (!asset || !asset->LoadTextContent()) return;
  const std::shared_ptr<LuaScriptFile> file = MakeAssetScriptFile(asset);
  lb::Object result;
  std::string error;
  if (!lua->DoFileAsset(file.get(), result, std::string(), &error) || !TableLike(result.Type())) {
    GetUIHost().OnWindowScriptFailed(file->GetRelativePath(),
                                     error.empty() ? std::string("the window script returned no table") : error);
    return;
  }
  GetUIHost().OnWindowScriptLoaded(file->GetRelativePath());
  obj = std::make_unique<lb::Object>(std::move(result));
  // Hidden for its Start's raise: the script that loads again starts again when shown.
  if (hiddenByStartError) {
    hiddenByStartError = false;
    scriptStarted = false;
    SetVisible(true);
  }
  {
    lb::StackGuard guard(L);
    luaL_checkstack(L, 4, "not enough space left on Lua stack to push valuees");
    obj->Push(L);
    PushSelfLuaObj(L);
    lua_setfield(L, -2, "window");
  }
  if (scriptInitDone) return;
  lb::Object init;
  Window* owner = nullptr;
  if (GetScriptFunction("Init", false, init, owner) && init.Type() == LUA_TFUNCTION)
    scriptInitDone = CallScript(L, init, *obj, *this);
}

namespace {

bool DeclaresServerPart(const Window& w)
{
  if (!GetUIHost().IsManager() || !w.HasScriptObject()) return false;
  lua_State* L = w.obj->State();
  lb::StackGuard guard(L);
  luaL_checkstack(L, 3, "not enough space left on Lua stack to push valuees");
  w.obj->Push(L);
  lua_getfield(L, -1, "serverRpc");
  return lua_type(L, -1) == LUA_TBOOLEAN && lua_toboolean(L, -1);
}

void Queue(ServerWindowRequestKind kind, const Window& w, AssetLink script, bool visible)
{
  ServerWindowRequest r;
  r.kind = kind;
  r.windowId = w.windowId;
  r.script = std::move(script);
  r.visible = visible;
  GetUIHost().QueueServerWindowRequest(r);
}

} // namespace

void Window::ResetScript()
{
  // The twin belongs to the object that goes now; without this close it would outlive a
  // window deleted after the reset. A restarted script asks for a new twin.
  if (scriptStarted && !windowId.IsEmpty() && DeclaresServerPart(*this))
    Queue(ServerWindowRequestKind::Close, *this, AssetLink("LuaFile"), true);
  obj.reset();
  scriptStarted = false;
}

void Window::LuaStart()
{
  if (scriptStarted) return;
  scriptStarted = true;
  UIHost& host = GetUIHost();
  if (HasScriptObject() && host.IsManager()) {
    lua_State* L = obj->State();
    lb::StackGuard guard(L);
    luaL_checkstack(L, 4, "not enough space left on Lua stack to push valuees");
    obj->Push(L);
    lua_pushboolean(L, 0);
    lua_setfield(L, -2, "onServer");
    lua_pushboolean(L, 1);
    lua_setfield(L, -2, "onClient");
    if (DeclaresServerPart(*this)) {
      host.SetClientRpc(L, lua_gettop(L), windowId);
      Queue(ServerWindowRequestKind::Open, *this, luaFile, true);
    }
  }
  lb::Object start;
  Window* owner = nullptr;
  bool raised = false;
  if (HasScriptObject() && GetScriptFunction("Start", false, start, owner))
    CallScript(obj->State(), start, *obj, *this, &raised);
  // A Start that raised left an empty box (its close button alone) over the windows
  // below it until the file was fixed: the window hides until its script loads again,
  // and the failure is said in the status and over the view.
  if (raised && !mDestroyed) {
    hiddenByStartError = true;
    GetUIHost().HideWindow(this);
  }
}

void Window::LuaUpdate()
{
  if (!scriptStarted) {
    LuaStart();
    if (hiddenByStartError) return; // hidden windows are not updated
  }
  updatedSinceSync = true;
  lb::Object update;
  Window* owner = nullptr;
  if (!HasScriptObject() || !GetScriptFunction("Update", false, update, owner)) {
    updateSeconds = 0.0;
    return;
  }
  const auto begin = std::chrono::steady_clock::now();
  CallScript(obj->State(), update, *obj, *this);
  updateSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

void Window::RequestServerOpen()
{
  if (!scriptStarted || !DeclaresServerPart(*this)) return;
  Queue(ServerWindowRequestKind::Open, *this, luaFile, true);
  sentVisible = true;
}

void Window::SyncServerVisibility()
{
  const bool v = updatedSinceSync;
  updatedSinceSync = false;
  if (!scriptStarted || windowId.IsEmpty() || v == sentVisible || !DeclaresServerPart(*this)) return;
  sentVisible = v;
  Queue(ServerWindowRequestKind::Visible, *this, AssetLink("LuaFile"), v);
}

void Window::OnDestroy()
{
  if (scriptStarted && !windowId.IsEmpty() && DeclaresServerPart(*this))
    Queue(ServerWindowRequestKind::Close, *this, AssetLink("LuaFile"), true);
  Widget::OnDestroy();
  // The list's destructor releases the window's render object.
  drawList.reset();
}

void Window::ReleaseLuaRefs()
{
  obj.reset();
  Widget::ReleaseLuaRefs();
}

} // namespace ke::ui
