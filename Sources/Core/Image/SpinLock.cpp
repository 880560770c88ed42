#include "SpinLock.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KE_SPIN_PAUSE() _mm_pause()
#else
#define KE_SPIN_PAUSE() ((void)0)
#endif

namespace ke {

void SpinLock::Lock() noexcept
{
  for (;;) {
    if (mLocked.exchange(1) == 0) return; // sequentially consistent, as the lock promises
    // The pause is the processor's spin-wait hint (it eases the sibling hyper-thread and the
    // memory order exit of the loop), not a back-off: the wait stays a plain spin.
    while (mLocked.load(std::memory_order_relaxed) != 0) KE_SPIN_PAUSE();
  }
}

} // namespace ke
