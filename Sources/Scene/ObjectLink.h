// ke::scene::ObjectLink: a persistent reference to an object by id, resolved lazily in a
// scene. Remote calls pass objects this way; a copy shares the resolved object.
#pragma once

#include "Core/Guid.h"

#include <cstdint>
#include <memory>

struct lua_State;

namespace ke {
class XFile;
class XNode;
} // namespace ke

namespace ke::scene {

class Object;
class Scene;

class ObjectLink
{
public:
  static constexpr uint16_t kType = 615;

  ObjectLink() = default;
  // Gives an object without id a fresh one (stored in the object, not registered).
  explicit ObjectLink(const std::shared_ptr<Object>& object);

  // Looks the id up once it is known and nothing is resolved yet; an unknown id leaves
  // the link unresolved, so a later call tries again.
  ObjectLink& Resolve(Scene* scene);
  // Resolve in the scene of that Lua state; Scene::GetFromLua's errors reach the caller.
  ObjectLink& ResolveFromLua(lua_State* L);
  void XSave(XFile& file) const;
  // The id only; the resolved object is left as it is.
  void XLoad(XFile& file);
  void XSer(XNode& node);

  std::shared_ptr<Object> mObject;
  Guid mUid;
};

} // namespace ke::scene
