// Object records, scene files and prefab trees from downloaded plexas and peers: the first
// byte picks the reader, the rest is its input. 0: a binary object record (what loads is
// written and read again to the same bytes); 1: a scene document as a scene file holds it
// (what loads is written as a document, read again and written to the same text); 2: a
// prefab document's "Obj" tree; 3: a remote call's argument buffer (what decodes is
// encoded again and decodes to the same values; a refusal leaves the stack as it was).
// Table entries travel in iteration order and shared tables by the path first seen, both
// of which may differ between two equal tables, so values are compared in a form with
// keys sorted.
// Every scene keeps a registry that holds exactly its tree.
#include "FuzzCommon.h"

#include "Core/XFile.h"
#include "Core/XNode.h"
#include "Scene/Object.h"
#include "Scene/Scene.h"
#include "Scene/SceneTypeRegistration.h"
#include "Scene/Script.h"

#include <lua.hpp>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

void EnsureSceneTypes()
{
  static std::once_flag once;
  std::call_once(once, [] { ke::KETypeInstallSceneRegistrars(); });
  ke::fuzz::EnsureTypes();
}

std::string Record(const ke::scene::Object& o)
{
  ke::XFile f;
  o.XSave(f, false);
  return f.data;
}

std::string SceneText(ke::scene::Scene& scene)
{
  ke::XNode doc;
  scene.XSer(doc);
  std::string text;
  ke::XNode::BuildXMLText(doc, "", text);
  return text;
}

// The value at idx written with table keys sorted and each table after its first
// appearance named by the order it was first reached in.
void Canonical(lua_State* L, int idx, std::map<const void*, int>& seen, std::string& out)
{
  idx = lua_absindex(L, idx);
  luaL_checkstack(L, 4, "canonical form");
  switch (lua_type(L, idx)) {
    case LUA_TNIL: out += "n;"; return;
    case LUA_TBOOLEAN: out += lua_toboolean(L, idx) ? "T;" : "F;"; return;
    case LUA_TNUMBER:
      if (lua_isinteger(L, idx)) out += "i" + std::to_string(lua_tointeger(L, idx)) + ";";
      else {
        // The call format carries every non-integer as a float: values compare narrowed.
        char text[64];
        std::snprintf(text, sizeof text, "f%a;", static_cast<double>(static_cast<float>(lua_tonumber(L, idx))));
        out += text;
      }
      return;
    case LUA_TSTRING: {
      size_t n = 0;
      const char* s = lua_tolstring(L, idx, &n);
      out += "s" + std::to_string(n) + ":" + std::string(s, n);
      return;
    }
    case LUA_TTABLE: break;
    default: {
      // Engine values: their own encoding is deterministic.
      ke::XFile one;
      lua_pushvalue(L, idx);
      ke::scene::Script::LuaArgsToBuffer(L, lua_gettop(L), one);
      lua_pop(L, 1);
      out += "u" + std::to_string(one.data.size()) + ":" + one.data;
      return;
    }
  }
  const void* identity = lua_topointer(L, idx);
  if (auto it = seen.find(identity); it != seen.end()) {
    out += "r" + std::to_string(it->second) + ";";
    return;
  }
  const int id = static_cast<int>(seen.size());
  seen.emplace(identity, id);
  std::vector<std::pair<std::string, int>> keys; // sort text, stack copy of the key
  const int base = lua_gettop(L);
  lua_pushnil(L);
  while (lua_next(L, idx) != 0) {
    lua_pop(L, 1);
    std::string text;
    if (lua_isinteger(L, -1)) text = "i" + std::to_string(lua_tointeger(L, -1));
    else {
      size_t n = 0;
      const char* s = lua_tolstring(L, -1, &n); // only string keys travel besides integers
      text = "s" + std::string(s, n);
    }
    luaL_checkstack(L, 2, "canonical form");
    lua_pushvalue(L, -1);
    lua_insert(L, base + 1);
    keys.emplace_back(std::move(text), 0);
  }
  // Keys were inserted at base + 1 in turn, so the first key found sits on top.
  for (size_t i = 0; i < keys.size(); ++i) keys[i].second = lua_gettop(L) - static_cast<int>(i);
  std::sort(keys.begin(), keys.end());
  out += "t{";
  for (const auto& [text, slot] : keys) {
    out += text + "=";
    lua_pushvalue(L, slot);
    lua_rawget(L, idx);
    Canonical(L, -1, seen, out);
    lua_pop(L, 1);
  }
  out += "}";
  lua_settop(L, base);
}

std::string CanonicalArgs(lua_State* L, int n)
{
  std::map<const void*, int> seen;
  std::string out;
  for (int i = 1; i <= n; ++i) Canonical(L, i, seen, out);
  return out;
}

void RequireBound(ke::scene::Scene& scene)
{
  ke::fuzz::Require(scene.GetRootObject() != nullptr, "the scene has a root");
  ke::fuzz::Require(scene.GetObjectRegistry().size() == scene.GetRootObject()->CountObjects(),
                    "the registry holds exactly the tree");
  scene.ForceDestroyAllObjects();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  EnsureSceneTypes();
  if (size < 1) return 0;
  const uint8_t mode = data[0] % 4;
  if (mode == 3) {
    lua_State* L = luaL_newstate();
    ke::XFile file(data + 1, size - 1);
    int n = 0;
    try {
      n = ke::scene::Script::LuaArgsFromBuffer(L, file, nullptr);
    } catch (const std::runtime_error&) {
      ke::fuzz::Require(lua_gettop(L) == 0, "a refused buffer leaves nothing pushed");
    }
    ke::fuzz::Require(lua_gettop(L) == n, "one slot per value");
    if (n > 0) {
      ke::XFile first;
      bool encoded = true;
      try {
        ke::scene::Script::LuaArgsToBuffer(L, 1, first);
      } catch (const std::runtime_error&) {
        encoded = false; // engine values without a push handler come back as nil
      }
      if (encoded) {
        const std::string before = CanonicalArgs(L, n);
        lua_settop(L, 0);
        first.readPos = 0;
        const int again = ke::scene::Script::LuaArgsFromBuffer(L, first, nullptr);
        ke::fuzz::Require(again == n && CanonicalArgs(L, again) == before, "decoded values encode to the same values");
      }
    }
    lua_close(L);
    return 0;
  }
  if (mode == 0) {
    ke::XFile file(data + 1, size - 1);
    ke::scene::Object::Ref o;
    try {
      o = ke::scene::Object::CreateFromRecord(file);
    } catch (const std::runtime_error&) {
      return 0; // a refused record leaves nothing behind
    }
    const std::string first = Record(*o);
    ke::XFile again(first.data(), first.size());
    auto copy = ke::scene::Object::CreateFromRecord(again);
    ke::fuzz::Require(Record(*copy) == first, "a loaded record writes back to the same bytes");
    copy->OnDestroy();
    ke::scene::Scene scene("ServerScene", nullptr, nullptr, false, nullptr);
    scene.GetRootObject()->AppendChild(o);
    o->AttachToScene(&scene, true);
    RequireBound(scene);
    return 0;
  }
  ke::XNode doc;
  if (!ke::XNode::LoadXMLFileStr(doc, ke::fuzz::Text(data + 1, size - 1), "")) return 0;
  ke::scene::Scene scene("ServerScene", nullptr, nullptr, false, nullptr);
  if (mode == 1) {
    scene.Reset(false);
    if (!scene.XSer(doc.GetRoot())) scene.SetupRootObject();
  } else {
    auto root = scene.GetRootObject();
    root->XSer(doc.GetRoot(), "Obj");
  }
  scene.UnregisterObjectUid(scene.GetRootObject()->GetUid(), scene.GetRootObject());
  scene.GetRootObject()->AttachToScene(&scene, false);
  const std::string first = SceneText(scene);
  ke::XNode reread;
  if (ke::XNode::LoadXMLFileStr(reread, first, "")) {
    ke::scene::Scene other("ServerScene", nullptr, nullptr, false, nullptr);
    other.Reset(false);
    ke::fuzz::Require(other.XSer(reread.GetRoot()) || first.find("<Objects>") == std::string::npos,
                      "a written scene reads back");
    if (other.GetRootObject()) {
      other.UnregisterObjectUid(other.GetRootObject()->GetUid(), other.GetRootObject());
      other.GetRootObject()->AttachToScene(&other, false);
      ke::fuzz::Require(SceneText(other) == first, "a written scene writes back to the same text");
      RequireBound(other);
    }
  }
  RequireBound(scene);
  return 0;
}
