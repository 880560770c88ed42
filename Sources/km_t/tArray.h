// tArray: the non-shrinking buffer of the older layers (the R-atom stream's
// I/O buffer among them). It only ever grows, in whole steps of kStep
// elements, so a reader that loads many records of varying size allocates
// nothing once the buffer has reached the largest. Not locked: one owner.
#pragma once

#include "KmLogSink.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

// Spaces the suspicious-size warnings of every buffer: the first at once, each
// later one only N seconds after the previous, N growing by one per warning.
bool KmNonShrinkingBufferWarnDue();

template <typename T, uint64_t kStep, typename TSize>
class _tNonShrinkingBuffer
{
public:
  TSize capacity = 0; // elements
  TSize used = 0;     // elements
  T* data = nullptr;

  _tNonShrinkingBuffer() = default;
  _tNonShrinkingBuffer(const _tNonShrinkingBuffer&) = delete;
  _tNonShrinkingBuffer& operator=(const _tNonShrinkingBuffer&) = delete;
  ~_tNonShrinkingBuffer() { Free(); }

  // Room for at least bytes bytes. 0, or -1 when the allocation fails (the
  // buffer is then as it was). A size above warnBytes is logged with the
  // caller's file and line: it usually means a corrupt size field upstream.
  int32_t Upsize(uint64_t bytes, bool updateUsed, const char* file, int line, uint64_t warnBytes)
  {
    const uint64_t n = bytes / sizeof(T) + (bytes % sizeof(T) != 0); // no wrap for huge sizes
    const uint64_t want = n > uint64_t(capacity) ? n : uint64_t(capacity);
    if (want > UINT64_MAX / sizeof(T)) return -1;
    if (want * sizeof(T) > warnBytes && KmNonShrinkingBufferWarnDue())
      KmLog(__FILE__, __LINE__, "_tNonShrinkingBuffer::Upsize", KmLogLevel::Warn,
            "Warning: _tNonShrinkingBuffer::Upsize: Detected a suspicious size of {} bytes to be allocated from {} on "
            "line {}",
            want * sizeof(T), file ? file : "unknown", line);
    const uint64_t target = want == 0 ? uint64_t(capacity) + kStep : (want + kStep - 1) / kStep * kStep;
    if (target > uint64_t(capacity)) {
      if (target > UINT64_MAX / sizeof(T) || target != uint64_t(TSize(target))) return -1;
      T* fresh = static_cast<T*>(std::malloc(size_t(target * sizeof(T))));
      if (!fresh) return -1;
      // Every old element: a caller may have written past used without counting it.
      if (data && capacity) {
        std::memcpy(fresh, data, size_t(uint64_t(capacity) * sizeof(T)));
        // The old storage may hold peer data: it is wiped before it goes.
        std::memset(data, 0, size_t(uint64_t(capacity) * sizeof(T)));
      }
      std::free(data);
      data = fresh;
      capacity = TSize(target);
    }
    if (updateUsed && n > uint64_t(used)) used = TSize(n);
    return 0;
  }

  void Free()
  {
    std::free(data);
    data = nullptr;
    capacity = used = 0;
  }
};

template <typename T>
using tArray = _tNonShrinkingBuffer<T, 1048576, uint64_t>;
