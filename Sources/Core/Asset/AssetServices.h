// What the asset layer installs into the layers below it at start-up, and the registry
// records of its own types.
#pragma once

#include <memory>

// Before KETypeRegisterAll (beside KETypeInstallMathRegistrars): the asset layer's
// registrations of "Asset" (119) and "AssetList" (150) in place of their stand-ins.
void KETypeInstallAssetRegistrars();

namespace ke {

class Asset;
class LuaScriptFile;
class LuaScriptSource;

// After the registry is filled: script states read their files through the asset
// database (ke::SetDefaultLuaScriptSource) and script asset arguments resolve through it
// (ke::Lua::SetAssetArgServices). Idempotent.
void InstallAssetServices();

// The database's script source (the one InstallAssetServices installs).
std::shared_ptr<LuaScriptSource> MakeAssetScriptSource();

// A script asset as the Lua loader sees it (null for a null asset).
std::shared_ptr<LuaScriptFile> MakeAssetScriptFile(std::shared_ptr<Asset> asset);

} // namespace ke
