// Scoped hold of a ke::SpinLock for the storages' shortest critical sections:
// the first exchange is inline, only the spinning is a call.
#pragma once

#include "Core/Image/SpinLock.h"

namespace ke::database {

class SpinGuard
{
public:
  explicit SpinGuard(SpinLock& lock) noexcept : mLock(lock)
  {
    if (!mLock.TryLock()) mLock.Lock();
  }
  ~SpinGuard() { mLock.Unlock(); }
  SpinGuard(const SpinGuard&) = delete;
  SpinGuard& operator=(const SpinGuard&) = delete;

private:
  SpinLock& mLock;
};

} // namespace ke::database
