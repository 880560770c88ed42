// The fourteen handler slots of a type's registry record, in record order. Each slot is a
// plain function pointer, null when the type lacks the capability; callers test before
// every call. A value pointer points at the variant's value word for inline types, at a
// heap value for plain types, or at a heap holder (one shared pointer) for shared classes.
#pragma once

#include <cstdint>
#include <set>
#include <string>

struct lua_State;

namespace ke {
class XFile;
class XNode;
struct Guid;
// A script object: a registry reference plus its state, defined by the Lua binding layer.
class LuaObject;
} // namespace ke

using KETypeCreateFn = void (*)(void** out);
using KETypeDestroyFn = void (*)(void* value);
using KETypeCloneFn = void (*)(void** out, const void* value);
using KETypeXSaveFn = void (*)(const void* value, ke::XFile& file);
using KETypeXLoadFn = void (*)(void** out, ke::XFile& file);
using KETypeXSerFn = void (*)(ke::XNode& node, void* value);
using KETypeToLuaFn = ke::LuaObject& (*)(ke::LuaObject& result, const void* value, lua_State* L);
using KETypeFromLuaFn = bool (*)(void** out, ke::LuaObject object);
using KETypeResetFn = void (*)(void* storage);
using KETypeXLoadIntoFn = void (*)(void* storage, ke::XFile& file);
using KETypeFromLuaIntoFn = bool (*)(void* storage, ke::LuaObject object);
using KETypeCollectAssetIdsFn = void (*)(void* const* valueRef, std::set<ke::Guid>& ids);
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
  KETypeCollectAssetIdsFn CollectAssetIds = nullptr;
  KETypeSetAssetNameFn SetAssetName = nullptr;
  KETypeGetFootprintFn GetFootprint = nullptr;
};
