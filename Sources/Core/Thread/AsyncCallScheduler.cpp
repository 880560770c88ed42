/*
 * Keeps groups of waiting and running calls behind one recursive mutex and runs none of them
 * itself. Stop sets a flag and may empty the waiting queues, WaitIdle sleeps until each running
 * map is empty, and the destructor reports what is left. The process-wide pointer is a separate
 * atomic that does not own the scheduler.
 */
#include "AsyncCallScheduler.h"

#include "Core/Log/Log.h"

#include <atomic>

namespace ke {

namespace {
std::atomic<AsyncCallScheduler*> gProcessScheduler{nullptr};
} // namespace

AsyncCallScheduler* AsyncCallScheduler::GetProcessScheduler() noexcept { return gProcessScheduler.load(); }
void AsyncCallScheduler::SetProcessScheduler(AsyncCallScheduler* scheduler) noexcept { gProcessScheduler.store(scheduler); }

// The first group added, so the default id is 0.
AsyncCallScheduler::AsyncCallScheduler() { mDefaultGroupId = AddCallGroup(2); }

AsyncCallScheduler::~AsyncCallScheduler()
{
  std::lock_guard lock(mMutex);
  constexpr const char* kFunc = "ke::AsyncCallScheduler::~AsyncCallScheduler";
  Log(__FILE__, __LINE__, kFunc, static_cast<uint32_t>(CoreMessageLevel::Info), "Destroying AsyncCallScheduler");
  size_t running = 0;
  size_t waiting = 0;
  for (const auto& group : mCallGroups) {
    running += group->running.size();
    waiting += group->waiting.size();
  }
  if (running > 0)
    Log(__FILE__, __LINE__, kFunc, static_cast<uint32_t>(CoreMessageLevel::Error), "{} async calls are still running",
        running);
  if (waiting > 0)
    Log(__FILE__, __LINE__, kFunc, static_cast<uint32_t>(CoreMessageLevel::Error),
        "{} async calls are still in the queue of waiting calls", waiting);
  // Destroys the leftover calls without waiting for them.
  mCallGroups.clear();
}

uint32_t AsyncCallScheduler::AddCallGroup(uint32_t value)
{
  std::lock_guard lock(mMutex);
  auto group = std::make_unique<CallGroup>();
  group->value = value;
  mCallGroups.push_back(std::move(group));
  // Ids are indexes, so removing or reordering groups would change what the ids already handed out
  // refer to.
  return static_cast<uint32_t>(mCallGroups.size() - 1);
}

void AsyncCallScheduler::Stop(bool drop)
{
  std::lock_guard lock(mMutex);
  mStopped = true;
  if (!drop) return;
  for (auto& group : mCallGroups) group->waiting.clear();
}

void AsyncCallScheduler::WaitIdle()
{
  std::unique_lock lock(mMutex);
  // The wait releases one level of the recursive mutex, so a caller that already holds it would
  // keep other threads from ending their calls.
  mIdle.wait(lock, [this] {
    for (const auto& group : mCallGroups)
      if (!group->running.empty()) return false;
    return true;
  });
}

bool AsyncCallScheduler::IsStopped() const
{
  std::lock_guard lock(mMutex);
  return mStopped;
}

// Takes no lock; the woken waiter checks the maps again under the mutex, so the call must be
// removed before this.
void AsyncCallScheduler::NotifyCallEnded() { mIdle.notify_all(); }

} // namespace ke
