// The remote-call argument codec of windows: the scripts' shared writer
// (Core/Script/LuaArgCodec.h) with the window types, and the window reader. Paths are not
// escaped, so two tables of one argument can share a path: the reader keeps the first
// table under it, and the writer writes a table in full instead of a reference whose path
// another table claimed first.
// The reader keeps its paths as a tree of segments, so its memory grows with the input and
// not with the length of the paths a hostile buffer can build.
#include "PUI/PuiRpc.h"

#include "Core/KEAny.h"
#include "Core/KEType.h"
#include "Core/Script/LuaArgCodec.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaTypeHandlers.h"
#include "Core/XFile.h"

#include <lua.hpp>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ke::ui {

namespace {

using namespace luaarg;

[[noreturn]] void Unsupported(uint16_t type)
{
  throw std::runtime_error(std::string("Unsupported PUI RPC type: ") + (type == 0 ? "Invalid" : KETypeGetName(type)));
}

[[noreturn]] void LoadFailed() { throw std::runtime_error("XFile: File data load failed."); }
[[noreturn]] void TooManyArgs(uint64_t n)
{
  throw std::runtime_error("PUI RPC: " + std::to_string(n) + " arguments, more than " +
                           std::to_string(PuiRpc::kMaxArgs));
}
[[noreturn]] void TooDeep()
{
  throw std::runtime_error("PUI RPC: tables nested deeper than " + std::to_string(PuiRpc::kMaxDepth) + " levels");
}

void CheckStack(lua_State* L, int n)
{
  if (!lua_checkstack(L, n)) throw std::runtime_error("PUI RPC: the script stack cannot take the arguments");
}

std::string IntegerText(int64_t k) { return std::to_string(static_cast<long long>(k)); }

const KETypeAllowList& Bodies(PuiRpc::Sender sender)
{
  static const auto make = [](bool fromServer) {
    KETypeAllowList l;
    for (uint16_t t = 1; t < 1300; ++t)
      if (t != kTable && t != kTableRef && t != kNil && PuiRpc::IsSupportedType(t) && (fromServer || PuiRpc::IsClientType(t)))
        l.Add(t);
    return l;
  };
  static const KETypeAllowList server = make(true), client = make(false);
  return sender == PuiRpc::Sender::Server ? server : client;
}

// FNV-1a, continued from a path's hash over the bytes that extend it.
constexpr uint64_t kFnvBasis = 14695981039346656037ull;
uint64_t Extend(uint64_t h, std::string_view bytes)
{
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return h;
}

} // namespace

// The reader's table map: each table created is a node under its parent's node.
struct PuiRpc::ReadMap
{
  static constexpr uint32_t kNone = 0xFFFFFFFFu;
  struct Node
  {
    uint32_t parent;
    uint64_t hash;
    uint64_t length;
    std::string segment;
    int ref;
  };
  lua_State* L;
  std::vector<Node> nodes;
  std::unordered_map<uint64_t, std::vector<uint32_t>> byHash; // in registration order

  explicit ReadMap(lua_State* state) : L(state) {}
  ~ReadMap()
  {
    for (const Node& n : nodes) luaL_unref(L, LUA_REGISTRYINDEX, n.ref);
  }
  ReadMap(const ReadMap&) = delete;
  ReadMap& operator=(const ReadMap&) = delete;

  // Registers the table on top of the stack; its node index.
  uint32_t Register(uint32_t parent, const std::string& segment)
  {
    Node n{parent, kFnvBasis, segment.size(), segment, LUA_NOREF};
    if (parent != kNone) {
      n.hash = Extend(Extend(nodes[parent].hash, "."), segment);
      n.length += nodes[parent].length + 1;
    } else {
      n.hash = Extend(kFnvBasis, segment);
    }
    lua_pushvalue(L, -1);
    n.ref = luaL_ref(L, LUA_REGISTRYINDEX);
    const uint32_t index = static_cast<uint32_t>(nodes.size());
    byHash[n.hash].push_back(index);
    nodes.push_back(std::move(n));
    return index;
  }

  bool PathEquals(uint32_t node, std::string_view path) const
  {
    for (;;) {
      const Node& n = nodes[node];
      if (path.size() < n.segment.size() || path.substr(path.size() - n.segment.size()) != n.segment) return false;
      path.remove_suffix(n.segment.size());
      if (n.parent == kNone) return path.empty();
      if (path.empty() || path.back() != '.') return false;
      path.remove_suffix(1);
      node = n.parent;
    }
  }

  // The registry reference of the first table registered under path; LUA_NOREF for none.
  int Find(std::string_view path) const
  {
    auto it = byHash.find(Extend(kFnvBasis, path));
    if (it == byHash.end()) return LUA_NOREF;
    for (uint32_t node : it->second)
      if (nodes[node].length == path.size() && PathEquals(node, path)) return nodes[node].ref;
    return LUA_NOREF;
  }
};

namespace {

struct Reader
{
  lua_State* L;
  XFile& in;
  PuiRpc::Sender sender;
  PuiRpc::ReadMap& map;

  // Pushes one value (one slot on success; what it pushed is left to the caller's settop
  // on a raise).
  void Value(uint32_t parent, const std::string& segment, int depth)
  {
    CheckStack(L, 4);
    const uint64_t at = in.readPos;
    const uint16_t tag = in.ReadU16();
    if (!PuiRpc::IsSupportedType(tag) || (sender == PuiRpc::Sender::Client && !PuiRpc::IsClientType(tag))) Unsupported(tag);
    if (PushPlainLuaArg(L, tag, in)) return;
    switch (tag) {
      case kTableRef: {
        std::string path;
        in.ReadString(path);
        const int ref = map.Find(path);
        if (ref == LUA_NOREF) throw std::runtime_error("PUI RPC: unknown table reference: " + path);
        lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
        return;
      }
      case kTable: Table(parent, segment, depth + 1); return;
      default: break;
    }
    const KETypeInfo* info = KEAny::GetTypeInfo(tag);
    if (!info || info->type != tag || !info->XLoad) Unsupported(tag);
    in.readPos = at;
    KEAny value;
    value.XLoad(in, Bodies(sender));
    const int top = lua_gettop(L);
    value.ToLuaObj(L).Push(L);
    if (lua_gettop(L) != top + 1) {
      lua_settop(L, top);
      lua_pushnil(L);
    }
  }

  void Table(uint32_t parent, const std::string& segment, int depth)
  {
    if (depth > PuiRpc::kMaxDepth) TooDeep();
    const uint64_t ints = in.ReadU16();
    const uint64_t strings = in.ReadU16();
    // An entry takes at least four bytes (tag, key, value type): no more slots than that.
    const uint64_t room = in.Remaining() / 4;
    lua_createtable(L, static_cast<int>(std::min(ints, room)), static_cast<int>(std::min(strings, room)));
    const int table = lua_gettop(L);
    const uint32_t node = map.Register(parent, segment);
    for (;;) {
      if (in.Remaining() == 0) LoadFailed();
      const uint8_t kind = in.ReadU8();
      if (kind == 0) return;
      std::string key;
      if (kind == kKeySmall) {
        const uint8_t k = in.ReadU8();
        lua_pushinteger(L, k);
        key = IntegerText(k);
      } else if (kind == kKeyInt) {
        int64_t k = 0;
        in.Read(k);
        lua_pushinteger(L, static_cast<lua_Integer>(k));
        key = IntegerText(k);
      } else if (kind == kKeyString) {
        in.ReadString(key);
        lua_pushlstring(L, key.data(), key.size());
      } else {
        throw std::runtime_error("PUI RPC: unknown table key type: " + std::to_string(kind));
      }
      Value(node, key, depth);
      lua_rawset(L, table);
    }
  }
};

} // namespace

bool PuiRpc::IsSupportedType(uint16_t type)
{
  if (type >= 1 && type <= 12) return true;
  switch (type) {
    case 101: case 103: case 105: case 106: case 107: case 109: case 110: case 111: case 113: case 114:
    case 115: case 116: case 117: case 118: case 122: case 123: case 124:
    case 133: case 134: case 135: case 136: case 154: case 155: case 156:
    case 617: case 618: case 619: case 620:
    case 701: case 702: case 703: case 704: case 705: case 706: case 710: case 711: case 721: return true;
    default: return false;
  }
}

bool PuiRpc::IsClientType(uint16_t type)
{
  return IsSupportedType(type) && !(type >= 617 && type <= 620) && !(type >= 701 && type <= 721);
}

namespace {

// Windows' values: the supported engine types as their registered bodies, string keys as
// they are in the paths.
class WindowArgWriter final : public LuaArgWriter
{
public:
  WindowArgWriter() : LuaArgWriter("PUI RPC", PuiRpc::kMaxArgs, PuiRpc::kMaxDepth, false) {}

private:
  [[noreturn]] void RefuseLuaValue(lua_State*, int) const override { Unsupported(0); }
  bool WriteTyped(lua_State* L, int index, uint16_t type, XFile& out) const override
  {
    if (!PuiRpc::IsSupportedType(type) || type == kTableRef || type == kNil) Unsupported(type);
    if (type == kTable) {
      if (lua_type(L, index) != LUA_TTABLE) Unsupported(type);
      return false;
    }
    KEAny value;
    if (!value.FromLuaObj(lb::Object(L, index)) || value.GetType() != type) Unsupported(type);
    value.XSave(out);
    return true;
  }
  std::string BadKeyText(lua_State*) const override { return "PUI RPC: only string or integer table keys allowed"; }
};

} // namespace

uint32_t PuiRpc::EncodeArgs(lua_State* L, int skip, XFile& out) { return WindowArgWriter().WriteArgs(L, skip + 1, out); }

void PuiRpc::ReadValue(lua_State* L, XFile& in, Sender sender, ReadMap& map, uint32_t parent,
                       const std::string& segment, int depth)
{
  Reader reader{L, in, sender, map};
  reader.Value(parent, segment, depth);
}

void PuiRpc::DecodeArgs(lua_State* L, std::vector<lb::Object>& out, XFile& in, Sender sender)
{
  if (in.Remaining() == 0) return;
  uint64_t n = in.ReadU8();
  if (n == 0xFF) n = in.ReadU32();
  if (n > kMaxArgs) TooManyArgs(n);
  // Every value takes at least its two-byte type id.
  if (n > in.Remaining() / 2) LoadFailed();
  const int top = lua_gettop(L);
  std::vector<lb::Object> values;
  try {
    for (uint64_t i = 0; i < n; ++i) {
      ReadMap map(L);
      ReadValue(L, in, sender, map, ReadMap::kNone, std::string(), 0);
      values.emplace_back(L, -1);
      lua_settop(L, top);
    }
  } catch (...) {
    lua_settop(L, top);
    throw;
  }
  for (lb::Object& v : values) out.push_back(std::move(v));
}

} // namespace ke::ui
