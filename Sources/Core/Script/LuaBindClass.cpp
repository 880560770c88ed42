// The non-template half of Usertype<T>: class table, member table and metatable
// entries of one class in one state.
#include "Core/Script/LuaBindClass.h"

namespace ke::lb {

namespace detail {
void PushMembersOf(lua_State* L, int metaIdx);
void SetFallback(lua_State* L, int membersIdx, bool newIndex);
int ClassStaticIndex(lua_State* L);
int RaiseNotConstructible(lua_State* L);
} // namespace detail

namespace {
const char kClassListKey = 0; // registry[&kClassListKey] = {record of each class made here}

int RefTop(lua_State* L)
{
  return luaL_ref(L, LUA_REGISTRYINDEX);
}
void PushRef(lua_State* L, int ref)
{
  lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
}
} // namespace

UsertypeBase::UsertypeBase(lua_State* L, ClassInfo& cls, const char* name) : mL(L), mCls(cls), mName(name)
{
  luaL_checkstack(L, 8, "not enough space left on Lua stack to create a sol2 userdata");
  PushClassMetatable(L, cls);
  const int mt = lua_gettop(L);
  lua_pushstring(L, name);
  lua_setfield(L, mt, "__name");
  detail::PushMembersOf(L, mt);
  mMembersRef = RefTop(L);
  mMetaRef = RefTop(L);

  // The class table: methods, static functions and values; its own metatable calls
  // the constructor set and reads static properties.
  lua_createtable(L, 0, 8);
  const int ct = lua_gettop(L);
  lua_pushstring(L, name);
  lua_setfield(L, ct, "__name");
  lua_pushcfunction(L, &detail::RaiseNotConstructible);
  lua_setfield(L, ct, "new");
  lua_createtable(L, 0, 3);
  lua_createtable(L, 0, 4);
  lua_pushvalue(L, -1);
  mStaticsRef = RefTop(L);
  lua_pushcclosure(L, &detail::ClassStaticIndex, 1);
  lua_setfield(L, -2, "__index");
  lua_pushcfunction(L, &detail::RaiseNotConstructible);
  lua_setfield(L, -2, "__call");
  detail::ProtectMetatable(L, -1);
  lua_setmetatable(L, ct);
  lua_pushvalue(L, ct);
  lua_setglobal(L, name);
  mClassRef = RefTop(L);
  AddClassRecord();
}

// The record the documentation check reads: the class's tables and what the layer
// put there on its own (the default __eq, the constructor flag).
void UsertypeBase::AddClassRecord()
{
  if (lua_rawgetp(mL, LUA_REGISTRYINDEX, &kClassListKey) != LUA_TTABLE) {
    lua_pop(mL, 1);
    lua_createtable(mL, 8, 0);
    lua_pushvalue(mL, -1);
    lua_rawsetp(mL, LUA_REGISTRYINDEX, &kClassListKey);
  }
  lua_createtable(mL, 0, 6);
  lua_pushstring(mL, mName.c_str());
  lua_setfield(mL, -2, "name");
  for (auto [ref, key] : {std::pair{mMetaRef, "meta"}, {mMembersRef, "members"}, {mClassRef, "class"},
                          {mStaticsRef, "statics"}}) {
    PushRef(mL, ref);
    lua_setfield(mL, -2, key);
  }
  mRecordIndex = static_cast<int>(lua_rawlen(mL, -2)) + 1;
  lua_rawseti(mL, -2, mRecordIndex);
  lua_pop(mL, 1);
}

void UsertypeBase::SetRecordField(const char* key)
{
  // Value on top of the stack; popped.
  if (lua_rawgetp(mL, LUA_REGISTRYINDEX, &kClassListKey) == LUA_TTABLE &&
      lua_rawgeti(mL, -1, mRecordIndex) == LUA_TTABLE) {
    lua_pushvalue(mL, -3);
    lua_setfield(mL, -2, key);
  }
  lua_pop(mL, 3);
}

void UsertypeBase::AddBaseRecord(const ClassInfo& base)
{
  luaL_checkstack(mL, 6, "not enough space left on Lua stack to push valuees");
  if (lua_rawgetp(mL, LUA_REGISTRYINDEX, &kClassListKey) != LUA_TTABLE) {
    lua_pop(mL, 1);
    return;
  }
  if (lua_rawgeti(mL, -1, mRecordIndex) != LUA_TTABLE) {
    lua_pop(mL, 2);
    return;
  }
  if (lua_getfield(mL, -1, "bases") != LUA_TTABLE) {
    lua_pop(mL, 1);
    lua_createtable(mL, 1, 0);
    lua_pushvalue(mL, -1);
    lua_setfield(mL, -3, "bases");
  }
  PushClassMetatable(mL, base);
  detail::PushMembersOf(mL, lua_gettop(mL));
  lua_rawseti(mL, -3, static_cast<lua_Integer>(lua_rawlen(mL, -3)) + 1);
  lua_pop(mL, 4);
}

void PushClassRecords(lua_State* L)
{
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kClassListKey) != LUA_TTABLE) {
    lua_pop(L, 1);
    lua_createtable(L, 0, 0);
  }
}

UsertypeBase::UsertypeBase(UsertypeBase&& o) noexcept
  : mL(o.mL), mCls(o.mCls), mName(std::move(o.mName)), mMembersRef(o.mMembersRef), mClassRef(o.mClassRef),
    mStaticsRef(o.mStaticsRef), mMetaRef(o.mMetaRef), mRecordIndex(o.mRecordIndex)
{
  o.mMembersRef = o.mClassRef = o.mStaticsRef = o.mMetaRef = LUA_NOREF;
}

UsertypeBase::~UsertypeBase()
{
  for (int ref : {mMembersRef, mClassRef, mStaticsRef, mMetaRef})
    if (ref != LUA_NOREF) luaL_unref(mL, LUA_REGISTRYINDEX, ref);
}

void UsertypeBase::PushClassTable() const
{
  PushRef(mL, mClassRef);
}

void UsertypeBase::PushMetatable() const
{
  PushRef(mL, mMetaRef);
}

void UsertypeBase::SetMemberTop(const char* name, bool alsoOnClassTable)
{
  if (alsoOnClassTable) {
    PushClassTable();
    lua_pushvalue(mL, -2);
    lua_setfield(mL, -2, name);
    lua_pop(mL, 1);
  }
  PushRef(mL, mMembersRef);
  lua_insert(mL, -2);
  lua_setfield(mL, -2, name);
  lua_pop(mL, 1);
}

void UsertypeBase::SetPropertyTop(const char* name, bool isStatic)
{
  if (isStatic) {
    PushRef(mL, mStaticsRef);
    lua_pushvalue(mL, -2);
    lua_setfield(mL, -2, name);
    lua_pop(mL, 1);
  }
  SetMemberTop(name, false);
}

void UsertypeBase::SetMetaTop(const char* name)
{
  PushMetatable();
  lua_insert(mL, -2);
  lua_setfield(mL, -2, name);
  lua_pop(mL, 1);
}

void UsertypeBase::SetClassFieldTop(const char* name)
{
  PushClassTable();
  lua_insert(mL, -2);
  lua_setfield(mL, -2, name);
  lua_pop(mL, 1);
}

void UsertypeBase::SetFallbackTop(bool newIndex)
{
  lua_pushboolean(mL, 1);
  SetRecordField(newIndex ? "newindex" : "index");
  PushRef(mL, mMembersRef);
  lua_insert(mL, -2);
  detail::SetFallback(mL, lua_absindex(mL, -2), newIndex);
  lua_pop(mL, 1);
}

void UsertypeBase::SetConstructorsTop(bool newConstructs)
{
  lua_pushboolean(mL, 1);
  SetRecordField("constructors");
  PushClassTable();
  if (newConstructs) {
    lua_pushvalue(mL, -2);
    lua_setfield(mL, -2, "new");
  }
  lua_getmetatable(mL, -1);
  lua_pushvalue(mL, -3);
  lua_setfield(mL, -2, "__call");
  lua_pop(mL, 3);
}

void UsertypeBase::RemoveMeta(const char* name)
{
  PushMetatable();
  lua_pushnil(mL);
  lua_setfield(mL, -2, name);
  lua_pop(mL, 1);
}

void UsertypeBase::SetTypeEntries(uint16_t keType)
{
  mCls.keType.store(keType, std::memory_order_relaxed);
  PushClassTable();
  PushMetatable();
  for (int t : {-2, -1}) {
    lua_pushstring(mL, mName.c_str());
    lua_setfield(mL, t - 1, "__name");
    lua_pushinteger(mL, keType);
    lua_setfield(mL, t - 1, "ketype");
    lua_pushstring(mL, mName.c_str());
    lua_setfield(mL, t - 1, "ketypestr");
  }
  lua_pop(mL, 2);
}

void UsertypeBase::Bind(Slot slot, const char* name, const FormSpec* forms, int count, bool overloaded)
{
  luaL_checkstack(mL, 4, "not enough space left on Lua stack to push valuees");
  const bool onClass = slot == Slot::StaticFn || slot == Slot::Constructors || slot == Slot::ConstructorsAndNew;
  if (onClass) PushClassTable();
  detail::PushForms(mL, forms, count, overloaded, onClass ? -1 : 0);
  if (onClass) lua_remove(mL, -2);
  switch (slot) {
  case Slot::Method: SetMemberTop(name, true); break;
  case Slot::Meta: SetMetaTop(name); break;
  case Slot::Index: SetFallbackTop(false); break;
  case Slot::NewIndex: SetFallbackTop(true); break;
  case Slot::StaticFn: SetClassFieldTop(name); break;
  case Slot::Constructors: SetConstructorsTop(false); break;
  case Slot::ConstructorsAndNew: SetConstructorsTop(true); break;
  }
}

void UsertypeBase::BindProperty(const char* name, const FormSpec* forms, bool isStatic)
{
  FormBox* b = NewPropertyBoxes();
  for (int i = 0; i < 2; ++i)
    if (forms[i].shape) detail::SetForm(b[i], forms[i]);
  FinishPropertyBoxes(b);
  SetPropertyTop(name, isStatic);
}

FormBox* UsertypeBase::NewPropertyBoxes()
{
  luaL_checkstack(mL, 4, "not enough space left on Lua stack to push valuees");
  return detail::NewFormBoxes(mL, 2);
}

void UsertypeBase::FinishPropertyBoxes(FormBox* boxes)
{
  if (boxes[0].destroy || boxes[1].destroy) detail::MarkBoxesForGc(mL);
}

} // namespace ke::lb
