/*
 * Counts its calls, pushes a background event and then a foreground event, and logs whether the
 * surface record followed. The record is read straight after each push, so the result depends on
 * the push having updated it by the time it returns.
 */
#include "PlatformLifecycleTest.h"

#include "Context.h"

#include "Core/Log/Log.h"
#include "Core/Text/CommandLine.h"
#include "Core/UI/Event.h"
#include "Core/UI/PlatformEvents.h"

namespace ke::studio {

void PlatformLifecycleTest::Step(const SurfaceState& surface, const CommandLine& cmd)
{
  ++mFrames;
  if (mFrames == 180) {
    mGeneration = surface.generation;
    platform::PushEvent(MakeEvent(ev::kWillEnterBackground));
    mSuspended = surface.state != SurfaceState::Running && surface.generation > mGeneration;
  } else if (mFrames == 183) {
    platform::PushEvent(MakeEvent(ev::kDidEnterForeground));
    const bool failRestore = cmd.HasOption("render-platform-fail-restore");
    // With the fail-restore option the expectation flips: the test passes only if the surface
    // stays out of Running.
    const bool expected =
      failRestore ? surface.state != SurfaceState::Running : surface.state == SurfaceState::Running;
    if (mSuspended && expected)
      KE_LOG_INFO("RenderPlatformLifecycleTest: PASSED (production suspend/restore service, invalidated epochs, "
                  "failed restore remains suspended: {})",
                  failRestore);
    else
      KE_LOG_ERROR("RenderPlatformLifecycleTest: FAILED");
    if (failRestore) GetContext().RequestExitApp("Completed injected platform restore failure test");
  }
}

} // namespace ke::studio
