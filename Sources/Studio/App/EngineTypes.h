// The process's one fill of the type registry: every layer's registrars installed, then
// the table registered in its fixed order and the script conversions added.
#pragma once

namespace ke::studio {

// Once per process; later calls return at once (a second registration would throw).
void RegisterEngineTypes();

} // namespace ke::studio
