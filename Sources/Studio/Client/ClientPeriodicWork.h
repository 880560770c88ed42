// The client's periodic work of the early update, a part the client owns: a ping request
// on each connected stream every half second, and a memory usage line every thirty
// seconds. Frame thread only.
#pragma once

#include <cstdint>

namespace ke::studio {

class PeriodicWork {
public:
  // The schedule from app time now (a new clock starts it again).
  void Start(double now)
  {
    mNextPingTime = now + 0.5;
    mNextMemoryReportTime = now + 30.0;
  }
  void Step(double now);
  uint64_t GetPingCount() const { return mPingCount; }

private:
  double mNextPingTime = 0.0;
  double mNextMemoryReportTime = 0.0;
  uint64_t mPingCount = 0;
};

} // namespace ke::studio
