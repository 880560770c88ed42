// The asset a script value stands for, without raising: the twin of GetAssetArg
// (LuaArgs.h) for callers that choose their own error text.
#pragma once

#include <memory>

struct lua_State;

namespace ke {
class Asset;
}

namespace ke::Lua {

// An Asset value's asset, the asset an AssetLink value resolves to, or null: for any
// other value, a link that resolves to nothing, or a deleted asset.
std::shared_ptr<ke::Asset> TryGetAsset(lua_State* L, int index) noexcept;

} // namespace ke::Lua
