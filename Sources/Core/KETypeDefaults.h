// The registrations this library supplies for the built-in table (KETypeRegisterAll):
// its core values (numbers, string, Guid, Lua markers, asset links, the u32 list, the
// config map) and the stubs of the classes of later subsystems (KETypeStubs.h).
#pragma once

#include "Core/KEType.h"

namespace ke::types {

// The registration of id that this library holds, or null (the math values have theirs
// in ke_core_math).
KETypeRegistrar DefaultRegistrar(uint16_t id);
// The two halves of it.
KETypeRegistrar CoreValueRegistrar(uint16_t id);
KETypeRegistrar StubRegistrar(uint16_t id);

} // namespace ke::types
