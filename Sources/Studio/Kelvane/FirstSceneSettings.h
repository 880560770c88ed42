// The values the world's settings exchange connects to the statistics registry beside
// the renderer's and the R-atom change detector's own switches: the voxel stream's print
// switches and counts, the legacy vehicle paths and the collision debug view's switches.
// Their owners (the streaming protocol's diagnostics, the game core's vehicles, the debug
// view) read them here until they keep their own; the values start as those owners are
// constructed with. The legacy physics
// world's own settings are exchanged with the world itself.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace ke::studio {

// Process-wide, like the streaming object they belong to.
struct VoxelStreamSettings
{
  bool printServerSentPerSecond = false;
  uint32_t printFlowControlSummaryFreq = 0;
  int64_t clientTransfSyncLimit = 0;

  static VoxelStreamSettings& Get();
};

struct LegacyVehiclePath
{
  float widthM = 1.0f;
  float sidewaysFreq = 1.0f;
};

// The vehicle paths and the collision debug view's switches, beside the physics world.
struct LegacyPhysicsSettings
{
  bool showCDPrimitives = false;
  int32_t showCDPrimitivesDetail = 1;
  bool showObjDescription = false;
  float pathSpeedMPerS = 0.0f;
  int32_t selectedPath = 0;
  int32_t selectedPathPoint = 0;
  float selectedPointVelocity[3] = {0.0f, 0.0f, 0.0f};
  bool showVehiclePaths = false, showVehiclePathLogic = false;
  std::array<LegacyVehiclePath, 20> paths{};

  // Path i for 0 <= i <= 19 (read as unsigned), null otherwise.
  LegacyVehiclePath* GetPath(int32_t i) { return uint32_t(i) < paths.size() ? &paths[uint32_t(i)] : nullptr; }
};

} // namespace ke::studio
