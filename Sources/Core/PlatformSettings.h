// Settings that the platform services below the settings store read through
// hooks (Core/System cannot reach ke::GlobalConfig): the executable's start-up
// installs the store's providers once, after which those services follow the
// store's current values.
#pragma once

namespace ke {

// Installs the providers: "UI/LuaIDE" for the code-editor choice
// (ke::system::GetLuaIDESetting).
void InstallPlatformSettingProviders();

} // namespace ke
