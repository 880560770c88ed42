/*
 * Decides whether a suspicious-size warning may be logged now, using mutex-guarded static state
 * that all buffers and threads share.
 */
#include "tArray.h"

bool KmNonShrinkingBufferWarnDue()
{
  static std::mutex sMutex;
  static bool sAny = false;
  static std::chrono::steady_clock::time_point sLast;
  static int64_t sGapSeconds = 1;
  std::lock_guard lock(sMutex);
  const auto now = std::chrono::steady_clock::now();
  if (sAny && now - sLast < std::chrono::seconds(sGapSeconds)) return false;
  if (sAny) ++sGapSeconds;
  sAny = true;
  sLast = now;
  return true;
}
