#include "ThreadIdentity.h"

#include <atomic>
#include <sys/syscall.h>
#include <unistd.h>

namespace ke {
namespace {

std::atomic<uint32_t> gMainThreadId{0};

} // namespace

uint32_t GetCurrentOsThreadId() noexcept
{
  // Cached per thread: the syscall is cheap but the registry asks on every scope.
  thread_local const uint32_t tId = static_cast<uint32_t>(::syscall(SYS_gettid));
  return tId;
}

void RecordMainThread() noexcept { gMainThreadId.store(GetCurrentOsThreadId(), std::memory_order_release); }

bool IsRecordedMainThread() noexcept
{
  const uint32_t mainId = gMainThreadId.load(std::memory_order_acquire);
  return mainId != 0 && mainId == GetCurrentOsThreadId();
}

} // namespace ke
