// The server halves of one client's windows and the RPC function of both halves.
#include "PUIServerContext.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/AssetServices.h"
#include "Core/Log/Log.h"
#include "Core/Script/FrameTime.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaState.h"
#include "Core/Script/LuaWorldCall.h"
#include "Core/XFile.h"
#include "PuiRpc.h"

#include <lua.hpp>

#include <chrono>
#include <exception>
#include <new>

namespace ke::ui {

namespace {

constexpr const char* kBindingMeta = "ke.PuiRpcBinding";
constexpr const char* kNameError = "RPC: first argument must be the function name (string)";

// The closure's upvalue: the window id and where its messages go.
struct RpcBinding
{
  Guid windowId;
  RpcQueueFn queue;
};

int BindingGc(lua_State* L)
{
  if (auto* b = static_cast<RpcBinding*>(luaL_testudata(L, 1, kBindingMeta))) b->~RpcBinding();
  return 0;
}

// Leaves the error text on the stack and returns false; every C++ object is gone before
// the caller raises.
bool QueueCall(lua_State* L)
{
  auto* b = static_cast<RpcBinding*>(lua_touserdata(L, lua_upvalueindex(1)));
  if (lua_gettop(L) < 2 || lua_type(L, 2) != LUA_TSTRING) {
    lua_pushstring(L, kNameError);
    return false;
  }
  PuiRpcMessage m;
  m.windowId = b->windowId;
  size_t length = 0;
  const char* name = lua_tolstring(L, 2, &length);
  m.function.assign(name, length);
  try {
    XFile out;
    PuiRpc::EncodeArgs(L, 2, out);
    m.bytes.assign(out.data.begin(), out.data.end());
  } catch (const std::exception& e) {
    lua_pushstring(L, e.what());
    return false;
  }
  if (b->queue) b->queue(std::move(m));
  return true;
}

int RpcCall(lua_State* L)
{
  if (!QueueCall(L)) return lua_error(L);
  return 0;
}

// Process-wide, like the statistics reader that shows it.
std::map<Guid, double>& UpdateTimes()
{
  static std::map<Guid, double> times;
  return times;
}

// The system's own fields of a window object: a client cannot call them by name (a peer
// could otherwise restart the twin's SvStart or drive its Update and RPC at will).
bool IsReservedName(const std::string& name)
{
  static const char* const kReserved[] = {"SvStart", "Update", "RPC", "onServer", "onClient", "serverRpc"};
  for (const char* r : kReserved)
    if (name == r) return true;
  return false;
}

int GetFieldProtected(lua_State* L)
{
  lua_gettable(L, 1);
  return 1;
}

// Pushes object[name] as a script reads it (a window object's methods may come through its
// metatable), in a protected call since an __index may raise; nil on failure.
void PushField(lua_State* L, const lb::Object& object, const std::string& name)
{
  object.Push(L);
  lua_pushcfunction(L, GetFieldProtected);
  lua_insert(L, -2);
  lua_pushlstring(L, name.data(), name.size());
  if (lb::PCall(L, 2, 1, 0) != LUA_OK) {
    lua_pop(L, 1);
    lua_pushnil(L);
  }
}

// Calls the function below `count` values through the state's safe-call function, which
// reports script errors itself; without one, a plain protected call logs them.
void SafeCall(LuaState& lua, lua_State* L, int count)
{
  lb::ProtectedFunction& safe = lua.GetCallSafely();
  if (safe.Valid()) {
    lb::ProtectedResult r = safe.CallPushed(L, count + 1);
    return;
  }
  lb::WorldCall call(L);
  if (call.PCall(count, 0, 0) != LUA_OK) {
    KE_LOG_ERROR("PUIServerContext: {}", lua_tostring(L, -1) ? lua_tostring(L, -1) : "error");
    lua_pop(L, 1);
  }
}

} // namespace

void InstallRpcFunction(lua_State* L, int objIndex, const Guid& windowId, RpcQueueFn queue)
{
  lb::StackGuard guard(L);
  luaL_checkstack(L, 4, "not enough Lua stack space to push this reference value");
  objIndex = lua_absindex(L, objIndex);
  void* memory = lua_newuserdatauv(L, sizeof(RpcBinding), 0);
  new (memory) RpcBinding{windowId, std::move(queue)};
  if (luaL_newmetatable(L, kBindingMeta)) {
    lua_pushcfunction(L, BindingGc);
    lua_setfield(L, -2, "__gc");
    lua_pushboolean(L, 0);
    lua_setfield(L, -2, "__metatable");
  }
  lua_setmetatable(L, -2);
  lua_pushcclosure(L, RpcCall, 1);
  lua_setfield(L, objIndex, "RPC");
}

PUIServerContext::PUIServerContext() : mOutgoing(std::make_shared<std::deque<PuiRpcMessage>>())
{
  mFindAsset = [](AssetLink& link) { return link.Resolve(true).mAsset; };
  mRealDeltaTime = [] { return Time::Get().mRealDeltaTime; };
}

PUIServerContext::~PUIServerContext()
{
  // The twins' objects belong to the Lua state; drop the references while it is open. Their
  // update times go too: kept, the process-wide table would grow with every client that
  // ever connected, and the statistics would show windows that are gone.
  for (auto& [id, w] : mWindows) UpdateTimes().erase(id);
  mWindows.clear();
}

void PUIServerContext::OpenWindow(const Guid& windowId, AssetLink script)
{
  if (!mLua || !mLua->IsOpen()) {
    KE_LOG_WARN("PUIServerContext::OpenWindow: lua not ready");
    return;
  }
  if (!mWindows.count(windowId) && mWindows.size() >= kMaxWindows) {
    KE_LOG_WARN("PUIServerContext::OpenWindow: already {} windows, refusing {}", mWindows.size(), windowId.ToString());
    return;
  }
  const std::shared_ptr<Asset> asset = mFindAsset ? mFindAsset(script) : nullptr;
  if (!asset) {
    KE_LOG_WARN("PUIServerContext::OpenWindow: asset not found");
    return;
  }
  lua_State* L = mLua->GetL();
  lb::StackGuard guard(L);
  const std::shared_ptr<LuaScriptFile> file = MakeAssetScriptFile(asset);
  lb::Object object;
  {
    LuaState::RunResult r = mLua->RunScriptAsset(file.get(), asset->mRelPath);
    // A failed run comes back as an empty result without a state.
    if (!r.Valid() || !r.State()) {
      KE_LOG_WARN("PUIServerContext::OpenWindow: DoFileObjScript failed ({})", asset->mName);
      return;
    }
    const int type = r.Count() > 0 ? lua_type(L, r.Index()) : LUA_TNIL;
    if (type != LUA_TTABLE && type != LUA_TUSERDATA) {
      KE_LOG_WARN("PUIServerContext::OpenWindow: script did not return a table ({})", asset->mName);
      return;
    }
    object = r.Value(0);
  }
  luaL_checkstack(L, 4, "not enough Lua stack space to push this reference value");
  object.Push(L);
  const int at = lua_gettop(L);
  lua_pushboolean(L, 1);
  lua_setfield(L, at, "onServer");
  lua_pushboolean(L, 0);
  lua_setfield(L, at, "onClient");
  // The closure holds the queue weakly: a twin kept alive by a script after its context
  // went drops its calls instead of writing into freed memory.
  std::weak_ptr<std::deque<PuiRpcMessage>> weak = mOutgoing;
  InstallRpcFunction(L, at, windowId, [weak](PuiRpcMessage&& m) {
    const std::shared_ptr<std::deque<PuiRpcMessage>> queue = weak.lock();
    if (!queue) return;
    if (queue->size() >= kMaxOutgoing) {
      KE_LOG_WARN("PUIServerContext: outgoing queue full ({}), dropping RPC '{}'", queue->size(), m.function);
      return;
    }
    queue->push_back(std::move(m));
  });
  lua_settop(L, at - 1);

  ServerWindow& entry = mWindows[windowId];
  entry.id = windowId;
  entry.script = std::move(script);
  entry.object = std::make_unique<lb::Object>(object);
  entry.visible = true;

  PushField(L, object, "SvStart");
  if (lua_type(L, -1) != LUA_TFUNCTION) {
    lua_pop(L, 1);
    return;
  }
  object.Push(L);
  SafeCall(*mLua, L, 1);
}

void PUIServerContext::OnWindowClosed(const Guid& windowId)
{
  EraseWindow(windowId);
  UpdateTimes().erase(windowId);
}

size_t PUIServerContext::EraseWindow(const Guid& windowId) { return mWindows.erase(windowId); }

void PUIServerContext::SetWindowState(const Guid& windowId, bool visible)
{
  const auto it = mWindows.find(windowId);
  if (it != mWindows.end()) it->second.visible = visible;
}

bool PUIServerContext::ReceiveRpc(const Guid& windowId, const std::string& function, const std::vector<uint8_t>& bytes,
                                  uint64_t clientId)
{
  if (!mLua || !mLua->IsOpen()) return true;
  const auto it = mWindows.find(windowId);
  if (it == mWindows.end()) {
    KE_LOG_WARN("PUIServerContext::ReceiveRpc: window not found for RPC '{}' (guid={})", function,
                windowId.ToString());
    return false;
  }
  if (!it->second.object || IsReservedName(function)) return true;
  // The entry may go while its function runs (a script closing its own twin).
  const lb::Object object = *it->second.object;
  lua_State* L = mLua->GetL();
  lb::StackGuard guard(L);
  // luaL_checkstack would raise here, outside any protected call, and panic the process.
  if (!lua_checkstack(L, 4)) {
    KE_LOG_ERROR("PUIServerContext::ReceiveRpc: no stack left for RPC '{}' from client {} ({})", function, clientId,
                 "refused");
    return true;
  }
  PushField(L, object, function);
  if (lua_type(L, -1) != LUA_TFUNCTION) return true;
  const lb::Object fn(L, -1);
  lua_pop(L, 1);
  std::vector<lb::Object> args;
  XFile in(bytes.data(), bytes.size());
  PuiRpc::DecodeArgs(L, args, in, PuiRpc::Sender::Client);
  if (!lua_checkstack(L, static_cast<int>(args.size()) + 4)) {
    KE_LOG_ERROR("PUIServerContext::ReceiveRpc: no stack left for the {} arguments of RPC '{}' from client {} ({})",
                 args.size(), function, clientId, "refused");
    return true;
  }
  fn.Push(L);
  object.Push(L);
  for (const lb::Object& a : args) a.Push(L);
  // The server's own id for the sender; nothing in the bytes can replace it.
  lua_pushinteger(L, static_cast<lua_Integer>(clientId));
  SafeCall(*mLua, L, static_cast<int>(args.size()) + 2);
  return true;
}

std::vector<PuiRpcMessage> PUIServerContext::PopOutgoing()
{
  std::vector<PuiRpcMessage> out(std::make_move_iterator(mOutgoing->begin()), std::make_move_iterator(mOutgoing->end()));
  mOutgoing->clear();
  return out;
}

void PUIServerContext::Update()
{
  if (!mLua || !mLua->IsOpen()) return;
  lua_State* L = mLua->GetL();
  // A twin's Update may close windows: walk a snapshot of the ids.
  std::vector<Guid> ids;
  ids.reserve(mWindows.size());
  for (const auto& [id, w] : mWindows) ids.push_back(id);
  for (const Guid& id : ids) {
    const auto it = mWindows.find(id);
    if (it == mWindows.end() || !it->second.object) continue;
    const lb::Object object = *it->second.object;
    lb::StackGuard guard(L);
    if (!lua_checkstack(L, 4)) return;
    bool called = false;
    if (it->second.visible) {
      PushField(L, object, "Update");
      if (lua_type(L, -1) == LUA_TFUNCTION) {
        object.Push(L);
        lua_pushnumber(L, mRealDeltaTime ? mRealDeltaTime() : 0.0);
        const auto begin = std::chrono::high_resolution_clock::now();
        SafeCall(*mLua, L, 2);
        const auto end = std::chrono::high_resolution_clock::now();
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(end - begin).count();
        RecordWindowUpdateTime(id, static_cast<double>(ns) / 1e9);
        called = true;
      }
    }
    if (!called) UpdateTimes().erase(id);
  }
}

void PUIServerContext::Reset()
{
  if (!mWindows.empty()) KE_LOG_INFO("PUIServerContext::Reset: dropping {} window(s)", mWindows.size());
  mWindows.clear();
  // A new queue: twins a script kept past the reset lose their calls.
  mOutgoing = std::make_shared<std::deque<PuiRpcMessage>>();
  UpdateTimes().clear();
}

void PUIServerContext::RecordWindowUpdateTime(const Guid& windowId, double seconds) { UpdateTimes()[windowId] = seconds; }

double PUIServerContext::GetWindowUpdateTime(const Guid& windowId)
{
  const auto it = UpdateTimes().find(windowId);
  return it == UpdateTimes().end() ? 0.0 : it->second;
}

} // namespace ke::ui
