// Object records, scene files and prefab trees from downloaded plexas and peers: the first
// byte picks the reader, the rest is its input. 0: a binary object record (what loads is
// written and read again to the same bytes); 1: a scene document as a scene file holds it
// (what loads is written as a document, read again and written to the same text); 2: a
// prefab document's "Obj" tree; 3: a remote call's argument buffer (what decodes is
// encoded again and decodes to the same bytes; a refusal leaves the stack as it was).
// Every scene keeps a registry that holds exactly its tree.
#include "FuzzCommon.h"

#include "Core/XFile.h"
#include "Core/XNode.h"
#include "Scene/Object.h"
#include "Scene/Scene.h"
#include "Scene/SceneTypeRegistration.h"
#include "Scene/Script.h"

#include <lua.hpp>

#include <mutex>
#include <stdexcept>
#include <string>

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
        lua_settop(L, 0);
        first.readPos = 0;
        const int again = ke::scene::Script::LuaArgsFromBuffer(L, first, nullptr);
        ke::XFile second;
        ke::scene::Script::LuaArgsToBuffer(L, 1, second);
        ke::fuzz::Require(again == n && second.data == first.data, "decoded values encode to the same bytes");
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
