// The player bubble's arithmetic, apart from where its inputs come from: the voxel object
// reads the render view's camera, the renderer's stopwatch and the application time and
// hands them here with the process's history (VPuzzleObject::UpdatePlayerLODPriorityBubble).
#pragma once

#include <cstdint>

namespace KERendVolume {
struct LodPriorityBubbleSystem;
}

namespace ke::studio {

struct PlayerBubbleSettings
{
  static constexpr double kSpeedCap = 40.0;        // m/s
  static constexpr double kRebuildInterval = 0.01; // s of application time
  float capsuleRadius = 0.0f, capsuleHeight = 0.0f, maxVoxelSize = 0.15f; // metres
};

// What the bubble remembers between frames: one history for the process, across worlds.
struct PlayerBubbleHistory
{
  bool started = false;
  float lastPosition[3] = {0.0f, 0.0f, 0.0f}; // renderer units
  uint64_t lastStopwatchUs = 0;
  double lastRebuildTime = 0.0;

  static PlayerBubbleHistory& Process();
};

// One frame of the bubble at the camera position (renderer units); true when it was rebuilt.
bool UpdatePlayerBubble(const PlayerBubbleSettings& settings, const float position[3], uint64_t stopwatchUs,
                        double appTime, PlayerBubbleHistory& history, KERendVolume::LodPriorityBubbleSystem& bubble);

} // namespace ke::studio
