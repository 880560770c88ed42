// Userdata layout, class identity and the error types of the Lua binding layer
// (see LuaBind.h for the whole layer).
//
// Every userdata the layer makes starts with a UdHeader: the value's address, the
// class tag and how the value is held. The tag is the one to trust for class tests:
// scripts can rewrite a metatable (even its "ketype"), never the bytes of a block.
#pragma once

#include <lua.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <type_traits>
#include <typeinfo>

namespace ke::lb {

struct ClassInfo;
using CastFn = void* (*)(void*);

struct BaseLink
{
  const ClassInfo* base = nullptr;
  CastFn cast = nullptr;
};

// One per C++ type bound to scripts, process-wide (states share it). Bases are
// appended once, under a lock, before any script of a state sees the class.
struct ClassInfo
{
  static constexpr int kMaxBases = 4;

  constexpr ClassInfo(const std::type_info* t, void (*d)(void*), std::size_t s, std::size_t a) noexcept
    : type(t), destroy(d), size(s), align(a)
  {}

  const std::type_info* type = nullptr;
  void (*destroy)(void*) = nullptr; // null for trivially destructible types
  std::size_t size = 0;
  std::size_t align = 0;
  BaseLink bases[kMaxBases];
  std::atomic<int> baseCount{0};
  std::atomic<uint16_t> keType{0}; // set by typed registration; 0 when none

  // The C++ type's readable name ("TVector3<float>").
  std::string CppName() const;
};

template <typename T>
void DestroyValue(void* p) noexcept
{
  static_cast<T*>(p)->~T();
}

namespace detail {
// Constant-initialised: a use of a class's tag is one address, with no guard of a
// function-local static to test (or to initialise) at each use.
template <typename T>
inline constinit ClassInfo kClassInfo{&typeid(T), std::is_trivially_destructible_v<T> ? nullptr : &DestroyValue<T>,
                                      sizeof(T), alignof(T)};
} // namespace detail

template <typename T>
ClassInfo& ClassOf() noexcept
{
  return detail::kClassInfo<T>;
}

// Records Base as a base class of Derived; idempotent. Throws std::runtime_error when
// a class has more bases than the fixed table holds.
void AddBase(ClassInfo& derived, const ClassInfo& base, CastFn cast);

enum class Hold : uint8_t {
  Value,  // the value lives in the block
  Shared, // the block holds a std::shared_ptr<void> that owns the value
  Ref,    // the value lives inside another block, kept alive through the user value
  Dead,   // destroyed (finalised, or its construction did not finish)
};

inline constexpr uint32_t kUdMagic = 0x4B45'4C42; // "KELB"

struct UdHeader
{
  void* ptr = nullptr; // the value (Value, Shared); null when Dead
  const ClassInfo* cls = nullptr;
  uint32_t magic = 0;
  Hold hold = Hold::Dead;
};

// What a Ref block stores after its header.
struct RefStorage
{
  UdHeader* owner = nullptr;
  std::ptrdiff_t offset = 0;
};

namespace detail {
void* RefTarget(const UdHeader* h) noexcept;
void* CastSlow(const ClassInfo* have, const ClassInfo& want, void* p) noexcept;
inline std::size_t StorageOffset(std::size_t align) noexcept
{
  return (sizeof(UdHeader) + align - 1) & ~(align - 1);
}
} // namespace detail

// The header of a block made by this layer at idx, else null.
inline UdHeader* ToHeader(lua_State* L, int idx) noexcept
{
  // Two calls on the hot path: lua_touserdata is null for anything but userdata, and
  // lua_rawlen is 0 for light userdata, so only a full block of header size passes.
  auto* h = static_cast<UdHeader*>(lua_touserdata(L, idx));
  if (!h || lua_rawlen(L, idx) < sizeof(UdHeader) || h->magic != kUdMagic) return nullptr;
  return h;
}

// The value's address; null once the value (or the block it points into) is gone.
inline void* UdPtr(const UdHeader* h) noexcept
{
  return h->hold == Hold::Ref ? detail::RefTarget(h) : h->ptr;
}

// The value at idx seen as `want` (its exact class or a class derived from it), else null.
inline void* ClassPtr(lua_State* L, int idx, const ClassInfo& want) noexcept
{
  const UdHeader* h = ToHeader(L, idx);
  if (!h) return nullptr;
  void* p = UdPtr(h);
  if (!p) return nullptr;
  if (h->cls == &want) return p;
  return detail::CastSlow(h->cls, want, p);
}

template <typename T>
T* ClassPtr(lua_State* L, int idx) noexcept
{
  return static_cast<T*>(ClassPtr(L, idx, ClassOf<T>()));
}

// "Object of class X or of a class derived from it".
template <typename T>
bool IsClass(lua_State* L, int idx) noexcept
{
  return ClassPtr(L, idx, ClassOf<T>()) != nullptr;
}

// The class tag of a live block at idx, else null.
inline const ClassInfo* ClassAt(lua_State* L, int idx) noexcept
{
  const UdHeader* h = ToHeader(L, idx);
  return h && UdPtr(h) ? h->cls : nullptr;
}

// Errors raised inside trampolines. They are turned into Lua errors by the
// trampoline's guard once every C++ temporary of the call is gone.
struct ArgError
{
  int index;
  const char* expected;
  const char* message;
};

struct RaiseError
{
  std::string text;
};

// The layer's fixed texts (scripts and tests see them).
inline constexpr const char* kNoMatchText =
  "sol: no matching function call takes this number of arguments and the specified types";
inline constexpr const char* kSelfText =
  "sol: received nil for 'self' argument (use ':' for accessing member functions, make sure member variables are "
  "preceeded by the actual object with '.' syntax)";
inline constexpr const char* kNotConstructibleText = "sol: cannot call this constructor (tagged as non-constructible)";
inline constexpr const char* kNoNewIndexText =
  "sol: cannot set (new_index) into this object: no defined new_index operation on usertype";
inline constexpr const char* kReadonlyText = "sol: cannot write to a readonly property";
inline constexpr const char* kWriteonlyText = "sol: cannot read from a writeonly property";
inline constexpr const char* kMisrepresentedText = "integer value will be misrepresented in lua";
inline constexpr const char* kProtectedMetatableText = "cannot change a protected metatable";

// Runs body under the trampoline guard: C++ exceptions become Lua errors (their what()
// unchanged, "caught (...) exception" for others, with the "[sol2] An exception
// occurred: " line on stderr); Lua's own errors pass through untouched.
int Guarded(lua_State* L, int (*body)(lua_State*, void*), void* ctx);

// New block for a value of cls with `extra` bytes of storage (aligned for `align`),
// header filled but Dead and no metatable yet; pushed on the stack. Returns the storage.
// `hold` is what the block will hold (it names the section a refused allocation reports).
void* NewBlock(lua_State* L, const ClassInfo& cls, std::size_t extra, std::size_t align, int userValues, Hold hold);
// Marks the block on top of the stack live and gives it its class metatable (a minimal
// one when the class is not registered in this state yet).
void FinishBlock(lua_State* L, void* value, Hold hold);
// Pushes the class metatable of cls in this state, creating the minimal one if needed.
void PushClassMetatable(lua_State* L, const ClassInfo& cls);

template <typename T, typename... TArgs>
T* PushNewValue(lua_State* L, TArgs&&... args)
{
  void* mem = NewBlock(L, ClassOf<T>(), sizeof(T), alignof(T), 0, Hold::Value);
  T* p = ::new (mem) T(std::forward<TArgs>(args)...);
  FinishBlock(L, p, Hold::Value);
  return p;
}

// A Ref block for the class-cls value at p, inside the live block at ownerIdx.
void PushRef(lua_State* L, const ClassInfo& cls, void* p, int ownerIdx);

namespace detail {
// Gives the metatable at mt a "__metatable": scripts' getmetatable then answers a
// read-only view of it (reads pass through, writes raise) and setmetatable refuses, so
// no script can change the members, the finaliser or the type entries of a class.
// The engine reads metatables through the C API, which ignores "__metatable".
void ProtectMetatable(lua_State* L, int mt);
} // namespace detail

} // namespace ke::lb
