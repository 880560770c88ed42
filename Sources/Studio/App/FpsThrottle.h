// The frame-rate limit and the sleep of the frame-end throttle, as plain functions so
// that the frame end, the tests and the benchmark share them.
#pragma once

#include <cstdint>

namespace ke {
class CommandLine;
}

namespace ke::studio {

struct FpsLimits {
  int32_t maxNullRendererServerFps = 30;
  int32_t idleNullRendererServerFps = 10;
  int32_t maxRenderingServerFps = 30;
  int32_t maxClientFps = 0;
  // `max-client-fps` was given (also as 0): the client limit then holds as it stands.
  bool clientFpsGiven = false;

  // The four options, each at least 0.
  static FpsLimits FromOptions(const CommandLine& commandLine);
};

// The limit in frames per second (0: none). Only a build that is a server app and not a
// client app is clamped by the server limits.
int32_t ChooseFpsLimit(const FpsLimits& limits, bool serverApp, bool clientApp, bool nullBackend,
                       uint64_t connectedClients);

// The rate the frame loop paces itself to because presenting does not: when vsync was
// asked for and the driver refused the swap interval, the display's refresh rate (the
// refresh-rate hint when the display names none), as the Null device paces its presents;
// 0 otherwise.
int32_t DisplayPaceFps(bool vsyncAsked, bool swapIntervalTaken, float displayRefresh, uint32_t refreshHint);

// The throttle's limit: the chosen limit when it is set or `max-client-fps` was given,
// otherwise the display pace.
int32_t ThrottleLimit(const FpsLimits& limits, int32_t chosenLimit, int32_t displayPace);

// Seconds to sleep after a frame that worked `elapsed` seconds under `limit`: the rest
// of the target frame time minus 1 ms (the sleep wakes early so the boundary is not
// overshot), 0 when there is no limit or no time left.
double ThrottleSleepSeconds(int32_t limit, double elapsed, double* remaining = nullptr);

} // namespace ke::studio
