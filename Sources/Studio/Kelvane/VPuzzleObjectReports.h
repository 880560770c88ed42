// The process-wide state of the voxel object's footprint report: the render-flags
// message's doubling interval and the page-slot count of the last footprint.
#pragma once

#include <cstdint>

namespace ke::studio {

struct FootprintReportState
{
  int64_t flagsInterval = 1; // seconds
  double flagsLastTime = 0.0;
  bool flagsStarted = false;
  bool forceFootprint = true;
  int64_t lastPageSlots = 0;

  static FootprintReportState& Process();
};

} // namespace ke::studio
