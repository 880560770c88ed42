#include "PlatformSettings.h"
#include "Core/ProgramSettings.h"

#include "ConfigMapBasic.h"
#include "Core/System/CodeEditor.h"

namespace ke {
namespace {

std::optional<std::string> LuaIDESetting()
{
  // A missing entry or one of another type quietly means the caller's default.
  KEAny entry;
  if (!GlobalConfig::Get().GetValue(KE_SETTING("UI/LuaIDE"), entry) || entry.GetType() != KETYPE_string)
    return std::nullopt;
  std::string value = entry.As<std::string>();
  if (value.empty()) return std::nullopt;
  return value;
}

} // namespace

void InstallPlatformSettingProviders() { system::SetLuaIDESettingProvider(&LuaIDESetting); }

} // namespace ke
