// The argument buffer of remote calls. Received buffers come from peers: table slots are
// preallocated only as far as the bytes left can fill them, nesting stops at 32 levels on
// both sides, the Lua stack is checked before every push, and every refusal raises with
// nothing left on the stack.
#include "Scene/Script.h"

#include "Core/KEAny.h"
#include "Core/KEType.h"
#include "Core/Log/Log.h"
#include "Core/Script/LuaArgCodec.h"
#include "Core/Script/FrameTime.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaState.h"
#include "Core/Script/LuaTypeHandlers.h"
#include "Core/Asset/Asset.h"
#include "Core/AssetLink.h"
#include "Core/Script/LuaWorldCall.h"
#include "Core/XFile.h"
#include "Scene/Object.h"
#include "Scene/ObjectLink.h"
#include "Scene/Scene.h"

#include <lua.hpp>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ke::scene {

namespace {

using namespace luaarg;
constexpr uint16_t kObject = 600, kObjectLink = 615, kAsset = 119, kAssetLink = 136;

const KETypeAllowList& PayloadTypes()
{
  static const KETypeAllowList list = [] {
    KETypeAllowList l;
    for (uint16_t t = 1; t <= 12; ++t) l.Add(t);
    l.Add({101, 103, 105, 106, 107, 109, 110, 111, 113, 114, 115, 116, 117, 118, 120, 122, 123, 124, 136, 156, 602,
           715, 716, 717, 718, 719, 720});
    return l;
  }();
  return list;
}

[[noreturn]] void Unsupported(uint16_t type)
{
  throw std::runtime_error(std::string("Unsupported RPC type : ") + (type == 0 ? "Invalid" : KETypeGetName(type)));
}

[[noreturn]] void TooManyArgs(uint32_t n)
{
  throw std::runtime_error("RPC: " + std::to_string(n) + " arguments, more than " +
                           std::to_string(Script::kMaxRpcArgs));
}

[[noreturn]] void TooDeep() { throw std::runtime_error("RPC: tables nested deeper than 32 levels"); }

void CheckStack(lua_State* L, int n)
{
  if (!lua_checkstack(L, n)) throw std::runtime_error("RPC: the script stack cannot take the arguments");
}

std::string IntegerText(lua_Integer i) { return std::to_string(static_cast<long long>(i)); }

// Scene scripts' values: assets and objects as links, the other travelling engine types
// as their registered bodies; string keys escaped in the paths (RpcKeySegment).
class SceneArgWriter final : public LuaArgWriter
{
public:
  SceneArgWriter() : LuaArgWriter("RPC", UINT32_MAX, Script::kMaxRpcDepth, true) {}

private:
  [[noreturn]] void RefuseLuaValue(lua_State* L, int index) const override
  {
    Unsupported(Lua::GetTypeFromLuaValue(L, index));
  }
  bool WriteTyped(lua_State* L, int idx, uint16_t type, XFile& out) const override
  {
    if (!Script::IsRpcType(type) && type != kAsset && type != kObject && type != kTable) Unsupported(type);
    switch (type) {
      case kTable: return false;
      case kAsset: {
        if (!lb::Is<std::shared_ptr<Asset>>(L, idx)) throw std::runtime_error("RPC: Asset is not a valid AssetPtr.");
        auto asset = lb::Get<std::shared_ptr<Asset>>(L, idx);
        if (!asset) throw std::runtime_error("RPC: Asset is not a valid AssetPtr.");
        out.WriteU16(kAssetLink);
        AssetLink(asset).Save(out);
        return true;
      }
      case kObject: {
        Object* o = lb::ClassPtr<Object>(L, idx);
        std::shared_ptr<Object> self = o ? o->GetSelf() : nullptr;
        if (!self) throw std::runtime_error("RPC: Object is not a valid ObjectPtr.");
        out.WriteU16(kObjectLink);
        ObjectLink(self).XSave(out);
        return true;
      }
      case kObjectLink: {
        const ObjectLink* link = lb::ClassPtr<ObjectLink>(L, idx);
        if (!link) Unsupported(type);
        out.WriteU16(kObjectLink);
        link->XSave(out);
        return true;
      }
      default: break;
    }
    KEAny value;
    if (!value.FromLuaObj(lb::Object(L, idx)) || value.GetType() != type) Unsupported(type);
    value.XSave(out);
    return true;
  }
  std::string KeySegment(std::string_view key) const override { return Script::RpcKeySegment(std::string(key)); }
  std::string BadKeyText(lua_State* L) const override
  {
    return std::string("Only string or integer are allowed as table keys (") + luaL_typename(L, -2) + ").";
  }
};

struct Decoder
{
  lua_State* L;
  XFile& in;
  Scene* scene;
  // The tables read so far, as a tree of path segments: each is keyed by its parent's
  // node and its own segment, so the register grows with the input, not with the length
  // of the paths (a hostile buffer can make every path as long as itself).
  static constexpr uint32_t kNoParent = 0xFFFFFFFF;
  std::unordered_map<std::string, uint32_t> nodes;
  std::vector<int> refs; // node to registry reference

  ~Decoder()
  {
    for (int ref : refs) luaL_unref(L, LUA_REGISTRYINDEX, ref);
  }

  static std::string NodeKey(uint32_t parent, std::string_view segment)
  {
    std::string key(reinterpret_cast<const char*>(&parent), sizeof parent);
    key.append(segment);
    return key;
  }

  // Registers the table on top of the stack under its path; a repeated key replaces the
  // earlier table, as a later entry does in the table itself.
  uint32_t Register(uint32_t parent, const std::string& segment)
  {
    lua_pushvalue(L, -1);
    const int ref = luaL_ref(L, LUA_REGISTRYINDEX);
    auto [it, added] = nodes.try_emplace(NodeKey(parent, segment), static_cast<uint32_t>(refs.size()));
    if (added) {
      refs.push_back(ref);
    } else {
      luaL_unref(L, LUA_REGISTRYINDEX, refs[it->second]);
      refs[it->second] = ref;
    }
    return it->second;
  }

  // The registry reference of the table a reference names: its path split into the
  // segments the paths are made of ('.' separates; in a quoted segment a backslash takes
  // the next character as it is); -1 when no table has that path.
  int Resolve(const std::string& ref) const
  {
    uint32_t node = kNoParent;
    const size_t n = ref.size();
    size_t i = 0;
    for (;;) {
      const size_t start = i;
      if (i < n && ref[i] == '\'') {
        for (++i; i < n && ref[i] != '.'; ++i)
          if (ref[i] == '\\') ++i;
        if (i > n) return -1;
      } else {
        while (i < n && ref[i] != '.') ++i;
      }
      auto it = nodes.find(NodeKey(node, std::string_view(ref).substr(start, i - start)));
      if (it == nodes.end()) return -1;
      node = it->second;
      if (i == n) return refs[node];
      ++i;
    }
  }

  // Pushes one value (exactly one slot on success, none on a raise) at the path of its
  // parent table's node and its own segment. Plain values through the shared reader, the
  // engine types through their registered push handlers.
  void Value(uint32_t parent, const std::string& segment, int depth)
  {
    CheckStack(L, 4);
    const uint64_t at = in.readPos;
    const uint16_t tag = in.ReadU16();
    if (!Script::IsRpcType(tag)) Unsupported(tag);
    if (PushPlainLuaArg(L, tag, in)) return;
    switch (tag) {
      case kTable: Table(parent, segment, depth); return;
      case kTableRef: {
        std::string ref;
        in.ReadString(ref);
        const int table = Resolve(ref);
        if (table < 0) throw std::runtime_error("Unknown table reference id: " + ref);
        lua_rawgeti(L, LUA_REGISTRYINDEX, table);
        return;
      }
      case kObjectLink: {
        ObjectLink link;
        in.readPos = at + 2;
        link.XLoad(in);
        link.Resolve(scene);
        if (link.mObject && link.mObject->IsLive()) lb::Push(L, link.mObject);
        else lua_pushnil(L);
        return;
      }
      default: break;
    }
    in.readPos = at;
    KEAny value;
    value.XLoad(in, PayloadTypes());
    const int top = lua_gettop(L);
    value.ToLuaObj(L).Push(L);
    if (lua_gettop(L) != top + 1) {
      lua_settop(L, top);
      lua_pushnil(L);
    }
  }

  void Table(uint32_t parent, const std::string& own, int depth)
  {
    if (depth >= Script::kMaxRpcDepth) TooDeep();
    const uint32_t ints = in.ReadU16();
    const uint32_t strings = in.ReadU16();
    // Each entry takes at least four bytes (kind, key, tag): room for no more than that.
    const uint64_t room = in.Remaining() / 4;
    lua_createtable(L, static_cast<int>(std::min<uint64_t>(ints, room)), static_cast<int>(std::min<uint64_t>(strings, room)));
    const int table = lua_gettop(L);
    const uint32_t node = Register(parent, own);
    try {
      for (;;) {
        const uint8_t kind = in.ReadU8();
        if (kind == 0) break;
        std::string segment;
        if (kind == kKeySmall) {
          const uint8_t k = in.ReadU8();
          lua_pushinteger(L, k);
          segment = IntegerText(k);
        } else if (kind == kKeyInt) {
          int64_t k = 0;
          in.Read(k);
          lua_pushinteger(L, static_cast<lua_Integer>(k));
          segment = IntegerText(k);
        } else if (kind == kKeyString) {
          std::string k;
          in.ReadString(k);
          lua_pushlstring(L, k.data(), k.size());
          segment = Script::RpcKeySegment(k);
        } else {
          throw std::runtime_error("Unknown LuaTableKeyType: " + std::to_string(kind) + ".");
        }
        Value(node, segment, depth + 1);
        lua_rawset(L, table);
      }
    } catch (...) {
      lua_settop(L, table - 1);
      throw;
    }
  }
};

} // namespace

bool Script::IsRpcType(uint16_t type)
{
  switch (type) {
    case kTable: case kTableRef: case kNil: case kObjectLink: return true;
    default: return PayloadTypes().Allows(type);
  }
}

std::string Script::RpcKeySegment(const std::string& key)
{
  const bool integerLike = !key.empty() &&
                           std::all_of(key.begin() + (key[0] == '-' && key.size() > 1 ? 1 : 0), key.end(),
                                       [](char c) { return c >= '0' && c <= '9'; });
  const bool needs = integerLike || key.empty() || key[0] == '\'' ||
                     key.find_first_of(".\\") != std::string::npos;
  if (!needs) return key;
  std::string out = "'";
  for (char c : key) {
    if (c == '.' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

uint32_t Script::LuaArgsToBuffer(lua_State* L, int first, XFile& out)
{
  return SceneArgWriter().WriteArgs(L, first, out);
}

int Script::LuaArgsFromBuffer(lua_State* L, XFile& in, Scene* scene)
{
  uint32_t n = in.ReadU8();
  if (n == 0xFF) n = in.ReadU32();
  // Every value takes at least its two-byte tag.
  if (n > kMaxRpcArgs) TooManyArgs(n);
  if (n > in.Remaining() / 2) throw std::runtime_error("XFile: File data load failed.");
  CheckStack(L, static_cast<int>(n) + 4);
  const int top = lua_gettop(L);
  try {
    for (uint32_t i = 0; i < n; ++i) {
      Decoder decoder{L, in, scene, {}, {}};
      decoder.Value(Decoder::kNoParent, "", 0);
    }
  } catch (...) {
    lua_settop(L, top);
    throw;
  }
  return static_cast<int>(n);
}

} // namespace ke::scene

namespace ke::scene {

namespace {

// A name holding a NUL would read as a shorter one wherever it meets a C string; control
// characters have no place in a function name either.
bool HasControlCharacter(const std::string& name)
{
  return std::any_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

int GetFieldProtected(lua_State* L)
{
  lua_gettable(L, 1);
  return 1;
}

bool IsEngineCallback(const std::string& name)
{
  static const char* const kNames[] = {"Attach", "Detach", "Start", "FixedUpdate", "Update", "LateUpdate",
                                       "OnActivate", "OnDeactivate"};
  std::string_view n = name;
  if (n.rfind("Editor", 0) == 0) n.remove_prefix(6);
  for (const char* k : kNames)
    if (n == k) return true;
  return name == "RPC";
}

// At most one refusal line a second: a client can send refused calls every frame.
void LogRefusal(int64_t client, const std::string& function, const char* why)
{
  static double last = -1.0;
  const double now = GetAppTime();
  if (last >= 0.0 && now - last < 1.0) return;
  last = now;
  KE_LOG_ERROR("Script::ReceiveRPC: refused a call of {} from client {} ({})", function, client, why);
}

std::string CallSuffix(Script& script)
{
  Object* o = script.GetObject();
  return ", Script: " + script.GetLuaFilePath() + ", Script name: " + script.GetName() +
         ", Object name: " + (o ? o->mName : std::string("unknown!"));
}

} // namespace

bool Script::ReceiveRPC(Scene& scene, XFile& in, int64_t senderClientId)
{
  const uint64_t start = in.readPos;
  Guid id;
  std::string function;
  bool hasArguments = false;
  std::string arguments;
  try {
    id.Load(in);
    in.ReadString(function);
    hasArguments = in.ReadU8() != 0;
    if (hasArguments) in.ReadBytes(arguments);
  } catch (const std::runtime_error&) {
    return false;
  }
  // The statistics count 14 bytes over the record: the server from its type field, the
  // client from after it.
  const uint64_t bytes = in.readPos - start + (scene.IsServer() ? 2 : 0) + 14;
  Component* c = scene.FindComponentByUid(id);
  if (!c || c->GetType() != kType || c->mDestroyed) return true;
  auto& script = static_cast<Script&>(*c);
  if (!script.IsReady() || !scene.GetLuaState()) return true;
  if (HasControlCharacter(function)) {
    LogRefusal(senderClientId, function, "a name with a control character");
    return true;
  }
  if (scene.IsServer()) {
    if (!script.GetSyncToClients()) {
      LogRefusal(senderClientId, function, "the script is not announced to clients");
      return true;
    }
    if (IsEngineCallback(function)) {
      LogRefusal(senderClientId, function, "an engine callback");
      return true;
    }
  }
  const auto t0 = std::chrono::steady_clock::now();
  lua_State* L = scene.GetLuaState()->GetL();
  const int top = lua_gettop(L);
  int n = 0;
  if (hasArguments) {
    XFile args(arguments.data(), arguments.size());
    try {
      n = LuaArgsFromBuffer(L, args, &scene);
    } catch (const std::exception& e) {
      // The server's line names the call and the reason, as its senders are not trusted.
      if (scene.IsServer())
        KE_LOG_ERROR("Script::ReceiveRPC: the arguments of {} could not be read ({})", function, e.what());
      else
        KE_LOG_ERROR("Client::ProcessSyncMessage - RPC Script::LuaArgsFromBuffer error");
      script.AddNetIn(bytes);
      return true;
    }
    if (args.Remaining() != 0)
      KE_LOG_ERROR(" Client::ProcessSyncMessage - RPC params not read completely! Function: {}{}", function,
                   CallSuffix(script));
  }
  // The lookup takes the full name, as the filter above read it; a raising __index stays
  // inside a protected call.
  lua_pushcfunction(L, GetFieldProtected);
  script.GetInstance().Push(L);
  lua_pushlstring(L, function.data(), function.size());
  const bool looked = lb::PCall(L, 2, 1, 0) == LUA_OK;
  const bool isFunction = looked && lua_isfunction(L, -1);
  lb::Object fn(L, -1);
  lua_pop(L, 1);
  lb::ProtectedFunction& safe = scene.GetLuaState()->GetCallSafely();
  if (!isFunction) {
    KE_LOG_INFO("RPC function not found in target object. Function name: {}{}", function, CallSuffix(script));
  } else if (!lua_checkstack(L, n + 5)) {
    KE_LOG_ERROR("Script::ReceiveRPC: no stack left for the {} arguments of {} ({})", n, function, "refused");
  } else if (lb::SourceLimits::SkipsCalls(L)) {
    // The frame's budget of the scripts is spent: the rest of the frame's calls are skipped.
  } else if (safe.Valid()) {
    // __callSafely(fn, instance, arguments..., [sender]); its results are ignored. The
    // sender's id comes from the connection, never from the payload.
    safe.Target().Push(L);
    fn.Push(L);
    script.GetInstance().Push(L);
    for (int i = 1; i <= n; ++i) lua_pushvalue(L, top + i);
    int nargs = n + 2;
    if (scene.IsServer()) {
      lua_pushinteger(L, static_cast<lua_Integer>(senderClientId));
      ++nargs;
    }
    // A handler of an uploaded script's instance is the upload's call, whatever function its
    // field holds: print set as a handler ran as the plexa's, its lines unbounded.
    const lb::SourceLimits* limits = scene.IsServer() ? lb::SourceLimits::Of(L) : nullptr;
    lb::WorldCall call(L, limits && limits->HasChunk(script.GetLuaFilePath()));
    if (call.PCall(nargs, 0, 0) != LUA_OK)
      KE_LOG_ERROR("Script::ReceiveRPC: the call of {} failed ({})", function, lua_tostring(L, -1) ? lua_tostring(L, -1) : "");
  }
  lua_settop(L, top);
  if (GetProfileScriptsUpdate())
    script.mRpcTimeThisFrame += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  script.AddNetIn(bytes);
  return true;
}

} // namespace ke::scene

namespace ke::scene {

uint64_t Script::SendRpcTo(int64_t clientId, const std::string& function, lua_State* L, int first)
{
  if (!mCompiled || !HasOpenLua()) throw std::runtime_error("RPC: script is not valid anymore!");
  LuaState* lua = mScene->GetLuaState();
  XFile buffer;
  const uint32_t n = LuaArgsToBuffer(L, first, buffer);
  // A server's state keeps a buffer per client; a client's one for the server.
  const int64_t to = lua->IsPerClientSync() ? std::max<int64_t>(clientId, 0) : 0;
  return lua->SyncRPC(to, mUid, function, n != 0, buffer.data);
}

void Script::PushRpcFunction(lua_State* L)
{
  lb::PushFunction(L, [](lua_State* S) { return lb::StackResults{InstanceRpc(S)}; });
}

int Script::InstanceRpc(lua_State* L)
{
  // Called as a method: the instance at 1, the call from 2 on.
  const int top = lua_gettop(L);
  if (top < 2) throw lb::RaiseError{"No arguments passed to RPC function."};
  if (!lua_istable(L, 1)) throw lb::RaiseError{"Wrong arguments passed to RPC function."};
  lua_getfield(L, 1, "com");
  if (lua_isnil(L, -1)) throw lb::RaiseError{"RPC: component object is missing!"};
  if (!lb::Is<Component>(L, -1)) throw lb::RaiseError{"RPC: component error."};
  Component* component = lb::Arg<Component>::Get(L, -1);
  lua_pop(L, 1);
  auto* script = dynamic_cast<Script*>(component);
  if (!script) return 0; // not a script component: it has no remote calls
  if (script->IsDestroyed()) throw lb::RaiseError{"RPC: called on destroyed component!"};

  int64_t clientId = 0;
  int nameIndex = 2;
  if (lua_type(L, 2) == LUA_TNUMBER && top >= 3 && lua_type(L, 3) == LUA_TSTRING) {
    if (lua_isinteger(L, 2)) {
      clientId = lua_tointeger(L, 2);
    } else {
      const double d = lua_tonumber(L, 2);
      // Outside the integer range (or NaN) addresses no one client: every client.
      clientId = std::isfinite(d) && std::fabs(d) < 9.2e18 ? static_cast<int64_t>(d) : 0;
    }
    nameIndex = 3;
  } else if (lua_type(L, 2) != LUA_TSTRING) {
    throw lb::RaiseError{"Wrong arguments passed to RPC function."};
  }
  const std::string function = lua_tostring(L, nameIndex);
  uint64_t bytes = 0;
  try {
    bytes = script->SendRpcTo(clientId, function, L, nameIndex + 1);
  } catch (const std::exception& e) {
    throw lb::RaiseError{e.what()};
  }
  if (bytes != 0) {
    script->mNetOutBytes += bytes;
    ++script->mNetOutCount;
  }
  return 0;
}

} // namespace ke::scene
