// The registrations of the core values this library owns: the numbers and bool, string,
// Guid, the Lua markers, asset links and their list, the u32 list, the server proxies,
// the command line and the config map. The math and colour values are registered by
// ke_core_math (MathTypeRegistration.h), the classes of later subsystems by their stubs.
#include "Core/AssetLink.h"
#include "Core/ConfigMapBasic.h"
#include "Core/Guid.h"
#include "Core/KETypeDefaults.h"
#include "Core/KETypeHandlerSets.h"
#include "Core/KETypeStubs.h"
#include "Core/Text/CommandLine.h"
#include "Core/XFile.h"
#include "Core/XNode.h"

#include <string>
#include <vector>

namespace ke::types {

void NothingXSave(const void*, XFile&) {}
void NothingXSer(XNode&, void*) {}
void NothingReset(void*) {}
void NothingXLoadInto(void*, XFile&) {}

namespace {

// Numbers travel in trees as the node's own typed value, cut to the field on reading.
template <typename T>
struct TScalarOps : TRawOps<T>
{
  // A stored bool byte may be anything; it loads as "not zero", never as an invalid bool.
  static void Load(T& v, XFile& file)
  {
    if constexpr (std::is_same_v<T, bool>) {
      uint8_t byte = 0;
      file.Read(byte);
      v = byte != 0;
    } else {
      file.Read(v);
    }
  }
  static void Ser(XNode& node, T& v)
  {
    if constexpr (std::is_same_v<T, bool>) {
      if (node.loading) v = XNode::GetBool(node.value);
      else XNode::SetBool(node.value, v);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (node.loading) v = static_cast<T>(XNode::GetDouble(node.value));
      else XNode::SetDouble(node.value, static_cast<double>(v));
    } else {
      if (node.loading) v = static_cast<T>(XNode::GetInt(node.value));
      else XNode::SetInt(node.value, static_cast<int64_t>(v));
    }
  }
};

struct StringOps
{
  static std::string Default() { return {}; }
  static void Save(const std::string& v, XFile& file) { file.WriteString(v); }
  static void Load(std::string& v, XFile& file) { file.ReadString(v); }
  static void Ser(XNode& node, std::string& v)
  {
    if (node.loading) v = XNode::EnsureParsed(node.value).text;
    else node.SetString(v);
  }
};

struct GuidOps
{
  static Guid Default() { return {}; }
  static void Save(const Guid& v, XFile& file) { v.Save(file); }
  static void Load(Guid& v, XFile& file) { v.Load(file); }
  static void Ser(XNode& node, Guid& v) { v.XSer(node); }
};

struct AssetLinkOps
{
  static AssetLink Default() { return {}; }
  static void Save(const AssetLink& v, XFile& file) { v.Save(file); }
  static void Load(AssetLink& v, XFile& file) { v.Load(file); }
  static void Ser(XNode& node, AssetLink& v) { v.XSer(node); }
};

void CollectLink(void* const* valueRef, KEAssetLinkSet& links)
{
  if (!valueRef || !*valueRef) return;
  // An empty id is collected like any other; the first link of an id stays in the set.
  links.insert(*static_cast<const AssetLink*>(*valueRef));
}

void CollectLinkList(void* const* valueRef, KEAssetLinkSet& links)
{
  if (!valueRef || !*valueRef) return;
  for (const AssetLink& link : *static_cast<const std::vector<AssetLink>*>(*valueRef)) links.insert(link);
}

// A list: one child "v" per element; reading takes every child whatever its name.
template <typename E, void (*SerElement)(XNode&, E&)>
struct TListOps
{
  using List = std::vector<E>;
  static void Ser(XNode& node, void* value)
  {
    List& list = *static_cast<List*>(value);
    if (node.loading) {
      list.clear();
      for (auto& child : node.children) {
        E element{};
        SerElement(*child, element);
        list.push_back(std::move(element));
      }
    } else {
      for (E& element : list) SerElement(node.AddArrayItem(), element);
    }
  }
  static void Register(uint16_t id)
  {
    KETypeInfo& info = KETypeRegRecord(id, KETypeTagOf<List>(), 0);
    using H = TValueHandlers<List, TZeroDefault<List>>;
    info.Create = [](void** out) { *out = new List(); };
    info.Destroy = &H::Destroy;
    info.Clone = &H::Clone;
    info.XSer = &Ser;
  }
};

void SerUInt32(XNode& node, uint32_t& v) { TScalarOps<uint32_t>::Ser(node, v); }
void SerLink(XNode& node, AssetLink& v) { v.XSer(node); }

// The Lua markers: the type alone is the value. Create, Clone and XLoad make a one-byte
// placeholder and read nothing.
struct LuaMarker
{
  uint8_t unused = 0;
};

template <uint16_t Id>
struct TLuaMarker : LuaMarker
{
  static void Register(uint16_t id)
  {
    KETypeInfo& info = KETypeRegRecord(id, KETypeTagOf<TLuaMarker>(), 0);
    info.Create = [](void** out) { *out = new TLuaMarker(); };
    info.Destroy = [](void* value) { delete static_cast<TLuaMarker*>(value); };
    info.Clone = [](void** out, const void*) { *out = new TLuaMarker(); };
    info.XLoad = [](void** out, XFile&) { *out = new TLuaMarker(); };
    info.XSave = &NothingXSave;
    info.XSer = &NothingXSer;
    info.Reset = &NothingReset;
    info.XLoadInto = &NothingXLoadInto;
  }
};

template <typename T>
void RegisterScalar(uint16_t id)
{
  RegisterInlineValue<T, TScalarOps<T>>(id);
}

void RegisterString(uint16_t id) { RegisterHeapValue<std::string, StringOps>(id); }
void RegisterGuid(uint16_t id) { RegisterHeapValue<Guid, GuidOps>(id); }
void RegisterAssetLink(uint16_t id) { RegisterHeapValue<AssetLink, AssetLinkOps>(id).CollectAssetLinks = &CollectLink; }

void RegisterBufAssetLink(uint16_t id)
{
  TListOps<AssetLink, &SerLink>::Register(id);
  KETypeGetInfo(id)->CollectAssetLinks = &CollectLinkList;
}

void RegisterVectorUInt32(uint16_t id) { TListOps<uint32_t, &SerUInt32>::Register(id); }
void RegisterServerObject(uint16_t id) { RegisterRecordValue<typestub::ServerObject>(id); }
void RegisterServerComponent(uint16_t id) { RegisterRecordValue<typestub::ServerComponent>(id); }

void RegisterCommandLine(uint16_t id)
{
  using H = TSharedHandlers<CommandLine>;
  KETypeInfo& info = H::RegisterReference(id);
  info.XSave = &NothingXSave;
  info.XSer = &NothingXSer;
  // A command line has no default constructor: the default is an empty one.
  info.Create = [](void** out) { *out = new std::shared_ptr<CommandLine>(std::make_shared<CommandLine>("", "")); };
  info.XLoad = [](void** out, XFile&) { *out = new std::shared_ptr<CommandLine>(std::make_shared<CommandLine>("", "")); };
}

void RegisterConfigMapBasic(uint16_t id)
{
  using H = TSharedHandlers<ConfigMapBasic>;
  H::RegisterClass(id).GetFootprint = &H::GetFootprint;
}

} // namespace

KETypeRegistrar CoreValueRegistrar(uint16_t id)
{
  switch (id) {
    case KETYPE_float: return &RegisterScalar<float>;
    case KETYPE_double: return &RegisterScalar<double>;
    case KETYPE_int8: return &RegisterScalar<int8_t>;
    case KETYPE_int16: return &RegisterScalar<int16_t>;
    case KETYPE_int32: return &RegisterScalar<int32_t>;
    case KETYPE_int64: return &RegisterScalar<int64_t>;
    case KETYPE_uint8: return &RegisterScalar<uint8_t>;
    case KETYPE_uint16: return &RegisterScalar<uint16_t>;
    case KETYPE_uint32: return &RegisterScalar<uint32_t>;
    case KETYPE_uint64: return &RegisterScalar<uint64_t>;
    case KETYPE_bool: return &RegisterScalar<bool>;
    case KETYPE_string: return &RegisterString;
    case KETYPE_Guid: return &RegisterGuid;
    case KETYPE_LuaTable: return &TLuaMarker<KETYPE_LuaTable>::Register;
    case KETYPE_LuaTableRef: return &TLuaMarker<KETYPE_LuaTableRef>::Register;
    case KETYPE_LuaNil: return &TLuaMarker<KETYPE_LuaNil>::Register;
    case KETYPE_AssetLink: return &RegisterAssetLink;
    case KETYPE_BufAssetLink: return &RegisterBufAssetLink;
    case KETYPE_Vector_uint32: return &RegisterVectorUInt32;
    case KETYPE_ServerObject: return &RegisterServerObject;
    case KETYPE_ServerComponent: return &RegisterServerComponent;
    case KETYPE_CommandLine: return &RegisterCommandLine;
    case KETYPE_ConfigMapBasic: return &RegisterConfigMapBasic;
    default: return nullptr;
  }
}

KETypeRegistrar DefaultRegistrar(uint16_t id)
{
  if (KETypeRegistrar registrar = CoreValueRegistrar(id)) return registrar;
  if (KETypeRegistrar registrar = EnumRegistrar(id)) return registrar;
  return StubRegistrar(id);
}

} // namespace ke::types
