// The bare script class "Object": its type entries and an empty documentation record.
// Its members come with the object script API.
#include "Scene/Object.h"

#include "Core/Script/LuaArgs.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"

namespace ke::scene {

void Object::LuaReg(lua_State* L)
{
  Lua::NewUsertype<Object>(L, "Object", kType);
  LuaDocClass doc("Object", true, true, false);
  doc.Register(L);
}

} // namespace ke::scene
