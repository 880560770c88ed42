// Script classes of the Lua binding layer (see LuaBind.h).
//
// A class in a state is: one metatable shared by its values (kept in the registry
// under the address of the class's ClassInfo), one member table behind its __index
// and __newindex (methods as functions, properties as boxes of getter and setter), and
// a class table made global under the class name (methods, static functions, static
// values; calling it runs the constructor set). Unknown keys reach the base classes' members
// (remembered once found), then the class's own __index / __newindex.
#pragma once

#include "Core/Script/LuaBindFunction.h"

#include <concepts>
#include <cstdint>
#include <type_traits>

namespace ke::lb {

class UsertypeBase
{
public:
  UsertypeBase(const UsertypeBase&) = delete;
  UsertypeBase& operator=(const UsertypeBase&) = delete;
  UsertypeBase(UsertypeBase&& o) noexcept;
  UsertypeBase& operator=(UsertypeBase&&) = delete;
  ~UsertypeBase();

  lua_State* State() const noexcept { return mL; }
  const char* Name() const noexcept { return mName.c_str(); }
  // Pushes the class table / the values' metatable.
  void PushClassTable() const;
  void PushMetatable() const;

protected:
  UsertypeBase(lua_State* L, ClassInfo& cls, const char* name);

  // Each takes the value on top of the stack and pops it.
  void SetMemberTop(const char* name, bool alsoOnClassTable);
  void SetPropertyTop(const char* name, bool isStatic);
  void SetMetaTop(const char* name);
  void SetClassFieldTop(const char* name);
  void SetFallbackTop(bool newIndex);
  void SetConstructorsTop(bool newConstructs);
  void RemoveMeta(const char* name);
  void SetTypeEntries(uint16_t keType);

  // Where Bind puts a callable's closure.
  enum class Slot : uint8_t { Method, Meta, Index, NewIndex, StaticFn, Constructors, ConstructorsAndNew };
  // The one out-of-line step of binding a callable: boxes copies of its forms, closes
  // over them and stores the closure in the slot.
  void Bind(Slot slot, const char* name, const FormSpec* forms, int count, bool overloaded);
  // The same for a property: forms 0 (getter) and 1 (setter, run null when read-only).
  void BindProperty(const char* name, const FormSpec* forms, bool isStatic);
  // Pushes a property box: forms 0 (getter) and 1 (setter, run null when read-only).
  FormBox* NewPropertyBoxes();
  void FinishPropertyBoxes(FormBox* boxes);
  // Sets a field of this class's record (see PushClassRecords) to the value on top of
  // the stack and pops it.
  void SetRecordField(const char* key);

  // Appends the member table of base (in this state) to this class's record "bases".
  void AddBaseRecord(const ClassInfo& base);

private:
  void AddClassRecord();

protected:

  lua_State* mL;
  ClassInfo& mCls;
  std::string mName;
  int mMembersRef = LUA_NOREF;
  int mClassRef = LUA_NOREF;
  int mStaticsRef = LUA_NOREF;
  int mMetaRef = LUA_NOREF;
  int mRecordIndex = 0;
};

// Pushes the list of the classes made in L (in order), each a table with "name",
// "meta", "members", "class" and "statics" (the class's tables), "bases" (the member
// tables of the classes named by Base, when there are any), "defaultEq" (the __eq
// the layer set by itself), and true for "constructors", "index" and "newindex" when the
// class has a constructor set or its own __index / __newindex. Read by the documentation check.
void PushClassRecords(lua_State* L);

namespace detail {
template <typename T>
int DefaultEq(lua_State* L)
{
  const T* a = ClassPtr<T>(L, 1);
  const T* b = ClassPtr<T>(L, 2);
  lua_pushboolean(L, a && b && *a == *b);
  return 1;
}

template <typename T, typename M>
struct FieldAccess
{
  M T::*mp;
  const M& operator()(const T& s) const noexcept { return s.*mp; }
};
template <typename T, typename M>
struct FieldStore
{
  M T::*mp;
  void operator()(T& s, const M& v) const { s.*mp = v; }
};
} // namespace detail

template <typename T>
class Usertype : public UsertypeBase
{
public:
  // Creates the class in L (completing the minimal metatable of values pushed before)
  // and makes its class table the global `name`. Values of T are held inline.
  Usertype(lua_State* L, const char* name) : UsertypeBase(L, ClassOf<T>(), name)
  {
    if constexpr (std::equality_comparable<T>) {
      lua_pushcfunction(mL, &detail::DefaultEq<T>);
      lua_pushvalue(mL, -1);
      SetRecordField("defaultEq");
      SetMetaTop("__eq");
    }
  }

  // The constructor set: an overload set (or one callable) returning T. Callable as
  // Class(...); with newConstructs also as Class.new(...), else "new" raises the
  // non-constructible text.
  template <typename F>
  Usertype& Constructors(F&& ctors, bool newConstructs = false)
  {
    return BindCallable<false>(newConstructs ? Slot::ConstructorsAndNew : Slot::Constructors, nullptr,
                               std::forward<F>(ctors));
  }

  // A method: on the values and on the class table.
  template <typename F>
  Usertype& Fn(const char* name, F&& f)
  {
    return BindCallable<true>(Slot::Method, name, std::forward<F>(f));
  }

  // A function of the class table (called with '.' or ':').
  template <typename F>
  Usertype& StaticFn(const char* name, F&& f)
  {
    return BindCallable<false>(Slot::StaticFn, name, std::forward<F>(f));
  }

  // A read-write property: a data member, or a getter and a setter. Reading a member of
  // class type gives a copy; only a getter returning a writable reference (a corner
  // accessor) hands out the member itself.
  template <typename M>
  Usertype& Prop(const char* name, M T::*field)
  {
    return Prop(name, detail::FieldAccess<T, M>{field}, detail::FieldStore<T, M>{field});
  }
  template <typename G, typename S>
  Usertype& Prop(const char* name, G&& getter, S&& setter)
  {
    FormSpec b[2];
    detail::FillForm<true>(b[0], std::forward<G>(getter));
    detail::FillForm<true>(b[1], std::forward<S>(setter));
    BindProperty(name, b, false);
    return *this;
  }
  // A read-only property: a getter or a data member (read as a copy, so a script cannot
  // change it through the value it got).
  template <typename G>
  Usertype& Readonly(const char* name, G&& getter)
  {
    FormSpec b[2];
    if constexpr (std::is_member_object_pointer_v<std::decay_t<G>>) {
      using M = std::remove_reference_t<decltype(std::declval<T&>().*getter)>;
      detail::FillForm<true>(b[0], detail::FieldAccess<T, M>{getter});
    } else {
      detail::FillForm<true>(b[0], std::forward<G>(getter));
    }
    BindProperty(name, b, false);
    return *this;
  }
  // A write-only property: reading raises the layer's write-only text.
  template <typename S>
  Usertype& WriteOnly(const char* name, S&& setter)
  {
    FormSpec b[2];
    detail::FillForm<true>(b[1], std::forward<S>(setter));
    BindProperty(name, b, false);
    return *this;
  }
  // A read-only class-level property computed on every read (Vec3.zero), also
  // readable from values.
  template <typename G>
  Usertype& Static(const char* name, G&& getter)
  {
    FormSpec b[2];
    detail::FillForm(b[0], std::forward<G>(getter));
    BindProperty(name, b, true);
    return *this;
  }
  // A value made once and stored on the class table (the same value on every read).
  template <typename V>
  Usertype& StaticValue(const char* name, V&& value)
  {
    lb::Push(mL, std::forward<V>(value));
    SetClassFieldTop(name);
    return *this;
  }

  // A metamethod ("__add", "__tostring" ...), one callable or an overload set.
  template <typename F>
  Usertype& Meta(const char* name, F&& f)
  {
    return BindCallable<true>(Slot::Meta, name, std::forward<F>(f));
  }
  // "==" true only for the same value (no __eq).
  Usertype& IdentityEq()
  {
    RemoveMeta("__eq");
    return *this;
  }

  // Called with (value, key) / (value, key, newValue) for keys that are no member.
  template <typename F>
  Usertype& Index(F&& f)
  {
    return BindCallable<true>(Slot::Index, nullptr, std::forward<F>(f));
  }
  template <typename F>
  Usertype& NewIndex(F&& f)
  {
    return BindCallable<true>(Slot::NewIndex, nullptr, std::forward<F>(f));
  }

  // B is a base class: a T passes wherever a B is expected and B's members are found
  // on T's values. Without C++ inheritance, T must start with B's layout (Color over
  // Vec4).
  template <typename B>
  Usertype& Base()
  {
    CastFn cast;
    if constexpr (std::is_base_of_v<B, T>) {
      cast = [](void* p) -> void* { return static_cast<B*>(static_cast<T*>(p)); };
    } else {
      static_assert(std::is_standard_layout_v<T> && std::is_standard_layout_v<B> && sizeof(B) <= sizeof(T),
                    "a base without C++ inheritance must be a layout prefix of the class");
      cast = [](void* p) -> void* { return p; };
    }
    AddBase(ClassOf<T>(), ClassOf<B>(), cast);
    AddBaseRecord(ClassOf<B>());
    return *this;
  }

  // "__name" is always set; this adds "ketype" (the engine type id) and "ketypestr"
  // (the class name) to the class table and the metatable, and tags the class.
  Usertype& TypeEntries(uint16_t keType)
  {
    SetTypeEntries(keType);
    return *this;
  }

private:
  // Only the forms are filled here (a few stores each); the rest is Bind's.
  template <bool kMember, typename F>
  Usertype& BindCallable(Slot slot, const char* name, F&& f)
  {
    detail::WithForms<kMember>(std::forward<F>(f), [&](const FormSpec* forms, int n, bool overloaded) {
      Bind(slot, name, forms, n, overloaded);
    });
    return *this;
  }
};

} // namespace ke::lb
