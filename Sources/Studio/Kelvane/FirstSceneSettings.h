// The values the world's settings exchange connects to the statistics registry beside
// the renderer's own switches: the voxel stream's print switches and counts, the R-atom
// change detector's switches, and the legacy physics world's tuning and vehicle paths.
// Their owners (the streaming protocol's diagnostics, the change detector's statistics,
// the legacy physics) read them here until they keep their own; the values start as
// those owners are constructed with.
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
  bool enforceStreamEntryNodes = false;
  int32_t minRASTsToStream = 0;
  int64_t clientTransfSyncLimit = 0;
  bool changeDetectorEnabled = false;
  bool changeDetectorPrint = false;

  static VoxelStreamSettings& Get();
};

struct LegacyVehiclePath
{
  float widthM = 1.0f;
  float sidewaysFreq = 1.0f;
};

// The legacy physics world's parameters as it is constructed.
struct LegacyPhysicsSettings
{
  bool interactionDebugPrints = false, interactionDebugLogs = false;
  float acquireDragAndDropVelocityCf = 0.0f;
  bool showCDPrimitives = false;
  int32_t showCDPrimitivesDetail = 1;
  bool showObjDescription = false;
  float minVxSzToInclude = 0.32f;
  float shrinkageEffort = 0.41f;
  bool debugShowCDRepTermOnly = false;
  float debugShowCDYOffsM = 0.0f, debugShowCDYOffsPerLevelM = 0.0f;
  bool debugShowCDRepPerLevelColors = false, debugShowCldeeCDRep = false;
  float tireSlidingFrictionCf = 1.4f;
  float wheelTracksDepthCf = 1.0f;
  float pathSpeedMPerS = 0.0f;
  int32_t selectedPath = 0;
  int32_t selectedPathPoint = 0;
  float selectedPointVelocity[3] = {0.0f, 0.0f, 0.0f};
  bool showVehiclePaths = false, showVehiclePathLogic = false;
  float carveFreq10cm = 20.0f, carveFreq1m = 20.0f, carveFreq10m = 20.0f, carveFreq = 30.0f;
  float carveDy10cm = 0.0f, carveDy1m = 0.0f, carveDy10m = 0.0f, carveDYCoeff = 1.0f;
  bool carveByVehicles = false;
  float sleepCf10cm = 5.0f, sleepCf1m = 1.0f, sleepCf10m = 1.0f;
  std::array<LegacyVehiclePath, 20> paths{};
  // The physics step statistics and further summary texts (empty until physics runs).
  std::string stepStatsText, summaryText;
  uint32_t pendingInteractions = 0, pendingEdits = 0;

  // Path i for 0 <= i <= 19 (read as unsigned), null otherwise.
  LegacyVehiclePath* GetPath(int32_t i) { return uint32_t(i) < paths.size() ? &paths[uint32_t(i)] : nullptr; }
};

} // namespace ke::studio
