// The studio's screen captures in flight, a part the Studio owns: the settle countdown
// before a captured frame, the flag of the frame that is captured, the two readback slots
// (0: the assistant bridge's request, 1: the client's) and, per voxel entity, where a
// framed capture target was last seen. The capture code of the Studio drives it; only the
// frame thread touches it.
#pragma once

#include "Core/Math/Vector.h"

#include <cstdint>
#include <unordered_map>

namespace ke::studio {

class ScreenCaptures {
public:
  struct Slot {
    uint64_t readbackId = 0; // 0: free
    uint64_t requestId = 0;
    uint64_t frame = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t quality = 90;
    bool png = false;
    double requestTime = 0.0;
  };

  // The frame being drawn is the one captured.
  bool IsFrameDue() const { return mFrameDue; }
  void SetFrameDue(bool due) { mFrameDue = due; }
  // Frames left before the captured one (0: no capture is settling).
  uint32_t GetCountdown() const { return mCountdown; }
  void SetCountdown(uint32_t frames) { mCountdown = frames; }
  uint8_t GetFramesLeft() const;
  // A capture is settling or due: the frame keeps its picture for it.
  bool IsCapturing() const { return mFrameDue || mCountdown != 0; }
  // One settled frame; a readback still waited for holds the countdown at 3 or more.
  void Advance(bool readbackWaiting);
  // The captured frame was dropped: the next frame is captured instead. False when no
  // frame was due.
  bool RetryAfterDrop();
  // A frame that draws nothing while a capture mode waits: held to 60 frames per second.
  void PaceIdleFrame();

  Slot& GetSlot(uint32_t index) { return mSlots[index & 1]; }
  const Slot& GetSlot(uint32_t index) const { return mSlots[index & 1]; }

  // The bounds centre of the entity in the voxel world's local frame.
  void RememberFraming(int32_t entity, const Vec3f& local) { mFramingCache[entity] = local; }
  // Null when the entity was never framed.
  const Vec3f* FindFraming(int32_t entity) const;
  const std::unordered_map<int32_t, Vec3f>& GetFramingCache() const { return mFramingCache; }

private:
  bool mFrameDue = false;
  uint32_t mCountdown = 0;
  Slot mSlots[2];
  double mLastIdleFrame = 0.0;
  std::unordered_map<int32_t, Vec3f> mFramingCache;
};

} // namespace ke::studio
