#pragma once
// The test binary replaces the global allocation functions (VRDriveTests.cpp): while armed
// they count every allocation, to show a frame step makes none. The test runtime's library
// allocates through the same functions.
#include <atomic>

namespace ke::vrtest {

extern std::atomic<bool> gCountAllocations;
extern std::atomic<int> gAllocations;

// Counts the allocations the step makes.
template <typename Step>
int AllocationsOf(Step&& step)
{
  gAllocations = 0;
  gCountAllocations = true;
  step();
  gCountAllocations = false;
  return gAllocations.load();
}

} // namespace ke::vrtest
