// The script classes of the asset layer: "Asset" (ke::Asset::LuaReg) and "AssetLink"
// (ke::AssetLink::LuaReg), both on every state, Asset first. InstallAssetScriptClasses
// puts them into the core registration's slots; ke::InstallAssetServices calls it.
#pragma once

namespace ke {

void InstallAssetScriptClasses();

} // namespace ke
