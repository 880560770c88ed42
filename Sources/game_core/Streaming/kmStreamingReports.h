// The report slots of the streaming object's rate limits and countdowns.
#pragma once

#include <cstdint>

namespace kmstreaming::report {

// Values run from 0 without gaps, so a slot can index an array. A new one goes above kSlotCount;
// inserted in the middle, it shifts those after it.
enum Slot : uint32_t {
  kCamRangeLog,
  kCamViewLog,
  kCamSendBad,
  kCamSizeDiscrepancy,
  kCamAnomaly,
  kCamNoCtx,
  kCamDebugWindow,
  kInteractDiscard,
  kInteractMerged,
  kCommandsSent,
  kBubbleOnClient,
  kBubbleNoCtx,
  kUnknownAction,
  kNotAllRemoved,
  kTSegmFormat,
  kNotLoaded,
  kComprFailed,
  kComprPoor,
  kComprNote,
  kCacheNote,
  kGeomUnmapped,
  kGeomNoCoder,
  kGeomFormat,
  kRemoveUnmapped,
  kRemoveNoCoder,
  kRemoveNoTimeline,
  kRemoveNoState,
  kForgetNegative,
  kForgetUnmapped,
  kForgetMissing,
  kActionInvalid,
  kUnhandled,
  kPropFailed,
  kUnmappedOwn,
  kCommandBits,
  kInteractShare,
  // Has to stay last: with 36 slots above, it equals 36.
  kSlotCount
};

} // namespace kmstreaming::report
