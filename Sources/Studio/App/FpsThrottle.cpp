/*
 * Turns the command line's frame rates into the seconds a frame sleeps at its end. FpsLimits takes
 * the options, ChooseFpsLimit picks the one for the kind of app, ThrottleLimit lets the display's
 * pace stand in when no limit holds, and ThrottleSleepSeconds turns the result into a wait. The
 * functions keep no state between calls.
 */
#include "FpsThrottle.h"

#include "Core/Log/Log.h"
#include "Core/Text/CommandLine.h"

#include <algorithm>
#include <cmath>

namespace ke::studio {

FpsLimits FpsLimits::FromOptions(const CommandLine& commandLine)
{
  FpsLimits limits;
  // A rate below 0 means nothing: 0 (unpaced) stands for it, said once as for any value
  // the command line cannot use.
  auto read = [&](const char* name, int32_t defaultValue) {
    const int32_t value = commandLine.GetOptionInt(name, defaultValue);
    if (value >= 0) return value;
    KE_LOG_WARN("FpsLimits: option -{} '{}' is not a finite number in range; using 0", name,
                commandLine.GetOption(name, ""));
    return int32_t{0};
  };
  limits.maxNullRendererServerFps = read("max-nullrenderer-server-fps", limits.maxNullRendererServerFps);
  limits.idleNullRendererServerFps = read("idle-nullrenderer-server-fps", limits.idleNullRendererServerFps);
  limits.maxRenderingServerFps = read("max-rendering-server-fps", limits.maxRenderingServerFps);
  limits.maxClientFps = read("max-client-fps", limits.maxClientFps);
  limits.clientFpsGiven = commandLine.HasOption("max-client-fps");
  return limits;
}

int32_t ChooseFpsLimit(const FpsLimits& limits, bool serverApp, bool clientApp, bool nullBackend,
                       uint64_t connectedClients)
{
  if (!serverApp || clientApp) return limits.maxClientFps;
  // With the defaults, a server on the null backend runs at 10 while nobody is connected and at 30
  // from the first client on.
  if (nullBackend) return connectedClients > 0 ? limits.maxNullRendererServerFps : limits.idleNullRendererServerFps;
  return limits.maxRenderingServerFps;
}

int32_t DisplayPaceFps(bool vsyncAsked, bool swapIntervalTaken, float displayRefresh, uint32_t refreshHint)
{
  if (!vsyncAsked || swapIntervalTaken) return 0;
  // A rate outside 1 to 1000, NaN included, falls through to the hint; 59.94 becomes 60.
  if (displayRefresh >= 1.0f && displayRefresh <= 1000.0f) return static_cast<int32_t>(std::lround(displayRefresh));
  return static_cast<int32_t>(std::min<uint32_t>(refreshHint, 1000));
}

int32_t ThrottleLimit(const FpsLimits& limits, int32_t chosenLimit, int32_t displayPace)
{
  if (chosenLimit > 0 || limits.clientFpsGiven) return chosenLimit;
  return displayPace;
}

double ThrottleSleepSeconds(int32_t limit, double elapsed, double* remaining)
{
  const double target = limit > 0 ? 1.0 / limit : 0.0;
  const double left = target - elapsed;
  // Written before the early return, so a frame that overran reports a negative rest.
  if (remaining) *remaining = left;
  if (target <= 0.0 || left <= 0.0) return 0.0;
  // At limit 50 and 0.005 s worked, 0.015 s are left and 0.014 s returned.
  return left - 0.001;
}

} // namespace ke::studio
