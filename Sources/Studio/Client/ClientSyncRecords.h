// The record kinds of the server's sync messages to the client (ClientSync.cpp reads them).
#pragma once

#include <cstdint>

namespace ke::studio {

// The record kinds of a sync message body; the reader stops at the first it does not know.
enum class SyncRecordType : uint16_t {
  AddScriptComponent = 0,
  DeleteScriptComponent = 1,
  AddVoxelRenderComponent = 2,
  UpdateVoxelRenderComponent = 3,
  DeleteVoxelRenderComponent = 4,
  ScriptRpc = 5,
  ResetScene = 6,
  Objects = 7,
  DeleteObject = 8,
  PointLights = 9,
  Particles = 10,
  Count = 11,
};

} // namespace ke::studio
