// Stack conversions of the Lua binding layer (see LuaBind.h): registry references
// (Object, Table, Function), argument readers (Arg<T>) and result pushers (Pusher<T>).
//
// Arg<T> is the customisation point: a full specialisation for a type replaces the
// default reader everywhere that type is taken by value or by const reference (the
// Vec3 and Color argument rules are made that way). A non-const reference to a bound
// class always needs a value of that very class (or a derived one).
#pragma once

#include "Core/Script/LuaBindCore.h"

#include <concepts>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

namespace ke::lb {

// Restores the stack top on scope exit.
class StackGuard
{
public:
  explicit StackGuard(lua_State* L) noexcept : mL(L), mTop(lua_gettop(L)) {}
  ~StackGuard() { lua_settop(mL, mTop); }
  StackGuard(const StackGuard&) = delete;
  StackGuard& operator=(const StackGuard&) = delete;

private:
  lua_State* mL;
  int mTop;
};

// A registry reference to one Lua value. The empty object has no reference and no
// state and counts as nil. References are kept on the state's main thread, so an object
// made inside a coroutine outlives it.
class Object
{
public:
  Object() noexcept = default;
  Object(lua_State* L, int idx);
  Object(const Object& o);
  Object(Object&& o) noexcept : mL(o.mL), mRef(o.mRef)
  {
    o.mL = nullptr;
    o.mRef = LUA_NOREF;
  }
  Object& operator=(const Object& o);
  Object& operator=(Object&& o) noexcept;
  ~Object() { Reset(); }

  // Releases the reference.
  void Reset() noexcept;
  // Pushes the value (nil for the empty object) on L's stack.
  void Push(lua_State* L) const;
  void Push() const { Push(mL); }

  lua_State* State() const noexcept { return mL; }
  bool Valid() const noexcept { return mL && mRef != LUA_NOREF && mRef != LUA_REFNIL; }
  // The Lua type (LUA_TNIL for the empty object).
  int Type() const;
  bool IsNil() const { return Type() == LUA_TNIL; }

  template <typename T>
  bool Is() const;
  // The value read as T; throws std::runtime_error when it is not one.
  template <typename T>
  T As() const;

protected:
  lua_State* mL = nullptr;
  int mRef = LUA_NOREF;
};

class Table : public Object
{
public:
  using Object::Object;
  Table() noexcept = default;
  explicit Table(Object o) noexcept : Object(std::move(o)) {}

  template <typename K, typename V>
  void Set(K&& key, V&& value) const;
  template <typename T, typename K>
  T Get(K&& key) const;
  // The raw field as an object.
  template <typename K>
  Object Field(K&& key) const;
  // Calls f(L, keyIndex, valueIndex) for every pair in lua_next order; f must leave the
  // stack balanced.
  template <typename F>
  void ForEach(F&& f) const;
  lua_Unsigned Length() const;
};

class Function : public Object
{
public:
  using Object::Object;
  Function() noexcept = default;
};

// A new table (lua_createtable) referenced by the result.
Table NewTable(lua_State* L, int narr = 0, int nrec = 0);

// The arguments from a position to the top (a trailing parameter of this type takes
// all that remain, none included).
struct Variadic
{
  lua_State* L = nullptr;
  int base = 0;
  int count = 0;
  int Index(int i) const noexcept { return base + i; }
};

// Tells the trampoline that the last n values on the stack are the results.
struct StackResults
{
  int count = 0;
};

struct Nil
{};

// Outcome of a protected call: status and the returned values (or the error value),
// which stay on the stack until the result is dropped.
class ProtectedResult
{
public:
  ProtectedResult() noexcept = default;
  ProtectedResult(lua_State* L, int status, int index, int count) noexcept
    : mL(L), mStatus(status), mIndex(index), mCount(count)
  {}
  ProtectedResult(ProtectedResult&& o) noexcept { *this = std::move(o); }
  ProtectedResult& operator=(ProtectedResult&& o) noexcept;
  ProtectedResult(const ProtectedResult&) = delete;
  ProtectedResult& operator=(const ProtectedResult&) = delete;
  ~ProtectedResult() { Pop(); }

  // Ok or yielded.
  bool Valid() const noexcept { return mStatus == LUA_OK || mStatus == LUA_YIELD; }
  int Status() const noexcept { return mStatus; }
  int Count() const noexcept { return mCount; }
  int Index() const noexcept { return mIndex; }
  lua_State* State() const noexcept { return mL; }
  // The error value as text (luaL_tolstring); empty for a valid result.
  std::string ErrorMessage() const;
  // The i-th value (0-based) as an object; nil beyond the count.
  Object Value(int i) const;
  // Removes the values from the stack now.
  void Pop() noexcept;
  // Forgets the values without popping them (they now belong to the caller).
  int Release() noexcept
  {
    int n = mCount;
    mCount = 0;
    return n;
  }

private:
  lua_State* mL = nullptr;
  int mStatus = LUA_OK;
  int mIndex = 0;
  int mCount = 0;
};

// ---------------------------------------------------------------------------
// Type classification

template <typename T>
struct NotAClass : std::false_type
{};
template <>
struct NotAClass<std::string> : std::true_type
{};
template <>
struct NotAClass<std::string_view> : std::true_type
{};
template <>
struct NotAClass<Object> : std::true_type
{};
template <>
struct NotAClass<Table> : std::true_type
{};
template <>
struct NotAClass<Function> : std::true_type
{};
template <>
struct NotAClass<Variadic> : std::true_type
{};
template <>
struct NotAClass<StackResults> : std::true_type
{};
template <>
struct NotAClass<Nil> : std::true_type
{};
template <>
struct NotAClass<ProtectedResult> : std::true_type
{};
template <typename T>
struct NotAClass<std::optional<T>> : std::true_type
{};
template <typename T>
struct NotAClass<std::shared_ptr<T>> : std::true_type
{};
template <typename... T>
struct NotAClass<std::tuple<T...>> : std::true_type
{};

// A C++ class bound to scripts as a userdata class.
template <typename T>
concept BoundClass = std::is_class_v<T> && !NotAClass<std::remove_cv_t<T>>::value;

// ---------------------------------------------------------------------------
// Argument readers. Check never raises; Get is called only after Check passed. A
// reader may also have TryGet: Check's very test and Get in one pass (false leaves the
// error to a call of Check), used where a single form reads its arguments unchecked.

inline constexpr int kVariadicSlots = -1;

inline constexpr const char* kNotNumber = "not a numeric type";
inline constexpr const char* kNotInteger =
  "not a numeric type that fits exactly an integer (number maybe has significant decimals)";
inline constexpr const char* kNotUserdata = "value is not a valid userdata";
inline constexpr const char* kWrongClass = "value at this index does not properly reflect the desired type";

struct ArgFail
{
  const char* expected = "";
  const char* message = "";
};

template <typename A>
concept HasTryGet = requires(lua_State* L, int i, typename A::Holder& out) {
  { A::TryGet(L, i, out) } -> std::same_as<bool>;
};

template <typename T>
struct Arg;

template <typename T>
  requires std::is_floating_point_v<T>
struct Arg<T>
{
  static constexpr int kSlots = 1;
  static constexpr bool kOptional = false;
  using Holder = T;
  static bool Check(lua_State* L, int i, ArgFail* f) noexcept
  {
    if (lua_type(L, i) == LUA_TNUMBER) return true;
    if (f) *f = {"number", kNotNumber};
    return false;
  }
  static T Get(lua_State* L, int i) noexcept { return static_cast<T>(lua_tonumber(L, i)); }
  static T Pass(Holder h) noexcept { return h; }
};

template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) || std::is_enum_v<T>
struct Arg<T>
{
  static constexpr int kSlots = 1;
  static constexpr bool kOptional = false;
  using Holder = T;
  static bool Check(lua_State* L, int i, ArgFail* f) noexcept
  {
    if (lua_isinteger(L, i)) return true;
    // Every refusal of an integer parameter, a float or not a number at all, gives the
    // integer text.
    if (f) *f = {"number", kNotInteger};
    return false;
  }
  // Keeps the low bits, as integer conversions do.
  static T Get(lua_State* L, int i) noexcept
  {
    if constexpr (std::is_enum_v<T>)
      return static_cast<T>(lua_tointeger(L, i));
    else
      return static_cast<T>(static_cast<std::make_unsigned_t<lua_Integer>>(lua_tointeger(L, i)));
  }
  static T Pass(Holder h) noexcept { return h; }
};

template <>
struct Arg<bool>
{
  static constexpr int kSlots = 1;
  static constexpr bool kOptional = false;
  using Holder = bool;
  static bool Check(lua_State* L, int i, ArgFail* f) noexcept
  {
    if (lua_type(L, i) == LUA_TBOOLEAN) return true;
    if (f) *f = {"boolean", "not a boolean"};
    return false;
  }
  static bool Get(lua_State* L, int i) noexcept { return lua_toboolean(L, i) != 0; }
  static bool Pass(Holder h) noexcept { return h; }
};

struct StringArgBase
{
  static constexpr int kSlots = 1;
  static constexpr bool kOptional = false;
  using Holder = std::string_view;
  static bool Check(lua_State* L, int i, ArgFail* f) noexcept
  {
    if (lua_type(L, i) == LUA_TSTRING) return true;
    if (f) *f = {"string", "not a string"};
    return false;
  }
  static std::string_view Get(lua_State* L, int i) noexcept
  {
    std::size_t n = 0;
    const char* s = lua_tolstring(L, i, &n);
    return {s, n};
  }
};
template <>
struct Arg<std::string> : StringArgBase
{
  static std::string Pass(Holder h) { return std::string(h); }
};
template <>
struct Arg<std::string_view> : StringArgBase
{
  static std::string_view Pass(Holder h) noexcept { return h; }
};
template <>
struct Arg<const char*> : StringArgBase
{
  static const char* Pass(Holder h) noexcept { return h.data(); }
};

template <>
struct Arg<lua_State*>
{
  static constexpr int kSlots = 0;
  static constexpr bool kOptional = false;
  using Holder = lua_State*;
  static bool Check(lua_State*, int, ArgFail*) noexcept { return true; }
  static lua_State* Get(lua_State* L, int) noexcept { return L; }
  static lua_State* Pass(Holder h) noexcept { return h; }
};

template <>
struct Arg<Variadic>
{
  static constexpr int kSlots = kVariadicSlots;
  static constexpr bool kOptional = false;
  using Holder = Variadic;
  static bool Check(lua_State*, int, ArgFail*) noexcept { return true; }
  static Variadic Get(lua_State* L, int i) noexcept
  {
    int n = lua_gettop(L) - i + 1;
    return {L, i, n > 0 ? n : 0};
  }
  static const Variadic& Pass(const Holder& h) noexcept { return h; }
};

template <>
struct Arg<Object>
{
  static constexpr int kSlots = 1;
  static constexpr bool kOptional = false;
  using Holder = Object;
  static bool Check(lua_State*, int, ArgFail*) noexcept { return true; }
  static Object Get(lua_State* L, int i) { return Object(L, i); }
  static Object& Pass(Holder& h) noexcept { return h; }
};

template <int TType, typename TRef>
struct TypedRefArg
{
  static constexpr int kSlots = 1;
  static constexpr bool kOptional = false;
  using Holder = TRef;
  static bool Check(lua_State* L, int i, ArgFail* f) noexcept
  {
    if (lua_type(L, i) == TType) return true;
    if (f) *f = {lua_typename(L, TType), "wrong type"};
    return false;
  }
  static TRef Get(lua_State* L, int i) { return TRef(L, i); }
  static TRef& Pass(Holder& h) noexcept { return h; }
};
template <>
struct Arg<Table> : TypedRefArg<LUA_TTABLE, Table>
{};
template <>
struct Arg<Function> : TypedRefArg<LUA_TFUNCTION, Function>
{};

// An optional parameter: none or nil gives the empty optional; it counts as two forms
// (with and without the argument) in overload sets.
template <typename T>
struct Arg<std::optional<T>>
{
  using Inner = Arg<T>;
  static constexpr int kSlots = 1;
  static constexpr bool kOptional = true;
  using Holder = std::optional<typename Inner::Holder>;
  static bool Check(lua_State* L, int i, ArgFail* f) noexcept
  {
    return lua_isnoneornil(L, i) || Inner::Check(L, i, f);
  }
  static Holder Get(lua_State* L, int i)
  {
    if (lua_isnoneornil(L, i)) return std::nullopt;
    return Holder(Inner::Get(L, i));
  }
  static std::optional<T> Pass(Holder& h)
  {
    if (!h) return std::nullopt;
    return std::optional<T>(Inner::Pass(*h));
  }
};

// Out of line: only overload resolution and refusals test without reading.
bool CheckClassArg(lua_State* L, int i, const ClassInfo& cls, ArgFail* f) noexcept;

// A value of the class (or a derived one), passed by reference to the block's value.
template <typename T>
struct ClassArg
{
  static constexpr int kSlots = 1;
  static constexpr bool kOptional = false;
  using Holder = T*;
  static bool Check(lua_State* L, int i, ArgFail* f) noexcept { return CheckClassArg(L, i, ClassOf<T>(), f); }
  static T* Get(lua_State* L, int i) noexcept { return ClassPtr<T>(L, i); }
  static bool TryGet(lua_State* L, int i, Holder& out) noexcept { return (out = ClassPtr<T>(L, i)) != nullptr; }
  static T& Pass(Holder h) noexcept { return *h; }
};

template <BoundClass T>
struct Arg<T> : ClassArg<T>
{};

// A pointer parameter also takes nil (null).
template <BoundClass T>
struct Arg<T*>
{
  static constexpr int kSlots = 1;
  static constexpr bool kOptional = false;
  using Holder = T*;
  static bool Check(lua_State* L, int i, ArgFail* f) noexcept
  {
    return lua_isnil(L, i) || CheckClassArg(L, i, ClassOf<std::remove_const_t<T>>(), f);
  }
  static T* Get(lua_State* L, int i) noexcept
  {
    return lua_isnil(L, i) ? nullptr : ClassPtr<std::remove_const_t<T>>(L, i);
  }
  static bool TryGet(lua_State* L, int i, Holder& out) noexcept
  {
    out = ClassPtr<std::remove_const_t<T>>(L, i);
    return out || lua_isnil(L, i);
  }
  static T* Pass(Holder h) noexcept { return h; }
};

namespace detail {
// The owner of a Shared block at i whose value is (or derives from) cls, else null.
const std::shared_ptr<void>* SharedOwner(lua_State* L, int i) noexcept;
} // namespace detail

// A shared-ownership parameter: the block must hold its value by shared_ptr.
template <typename T>
struct Arg<std::shared_ptr<T>>
{
  static constexpr int kSlots = 1;
  static constexpr bool kOptional = false;
  using Holder = std::shared_ptr<T>;
  static bool Check(lua_State* L, int i, ArgFail* f) noexcept
  {
    if (lua_isnil(L, i)) return true;
    if (!CheckClassArg(L, i, ClassOf<std::remove_const_t<T>>(), f)) return false;
    if (detail::SharedOwner(L, i)) return true;
    if (f) *f = {"userdata", kWrongClass};
    return false;
  }
  static Holder Get(lua_State* L, int i) noexcept
  {
    if (lua_isnil(L, i)) return nullptr;
    return Holder(*detail::SharedOwner(L, i), ClassPtr<std::remove_const_t<T>>(L, i));
  }
  static Holder Pass(Holder& h) noexcept { return h; }
};

// The member-function receiver: a value of the class itself (or a derived one).
template <typename T>
struct Self
{};

template <typename T>
struct NotAClass<Self<T>> : std::true_type
{};

template <typename T>
struct Arg<Self<T>>
{
  using C = std::remove_const_t<T>;
  static constexpr int kSlots = 1;
  static constexpr bool kOptional = false;
  using Holder = C*;
  static bool Check(lua_State* L, int i, ArgFail* f) noexcept
  {
    if (ClassPtr(L, i, ClassOf<C>())) return true;
    if (f) *f = {nullptr, kSelfText};
    return false;
  }
  static C* Get(lua_State* L, int i) noexcept { return ClassPtr<C>(L, i); }
  static bool TryGet(lua_State* L, int i, Holder& out) noexcept { return (out = ClassPtr<C>(L, i)) != nullptr; }
  static T& Pass(Holder h) noexcept { return *h; }
};

// The reader of a parameter type: non-const references to classes are strict.
template <typename P>
struct ParamArgOf
{
  using type = Arg<std::remove_cvref_t<P>>;
};
template <BoundClass T>
  requires(!std::is_const_v<T>)
struct ParamArgOf<T&>
{
  using type = ClassArg<T>;
};
template <typename P>
using ParamArg = typename ParamArgOf<P>::type;

// ---------------------------------------------------------------------------
// Result pushers. Push returns the number of values pushed.

template <typename T>
struct Pusher;

template <typename T>
  requires std::is_floating_point_v<T>
struct Pusher<T>
{
  static constexpr const char* kSpace = "not enough space left on Lua stack for a floating point number";
  static int Push(lua_State* L, T v) noexcept
  {
    lua_pushnumber(L, static_cast<lua_Number>(v));
    return 1;
  }
};

template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) || std::is_enum_v<T>
struct Pusher<T>
{
  static constexpr const char* kSpace = "not enough space left on Lua stack for an integral number";
  static int Push(lua_State* L, T v)
  {
    if constexpr (std::is_same_v<T, uint64_t> || std::is_same_v<T, unsigned long long> ||
                  std::is_same_v<T, unsigned long>) {
      if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        // Only when the float form reads back to the same integer.
        const double d = static_cast<double>(v);
        if (d >= 18446744073709551616.0 || static_cast<uint64_t>(d) != v)
          throw std::runtime_error(kMisrepresentedText);
        lua_pushnumber(L, d);
        return 1;
      }
    }
    lua_pushinteger(L, static_cast<lua_Integer>(v));
    return 1;
  }
};

template <>
struct Pusher<bool>
{
  static constexpr const char* kSpace = "not enough space left on Lua stack to push valuees";
  static int Push(lua_State* L, bool v) noexcept
  {
    lua_pushboolean(L, v);
    return 1;
  }
};

template <>
struct Pusher<Nil>
{
  static constexpr const char* kSpace = "not enough space left on Lua stack to push valuees";
  static int Push(lua_State* L, Nil) noexcept
  {
    lua_pushnil(L);
    return 1;
  }
};

struct StringPusher
{
  static constexpr const char* kSpace = "not enough space left on Lua stack for a string";
  static int Push(lua_State* L, std::string_view s)
  {
    lua_pushlstring(L, s.data(), s.size());
    return 1;
  }
};
template <>
struct Pusher<std::string> : StringPusher
{};
template <>
struct Pusher<std::string_view> : StringPusher
{};
template <>
struct Pusher<const char*>
{
  static constexpr const char* kSpace = "not enough space left on Lua stack for a string";
  static int Push(lua_State* L, const char* s)
  {
    if (s)
      lua_pushstring(L, s);
    else
      lua_pushnil(L);
    return 1;
  }
};
template <>
struct Pusher<char*> : Pusher<const char*>
{};

template <typename T>
  requires std::derived_from<T, Object>
struct Pusher<T>
{
  static constexpr const char* kSpace = "not enough space left on Lua stack to push valuees";
  static int Push(lua_State* L, const Object& o)
  {
    o.Push(L);
    return 1;
  }
};

template <>
struct Pusher<StackResults>
{
  static constexpr const char* kSpace = "not enough space left on Lua stack to push valuees";
  static int Push(lua_State*, StackResults r) noexcept { return r.count; }
};

template <>
struct Pusher<ProtectedResult>
{
  static constexpr const char* kSpace = "not enough space left on Lua stack to push valuees";
  static int Push(lua_State* L, ProtectedResult&& r);
};

template <typename T>
struct Pusher<std::optional<T>>
{
  static constexpr const char* kSpace = Pusher<T>::kSpace;
  template <typename U>
  static int Push(lua_State* L, U&& v)
  {
    if (!v) {
      lua_pushnil(L);
      return 1;
    }
    return Pusher<T>::Push(L, *std::forward<U>(v));
  }
};

template <BoundClass T>
struct Pusher<T>
{
  static constexpr const char* kSpace = "not enough space left on Lua stack to create a sol2 userdata";
  template <typename U>
  static int Push(lua_State* L, U&& v)
  {
    PushNewValue<T>(L, std::forward<U>(v));
    return 1;
  }
};

namespace detail {
void PushSharedBlock(lua_State* L, const ClassInfo& cls, std::shared_ptr<void> owner, void* value);
}

// Shares the object (nil when empty).
template <typename T>
struct Pusher<std::shared_ptr<T>>
{
  static constexpr const char* kSpace = "not enough space left on Lua stack to push valuees";
  static int Push(lua_State* L, const std::shared_ptr<T>& p)
  {
    if (!p) {
      lua_pushnil(L);
      return 1;
    }
    using C = std::remove_const_t<T>;
    detail::PushSharedBlock(L, ClassOf<C>(), std::const_pointer_cast<C>(p), const_cast<C*>(p.get()));
    return 1;
  }
};

template <typename... T>
struct Pusher<std::tuple<T...>>
{
  static constexpr const char* kSpace = "not enough space left on Lua stack to push valuees";
  template <typename U>
  static int Push(lua_State* L, U&& t)
  {
    if constexpr (sizeof...(T) > LUA_MINSTACK / 2) luaL_checkstack(L, sizeof...(T), kSpace);
    return std::apply(
      [L](auto&&... v) { return (0 + ... + Pusher<std::remove_cvref_t<decltype(v)>>::Push(L, std::forward<decltype(v)>(v))); },
      std::forward<U>(t));
  }
};

template <typename T>
using PusherOf = Pusher<std::remove_cvref_t<std::decay_t<T>>>;

// Pushes one value after making room for it; returns the number of values pushed.
template <typename T>
int Push(lua_State* L, T&& v)
{
  luaL_checkstack(L, 1, PusherOf<T>::kSpace);
  return PusherOf<T>::Push(L, std::forward<T>(v));
}

// Reads the value at idx as T (Check then Get); throws std::runtime_error when it is
// not one. Class types are copied.
template <typename T>
T Get(lua_State* L, int idx)
{
  using A = Arg<std::remove_cvref_t<T>>;
  ArgFail f;
  if (!A::Check(L, idx, &f)) throw std::runtime_error(std::string("lua value is not of the expected type: ") + f.message);
  auto h = A::Get(L, idx);
  return static_cast<T>(A::Pass(h));
}

template <typename T>
bool Is(lua_State* L, int idx) noexcept
{
  return Arg<std::remove_cvref_t<T>>::Check(L, idx, nullptr);
}

template <typename T>
bool Object::Is() const
{
  if (!mL) return lb::Is<T>(nullptr, 0);
  StackGuard g(mL);
  Push(mL);
  return lb::Is<T>(mL, -1);
}

template <typename T>
T Object::As() const
{
  if (!mL) throw std::runtime_error("lua value is not of the expected type: empty object");
  StackGuard g(mL);
  Push(mL);
  return lb::Get<T>(mL, lua_gettop(mL));
}

template <typename K, typename V>
void Table::Set(K&& key, V&& value) const
{
  StackGuard g(mL);
  Push(mL);
  lb::Push(mL, std::forward<K>(key));
  lb::Push(mL, std::forward<V>(value));
  lua_settable(mL, -3);
}

template <typename T, typename K>
T Table::Get(K&& key) const
{
  StackGuard g(mL);
  Push(mL);
  lb::Push(mL, std::forward<K>(key));
  lua_gettable(mL, -2);
  return lb::Get<T>(mL, lua_gettop(mL));
}

template <typename K>
Object Table::Field(K&& key) const
{
  StackGuard g(mL);
  Push(mL);
  lb::Push(mL, std::forward<K>(key));
  lua_rawget(mL, -2);
  return Object(mL, -1);
}

template <typename F>
void Table::ForEach(F&& f) const
{
  StackGuard g(mL);
  Push(mL);
  const int t = lua_gettop(mL);
  lua_pushnil(mL);
  while (lua_next(mL, t) != 0) {
    const int top = lua_gettop(mL);
    f(mL, top - 1, top);
    lua_settop(mL, top - 1);
  }
}

} // namespace ke::lb
