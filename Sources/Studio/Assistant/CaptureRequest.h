// A screen capture request as the render path reads it from its requester (the assistant
// bridge or the client side). The requester owns it and clears its pending state when it
// is handed the picture or the failure.
#pragma once

#include "Core/Guid.h"
#include "Core/Math/Vector.h"

#include <cstdint>

namespace ke::scene {
class Object;
}

namespace ke::studio {

struct CaptureRequest {
  // Sizes asked for by a script or the bridge are kept to this range before any readback.
  static constexpr uint32_t kMaxSide = 4096;

  bool pending = false;
  uint64_t requestId = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t quality = 90;
  bool png = false;    // bridge only
  bool hideUi = false; // bridge only
  int32_t frames = 0;  // bridge only: frames to wait (1..255 used; 0 or less: the default)
  Vec3f cameraPos{0.0f, 0.0f, 0.0f};
  Vec3f cameraAngles{0.0f, 0.0f, 0.0f}; // degrees
  bool cameraIsClients = false;         // client only
  bool targetMode = false;
  Guid targetId;
  float distance = 0.0f;
  bool useFallback = false;
  Vec3f fallbackPosition{0.0f, 0.0f, 0.0f};
  float hintRadius = 0.0f;
};

// What a side's scene reports of a capture target: the object found by its id, which the
// studio then frames from the voxel world's bounds or its voxel data.
struct CaptureTargetBounds {
  scene::Object* object = nullptr;
};

} // namespace ke::studio
