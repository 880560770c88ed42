// ke::scene::DebugLegacyCodeMemLeakDetector: the watch over memory growth of the legacy
// voxel code. It holds the allowed growth and the trigger and measurement times, all
// scaled by one time coefficient; the voxel world creates one and reports its values.
// The evaluation of the growth joins it with the scene's memory statistics.
#pragma once

namespace ke::scene {

struct DebugLegacyCodeMemLeakDetector
{
  struct State
  {
    double mTriggerTimestampS = 0.0;
  };

  DebugLegacyCodeMemLeakDetector(double allowedGrowthPerHourPct, double timeCoefficient)
      : mAllowedGrowthPerHourPct(allowedGrowthPerHourPct), mCurrentMeasurementPeriodS(1800.0 * timeCoefficient)
  {
    mEarlyState.mTriggerTimestampS = 30.0 * timeCoefficient;
    mLateState.mTriggerTimestampS = 600.0 * timeCoefficient;
  }

  double mAllowedGrowthPerHourPct;
  double mCurrentMeasurementPeriodS;
  State mEarlyState;
  State mLateState;
};

} // namespace ke::scene
