// ke::scene::DebugLegacyCodeMemLeakDetector: the watch over memory growth of the legacy
// voxel code's pools. It measures them once early, once late, then every period, and
// logs a class whose allocated count grew faster than the allowed rate. Every time is
// scaled by one time unit (seconds per unit). Measurement is also used on its own by
// the client memory report and the scene's log counters.
#pragma once

#include "kmRendScene/TStopwatch.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ke::scene {

struct DebugLegacyCodeMemLeakDetector
{
  struct Measurement
  {
    struct ClassRec
    {
      std::string name;
      uint64_t objSize = 0;
      uint64_t allC = 0;
      uint64_t usedC = 0;

      void PrintToLog(const std::string& prefix) const;
      void PrintToStream(const std::string& prefix, bool newline) const;
    };

    explicit Measurement(double trigger = -1.0) : mTriggerTimestampS(trigger) {}
    static Measurement MeasureNow(double time)
    {
      Measurement m(time);
      m.MeasureCoderMan(time);
      return m;
    }
    void MeasureCoderMan(double time);
    uint64_t GetTotal() const;
    void PrintState(const char* title) const;
    bool IsMeasured() const { return mMeasurementTimestampS >= 0; }

    double mTriggerTimestampS = -1.0;
    double mMeasurementTimestampS = -1.0;
    std::vector<ClassRec> mTContClasses;
    std::array<ClassRec, 5> mGeomClasses;
    std::vector<ClassRec> mMiscClasses;
  };

  // What the voxel layers above report into a measurement and the counter rows; the
  // voxel world driver installs them (this layer cannot reach them), and a source left
  // empty reports nothing (the renderer's record then counts 0 bytes).
  struct Sources
  {
    std::function<void(std::vector<Measurement::ClassRec>&)> streamingBuffers; // appends one record per buffer
    std::function<uint64_t()> rendererBytes;
    std::function<uint64_t()> entityCount;
    std::function<std::optional<uint64_t>()> legacyObjectCount; // none without a legacy voxel scene
  };
  static void SetSources(Sources sources);
  static const Sources& GetSources();

  DebugLegacyCodeMemLeakDetector(double allowedGrowthPerHourPct, double timeUnit);

  void Update();
  double GetTimeUnit() const { return mTimeUnit; }
  // A unit of 0 or less (or not finite) keeps the current one: it would measure every frame.
  void SetTimeUnit(double unit);
  int EvaluateChange(size_t index, const Measurement::ClassRec& current, const Measurement::ClassRec& previous,
                     double dt) const;
  int EvaluateChangeInTContObjects(const Measurement& previous, const Measurement& current) const;
  int EvaluateChangeInGeometryClasses(const Measurement& previous, const Measurement& current) const;

  Measurement mEarlyState;
  Measurement mLateState;
  double mCurrentMeasurementPeriodS = 0;
  bool mPrintCurrentState = true;
  Measurement mCurrentState;
  double mAllowedGrowthPerHourPct;
  double mTimeUnit = 1.0;
  TStopwatch mStopwatch;
  // Seconds on the detector's clock; tests replace it.
  std::function<double()> mClock;
};

} // namespace ke::scene
