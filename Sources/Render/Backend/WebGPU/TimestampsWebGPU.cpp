// GPU time per render stage on WebGPU: a timestamp pair at each replayed pass's beginning
// and end, resolved and read back once the frame is submitted, and turned into stage times
// when the mapping has completed. Polled, never waited on.
#include "Core/Log/Log.h"
#include "Render/Backend/Common/ReplayStatistics.h"
#include "Render/Backend/WebGPU/BackendWebGPU.h"
#include "Render/Backend/WebGPU/FrameReplayWebGPUImpl.h"
#include "Render/Backend/WebGPU/WgpuTable.h"

#include <algorithm>
#include <cstring>

namespace ke::render {

using namespace wgpu;

namespace {

// Each query resolves to one 64-bit value, hence 8 bytes.
constexpr uint64_t kTimestampBytes = uint64_t(kPassTimestampQueries) * 8;
constexpr uint32_t kMapSuccess = 1;

// Runs when events are processed, possibly after the set that asked for the mapping is gone. The
// state object therefore lives on its own: 0 is pending, 1 mapped, 2 failed. If it was abandoned
// meanwhile, this callback is its last user and deletes it.
void OnTimestampsMapped(uint32_t status, WGPUStringView, void* userdata, void*)
{
  auto* map = static_cast<TimestampMapState*>(userdata);
  if (!map) return;
  if (map->abandoned) {
    delete map;
    return;
  }
  map->state = status == kMapSuccess ? 1 : 2;
}

WGPUStringView Label(const char* text) noexcept { return WGPUStringView{text, WGPU_STRLEN}; }

} // namespace

// Expects begin and end values in pairs, in nanoseconds, with stages[i] naming the slot of pair i.
// Time already covered by an earlier pass is not counted twice: passes at 0 to 4,000,000 and
// 3,000,000 to 6,000,000 add 4 ms and 2 ms, 6 in total.
double AccumulatePassTimestamps(const uint64_t* ts, uint32_t count, const std::vector<uint32_t>& stages,
                                double* stageMilliseconds, size_t stageCount) noexcept
{
  uint64_t latestEnd = 0;
  double total = 0.0;
  for (size_t i = 0; i < stages.size() && 2 * i + 1 < count; ++i) {
    const uint64_t begin = ts[2 * i], end = ts[2 * i + 1];
    const uint64_t from = std::max(begin, latestEnd);
    const double ms = end > from ? double(end - from) / 1e6 : 0.0;
    // A pair whose end is not after its beginning adds nothing and must not move the mark that
    // later passes are measured from.
    if (end > begin) latestEnd = std::max(latestEnd, end);
    // Stage numbers past the end fall into the last slot. With no slots the array is not touched
    // and only the total is returned.
    if (stageCount != 0) stageMilliseconds[std::min<size_t>(stages[i], stageCount - 1)] += ms;
    total += ms;
  }
  return total;
}

// Reuses a pooled set if there is one, else creates the query set and both buffers. On failure out
// is unchanged and whatever was created is released.
bool RenderFrameReplayWebGPU::Impl::AcquirePassTimestampSet(std::unique_ptr<PassTimestampSet>& out)
{
  if (!freeTimestampSets.empty()) {
    out = std::move(freeTimestampSets.back());
    freeTimestampSets.pop_back();
    return true;
  }
  const WgpuTable& api = backend.Api();
  if (!backend.Device()) return false;
  auto set = std::make_unique<PassTimestampSet>();
  WGPUQuerySetDescriptor q;
  q.label = Label("Pass timestamps");
  q.type = kQueryTypeTimestamp;
  q.count = kPassTimestampQueries;
  set->querySet = api.DeviceCreateQuerySet(backend.Device(), &q);
  WGPUBufferDescriptor b;
  b.label = Label("Pass timestamps resolve");
  b.usage = BufferUsage::QueryResolve | BufferUsage::CopySrc;
  b.size = kTimestampBytes;
  set->resolve = api.DeviceCreateBuffer(backend.Device(), &b);
  b.label = Label("Pass timestamps readback");
  // Two buffers are needed because WebGPU allows MapRead to be combined with CopyDst only, so
  // queries cannot be resolved into a mappable buffer.
  b.usage = BufferUsage::MapRead | BufferUsage::CopyDst;
  set->readback = api.DeviceCreateBuffer(backend.Device(), &b);
  if (!set->querySet || !set->resolve || !set->readback) {
    ReleasePassTimestampSet(std::move(set), false);
    return false;
  }
  set->stages.reserve(kPassTimestampQueries / 2);
  out = std::move(set);
  return true;
}

// Takes ownership of the set and either pools it or releases its handles. Pass keep only when the
// readback buffer is neither mapped nor waiting for a mapping, since the next user copies into it.
void RenderFrameReplayWebGPU::Impl::ReleasePassTimestampSet(std::unique_ptr<PassTimestampSet> set, bool keep)
{
  if (!set) return;
  if (set->map) {
    // A state other than 0 means the callback has run and the object can be deleted here. While
    // pending, the callback still holds the pointer, so deletion is left to it.
    if (set->map->state != 0) delete set->map;
    else set->map->abandoned = 1;
    set->map = nullptr;
  }
  if (keep && set->querySet && set->resolve && set->readback) {
    set->queryCount = 0;
    set->stages.clear();
    set->fenceSerial = set->frameNumber = 0;
    freeTimestampSets.push_back(std::move(set));
    return;
  }
  const WgpuTable& api = backend.Api();
  if (set->querySet) api.QuerySetRelease(set->querySet);
  if (set->resolve) api.BufferRelease(set->resolve);
  if (set->readback) api.BufferRelease(set->readback);
}

// Hands out the next two query indices and records the stage, keeping queryCount at twice
// stages.size(). With queryCount at 4 the pass gets indices 4 and 5 and its stage becomes entry 2.
// A full set returns false and leaves out unchanged.
bool RenderFrameReplayWebGPU::Impl::TakeTimestampPair(ReplayPassState& state, uint32_t stage,
                                                      WGPUPassTimestampWrites& out)
{
  PassTimestampSet* set = state.timestamps;
  if (!set || set->queryCount + 2 > kPassTimestampQueries) return false;
  out = {};
  out.querySet = set->querySet;
  out.beginningOfPassWriteIndex = set->queryCount;
  out.endOfPassWriteIndex = set->queryCount + 1;
  set->queryCount += 2;
  set->stages.push_back(std::min(stage, kOtherTimingSlot));
  return true;
}

// Undoes the latest TakeTimestampPair, so it has to be called before another pair is taken.
void RenderFrameReplayWebGPU::Impl::GiveBackTimestampPair(ReplayPassState& state)
{
  PassTimestampSet* set = state.timestamps;
  if (!set || set->queryCount < 2 || set->stages.empty()) return;
  set->queryCount -= 2;
  set->stages.pop_back();
}

void RenderFrameReplayWebGPU::Impl::FinishTimestamps()
{
  std::unique_ptr<PassTimestampSet> set = std::move(activeTimestamps);
  passState.timestamps = nullptr;
  if (!set) return;
  if (set->queryCount == 0) {
    ReleasePassTimestampSet(std::move(set), true);
    return;
  }
  const WgpuTable& api = backend.Api();
  WGPUCommandEncoder encoder = backend.FrameEncoder();
  if (!encoder) {
    ReleasePassTimestampSet(std::move(set), true);
    return;
  }
  const uint64_t bytes = uint64_t(set->queryCount) * 8;
  // Resolve and copy go into the frame's encoder, which must be submitted before the map request:
  // a buffer with a pending mapping may not be used by a submit.
  api.CommandEncoderResolveQuerySet(encoder, set->querySet, 0, set->queryCount, set->resolve, 0);
  api.CommandEncoderCopyBufferToBuffer(encoder, set->resolve, 0, set->readback, 0, bytes);
  {
    ScopedCpuTimer submit(stats ? &stats->frameSubmitMilliseconds : nullptr);
    backend.SubmitFrameEncoder();
  }
  set->map = new TimestampMapState;
  WGPUBufferMapCallbackInfo info;
  info.mode = CallbackMode::AllowProcessEvents;
  info.callback = &OnTimestampsMapped;
  info.userdata1 = set->map;
  api.BufferMapAsync(set->readback, MapMode::Read, 0, size_t(bytes), info);
  // Makes room by dropping the oldest set. Its mapping may still be pending or active, so it is
  // released, not pooled.
  if (timestampsInFlight.size() >= kPassTimestampSetsInFlight) {
    ReleasePassTimestampSet(std::move(timestampsInFlight.front()), false);
    timestampsInFlight.erase(timestampsInFlight.begin());
  }
  timestampsInFlight.push_back(std::move(set));
}

// Handles sets oldest first and stops at one still pending, so frames reach the statistics in
// order. A failed mapping adds no times, and its set goes back to the pool.
void RenderFrameReplayWebGPU::Impl::CollectPassTimestamps()
{
  const WgpuTable& api = backend.Api();
  while (!timestampsInFlight.empty()) {
    const size_t inFlight = timestampsInFlight.size();
    std::unique_ptr<PassTimestampSet>& oldest = timestampsInFlight.front();
    bool keep = true;
    TimestampMapState* map = oldest->map;
    if (map && map->state == 0) {
      if (inFlight <= kPassTimestampSetsInFlight) return;
      keep = false; // never mapped: given up
    } else if (map && map->state == 1) {
      if (!stats && inFlight <= kPassTimestampSetsInFlight) return;
      const size_t bytes = size_t(oldest->queryCount) * 8;
      const auto* range = static_cast<const uint64_t*>(api.BufferGetConstMappedRange(oldest->readback, 0, bytes));
      if (range && stats) {
        const double total = AccumulatePassTimestamps(range, oldest->queryCount, oldest->stages,
                                                      stats->slotMilliseconds.data(), stats->slotMilliseconds.size());
        for (uint32_t s : oldest->stages) ++stats->slotCounts[std::min<size_t>(s, stats->slotCounts.size() - 1)];
        stats->gpuFrameMilliseconds += total;
        stats->lastTimedFrame = oldest->frameNumber;
        ++stats->timedFrames;
      }
      // Needed even when no range came back: the buffer has to be unmapped before a later frame
      // can copy into it.
      api.BufferUnmap(oldest->readback);
    }
    // Moved out before the erase, which would otherwise destroy the set and leave the reference
    // oldest dangling.
    std::unique_ptr<PassTimestampSet> set = std::move(oldest);
    timestampsInFlight.erase(timestampsInFlight.begin());
    ReleasePassTimestampSet(std::move(set), keep);
  }
}

// Passing false matters in the last loop: keeping a set would push it onto freeTimestampSets while
// that vector is being walked. Mappings still pending are marked abandoned, and their callbacks
// free the state.
void RenderFrameReplayWebGPU::Impl::DestroyTimestampSets()
{
  ReleasePassTimestampSet(std::move(activeTimestamps), false);
  for (auto& set : timestampsInFlight) ReleasePassTimestampSet(std::move(set), false);
  timestampsInFlight.clear();
  for (auto& set : freeTimestampSets) ReleasePassTimestampSet(std::move(set), false);
  freeTimestampSets.clear();
}

} // namespace ke::render
