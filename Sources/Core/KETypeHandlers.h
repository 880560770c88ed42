// The fourteen handler slots of a type's registry record, in record order. Each slot is a
// plain function pointer, null when the type lacks the capability; callers test before
// every call. A value pointer points at the variant's value word for inline types, at a
// heap value for plain types, or at a heap holder (one shared pointer) for shared classes.
//
// One table serves every caller. Slot names: Create, Destroy, Clone, XSave, XLoad, XSer,
// ToLua, FromLua, Reset, XLoadInto, FromLuaInto, CollectAssetLinks, SetAssetName,
// GetFootprint. Code written against the other naming maps Copy -> Clone,
// ToLuaObj -> ToLua, FromLuaObj -> FromLua, InlineCreate -> Reset, InlineXLoad ->
// XLoadInto, InlineFromLuaObj -> FromLuaInto, SetResourceName -> SetAssetName,
// GetMemoryFootprint -> GetFootprint. Slot 12 collects asset links ordered by asset id;
// callers that want only the ids derive them (ke::KEAny::CollectAssetIds).
//
// The two Lua slots take the binding layer's script object (ke::lb::Object, a registry
// reference plus its state); they are filled by the script layer, which sits above this
// library, so nothing here calls them.
#pragma once

#include <cstdint>
#include <set>
#include <string>

struct lua_State;

namespace ke {
class XFile;
class XNode;
class AssetLink;
struct AssetLinkIdLess;
namespace lb {
class Object;
} // namespace lb
} // namespace ke

// Asset links ordered by asset id.
using KEAssetLinkSet = std::set<ke::AssetLink, ke::AssetLinkIdLess>;

using KETypeCreateFn = void (*)(void** out);
using KETypeDestroyFn = void (*)(void* value);
using KETypeCloneFn = void (*)(void** out, const void* value);
using KETypeXSaveFn = void (*)(const void* value, ke::XFile& file);
using KETypeXLoadFn = void (*)(void** out, ke::XFile& file);
using KETypeXSerFn = void (*)(ke::XNode& node, void* value);
using KETypeToLuaFn = ke::lb::Object& (*)(ke::lb::Object& result, const void* value, lua_State* L);
using KETypeFromLuaFn = bool (*)(void** out, ke::lb::Object object);
using KETypeResetFn = void (*)(void* storage);
using KETypeXLoadIntoFn = void (*)(void* storage, ke::XFile& file);
using KETypeFromLuaIntoFn = bool (*)(void* storage, ke::lb::Object object);
using KETypeCollectAssetLinksFn = void (*)(void* const* valueRef, KEAssetLinkSet& links);
using KETypeSetAssetNameFn = void (*)(void* value, const std::string& assetName);
using KETypeGetFootprintFn = uint64_t (*)(const void* value);

struct KETypeHandlers
{
  KETypeCreateFn Create = nullptr;
  KETypeDestroyFn Destroy = nullptr;
  KETypeCloneFn Clone = nullptr;
  KETypeXSaveFn XSave = nullptr;
  KETypeXLoadFn XLoad = nullptr;
  KETypeXSerFn XSer = nullptr;
  KETypeToLuaFn ToLua = nullptr;
  KETypeFromLuaFn FromLua = nullptr;
  KETypeResetFn Reset = nullptr;
  KETypeXLoadIntoFn XLoadInto = nullptr;
  KETypeFromLuaIntoFn FromLuaInto = nullptr;
  KETypeCollectAssetLinksFn CollectAssetLinks = nullptr;
  KETypeSetAssetNameFn SetAssetName = nullptr;
  KETypeGetFootprintFn GetFootprint = nullptr;
};
