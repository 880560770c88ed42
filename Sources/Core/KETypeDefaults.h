// The registrations this library supplies for the built-in table (KETypeRegisterAll):
// its core values (numbers, string, Guid, Lua markers, asset links, the u32 list, the
// config map), its own enums with the stand-ins of the other libraries' enums, and the
// stubs of the classes of later subsystems (KETypeStubs.h).
#pragma once

#include "Core/KEType.h"

namespace ke::types {

// The registration of id that this library holds, or null (the math values have theirs
// in ke_core_math).
KETypeRegistrar DefaultRegistrar(uint16_t id);
// The three parts of it.
KETypeRegistrar CoreValueRegistrar(uint16_t id);
KETypeRegistrar EnumRegistrar(uint16_t id);
KETypeRegistrar StubRegistrar(uint16_t id);

} // namespace ke::types
