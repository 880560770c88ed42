// ke::AsyncCallScheduler: named asynchronous calls kept in call groups, one
// group per scene plus a default group. The application shell owns one
// scheduler, hands it to every scene, and at shut-down stops it, waits until
// no call is running and destroys it (which reports leftover calls).
//
// The scheduler only keeps the books: whoever moves a call into a group's
// running map and later removes it must do so under Mutex() and call
// NotifyCallEnded(), or WaitIdle() does not return.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace ke {

class AsyncCallScheduler {
public:
  struct Call {
    std::function<void()> work;
    std::string name;
  };

  struct CallGroup {
    uint32_t value = 0;
    std::deque<std::unique_ptr<Call>> waiting;
    std::unordered_map<uint64_t, std::unique_ptr<Call>> running;
  };

  AsyncCallScheduler();
  ~AsyncCallScheduler();
  AsyncCallScheduler(const AsyncCallScheduler&) = delete;
  AsyncCallScheduler& operator=(const AsyncCallScheduler&) = delete;

  // Appends an empty group and returns its id (its index).
  uint32_t AddCallGroup(uint32_t value);

  // Marks the scheduler stopped; with drop, destroys every waiting call
  // without running it. Running calls are left alone.
  void Stop(bool drop);

  // Returns once no group has a running call; waiting calls do not count.
  void WaitIdle();

  bool IsStopped() const;
  uint32_t GetDefaultGroupId() const { return mDefaultGroupId; }

  // The process's scheduler, which every scene adds its call group to when it is built;
  // null when the shell has none (set at start-up, cleared before it is destroyed).
  static AsyncCallScheduler* GetProcessScheduler() noexcept;
  static void SetProcessScheduler(AsyncCallScheduler* scheduler) noexcept;

  // For the code that runs calls: the groups, under Mutex(), and the wake-up
  // for WaitIdle after a running call was removed.
  std::recursive_mutex& Mutex() const { return mMutex; }
  std::vector<std::unique_ptr<CallGroup>>& Groups() { return mCallGroups; }
  void NotifyCallEnded();

private:
  mutable std::recursive_mutex mMutex;
  bool mStopped = false;
  std::condition_variable_any mIdle;
  std::vector<std::unique_ptr<CallGroup>> mCallGroups;
  uint32_t mDefaultGroupId = 0;
};

} // namespace ke
