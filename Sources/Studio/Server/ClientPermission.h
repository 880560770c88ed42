// What a connected client may do on the server.
// The item names and values are stored in documents and must not change; the type
// registry registers each enum with its items in this order (ServerEnumRegistration.h).
#pragma once

#include <cstdint>

namespace ke::studio {

enum class ClientPermission : uint16_t {
  View = 0,
  Edit = 1,
  DevDebug = 2,
};

} // namespace ke::studio
