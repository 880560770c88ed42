/*
 * Installs Lua conversions in the registry records of the built-in scalar types, then hands over
 * to KETypeFillBuiltinLuaHandlers for the other built-ins. Unregistered types are skipped, so a
 * later call can still fill them.
 */
#include "Core/Script/LuaTypeHandlers.h"

#include "Core/Script/LuaBuiltinValues.h"

#include <mutex>
#include <string>

namespace {

template <typename T>
void FillIfEmpty(uint16_t id)
{
  KETypeInfo* info = KETypeGetInfo(id);
  if (!info || info->type == 0) return; // not registered (yet)
  // One filled slot is enough to leave the whole record alone, so conversions installed elsewhere
  // are not mixed with these.
  if (!info->ToLua && !info->FromLua && !info->FromLuaInto) ke::types::FillLuaValueSlots<T>(*info);
}

} // namespace

void KETypeFillLuaHandlers()
{
  static std::mutex m;
  std::lock_guard lock(m);
  FillIfEmpty<float>(KETYPE_float);
  FillIfEmpty<double>(KETYPE_double);
  FillIfEmpty<int8_t>(KETYPE_int8);
  FillIfEmpty<int16_t>(KETYPE_int16);
  FillIfEmpty<int32_t>(KETYPE_int32);
  FillIfEmpty<int64_t>(KETYPE_int64);
  FillIfEmpty<uint8_t>(KETYPE_uint8);
  FillIfEmpty<uint16_t>(KETYPE_uint16);
  FillIfEmpty<uint32_t>(KETYPE_uint32);
  FillIfEmpty<uint64_t>(KETYPE_uint64);
  FillIfEmpty<bool>(KETYPE_bool);
  FillIfEmpty<std::string>(KETYPE_string);
  KETypeFillBuiltinLuaHandlers();
}
