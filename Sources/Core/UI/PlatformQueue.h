// The records that carry platform events and requests from the window's thread to the
// update and back: the bounded, locked queue (platform events, platform requests), the
// platform request record, the drawable surface record, and the window metrics record
// the application shell fills after every change. The shell owns the instances.
#pragma once

#include "Core/UI/SystemWindow.h"

#include <cmath>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace ke {

// A FIFO with its own mutex, a maximum entry count, a byte budget (each entry carries
// a cost) and a closed state. Every operation holds the mutex only for itself.
template <typename T>
class BoundedQueue
{
public:
  BoundedQueue(size_t maxEntries, uint64_t byteBudget) : mMaxEntries(maxEntries), mBudget(byteBudget) {}

  // Refused (the item is dropped) when closed, full, or the cost does not fit the budget.
  bool TryPush(T item, uint64_t cost)
  {
    std::lock_guard lock(mMutex);
    if (mClosed || mEntries.size() >= mMaxEntries || cost > mBudget - mUsed) return false;
    mEntries.emplace_back(std::move(item), cost);
    mUsed += cost;
    return true;
  }
  bool TryPop(T& out)
  {
    std::lock_guard lock(mMutex);
    if (mEntries.empty()) return false;
    out = std::move(mEntries.front().first);
    mUsed -= mEntries.front().second;
    mEntries.pop_front();
    return true;
  }
  std::deque<T> TakeAll()
  {
    std::deque<T> out;
    std::lock_guard lock(mMutex);
    for (auto& e : mEntries) out.push_back(std::move(e.first));
    mEntries.clear();
    mUsed = 0;
    return out;
  }
  void Close()
  {
    std::lock_guard lock(mMutex);
    mClosed = true;
    mEntries.clear();
    mUsed = 0;
  }
  // Whether another push of `reserve` bytes could fit (the poller's loop test).
  bool HasRoom(uint64_t reserve) const
  {
    std::lock_guard lock(mMutex);
    return !mClosed && mEntries.size() < mMaxEntries && mBudget - mUsed >= reserve;
  }
  size_t Size() const
  {
    std::lock_guard lock(mMutex);
    return mEntries.size();
  }
  uint64_t UsedBytes() const
  {
    std::lock_guard lock(mMutex);
    return mUsed;
  }
  bool IsClosed() const
  {
    std::lock_guard lock(mMutex);
    return mClosed;
  }

private:
  mutable std::mutex mMutex;
  std::deque<std::pair<T, uint64_t>> mEntries;
  size_t mMaxEntries;
  uint64_t mBudget;
  uint64_t mUsed = 0;
  bool mClosed = false;
};

// One platform request, applied on the frame thread.
struct PlatformRequest
{
  enum Kind : uint32_t { ToggleFullScreen = 0, VideoMode = 1, VSyncMode = 2, WindowSize = 3, PhoneResolution = 4 };
  uint32_t kind = ToggleFullScreen;
  uint32_t value = 0; // kind 1: DisplayMode; kind 2: vsync mode (0 default, 1 on, 2 off, 3 adaptive)
  int32_t width = 0;  // kinds 1 and 3
  int32_t height = 0;
  float refreshRate = 0; // kind 1; 0 = any

  // The field checks of each kind (the window and backend checks are the caller's).
  bool FieldsValid() const
  {
    switch (kind) {
    case ToggleFullScreen: return true;
    case VideoMode: return value <= 2 && width >= 0 && height >= 0 && std::isfinite(refreshRate) && refreshRate >= 0;
    case VSyncMode: return value <= 3;
    case WindowSize: return width > 0 && height > 0;
    case PhoneResolution: return true;
    default: return false;
    }
  }
};

inline constexpr size_t kPlatformEventQueueEntries = 1024;
inline constexpr uint64_t kPlatformEventQueueBytes = 1048576;
inline constexpr uint64_t kPlatformEventPollReserve = 131072; // one event of the largest size fits
inline constexpr size_t kPlatformRequestQueueEntries = 64;

// The drawable surface: the frame renders only in state 1; the generation tells the
// render path that the drawable changed.
struct SurfaceState
{
  enum : uint32_t { Running = 1, Suspended = 2, Failed = 4 };
  uint32_t state = 0;
  uint64_t generation = 0;
  int32_t width = 0;
  int32_t height = 0;
  float scale = 1.0f;

  bool Update(int32_t w, int32_t h, float s)
  {
    if ((state >= 3 && state <= 6) || w < 0 || h < 0) return false;
    if (!std::isfinite(s) || !(s > 0)) return false;
    if (w == width && h == height && s == scale) return true;
    ++generation;
    scale = s;
    width = w;
    height = h;
    return true;
  }
};

// A snapshot of the window for the UI, viewport and render code.
struct WindowMetrics
{
  bool hasWindow = false;
  TVector2<int> size{1600, 900};
  float scale = 1.0f;
  float contentScale = 1.0f;
  WindowRect safeArea;     // left, top, right, bottom in x, y, w, h
  WindowRect usableBounds; // the same form
  VideoMode currentMode;
  uint32_t windowFlags = 0;
  std::vector<VideoMode> videoModes;
  int displayIndex = -1;

  // Fills the snapshot from the window (or the defaults without one); the mode list is
  // read again only when the display changed.
  void Refresh(const SystemWindow* window);
};

} // namespace ke
