/*
 * Counts down to the captured frame, rearms it after a drop, and paces idle frames.
 */
#include "ScreenCaptures.h"

#include "Core/Script/FrameTime.h"
#include "Core/Thread/Thread.h"

#include <algorithm>

namespace ke::studio {

uint8_t ScreenCaptures::GetFramesLeft() const { return static_cast<uint8_t>(std::min<uint32_t>(mCountdown, 255)); }

void ScreenCaptures::Advance(bool readbackWaiting)
{
  // While a readback waits, 1 is raised to 3 and leaves as 2, so the frame falls due two calls
  // after the wait ends.
  if (readbackWaiting) mCountdown = std::max(mCountdown, 3u);
  if (--mCountdown == 0) mFrameDue = true;
}

bool ScreenCaptures::RetryAfterDrop()
{
  if (!mFrameDue) return false;
  mFrameDue = false;
  // At 1, the next Advance without a waiting readback makes its frame due.
  if (mCountdown == 0) mCountdown = 1;
  return true;
}

void ScreenCaptures::PaceIdleFrame()
{
  const double now = GetAppTime();
  const double wait = 1.0 / 60.0 - (now - mLastIdleFrame);
  if (mLastIdleFrame > 0.0 && wait > 0.0) Thread::PreciseSleep(wait);
  mLastIdleFrame = GetAppTime();
}

const Vec3f* ScreenCaptures::FindFraming(int32_t entity) const
{
  const auto found = mFramingCache.find(entity);
  return found == mFramingCache.end() ? nullptr : &found->second;
}

} // namespace ke::studio
