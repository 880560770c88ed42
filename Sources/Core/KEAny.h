// ke::KEAny: the engine's variant value. One value of any registered KEType in two words:
// `value` (the value's own bytes for the 22 inline types, else a pointer to its heap
// value or shared holder) and `info` (the type's registry record, null when empty).
// Every operation on the held value goes through the record's handler slots, so the
// variant knows no type of its own. Used by the config maps, asset metadata, material
// properties, script variables and remote-call values.
//
// Forms: binary (u16 KEType, then the type's payload; u16 0 for the empty variant), tree
// (the node carries the attribute "type" and the type's own fields) and an XML file form.
// Decoders of outside data take a KETypeAllowList and refuse every other type, so data
// can never make the program create an application, UI, render or scene object.
// The conversions to and from Lua values (ToLuaObj, FromLuaObj) are defined by the script
// layer (Core/Script/LuaKEAny.cpp): code that calls them links ke_core_script.
#pragma once

#include "Core/KEType.h"

#include <atomic>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <set>
#include <stdexcept>
#include <string_view>
#include <type_traits>

namespace ke {

class XFile;
class XNode;
struct Guid;

// The set of types a decoder of outside data may create.
class KETypeAllowList
{
public:
  KETypeAllowList() = default; // allows nothing
  KETypeAllowList(std::initializer_list<uint16_t> ids) { Add(ids); }

  KETypeAllowList& Add(uint16_t id)
  {
    if (id < KETYPE_COUNT) mIds.set(id);
    return *this;
  }
  KETypeAllowList& Add(std::initializer_list<uint16_t> ids)
  {
    for (uint16_t id : ids) Add(id);
    return *this;
  }
  KETypeAllowList& Add(const KETypeAllowList& other)
  {
    mIds |= other.mIds;
    return *this;
  }
  bool Allows(uint16_t id) const { return id < KETYPE_COUNT && mIds.test(id); }

  // Numbers, bool, string, the math and colour values, Guid, Interp, asset links and the
  // value lists, the Lua markers and the server object and component proxies.
  static const KETypeAllowList& PlainValues();
  // PlainValues plus nested config maps (127 and the script config map 614).
  static const KETypeAllowList& ConfigValues();

  // While one is open on this thread, the values nested in a container being read take
  // the scope's list, so a record's whole tree is held to the list its top value is read
  // with; each value a reader refuses meanwhile is counted, so that the record's owner
  // knows it did not read everything the data holds.
  class NestedScope
  {
  public:
    explicit NestedScope(const KETypeAllowList& list);
    ~NestedScope();
    NestedScope(const NestedScope&) = delete;
    NestedScope& operator=(const NestedScope&) = delete;
    bool Refused() const { return mRefused != 0; }

  private:
    friend class KETypeAllowList;
    const KETypeAllowList& mList;
    NestedScope* mOuter;
    uint32_t mRefused = 0;
  };
  // The innermost open scope's list, else fallback: what a container's reader gives its
  // nested values.
  static const KETypeAllowList& Nested(const KETypeAllowList& fallback);
  // A reader refused a value: counted by the innermost open scope, if any.
  static void NoteRefused();

private:
  std::bitset<KETYPE_COUNT> mIds;
};

// The id registered for T, looked up once after registration and then kept.
template <typename T>
uint16_t KETypeIdOf()
{
  static std::atomic<uint16_t> cached{0};
  uint16_t id = cached.load(std::memory_order_relaxed);
  if (id == 0) {
    id = KETypeOf<T>();
    if (id != 0) cached.store(id, std::memory_order_relaxed);
  }
  return id;
}

class KEAny
{
public:
  uint64_t value = 0;
  const KETypeInfo* info = nullptr;

  KEAny() noexcept = default;
  KEAny(const KEAny& other)
  {
    if (!other.info) return;
    if (other.IsTrivialType()) {
      value = other.value;
      info = other.info;
    } else {
      CloneFrom(other);
    }
  }
  KEAny(KEAny&& other) noexcept : value(other.value), info(other.info)
  {
    other.value = 0;
    other.info = nullptr;
  }
  KEAny& operator=(const KEAny& other);
  KEAny& operator=(KEAny&& other) noexcept { return Assign(std::move(other)); }
  ~KEAny() { DestroyValue(); }

  // The record of an id below KETYPE_COUNT; null for larger ids (without a log line).
  static const KETypeInfo* GetTypeInfo(uint16_t id);
  // True for the 22 ids whose values may live in the value word.
  static bool IsInlineId(uint16_t id) { return id < 160 && ((kInlineIds[id >> 6] >> (id & 63)) & 1); }

  uint16_t GetType() const { return info ? info->type : 0; }
  bool IsTrivialType() const { return info && IsInlineId(info->type) && info->Reset; }
  bool HasValue() const { return info && (IsTrivialType() || value != 0); }
  // The value pointer handed to the slots: the word itself for inline types.
  void* ValuePtr() { return IsTrivialType() ? static_cast<void*>(&value) : reinterpret_cast<void*>(value); }
  const void* ValuePtr() const { return const_cast<KEAny*>(this)->ValuePtr(); }

  // Replaces the content with a copy of v as KEType `type`. The caller passes a
  // registered id whose representation is T.
  template <typename T>
  KEAny& Set(const T& v, uint16_t type);
  // Takes over a shared reference (moved, the count unchanged) as a value of a byRef 1
  // type; the asset loader hands loaded resources over this way.
  template <typename T>
  KEAny& SetShared(std::shared_ptr<T> object, uint16_t type)
  {
    KEAny temporary;
    temporary.info = GetTypeInfo(type);
    temporary.value = reinterpret_cast<uint64_t>(new std::shared_ptr<T>(std::move(object)));
    return Assign(std::move(temporary));
  }
  // Move assignment; self-assignment does nothing.
  KEAny& Assign(KEAny&& other) noexcept;
  // Destroys the held value through Destroy without clearing the fields.
  void DestroyValue() noexcept
  {
    if (info && value != 0 && !IsTrivialType() && info->Destroy) info->Destroy(reinterpret_cast<void*>(value));
  }
  // Destroys the held value and leaves the variant empty.
  void Clear() noexcept;
  // Replaces the content with the default value of `type`; HasValue afterwards.
  bool CreateDefault(uint16_t type);
  // The held type's name equals text; the empty variant's name is "Invalid".
  bool IsTypeName(std::string_view text) const;

  // Typed access; failures throw std::runtime_error with the fixed texts and change nothing.
  double GetDouble() const;
  int64_t GetInt64() const;
  template <typename T>
  T& As();
  template <typename T>
  const T& As() const { return const_cast<KEAny*>(this)->As<T>(); }
  template <typename T>
  std::shared_ptr<T>& AsRef();
  // The object held by shared reference, without taking a share; AsRef's errors.
  template <typename T>
  T* GetSharedRef() { return AsRef<T>().get(); }
  template <typename T>
  bool Is() const { return info && info->type != 0 && info->type == KETypeIdOf<T>() && info->byRef == 0; }

  // The held value's footprint in bytes; 0 without a value or a footprint slot.
  uint64_t CallTypeHandler() const;
  uint64_t GetMemoryFootprint() const { return CallTypeHandler(); }
  // The asset links the value refers to, ordered by asset id, and the ids derived from them.
  void CollectAssetLinks(KEAssetLinkSet& links) const;
  void CollectAssetIds(std::set<Guid>& ids) const;

  // Binary form: u16 type, then the payload; u16 0 alone without a value or XSave slot.
  void XSave(XFile& file) const;
  // Reads the binary form. Fewer than 2 bytes throws "XFile: File data load failed."
  // before the variant changes; id 0 gives the empty variant. An id this build does not
  // know, a type without a binary reader or a type the allow-list refuses cannot be
  // skipped (nothing records the payload's length), so it also throws the load-failure
  // text, after an error line, and the variant keeps its previous value.
  void XLoad(XFile& file, const KETypeAllowList& allowed = KETypeAllowList::PlainValues());
  // Reads a value of a type known from elsewhere (payload without the id).
  bool XLoadAs(XFile& file, uint16_t type, const KETypeAllowList& allowed = KETypeAllowList::PlainValues());
  // Tree form in both directions by the node's `loading`. A type name the allow-list
  // refuses leaves the variant empty, with an error line.
  void XSer(XNode& node, const KETypeAllowList& allowed = KETypeAllowList::PlainValues());
  // XML file form; the type follows from the path's extension.
  bool LoadFromFile(std::string_view text, std::string_view utf8Path,
                    const KETypeAllowList& allowed = KETypeAllowList::PlainValues());
  bool SaveToFile(std::string_view utf8Path) const;

  // The value as a script object of state L (through the type's ToLua slot); the empty
  // object without a value or a slot.
  lb::Object ToLuaObj(lua_State* L) const;
  // Replaces the content with the value of a script object, of the type the object
  // stands for; false (content kept, one error line) when that type cannot take it. The
  // object's reference is released in every case.
  bool FromLuaObj(lb::Object object);

  [[noreturn]] static void ThrowMismatch(const char* text);

private:
  // Ids 1 to 11, 100, 103, 104, 105, 118, 133, 134, 135, 147, 148, 149 as a bit set.
  static constexpr uint64_t kInlineIds[3] = {0xFFEull, (1ull << 36) | (1ull << 39) | (1ull << 40) | (1ull << 41) | (1ull << 54),
                                             (1ull << 5) | (1ull << 6) | (1ull << 7) | (1ull << 19) | (1ull << 20) | (1ull << 21)};
  void ThrowAccess(uint16_t wantedId, uint16_t wantedByRef) const;
  void CloneFrom(const KEAny& other);
};

template <typename T>
KEAny& KEAny::Set(const T& v, uint16_t type)
{
  KEAny temporary;
  temporary.info = GetTypeInfo(type);
  if constexpr (sizeof(T) <= sizeof(uint64_t) && std::is_trivially_copyable_v<T>) {
    if (temporary.IsTrivialType()) {
      std::memcpy(&temporary.value, &v, sizeof(T));
      return Assign(std::move(temporary));
    }
  }
  temporary.value = reinterpret_cast<uint64_t>(new T(v));
  return Assign(std::move(temporary));
}

template <typename T>
T& KEAny::As()
{
  const uint16_t id = KETypeIdOf<T>();
  if (!HasValue() || info->type != id || info->byRef != 0 || id == 0) ThrowAccess(id, 0);
  return *static_cast<T*>(ValuePtr());
}

template <typename T>
std::shared_ptr<T>& KEAny::AsRef()
{
  const uint16_t id = KETypeIdOf<T>();
  if (!HasValue() || info->type != id || info->byRef != 1 || id == 0) ThrowAccess(id, 1);
  return *reinterpret_cast<std::shared_ptr<T>*>(value);
}

} // namespace ke
