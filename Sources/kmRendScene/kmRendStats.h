// _Stats: the renderer's work counters. The phases that own each counter
// increment it; Reset zeroes the record and the counters only grow until
// then. Print writes the report to the engine text log and the program's
// logger, in one line or six.
#pragma once

#include <cstdint>
#include <string>

namespace KERendVolume {

struct _Stats
{
  // Printed, in the record's order.
  uint64_t nodesScanned;
  uint64_t nodesScannedWithData;
  uint64_t nodesAllocated;
  uint64_t nodesAllocFailed;
  uint64_t rootsPrepared;
  uint64_t rootsKilled;
  uint64_t rootPosCalls;
  uint64_t rootsUpdated;
  uint64_t rootsSkipped;
  uint64_t vresourceSearches;
  uint64_t vresourceSegmAllocs;
  uint64_t vresourceReallocs;
  uint64_t vresourceAllocFails;
  uint64_t renderStartCalls;
  uint64_t renderPassCalls;
  uint64_t renderEndCalls;
  uint64_t renderGraphCalls;
  uint64_t renderNodeCalls;
  uint64_t drawNodeCalls;
  // Not printed.
  uint64_t invalidationNodeVisits;
  uint64_t nodesEvaluated;
  uint64_t priorityChanges;
  uint64_t nodesCleanedUp;
  uint64_t nodesFreed;
  uint64_t throttlePenalties;
  uint64_t unthrottledEvaluations;
  uint64_t emptyChildren;
  uint64_t childDataTests;

  _Stats() { Reset(); }
  void Reset();
  // The report text (SEP ", " or "\n" between its six groups).
  std::string Text(bool multiLine) const;
  // Writes the report, with a line end in the multi-line form.
  void Print(bool multiLine) const;
};

} // namespace KERendVolume
