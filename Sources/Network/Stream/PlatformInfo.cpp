/*
 * Searches the type registry's value-to-name map for an enum and copies the name out for the
 * caller.
 */
#include "PlatformInfo.h"

#include "Core/KEType.h"

namespace ke::network {

std::string EnumItemName(uint16_t enumType, int64_t value)
{
  const KETypeInfo* info = KETypeGetInfo(enumType);
  if (!info) return std::string();
  const auto it = info->enumValueToName.find(value);
  return it != info->enumValueToName.end() ? it->second : std::string();
}

} // namespace ke::network
