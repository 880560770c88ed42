// Userdata blocks, class metatables, the trampoline guard and the shared entry of
// every bound callable.
#include "Core/Script/LuaBindFunction.h"
#include "Core/Script/LuaBindState.h"

#include "Core/Log/Log.h"
#include "Core/Log/LogGate.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

// Lua built as C++ raises its errors by throwing a pointer to this struct. Only the
// type's name matters here: the guard must let those pass and catch everything else.
struct lua_longjmp
{
  void* unused;
};

namespace ke::lb {

namespace {

const char kMembersKey = 0;  // metatable[&kMembersKey] = member table
const char kIndexKey = 0;    // members[&kIndexKey] = the class's own __index
const char kNewIndexKey = 0; // members[&kNewIndexKey] = the class's own __newindex
const char kBoxMetaKey = 0;  // registry[&kBoxMetaKey] = metatable of boxes that own functors

constexpr uint32_t kBoxMagic = 0x4B45'4642; // "KEFB"

struct BoxHeader
{
  uint32_t magic = kBoxMagic;
  int count = 0;
  bool overloaded = false;
  bool skipClass = false;
  bool dead = false;
  FormBox* forms = nullptr;
};

std::size_t BoxBlockSize(int count)
{
  return sizeof(BoxHeader) + alignof(FormBox) - 1 + static_cast<std::size_t>(count) * sizeof(FormBox);
}

BoxHeader* ToBoxHeader(lua_State* L, int idx) noexcept
{
  // As ToHeader: null for non-userdata, length 0 for light userdata.
  auto* h = static_cast<BoxHeader*>(lua_touserdata(L, idx));
  if (!h) return nullptr;
  const std::size_t len = lua_rawlen(L, idx);
  if (len < sizeof(BoxHeader)) return nullptr;
  if (h->magic != kBoxMagic || h->count < 1 || len != BoxBlockSize(h->count)) return nullptr;
  return h;
}

void* AlignUp(void* p, std::size_t align) noexcept
{
  auto v = reinterpret_cast<std::uintptr_t>(p);
  return reinterpret_cast<void*>((v + align - 1) & ~(static_cast<std::uintptr_t>(align) - 1));
}

std::mutex& BaseMutex()
{
  static std::mutex m;
  return m;
}

void* StorageOf(UdHeader* h, std::size_t align) noexcept
{
  return reinterpret_cast<unsigned char*>(h) + detail::StorageOffset(align);
}

// Type name shown in argument errors: the class's "__name" when it has one.
std::string TypeNameAt(lua_State* L, int idx)
{
  const int t = luaL_getmetafield(L, idx, "__name");
  if (t == LUA_TSTRING) {
    std::string s = lua_tostring(L, -1);
    lua_pop(L, 1);
    return s;
  }
  if (t != LUA_TNIL) lua_pop(L, 1);
  return luaL_typename(L, idx);
}

std::string FormatArgError(lua_State* L, const ArgError& e)
{
  lua_Debug ar;
  const char* fname = "?";
  if (lua_getstack(L, 0, &ar) && lua_getinfo(L, "n", &ar) && ar.name) fname = ar.name;
  std::string actual = e.index <= lua_gettop(L) ? TypeNameAt(L, e.index) : "no value";
  std::string s = "bad argument #" + std::to_string(e.index) + " to '" + fname + "' (expected " + e.expected +
                  ", received " + actual + ": " + e.message + ")";
  return s;
}

int ClassGc(lua_State* L)
{
  UdHeader* h = ToHeader(L, 1);
  if (!h || h->hold == Hold::Dead) return 0;
  switch (h->hold) {
  case Hold::Value:
    if (h->cls->destroy && h->ptr) h->cls->destroy(h->ptr);
    break;
  case Hold::Shared:
    static_cast<std::shared_ptr<void>*>(StorageOf(h, alignof(std::shared_ptr<void>)))->~shared_ptr();
    break;
  default:
    break;
  }
  // A script may call __gc by hand: a second call, or a later use, finds the block dead.
  h->hold = Hold::Dead;
  h->ptr = nullptr;
  return 0;
}

int RaiseUpvalueText(lua_State* L)
{
  lua_pushvalue(L, lua_upvalueindex(1));
  return lua_error(L);
}

[[noreturn]] void RaiseText(lua_State* L, const char* text)
{
  lua_pushstring(L, text);
  lua_error(L);
  std::abort(); // lua_error does not return
}

int RunGetter(lua_State* L, void* ctx)
{
  auto* h = static_cast<BoxHeader*>(ctx);
  if (h->dead) throw RaiseError{"sol: property accessor is no longer valid"};
  FormBox& get = h->forms[0];
  if (!get.run) throw RaiseError{kWriteonlyText};
  return get.run(L, 1, &get, false);
}

int RunSetter(lua_State* L, void* ctx)
{
  auto* h = static_cast<BoxHeader*>(ctx);
  if (h->dead) throw RaiseError{"sol: property accessor is no longer valid"};
  FormBox& set = h->forms[1];
  set.run(L, 1, &set, false);
  return 0;
}

bool IsSetterBox(const BoxHeader* h) noexcept
{
  return h->count >= 2 && h->forms[1].run != nullptr;
}

// Looks key (at 2) up in the member tables of the bases of cls (the tag of the value
// at 1); pushes the value found, or nothing.
bool FindInBases(lua_State* L, const ClassInfo* cls, int depth)
{
  if (!cls || depth > 8) return false;
  const int n = cls->baseCount.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) {
    const ClassInfo* b = cls->bases[i].base;
    const int top = lua_gettop(L);
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, b) == LUA_TTABLE && lua_rawgetp(L, -1, &kMembersKey) == LUA_TTABLE) {
      lua_pushvalue(L, 2);
      if (lua_rawget(L, -2) != LUA_TNIL) {
        lua_replace(L, top + 1);
        lua_settop(L, top + 1);
        return true;
      }
    }
    lua_settop(L, top);
    if (FindInBases(L, b, depth + 1)) return true;
  }
  return false;
}

// The member for the key at 2 of the value at 1, pushed; false (nothing pushed) when
// neither the class nor a base has one. Upvalue 2 of the class's __index / __newindex
// remembers every member found (members are never removed), so an inherited member costs
// one lookup, not one per base table. A class binds its members before its values are
// used, so a remembered base member is never one that the class shadows later.
bool FindMember(lua_State* L)
{
  lua_pushvalue(L, 2);
  if (lua_rawget(L, lua_upvalueindex(2)) != LUA_TNIL) return true;
  lua_pop(L, 1);
  lua_pushvalue(L, 2);
  if (lua_rawget(L, lua_upvalueindex(1)) == LUA_TNIL) {
    lua_pop(L, 1);
    if (!FindInBases(L, ClassAt(L, 1), 0)) return false;
  }
  lua_pushvalue(L, 2);
  lua_pushvalue(L, -2);
  lua_rawset(L, lua_upvalueindex(2));
  return true;
}

// Runs a bound body and charges the work it reported (AddNativeWork) to the budgets armed
// on the state, as FormEntry does for functions: a property's getter or setter may walk
// as much as a function (a parent's setter re-dirties the moved subtree). A nested call
// charges its own work; the outer call's so far is kept aside and comes back after.
int ChargedGuarded(lua_State* L, int (*body)(lua_State*, void*), void* ctx)
{
  const uint64_t outer = TakeNativeWork();
  const int results = Guarded(L, body, ctx);
  const uint64_t work = TakeNativeWork();
  AddNativeWork(outer);
  ChargeNativeWork(L, work);
  return results;
}

// __index of values: upvalue 1 is the member table, 2 the inherited-member cache.
// Stack: value, key.
int ClassIndex(lua_State* L)
{
  if (lua_gettop(L) != 2) lua_settop(L, 2); // only direct calls pass another count
  if (!FindMember(L)) {
    if (lua_rawgetp(L, lua_upvalueindex(1), &kIndexKey) == LUA_TFUNCTION) {
      lua_pushvalue(L, 1);
      lua_pushvalue(L, 2);
      lua_call(L, 2, 1);
    }
    return 1;
  }
  if (lua_type(L, -1) == LUA_TUSERDATA) {
    if (BoxHeader* h = ToBoxHeader(L, -1)) return ChargedGuarded(L, &RunGetter, h);
  }
  return 1;
}

// __newindex of values: upvalues as for __index. Stack: value, key, new value.
int ClassNewIndex(lua_State* L)
{
  if (lua_gettop(L) != 3) lua_settop(L, 3); // only direct calls pass another count
  if (!FindMember(L)) {
    if (lua_rawgetp(L, lua_upvalueindex(1), &kNewIndexKey) == LUA_TFUNCTION) {
      lua_pushvalue(L, 1);
      lua_pushvalue(L, 2);
      lua_pushvalue(L, 3);
      lua_call(L, 3, 0);
      return 0;
    }
    RaiseText(L, kNoNewIndexText);
  }
  BoxHeader* h = ToBoxHeader(L, -1);
  if (!h) RaiseText(L, kNoNewIndexText);
  if (!IsSetterBox(h)) RaiseText(L, kReadonlyText);
  lua_remove(L, 2); // the setter reads (value, new value)
  return ChargedGuarded(L, &RunSetter, h);
}

int BoxGc(lua_State* L)
{
  BoxHeader* h = ToBoxHeader(L, 1);
  if (!h || h->dead) return 0;
  h->dead = true;
  for (int i = 0; i < h->count; ++i)
    if (h->forms[i].destroy && h->forms[i].data) h->forms[i].destroy(h->forms[i].data);
  return 0;
}

int FormBody(lua_State* L, void*)
{
  BoxHeader* h = ToBoxHeader(L, lua_upvalueindex(1));
  if (!h || h->dead) throw RaiseError{"sol: function is no longer valid"};
  int base = 1;
  if (h->skipClass && lua_rawequal(L, 1, lua_upvalueindex(2))) base = 2;
  if (!h->overloaded) return h->forms[0].run(L, base, &h->forms[0], false);
  const int n = lua_gettop(L) - base + 1;
  for (int i = 0; i < h->count; ++i) {
    const FormBox& f = h->forms[i];
    if (f.run && n >= f.minArgs && n <= f.maxArgs && f.check(L, base)) return f.run(L, base, &f, true);
  }
  throw RaiseError{kNoMatchText};
}

int FormEntry(lua_State* L) { return ChargedGuarded(L, &FormBody, nullptr); }

int RaiseProtectedMetatable(lua_State* L)
{
  RaiseText(L, kProtectedMetatableText);
}

} // namespace

namespace detail {
void ProtectMetatable(lua_State* L, int mt)
{
  mt = lua_absindex(L, mt);
  luaL_checkstack(L, 3, "not enough space left on Lua stack to push valuees");
  lua_createtable(L, 0, 0);
  lua_createtable(L, 0, 3);
  lua_pushvalue(L, mt);
  lua_setfield(L, -2, "__index");
  lua_pushcfunction(L, &RaiseProtectedMetatable);
  lua_setfield(L, -2, "__newindex");
  lua_pushboolean(L, 0);
  lua_setfield(L, -2, "__metatable");
  lua_setmetatable(L, -2);
  lua_setfield(L, mt, "__metatable");
}
} // namespace detail

namespace {

void CreateClassMetatable(lua_State* L, const ClassInfo& cls)
{
  lua_createtable(L, 0, 12);
  const int mt = lua_gettop(L);
  lua_createtable(L, 0, 16);
  lua_pushvalue(L, -1);
  lua_rawsetp(L, mt, &kMembersKey);
  lua_createtable(L, 0, 0); // the members found so far (FindMember)
  lua_pushvalue(L, -2);
  lua_pushvalue(L, -2);
  lua_pushcclosure(L, &ClassIndex, 2);
  lua_setfield(L, mt, "__index");
  lua_pushcclosure(L, &ClassNewIndex, 2);
  lua_setfield(L, mt, "__newindex");
  lua_pushcfunction(L, &ClassGc);
  lua_setfield(L, mt, "__gc");
  const std::string name = cls.CppName();
  lua_pushlstring(L, name.data(), name.size());
  lua_setfield(L, mt, "__name");
  const std::string pairs = "sol: cannot call '__pairs/pairs' on type '" + name + "': it is not recognized as a container";
  lua_pushlstring(L, pairs.data(), pairs.size());
  lua_pushcclosure(L, &RaiseUpvalueText, 1);
  lua_setfield(L, mt, "__pairs");
  detail::ProtectMetatable(L, mt);
  lua_pushvalue(L, mt);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &cls);
}

} // namespace

std::string ClassInfo::CppName() const
{
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && d ? std::string(d.get()) : std::string(type->name());
}

void AddBase(ClassInfo& derived, const ClassInfo& base, CastFn cast)
{
  std::lock_guard lock(BaseMutex());
  const int n = derived.baseCount.load(std::memory_order_relaxed);
  for (int i = 0; i < n; ++i)
    if (derived.bases[i].base == &base) return;
  if (n >= ClassInfo::kMaxBases) throw std::runtime_error("lb: too many base classes for " + derived.CppName());
  derived.bases[n] = {&base, cast};
  derived.baseCount.store(n + 1, std::memory_order_release);
}

bool CheckClassArg(lua_State* L, int i, const ClassInfo& cls, ArgFail* f) noexcept
{
  if (ClassPtr(L, i, cls)) return true;
  if (f) *f = {"userdata", ToHeader(L, i) && UdPtr(ToHeader(L, i)) ? kWrongClass : kNotUserdata};
  return false;
}

namespace detail {

void* RefTarget(const UdHeader* h) noexcept
{
  const auto* r = reinterpret_cast<const RefStorage*>(reinterpret_cast<const unsigned char*>(h) +
                                                      StorageOffset(alignof(RefStorage)));
  void* base = r->owner ? UdPtr(r->owner) : nullptr;
  return base ? static_cast<unsigned char*>(base) + r->offset : nullptr;
}

void* CastSlow(const ClassInfo* have, const ClassInfo& want, void* p) noexcept
{
  for (int depth = 0; have && depth < 8; ++depth) {
    const int n = have->baseCount.load(std::memory_order_acquire);
    if (n == 0) return nullptr;
    for (int i = 0; i < n; ++i) {
      void* q = have->bases[i].cast(p);
      if (have->bases[i].base == &want) return q;
      if (i + 1 < n) {
        if (void* r = CastSlow(have->bases[i].base, want, q)) return r;
      } else {
        have = have->bases[i].base; // last base: walk on without recursion
        p = q;
      }
    }
  }
  return nullptr;
}

const std::shared_ptr<void>* SharedOwner(lua_State* L, int i) noexcept
{
  UdHeader* h = ToHeader(L, i);
  if (!h || h->hold != Hold::Shared) return nullptr;
  return static_cast<std::shared_ptr<void>*>(StorageOf(h, alignof(std::shared_ptr<void>)));
}

void PushSharedBlock(lua_State* L, const ClassInfo& cls, std::shared_ptr<void> owner, void* value)
{
  void* mem = NewBlock(L, cls, sizeof(std::shared_ptr<void>), alignof(std::shared_ptr<void>), 0, Hold::Shared);
  ::new (mem) std::shared_ptr<void>(std::move(owner));
  FinishBlock(L, value, Hold::Shared);
}

FormBox* NewFormBoxes(lua_State* L, int count)
{
  void* block = lua_newuserdatauv(L, BoxBlockSize(count), 0);
  auto* h = ::new (block) BoxHeader;
  h->count = count;
  h->overloaded = count > 1;
  h->forms = static_cast<FormBox*>(AlignUp(static_cast<unsigned char*>(block) + sizeof(BoxHeader), alignof(FormBox)));
  for (int i = 0; i < count; ++i) ::new (&h->forms[i]) FormBox;
  return h->forms;
}

void MarkBoxesForGc(lua_State* L)
{
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kBoxMetaKey) != LUA_TTABLE) {
    lua_pop(L, 1);
    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, &BoxGc);
    lua_setfield(L, -2, "__gc");
    lua_pushboolean(L, 0);
    lua_setfield(L, -2, "__metatable");
    lua_pushvalue(L, -1);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kBoxMetaKey);
  }
  lua_setmetatable(L, -2);
}

void CloseOverBoxes(lua_State* L, int classIdx)
{
  auto* h = static_cast<BoxHeader*>(lua_touserdata(L, -1));
  if (classIdx != 0) {
    h->skipClass = true;
    lua_pushvalue(L, classIdx);
    lua_pushcclosure(L, &FormEntry, 2);
  } else {
    lua_pushcclosure(L, &FormEntry, 1);
  }
}

void MarkOverloaded(lua_State* L, int idx, bool overloaded)
{
  if (auto* h = ToBoxHeader(L, idx)) h->overloaded = overloaded;
}

void FailArg(int index, lua_State* L, bool (*check)(lua_State*, int, ArgFail*))
{
  ArgFail f;
  check(L, index, &f);
  ThrowArgError(index, f);
}

void SetForm(FormBox& box, const FormSpec& spec) noexcept
{
  box.minArgs = spec.shape->minArgs;
  box.maxArgs = spec.shape->maxArgs;
  box.check = spec.shape->check;
  box.run = spec.shape->run;
  box.destroy = spec.destroy;
  if (spec.destroy) {
    std::memcpy(&box.data, spec.bytes, sizeof(box.data));
  } else {
    std::memcpy(box.storage, spec.bytes, sizeof(box.storage));
    box.data = box.storage;
  }
}

void PushForms(lua_State* L, const FormSpec* specs, int n, bool overloaded, int classIdx)
{
  if (classIdx < 0) classIdx = lua_absindex(L, classIdx);
  luaL_checkstack(L, 3, "not enough space left on Lua stack to push valuees");
  FormBox* boxes = NewFormBoxes(L, n);
  bool gc = false;
  for (int i = 0; i < n; ++i) {
    SetForm(boxes[i], specs[i]);
    gc = gc || boxes[i].destroy;
  }
  static_cast<BoxHeader*>(lua_touserdata(L, -1))->overloaded = overloaded;
  if (gc) MarkBoxesForGc(L);
  CloseOverBoxes(L, classIdx);
}

void ThrowArgError(int index, const ArgFail& f)
{
  if (!f.expected) throw RaiseError{f.message};
  throw ArgError{index, f.expected, f.message};
}

} // namespace detail

int Guarded(lua_State* L, int (*body)(lua_State*, void*), void* ctx)
{
  {
    // What the binding logs about the call is the calling state's to pay for (a world's
    // bound of lines, LuaStateGlobals.cpp): every bound callable passes here.
    const LogGateScope gate(L);
    std::string msg;
    try {
      return body(L, ctx);
    } catch (lua_longjmp*) {
      throw;
    } catch (const ArgError& e) {
      msg = FormatArgError(L, e);
    } catch (const RaiseError& e) {
      msg = e.text;
    } catch (const std::exception& e) {
      msg = e.what();
      KE_LOG_WARN("[sol2] An exception occurred: {}", msg);
    } catch (...) {
      msg = "caught (...) exception";
      KE_LOG_WARN("[sol2] An exception occurred: {}", msg);
    }
    lua_pushlstring(L, msg.data(), msg.size());
  } // every C++ object of the call is gone before Lua unwinds
  return lua_error(L);
}

void* NewBlock(lua_State* L, const ClassInfo& cls, std::size_t extra, std::size_t align, int userValues, Hold hold)
{
  luaL_checkstack(L, 2, "not enough space left on Lua stack to create a sol2 userdata");
  // Lua aligns blocks for its own largest scalar type only.
  constexpr std::size_t kLuaAlign = alignof(lua_Number) < alignof(void*) ? alignof(void*) : alignof(lua_Number);
  const bool direct = align <= kLuaAlign;
  const std::size_t size = direct ? detail::StorageOffset(align) + extra : sizeof(UdHeader) + align - 1 + extra;
  void* block = nullptr;
  bool refused = false;
  const int top = lua_gettop(L);
  try {
    block = lua_newuserdatauv(L, size, userValues);
  } catch (lua_longjmp*) {
    // Only a refused allocation leaves lua_newuserdatauv (a collector step it runs keeps
    // finaliser errors to itself): say which class could not be made, not just "not
    // enough memory". The error is raised outside the handler.
    refused = true;
  }
  if (refused) {
    lua_settop(L, top);
    // A block of a copy holds the value's data; a reference or shared block only the pointer.
    if (hold == Hold::Value)
      lua_pushfstring(L, "aligned allocation of userdata block (data section) for '%s' failed", cls.CppName().c_str());
    else
      lua_pushfstring(L, "aligned allocation of userdata block (pointer section) for '%s' failed", cls.CppName().c_str());
    lua_error(L);
  }
  auto* h = ::new (block) UdHeader;
  h->cls = &cls;
  h->magic = kUdMagic;
  return direct ? StorageOf(h, align) : AlignUp(static_cast<unsigned char*>(block) + sizeof(UdHeader), align);
}

void FinishBlock(lua_State* L, void* value, Hold hold)
{
  auto* h = static_cast<UdHeader*>(lua_touserdata(L, -1));
  h->ptr = value;
  h->hold = hold;
  PushClassMetatable(L, *h->cls);
  lua_setmetatable(L, -2);
}

void PushClassMetatable(lua_State* L, const ClassInfo& cls)
{
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, &cls) == LUA_TTABLE) return;
  lua_pop(L, 1);
  CreateClassMetatable(L, cls);
}

void PushRef(lua_State* L, const ClassInfo& cls, void* p, int ownerIdx)
{
  ownerIdx = lua_absindex(L, ownerIdx);
  UdHeader* owner = ToHeader(L, ownerIdx);
  void* base = owner ? UdPtr(owner) : nullptr;
  if (!base) throw RaiseError{kNotUserdata};
  void* mem = NewBlock(L, cls, sizeof(RefStorage), alignof(RefStorage), 1, Hold::Ref);
  ::new (mem) RefStorage{owner, static_cast<unsigned char*>(p) - static_cast<unsigned char*>(base)};
  lua_pushvalue(L, ownerIdx);
  lua_setiuservalue(L, -2, 1); // keeps the owner alive
  FinishBlock(L, p, Hold::Ref);
}

// Members of UsertypeBase that need the private keys of this file.
namespace detail {
void PushMembersOf(lua_State* L, int metaIdx)
{
  lua_rawgetp(L, metaIdx, &kMembersKey);
}
void SetFallback(lua_State* L, int membersIdx, bool newIndex)
{
  lua_rawsetp(L, membersIdx, newIndex ? &kNewIndexKey : &kIndexKey);
}
int ClassStaticIndex(lua_State* L)
{
  // Class table's __index: upvalue 1 is the static property table. Stack: table, key.
  if (lua_gettop(L) != 2) lua_settop(L, 2); // only direct calls pass another count
  lua_pushvalue(L, 2);
  if (lua_rawget(L, lua_upvalueindex(1)) == LUA_TUSERDATA) {
    if (BoxHeader* h = ToBoxHeader(L, -1)) return Guarded(L, &RunGetter, h);
  }
  return 1;
}
int RaiseNotConstructible(lua_State* L)
{
  RaiseText(L, kNotConstructibleText);
}
} // namespace detail

} // namespace ke::lb
