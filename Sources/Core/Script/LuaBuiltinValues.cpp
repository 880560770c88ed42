/*
 * Fills the script conversion slots of the built-in type records, so that engine values can pass
 * to Lua and back. KETypeFillBuiltinLuaHandlers holds a lock while it tags two marker classes and
 * then walks a fixed list of ids. Value and Shared ask EmptyRecordFor whether the record may be
 * filled and leave the converters to the type handlers. Marker makes the same kind of check itself
 * and installs the converters written here, which push an empty object one way and test the Lua
 * value with TestObject the other way.
 */
#include "Core/Script/LuaBuiltinValues.h"

#include "Core/AssetLink.h"
#include "Core/ConfigMapBasic.h"
#include "Core/Guid.h"
#include "Core/KETypeStubs.h"
#include "Core/Math/Color.h"
#include "Core/Math/Interp.h"
#include "Core/Math/Matrix.h"
#include "Core/Math/Quaternion.h"
#include "Core/Math/Range.h"
#include "Core/Math/Rect.h"
#include "Core/Math/Vector.h"
#include "Core/Script/LuaTypeHandlers.h"
#include "Core/Text/CommandLine.h"

#include <cstring>
#include <mutex>
#include <string>

namespace {

using namespace ke;
using ke::Lua::LuaNilMarker;
using ke::Lua::LuaTableMarker;
using ke::Lua::LuaTableRefMarker;

// The record of id when it is registered for the native type T (and its Lua slots are
// still empty); null otherwise.
template <typename T>
KETypeInfo* EmptyRecordFor(uint16_t id)
{
  KETypeInfo* info = KETypeGetInfo(id);
  // The native type must match as well as the id. Otherwise converters made for T would read and
  // write storage that holds another class.
  if (!info || info->type != id || KETypeOf<T>() != id) return nullptr;
  // One filled slot is enough to leave the whole record alone. This makes a second fill a no-op
  // and keeps converters that came from another registration.
  if (info->ToLua || info->FromLua || info->FromLuaInto) return nullptr;
  return info;
}

template <typename T>
void Value(uint16_t id)
{
  if (KETypeInfo* info = EmptyRecordFor<T>(id)) types::FillLuaValueSlots<T>(*info);
}

template <typename T>
void Shared(uint16_t id)
{
  if (KETypeInfo* info = EmptyRecordFor<T>(id)) types::FillLuaSharedSlots<T>(*info);
}

template <uint16_t Id>
void SharedStub()
{
  // The class is looked up from Id at compile time, so the list below cannot pair a stub id with
  // the wrong class.
  Shared<typename typestub::TStubClass<Id>::type>(Id);
}

// --- The Lua markers ----------------------------------------------------------------

template <typename M>
lb::Object& MarkerToLua(lb::Object& result, const void*, lua_State* L)
{
  // Reset comes first so that a null state gives back an empty object, not the caller's earlier
  // value.
  result.Reset();
  if (!L) return result;
  lb::StackGuard guard(L);
  luaL_checkstack(L, 1, "not enough space left on Lua stack to create a sol2 userdata");
  lb::PushNewValue<M>(L);
  // The object has to take hold of the new value while it is still on the stack, since the guard
  // drops that slot on return.
  result = lb::Object(L, -1);
  return result;
}

bool IsNil(lua_State* L, int i) { return lua_isnil(L, i); }
// Userdata passes too, because MarkerToLua hands a LuaTable to scripts as a userdata; with tables
// alone, that object could not be converted back.
bool IsTableOrUserdata(lua_State* L, int i)
{
  const int t = lua_type(L, i);
  return t == LUA_TTABLE || t == LUA_TUSERDATA;
}
bool IsTableRef(lua_State* L, int i) { return lb::IsClass<LuaTableRefMarker>(L, i); }

// The test on the object's value; releases the reference in every case. The empty
// object is nil.
bool TestObject(lb::Object& object, bool (*test)(lua_State*, int))
{
  bool ok = false;
  if (lua_State* L = object.State()) {
    lb::StackGuard guard(L);
    luaL_checkstack(L, 1, "not enough space left on Lua stack to push valuees");
    object.Push(L);
    ok = test(L, lua_gettop(L));
  } else {
    // Without a state there is no value to test, so the answer depends on which test was asked
    // for: IsNil succeeds, the table tests fail.
    ok = test == &IsNil;
  }
  object.Reset();
  return ok;
}

template <uint16_t Id, bool (*Test)(lua_State*, int)>
void LogMarkerMismatch()
{
  if constexpr (Id == KETYPE_LuaNil) kelogerr("Type Mismatch - KETypeFromLuaObjImpl for LuaNil");
  else if constexpr (Id == KETYPE_LuaTable) kelogerr("Type Mismatch - KETypeFromLuaObjImpl for LuaTable");
  else kelogerr("Type Mismatch - KETypeFromLuaObjImpl");
}

template <uint16_t Id, bool (*Test)(lua_State*, int)>
bool MarkerFromLua(void** out, lb::Object object)
{
  if (!TestObject(object, Test)) {
    LogMarkerMismatch<Id, Test>();
    return false;
  }
  // The record is looked up at call time. Without a Create function the conversion fails and out
  // is not written here.
  const KETypeInfo* info = KETypeGetInfo(Id);
  if (!info || !info->Create) return false;
  info->Create(out);
  return true;
}

// The marker carries no data: its value word is zero.
template <uint16_t Id, bool (*Test)(lua_State*, int)>
bool MarkerFromLuaInto(void* storage, lb::Object object)
{
  if (!TestObject(object, Test)) {
    LogMarkerMismatch<Id, Test>();
    return false;
  }
  // The storage must offer at least the 8 bytes cleared here.
  std::memset(storage, 0, sizeof(uint64_t));
  return true;
}

template <uint16_t Id, typename M, bool (*Test)(lua_State*, int)>
void Marker()
{
  KETypeInfo* info = KETypeGetInfo(Id);
  // Same rule as EmptyRecordFor, but without the native type comparison, as M is a script-side
  // class and not the record's native type.
  if (!info || info->type != Id || info->ToLua || info->FromLua || info->FromLuaInto) return;
  info->ToLua = &MarkerToLua<M>;
  info->FromLua = &MarkerFromLua<Id, Test>;
  info->FromLuaInto = &MarkerFromLuaInto<Id, Test>;
}

} // namespace

void KETypeFillBuiltinLuaHandlers()
{
  static std::mutex m;
  // Checking that a record is empty and then filling it are separate steps, so two threads opening
  // states at once must not interleave here.
  std::lock_guard lock(m);

  // The markers' classes name their engine type in the block's tag, so their objects
  // come back as the same type (LuaNil does not: only nil is a LuaNil).
  lb::ClassOf<LuaTableMarker>().keType.store(KETYPE_LuaTable, std::memory_order_relaxed);
  lb::ClassOf<LuaTableRefMarker>().keType.store(KETYPE_LuaTableRef, std::memory_order_relaxed);

  // Ids and types are paired by hand in this list. A pair that disagrees with KETypeOf is skipped
  // silently by EmptyRecordFor, and that type then gets no slots from here.
  Value<Vec2i>(KETYPE_Vec2i);
  Value<Vec2ui>(KETYPE_Vec2ui);
  Value<Vec2f>(KETYPE_Vec2f);
  Value<Vec2d>(KETYPE_Vec2d);
  Value<Vec2b>(KETYPE_Vec2b);
  Value<Vec3i>(KETYPE_Vec3i);
  Value<Vec3ui>(KETYPE_Vec3ui);
  Value<Vec3f>(KETYPE_Vec3f); // the Vec3 rule: a Vec3, a Vec4 or a Color
  Value<Vec3d>(KETYPE_Vec3d);
  Value<Vec3b>(KETYPE_Vec3b);
  Value<Vec4i>(KETYPE_Vec4i);
  Value<Vec4ui>(KETYPE_Vec4ui);
  Value<Vec4f>(KETYPE_Vec4f);
  Value<Vec4d>(KETYPE_Vec4d);
  Value<Vec4b>(KETYPE_Vec4b);
  Value<Colorf>(KETYPE_Color); // the colour rule: a Color, a Vec4 or a Vec3
  Value<Colori>(KETYPE_Colori);
  Value<ColorHSL>(KETYPE_ColorHSL);
  Value<Quatf>(KETYPE_Quat);
  Value<Mat3f>(KETYPE_Mat3);
  Value<Mat3d>(KETYPE_Mat3d);
  Value<Mat3x4f>(KETYPE_Mat3x4f);
  Value<Mat3x4d>(KETYPE_Mat3x4d);
  Value<Mat4f>(KETYPE_Mat4);
  Value<Mat4d>(KETYPE_Mat4d);
  Value<Rectf>(KETYPE_Rect);
  Value<Recti>(KETYPE_Recti);
  Value<Rangef>(KETYPE_Range);
  Value<Rangei>(KETYPE_Rangei);
  Value<Interp>(KETYPE_Interp);
  Value<Guid>(KETYPE_Guid);
  Value<AssetLink>(KETYPE_AssetLink); // the copy shares the cached asset
  Value<typestub::ServerObject>(KETYPE_ServerObject);
  Value<typestub::ServerComponent>(KETYPE_ServerComponent);

  Marker<KETYPE_LuaNil, LuaNilMarker, &IsNil>();
  Marker<KETYPE_LuaTable, LuaTableMarker, &IsTableOrUserdata>();
  Marker<KETYPE_LuaTableRef, LuaTableRefMarker, &IsTableRef>();

  Shared<CommandLine>(KETYPE_CommandLine);
  Shared<ConfigMapBasic>(KETYPE_ConfigMapBasic);
  SharedStub<KETYPE_Asset>();
  SharedStub<KETYPE_AssetList>();
  SharedStub<KETYPE_Input>();
  SharedStub<KETYPE_Gamepad>();
  SharedStub<KETYPE_Image>();
  SharedStub<KETYPE_BinData>();
  SharedStub<KETYPE_AudioFile>();
  SharedStub<KETYPE_FontFile>();
  SharedStub<KETYPE_ShaderFile>();
}
