/*
 * Looks up pixel format names in the type registry, falling back to an empty text.
 */
#include "Core/BuiltinEnums.h"

#include "Core/Image/PixelFormat.h"
#include "Core/KEType.h"

namespace ke {

void RegisterBuiltinEnumTypes() { KETypeRegisterPlatformEnums(); }

uint16_t PixelFormatTypeId() { return KETypeOf<PixelFormat>(); }

const std::string& PixelFormatNameTable(uint32_t value)
{
  static const std::string empty;
  const uint16_t id = PixelFormatTypeId();
  if (id == 0) return empty;
  const KETypeInfo* info = KETypeGetInfo(id);
  if (!info) return empty;
  // The unsigned value widens by zero extension: 0xFFFFFFFF is looked up as 4294967295, not -1.
  auto it = info->enumValueToName.find(static_cast<int64_t>(value));
  return it == info->enumValueToName.end() ? empty : it->second;
}

} // namespace ke
