// R-atom preparation budgets: how many render nodes of each kind the load
// phase may prepare this frame. Kind 0 is voxel-database sources (in cost
// units), kind 1 R-atom stream sources, kind 2 a third kind. A frame time
// target, shrinking while the camera moves fast, and optionally a byte rate
// are split among the kinds by their demand and the rolling cost and bytes
// per item of recent frames. The render thread only.
#pragma once

#include <cstdint>

namespace KERendVolume {

template <typename T>
struct RollingAvg16
{
  T samples[16] = {};
  T sum = 0;
  uint32_t held = 0;
  uint32_t next = 0;

  void Add(T v)
  {
    if (held == 16) sum -= samples[next];
    else ++held;
    samples[next] = v;
    sum += v;
    next = (next + 1) & 15u;
  }
  T Newest() const { return held ? samples[(next + 15) & 15u] : T(0); }
  double Average() const { return held ? double(sum) / double(held) : 0.0; }
};

class RAtomPrepStats
{
public:
  static constexpr uint32_t kKinds = 3;
  static constexpr uint32_t kNoLimit = 2147483647u;

  RAtomPrepStats();

  void SetKindCount(uint32_t kind, uint32_t required, uint64_t weight);
  void RecordKind(uint32_t kind, int32_t done, double costUs, uint64_t bytes);
  void PushCamera(const float m[16]);
  void SetRange(double stillUs, double movingUs);
  void SetLimits(float speedScale, float rotationScale);
  void SetKindBudget(uint32_t kind, int32_t fixedLimit);
  void SetTimeBudgetEnabled(uint8_t on) { timeBudget = on; }
  void SetMotionAdaptive(uint8_t on) { motion = on; }
  void SetFixedLimitsEnabled(uint8_t on) { fixedLimits = on; }
  void SetByteBudgetEnabled(uint8_t on) { byteBudget = on; }
  void DisableBudgets() { timeBudget = byteBudget = 0; }
  uint32_t GetKindBudget(uint32_t kind) const { return kind < kKinds ? budget[kind] : 0; }

  // The world driver's names for the switches it re-arms every frame: enabled is
  // the time budget, counting holds the load phase to the per-kind limits, the
  // time windows are the still and moving targets in microseconds.
  void ResetCounters() { frame[0] = frame[1] = frame[2] = {}; }
  void SetEnabled(bool on) { SetTimeBudgetEnabled(on); }
  void SetLimit(uint32_t kind, int32_t value) { SetKindBudget(kind, value); }
  void SetCounting(bool on) { SetFixedLimitsEnabled(on); }
  void SetTimeWindows(double normalUs, double movingUs) { SetRange(normalUs, movingUs); }

  // Once per frame after the load phase (the load phase's last step).
  void Tick();
  void EndFrame();
  void UpdateTargetTime();
  void ComputeBudgets();

  // Seconds since program start; tests put a clock of their own here.
  double (*now)() = nullptr;

  double stillTarget = 20000.0, movingTarget = 8000.0, target = 20000.0;
  uint8_t timeBudget = 1;
  uint64_t byteBudgetPerSecond = 1048576;
  uint8_t byteBudget = 0;
  uint8_t fixedLimits = 0;
  int32_t fixedLimit[kKinds] = {int32_t(kNoLimit), int32_t(kNoLimit), int32_t(kNoLimit)};
  uint8_t motion = 1;
  float speedScale = 4.0f, rotationScale = 0.2f;

  struct Frame
  {
    uint32_t required;
    uint64_t weight;
    uint32_t done;
    double cost;
    uint64_t bytes;
  };
  Frame frame[kKinds] = {}, lastFrame[kKinds] = {};
  RollingAvg16<double> costPerItem[kKinds];
  RollingAvg16<uint64_t> bytesPerItem[kKinds];
  double lastTick = 0.0;
  RollingAvg16<double> frameTime;
  float camera[16] = {}, lastCamera[16] = {};
  double windowLength = 0.5;
  uint64_t windowBytes = 0;
  double windowStart = 0.0;
  uint64_t bytesPerSecond = 0;
  uint32_t budget[kKinds] = {30, 30, 30};

  // Shares of the kinds, each summing to 1 over the kinds with demand.
  void ComputeShares(const float w[kKinds], double requiredShare[kKinds], double weightShare[kKinds],
                     double costShare[kKinds], double bytesShare[kKinds]) const;
  void ComputeKindLimits(const double timeMix[kKinds], const double byteMix[kKinds], uint64_t frameBytes);

private:
  double Now() const;
};

// The world driver's name for the same budgets.
using NodeLimiter = RAtomPrepStats;

} // namespace KERendVolume
