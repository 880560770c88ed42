// The player's level-of-detail priority bubble: on a client, two vertical capsules
// centred on the camera inside which the renderer keeps data fine, carried with the
// camera's estimated velocity so that loading reaches ahead of a moving player.
#include "PlayerLodBubble.h"
#include "VPuzzleObject.h"

#include "Core/Log/Log.h"
#include "Core/Script/FrameTime.h"
#include "KmStreaming.h"
#include "kmRendScene/kmRendKEVV.h"
#include "kmRendScene/kmRendVScene.h"
#include "km_t/TLogStream.h"

#include <cmath>

namespace ke::studio {

PlayerBubbleHistory& PlayerBubbleHistory::Process()
{
  static PlayerBubbleHistory history;
  return history;
}

bool UpdatePlayerBubble(const PlayerBubbleSettings& settings, const float position[3], uint64_t stopwatchUs,
                        double appTime, PlayerBubbleHistory& history, KERendVolume::LodPriorityBubbleSystem& bubble)
{
  // The first call rebuilds at once: its rebuild time starts one interval back, which
  // floating-point subtraction need not give back exactly.
  const bool first = !history.started;
  if (first) {
    history.started = true;
    for (int i = 0; i < 3; ++i) history.lastPosition[i] = position[i];
    history.lastStopwatchUs = stopwatchUs;
    history.lastRebuildTime = appTime - 0.01;
  }
  // Calls closer than 1 ms count as 1 ms, so a stutter does not read as a leap.
  const double dt = (double(stopwatchUs) - double(history.lastStopwatchUs)) / 1000000.0;
  const double d = std::max(dt, 0.001);
  float velocity[3];
  double length2 = 0.0;
  for (int i = 0; i < 3; ++i) {
    velocity[i] = float(double(position[i] - history.lastPosition[i]) / 8192.0 / d);
    length2 += double(velocity[i]) * double(velocity[i]);
  }
  const double length = std::sqrt(length2);
  if (length > PlayerBubbleSettings::kSpeedCap)
    for (float& v : velocity) v = float(double(v) * PlayerBubbleSettings::kSpeedCap / length);

  bool rebuilt = false;
  if (first || appTime - history.lastRebuildTime >= PlayerBubbleSettings::kRebuildInterval) {
    history.lastRebuildTime = appTime;
    bubble.Clear();
    const float h = settings.capsuleHeight * 8192.0f, r = settings.capsuleRadius * 8192.0f;
    const float m = settings.maxVoxelSize * 8192.0f;
    const float inner[8] = {position[0], position[1] + h / 2.0f, position[2], 0.0f, -1.0f, 0.0f, h, r};
    const float outer[8] = {position[0], position[1] + h, position[2], 0.0f, -1.0f, 0.0f, 2.0f * h, 2.0f * r};
    bubble.AddPlayerBubbleShape(inner, velocity, m);
    bubble.AddPlayerBubbleShape(outer, velocity, 2.0f * m);
    rebuilt = true;
  }
  for (int i = 0; i < 3; ++i) history.lastPosition[i] = position[i];
  history.lastStopwatchUs = stopwatchUs;
  return rebuilt;
}

void VPuzzleObject::UpdatePlayerLODPriorityBubble()
{
  const PlayerBubbleSettings settings{bubbleCapsuleRadius, bubbleCapsuleHeight, bubbleMaxVoxelSize};
  if (!(settings.capsuleRadius > 0.0f) || !(settings.capsuleHeight > 0.0f)) return;
  KERendVolume::KEVVRendererWithCD& renderer = KERendVolume::KevvRenderer();
  if (!renderer.clientStreaming) {
    static bool sWarn = true;
    if (sWarn) {
      sWarn = false;
      const char* text = "VPuzzleObject::UpdatePlayerLODPriorityBubble: Cannot define player LOD priority bubble(s) "
                         "from server";
      KE_LOG_WARN("{}", text);
      gLog.SetAttr(KM_ATTR_RED) << text << "\n";
      gLog.SetAttr(KM_ATTR_GREY);
    }
    return;
  }
  const float* m = KERendVolume::RenderContext().cameraMatrix;
  const float position[3] = {m[12], m[13], m[14]};
  UpdatePlayerBubble(settings, position, uint64_t(std::max<int64_t>(renderer.ClockUs(), 0)), GetAppTime(),
                     PlayerBubbleHistory::Process(), kmstreaming::KmGetStreaming().mPlayerBubble);
}

} // namespace ke::studio
