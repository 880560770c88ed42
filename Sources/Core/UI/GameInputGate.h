// The game-input gate: game scripts see no keyboard and mouse input while the input
// state's allow-game-input flag is false and a script component's game callback
// (fixed update, update, late update) runs. The script component sets the marker to
// kGameCallbackRunning around those callbacks and back to 0 afterwards; the input state
// reads it. It lives here, below both, as one process-wide value.
#pragma once

#include <atomic>
#include <cstdint>

namespace ke {

inline constexpr uint32_t kGameCallbackRunning = 2;

// The process-wide game-callback marker.
inline std::atomic<uint32_t> gGameCallbackMarker{0};

// True when game queries must give their neutral results.
inline bool IsGameInputGated(bool allowGameInput) noexcept
{
  return !allowGameInput && gGameCallbackMarker.load(std::memory_order_relaxed) == kGameCallbackRunning;
}

// Sets the marker for the duration of a game callback.
class GameCallbackScope {
public:
  GameCallbackScope() noexcept : mPrevious(gGameCallbackMarker.exchange(kGameCallbackRunning)) {}
  ~GameCallbackScope() { gGameCallbackMarker.store(mPrevious); }
  GameCallbackScope(const GameCallbackScope&) = delete;
  GameCallbackScope& operator=(const GameCallbackScope&) = delete;

private:
  uint32_t mPrevious;
};

} // namespace ke
