// The registry record of an application object (a side, the shell's script object): held
// by shared pointer like a class, so that a script can keep one in a variant and get it
// back, but never made or stored by the registry. Installed by the studio for its own
// classes (Studio/App/EngineTypes.cpp) in place of the registry's stand-ins.
#pragma once

#include "Core/KETypeHandlerSets.h"
#include "Core/Script/LuaTypeHandlers.h"

#include <cstdint>

namespace ke::types {

// The handlers of a shared class with no file form, whose new value is empty: a second
// side or shell object is never built by the registry.
template <typename T>
void RegisterAppObjectType(uint16_t id)
{
  using H = TSharedHandlers<T>;
  KETypeInfo& info = H::RegisterReference(id);
  info.Create = [](void** out) { *out = new typename H::Holder(); };
  info.XSave = &NothingXSave;
  info.XLoad = [](void** out, XFile&) { *out = new typename H::Holder(); };
  info.XSer = &NothingXSer;
  FillLuaSharedSlots<T>(info);
}

} // namespace ke::types
