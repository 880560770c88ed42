/*
 * Turns what the load phase reports into a per-kind item limit for the next frame. During a frame,
 * SetKindCount stores demand, RecordKind stores results and feeds the 16-sample averages, and
 * PushCamera supplies the view matrix. Tick then closes the frame: it measures the frame time,
 * sets the time target from camera motion, splits time and bytes among the kinds, writes budget
 * and clears the counters. Times are kept in microseconds, except for the clock, which runs in
 * seconds.
 */
#include "kmRendPrepStats.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace KERendVolume {

namespace {

const auto kProgramStart = std::chrono::steady_clock::now();

double SecondsSinceStart()
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - kProgramStart).count();
}

void Identity(float m[16])
{
  for (int i = 0; i < 16; ++i) m[i] = (i % 5 == 0) ? 1.0f : 0.0f;
}

// A NaN comes out as lo, so a bad matrix or a zero division cannot spread into the target time.
double Clamp(double v, double lo, double hi) { return std::isnan(v) ? lo : std::min(hi, std::max(lo, v)); }

} // namespace

RAtomPrepStats::RAtomPrepStats()
{
  now = &SecondsSinceStart;
  // Seeds the rolling frame time, so that Average and Newest give a usable value before the first
  // Tick.
  frameTime.Add(33000.0);
  Identity(camera);
  Identity(lastCamera);
  EndFrame();
  lastTick = windowStart = Now();
}

double RAtomPrepStats::Now() const { return now ? now() : SecondsSinceStart(); }

void RAtomPrepStats::SetKindCount(uint32_t kind, uint32_t required, uint64_t weight)
{
  if (kind >= kKinds) return;
  frame[kind].required = required;
  frame[kind].weight = weight;
}

void RAtomPrepStats::RecordKind(uint32_t kind, int32_t done, double costUs, uint64_t bytes)
{
  if (kind >= kKinds) return;
  Frame& f = frame[kind];
  // A negative count is stored as 0, which ComputeKindLimits reads as not measured.
  f.done = done > 0 ? uint32_t(done) : 0;
  f.cost = costUs;
  f.bytes = bytes;
  // Frames without finished items add no sample: this avoids a division by zero and keeps the
  // averages of earlier frames.
  if (done > 0) {
    costPerItem[kind].Add(costUs / done);
    bytesPerItem[kind].Add(bytes / uint64_t(done));
  }
  windowBytes += bytes;
  const double t = Now();
  // The window is checked only when a kind is recorded, so it can run longer than windowLength.
  // Dividing by the real elapsed time corrects for that: 750000 bytes over 0.75 s give 1000000 per
  // second.
  if (t > windowStart + windowLength) {
    bytesPerSecond = uint64_t(double(windowBytes) / (t - windowStart));
    windowBytes = 0;
    windowStart = t;
  }
}

void RAtomPrepStats::PushCamera(const float m[16])
{
  std::copy(camera, camera + 16, lastCamera);
  std::copy(m, m + 16, camera);
}

void RAtomPrepStats::SetRange(double stillUs, double movingUs)
{
  stillTarget = stillUs;
  movingTarget = movingUs;
}

void RAtomPrepStats::SetLimits(float speed, float rotation)
{
  speedScale = speed;
  rotationScale = rotation;
}

void RAtomPrepStats::SetKindBudget(uint32_t kind, int32_t limit)
{
  if (kind < kKinds) fixedLimit[kind] = limit;
}

// The order matters: the target needs the new frame time and the old camera, the budgets need the
// target and this frame's counts, and EndFrame wipes both counts and camera difference.
void RAtomPrepStats::Tick()
{
  const double t = Now();
  frameTime.Add((t - lastTick) * 1e6);
  lastTick = t;
  UpdateTargetTime();
  ComputeBudgets();
  EndFrame();
}

void RAtomPrepStats::EndFrame()
{
  for (uint32_t k = 0; k < kKinds; ++k) {
    lastFrame[k] = frame[k];
    frame[k] = {};
  }
  // A frame without a PushCamera then shows no movement and gets the still target.
  std::copy(camera, camera + 16, lastCamera);
}

void RAtomPrepStats::UpdateTargetTime()
{
  if (!motion) {
    target = stillTarget;
    return;
  }
  const double dt = Clamp(frameTime.Newest() / 1e6, 0.01, 0.1);
  const double dx = double(camera[12]) - lastCamera[12], dy = double(camera[13]) - lastCamera[13],
               dz = double(camera[14]) - lastCamera[14];
  // Entries 12 to 14 are compared as the position, entries 0 to 11 as three rows whose largest
  // change stands for the turn.
  const double speed = Clamp(std::sqrt(dx * dx + dy * dy + dz * dz) * 0.00012207031 / dt, 0.0, 10.0);
  double rowChange = 0.0;
  for (int r = 0; r < 3; ++r) {
    double s = 0.0;
    for (int c = 0; c < 4; ++c) {
      const double d = double(camera[r * 4 + c]) - lastCamera[r * 4 + c];
      s += d * d;
    }
    rowChange = std::max(rowChange, std::sqrt(s));
  }
  double turn = std::asin(Clamp(rowChange, 0.0, 0.5));
  if (std::isnan(turn)) turn = 0.0;
  // Turn and speed add up to one blend factor. With the default limits, a speed of 1 and no turn
  // give 1 / 4 = 0.25, so the target is 0.75 x 20000 + 0.25 x 8000 = 17000.
  const double rate = Clamp(turn / dt / std::max(double(rotationScale), 0.001) + speed / std::max(double(speedScale), 0.001),
                            0.0, 1.0);
  target = (1.0 - rate) * stillTarget + rate * movingTarget;
}

void RAtomPrepStats::ComputeShares(const float w[kKinds], double requiredShare[kKinds], double weightShare[kKinds],
                                   double costShare[kKinds], double bytesShare[kKinds]) const
{
  double totalRequired = 0, totalW = 0, totalCost = 0, totalBytes = 0;
  for (uint32_t k = 0; k < kKinds; ++k) {
    totalRequired += frame[k].required;
    totalW += w[k];
    // Cost and bytes averages count here even for kinds with no demand this frame; ComputeBudgets
    // drops those kinds and scales the rest back to a sum of 1.
    totalCost += costPerItem[k].Average();
    totalBytes += double(bytesPerItem[k].held ? bytesPerItem[k].sum / bytesPerItem[k].held : 0);
  }
  for (uint32_t k = 0; k < kKinds; ++k) {
    requiredShare[k] = totalRequired >= 1 ? frame[k].required / totalRequired : 0.0;
    weightShare[k] = totalW > 0 ? w[k] / totalW : 0.0;
    costShare[k] = totalCost > 0 ? costPerItem[k].Average() / totalCost : 0.0;
    const double bytes = double(bytesPerItem[k].held ? bytesPerItem[k].sum / bytesPerItem[k].held : 0);
    bytesShare[k] = totalBytes > 0 ? bytes / totalBytes : 0.0;
  }
}

void RAtomPrepStats::ComputeBudgets()
{
  float w[kKinds];
  for (uint32_t k = 0; k < kKinds; ++k)
    w[k] = frame[k].required ? float(frame[k].weight) / float(frame[k].required) : 0.0f;
  const uint64_t frameBytes = uint64_t(double(byteBudgetPerSecond) * (frameTime.Average() / 1e6));
  double req[kKinds], wt[kKinds], cost[kKinds], bytes[kKinds];
  ComputeShares(w, req, wt, cost, bytes);
  double timeMix[kKinds], byteMix[kKinds], timeTotal = 0, byteTotal = 0;
  for (uint32_t k = 0; k < kKinds; ++k) {
    const bool wanted = frame[k].required > 0;
    // The factor 0.33 cancels out in the division by the total below.
    timeMix[k] = wanted ? 0.33 * (wt[k] + req[k] + cost[k]) : 0.0;
    byteMix[k] = wanted ? 0.33 * (wt[k] + req[k] + bytes[k]) : 0.0;
    timeTotal += timeMix[k];
    byteTotal += byteMix[k];
  }
  for (uint32_t k = 0; k < kKinds; ++k) {
    timeMix[k] = timeTotal > 0 ? timeMix[k] / timeTotal : 0.0;
    byteMix[k] = byteTotal > 0 ? byteMix[k] / byteTotal : 0.0;
  }
  ComputeKindLimits(timeMix, byteMix, frameBytes);
}

void RAtomPrepStats::ComputeKindLimits(const double timeMix[kKinds], const double byteMix[kKinds], uint64_t frameBytes)
{
  // Limits are counts of items; anything beyond the i32 range means no limit.
  const auto count = [](double v) { return v >= double(kNoLimit) ? uint64_t(kNoLimit) : uint64_t(v); };
  for (uint32_t k = 0; k < kKinds; ++k) {
    const bool measured = frame[k].required > 0 && frame[k].done > 0;
    const double avgCost = costPerItem[k].Average();
    const uint64_t avgBytes = bytesPerItem[k].held ? bytesPerItem[k].sum / bytesPerItem[k].held : 0;
    uint64_t timeLimit = kNoLimit, byteLimit = kNoLimit, fixed = kNoLimit;
    if (timeBudget)
      timeLimit = measured && timeMix[k] > 0 && avgCost > 0 ? count(timeMix[k] * target / avgCost) : budget[k];
    if (byteBudget)
      byteLimit = measured && byteMix[k] > 0 && avgBytes > 0 ? count(double(frameBytes) * byteMix[k] / double(avgBytes))
                                                             : budget[k];
    if (fixedLimits) fixed = uint64_t(std::max<int64_t>(0, fixedLimit[k]));
    // The tightest limit wins, but at least one item stays allowed, even with a fixed limit of 0,
    // so a kind can still make progress and be measured.
    budget[k] = uint32_t(std::max<uint64_t>(1, std::min({fixed, byteLimit, timeLimit})));
  }
}

} // namespace KERendVolume
