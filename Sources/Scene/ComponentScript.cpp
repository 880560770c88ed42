// The script class "Component" and the documentation every component class starts from.
#include "Scene/Component.h"
#include "Scene/ComponentLua.h"

#include "Core/KEType.h"
#include "Core/Script/LuaArgs.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"
#include "Scene/Object.h"

#include <array>

namespace ke::scene {

namespace {

constexpr std::array<LuaDocPropLine, 7> kCommonProperties = {{
    {"active : bool", "Get/Set whether the component is active"},
    {"activeInHierarchy : bool : readonly", "Get whether the component is active in hierarchy"},
    {"object : Object : readonly", "Get the object this component is attached to"},
    {"obj : Object : readonly", "Get the object this component is attached to"},
    {"isDestroyed : bool : readonly", "Get whether the component is destroyed"},
    {"type : string : readonly", "Get the type name of the component"},
    {"onePerObject : bool : readonly", "Whether this component type is limited to a single instance per object"},
}};

std::shared_ptr<Object> ObjectOf(const Component& c)
{
  c.ThrowIfDestroyed();
  return c.GetObjectRef();
}

} // namespace

LuaDocClass Component::LuaRegCommon(const std::string& name)
{
  LuaDocClass doc(name, true, true, false);
  doc.AddProperties(std::span<const LuaDocPropLine>(kCommonProperties));
  // Dropping the record (or a copy) before the caller registers it must not complain.
  doc.registered = true;
  return doc;
}

LuaDocClass LuaRegCommon(lb::UsertypeBase&, const std::string& name)
{
  // The common members are bound once on Component, the class's base; its record still
  // starts with their entries, so a reader of one class sees all it offers.
  return Component::LuaRegCommon(name);
}

void Component::LuaReg(lua_State* L)
{
  // KEType 700 stays unregistered: the class entries are set directly.
  Lua::LuaBindClass(L, "Component");
  lb::Usertype<Component> ut(L, "Component");
  ut.TypeEntries(kType);
  ut.Prop(
        "active",
        +[](const Component& c) {
          c.ThrowIfDestroyed();
          return c.IsActive();
        },
        +[](Component& c, bool v) { c.ScriptSetActive(v); })
      .Readonly("activeInHierarchy", +[](const Component& c) {
        c.ThrowIfDestroyed();
        return c.IsActiveInHierarchy();
      })
      .Readonly("object", +[](const Component& c) { return ObjectOf(c); })
      .Readonly("obj", +[](const Component& c) { return ObjectOf(c); })
      .Readonly("isDestroyed", +[](const Component& c) { return c.IsDestroyed(); })
      .Readonly("type", +[](const Component& c) {
        c.ThrowIfDestroyed();
        return std::string(KETypeGetName(c.GetType()));
      })
      .Readonly("onePerObject", +[](const Component& c) {
        c.ThrowIfDestroyed();
        return c.IsOnePerObject();
      })
      .Readonly("id", +[](const Component& c) {
        c.ThrowIfDestroyed();
        return c.GetUid().ToString();
      });
  // "id" is bound but left out of the documentation, like the derived classes' records.
  LuaDocClass doc = LuaRegCommon("Component");
  doc.Register(L);
}

} // namespace ke::scene
