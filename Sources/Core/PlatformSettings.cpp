#include "PlatformSettings.h"

#include "ConfigMapBasic.h"
#include "Core/System/CodeEditor.h"

namespace ke {
namespace {

std::optional<std::string> LuaIDESetting()
{
  const ConfigMapBasic& config = GlobalConfig::Get();
  if (!config.Exists("UI/LuaIDE")) return std::nullopt;
  // A value of another type logs a warning and reads as empty: the default applies.
  std::string value = config.Get<std::string>("UI/LuaIDE", std::string());
  if (value.empty()) return std::nullopt;
  return value;
}

} // namespace

void InstallPlatformSettingProviders() { system::SetLuaIDESettingProvider(&LuaIDESetting); }

} // namespace ke
