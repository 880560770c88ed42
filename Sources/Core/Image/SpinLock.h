// One-byte spin lock for very short critical sections (table look-ups, a few
// bit updates) where a mutex would cost more than the work it guards. The
// voxel database takes one per storage shard, so it must stay one byte.
#pragma once

#include <atomic>
#include <cstdint>

namespace ke {

class SpinLock
{
public:
  // Takes the lock by atomic exchange; while another thread holds it, spins on
  // plain reads so the waiting cores do not bounce the line between them.
  void Lock() noexcept;
  bool TryLock() noexcept { return mLocked.exchange(1, std::memory_order_acquire) == 0; }
  // The holder frees the lock by storing 0.
  void Unlock() noexcept { mLocked.store(0, std::memory_order_release); }

  // BasicLockable, for std::lock_guard.
  void lock() noexcept { Lock(); }
  void unlock() noexcept { Unlock(); }

private:
  std::atomic<uint8_t> mLocked{0};
};

static_assert(sizeof(SpinLock) == 1, "the spin lock is one byte");

} // namespace ke
