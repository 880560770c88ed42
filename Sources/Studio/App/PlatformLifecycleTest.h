// The platform lifecycle self-test ("render-platform-lifecycle-test"), a part the Studio
// owns: on the 180th platform service the app is sent to the background, on the 183rd
// brought back, and the surface states the studio passed through are judged in the log.
// Only the frame thread touches it.
#pragma once

#include "Core/UI/PlatformQueue.h"

#include <cstdint>

namespace ke {
class CommandLine;
}

namespace ke::studio {

class PlatformLifecycleTest {
public:
  // One platform service. surface: the studio's record, which the lifecycle event watch
  // changes while the events are pushed.
  void Step(const SurfaceState& surface, const CommandLine& cmd);

private:
  uint64_t mFrames = 0;
  uint64_t mGeneration = 0;
  bool mSuspended = false;
};

} // namespace ke::studio
