// The operating-system id of the calling thread and the record of the
// program's main thread (the frame thread). They live here, below the threads
// folder, because the statistics registry's main-thread scope needs them and
// the threads folder itself logs through this one; ke::Thread's
// SetMainThread/IsMainThread forward to these.
#pragma once

#include <cstdint>

namespace ke {

// The kernel's id of the calling thread (never 0).
uint32_t GetCurrentOsThreadId() noexcept;

// Records the calling thread as the main thread.
void RecordMainThread() noexcept;

// True on the recorded main thread; false everywhere before RecordMainThread.
bool IsRecordedMainThread() noexcept;

} // namespace ke
