// The standard handler sets of the type registry: the functions that fill a record's
// slots for a plain value (inline or on the heap), for a class held through a shared
// pointer, and the forwarders that adapt a class's own save, load, tree, asset-link and
// footprint operations to the slot signatures. Every registration (the built-in table in
// this library, and the classes of the scene, UI and render libraries when they replace
// their stubs) fills its record through these templates.
//
// A class reaches the forwarders through an Ops struct with static functions; the
// default TMemberOps calls the members XSave(file), XLoad(file), XSer(node),
// CollectAssetLinks(links) and GetMemoryFootprint() where the class has them.
#pragma once

#include "Core/KEType.h"
#include "Core/XFile.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

namespace ke {
class XNode;
} // namespace ke

namespace ke::types {

// The do-nothing handlers: one function per slot signature, ignoring its arguments.
void NothingXSave(const void* value, XFile& file);
void NothingXSer(XNode& node, void* value);
void NothingReset(void* storage);
void NothingXLoadInto(void* storage, XFile& file);

// --- Plain values -------------------------------------------------------------------

template <typename T>
struct TZeroDefault
{
  static T Make() { return T{}; }
};

// Handlers of a plain value T. Ops gives: static T Default(); static void Save(const T&,
// XFile&); static void Load(T&, XFile&); static void Ser(XNode&, T&).
template <typename T, typename Ops>
struct TValueHandlers
{
  static void Create(void** out) { *out = new T(Ops::Default()); }
  static void Destroy(void* value) { delete static_cast<T*>(value); }
  static void Clone(void** out, const void* value) { *out = new T(*static_cast<const T*>(value)); }
  static void XSave(const void* value, XFile& file) { Ops::Save(*static_cast<const T*>(value), file); }
  static void XLoad(void** out, XFile& file)
  {
    auto loaded = std::make_unique<T>(Ops::Default());
    Ops::Load(*loaded, file);
    *out = loaded.release(); // only once the value is complete
  }
  static void XSer(XNode& node, void* value) { Ops::Ser(node, *static_cast<T*>(value)); }

  // Inline forms: the value lives in the variant's 8-byte word, the rest of it zero.
  static void Reset(void* storage)
  {
    static_assert(sizeof(T) <= sizeof(uint64_t) && std::is_trivially_copyable_v<T>);
    const T v = Ops::Default();
    std::memset(storage, 0, sizeof(uint64_t));
    std::memcpy(storage, &v, sizeof(T));
  }
  static void XLoadInto(void* storage, XFile& file)
  {
    static_assert(sizeof(T) <= sizeof(uint64_t) && std::is_trivially_copyable_v<T>);
    T v = Ops::Default();
    Ops::Load(v, file); // throws before the word is touched
    std::memset(storage, 0, sizeof(uint64_t));
    std::memcpy(storage, &v, sizeof(T));
  }

  // Create, Destroy, Clone, XSave, XLoad, XSer.
  static void FillHeap(KETypeInfo& info)
  {
    info.Create = &Create;
    info.Destroy = &Destroy;
    info.Clone = &Clone;
    info.XSave = &XSave;
    info.XLoad = &XLoad;
    info.XSer = &XSer;
  }
  // The heap set plus Reset and XLoadInto (the Lua slots are the script layer's).
  static void FillInline(KETypeInfo& info)
  {
    FillHeap(info);
    if constexpr (sizeof(T) <= sizeof(uint64_t) && std::is_trivially_copyable_v<T>) {
      info.Reset = &Reset;
      info.XLoadInto = &XLoadInto;
    }
  }
};

// Ops of a value stored as its in-memory bytes.
template <typename T, typename D = TZeroDefault<T>>
struct TRawOps
{
  static T Default() { return D::Make(); }
  static void Save(const T& v, XFile& file) { file.WriteRaw(&v, sizeof(T)); }
  static void Load(T& v, XFile& file) { file.ReadRaw(&v, sizeof(T)); }
};

// Registers a plain value: steps 1 to 4 of the registration, then the slots.
template <typename T, typename Ops>
KETypeInfo& RegisterHeapValue(uint16_t id)
{
  KETypeInfo& info = KETypeRegRecord(id, KETypeTagOf<T>(), 0);
  TValueHandlers<T, Ops>::FillHeap(info);
  return info;
}

template <typename T, typename Ops>
KETypeInfo& RegisterInlineValue(uint16_t id)
{
  KETypeInfo& info = KETypeRegRecord(id, KETypeTagOf<T>(), 0);
  TValueHandlers<T, Ops>::FillInline(info);
  return info;
}

// --- Classes held through a shared pointer ---------------------------------------

template <typename C>
struct TMemberOps
{
  static constexpr bool kHasSave = requires(const C& c, XFile& f) { c.XSave(f); };
  static constexpr bool kHasLoad = requires(C& c, XFile& f) { c.XLoad(f); };
  static constexpr bool kHasSer = requires(C& c, XNode& n) { c.XSer(n); };
  static constexpr bool kHasLinks = requires(const C& c, KEAssetLinkSet& l) { c.CollectAssetLinks(l); };
  static constexpr bool kHasFootprint = requires(const C& c) { c.GetMemoryFootprint(); };

  static void Save(const C& c, XFile& f) { if constexpr (kHasSave) c.XSave(f); }
  static void Load(C& c, XFile& f) { if constexpr (kHasLoad) c.XLoad(f); }
  static void Ser(XNode& n, C& c) { if constexpr (kHasSer) c.XSer(n); }
  static void CollectAssetLinks(const C& c, KEAssetLinkSet& l) { if constexpr (kHasLinks) c.CollectAssetLinks(l); }
  static uint64_t Footprint(const C& c)
  {
    if constexpr (kHasFootprint) return c.GetMemoryFootprint();
    else return sizeof(C);
  }
};

template <typename C, typename Ops = TMemberOps<C>>
struct TSharedHandlers
{
  using Holder = std::shared_ptr<C>;
  static const C* Object(const void* value)
  {
    const Holder* holder = static_cast<const Holder*>(value);
    return holder ? holder->get() : nullptr;
  }

  // The object and its reference counts in one allocation.
  static void Create(void** out) { *out = new Holder(std::make_shared<C>()); }
  // The XLoad of a type without a binary form: a default object, nothing read.
  static void CreateNoRead(void** out, XFile&) { Create(out); }
  static void Destroy(void* value) { delete static_cast<Holder*>(value); }
  static void Clone(void** out, const void* value) { *out = new Holder(*static_cast<const Holder*>(value)); }
  static void XSave(const void* value, XFile& file)
  {
    if (const C* c = Object(value)) Ops::Save(*c, file);
  }
  static void XLoad(void** out, XFile& file)
  {
    auto holder = std::make_unique<Holder>(std::make_shared<C>());
    Ops::Load(**holder, file);
    *out = holder.release();
  }
  static void XSer(XNode& node, void* value)
  {
    if (C* c = const_cast<C*>(Object(value))) Ops::Ser(node, *c);
  }
  static void CollectAssetLinks(void* const* valueRef, KEAssetLinkSet& links)
  {
    if (!valueRef) return;
    if (const C* c = Object(*valueRef)) Ops::CollectAssetLinks(*c, links);
  }
  static uint64_t GetFootprint(const void* value)
  {
    const C* c = Object(value);
    return c ? Ops::Footprint(*c) : 0;
  }
  // A constant footprint: the size of the in-memory object, whatever it holds.
  static uint64_t GetSizeFootprint(const void* value) { return Object(value) ? sizeof(C) : 0; }

  static KETypeInfo& Claim(uint16_t id) { return KETypeRegRecord(id, KETypeTagOf<C>(), 1); }

  // Objects made elsewhere and only passed around: Destroy and Clone.
  static KETypeInfo& RegisterReference(uint16_t id)
  {
    KETypeInfo& info = Claim(id);
    info.Destroy = &Destroy;
    info.Clone = &Clone;
    return info;
  }
  // A default object, no binary or tree form: XSave and XSer do nothing, XLoad is Create.
  static KETypeInfo& RegisterNoFileForm(uint16_t id)
  {
    KETypeInfo& info = RegisterReference(id);
    info.Create = &Create;
    info.XSave = &NothingXSave;
    info.XLoad = &CreateNoRead;
    info.XSer = &NothingXSer;
    return info;
  }
  // A tree form only: XSave does nothing, XLoad is Create, XSer the class's own.
  static KETypeInfo& RegisterNodeOnly(uint16_t id)
  {
    KETypeInfo& info = RegisterNoFileForm(id);
    info.XSer = &XSer;
    return info;
  }
  // The full class set: save, load (into a new default object) and tree form.
  static KETypeInfo& RegisterClass(uint16_t id)
  {
    KETypeInfo& info = RegisterReference(id);
    info.Create = &Create;
    info.XSave = &XSave;
    info.XLoad = &XLoad;
    info.XSer = &XSer;
    return info;
  }
};

// A plain class copied by value with its own record forms (Ops as for TSharedHandlers).
template <typename C, typename Ops = TMemberOps<C>>
struct TRecordOps
{
  static C Default() { return C{}; }
  static void Save(const C& c, XFile& f) { Ops::Save(c, f); }
  static void Load(C& c, XFile& f) { Ops::Load(c, f); }
  static void Ser(XNode& n, C& c) { Ops::Ser(n, c); }
};

template <typename C, typename Ops = TMemberOps<C>>
KETypeInfo& RegisterRecordValue(uint16_t id)
{
  return RegisterHeapValue<C, TRecordOps<C, Ops>>(id);
}

} // namespace ke::types
